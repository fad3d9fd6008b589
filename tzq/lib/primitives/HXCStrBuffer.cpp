/*
 * Builds a text in one heap block that grows as pieces are appended or inserted, and hands it out
 * again through a reader. Appends that do not fit the inline path give up on a set flag, make sure
 * there is storage, then either write in place or move the text to a block from `allocbuf`. Growth
 * checks the size ceiling before allocating, so a refused piece leaves text and storage as they
 * were. `detach` and `attach` pass ownership of the block out and in.
 */
#include "lib/primitives/HXCStrBuffer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// What `str` shows while there is no storage. Writable only so the non-const `str` can hand
// it out; its one byte stays NUL because nothing writes through a buffer without capacity.
char no_text[1] = {'\0'};

// Compares addresses as integers, because relational operators on pointers into different arrays
// give no dependable answer. Both ends are inclusive, so the terminator's place counts as inside.
bool within(const char* p, const char* lo, const char* hi) {
  auto v = reinterpret_cast<uintptr_t>(p);
  return v >= reinterpret_cast<uintptr_t>(lo) && v <= reinterpret_cast<uintptr_t>(hi);
}

// Shared by the whole process and not synchronized. Changing it does not touch existing buffers,
// which keep the ceiling given at construction.
unsigned long answer_ceiling = HXCStrBuffer::kAnswerMaxBytes;

}  // namespace

unsigned long HXCStrBuffer::answer_max_bytes() { return answer_ceiling; }
void HXCStrBuffer::set_answer_max_bytes(unsigned long bytes) { answer_ceiling = bytes; }

HXCStrBuffer::HXCStrBuffer(unsigned long init_size, unsigned long max_bytes)
    : storage(nullptr), capacity_(0), size_(0), error_flag(0), max_bytes_(max_bytes) {
  if (init_size > 0) {
    storage = new char[init_size];
    storage[0] = '\0';
    capacity_ = init_size;
  }
}

HXCStrBuffer::~HXCStrBuffer() { delete[] storage; }

const char* HXCStrBuffer::str() const { return storage != nullptr ? storage : no_text; }

char* HXCStrBuffer::str() { return storage != nullptr ? storage : no_text; }

char* HXCStrBuffer::allocbuf(unsigned long min_size_incr, unsigned long& size) const {
  // Starts at twice the present capacity, so even a request for 0 characters gets a larger block.
  // With capacity 256, 200 characters held and 400 more wanted, 601 bytes are needed: 512 is too
  // small, 1024 is taken.
  unsigned long cap = capacity_ != 0 ? capacity_ * 2 : 256;
  while (cap < size_ + min_size_incr + 1) cap *= 2;
  size = cap;
  return new char[cap];
}

// Lets the append paths rely on a terminated block. The first block has 256 bytes even under a
// smaller ceiling; `available` keeps the text below that ceiling.
void HXCStrBuffer::ensure_storage() {
  if (storage != nullptr) return;
  unsigned long cap;
  storage = allocbuf(0, cap);
  capacity_ = cap;
  size_ = 0;
  storage[0] = '\0';
}

// Needs existing storage and a clear flag, which the callers see to. The piece goes in whole or
// not at all.
void HXCStrBuffer::add(const char* src, unsigned long n) {
  if (available() >= n) {
    // The source may be part of this very text.
    memmove(storage + size_, src, n);
    size_ += n;
    storage[size_] = '\0';
    return;
  }
  // The 1 is the terminator: with 99 characters under a ceiling of 100, one more would need 101
  // bytes and is refused.
  if (size_ + n + 1 > max_bytes_) {
    error_flag = 1;
    return;
  }
  unsigned long cap;
  char* p = allocbuf(n, cap);
  memcpy(p, storage, size_);
  memcpy(p + size_, src, n);
  size_ += n;
  p[size_] = '\0';
  // Released only after both copies, since `src` may point into the old block.
  delete[] storage;
  storage = p;
  capacity_ = cap;
}

HXCStrBuffer& HXCStrBuffer::append_slow(const char* start, const char* last) {
  if (error_flag) return *this;
  ensure_storage();
  if (start == nullptr || last == nullptr) return *this;
  auto s = reinterpret_cast<uintptr_t>(start);
  auto e = reinterpret_cast<uintptr_t>(last);
  if (e <= s) return *this;
  add(start, e - s);
  return *this;
}

char* HXCStrBuffer::reserve_slow(unsigned long n) {
  if (error_flag) return nullptr;
  ensure_storage();
  if (available() >= n) return storage + size_;
  // Refuses without raising the flag, unlike `add`, so that a caller can still try an ordinary
  // append.
  if (size_ + n + 1 > max_bytes_) return nullptr;
  unsigned long cap;
  char* p = allocbuf(n, cap);
  // Takes the terminator along, so the text stays readable while the reserved room is still
  // unused.
  memcpy(p, storage, size_ + 1);
  delete[] storage;
  storage = p;
  capacity_ = cap;
  return storage + size_;
}

