// The POSIX-thread emulation, called by its own names: statically initialised objects made once
// under a race, the answers of its table, absolute deadlines, broadcasts and once-only calls.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_test_wait.h"
#include "client/osd/Windows_NT/pthread/at_pthread.h"

namespace {

using namespace std::chrono_literals;

using at_test::eventually;

// Loads the count without the record's mutex, and atomically because the tests poll it while
// waiters change it. The condition must already be made: the static initialiser is -1 and would be
// followed as a pointer, so a caller polling a static condition tests for that first. The count
// takes in a thread that has entered the wait but not yet reached the semaphore.
int32_t waiters_of(at_pthread_cond_t cond)
{
    return __atomic_load_n(&cond->waiters, __ATOMIC_ACQUIRE);
}

// The real-time clock as a POSIX deadline `ms` from now, and whether that clock has reached it.
int64_t realtime_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A negative `ms` gives a deadline in the past. The sum is split so that tv_nsec stays below
// 1000000000, which semaphore_wait demands: with the clock at 1000.9 s, 200 ms more is
// 1001100000000 ns, which becomes 1001 s and 100000000 ns.
timespec deadline_in(int64_t ms)
{
    int64_t ns = realtime_ns() + ms * 1000000;
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

// Compares in nanoseconds, finer than the milliseconds the wait counts in. It relies on
// semaphore_wait rounding the deadline up: 100000001 ns ends at 101 ms, where rounding down would
// let a wait return before this holds.
bool reached(const timespec &t)
{
    return realtime_ns() >= static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

TEST(AtPthreadMutex, TwoThreadsRacingToAStaticMutexShareOneAndExcludeEachOther)
{
    // A mutex is resolved from its static initialiser only once, so each round needs a fresh one
    // to run the race again.
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE(round);
        at_pthread_mutex_t m = AT_PTHREAD_MUTEX_INITIALIZER;
        std::atomic<int> ready{0}, inside{0}, overlaps{0}, locked{0};
        std::atomic<bool> go{false};
        std::atomic<at_pthread_mutex_t> seen[2] = {nullptr, nullptr};
        // Each of the two threads notes in its own `seen` slot the cell it locked; two different
        // cells would mean that the mutex was made twice.
        auto body = [&](int i) {
            ready++;
            // Both threads spin here until released together, so that their first locks reach
            // mutex_resolve as close to each other as possible.
            while (!go)
                std::this_thread::yield();
            for (int k = 0; k < 20; k++) {
                if (at_pthread_mutex_lock(&m) != 0)
                    return;
                seen[i] = m;
                // The exchange answers the earlier value, so anything but 0 means the other thread
                // is between its lock and its unlock.
                if (inside.exchange(1) != 0)
                    overlaps++;
                // The first time round the holder stays a while, so that a second mutex made
                // by the other thread would let it in meanwhile.
                auto until = std::chrono::steady_clock::now() + 5ms;
                // Only the first pass lingers, and it stops once an overlap is found. As the two
                // holds exclude each other, a round takes about 10 ms and the hundred rounds about
                // a second.
                while (k == 0 && overlaps == 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                // Cleared before the unlock: afterwards the other thread might already have set
                // the mark, and this store would wipe it out.
                inside = 0;
                locked++;
                at_pthread_mutex_unlock(&m);
            }
        };
        std::thread a(body, 0), b(body, 1);
        while (ready < 2)
            std::this_thread::yield();
        go = true;
        a.join();
        b.join();
        // Two threads with 20 passes each. A smaller number means that a lock failed and its
        // thread left early.
        EXPECT_EQ(locked.load(), 40);
        EXPECT_EQ(overlaps.load(), 0) << "both threads were inside at once";
        ASSERT_NE(m, AT_PTHREAD_MUTEX_INITIALIZER);
        EXPECT_EQ(seen[0].load(), m) << "the first thread locked another mutex";
        EXPECT_EQ(seen[1].load(), m) << "the second thread locked another mutex";
        // Destroy answers 16 while an owner is recorded, so 0 also shows that the last unlock
        // cleared the owner.
        EXPECT_EQ(at_pthread_mutex_destroy(&m), 0);
        EXPECT_EQ(m, nullptr);
    }
}

// Runs fn on a thread of its own and answers what it answered.
int on_other_thread(const std::function<int()> &fn)
{
    // -1 is none of the emulation's error numbers, so it cannot pass for an answer of a mutex
    // call. The join comes before rc is read. A mutex that fn takes must be given back inside fn:
    // a thread ending with it would leave it abandoned, with its owner still recorded.
    int rc = -1;
    std::thread t([&] { rc = fn(); });
    t.join();
    return rc;
}

TEST(AtPthreadMutex, RecursiveMutexIsTakenAgainByItsHolderAndHeldAgainstAnotherThread)
{
    at_pthread_mutexattr_t attr;
    at_pthread_mutex_t m = nullptr;
    ASSERT_EQ(at_pthread_mutexattr_init(&attr), 0);
    // 7 is neither of the two types. The refusal comes before the type is stored, so the
    // attributes stay usable for the next call.
    EXPECT_EQ(at_pthread_mutexattr_settype(&attr, 7), 22);
    ASSERT_EQ(at_pthread_mutexattr_settype(&attr, AT_PTHREAD_MUTEX_RECURSIVE), 0);
    ASSERT_EQ(at_pthread_mutex_init(&m, &attr), 0);
    // The mutex copied the type into its cell when it was made, so it no longer needs the
    // attributes.
    ASSERT_EQ(at_pthread_mutexattr_destroy(&attr), 0);

    // These three takes bring the depth to 1, 2 and 3, and each needs an unlock of its own.
    ASSERT_EQ(at_pthread_mutex_lock(&m), 0);
    ASSERT_EQ(at_pthread_mutex_trylock(&m), 0);  // the holder comes in again
    ASSERT_EQ(at_pthread_mutex_lock(&m), 0);
    // For a recursive mutex the try skips the owner test and goes to the Win32 wait with 0 ms,
    // which times out for a thread that is not the holder.
    EXPECT_EQ(on_other_thread([&] { return at_pthread_mutex_trylock(&m); }), 16);
    // Unlock compares the owner before it touches the depth, so the refused call leaves the depth
    // at 3.
    EXPECT_EQ(on_other_thread([&] { return at_pthread_mutex_unlock(&m); }), 1)
        << "another thread released the holder's mutex";
    EXPECT_EQ(at_pthread_mutex_destroy(&m), 16) << "a held mutex was destroyed";
    // Depth 3 goes to 2 and then to 1. The owner is cleared only at 0, so the mutex is still held
    // after these two.
    ASSERT_EQ(at_pthread_mutex_unlock(&m), 0);
    ASSERT_EQ(at_pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(on_other_thread([&] { return at_pthread_mutex_trylock(&m); }), 16)
        << "released as often as taken less one, it is still held";
    ASSERT_EQ(at_pthread_mutex_unlock(&m), 0);
    // The owner is 0 by now and matches no caller, so a recursive mutex answers 1 even to its last
    // holder.
    EXPECT_EQ(at_pthread_mutex_unlock(&m), 1) << "released more often than taken";

    // Free now: another thread takes it at once, and while that one holds it, so does no-one
    // else, this thread included.
    std::atomic<int> state{0};  // 1 taken by the other thread, 2 told to give it back
    std::thread holder([&] {
        // If the try fails, state stays 0 and the check after the thread's start reports it.
        if (at_pthread_mutex_trylock(&m) != 0)
            return;
        state = 1;
        while (state != 2)
            std::this_thread::yield();
        at_pthread_mutex_unlock(&m);
        state = 3;
    });
    ASSERT_TRUE(eventually([&] { return state.load() != 0; }));
    EXPECT_EQ(state.load(), 1) << "the free mutex could not be taken by another thread";
    EXPECT_EQ(at_pthread_mutex_trylock(&m), 16);
    state = 2;
    // The other thread unlocks before it stores 3 and ends, so after the join the mutex is free
    // for the try below.
    holder.join();
    EXPECT_EQ(state.load(), 3);
    EXPECT_EQ(at_pthread_mutex_trylock(&m), 0);
    EXPECT_EQ(at_pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(at_pthread_mutex_destroy(&m), 0);
    EXPECT_EQ(m, nullptr);
}

TEST(AtPthreadMutex, NormalMutexRefusesTheTryOfItsHolder)
{
    at_pthread_mutexattr_t attr;
    at_pthread_mutex_t made = nullptr, stat = AT_PTHREAD_MUTEX_INITIALIZER;
    ASSERT_EQ(at_pthread_mutexattr_init(&attr), 0);
    ASSERT_EQ(at_pthread_mutexattr_settype(&attr, AT_PTHREAD_MUTEX_NORMAL), 0);
    ASSERT_EQ(at_pthread_mutex_init(&made, &attr), 0);
    // The static mutex gets the default type, which is normal, so both ways of making one must
    // give the same answers.
    for (at_pthread_mutex_t *m : {&made, &stat}) {
        ASSERT_EQ(at_pthread_mutex_trylock(m), 0);  // a static one is made by its first try
        // The owner test refuses this before any wait; the Win32 mutex itself would let its holder
        // in again.
        EXPECT_EQ(at_pthread_mutex_trylock(m), 16);
        EXPECT_EQ(on_other_thread([&] { return at_pthread_mutex_trylock(m); }), 16);
        // The same misuse answers 1 for a recursive mutex; for a normal one it is 22.
        EXPECT_EQ(on_other_thread([&] { return at_pthread_mutex_unlock(m); }), 22);
        // One unlock is enough, because the refused try added nothing to the depth.
        EXPECT_EQ(at_pthread_mutex_unlock(m), 0);
        // Taken and given back on the same thread, as only the holder may unlock; 0 needs both
        // calls to succeed.
        EXPECT_EQ(on_other_thread([&] { return at_pthread_mutex_trylock(m) == 0 ? at_pthread_mutex_unlock(m) : -1; }), 0);
        EXPECT_EQ(at_pthread_mutex_destroy(m), 0);
    }
}

TEST(AtPthread, StaticObjectsNeverUsedAreDestroyedWithoutBeingMade)
{
    at_pthread_mutex_t m = AT_PTHREAD_MUTEX_INITIALIZER;
    at_pthread_cond_t c = AT_PTHREAD_COND_INITIALIZER;
    EXPECT_EQ(at_pthread_mutex_destroy(&m), 0);
    EXPECT_EQ(at_pthread_cond_destroy(&c), 0);
    // Nothing was made: both still hold the static initialiser.
    EXPECT_EQ(m, AT_PTHREAD_MUTEX_INITIALIZER);
    EXPECT_EQ(c, AT_PTHREAD_COND_INITIALIZER);
    // And a static mutex never locked has nothing to unlock.
    EXPECT_EQ(at_pthread_mutex_unlock(&m), 22);
    // Unlock reads the word without resolving it, so unlike lock and trylock it never makes a
    // mutex.
    EXPECT_EQ(m, AT_PTHREAD_MUTEX_INITIALIZER);
}

TEST(AtPthread, AnswersOfTheTable)
{
    // The braces zero the structure, which makes `ready` reliably 0; left without them it would
    // hold an arbitrary value.
    at_pthread_mutexattr_t mattr{};  // never initialised
    // The rows pass the address of this null handle. What at_pthread_cond_init refuses is the
    // non-null attribute pointer, whatever it points to.
    at_pthread_condattr_t cattr = nullptr;
    at_pthread_mutex_t m = nullptr, null_mutex = nullptr;
    at_pthread_cond_t c = nullptr, null_cond = nullptr;
    at_pthread_once_t once = AT_PTHREAD_ONCE_INIT;
    // The answers are written as plain numbers rather than the AT_PTHREAD_ names, so a changed
    // value in the header fails here.
    struct Row {
        const char *name;
        std::function<int()> call;
        int answer;
    } rows[] = {
        {"mutex init, attributes not initialised", [&] { return at_pthread_mutex_init(&m, &mattr); }, 22},
        {"mutex init, null mutex", [] { return at_pthread_mutex_init(nullptr, nullptr); }, 22},
        {"mutex lock, null", [] { return at_pthread_mutex_lock(nullptr); }, 22},
        {"mutex lock, invalid mutex", [&] { return at_pthread_mutex_lock(&null_mutex); }, 22},
        {"mutex unlock, null", [] { return at_pthread_mutex_unlock(nullptr); }, 22},
        {"mutex unlock, invalid mutex", [&] { return at_pthread_mutex_unlock(&null_mutex); }, 22},
        {"mutex destroy, null", [] { return at_pthread_mutex_destroy(nullptr); }, 22},
        {"mutex destroy, invalid mutex", [&] { return at_pthread_mutex_destroy(&null_mutex); }, 22},
        {"cond init, attributes given", [&] { return at_pthread_cond_init(&c, &cattr); }, 22},
        {"cond init, null", [] { return at_pthread_cond_init(nullptr, nullptr); }, 22},
        {"cond wait, null", [&] { return at_pthread_cond_wait(nullptr, &m); }, 22},
        {"cond wait, invalid cond", [&] { return at_pthread_cond_wait(&null_cond, &m); }, 22},
        {"cond signal, null", [] { return at_pthread_cond_signal(nullptr); }, 22},
        {"cond broadcast, null", [] { return at_pthread_cond_broadcast(nullptr); }, 22},
        {"cond destroy, null", [] { return at_pthread_cond_destroy(nullptr); }, 22},
        {"cond destroy, invalid cond", [&] { return at_pthread_cond_destroy(&null_cond); }, 22},
        {"once, null record", [] { return at_pthread_once(nullptr, [] {}); }, 22},
        {"once, null routine", [&] { return at_pthread_once(&once, nullptr); }, 22},
        {"attr init", [] { return at_pthread_attr_init(nullptr); }, 0},
        {"attr destroy", [] { return at_pthread_attr_destroy(nullptr); }, 0},
        {"detach", [] { return at_pthread_detach(0); }, 0},
        {"mutexattr init, null", [] { return at_pthread_mutexattr_init(nullptr); }, 22},
        {"mutexattr destroy, never initialised", [&] { return at_pthread_mutexattr_destroy(&mattr); }, 22},
        {"mutexattr settype, never initialised",
         [&] { return at_pthread_mutexattr_settype(&mattr, AT_PTHREAD_MUTEX_RECURSIVE); }, 22},
        {"mutex trylock, null", [] { return at_pthread_mutex_trylock(nullptr); }, 22},
        {"mutex trylock, invalid mutex", [&] { return at_pthread_mutex_trylock(&null_mutex); }, 22},
        {"atfork", [] { return at_pthread_atfork(nullptr, nullptr, nullptr); }, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.call(), r.answer) << r.name;
    // The init checks its arguments before it writes to the mutex, so the null from the
    // declaration is still there.
    EXPECT_EQ(m, nullptr) << "a refused init leaves no mutex";
    EXPECT_EQ(c, nullptr) << "a refused init leaves no condition";

    // A wait whose mutex is not usable gives it back and answers 22.
    at_pthread_cond_t sc = AT_PTHREAD_COND_INITIALIZER;
    at_pthread_mutex_t never = AT_PTHREAD_MUTEX_INITIALIZER;
    // The wait makes the condition and takes its record's mutex, then fails to unlock `never`. The
    // waiter count is raised only after that unlock succeeds, so it stays 0.
    EXPECT_EQ(at_pthread_cond_wait(&sc, &never), 22);
    EXPECT_EQ(at_pthread_cond_wait(&sc, &null_mutex), 22);
    EXPECT_EQ(waiters_of(sc), 0);
    EXPECT_EQ(at_pthread_cond_destroy(&sc), 0);

    // Signals and broadcasts without waiters leave nothing that a later wait would take.
    at_pthread_mutex_t lock = AT_PTHREAD_MUTEX_INITIALIZER;
    at_pthread_cond_t quiet = AT_PTHREAD_COND_INITIALIZER;
    // The call makes the record but releases the semaphore only when there are waiters. A unit
    // left behind would end the timed wait below at once with 0 instead of 60.
    EXPECT_EQ(at_pthread_cond_signal(&quiet), 0);
    EXPECT_EQ(at_pthread_cond_broadcast(&quiet), 0);
    EXPECT_EQ(quiet->broadcast, 0);
    ASSERT_EQ(at_pthread_mutex_lock(&lock), 0);
    timespec soon = deadline_in(200);
    EXPECT_EQ(at_pthread_cond_timedwait(&quiet, &lock, &soon), 60);
    EXPECT_TRUE(reached(soon));
    EXPECT_EQ(at_pthread_mutex_unlock(&lock), 0) << "the timed-out wait did not lock again";
    EXPECT_EQ(at_pthread_cond_destroy(&quiet), 0);
    EXPECT_EQ(at_pthread_mutex_destroy(&lock), 0);
}

TEST(AtPthreadCond, TimedWaitRunsToItsAbsoluteDeadlineAndAnswers60)
{
    at_pthread_mutex_t m = AT_PTHREAD_MUTEX_INITIALIZER;
    at_pthread_cond_t c = AT_PTHREAD_COND_INITIALIZER;
    ASSERT_EQ(at_pthread_mutex_lock(&m), 0);
    // Measured on the steady clock, so that a change of the real-time clock does not distort the
    // length of the wait.
    auto start = std::chrono::steady_clock::now();
    timespec deadline = deadline_in(2500);
    EXPECT_EQ(at_pthread_cond_timedwait(&c, &m, &deadline), 60);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(reached(deadline)) << "returned before its deadline";
    EXPECT_LT(took, 30s) << "waited far past its deadline";
    // A deadline already passed does not wait.
    timespec past = deadline_in(-1000);
    // The time left is negative and becomes 0, so the semaphore is polled once and the wait
    // answers 60.
    EXPECT_EQ(at_pthread_cond_timedwait(&c, &m, &past), 60);
    timespec bad = deadline_in(100);
    // One more than the largest valid value. semaphore_wait refuses it before sleeping, but by
    // then the caller is counted as a waiter and has given up m, so the wait must still undo both.
    bad.tv_nsec = 1000000000;
    EXPECT_EQ(at_pthread_cond_timedwait(&c, &m, &bad), 22);
    EXPECT_EQ(waiters_of(c), 0);
    // An answer of 0 shows that m was locked again after each of the three waits, the refused one
    // included.
    EXPECT_EQ(at_pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(at_pthread_cond_destroy(&c), 0);
    EXPECT_EQ(at_pthread_mutex_destroy(&m), 0);
}

TEST(AtPthreadCond, SignalWakesOneWaiter)
{
    at_pthread_mutex_t m = AT_PTHREAD_MUTEX_INITIALIZER;
    at_pthread_cond_t c = AT_PTHREAD_COND_INITIALIZER;
    int tickets = 0;
    std::atomic<int> done{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; i++)
        waiters.emplace_back([&] {
            at_pthread_mutex_lock(&m);
            // The predicate is checked again after each wait, because a wait may return without a
            // signal and the other waiter may have used the ticket.
            while (tickets == 0)
                at_pthread_cond_wait(&c, &m);
            tickets--;
            done++;
            at_pthread_mutex_unlock(&m);
        });
    // The first test must come first: until a waiter has made the condition, c is -1 and
    // waiters_of may not follow it. Once both are counted, a signal cannot be lost, as its unit
    // stays in the semaphore even if the waiter is not asleep yet.
    ASSERT_TRUE(eventually([&] { return c != AT_PTHREAD_COND_INITIALIZER && waiters_of(c) == 2; }));
    at_pthread_mutex_lock(&m);
    tickets = 1;
    EXPECT_EQ(at_pthread_cond_signal(&c), 0);
    at_pthread_mutex_unlock(&m);
    ASSERT_TRUE(eventually([&] { return done == 1; }));
    // A woken waiter leaves the count before it locks m again and raises `done`. The count goes
    // from 2 to 1 and stays there while the other sleeps.
    ASSERT_TRUE(eventually([&] { return waiters_of(c) == 1; })) << "one waiter sleeps on";
    at_pthread_mutex_lock(&m);
    tickets = 1;
    EXPECT_EQ(at_pthread_cond_signal(&c), 0);
    at_pthread_mutex_unlock(&m);
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(done.load(), 2);
    // Destroy does not look for waiters and closes the handles at once, so both threads must have
    // been joined.
    EXPECT_EQ(at_pthread_cond_destroy(&c), 0);
    EXPECT_EQ(at_pthread_mutex_destroy(&m), 0);
}

TEST(AtPthreadCond, BroadcastWakesEightWaitersAndReturnsAfterTheLastWoke)
{
    at_pthread_mutex_t m = nullptr;
    at_pthread_cond_t c = nullptr;
    ASSERT_EQ(at_pthread_mutex_init(&m, nullptr), 0);
    ASSERT_EQ(at_pthread_cond_init(&c, nullptr), 0);
    bool open = false;
    std::atomic<int> answers_nonzero{0}, woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; i++)
        waiters.emplace_back([&] {
            at_pthread_mutex_lock(&m);
            while (!open)
                if (at_pthread_cond_wait(&c, &m) != 0)
                    answers_nonzero++;
            woke++;
            at_pthread_mutex_unlock(&m);
        });
    // All eight must be counted before the broadcast, which releases as many semaphore units as
    // the count shows.
    ASSERT_TRUE(eventually([&] { return waiters_of(c) == 8; }));
    // Broadcast while holding the mutex: no waiter can return from its wait yet, so what the
    // broadcast waits for is their leaving the condition, which the record shows.
    at_pthread_mutex_lock(&m);
    open = true;
    // This can return with m held only because a waiter leaves the count before it asks for m. The
    // count falls from 8 to 0, and the last one clears the mark and sets the event that the
    // broadcast waits for. If waiters locked m first, both sides would wait for ever.
    EXPECT_EQ(at_pthread_cond_broadcast(&c), 0);
    EXPECT_EQ(waiters_of(c), 0) << "the broadcast returned before every waiter had woken";
    EXPECT_EQ(c->broadcast, 0) << "the last waiter did not clear the mark";
    EXPECT_EQ(woke.load(), 0);
    at_pthread_mutex_unlock(&m);
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(woke.load(), 8);
    EXPECT_EQ(answers_nonzero.load(), 0);
    EXPECT_EQ(at_pthread_cond_destroy(&c), 0);
    EXPECT_EQ(at_pthread_mutex_destroy(&m), 0);
}

// At namespace scope because at_pthread_once takes a plain function without an argument, so the
// routine cannot capture a test's locals.
std::atomic<int> once_runs{0}, once_arrived{0};

void once_routine()
{
    // Holds the others inside their calls until all eight are there.
    eventually([] { return once_arrived == 8; });
    std::this_thread::yield();
    // Raised last, so that a caller let through while the routine is still running would find 0.
    once_runs++;
}

TEST(AtPthreadOnce, RunsItsRoutineOnceOverEightThreads)
{
    static at_pthread_once_t once = AT_PTHREAD_ONCE_INIT;
    std::atomic<int> early{0}, bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            once_arrived++;
            // The counter starts at -1: the first caller brings it to 0 and runs the routine,
            // while the later ones get 1 to 7 and spin until `done` is set.
            if (at_pthread_once(&once, once_routine) != 0)
                bad++;
            if (once_runs != 1)
                early++;
        });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(once_runs.load(), 1);
    EXPECT_EQ(early.load(), 0) << "a caller returned before the routine had run";
    EXPECT_EQ(bad.load(), 0);
    // `done` is set, so this call returns before it touches the counter.
    EXPECT_EQ(at_pthread_once(&once, once_routine), 0);
    EXPECT_EQ(once_runs.load(), 1);
}

TEST(AtPthreadThread, CreateRunsTheRoutineOnADetachedThreadWithItsOwnId)
{
    // Lives on this test's stack, so the new thread may not touch it once the test has gone on to
    // its end.
    struct Shared {
        std::atomic<at_pthread_t> self{0};
        std::atomic<bool> ran{false};
        void *arg = nullptr;
    } shared;
    at_pthread_t id = 0;
    ASSERT_EQ(at_pthread_create(&id, nullptr,
                                [](void *p) -> void * {
                                    auto *s = static_cast<Shared *>(p);
                                    s->arg = p;
                                    s->self = at_pthread_self();
                                    // Stored last: the test waits for this flag before it reads
                                    // `arg`, which is not atomic, and the thread does not use the
                                    // structure afterwards.
                                    s->ran = true;
                                    // Does not return, so the lambda needs no return value. The
                                    // start record was already freed by thread_main before the
                                    // routine ran.
                                    at_pthread_exit(nullptr);
                                },
                                &shared),
              0);
    ASSERT_TRUE(eventually([&] { return shared.ran.load(); }));
    EXPECT_EQ(shared.arg, &shared);
    EXPECT_TRUE(at_pthread_equal(shared.self, id));
    EXPECT_FALSE(at_pthread_equal(at_pthread_self(), id));
    EXPECT_TRUE(at_pthread_equal(at_pthread_self(), GetCurrentThreadId()));
    // Detached: no handle of it is kept, and the thread ends by itself.
    HANDLE h = OpenThread(SYNCHRONIZE, FALSE, id);
    // A null handle is no failure: the thread may have ended already, leaving nothing to open by
    // its id.
    if (h != nullptr) {
        EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    // A missing routine answers -1, as every failed start does, and not 22 as elsewhere.
    EXPECT_EQ(at_pthread_create(&id, nullptr, nullptr, nullptr), -1);
}

}  // namespace
