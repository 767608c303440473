# cmake -DPROGRAM=<file> -P check_static.cmake
# Fails unless <file> is a statically linked ELF program: no program
# interpreter and no shared library it needs, so it starts on any Linux of its
# architecture whatever C and C++ libraries that machine has. The C library's
# name-service calls would load that machine's libraries after all, so they
# must not be in it either (the link warns about getaddrinfo in the support
# library; section garbage collection leaves it out of programs that never
# call it, and this check makes sure of that).
find_program(READELF readelf REQUIRED)
find_program(NM nm REQUIRED)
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
execute_process(COMMAND ${NM} ${PROGRAM} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${PROGRAM}: nm could not read it")
endif()
string(REGEX MATCHALL " [TtWw] (getaddrinfo|gethostbyname|gethostbyaddr|getpwnam|getpwuid|getgrnam|getgrgid)\n"
  lookups "${symbols}")
if(lookups)
  message(FATAL_ERROR "${PROGRAM}: calls into the host's name service: ${lookups}")
endif()
message(STATUS "${PROGRAM}: statically linked, no name-service calls")
