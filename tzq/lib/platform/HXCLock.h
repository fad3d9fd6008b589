// Raw mutexes and conditions, and the platform lock `HXCLockStruct`: a mutex that remembers
// which thread holds it.
//
// Every failure of these calls is a fatal assertion, except a try-lock that finds the mutex
// busy and a timed wait that times out. Misusing a `HXCLockStruct` is fatal too: acquiring it
// while an owner is recorded, releasing or asserting it from a thread that does not hold it,
// de-initialising it while it is held. The mutex is not recursive; a thread never acquires a
// lock it already holds.
//
// Thread safety: any thread may call any function. `owner` is read and written only by the
// thread that holds the mutex. A condition is used with one lock; the waiter holds the lock on
// entry and on return; signal and broadcast may be called with or without it.
#pragma once

#ifdef _WIN32

// Windows: the lock is an unnamed mutex handle and the holder's numeric thread id (0 while it
// is free); a condition is a waiter count under its own critical section and two events, an
// auto-reset one that a signal sets and a manual-reset one that a broadcast sets and the last
// woken waiter resets. A condition wait returns 0 (signal), 1 (broadcast) or 258 (time-out).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include "lib/platform/HXCTypes.h"

struct HXCLockStruct {
  HANDLE mutex;
  DWORD owner;
};
typedef HXCLockStruct HXCLock;

struct HXCCond {
  int waiters;
  CRITICAL_SECTION guard;
  HANDLE events[2];  // signal (auto-reset), broadcast (manual reset)
};

constexpr int HXC_COND_SIGNALLED = 0;
constexpr int HXC_COND_BROADCAST = 1;
constexpr int HXC_COND_TIMEOUT = 258;  // WAIT_TIMEOUT

void HXCLockInit(HXCLockStruct* lockp);
void HXCLockDeinit(HXCLockStruct* lockp);
void HXCLockAcquire(HXCLockStruct* lockp);
int HXCLockTryAcquire(HXCLockStruct* lockp);
int HXCLockAssertCallerIsOwner(HXCLockStruct* lockp);  // checks nothing on Windows; 0
void HXCLockRelease(HXCLockStruct* lockp);             // the lock must have an owner
HANDLE HXCLockGetHandle(HXCLockStruct* lockp);
void HXCLockSetOwner(HXCLockStruct* lockp, DWORD owner);
void HXCMutexLock(HXCLockStruct* lockp);
void HXCMutexUnlock(HXCLockStruct* lockp);

void HXCCondCvinit(HXCCond* cond);
void HXCCondCvdestroy(HXCCond* cond);
void HXCCondCvsignal(HXCCond* cond);  // wakes one waiter, when there is one
void HXCCondCvbcast(HXCCond* cond);   // wakes every waiter there is now
// The caller holds `lockp`; -1 waits without limit; a null interval too.
int HXCCondCvwait(HXCCond* cond, HXCLockStruct* lockp, s32 mSec);
int HXCCondCvwait(HXCCond* cond, HXCLockStruct* lockp, const struct timeval* interval);

// Semaphores of at most one count. `HXCSemTryWait` gives 1237 when none is free.
constexpr int HXC_SEM_BUSY = 1237;
int HXCSemCreate(HANDLE* sem, void* unused, long initial);
int HXCSemWait(HANDLE sem);
int HXCSemTryWait(HANDLE sem);
int HXCSemPost(HANDLE sem);
int HXCSemDestroy(HANDLE sem);
#else  // Unix

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include "lib/platform/HXCTypes.h"

// The platform lock. `owner` points to a cell, allocated at each acquisition and freed at each
// release, that holds the holder's thread id; it is null exactly while the lock is free.
struct HXCLockStruct {
  pthread_mutex_t mutex;
  pthread_t* owner;
};
typedef HXCLockStruct HXCLock;
typedef pthread_cond_t HXCCond;

// Raw mutexes; `attr` may be null for default attributes.
void HXCMutexInit(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr = nullptr);
void HXCMutexDestroy(pthread_mutex_t* mutex);
void HXCMutexLock(pthread_mutex_t* mutex);
// 1 when the mutex is now locked by the caller, 0 when it was busy.
int HXCMutexTryLock(pthread_mutex_t* mutex);
void HXCMutexUnlock(pthread_mutex_t* mutex);

// Raw conditions; `attr` may be null for default attributes. The clock is the time of day.
void HXCCondCvinit(pthread_cond_t* cond, const pthread_condattr_t* attr = nullptr);
void HXCCondCvdestroy(pthread_cond_t* cond);
void HXCCondCvsignal(pthread_cond_t* cond);  // wakes one waiter
void HXCCondCvbcast(pthread_cond_t* cond);   // wakes all waiters

// The absolute deadline of a wait of `mSec` (>= 0) milliseconds begun at time of day `now`.
struct timespec HXCCondDeadline(const struct timeval& now, s32 mSec);

// Waits on `cond` with `mutex` held by the caller, for `mSec` milliseconds or, for -1,
// without limit; any other negative time-out counts as 0. 0 when woken (possibly spuriously: re-test the predicate), ETIMEDOUT when the
// deadline passed.
int HXCCondCvwait(pthread_cond_t* cond, pthread_mutex_t* mutex, s32 mSec);
// The same on a platform lock held by the caller: the lock shows no owner while the caller
// waits, so other threads may take and release it, and the caller is its owner again after.
int HXCCondCvwait(pthread_cond_t* cond, HXCLockStruct* lockp, s32 mSec);
// The same with the time-out as an interval; null waits without limit.
int HXCCondCvwait(pthread_cond_t* cond, HXCLockStruct* lockp, const struct timeval* interval);

void HXCLockInit(HXCLockStruct* lockp);
void HXCLockDeinit(HXCLockStruct* lockp);  // the lock must be free
void HXCLockAcquire(HXCLockStruct* lockp);
// 1 when the caller now holds the lock, 0 when another thread held it (nothing changes then).
int HXCLockTryAcquire(HXCLockStruct* lockp);
// Stops the process unless the calling thread holds the lock; returns 0.
int HXCLockAssertCallerIsOwner(HXCLockStruct* lockp);
void HXCLockRelease(HXCLockStruct* lockp);
#endif  // Unix

// ---- Both platforms -----------------------------------------------------------------------

// The lock's mutex alone, its owner record left as it is: for the crash path, which may not
// allocate or wait. Try returns 1 when the caller now holds the mutex, else 0.
int HXCLockTryMutexOnly(HXCLockStruct* lockp);
void HXCLockReleaseMutexOnly(HXCLockStruct* lockp);

// A namespace-scope std::mutex is constinit where the thread model's mutex initialiser is a
// constant (winpthreads' is a cast, so mingw-w64 initialises it dynamically, first of all
// in its unit).
#ifdef _WIN32
#define HXC_CONSTINIT_MUTEX
#else
#define HXC_CONSTINIT_MUTEX constinit
#endif
