# The catalog tools of the Windows tree under wine, against the host's: the .exe compiles the
# same source into the same catalog (apart from its creation time, bytes 12 to 15), writes the
# index with CR LF line ends, and prints from a catalog the host tools made, found through
# that CR LF index by the Windows build's reader.
#   cmake -DWINE=... -DGEN_EXE=... -DMAP_EXE=... -DHOST_GEN=... -DHOST_MAP=... -DWORK=...
#         -DHOME=... -P wine_smoke.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/host ${WORK}/win ${WORK}/home/messages/en)

function(run dir expect_rc expect_out)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${dir} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL expect_rc OR NOT out STREQUAL expect_out)
    message(FATAL_ERROR "${ARGN}\nin ${dir}: exit ${rc} (wanted ${expect_rc})\n"
                        "output: [${out}]\nwanted: [${expect_out}]\nerrors: ${err}")
  endif()
endfunction()

set(source "#!module = HXQ\r\n#!language = en\r\n#!version = 2.7\r\n#!category = 42\r\n"
           "# escapes, holes and a second range\r\n"
           "1 { \"Tab\\there \\\"%s\\\"\\n\" }\r\n2 { \"\" }\r\n8 { \"eight\" }\r\n"
           "20 { \"two\r\nlines\" }\n21 { \"last without a line end\" }")
string(JOIN "" source ${source})
file(WRITE ${WORK}/host/hxq.smc "${source}")
file(WRITE ${WORK}/win/hxq.smc "${source}")
run(${WORK}/host 0 "msgcatgen INFO Q-33-1000-10014 BMC file created\n" ${HOST_GEN} -ascii hxq.smc)
run(${WORK}/win 0 "msgcatgen.exe INFO Q-33-1000-10014 BMC file created\n" ${WINE} ${GEN_EXE} -ascii hxq.smc)

file(READ ${WORK}/host/hxq.bmc host_hex HEX)
file(READ ${WORK}/win/hxq.bmc win_hex HEX)
string(LENGTH "${host_hex}" n)
string(LENGTH "${win_hex}" m)
string(SUBSTRING "${host_hex}" 0 24 host_head)
string(SUBSTRING "${win_hex}" 0 24 win_head)
string(SUBSTRING "${host_hex}" 32 -1 host_rest)
string(SUBSTRING "${win_hex}" 32 -1 win_rest)
if(NOT n EQUAL m OR NOT host_head STREQUAL win_head OR NOT host_rest STREQUAL win_rest)
  message(FATAL_ERROR "the .exe's catalog differs from the host's:\n${win_hex}\n${host_hex}")
endif()
file(GLOB left ${WORK}/win/*)
list(LENGTH left count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "the .exe left more than the source and the catalog: ${left}")
endif()

run(${WORK}/host 0 "msgcatmap INFO Q-33-1000-10005 BMC map created\n" ${HOST_MAP} -create en HXQ)
run(${WORK}/win 0 "msgcatmap.exe INFO Q-33-1000-10005 BMC map created\n" ${WINE} ${MAP_EXE} -create en HXQ)
# Compared byte by byte (file(READ) as text would drop the CRs): the host's index with every
# LF made CR LF.
file(READ ${WORK}/host/HXQ.msgcatmap host_index HEX)
file(READ ${WORK}/win/HXQ.msgcatmap win_index HEX)
string(REGEX REPLACE "(..)" "\\1 " host_bytes "${host_index}")
string(REGEX REPLACE "(..)" "\\1 " win_bytes "${win_index}")
string(REPLACE "0a " "0d 0a " host_crlf " ${host_bytes}")
if(NOT " ${win_bytes}" STREQUAL host_crlf OR host_crlf STREQUAL " ${host_bytes}")
  message(FATAL_ERROR "the .exe's index is not the host's with CR LF:\n${win_bytes}\n${host_bytes}")
endif()

# The tools' own catalog with a changed text, made by the host tools, indexed by the .exe.
file(READ ${HOME}/messages/en/HXCIN.smc hxcin)
string(REPLACE "Message ID %s is out of order (file: %s, line: %s)"
               "Kennung %s steht nicht in Folge (%s, Zeile %s)" changed "${hxcin}")
if(changed STREQUAL hxcin)
  message(FATAL_ERROR "no text to change in ${HOME}/messages/en/HXCIN.smc")
endif()
file(WRITE ${WORK}/home/messages/en/HXCIN.smc "${changed}")
run(${WORK}/home/messages/en 0 "msgcatgen INFO Q-33-1000-10014 BMC file created\n" ${HOST_GEN} -ascii HXCIN.smc)
run(${WORK}/home/messages/en 0 "msgcatmap.exe INFO Q-33-1000-10005 BMC map created\n"
    ${WINE} ${MAP_EXE} -create en HXCIN)
file(WRITE ${WORK}/win/bad.smc "#!module=HXQ\n#!language=en\n#!version=1.0\n#!category=1\n6 {\"a\"}\n5 {\"b\"}\n")
run(${WORK}/win 255
    "msgcatgen.exe ERROR Q-33-1000-10021 Kennung 5 steht nicht in Folge (bad.smc, Zeile 6)\nmsgcatgen.exe ERROR Q-33-1000-10013 Unable to create BMC file [ret = -1]\n"
    ${CMAKE_COMMAND} -E env HXC_HOME=Z:${WORK}/home HXCI18N_LANG=en ${WINE} ${GEN_EXE} -ascii bad.smc)
file(REMOVE_RECURSE ${WORK})
