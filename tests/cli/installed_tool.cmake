# Installs the build into a fresh prefix and runs bin/velkar from there, with no library path set:
# it must find the installed libVelkar through its run path.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                OUTPUT_QUIET RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
if(NOT EXISTS ${prefix}/bin/velkar)
  message(FATAL_ERROR "the install lacks bin/velkar")
endif()

unset(ENV{LD_LIBRARY_PATH})
execute_process(COMMAND ${prefix}/bin/velkar --version OUTPUT_VARIABLE out RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT out MATCHES "^velkar 1.0.0\nVelkar library version 1\nkernel set: [a-z0-9]+\n$")
  message(FATAL_ERROR "bin/velkar --version failed (${result}): ${out}")
endif()

# It runs a command of the README on a bundled example.
execute_process(COMMAND ${prefix}/bin/velkar det a.txt WORKING_DIRECTORY ${EXAMPLES}
                OUTPUT_VARIABLE out RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT out STREQUAL "9\n")
  message(FATAL_ERROR "bin/velkar det a.txt failed (${result}): ${out}")
endif()

# The library it loads is the installed one, not the build tree's.
find_program(LDD ldd)
if(LDD)
  execute_process(COMMAND ${LDD} ${prefix}/bin/velkar OUTPUT_VARIABLE libraries)
  string(REGEX MATCH "libVelkar\\.so\\.1 => ([^ ]+)" found "${libraries}")
  set(loaded "${CMAKE_MATCH_1}")
  if(loaded)
    file(REAL_PATH "${loaded}" loaded)
  endif()
  file(REAL_PATH ${prefix}/lib/libVelkar.so.1 installed)
  if(NOT loaded STREQUAL installed)
    message(FATAL_ERROR "bin/velkar does not load the installed library: ${found}")
  endif()
endif()
