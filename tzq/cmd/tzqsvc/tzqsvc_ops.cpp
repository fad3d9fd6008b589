// The program's operation table. The query operations (the listings, plan, service level,
// dump, raw request and connection probe) are not part of this build yet: until they are,
// each reports that its request could not be made.
#include "cmd/tzqsvc/tzqsvc.h"
#include "lib/cmdframe/ToolFrame.h"

namespace {

int query_names(VList*) { return report_no_request(); }
int query_names_option(VList*, int) { return report_no_request(); }
int query_one(char*, int) { return report_no_request(); }
int query_send(char*, const char*) { return report_no_request(); }
int query_probe(char*) { return report_no_request(); }

}  // namespace

const TzqsvcOperations tzqsvc_default_ops = {
    query_names_option,  // display
    query_names,         // state
    query_names,         // grpdep
    query_names_option,  // grpstate
    query_names_option,  // vminfo
    query_one,           // showplan
    query_one,           // showsla
    query_names,         // dump
    query_send,          // send
    query_probe,         // check_conn
    start_stop_svc,     flush_svc,
};
