// The loader interface's reader/writer monitor, and the interface under concurrent use: many
// threads calling forwarders while one initialises and terminates.
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/api/sdk/api_internal.h"
#include "client/common/at_test_support.h"
#include "loader_test_support.h"
#include "qlnsat_api.h"
#include "qlnsat_fake.h"
#include "qlnsat_reg.h"

namespace {

using namespace loader_test;
using namespace std::chrono_literals;

// Values for the lock_type that qlnsat_api_mon_counts reports. The stress tests compare the final
// state with kNoLock, so a hold that some path forgot to give back shows up there.
enum { kNoLock = 0, kReadLocked = 1, kWriteLocked = 2 };

// One snapshot of the monitor: the readers inside it, the writers waiting for it and the kind of
// lock held at that moment.
struct Counts {
    int readers, queued_writers, lock_type;
};

// Takes the three numbers in a single call, so they belong together. A snapshot can be out of date
// as soon as it is returned while other threads run; the tests therefore poll it, or read it when
// the remaining threads are blocked or joined.
Counts counts()
{
    Counts c{};
    qlnsat_api_mon_counts(&c.readers, &c.queued_writers, &c.lock_type);
    return c;
}

using at_test::eventually;

TEST(LoaderMonitor, InitialisationWaitsForLookUpsInProgress)
{
    // The scenario changes the environment and holds the process-wide monitor, so it runs in a
    // child process where neither can reach another test.
    run_isolated([] {
        TempDir tmp;
        copy_file(LOADER_T_SO, tmp.file("lib/libqlnsat4L_t.so"));
        copy_file(FAKE_FULL_SO, tmp.file("lib/libqlnsat_t.so"));
        setenv("KQR_USE_LIBPATH", tmp.file("lib").c_str(), 1);
        // -1 means that the initialisation has not returned yet. The checks below need a start
        // value that differs from the 0 expected at the end.
        std::atomic<int> rc{-1};
        // Two separate read holds, so that giving one back leaves the count at 1. A writer that
        // went in after the first release, instead of after the last, would be caught by that
        // middle state.
        qlnsat_api_mon_read("look-up one");
        qlnsat_api_mon_read("look-up two");
        // The initialisation needs the monitor as writer, so it has to run on another thread: this
        // one holds the read locks and would wait for itself.
        std::thread init([&] {
            void *h = nullptr;
            rc = qlnsAtInitEx(nullptr, &h, nullptr, 0, 0, 0);
        });
        // The initialisation is queued inside its acquisition: it cannot have gone on.
        ASSERT_TRUE(eventually([] { return counts().queued_writers == 1; }));
        EXPECT_EQ(rc.load(), -1) << "initialised while readers held the monitor";
        qlnsat_api_mon_release("look-up one");
        // With one reader gone and one left, the count must have gone from 2 to 1 and the writer
        // must still be queued. Both are read from the same snapshot.
        Counts one_left = counts();
        EXPECT_EQ(one_left.readers, 1);
        EXPECT_EQ(one_left.queued_writers, 1) << "the writer went in past a reader";
        EXPECT_EQ(rc.load(), -1) << "initialised while a reader held the monitor";
        // The last reader leaves, which lets the queued writer in. The join comes before the final
        // check because rc is set on the other thread.
        qlnsat_api_mon_release("look-up two");
        init.join();
        EXPECT_EQ(rc.load(), 0);
    });
}

// Sixteen threads call forwarders while another initialises and terminates, in two mixes:
// forwarders that load the library themselves (after which it stays loaded), and functions
// that never keep a load (memory, configuration open and close), so that the library is
// loaded and unloaded under the callers' feet all the time.
struct StressMix {
    const char *name;
    std::function<bool(int thread, int i)> call;  // false on a wrong answer
    bool keeps_no_load;                           // nothing stays loaded at the end
};

bool fake_or(uintptr_t got, int number, uintptr_t failure)
{
    return got == QLNSAT_FAKE_VALUE(number) || got == failure;
}

TEST(LoaderStress, SixteenThreadsOfForwardersAgainstInitialiseAndTerminate)
{
    const StressMix mixes[] = {
        {"forwarders that load",
         [](int t, int) {
             int mode = 0;
             // Sixteen threads modulo 4 puts four threads on each function. The two memory
             // functions do not load the library themselves, so a null block or a 0 is a correct
             // answer for them between two loads.
             switch (t % 4) {
             case 0:
                 return fake_or(static_cast<uintptr_t>(qlnsAtGetFipsMode(nullptr, &mode)), 177,
                                24598);
             case 1:
                 return fake_or(static_cast<uintptr_t>(qlnsAtSecConnRead(nullptr, nullptr, 0)),
                                62, 24598);
             case 2:
                 return fake_or(reinterpret_cast<uintptr_t>(qlnsAtAlloc(8)), 96, 0);
             default:
                 return fake_or(static_cast<uintptr_t>(qlnsAtFree(nullptr)), 91, 0);
             }
         },
         false},
        {"calls that never keep a load",
         [](int t, int) {
             // Even threads allocate, odd threads open and close a store, which makes eight of
             // each.
             if (t % 2 == 0)
                 return fake_or(reinterpret_cast<uintptr_t>(qlnsAtChainAlloc(nullptr, 8)), 98, 0);
             qlnsat_reg_t reg = nullptr;
             qlnsat_reg_key_t key = nullptr;
             uintptr_t open = static_cast<uintptr_t>(_WQNRegOpen("c", 2, &reg));
             // The failure answer is not accepted here: the open counts a load of its own and so
             // must reach the library whatever the initialiser is doing. On failure there is
             // nothing to close.
             if (open != QLNSAT_FAKE_VALUE(78))
                 return false;
             // The result is kept and not returned at once, because the close below has to run in
             // either case. Without it the load counted by the open would remain and the check for
             // a load count of 0 would fail.
             bool ok = static_cast<uintptr_t>(_WQNRegOpenKey(reg, key, "k", 0, &key)) ==
                       QLNSAT_FAKE_VALUE(80);
             return static_cast<uintptr_t>(_WQNRegClose(reg)) == QLNSAT_FAKE_VALUE(79) && ok;
         },
         true},
    };
    for (const StressMix &mix : mixes) {
        SCOPED_TRACE(mix.name);
        run_isolated(
            [&] {
                TempDir tmp;
                copy_file(LOADER_T_SO, tmp.file("lib/libqlnsat4L_t.so"));
                copy_file(FAKE_FULL_SO, tmp.file("lib/libqlnsat_t.so"));
                setenv("KQR_USE_LIBPATH", tmp.file("lib").c_str(), 1);
                std::atomic<int> wrong{0}, init_failures{0};
                std::atomic<bool> stop{false};
                std::vector<std::thread> callers;
                for (int t = 0; t < 16; t++)
                    callers.emplace_back([&, t] {
                        // 16 threads times 1500 rounds gives 24000 calls for each mix.
                        for (int i = 0; i < 1500; i++)
                            if (!mix.call(t, i))
                                wrong++;
                    });
                std::thread initialiser([&] {
                    while (!stop) {
                        void *h = nullptr;
                        // The termination is skipped when the initialisation failed, since there
                        // is then no handle to end; either failure counts once for the round.
                        if (qlnsAtInit(nullptr, &h) != 0 || qlnsAtTerminate(h) != 0)
                            init_failures++;
                    }
                });
                for (std::thread &c : callers)
                    c.join();
                // The flag is set after the callers have been joined, so the initialiser keeps
                // loading and unloading for as long as any of them still calls.
                stop = true;
                initialiser.join();
                EXPECT_EQ(wrong.load(), 0);
                EXPECT_EQ(init_failures.load(), 0);
                Counts end = counts();
                EXPECT_EQ(end.lock_type, kNoLock);
                EXPECT_EQ(end.readers, 0);
                EXPECT_EQ(end.queued_writers, 0);
                // Initialisations and terminations, opens and closes must cancel out to a count of
                // 0. The other mix is left out because its forwarders load the library for
                // themselves and leave it loaded.
                if (mix.keeps_no_load) {
                    qlnsat_api_state_t s{};
                    qlnsat_api_state(&s);
                    EXPECT_EQ(s.load_count, 0u);
                    EXPECT_FALSE(s.library_loaded);
                }
            },
            240);
    }
}


// The same against the real library: sixteen threads call its forwarders while another thread
// initialises and terminates it, in three mixes: calls that load it themselves (refused
// arguments, whose answers are the library's own, and its allocator), calls that never keep a
// load (allocation, and configuration stores opened, read and closed, which load and unload the
// library all the time), and calls on a handle kept through the run. An answer is the one the
// library's own function gives, or 24598 from a forwarder that found nothing loaded.
struct RealAnswers {
    // What the library's functions answer when called directly: three codes for a null context and
    // the security level of a fresh context.
    int fips_null, read_null, convert_null, level;
};

struct RealMix {
    const char *name;
    std::function<bool(const RealAnswers &, void *kept, const std::string &store, int thread)> call;
    bool keeps_no_load;
    bool keeps_a_handle;
    int calls; // at least, per thread
};

TEST(LoaderStress, SixteenThreadsOfTheRealLibrarysForwardersAgainstInitialiseAndTerminate)
{
    // One day after the start of the epoch, so the conversion has to give 24 * 60 * 60 = 86400.
    const char *jan2 = "Jan  2 00:00:00 1970 GMT";
    const RealMix mixes[] = {
        {"forwarders that load",
         [jan2](const RealAnswers &a, void *, const std::string &, int t) {
             switch (t % 4) {
             case 0: {
                 int mode = 0;
                 int rc = qlnsAtGetFipsMode(nullptr, &mode);
                 return rc == a.fips_null || rc == 24598;
             }
             case 1: {
                 int rc = qlnsAtSecConnRead(nullptr, nullptr, 0);
                 return rc == a.read_null || rc == 24598;
             }
             case 2: {
                 time_t when = 0;
                 int rc = qlnsAtConvertOpenSSLTimeStringToTimeT(nullptr, jan2, &when);
                 return rc == a.convert_null || rc == 24598;
             }
             default: {
                 void *block = qlnsAtAlloc(64);
                 if (block != nullptr)
                     memset(block, 0x5a, 64);
                 // The free must answer 0 for a null block as well, which is what the allocator
                 // gives when it finds nothing loaded. Filling the 64 bytes first shows that a
                 // block handed out can be written.
                 return qlnsAtFree(block) == 0;
             }
             }
         },
         false, false, 4000},
        {"calls that never keep a load",
         [](const RealAnswers &, void *, const std::string &store, int t) {
             if (t % 2 == 0) {
                 void *block = qlnsAtChainAlloc(nullptr, 32);
                 if (block != nullptr)
                     memset(block, 0xa5, 32);
                 return qlnsAtFree(block) == 0;
             }
             qlnsat_reg_t reg = nullptr;
             qlnsat_reg_key_t key = nullptr;
             int32_t value = 0;
             if (_WQNRegOpen(store.c_str(), 2, &reg) != 0)
                 return false;
             // The store written below holds 0000001f in hexadecimal, which is 31. The chain stops
             // at its first failure, but the close on the next line runs regardless and gives the
             // load back.
             bool ok = _WQNRegOpenKey(reg, QLNSAT_REG_ROOT_KEY, "S", 0, &key) == 0 &&
                       _WQNRegGetIntegerValue(reg, key, "i", &value) == 0 && value == 31 &&
                       _WQNRegCloseKey(reg, key) == 0;
             return _WQNRegClose(reg) == 0 && ok;
         },
         true, false, 100},
        {"calls on a handle kept through the run",
         [jan2](const RealAnswers &a, void *kept, const std::string &, int t) {
             // The kept handle holds a load for the whole run, so these calls cannot find the
             // library gone. 24598 is therefore a wrong answer here, unlike in the first mix.
             if (t % 2 == 0) {
                 int level = -1;
                 return qlnsAtGetSecurityLevel(kept, &level) == 0 && level == a.level;
             }
             time_t when = 0;
             return qlnsAtConvertOpenSSLTimeStringToTimeT(kept, jan2, &when) == 0 &&
                    when == 86400;
         },
         false, true, 4000},
    };
    for (const RealMix &mix : mixes) {
        SCOPED_TRACE(mix.name);
        run_isolated(
            [&] {
                RealInstall in;
                in.use(0);
                // The library's own answers, from its functions called directly.
                RealAnswers answers{};
                void *first = nullptr;
                ASSERT_EQ(qlnsAtInit(nullptr, &first), 0);
                {
                    int mode = 0;
                    time_t when = 0;
                    // The expected codes come from the library's own functions and not from the
                    // forwarders under test, and are taken while the first initialisation still
                    // holds the library.
                    answers.fips_null = reinterpret_cast<decltype(&qlnsAtGetFipsMode)>(
                        in.own("qlnsAtGetFipsMode"))(nullptr, &mode);
                    answers.read_null = reinterpret_cast<decltype(&qlnsAtSecConnRead)>(
                        in.own("qlnsAtSecConnRead"))(nullptr, nullptr, 0);
                    answers.convert_null =
                        reinterpret_cast<decltype(&qlnsAtConvertOpenSSLTimeStringToTimeT)>(
                            in.own("qlnsAtConvertOpenSSLTimeStringToTimeT"))(nullptr, jan2, &when);
                    ASSERT_EQ(qlnsAtGetSecurityLevel(first, &answers.level), 0);
                }
                void *kept = nullptr;
                // Either the first handle becomes the one kept through the run, or it is ended
                // now, so that the other mixes start without its load.
                if (mix.keeps_a_handle)
                    kept = first;
                else
                    ASSERT_EQ(qlnsAtTerminate(first), 0);

                std::atomic<int> wrong{0}, init_failures{0}, cycles{0};
                std::atomic<bool> stop{false};
                std::vector<std::string> stores;
                // One store file for each thread, so that the threads share the library but no
                // file.
                for (int t = 0; t < 16; t++) {
                    std::string f = in.tmp.file("store" + std::to_string(t) + ".conf");
                    std::ofstream(f) << "[S]\n\"i\"=dword:0000001f\n";
                    stores.push_back(f);
                }
                std::vector<std::thread> callers;
                for (int t = 0; t < 16; t++)
                    callers.emplace_back([&, t] {
                        // Until the initialiser has been round often enough as well.
                        for (int i = 0; i < mix.calls || cycles < 50; i++)
                            if (!mix.call(answers, kept, stores[t], t))
                                wrong++;
                    });
                std::thread initialiser([&] {
                    while (!stop) {
                        void *h = nullptr;
                        if (qlnsAtInit(nullptr, &h) != 0 || qlnsAtTerminate(h) != 0)
                            init_failures++;
                        // Counted even for a failed round, so that callers waiting for 50 rounds
                        // come to an end and the failure is reported by init_failures.
                        cycles++;
                        // A writer that asks again at once would keep every caller waiting
                        // (writers go first), while the library's set-up takes milliseconds.
                        std::this_thread::sleep_for(1ms);
                    }
                });
                for (std::thread &c : callers)
                    c.join();
                stop = true;
                initialiser.join();
                EXPECT_EQ(wrong.load(), 0);
                EXPECT_EQ(init_failures.load(), 0);
                EXPECT_GT(cycles.load(), 0);
                Counts end = counts();
                EXPECT_EQ(end.lock_type, kNoLock);
                EXPECT_EQ(end.readers, 0);
                EXPECT_EQ(end.queued_writers, 0);
                qlnsat_api_state_t s{};
                qlnsat_api_state(&s);
                if (mix.keeps_no_load) {
                    EXPECT_EQ(s.load_count, 0u);
                    EXPECT_FALSE(s.library_loaded);
                }
                // The kept handle's load must be the one that is left. It is ended after the
                // check, as ending it earlier would bring the count to 0.
                if (kept != nullptr) {
                    EXPECT_EQ(s.load_count, 1u);
                    EXPECT_EQ(qlnsAtTerminate(kept), 0);
                }
            },
            240);
    }
}

}  // namespace
