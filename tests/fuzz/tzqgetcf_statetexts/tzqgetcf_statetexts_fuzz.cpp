// Feeds arbitrary system answers to the report texts of tzqgetcf's state collector: the input
// is UTF-16 code units, its fields split at each NUL. Every text of the system is written as it
// stands (never read as a format), a secret's value never reaches the environment report, and
// every record keeps its frame.
#include <algorithm>
#include <cstdint>
#include <cwctype>
#include <string>
#include <vector>

#include "support/FuzzSupport.h"
#include "tools/tzqgetcf/DSSState.h"

namespace {

// Raises the name's case before the word search below, so that "Db_Password" becomes "DB_PASSWORD"
// and is found by "PASS".
std::wstring upper(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// The length test must come first: with a shorter s the subtraction would wrap around and compare
// would throw.
bool ends_with(const std::wstring& s, const std::wstring& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tzqgetcf;
  std::vector<std::wstring> f(1);
  for (size_t i = 0; i + 1 < size; i += 2) {
    // Two bytes make one code unit, low byte first: 41 00 is "A". An odd last byte is dropped by
    // the loop's bound.
    const wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      f.emplace_back();
    } else {
      f.back().push_back(c);
    }
  }
  // The checks below read f[0] to f[7], so a short input is filled up with empty fields; fields
  // past the eighth stay unused.
  f.resize(std::max<size_t>(f.size(), 8));

  const std::wstring& entry = f[0];
  const std::wstring line = EnvironmentLine(entry);
  if (entry.empty() || entry[0] == L'=') {
    fuzz_support::check(line.empty(), "a hidden environment entry written");
  } else {
    // An entry without "=" is all name, since substr then takes the whole text. Only the name
    // decides: "MY_TOKEN=abc" must come out as "MY_TOKEN=********", while "A=PASS" must stay as it
    // is.
    const std::wstring name = entry.substr(0, entry.find(L'='));
    const std::wstring key = upper(name);
    const bool secret = key.find(L"PASS") != std::wstring::npos ||
                        key.find(L"SECRET") != std::wstring::npos ||
                        key.find(L"TOKEN") != std::wstring::npos || key.find(L"KEY") != std::wstring::npos;
    fuzz_support::check(line == (secret ? name + L"=********" : entry),
                        "an environment line other than the entry or its masked form");
  }

  // The descriptor flag follows whether f[3] is empty, so inputs reach both the "Yes" and the "No"
  // ending.
  ShareInfo share{f[1], static_cast<uint32_t>(f[2].size()), f[2], f[3], 7, 3, !f[3].empty()};
  const std::wstring record = ShareRecord(1, share);
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  fuzz_support::check(record.rfind(L"\n1)Share = " + f[1] + L"\nPath = " + f[2] + L"\nRemark = " +
                                       f[3] + L"\nMaxUsers = 7",
                                   0) == 0,
                      "a share record that does not hold the share's texts as they stand");
  fuzz_support::check(ends_with(record, share.valid_security_descriptor ? L"Yes\n" : L"No\n"),
                      "a share record without its last line");

  AdapterEntry adapter;
  adapter.name = f[4];
  adapter.description = f[5];
  adapter.addresses = {f[6], f[7]};
  adapter.has_current = !f[6].empty();
  adapter.current = f[6];
  adapter.address_length = static_cast<uint32_t>(f[7].size());
  const std::wstring text = AdapterRecord(2, adapter, f[7]);
  fuzz_support::check(text.rfind(L"2]\nAdapterName = " + f[4] + L" \nDescription = " + f[5] + L" \n", 0) == 0,
                      "an adapter record that does not begin with its texts as they stand");
  // The separator follows the last address too, so two addresses give two " , ".
  fuzz_support::check(text.find(L"\nIPAddressList = " + f[6] + L" , " + f[7] + L" , ") != std::wstring::npos,
                      "an address list changed");
  fuzz_support::check(ends_with(text, L"\n" + f[7] + L"\n\n"), "an adapter record without its statistics last");

  ProductRecord product;
  for (int p = 0; p < 6; ++p) product.values[p] = f[p];
  // Starts as true, so the check below also proves that ProductRecords clears it.
  bool failed = true;
  const std::vector<std::wstring> records = ProductRecords({product, product}, &failed);
  std::wstring expected = L"1) ";
  for (int p = 0; p < 6; ++p) expected += std::wstring(kProductProperties[p]) + L" : " + f[p] + L"\n";
  // The same product is passed twice, so the second record may differ only in its number: "2"
  // takes the place of the leading "1".
  fuzz_support::check(!failed && records.size() == 2 && records[0] == expected &&
                          records[1] == L"2" + expected.substr(1),
                      "a product record unlike its values");
  return 0;
}
