// System information, time and interval timers on Windows.
#include "lib/platform/HXCSystem.h"
#include "lib/platform/HXCRegText.h"
#include "lib/platform/HXCWinText.h"
#include "lib/platform/windows/HXCWinSeam.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// RtlGenRandom (advapi32), after windows.h as it needs its types.
#include <ntsecapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A plain function around the system call, so that its address fits HXCTickSource.
u64 system_ticks() { return GetTickCount64(); }

// Atomic, so a source can be swapped while another thread reads the clock. It never holds null:
// HXCSetTickSource puts system_ticks in its place.
std::atomic<HXCTickSource> g_ticks{system_ticks};

}  // namespace

// With a four-digit year the text has 20 characters, the trailing blank included, so it needs a
// size of 21. A smaller buffer gets a cut text, and the result is still 0.
int HXCTime(char* buf, size_t size) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  snprintf(buf, size, "%d/%02d/%02d %02d:%02d:%02d ", t.wYear, t.wMonth, t.wDay, t.wHour,
           t.wMinute, t.wSecond);
  return 0;
}

int HXCGetTimeOfDay(struct timeval* tv) {
  if (tv == nullptr) return 0;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // 100-ns units since 1601 to the Unix epoch.
  u64 t = (static_cast<u64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Dividing by 10000 drops everything below a millisecond, so tv_usec is always a multiple of
  // 1000: 1234567 ms become 1234 s and 567000 us.
  t = (t - 116444736000000000ULL) / 10000;  // milliseconds since 1970
  tv->tv_sec = static_cast<long>(t / 1000);
  tv->tv_usec = static_cast<long>((t % 1000) * 1000);
  return 0;
}

// The 64-bit tick count has no 49.7-day wrap to make up for, so no state is kept.
u32 HXCGetElapsedTime(u32 resolution) {
  // Cut to whole seconds before scaling, so the result moves in steps of resolution: 2999 ms at
  // resolution 1000 give 2000, not 2999.
  u64 seconds = g_ticks.load()() / 1000;
  // Multiplied in 64 bits and then cut to 32, so a large result wraps modulo 2^32.
  return static_cast<u32>(static_cast<u64>(resolution) * seconds);
}

// Returns the source in use until now, so a caller can put it back; null brings back the system
// clock.
HXCTickSource HXCSetTickSource(HXCTickSource source) {
  return g_ticks.exchange(source != nullptr ? source : system_ticks);
}

// Has to run before HXCPerfTimerVal can give a result, as it reads the counter's frequency. That
// is fixed while the system runs, so one call serves any number of start and end pairs.
void HXCPerfTimerInit(hxc_perf_timer_t* timer) {
  *timer = hxc_perf_timer_t{};
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  timer->frequency = f.QuadPart;
  timer->init = true;
}

void HXCPerfTimerStart(hxc_perf_timer_t* timer) {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  timer->start = c.QuadPart;
}

void HXCPerfTimerEnd(hxc_perf_timer_t* timer) {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  timer->end = c.QuadPart;
}

// A zero frequency means the timer was cleared but not set up, and dividing by it is avoided. At
// 10,000,000 ticks a second, 15,000,000 ticks give 1.5 with in_seconds and 1500000 without.
double HXCPerfTimerVal(const hxc_perf_timer_t* timer, int in_seconds) {
  if (timer->frequency == 0) return 0.0;
  double seconds = static_cast<double>(timer->end - timer->start) /
                   static_cast<double>(timer->frequency);
  return in_seconds ? seconds : seconds * 1e6;
}

// The memory comes from malloc, so it is released with free and has malloc's own alignment,
// whatever was asked for.
void* HXCMemAlign(size_t /*alignment*/, size_t size) { return malloc(size); }
// Locks nothing and reports success with error code 0.
int HXCLockMemory(const char* /*option*/, int* err) {
  if (err != nullptr) *err = 0;
  return 0;
}
int HXCUnLockMemory(int* err) {
  if (err != nullptr) *err = 0;
  return 0;
}

// ---- Both platforms -----------------------------------------------------------------------

struct tm* HXCLocalTime(const time_t* when, struct tm* out) {
  // The Microsoft runtime's localtime_s takes the result first and returns 0 on success, unlike
  // the C standard's function of the same name.
  return localtime_s(out, when) == 0 ? out : nullptr;
}

// The runtime's own locale: the system's C runtime has no per-call locale for strftime.
size_t HXCStrftimeEnvLocale(char* buf, size_t size, const char* format, const struct tm* tm) {
  return strftime(buf, size, format, tm);
}

// Fills the buffer in pieces of at most 64 KB, as the system call takes a 32-bit length: 100000
// bytes go as 65536 and 34464. On -1 the front part may already be filled, so the buffer must not
// be used.
int HXCRandomBytes(void* buf, size_t size) {
  auto* at = static_cast<unsigned char*>(buf);
  while (size > 0) {
    const ULONG n = size > 0x10000 ? 0x10000 : static_cast<ULONG>(size);
    if (!RtlGenRandom(at, n)) return -1;
    at += n;
    size -= n;
  }
  return 0;
}

// ---- System information -------------------------------------------------------------------

namespace {

constexpr const char* kComputerNameKey = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr size_t kNameBufferSize = 4096;

// Cannot fail for the caller: an unreadable, unusable or empty registry value gives "localhost". A
// longer name is cut to size.
void computer_name(char* name, size_t size) {
  char value[256];
  unsigned long type = 0;
  unsigned long len = sizeof value - 1;  // at most 255 bytes
  int err = 0;
  std::string text;
  if (HXCRegQueryHKLMValue(kComputerNameKey, "ComputerName", &type, value, &len, &err) != 0 ||
      HXCRegValueText(type, value, len, sizeof value, &text) != 0 || text.empty()) {
    snprintf(name, size, "%s", "localhost");
    return;
  }
  snprintf(name, size, "%s", text.c_str());
}

bool os_version(OSVERSIONINFOEXA* v) {
  std::memset(v, 0, sizeof *v);
  v->dwOSVersionInfoSize = sizeof *v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return HXCWinSeamCalls().GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(v)) != 0;
#pragma GCC diagnostic pop
}

}  // namespace

