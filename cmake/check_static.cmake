# cmake -DPROGRAM=<file> -P check_static.cmake
# Fails unless <file> is a statically linked ELF program: no program
# interpreter and no shared library it needs, so it starts on any Linux of its
# architecture whatever C and C++ libraries that machine has.
find_program(READELF readelf REQUIRED)
execute_process(COMMAND ${READELF} --program-headers --dynamic ${PROGRAM}
  OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${PROGRAM}: readelf could not read it")
endif()
if(headers MATCHES "INTERP")
  message(FATAL_ERROR "${PROGRAM}: has a program interpreter, so it is linked dynamically")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${headers}")
if(needed)
  message(FATAL_ERROR "${PROGRAM}: needs shared libraries: ${needed}")
endif()
message(STATUS "${PROGRAM}: statically linked")
