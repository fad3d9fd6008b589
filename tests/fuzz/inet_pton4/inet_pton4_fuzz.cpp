// Feeds arbitrary texts (up to the first zero byte) to the IPv4 reader of the Windows layer.
// It must take exactly the texts of four dot-separated decimal parts followed by nothing but
// white space, and give the bytes the system's own reader (inet_pton) gives for the same
// address written without leading zeros; anything else leaves the output as it was.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "lib/platform/HXCSocket.h"
#include "support/FuzzSupport.h"

using fuzz_support::check;

namespace {

// The address part of `text` written as inet_pton reads it, or "" when it is not four decimal
// parts followed by white space only.
std::string plain_address(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && strchr(" \t\n\v\f\r", text[end - 1]) != nullptr) --end;
  std::string out, part;
  int parts = 0;
  auto take = [&]() {
    if (part.empty()) return false;
    size_t first = part.find_first_not_of('0');
    // Many leading zeros stand for nothing; the value must still fit in a byte.
    std::string digits = first == std::string::npos ? "0" : part.substr(first);
    if (digits.size() > 3) return false;
    out += (parts++ > 0 ? "." : "") + digits;
    part.clear();
    return true;
  };
  for (size_t i = 0; i < end; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      part += c;
    } else if (c == '.') {
      if (!take()) return "";
    } else {
      return "";
    }
  }
  if (!take() || parts != 4) return "";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  unsigned char out[4] = {0xA5, 0xA5, 0xA5, 0xA5};
  const int rc = HXCInetPton4Blanks(text.c_str(), out);
  check(rc == 0 || rc == 1, "the result is neither 0 nor 1");

  const std::string plain = plain_address(text);
  unsigned char want[4];
  const bool valid = !plain.empty() && inet_pton(AF_INET, plain.c_str(), want) == 1;
  if (!valid) {
    static const unsigned char kUntouched[4] = {0xA5, 0xA5, 0xA5, 0xA5};
    check(rc == 0, "a text that is no IPv4 address was taken");
    check(memcmp(out, kUntouched, 4) == 0, "a refused text changed the output");
    return 0;
  }
  check(rc == 1, "an IPv4 address was refused");
  check(memcmp(out, want, 4) == 0, "the bytes differ from the system's reading");
  return 0;
}
