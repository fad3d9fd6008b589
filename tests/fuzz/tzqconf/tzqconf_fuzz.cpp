// Feeds arbitrary files to the reader of "tzq.conf". Every setting it takes must be a name and
// a value as the format allows them (trimmed; a value without '#', carriage return or line
// feed; names unique without case); the settings written again as NAME=VALUE lines must read
// back as the same list in the same order; and the local system name the file gives must be
// the first word of its LOCAL_NAME.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/NVList.h"
#include "support/FuzzSupport.h"

using fuzz_support::check;

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// Leading blanks are blanks and tabs; trailing white space is any.
bool blank(char c) { return c == ' ' || c == '\t'; }
bool space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

Settings read_settings(const std::string& path) {
  NVList* list = HXCUtils::load_conf_file(path.c_str());
  check(list != nullptr, "a readable file gave no list");
  Settings out;
  for (NVElem* e = list->head(); e != nullptr; e = e->next()) {
    check(e->name() != nullptr && e->vtype() == VTYPE_STR, "a setting is not a named text");
    out.emplace_back(e->name(), e->getstr());
  }
  delete list;
  return out;
}

void check_settings(const Settings& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const std::string& name = s[i].first;
    const std::string& value = s[i].second;
    check(!name.empty() && name.size() < 4096 && value.size() < 4096, "a setting of a wrong size");
    check(!blank(name.front()) && !space(name.back()), "a name keeps its white space");
    check(name.front() != '#' && name.find('=') == std::string::npos, "a name holds '=' or starts a comment");
    check(value.empty() || (!blank(value.front()) && !space(value.back())),
          "a value keeps its white space");
    check(value.find_first_of("#\r\n") == std::string::npos, "a value holds a comment or line end");
    for (size_t j = 0; j < i; ++j)
      check(strcasecmp(s[j].first.c_str(), name.c_str()) != 0, "a name is taken twice");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  unsetenv("HXCONE_LOCAL_NAME");
  setenv("TZQ_CONF", fuzz_support::scratch().path().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_support::scratch().sub("tzq.conf");
  fuzz_support::write_file(path, data, size);
  const Settings first = read_settings(path);
  check_settings(first);

  // Written again: an empty value keeps its line through a comment mark.
  std::string text;
  for (const auto& [name, value] : first) text += name + "=" + (value.empty() ? "#" : value) + "\n";
  const std::string again = fuzz_support::scratch().sub("again.conf");
  fuzz_support::write_file(again, text);
  check(read_settings(again) == first, "the settings changed when written again");

  // The system name from LOCAL_NAME: its first word.
  const std::pair<std::string, std::string>* local = nullptr;
  for (const auto& s : first)
    if (strcasecmp(s.first.c_str(), "LOCAL_NAME") == 0) local = &s;
  char* system = HXCUtils::get_system();
  if (local != nullptr) {
    const std::string& v = local->second;
    const size_t from = v.find_first_not_of(" \t");
    const std::string word =
        from == std::string::npos ? std::string() : v.substr(from, v.find_first_of(" \t", from) - from);
    if (word.empty()) {
      check(system == nullptr, "a LOCAL_NAME without a word gave a name");
    } else {
      check(system != nullptr && word == system, "the system name is not LOCAL_NAME's first word");
    }
  } else {
    check(system != nullptr, "no system name without LOCAL_NAME");
  }
  delete[] system;
  return 0;
}
