// Lock objects: the factory by kind, the null lock, the recursive thread lock, the writer-first
// reader/writer lock and the combined lock, in the build under test (threaded or single).
#include "client/utils/qlnsat_lock.h"


#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/common/at_test_support.h"
#include "client/utils/qlnsat_lock_holder.h"

using namespace std::chrono_literals;

namespace {

// An empty path, the default, reaches at_strinit as a null pointer and not as an empty text; kinds
// that need no file are built that way. Both strings are set up here, so each result has to go to
// free_args once its lock is done with.
qlnsat_lock_args_t args_of(int kind, const std::string &path = "")
{
    qlnsat_lock_args_t a{};
    a.kind = kind;
    at_strinit(&a.name, "test lock");
    at_strinit(&a.path, path.empty() ? nullptr : path.c_str());
    return a;
}

void free_args(qlnsat_lock_args_t *a)
{
    at_strfini(&a->name);
    at_strfini(&a->path);
}

// Finalises before freeing, since finalising a lock leaves its record allocated. Null is accepted
// so that the factory test can pass on a kind that was not made. The result of finalising is
// dropped; a test that cares about it calls QLNSAT_LOCK_FINI itself.
void destroy(qlnsat_lock_t *l)
{
    if (l != nullptr) {
        QLNSAT_LOCK_FINI(l);
        at_free(l);
    }
}

// The text of the newest record on this thread's error stack.
std::string last_error_text()
{
    // The newest record sits at count - 1, so an empty stack has to be caught first: it yields an
    // empty text instead of index -1.
    int n = at_err_count();
    return n > 0 ? at_err_get(n - 1)->text : "";
}


#ifdef AT_SINGLE_THREADED
// Lets a table row or an expectation depend on the build without its own #ifdef.
constexpr bool kThreaded = false;
#else
constexpr bool kThreaded = true;
#endif

// Runs each kind through lock_new and compares the outcome with what this build should make. A row
// without a method, such as the file lock, is checked for its creation alone.
TEST(QlnsatLock, FactoryMakesTheKindsOfThisBuild)
{
    at_test::TempDir dir;
    struct Row {
        const char *name;
        int kind;
        bool made;
        const qlnsat_lock_method_t *method;  // checked when made
    } rows[] = {
        {"kind 0", 0, false, nullptr},
        {"kind 3", 3, false, nullptr},
        {"kind 6", 6, false, nullptr},
        {"thread lock", 1, kThreaded, get_tlock_method()},
#ifndef AT_SINGLE_THREADED
        {"reader/writer lock", 2, true, get_trwlock_method()},
#else
        {"reader/writer lock", 2, false, nullptr},
#endif
        {"file lock", 4, true, nullptr},
        {"null lock", 5, true, get_null_lock_method()},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Cleared for each row, so that the count of 0 below speaks for this kind and not for an
        // earlier one.
        at_err_clear();
        qlnsat_lock_args_t a = args_of(r.kind, dir.file("f.lock"));
        qlnsat_lock_t *l = lock_new(&a);
        EXPECT_EQ(l != nullptr, r.made);
        if (l != nullptr && r.method != nullptr) {
            EXPECT_EQ(l->method, r.method);
        }
        if (!r.made) {
            EXPECT_EQ(at_err_count(), 0);  // a kind this build does not make is no failure
        }
        destroy(l);
        free_args(&a);
    }
    EXPECT_EQ(lock_new(nullptr), nullptr);
    // In the single-threaded build the constant is 5, the null lock's kind, because kind 1 is not
    // made there. Code that asks for the constant thus gets a lock in both builds.
    EXPECT_EQ(QLNSAT_LOCK_KIND_TLOCK, kThreaded ? 1 : 5);
}

TEST(QlnsatLock, NullLockSucceedsAtEverything)
{
    qlnsat_lock_t *l = null_lock_new();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(QLNSAT_WLOCK(l), 0);
    // A second write lock, and the tries after it, would block or report busy if the null lock
    // kept any state.
    EXPECT_EQ(QLNSAT_WLOCK(l), 0);
    EXPECT_EQ(QLNSAT_TRY_RLOCK(l), 0);
    EXPECT_EQ(QLNSAT_TRY_WLOCK(l), 0);
    EXPECT_EQ(QLNSAT_RELEASE(l), 0);
    EXPECT_EQ(QLNSAT_RLOCK(l), 0);
    EXPECT_EQ(qlnsat_lock_t_finalize(0, l), 0);
    at_free(l);
    at_err_clear();
    EXPECT_EQ(qlnsat_lock_t_initialize(0, nullptr), 0x6002);
    EXPECT_EQ(last_error_text(), "lock NULL");
}

// The record lives on the stack: initialising and finalising work in place and leave its memory to
// the caller.
TEST(QlnsatLock, ThreadLockInitialisationRefusesANullRecord)
{
    at_err_clear();
    EXPECT_EQ(qlnsat_tlock_t_initialize(0, nullptr), 0x6002);
    EXPECT_EQ(last_error_text(), "tlock NULL");
    qlnsat_tlock_t t{};
    ASSERT_EQ(qlnsat_tlock_t_initialize(0, &t), 0);
    EXPECT_EQ(t.method, get_tlock_method());
    EXPECT_EQ(qlnsat_tlock_t_finalize(0, &t), 0);
}

#ifndef AT_SINGLE_THREADED

// Runs op on another thread and returns its result.
int on_other_thread(qlnsat_lock_t *l, int (*op)(qlnsat_lock_t *))
{
    // Written by the worker and read only after join, which orders the two accesses, so a plain
    // int is enough.
    int rc = -1;
    std::thread t([&] {
        rc = op(l);
        // The error stack belongs to the thread, so what op pushed is cleared here, on the worker.
        // A test sees the returned code and the log, but not the worker's error records.
        at_err_clear();
    });
    t.join();
    return rc;
}

// Probes whether a lock is free: 0 when it could be taken, 0x6302 when another thread holds it.
// What it takes it gives back on the same thread, so the probe leaves the lock as it was. The
// holder cannot probe a thread lock itself, because a recursive mutex lets its owner in again.
int try_then_release(qlnsat_lock_t *l)
{
    int rc = QLNSAT_TRY_WLOCK(l);
    if (rc == 0)
        QLNSAT_RELEASE(l);
    return rc;
}

int release_only(qlnsat_lock_t *l)
{
    return QLNSAT_RELEASE(l);
}

// Two locks need two releases: after the first one hold is left and the other thread still gets
// 0x6302, after the second its try returns 0.
TEST(QlnsatTlock, HolderMayTakeItAgainAndReleasesAsOften)
{
    qlnsat_lock_t *l = tlock_new();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(QLNSAT_WLOCK(l), 0);
    ASSERT_EQ(QLNSAT_RLOCK(l), 0);  // reading and writing are the same mutex
    EXPECT_EQ(on_other_thread(l, try_then_release), 0x6302);
    ASSERT_EQ(QLNSAT_RELEASE(l), 0);
    EXPECT_EQ(on_other_thread(l, try_then_release), 0x6302);
    ASSERT_EQ(QLNSAT_RELEASE(l), 0);
    EXPECT_EQ(on_other_thread(l, try_then_release), 0);
    destroy(l);
}

TEST(QlnsatTlock, ReleaseByAThreadThatDoesNotHoldItIsRefused)
{
    qlnsat_lock_t *l = tlock_new();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(QLNSAT_WLOCK(l), 0);
    at_test::clear_log();
    EXPECT_EQ(on_other_thread(l, release_only), 0x6304);
    // The text is matched up to the bracket only, because the source line number that follows
    // changes with every edit of the lock's code.
    EXPECT_NE(at_test::log_text().find("Unable to release pthread mutex in qlnsat_tlock("),
              std::string::npos);
    EXPECT_EQ(on_other_thread(l, try_then_release), 0x6302);  // still held here
    EXPECT_EQ(QLNSAT_RELEASE(l), 0);
    at_err_clear();
    // An unlocked mutex has no owner, so this release gets the same code as one by a thread that
    // is not the holder.
    EXPECT_EQ(QLNSAT_RELEASE(l), 0x6304);  // not held at all
    EXPECT_EQ(last_error_text(), "Mutex not owned by caller");
    EXPECT_STREQ(at_err_get(at_err_count() - 1)->file, "qlnsat_tlock");
    EXPECT_EQ(at_err_get(at_err_count() - 1)->lib, 12);
    destroy(l);
}

TEST(QlnsatTlock, BusyTryIsLoggedAsAnError)
{
    qlnsat_lock_t *l = tlock_new();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(QLNSAT_WLOCK(l), 0);
    // Empties the log so that the size of 1 below proves the busy try wrote exactly one line.
    at_test::clear_log();
    EXPECT_EQ(on_other_thread(l, [](qlnsat_lock_t *x) { return QLNSAT_TRY_RLOCK(x); }), 0x6302);
    auto lines = at_test::log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_NE(lines[0].text.find("Unable to lock pthread mutex in qlnsat_tlock("), std::string::npos);
    QLNSAT_RELEASE(l);
    EXPECT_EQ(QLNSAT_LOCK_FINI(l), 0);
    at_free(l);
}

// A refused finalise must leave the lock usable: the release still works, and the second finalise
// then returns 0.
TEST(QlnsatTlock, FinalisingAHeldLockReportsBusy)
{
    qlnsat_tlock_t t{};
    ASSERT_EQ(qlnsat_tlock_t_initialize(0, &t), 0);
    ASSERT_EQ(QLNSAT_WLOCK(&t), 0);
    at_err_clear();
    EXPECT_EQ(qlnsat_tlock_t_finalize(0, &t), 0x6302);
    QLNSAT_RELEASE(&t);
    EXPECT_EQ(qlnsat_tlock_t_finalize(0, &t), 0);
}

using at_test::eventually;

// Both need to see a thread asleep in the lock, which only Linux's /proc shows.
#ifndef _WIN32
TEST(QlnsatTrwlock, ReaderArrivingWhileAWriterWaitsQueuesBehindIt)
{
    qlnsat_lock_t *l = trwlock_new();
    ASSERT_NE(l, nullptr);
    auto *rw = reinterpret_cast<qlnsat_trwlock_t *>(l);
    std::mutex m;
    std::vector<std::string> order;
    auto note = [&](const char *what) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(what);
    };

