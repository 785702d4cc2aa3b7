# Configures tests/cmake/embedding, which builds this source tree as a subdirectory
# beside targets of its own, then builds and runs its program on the blend
# library. Expects CXX, SOURCE_DIR, WORK_DIR and SHARED.
file(REMOVE_RECURSE ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/cmake/embedding -B ${WORK_DIR} -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CXX_COMPILER=${CXX} -DNORMWEAVE_SOURCE_DIR=${SOURCE_DIR} -DNORMWEAVE_TESTS=OFF
    -DNORMWEAVE_PYTHON=OFF -DBUILD_SHARED_LIBS=${SHARED})
run(${CMAKE_COMMAND} --build ${WORK_DIR} --target my_tool --parallel 4)
run(${WORK_DIR}/my_tool)
file(REMOVE_RECURSE ${WORK_DIR})
