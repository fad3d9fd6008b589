#include "lib/primitives/TZQMsgStruct.h"

#include <cstring>

#include "lib/platform/HXCAssert.h"

namespace {

s32 text_length(const char* msg) {
  if (msg == nullptr) HXCAssert("msg != NULL", __FILE__, __LINE__, "a message needs a text");
  return static_cast<s32>(std::strlen(msg));
}

}  // namespace

TZQMsgStruct::TZQMsgStruct(char* msg, bool nwmessage_ref)
    : TZQMsgStruct(msg, text_length(msg), nwmessage_ref) {}

TZQMsgStruct::TZQMsgStruct(char* msg, s32 length, bool nwmessage_ref)
    : _msghdr(new TZQMsgHdr), _nwmessage(msg), _nwmessage_length(length),
      _nwmessage_ref(nwmessage_ref) {}

TZQMsgStruct::~TZQMsgStruct() {
  if (!_nwmessage_ref) delete[] _nwmessage;
  delete _msghdr;
}

s32 TZQMsgStruct::from_nwbuffer(TZQMsgStruct*& msgp, char* buf, int buflen) {
  msgp = nullptr;
  if (buf == nullptr) return TZQ_MSG_EBUFLEN;
  // A frame that promises n text bytes is only right when the terminator sits at n; reading
  // further would trust a length the peer chose.
  bool match = false;
  if (buflen >= kFrameBytes) {
    const size_t expected = static_cast<size_t>(buflen - kFrameBytes);
    match = strnlen(buf, expected + 1) == expected;
  }
  if (!match) {
    delete[] buf;
    return TZQ_MSG_EBUFLEN;
  }
  msgp = new TZQMsgStruct(buf, buflen - kFrameBytes, false);
  return TZQ_MSG_SOK;
}
