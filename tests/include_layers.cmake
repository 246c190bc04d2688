# The folders of src/ include one another only along the arrows that
# docs/design.md draws (its Layout section: the table between the
# "include layers" marks), and no folder reaches itself through the
# #include lines of others: no include cycle between folders.
# Usage: cmake -DSOURCE_DIR=<source tree> -P include_layers.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)

# ---------------------------------------------------------------------------
# KNOWN EXCEPTIONS: arrows that break the drawing today, as "from -> to".
# Work on other branches removes them; once it is merged, this list is
# emptied. An exception that no #include uses any more fails the test, so
# none stays behind.
set(known_exceptions
  # The PostgreSQL engine still takes its status codes and sizes from the
  # C interface's header.
  "store/postgresql -> vuraded"
  # The PostgreSQL backup and restore still use the SQLite engine's own
  # headers for the backup file.
  "store/postgresql -> store/sqlite")
# ---------------------------------------------------------------------------

set(design ${SOURCE_DIR}/docs/design.md)
file(READ ${design} design_text)
# One list element a line: the characters that CMake's lists treat apart
# (";" and brackets) do not matter to the table and are made plain.
string(REGEX REPLACE "[][;]" "," design_text "${design_text}")
string(REPLACE "\n" ";" design_lines "${design_text}")
set(in_table FALSE)
set(folders)
foreach(line IN LISTS design_lines)
  if(line MATCHES "<!-- include layers -->")
    set(in_table TRUE)
  elseif(line MATCHES "<!-- /include layers -->")
    set(in_table FALSE)
  elseif(in_table AND line MATCHES "^\\| `([a-z_/]+)` \\|.*\\|([^|]*)\\|$")
    set(folder ${CMAKE_MATCH_1})
    string(REGEX MATCHALL "`[a-z_/]+`" targets "${CMAKE_MATCH_2}")
    string(REPLACE "`" "" targets "${targets}")
    list(APPEND folders ${folder})
    string(MAKE_C_IDENTIFIER "${folder}" id)
    set(allowed_${id} ${targets})
  endif()
endforeach()
list(LENGTH folders folder_count)
if(folder_count LESS 5)
  message(FATAL_ERROR "the table of include layers was not found in ${design}")
endif()
foreach(folder IN LISTS folders)
  if(NOT IS_DIRECTORY ${SOURCE_DIR}/src/${folder})
    message(FATAL_ERROR "docs/design.md draws src/${folder}, which does not exist")
  endif()
  string(MAKE_C_IDENTIFIER "${folder}" id)
  foreach(target IN LISTS allowed_${id})
    if(NOT target IN_LIST folders)
      message(FATAL_ERROR
        "docs/design.md lets src/${folder} include src/${target}, which it does not draw")
    endif()
  endforeach()
endforeach()

# True in `out` when some folder reaches itself along the arrows of the
# variables edges_<id> (lists of folders); `out_folders` gets those folders.
function(find_cycles out out_folders)
  set(in_cycle)
  foreach(start IN LISTS folders)
    string(MAKE_C_IDENTIFIER "${start}" id)
    set(reached ${edges_${id}})
    set(frontier ${edges_${id}})
    while(frontier)
      set(next)
      foreach(node IN LISTS frontier)
        string(MAKE_C_IDENTIFIER "${node}" node_id)
        foreach(target IN LISTS edges_${node_id})
          if(NOT target IN_LIST reached)
            list(APPEND reached ${target})
            list(APPEND next ${target})
          endif()
        endforeach()
      endforeach()
      set(frontier ${next})
    endwhile()
    if(start IN_LIST reached)
      list(APPEND in_cycle ${start})
    endif()
  endforeach()
  if(in_cycle)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
  set(${out_folders} ${in_cycle} PARENT_SCOPE)
endfunction()

# The drawing itself has no cycle.
foreach(folder IN LISTS folders)
  string(MAKE_C_IDENTIFIER "${folder}" id)
  set(edges_${id} ${allowed_${id}})
endforeach()
find_cycles(drawn_cycle drawn_cycle_folders)
if(drawn_cycle)
  list(JOIN drawn_cycle_folders " " text)
  message(FATAL_ERROR
    "docs/design.md lets these folders include themselves through others: ${text}")
endif()

# The arrows that the #include lines draw.
foreach(folder IN LISTS folders)
  string(MAKE_C_IDENTIFIER "${folder}" id)
  set(edges_${id})
endforeach()
set(problems)
set(used_exceptions)
file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}/src
  ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.c ${SOURCE_DIR}/src/*.cpp)
list(SORT sources)
if(NOT sources)
  message(FATAL_ERROR "no source files under ${SOURCE_DIR}/src")
endif()
foreach(source IN LISTS sources)
  get_filename_component(folder ${source} DIRECTORY)
  if(NOT folder IN_LIST folders)
    list(APPEND problems "src/${source}: its folder src/${folder} is not in docs/design.md")
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${folder}" id)
  file(STRINGS ${SOURCE_DIR}/src/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${include}")
    if(NOT EXISTS ${SOURCE_DIR}/src/${header})
      list(APPEND problems "src/${source}: \"${header}\" is no file under src/")
      continue()
    endif()
    get_filename_component(target ${header} DIRECTORY)
    if(target STREQUAL folder)
      continue()
    endif()
    set(arrow "${folder} -> ${target}")
    if(arrow IN_LIST known_exceptions)
      # Known, with the cycles it makes (the PostgreSQL engine including
      # the C interface's header closes one through the engine choice).
      if(NOT arrow IN_LIST used_exceptions)
        list(APPEND used_exceptions ${arrow})
      endif()
      continue()
    endif()
    if(NOT target IN_LIST edges_${id})
      list(APPEND edges_${id} ${target})
    endif()
    if(NOT target IN_LIST allowed_${id})
      list(APPEND problems "src/${source}: includes \"${header}\": src/${folder} may not include src/${target}")
    endif()
  endforeach()
endforeach()

foreach(exception IN LISTS known_exceptions)
  if(NOT exception IN_LIST used_exceptions)
    list(APPEND problems
      "known exception \"${exception}\" is no longer used: remove it from tests/include_layers.cmake")
  endif()
endforeach()

find_cycles(cycle cycle_folders)
if(cycle)
  list(JOIN cycle_folders " " cycle_text)
  list(APPEND problems "an include cycle between these folders: ${cycle_text}")
endif()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "includes against the layers of docs/design.md:\n  ${text}")
endif()
set(summary)
foreach(folder IN LISTS folders)
  string(MAKE_C_IDENTIFIER "${folder}" id)
  list(SORT edges_${id})
  list(JOIN edges_${id} " " targets)
  list(APPEND summary "${folder} -> ${targets}")
endforeach()
list(JOIN summary "\n  " text)
message("include layers kept:\n  ${text}")
