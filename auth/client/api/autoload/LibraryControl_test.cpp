// The loader library's commands against the loader tests' stand-in library and the real
// authentication library. Each scenario runs in a child process that opens the loader library
// afresh, since its state lives as long as the process.
#include <dlfcn.h>
#include <grp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/api/autoload/LibraryControl.h"
#include "loader_test_support.h"

namespace {

using namespace loader_test;

// Finds the command function by name, as a client of the loader library would. There is no
// destructor and no dlclose, so the loader's load count and table live on until the child process
// ends.
class Loader {
  public:
    explicit Loader(const char *path = LOADER_T_SO)
    {
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        // A constructor cannot use the ASSERT macros, which return from the function. A failed
        // open is therefore only recorded here, and control_ stays null.
        EXPECT_NE(handle_, nullptr) << dlerror();
        if (handle_ != nullptr)
            control_ = reinterpret_cast<qlnsatLibraryControl_fn>(
                dlsym(handle_, QLNSAT_LIBRARY_CONTROL_NAME));
        EXPECT_NE(control_, nullptr);
    }
    // Sends a command from a writable copy of its text.
    int operator()(const std::string &command, void **h)
    {
        // The interpreter may write a zero over the second bar, so a string literal must not reach
        // it. The copy dies on return, which is fine because the loader clears its pointers into
        // the text before it answers.
        std::vector<char> text(command.begin(), command.end());
        text.push_back('\0');
        return control_(text.data(), h);
    }
    // Passes the pointer through unchanged, for tests that send a null command or look at their
    // own buffer afterwards.
    int raw(char *command, void **h) { return control_(command, h); }

  private:
    void *handle_ = nullptr;
    qlnsatLibraryControl_fn control_ = nullptr;
};

// An installation below a temporary directory: <dir>/lib holds the stand-in library (and, as
// the administration library, a copy of the single-threaded loader library: any shared object
// will do, the loader only opens and closes it).
struct Install {
    // Must stay the first member: members are initialised in declaration order, and the paths
    // below are built from it.
    TempDir tmp;
    std::string lib = tmp.dir("lib");
    std::string library = lib + "/libqlnsat_t.so";
    std::string admin = lib + "/libqlnsatadmin_t.so";
    std::string log = tmp.file("load.log");
    std::string trace = tmp.file("trace");

