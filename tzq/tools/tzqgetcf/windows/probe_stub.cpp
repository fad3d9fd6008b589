// A stand-in for the cluster product's drive tools in the tests: leaves its report in the
// current folder ("driveinfo.txt" for volprobe, "VMDriveInfo.txt" for vmvolprobe), prints a
// line to its console and ends with the status QLNS_STUB_PROBE_STATUS names (0 without it).
// vmvolprobe leaves no report when its status is not 0, as the real one.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int, wchar_t**) {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name = path;
  name = name.substr(name.find_last_of(L'\\') + 1);
  wchar_t value[16];
  DWORD n = GetEnvironmentVariableW(L"QLNS_STUB_PROBE_STATUS", value, 16);
  const int status = n > 0 && n < 16 ? _wtoi(value) : 0;
  const bool vm = _wcsicmp(name.c_str(), L"vmvolprobe.exe") == 0;
  if (!vm || status == 0) {
    FILE* f = _wfopen(vm ? L"VMDriveInfo.txt" : L"driveinfo.txt", L"wb");
    if (f == nullptr) return 9;
    fputs(vm ? "vm drives" : "drives", f);
    fclose(f);
  }
  printf("%ls console", name.c_str());
  return status;
}
