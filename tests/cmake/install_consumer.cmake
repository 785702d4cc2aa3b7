# Installs the build into a fresh prefix, checks what lands there, then builds
# and runs a separate project against the installed blend library.
# Expects BUILD_DIR, SOURCE_DIR, WORK_DIR, EXE (the programs' suffix) and
# BATCH (whether normweave-batch is built); a
# cross build passes TOOLCHAIN and EMULATOR (its items separated by bars).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/consume.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(batch "")
if(BATCH)
  set(batch bin/normweave-batch${EXE} share/man/man1/normweave-batch.1)
endif()
foreach(file bin/normweave${EXE} share/man/man1/normweave.1 ${batch} include/normweave/blend.h
             include/normweave/operations.h share/doc/normweave/LICENSE)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
# Only the public headers are installed.
file(GLOB_RECURSE headers RELATIVE ${prefix} ${prefix}/*.h)
list(SORT headers)
if(NOT headers STREQUAL "include/normweave/blend.h;include/normweave/operations.h")
  message(FATAL_ERROR "installed headers: ${headers}")
endif()
consume(${prefix} ${WORK_DIR}/consumer ${SOURCE_DIR})
file(REMOVE_RECURSE ${WORK_DIR})
