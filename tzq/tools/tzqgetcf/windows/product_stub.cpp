// A stand-in for the product's tzqd, tzqsvc and tzqgrp in the tests: prints its own name and
// each argument in brackets; "tzqsvc -state" prints a heading and one line per name of
// QLNS_STUB_TESSARINES (";"-separated), as the real listing does.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name = path;
  name = name.substr(name.find_last_of(L'\\') + 1);
  if (argc == 2 && wcscmp(argv[1], L"-state") == 0 && _wcsicmp(name.c_str(), L"tzqsvc.exe") == 0) {
    printf("Tessarine                        State\n");
    wchar_t list[1024];
    DWORD n = GetEnvironmentVariableW(L"QLNS_STUB_TESSARINES", list, 1024);
    std::wstring names = n > 0 && n < 1024 ? list : L"";
    for (size_t at = 0; !names.empty() && at <= names.size();) {
      size_t end = names.find(L';', at);
      if (end == std::wstring::npos) end = names.size();
      wprintf(L"  %ls   ONLINE\n", names.substr(at, end - at).c_str());
      at = end + 1;
    }
    return 0;
  }
  wprintf(L"%ls", name.c_str());
  for (int i = 1; i < argc; ++i) wprintf(L" [%ls]", argv[i]);
  wprintf(L"\n");
  return 0;
}
