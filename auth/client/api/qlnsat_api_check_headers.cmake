# Compiles every public header of auth/include together with the generated qlnsat_api.h, so
# that a header declaring an API function otherwise than the API table fails (the compiler
# reports the conflicting declarations). The loader interface's forwarders already compile
# against the headers the table names; this also covers headers the table does not name.
#
# Run as: cmake -DCC=<compiler> -DINCLUDES=<dir>|<dir>... -DHEADERS=<auth/include>
#               -DOUT=<scratch file> -P qlnsat_api_check_headers.cmake
cmake_minimum_required(VERSION 3.25)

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
