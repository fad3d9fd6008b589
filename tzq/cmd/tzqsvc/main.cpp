// tzqsvc: one operation about Tessarines per call, for the local daemon.
#include "cmd/tzqsvc/tzqsvc.h"
#include "lib/cmdframe/ToolFrame.h"

// The exit status is the whole result: after a refusal for unreachable clusters it keeps the
// bit that says so (3), which scripts can tell from a plain failure (1).
int main(int argc, char** argv) { return run_tool(argc, argv, tzqsvc_process_args); }
