/*
 * Checks the platform's mutex, condition-variable and owner-recording lock wrappers with real
 * threads and real waits. A wait takes either a bare mutex or a lock struct, and its limit is a
 * millisecond count or an interval. The lock tests also look at the owner pointer, which is null
 * while the lock is free. Where two threads must run in a known order, they share a flag guarded
 * by the lock or an atomic, and the waiting side tests its flag again after a wake-up. Misuse runs
 * in death tests, where a child process must die of SIGSEGV and print the failed expression.
 */
#include "lib/platform/HXCLock.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

namespace {

// One case: the inputs are usec, the microseconds already gone in the current second, and msec,
// the time to add. The expected result is add_sec whole seconds past the base time plus nsec
// nanoseconds.
struct DeadlineRow {
  const char* name;
  long usec;
  s32 msec;
  long add_sec;
  long nsec;
};

TEST(HXCCondDeadline, AddsMillisecondsWithCarry) {
  const time_t S = 1700000000;
  // The nanosecond part must stay below one second, so a full second has to carry. The first row
  // adds 0.6 s and 1.5 s to get 2.1 s, which is 2 seconds and 100000000 ns. In the last row
  // INT32_MAX ms is 2147483 s and 647 ms; .999999 s more gives 1.646999 s beyond the whole
  // seconds, hence the + 1.
  const DeadlineRow rows[] = {
      {"1500 ms from .6 s carries into the seconds", 600000, 1500, 2, 100000000},
      {"zero", 0, 0, 0, 0},
      {"just below a second", 0, 999, 0, 999000000},
      {"exactly one second", 0, 1000, 1, 0},
      {"sum of exactly one second carries", 400000, 600, 1, 0},
      {"last microsecond plus 1 ms", 999999, 1, 1, 999000},
      {"an hour", 250000, 3600000, 3600, 250000000},
      {"largest count", 999999, INT32_MAX, INT32_MAX / 1000 + 1, 646999000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    timeval now{S, row.usec};
    timespec d = HXCCondDeadline(now, row.msec);
    EXPECT_EQ(d.tv_sec, S + row.add_sec);
    EXPECT_EQ(d.tv_nsec, row.nsec);
  }
}

// Owns an initialised mutex and condition for one test. The destructor runs when the test leaves
// its scope, so the mutex must be unlocked and other threads joined by then.
struct Waiter {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  Waiter() {
    HXCMutexInit(&mutex);
    HXCCondCvinit(&cond);
  }
  ~Waiter() {
    HXCCondCvdestroy(&cond);
    HXCMutexDestroy(&mutex);
  }
};

// Uses the steady clock, so a change of the wall clock during a wait cannot distort the measured
// time.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

TEST(HXCCondCvwait, RawWaitTimesOutAfterItsDeadline) {
  Waiter w;
  HXCMutexLock(&w.mutex);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HXCCondCvwait(&w.cond, &w.mutex, 60), ETIMEDOUT);
  // The bound lies 5 ms under the 60 ms asked for, which tolerates small clock differences. There
  // is no upper bound, because a busy machine may wake the thread late.
  EXPECT_GE(elapsed_ms(start), 55.0);
  HXCMutexUnlock(&w.mutex);
}

TEST(HXCCondCvwait, ZeroMillisecondsTimesOutAtOnce) {
  Waiter w;
  HXCMutexLock(&w.mutex);
  EXPECT_EQ(HXCCondCvwait(&w.cond, &w.mutex, 0), ETIMEDOUT);
  HXCMutexUnlock(&w.mutex);
}

TEST(HXCCondCvwait, RawWaitWithoutLimitReturnsZeroWhenSignalled) {
  Waiter w;
  // Written and read only under the mutex. If the thread signals before the main thread waits, the
  // flag is already set and the loop is skipped, so the lost signal does no harm.
  bool ready = false;
  std::thread t([&] {
    HXCMutexLock(&w.mutex);
    ready = true;
    HXCCondCvsignal(&w.cond);
    HXCMutexUnlock(&w.mutex);
  });
  HXCMutexLock(&w.mutex);
  // Starts at 0 so that the loop runs at all and the check also holds when no wait was needed; an
  // error code ends the loop instead of repeating it.
  int rc = 0;
  while (!ready && rc == 0) rc = HXCCondCvwait(&w.cond, &w.mutex, -1);
  EXPECT_EQ(rc, 0);
  HXCMutexUnlock(&w.mutex);
  t.join();
}

TEST(HXCCondCvwait, BroadcastWakesEveryWaiter) {
  Waiter w;
  // All three counters are guarded by the mutex. The last read of woken needs no lock because the
  // threads have been joined.
  int go = 0, waiting = 0, woken = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      HXCMutexLock(&w.mutex);
      ++waiting;
      while (!go) HXCCondCvwait(&w.cond, &w.mutex, -1);
      ++woken;
      HXCMutexUnlock(&w.mutex);
    });
  }
  for (;;) {
    HXCMutexLock(&w.mutex);
    // A thread counts itself and gives the mutex up only inside its wait. Seeing 3 under the mutex
    // therefore proves that all three threads are already waiting, and the broadcast below cannot
    // come too early.
    bool all = waiting == 3;
    if (all) go = 1;
    HXCMutexUnlock(&w.mutex);
    if (all) break;
    std::this_thread::yield();
  }
  HXCCondCvbcast(&w.cond);
  // A thread that was not woken would hang here, so the joins themselves test the broadcast.
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 3);
}

