// A stand-in for the system debugger "drwtsn32" of older Windows systems: it reads the three
// Dr. Watson settings as the crashed process left them for it, signals the event whose handle
// value follows "-e" unless QLNS_DRWTSN32_SILENT is set, and appends its command line, the
// settings and whether it signalled to the file named by QLNS_DRWTSN32_RECORD.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string value_text(const char* name) {
  BYTE data[1024] = {};
  DWORD size = sizeof data - 1;
  DWORD type = 0;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\DrWatson", name, RRF_RT_ANY,
                   &type, data, &size) != ERROR_SUCCESS)
    return "(none)";
  if (type == REG_DWORD) return std::to_string(*reinterpret_cast<DWORD*>(data));
  return reinterpret_cast<char*>(data);
}

}  // namespace

int main(int argc, char** argv) {
  const char* record = getenv("QLNS_DRWTSN32_RECORD");
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
  unsigned long long handle = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-e") == 0) handle = strtoull(argv[i + 1], nullptr, 10);
  }
  // The settings as they are while the crashed process waits, before it is let go.
  const std::string values = value_text("VisualNotification") + "\n" + value_text("LogFilePath") +
                             "\n" + value_text("CrashDumpFile");
  std::string signalled = "not signalled";
  if (getenv("QLNS_DRWTSN32_SILENT") == nullptr && handle != 0) {
    signalled = SetEvent(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)))
                    ? "signalled"
                    : "bad handle";
  }
  if (record != nullptr) {
    FILE* f = fopen(record, "ab");
    if (f != nullptr) {
      fprintf(f, "%s\n%s\n%s\n", line.c_str(), values.c_str(), signalled.c_str());
      fclose(f);
    }
  }
  return 0;
}
