// The platform lock, the two-event condition and the one-count semaphores on Windows.
#include "lib/platform/HXCLock.h"

#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCLogHook.h"

// Builds a lock, a condition and semaphores on Win32 kernel objects. The lock pairs a mutex with
// the holder's thread id, zero when free; the id is written while the mutex is held, so the
// assertions can catch misuse. A wait on the condition counts itself in under the guard, releases
// the lock, sleeps on two events and takes the lock back before it returns. Signal and broadcast
// read that count first and set an event only when someone waits. Init must come before any other
// call, and deinit after the last.
void HXCLockInit(HXCLockStruct* lockp) {
  HXC_LOG_DEBUG(DBG_LOCK, "Begin HXCLockInit");
  lockp->mutex = CreateMutexA(nullptr, FALSE, nullptr);
  HXC_ASSERT(lockp->mutex != nullptr);
  lockp->owner = 0;
  HXC_LOG_DEBUG(DBG_LOCK, "End HXCLockInit");
}

void HXCLockDeinit(HXCLockStruct* lockp) {
  HXC_LOG_DEBUG(DBG_LOCK, "Begin HXCLockDeinit");
  CloseHandle(lockp->mutex);
  lockp->mutex = nullptr;
  lockp->owner = 0;
  HXC_LOG_DEBUG(DBG_LOCK, "End HXCLockDeinit");
}

void HXCLockAcquire(HXCLockStruct* lockp) {
  DWORD rc = WaitForSingleObject(lockp->mutex, INFINITE);
  HXC_ASSERT(rc == WAIT_OBJECT_0);
  // The mutex lets its own holder through again, so this check is what stops a recursive acquire:
  // the owner would still be nonzero.
  HXC_ASSERT(lockp->owner == 0);
  lockp->owner = GetCurrentThreadId();
}

int HXCLockTryAcquire(HXCLockStruct* lockp) {
  DWORD rc = WaitForSingleObject(lockp->mutex, 0);
  if (rc == WAIT_TIMEOUT) return 0;
  HXC_ASSERT(rc == WAIT_OBJECT_0);
  // A mutex is recursive on Windows: a holder trying again would succeed here, which callers
  // never do (the lock is not recursive by contract).
  HXC_ASSERT(lockp->owner == 0);
  lockp->owner = GetCurrentThreadId();
  return 1;
}

int HXCLockAssertCallerIsOwner(HXCLockStruct* /*lockp*/) {
  HXC_LOG_DEBUG(DBG_LOCK, "Begin HXCLockAssertCallerIsOwner");
  HXC_LOG_DEBUG(DBG_LOCK, "End HXCLockAssertCallerIsOwner");
  return 0;
}

void HXCLockRelease(HXCLockStruct* lockp) {
  HXC_ASSERT(lockp->owner != 0);
  // Cleared while the mutex is still held: the next holder asserts a zero owner as soon as its
  // wait ends.
  lockp->owner = 0;
  BOOL ok = ReleaseMutex(lockp->mutex);
  HXC_ASSERT(ok);
}

HANDLE HXCLockGetHandle(HXCLockStruct* lockp) { return lockp->mutex; }
void HXCLockSetOwner(HXCLockStruct* lockp, DWORD owner) { lockp->owner = owner; }
void HXCMutexLock(HXCLockStruct* lockp) { HXCLockAcquire(lockp); }
void HXCMutexUnlock(HXCLockStruct* lockp) { HXCLockRelease(lockp); }

void HXCCondCvinit(HXCCond* cond) {
  cond->waiters = 0;
  InitializeCriticalSection(&cond->guard);
  // Auto-reset: one set releases one waiter. The broadcast event below is manual-reset, so it
  // stays set for all of them until ResetEvent.
  cond->events[HXC_COND_SIGNALLED] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  cond->events[HXC_COND_BROADCAST] = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HXC_ASSERT(cond->events[0] != nullptr && cond->events[1] != nullptr);
}

