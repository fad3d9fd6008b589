// The 36-byte header of a message structure and the accessor that reads and writes it.
//
// `MessageHdr` is the header as it lies in a message's first buffer: nine 32-bit words in
// big-endian order, byte-aligned. `MsgHdr_t` points at one and converts each field to and
// from host order. An accessor releases a header it points at when it is destroyed, so a
// message detaches its accessor (sethdr(nullptr)) before destroying it, because its own
// header lives in the buffer. Not thread-safe.
#pragma once

#include "lib/platform/HXCTypes.h"

struct MessageHdr {
  unsigned char message[4];
  unsigned char channel[4];
  unsigned char sender[4];
  unsigned char number[4];
  unsigned char sequence[4];
  unsigned char flags[4];
  unsigned char version[4];
  unsigned char ext_flags[4];
  unsigned char reserved[4];
};
static_assert(sizeof(MessageHdr) == 36, "the serial header is 36 bytes");

class MsgHdr_t {
 public:
  MsgHdr_t() = default;
  explicit MsgHdr_t(MessageHdr* hdrp) : net_hdrp(hdrp) {}
  ~MsgHdr_t();

  MsgHdr_t(const MsgHdr_t&) = delete;
  MsgHdr_t& operator=(const MsgHdr_t&) = delete;

  u32 getMessage() const;
  u32 getChannel() const;
  u32 getSender() const;
  u32 getNumber() const;
  u32 getSequence() const;
  u32 getFlags() const;
  u32 getVersion() const;
  u32 getExtFlags() const;
  u32 getReserved() const;
  void setMessage(u32 v);
  void setChannel(u32 v);
  void setSender(u32 v);
  void setNumber(u32 v);
  void setSequence(u32 v);
  void setFlags(u32 v);
  void setVersion(u32 v);
  void setExtFlags(u32 v);
  void setReserved(u32 v);

  // Bits 8 to 15 of the message number; a major of 14 marks an error message.
  u32 getMajor() const { return (getMessage() >> 8) & 0xFF; }
  bool isError() const { return getMajor() == 14; }

  u32 getFlagsBits(u32 bits) const { return getFlags() & bits; }
  void setFlagsBits(u32 bits) { setFlags(getFlags() | bits); }
  void clearFlagsBits(u32 bits) { setFlags(getFlags() & ~bits); }
  u32 getExtFlagsBits(u32 bits) const { return getExtFlags() & bits; }
  void setExtFlagsBits(u32 bits) { setExtFlags(getExtFlags() | bits); }
  void clearExtFlagsBits(u32 bits) { setExtFlags(getExtFlags() & ~bits); }
  void clearAllFlags() {
    setFlags(0);
    setExtFlags(0);
  }
  // Zeroes all 36 bytes.
  void clearhdr();

  void sethdr(MessageHdr* hdrp) { net_hdrp = hdrp; }
  MessageHdr* gethdr() const { return net_hdrp; }

 private:
  MessageHdr* net_hdrp = nullptr;
};