// size is the buffer's capacity on entry and the value's length on return. On failure type and
// size stay as they were and err gets the registry's code, so a value too large for the buffer
// does not report the size it needs.
int HXCRegQueryHKLMValue(const char* key, const char* name, unsigned long* type, void* buf,
                         unsigned long* size, int* err) {
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE, &k);
  if (rc == ERROR_SUCCESS) {
    DWORD t = 0;
    DWORD len = size != nullptr ? static_cast<DWORD>(*size) : 0;
    rc = RegQueryValueExA(k, name, nullptr, &t, static_cast<BYTE*>(buf), &len);
    // Closed before the result is looked at, so the handle is released on success and failure
    // alike.
    RegCloseKey(k);
    if (rc == ERROR_SUCCESS) {
      if (type != nullptr) *type = t;
      if (size != nullptr) *size = len;
      if (err != nullptr) *err = 0;
      return 0;
    }
  }
  if (err != nullptr) *err = static_cast<int>(rc);
  return -1;
}

// Ownership depends on buf: with null the result is a new[] buffer the caller must delete[],
// otherwise it is the caller's own buffer.
char* HXCGetSystemName(char* buf, size_t size) {
  if (buf == nullptr) {
    buf = new char[kNameBufferSize];
    size = kNameBufferSize;
  }
  if (size > 0) computer_name(buf, size);
  return buf;
}

// The order of the names is the numbering of the system's PROCESSOR_ARCHITECTURE_ constants, so
// none may be moved: 0 is INTEL, 9 is AMD64. Values past the end, such as 12 for ARM64, give "?".
const char* HXCProcessorArchitectureName(unsigned arch) {
  static const char* const kNames[] = {"INTEL", "MIPS",  "ALPHA",   "PPC",  "SHX",          "ARM",
                                       "IA64",  "ALPHA64", "MSIL", "AMD64", "IA32_ON_WIN64"};
  return arch < sizeof kNames / sizeof kNames[0] ? kNames[arch] : "?";
}

// The version part ends in its own comma, so the final format has none after it. A full line reads
// "WINNT:HOST,6.1,7601,Service Pack 1,AMD64,4"; without a service pack that field is empty but its
// comma stays.
void HXCGetSysInfo(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  char name[256];
  computer_name(name, sizeof name);
  char version[200];
  OSVERSIONINFOEXA v;
  if (os_version(&v)) {
    snprintf(version, sizeof version, "%lu.%lu,%lu,%s,", v.dwMajorVersion, v.dwMinorVersion,
             v.dwBuildNumber, v.szCSDVersion);
  } else {
    // Keeps the three version fields, so the architecture and processor count stay in the same
    // places for whoever splits the line at commas.
    snprintf(version, sizeof version, "%s", "?,?,?,");
  }
  SYSTEM_INFO si;
  // The native call reports the machine's real architecture even to a 32-bit process on 64-bit
  // Windows, where GetSystemInfo would answer INTEL.
  GetNativeSystemInfo(&si);
  snprintf(buf, size, "WINNT:%s,%s%s,%lu", name, version,
           HXCProcessorArchitectureName(si.wProcessorArchitecture), si.dwNumberOfProcessors);
}

// The short form of HXCGetSysInfo's line, with name and version only: "WINNT:HOST,6.1", or
// "WINNT:HOST,?" when the version cannot be read.
void HXCGetSystemInfo(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  char name[256];
  computer_name(name, sizeof name);
  OSVERSIONINFOEXA v;
  if (os_version(&v)) {
    snprintf(buf, size, "WINNT:%s,%lu.%lu", name, v.dwMajorVersion, v.dwMinorVersion);
  } else {
    snprintf(buf, size, "WINNT:%s,?", name);
  }
}
