# Builds the wheel from a copy of the source tree, as `python3 -m build
# --no-isolation --wheel` does offline, installs it into a fresh virtual
# environment and checks that its module and both its programs write the
# build's normweave bytes for the example.
# Expects SOURCE_DIR, BUILD_DIR (left out of the copy), PYTHON, TOOL (the
# build's normweave) and WORK_DIR.
foreach(module venv:python3-venv ensurepip:python3-venv build:python3-build
               setuptools:python3-setuptools wheel:python3-wheel)
  string(REPLACE ":" ";" module "${module}")
  list(GET module 0 import)
  list(GET module 1 package)
  execute_process(COMMAND ${PYTHON} -c "import ${import}" RESULT_VARIABLE status
                  OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    message("wheel test skipped: ${PYTHON} has no ${import} (Debian: ${package})")
    return()
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(RUN_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../tests/cmake/run_step.cmake)

# The tree without its build folders, where setuptools and CMake build.
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" source_pattern "${SOURCE_DIR}")
string(REGEX REPLACE "([][+.*()^$?|\\])" "\\\\\\1" build_pattern "${BUILD_DIR}")
file(COPY ${SOURCE_DIR}/ DESTINATION ${WORK_DIR}/source
     REGEX "^${source_pattern}/(build[^/]*|\\.git|[^/]*\\.egg-info)$" EXCLUDE
     REGEX "^${build_pattern}$" EXCLUDE)
run(${CMAKE_COMMAND} -E env CMAKE_BUILD_PARALLEL_LEVEL=4 --unset=PYTHONPATH
    ${PYTHON} -m build --no-isolation --wheel --outdir ${WORK_DIR}/dist ${WORK_DIR}/source)
file(GLOB wheels ${WORK_DIR}/dist/normweave-*.whl)
list(LENGTH wheels count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "wheels made: ${wheels}\n${out}")
endif()

# numpy from the system's packages; nothing fetched.
run(${PYTHON} -m venv --system-site-packages ${WORK_DIR}/venv)
set(venv_python ${WORK_DIR}/venv/bin/python)
run(${CMAKE_COMMAND} -E env --unset=PYTHONPATH ${venv_python} -m pip install --no-index
    --no-cache-dir ${wheels})

set(check [=[
import os
import subprocess
import sys

import normweave

normal, height, tool = sys.argv[1:4]
assert normweave.__file__.startswith(sys.prefix + os.sep), normweave.__file__
scripts = os.path.dirname(sys.executable)
subprocess.run([tool, normal, height, "tool.png", "-16", "tiled"], check=True)
subprocess.run([os.path.join(scripts, "normweave"), normal, height, "wheel-tool.png", "-16",
                "tiled"], check=True)
subprocess.run([os.path.join(scripts, "normweave-batch"), "-q", "-s", "-16", "--tiled", normal,
                height, "wheel-batch.png"], check=True)
normweave.blend_files(normal, height, "module.png", -16, tiled=True)
with open("tool.png", "rb") as expected_file:
    expected = expected_file.read()
for name in ("wheel-tool.png", "wheel-batch.png", "module.png"):
    with open(name, "rb") as written:
        assert written.read() == expected, name + " differs from the build's normweave"
print("same bytes")
]=])
run(${CMAKE_COMMAND} -E env --unset=PYTHONPATH PYTHONDONTWRITEBYTECODE=1 ${venv_python} -c
    "${check}" ${SOURCE_DIR}/examples/normal.png ${SOURCE_DIR}/examples/height.png ${TOOL})
if(NOT out MATCHES "same bytes")
  message(FATAL_ERROR "the check printed: ${out}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
