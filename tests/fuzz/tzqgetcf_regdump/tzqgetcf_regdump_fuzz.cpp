// Feeds arbitrary registry values to tzqgetcf's dump writer: the first byte is the type, the
// rest the data. Every line of a value's text begins with its prefix or the prefix's blanks,
// and a key's dump holds the key line and the value's text.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/FuzzSupport.h"
#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/RegDump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tzqgetcf::testing::CollectorHost;
  if (size == 0) return 0;
  const unsigned long type = data[0];
  const std::vector<uint8_t> value(data + 1, data + size);
  const std::wstring text = tzqgetcf::RegValueText(L"Value", type, value, 3);
  fuzz_support::check(text.rfind(L"   Value:            ", 0) == 0, "a value line without its prefix");
  fuzz_support::check(!text.empty() && text.back() == L'\n', "a value text that does not end its line");
  // A string's own line feeds are written as they stand; without them every further line is
  // a continuation or a hex line.
  const bool own_breaks = std::find(value.begin(), value.end(), 0x0A) != value.end();
  for (size_t at = text.find(L'\n'); !own_breaks && at + 1 < text.size(); at = text.find(L'\n', at + 1)) {
    fuzz_support::check(text.compare(at + 1, 13, std::wstring(13, L' ')) == 0,
                        "a following line that is not indented");
  }
  fuzz_support::check(text.size() <= 128 + value.size() * 12 + 80 * (value.size() / 16 + 1),
                      "a text out of proportion to its data");
  CollectorHost host;
  host.registry[L"K"][L"Value"] = {type, value};
  host.MakeDir(L"C:\\out");
  void* f = host.OpenTextFile(L"C:\\out\\r.txt", false);
  tzqgetcf::DumpRegKey(host, f, nullptr, false, L"K", 0, false);
  const std::wstring dump = host.Text(L"C:\\out\\r.txt");
  fuzz_support::check(dump == (value.size() > 4096 ? L"[K]\n" : L"[K]\n" + text), "a dump unlike its value");
  return 0;
}
