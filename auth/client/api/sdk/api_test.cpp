// The loader interface against the real loader library and the loader tests' stand-in library
// (testlib/qlnsat_fake.h), and against the real authentication library. Each scenario runs in
// a child process: the interface's state is process-wide and its set-up runs once. The test
// program is linked with -rdynamic, so its forwarders are visible to the libraries it loads.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/api/sdk/api_internal.h"
#include "loader_test_support.h"
#include "qlnsat_api.h"
#include "qlnsat_api_table.h"
#include "qlnsat_fake.h"

// Calls the forwarder with the given number on the words in `in`. The tests take its return value
// as the number of arguments, with a negative one as failure, and compare what the library
// received with `passed` and not with `in`.
extern "C" int qlnsat_test_call_api(int number, const uintptr_t *in, uintptr_t *passed,
                                    uintptr_t *result);

namespace {

using namespace loader_test;

// The answer of a forwarder that returns a code when the library or its function cannot be found.
constexpr int kNotFound = 24598;

// One row of the API table. The kind says how the entry is forwarded and decides which failure
// value and which trace line a test expects.
struct ApiEntry {
    int number;
    const char *name;
    std::string kind;
};

// Expands the table macro into a list, with the name and kind turned into strings. The list is
// built on the first call and then shared. Tests index it by function number, so the rows must
// stand in number order without gaps; the fixed entries checked below would show a shift.
const std::vector<ApiEntry> &api_entries()
{
    static const std::vector<ApiEntry> entries = {
#define X(number, name, kind, major, minor) {number, #name, #kind},
        QLNSAT_API_FUNCTIONS(X)
#undef X
    };
    return entries;
}

// The initialisation and termination entries are left out of the loops over the table, because
// calling them there would change the load count that the scenarios follow.
bool is_forwarder(const ApiEntry &e)
{
    return e.kind != "init" && e.kind != "term";
}

// Snapshot of the interface's process-wide state. The record is zeroed first, so a field that is
// not filled in reads as 0.
qlnsat_api_state_t state()
{
    qlnsat_api_state_t s{};
    qlnsat_api_state(&s);
    return s;
}

// The stand-in library's control functions, found in the copy loaded from path.
class Fake {
  public:
    explicit Fake(std::string path) : path_(std::move(path)) {}
    int count(int number) const { return with<qlnsat_fake_count_fn>("qlnsat_fake_count", number); }
    // The argument words of the last call of this function. The buffer is cut to the count
    // returned: 4 leaves four words, and a negative count, as when the library is not mapped,
    // gives an empty list.
    std::vector<uintptr_t> last(int number) const
    {
        std::vector<uintptr_t> words(QLNSAT_FAKE_MAX_WORDS);
        int n = with<qlnsat_fake_last_fn>("qlnsat_fake_last", number, words.data(),
                                          QLNSAT_FAKE_MAX_WORDS);
        words.resize(n < 0 ? 0 : n);
        return words;
    }
    void set_hook(qlnsat_fake_hook_fn hook) const
    {
        // RTLD_NOLOAD finds the copy that the loader has already mapped and does not map one
        // itself, so the helper cannot hide a missing load. The dlclose below gives back just the
        // reference that this dlopen took.
        void *h = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(h, nullptr) << path_ << " is not loaded";
        if (h != nullptr) {
            reinterpret_cast<qlnsat_fake_set_hook_fn>(dlsym(h, "qlnsat_fake_set_hook"))(hook);
            dlclose(h);
        }
    }
    // What the library recorded about its initialisation. If the library is not mapped, the check
    // fails and the zeroed record is returned, so a caller can go on to its other checks.
    qlnsat_fake_init_seen_t seen() const
    {
        qlnsat_fake_init_seen_t s{};
        void *h = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(h, nullptr) << path_ << " is not loaded";
        if (h != nullptr) {
            reinterpret_cast<qlnsat_fake_init_seen_fn>(dlsym(h, "qlnsat_fake_init_seen"))(&s);
            dlclose(h);
        }
        return s;
    }

  private:
    // Calls one control function, cast to Fn, in the mapped copy. It answers -1 when the library
    // is not mapped, which cannot be mistaken for a real count.
    template <class Fn, class... A> int with(const char *symbol, A... args) const
    {
        void *h = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(h, nullptr) << path_ << " is not loaded";
        if (h == nullptr)
            return -1;
        int r = reinterpret_cast<Fn>(dlsym(h, symbol))(args...);
        dlclose(h);
        return r;
    }
    std::string path_;
};

// An installation: <dir>/lib holds a copy of the real loader library and a stand-in library.
struct Install {
    // The members below are initialised in the order they are declared, and each path is built
    // from earlier ones: lib from tmp, then loader and library from lib. Moving one above what it
    // uses would read a string that does not exist yet.
    TempDir tmp;
    std::string lib = tmp.dir("lib");
    std::string loader = lib + "/libqlnsat4L_t.so";
    std::string library = lib + "/libqlnsat_t.so";
    std::string log = tmp.file("load.log");
    std::string trace = tmp.file("trace");

    // A null stand_in leaves the loader library installed alone, for the scenarios where the
    // library itself cannot be found.
    explicit Install(const char *stand_in = FAKE_FULL_SO)
    {
        copy_file(LOADER_T_SO, loader);
        if (stand_in != nullptr)
            copy_file(stand_in, library);
    }
    // Points the environment at this installation and its trace file.
    void use(int level = 3)
    {
        setenv("KQR_USE_LIBPATH", lib.c_str(), 1);
        setenv("QLNSAT_FAKE_LOAD_LOG", log.c_str(), 1);
        setenv("QLNSat_API_DEBUG_LEVEL", std::to_string(level).c_str(), 1);
        setenv("QLNSat_API_DEBUG_FILE", trace.c_str(), 1);
    }
    std::string traces() const
    {
        // The interface writes its trace in this same process, so all open streams are flushed
        // before the file is read; otherwise the last lines could still be in a buffer.
        fflush(nullptr);
        return read_file(trace);
    }
    Fake fake() const { return Fake(library); }
};

// The value a forwarder must give when it cannot reach its function. It follows from the kind, as
// the memory functions have no code to return.
uintptr_t expected_failure(const ApiEntry &e)
{
    if (e.kind == "memory")
        return 0;  // null from the allocators, nothing from qlnsAtFree
    return static_cast<uintptr_t>(kNotFound);
}

// Distinct argument words for function number; the second has its top bit set, so that a
// narrowing or sign error in a forwarder shows.
std::vector<uintptr_t> words_for(int number)
{
    // For function 96 (0x60) the first words are 0x10060 and 0x20060, and the second becomes
    // 0x80020060 with its top bit set. The upper part tells the arguments apart and the lower part
    // names the function, so swapped or stale words are seen.
    std::vector<uintptr_t> in(QLNSAT_FAKE_MAX_WORDS);
    for (size_t k = 0; k < in.size(); k++)
        in[k] = 0x10000u * (k + 1) + static_cast<uintptr_t>(number);
    in[1] |= 0x80000000u;
    return in;
}

// Walks the version rows in order. Each version's range starts one above the last number of the
// row before, so 4.1 covers 0 to 100 and 4.2 covers 101 to 103. The names at both ends pin the
// numbering, as one entry inserted or dropped would shift those behind it.
TEST(LoaderTables, VersionTableAndTheEndsOfEachRow)
{
    struct Row {
        unsigned major, minor, last;
        const char *first_name, *last_name;
    };
    const Row rows[] = {
        {4, 1, 100, "qlnsAtInit", "qlnsAtUnlinkMemory"},
        {4, 2, 103, "qlnsAtDeleteCredentialFromStore", "qlnsAtConvertOpenSSLTimeStringToTimeT"},
        {4, 3, 111, "qlnsAtObSeed", "qlnsAtGetPackageFileName"},
        {4, 4, 116, "qlnsAtGetRootBroker", "qlnsAtGetPluginAttribsEx"},
        {5, 0, 130, "qlnsAtCheckClockSkew", "qlnsAtIsAtCredential"},
        {5, 1, 134, "qlnsAtGetAuthBrokerTag", "qlnsAtExtractIssuerUuid"},
        {6, 0, 175, "qlnsAtSecConnConnectEx", "qlnsAtSnapShot"},
        {6, 1, 177, "qlnsAtSetFipsMode", "qlnsAtGetFipsMode"},
    };
    unsigned first = 0;
    unsigned i = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.major) + "." + std::to_string(r.minor));
        unsigned major = 0, minor = 0, last = 0;
        ASSERT_EQ(qlnsat_api_version_row(i++, &major, &minor, &last), 1);
        EXPECT_EQ(major, r.major);
        EXPECT_EQ(minor, r.minor);
        EXPECT_EQ(last, r.last);
        EXPECT_STREQ(qlnsat_api_symbol_name(first), r.first_name);
        EXPECT_STREQ(qlnsat_api_symbol_name(r.last), r.last_name);
        first = r.last + 1;
    }
    unsigned major, minor, last;
    // After the loop i is 8, one past the last row, and the look-up must report the end by
    // answering 0.
    EXPECT_EQ(qlnsat_api_version_row(i, &major, &minor, &last), 0);
    EXPECT_EQ(qlnsat_api_symbol_name(178), nullptr) << "the table ends at 178";
}

