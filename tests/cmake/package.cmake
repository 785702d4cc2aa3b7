# Builds the Debian packages from the build, checks which files and control
# fields each has, unpacks them into scratch roots, runs the unpacked tool on
# the examples and builds the consumer against the unpacked library. lintian,
# when installed, must report no error.
# Expects CPACK, BUILD_DIR, SOURCE_DIR and WORK_DIR; PYTHON_MODULE when the
# build has the Python module, SHARED when the library is shared.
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

# The packages as Debian users expect them: the programs alone, the library
# for building against, the Python module (when built) and, for a shared
# build, the shared library. Each file in the package it belongs to.
set(expected normweave libnormweave-dev)
if(PYTHON_MODULE)
  list(APPEND expected python3-normweave)
endif()
if(SHARED)
  list(APPEND expected libnormweave-blend0)
endif()
file(GLOB debs ${WORK_DIR}/*.deb)
list(LENGTH debs count)
list(LENGTH expected wanted)
if(NOT count EQUAL wanted)
  message(FATAL_ERROR "expected the packages ${expected}, found: ${debs}")
endif()

# contents(PACKAGE): its file list in `contents`, its control fields in `fields`.
macro(contents package)
  file(GLOB deb ${WORK_DIR}/${package}_*.deb)
  if(NOT deb)
    message(FATAL_ERROR "no ${package} package among: ${debs}")
  endif()
  run(dpkg-deb --contents ${deb})
  set(contents "${out}")
  run(dpkg-deb --field ${deb} Package Version Maintainer Depends Description)
  set(fields "${out}")
  foreach(pattern "Package: ${package}\n" "Maintainer: [^\n]+<[^>]+@"
          "Description: [^\n]+\n [^\n]+" " ./usr/share/doc/${package}/copyright\n"
          " ./usr/share/doc/${package}/changelog\\.gz\n")
    if(NOT "${contents}${fields}" MATCHES "${pattern}")
      message(FATAL_ERROR "${package}: missing or wrong (${pattern}):\n${contents}${fields}")
    endif()
  endforeach()
  if(contents MATCHES "/LICENSE\n|\\.1\n")
    message(FATAL_ERROR "${package} keeps the plain install's layout:\n${contents}")
  endif()
endmacro()

# must(PACKAGE YES|NO PATTERN...): each pattern is (or is not) in its files.
function(must package present)
  foreach(pattern ${ARGN})
    if(contents MATCHES "${pattern}")
      set(found YES)
    else()
      set(found NO)
    endif()
    if(NOT found STREQUAL present)
      message(FATAL_ERROR "${package}: ${pattern} found ${found}, wanted ${present}:\n${contents}")
    endif()
  endforeach()
endfunction()

set(library " ./usr/lib/([^/ ]+/)?libnormweave_blend\\.(a|so)")
set(python " ./usr/lib/python3/dist-packages/normweave\\.[^/ ]+\\.so\n")
set(development " ./usr/include/normweave/blend\\.h\n" " ./usr/include/normweave/operations\\.h\n"
    " ./usr/lib/([^/ ]+/)?cmake/normweave/normweaveConfig\\.cmake\n"
    " ./usr/lib/([^/ ]+/)?pkgconfig/normweave\\.pc\n")

contents(normweave)
must(normweave YES " ./usr/bin/normweave\n" " ./usr/share/man/man1/normweave\\.1\\.gz\n"
     " ./usr/bin/normweave-batch\n" " ./usr/share/man/man1/normweave-batch\\.1\\.gz\n")
must(normweave NO ${library} ${python} ${development})
if(NOT fields MATCHES "Depends: [^\n]*libpng" OR fields MATCHES "python|numpy")
  message(FATAL_ERROR "normweave's dependencies: libpng, and no Python:\n${fields}")
endif()
set(tool_root ${WORK_DIR}/root-tool)
run(dpkg-deb -x ${deb} ${tool_root})

contents(libnormweave-dev)
must(libnormweave-dev YES ${development} " ./usr/lib/([^/ ]+/)?libnormweave_blend\\.(a|so)( ->|\n)")
must(libnormweave-dev NO " ./usr/bin/" ${python})
set(root ${WORK_DIR}/root)
run(dpkg-deb -x ${deb} ${root})

if(SHARED)
  contents(libnormweave-blend0)
  must(libnormweave-blend0 YES " ./usr/lib/([^/ ]+/)?libnormweave_blend\\.so\\.0")
  must(libnormweave-blend0 NO ${development} " ./usr/bin/")
  run(dpkg-deb -x ${deb} ${root})
  run(dpkg-deb -x ${deb} ${tool_root})
endif()

if(PYTHON_MODULE)
  contents(python3-normweave)
  must(python3-normweave YES ${python})
  must(python3-normweave NO " ./usr/bin/" ${development})
  if(NOT fields MATCHES "Depends: [^\n]*python3-numpy")
    message(FATAL_ERROR "the Python package does not depend on numpy:\n${fields}")
  endif()
endif()

file(GLOB_RECURSE pc ${root}/*/normweave.pc)
get_filename_component(libdir ${pc} DIRECTORY)
get_filename_component(libdir ${libdir} DIRECTORY)
string(REPLACE "${root}" "${tool_root}" tool_libdir "${libdir}")
set(results "")
foreach(tool ${BUILD_DIR}/normweave ${tool_root}/usr/bin/normweave)
  string(MD5 name ${tool})
  run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${tool_libdir} ${tool}
      ${SOURCE_DIR}/examples/normal.png ${SOURCE_DIR}/examples/height.png
      ${WORK_DIR}/${name}.png 16 tiled)
  list(APPEND results ${WORK_DIR}/${name}.png)
endforeach()
run(${CMAKE_COMMAND} -E compare_files ${results})
# The packaged batch program gives the tool's bytes for the same job.
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${tool_libdir} ${tool_root}/usr/bin/normweave-batch -q
    -s 16 --tiled ${SOURCE_DIR}/examples/normal.png ${SOURCE_DIR}/examples/height.png
    ${WORK_DIR}/batch.png)
list(GET results 0 tool_result)
run(${CMAKE_COMMAND} -E compare_files ${tool_result} ${WORK_DIR}/batch.png)
consume(${root}/usr ${WORK_DIR}/consumer ${SOURCE_DIR})

find_program(LINTIAN lintian)
if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} ${debs} OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("lintian:\n${out}")
  if(out MATCHES "(^|\n)E: ")
    message(FATAL_ERROR "lintian reports errors")
  endif()
else()
  message("lintian not found: the package is not linted")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
