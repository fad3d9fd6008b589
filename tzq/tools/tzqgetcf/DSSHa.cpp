#include "tools/tzqgetcf/DSSHa.h"

#include <cwctype>

#include "tools/tzqgetcf/DApp.h"

namespace tzqgetcf {

namespace {

bool full_path(const std::wstring& p) {
  if (p.size() >= 3 && std::iswalpha(p[0]) && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/'))
    return true;
  return p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\';
}

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

}  // namespace

std::vector<std::wstring> TessarineNames(const std::wstring& listing) {
  std::vector<std::wstring> names;
  size_t at = listing.find(L'\n');
  if (at == std::wstring::npos) return names;  // the heading alone
  for (++at; at < listing.size();) {
    size_t end = listing.find(L'\n', at);
    std::wstring line = listing.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
    at = end == std::wstring::npos ? listing.size() : end + 1;
    size_t first = 0;
    while (first < line.size() && std::iswspace(line[first])) ++first;
    size_t last = first;
    while (last < line.size() && line[last] != L' ' && line[last] != L'\t' && line[last] != L'\r' &&
           line[last] != L'\n')
      ++last;
    names.push_back(line.substr(first, last - first));
  }
  return names;
}

std::wstring ReportNamePart(const std::wstring& name) {
  std::wstring out = name;
  for (wchar_t& c : out) {
    const bool keep = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') ||
                      (c >= L'0' && c <= L'9') || c == L'_' || c == L'.' || c == L'-';
    if (!keep) c = L'_';
  }
  return out;
}

std::wstring FindOnPath(GetcfHost& host, const std::wstring& path, const std::wstring& program) {
  size_t start = 0;
  for (;;) {
    size_t at = path.find(L';', start);
    std::wstring dir = path.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
    if (full_path(dir)) {
      std::wstring candidate = dir;
      if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
      candidate += program + L".exe";
      if (host.FileExists(candidate)) return candidate;
    }
    if (at == std::wstring::npos) return std::wstring();
    start = at + 1;
  }
}

void DSSHa::InitComp(DApp* p) { InitCollector(p, L"DSS HA    ", 9, {1, 0, 1}, L"\\tzq"); }

void DSSHa::Run(const std::wstring& program, const std::vector<std::wstring>& args,
                const std::wstring& report) {
  GetcfHost& host = App().Host();
  std::wstring exe;
  if (program == L"tasklist") {
    exe = host.SystemFolder() + L"\\tasklist.exe";
  } else {
    exe = FindOnPath(host, path_, program);
  }
  // A program that is missing or fails is not reported, as the command processor's message
  // was not; its report file is there all the same.
  host.RunProgram(exe, args, output_folder_ + L"\\" + report, false);
}

void DSSHa::Collect() {
  enabled_ = true;
  GetcfHost& host = App().Host();
  Log(L"Executing");
  path_ = host.Getenv(L"path");
  if (lower(path_).find(L"qlnstzq\\bin") == std::wstring::npos) {
    Fail(L"Could not find bin directory. Skipping TZQ commands.");
    return;
  }
  host.MakeDirectory(output_folder_);
  Log(L"Dumping TZQ commands");
  const std::wstring perl_bin = host.Getenv(L"QLNS_PERL_BIN");
  unsigned long err = perl_bin.empty() ? kErrorFileNotFound : host.ChangeDirectory(perl_bin);
  if (err != 0) {
    Fail(FormatText(L"%d accessing directory %ls", static_cast<int>(err), perl_bin.c_str()));
    return;
  }
  Run(L"tzqd", {L"-version"}, L"tzqd_version.txt");
  Run(L"tzqsvc", {L"-display"}, L"tzqsvc_display.txt");
  Run(L"tzqsvc", {L"-state"}, L"tzqsvc_state.txt");
  RunTessarineCommands(output_folder_ + L"\\tzqsvc_state.txt");
  Run(L"tzqgrp", {L"-state"}, L"tzqgrp _state.txt");
  Run(L"tasklist", {L"/v"}, L"tasklist_v.txt");
}

void DSSHa::RunTessarineCommands(const std::wstring& state_report) {
  std::wstring listing;
  if (App().Host().ReadTextFile(state_report, &listing) != 0) {
    // No message box: the line says it, and the run goes on unattended.
    Log(L"ERROR: Could not open data file for reading. Skipping TZQ commands.");
    return;
  }
  for (const std::wstring& name : TessarineNames(listing)) {
    const std::wstring part = ReportNamePart(name);
    for (const wchar_t* op : {L"display", L"grpdep", L"grpstate", L"showplan"}) {
      Run(L"tzqsvc", {std::wstring(L"-") + op, name},
          std::wstring(L"tzqsvc_") + op + L"_" + part + L".txt");
    }
  }
}

}  // namespace tzqgetcf