    Install()
    {
        // Both files take the names in the threaded build's table, with the _t ending, so this
        // installation serves LOADER_T_SO and not the single-threaded loader.
        copy_file(FAKE_FULL_SO, library);
        copy_file(LOADER_SO, admin);
    }
    // Call this before the first command. The loader reads the trace level and file once, on that
    // command, while the library path is looked up again for each load that has to open a file.
    // Level 3 shows every trace line the loader has.
    void use(int level = 3)
    {
        setenv("KQR_USE_LIBPATH", lib.c_str(), 1);
        setenv("QLNSAT_FAKE_LOAD_LOG", log.c_str(), 1);
        setenv("QLNSat_API_DEBUG_LEVEL", std::to_string(level).c_str(), 1);
        setenv("QLNSat_API_DEBUG_FILE", trace.c_str(), 1);
    }
    std::string traces()
    {
        // The loader's trace stream belongs to this same process and may still hold buffered
        // lines; a null argument flushes every open output stream, that one included.
        fflush(nullptr);
        return read_file(trace);
    }
};

// The count runs 1, 2, 1, 0. The second Load finds the row's handle set and skips dlopen, and only
// the Unload that reaches 0 calls dlclose, so the log gets one line of each kind.
TEST(LibraryControl, LoadTwiceUnloadTwiceOpensAndClosesTheLibraryOnce)
{
    run_isolated([] {
        Install in;
        in.use();
        Loader control;
        void *h1 = nullptr, *h2 = nullptr;
        EXPECT_EQ(control("Load", &h1), 0);
        EXPECT_EQ(control("Load", &h2), 0);
        // Without this check two null handles would pass the comparison that follows.
        EXPECT_NE(h1, nullptr);
        EXPECT_EQ(h1, h2);
        EXPECT_EQ(read_file(in.log), "load\n");
        EXPECT_EQ(control("Unload", &h1), 0);
        EXPECT_TRUE(is_open(in.library)) << "closed while a load is still counted";
        EXPECT_EQ(control("Unload", &h1), 0);
        EXPECT_FALSE(is_open(in.library));
        EXPECT_EQ(read_file(in.log), "load\nunload\n");
    });
}

// Commands are compared with strcmp, so case, trailing blanks and extra letters all matter. None
// of these texts holds a bar: a bar makes any text a load command, whatever stands before it.
// 24577 is 0x6001.
TEST(LibraryControl, CommandsThatDifferFromTheFourAreRefused)
{
    run_isolated([] {
        Install in;
        in.use();
        Loader control;
        for (const char *c : {"load", "LOAD", "Loads", "Load ", "loadadmin", "LoadAdmin2", "unload",
                              "Unload ", "", "Unload\n"}) {
            SCOPED_TRACE(std::string("command '") + c + "'");
            // A recognisable value that is never dereferenced. Starting from null would hide a
            // loader that writes null on failure.
            void *h = reinterpret_cast<void *>(0x1234);
            EXPECT_EQ(control(c, &h), 24577);
            EXPECT_EQ(h, reinterpret_cast<void *>(0x1234)) << "handle variable changed";
        }
        // The null command is tested before the handle address, so the answer is 24577 and not the
        // 24578 of a missing address.
        EXPECT_EQ(control.raw(nullptr, nullptr), 24577);
        EXPECT_FALSE(is_open(in.library));
    });
}

// The count is tested for 0 before it is lowered, so a surplus Unload cannot wrap the unsigned
// counter. The last line checks the same after a balanced pair.
TEST(LibraryControl, UnloadWithNothingLoadedAnswers24577)
{
    run_isolated([] {
        Install in;
        in.use();
        Loader control;
        void *h = nullptr;
        EXPECT_EQ(control("Unload", &h), 24577);
        EXPECT_EQ(control("Load", &h), 0);
        EXPECT_EQ(control("Unload", &h), 0);
        EXPECT_EQ(control("Unload", &h), 24577);
    });
}

TEST(LibraryControl, LastUnloadWithoutHandleAddressKeepsTheLibraryForTheNextLoad)
{
    run_isolated([] {
        Install in;
        in.use();
        Loader control;
        void *h = nullptr, *again = nullptr;
        ASSERT_EQ(control("Load", &h), 0);
        // The count drops from 1 to 0 before the address is tested, so this call uses up the load
        // although it answers 24578 (0x6002) and closes nothing.
        EXPECT_EQ(control("Unload", nullptr), 24578);
        EXPECT_TRUE(is_open(in.library));
        EXPECT_EQ(control("Unload", &h), 24577) << "the count is 0 after the refused unload";
        // The library left open is handed out again, not opened a second time.
        EXPECT_EQ(control("Load", &again), 0);
        // The row still holds its handle, so Load returns it and raises the count to 1 again; the
        // next Unload can then close the library.
        EXPECT_EQ(again, h);
        EXPECT_EQ(read_file(in.log), "load\n");
        EXPECT_EQ(control("Unload", &again), 0);
        EXPECT_FALSE(is_open(in.library));
    });
}

TEST(LibraryControl, LibraryPathInTheCommandWinsOverTheEnvironment)
{
    run_isolated([] {
        Install in;
        in.use();
        TempDir other;
        copy_file(FAKE_FULL_SO, other.file("x/libqlnsat_t.so"));
        Loader control;
        void *h = nullptr;
        // With two bars in a row the home is empty and is ignored, and the text after the second
        // bar becomes the library directory. KQR_USE_LIBPATH still names the other installation,
        // so the two really compete.
        ASSERT_EQ(control("Load||" + other.file("x"), &h), 0);
        EXPECT_TRUE(is_open(other.file("x/libqlnsat_t.so")));
        EXPECT_FALSE(is_open(in.library));
        EXPECT_TRUE(contains(in.traces(), "qlnsatLibraryLoad: loading " + other.file("x") +
                                              "/libqlnsat_t.so\n"));
        EXPECT_EQ(control("Unload", &h), 0);
    });
}

TEST(LibraryControl, HomeInTheCommandGivesItsLibDirectoryUnlessALibraryPathIsSet)
{
    run_isolated([] {
        Install home;
        home.use();
        // This variable takes precedence over a home given in the command, so it has to go before
        // the home's lib directory can be seen to work.
        unsetenv("KQR_USE_LIBPATH");
        Loader control;
        void *h = nullptr;
        ASSERT_EQ(control("Load|" + home.tmp.path(), &h), 0);
        EXPECT_TRUE(contains(home.traces(), "qlnsatLibraryLoad: loading " + home.lib +
                                                "/libqlnsat_t.so\n"));
        // The library must be closed here: an open row is handed out again without any path
        // search, and the second half would then prove nothing.
        EXPECT_EQ(control("Unload", &h), 0);

        Install elsewhere;
        // Now the variable and the command's home name different installations, and the variable
        // wins. With the test above, the order is library path in the command, variable, home in
        // the command.
        setenv("KQR_USE_LIBPATH", elsewhere.lib.c_str(), 1);
        ASSERT_EQ(control("Load|" + home.tmp.path(), &h), 0);
        EXPECT_TRUE(is_open(elsewhere.library));
        EXPECT_FALSE(is_open(home.library));
        EXPECT_EQ(control("Unload", &h), 0);
    });
}

TEST(LibraryControl, SecondBarOfTheCallersTextBecomesTheEndOfTheHome)
{
    // Uses raw() so that the buffer the loader modified can be inspected after the call.
    run_isolated([] {
        Install in;
        in.use();
        Loader control;
        std::string text = "Load|" + in.tmp.path() + "|" + in.lib;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        void *h = nullptr;
        ASSERT_EQ(control.raw(buf.data(), &h), 0);
        EXPECT_STREQ(buf.data(), ("Load|" + in.tmp.path()).c_str());
        // The library path behind the new zero is intact. For "Load|/t|/t/lib" the size is 14 and
        // the path is 6 long, so the offset is 8, just past the bar at index 7.
        EXPECT_STREQ(buf.data() + text.size() - in.lib.size(), in.lib.c_str());
        // The closing trace prints the command after it was cut, so it ends with the home; the
        // opening trace was written before that and shows the whole text.
        EXPECT_TRUE(contains(in.traces(),
                             "qlnsatLibraryControl(Load|" + in.tmp.path() + ") => 0\n"));
        EXPECT_EQ(control("Unload", &h), 0);
    });
}

TEST(LibraryControl, LoadAdminIsNotCountedAndClosesWithTheLastUnload)
{
    run_isolated([] {
        Install in;
        in.use();
        Loader control;
        void *admin = nullptr, *h = nullptr;
        ASSERT_EQ(control("LoadAdmin", &admin), 0);
        EXPECT_NE(admin, nullptr);
        EXPECT_TRUE(is_open(in.admin));
        EXPECT_FALSE(is_open(in.library));
        // Row 1 does not touch the count, which is still 0, so there is nothing to unload even
        // though a library is open.
        EXPECT_EQ(control("Unload", &admin), 24577);
        EXPECT_TRUE(is_open(in.admin)) << "closed without a counted load";

        void *again = nullptr;
        ASSERT_EQ(control("LoadAdmin", &again), 0);
        EXPECT_EQ(again, admin) << "the open administration library is handed out again";
        ASSERT_EQ(control("Load", &h), 0);
        // The count goes from 1 to 0 and the unload loop closes row 1 first, then row 0, whichever
        // handle the caller passed.
        EXPECT_EQ(control("Unload", &h), 0);
        EXPECT_FALSE(is_open(in.admin));
        EXPECT_FALSE(is_open(in.library));
    });
}

TEST(LibraryControl, MissingLibraryAnswers24598AndLeavesTheHandleAlone)
{
    run_isolated([] {
        Install in;
        in.use(1);
        TempDir empty;
        // Replaces the directory set by use() with one that holds no library. Building the path
        // still succeeds; it is the opening that fails, with 24598 (0x6016).
        setenv("KQR_USE_LIBPATH", empty.path().c_str(), 1);
        Loader control;
        void *h = nullptr;
        EXPECT_EQ(control("Load", &h), 24598);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(control("LoadAdmin", &h), 24598);
        EXPECT_EQ(h, nullptr);
        // A failed load is not counted, so there is nothing to drop.
        EXPECT_EQ(control("Unload", &h), 24577);
        std::string t = in.traces();
        EXPECT_TRUE(contains(t, "dlopen(" + empty.path() + "/libqlnsat_t.so) failed: "));
        // This line is traced on the failure path too, and shows the count unchanged.
        EXPECT_TRUE(contains(t, "qlnsatLibraryLoad: Library 0; load_count = 0\n"));
    });
}

TEST(LibraryControl, TracesCarryTheUnitAndLineAndFollowTheLevel)
{
    run_isolated([] {
        Install in;
        in.use(3);
        Loader control;
        void *h = nullptr;
        ASSERT_EQ(control("Load", &h), 0);
        ASSERT_EQ(control("Unload", &h), 0);
        std::vector<std::string> lines = lines_of(in.traces());
        ASSERT_FALSE(lines.empty());
        for (const std::string &l : lines) {
            SCOPED_TRACE(l);
            // Each trace line has the form "LibraryControl(<line>) text", and the tests match on
            // this prefix or on what follows it.
            ASSERT_EQ(l.rfind("LibraryControl(", 0), 0u);
            size_t close = l.find(") ");
            ASSERT_NE(close, std::string::npos);
            // "LibraryControl(" is 15 characters long, so the number starts at index 15. In
            // "LibraryControl(123) x" the closing bracket is at 18 and the 3 characters between
            // give 123.
            EXPECT_GT(std::stoi(l.substr(15, close - 15)), 0);
        }
        std::string t = in.traces();
        for (const std::string &want :
             {std::string(") qlnsatLibraryControl(Load)\n"),
              std::string(") qlnsatLibraryLoad: loading ") + in.library + "\n",
              std::string(") qlnsatLibraryLoad: Library 0; load_count = 1\n"),
              std::string(") qlnsatLibraryControl(Load) => 0\n"),
              std::string(") qlnsatLibraryUnload: unloaded ") + in.library + "\n",
              std::string(") qlnsatLibraryUnLoad: current load count = 0\n")})
            EXPECT_TRUE(contains(t, want)) << want;
    });
    // The level is read once per process, so another level needs another child.
    run_isolated([] {
        Install in;
        in.use(1);
        Loader control;
        void *h = nullptr;
        ASSERT_EQ(control("Load", &h), 0);
        std::string t = in.traces();
        EXPECT_TRUE(contains(t, "qlnsatLibraryLoad: Library 0; load_count = 1\n"));
        // The "qlnsat" in front matters: every line starts with "LibraryControl(", which the
        // shorter text would match.
        EXPECT_FALSE(contains(t, "qlnsatLibraryControl(")) << "level 2 line at level 1";
        EXPECT_FALSE(contains(t, "loading ")) << "level 3 line at level 1";
    });
    run_isolated([] {
        Install in;
        in.use();
        // An unset level counts as 0, and the file name alone must not create a trace file.
        unsetenv("QLNSat_API_DEBUG_LEVEL");
        Loader control;
        void *h = nullptr;
        ASSERT_EQ(control("Load", &h), 0);
        EXPECT_FALSE(fs::exists(in.trace)) << "a file without a level opens nothing";
    });
}

// Eight threads make 200 pairs each, 1600 in all. Whenever the count touches 0 the library is
// closed and the next Load opens it again, so opening, closing and counting all run under
// contention for the loader's mutex.
TEST(LibraryControl, LoadsAndUnloadsFromManyThreadsBalance)
{
    run_isolated([] {
        Install in;
        in.use(0);
        Loader control;
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; t++)
            threads.emplace_back([&] {
                for (int i = 0; i < 200; i++) {
                    void *h = nullptr;
                    if (control("Load", &h) != 0 || h == nullptr)
                        failures++;
                    if (control("Unload", &h) != 0)
                        failures++;
                }
            });
        for (std::thread &t : threads)
            t.join();
        EXPECT_EQ(failures.load(), 0);
        void *h = nullptr;
        // A load too many would leave a count above 0 and make this Unload succeed. A load too few
        // shows up earlier, as an Unload that fails inside a thread.
        EXPECT_EQ(control("Unload", &h), 24577) << "loads and unloads did not balance";
        EXPECT_FALSE(is_open(in.library));
    });
}

