// The option-name table: one number for every command-line switch of the business-services
// tools and every operation name carried in requests ("-start", ...).
//
// Tools turn words into numbers with `argvalue`, which accepts a full name or any abbreviation
// no other name shares; daemons dispatch on the numbers and print them with `argname`. The
// numbers are fixed by the table's order (not alphabetical), and abbreviations depend on it.
// Everything here is constant data and reentrant functions.
#pragma once

#include "lib/platform/HXCTypes.h"

// Option numbers, in table order; ARG_ERROR names no option.
enum av {
  ARG_ACK = 0,                          // 0
  ARG_ADD,                              // 1
  ARG_ADDR,                             // 2
  ARG_ADDTAGS,                          // 3
  ARG_ALIVE,                            // 4
  ARG_ALL,                              // 5
  ARG_ANY,                              // 6
  ARG_ASSOC,                            // 7
  ARG_AUTHORITY,                        // 8
  ARG_CATEGORY,                         // 9
  ARG_CLEAR,                            // 10
  ARG_CLUSTER_REACHABILITY_QUERY,       // 11
  ARG_CLUSTER_REACHABILITY_RESPONSE,    // 12
  ARG_CONTROLLER_HB,                    // 13
  ARG_CONTROLLER_NOTIFICATION,          // 14
  ARG_CONTROLLER_NOTIFICATION_RESPONSE, // 15
  ARG_CONTROLLER_QUERY,                 // 16
  ARG_CONTROLLER_RESPONSE,              // 17
  ARG_CONFIGURATOR,                     // 18
  ARG_DBG,                              // 19
  ARG_DELTAGS,                          // 20
  ARG_DEP,                              // 21
  ARG_DETAILS,                          // 22
  ARG_DISABLE,                          // 23
  ARG_DISPLAY,                          // 24
  ARG_DONOT_REDIRECT,                   // 25
  ARG_DONOT_USE_VIP,                    // 26
  ARG_DUMP,                             // 27
  ARG_ENABLE,                           // 28
  ARG_ENCODING,                         // 29
  ARG_EXEC_CHILD_ACTION,                // 30
  ARG_FLUSH,                            // 31
  ARG_FORCE,                            // 32
  ARG_FOREGROUND,                       // 33
  ARG_GLOBALCLUS,                       // 34
  ARG_GLOBALSGSTATE,                    // 35
  ARG_GLOBALSGSTATE_ACK,                // 36
  ARG_GRPDEP,                           // 37
  ARG_GRPSTATE,                         // 38
  ARG_GUI,                              // 39
  ARG_HELP,                             // 40
  ARG_IGNORE_UNKNOWN,                   // 41
  ARG_IGNORE_SHARED,                    // 42
  ARG_INFO,                             // 43
  ARG_INSTALL,                          // 44
  ARG_INTEGER,                          // 45
  ARG_IPADDRS,                          // 46
  ARG_JSON,                             // 47
  ARG_KEYLIST,                          // 48
  ARG_LANG,                             // 49
  ARG_LIST,                             // 50
  ARG_LISTAPP,                          // 51
  ARG_MSGID,                            // 52
  ARG_NOPROMPT,                         // 53
  ARG_NOTIFY_CONFIG_UPDATE,             // 54
  ARG_OFFLINE,                          // 55
  ARG_ONAME,                            // 56
  ARG_ONLINE,                           // 57
  ARG_OTYPE,                            // 58
  ARG_PARAMETERS,                       // 59
  ARG_PATH,                             // 60
  ARG_PING,                             // 61
  ARG_PORT,                             // 62
  ARG_PROGRESS,                         // 63
  ARG_PROPAGATE,                        // 64
  ARG_REJECT_SUBTASKS,                  // 65
  ARG_REQUEST_SNAPSHOT,                 // 66
  ARG_REQUEST_STATE_UPDATE,             // 67
  ARG_RUN_AS_SERVICE,                   // 68
  ARG_SCALAR,                           // 69
  ARG_SEND,                             // 70
  ARG_SEV,                              // 71
  ARG_SHOWPLAN,                         // 72
  ARG_SHOWSLA,                          // 73
  ARG_SNAPSHOT,                         // 74
  ARG_SNAPSHOT_ACK,                     // 75
  ARG_START,                            // 76
  ARG_STATE,                            // 77
  ARG_STOP,                             // 78
  ARG_STRING,                           // 79
  ARG_SUBTASKS,                         // 80
  ARG_SWITCH,                           // 81
  ARG_TAG,                              // 82
  ARG_TAIL,                             // 83
  ARG_TAKEOVER,                         // 84
  ARG_TRACE,                            // 85
  ARG_UNINSTALL,                        // 86
  ARG_UPDATE,                           // 87
  ARG_UPDATE_SUBTASKS,                  // 88
  ARG_VALUE,                            // 89
  ARG_TZQ,                              // 90
  ARG_VECTOR,                           // 91
  ARG_VERIFY,                           // 92
  ARG_VERSION,                          // 93
  ARG_VMINFO,                           // 94
  ARG_VMSTATE,                          // 95
  ARG_WAIT,                             // 96
  ARG_ERROR  // 97: unknown or ambiguous
};
typedef av argvalue_t;

// The option texts, indexed by option number.
extern const char* const arguments[ARG_ERROR];

// The text of option `arg`; "unknown argument" outside 0 to 96.
const char* argname(s32 arg);

// The option that `arg` names in full or by an abbreviation shared by no other option
// (compared with case); ARG_ERROR otherwise, and for null.
argvalue_t argvalue(const char* arg);

// 1 when `arg` holds nothing but blanks (the empty text and null included), else 0.
s32 is_blank(const char* arg);
