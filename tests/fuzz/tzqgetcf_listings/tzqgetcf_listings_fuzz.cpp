// Feeds arbitrary state listings (one wide character per byte) to tzqgetcf's product command
// collector, and the same bytes as a copied file to the private-key test: every report file
// must land in the collector's folder with a name of the safe characters only, each
// Tessarine name must reach its program as one argument, and a file that names a PEM private
// key block must never be taken.
#include <cstdint>
#include <string>
#include <vector>

#include "support/FuzzSupport.h"
#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/DSSHa.h"
#include "tools/tzqgetcf/DSSLog.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tzqgetcf::testing::CollectorHost;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::wstring listing;
  for (unsigned char c : bytes) listing.push_back(static_cast<wchar_t>(c));

  const std::vector<std::wstring> names = tzqgetcf::TessarineNames(listing);
  for (const std::wstring& n : names) {
    for (wchar_t c : tzqgetcf::ReportNamePart(n)) {
      const bool safe = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
                        (c >= L'0' && c <= L'9') || c == L'_' || c == L'.' || c == L'-';
      fuzz_support::check(safe, "an unsafe character in a report name");
    }
  }

  CollectorHost host;
  tzqgetcf::testing::ProductInstalled(host);
  host.MakeFile(L"C:\\QLNStzq\\bin\\tzqsvc.exe", "");
  host.program_output = [&listing](const CollectorHost::Run& r) {
    return r.args.size() == 1 && r.args[0] == L"-state" ? listing : std::wstring();
  };
  host.env.erase(L"TZQ_HOME");
  host.registry[L"SOFTWARE\\TALIVEN\\QLNStzq\\Base"][L"HomeDirectory"] = {
      tzqgetcf::kRegSz, CollectorHost::Utf16(L"C:\\QLNStzq")};
  host.registry[L"SOFTWARE\\TALIVEN\\QLNStzq\\Base"][L"VarDirectory"] = {
      tzqgetcf::kRegSz, CollectorHost::Utf16(L"C:\\var")};
  host.MakeFile(L"C:\\var\\tzqauth\\f.pem", bytes);
  const int status = tzqgetcf::TzqgetcfMain(host, {L"tzqgetcf.exe", L"-o", L"D:\\d", L"-lock"});
  fuzz_support::check(status == 0 || status == 1, "a status outside 0 and 1");
  const std::wstring folder = L"D:\\d\\tzqgetcf\\0609_2131\\tzq";
  size_t per_name = 0;
  for (const auto& run : host.runs) {
    fuzz_support::check(CollectorHost::Parent(run.out) == folder, "a report outside its folder");
    if (run.args.size() == 2) {
      fuzz_support::check(run.args[1] == names.at(per_name / 4), "a name split or changed");
      ++per_name;
    }
  }
  fuzz_support::check(per_name == 4 * names.size(), "a Tessarine without its four listings");
  const bool copied = host.Has(L"D:\\d\\tzqgetcf\\0609_2131\\tzqauth\\f.pem");
  fuzz_support::check(!(copied && tzqgetcf::HoldsPrivateKey(bytes)), "a private key copied");
  fuzz_support::check(copied || tzqgetcf::HoldsPrivateKey(bytes), "a plain file left out");
  return 0;
}