// Pins numbers, names and kinds in the table, and checks that the macro list and the interface's
// own symbol names agree on them.
TEST(LoaderTables, EntriesTheLoaderCallsByNumber)
{
    struct Fixed {
        int number;
        const char *name;
        const char *kind;
    };
    const Fixed fixed[] = {
        {0, "qlnsAtInit", "init"},         {1, "qlnsAtTerminate", "term"},
        {170, "qlnsAtInitEx", "init"},     {78, "_WQNRegOpen", "regopen"},
        {79, "_WQNRegClose", "regclose"},  {91, "qlnsAtFree", "memory"},
        {96, "qlnsAtAlloc", "memory"},     {97, "qlnsAtRealloc", "memory"},
        {98, "qlnsAtChainAlloc", "memory"}, {126, "qlnsAtSetLogAttribs", "ctxfirst"},
        {80, "_WQNRegOpenKey", "quiet"},   {90, "_WQNRegEnumerateSections", "quiet"},
        {166, "_WQNRegGetBinaryValue", "quiet"}, {167, "_WQNRegSetBinaryValue", "quiet"},
        {99, "qlnsAtLinkMemory", "call"},  {62, "qlnsAtSecConnRead", "call"},
    };
    ASSERT_EQ(api_entries().size(), 178u);
    for (const Fixed &f : fixed) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(api_entries()[f.number].name, std::string(f.name));
        EXPECT_EQ(api_entries()[f.number].kind, f.kind);
        EXPECT_STREQ(qlnsat_api_symbol_name(f.number), f.name);
    }
    int quiet = 0;
    // Each comparison adds 1 or 0, which counts the entries of this kind.
    for (const ApiEntry &e : api_entries())
        quiet += e.kind == "quiet";
    EXPECT_EQ(quiet, 13) << "the key and value functions of the configuration store";
}

TEST(LoaderVersion, NegotiationRewritesTheRecordTheLibraryReceives)
{
    struct Row {
        uint32_t major, minor;
        uint32_t want_major, want_minor;
        unsigned target;
    };
    // The rows cover a major number that is too low or too high, which becomes 6; a minor number
    // that is too high, which is lowered (5.7 to 5.1); and 4.0, which is not in the table and
    // becomes 4.4. A minor of 0 stays where the major has one, so 7.0 gives 6.0 and not 6.1. The
    // target is the last function number of the resulting version.
    const Row rows[] = {
        {3, 2, 6, 1, 177}, {7, 0, 6, 0, 175}, {7, 5, 6, 1, 177}, {5, 7, 5, 1, 134},
        {4, 0, 4, 4, 116}, {5, 0, 5, 0, 130}, {6, 0, 6, 0, 175}, {4, 1, 4, 1, 100},
        {4, 3, 4, 3, 111}, {0, 0, 6, 0, 175}, {6, 1, 6, 1, 177},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.major) + "." + std::to_string(r.minor));
        run_isolated([&] {
            Install in;
            in.use();
            qlnsat_version_t v{r.major, r.minor};
            void *h = nullptr;
            ASSERT_EQ(qlnsAtInit(&v, &h), 0);
            EXPECT_EQ(v.major, r.want_major);
            EXPECT_EQ(v.minor, r.want_minor);
            // The record is read before the termination, while the library is loaded, and must
            // show the rewritten version and not the one the caller asked for.
            qlnsat_fake_init_seen_t seen = in.fake().seen();
            EXPECT_TRUE(seen.has_version);
            EXPECT_EQ(seen.major, r.want_major);
            EXPECT_EQ(seen.minor, r.want_minor);
            EXPECT_EQ(state().loaded_api_index, r.target);
            EXPECT_TRUE(qlnsat_api_symbol_resolved(r.target));
            // 177 is the last number in the table, so there is no next function to ask about in
            // the 6.1 rows.
            if (r.target < 177) {
                EXPECT_FALSE(qlnsat_api_symbol_resolved(r.target + 1));
            }
            // The trace must mention the change exactly when one of the two numbers was changed;
            // 6.0 asked for and 6.0 given writes nothing.
            bool adjusted = r.major != r.want_major || r.minor != r.want_minor;
            EXPECT_EQ(contains(in.traces(), "truncating to"), adjusted);
            EXPECT_EQ(qlnsAtTerminate(h), 0);
        });
    }
}

TEST(LoaderForwarders, EveryForwarderPassesItsArgumentsAndResultUnchanged)
{
    run_isolated([] {
        Install in;
        // Level 4 is needed for the "Calling" lines that are counted further down.
        in.use(4);
        void *h = nullptr;
        ASSERT_EQ(qlnsAtInit(nullptr, &h), 0);
        Fake fake = in.fake();
        for (const ApiEntry &e : api_entries()) {
            if (!is_forwarder(e))
                continue;
            SCOPED_TRACE(e.name);
            std::vector<uintptr_t> in_words = words_for(e.number);
            std::vector<uintptr_t> passed(QLNSAT_FAKE_MAX_WORDS);
            uintptr_t result = 0;
            // The count is compared with its value before the call, since the same process has
            // called into the library already. A forwarder that calls twice, or answers without
            // calling, fails here.
            int before = fake.count(e.number);
            int nargs = qlnsat_test_call_api(e.number, in_words.data(), passed.data(), &result);
            ASSERT_GE(nargs, 0);
            EXPECT_EQ(fake.count(e.number), before + 1) << "not called exactly once";
            std::vector<uintptr_t> got = fake.last(e.number);
            // The library must have received as many words as the forwarder takes; the loop below
            // relies on that size when it reads got[k].
            ASSERT_EQ(got.size(), static_cast<size_t>(nargs));
            for (int k = 0; k < nargs; k++)
                EXPECT_EQ(got[k], passed[k]) << "argument " << k;
            EXPECT_EQ(result, QLNSAT_FAKE_VALUE(e.number));
        }
        // Only the template forwarders write a "Calling" line; the configuration, memory and
        // log-attribute forwarders have their own or none.
        const std::string traces = in.traces();
        for (const ApiEntry &e : api_entries()) {
            if (!is_forwarder(e))
                continue;
            SCOPED_TRACE(e.name);
            int plain = count_lines(traces, std::string("Calling ") + e.name);
            EXPECT_EQ(plain, e.kind == "call" ? 1 : 0);
        }
        EXPECT_EQ(count_lines(traces, "Calling  qlnsAtSetLogAttribs "), 1);
        // The loop ran _WQNRegOpen (78) before _WQNRegClose (79). The open raised the count from 1
        // to 2 and the close brought it back to the one load of the initialisation.
        EXPECT_EQ(state().load_count, 1u) << "_WQNRegOpen and _WQNRegClose balance";
        EXPECT_EQ(qlnsAtTerminate(h), 0);
        EXPECT_EQ(state().load_count, 0u);
    });
}

