// tzqlog: debug log tags and messages of the local daemon's log.
#include "cmd/tzqlog/tzqlog.h"
#include "lib/cmdframe/ToolFrame.h"

// The exit status is the daemon's exit code as it stands (its low eight bits).
int main(int argc, char** argv) { return run_tool(argc, argv, tzqlog_process_args); }
