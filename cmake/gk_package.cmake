# What `cmake --install` puts where, and the packages CPack makes of it.
#
#   bin/guestkeeper, bin/zemlo-client     the programs
#   libexec/guestkeeper/VBoxManage        the VirtualBox stand-in, off PATH on
#                                         purpose: it must never hide a real one
#   share/man/man1/*.1.gz                 the manual pages
#   share/doc/guestkeeper/                README, the maintainer's documents
#                                         and the sample job (sample-job/)
include(GNUInstallDirs)

if(GK_STATIC)
  # Part of every build of a release preset: the build fails when a program
  # came out linked dynamically.
  set(checks "")
  foreach(program guestkeeper zemlo_client_standin vboxmanage_standin)
    list(APPEND checks COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}>
      -P ${PROJECT_SOURCE_DIR}/cmake/check_static.cmake)
  endforeach()
  add_custom_target(check_static ALL ${checks}
    DEPENDS guestkeeper zemlo_client_standin vboxmanage_standin VERBATIM)
endif()

install(TARGETS guestkeeper zemlo_client_standin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vboxmanage_standin RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/guestkeeper)
set(GK_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/guestkeeper)
install(FILES README.md DESTINATION ${GK_DOC_DIR})
install(DIRECTORY docs/ DESTINATION ${GK_DOC_DIR} FILES_MATCHING PATTERN "*.md")
install(FILES demo/vbox_job.xml demo/vm_image.vdi DESTINATION ${GK_DOC_DIR}/sample-job)

set(CPACK_PACKAGE_NAME guestkeeper)
set(CPACK_PACKAGE_VENDOR "guestkeeper maintainers")
set(CPACK_PACKAGE_CONTACT "guestkeeper maintainers <guestkeeper@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "guestkeeper is started by the client in a job's slot folder, builds a VirtualBox VM from the job description, runs it headless and relays between the guest and the client. Includes zemlo-client and a VBoxManage stand-in for trying jobs without the client or VirtualBox.")
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(GK_PACKAGE_ARCH i386)
else()
  set(GK_PACKAGE_ARCH amd64)
endif()
set(CPACK_SYSTEM_NAME linux-${GK_PACKAGE_ARCH})
set(CPACK_GENERATOR TGZ DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${GK_PACKAGE_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS virtualbox)
if(NOT GK_STATIC)
  # A dynamic build names the libraries it was linked with.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