TEST(LoaderForwarders, WithoutALibraryEveryForwarderFailsAndTriesAgainNextTime)
{
    run_isolated([] {
        Install in(nullptr);
        in.use(1);
        TempDir empty;
        // Replaces the path set by use() just above, so the loader library is not found either.
        // The trace settings of use() remain in force.
        setenv("KQR_USE_LIBPATH", empty.path().c_str(), 1);
        for (const ApiEntry &e : api_entries()) {
            if (!is_forwarder(e))
                continue;
            SCOPED_TRACE(e.name);
            std::vector<uintptr_t> in_words(QLNSAT_FAKE_MAX_WORDS, 0);
            std::vector<uintptr_t> passed(QLNSAT_FAKE_MAX_WORDS);
            // 1 is neither of the two expected failures (0 and 24598), so a result that was not
            // written cannot pass.
            uintptr_t result = 1;
            ASSERT_GE(qlnsat_test_call_api(e.number, in_words.data(), passed.data(), &result), 0);
            EXPECT_EQ(result, expected_failure(e));
        }
        EXPECT_EQ(state().load_count, 0u);
        std::string failed = "dlopen(" + empty.path() + "/libqlnsat4L_t.so) failed: ";
        // Counts the failed openings so far, so that the two calls below can be checked by the
        // difference: exactly two more lines, one from each. A remembered failure would add none.
        int before = 0;
        for (const std::string &l : lines_of(in.traces()))
            before += contains(l, failed);
        EXPECT_EQ(qlnsAtSecConnRead(nullptr, nullptr, 0), kNotFound);
        EXPECT_EQ(qlnsAtSecConnRead(nullptr, nullptr, 0), kNotFound);
        int after = 0;
        for (const std::string &l : lines_of(in.traces()))
            after += contains(l, failed);
        EXPECT_EQ(after, before + 2) << "each call tries to load again";

        // Once the library is installed, the next call loads it.
        copy_file(LOADER_T_SO, empty.file("libqlnsat4L_t.so"));
        // Both files are put in place before the next call, because the loader library is useless
        // to it without the library beside it.
        copy_file(FAKE_FULL_SO, empty.file("libqlnsat_t.so"));
        EXPECT_EQ(static_cast<uintptr_t>(qlnsAtSecConnRead(nullptr, nullptr, 0)),
                  QLNSAT_FAKE_VALUE(QLNSAT_API_NUM_qlnsAtSecConnRead));
        EXPECT_EQ(state().load_count, 1u);
    });
}

TEST(LoaderForwarders, MissingFunctionAbove100FailsOnlyItsForwarder)
{
    run_isolated([] {
        Install in(FAKE_NO_SNAPSHOT_SO);
        in.use(1);
        void *h = nullptr;
        ASSERT_EQ(qlnsAtInit(nullptr, &h), 0);
        EXPECT_EQ(qlnsAtSnapShot(h, nullptr, nullptr, 0, nullptr), kNotFound);
        EXPECT_TRUE(contains(in.traces(), "dlsym(qlnsAtSnapShot) failed: "));
        EXPECT_EQ(static_cast<uintptr_t>(qlnsAtSetFipsMode(h, 1)),
                  QLNSAT_FAKE_VALUE(QLNSAT_API_NUM_qlnsAtSetFipsMode));
        EXPECT_EQ(static_cast<uintptr_t>(qlnsAtSecConnConnectEx(h, 3, nullptr, 0, nullptr, 0,
                                                                nullptr, nullptr)),
                  QLNSAT_FAKE_VALUE(QLNSAT_API_NUM_qlnsAtSecConnConnectEx));
        EXPECT_EQ(qlnsAtTerminate(h), 0);
    });
    // A version whose range holds the missing function does not load, and the loader library
    // gets its load back.
    run_isolated([] {
        Install in(FAKE_NO_SNAPSHOT_SO);
        in.use(1);
        // Version 6.0 ends at 175, the very number that is missing, so here the gap is fatal. The
        // same library loads without a version record, above, and for 5.1, below, whose range ends
        // at 134.
        qlnsat_version_t v{6, 0};
        void *h = nullptr;
        EXPECT_EQ(qlnsAtInit(&v, &h), kNotFound);
        EXPECT_EQ(h, nullptr);
        qlnsat_api_state_t s = state();
        EXPECT_EQ(s.load_count, 0u);
        EXPECT_FALSE(s.library_loaded);
        EXPECT_EQ(read_file(in.log), "load\nunload\n");
    });
    run_isolated([] {
        Install in(FAKE_NO_SNAPSHOT_SO);
        in.use(1);
        qlnsat_version_t v{5, 1};
        void *h = nullptr;
        EXPECT_EQ(qlnsAtInit(&v, &h), 0) << "5.1 does not reach the missing function";
    });
}

TEST(LoaderForwarders, MissingFunctionUpTo100FailsTheLoadAndGivesTheLoadBack)
{
    run_isolated([] {
        // The missing function belongs to the range of version 4.1, numbers 0 to 100. Without it
        // the load fails even when no version is asked for.
        Install in(FAKE_NO_OB_SO);
        in.use(1);
        void *h = nullptr;
        EXPECT_EQ(qlnsAtInit(nullptr, &h), kNotFound);
        EXPECT_TRUE(contains(in.traces(), "dlsym(qlnsAtOb) failed: "));
        EXPECT_EQ(state().load_count, 0u);
        EXPECT_FALSE(qlnsat_api_symbol_resolved(0)) << "the table is cleared";
        EXPECT_EQ(read_file(in.log), "load\nunload\n");
        // The loader library's count went back to 0, so the next try opens the library anew.
        EXPECT_EQ(qlnsAtInit(nullptr, &h), kNotFound);
        EXPECT_EQ(read_file(in.log), "load\nunload\nload\nunload\n");
    });
}

TEST(LoaderInit, TerminateWithoutAHandleDoesNothing)
{
    run_isolated([] {
        Install in;
        // The highest trace level used here, so that the empty trace checked below means that no
        // work was done and not that the level hid it.
        in.use(4);
        EXPECT_EQ(qlnsAtTerminate(nullptr), 0);
        qlnsat_api_state_t s = state();
        EXPECT_EQ(s.load_count, 0u);
        EXPECT_FALSE(s.autoloader_set);
        EXPECT_EQ(in.traces(), "") << "nothing traced";
    });
}

TEST(LoaderInit, TerminateAnswersTheLibrarysCodeAndDropsTheLoad)
{
    run_isolated([] {
        Install in;
        in.use();
        setenv("QLNSAT_FAKE_TERM_RESULT", "24578", 1);
        void *h = nullptr;
        ASSERT_EQ(qlnsAtInit(nullptr, &h), 0);
        EXPECT_EQ(qlnsAtTerminate(h), 24578);
        EXPECT_EQ(state().load_count, 0u);
        EXPECT_FALSE(state().library_loaded);
        EXPECT_TRUE(contains(in.traces(), "qlnsAtTerminate(S): uninitialize failed 24578"));
        // Nothing loaded any more: a further termination says so.
        EXPECT_EQ(qlnsAtTerminate(h), kNotFound);
    });
}

// Holds the stand-in library's qlnsAtDataPending inside the library until the test lets it go
// (or half a minute has passed, so that a fault cannot hang the scenario).
struct CallGate {
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, open = false;

    static CallGate &the()
    {
        static CallGate gate;
        return gate;
    }
    // Runs on the calling thread, inside the library. Waiting releases the mutex, which is what
    // allows wait_inside and let_go to take it. Since the condition tests `open`, a gate opened
    // before the call arrives lets it through at once.
    static int hold(int number, int, const uintptr_t *, uintptr_t *)
    {
        if (number != QLNSAT_API_NUM_qlnsAtDataPending)
            return 0;
        CallGate &g = the();
        std::unique_lock<std::mutex> lock(g.m);
        g.inside = true;
        g.cv.notify_all();
        g.cv.wait_for(lock, std::chrono::seconds(30), [&] { return g.open; });
        return 0;  // the library's usual answer
    }
    // Answers whether a call has arrived. It is false after 30 seconds without one, so the
    // scenario can report that instead of blocking.
    bool wait_inside()
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return inside; });
    }
    void let_go()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

