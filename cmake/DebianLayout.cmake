# Run by CPack on the staged install, before it builds the package. For the
# Debian package: manual pages and a changelog compressed with gzip -9n, and
# the licence as a machine-readable copyright file in place of LICENSE, and
# the Python module where Debian's Python finds it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/${CPACK_NORMWEAVE_DOCDIR}")
find_program(GZIP gzip REQUIRED)

function(gzip_best file)
  execute_process(COMMAND ${GZIP} -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${file}")
  endif()
endfunction()

file(GLOB_RECURSE pages "${root}/${CPACK_NORMWEAVE_MANDIR}/*.[0-9]")
foreach(page IN LISTS pages)
  gzip_best("${page}")
endforeach()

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
file(REMOVE "${doc}/LICENSE")
file(WRITE "${doc}/copyright"
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ${CPACK_PACKAGE_NAME}\n"
     "\n"
     "Files: *\n"
     "Copyright: ${holder}\n"
     "License: Expat\n"
     "${text}")

# Debian's Python looks for packaged modules in /usr/lib/python3/dist-packages,
# whatever prefix the build was configured for.
set(debian_python "lib/python3/dist-packages")
if(CPACK_NORMWEAVE_PYTHON_DIR AND NOT CPACK_NORMWEAVE_PYTHON_DIR STREQUAL debian_python)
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
endif()

# A native package's changelog: one entry for this version.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${doc}/changelog"
     "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n"
     "\n"
     "  * Built from the ${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION} sources with CPack.\n"
     "\n"
     " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
gzip_best("${doc}/changelog")
