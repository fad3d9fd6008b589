// Message structures with an initialised header, and the filling of a forwarded log record.
//
// Header defaults: message 0, channel 1, sender 0, number 0, sequence 0, version 0x07000000
// (product version 7.0), flags, ext_flags and reserved 0. A unicast message has channel 3
// and the sending node as sender. All functions are reentrant; the messages they return
// belong to the caller.
#pragma once

#include <cstdarg>

#include "lib/platform/HXCTypes.h"

class MsgHdr_t;
class MsgStruct;

// Header version of this product's messages.
constexpr u32 MSG_HDR_VERSION = 0x07000000;
// Header message number of a forwarded log record.
constexpr u32 MSG_LOG_RECORD = 2056;
// Header flag: the record's catalog id carries a category.
constexpr u32 MSG_HDR_FLAG_CATEGORY = 4096;
// The category whose messages are identified by their number alone.
constexpr s32 MSG_CATEGORY_NONE = 10000;

// Flags of mk_msg_log_add.
constexpr s32 MSGLOG_FORMAT = 1;  // format the text and keep the argument texts
constexpr s32 MSGLOG_NAMES = 2;   // severity as its name; a category-less id as decimal text

void initializeHeader(MsgHdr_t* hdrp);
void initializeHeader(int message, MsgHdr_t* hdrp);

// The process's message identifier, which nothing sets (0).
u32 _get_guid();
// Writes it into the reserved word; a null header stops the process.
void _set_ipm_hdr_guid(MsgHdr_t* hdrp);

MsgStruct* mk_ipm_msg(int message);
MsgStruct* mk_ucast_msg(int message, int node);

// Fills `msgp`, or a new message with number 2056 when it is null, with a log record and
// returns it: ID 40 the severity (its name under MSGLOG_NAMES), ID 21 the text (`fmtp`
// formatted, at most 4095 characters, under MSGLOG_FORMAT, else `fmtp` itself), ID 42 the
// object tag, ID 27 the time stamp, ID 23 the message id (cat << 16 | id with header flag
// 4096 unless `cat` is 10000; for 10000 the number, as decimal text under MSGLOG_NAMES) and,
// under MSGLOG_FORMAT, the argument texts under ID 22. IDs already present are kept.
MsgStruct* mk_vararg_msg_log_add(MsgStruct* msgp, int logflags, int sev, int obj_tag,
                                 int timestamp, int cat, int id, const char* fmtp,
                                 va_list inarg_ptr);
MsgStruct* mk_msg_log_add(MsgStruct* msgp, int logflags, int sev, int obj_tag, int timestamp,
                          int cat, int id, const char* fmtp, ...)
    __attribute__((format(printf, 8, 9)));
