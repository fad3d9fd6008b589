// Locks, the two-event condition, semaphores and threads on Windows.
#include "lib/platform/HXCLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCThread.h"
#include "lib/platform/unix/CapturingLogSink.h"

namespace {

// Exercises the lock, condition, semaphore, thread, sleep and assertion calls against the real
// system, with worker threads where a second party is needed. Fixture owns one lock and one
// condition; workers reach it through a WaitArgs, which also carries their result back. Tests that
// wake a worker first poll the waiter count, because a signal sent too early is dropped. Each
// worker is joined before its results are read and before the Fixture goes away.
struct Fixture {
  HXCLockStruct lock;
  HXCCond cond;
  Fixture() {
    HXCLockInit(&lock);
    HXCCondCvinit(&cond);
  }
  ~Fixture() {
    HXCCondCvdestroy(&cond);
    HXCLockDeinit(&lock);
  }
  int waiters() {
    // Workers change the count under this same guard, so it is read under it as well.
    EnterCriticalSection(&cond.guard);
    int n = cond.waiters;
    LeaveCriticalSection(&cond.guard);
    return n;
  }
  // Polls until `n` threads wait on the condition (deadline 30 s).
  bool await_waiters(int n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waiters() != n) {
      if (std::chrono::steady_clock::now() > end) return false;
      Sleep(1);
    }
    return true;
  }
};

TEST(HXCCondCvwait, TimedWaitGives258AfterTheTime) {
  Fixture f;
  HXCLockAcquire(&f.lock);
  auto start = std::chrono::steady_clock::now();
  // Nobody signals, so only the 500 ms limit can end this wait.
  EXPECT_EQ(HXCCondCvwait(&f.cond, &f.lock, 500), HXC_COND_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // The waiter holds the lock again and is its recorded owner.
  EXPECT_EQ(f.lock.owner, GetCurrentThreadId());
  EXPECT_EQ(f.waiters(), 0);
  HXCLockRelease(&f.lock);
}

struct WaitArgs {
  Fixture* f;
  // -1 is none of the values a wait or a try returns, so a worker that never stored its result
  // shows up.
  std::atomic<int> result{-1};
};

void* wait_forever(void* p) {
  auto* a = static_cast<WaitArgs*>(p);
  HXCLockAcquire(&a->f->lock);
  // The null interval becomes -1 in the timeval overload, so only a signal or broadcast ends this
  // wait.
  a->result = HXCCondCvwait(&a->f->cond, &a->f->lock, static_cast<const struct timeval*>(nullptr));
  HXCLockRelease(&a->f->lock);
  return nullptr;
}

// A broadcast wakes everyone waiting with 1 and is reset by the last of them, so the next
// wait blocks again.
TEST(HXCCondCvbcast, WakesEveryWaiterOnceAndIsResetByTheLast) {
  Fixture f;
  // Sized once and never grown: the threads keep pointers to the elements, and the atomic member
  // makes them impossible to copy or move.
  std::vector<WaitArgs> args(3);
  std::vector<HXCThreadId> ids(3);
  for (int i = 0; i < 3; ++i) {
    args[i].f = &f;
    ASSERT_EQ(HXCThreadCreate(nullptr, &ids[i], wait_forever, &args[i]), 0);
  }
  // A broadcast before all three are counted could miss some of them, and their joins would then
  // hang.
  ASSERT_TRUE(f.await_waiters(3));
  HXCCondCvbcast(&f.cond);
  for (HXCThreadId id : ids) EXPECT_EQ(HXCThreadJoin(id, nullptr), 0);
  for (const WaitArgs& a : args) EXPECT_EQ(a.result.load(), HXC_COND_BROADCAST);
  // A zero wait only looks at the event: a timeout means that it is not set, and a manual-reset
  // event is not changed by looking.
  EXPECT_EQ(WaitForSingleObject(f.cond.events[HXC_COND_BROADCAST], 0), WAIT_TIMEOUT);
  HXCLockAcquire(&f.lock);
  EXPECT_EQ(HXCCondCvwait(&f.cond, &f.lock, 0), HXC_COND_TIMEOUT);
  HXCLockRelease(&f.lock);
}

TEST(HXCCondCvsignal, WakesOneWaiterWithZeroAndIsNotKeptWithoutOne) {
  Fixture f;
  HXCCondCvsignal(&f.cond);  // nobody waits: forgotten
  HXCCondCvbcast(&f.cond);
  HXCLockAcquire(&f.lock);
  // A remembered signal would give 0 here and a remembered broadcast 1; the timeout shows that
  // neither event was set.
  EXPECT_EQ(HXCCondCvwait(&f.cond, &f.lock, 0), HXC_COND_TIMEOUT);
  HXCLockRelease(&f.lock);

  WaitArgs a;
  a.f = &f;
  HXCThreadId id = 0;
  ASSERT_EQ(HXCThreadCreate(nullptr, &id, wait_forever, &a), 0);
  ASSERT_TRUE(f.await_waiters(1));
  // This thread must not hold the lock now, since the woken worker takes it again before it can
  // return and be joined.
  HXCCondCvsignal(&f.cond);
  EXPECT_EQ(HXCThreadJoin(id, nullptr), 0);
  EXPECT_EQ(a.result.load(), HXC_COND_SIGNALLED);
}

void* try_lock(void* p) {
  auto* a = static_cast<WaitArgs*>(p);
  a->result = HXCLockTryAcquire(&a->f->lock);
  // Only a successful try may be released: after a failed one the lock and its recorded owner
  // belong to another thread.
  if (a->result == 1) HXCLockRelease(&a->f->lock);
  return nullptr;
}

TEST(HXCLockTryAcquire, GivesZeroWhileAnotherThreadHoldsTheLock) {
  Fixture f;
  HXCLockAcquire(&f.lock);
  WaitArgs a;
  a.f = &f;
  HXCThreadId id = 0;
  // The try has to come from another thread, as the mutex would let its own holder in again.
  ASSERT_EQ(HXCThreadCreate(nullptr, &id, try_lock, &a), 0);
  EXPECT_EQ(HXCThreadJoin(id, nullptr), 0);
  EXPECT_EQ(a.result.load(), 0);
  // The failed try has left the holder's id in place.
  EXPECT_EQ(f.lock.owner, GetCurrentThreadId());
  HXCLockRelease(&f.lock);
  EXPECT_EQ(f.lock.owner, 0u);

  ASSERT_EQ(HXCThreadCreate(nullptr, &id, try_lock, &a), 0);
  EXPECT_EQ(HXCThreadJoin(id, nullptr), 0);
  EXPECT_EQ(a.result.load(), 1);
}

TEST(HXCLockRelease, WithoutAnOwnerIsFatal) {
  // The statement runs in a child process, so its abort does not end the test run. Init leaves the
  // owner at 0, and release stops at its first assertion, before it touches the mutex.
  EXPECT_DEATH(
      {
        HXCLockStruct lock;
        HXCLockInit(&lock);
        HXCLockRelease(&lock);
      },
      "ASSERTION FAILED: file .*HXCLock.cpp, line .*, expression \\(lockp->owner != 0\\)");
}

TEST(HXCSemTryWait, Gives1237WhenNoCountIsFree) {
  HANDLE sem = nullptr;
  ASSERT_EQ(HXCSemCreate(&sem, nullptr, 1), 0);
  // The count goes 1 to 0 here, the next try finds it busy, the post makes it 1, the wait takes it
  // back to 0, and the last try is busy again.
  EXPECT_EQ(HXCSemTryWait(sem), 0);
  EXPECT_EQ(HXCSemTryWait(sem), HXC_SEM_BUSY);
  EXPECT_EQ(HXCSemPost(sem), 0);
  EXPECT_EQ(HXCSemWait(sem), 0);
  EXPECT_EQ(HXCSemTryWait(sem), HXC_SEM_BUSY);
  EXPECT_EQ(HXCSemDestroy(sem), 0);
}

void* exit_with(void* p) {
  HXCThreadExit(p);
}

void* return_at_once(void*) { return nullptr; }

// A thread that ended before the join is still joined (its id alone would name nothing).
TEST(HXCThreadJoin, JoinsAThreadThatHasAlreadyEnded) {
  HXCThreadId id = 0;
  ASSERT_EQ(HXCThreadCreate(nullptr, &id, return_at_once, nullptr), 0);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    HANDLE h = OpenThread(SYNCHRONIZE, FALSE, id);
    if (h == nullptr) break;  // ended and gone from the system's table
    // A thread's handle becomes signalled when the thread ends, so a zero wait tells whether it
    // has, without blocking.
    bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    if (ended) break;
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    Sleep(1);
  }
  EXPECT_EQ(HXCThreadJoin(id, nullptr), 0);
}

