// Threads, cancellation, thread-specific data and the sleep on POSIX threads.
#include "lib/platform/HXCThread.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCLogHook.h"

// Wraps the POSIX thread calls with argument checks, numbered warnings and the HXC_CANCEL_
// constants in place of the platform's own. Thread attributes are built on the heap by
// HXCThreadInit, handed to HXCThreadCreate and freed by HXCThreadDeinit. A thread may also own a
// private log file: HXCThreadInitCaller opens it and stores descriptor and path under the two keys
// below, and HXCThreadDeinitCaller closes and removes it. The keys are process-wide, so a thread
// with a log file must finish HXCThreadDeinitCaller before HXCThreadDeinit deletes them.
pthread_key_t hxc_key_logfd;
pthread_key_t hxc_key_logfile;

namespace {

// Whether the two keys above exist. An uncreated key's value may be another library's key,
// so nothing reads, writes or deletes them unless this is set.
pthread_mutex_t g_keys_mutex = PTHREAD_MUTEX_INITIALIZER;
bool g_keys_created = false;

bool keys_created() {
  pthread_mutex_lock(&g_keys_mutex);
  bool created = g_keys_created;
  pthread_mutex_unlock(&g_keys_mutex);
  return created;
}

unsigned long id_number(pthread_t tid) { return static_cast<unsigned long>(tid); }

// glibc reports success when cancelling a thread that has ended but is not yet joined; its
// CPU-clock lookup still tells such a thread apart.
bool has_ended(pthread_t tid) {
  clockid_t clock;
  return pthread_getcpuclockid(tid, &clock) == ESRCH;
}

// An unknown value goes through unchanged, which leaves it to pthread_setcancelstate to judge
// instead of mapping it to one of the two valid states.
int to_pthread_state(int state) {
  return state == HXC_CANCEL_ENABLE ? PTHREAD_CANCEL_ENABLE
         : state == HXC_CANCEL_DISABLE ? PTHREAD_CANCEL_DISABLE
                                       : state;
}

int from_pthread_state(int state) {
  return state == PTHREAD_CANCEL_DISABLE ? HXC_CANCEL_DISABLE : HXC_CANCEL_ENABLE;
}

// Shared by the four public cancel-state functions. *oldstate is written only on success and in
// HXC terms, so it can be handed straight back to HXCThreadRestoreCancellation.
int set_cancel_state(int state, int* oldstate) {
  int old = PTHREAD_CANCEL_ENABLE;
  int rc = pthread_setcancelstate(to_pthread_state(state), &old);
  if (rc == 0 && oldstate != nullptr) *oldstate = from_pthread_state(old);
  return rc;
}

}  // namespace

// With no descriptors to watch, select is a plain timer and also a cancellation point. A null
// interval blocks until a signal or a cancel arrives; a signal ends either form early with -1 and
// errno EINTR, and the time left is not reported.
int HXCSleep(const struct timeval* interval) {
  if (interval == nullptr) return select(0, nullptr, nullptr, nullptr, nullptr);
  struct timeval left = *interval;  // select may change it
  return select(0, nullptr, nullptr, nullptr, &left);
}

// *attrpp is set only after every step has worked, so on failure the caller holds null, which
// pthread_create takes as default attributes.
void HXCThreadInit(pthread_attr_t** attrpp) {
  if (attrpp == nullptr) {
    HXC_LOG_WARN(17357, "Thread attributes object is NULL");
    return;
  }
  *attrpp = nullptr;
  // Plain malloc, as for every allocation of the platform layer's own records.
  pthread_attr_t* attrp = static_cast<pthread_attr_t*>(malloc(sizeof(pthread_attr_t)));
  if (attrp == nullptr) {
    HXC_LOG_WARN(17358, "Failed to allocate memory to pthread_attr_t");
    return;
  }
  if (pthread_attr_init(attrp) != 0) {
    HXC_LOG_WARN(13164, "Could not initialize thread attributes");
    free(attrp);
    return;
  }
  bool ok = true;
  if (pthread_attr_setdetachstate(attrp, PTHREAD_CREATE_JOINABLE) != 0) {
    HXC_LOG_WARN(13165, "Could not set thread attribute to PTHREAD_CREATE_JOINABLE");
    ok = false;
  } else if (pthread_attr_setscope(attrp, PTHREAD_SCOPE_SYSTEM) != 0) {
    HXC_LOG_WARN(13166, "Could not set thread attribute to SYSTEM scope");
    ok = false;
  }
  if (!ok) {
    pthread_attr_destroy(attrp);
    free(attrp);
    return;
  }
  *attrpp = attrp;
}

