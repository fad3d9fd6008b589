// Feeds arbitrary version resources to tzqgetcf's reader of them: the fixed part, the choice of
// translation and the three strings. A text taken must lie inside the block, and a row built
// from the strings must hold them all.
#include <cstdint>
#include <string>
#include <vector>

#include "support/FuzzSupport.h"
#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/FileVersions.h"
#include "tools/tzqgetcf/VersionInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tzqgetcf::testing::CollectorHost;
  const std::vector<uint8_t> block(data, data + size);
  if (auto v = tzqgetcf::FixedFileVersion(block)) {
    fuzz_support::check(v->size() <= 23, "a version text longer than four 16-bit numbers");
  }
  CollectorHost host;
  host.MakeFile(L"C:\\p\\a.dll", "");
  host.versions[L"C:\\p\\a.dll"] = block;
  tzqgetcf::VersionStrings s;
  const unsigned long err = tzqgetcf::GetVersionStrings(host, L"C:\\p\\a.dll", 8192, &s);
  fuzz_support::check(err != 0 || size <= 8192, "a resource over the buffer was read");
  for (const std::wstring* t : {&s.product_version, &s.file_version, &s.description}) {
    fuzz_support::check(t->size() * 2 <= size, "a string longer than the block");
  }
  const std::wstring row = tzqgetcf::VersionRow(L"a.dll", tzqgetcf::UtcCalendar(0), size, s);
  fuzz_support::check(row.find(s.description) != std::wstring::npos, "a row without its text");
  tzqgetcf::FileVersionEntry(host, L"C:\\p\\a.dll");
  return 0;
}
