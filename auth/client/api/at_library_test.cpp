// The process-wide reference count of the library, what the first reference sets up and the
// last takes down, the lock table, and the FIPS switch. Each case runs in a process of its own.
#include "client/api/at_library.h"

#include <openssl/crypto.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/api/at_api_test_support.h"
#include "client/api/at_client_config.h"
#include "client/common/at_error.h"
#include "client/utils/at_object_manager.h"
#include "qlnsat_api.h"
#include "qlnsat_library.h"

namespace {

using at_test::TempDir;

// 0 when the registry holds the data-object table (the library is initialised), else the
// registry's code (0x6026 once it is finalised).
int registry_state()
{
    // The key starts as a null string of length 0, so at_strfini has a defined value to end
    // whatever at_strinit did.
    at_string_t key{nullptr, 0};
    at_strinit(&key, DATA_OBJS_KEY);
    void *data = nullptr;
    int rc = object_manager_search(&key, &data);
    at_strfini(&key);
    // A missing table is an expected answer here, so records the search may have pushed are
    // dropped before the caller goes on.
    at_err_clear();
    return rc;
}

// Follows the count through 1, 2, 1, 0, 1 and 0. The first end must leave the table registered
// because one reference remains; the second takes it down, and a start after that has to build
// everything again.
TEST(LibraryInit, TwoStartsAndTwoEndsFinaliseOnceAndALaterStartWorks)
{
    TempDir lhc;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [] {
        // Checks the precondition of the case: nothing in the fresh process has initialised the
        // library yet, so the later 0 comes from library_init.
        CHILD_CHECK(registry_state() == QLNSAT_ERR_STATE, 1);
        CHILD_CHECK(library_init() == 0 && library_init() == 0, 2);
        CHILD_CHECK(at_library_refcount() == 2, 3);
        CHILD_CHECK(library_fini(nullptr) == 0, 4);
        CHILD_CHECK(registry_state() == 0 && at_library_refcount() == 1, 5); // still initialised
        CHILD_CHECK(library_fini(nullptr) == 0, 6);
        CHILD_CHECK(registry_state() == QLNSAT_ERR_STATE && at_library_refcount() == 0, 7);
        CHILD_CHECK(library_init() == 0 && registry_state() == 0, 8);
        CHILD_CHECK(library_fini(nullptr) == 0, 9);
        return 0;
    }));
}

// Tries an end with no reference both before the first start and after a balanced pair. If such an
// end took the count to -1, the next start would bring it to 0 instead of 1 and the count would no
// longer tell the first start from a later one.
TEST(LibraryInit, ASurplusEndIsRefusedAndTheCountStaysAtZero)
{
    TempDir lhc;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [] {
        CHILD_CHECK(library_fini(nullptr) == QLNSAT_ERR_STATE, 1);
        CHILD_CHECK(library_init() == 0, 2);
        CHILD_CHECK(library_fini(nullptr) == 0, 3);
        CHILD_CHECK(library_fini(nullptr) == QLNSAT_ERR_STATE, 4);
        CHILD_CHECK(at_library_refcount() == 0, 5);
        // The next start initialises, as it would have without the surplus ends.
        CHILD_CHECK(library_init() == 0 && registry_state() == 0, 6);
        CHILD_CHECK(library_fini(nullptr) == 0 && registry_state() == QLNSAT_ERR_STATE, 7);
        at_err_clear();
        return 0;
    }));
}

// A non-null argument to library_fini forces the end. Three starts make the count 3, and one
// forced end has to take it straight to 0 with the table gone, where a null argument would leave
// 2.
TEST(LibraryInit, ForcedEndFinalisesWhateverTheCount)
{
    TempDir lhc;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [] {
        int marker = 1;
        CHILD_CHECK(library_init() == 0 && library_init() == 0 && library_init() == 0, 1);
        CHILD_CHECK(library_fini(&marker) == 0, 2);
        CHILD_CHECK(registry_state() == QLNSAT_ERR_STATE && at_library_refcount() == 0, 3);
        // A start after the forced end must count as a first one again, so the table has to be
        // back.
        CHILD_CHECK(library_init() == 0 && registry_state() == 0, 4);
        return 0;
    }));
}

