// A program with the daemon's program entry whose MAIN sets up its event source, first-failure
// capture and crash handlers as the daemon's start-up does, leaves an entry in the capture and
// then writes through a null pointer. Its argument is the system version the version query
// answers: "5.2", "6.1" or "system". What reaches the event source is appended to the file
// that QLNS_EVENTLOG_RECORD names (wine's event log keeps nothing), one event a line: its
// type, its identifier and its strings.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cmd/tzqd/windows/CrashGuard.h"
#include "lib/platform/HXCSignal.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/windows/HXCWinSeam.h"
#include "lib/primitives/FFDC.h"
#include "lib/primitives/Log.h"

namespace {

DWORD g_major = 0, g_minor = 0;

BOOL WINAPI scripted_version(LPOSVERSIONINFOA info) {
  info->dwMajorVersion = g_major;
  info->dwMinorVersion = g_minor;
  info->dwBuildNumber = 3790;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  info->szCSDVersion[0] = '\0';
  if (info->dwOSVersionInfoSize >= sizeof(OSVERSIONINFOEXA)) {
    auto* ex = reinterpret_cast<OSVERSIONINFOEXA*>(info);
    ex->wServicePackMajor = 0;
    ex->wServicePackMinor = 0;
  }
  return TRUE;
}

char g_event_record[MAX_PATH] = "";

int record_event(void*, u16 type, u32 id, u16, const char* const* strings, int count) {
  FILE* out = fopen(g_event_record, "a");
  if (out == nullptr) return 0;
  fprintf(out, "%u %lu", static_cast<unsigned>(type), static_cast<unsigned long>(id));
  for (int i = 0; i < count; ++i) fprintf(out, " [%s]", strings[i]);
  fputc('\n', out);
  fclose(out);
  return 1;
}

[[noreturn]] void crashing_main(int argc, char** argv) {
  static HXCWinSeam calls{};
  if (argc > 1 && strcmp(argv[1], "system") != 0) {
    g_major = static_cast<DWORD>(atoi(argv[1]));
    const char* dot = strchr(argv[1], '.');
    g_minor = dot != nullptr ? static_cast<DWORD>(atoi(dot + 1)) : 0;
    calls.GetVersionExA = scripted_version;
    // Kept in place until the process ends by its crash.
    new HXCWinSeamScope(calls);
  }
  const DWORD n = GetEnvironmentVariableA("QLNS_EVENTLOG_RECORD", g_event_record, sizeof g_event_record);
  if (n > 0 && n < sizeof g_event_record) HXCSetEventSink(record_event);
  Log::init("HXC", "Q-16", "tzqd");
  if (FFDC::setup_for_daemon("tzqd") != 0) exit(2);
  HXCSetCrashHandlers();
  Log::write_ffdc(SEV_INFO, __func__, __FILE__, static_cast<u32>(__LINE__), 0, HXC_MSG_CATEGORY,
                  1, "the probe is about to crash");
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  exit(3);
}

}  // namespace

int main(int argc, char** argv) { return tzqd::run_program_entry(argc, argv, crashing_main); }
