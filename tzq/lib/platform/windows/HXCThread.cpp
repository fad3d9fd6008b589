// Threads on Windows: the runtime's thread starter, joins by id, and the sleep. Cancellation and
// thread-specific data have no use on this build and do nothing.
#include "lib/platform/HXCThread.h"

#include <process.h>

#include <map>
#include <mutex>

#include "lib/platform/HXCLogHook.h"

int HXCSleep(const struct timeval* interval) {
  DWORD ms = interval == nullptr
                 ? 0
                 : static_cast<DWORD>(interval->tv_sec * 1000 + interval->tv_usec / 1000);
  Sleep(ms);
  return 0;
}

void HXCThreadInit(void** /*attrpp*/) {}
void HXCThreadSetStackSize(void* /*attrp*/, size_t /*size*/) {}
void HXCThreadDeinit(void** /*attrpp*/) {}

namespace {

struct Start {
  HXCThreadFunc func;
  void* arg;
};

// The handles of started threads until they are joined. A thread opened by id alone could
// not be joined once it had ended (its id names nothing then, or by now another thread).
std::mutex g_threads_mutex;
std::map<DWORD, HANDLE> g_threads;

unsigned __stdcall run(void* p) {
  Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  start.func(start.arg);
  return 0;
}

}  // namespace

int HXCThreadCreate(void* /*attrp*/, HXCThreadId* tid, HXCThreadFunc start, void* arg,
                    u32 flags) {
  auto* s = new Start{start, arg};
  unsigned id = 0;
  uintptr_t h = _beginthreadex(nullptr, 0, run, s, flags, &id);
  if (h == 0) {
    delete s;
    HXC_LOG_WARN(13181, "_beginthreadex() failed");
    return -1;
  }
  if (tid != nullptr) *tid = id;
  {
    std::lock_guard<std::mutex> guard(g_threads_mutex);
    g_threads[id] = reinterpret_cast<HANDLE>(h);
  }
  HXC_LOG_DEBUG(DBG_THREAD, "Created thread Id(%d), Handle(%d)\n", static_cast<int>(id),
                static_cast<int>(h));
  return 0;
}

int HXCThreadJoin(HXCThreadId tid, void** /*exitval*/) {
  HANDLE h = nullptr;
  {
    std::lock_guard<std::mutex> guard(g_threads_mutex);
    auto it = g_threads.find(tid);
    if (it != g_threads.end()) {
      h = it->second;
      g_threads.erase(it);
    }
  }
  if (h == nullptr) h = OpenThread(SYNCHRONIZE, FALSE, tid);
  if (h == nullptr) return 1;
  DWORD rc = WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  return rc == WAIT_OBJECT_0 || rc == WAIT_TIMEOUT ? 0 : 1;
}

int HXCThreadCancel(HXCThreadId /*tid*/) { return 0; }

void HXCThreadExit(void* value) {
  _endthreadex(value != nullptr ? static_cast<unsigned>(*static_cast<int*>(value)) : 0u);
  for (;;) {
  }
}

HXCThreadId HXCThreadGetCurrent() { return GetCurrentThreadId(); }
void HXCThreadTestCancel() {}
void HXCThreadYield() { Sleep(1); }

int HXCThreadSetCancelState(int /*state*/, int* /*oldstate*/) { return 0; }
void HXCThreadSetCancelType(int /*type*/, int* /*oldtype*/) {}
int HXCThreadEnableCancellation(int* /*oldstate*/) { return 0; }
int HXCThreadDisableCancellation(int* /*oldstate*/) { return 0; }
int HXCThreadRestoreCancellation(int /*state*/) { return 0; }
int HXCThreadCreateTsdKey(HXCTsdKey* key, void (*/*destructor*/)(void*)) {
  if (key != nullptr) *key = 0;
  return 0;
}
int HXCThreadDeleteTsdKey(HXCTsdKey /*key*/) { return 0; }
int HXCThreadSetTsd(HXCTsdKey /*key*/, const void* /*value*/) { return 0; }
void* HXCThreadGetTsd(HXCTsdKey /*key*/) { return nullptr; }
void HXCThreadInitTsdKeys() {}
void HXCThreadInitCaller(const char* /*path*/) {}
void HXCThreadDeinitCaller() {}

unsigned HXCGetThreadNumber() { return static_cast<unsigned>(GetCurrentThreadId()); }
