// tzqtask, the task tool: its command line (options, the checks that pick one operation, the
// usage texts) and its operations, each of which asks the local daemon about tasks (followed
// to the controller cluster that holds them), prints the answer and returns the tool's result.
//
// The command line reaches the operations through `tzqtask_ops`, a table that the program
// fills with the operations below and that tests may replace. Names are borrowed from the
// argument vector. One thread.
#pragma once

#include "lib/platform/HXCTypes.h"

class VList;

// `option` is an option-table entry, or -1 for none.
struct TzqtaskOperations {
  // Task ids, Tessarine names ("-tzq") or the tag ("-tag"); null names: all tasks.
  int (*display)(VList* names, int option);
  // One task by id (option -1) or by tag ("-tag").
  int (*subtasks)(char* id, int option);
  // One task by id (option -1 or "-json") or by tag ("-tag").
  int (*progress)(char* id, int option);
  // One task by id as JSON ("-json").
  int (*details)(char* id, int option);
};

extern TzqtaskOperations tzqtask_ops;
extern const TzqtaskOperations tzqtask_default_ops;

// The scan, the checks and the dispatch; the tool's result.
int tzqtask_process_args(int argc, char** argv, const char* file, int line);
// "Usage:" and every public usage line; 1.
int usage();
// "Usage:", the lines of the operations in `mask`, the help line (full usage for 0); 1.
int tzqtask_cs_usage(u32 mask);

// Attribute listing of the tasks, sorted, "#" between tasks.
int display_task(VList* names, int option);
// Per task, the listing of its subtasks and the task's own messages; 1 without "Tasks".
int subtasks_task(char* id, int option);
// Per task, the table of its progress messages; with "-json" the whole answer as JSON.
int progress_task(char* id, int option);
// The whole answer as JSON.
int details_task(char* id, int option);
