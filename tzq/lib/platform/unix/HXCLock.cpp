// Raw mutexes and conditions and the owner-tracking platform lock on POSIX threads.
#include "lib/platform/HXCLock.h"

#include <errno.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lib/platform/HXCAssert.h"

void HXCMutexInit(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) {
  int rc = pthread_mutex_init(mutex, attr);
  HXC_ASSERT(rc == 0);
}

void HXCMutexDestroy(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_destroy(mutex);
  HXC_ASSERT(rc == 0);
}

void HXCMutexLock(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_lock(mutex);
  HXC_ASSERT(rc == 0);
}

int HXCMutexTryLock(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_trylock(mutex);
  if (rc == EBUSY) return 0;
  HXC_ASSERT(rc == 0);
  return 1;
}

void HXCMutexUnlock(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_unlock(mutex);
  HXC_ASSERT(rc == 0);
}

void HXCCondCvinit(pthread_cond_t* cond, const pthread_condattr_t* attr) {
  int rc = pthread_cond_init(cond, attr);
  HXC_ASSERT(rc == 0);
}

void HXCCondCvdestroy(pthread_cond_t* cond) {
  int rc = pthread_cond_destroy(cond);
  HXC_ASSERT(rc == 0);
}

void HXCCondCvsignal(pthread_cond_t* cond) {
  int rc = pthread_cond_signal(cond);
  HXC_ASSERT(rc == 0);
}

void HXCCondCvbcast(pthread_cond_t* cond) {
  int rc = pthread_cond_broadcast(cond);
  HXC_ASSERT(rc == 0);
}

struct timespec HXCCondDeadline(const struct timeval& now, s32 mSec) {
  struct timespec deadline;
  deadline.tv_sec = now.tv_sec + mSec / 1000;
  long nsec = static_cast<long>(now.tv_usec) * 1000L + static_cast<long>(mSec % 1000) * 1000000L;
  if (nsec > 999999999L) {
    deadline.tv_sec += nsec / 1000000000L;
    nsec %= 1000000000L;
  }
  deadline.tv_nsec = nsec;
  return deadline;
}

int HXCCondCvwait(pthread_cond_t* cond, pthread_mutex_t* mutex, s32 mSec) {
  int rc;
  // Only -1 means "no limit"; any other negative time-out is a deadline already passed.
  if (mSec < -1) mSec = 0;
  if (mSec == -1) {
    rc = pthread_cond_wait(cond, mutex);
  } else {
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct timespec deadline = HXCCondDeadline(now, mSec);
    rc = pthread_cond_timedwait(cond, mutex, &deadline);
    if (rc == ETIMEDOUT) return rc;
  }
  HXC_ASSERT(rc == 0);
  return 0;
}

int HXCCondCvwait(pthread_cond_t* cond, HXCLockStruct* lockp, s32 mSec) {
  // Other threads take and release the lock while we wait; they must find it free.
  pthread_t* saved = lockp->owner;
  lockp->owner = nullptr;
  int rc = HXCCondCvwait(cond, &lockp->mutex, mSec);
  lockp->owner = saved;
  return rc;
}

int HXCCondCvwait(pthread_cond_t* cond, HXCLockStruct* lockp, const struct timeval* interval) {
  s32 mSec = -1;
  if (interval != nullptr) {
    // Intervals beyond the range of the millisecond count end early rather than wrap into a
    // negative (invalid) time-out; a wait may end early anyway, callers re-test.
    int64_t ms = static_cast<int64_t>(interval->tv_sec) * 1000 + interval->tv_usec / 1000;
    if (ms < 0) ms = 0;
    if (ms > INT32_MAX) ms = INT32_MAX;
    mSec = static_cast<s32>(ms);
  }
  return HXCCondCvwait(cond, lockp, mSec);
}

namespace {

void record_owner(HXCLockStruct* lockp) {
  // Plain malloc: the platform lock is used by the typed allocator's own users and must not
  // depend on it.
  pthread_t* cell = static_cast<pthread_t*>(malloc(sizeof(pthread_t)));
  HXC_ASSERT(cell != NULL);
  *cell = pthread_self();
  lockp->owner = cell;
}

}  // namespace

void HXCLockInit(HXCLockStruct* lockp) {
  HXCMutexInit(&lockp->mutex, nullptr);
  lockp->owner = nullptr;
}

void HXCLockDeinit(HXCLockStruct* lockp) {
  HXC_ASSERT(lockp->owner == NULL);
  HXCMutexDestroy(&lockp->mutex);
}

void HXCLockAcquire(HXCLockStruct* lockp) {
  HXCMutexLock(&lockp->mutex);
  HXC_ASSERT(lockp->owner == NULL);
  record_owner(lockp);
}

int HXCLockTryAcquire(HXCLockStruct* lockp) {
  if (HXCMutexTryLock(&lockp->mutex) == 0) return 0;
  HXC_ASSERT(lockp->owner == NULL);
  record_owner(lockp);
  return 1;
}

int HXCLockAssertCallerIsOwner(HXCLockStruct* lockp) {
  HXC_ASSERT(lockp->owner != NULL);
  HXC_ASSERT(pthread_equal(*lockp->owner, pthread_self()));
  return 0;
}

void HXCLockRelease(HXCLockStruct* lockp) {
  HXCLockAssertCallerIsOwner(lockp);
  free(lockp->owner);
  lockp->owner = nullptr;
  HXCMutexUnlock(&lockp->mutex);
}

int HXCLockTryMutexOnly(HXCLockStruct* lockp) { return pthread_mutex_trylock(&lockp->mutex) == 0 ? 1 : 0; }
void HXCLockReleaseMutexOnly(HXCLockStruct* lockp) { pthread_mutex_unlock(&lockp->mutex); }