TEST(LibraryInit, SigpipeIsIgnoredFromTheFirstStart)
{
    TempDir lhc;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [] {
        // An ignored signal stays ignored across fork and exec, so the default is put back first.
        // Otherwise the check could pass on a setting inherited from the test runner.
        signal(SIGPIPE, SIG_DFL);
        CHILD_CHECK(library_init() == 0, 1);
        struct sigaction sa;
        // With a null new action sigaction changes nothing and just reports the current one.
        sigaction(SIGPIPE, nullptr, &sa);
        CHILD_CHECK(sa.sa_handler == SIG_IGN, 2);
        CHILD_CHECK(library_fini(nullptr) == 0, 3);
        return 0;
    }));
}

#ifndef AT_SINGLE_THREADED
// Plays OpenSSL's part by calling the callback directly with a mode and a lock number. Valid
// numbers run from 0 to CRYPTO_num_locks() - 1; others must be ignored, as must a call made after
// the table is gone.
TEST(LibraryInit, TheLockingCallbackActsWithinTheTableOnly)
{
    TempDir lhc;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [] {
        CHILD_CHECK(library_init() == 0, 1);
        // Beyond the table (and negative): nothing happens, nothing is held.
        at_locking_callback(CRYPTO_LOCK | CRYPTO_WRITE, CRYPTO_num_locks(), __FILE__, __LINE__);
        at_locking_callback(CRYPTO_LOCK | CRYPTO_WRITE, CRYPTO_num_locks() + 100, __FILE__,
                            __LINE__);
        // The lock number is a signed int, so an upper bound check alone would let -1 through to
        // the memory before the table.
        at_locking_callback(CRYPTO_LOCK | CRYPTO_WRITE, -1, __FILE__, __LINE__);
        // Lock 0 for writing: another thread cannot have it until it is released.
        at_locking_callback(CRYPTO_LOCK | CRYPTO_WRITE, 0, __FILE__, __LINE__);
        // Both values are written by the second thread while this one polls them, hence the
        // atomics.
        std::atomic<bool> got{false};
        std::atomic<pid_t> other_tid{0};
        std::thread other([&] {
            other_tid = at_test::thread_id();
            // Asks for read access, which the writer must still keep out. Two readers could share
            // the lock and would prove nothing.
            at_locking_callback(CRYPTO_LOCK | CRYPTO_READ, 0, __FILE__, __LINE__);
            got = true;
            at_locking_callback(CRYPTO_UNLOCK | CRYPTO_READ, 0, __FILE__, __LINE__);
        });
        // Asleep in the lock (or, wrongly, through it).
        CHILD_CHECK(at_test::eventually([&] {
                        return got || (other_tid != 0 && at_test::blocked_in(other_tid, "futex"));
                    }),
                    4);
        // Has to be read before the release below, since afterwards the other thread may rightly
        // have the lock.
        bool early = got;
        at_locking_callback(CRYPTO_UNLOCK | CRYPTO_WRITE, 0, __FILE__, __LINE__);
        // After the join got has its final value, so the check can ask for both: not early, but in
        // the end.
        other.join();
        CHILD_CHECK(!early && got, 2);
        CHILD_CHECK(library_fini(nullptr) == 0, 3);
        // After the end there is no table: the callback does nothing.
        at_locking_callback(CRYPTO_LOCK | CRYPTO_WRITE, 0, __FILE__, __LINE__);
        at_err_clear();
        return 0;
    }));
}
#endif

// Spoils the profile directory in two ways and expects qlnsAtInitEx to undo its own library
// reference on the way out. A reference left behind would show as a count of 1 and a table still
// registered.
TEST(LibraryInit, AFailedInitialisationGivesItsReferenceBack)
{
    struct Row {
        const char *name;
        // Gets the data directory and prepares it so that the initialisation fails.
        std::function<void(const std::string &data)> spoil;
    };
    const Row rows[] = {
        {"profile directory writable by others",
         [](const std::string &d) {
             std::filesystem::create_directories(d + "/root");
             // The mode is set by chmod because the one given at creation is cut down by the
             // umask; with 022 the directory would end up as 0755.
             chmod((d + "/root").c_str(), 0777);
         }},
        {"configuration directory a link",
         [](const std::string &d) {
             std::filesystem::create_directories(d + "/root/.QLNSat");
             std::filesystem::create_directories(d + "/elsewhere");
             // Both parents get strict modes, so the link is what remains to be refused and not a
             // directory open to others.
             chmod((d + "/root").c_str(), 0700);
             chmod((d + "/root/.QLNSat").c_str(), 0700);
             std::filesystem::create_directory_symlink(d + "/elsewhere",
                                                       d + "/root/.QLNSat/profile");
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir lhc, data;
        r.spoil(data.path());
        EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
            qlnsat_profile_t p{};
            std::string d = data.path();
            p.kqr_data_dir = d.data();
            // Starts as a non-null value so that the null checked below must have been written by
            // the call.
            void *h = reinterpret_cast<void *>(1);
            int rc = qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0);
            CHILD_CHECK(rc != 0 && h == nullptr, 1);
            CHILD_CHECK(at_library_refcount() == 0, 2);
            CHILD_CHECK(registry_state() == QLNSAT_ERR_STATE, 3);
            // Nothing is left behind that would stop a good profile afterwards.
            std::string good = d + "/good";
            p.kqr_data_dir = good.data();
            // Uses a directory beside the spoilt one in the same process, so state left by the
            // failed call would show here.
            CHILD_CHECK(qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0) == 0 && h != nullptr, 4);
            CHILD_CHECK(qlnsAtTerminate(h) == 0 && at_library_refcount() == 0, 5);
            return 0;
        }));
    }
}