    ASSERT_EQ(QLNSAT_RLOCK(l), 0);  // first reader
    std::atomic<bool> writer_done{false}, reader_done{false};
    std::thread writer([&] {
        QLNSAT_WLOCK(l);
        note("writer");
        std::this_thread::sleep_for(50ms);
        QLNSAT_RELEASE(l);
        writer_done = true;
    });
    // The reader may start only once the writer is counted as waiting. If it came earlier it would
    // simply share the lock with the first reader, and the order below would prove nothing.
    ASSERT_TRUE(eventually([&] { return rw->waiting_writers == 1; }));
    std::atomic<pid_t> reader_tid{0};
    std::thread reader([&] {
        // Published before the lock call, since the main thread needs the id to see this thread
        // asleep inside it.
        reader_tid = at_test::thread_id();
        QLNSAT_RLOCK(l);
        note("second reader");
        QLNSAT_RELEASE(l);
        reader_done = true;
    });
    // Asleep in the lock: it has arrived and been made to wait.
    ASSERT_TRUE(eventually([&] { return reader_tid != 0 && at_test::blocked_in(reader_tid, "futex"); }));
    {
        std::lock_guard<std::mutex> g(m);
        EXPECT_TRUE(order.empty()) << "a reader got in while a writer waited";
    }
    // Still the first reader alone: the second one is asleep and not counted as a holder.
    EXPECT_EQ(rw->readers, 1);
    ASSERT_EQ(QLNSAT_RELEASE(l), 0);
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "second reader"}));
    EXPECT_EQ(rw->state, 0);
    EXPECT_EQ(rw->readers, 0);
    EXPECT_EQ(rw->waiting_writers, 0);
    destroy(l);
}

