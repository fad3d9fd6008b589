// tzqgrp, the service-group tool: its command line (options, the checks, the usage texts) and
// its two operations, which ask the local daemon for the dependencies or the states of service
// groups named "cluster:group", print the answer and return the tool's result.
//
// The command line reaches the operations through `tzqgrp_ops`, a table that the program
// fills with the operations below and that tests may replace. Names are borrowed from the
// argument vector. One thread.
#pragma once

#include "lib/platform/HXCTypes.h"

class VList;

struct TzqgrpOperations {
  // The named groups (at least one).
  int (*dep)(VList* names);
  // The named groups; null: all groups.
  int (*state)(VList* names);
};

extern TzqgrpOperations tzqgrp_ops;
extern const TzqgrpOperations tzqgrp_default_ops;

// The object word of message 30400.
extern const char* const obj_type;

// The scan, the checks and the dispatch; the tool's result.
int tzqgrp_process_args(int argc, char** argv, const char* file, int line);
// "Usage:" and every usage line; 1.
int usage();
// "Usage:", the lines of the operations in `mask`, the help line (full usage for 0); 1.
int tzqgrp_cs_usage(u32 mask);

// The table of the groups' dependencies, without a name column; the answer's exit code.
int dep_grp(VList* names);
// The table of the groups' states (controller-held values fetched, states as text).
int state_grp(VList* names);