// FIPS

// A data directory whose profile's local configuration says FipsMode = stored.
std::string profile_with_fips(const TempDir &data, int stored)
{
    // The same place below the data directory that the spoilt profiles above use.
    const std::string cfg = data.path() + "/root/.QLNSat/profile";
    std::filesystem::create_directories(cfg);
    // Every level is closed to others whatever the umask, because a profile directory writable by
    // others is refused and the FIPS setting would never be looked at.
    for (const std::string &d : {data.path() + "/root", data.path() + "/root/.QLNSat", cfg})
        chmod(d.c_str(), 0700);
    FILE *f = fopen((cfg + "/QLNSatlocal.conf").c_str(), "w");
    // The number is written as eight hex digits, so stored = 1 gives dword:00000001.
    fprintf(f, "[Security\\Authentication\\Client]\n\"FipsMode\"=dword:%08x\n", stored);
    fclose(f);
    return data.path();
}

int init_with(const std::string &data_dir, unsigned int flags, void **h)
{
    qlnsat_profile_t p{};
    // The profile field takes a pointer to writable text, so it points into a local copy that
    // lasts until the call has returned.
    std::string d = data_dir;
    p.kqr_data_dir = d.data();
    return qlnsAtInitEx(nullptr, h, &p, flags, 0, 0);
}

// The request can come from flag 1 or from the stored setting. In the third row flags 5 is 1 | 4:
// flag 4 sets the stored value aside, but flag 1 still asks.
TEST(LibraryFips, ARefusedFipsRequestEndsTheProcessWithStatusOne)
{
    struct Row {
        const char *name;
        int stored;
        unsigned int flags;
    };
    const Row rows[] = {
        {"asked for by flag 1", 0, 1},
        {"asked for by the stored setting", 1, 0},
        {"flag 1 wins over flag 4", 1, 5},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir lhc, data;
        std::string d = profile_with_fips(data, r.stored);
        // The statement runs in a child whose exit status and stderr are matched. If init_with
        // returns at all, _exit(0) ends the child with 0 and the case fails; the stars are escaped
        // because the text is a regular expression.
        EXPECT_EXIT(
            {
                api_test::clear_kqr_env();
                setenv("KQR_LHC_DIR", lhc.path().c_str(), 1);
                void *h = nullptr;
                init_with(d, r.flags, &h);
                _exit(0);
            },
            ::testing::ExitedWithCode(1), "\\*\\*\\* Exiting since fips mode failed\\*\\*\\*");
    }
}

// The stored setting asks for FIPS mode, which ends the process in the case above; with flag 4 the
// same profile must start normally.
TEST(LibraryFips, FlagFourIgnoresTheStoredSetting)
{
    TempDir lhc, data;
    std::string d = profile_with_fips(data, 1);
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = nullptr;
        CHILD_CHECK(init_with(d, 4, &h) == 0 && h != nullptr, 1);
        // Asks OpenSSL itself, for its default library context, so the answer does not depend on
        // the library's own bookkeeping.
        CHILD_CHECK(!EVP_default_properties_is_fips_enabled(nullptr), 2);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 3);
        return 0;
    }));
}