// The last termination while another thread is inside one of the library's functions: the
// library stays mapped, so that thread comes back with the function's answer.
TEST(LoaderInit, LastTerminationLeavesTheLibraryMappedForCallsInProgress)
{
    run_isolated([] {
        Install in;
        in.use(1);
        void *h = nullptr;
        ASSERT_EQ(qlnsAtInit(nullptr, &h), 0);
        Fake fake = in.fake();
        // The hook must be in place before the thread starts, or the call could pass through the
        // library without being held.
        fake.set_hook(&CallGate::hold);
        std::atomic<int> answer{0};
        std::thread inside([&] { answer = qlnsAtDataPending(nullptr); });
        CallGate &gate = CallGate::the();
        // Even on failure the gate is opened and the thread joined before leaving, because
        // destroying a std::thread that has not been joined ends the process and would hide the
        // message.
        if (!gate.wait_inside()) {
            gate.let_go();
            inside.join();
            FAIL() << "the call never reached the library";
        }
        ASSERT_EQ(fake.count(QLNSAT_API_NUM_qlnsAtDataPending), 1);
        // The termination does not wait for the call: the call is still held when it returns.
        EXPECT_EQ(qlnsAtTerminate(h), 0);
        EXPECT_FALSE(state().library_loaded);
        // The answer is still at its start value, which shows that the call was inside the library
        // for the whole termination.
        EXPECT_EQ(answer.load(), 0) << "the termination waited for the call";
        gate.let_go();
        inside.join();
        EXPECT_EQ(static_cast<uintptr_t>(answer.load()),
                  QLNSAT_FAKE_VALUE(QLNSAT_API_NUM_qlnsAtDataPending));
        // The log has no "unload" line although the load count is 0. Unmapping here would remove
        // the code under the thread that was still running in it.
        EXPECT_EQ(read_file(in.log), "load\n") << "the library was unmapped";
        // A new initialisation loads it through the loader library again.
        ASSERT_EQ(qlnsAtInit(nullptr, &h), 0);
        EXPECT_EQ(fake.seen().calls, 2);
    });
}

TEST(LoaderInit, RefusedLibraryInitialisationDropsTheLoadAndIsRetried)
{
    run_isolated([] {
        Install in;
        in.use();
        // The library loads, but its own initialisation refuses. The caller must get that code
        // unchanged, a null handle and no remaining load, so that the second try starts from the
        // beginning.
        setenv("QLNSAT_FAKE_INIT_RESULT", "24603", 1);
        void *h = nullptr;
        EXPECT_EQ(qlnsAtInit(nullptr, &h), 24603);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(state().load_count, 0u);
        EXPECT_FALSE(qlnsat_api_symbol_resolved(0));
        EXPECT_TRUE(contains(in.traces(), "qlnsAtInit(S): initialize failed 24603"));
        unsetenv("QLNSAT_FAKE_INIT_RESULT");
        EXPECT_EQ(qlnsAtInit(nullptr, &h), 0);
        EXPECT_NE(h, nullptr);
    });
}

TEST(LoaderInit, SecondFirstLoadSendsLoadAgainButOpensTheLoaderLibraryOnce)
{
    run_isolated([] {
        Install in;
        in.use(3);
        void *h = nullptr;
        ASSERT_EQ(qlnsAtInit(nullptr, &h), 0);
        ASSERT_EQ(qlnsAtTerminate(h), 0);
        ASSERT_EQ(qlnsAtInit(nullptr, &h), 0);
        std::string t = in.traces();
        // Counts three kinds of trace line over init, terminate, init. The loader library stays
        // open after the unload, hence one opening, while the "Load" request is sent for each
        // first load, hence two. The control line is recognised by its beginning too, as other
        // lines could hold the same text.
        int opens = 0, loads = 0, control_loads = 0;
        for (const std::string &l : lines_of(t)) {
            opens += contains(l, ") qlnsatLibraryLoad: loading " + in.loader);
            loads += contains(l, ") qlnsatLibraryLoad: calling autoloader 'Load'");
            control_loads += l.rfind("LibraryControl(", 0) == 0 &&
                             contains(l, ") qlnsatLibraryControl(Load) => 0");
        }
        EXPECT_EQ(opens, 1);
        EXPECT_EQ(loads, 2);
        EXPECT_EQ(control_loads, 2);
        EXPECT_TRUE(contains(t, ") qlnsatLibraryUnload: unloading the API DLL\n"));
        EXPECT_TRUE(contains(t, ") qlnsatLibraryControl(Unload) => 0\n"));
    });
}

TEST(LoaderInit, HomeDirectoryOfTheFirstInitialisationStaysUntilTheLastTermination)
{
    run_isolated([] {
        // Two complete installations, so that the path a library was loaded from tells which home
        // directory was used.
        Install a, b;
        a.use(1);
        // The library path would decide where to look before the home directory does, so it has to
        // be out of the way.
        unsetenv("KQR_USE_LIBPATH");
        std::string home_a = a.tmp.path(), home_b = b.tmp.path();
        qlnsat_profile_t pa{const_cast<char *>(home_a.c_str()), nullptr, nullptr, nullptr};
        qlnsat_profile_t pb{const_cast<char *>(home_b.c_str()), nullptr, nullptr, nullptr};
        void *h1 = nullptr, *h2 = nullptr, *h3 = nullptr;
        ASSERT_EQ(qlnsAtInitEx(nullptr, &h1, &pa, 0, 0, 0), 0);
        EXPECT_STREQ(a.fake().seen().home, home_a.c_str());
        ASSERT_EQ(qlnsAtInitEx(nullptr, &h2, &pb, 0, 0, 0), 0);
        // The second initialisation names another home while the first is in force. Its request
        // succeeds, but the library and the interface keep the first.
        EXPECT_STREQ(a.fake().seen().home, home_a.c_str()) << "the second home was taken";
        EXPECT_STREQ(state().home_dir, home_a.c_str());
        EXPECT_EQ(qlnsAtTerminate(h1), 0);
        EXPECT_EQ(qlnsAtTerminate(h2), 0);
        // Both loads are gone, and with them the remembered home. This is what allows the third
        // initialisation to take the second home.
        EXPECT_EQ(state().home_dir, nullptr);
        ASSERT_EQ(qlnsAtInitEx(nullptr, &h3, &pb, 0, 0, 0), 0);
        EXPECT_STREQ(b.fake().seen().home, home_b.c_str());
        // The second installation's copy was initialised just once, so the earlier request that
        // named it did not touch it.
        EXPECT_EQ(b.fake().seen().calls, 1);
        EXPECT_EQ(qlnsAtTerminate(h3), 0);
    });
}

TEST(LoaderInit, ProfileMembersAndFlagsReachTheLibrary)
{
    run_isolated([] {
        Install in;
        in.use(1);
        std::string data = in.tmp.dir("data"), cat = in.tmp.dir("cat");
        // The home member is null, so the home must come from KQR_HOME_DIR, while the other three
        // come from the profile. KQR_USE_LIBPATH is removed so that the library is found through
        // the profile's own path.
        qlnsat_profile_t p{nullptr, const_cast<char *>(data.c_str()),
                           const_cast<char *>(cat.c_str()), const_cast<char *>(in.lib.c_str())};
        setenv("KQR_HOME_DIR", "/home/of/env", 1);
        unsetenv("KQR_USE_LIBPATH");
        void *h = nullptr;
        ASSERT_EQ(qlnsAtInitEx(nullptr, &h, &p, 5, 0, 0), 0);
        qlnsat_fake_init_seen_t seen = in.fake().seen();
        EXPECT_EQ(seen.last_number, QLNSAT_API_NUM_qlnsAtInitEx);
        EXPECT_STREQ(seen.home, "/home/of/env");
        EXPECT_STREQ(seen.data, data.c_str());
        EXPECT_STREQ(seen.catalog, cat.c_str());
        EXPECT_STREQ(seen.libpath, in.lib.c_str());
        EXPECT_EQ(seen.flags, 5u);
        EXPECT_EQ(seen.context, h);
    });
}

TEST(LoaderInit, LibraryWithoutInitExIsInitialisedWithInit)
{
    run_isolated([] {
        Install in(FAKE_NO_INITEX_SO);
        in.use(1);
        qlnsat_profile_t p{nullptr, nullptr, nullptr, nullptr};
        void *h = nullptr;
        ASSERT_EQ(qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0), 0);
        EXPECT_EQ(in.fake().seen().last_number, QLNSAT_API_NUM_qlnsAtInit);
        EXPECT_EQ(in.fake().seen().context, h);
    });
}