// A privileged process loads only what root alone can have put in place.
TEST(LibraryControl, AsRootRefusesLibrariesOthersCanChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct Case {
        const char *name;
        std::function<void(Install &)> spoil;
    };
    // Each case spoils one property of an otherwise good installation, so a refusal can be put
    // down to that property.
    const Case cases[] = {
        {"group-writable file", [](Install &in) { chmod(in.library.c_str(), 0775); }},
        {"world-writable file", [](Install &in) { chmod(in.library.c_str(), 0757); }},
        {"file of another user", [](Install &in) { ASSERT_EQ(chown(in.library.c_str(), 4321, 0), 0); }},
        {"group-writable directory", [](Install &in) { chmod(in.lib.c_str(), 0775); }},
        {"directory of another user", [](Install &in) { ASSERT_EQ(chown(in.lib.c_str(), 4321, 0), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run_isolated([&] {
            Install in;
            in.use(1);
            c.spoil(in);
            Loader control;
            void *h = nullptr;
            EXPECT_EQ(control("Load", &h), 24598);
            EXPECT_EQ(h, nullptr);
            EXPECT_FALSE(is_open(in.library));
            // The answer is the same 24598 as for a missing file, because the loader maps every
            // failed open to it; the trace text is what tells the two apart.
            EXPECT_TRUE(contains(in.traces(), "may be changed by others than root"));
        });
    }
    // The same installation unspoilt loads.
    run_isolated([] {
        // Without this counterpart the refusals above could come from the temporary directory
        // itself.
        Install in;
        in.use(1);
        Loader control;
        void *h = nullptr;
        EXPECT_EQ(control("Load", &h), 0);
    });
}

TEST(LibraryControl, UnprivilegedProcessLoadsWhatItWasPointedAt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    // Made here, so that root removes it afterwards.
    Install in;
    // The user the child switches to must be able to pass through the directory to reach the
    // library.
    chmod(in.tmp.path().c_str(), 0755);
    chmod(in.library.c_str(), 0775);  // refused as root, see above
    run_isolated([&] {
        in.use(1);
        // The installation's directory is writable by root alone, so the trace and the load log
        // cannot be created there once the child has dropped root.
        setenv("QLNSat_API_DEBUG_FILE", "/dev/null", 1);
        unsetenv("QLNSAT_FAKE_LOAD_LOG");
        // The order counts: groups and group id have to change while the process is still root,
        // since setuid gives up the right to do so.
        ASSERT_EQ(setgroups(0, nullptr), 0);
        ASSERT_EQ(setgid(65534), 0);
        ASSERT_EQ(setuid(65534), 0);
        Loader control;
        void *h = nullptr;
        EXPECT_EQ(control("Load", &h), 0);
        EXPECT_EQ(control("Unload", &h), 0);
    });
}

// Checks that a real build exports the looked-up names and that each loader build opens its own
// variant: with the _t ending for the threaded one, without it for the other.
TEST(LibraryControl, LoadsTheRealLibraryInBothBuilds)
{
    run_isolated([] {
        setenv("KQR_USE_LIBPATH", QLNSAT_LIB_DIR, 1);
        Loader control(LOADER_T_SO);
        std::string library = std::string(QLNSAT_LIB_DIR) + "/libqlnsat_t.so";
        void *h = nullptr, *again = nullptr;
        ASSERT_EQ(control("Load", &h), 0);
        ASSERT_EQ(control("Load", &again), 0);
        EXPECT_EQ(again, h);
        EXPECT_NE(dlsym(h, "kqrlog_msg"), nullptr);
        EXPECT_NE(dlsym(h, "qlnsAtInitEx"), nullptr);
        EXPECT_TRUE(is_open(library));
        EXPECT_EQ(control("Unload", &h), 0);
        EXPECT_TRUE(is_open(library));
        EXPECT_EQ(control("Unload", &h), 0);
        EXPECT_FALSE(is_open(library));
    });
    run_isolated([] {
        setenv("KQR_USE_LIBPATH", QLNSAT_LIB_DIR, 1);
        Loader control(LOADER_SO);
        void *h = nullptr;
        ASSERT_EQ(control("Load", &h), 0);
        EXPECT_NE(dlsym(h, "kqrlog_msg"), nullptr);
        EXPECT_TRUE(is_open(std::string(QLNSAT_LIB_DIR) + "/libqlnsat.so"));
        EXPECT_FALSE(is_open(std::string(QLNSAT_LIB_DIR) + "/libqlnsat_t.so"));
        EXPECT_EQ(control("Unload", &h), 0);
    });
}


// Every command against the real authentication library, as the loader interface sends them.
TEST(LibraryControl, CommandsOnTheRealLibrary)
{
    run_isolated([] {
        TempDir tmp;
        const std::string library = std::string(QLNSAT_LIB_DIR) + "/libqlnsat_t.so";
        const std::string trace = tmp.file("trace");
        setenv("KQR_USE_LIBPATH", QLNSAT_LIB_DIR, 1);
        setenv("QLNSat_API_DEBUG_LEVEL", "3", 1);
        setenv("QLNSat_API_DEBUG_FILE", trace.c_str(), 1);
        // Counts trace lines, not occurrences, over the whole trace so far. Expected numbers
        // therefore add up across the steps below unless a step takes a count beforehand.
        auto count = [&](const std::string &part) {
            fflush(nullptr);
            int n = 0;
            for (const std::string &l : lines_of(read_file(trace)))
                n += contains(l, part);
            return n;
        };
        const std::string opening = ") qlnsatLibraryLoad: loading " + library;
        Loader control(LOADER_T_SO);

        void *untouched = reinterpret_cast<void *>(0x1234);
        EXPECT_EQ(control("load", &untouched), 24577);
        EXPECT_EQ(untouched, reinterpret_cast<void *>(0x1234));
        EXPECT_FALSE(is_open(library));

        // Load, Load, Unload, Unload: 0, 0, 0, 0 with one opening of the file.
        void *h1 = nullptr, *h2 = nullptr;
        EXPECT_EQ(control("Load", &h1), 0);
        EXPECT_EQ(control("Load", &h2), 0);
        ASSERT_NE(h1, nullptr);
        EXPECT_EQ(h2, h1);
        EXPECT_NE(dlsym(h1, "qlnsAtInitEx"), nullptr);
        EXPECT_EQ(count(") qlnsatLibraryLoad: loading "), 1);
        EXPECT_EQ(count(opening), 1);
        EXPECT_EQ(count(") qlnsatLibraryLoad: library 0 already loaded"), 1);
        EXPECT_EQ(control("Unload", &h1), 0);
        EXPECT_TRUE(is_open(library));
        EXPECT_EQ(control("Unload", &h1), 0);
        EXPECT_FALSE(is_open(library));
        EXPECT_EQ(count(") qlnsatLibraryUnload: unloaded " + library), 1);

        // The last unload without a handle address closes nothing and leaves the count at 0.
        void *h = nullptr;
        ASSERT_EQ(control("Load", &h), 0);
        EXPECT_EQ(control("Unload", nullptr), 24578);
        EXPECT_TRUE(is_open(library));
        EXPECT_EQ(control("Unload", &h), 24577);
        void *again = nullptr;
        ASSERT_EQ(control("Load", &again), 0);
        EXPECT_EQ(again, h);
        EXPECT_EQ(control("Unload", &again), 0);
        EXPECT_FALSE(is_open(library));

        // A library path in the command wins over the environment, where nothing is installed.
        TempDir empty;
        // The library was closed just before, so this Load has to search; with an open row it
        // would succeed without looking at the variable.
        setenv("KQR_USE_LIBPATH", empty.path().c_str(), 1);
        EXPECT_EQ(control("Load", &h), 24598);
        EXPECT_EQ(count(") dlopen(" + empty.path() + "/libqlnsat_t.so) failed: "), 1);
        h = nullptr;
        // Two openings are on record by now, from the first Load and from the one before the
        // refused Unload. The failed one named the empty directory and does not match, so the next
        // count must be 3.
        const int openings = count(opening);
        ASSERT_EQ(control(std::string("Load||") + QLNSAT_LIB_DIR, &h), 0);
        EXPECT_NE(h, nullptr);
        EXPECT_TRUE(is_open(library));
        EXPECT_EQ(count(opening), openings + 1) << "the command's path was not the one opened";
        EXPECT_EQ(control("Unload", &h), 0);
        EXPECT_FALSE(is_open(library));
    });
}

}  // namespace