void HXCThreadSetStackSize(pthread_attr_t* attrp, size_t size) {
  if (attrp == nullptr) {
    HXC_LOG_WARN(17359, "pthread_attr_t structure is NULL");
    return;
  }
  // A refused size, such as one below the system minimum, leaves the earlier stack size in force.
  if (pthread_attr_setstacksize(attrp, size) != 0) {
    HXC_LOG_WARN(13167, "Could not set thread stack size");
    return;
  }
  HXC_LOG_DEBUG(DBG_THREAD, "Done setting stack size");
}

void HXCThreadDeinit(pthread_attr_t** attrpp) {
  pthread_mutex_lock(&g_keys_mutex);
  // Clearing the flag together with the keys lets a later HXCThreadInitTsdKeys create them afresh.
  // This happens even when there are no attributes to free.
  if (g_keys_created) {
    pthread_key_delete(hxc_key_logfd);
    pthread_key_delete(hxc_key_logfile);
    g_keys_created = false;
  }
  pthread_mutex_unlock(&g_keys_mutex);
  if (attrpp != nullptr && *attrpp != nullptr) {
    pthread_attr_destroy(*attrpp);
    free(*attrpp);
    *attrpp = nullptr;
  }
}

// The new thread may already be running before *tid is written, so it must not rely on that
// variable for its own id. On failure *tid stays untouched.
int HXCThreadCreate(pthread_attr_t* attrp, pthread_t* tid, HXCThreadFunc start, void* arg,
                    u32 /*flags*/) {
  pthread_t created;
  int rc = pthread_create(&created, attrp, start, arg);
  if (rc != 0) {
    HXC_LOG_WARN(13162, "Could not create thread");
    return -1;
  }
  if (tid != nullptr) *tid = created;
  return 0;
}

// Returns the pthread error code itself, unlike HXCThreadCreate with its -1. *exitval is nulled on
// failure, so no stale pointer is left to read.
int HXCThreadJoin(pthread_t tid, void** exitval) {
  void* value = nullptr;
  int rc = pthread_join(tid, &value);
  if (rc == 0) {
    if (exitval != nullptr) *exitval = value;
    return 0;
  }
  if (exitval != nullptr) *exitval = nullptr;
  const char* reason = rc == EINVAL ? "Thread is not joinable"
                       : rc == ESRCH ? "No such thread"
                                     : "Unknown error";
  HXC_LOG_WARN(13163, "Could not join thread(%lu) - %s", id_number(tid), reason);
  return rc;
}

// A thread that has already ended counts as success with a warning, because the caller's aim is
// met. It must still be joined if it is joinable.
int HXCThreadCancel(pthread_t tid) {
  int rc = has_ended(tid) ? ESRCH : pthread_cancel(tid);
  if (rc == 0) return 0;
  if (rc == ESRCH) {
    HXC_LOG_WARN(13160, "Could not find thread(%lu) for canceling", id_number(tid));
    return 0;
  }
  HXC_LOG_WARN(13161, "Attempt to cancel thread(%lu) failed. Error code(%d)", id_number(tid),
               rc);
  return -1;
}

void HXCThreadExit(void* value) { pthread_exit(value); }

pthread_t HXCThreadGetCurrent() { return pthread_self(); }

void HXCThreadTestCancel() { pthread_testcancel(); }

// Sleeps for one millisecond rather than only giving up the time slice, so polling loops do not
// spin. Through HXCSleep it is a cancellation point too.
void HXCThreadYield() {
  struct timeval one_ms = {0, 1000};
  HXCSleep(&one_ms);
}

int HXCThreadSetCancelState(int state, int* oldstate) {
  if (state != HXC_CANCEL_ENABLE && state != HXC_CANCEL_DISABLE) {
    HXC_LOG_WARN(13169, "Invalid thread cancel state(%d)", state);
    return EINVAL;
  }
  int rc = set_cancel_state(state, oldstate);
  if (rc != 0) {
    HXC_LOG_WARN(13168, "pthread_setcancelstate() failed, state(%d), errno(%d)", state, rc);
  }
  return rc;
}

