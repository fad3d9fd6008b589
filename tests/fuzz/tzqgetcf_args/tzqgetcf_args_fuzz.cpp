// Feeds arbitrary command lines to tzqgetcf (the input split at NUL bytes into arguments, one
// wide character per byte) and arbitrary registry data as its home folder value: the scan must
// resolve or refuse every line, a run must end with status 0, 1 or 2 without writing outside
// its work folder, and a decoded value must never come out longer than the buffer allows.
#include <cstdint>
#include <string>
#include <vector>

#include "support/FuzzSupport.h"
#include "tools/tzqgetcf/DCMDLine.h"
#include "tools/tzqgetcf/DSSConf.h"
#include "tools/tzqgetcf/GetcfTesting.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tzqgetcf::testing::FakeHost;
  if (size == 0) return 0;
  // The first byte chooses the registry value's type, the rest up to the first "\x01\x01" is
  // the command line, and what follows is the value's data.
  const unsigned long type = data[0] % 8;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t cut = rest.find("\x01\x01");
  std::string line = rest.substr(0, cut);
  std::vector<uint8_t> value;
  if (cut != std::string::npos) value.assign(rest.begin() + cut + 2, rest.end());

  std::vector<std::wstring> args{L"tzqgetcf.exe"};
  std::wstring word;
  for (char c : line) {
    if (c == '\0') {
      args.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
  }
  if (!word.empty()) args.push_back(word);

  tzqgetcf::ParsedOptions p = tzqgetcf::ParseOptions(args);
  if (p.error == tzqgetcf::ParsedOptions::kNone) {
    fuzz_support::check(p.mask != 0, "a resolved selection of nothing");
    fuzz_support::check(p.folder_index < 0 || (p.folder_index > 1 &&
                                               static_cast<size_t>(p.folder_index) < args.size()),
                        "an output folder outside the line");
  } else {
    fuzz_support::check(!p.error_text.empty(), "an option error without its argument");
  }

  std::wstring text;
  const unsigned long err = tzqgetcf::DecodeRegistryString(type, value, 260, &text);
  fuzz_support::check(err == 0 || text.empty(), "text from a refused value");
  fuzz_support::check(text.size() < 260, "a value longer than its buffer");

  FakeHost host;
  host.registry[L"SOFTWARE\\TALIVEN\\QLNStzq\\Base"][L"HomeDirectory"] = {type, value};
  host.MakeFile(L"E:\\qlns\\conf\\a.cfg", "a");
  host.MakeFile(L"E:\\qlns\\web\\w\\b.cfg", "b");
  const int status = tzqgetcf::TzqgetcfMain(host, args);
  fuzz_support::check(status >= 0 && status <= 2, "a status outside 0 to 2");
  fuzz_support::check(host.Content(L"E:\\qlns\\conf\\a.cfg") == "a", "a source file changed");
  return 0;
}
