# normweave_python_test_modules names exactly the modules that a Python
# lacks: each case runs PYTHON with packages of those names that fail to
# import put first on its path.
include(${CMAKE_CURRENT_LIST_DIR}/test_modules.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(cases
    "none|"
    "PIL|Pillow (Debian: python3-pil)"
    "pytest|pytest (Debian: python3-pytest)"
    "pytest,PIL|pytest and no Pillow (Debian: python3-pytest python3-pil)")
foreach(case IN LISTS cases)
  string(REGEX MATCH "^([^|]*)[|](.*)$" _ "${case}")
  set(blocked ${CMAKE_MATCH_1})
  set(expected "${CMAKE_MATCH_2}")
  string(REPLACE "," "_" name "${blocked}")
  set(dir ${WORK_DIR}/${name})
  string(REPLACE "," ";" blocked "${blocked}")
  foreach(module IN LISTS blocked)
    if(NOT module STREQUAL "none")
      file(WRITE ${dir}/path/${module}/__init__.py "raise ImportError('left out by the test')\n")
    endif()
  endforeach()
  file(WRITE ${dir}/python "#!/bin/sh\nPYTHONPATH=${dir}/path exec ${PYTHON} \"$@\"\n")
  file(CHMOD ${dir}/python PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  normweave_python_test_modules(${dir}/python missing)
  if(NOT "${missing}" STREQUAL "${expected}")
    message(FATAL_ERROR "with ${blocked} left out: \"${missing}\", not \"${expected}\"")
  endif()
endforeach()
