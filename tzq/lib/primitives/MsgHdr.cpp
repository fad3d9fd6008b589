/*
 * Reads and writes the header words in place, converting between host order and big-endian bytes
 * on each call, so no converted copy can go stale. Apart from destruction, the functions here need
 * an attached header and assert it.
 */
#include "lib/primitives/MsgHdr.h"

#include <cstring>

#include "lib/platform/HXCAssert.h"
#include "lib/primitives/BigEndian.h"

// An attached header must have come from `new`; with none attached this does nothing.
MsgHdr_t::~MsgHdr_t() { delete net_hdrp; }

// Defines the getter and setter of one header word. `setMessage(2056)`, for example, stores the
// bytes 00 00 08 08, and `getMessage` puts them together to 2056 again.
#define MSGHDR_FIELD(Get, Set, field)                                     \
  u32 MsgHdr_t::Get() const {                                             \
    HXC_ASSERT(net_hdrp != nullptr);                                      \
    return BigEndian::get_u32(net_hdrp->field);                           \
  }                                                                       \
  void MsgHdr_t::Set(u32 v) {                                             \
    HXC_ASSERT(net_hdrp != nullptr);                                      \
    BigEndian::put_u32(net_hdrp->field, v);                               \
  }

MSGHDR_FIELD(getMessage, setMessage, message)
MSGHDR_FIELD(getChannel, setChannel, channel)
MSGHDR_FIELD(getSender, setSender, sender)
MSGHDR_FIELD(getNumber, setNumber, number)
MSGHDR_FIELD(getSequence, setSequence, sequence)
MSGHDR_FIELD(getFlags, setFlags, flags)
MSGHDR_FIELD(getVersion, setVersion, version)
MSGHDR_FIELD(getExtFlags, setExtFlags, ext_flags)
MSGHDR_FIELD(getReserved, setReserved, reserved)

#undef MSGHDR_FIELD

void MsgHdr_t::clearhdr() {
  HXC_ASSERT(net_hdrp != nullptr);
  std::memset(net_hdrp, 0, sizeof(MessageHdr));
}
