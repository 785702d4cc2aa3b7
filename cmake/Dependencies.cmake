# zlib and libpng for a cross build, built from Debian's own sources in the
# build folder: `apt-get source` (a deb-src line must be configured) fetches
# the very versions this machine's packages come from, dpkg-source unpacks
# them with Debian's patches, and both are built as static libraries with
# the build's compilers. Done once per build folder, at configure time, so
# that find_package(PNG) finds them as it would installed ones.
set(deps ${CMAKE_BINARY_DIR}/dependencies)
set(deps_prefix ${deps}/install)

# Fetches and unpacks the source package `package` into ${deps}/${dir}.
function(normweave_debian_source package dir)
  if(EXISTS ${deps}/${dir})
    return()
  endif()
  find_program(APT_GET apt-get)
  find_program(APT_CACHE apt-cache)
  find_program(DPKG_SOURCE dpkg-source)
  if(NOT APT_GET OR NOT APT_CACHE OR NOT DPKG_SOURCE)
    message(FATAL_ERROR "Building ${package} for ${CMAKE_SYSTEM_NAME} needs apt-get and "
                        "dpkg-source (dpkg-dev), or -DNORMWEAVE_BUILD_DEPENDENCIES=OFF with "
                        "PNG_ROOT and ZLIB_ROOT naming built ones")
  endif()
  file(MAKE_DIRECTORY ${deps}/download-${dir})
  # The newest version first; where a mirror lacks it (a security update
  # not yet there), the ones before it, in the order apt lists them.
  execute_process(COMMAND ${APT_CACHE} showsrc ${package} OUTPUT_VARIABLE listing
                  RESULT_VARIABLE result ERROR_QUIET)
  string(REGEX MATCHALL "\nVersion: [^\n]+" versions "\n${listing}")
  list(TRANSFORM versions REPLACE "\nVersion: " "")
  list(REVERSE versions)
  if(NOT versions)
    message(FATAL_ERROR "apt knows no source package ${package}: add a deb-src line (a copy of "
                        "the system's apt sources with 'Types: deb-src') and run apt-get update")
  endif()
  set(fetched "")
  foreach(version IN LISTS versions)
    execute_process(COMMAND ${APT_GET} source --download-only ${package}=${version}
                    WORKING_DIRECTORY ${deps}/download-${dir} RESULT_VARIABLE result
                    OUTPUT_QUIET ERROR_QUIET)
    string(REGEX REPLACE "^[0-9]+:" "" bare ${version})
    if(result EQUAL 0 AND EXISTS ${deps}/download-${dir}/${package}_${bare}.dsc)
      set(fetched ${deps}/download-${dir}/${package}_${bare}.dsc)
      set(fetched_version ${version})
      break()
    endif()
  endforeach()
  if(NOT fetched)
    message(FATAL_ERROR "apt-get source could not fetch ${package} (versions ${versions})")
  endif()
  # Unpacked with Debian's patches applied (its signature goes unchecked
  # where no Debian keyring is installed; apt checked the files' hashes).
  execute_process(COMMAND ${DPKG_SOURCE} -x ${fetched} ${deps}/${dir}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-source could not unpack ${fetched}:\n${out}")
  endif()
  message(STATUS "${package} ${fetched_version} from Debian's sources, in ${deps}/${dir}")
endfunction()

function(normweave_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed:\n${out}")
  endif()
endfunction()

if(NOT EXISTS ${deps_prefix}/lib/libz.a)
  normweave_debian_source(zlib zlib)
  # zlib's own CMake build, its static library alone.
  normweave_run(${CMAKE_COMMAND} -S ${deps}/zlib -B ${deps}/zlib-build -G ${CMAKE_GENERATOR}
                -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release)
  normweave_run(${CMAKE_COMMAND} --build ${deps}/zlib-build --target zlibstatic -j 4)
  file(INSTALL ${deps}/zlib/zlib.h ${deps}/zlib-build/zconf.h DESTINATION ${deps_prefix}/include MESSAGE_NEVER)
  file(MAKE_DIRECTORY ${deps_prefix}/lib)
  file(COPY_FILE ${deps}/zlib-build/libzlibstatic.a ${deps_prefix}/lib/libz.a)
endif()

if(NOT EXISTS ${deps_prefix}/lib/libpng16.a)
  normweave_debian_source(libpng1.6 libpng)
  normweave_run(${CMAKE_COMMAND} -S ${deps}/libpng -B ${deps}/libpng-build -G ${CMAKE_GENERATOR}
                -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE} -DCMAKE_BUILD_TYPE=Release
                -DCMAKE_INSTALL_PREFIX=${deps_prefix} -DPNG_SHARED=OFF -DPNG_STATIC=ON
                -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DSKIP_INSTALL_PROGRAMS=ON
                -DZLIB_LIBRARY=${deps_prefix}/lib/libz.a -DZLIB_INCLUDE_DIR=${deps_prefix}/include)
  normweave_run(${CMAKE_COMMAND} --build ${deps}/libpng-build --target install -j 4)
endif()

set(ZLIB_LIBRARY ${deps_prefix}/lib/libz.a CACHE FILEPATH "zlib, built from Debian's sources" FORCE)
set(ZLIB_INCLUDE_DIR ${deps_prefix}/include CACHE PATH "zlib's headers" FORCE)
set(PNG_LIBRARY ${deps_prefix}/lib/libpng16.a CACHE FILEPATH "libpng, built from Debian's sources"
    FORCE)
set(PNG_PNG_INCLUDE_DIR ${deps_prefix}/include CACHE PATH "libpng's headers" FORCE)
