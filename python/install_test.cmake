# Installs the build into a fresh prefix and imports the Python module from
# there, with nothing but the installed directory on PYTHONPATH.
# Expects BUILD_DIR, PYTHON, SITE_DIR (relative to the prefix) and WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

# Away from the build, whose module would be imported first.
set(RUN_DIRECTORY ${WORK_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/../tests/cmake/run_step.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(check [=[
import sys
import numpy
import normweave
assert normweave.__file__.startswith(sys.argv[1]), normweave.__file__
normal = numpy.full((1, 1, 3), (128, 128, 255), numpy.uint8)
normweave.blend(normal, numpy.zeros((1, 1), numpy.uint8), 2.5, tiled=True)
assert normal.tolist() == [[[127, 127, 254]]], normal.tolist()
]=])
run(${CMAKE_COMMAND} -E env PYTHONPATH=${prefix}/${SITE_DIR} PYTHONDONTWRITEBYTECODE=1
    ${PYTHON} -c "${check}" ${prefix}/${SITE_DIR}/)
file(REMOVE_RECURSE ${WORK_DIR})
