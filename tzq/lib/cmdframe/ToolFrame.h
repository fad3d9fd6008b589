// What every business-services operation tool shares around its argument scan: the program's
// name, start-up (the two logs without time stamps, the argument hook), the tools' message
// lines, the usage text, and one operation sent to the local daemon with its answer.
//
// A tool is one process run on one thread: start-up, one scan, at most two operations, exit.
// The messages go through the two process-wide logs that start-up opens (the normal log on
// standard output, the error log on standard error).
#pragma once

#include <string>

#include "lib/platform/HXCTypes.h"

class NVList;
class TZQMsgStruct;
class VList;

// The last path component of the program path; the normal log's name and the start of every
// usage line. Set by `run_tool`.
extern char* cmdname;

// The tool's argument function: argument count, vector, and two unused location arguments.
typedef int (*ToolProcessArgs)(int argc, char** argv, const char* file, int line);

// Start-up and the argument function: sets `cmdname`, opens the logs, offers the arguments to
// the conversion hook and runs the argument function on them; returns its result, save that
// a non-zero result whose low eight bits are 0 (the part an exit status keeps) returns as 1.
int run_tool(int argc, char** argv, ToolProcessArgs process_args);
// The process exit status of a tool's result. The operating system keeps the low eight bits:
// a result of 256 (or any multiple) would read as success, so such a result leaves as 1.
int exit_status(int result);

// A message line of category 25 on the error log ("HXC WARNING Q-16-25-30015 Invalid
// arguments"); a text that ends in a newline is followed by an empty line.
void tool_warning(u32 number, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void tool_error(u32 number, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// "Error creating request" (30301) or "Cannot connect to TZQ daemon" (30302); 1.
int report_no_request();
int report_no_daemon();

// The usage output: lines appended to one text of at most 4095 characters, each by a format
// that takes the text so far and `cmdname` ("%s\t%s -flush <tzq>\n"); `print` writes
// "Usage:" (30001) and then the text bare, followed by an empty line.
class UsageText {
 public:
  void add(const char* format);
  void add_help() { add("%s\t%s [-help]\n"); }
  void print() const;
  const char* text() const { return text_; }

 private:
  char text_[4096] = {};
};

// One operation for a daemon: the request text built from the arguments (command-line flag
// set; "SourceCluster" the local cluster's name), posted to `host` (null: the local daemon).
// The answer, or null: `*built` tells a request that could not be made from one that got no
// answer.
TZQMsgStruct* request_operation(const char* op_type, const char* obj_type, VList* names,
                                VList* options, NVList* options_map, char* tag, bool* built,
                                const char* host = nullptr);

// The end of one operation: 30301 when its request could not be made (`built` false), 30302
// without an answer, else the answer's messages and its exit code. Takes the answer.
int finish_operation(TZQMsgStruct* answer, bool built);

// The answer's "ErrorMessages" records: errors on the error log as WARNING lines, successes on
// the normal log as NOTICE lines.
void print_messages(NVList* response);

// The answer's exit code (`get_exit_code`), with 1 in place of 0 when its "ErrorMessages" hold
// an error record: a run that printed an error never exits 0.
int answer_exit_code(NVList* response);
// Whether the list's "ErrorMessages" hold a record of a severity other than success.
bool has_error_record(NVList* response);
