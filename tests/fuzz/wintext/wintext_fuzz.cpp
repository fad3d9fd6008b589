// Feeds arbitrary bytes to the text readers of the Windows-only functions. The first byte picks
// the reader:
//   0: a command line for the quoted-path rewriting. With the path given back as it is, the
//      result must be the line without its quotes and without the white space that opens a
//      quoted piece; with every path marked, no quote may remain and every marked path must
//      be a piece of the line.
//   1: a scrambled text (with a second byte for the buffer size it claims). A text that decodes
//      must encode again to itself; one that does not must leave no bytes.
//   2: a registry value (type and room bytes, then the value's bytes). A text must be a string
//      type's, at most the room long, without a NUL, and the value's first bytes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/platform/HXCWinText.h"
#include "support/FuzzSupport.h"

using fuzz_support::check;

namespace {

std::string same(const std::string& path) { return path; }
std::vector<std::string>* g_paths = nullptr;
std::string marked(const std::string& path) {
  g_paths->push_back(path);
  return "\x01" + path + "\x02";
}

// The rewriting as the function's rules state it, written independently.
std::string model(const std::string& line) {
  std::string out;
  bool inside = false, opening = false;
  for (char c : line) {
    if (c == '\'') {
      inside = !inside;
      opening = inside;
      continue;
    }
    if (inside && opening && isspace(static_cast<unsigned char>(c))) continue;
    opening = false;
    out += c;
  }
  return out;
}

void quoted_paths(const std::string& line) {
  check(HXCRewriteQuotedPaths(line.c_str(), same) == model(line),
        "the rewritten line is not the line without quotes and opening blanks");
  std::vector<std::string> paths;
  g_paths = &paths;
  const std::string out = HXCRewriteQuotedPaths(line.c_str(), marked);
  g_paths = nullptr;
  check(out.find('\'') == std::string::npos, "a quote was left in the line");
  for (const std::string& p : paths) {
    check(!p.empty(), "an empty path was given for shortening");
    check(!isspace(static_cast<unsigned char>(p[0])), "a path kept its opening white space");
    check(line.find(p) != std::string::npos, "a path is not a piece of the line");
  }
}

void scrambled(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const size_t claimed = data[0];  // the buffer size the caller states, at most the bytes given
  const std::vector<char> buf(data + 1, data + size);
  const size_t room = claimed < buf.size() ? claimed : buf.size();
  char key[3] = {'?', '?', '?'};
  std::vector<unsigned char> bytes{1, 2, 3};
  if (!HXCDecodeScrambled(room > 0 ? buf.data() : nullptr, room, key, &bytes)) {
    check(bytes.empty(), "a refused text left bytes");
    return;
  }
  const size_t len = strnlen(buf.data(), room);
  check(len < room, "a text without a terminator in its size was decoded");
  check(key[2] == '\0' && key[0] == buf[0] && key[1] == buf[1], "the key is not the first two characters");
  check(bytes.size() * 2 + 2 == len, "the bytes do not match the encoding's length");
  check(HXCEncodeScrambled(key, bytes.data(), bytes.size()) == std::string(buf.data(), len),
        "the decoded bytes do not encode to the same text");
}

void registry_value(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const unsigned long type = data[0] % 8;
  const size_t max = data[1];
  const std::vector<uint8_t> value(data + 2, data + size);
  std::string out = "stale";
  const bool ok = HXCRegistryValueText(type, value.empty() ? nullptr : value.data(),
                                       static_cast<unsigned long>(value.size()), max, &out);
  if (!ok) {
    check(out.empty(), "a refused value left a text");
    return;
  }
  check(type == 1 || type == 2, "a text from a type that is not a string");
  check(!out.empty() && out.size() <= max, "the text is empty or longer than the room");
  check(out.find('\0') == std::string::npos, "the text holds a NUL");
  check(memcmp(out.data(), value.data(), out.size()) == 0, "the text is not the value's start");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: {
      std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
      line = line.substr(0, line.find('\0'));
      quoted_paths(line);
      break;
    }
    case 1: scrambled(data + 1, size - 1); break;
    case 2: registry_value(data + 1, size - 1); break;
  }
  return 0;
}
