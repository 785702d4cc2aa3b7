# The manual page must format without a single warning.
execute_process(COMMAND groff -man -ww -z ${PAGE} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "groff reports on ${PAGE} (${status}):\n${out}")
endif()
