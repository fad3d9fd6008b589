// The text readers of Windows-only functions, platform-neutral; see HXCWinText.h.
#include "lib/platform/HXCWinText.h"

#include <cctype>
#include <cstring>

namespace {

// The product's own alphabet of the scrambled texts' half bytes.
constexpr char kAlphabet[] = "KQWDZMRTHBXPNGVL";
// Sixteen letters and the terminator, so a half byte from 0 to 15 is a valid index.
static_assert(sizeof kAlphabet == 17);

// Without the '\0' test, strchr would find the terminator and yield 16, which is no half byte.
int half_of(char c) {
  const char* p = c != '\0' ? strchr(kAlphabet, c) : nullptr;
  return p != nullptr ? static_cast<int>(p - kAlphabet) : -1;
}

constexpr unsigned long kRegSz = 1;
constexpr unsigned long kRegExpandSz = 2;

}  // namespace

// Splits at single quotes, so pieces alternate between outside and inside; a null command line
// gives an empty text.
std::string HXCRewriteQuotedPaths(const char* cmdline, std::string (*shorten)(const std::string&)) {
  std::string out;
  if (cmdline == nullptr) return out;
  bool inside = false;
  const char* piece = cmdline;
  for (;;) {
    const char* end = strchr(piece, '\'');
    const std::string part(piece, end != nullptr ? static_cast<size_t>(end - piece) : strlen(piece));
    if (!inside) {
      out += part;
    } else {
      size_t start = 0;
      while (start < part.size() && isspace(static_cast<unsigned char>(part[start]))) ++start;
      // A quoted piece that is empty or all white space never reaches shorten.
      if (start < part.size()) out += shorten(part.substr(start));
    }
    if (end == nullptr) break;
    inside = !inside;
    piece = end + 1;
  }
  return out;
}

// Reads exactly two key characters, so key needs no terminator. High half first: 0xA5 becomes
// "XM".
std::string HXCEncodeScrambled(const char key[2], const unsigned char* bytes, size_t count) {
  std::string out(key, 2);
  out.reserve(2 + 2 * count);
  for (size_t i = 0; i < count; ++i) {
    out += kAlphabet[bytes[i] >> 4];
    out += kAlphabet[bytes[i] & 0xF];
  }
  return out;
}

bool HXCDecodeScrambled(const char* text, size_t size, char key[3],
                        std::vector<unsigned char>* bytes) {
  bytes->clear();
  const size_t len = text != nullptr ? strnlen(text, size) : 0;
  // A length equal to size means no terminator was found within it.
  if (text == nullptr || len < 2 || len == size || (len - 2) % 2 != 0) return false;
  // Decoding into a separate vector leaves *bytes empty and key untouched when a later letter is
  // refused.
  std::vector<unsigned char> decoded((len - 2) / 2);
  for (size_t i = 0; i < decoded.size(); ++i) {
    const int hi = half_of(text[2 + 2 * i]);
    const int lo = half_of(text[3 + 2 * i]);
    if (hi < 0 || lo < 0) return false;
    decoded[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  key[0] = text[0];
  key[1] = text[1];
  key[2] = '\0';
  bytes->swap(decoded);
  return true;
}

bool HXCRegistryValueText(unsigned long type, const void* data, unsigned long count, size_t max,
                          std::string* out) {
  out->clear();
  if (data == nullptr || (type != kRegSz && type != kRegExpandSz)) return false;
  const char* text = static_cast<const char*>(data);
  // The data may lack a terminator, so count bounds the search; max then cuts what was found.
  size_t n = strnlen(text, count);
  if (n > max) n = max;
  out->assign(text, n);
  return n > 0;
}
