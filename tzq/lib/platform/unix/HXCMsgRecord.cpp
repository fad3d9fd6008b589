// Error records of the platform layer.
#include "lib/platform/unix/HXCMsgRecord.h"

#include "lib/platform/HXCLogHook.h"
#include "lib/primitives/MsgStruct.h"

// The caller must delete the record. A failed add discards the half-built one.
MsgStruct* HXCMakeMsgRecord(u32 msgnum, const char* text, const char* arg) {
  MsgStruct* msg = new MsgStruct();
  // The category fills the upper 16 bits and the number the lower ones; 16001 is stored there as
  // 0x3E81.
  const s32 catalog_id = static_cast<s32>(HXC_MSG_CATEGORY << 16 | (msgnum & 0xFFFFu));
  if (msg->add_elem(MSGID_TEXT, text, 0) != MSG_SOK ||
      msg->add_elem(MSGID_CATALOG_ID, catalog_id) != MSG_SOK ||
      msg->add_elem(MSGID_ERROR_FLAG, static_cast<s32>(-1)) != MSG_SOK ||
      (arg != nullptr && msg->append_elem(MSGID_ARGS, arg, 0) != MSG_SOK)) {
    delete msg;
    return nullptr;
  }
  return msg;
}
