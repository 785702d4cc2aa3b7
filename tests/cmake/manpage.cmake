# The manual page must format without a single warning, through tbl for its
# tables and for a terminal as man(1) formats it, so that a table wider than
# the page is reported too.
execute_process(COMMAND groff -t -man -Tutf8 -ww -z ${PAGE} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "groff reports on ${PAGE} (${status}):\n${out}")
endif()