// What the switch asks of OpenSSL, counted.
std::atomic<int> g_enter_calls{0};
// Stands for the state of the process. It changes inside the child processes, so a case does not
// see what an earlier one did.
std::atomic<bool> g_fips_on{false};
int fake_is_on() { return g_fips_on ? 1 : 0; }
// Succeeds and turns the state on, so a later fake_is_on answers 1 and a second switch can be seen
// in the count.
int fake_enter()
{
    g_enter_calls++;
    g_fips_on = true;
    return 1;
}
const at_fips_ops_t kFakeFips = {fake_is_on, fake_enter};

// Three handles on separate directories: the first enters FIPS mode and takes the count from 0 to
// 1, the second asks again and the count stays 1, the third does not ask and the mode stays on.
TEST(LibraryFips, AProcessInFipsModeIsNotSwitchedAgainAndStaysInIt)
{
    TempDir lhc, a, b, c;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        at_fips_set_test_ops(&kFakeFips);
        void *h1 = nullptr, *h2 = nullptr, *h3 = nullptr;
        CHILD_CHECK(init_with(a.path(), 1, &h1) == 0 && g_enter_calls == 1, 1);
        CHILD_CHECK(init_with(b.path(), 1, &h2) == 0 && g_enter_calls == 1, 2); // already in it
        CHILD_CHECK(init_with(c.path(), 0, &h3) == 0 && g_fips_on, 3);       // does not leave it
        CHILD_CHECK(set_fips_mode(static_cast<at_client_handle_t *>(h3), 1) == 0, 4);
        int32_t v = 0;
        CHILD_CHECK(get_fips_mode(static_cast<at_client_handle_t *>(h3), &v) == 0 && v == 1, 5);
        for (void *h : {h1, h2, h3})
            CHILD_CHECK(qlnsAtTerminate(h) == 0, 6);
        at_fips_set_test_ops(nullptr);
        return 0;
    }));
}

// With the fake in place an unwanted switch would succeed quietly, so the count is what gives it
// away. Both ways of not asking are tried: flag 4 over a stored 1, and no flag with nothing
// stored.
TEST(LibraryFips, WithoutARequestFipsModeIsNotEntered)
{
    TempDir lhc, data;
    std::string d = profile_with_fips(data, 1);
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        at_fips_set_test_ops(&kFakeFips);
        void *h = nullptr;
        CHILD_CHECK(init_with(d, 4, &h) == 0 && g_enter_calls == 0, 1);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 2);
        TempDir other;
        CHILD_CHECK(init_with(other.path(), 0, &h) == 0 && g_enter_calls == 0, 3);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 4);
        return 0;
    }));
}

// Enabling is stored only when the process is, or could get, in FIPS mode; a refusal leaves
// the setting and the process as they were. Disabling needs nothing of OpenSSL.
int refusing_enter()
{
    g_enter_calls++;
    return 0;
}
const at_fips_ops_t kRefusingFips = {fake_is_on, refusing_enter};

// The count tells the steps apart: a refused enable makes it 1, disabling leaves it at 1, an
// enable that works makes it 2, and enabling once more leaves it at 2.
TEST(LibraryFips, EnablingIsStoredOnlyWhenTheProcessCanEnterFipsMode)
{
    TempDir lhc, data;
    std::string d = profile_with_fips(data, 0);
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = nullptr;
        CHILD_CHECK(init_with(d, 0, &h) == 0, 1);
        auto *ch = static_cast<at_client_handle_t *>(h);
        // Not a value the setting can have here, so the 0 read below must come from get_fips_mode.
        int32_t v = -1;
        at_fips_set_test_ops(&kRefusingFips);
        CHILD_CHECK(qlnsAtSetFipsMode(h, 1) == 0x6001 && g_enter_calls == 1, 2);
        CHILD_CHECK(get_fips_mode(ch, &v) == 0 && v == 0, 3);
        CHILD_CHECK(qlnsAtSetFipsMode(h, 0) == 0 && g_enter_calls == 1, 4);
        at_fips_set_test_ops(&kFakeFips);
        // Any non-zero value should mean on: 5 goes in and the setting is read back as 1.
        CHILD_CHECK(qlnsAtSetFipsMode(h, 5) == 0 && g_fips_on && g_enter_calls == 2, 5);
        CHILD_CHECK(get_fips_mode(ch, &v) == 0 && v == 1, 6);
        CHILD_CHECK(qlnsAtSetFipsMode(h, 1) == 0 && g_enter_calls == 2, 7);  // already in it
        at_fips_set_test_ops(nullptr);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 8);
        return 0;
    }));
}

}  // namespace
