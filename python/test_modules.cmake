# normweave_python_test_modules(PYTHON RESULT): sets RESULT to what PYTHON
# lacks of the modules the Python tests need, as "pytest and no Pillow (Debian:
# python3-pytest python3-pil)" or "Pillow (Debian: python3-pil)", or to ""
# when it has them all.
function(normweave_python_test_modules python result)
  set(missing "")
  set(debian "")
  foreach(module pytest:pytest:python3-pytest PIL:Pillow:python3-pil)
    string(REPLACE ":" ";" module "${module}")
    list(GET module 0 import)
    list(GET module 1 name)
    list(GET module 2 package)
    execute_process(COMMAND ${python} -c "import ${import}" RESULT_VARIABLE status
                    OUTPUT_QUIET ERROR_QUIET)
    if(NOT status EQUAL 0)
      list(APPEND missing ${name})
      list(APPEND debian ${package})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing " and no " missing)
    list(JOIN debian " " debian)
    set(${result} "${missing} (Debian: ${debian})" PARENT_SCOPE)
  else()
    set(${result} "" PARENT_SCOPE)
  endif()
endfunction()
