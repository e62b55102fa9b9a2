# The one list of the tree's C++ sources that clang-format keeps in .clang-format's style.
#   cmake -DCLANG_FORMAT=clang-format -DSOURCE_DIR=. -P cmake/format.cmake          checks
#   cmake -DCLANG_FORMAT=clang-format -DSOURCE_DIR=. -DFIX=ON -P cmake/format.cmake formats
file(GLOB_RECURSE files
     ${SOURCE_DIR}/Velkar/*.h ${SOURCE_DIR}/Velkar/*.cpp
     ${SOURCE_DIR}/tests/*.h ${SOURCE_DIR}/tests/*.cpp
     ${SOURCE_DIR}/bench/*.h ${SOURCE_DIR}/bench/*.cpp
     ${SOURCE_DIR}/tools/*.h ${SOURCE_DIR}/tools/*.cpp
     ${SOURCE_DIR}/examples/*.cpp
     ${SOURCE_DIR}/python/*.cpp ${SOURCE_DIR}/python/tests/*.cpp
     ${SOURCE_DIR}/fuzz/*.h ${SOURCE_DIR}/fuzz/*.cpp)
if(FIX)
  execute_process(COMMAND ${CLANG_FORMAT} -i ${files} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "clang-format failed")
  endif()
  return()
endif()
execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "These files need clang-format: run `make format`")
endif()
