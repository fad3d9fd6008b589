// Feeds arbitrary bytes to the "#!" line reader as a script's first line. Without a leading
// "#!" the interpreter is empty; with one it is the rest of the line exactly, less its
// trailing white space, so nothing is added, dropped inside or reordered.
#include <cstdint>
#include <cstring>
#include <string>

#include "lib/ehttpd/path_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\0'));
  const std::string got = script_interpreter_text(line.c_str());
  if (line.compare(0, 2, "#!") != 0) {
    if (!got.empty()) __builtin_trap();
    return 0;
  }
  const std::string rest = line.substr(2);
  if (rest.compare(0, got.size(), got) != 0) __builtin_trap();
  for (size_t i = got.size(); i < rest.size(); ++i)
    if (strchr(" \t\r\n\f\v", rest[i]) == nullptr) __builtin_trap();
  if (!got.empty() && strchr(" \t\r\n\f\v", got.back()) != nullptr) __builtin_trap();
  return 0;
}
