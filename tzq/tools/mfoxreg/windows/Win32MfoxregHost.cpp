#include "tools/mfoxreg/windows/Win32MfoxregHost.h"

#include <cstdio>
#include <vector>

#include "lib/platform/HXCProcess.h"
#include "tools/mfoxreg/windows/ClusapiEventSource.h"

namespace mfoxreg {

std::string Win32MfoxregHost::Getenv(const std::string& name) {
  const std::wstring wname = FromUtf8(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::string();
  std::vector<wchar_t> value(n);
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  return ToUtf8(value.data(), n);
}

std::string Win32MfoxregHost::FindOnPath(const std::string& file) {
  std::string path = Getenv("PATH");
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find(';', at);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(at, end - at);
    at = end + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // Only full paths: a relative entry would name the current folder.
    if (dir.size() < 3 || dir[1] != ':' || (dir[2] != '\\' && dir[2] != '/')) continue;
    if (dir.back() != '\\') dir += '\\';
    const std::string candidate = dir + file;
    DWORD a = GetFileAttributesW(FromUtf8(candidate).c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
  }
  return std::string();
}

void Win32MfoxregHost::Print(const std::string& text) {
  const std::wstring wide = FromUtf8(text);
  int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return;
  std::string ansi(n, '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), ansi.data(), n,
                      nullptr, nullptr);
  fwrite(ansi.data(), 1, ansi.size(), stdout);
}

void Win32MfoxregHost::Flush() { fflush(stdout); }

void Win32MfoxregHost::Run(const std::vector<std::string>& argv) {
  if (argv.empty()) return;
  // The quoting works on ASCII only (blanks, tabs, quotes, backslashes), so quoting the UTF-8
  // texts and converting the line gives the same arguments as quoting the UTF-16 ones.
  std::vector<char> line(32768, '\0');
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0 && strlen(line.data()) + 1 < line.size()) strcat(line.data(), " ");
    if (!HXCQuoteWinArg(argv[i].c_str(), line.data(), line.size())) return;  // too long to run
  }
  std::wstring wline = FromUtf8(line.data());
  const std::wstring program = FromUtf8(argv[0]);
  fflush(stdout);  // the tool writes to the same output
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), wline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return;  // a missing or failing tool is not noticed
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

}  // namespace mfoxreg
