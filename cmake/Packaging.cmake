# A Debian package of everything that is installed: `cpack -G DEB` in the
# build directory. cmake/DebianLayout.cmake turns the plain install into
# Debian's layout (compressed manual page and changelog, copyright file).
set(NORMWEAVE_MAINTAINER "the normweave developers <normweave@users.noreply.github.com>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_PACKAGE_NAME normweave)
set(CPACK_PACKAGE_VENDOR "the normweave developers")
set(CPACK_PACKAGE_CONTACT "${NORMWEAVE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "merge a height map into a tangent-space normal map")
set(CPACK_PACKAGE_DESCRIPTION
    "normweave reads an 8-bit RGB normal map PNG and an 8-bit greyscale height
PNG of the same size, tilts every stored normal by the local slope of the
heights, and writes the result as a PNG that keeps the normal map's own
header and ancillary chunks. The same inputs give the same pixels with any
number of threads; the manual page says what holds across machines.

The package holds the command-line tools normweave and normweave-batch
(folders and lists of pairs, 16-bit and RGBA maps, Y-up green, clamped
edges) with their manual pages, the blend
library with its C++ header, CMake package and pkg-config file, and the
Python module normweave for numpy arrays.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(BUILD_SHARED_LIBS)
  # The package carries the shared library: a shlibs file for packages that
  # link it, and ldconfig run by trigger.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
endif()

if(NORMWEAVE_PYTHON_MODULE_DIR)
  # The module is built for one Python version and imports numpy; shlibdeps
  # adds the libraries' dependencies to these.
  string(REGEX REPLACE "^3\\.([0-9]+)$" "\\1" minor "${NORMWEAVE_PYTHON_ABI}")
  math(EXPR next "${minor} + 1")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "python3 (>= ${NORMWEAVE_PYTHON_ABI}~), python3 (<< 3.${next}), python3-numpy")
  set(CPACK_NORMWEAVE_PYTHON_DIR ${NORMWEAVE_PYTHON_MODULE_DIR})
endif()

set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianLayout.cmake)
set(CPACK_NORMWEAVE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_NORMWEAVE_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_NORMWEAVE_DOCDIR ${CMAKE_INSTALL_DOCDIR})

include(CPack)
