# Compiles mat_header.cpp with every C++ compiler given (a '|'-list in COMPILERS) at C++20 and
# C++23, under the project's warnings as errors and -O2 (some warnings come only from the
# optimiser), with the fmt formatter when FMT is ON. Fails on the first compile that does not pass.
string(REPLACE "|" ";" compilers "${COMPILERS}")
foreach(compiler ${compilers})
  foreach(standard c++20 c++2b)
    set(flags -std=${standard} -Wall -Wextra -Wpedantic -Werror -O2 -I${SOURCE_DIR})
    if(FMT)
      list(APPEND flags -DVELKAR_CHECK_FMT=1)
    endif()
    execute_process(COMMAND ${compiler} ${flags} -c ${SOURCE_DIR}/tests/compile/mat_header.cpp
                            -o ${WORK_DIR}/mat_header_check.o
                    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "Mat's header does not compile cleanly with ${compiler} "
                          "-std=${standard}:\n${output}")
    endif()
    message(STATUS "${compiler} -std=${standard}: clean")
  endforeach()
endforeach()