// The lock counts readers and does not record who they are. The second thread ends without
// releasing, its hold stays, and the main thread gives back both: readers goes from 2 to 1 with
// the writer still waiting, then to 0, which lets the writer in.
TEST(QlnsatTrwlock, ReadersShareAndAWriterWaitsForTheLast)
{
    qlnsat_lock_t *l = trwlock_new();
    ASSERT_NE(l, nullptr);
    auto *rw = reinterpret_cast<qlnsat_trwlock_t *>(l);
    ASSERT_EQ(QLNSAT_RLOCK(l), 0);
    std::thread second([&] {
        EXPECT_EQ(QLNSAT_TRY_RLOCK(l), 0);  // shares at once
    });
    second.join();
    EXPECT_EQ(rw->readers, 2);
    std::atomic<bool> wrote{false};
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
        writer_tid = at_test::thread_id();
        QLNSAT_WLOCK(l);
        wrote = true;
        QLNSAT_RELEASE(l);
    });
    ASSERT_TRUE(eventually([&] { return rw->waiting_writers == 1; }));
    QLNSAT_RELEASE(l);
    // Whatever the release woke, the writer is asleep in the lock again (or has never left it).
    ASSERT_TRUE(eventually([&] { return at_test::blocked_in(writer_tid, "futex") || wrote; }));
    // The wait above also accepts wrote, so a writer let in too early fails here at once instead
    // of running out the wait.
    EXPECT_FALSE(wrote);  // one reader still holds it
    QLNSAT_RELEASE(l);
    writer.join();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(QLNSAT_RELEASE(l), 0);  // releasing a free lock changes nothing
    EXPECT_EQ(rw->state, 0);
    destroy(l);
}

#endif  // !_WIN32

#else  // AT_SINGLE_THREADED

