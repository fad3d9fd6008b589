# Checks that the API table and what declares or defines its functions agree. Two modes:
#
# Public headers: compiles every public header of auth/include together with the generated
# qlnsat_api.h, so that a header declaring an API function otherwise than the table fails (the
# compiler reports the conflicting declarations). The loader interface's forwarders already
# compile against the headers the table names; this also covers headers the table does not
# name.
#   cmake -DCC=<compiler> -DINCLUDES=<dir>|<dir>... -DHEADERS=<auth/include>
#         -DOUT=<scratch file> -P qlnsat_api_check_headers.cmake
#
# Definitions: every source of the threaded library (the objects of its qlnsat_<module>_t_objs
# targets in the build's compile_commands.json) that defines an API function is compiled once
# more with the generated qlnsat_api.h included first, so a definition whose parameters differ
# from the table's fails even in a file that includes neither qlnsat_api.h nor the header
# declaring the function. Each API function must be defined by one of them.
#   cmake -DCOMMANDS=<compile_commands.json> -DTABLE_HEADER=<qlnsat_api_table.h>
#         -P qlnsat_api_check_headers.cmake
cmake_minimum_required(VERSION 3.25)

if(DEFINED COMMANDS)
  # (Read as one text: the rows end in backslashes, which would join the lines of a list.)
  file(READ ${TABLE_HEADER} table)
  string(REGEX MATCHALL "X\\([0-9]+, [A-Za-z_0-9]+," rows "${table}")
  set(names)
  foreach(r IN LISTS rows)
    string(REGEX REPLACE "^X\\([0-9]+, ([A-Za-z_0-9]+),$" "\\1" n "${r}")
    list(APPEND names ${n})
  endforeach()
  list(LENGTH names count)
  if(count EQUAL 0)
    message(FATAL_ERROR "no API functions in ${TABLE_HEADER}")
  endif()
  list(JOIN names "|" alternatives)
  # A definition: the name at the start of a declarator, its parameter list, then a body.
  set(definition "(^|\n)[A-Za-z_][^;{}()\n]*[^A-Za-z0-9_](${alternatives})\\(([^;{}()]|\\([^;{}()]*\\))*\\)[ \t\n]*{")

  file(READ ${COMMANDS} json)
  string(JSON n LENGTH "${json}")
  math(EXPR last "${n} - 1")
  set(checked)
  set(defined)
  set(failures "")
  foreach(i RANGE ${last})
    string(JSON cmd GET "${json}" ${i} command)
    if(NOT cmd MATCHES "/qlnsat_[a-z0-9_]+_t_objs\\.dir/")
      continue()
    endif()
    string(JSON src GET "${json}" ${i} file)
    string(JSON dir GET "${json}" ${i} directory)
    if(src IN_LIST checked)
      continue()
    endif()
    list(APPEND checked "${src}")
    file(READ "${src}" text)
    string(REGEX MATCHALL "${definition}" found "${text}")
    if(NOT found)
      continue()
    endif()
    foreach(d IN LISTS found)
      string(REGEX MATCH "(${alternatives})\\(" m "${d}")
      string(REGEX REPLACE "\\($" "" m "${m}")
      list(APPEND defined ${m})
    endforeach()
    separate_arguments(args UNIX_COMMAND "${cmd}")
    set(check)
    set(skip FALSE)
    foreach(a IN LISTS args)
      if(skip)
        set(skip FALSE)
      elseif(a STREQUAL "-o")
        set(skip TRUE)
      elseif(NOT a STREQUAL "-c")
        list(APPEND check "${a}")
      endif()
    endforeach()
    execute_process(COMMAND ${check} -fsyntax-only -include qlnsat_api.h
                    WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      string(APPEND failures "${src}:\n${out}${err}\n")
    endif()
  endforeach()
  if(NOT failures STREQUAL "")
    message(FATAL_ERROR "Definitions disagree with the API table:\n${failures}")
  endif()
  list(REMOVE_DUPLICATES defined)
  set(undefined ${names})
  list(REMOVE_ITEM undefined ${defined})
  if(undefined)
    message(FATAL_ERROR "API functions the library's sources do not define: ${undefined}")
  endif()
  list(LENGTH checked nchecked)
  message(STATUS "the library's definitions of ${count} API functions agree with the table "
                 "(${nchecked} sources read)")
  return()
endif()

file(GLOB headers RELATIVE ${HEADERS} ${HEADERS}/*.h)
list(SORT headers)
set(text "/* Every public header with the API's declarations generated from the table. */\n")
foreach(h IN LISTS headers)
  string(APPEND text "#include \"${h}\"\n")
endforeach()
string(APPEND text "#include \"qlnsat_api.h\"\n")
file(WRITE ${OUT} "${text}")

string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags)
foreach(d IN LISTS dirs)
  list(APPEND flags -I${d})
endforeach()
execute_process(COMMAND ${CC} -std=gnu11 -fsyntax-only -Wall -Wextra -Werror ${flags} ${OUT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "The public headers disagree with the API table:\n${out}${err}")
endif()
list(LENGTH headers n)
message(STATUS "${n} public headers agree with the API table")
