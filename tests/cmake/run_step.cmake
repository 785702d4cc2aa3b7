# run(COMMAND...): runs a step of a test script, which fails with the
# command's output unless it succeeds; the output is left in `out`. It runs
# in RUN_DIRECTORY where the script sets one.
function(run)
  set(where "")
  if(RUN_DIRECTORY)
    set(where WORKING_DIRECTORY ${RUN_DIRECTORY})
  endif()
  execute_process(COMMAND ${ARGN} ${where} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()
