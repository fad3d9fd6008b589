// The program's operation table.
#include "cmd/tzqtask/tzqtask.h"

const TzqtaskOperations tzqtask_default_ops = {display_task, subtasks_task, progress_task,
                                               details_task};
