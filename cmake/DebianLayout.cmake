# Run by CPack on the staged install, before it builds the packages. For
# each Debian package (a component staged in a folder of its own): manual
# pages and a changelog compressed with gzip -9n, the licence as a
# machine-readable copyright file in the package's documentation folder in
# place of LICENSE, and the Python module where Debian's Python finds it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

find_program(GZIP gzip REQUIRED)

function(gzip_best file)
  execute_process(COMMAND ${GZIP} -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endfunction()

# Copyright: the licence text after its copyright line, as a DEP-5 paragraph.
file(STRINGS "${CPACK_NORMWEAVE_LICENSE}" lines)
set(text "")
set(started FALSE)
foreach(line IN LISTS lines)
  if(started)
    if(line STREQUAL "")
      string(APPEND text " .\n")
    else()
      string(APPEND text " ${line}\n")
    endif()
  elseif(line MATCHES "^Copyright \\(c\\) (.*)$")
    set(holder "${CMAKE_MATCH_1}")
    set(started TRUE)
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" text "${text}")
set(copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: normweave\n"
    "\n"
    "Files: *\n"
    "Copyright: ${holder}\n"
    "License: Expat\n"
    "${text}")
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)

# Debian's Python looks for packaged modules in /usr/lib/python3/dist-packages,
# whatever prefix the build was configured for.
function(move_python_module root)
  set(debian_python "lib/python3/dist-packages")
  if(NOT CPACK_NORMWEAVE_PYTHON_DIR OR CPACK_NORMWEAVE_PYTHON_DIR STREQUAL debian_python)
    return()
  endif()
  file(GLOB modules "${root}/${CPACK_NORMWEAVE_PYTHON_DIR}/*")
  file(MAKE_DIRECTORY "${root}/${debian_python}")
  foreach(module IN LISTS modules)
    get_filename_component(name "${module}" NAME)
    file(RENAME "${module}" "${root}/${debian_python}/${name}")
  endforeach()
  # Remove the directories left empty, up to the prefix.
  set(dir "${CPACK_NORMWEAVE_PYTHON_DIR}")
  while(dir AND NOT dir STREQUAL "lib")
    file(GLOB left "${root}/${dir}/*")
    if(left)
      break()
    endif()
    file(REMOVE_RECURSE "${root}/${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endfunction()

# CPACK_NORMWEAVE_PACKAGES: component=package for every package built.
foreach(entry IN LISTS CPACK_NORMWEAVE_PACKAGES)
  string(REGEX REPLACE "=.*" "" component "${entry}")
  string(REGEX REPLACE ".*=" "" package "${entry}")
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  if(NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "nothing staged for the ${package} package at ${root}")
  endif()
  file(GLOB_RECURSE pages "${root}/${CPACK_NORMWEAVE_MANDIR}/*.[0-9]")
  foreach(page IN LISTS pages)
    gzip_best("${page}")
  endforeach()
  if(component STREQUAL "python")
    move_python_module("${root}")
  endif()
  # The plain install's licence, in the tool's documentation folder, gives
  # way to each package's own copyright file.
  file(GLOB_RECURSE licences "${root}/${CPACK_NORMWEAVE_DATAROOTDIR}/doc/*/LICENSE")
  if(licences)
    file(REMOVE ${licences})
  endif()
  set(doc "${root}/${CPACK_NORMWEAVE_DATAROOTDIR}/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(WRITE "${doc}/copyright" ${copyright})
  # A native package's changelog: one entry for this version.
  file(WRITE "${doc}/changelog"
       "${package} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n"
       "\n"
       "  * Built from the normweave ${CPACK_PACKAGE_VERSION} sources with CPack.\n"
       "\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
  gzip_best("${doc}/changelog")
endforeach()
