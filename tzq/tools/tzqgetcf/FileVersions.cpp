/*
 * Builds finished text entries first and writes them afterwards: ListFiles gathers them in a
 * vector while it recurses, then DumpFileVersions puts them into one open report. An unreadable
 * version or time only leaves its field empty, whereas a report that does not open leads to the
 * application's exit.
 */
#include "tools/tzqgetcf/FileVersions.h"

#include <cwctype>

#include "tools/tzqgetcf/DApp.h"
#include "tools/tzqgetcf/VersionInfo.h"

namespace tzqgetcf {

namespace {

// Looks for the extension anywhere in the lowered name, so "Tool.EXE.config" counts as a program
// too.
bool is_program(const std::wstring& name) {
  std::wstring lower = name;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
  return lower.find(L".exe") != std::wstring::npos || lower.find(L".sys") != std::wstring::npos ||
         lower.find(L".dll") != std::wstring::npos;
}

}  // namespace

std::wstring FileVersionEntry(GetcfHost& host, const std::wstring& path) {
  std::vector<uint8_t> block;
  std::wstring version;
  if (host.ReadVersionResource(path, 0, &block) == 0) {
    if (std::optional<std::wstring> v = FixedFileVersion(block)) version = *v;
  }
  return L"FileName : " + path + L"\nVersion : " + version + L"\n\n";
}

std::wstring TimeStampEntry(GetcfHost& host, const std::wstring& path) {
  std::wstring time;
  uint64_t filetime = 0;
  LocalTime t;
  if (host.LastWriteTime(path, &filetime) == 0 && host.ToLocalTime(filetime, &t)) {
    // 5 March 2024, 09:07 becomes "03/05/2024  09:07".
    time = FormatText(L"%02d/%02d/%d  %02d:%02d", t.month, t.day, t.year, t.hour, t.minute);
  }
  return L"FileName : " + path + L"\nTimeStamp : " + time + L"\n\n";
}

void ListFiles(GetcfHost& host, const std::wstring& folder, std::vector<std::wstring>* entries) {
  std::vector<FoundFile> found;
  const unsigned long err = host.FindFiles(folder + L"\\*", &found);
  // Even an empty folder normally yields "." and "..", so an empty list points to a failed search.
  if (found.empty()) {
    host.Print(FormatText(L"Getting file version failed (%u)\n", static_cast<unsigned>(err)));
    return;
  }
  for (const FoundFile& e : found) {
    // Following these two would recurse into the same folder or climb out of it.
    if (e.name == L"." || e.name == L"..") continue;
    const std::wstring path = folder + L"\\" + e.name;
    // Compares the whole value, not the bit: a hidden folder (0x12) or a junction (0x410) is not
    // descended into but gets an entry of its own.
    if (e.attributes == 0x10) {
      ListFiles(host, path, entries);
    } else if (is_program(e.name)) {
      entries->push_back(FileVersionEntry(host, path));
    } else {
      entries->push_back(TimeStampEntry(host, path));
    }
  }
  // Entries found before the search broke off are kept.
  if (err != 0 && err != kErrorNoMoreFiles) {
    host.Print(FormatText(L"List files errored (%u)\n", static_cast<unsigned>(err)));
  }
}

void DumpFileVersions(DApp& app, const std::wstring& source, const std::wstring& output_folder) {
  GetcfHost& host = app.Host();
  void* file = host.OpenTextFile(output_folder + L"\\fileversions.txt", false);
  if (file == nullptr) {
    app.PrintString(7, std::wstring(L"fileversions.txt"));
    app.GetLogFile().Write(L"ERROR: Could not open fileversions.txt for write operation.", L"", true);
    app.GetLogFile().Write(L"Aborting.", L"", true);
    app.SetErrorFlag();
    // Exit must not return, as the code below uses `file` unchecked.
    app.Exit();
  }
  const std::wstring home = host.Getenv(L"HXC_HOME");
  app.GetLogFile().Write(L"Dumping file versions.", source, true);
  for (const wchar_t* sub : {L"\\bin", L"\\..\\Comms"}) {
    std::vector<std::wstring> entries;
    ListFiles(host, home + sub, &entries);
    for (const std::wstring& e : entries) host.WriteText(file, e + L"\n");
  }
  const std::wstring windir = host.Getenv(L"windir");
  // These are written without an existence check; a missing file shows an empty version.
  for (const wchar_t* fixed : {L"\\system32\\LibKmb.dll", L"\\system32\\yvqdb.dll",
                               L"\\system32\\drivers\\yvq.sys", L"\\system32\\drivers\\kmb.sys"}) {
    host.WriteText(file, FileVersionEntry(host, windir + fixed) + L"\n");
  }
  host.CloseTextFile(file);
}

}  // namespace tzqgetcf