// The requested type is only checked, never applied: the thread keeps the type it had, and
// *oldtype reports that. An invalid type causes a warning, but the current one is still reported.
void HXCThreadSetCancelType(int type, int* oldtype) {
  if (type != HXC_CANCEL_DEFERRED && type != HXC_CANCEL_ASYNCHRONOUS) {
    HXC_LOG_WARN(13170, "Invalid thread cancel type requested");
  }
  if (oldtype == nullptr) return;
  // There is no query call: read the type by setting it and put it back unchanged.
  int old = PTHREAD_CANCEL_DEFERRED;
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old);
  if (old != PTHREAD_CANCEL_DEFERRED) pthread_setcanceltype(old, nullptr);
  *oldtype = old == PTHREAD_CANCEL_ASYNCHRONOUS ? HXC_CANCEL_ASYNCHRONOUS : HXC_CANCEL_DEFERRED;
}

int HXCThreadEnableCancellation(int* oldstate) {
  return set_cancel_state(HXC_CANCEL_ENABLE, oldstate);
}

int HXCThreadDisableCancellation(int* oldstate) {
  return set_cancel_state(HXC_CANCEL_DISABLE, oldstate);
}

// Expects a state saved by one of the calls above; a value outside the two constants is not logged
// here, unlike in HXCThreadSetCancelState.
int HXCThreadRestoreCancellation(int state) { return set_cancel_state(state, nullptr); }

int HXCThreadCreateTsdKey(pthread_key_t* key, void (*destructor)(void*)) {
  if (key == nullptr) return -1;
  return pthread_key_create(key, destructor) == 0 ? 0 : -1;
}

int HXCThreadDeleteTsdKey(pthread_key_t key) { return pthread_key_delete(key) == 0 ? 0 : -1; }

int HXCThreadSetTsd(pthread_key_t key, const void* value) {
  if (pthread_setspecific(key, value) != 0) {
    HXC_LOG_WARN(13171, "Could not set thread-specific data");
    return -1;
  }
  return 0;
}

void* HXCThreadGetTsd(pthread_key_t key) { return pthread_getspecific(key); }

// Creates both keys or neither: if the second fails, the first is deleted again, so the flag
// stands for the pair. Repeated calls do nothing. The keys have no destructor, so a thread must
// release its values itself.
void HXCThreadInitTsdKeys() {
  pthread_mutex_lock(&g_keys_mutex);
  if (!g_keys_created) {
    if (pthread_key_create(&hxc_key_logfd, nullptr) == 0) {
      if (pthread_key_create(&hxc_key_logfile, nullptr) == 0) {
        g_keys_created = true;
      } else {
        pthread_key_delete(hxc_key_logfd);
      }
    }
  }
  pthread_mutex_unlock(&g_keys_mutex);
}

void HXCThreadInitCaller(const char* path) {
  if (path == nullptr) return;
  // The keys must exist before anything is stored under them.
  HXCThreadInitTsdKeys();
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) {
    HXC_LOG_WARN(17356, "Failed to create thread-specific logfile (%s) - error(%d)", path, errno);
    return;
  }
  HXC_LOG_DEBUG(DBG_THREAD, "Created thread-specifc logfile (%s) - fd(%d)", path, fd);
  // The thread keeps its own copy, since the path is needed again for unlink when the caller's
  // buffer may be gone. HXCThreadDeinitCaller frees it.
  char* copy = strdup(path);
  HXC_ASSERT(copy != NULL);
  HXCThreadSetTsd(hxc_key_logfile, copy);
  HXCThreadSetTsd(hxc_key_logfd, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
}

void HXCThreadDeinitCaller() {
  bool created = keys_created();
  void* fdv = created ? pthread_getspecific(hxc_key_logfd) : nullptr;
  char* pathp = created ? static_cast<char*>(pthread_getspecific(hxc_key_logfile)) : nullptr;
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(fdv));
  HXC_LOG_DEBUG(DBG_THREAD, "Thread-specific log file descriptor is (%d)", fd);
  // Descriptor 0 is stored as a null value; the path tells that one was stored.
  if (fdv != nullptr || pathp != nullptr) close(fd);
  if (pathp != nullptr) {
    HXC_LOG_DEBUG(DBG_THREAD, "Thread-specific log filename is (%s)", pathp);
    unlink(pathp);
    free(pathp);
  } else {
    HXC_LOG_DEBUG(DBG_THREAD, "Thread-specific log filename is NULL");
  }
  // Clearing the values makes a second call harmless; otherwise it would close a descriptor number
  // that may by then belong to another file and free the path twice.
  if (created) {
    pthread_setspecific(hxc_key_logfd, nullptr);
    pthread_setspecific(hxc_key_logfile, nullptr);
  }
}

// The kernel's thread id, a different number from the pthread_t that the log messages above print.
unsigned HXCGetThreadNumber() { return static_cast<unsigned>(gettid()); }

