# Checks the manual page with every checker installed: groff with every
# warning (-ww: "-w all" leaves out undefined macros, strings and
# registers), and mandoc's linter. Any message fails the test; with neither
# checker installed the test is skipped.
# Usage: cmake -DMAN_PAGE=<path> -P man_page_lint.cmake

find_program(GROFF groff)
find_program(MANDOC mandoc)
if(NOT GROFF AND NOT MANDOC)
  message("no manual page checker (groff or mandoc) installed: skipped")
  return()
endif()

set(failed FALSE)
if(GROFF)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
      ${GROFF} -ww -man -Tutf8 -z ${MAN_PAGE}
    RESULT_VARIABLE status ERROR_VARIABLE messages)
  if(NOT status EQUAL 0 OR NOT messages STREQUAL "")
    message("groff (status ${status}):\n${messages}")
    set(failed TRUE)
  endif()
endif()
if(MANDOC)
  execute_process(COMMAND ${MANDOC} -T lint -W warning ${MAN_PAGE}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE messages)
  if(NOT status EQUAL 0 OR NOT "${out}${messages}" STREQUAL "")
    message("mandoc (status ${status}):\n${out}${messages}")
    set(failed TRUE)
  endif()
endif()
if(failed)
  message(FATAL_ERROR "${MAN_PAGE} is not clean")
endif()
