# Every mode keyword of the command line (read from the keyword table in
# src/cli/command_line.cpp) is named by the manual page, the README's command
# list and the bash completion.
# Usage: cmake -DSOURCE_DIR=<source tree> -P docs_name_every_mode.cmake

file(READ ${SOURCE_DIR}/src/cli/command_line.cpp source)
string(REGEX MATCHALL "{\"[a-z]+\", Mode::k" entries "${source}")
set(keywords)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "{\"([a-z]+)\".*" "\\1" keyword "${entry}")
  list(APPEND keywords ${keyword})
endforeach()
list(LENGTH keywords count)
if(count LESS 6)
  message(FATAL_ERROR "keyword table not found in command_line.cpp: ${keywords}")
endif()

file(READ ${SOURCE_DIR}/man/qiractl.1 man_page)
file(READ ${SOURCE_DIR}/README.md readme)
file(READ ${SOURCE_DIR}/packaging/qiractl.bash-completion completion)
set(missing)
foreach(keyword IN LISTS keywords)
  # The synopsis line of the manual page: ".B \-keyword".
  if(NOT man_page MATCHES "\n\\.B \\\\-${keyword}\n")
    list(APPEND missing "manual page synopsis: -${keyword}")
  endif()
  # Its own paragraph under MODES: ".TP" then ".BI \-keyword" or ".B \-keyword".
  if(NOT man_page MATCHES "\n\\.TP\n\\.BI? \\\\-${keyword}[ \n]")
    list(APPEND missing "manual page modes: -${keyword}")
  endif()
  if(NOT readme MATCHES "\nqiractl -${keyword}[ \n]")
    list(APPEND missing "README command list: -${keyword}")
  endif()
  if(NOT completion MATCHES "[\" ]-${keyword}[\" ]")
    list(APPEND missing "bash completion: -${keyword}")
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " text)
  message(FATAL_ERROR "mode keywords not documented:\n  ${text}")
endif()
message("documented: ${keywords}")