TEST(LoaderForwarders, LaterVersionFunctionIsResolvedOnFirstUse)
{
    run_isolated([] {
        Install in;
        in.use(4);
        // Version 4.1 ends at number 100, so qlnsAtSetFipsMode (176) is left unresolved by the
        // load.
        qlnsat_version_t v{4, 1};
        void *h = nullptr;
        ASSERT_EQ(qlnsAtInit(&v, &h), 0);
        EXPECT_EQ(state().loaded_api_index, 100u);
        EXPECT_FALSE(qlnsat_api_symbol_resolved(QLNSAT_API_NUM_qlnsAtSetFipsMode));
        EXPECT_EQ(static_cast<uintptr_t>(qlnsAtSetFipsMode(h, 1)),
                  QLNSAT_FAKE_VALUE(QLNSAT_API_NUM_qlnsAtSetFipsMode));
        EXPECT_TRUE(qlnsat_api_symbol_resolved(QLNSAT_API_NUM_qlnsAtSetFipsMode));
        // Resolving one function on demand must not move the index. The index says that everything
        // up to it is resolved, and 101 to 175 are not.
        EXPECT_EQ(state().loaded_api_index, 100u);
        EXPECT_TRUE(contains(in.traces(), "symbol 176 (qlnsAtSetFipsMode) => 0x"));
        // A second load for a higher version adds the rest in bulk.
        qlnsat_version_t v6{6, 1};
        void *h2 = nullptr;
        ASSERT_EQ(qlnsAtInit(&v6, &h2), 0);
        // The higher version raises the index from 100 to 177, while the count goes from 1 to 2
        // because the first handle is still held.
        EXPECT_EQ(state().loaded_api_index, 177u);
        EXPECT_EQ(state().load_count, 2u);
    });
}

TEST(LoaderForwarders, MemoryFunctionsNeverLoadButOthersLoadAndStay)
{
    run_isolated([] {
        Install in;
        in.use(1);
        int block = 0;
        // The address of a local variable is enough here: with nothing loaded, the memory
        // functions answer without passing it to a library.
        EXPECT_EQ(qlnsAtFree(&block), 0);
        EXPECT_EQ(qlnsAtAlloc(16), nullptr);
        EXPECT_EQ(qlnsAtChainAlloc(&block, 16), nullptr);
        EXPECT_EQ(qlnsAtRealloc(&block, 16), nullptr);
        EXPECT_FALSE(state().autoloader_set) << "a memory function loaded something";
        EXPECT_FALSE(fs::exists(in.log));

        qlnsat_userinfo_t user{};
        qlnsat_credential_t cred = nullptr;
        // An ordinary forwarder without a handle loads and initialises the library by itself, and
        // that load stays. The forwarder after it finds the library loaded and must not initialise
        // it a second time.
        EXPECT_EQ(static_cast<uintptr_t>(qlnsAtAuthenticate(nullptr, &user, nullptr, &cred)),
                  QLNSAT_FAKE_VALUE(QLNSAT_API_NUM_qlnsAtAuthenticate));
        EXPECT_EQ(state().load_count, 1u);
        EXPECT_EQ(in.fake().seen().calls, 1);
        EXPECT_EQ(static_cast<uintptr_t>(qlnsAtGetFipsMode(nullptr, nullptr)),
                  QLNSAT_FAKE_VALUE(QLNSAT_API_NUM_qlnsAtGetFipsMode));
        EXPECT_EQ(in.fake().seen().calls, 1) << "initialised again although loaded";
        EXPECT_EQ(qlnsAtAlloc(16), reinterpret_cast<void *>(QLNSAT_FAKE_VALUE(96)));
    });
}

TEST(LoaderForwarders, SetLogAttribsWithoutAHandleUsesAndEndsItsOwnContext)
{
    run_isolated([] {
        Install in;
        in.use(4);
        qlnsat_log_attrib_t attrs[2]{};
        EXPECT_EQ(static_cast<uintptr_t>(qlnsAtSetLogAttribs(nullptr, attrs, 2, nullptr)),
                  QLNSAT_FAKE_VALUE(QLNSAT_API_NUM_qlnsAtSetLogAttribs));
        Fake fake = in.fake();
        // The context that the library made for this call is the reference for the checks below:
        // it must replace the null first argument and must be the one that is terminated.
        void *context = fake.seen().context;
        ASSERT_NE(context, nullptr);
        std::vector<uintptr_t> got = fake.last(QLNSAT_API_NUM_qlnsAtSetLogAttribs);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0], reinterpret_cast<uintptr_t>(context));
        EXPECT_EQ(got[1], reinterpret_cast<uintptr_t>(attrs));
        EXPECT_EQ(got[2], 2u);
        std::vector<uintptr_t> term = fake.last(QLNSAT_API_NUM_qlnsAtTerminate);
        ASSERT_EQ(term.size(), 1u);
        EXPECT_EQ(term[0], reinterpret_cast<uintptr_t>(context));
        EXPECT_EQ(state().load_count, 0u);
        EXPECT_EQ(count_lines(in.traces(), "Calling  qlnsAtSetLogAttribs "), 1);
    });
    run_isolated([] {
        Install in;
        in.use(1);
        int mine = 0;
        qlnsAtSetLogAttribs(&mine, nullptr, 0, nullptr);
        std::vector<uintptr_t> got = in.fake().last(QLNSAT_API_NUM_qlnsAtSetLogAttribs);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0], reinterpret_cast<uintptr_t>(&mine));
        EXPECT_EQ(state().load_count, 1u) << "the context this call made stays";
        EXPECT_EQ(in.fake().count(QLNSAT_API_NUM_qlnsAtTerminate), 0);
    });
}

TEST(LoaderForwarders, ConfigurationOpenAndCloseCountALoadAroundTheirCalls)
{
    run_isolated([] {
        Install in;
        in.use(1);
        qlnsat_reg_t reg = nullptr;
        qlnsat_reg_key_t key = nullptr;
        char *text = nullptr;
        EXPECT_EQ(static_cast<uintptr_t>(_WQNRegOpen("conf", 2, &reg)), QLNSAT_FAKE_VALUE(78));
        // The open counts a load that lasts until the matching close. The key and value calls in
        // between add none, so the count is still 1 after them.
        EXPECT_EQ(state().load_count, 1u);
        EXPECT_EQ(static_cast<uintptr_t>(_WQNRegOpenKey(reg, QLNSAT_REG_ROOT_KEY, "A", 1, &key)),
                  QLNSAT_FAKE_VALUE(80));
        EXPECT_EQ(static_cast<uintptr_t>(_WQNRegGetStringValue(reg, key, "v", &text)),
                  QLNSAT_FAKE_VALUE(84));
        EXPECT_EQ(static_cast<uintptr_t>(_WQNRegSetIntegerValue(reg, key, "n", 3)),
                  QLNSAT_FAKE_VALUE(87));
        EXPECT_EQ(state().load_count, 1u);
        EXPECT_EQ(in.fake().seen().calls, 0) << "the configuration calls initialised the library";
        EXPECT_EQ(static_cast<uintptr_t>(_WQNRegClose(reg)), QLNSAT_FAKE_VALUE(79));
        qlnsat_api_state_t s = state();
        EXPECT_EQ(s.load_count, 0u);
        EXPECT_FALSE(s.library_loaded);
        EXPECT_TRUE(contains(in.traces(), "qlnsatLibraryUnload: unloading the API DLL"));
        // The close gave back the last load, so a second one finds nothing loaded. Unlike an
        // ordinary forwarder it must not load the library just to close something.
        EXPECT_EQ(_WQNRegClose(reg), kNotFound) << "nothing loaded";
    });
    run_isolated([] {
        Install in(nullptr);
        in.use(1);
        qlnsat_reg_t reg = nullptr;
        EXPECT_EQ(_WQNRegOpen("conf", 2, &reg), kNotFound);
        EXPECT_TRUE(contains(in.traces(), "_WQNRegOpen: load failed 24598"));
        EXPECT_EQ(state().load_count, 0u);
    });
}

