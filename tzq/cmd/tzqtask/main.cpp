// tzqtask: one question about tasks per call, for the local daemon. The exit status is the
// result itself.
#include "cmd/tzqtask/tzqtask.h"
#include "lib/cmdframe/ToolFrame.h"

int main(int argc, char** argv) { return run_tool(argc, argv, tzqtask_process_args); }
