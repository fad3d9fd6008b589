# Fails when an object of the given archives calls the toolchain's own POSIX threads: a unit that
# included <pthread.h> instead of client/osd/at_os_pthread.h. Run with -DNM=<nm> and
# -DARCHIVES=<archive>|<archive>...
string(REPLACE "|" ";" archives "${ARCHIVES}")
set(found)
foreach(a IN LISTS archives)
  execute_process(COMMAND ${NM} -u -A ${a} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${a}")
  endif()
  string(REGEX MATCHALL "[^\n]*[ \t]U (__imp_)?pthread_[A-Za-z_]*" hits "${out}")
  list(APPEND found ${hits})
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "Calls of the toolchain's POSIX threads:\n${text}")
endif()
list(LENGTH archives n)
message(STATUS "${n} archives call no POSIX thread function but the emulation's")