TEST(QlnsatTlock, SingleThreadedThreadLockDoesNothing)
{
    qlnsat_lock_t *l = tlock_new();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(QLNSAT_WLOCK(l), 0);
    EXPECT_EQ(QLNSAT_TRY_WLOCK(l), 0);
    EXPECT_EQ(QLNSAT_RELEASE(l), 0);
    EXPECT_EQ(QLNSAT_RELEASE(l), 0);
    EXPECT_EQ(QLNSAT_RELEASE(l), 0);  // no owner to check
    destroy(l);
}

#endif

TEST(AtTflock, FailedFilePartGivesTheThreadPartBack)
{
    at_test::TempDir dir;
    std::string path = dir.file("store.lock");
    // The thread part follows the build through the constant, kind 1 or kind 5; kind 4 is the file
    // lock.
    qlnsat_lock_args_t ta = args_of(QLNSAT_LOCK_KIND_TLOCK), fa = args_of(4, path);
    at_tflock_t *tf = at_tflock_new1(0, &ta, &fa);
    ASSERT_NE(tf, nullptr);
    {
        // The inner block sets the holder's lifetime: its destructor ends the child process at the
        // closing brace, which frees the file for the write lock after it.
        at_test::LockHolder holder(path, true);
        // Without this check a child that failed to lock would leave the file free, and the busy
        // result below would fail for a misleading reason.
        ASSERT_TRUE(holder.ok());
        at_err_clear();
        EXPECT_EQ(QLNSAT_TRY_WLOCK(tf), 0x6302);
#ifndef AT_SINGLE_THREADED
        // The thread part is free again: another thread can take it.
        EXPECT_EQ(on_other_thread(tf->tlock, try_then_release), 0);
#endif
    }
    // With the other process gone both parts are taken, and released together.
    EXPECT_EQ(QLNSAT_WLOCK(tf), 0);
#ifndef AT_SINGLE_THREADED
    // The probe goes to the thread part directly, so its 0x6302 shows that this part is held along
    // with the file.
    EXPECT_EQ(on_other_thread(tf->tlock, try_then_release), 0x6302);
#endif
    EXPECT_EQ(QLNSAT_RELEASE(tf), 0);
#ifndef AT_SINGLE_THREADED
    EXPECT_EQ(on_other_thread(tf->tlock, try_then_release), 0);
#endif
    EXPECT_EQ(QLNSAT_LOCK_FINI(tf), 0);
    at_free(tf);  // the parts are chained to it
    free_args(&ta);
    free_args(&fa);
}

// Covers the ways to build the combined lock: allocated from two strings, initialised in place,
// and refused for a path or arguments it cannot use.
TEST(AtTflock, BuiltFromANameAndAPath)
{
    at_test::TempDir dir;
    at_string_t name{nullptr, 0}, path{nullptr, 0};
    at_strinit(&name, "CertStore");
    at_strinit(&path, dir.file("CertStore.lock").c_str());

    at_tflock_t *tf = at_tflock_new(0, &name, &path);
    ASSERT_NE(tf, nullptr);
    EXPECT_EQ(QLNSAT_RLOCK(tf), 0);
    EXPECT_EQ(QLNSAT_RELEASE(tf), 0);
    EXPECT_EQ(at_tflock_t_finalize(0, tf), 0);
    // The cleared pointer marks the record as finalised. The second finalise and the write lock
    // below therefore get 0x6002 instead of reaching parts that are gone.
    EXPECT_EQ(tf->tlock, nullptr);
    at_err_clear();
    EXPECT_EQ(at_tflock_t_finalize(0, tf), 0x6002);
    EXPECT_EQ(last_error_text(), "tflock or tflock->tlock or tflock->flock NULL");
    EXPECT_EQ(QLNSAT_WLOCK(tf), 0x6002);
    at_free(tf);

    // Initialised in place, so it is finalised but never passed to at_free.
    at_tflock_t embedded{};
    ASSERT_EQ(at_tflock_t_initialize(0, &embedded, &name, &path), 0);
    EXPECT_EQ(QLNSAT_WLOCK(&embedded), 0);
    EXPECT_EQ(QLNSAT_RELEASE(&embedded), 0);
    EXPECT_EQ(at_tflock_t_finalize(0, &embedded), 0);

    at_string_t bad{nullptr, 0};
    at_strinit(&bad, dir.file("no/such/dir/x.lock").c_str());
    // A path in a directory that does not exist already fails when the lock is built, not at the
    // first attempt to take it.
    EXPECT_EQ(at_tflock_new(0, &name, &bad), nullptr);
    EXPECT_EQ(at_tflock_new1(0, nullptr, nullptr), nullptr);
    at_strfini(&bad);
    at_strfini(&name);
    at_strfini(&path);
}

}  // namespace
