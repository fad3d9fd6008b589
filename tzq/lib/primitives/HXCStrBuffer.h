// The growable text builder of the business-services side and a reader that hands its text
// out in pieces.
//
// The buffer owns its storage (new[]/delete[]) and keeps it NUL-terminated at all times. It
// grows by doubling, but text plus terminator never pass 262144 bytes (or the larger, bounded
// ceiling of a builder made for a whole answer about a model): an append that would
// need more changes nothing and raises the error flag, and from then on every append and
// `operator<<` is ignored until `reset` or `clear_flag`. Texts that pass the limit are
// therefore cut at the last append that fitted, which is what JSON and command-output callers
// want. Not thread-safe; a buffer belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>

class HXCStrBuffer {
 public:
  // Text plus terminator never exceed this many bytes.
  static constexpr unsigned long kMaxBytes = 0x40000;
  // The ceiling of a builder made for a whole answer about a model (a dump, a view, a
  // snapshot) or for receiving one: such a text grows with the model, yet stays bounded.
  static constexpr unsigned long kAnswerMaxBytes = 64ul << 20;
  // The ceiling those builders take: kAnswerMaxBytes, unless a test lowers it to reach it with
  // a small model (set it back with kAnswerMaxBytes). Read and set on one thread.
  static unsigned long answer_max_bytes();
  static void set_answer_max_bytes(unsigned long bytes);

  // An empty text in `init_size` bytes of storage (0 gives no storage until the first append);
  // text plus terminator never pass `max_bytes` (kMaxBytes unless the builder is for an answer).
  explicit HXCStrBuffer(unsigned long init_size, unsigned long max_bytes = kMaxBytes);
  ~HXCStrBuffer();

  HXCStrBuffer(const HXCStrBuffer&) = delete;
  HXCStrBuffer& operator=(const HXCStrBuffer&) = delete;

  // Appends the characters in [start, last); nothing for a null pointer, an empty range or a
  // set flag.
  HXCStrBuffer& append(const char* start, const char* last) {
    // The usual case inline: room enough in the storage there is.
    const auto s = reinterpret_cast<uintptr_t>(start), e = reinterpret_cast<uintptr_t>(last);
    if (error_flag == 0 && storage != nullptr && start != nullptr && e > s && e - s <= available()) {
      // The source may be part of this very text.
      memmove(storage + size_, start, e - s);
      size_ += e - s;
      storage[size_] = '\0';
      return *this;
    }
    return append_slow(start, last);
  }
  // Room for `n` more characters: where they go (the text's end), or null, changing nothing,
  // while the flag is set or when the ceiling leaves no such room (the caller then appends in
  // the usual way, which sets the flag as it would). Grows as appends do. Characters written
  // there (the terminator included) become text with `commit`; until then the text's
  // terminator may be overwritten.
  char* reserve(unsigned long n) {
    if (error_flag == 0 && storage != nullptr && available() >= n) return storage + size_;
    return reserve_slow(n);
  }
  // Takes the first `n` characters written at what `reserve` gave (no more than it asked for)
  // into the text and terminates it.
  void commit(unsigned long n) {
    size_ += n;
    storage[size_] = '\0';
  }
  // Appends a text; nothing for null or "".
  HXCStrBuffer& operator<<(const char* text);
  // Appends one character; nothing for NUL. Grows in 256-byte steps.
  HXCStrBuffer& operator<<(char ch);
  // Appends the value as "%d" writes it.
  HXCStrBuffer& operator<<(int value);

  // Insert `str`, or `count` copies of `ch`, at `pos`, which must point into the text or at its
  // terminator. The flag is not consulted, but the size limit refuses (and sets it) as for
  // appends. Nothing happens for a position outside the text, an empty text or NUL.
  void insert(char* pos, const char* str);
  void insert(char* pos, char ch, unsigned short count);

  // The text; "" while the buffer has no storage.
  const char* str() const;
  char* str();
  unsigned long size() const { return size_; }
  unsigned long capacity() const { return capacity_; }
  // Characters that can still be appended without growing. The ceiling counts as well: the
  // storage may be larger than it (doubling steps over it), and what an append may take must
  // not depend on how the storage grew.
  unsigned long available() const {
    const unsigned long room = capacity_ > size_ ? capacity_ - size_ - 1 : 0;
    const unsigned long below = max_bytes_ > size_ ? max_bytes_ - size_ - 1 : 0;
    return room < below ? room : below;
  }
  // The terminator.
  const char* end() const { return str() + size_; }
  char* end() { return str() + size_; }
  // 1 once an append was refused for the size limit.
  int flag() const { return error_flag; }
  // Text plus terminator never exceed this many bytes.
  unsigned long max_bytes() const { return max_bytes_; }

  // Empties the text (storage kept) and clears the flag.
  HXCStrBuffer& reset();
  void clear_flag() { error_flag = 0; }
  // Cuts the text back to its first `size` characters (nothing when it is not longer); the
  // flag is left as it is. A writer that appends a piece in place takes it back with this.
  void shrink_to(unsigned long size) {
    if (size < size_) {
      size_ = size;
      storage[size_] = '\0';
    }
  }

  // Removes trailing form feeds, carriage returns and line feeds; returns how many.
  int trim();

  // Hands the storage to the caller (release with delete[]; null when there was none). The
  // buffer is left without storage, capacity 0, flag clear, and grows again on the next append.
  char* detach();
  // Adopts `buffer` (from new[], NUL-terminated) as storage of `bufsize` bytes, or of the
  // text's length + 1 when the text does not fit in `bufsize` (pass 0 to adopt a text
  // exactly). Refused, changing nothing, for null or a `bufsize` above the limit.
  bool attach(char* buffer, unsigned long bufsize);

  // New storage (new[]) large enough for `min_size_incr` more characters under the doubling
  // rule, its size in `size`. The caller copies, releases the old storage and stores `size`.
  char* allocbuf(unsigned long min_size_incr, unsigned long& size) const;

 private:
  void ensure_storage();
  void add(const char* src, unsigned long n);
  HXCStrBuffer& append_slow(const char* start, const char* last);
  char* reserve_slow(unsigned long n);
  // Inserts `n` characters at `pos`: from `src`, or copies of `fill` when `src` is null.
  void insert_chars(char* pos, const char* src, char fill, unsigned long n);

  char* storage;
  unsigned long capacity_;
  unsigned long size_;
  int error_flag;
  unsigned long max_bytes_;
};

// Hands the text of a buffer out in terminated pieces, from the start on. The buffer must
// outlive the reader.
class HXCStrBufferReader {
 public:
  explicit HXCStrBufferReader(const HXCStrBuffer& buf) : buffer(buf), read_offset(0) {}

  // Copies the next min(max_buf_size - 1, unread) characters into `buf`, terminates it and
  // returns how many; 0 for a null `buf`, a `max_buf_size` of 0, or once all was read.
  unsigned int read(char* buf, unsigned int max_buf_size);

 private:
  const HXCStrBuffer& buffer;
  unsigned int read_offset;
};