// The same pairing as Waiter, but with the lock struct that records its owner. The lock must be
// released before the destructor runs, since deinitialising a held lock stops the process.
struct LockWaiter {
  HXCLockStruct lock;
  pthread_cond_t cond;
  LockWaiter() {
    HXCLockInit(&lock);
    HXCCondCvinit(&cond);
  }
  ~LockWaiter() {
    HXCCondCvdestroy(&cond);
    HXCLockDeinit(&lock);
  }
};

// Only -1 waits without limit; any other negative time-out has passed already.
TEST(HXCCondCvwait, NegativeTimeOutsOtherThanMinusOneTimeOutAtOnce) {
  // The values lie on both sides of a whole second and at the lowest count, where splitting into
  // seconds and a remainder could go wrong. Both kinds of wait must treat them alike.
  for (s32 ms : {-2, -999, -1000, -1001, INT32_MIN}) {
    SCOPED_TRACE(ms);
    Waiter w;
    HXCMutexLock(&w.mutex);
    EXPECT_EQ(HXCCondCvwait(&w.cond, &w.mutex, ms), ETIMEDOUT);
    HXCMutexUnlock(&w.mutex);
    LockWaiter lw;
    HXCLockAcquire(&lw.lock);
    EXPECT_EQ(HXCCondCvwait(&lw.cond, &lw.lock, ms), ETIMEDOUT);
    // A timed-out wait must still hand the lock back with the caller recorded as owner.
    HXCLockAssertCallerIsOwner(&lw.lock);
    HXCLockRelease(&lw.lock);
  }
}

TEST(HXCCondCvwait, OtherThreadTakesLockDuringWaitAndWaiterOwnsItAgainAfter) {
  LockWaiter w;
  std::atomic<bool> waiting{false};
  bool done = false;
  bool other_was_owner = false;
  HXCLockAcquire(&w.lock);
  // Remembers where the owner pointer led before the wait, so that the end of the test can require
  // the same address again.
  pthread_t* cell = w.lock.owner;
  std::thread other([&] {
    while (!waiting) std::this_thread::yield();
    HXCLockAcquire(&w.lock);  // would stop the process if the waiter still showed as owner
    HXCLockAssertCallerIsOwner(&w.lock);
    // Stored in a plain bool and checked by the main thread, which reads it after regaining the
    // lock.
    other_was_owner = pthread_equal(*w.lock.owner, pthread_self()) != 0;
    done = true;
    HXCCondCvsignal(&w.cond);
    HXCLockRelease(&w.lock);
  });
  // Set while the lock is held, so the other thread can get past its acquire only when the wait
  // below releases the lock.
  waiting = true;
  int rc = 0;
  while (!done && rc == 0) rc = HXCCondCvwait(&w.cond, &w.lock, 10000);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(other_was_owner);
  EXPECT_EQ(w.lock.owner, cell);
  EXPECT_TRUE(pthread_equal(*w.lock.owner, pthread_self()));
  HXCLockAssertCallerIsOwner(&w.lock);
  HXCLockRelease(&w.lock);
  other.join();
}

