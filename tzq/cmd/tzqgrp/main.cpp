// tzqgrp: one question about service groups per call, for the local daemon. The exit status
// is the result itself.
#include "cmd/tzqgrp/tzqgrp.h"
#include "lib/cmdframe/ToolFrame.h"

int main(int argc, char** argv) { return run_tool(argc, argv, tzqgrp_process_args); }
