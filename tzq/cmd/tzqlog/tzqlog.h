// tzqlog, the tool of the daemon's own log: it switches debug log tags of the running daemon
// on or off, and adds one message (severity, optional number, optional arguments, optionally
// on behalf of a Tessarine) to the daemon's log. Each call sends one operation of object type
// "Daemon" to the local daemon, prints the answer's messages and returns its exit code.
//
// The command line reaches the operations through `tzqlog_ops`, a table that the program
// fills with `handle_tags` and `add_log_message` and that tests may replace. Names and texts
// are borrowed from the argument vector. One thread.
#pragma once

#include "lib/platform/HXCTypes.h"

class VList;

struct TzqlogOperations {
  int (*tags)(const char* op, VList* tags);
  int (*add)(char* text, int sev, char* tzq, int msgid, VList* params, bool borrowed);
};

extern TzqlogOperations tzqlog_ops;
extern const TzqlogOperations tzqlog_default_ops;

// The scan, the checks in their order and the dispatch; the tool's result.
int tzqlog_process_args(int argc, char** argv, const char* file, int line);
// "Usage:" and every usage line; 1.
int usage();
// "Usage:" and the lines of the operations in `mask`, then the help line (the full usage for
// a mask of 0); 1.
int tzqlog_cs_usage(u32 mask);

// "-addtags" or "-deltags" (`op`) for the tag names in `tags`: the answer's exit code.
int handle_tags(const char* op, VList* tags);
// "-add": the message `text` with severity `sev` (0 to 4), on behalf of the Tessarine `tzq`
// (null for none), number `msgid` (0 for none) and the parameter texts `params` (null for
// none; copied when `borrowed`, else the call takes the list). 1 without a request for a null
// text; else the answer's exit code.
int add_log_message(char* text, int sev, char* tzq, int msgid, VList* params, bool borrowed);
// Appends argv[first] .. argv[end - 1] to `list`. When they hold more than 4095 characters in
// all, each one longer than T = (4096 - 3n) / n (n parameters) becomes its first T - 1
// characters and "...".
void trim_log_param(char** argv, int first, int end, VList* list);
// The texts of `list` converted from the code set `codeset` to UTF-8, appended to `result`;
// a conversion that fails or gives an empty text gives "???".
void convert_log_param(const char* codeset, VList* list, VList* result);
