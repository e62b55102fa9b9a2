# Builds a wheel through the build backend, as python3 -m build --no-isolation --wheel does, from
# this build directory (the backend reuses a configured one, so nothing is compiled twice), then
# installs it with pip into a fresh venv and imports it there.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result WORKING_DIRECTORY ${WORK_DIR})
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${command}")
  endif()
endfunction()

set(ENV{PYTHONDONTWRITEBYTECODE} 1)
unset(ENV{PYTHONPATH})
execute_process(
  COMMAND ${PYTHON} -m build --no-isolation --wheel --config-setting=build-dir=${BUILD_DIR}
          --outdir ${WORK_DIR}/dist ${SOURCE_DIR}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the wheel build failed:\n${output}")
endif()
file(GLOB wheels ${WORK_DIR}/dist/velkar-*-cp3*-linux_x86_64.whl)
list(LENGTH wheels count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the wheel build made ${wheels}")
endif()

# numpy comes from the system; pip too, run by the venv's interpreter, installs into the venv.
run(${PYTHON} -m venv --system-site-packages --without-pip ${WORK_DIR}/venv)
run(${WORK_DIR}/venv/bin/python -m pip install --quiet --no-index --no-deps ${wheels})
run(${WORK_DIR}/venv/bin/python -c "
import velkar, sys
assert velkar.__file__.startswith(sys.prefix + '/'), (velkar.__file__, sys.prefix)
m = velkar.Matrix([[2.0, 1.0], [1.0, 3.0]])
assert m.det() == 5.0 and (m @ m).shape == (2, 2)
")
