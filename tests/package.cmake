# Builds the Debian package from the build, checks its file list and control
# fields, unpacks it into a scratch root, runs the unpacked tool on the
# examples and builds the consumer against the unpacked library. lintian,
# when installed, must report no error.
# Expects CPACK, BUILD_DIR, SOURCE_DIR and WORK_DIR; PYTHON_MODULE when the
# build has the Python module.
foreach(tool dpkg-deb dpkg-shlibdeps)
  find_program(found_${tool} ${tool})
  if(NOT found_${tool})
    message("package test skipped: ${tool} not found (install dpkg-dev)")
    return()
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/consume.cmake)

run(${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})
file(GLOB deb ${WORK_DIR}/*.deb)
list(LENGTH deb count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package, found: ${deb}")
endif()

run(dpkg-deb --contents ${deb})
set(contents "${out}")
foreach(pattern " ./usr/bin/normweave\n" " ./usr/share/man/man1/normweave\\.1\\.gz\n"
        " ./usr/bin/normweave-batch\n" " ./usr/share/man/man1/normweave-batch\\.1\\.gz\n"
        " ./usr/include/normweave/blend\\.h\n" " ./usr/lib/([^/ ]+/)?libnormweave_blend\\.(a|so)"
        " ./usr/lib/([^/ ]+/)?cmake/normweave/normweaveConfig\\.cmake\n"
        " ./usr/lib/([^/ ]+/)?pkgconfig/normweave\\.pc\n" " ./usr/share/doc/normweave/copyright\n"
        " ./usr/share/doc/normweave/changelog\\.gz\n")
  if(NOT contents MATCHES "${pattern}")
    message(FATAL_ERROR "not in the package: ${pattern}\n${contents}")
  endif()
endforeach()
if(PYTHON_MODULE AND NOT contents MATCHES " ./usr/lib/python3/dist-packages/normweave\\.[^/ ]+\\.so\n")
  message(FATAL_ERROR "the Python module is not where Debian's Python finds it:\n${contents}")
endif()
if(contents MATCHES " ./usr/share/doc/normweave/LICENSE\n|normweave\\.1\n")
  message(FATAL_ERROR "the package keeps the plain install's layout:\n${contents}")
endif()

run(dpkg-deb --field ${deb} Package Version Maintainer Depends Description)
foreach(pattern "Package: normweave\n" "Depends: [^\n]*libpng" "Maintainer: [^\n]+<[^>]+@"
        "Description: [^\n]+\n [^\n]+")
  if(NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "control field missing or wrong (${pattern}):\n${out}")
  endif()
endforeach()

set(root ${WORK_DIR}/root)
run(dpkg-deb -x ${deb} ${root})
file(GLOB_RECURSE pc ${root}/*/normweave.pc)
get_filename_component(libdir ${pc} DIRECTORY)
get_filename_component(libdir ${libdir} DIRECTORY)
foreach(tool ${BUILD_DIR}/normweave ${root}/usr/bin/normweave)
  string(MD5 name ${tool})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${tool}
      ${SOURCE_DIR}/examples/normal.png ${SOURCE_DIR}/examples/height.png
      ${WORK_DIR}/${name}.png 16 tiled)
  list(APPEND results ${WORK_DIR}/${name}.png)
endforeach()
# The packaged batch program gives the tool's bytes for the same job.
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${root}/usr/bin/normweave-batch -q -s 16
    --tiled ${SOURCE_DIR}/examples/normal.png ${SOURCE_DIR}/examples/height.png
    ${WORK_DIR}/batch.png)
run(${CMAKE_COMMAND} -E compare_files ${results})
list(GET results 0 tool_result)
run(${CMAKE_COMMAND} -E compare_files ${tool_result} ${WORK_DIR}/batch.png)
consume(${root}/usr ${WORK_DIR}/consumer ${SOURCE_DIR})

find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} ${deb} OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("lintian:\n${out}")
  if(out MATCHES "(^|\n)E: ")
    message(FATAL_ERROR "lintian reports errors")
  endif()
else()
  message("lintian not found: the package is not linted")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