TEST(LoaderTrace, TraceDestinationsAndLevelsFromTheEnvironment)
{
    struct Row {
        const char *name;
        std::string kqr_log;  // "" for unset; "%s" stands for the first file
        bool set_level, set_file;
        int expect_level;     // 0: nothing traced
        bool to_file;         // else to standard output
    };
    const Row rows[] = {
        {"KQR_LOG with a level and a file wins", "3:%s", true, true, 3, true},
        {"KQR_LOG with a level alone", "2", true, true, 2, false},
        {"KQR_LOG with a level and an empty file", "2:", false, false, 2, false},
        {"debug variables", "", true, true, 4, true},
        {"debug file without a level", "", false, true, 0, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        run_isolated([&] {
            Install in;
            TempDir files;
            std::string kqr_file = files.file("kqr"), out = files.file("stdout");
            setenv("KQR_USE_LIBPATH", in.lib.c_str(), 1);
            if (r.set_level)
                setenv("QLNSat_API_DEBUG_LEVEL", "4", 1);
            if (r.set_file)
                setenv("QLNSat_API_DEBUG_FILE", in.trace.c_str(), 1);
            if (!r.kqr_log.empty()) {
                std::string v = r.kqr_log;
                size_t at = v.find("%s");
                // The file is named only at run time, so "3:%s" becomes "3:" followed by the path
                // of the kqr file. Rows without the marker are used as they stand.
                if (at != std::string::npos)
                    v.replace(at, 2, kqr_file);
                setenv("KQR_LOG", v.c_str(), 1);
            }
            // Standard output goes to a file while the library loads (and gtest's output
            // comes back afterwards).
            fflush(stdout);
            // Keeps a second descriptor for the real standard output, so that it can be put back
            // after descriptor 1 has been pointed at the file.
            int saved = dup(1);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            dup2(fd, 1);
            close(fd);
            void *h = nullptr;
            int rc = qlnsAtInit(nullptr, &h);
            // Flushed while descriptor 1 still leads to the file; buffered trace lines would
            // otherwise come out on the restored output. The result in rc is checked after the
            // restoration, so that a failure message can be seen.
            fflush(nullptr);
            dup2(saved, 1);
            close(saved);
            ASSERT_EQ(rc, 0);
            // The one place where this row's trace must be: the captured standard output, the
            // KQR_LOG file, or the file from the debug variable.
            std::string where = !r.to_file ? read_file(out)
                                : !r.kqr_log.empty() ? read_file(kqr_file)
                                                     : read_file(in.trace);
            // Counts the lines that the interface's core writes, known by their "api(" beginning.
            // Other output may share a destination, so a file being empty is not required.
            auto core_lines = [](const std::string &text) {
                int n = 0;
                for (const std::string &l : lines_of(text))
                    n += l.rfind("api(", 0) == 0;
                return n;
            };
            // Each of these four lines belongs to one level, from 1 to 4. Comparing presence with
            // the level checks both directions: at level 2 the first two must be there and the
            // last two must not.
            EXPECT_EQ(contains(where, ") AtInit version {0,0}\n"), r.expect_level >= 1);
            EXPECT_EQ(contains(where, ") qlnsatLoadSymbols: rc 0; current max api index 177\n"),
                      r.expect_level >= 2);
            EXPECT_EQ(contains(where, ") qlnsatLibraryLoad: calling autoloader 'Load'\n"),
                      r.expect_level >= 3);
            EXPECT_EQ(contains(where, "\nCalling qlnsAtInitEx\n"), r.expect_level >= 4);
            if (r.expect_level == 0) {
                EXPECT_FALSE(fs::exists(in.trace));
                EXPECT_EQ(core_lines(read_file(out)), 0);
            }
            // The other destinations hold nothing of the core.
            if (r.to_file) {
                EXPECT_EQ(core_lines(read_file(out)), 0);
            }
            if (!r.kqr_log.empty() && fs::exists(in.trace)) {
                EXPECT_EQ(core_lines(read_file(in.trace)), 0);
            }
            for (const std::string &l : lines_of(where)) {
                if (l.rfind("Calling ", 0) == 0 || l.rfind("LibraryControl(", 0) == 0)
                    continue;
                SCOPED_TRACE(l);
                EXPECT_EQ(l.rfind("api(", 0), 0u);
                // Takes the number between "api(" and ")". For a line beginning "api(123) " the
                // bracket is at 7, so three characters from position 4 are read. It must be a
                // number above 0.
                size_t close = l.find(") ");
                ASSERT_NE(close, std::string::npos);
                EXPECT_GT(std::stoi(l.substr(4, close - 4)), 0);
            }
        });
    }
}

TEST(LoaderTrust, AsRootALoaderLibraryOthersCanChangeIsNotLoaded)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    run_isolated([] {
        Install in;
        in.use(1);
        // Gives the group write permission on the loader library. Run as root, the interface must
        // refuse to open it and say why, and the loader must not count as set.
        chmod(in.loader.c_str(), 0775);
        void *h = nullptr;
        EXPECT_EQ(qlnsAtInit(nullptr, &h), kNotFound);
        EXPECT_TRUE(contains(in.traces(), "dlopen(" + in.loader + ") failed: "));
        EXPECT_TRUE(contains(in.traces(), "may be changed by others than root"));
        EXPECT_FALSE(state().autoloader_set);
    });
}

// Runs the probe (copied into dir, set-user-id root when asked) as the unprivileged user,
// pointed at the installation through the environment; what it printed.
std::string run_probe(const Install &in, const std::string &dir, bool setuid_root)
{
    std::string probe = dir + "/probe";
    copy_file(SDK_PROBE, probe);
    // The owner is changed before the mode because changing the owner of a file can clear its
    // set-user-id bit.
    if (chown(probe.c_str(), 0, 0) != 0 || chmod(probe.c_str(), setuid_root ? 04755 : 0755) != 0)
        return "setup";
    std::string out = dir + "/out";
    int status = child_status(
        [&] {
            // The groups go first and the user last: once the process has given up root, it may no
            // longer change its groups. The exit codes 77, 78 and 79 tell which step of the child
            // failed.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(77);
            setenv("KQR_USE_LIBPATH", in.lib.c_str(), 1);
            setenv("KQR_HOME_DIR", in.tmp.path().c_str(), 1);
            setenv("QLNSat_API_DEBUG_LEVEL", "4", 1);
            setenv("QLNSat_API_DEBUG_FILE", (dir + "/trace").c_str(), 1);
            // Descriptor 1 survives the exec, so the probe's output lands in the file that is read
            // at the end.
            if (freopen(out.c_str(), "w", stdout) == nullptr)
                _exit(78);
            execl(probe.c_str(), probe.c_str(), static_cast<char *>(nullptr));
            _exit(79);
        },
        30);
    // The raw wait status is put in the text, not the exit code: an exit with 77 reads "exit
    // 19712", which is 77 * 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "exit " + std::to_string(status);
    return read_file(out);
}

TEST(LoaderTrust, SetUserIdProgramTakesNoPathsFromTheEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    Install in;
    TempDir dir;
    // The probe runs as another user, who has to reach the installation and to create the trace
    // file in the second directory.
    chmod(in.tmp.path().c_str(), 0755);
    chmod(dir.path().c_str(), 0777);
    struct statvfs vfs;
    // On such a file system the kernel ignores the set-user-id bit, so the second run would be an
    // ordinary program and prove nothing.
    if (statvfs(dir.path().c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID))
        GTEST_SKIP() << "temporary directory is mounted nosuid";

    // The control run: the same probe without the bit loads from the environment and writes the
    // trace. This shows that the environment works, so the differences in the second run come from
    // the bit.
    std::string plain = run_probe(in, dir.path(), false);
    EXPECT_EQ(plain, "init 0\nterm 0\n") << "an ordinary program follows its environment";
    EXPECT_TRUE(fs::exists(dir.file("trace")));
    // Removed so that a trace file found after the second run can only come from that run.
    fs::remove(dir.file("trace"));

    std::string secure = run_probe(in, dir.path(), true);
    // The probe must have started and printed its result. Which failure it reports is left open,
    // as that depends on what is installed on the machine.
    EXPECT_EQ(secure.rfind("init ", 0), 0u) << secure;
    EXPECT_NE(secure, "init 0\nterm 0\n") << "the set-user-id program loaded from the environment";
    EXPECT_FALSE(fs::exists(dir.file("trace"))) << "the set-user-id program opened the debug file";
}

TEST(LoaderDependencies, LoaderProgramsAndTheLoaderLibraryNeedNeitherOpenSslNorTheLibrary)
{
    for (const char *file : {SDK_PROBE, LOADER_T_SO}) {
        SCOPED_TRACE(file);
        std::string cmd = std::string("readelf -dW '") + file + "' 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        // A failing readelf must stop the test, since its output would name no forbidden library
        // and the checks below would pass.
        ASSERT_EQ(pclose(p), 0) << out;
        std::string needed;
        for (const std::string &l : lines_of(out))
            if (contains(l, "(NEEDED)"))
                needed += l + "\n";
        // Both files need at least one library. An empty list would mean that the output was not
        // understood.
        ASSERT_FALSE(needed.empty()) << out;
        // readelf prints the names in square brackets, so the "[" ties the match to the start of a
        // name. "[libqlnsat" also covers the loader library's own name.
        for (const char *lib : {"libssl", "libcrypto", "libqlnsat"})
            EXPECT_FALSE(contains(needed, std::string("[") + lib)) << needed;
    }
}

