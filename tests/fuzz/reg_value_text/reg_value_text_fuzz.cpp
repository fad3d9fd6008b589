// Feeds arbitrary registry values to the reader the Windows layer takes its directories and
// the system environment with. An input is the value's type (first byte), the bound of the
// text (second byte; 0 stands for 4095) and then the value's bytes as the registry hands them
// over. Only the two text types give a text; it is the bytes before the first zero byte, and
// for an expandable value every "%NAME%" of a variable of the fixed environment below replaced
// once, as a walk of its own over the characters finds them; a text over the bound is refused
// and leaves the caller's text as it was.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "lib/platform/HXCRegText.h"
#include "support/FuzzSupport.h"

using fuzz_support::check;

namespace {

bool lookup(const std::string& name, std::string* value) {
  static const std::map<std::string, std::string> vars = {
      {"SYSTEMROOT", "C:\\windows"}, {"SYSTEMDRIVE", "C:"},   {"A", "va"},
      {"PCT", "%A%"},               {"EMPTY", ""},            {"LONG", std::string(300, 'L')},
      {"A B", "sp"},                {"=C:", "C:\\"},
  };
  std::string upper;
  for (char c : name) upper += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  auto it = vars.find(upper);
  if (it == vars.end()) return false;
  *value = it->second;
  return true;
}

// The expansion, character by character.
std::string expanded(const std::string& raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] != '%') {
      out += raw[i++];
      continue;
    }
    size_t j = i + 1;
    while (j < raw.size() && raw[j] != '%') ++j;
    if (j == raw.size()) {
      out += raw.substr(i);
      break;
    }
    std::string name = raw.substr(i + 1, j - i - 1), value;
    out += !name.empty() && lookup(name, &value) ? value : raw.substr(i, j - i + 1);
    i = j + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned long type = data[0];
  const size_t max = data[1] == 0 ? 4095 : data[1];
  const char* bytes = reinterpret_cast<const char*>(data + 2);
  const size_t n = size - 2;
  std::string text = "\x01untouched";
  const int rc = HXCRegValueText(type, bytes, n, max, lookup, &text);

  if (type != HXC_REG_SZ && type != HXC_REG_EXPAND_SZ) {
    check(rc == -1 && text == "\x01untouched", "a value of another type gave a text");
    return 0;
  }
  const std::string raw(bytes, strnlen(bytes, n));
  const std::string want = type == HXC_REG_SZ ? raw : expanded(raw);
  if (want.size() > max) {
    check(rc == -1 && text == "\x01untouched", "a text over the bound was given");
    return 0;
  }
  check(rc == 0, "a text within the bound was refused");
  check(text == want, "the text is not the value's text");
  check(text.find('\0') == std::string::npos, "the text holds a zero byte");
  return 0;
}
