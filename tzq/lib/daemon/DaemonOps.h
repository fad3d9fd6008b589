// The operations of object type "Daemon": stop the daemon, write a tool's message into its
// log (and into the log of a Tessarine's controller), switch debug tags of its logger.
//
// Called by the dispatch on the main loop's thread only; nothing is locked.
#pragma once

#include "lib/platform/HXCTypes.h"

class TZQMsgStruct;
class TZQOperation;
class VList;

namespace tzqd {

// The monotonic second (32-bit) at which a stop was acknowledged; 0: none. The main loop ends
// once more than 5 seconds have passed since.
extern u32 stop_req_time;

// What "-add" with "-tzq" needs of the Tessarine registry: the name of the controller cluster
// of the Tessarine, or null when the Tessarine is unknown. Installed by that registry; until
// then no Tessarine is found.
using ControllerOf = const char* (*)(const char* tessarine);
ControllerOf set_controller_of(ControllerOf lookup);
// How the message reaches the controller's daemon (the peer transport by default; tests
// record instead). Returns whether it was queued.
using LogForward = bool (*)(TZQMsgStruct* msg, const char* cluster_uuid);
LogForward set_log_forward(LogForward forward);

// The acknowledgement (`is_cli_op` false) or the result (true) as a new[] text, or null.
char* process_operation(TZQOperation* op, bool is_cli_op);
// "-add": writes the message; the answer, or null without options.
char* process_log_message(const char* op_type, TZQOperation* op);
// "-addtags" / "-deltags" over the debug tag names.
char* add_del_logtags(const char* op_type, VList* names);

}  // namespace tzqd
