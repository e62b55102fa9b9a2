# Installs the build into a fresh prefix, then builds tests/consumer_mpi against it with
# find_package(Velkar CONFIG COMPONENTS MPI) and runs it under mpiexec on two processes.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/fresh_prefix.cmake)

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
