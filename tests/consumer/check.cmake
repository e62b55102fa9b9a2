# Installs the build into a fresh prefix, then builds and runs tests/consumer against it three
# ways: find_package(Velkar CONFIG), pkg-config, and the plain compiler command line. First,
# the README's install line configures on a machine without GoogleTest, tests and benchmarks off.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/fresh_prefix.cmake)

run(${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}/plain-build -G ${CMAKE_GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
file(STRINGS ${WORK_DIR}/plain-build/CMakeCache.txt options REGEX "^VELKAR_(TESTS|BENCH):")
if(NOT options STREQUAL "VELKAR_BENCH:BOOL=OFF;VELKAR_TESTS:BOOL=OFF")
  message(FATAL_ERROR "without GoogleTest the plain build sets ${options}")
endif()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/Velkar/Velkar.h include/Velkar/Matrix.h include/Velkar/Mat.h
          include/Velkar/MatFormat.h lib/libVelkar.so.1.0.0
          lib/cmake/Velkar/VelkarConfig.cmake lib/cmake/Velkar/VelkarConfigVersion.cmake
          lib/pkgconfig/velkar.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the install lacks ${f}")
  endif()
endforeach()

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)

# pkg-config, as the README says: the flags name no language standard (the program's own, here
# C++23, stays in force) and carry a run path, so the program starts without LD_LIBRARY_PATH.
unset(ENV{LD_LIBRARY_PATH})
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs velkar OUTPUT_VARIABLE pc_flags
                RESULT_VARIABLE result OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config does not find velkar")
endif()
if(pc_flags MATCHES "-std=")
  message(FATAL_ERROR "velkar.pc forces a language standard: ${pc_flags}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS} ${LINKER_FLAGS}")
run(${CXX} -std=c++23 -DVELKAR_CONSUMER_CXX23=1 ${extra} ${SOURCE_DIR}/app.cpp ${pc_flags}
    -o ${WORK_DIR}/consumer-pc)
run(${WORK_DIR}/consumer-pc)

# The plain command line of the documentation, with its run path.
run(${CXX} -std=c++20 ${extra} -I${prefix}/include ${SOURCE_DIR}/app.cpp -L${prefix}/lib
    -Wl,-rpath,${prefix}/lib -lVelkar -o ${WORK_DIR}/consumer-plain)
run(${WORK_DIR}/consumer-plain)

# Below C++20 the header stops the build at once with a message that says what to do, before
# any error of its own.
execute_process(COMMAND ${CXX} -std=c++17 ${extra} -I${prefix}/include -fsyntax-only
                        ${SOURCE_DIR}/app.cpp
                RESULT_VARIABLE result ERROR_VARIABLE errors OUTPUT_QUIET)
string(FIND "${errors}" "error:" first_error)
if(first_error GREATER -1)
  string(SUBSTRING "${errors}" ${first_error} 100 first_message)
endif()
if(result EQUAL 0 OR NOT first_message MATCHES "Velkar needs C\\+\\+20 or later: compile with -std=c\\+\\+20")
  message(FATAL_ERROR "a C++17 build does not stop first at the header's message:\n${errors}")
endif()
