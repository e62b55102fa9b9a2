# Installs the Python package into a fresh prefix, then checks what a user of it meets: the
# layout under the prefix, the import from there (not from the build tree), and the type stubs
# under mypy --strict.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/fresh_prefix.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --component python --prefix ${prefix})
set(package ${prefix}/${SITE_DIR}/velkar)
if(NOT SITE_DIR MATCHES "^lib/python3\\.[0-9]+/(dist|site)-packages$")
  message(FATAL_ERROR "the package installs under ${SITE_DIR}")
endif()
foreach(f __init__.py __init__.pyi py.typed)
  if(NOT EXISTS ${package}/${f})
    message(FATAL_ERROR "the install lacks ${package}/${f}")
  endif()
endforeach()
file(GLOB core ${package}/_core.*.so)
if(NOT core)
  message(FATAL_ERROR "the install lacks the compiled core in ${package}")
endif()
file(GLOB_RECURSE everything RELATIVE ${prefix} ${prefix}/*)
foreach(f ${everything})
  if(NOT f MATCHES "^${SITE_DIR}/velkar/")
    message(FATAL_ERROR "the python component installs ${f}, outside the package")
  endif()
endforeach()

set(ENV{PYTHONPATH} ${prefix}/${SITE_DIR})
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
run(${PYTHON} -c "
import velkar, numpy
assert velkar.__file__.startswith('${prefix}/'), velkar.__file__
m = velkar.Matrix([[2.0, 1.0], [1.0, 3.0]])
assert (m @ m).to_numpy().tolist() == [[5.0, 5.0], [5.0, 10.0]]
")

# The stubs, with the installed package on mypy's own path (on PYTHONPATH it would count as
# site-packages, where mypy does not report errors).
unset(ENV{PYTHONPATH})
set(ENV{MYPYPATH} ${prefix}/${SITE_DIR})
run(${PYTHON} -m mypy --strict --no-error-summary --cache-dir ${WORK_DIR}/mypy-cache
    ${TYPING_CHECK})
