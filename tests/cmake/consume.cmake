# Builds and runs tests/cmake/consumer against an installed tree, once with its
# CMake package and once with pkg-config alone. Included by the install and
# package tests, which include run_step.cmake for run().
function(consume prefix work source)
  if(TOOLCHAIN)
    # Cross: the toolchain looks for packages under its root path only.
    string(REPLACE "|" ";" emulator "${EMULATOR}")
    run(${CMAKE_COMMAND} -S ${source}/tests/cmake/consumer -B ${work}/cmake
        -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_FIND_ROOT_PATH=${prefix}
        -DCMAKE_PREFIX_PATH=/ -DCMAKE_BUILD_TYPE=Release)
    run(${CMAKE_COMMAND} --build ${work}/cmake)
    # A DLL is found beside the program.
    file(GLOB dlls ${prefix}/bin/*.dll)
    if(dlls)
      file(COPY ${dlls} DESTINATION ${work}/cmake)
    endif()
    run(${emulator} ${work}/cmake/my_tool${EXE})
    message("cross build: the pkg-config consumer (a native make) is not built")
    return()
  endif()
  run(${CMAKE_COMMAND} -S ${source}/tests/cmake/consumer -B ${work}/cmake
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
  run(${CMAKE_COMMAND} --build ${work}/cmake)

  file(GLOB_RECURSE pc ${prefix}/*/normweave.pc)
  if(NOT pc)
    message(FATAL_ERROR "normweave.pc not installed under ${prefix}")
  endif()
  get_filename_component(pcdir ${pc} DIRECTORY)
  get_filename_component(libdir ${pcdir} DIRECTORY)
  file(MAKE_DIRECTORY ${work}/pkg-config)
  run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pcdir}
      make -s -C ${work}/pkg-config -f ${source}/tests/cmake/consumer/Makefile
      SRC=${source}/tests/cmake/consumer)

  # A shared library lies outside the loader's path in a scratch prefix.
  foreach(program ${work}/cmake/my_tool ${work}/pkg-config/my_tool)
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${program})
  endforeach()
endfunction()