TEST(HXCCondCvwait, LockWaitWithIntervalTimesOut) {
  LockWaiter w;
  HXCLockAcquire(&w.lock);
  timeval zero{0, 0};
  // An interval of zero is a poll, unlike a null interval, which waits without limit.
  EXPECT_EQ(HXCCondCvwait(&w.cond, &w.lock, &zero), ETIMEDOUT);
  timeval short_wait{0, 30000};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HXCCondCvwait(&w.cond, &w.lock, &short_wait), ETIMEDOUT);
  // The interval is 30000 microseconds, or 30 ms; 5 ms of slack is allowed.
  EXPECT_GE(elapsed_ms(start), 25.0);
  // The literal 0 is an int and picks the millisecond overload, so it times out at once instead of
  // acting as a null interval.
  EXPECT_EQ(HXCCondCvwait(&w.cond, &w.lock, 0), ETIMEDOUT);
  HXCLockAssertCallerIsOwner(&w.lock);
  HXCLockRelease(&w.lock);
}

// A null interval and one too long for the millisecond count both wait until signalled.
TEST(HXCCondCvwait, NullAndHugeIntervalsWaitUntilSignalled) {
  // 10000000000 s is 10000000000000 ms, far above the largest 32-bit count of 2147483647.
  timeval huge{10000000000L, 0};
  const timeval* intervals[] = {nullptr, &huge};
  for (const timeval* interval : intervals) {
    SCOPED_TRACE(interval == nullptr ? "null" : "huge");
    LockWaiter w;
    bool done = false;
    std::atomic<bool> waiting{false};
    std::thread t([&] {
      while (!waiting) std::this_thread::yield();
      // The waiter holds the lock until its wait gives it up, so this returns only once the
      // waiter waits.
      HXCLockAcquire(&w.lock);
      done = true;
      HXCCondCvsignal(&w.cond);
      HXCLockRelease(&w.lock);
    });
    HXCLockAcquire(&w.lock);
    // Set under the lock, so done cannot become true before the wait begins.
    waiting = true;
    int rc = 0;
    while (!done && rc == 0) rc = HXCCondCvwait(&w.cond, &w.lock, interval);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(done);
    HXCLockRelease(&w.lock);
    t.join();
  }
}

TEST(HXCLock, RecordsOwnerWhileHeldAndClearsItOnRelease) {
  HXCLockStruct lock;
  HXCLockInit(&lock);
  EXPECT_EQ(lock.owner, nullptr);
  HXCLockAcquire(&lock);
  ASSERT_NE(lock.owner, nullptr);
  EXPECT_TRUE(pthread_equal(*lock.owner, pthread_self()));
  EXPECT_EQ(HXCLockAssertCallerIsOwner(&lock), 0);
  HXCLockRelease(&lock);
  EXPECT_EQ(lock.owner, nullptr);
  EXPECT_EQ(HXCLockTryAcquire(&lock), 1);
  EXPECT_TRUE(pthread_equal(*lock.owner, pthread_self()));
  HXCLockRelease(&lock);
  HXCLockDeinit(&lock);
}

TEST(HXCLock, TryAcquireOnLockHeldElsewhereReturnsZeroAndChangesNothing) {
  HXCLockStruct lock;
  HXCLockInit(&lock);
  // Orders the two threads: 1 means the holder has the lock, 2 tells it to release.
  std::atomic<int> stage{0};
  pthread_t holder_id{};
  std::thread holder([&] {
    HXCLockAcquire(&lock);
    holder_id = pthread_self();
    // Storing the atomic after holder_id publishes that plain variable to the main thread.
    stage = 1;
    while (stage != 2) std::this_thread::yield();
    HXCLockRelease(&lock);
  });
  while (stage != 1) std::this_thread::yield();
  // Read while the holder is parked at stage 1, so the pointer cannot change between here and the
  // checks.
  pthread_t* cell = lock.owner;
  EXPECT_EQ(HXCLockTryAcquire(&lock), 0);
  EXPECT_EQ(lock.owner, cell);
  EXPECT_TRUE(pthread_equal(*lock.owner, holder_id));
  stage = 2;
  holder.join();
  EXPECT_EQ(lock.owner, nullptr);
  HXCLockDeinit(&lock);
}

TEST(HXCLock, SerialisesThreads) {
  HXCLockStruct lock;
  HXCLockInit(&lock);
  long counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 5000; ++n) {
        HXCLockAcquire(&lock);
        // Reading and writing in two steps loses counts if two threads ever overlap. Only a
        // working lock gives 4 × 5000 = 20000.
        long seen = counter;
        counter = seen + 1;
        HXCLockRelease(&lock);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 20000);
  HXCLockDeinit(&lock);
}