// The library's calls to its own API while it initialises must stay inside the library: a
// call that lands in this program's forwarder of the same name would wait for the lock that
// the initialisation holds.
TEST(LoaderBinding, LibraryCallingItsOwnApiWhileInitialisingDoesNotHang)
{
    // A null name gives the program itself. If its forwarders were not exported, the library's
    // calls could not land in them and the scenario would pass without testing anything.
    void *self = dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    ASSERT_EQ(dlsym(self, "qlnsAtGetFipsMode"), reinterpret_cast<void *>(&qlnsAtGetFipsMode))
        << "the test program does not export its forwarders";
    run_isolated(
        [] {
            Install in;
            in.use(1);
            setenv("QLNSAT_FAKE_INIT_CALLS", "1", 1);
            void *h = nullptr;
            ASSERT_EQ(qlnsAtInit(nullptr, &h), 0);
            // One recorded call shows that the library really did call its own function while
            // initialising, and that the call arrived inside the library.
            EXPECT_EQ(in.fake().count(QLNSAT_API_NUM_qlnsAtGetFipsMode), 1);
            EXPECT_EQ(qlnsAtTerminate(h), 0);
        },
        20);
    // Without direct binding the same library deadlocks: the check above can fail.
    Install in(FAKE_INTERPOSABLE_SO);
    int status = child_status(
        [&] {
            in.use(0);
            setenv("QLNSAT_FAKE_INIT_CALLS", "1", 1);
            void *h = nullptr;
            qlnsAtInit(nullptr, &h);
        },
        3);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
        << "the interposable stand-in did not hang (status " << status << ")";
}

// Against the real authentication library: it exports every function of version 4.1, so the
// real loader library loads it, the forwarders reach it, and its initialisation does not hang in
// this -rdynamic program.
TEST(LoaderRealLibrary, InitialisesTheRealLibraryAndForwardsToIt)
{
    void *lib = dlopen(REAL_T_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // Numbers 0 to 100 are the range of version 4.1, and one missing name among them would make
    // each load fail. Checking them first names the missing function.
    for (unsigned n = 0; n <= 100; n++)
        EXPECT_NE(dlsym(lib, qlnsat_api_symbol_name(n)), nullptr) << qlnsat_api_symbol_name(n);
    dlclose(lib);
    std::string dir = fs::path(REAL_T_SO).parent_path().string();
    run_isolated(
        [&] {
            TempDir t;
            setenv("KQR_USE_LIBPATH", dir.c_str(), 1);
            setenv("QLNSat_API_DEBUG_LEVEL", "4", 1);
            setenv("QLNSat_API_DEBUG_FILE", t.file("trace").c_str(), 1);
            // Gives the library data directories inside the temporary directory, so that the run
            // does not depend on what the user has there.
            setenv("KQR_DATA_DIR", t.dir("data").c_str(), 1);
            setenv("KQR_LHC_DIR", t.dir("lhc").c_str(), 1);
            void *h = nullptr;
            ASSERT_EQ(qlnsAtInit(nullptr, &h), 0) << read_file(t.file("trace"));
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(state().load_count, 1u);
            // Calls of the library's own code through the forwarders: a setting written and
            // read back, a conversion, and an argument refusal with the library's code.
            int level = -1;
            EXPECT_EQ(qlnsAtSetSecurityLevel(h, 1), 0);
            EXPECT_EQ(qlnsAtGetSecurityLevel(h, &level), 0);
            EXPECT_EQ(level, 1);
            time_t when = 0;
            EXPECT_EQ(qlnsAtConvertOpenSSLTimeStringToTimeT(h, "Jan  2 00:00:00 1970 GMT", &when),
                      0);
            EXPECT_EQ(when, 86400);
            qlnsat_credential_t cred = nullptr;
            // 0x6002 is 24578, the library's own refusal. It differs from 24598, so the answer did
            // not come from a forwarder that found nothing loaded.
            EXPECT_EQ(qlnsAtAuthenticate(nullptr, nullptr, nullptr, &cred), 0x6002);
            EXPECT_TRUE(contains(read_file(t.file("trace")), "Calling qlnsAtGetSecurityLevel"))
                << read_file(t.file("trace"));
            EXPECT_EQ(qlnsAtTerminate(h), 0);
        },
        60);
}


TEST(LoaderRealLibrary, TwoInitialisationsLoadTheLibraryOnceAndTwoTerminationsUnloadIt)
{
    run_isolated(
        [] {
            RealInstall in;
            in.use(3);
            void *h1 = nullptr, *h2 = nullptr;
            EXPECT_EQ(qlnsAtInit(nullptr, &h1), 0);
            EXPECT_EQ(qlnsAtInit(nullptr, &h2), 0);
            ASSERT_NE(h1, nullptr);
            ASSERT_NE(h2, nullptr);
            EXPECT_EQ(state().load_count, 2u);
            EXPECT_EQ(qlnsAtTerminate(h1), 0);
            // The first termination lowers the count from 2 to 1 and must leave the library in
            // place for the second handle.
            EXPECT_TRUE(state().library_loaded);
            EXPECT_EQ(qlnsAtTerminate(h2), 0);
            qlnsat_api_state_t s = state();
            EXPECT_EQ(s.load_count, 0u);
            EXPECT_FALSE(s.library_loaded);
            // The trace confirms the same from the loader's side: two initialisations and two
            // terminations led to one "Load", one opening of the library and one "Unload".
            EXPECT_EQ(in.count(") qlnsatLibraryLoad: calling autoloader 'Load'"), 1);
            EXPECT_EQ(in.count(") qlnsatLibraryLoad: loading " + in.library), 1);
            EXPECT_EQ(in.count(") qlnsatLibraryControl(Unload) => 0"), 1);
        },
        60);
}

// The version pairs against the real library: the record is rewritten, the range of the
// negotiated version is resolved and nothing above it, and a function above it is resolved on
// first use and answers what the library's own function answers.
TEST(LoaderRealLibrary, NegotiatesTheVersionPairsAndResolvesTheRestOnFirstUse)
{
    struct Row {
        uint32_t major, minor;
        uint32_t want_major, want_minor;
        unsigned target;
    };
    const Row rows[] = {
        {3, 2, 6, 1, 177}, {7, 0, 6, 0, 175}, {7, 5, 6, 1, 177}, {5, 7, 5, 1, 134},
        {4, 0, 4, 4, 116}, {5, 0, 5, 0, 130}, {6, 0, 6, 0, 175}, {4, 1, 4, 1, 100},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.major) + "." + std::to_string(r.minor));
        run_isolated(
            [&] {
                RealInstall in;
                in.use(4);
                qlnsat_version_t v{r.major, r.minor};
                void *h = nullptr;
                ASSERT_EQ(qlnsAtInit(&v, &h), 0) << in.traces();
                EXPECT_EQ(v.major, r.want_major);
                EXPECT_EQ(v.minor, r.want_minor);
                EXPECT_EQ(state().loaded_api_index, r.target);
                // (The initialisation itself looks qlnsAtInitEx up, whatever the version.)
                for (unsigned n = 0; n <= QLNSAT_API_MAX_INDEX; n++)
                    ASSERT_EQ(qlnsat_api_symbol_resolved(n) != 0,
                              n <= r.target || n == QLNSAT_API_NUM_qlnsAtInitEx)
                        << "number " << n;
                bool adjusted = r.major != r.want_major || r.minor != r.want_minor;
                EXPECT_EQ(in.count("truncating to") > 0, adjusted);

                // The library's own function, called directly, gives the expected code and mode.
                // The test therefore does not depend on which mode the library is in.
                auto own = reinterpret_cast<decltype(&qlnsAtGetFipsMode)>(
                    in.own("qlnsAtGetFipsMode"));
                ASSERT_NE(own, nullptr);
                int direct_mode = -1, mode = -1;
                int direct = own(h, &direct_mode);
                EXPECT_EQ(qlnsAtGetFipsMode(h, &mode), direct);
                EXPECT_EQ(mode, direct_mode);
                // The function is number 177, so in the rows with a lower target it was resolved
                // by the forwarder's call just above.
                EXPECT_TRUE(qlnsat_api_symbol_resolved(QLNSAT_API_NUM_qlnsAtGetFipsMode));
                EXPECT_EQ(state().loaded_api_index, r.target) << "a lazy look-up moved the index";
                EXPECT_EQ(in.count("Calling qlnsAtGetFipsMode"), 1);
                EXPECT_EQ(qlnsAtTerminate(h), 0);
            },
            60);
    }
}

