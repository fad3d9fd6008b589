// One JSON message text received over the network.
//
// The message owns its text (array form of the global allocation) unless it was given as
// borrowed, and its header block. On the wire the text follows a 4-byte big-endian length;
// `from_nwbuffer` takes a received text with the frame's length and checks that they agree.
// Not thread-safe.
#pragma once

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/TZQMsgHdr.h"

enum TZQMsgResult {
  TZQ_MSG_SOK = 0,
  TZQ_MSG_EFAIL = 1,
  TZQ_MSG_EEXISTS = 2,
  TZQ_MSG_EBADID = 3,
  TZQ_MSG_EINVAL = 4,
  TZQ_MSG_EBADOP = 5,
  TZQ_MSG_ENOMEM = 6,
  TZQ_MSG_EMSG = 7,
  TZQ_MSG_EBUFLEN = 8
};

class TZQMsgStruct {
 public:
  TZQ_MEM_OPERATORS(MEM_TZQMSGSTRUCT)

  // Bytes of the length frame in front of the text.
  static constexpr s32 kFrameBytes = 4;

  // Wraps the terminated text `msg` (null stops the process); owns it unless `nwmessage_ref`.
  TZQMsgStruct(char* msg, bool nwmessage_ref);
  ~TZQMsgStruct();

  TZQMsgStruct(const TZQMsgStruct&) = delete;
  TZQMsgStruct& operator=(const TZQMsgStruct&) = delete;

  char* getnwmessage() const { return _nwmessage; }
  s32 getnwmessagesize() const { return _nwmessage_length; }
  TZQMsgHdr* getmsghdr() const { return _msghdr; }

  // Takes `buf` (a text of new[] storage) in all cases. When `buflen` is the text's length
  // plus the frame's 4 bytes, `msgp` receives a new message owning `buf` and the result is 0;
  // otherwise `buf` is released, `msgp` is null and the result is TZQ_MSG_EBUFLEN. The text
  // is not read past `buflen` - 4 bytes and its terminator.
  static s32 from_nwbuffer(TZQMsgStruct*& msgp, char* buf, int buflen);

 private:
  TZQMsgStruct(char* msg, s32 length, bool nwmessage_ref);

  TZQMsgHdr* _msghdr;
  char* _nwmessage;
  s32 _nwmessage_length;
  bool _nwmessage_ref;
};
