# Builds and runs tests/consumer against an installed tree, once with its
# CMake package and once with pkg-config alone. Included by the install and
# package tests, which include run_step.cmake for run().
function(consume prefix work source)
  run(${CMAKE_COMMAND} -S ${source}/tests/consumer -B ${work}/cmake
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
      make -s -C ${work}/pkg-config -f ${source}/tests/consumer/Makefile
      SRC=${source}/tests/consumer)

  # A shared library lies outside the loader's path in a scratch prefix.
  foreach(program ${work}/cmake/my_tool ${work}/pkg-config/my_tool)
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${libdir} ${program})
  endforeach()
endfunction()