TEST(LoaderRealLibrary, WithoutTheLibraryEveryForwarderFailsUntilItIsInstalled)
{
    run_isolated(
        [] {
            // Installs the loader library without the library itself, so the failure comes one
            // step later than in a directory that holds neither.
            RealInstall in(false);
            in.use(3);
            for (const ApiEntry &e : api_entries()) {
                if (!is_forwarder(e))
                    continue;
                SCOPED_TRACE(e.name);
                std::vector<uintptr_t> in_words(QLNSAT_FAKE_MAX_WORDS, 0);
                std::vector<uintptr_t> passed(QLNSAT_FAKE_MAX_WORDS);
                uintptr_t result = 1;
                ASSERT_GE(qlnsat_test_call_api(e.number, in_words.data(), passed.data(), &result),
                          0);
                EXPECT_EQ(result, expected_failure(e));
            }
            qlnsat_api_state_t s = state();
            EXPECT_EQ(s.load_count, 0u);
            EXPECT_FALSE(s.library_loaded);
            EXPECT_TRUE(s.autoloader_set) << "the loader library was not found";

            // Each call tries again: one "Load" and one failed opening of the library each.
            const std::string refused = ") qlnsatLibraryLoad: calling autoloader 'Load'";
            const std::string failed = ") dlopen(" + in.library + ") failed: ";
            // The number of tries in the loop depends on how many forwarders load for themselves,
            // so the counts so far are taken as a base. Each "Load" must have failed, and the two
            // calls below must add exactly two to both counts.
            const int loads = in.count(refused), opens = in.count(failed);
            EXPECT_GT(loads, 0);
            EXPECT_EQ(in.count(") autoloader 'Load' failed: 24598"), loads);
            EXPECT_EQ(qlnsAtSecConnRead(nullptr, nullptr, 0), kNotFound);
            EXPECT_EQ(qlnsAtSecConnRead(nullptr, nullptr, 0), kNotFound);
            EXPECT_EQ(in.count(refused), loads + 2);
            EXPECT_EQ(in.count(failed), opens + 2);

            // Installed, the library is loaded by the next call, which gets its answer.
            in.install_library();
            int got = qlnsAtSecConnRead(nullptr, nullptr, 0);
            EXPECT_EQ(state().load_count, 1u);
            auto own = reinterpret_cast<decltype(&qlnsAtSecConnRead)>(in.own("qlnsAtSecConnRead"));
            ASSERT_NE(own, nullptr);
            // The library's function is called directly with the same arguments. Equal answers
            // that differ from 24598 show that the forwarder reached the newly installed library.
            EXPECT_EQ(got, own(nullptr, nullptr, 0));
            EXPECT_NE(got, kNotFound);
            EXPECT_EQ(in.count(") qlnsatLibraryLoad: loading " + in.lib + "/libqlnsat4L_t.so"), 1)
                << "the loader library was opened more than once";
        },
        60);
}

// The real library's calls of its own API stay inside it: it has no dynamic relocation against
// an API function, and a function of it that calls three others of the API returns while this
// -rdynamic program holds the loader's lock as writer (a call that landed in this program's
// forwarder would wait for that lock for ever) and without passing a forwarder.
TEST(LoaderRealLibrary, OwnApiCallsStayInsideTheLibraryWhileTheLoaderIsLocked)
{
    std::string cmd = std::string("readelf -rW '") + REAL_T_SO + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[1024];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    ASSERT_EQ(pclose(p), 0) << out;
    int relocations = 0;
    for (const std::string &l : lines_of(out)) {
        std::istringstream fields(l);
        std::string offset, info, type, value, symbol;
        // Keeps lines with at least five fields whose third starts with "R_"; headings and
        // relocations without a symbol drop out.
        if (!(fields >> offset >> info >> type >> value >> symbol) || type.rfind("R_", 0) != 0)
            continue;
        relocations++;
        symbol = symbol.substr(0, symbol.find('@'));
        for (const ApiEntry &e : api_entries())
            EXPECT_NE(symbol, e.name) << l;
    }
    // Guards against a change in the output format: if no line were recognised, the check above
    // would not have looked at anything.
    EXPECT_GT(relocations, 0) << out;

    void *self = dlopen(nullptr, RTLD_NOW);
    ASSERT_NE(self, nullptr);
    ASSERT_EQ(dlsym(self, "qlnsAtSessionCacheGetParams"),
              reinterpret_cast<void *>(&qlnsAtSessionCacheGetParams))
        << "the test program does not export its forwarders";
    run_isolated(
        [] {
            RealInstall in;
            in.use(4);
            void *h = nullptr;
            ASSERT_EQ(qlnsAtInit(nullptr, &h), 0);
            auto own = reinterpret_cast<decltype(&qlnsAtDeleteExpiredSessions)>(
                in.own("qlnsAtDeleteExpiredSessions"));
            ASSERT_NE(own, nullptr);
            // The address must belong to the library and not to this program's forwarder of the
            // same name, or the call under the lock would test the wrong function.
            ASSERT_NE(reinterpret_cast<void *>(own),
                      reinterpret_cast<void *>(&qlnsAtDeleteExpiredSessions));
            // Called once without the lock for the expected answer, then again while this thread
            // holds the lock as writer. If an inner call reached a forwarder, the second would
            // hang and the time limit would end the scenario. The lock is released before the
            // termination, which needs it.
            int unlocked = own(h);
            qlnsat_api_mon_write("test");
            int locked = own(h);
            qlnsat_api_mon_release("test");
            EXPECT_EQ(locked, unlocked);
            for (const char *inner :
                 {"qlnsAtSessionCacheGetParams", "qlnsAtSessionCacheDump",
                  "qlnsAtSessionFreeCacheHandle", "qlnsAtDeleteExpiredSessions"})
                EXPECT_EQ(in.count(std::string("Calling ") + inner), 0) << inner;
            EXPECT_EQ(qlnsAtTerminate(h), 0);
        },
        20);
}

// A stand-in library without one function: every other forwarder reaches its function, and
// only that one fails, with the look-up's failure traced.
TEST(LoaderForwarders, OnlyTheMissingFunctionsForwarderFails)
{
    run_isolated([] {
        Install in(FAKE_NO_SNAPSHOT_SO);
        in.use(1);
        void *h = nullptr;
        ASSERT_EQ(qlnsAtInit(nullptr, &h), 0);
        for (const ApiEntry &e : api_entries()) {
            if (!is_forwarder(e))
                continue;
            SCOPED_TRACE(e.name);
            std::vector<uintptr_t> in_words = words_for(e.number);
            std::vector<uintptr_t> passed(QLNSAT_FAKE_MAX_WORDS);
            uintptr_t result = 0;
            ASSERT_GE(qlnsat_test_call_api(e.number, in_words.data(), passed.data(), &result), 0);
            EXPECT_EQ(result, e.number == QLNSAT_API_NUM_qlnsAtSnapShot
                                  ? static_cast<uintptr_t>(kNotFound)
                                  : QLNSAT_FAKE_VALUE(e.number));
        }
        // A second call after the one in the loop: the failed look-up is not remembered, so it is
        // tried and traced again.
        EXPECT_EQ(qlnsAtSnapShot(h, nullptr, nullptr, 0, nullptr), kNotFound);
        int failures = 0;
        for (const std::string &l : lines_of(in.traces())) {
            // Picks out the failed look-ups. Each has to name qlnsAtSnapShot right after the
            // prefix and again in the system's own error text behind it.
            size_t at = l.find(") dlsym(");
            if (at == std::string::npos)
                continue;
            SCOPED_TRACE(l);
            failures++;
            EXPECT_EQ(l.rfind("api(", 0), 0u);
            const std::string want = ") dlsym(qlnsAtSnapShot) failed: ";
            EXPECT_EQ(l.compare(at, want.size(), want), 0);
            EXPECT_TRUE(contains(l.substr(at + want.size()), "qlnsAtSnapShot"))
                << "the platform's error text is missing";
        }
        // The bulk resolution and each of the two calls look the function up (and so does the
        // bulk resolution of the load _WQNRegOpen counts, which tries the rest above it again).
        EXPECT_EQ(failures, 4);
        EXPECT_EQ(qlnsAtTerminate(h), 0);
    });
}

}  // namespace
