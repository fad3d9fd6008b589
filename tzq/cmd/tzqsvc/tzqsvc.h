// tzqsvc, the Tessarine tool: its command line (options, the checks that pick exactly one
// operation, the usage texts) and its operations, each of which sends one operation about
// Tessarines to the local daemon, prints the answer and returns the tool's result.
//
// The command line reaches the operations through `tzqsvc_ops`, a table that the program
// fills with the operations below and that tests may replace. Object names are borrowed from
// the argument vector. One thread.
#pragma once

#include "lib/platform/HXCTypes.h"

class VList;

// The operation functions. `option` is an option-table entry, or -1 for none; `names` may be
// null (all Tessarines).
struct TzqsvcOperations {
  int (*display)(VList* names, int option);
  int (*state)(VList* names);
  int (*grpdep)(VList* names);
  int (*grpstate)(VList* names, int option);
  int (*vminfo)(VList* names, int option);
  int (*showplan)(char* name, int option);
  int (*showsla)(char* name, int option);
  int (*dump)(VList* names);
  int (*send)(char* text, const char* address);
  int (*check_conn)(char* addresses);
  // `oper` "-start" or "-stop"; `prompt` 1 per "-noprompt" plus 2 per "-ignore"; `tag` null
  // for none.
  int (*start_stop)(char* name, int oper, int option, int prompt, char* tag);
  int (*flush)(char* name, int oper, int option);
};

// The table the command line dispatches through; it starts as the program's operations.
extern TzqsvcOperations tzqsvc_ops;
extern const TzqsvcOperations tzqsvc_default_ops;

// The scan, the checks in their order and the dispatch; the tool's result.
int tzqsvc_process_args(int argc, char** argv, const char* file, int line);
// "Usage:" and every public usage line; 1.
int usage();
// "Usage:" and the lines of the operations in `mask`, then the help line (the full usage for
// a mask of 0); 1.
int tzqsvc_cs_usage(u32 mask);

// Start or stop one Tessarine, asking whether to go on without unreachable clusters when the
// answer reports them and no prompt value was given.
int start_stop_svc(char* name, int oper, int option, int prompt, char* tag);
// Flush one Tessarine's operations.
int flush_svc(char* name, int oper, int option);
