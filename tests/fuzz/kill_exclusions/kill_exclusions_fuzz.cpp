// Feeds arbitrary bytes to the kill handler's exclusion list reader as the request text. The
// list must start with the daemon's own id and hold, after it, exactly one id per "|"-separated
// part of the first "exclude" item, each the value of its leading digits, as an independent walk
// of the text finds them; releasing the list frees every id (the leak check sees the rest).
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/qx_vector.h"

namespace {

// The ids the text asks to keep, read by a walk of its own over its "&"-separated items.
std::vector<uint32_t> expected(const std::string& text, uint32_t own) {
  std::vector<uint32_t> ids{own};
  size_t at = 0;
  for (;;) {
    size_t amp = text.find('&', at);
    std::string item = text.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    std::string name = item.substr(0, 8);
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name == "exclude=") {
      std::string value = item.substr(8);
      size_t from = 0;
      for (;;) {
        size_t bar = value.find('|', from);
        std::string part = value.substr(from, bar == std::string::npos ? std::string::npos : bar - from);
        uint32_t id = 0;
        for (char ch : part) {
          if (ch < '0' || ch > '9') break;
          id = id * 10u + static_cast<uint32_t>(ch - '0');
        }
        ids.push_back(id);
        if (bar == std::string::npos) break;
        from = bar + 1;
      }
      return ids;
    }
    if (amp == std::string::npos) return ids;
    at = amp + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The request text ends at its first zero byte, as the handler's copy does.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  const uint32_t own = 4242;
  qx_vector* list = kill_exclusions(text.c_str(), own);
  std::vector<uint32_t> got;
  for (s32 i = 0; i < qx_vector_size(list); ++i)
    got.push_back(*static_cast<u32*>(qx_vector_at(list, i)));
  qx_vector_destroy(list);
  if (got != expected(text, own)) __builtin_trap();
  return 0;
}