TEST(HXCThreadCreate, StartsAJoinableThreadAndLogsItsId) {
  CapturingLogSink sink({DBG_THREAD});
  int code = 42;
  HXCThreadId id = 0;
  ASSERT_EQ(HXCThreadCreate(nullptr, &id, exit_with, &code), 0);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, HXCThreadGetCurrent());
  // Opened before the join: the open handle keeps the thread object, and with it the exit code,
  // available after the thread has ended.
  HANDLE h = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, id);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(HXCThreadJoin(id, nullptr), 0);
  DWORD exit_code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &exit_code));
  EXPECT_EQ(exit_code, 42u);
  CloseHandle(h);
  auto lines = sink.debug_texts();
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 tests for a prefix; the handle value that follows differs from run to
  // run and is not compared.
  EXPECT_EQ(lines[0].rfind("Created thread Id(" + std::to_string(id) + "), Handle(", 0), 0u)
      << lines[0];
}

TEST(HXCSleep, WaitsTheIntervalInMilliseconds) {
  struct timeval tv = {0, 300000};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HXCSleep(&tv), 0);
  // 300000 microseconds are 300 ms; the bound of 290 leaves 10 ms for the coarseness of the system
  // timer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(290));
}

TEST(HXCAssert, WritesTheReasonAndTheLineToStandardError) {
  // The pattern is matched against what the child process wrote to standard error, so the text has
  // to be out before the process ends.
  EXPECT_DEATH(HXCAssert("x > 0", "file.cpp", 12, "the reason"),
               "the reason\nASSERTION FAILED: file file.cpp, line 12, expression \\(x > 0\\)");
}

}  // namespace
