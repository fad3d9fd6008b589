// The readers of a message source (".smc"): UTF-16 units in little-endian order, streamed in
// pieces of 4096 bytes so that a source of any length needs fixed memory; the header parser
// (four "#!key = value" lines) and the message parser (entries id { "text" }), each a state
// machine over character classes. The message parser hands each completed id and text to its
// caller, which checks and stores them; the two passes of the compiler share it.
//
// One reader per source; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "lib/platform/HXCTypes.h"

constexpr size_t SMC_PIECE_BYTES = 4096;
constexpr size_t SMC_TOKEN_UNITS = 2048;     // token buffer: ids and texts
constexpr size_t SMC_TEXT_MAX_UNITS = 2046;  // longest raw text a message may hold
constexpr size_t SMC_HEADER_VALUE_MAX = 1023;  // bytes of a header value

class SmcReader {
 public:
  // Reads from `fp` (opened binary, owned by the caller) or, with no file, from `data`.
  explicit SmcReader(FILE* fp) : fp_(fp) {}
  SmcReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}

  // The next unit; false at the end (a last odd byte is dropped) or on a read error.
  bool next(char16_t* unit) {
    // A piece holds whole units (4096 is even); only the last piece may end in half a unit.
    if (pos_ + 1 >= have_ && (!fill() || pos_ + 1 >= have_)) return false;
    *unit = static_cast<char16_t>(piece_[pos_] | (piece_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  // Back to the first unit. False when the file cannot be positioned.
  bool rewind();
  bool failed() const { return failed_; }

 private:
  bool fill();

  FILE* fp_ = nullptr;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  size_t data_pos_ = 0;
  unsigned char piece_[SMC_PIECE_BYTES];
  size_t have_ = 0;
  size_t pos_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

struct SmcHeader {
  std::string module;    // UTF-8
  std::string language;  // UTF-8
  u32 major = 0;
  u32 minor = 0;
  u32 category = 0;  // saturates at 0xFFFFFFFF; the caller checks the limit
};

// Parses the header from the start of the source. 0 with `*header` filled and the reader back
// at its start; -1 with `*line` at the line where parsing stopped: a syntax error, an unknown
// key, a key given twice (so another left out), fewer than four values, a version that is not
// two decimal numbers, a category that is not decimal, a value longer than 1023 bytes.
int smc_read_header(SmcReader* reader, SmcHeader* header, int* line);

// What the message parser hands on; returning false stops the parse.
class SmcMessageSink {
 public:
  virtual ~SmcMessageSink() = default;
  // A completed id as it stands in the source (any units but the separators).
  virtual bool on_id(const std::u16string& id, int line) = 0;
  // A completed text, its escapes unresolved: the first SMC_TOKEN_UNITS units of it and its
  // whole length in units.
  virtual bool on_text(const std::u16string& raw, size_t units, int line) = 0;
};

enum SmcParseResult {
  SMC_PARSE_OK = 0,
  SMC_PARSE_SYNTAX,   // a character the state does not allow, an id longer than the token
                      // buffer, or a source that ends inside an entry
  SMC_PARSE_STOPPED,  // the sink refused
  SMC_PARSE_READ_ERROR
};

// One pass over the whole source from its current position, lines counted from 1. `*line`
// gets the line where the pass ended (the line of the error).
SmcParseResult smc_parse_messages(SmcReader* reader, SmcMessageSink* sink, int* line);

// UTF-16 units to UTF-8 through the tree's converter. False when they cannot be converted.
bool smc_to_utf8(const std::u16string& units, std::string* out);
