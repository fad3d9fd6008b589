// Feeds arbitrary bytes to the Windows layer's path text as a path. A path of 260 bytes or
// more is refused; any other comes back with no "/" and no two backslashes in a row, every
// other byte kept in order, unchanged by a second pass; the status form is the plain form less
// trailing backslashes, one kept after a colon or as the whole text.
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/ehttpd/path_text.h"

namespace {

// The plain form by a walk of its own.
std::string normalised(const std::string& in) {
  std::string out;
  for (char ch : in) {
    if (ch == '/') ch = '\\';
    if (ch == '\\' && !out.empty() && out.back() == '\\') continue;
    out.push_back(ch);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  path = path.substr(0, path.find('\0'));
  char plain[kWinPathMax], stat[kWinPathMax];
  const bool ok = windows_path_text(path.c_str(), false, plain);
  if (ok != (path.size() < kWinPathMax)) __builtin_trap();
  if (!ok) {
    if (windows_path_text(path.c_str(), true, stat)) __builtin_trap();
    return 0;
  }
  if (normalised(path) != plain) __builtin_trap();
  char again[kWinPathMax];
  if (!windows_path_text(plain, false, again) || strcmp(again, plain) != 0) __builtin_trap();
  if (!windows_path_text(path.c_str(), true, stat)) __builtin_trap();
  std::string expect = plain;
  while (expect.size() > 1 && expect.back() == '\\' && expect[expect.size() - 2] != ':')
    expect.pop_back();
  if (expect != stat) __builtin_trap();
  return 0;
}