HXCStrBuffer& HXCStrBuffer::operator<<(const char* text) {
  if (error_flag) return *this;
  ensure_storage();
  if (text == nullptr || *text == '\0') return *this;
  add(text, strlen(text));
  return *this;
}

HXCStrBuffer& HXCStrBuffer::operator<<(char ch) {
  if (error_flag) return *this;
  ensure_storage();
  if (ch == '\0') return *this;
  // No room means either a full block or a reached ceiling; the check inside tells them apart,
  // counting the new character and the terminator as 2.
  if (available() == 0) {
    if (size_ + 2 > max_bytes_) {
      error_flag = 1;
      return *this;
    }
    // Characters arrive one by one from readers of command output; small steps keep the
    // storage close to the text.
    unsigned long cap = capacity_ + 256;
    char* p = new char[cap];
    memcpy(p, storage, size_ + 1);
    delete[] storage;
    storage = p;
    capacity_ = cap;
  }
  storage[size_++] = ch;
  storage[size_] = '\0';
  return *this;
}

HXCStrBuffer& HXCStrBuffer::operator<<(int value) {
  char tmp[16];
  int len = snprintf(tmp, sizeof tmp, "%d", value);
  return append(tmp, tmp + len);
}

void HXCStrBuffer::insert_chars(char* pos, const char* src, char fill, unsigned long n) {
  if (storage == nullptr || pos == nullptr || !within(pos, storage, storage + size_)) return;
  // Kept as an offset because growing replaces the block and leaves `pos` dangling.
  unsigned long off = static_cast<unsigned long>(pos - storage);
  std::string own_copy;
  if (src != nullptr && within(src, storage, storage + capacity_)) {
    // Moving the tail would shift the very characters being inserted.
    own_copy.assign(src, n);
    src = own_copy.data();
  }
  if (available() >= n) {
    // The + 1 moves the terminator with the tail. Inserting 3 characters at offset 1 of "abcdef"
    // moves the 6 bytes "bcdef" and NUL to offset 4.
    memmove(storage + off + n, storage + off, size_ - off + 1);
  } else {
    if (size_ + n + 1 > max_bytes_) {
      error_flag = 1;
      return;
    }
    unsigned long cap;
    char* p = allocbuf(n, cap);
    memcpy(p, storage, off);
    // Copies the tail to its final place, leaving a gap of `n` bytes that is filled below for both
    // branches.
    memcpy(p + off + n, storage + off, size_ - off + 1);
    delete[] storage;
    storage = p;
    capacity_ = cap;
  }
  if (src != nullptr) {
    memcpy(storage + off, src, n);
  } else {
    memset(storage + off, fill, n);
  }
  size_ += n;
}

void HXCStrBuffer::insert(char* pos, const char* str) {
  if (str == nullptr || *str == '\0') return;
  insert_chars(pos, str, '\0', strlen(str));
}

void HXCStrBuffer::insert(char* pos, char ch, unsigned short count) {
  if (ch == '\0' || count == 0) return;
  insert_chars(pos, nullptr, ch, count);
}

HXCStrBuffer& HXCStrBuffer::reset() {
  size_ = 0;
  if (storage != nullptr) storage[0] = '\0';
  error_flag = 0;
  return *this;
}

int HXCStrBuffer::trim() {
  int removed = 0;
  while (size_ > 0) {
    char c = storage[size_ - 1];
    if (c != '\f' && c != '\r' && c != '\n') break;
    --size_;
    ++removed;
  }
  if (removed > 0) storage[size_] = '\0';
  return removed;
}

char* HXCStrBuffer::detach() {
  char* p = storage;
  storage = nullptr;
  capacity_ = 0;
  size_ = 0;
  error_flag = 0;
  return p;
}

bool HXCStrBuffer::attach(char* buffer, unsigned long bufsize) {
  if (buffer == nullptr || bufsize > max_bytes_) return false;
  unsigned long len = strlen(buffer);
  unsigned long cap = len >= bufsize ? len + 1 : bufsize;
  // Attaching the block already held must not free it.
  if (buffer != storage) delete[] storage;
  storage = buffer;
  capacity_ = cap;
  // The length is the adopted text's own, so the terminator is where the length says even
  // when the text is shorter than the storage handed over.
  size_ = len;
  error_flag = 0;
  return true;
}

unsigned int HXCStrBufferReader::read(char* buf, unsigned int max_buf_size) {
  if (buf == nullptr || max_buf_size == 0) return 0;
  unsigned long total = buffer.size();
  // The buffer may have been emptied or cut between reads; an offset past its end then counts as
  // nothing left instead of wrapping around.
  unsigned long left = total > read_offset ? total - read_offset : 0;
  // One byte is kept for the terminator, so a destination of 4 bytes receives at most 3
  // characters.
  unsigned long n = left < max_buf_size - 1UL ? left : max_buf_size - 1UL;
  if (n > 0) memcpy(buf, buffer.str() + read_offset, n);
  buf[n] = '\0';
  read_offset += static_cast<unsigned int>(n);
  return static_cast<unsigned int>(n);
}
