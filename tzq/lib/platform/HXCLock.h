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
