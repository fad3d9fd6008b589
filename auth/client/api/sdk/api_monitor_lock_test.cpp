// The loader interface's reader/writer monitor on its own: readers share it, a writer waits for
// them, a reader that comes while a writer waits queues behind it, and broken invariants stop
// the process. These run in every tree, on Windows over the POSIX-thread emulation.
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "client/api/sdk/api_internal.h"
#include "client/common/at_test_wait.h"
#ifndef _WIN32
#include "loader_test_support.h"
#endif

namespace {

using at_test::eventually;

enum { kNoLock = 0, kReadLocked = 1, kWriteLocked = 2 };

struct Counts {
    int readers, queued_writers, lock_type;
};

Counts counts()
{
    Counts c{};
    qlnsat_api_mon_counts(&c.readers, &c.queued_writers, &c.lock_type);
    return c;
}

// The monitor's state is process-wide and set up once: on Unix a scenario runs in a child
// process of its own. The Windows test program holds these tests alone, and they leave the
// monitor as they found it.
void run_isolated(const std::function<void()> &body)
{
#ifdef _WIN32
    body();
#else
    loader_test::run_isolated(body);
#endif
}

// The assertion report of the platform, for the expression and the calling API function.
#ifdef _WIN32
#define MON_REPORT(caller, expr) caller ": " expr ", file api, line \\d+"
#else
#define MON_REPORT(caller, expr) "api:[0-9]+: " caller ": Assertion `" expr "' failed"
#endif

TEST(LoaderMonitor, ReadersShareAndAWaitingWriterHoldsBackNewReaders)
{
    run_isolated([] {
        std::atomic<bool> b_in{false}, c_in{false}, d_in{false};
        std::promise<void> b_go, c_go;
        qlnsat_api_mon_read("A");
        std::thread b([&] {
            qlnsat_api_mon_read("B");
            b_in = true;
            b_go.get_future().wait();
            qlnsat_api_mon_release("B");
        });
        ASSERT_TRUE(eventually([&] { return b_in.load(); })) << "readers do not share";
        EXPECT_EQ(counts().readers, 2);

        std::thread c([&] {
            qlnsat_api_mon_write("C");
            c_in = true;
            c_go.get_future().wait();
            qlnsat_api_mon_release("C");
        });
        ASSERT_TRUE(eventually([] { return counts().queued_writers == 1; }));
        std::thread d([&] {
            qlnsat_api_mon_read("D");
            d_in = true;
            qlnsat_api_mon_release("D");
        });
        // Both are inside their acquisitions now, held back: neither may have entered.
        ASSERT_TRUE(eventually([] { return qlnsat_api_mon_waiting_readers() == 1; }));
        EXPECT_EQ(counts().queued_writers, 1);
        EXPECT_FALSE(c_in.load()) << "the writer entered while readers held the monitor";
        EXPECT_FALSE(d_in.load()) << "a new reader passed a waiting writer";

        qlnsat_api_mon_release("A");
        b_go.set_value();
        ASSERT_TRUE(eventually([&] { return c_in.load(); }));
        // The writer holds the monitor until told to go: the reader still waits inside.
        EXPECT_EQ(qlnsat_api_mon_waiting_readers(), 1);
        EXPECT_EQ(counts().lock_type, kWriteLocked);
        EXPECT_FALSE(d_in.load()) << "a reader entered while the writer held the monitor";
        c_go.set_value();
        c.join();
        ASSERT_TRUE(eventually([&] { return d_in.load(); }));
        b.join();
        d.join();
        Counts end = counts();
        EXPECT_EQ(end.readers, 0);
        EXPECT_EQ(end.queued_writers, 0);
        EXPECT_EQ(end.lock_type, kNoLock);
    });
}

TEST(LoaderMonitor, BrokenInvariantsStopTheProcessNamingExpressionAndCaller)
{
    EXPECT_DEATH(qlnsat_api_mon_release("qlnsAtEarly"),
                 MON_REPORT("qlnsAtEarly", "\\(&api_mon\\)->m_initialized == RMM_True"));
    EXPECT_DEATH(
        {
            qlnsat_api_mon_read("qlnsAtReader");
            qlnsat_api_mon_release("qlnsAtReader");
            qlnsat_api_mon_release("qlnsAtTwice");
        },
        MON_REPORT("qlnsAtTwice", "\\(&api_mon\\)->m_lock_type != Mon_NoLock"));
}

}  // namespace
