/*
 * Finds the product's home folder and copies two of its subfolders into the work folder. `Collect`
 * asks the environment first and the registry only if that gives nothing, then calls `CopyFolder`
 * once for each subfolder. A failed step is logged and sets the error flag, but the run goes on.
 * `DecodeRegistryString` checks the raw registry bytes before they are used as text.
 */
#include "tools/tzqgetcf/DSSConf.h"

#include "tools/tzqgetcf/DApp.h"
#include "tools/tzqgetcf/DCMDLine.h"
#include "tools/tzqgetcf/FileTree.h"

namespace tzqgetcf {

namespace {
constexpr wchar_t kBaseKey[] = L"SOFTWARE\\TALIVEN\\QLNStzq\\Base";
constexpr size_t kValueChars = 260;
}  // namespace

unsigned long DecodeRegistryString(unsigned long type, const std::vector<uint8_t>& data,
                                   size_t buffer_chars, std::wstring* out) {
  out->clear();
  if (type != kRegSz && type != kRegExpandSz) return kErrorInvalidData;
  if (data.size() % 2 != 0) return kErrorInvalidData;
  const size_t units = data.size() / 2;
  // The limit counts the NUL: with 260, a text of 259 characters fits and one of 260 gives 234.
  if (units > buffer_chars) return kErrorMoreData;
  // Must come before the terminator check, where `units - 1` would wrap around for an empty value.
  if (units == 0) return 0;  // an empty value is an empty text
  auto unit = [&](size_t i) {
    return static_cast<uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  };
  // Only the last unit has to be NUL; the text still stops at the first one, so "a", NUL, "b", NUL
  // gives "a".
  if (unit(units - 1) != 0) return kErrorInvalidData;
  // UTF-16 little-endian, as the registry stores it; wchar_t is 16 bits only on Windows.
  std::u16string text;
  for (size_t i = 0; i < units && unit(i) != 0; ++i) text.push_back(static_cast<char16_t>(unit(i)));
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if constexpr (sizeof(wchar_t) == 4) {
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
          text[i + 1] < 0xE000) {
        // Joins a surrogate pair into one character: 0xD83D 0xDE00 becomes 0x10000 + 0xF400 +
        // 0x200 = 0x1F600. An unpaired half is passed on as it is.
        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      }
    }
    out->push_back(static_cast<wchar_t>(c));
  }
  return 0;
}

void DSSConf::InitComp(DApp* parent) {
  InitCollector(parent, L"DSS Conf  ", 16, {1, 0, 1}, L"\\conf");
}

std::wstring DSSConf::HomeFromRegistry() {
  GetcfHost& host = App().Host();
  void* key = nullptr;
  if (unsigned long err = host.OpenKey(kBaseKey, &key); err != 0) {
    Fail(FormatText(L"%d accessing registry key %ls", static_cast<int>(err),
                    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\TALIVEN\\QLNStzq\\Base"));
    return std::wstring();
  }
  unsigned long type = 0;
  std::vector<uint8_t> data;
  std::wstring home;
  unsigned long err = host.QueryValue(key, L"HomeDirectory", &type, &data);
  // A decoding error takes the place of the query's code, so both kinds are reported by the same
  // line below.
  if (err == 0) err = DecodeRegistryString(type, data, kValueChars, &home);
  if (err != 0) {
    home.clear();
    Fail(FormatText(L"%d accessing registry value %ls", static_cast<int>(err),
                    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\TALIVEN\\QLNStzq\\Base\\HomeDirectory"));
  }
  host.CloseKey(key);
  return home;
}

void DSSConf::CopyFolder(const std::wstring& home, const wchar_t* sub, const wchar_t* line,
                         bool with_subfolders) {
  GetcfHost& host = App().Host();
  const std::wstring source = home + L"\\" + sub + L"\\";
  // Changing into the source folder doubles as the test that it is there; on failure no output
  // folder is made.
  if (unsigned long err = host.ChangeDirectory(source); err != 0) {
    Fail(FormatText(L"%d accessing directory %ls", static_cast<int>(err), source.c_str()));
    return;
  }
  output_folder_ = App().GetWorkFolder() + L"\\" + sub;
  host.MakeDirectory(output_folder_);
  Log(line);
  // Copy failures are not reported, as those of the command processor's copy were not.
  if (with_subfolders) {
    CopyTree(host, source, output_folder_);
  } else {
    CopyFolderFiles(host, source, output_folder_);
  }
}

void DSSConf::Collect() {
  if ((App().GetSelection() & kSelectConf) == 0) return;
  enabled_ = true;
  Log(L"Executing");
  std::wstring home = App().Host().Getenv(L"TZQ_CONF");
  if (home.empty()) home = HomeFromRegistry();
  // Home is empty either after a failure already logged or because the value itself is empty,
  // which is no error. The collector stays enabled, so `Finish` still writes "Completed".
  if (home.empty()) return;
  CopyFolder(home, L"conf", L"Copying conf files", false);
  CopyFolder(home, L"web", L"Copying web conf files", true);
}

}  // namespace tzqgetcf
