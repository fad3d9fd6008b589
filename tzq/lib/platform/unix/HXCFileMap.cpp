// Read-only file views over mmap, and the SIGBUS guard of walks over them.
#include "lib/platform/HXCFileMap.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

namespace {

// A file cut under a mapping faults (SIGBUS) on the pages past its new end. The walk over the
// mapping runs under a jump point of its thread; a fault anywhere else goes to the action that
// was there before.
thread_local HXCCutJump* t_cut_guard = nullptr;
struct sigaction previous_bus_action;

void on_bus(int sig, siginfo_t*, void*) {
  if (HXCCutJump* guard = t_cut_guard) {
    t_cut_guard = nullptr;
    siglongjmp(*guard, 1);
  }
  // Not ours: the old action takes the fault when the instruction runs again.
  sigaction(sig, &previous_bus_action, nullptr);
}

}  // namespace

size_t HXCMapGranularity() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

const unsigned char* HXCMapFile(int fd, u64 offset, size_t* len, bool populate) {
  void* p = mmap(nullptr, *len, PROT_READ, MAP_SHARED | (populate ? MAP_POPULATE : 0), fd,
                 static_cast<off_t>(offset));
  return p == MAP_FAILED ? nullptr : static_cast<const unsigned char*>(p);
}

void HXCUnmapFile(const unsigned char* view, size_t len) {
  if (view != nullptr) munmap(const_cast<unsigned char*>(view), len);
}

void HXCMapWillNeed(const unsigned char* view, size_t len) {
  madvise(const_cast<unsigned char*>(view), len, MADV_POPULATE_READ);
}

void HXCMapDrop(const unsigned char* view, size_t len) {
  madvise(const_cast<unsigned char*>(view), len, MADV_DONTNEED);
}

void HXCCutGuardInstall() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa = {};
    sa.sa_sigaction = on_bus;
    // Left with a jump, without restoring a mask: the signal must not stay blocked.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGBUS, &sa, &previous_bus_action);
  });
}

void HXCCutGuardArm(HXCCutJump* jump) { t_cut_guard = jump; }
void HXCCutGuardLeave() { t_cut_guard = nullptr; }
