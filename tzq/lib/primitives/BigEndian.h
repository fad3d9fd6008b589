// The one big-endian (network order) codec of the tree: message buffers, binary logs, message
// catalogs and packet headers all encode their integers through it.
//
// `BigEndian` puts and gets 16-, 32- and 64-bit unsigned integers at a byte pointer that the
// caller has checked. `BigEndianReader` and `BigEndianWriter` are cursors over a byte span that
// check every access: an access that would pass the end does nothing, returns false and sets a
// sticky overrun flag, so a caller may run a whole sequence of reads or writes and test once.
// The cursors neither own nor copy the span. Header-only, standard library only; a cursor is
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct BigEndian {
  static void put_u16(void* at, uint16_t v) {
    unsigned char* p = static_cast<unsigned char*>(at);
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
  }
  static void put_u32(void* at, uint32_t v) {
    unsigned char* p = static_cast<unsigned char*>(at);
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
  }
  static void put_u64(void* at, uint64_t v) {
    unsigned char* p = static_cast<unsigned char*>(at);
    put_u32(p, static_cast<uint32_t>(v >> 32));
    put_u32(p + 4, static_cast<uint32_t>(v));
  }
  static uint16_t get_u16(const void* at) {
    const unsigned char* p = static_cast<const unsigned char*>(at);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
  }
  static uint32_t get_u32(const void* at) {
    const unsigned char* p = static_cast<const unsigned char*>(at);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
  }
  static uint64_t get_u64(const void* at) {
    const unsigned char* p = static_cast<const unsigned char*>(at);
    return (static_cast<uint64_t>(get_u32(p)) << 32) | get_u32(p + 4);
  }
};

// Reads big-endian fields from [data, data + size). A failed read leaves the position where
// it was and its output set to zero (or, for bytes, untouched).
class BigEndianReader {
 public:
  BigEndianReader(const void* data, size_t size)
      : data_(static_cast<const unsigned char*>(data)), size_(data ? size : 0) {}

  bool get_u8(uint8_t* v) {
    const unsigned char* p = take(1);
    *v = p ? p[0] : 0;
    return p != nullptr;
  }
  bool get_u16(uint16_t* v) {
    const unsigned char* p = take(2);
    *v = p ? BigEndian::get_u16(p) : 0;
    return p != nullptr;
  }
  bool get_u32(uint32_t* v) {
    const unsigned char* p = take(4);
    *v = p ? BigEndian::get_u32(p) : 0;
    return p != nullptr;
  }
  bool get_u64(uint64_t* v) {
    const unsigned char* p = take(8);
    *v = p ? BigEndian::get_u64(p) : 0;
    return p != nullptr;
  }
  bool get_bytes(void* out, size_t n) {
    const unsigned char* p = take(n);
    if (p && n) std::memcpy(out, p, n);
    return p != nullptr;
  }
  bool skip(size_t n) { return take(n) != nullptr; }
  // Moves to an absolute position; the end itself is a valid position.
  bool seek(size_t pos) {
    if (pos > size_) return fail();
    pos_ = pos;
    return true;
  }

  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  size_t size() const { return size_; }
  bool overrun() const { return overrun_; }

 private:
  const unsigned char* take(size_t n) {
    // No span reaches PTRDIFF_MAX; saying so also keeps the compiler's copy checks quiet.
    if (n > static_cast<size_t>(PTRDIFF_MAX) || n > size_ - pos_) {
      fail();
      return nullptr;
    }
    const unsigned char* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  bool fail() {
    overrun_ = true;
    return false;
  }

  const unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
  bool overrun_ = false;
};

// Writes big-endian fields into [data, data + size). A write that does not fit writes nothing.
class BigEndianWriter {
 public:
  BigEndianWriter(void* data, size_t size)
      : data_(static_cast<unsigned char*>(data)), size_(data ? size : 0) {}

  bool put_u8(uint8_t v) {
    unsigned char* p = take(1);
    if (p) p[0] = v;
    return p != nullptr;
  }
  bool put_u16(uint16_t v) {
    unsigned char* p = take(2);
    if (p) BigEndian::put_u16(p, v);
    return p != nullptr;
  }
  bool put_u32(uint32_t v) {
    unsigned char* p = take(4);
    if (p) BigEndian::put_u32(p, v);
    return p != nullptr;
  }
  bool put_u64(uint64_t v) {
    unsigned char* p = take(8);
    if (p) BigEndian::put_u64(p, v);
    return p != nullptr;
  }
  bool put_bytes(const void* in, size_t n) {
    unsigned char* p = take(n);
    if (p && n) std::memcpy(p, in, n);
    return p != nullptr;
  }
  // Writes n zero bytes.
  bool put_zeros(size_t n) {
    unsigned char* p = take(n);
    if (p && n) std::memset(p, 0, n);
    return p != nullptr;
  }
  bool seek(size_t pos) {
    if (pos > size_) return fail();
    pos_ = pos;
    return true;
  }

  size_t position() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  size_t size() const { return size_; }
  bool overrun() const { return overrun_; }

 private:
  unsigned char* take(size_t n) {
    if (n > static_cast<size_t>(PTRDIFF_MAX) || n > size_ - pos_) {
      fail();
      return nullptr;
    }
    unsigned char* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  bool fail() {
    overrun_ = true;
    return false;
  }

  unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
  bool overrun_ = false;
};
