// Time and interval timers on Windows.
#include "lib/platform/HXCSystem.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

u64 system_ticks() { return GetTickCount64(); }

std::atomic<HXCTickSource> g_ticks{system_ticks};

}  // namespace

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
  t = (t - 116444736000000000ULL) / 10000;  // milliseconds since 1970
  tv->tv_sec = static_cast<long>(t / 1000);
  tv->tv_usec = static_cast<long>((t % 1000) * 1000);
  return 0;
}

// The 64-bit tick count has no 49.7-day wrap to make up for, so no state is kept.
u32 HXCGetElapsedTime(u32 resolution) {
  u64 seconds = g_ticks.load()() / 1000;
  return static_cast<u32>(static_cast<u64>(resolution) * seconds);
}

HXCTickSource HXCSetTickSource(HXCTickSource source) {
  return g_ticks.exchange(source != nullptr ? source : system_ticks);
}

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

double HXCPerfTimerVal(const hxc_perf_timer_t* timer, int in_seconds) {
  if (timer->frequency == 0) return 0.0;
  double seconds = static_cast<double>(timer->end - timer->start) /
                   static_cast<double>(timer->frequency);
  return in_seconds ? seconds : seconds * 1e6;
}

void* HXCMemAlign(size_t /*alignment*/, size_t size) { return malloc(size); }
int HXCLockMemory(const char* /*option*/, int* err) {
  if (err != nullptr) *err = 0;
  return 0;
}
int HXCUnLockMemory(int* err) {
  if (err != nullptr) *err = 0;
  return 0;
}
