# Shared build helpers. Every subsystem folder globs its own sources, so a new
# unit is picked up by re-running cmake without touching any list file.

function(gk_setup_flags)
  add_compile_options(-Wall -Wextra)
  # 64-bit file offsets also on the 32-bit target: VM logs and disk images
  # pass 2 GiB, and stat() of such a file fails there otherwise.
  add_compile_definitions(_FILE_OFFSET_BITS=64)
  if(GK_STATIC)
    # Volunteers' machines have other C and C++ libraries than this one: the
    # release programs carry their own (cmake/check_static.cmake verifies it).
    # Sections the programs never reach are left out: smaller files, and the
    # support library's name lookup, which needs the host's resolver
    # libraries at run time, stays out of programs that never call it.
    add_compile_options(-ffunction-sections -fdata-sections)
    add_link_options(-static -Wl,--gc-sections)
  endif()
  if(GK_WERROR)
    add_compile_options(-Werror)
  endif()
  if(GK_SANITIZE)
    add_compile_options(-fsanitize=${GK_SANITIZE} -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${GK_SANITIZE})
    if(GK_SANITIZE MATCHES "undefined")
      add_compile_options(-fno-sanitize-recover=undefined)
    endif()
  endif()
  if(GK_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=address,undefined)
  endif()
endfunction()

# gk_library(<name> <folder> [EXCLUDE file...] [DEPS lib...])
# A static library of every .cpp in <folder> except main.cpp and the excluded ones.
function(gk_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;ONLY;DEPS" ${ARGN})
  if(ARG_ONLY)
    set(srcs "")
    foreach(f ${ARG_ONLY})
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${f})
        list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      endif()
    endforeach()
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
    foreach(f ${ARG_EXCLUDE})
      list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endforeach()
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} Threads::Threads)
  endif()
endfunction()

# gk_test_code(<target> [PCH_FROM <target>])
# Code that only tests is built without optimisation in every build: the
# optimiser's time goes to the product code the tests link, which keeps its
# build type's flags, and a test file compiles in under half the time. Test
# targets share one precompiled GoogleTest header: PCH_FROM names the target
# that builds it (same flags and definitions), none builds it here. Their
# files are compiled a few at a time as one (a unity build): most of a test
# file's time goes to generating the same GoogleTest templates again, so
# file-local names must differ across the files of one target.
function(gk_test_code target)
  cmake_parse_arguments(ARG "" "PCH_FROM" "" ${ARGN})
  target_compile_options(${target} PRIVATE -O0)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  if(ARG_PCH_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_PCH_FROM})
  else()
    target_precompile_headers(${target} PRIVATE
      <gmock/gmock.h> <gtest/gtest.h> <functional> <map> <memory> <string> <vector>)
  endif()
endfunction()

# gk_test_suite(<name> <folder> LABEL <label> [DEPS lib...])
# One GoogleTest executable of every *_test.cpp in the folder; each test case
# becomes its own CTest entry so ctest -j spreads them over the cores.
function(gk_test_suite name folder)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${folder}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS ${folder}/*_helpers.cpp)
  add_executable(${name} ${srcs} ${helpers})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} gk_test_common GTest::gmock_main)
  target_compile_definitions(${name} PRIVATE
    GK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    GK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gk_test_code(${name} PCH_FROM gk_test_common)
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_PREFIX "${name}."
    PROPERTIES LABELS ${ARG_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()
