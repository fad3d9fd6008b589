// The program's operation table.
#include "cmd/tzqsvc/tzqsvc.h"

// Entries are positional: state and grpdep share a type, so swapping them would still compile.
const TzqsvcOperations tzqsvc_default_ops = {
    display_svc,     state_svc,       grpdep_svc, grpstate_svc, vminfo_svc,    tzqsvc_showplan,
    tzqsvc_showsla,  dump_svc,        send_svc,   check_conn,   start_stop_svc, flush_svc,
};
