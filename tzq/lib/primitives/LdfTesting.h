// Test support for the binary log tests: the file layout written out again by hand, apart
// from the code under test (its own byte order helpers, header builder and record walker),
// so that a fault in the shared encoder is not mirrored in the checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ldf_testing {

inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

inline uint32_t get32(const std::string& s, size_t off) {
  if (off + 4 > s.size()) return 0xDEADBEEF;
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[off + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

inline unsigned byte_at(const std::string& s, size_t off) {
  return off < s.size() ? static_cast<unsigned char>(s[off]) : 0x100;
}

// Offsets of the header fields.
enum HeaderOffset : size_t {
  kSignature = 0, kVerMajor = 4, kVerMinor = 8, kSystem = 12, kPlatform = 45, kCreate = 49,
  kModify = 53, kTotalMsgs = 57, kTotalCritical = 61, kTotalError = 65, kTotalWarning = 69,
  kTotalNotice = 73, kTotalInfo = 77, kTotalRes = 81, kTotalAgt = 85, kTotalGrp = 89,
  kTotalSys = 93, kTotalClu = 97, kTotalKmb = 101, kTotalHxc = 105, kFlags = 109,
  kOffsetEnd = 113, kHeaderSize = 117
};

// A header of the given identity and counts; every other field zero.
inline std::string make_header(uint32_t signature, uint32_t major, uint32_t minor,
                               uint32_t total_msgs, uint32_t offset_end,
                               const std::string& system = "node1") {
  std::string h = be32(signature) + be32(major) + be32(minor);
  std::string sys = system.substr(0, 32);
  sys.resize(33, '\0');
  h += sys;
  h += be32(6);  // platform
  h += be32(0) + be32(0);
  h += be32(total_msgs);
  for (int i = 0; i < 12; ++i) h += be32(0);
  h += be32(0);  // flags
  h += be32(offset_end);
  return h;
}

// One record: head and text, as the format lays them out.
inline std::string make_record(uint8_t version, uint8_t sev, uint32_t timestamp, uint32_t catid,
                               uint8_t obj, uint32_t line, uint32_t seq, const std::string& text) {
  std::string r = be32(static_cast<uint32_t>(text.size()));
  r += static_cast<char>(version);
  r += static_cast<char>(sev);
  r += be32(timestamp) + be32(catid);
  r += static_cast<char>(obj);
  r += be32(line) + be32(seq);
  return r + text;
}

// The text of the given fields: each followed by 0xFF, then a zero byte.
inline std::string make_text(const std::vector<std::string>& fields) {
  std::string t;
  for (const std::string& f : fields) t += f + "\xFF";
  return t + std::string(1, '\0');
}

struct Record {
  size_t offset;
  uint32_t data_size;
  unsigned version, sev, obj;
  uint32_t timestamp, catid, line, seq;
  std::string text;               // data_size bytes
  std::vector<std::string> fields;  // split at 0xFF
};

// The records between the header and `offset_end` of a whole file's bytes; stops at the
// first one that does not fit.
inline std::vector<Record> records_of(const std::string& file) {
  std::vector<Record> out;
  const size_t end = get32(file, kOffsetEnd);
  size_t off = kHeaderSize;
  while (off + 23 <= end && off + 23 <= file.size()) {
    Record r;
    r.offset = off;
    r.data_size = get32(file, off);
    r.version = byte_at(file, off + 4);
    r.sev = byte_at(file, off + 5);
    r.timestamp = get32(file, off + 6);
    r.catid = get32(file, off + 10);
    r.obj = byte_at(file, off + 14);
    r.line = get32(file, off + 15);
    r.seq = get32(file, off + 19);
    if (off + 23 + r.data_size > end || off + 23 + r.data_size > file.size()) break;
    r.text = file.substr(off + 23, r.data_size);
    std::string cur;
    for (char c : r.text) {
      if (c == '\0') break;
      if (static_cast<unsigned char>(c) == 0xFF) {
        r.fields.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    out.push_back(r);
    off += 23 + r.data_size;
  }
  return out;
}

inline std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 15];
    out += (i % 16 == 15) ? '\n' : ' ';
  }
  return out;
}

}  // namespace ldf_testing
