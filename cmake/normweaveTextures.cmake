# normweave_add_textures(TARGET name OUTPUT_DIR dir PAIRS normal height ...
#                        [SCALE s] [OPTIONS option...])
#
# Blends each pair of PNG files (a normal map, then its height map) with
# normweave-batch into OUTPUT_DIR, each result named as its normal map, and
# adds the target `name` (built by default) that makes them all. Every result
# is a command of its own, depending on its two inputs and normweave-batch
# (and, where normweave-batch writes depfiles, on what the depfile names), so
# a build remakes exactly the results whose inputs changed.
#
# A relative OUTPUT_DIR is in the current build folder, relative inputs in the
# current source folder. SCALE is normweave-batch's --scale (or give it among
# the OPTIONS); OPTIONS go to normweave-batch as they are: --tiled,
# --green=up, --edges=clamp, --depth=16.
#
# normweave-batch is the one installed beside this package, else the first on
# the PATH; NORMWEAVE_BATCH_EXECUTABLE names another.

# The one beside the package first; the PATH is searched when a texture is added.
find_program(NORMWEAVE_BATCH_EXECUTABLE normweave-batch PATHS ${_normweave_programs_dir}
             NO_DEFAULT_PATH DOC "normweave-batch, for normweave_add_textures")

function(_normweave_batch_program result)
  if(NOT NORMWEAVE_BATCH_EXECUTABLE)
    find_program(NORMWEAVE_BATCH_EXECUTABLE normweave-batch)
  endif()
  if(NOT NORMWEAVE_BATCH_EXECUTABLE)
    message(FATAL_ERROR "normweave_add_textures: normweave-batch not found (installed with the "
                        "programs; Debian: normweave); set NORMWEAVE_BATCH_EXECUTABLE to it")
  endif()
  # Whether this normweave-batch writes depfiles, asked once.
  if(NOT DEFINED _NORMWEAVE_BATCH_DEPFILES OR
     NOT _NORMWEAVE_BATCH_DEPFILES_OF STREQUAL NORMWEAVE_BATCH_EXECUTABLE)
    execute_process(COMMAND ${NORMWEAVE_BATCH_EXECUTABLE} --help OUTPUT_VARIABLE help
                    ERROR_QUIET RESULT_VARIABLE status)
    set(depfiles OFF)
    if(status EQUAL 0 AND help MATCHES "--depfile")
      set(depfiles ON)
    endif()
    set(_NORMWEAVE_BATCH_DEPFILES ${depfiles} CACHE INTERNAL "")
    set(_NORMWEAVE_BATCH_DEPFILES_OF ${NORMWEAVE_BATCH_EXECUTABLE} CACHE INTERNAL "")
  endif()
  set(${result} ${NORMWEAVE_BATCH_EXECUTABLE} PARENT_SCOPE)
endfunction()

# One command: `normal` and `height` blended into `output`.
function(_normweave_add_texture batch normal height output arguments)
  set(depfile "")
  set(depfile_option "")
  if(_NORMWEAVE_BATCH_DEPFILES AND CMAKE_GENERATOR MATCHES "Ninja|Makefiles")
    set(depfile ${output}.d)
    set(depfile_option DEPFILE ${depfile})
    list(APPEND arguments --depfile=${depfile})
  endif()
  get_filename_component(folder ${output} DIRECTORY)
  get_filename_component(name ${output} NAME)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
                     COMMAND ${batch} -q ${arguments} ${normal} ${height} ${output}
                     DEPENDS ${normal} ${height} ${batch} ${depfile_option}
                     COMMENT "Blending texture ${name}" VERBATIM)
endfunction()

function(normweave_add_textures)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;OUTPUT_DIR;SCALE" "PAIRS;OPTIONS")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "normweave_add_textures: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT arg_TARGET OR NOT arg_OUTPUT_DIR)
    message(FATAL_ERROR "normweave_add_textures: TARGET and OUTPUT_DIR are required")
  endif()
  list(LENGTH arg_PAIRS count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "normweave_add_textures: PAIRS takes a normal map and a height map a "
                        "pair, not ${count} files")
  endif()
  set(arguments ${arg_OPTIONS})
  if(DEFINED arg_SCALE)
    list(PREPEND arguments --scale=${arg_SCALE})
  elseif(NOT arguments MATCHES "(^|;)(-s|--scale)")
    message(FATAL_ERROR "normweave_add_textures: no SCALE (nor --scale among the OPTIONS)")
  endif()
  _normweave_batch_program(batch)
  get_filename_component(out_dir ${arg_OUTPUT_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})

  set(outputs "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET arg_PAIRS ${i} normal)
    list(GET arg_PAIRS ${j} height)
    get_filename_component(normal ${normal} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(height ${height} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(name ${normal} NAME)
    set(output ${out_dir}/${name})
    if(output IN_LIST outputs)
      message(FATAL_ERROR "normweave_add_textures: two normal maps named ${name}")
    endif()
    list(APPEND outputs ${output})
    _normweave_add_texture(${batch} ${normal} ${height} ${output} "${arguments}")
  endforeach()
  add_custom_target(${arg_TARGET} ALL DEPENDS ${outputs})
endfunction()
