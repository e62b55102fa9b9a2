# Installs the build into a fresh prefix, then builds tests/consumer_mpi against it with
# find_package(Velkar CONFIG COMPONENTS MPI) and runs it under mpiexec on two processes.
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/Velkar/VelkarMPI.h lib/libVelkarMPI.so lib/cmake/Velkar/VelkarMPITargets.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "the install lacks ${f}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
# The program finds the installed libraries by the run path CMake gives it, not through the
# build tree.
unset(ENV{LD_LIBRARY_PATH})
string(REPLACE "|" ";" launcher "${MPIEXEC}")
run(${launcher} -np 2 ${WORK_DIR}/build/consumer_mpi)
