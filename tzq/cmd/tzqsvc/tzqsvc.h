// tzqsvc, the Tessarine tool: its command line (options, the checks that pick exactly one
// operation, the usage texts) and its operations, each of which sends one operation about
// Tessarines to the local daemon, prints the answer and returns the tool's result.
//
// The command line reaches the operations through `tzqsvc_ops`, a table that the program
// fills with the operations below and that tests may replace. Object names are borrowed from
// the argument vector. One thread.
#pragma once

#include "lib/platform/HXCTypes.h"

class NVList;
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

// The queries. Listings: one operation about the named Tessarines (all when `names` is null),
// controller-held values fetched, states as text, a table or attribute listing; the answer's
// exit code.
int display_svc(VList* names, int option);
int state_svc(VList* names);
int grpdep_svc(VList* names);
int grpstate_svc(VList* names, int option);
int vminfo_svc(VList* names, int option);
// The plan of one Tessarine: with "-json" the local answer as received, else the table with
// the controller's groups merged in; the answer's exit code.
int tzqsvc_showplan(char* name, int option);
// The service level of one Tessarine gathered from its global clusters, with the effective
// recovery point and start-up time; the answer's exit code, 1 when an error was printed.
int tzqsvc_showsla(char* name, int option);
// Adds the effective recovery point (30310) and the sum of the start-up times (30309) of the
// answer's groups to its "ErrorMessages" when it holds that list; cuts each start-up time
// after its number in place.
void svc_get_effective_sla(const char* name, NVList* response);
// The daemon's object-cache dump as received; 0 when it answered.
int dump_svc(VList* names);
// Posts `text` unchanged to `address` and prints the answer as received; 0 when it answered.
int send_svc(char* text, const char* address);
// 0 when one of the blank-separated addresses accepts a plain connection on port 2410 within
// 5 seconds, else 1; prints nothing.
int check_conn(char* addresses);