void HXCCondCvdestroy(HXCCond* cond) {
  CloseHandle(cond->events[0]);
  CloseHandle(cond->events[1]);
  DeleteCriticalSection(&cond->guard);
  cond->waiters = 0;
}

namespace {

bool has_waiters(HXCCond* cond) {
  EnterCriticalSection(&cond->guard);
  bool any = cond->waiters > 0;
  LeaveCriticalSection(&cond->guard);
  return any;
}

}  // namespace

// An event set with nobody waiting would wake a later waiter that came after the signal; the
// count keeps a signal from being remembered.
void HXCCondCvsignal(HXCCond* cond) {
  if (has_waiters(cond)) SetEvent(cond->events[HXC_COND_SIGNALLED]);
}

void HXCCondCvbcast(HXCCond* cond) {
  if (has_waiters(cond)) SetEvent(cond->events[HXC_COND_BROADCAST]);
}

int HXCCondCvwait(HXCCond* cond, HXCLockStruct* lockp, s32 mSec) {
  EnterCriticalSection(&cond->guard);
  cond->waiters++;
  LeaveCriticalSection(&cond->guard);

  // The count goes up before the lock is let go, so a thread that takes the lock next and signals
  // finds this waiter. An event set before the wait below begins stays set, and the wait then
  // returns at once.
  HXCLockRelease(lockp);
  DWORD rc = WaitForMultipleObjects(2, cond->events, FALSE,
                                    mSec == -1 ? INFINITE : static_cast<DWORD>(mSec));
  HXC_ASSERT(rc == WAIT_OBJECT_0 || rc == WAIT_OBJECT_0 + 1 || rc == WAIT_TIMEOUT);

  EnterCriticalSection(&cond->guard);
  cond->waiters--;
  // With three waiters woken the count goes 2, 1, 0, and the one that reaches 0 resets the event.
  bool last_of_broadcast = rc == WAIT_OBJECT_0 + HXC_COND_BROADCAST && cond->waiters == 0;
  LeaveCriticalSection(&cond->guard);
  if (last_of_broadcast) ResetEvent(cond->events[HXC_COND_BROADCAST]);

  // Taken back after a timeout too, without a limit, so the call can last longer than mSec.
  HXCLockAcquire(lockp);
  return rc == WAIT_TIMEOUT ? HXC_COND_TIMEOUT : static_cast<int>(rc - WAIT_OBJECT_0);
}

int HXCCondCvwait(HXCCond* cond, HXCLockStruct* lockp, const struct timeval* interval) {
  // {2, 500000} gives 2000 + 500 = 2500 ms. Less than a millisecond is cut to 0, which only polls;
  // null becomes -1, which waits without end.
  s32 ms = interval == nullptr
               ? -1
               : static_cast<s32>(interval->tv_sec * 1000 + interval->tv_usec / 1000);
  return HXCCondCvwait(cond, lockp, ms);
}

// The maximum is 1, so `initial` has to be 0 or 1.
int HXCSemCreate(HANDLE* sem, void* /*unused*/, long initial) {
  *sem = CreateSemaphoreA(nullptr, initial, 1, nullptr);
  return 0;
}

int HXCSemWait(HANDLE sem) {
  WaitForSingleObject(sem, INFINITE);
  return 0;
}

int HXCSemTryWait(HANDLE sem) {
  return WaitForSingleObject(sem, 0) == WAIT_TIMEOUT ? HXC_SEM_BUSY : 0;
}

int HXCSemPost(HANDLE sem) {
  ReleaseSemaphore(sem, 1, nullptr);
  return 0;
}

int HXCSemDestroy(HANDLE sem) {
  CloseHandle(sem);
  return 0;
}

// Leaves the owner at zero, so it pairs with HXCLockReleaseMutexOnly; HXCLockRelease would fail
// its owner assertion.
int HXCLockTryMutexOnly(HXCLockStruct* lockp) {
  return WaitForSingleObject(lockp->mutex, 0) == WAIT_OBJECT_0 ? 1 : 0;
}
void HXCLockReleaseMutexOnly(HXCLockStruct* lockp) { ReleaseMutex(lockp->mutex); }
