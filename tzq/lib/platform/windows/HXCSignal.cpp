// Signal dispositions and the crash callbacks on Windows. The runtime's signals have no masks
// and no alternate stacks; the crash path is the same: the handler restores the default
// action, runs the callbacks and raises the signal again.
#include "lib/platform/HXCSignal.h"

#include <atomic>
#include <csignal>

namespace {

std::atomic<HXCCrashCallback> g_callbacks[HXC_MAX_CRASH_CALLBACKS];

void run_crash_path(int sig) {
  std::signal(sig, SIG_DFL);
  for (auto& slot : g_callbacks) {
    if (HXCCrashCallback cb = slot.load()) cb(sig);
  }
  std::raise(sig);
}

}  // namespace

int HXCSigset(int sig, void (*handler)(int)) { return std::signal(sig, handler) == SIG_ERR ? -1 : 0; }
int HXCSigsetDfl(int sig) { return std::signal(sig, SIG_DFL) == SIG_ERR ? -1 : 0; }
int HXCSigignore(int sig) { return std::signal(sig, SIG_IGN) == SIG_ERR ? -1 : 0; }
int HXCSighold(int) { return 0; }
int HXCSigrelse(int) { return 0; }
int HXCSignalStackInit() { return 0; }

void HXCSegvHandler(int sig) { run_crash_path(sig); }
void HXCAbrtHandler(int sig) { run_crash_path(sig); }
// The runtime raises no SIGBUS: a misaligned or paging fault arrives as SIGSEGV.
void HXCBusHandler(int sig) { run_crash_path(sig); }

// An access violation is the program entry's crash guard's: a runtime SIGSEGV handler would
// take it from the runtime's exception filter when the guard is switched off, and the process
// would end with the runtime's code instead of the exception's.
int HXCSetCrashHandlers() { return HXCSigset(SIGABRT, HXCAbrtHandler) != 0 ? -1 : 0; }

int HXCSetDaemonDispositions() { return 0; }

int HXCAddCrashCallback(HXCCrashCallback cb) {
  for (auto& slot : g_callbacks) {
    HXCCrashCallback expected = nullptr;
    if (slot.compare_exchange_strong(expected, cb)) return 0;
  }
  return -1;
}

void HXCRemoveCrashCallback(HXCCrashCallback cb) {
  for (auto& slot : g_callbacks) {
    HXCCrashCallback expected = cb;
    slot.compare_exchange_strong(expected, nullptr);
  }
}
