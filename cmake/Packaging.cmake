# Debian packages of what is installed, one a component: `cpack -G DEB` in
# the build directory. As Debian users expect them: the programs alone
# (normweave), what building against the library takes (libnormweave-dev),
# the Python module (python3-normweave) and, for a shared build, the shared
# library (libnormweave-blend0). cmake/DebianLayout.cmake turns each staged
# component into Debian's layout (compressed manual pages and changelog,
# copyright file).
set(NORMWEAVE_MAINTAINER "the normweave developers <normweave@users.noreply.github.com>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME normweave)
set(CPACK_PACKAGE_VENDOR "the normweave developers")
set(CPACK_PACKAGE_CONTACT "${NORMWEAVE_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Each description's first line is its synopsis (with no package summary
# set, CPack puts none before it).
set(about "normweave tilts every normal of a tangent-space normal map PNG by
the local slope of a height PNG of the same size, keeping the normal map's
own header and ancillary chunks. The same inputs give the same pixels with
any number of threads.")

set(CPACK_COMPONENTS_ALL tool dev)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME normweave)
set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "merge a height map into a tangent-space normal map\n${about}\n\nThis package holds the command-line programs and their manual pages.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libnormweave-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "normweave's blend library, for building against\n${about}\n\nThis package holds the blend library with its C++ header, CMake package\nand pkg-config file.")
set(packages "tool=normweave" "dev=libnormweave-dev")

if(BUILD_SHARED_LIBS)
  # The shared library in a package of its own, with a shlibs file for the
  # packages that link it and ldconfig run by trigger.
  list(APPEND CPACK_COMPONENTS_ALL library)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libnormweave-blend0)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
      "normweave's blend library\n${about}\n\nThis package holds the shared library.")
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
  set(CPACK_COMPONENT_DEV_DEPENDS library)
  # Its users' dependencies are found in its staged folder, beside theirs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../library/usr/${CMAKE_INSTALL_LIBDIR})
  list(APPEND packages "library=libnormweave-blend0")
endif()

if(NORMWEAVE_PYTHON_MODULE_DIR)
  # The module is built for one Python version and imports numpy; shlibdeps
  # adds the libraries' dependencies to these.
  list(APPEND CPACK_COMPONENTS_ALL python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-normweave)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_DESCRIPTION
      "normweave's blend for numpy arrays\n${about}\n\nThis package holds the Python 3 module normweave.")
  string(REGEX REPLACE "^3\\.([0-9]+)$" "\\1" minor "${NORMWEAVE_PYTHON_ABI}")
  math(EXPR next "${minor} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${NORMWEAVE_PYTHON_ABI}~), python3 (<< 3.${next}), python3-numpy")
  if(BUILD_SHARED_LIBS)
    set(CPACK_COMPONENT_PYTHON_DEPENDS library)
  endif()
  set(CPACK_NORMWEAVE_PYTHON_DIR ${NORMWEAVE_PYTHON_MODULE_DIR})
  list(APPEND packages "python=python3-normweave")
endif()
if(BUILD_SHARED_LIBS)
  set(CPACK_COMPONENT_TOOL_DEPENDS library)
endif()

set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianLayout.cmake)
set(CPACK_NORMWEAVE_PACKAGES ${packages})
set(CPACK_NORMWEAVE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_NORMWEAVE_MANDIR ${CMAKE_INSTALL_MANDIR})
set(CPACK_NORMWEAVE_DATAROOTDIR ${CMAKE_INSTALL_DATAROOTDIR})

include(CPack)
