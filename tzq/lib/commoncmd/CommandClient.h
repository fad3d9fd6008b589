// The command client: how a program that is not the daemon sends one operation to a daemon
// and reads the answer. Tool start-up, building an operation, one blocking POST to "/TZQ" on
// port 2410, the answer as a named-value list and its exit code, following the daemon's
// redirections to controller and global clusters, the connect test that finds a reachable
// node address, and the state texts of answers.
//
// Keeps one thing of its own: the domain of the daemon whose answer it returned last, which the
// daemons of the clusters that answer redirects to must share (the host configuration holds the
// credential and the local cluster's identity). Every returned list, text and message is the caller's. Blocking and
// single-threaded.
#pragma once

#include "lib/platform/HXCTypes.h"

class HTTPClient;
class HostConfig;
class NVList;
class TZQMsgStruct;
class TZQOperation;
class VList;

// Opens the tool's two logs: `cmdname` on standard output and `cmdname`"-err" on standard
// error, both without time stamps.
void initialization(const char* cmdname);
// Leaves `new_argv` untouched; 0.
int l10nconversion(char** new_argv, int argc, char** argv);
// Registries, host configuration and "tzqmain.json" for a tool.
HostConfig* tzq_cli_init();

TZQOperation* get_operation(bool cli_op, const char* op_type, const char* obj_type,
                            VList* obj_list, VList* oper_opts, NVList* oper_opts_map,
                            char* tagname);
// The JSON text (new[]) of such an operation, or null.
char* get_operation_JSON(bool cli_op, const char* op_type, const char* obj_type,
                         VList* obj_list, VList* oper_opts, NVList* oper_opts_map,
                         char* tagname);

// One HTTPS POST of `json_str` to "/TZQ" on port 2410 of `remote_host` (null: the local
// daemon); the answer's body, or null when nothing came back. The daemon's credential must
// name the local cluster's UUID when a local daemon is addressed and that UUID is known.
TZQMsgStruct* do_command(const char* json_str, const char* remote_host);
TZQMsgStruct* do_command_local(const char* json_str, const char* ipaddr);
// The local daemon's address: the configured local cluster address, else the local cluster's
// virtual or last working address; may be null or empty.
const char* get_tzqd_node(HostConfig* phc);

// The answer as one object (a bare object or an array holding one object), or null.
NVList* msg_to_nvlist(TZQMsgStruct* msgp);
// "ExitCode" when it is an integer, else 1.
int get_exit_code(NVList* response_list);

// Re-sends the operation to the controller clusters the answer names and merges their
// objects, error records (with `append_err`) and exit codes into it. A controller's daemon
// must present a credential of the domain of the daemon that answered last (before any answer,
// of the host credential's domain); one of another domain counts as not reached.
void redirect_to_controller(NVList* response_list, const char* oper_type, const char* obj_type,
                            const char* obj_collection, bool append_err);
// The same for "GLOBAL_CLUSTERS": objects and error records always merged, no exit code.
void redirect_to_global_cluster(NVList* response_list, const char* oper_type,
                                const char* obj_type, const char* obj_collection);
// Asks the controller clusters for the "ControllerAttributes" of the listed objects and
// copies their values into the answer's objects (names matched without case).
void fetch_ctrl_attr_values(NVList* response_list, const char* obj_type,
                            const char* obj_collection, const char* obj_name_attr,
                            VList* oper_opts);
// Appends the error record "Failed to get <attrs> for <names>. <msg>" (category 25, number
// `err_msg_id`, no arguments) to `err_list`.
void append_ctrl_error(VList* ctrl_attribs, VList* obj_names, const char* msg, VList* err_list,
                       int err_msg_id);

// The first address of `ip_addrs` (each followed by one blank) that accepts a connection on
// port 2410 within 5 seconds, as a new[] text, or null.
char* do_check_connect(const char* ip_addrs);
// The same within `limit_ms` milliseconds in all.
char* do_check_connect_within(const char* ip_addrs, int limit_ms);
// The waiting half: the host of the first client whose connect completes (within 5 seconds,
// or `limit_ms`), or null.
const char* find_tzqd_node(VList* hc_list, int limit_ms = 5000);

// Replace the integer states of the answer's objects by their display texts.
void interpret_vm_states(NVList* response_list);
void interpret_subtask_states(NVList* response_list);
void interpret_task_states(NVList* response_list);
void interpret_tzq_states(NVList* response_list);
void interpret_sg_states(NVList* response_list);

// Debug trace; its switch is off.
void tzq_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
