// The log tool as mfoxreg's tests see it: appends its arguments, one a line in UTF-8 and
// "--" after the last, to the file named by QLNS_TEST_TZQLOG_RECORD.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const wchar_t* record = _wgetenv(L"QLNS_TEST_TZQLOG_RECORD");
  if (record == nullptr) return 3;
  FILE* f = _wfopen(record, L"ab");
  if (f == nullptr) return 4;
  for (int i = 1; i < argc; ++i) {
    char buf[8192];
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, buf, sizeof buf, nullptr, nullptr);
    fprintf(f, "%s\n", n > 0 ? buf : "");
  }
  fprintf(f, "--\n");
  fclose(f);
  return 0;
}
