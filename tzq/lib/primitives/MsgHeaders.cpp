/*
 * Creates messages in layers, each starting from the defaults of the one below and then
 * overwriting single header words, and fills log records on top of that. `mk_msg_log_add` only
 * turns its variable arguments into a `va_list` for `mk_vararg_msg_log_add`. Under MSGLOG_FORMAT
 * the arguments are read twice, once for the text and once for the argument texts.
 */
#include "lib/primitives/MsgHeaders.h"

#include <cstdio>

#include "lib/platform/HXCAssert.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/MsgArgs.h"
#include "lib/primitives/MsgStruct.h"

void initializeHeader(MsgHdr_t* hdrp) {
  hdrp->setMessage(0);
  hdrp->setChannel(1);
  hdrp->setSender(0);
  hdrp->setNumber(0);
  hdrp->setSequence(0);
  hdrp->setVersion(MSG_HDR_VERSION);
  hdrp->setFlags(0);
  hdrp->setExtFlags(0);
  hdrp->setReserved(0);
  // Writes the same reserved word that was just cleared, so it has to come after `setReserved`.
  _set_ipm_hdr_guid(hdrp);
}

// The defaults come first because they set the message number to 0.
void initializeHeader(int message, MsgHdr_t* hdrp) {
  initializeHeader(hdrp);
  hdrp->setMessage(static_cast<u32>(message));
}

u32 _get_guid() { return 0; }

void _set_ipm_hdr_guid(MsgHdr_t* hdrp) {
  if (hdrp == nullptr) HXCAssert("hdrp != NULL", __FILE__, __LINE__, "no message header");
  hdrp->setReserved(_get_guid());
}

MsgStruct* mk_ipm_msg(int message) {
  MsgStruct* msgp = new MsgStruct;
  initializeHeader(message, msgp->gethdr());
  return msgp;
}

MsgStruct* mk_ucast_msg(int message, int node) {
  MsgStruct* msgp = mk_ipm_msg(message);
  msgp->gethdr()->setChannel(3);
  msgp->gethdr()->setSender(static_cast<u32>(node));
  return msgp;
}

// Reads `inarg_ptr` only through copies, so the caller's list is not advanced and the caller still
// ends it.
MsgStruct* mk_vararg_msg_log_add(MsgStruct* msgp, int logflags, int sev, int obj_tag,
                                 int timestamp, int cat, int id, const char* fmtp,
                                 va_list inarg_ptr) {
  // A message passed in keeps its own header number.
  if (msgp == nullptr) msgp = mk_ipm_msg(static_cast<int>(MSG_LOG_RECORD));
  if (logflags & MSGLOG_NAMES) {
    msgp->add_elem(MSGID_SEVERITY, Log::app_sev_name(static_cast<u32>(sev)), 0);
  } else {
    msgp->add_elem(MSGID_SEVERITY, static_cast<s32>(sev));
  }
  if (fmtp != nullptr) {
    if (logflags & MSGLOG_FORMAT) {
      char text[4096];
      va_list ap;
      va_copy(ap, inarg_ptr);
      // After a failure the buffer's content can't be relied on, so the text becomes empty; a
      // longer result is cut to 4095 characters.
      if (vsnprintf(text, sizeof text, fmtp, ap) < 0) text[0] = '\0';
      va_end(ap);
      msgp->add_elem(MSGID_TEXT, static_cast<const char*>(text), 0);
    } else {
      msgp->add_elem(MSGID_TEXT, fmtp, 0);
    }
  }
  msgp->add_elem(MSGID_OBJ_TAG, static_cast<s32>(obj_tag));
  msgp->add_elem(MSGID_TIME, static_cast<s32>(timestamp));
  if (cat != MSG_CATEGORY_NONE) {
    msgp->gethdr()->setFlagsBits(MSG_HDR_FLAG_CATEGORY);
    // Category 25 with id 101 gives 25 * 65536 + 101 = 1638501. The mask keeps a negative or large
    // id from spilling into the category half.
    msgp->add_elem(MSGID_CATALOG_ID,
                   static_cast<s32>((static_cast<u32>(cat) << 16) | (static_cast<u32>(id) & 0xFFFF)));
  } else if (logflags & MSGLOG_NAMES) {
    char number[16];
    // The longest value, "-2147483648", needs 12 bytes with its terminator.
    snprintf(number, sizeof number, "%d", id);
    msgp->add_elem(MSGID_CATALOG_ID, static_cast<const char*>(number), 0);
  } else {
    msgp->add_elem(MSGID_CATALOG_ID, static_cast<s32>(id));
  }
  if ((logflags & MSGLOG_FORMAT) && fmtp != nullptr) {
    va_list ap;
    // A fresh copy, because `vsnprintf` has used up the first one.
    va_copy(ap, inarg_ptr);
    MsgArgs::to_msgstruct(fmtp, ap, msgp);
    va_end(ap);
  }
  return msgp;
}

MsgStruct* mk_msg_log_add(MsgStruct* msgp, int logflags, int sev, int obj_tag, int timestamp,
                          int cat, int id, const char* fmtp, ...) {
  va_list ap;
  va_start(ap, fmtp);
  MsgStruct* out =
      mk_vararg_msg_log_add(msgp, logflags, sev, obj_tag, timestamp, cat, id, fmtp, ap);
  va_end(ap);
  return out;
}