TEST(HXCMutex, TryLockReportsBusyMutex) {
  pthread_mutex_t m;
  HXCMutexInit(&m);
  EXPECT_EQ(HXCMutexTryLock(&m), 1);
  int other = -1;
  // Tries from a second thread, so the answer does not depend on how the mutex treats its own
  // holder. The start value of -1 shows that the call really ran.
  std::thread([&] { other = HXCMutexTryLock(&m); }).join();
  EXPECT_EQ(other, 0);
  HXCMutexUnlock(&m);
  HXCMutexDestroy(&m);
}

// Misuse stops the process through the assertion, naming this component's source.
const char* const kLockAssert =
    "ASSERTION FAILED: file .*HXCLock\\.cpp, line [0-9]+, expression ";

class HXCLockDeath : public testing::Test {
 protected:
  // The threadsafe style runs the test program anew for the child instead of only forking, which
  // matters because some of these tests start threads. It has to be set before the death
  // statement.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HXCLockDeath, DeinitOfHeldLock) {
  EXPECT_EXIT(
      {
        HXCLockStruct lock;
        HXCLockInit(&lock);
        HXCLockAcquire(&lock);
        HXCLockDeinit(&lock);
      },
      testing::KilledBySignal(SIGSEGV),
      std::string(kLockAssert) + "\\(lockp->owner == NULL\\)");
}

TEST_F(HXCLockDeath, AcquireWhileOwnerIsRecorded) {
  // With the mutex free again, the second acquire cannot simply block, so the recorded owner is
  // what stops it.
  EXPECT_EXIT(
      {
        HXCLockStruct lock;
        HXCLockInit(&lock);
        HXCLockAcquire(&lock);
        pthread_mutex_unlock(&lock.mutex);  // bypasses the release: the owner stays recorded
        HXCLockAcquire(&lock);
      },
      testing::KilledBySignal(SIGSEGV),
      std::string(kLockAssert) + "\\(lockp->owner == NULL\\)");
}

TEST_F(HXCLockDeath, ReleaseOfFreeLock) {
  EXPECT_EXIT(
      {
        HXCLockStruct lock;
        HXCLockInit(&lock);
        HXCLockRelease(&lock);
      },
      testing::KilledBySignal(SIGSEGV),
      std::string(kLockAssert) + "\\(lockp->owner != NULL\\)");
}

TEST_F(HXCLockDeath, ReleaseByAnotherThread) {
  // The lock is static so that the thread's lambda can use it without a capture.
  EXPECT_EXIT(
      {
        static HXCLockStruct lock;
        HXCLockInit(&lock);
        HXCLockAcquire(&lock);
        std::thread([] { HXCLockRelease(&lock); }).join();
      },
      testing::KilledBySignal(SIGSEGV), std::string(kLockAssert) + "\\(pthread_equal");
}

TEST_F(HXCLockDeath, AssertOwnerFromAnotherThread) {
  EXPECT_EXIT(
      {
        static HXCLockStruct lock;
        HXCLockInit(&lock);
        HXCLockAcquire(&lock);
        std::thread([] { HXCLockAssertCallerIsOwner(&lock); }).join();
      },
      testing::KilledBySignal(SIGSEGV), std::string(kLockAssert) + "\\(pthread_equal");
}

// A mutex that reports misuse (EPERM) instead of leaving it undefined.
void init_errorcheck_mutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  HXCMutexInit(m, &attr);
  // Destroying the attributes does not affect a mutex already initialised with them.
  pthread_mutexattr_destroy(&attr);
}

TEST_F(HXCLockDeath, FailingMutexCallIsFatal) {
  EXPECT_EXIT(
      {
        pthread_mutex_t m;
        init_errorcheck_mutex(&m);
        HXCMutexUnlock(&m);  // not locked
      },
      testing::KilledBySignal(SIGSEGV), std::string(kLockAssert) + "\\(rc == 0\\)");
}

TEST_F(HXCLockDeath, WaitWithoutHoldingTheMutexIsFatal) {
  // The error-checking mutex makes the wait fail with EPERM. That must be fatal, whereas a
  // time-out is an ordinary result.
  EXPECT_EXIT(
      {
        pthread_mutex_t m;
        init_errorcheck_mutex(&m);
        pthread_cond_t c;
        HXCCondCvinit(&c);
        HXCCondCvwait(&c, &m, 10);
      },
      testing::KilledBySignal(SIGSEGV), std::string(kLockAssert) + "\\(rc == 0\\)");
}

}  // namespace
