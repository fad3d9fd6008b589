// The host UUID loader's commands against small stand-in host UUID libraries (which log their
// loads and unloads) and the real host UUID library. Each scenario runs in a child process that
// opens the loader afresh, since its state and its trace set-up live as long as the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "client/common/at_test_support.h"
#include "loader_test_support.h"
#include "uuid/api/autoload/uuidLibraryControl.h"

namespace {

using loader_test::contains;
using loader_test::copy_file;
using loader_test::is_open;
using loader_test::lines_of;
using loader_test::read_file;
using loader_test::run_isolated;
using loader_test::TempDir;

// Calls the loader's two exports through pointers looked up at run time: the call operator reaches
// uuidLibraryControl, below() reaches uuidLibraryControlNew. The loader is never closed here, so
// its load count, open row and trace set-up last until the child process ends. The trace variables
// are read once, at the first command, so a test must set them before that; PKG_INSTALL_ROOT is
// read afresh by a load that needs it and may change between commands.
class Loader {
  public:
    Loader()
    {
        // RTLD_LOCAL keeps the loader's own symbols out of the global scope, so the tests reach it
        // through dlsym alone; RTLD_NOW makes an unresolved symbol fail here and not in the middle
        // of a scenario.
        handle_ = dlopen(HOSTIDL_SO, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle_, nullptr) << dlerror();
        if (handle_ != nullptr) {
            by_name_ = reinterpret_cast<uuidLibraryControl_fn>(dlsym(handle_, "uuidLibraryControl"));
            below_root_ =
                reinterpret_cast<uuidLibraryControlNew_fn>(dlsym(handle_, "uuidLibraryControlNew"));
        }
        EXPECT_NE(by_name_, nullptr);
        EXPECT_NE(below_root_, nullptr);
    }
    int operator()(const char *command, void **h) { return by_name_(command, h); }
    int below(const char *command, void **h, const char *root)
    {
        return below_root_(command, h, root);
    }

  private:
    void *handle_ = nullptr;
    uuidLibraryControl_fn by_name_ = nullptr;
    uuidLibraryControlNew_fn below_root_ = nullptr;
};

// Standard output of the child, kept in a file opened before the child may drop its privileges.
class StdoutCapture {
  public:
    explicit StdoutCapture(const std::string &file)
    {
        fd_ = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0);
        // Text buffered before the switch has to leave through the old descriptor, or it would
        // turn up in the captured file and spoil the comparisons. Standard output is not put back
        // afterwards, so a capture belongs in a child process.
        fflush(stdout);
        EXPECT_EQ(dup2(fd_, STDOUT_FILENO), STDOUT_FILENO);
    }
    std::string text() const
    {
        // The traces go through stdio, which buffers output to a file, so they must be flushed
        // before the file is read.
        fflush(stdout);
        std::string all;
        char buf[4096];
        off_t at = 0;
        // After dup2 the descriptor shares its file offset with standard output. Reading with
        // pread leaves that offset alone, so text() can be called between commands and later
        // traces still land at the end.
        for (ssize_t n; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }

  private:
    int fd_ = -1;
};

// An installation below a temporary root: <root>/lib/libhostid_t.so (what the loader opens as
// <root>//lib//libhostid_t.so) and the file the stand-ins log their loads to. Everything is
// readable by the unprivileged user and the log writable by it.
struct Install {
    // The members below are initialised in this order, and root, library and events are built from
    // tmp, so tmp has to stay first.
    TempDir tmp;
    std::string root = tmp.path();
    std::string library = root + "/lib/libhostid_t.so";
    std::string events = tmp.file("events");

    explicit Install(const char *so = HOSTID_FAKE_SO)
    {
        chmod(root.c_str(), 0755);
        copy_file(so, library);
        int fd = open(events.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        EXPECT_GE(fd, 0);
        fchmod(fd, 0666);
        close(fd);
        // Values inherited from the shell that started the tests would change the paths and
        // traces, so each scenario starts without them and sets what it needs afterwards.
        for (const char *v : {"UUID_API_DEBUG_LEVEL", "UUID_API_DEBUG_FILE", "PKG_INSTALL_ROOT"})
            unsetenv(v);
        setenv("HOSTID_FAKE_EVENTS", events.c_str(), 1);
    }
    // Sets the trace level and keeps standard output from now on in a file below the root.
    StdoutCapture trace_at(int level) const
    {
        // Takes effect only if called before the first command, because the loader reads its level
        // a single time.
        setenv("UUID_API_DEBUG_LEVEL", std::to_string(level).c_str(), 1);
        return StdoutCapture(tmp.file("stdout"));
    }
    // The loads ("+") and unloads ("-") of the stand-ins so far.
    std::string log() const { return read_file(events); }
    const char *r() const { return root.c_str(); }
};

// Runs body in a child as the unprivileged user.
void run_as_nobody(const std::function<void()> &body)
{
    // Privileges are dropped inside the child, so the test process keeps its own for the scenarios
    // that need root. If the drop fails the body is not run, since its expectations hold for an
    // unprivileged process.
    run_isolated([&] {
        if (!at_test::become_nobody()) {
            ADD_FAILURE() << "cannot drop to the unprivileged user";
            return;
        }
        body();
    });
}

// A recognisable non-null value for the caller's handle. The loader writes the handle only when it
// hands out a load, so finding this value afterwards shows that a refused command left it
// untouched.
void *const kSentinel = reinterpret_cast<void *>(0x5a5a);

// Commands are compared whole and with case, so a prefix, a trailing blank or another spelling is
// unknown. An unload at count 0 gives the same answer, 18, before the handle or root is looked at.
TEST(UuidLibraryControl, UnknownCommandsAndAnUnloadWithNothingLoadedAnswer18)
{
    run_isolated([] {
        Install in;
        Loader control;
        void *h = kSentinel;
        EXPECT_EQ(control("Unload", &h), 18);
        EXPECT_EQ(control.below("Unload", &h, in.r()), 18);
        for (const char *c : {"load", "LOAD", "Load ", "unload", "Loads", "", "LoadAdmin"}) {
            SCOPED_TRACE(std::string("command '") + c + "'");
            EXPECT_EQ(control(c, &h), 18);
            EXPECT_EQ(control.below(c, &h, in.r()), 18);
        }
        // A null command is traced as an empty string and never reaches strcmp.
        EXPECT_EQ(control(nullptr, &h), 18);
        EXPECT_EQ(h, kSentinel);
        EXPECT_EQ(in.log(), "") << "nothing may be opened";
    });
}

TEST(UuidLibraryControl, LoadWithoutAHandlePointerIsRefused)
{
    run_isolated([] {
        Install in;
        Loader control;
        EXPECT_EQ(control.below("Load", nullptr, in.r()), 17);
        EXPECT_EQ(in.log(), "");
        void *h = nullptr;
        // With the count still at 0 the unload answers 18; had the refused load been counted, it
        // would answer 0.
        EXPECT_EQ(control("Unload", &h), 18) << "the refused load was counted";
    });
}

TEST(UuidLibraryControl, TwoLoadsShareOneHandleAndTheSecondUnloadCloses)
{
    run_isolated([] {
        Install in;
        Loader control;
        void *h1 = nullptr, *h2 = nullptr;
        EXPECT_EQ(control.below("Load", &h1, in.r()), 0);
        EXPECT_EQ(control.below("Load", &h2, in.r()), 0);
        EXPECT_NE(h1, nullptr);
        EXPECT_EQ(h1, h2);
        // The second load finds the count at 1 and hands out the stored handle without touching
        // the file, hence a single "+".
        EXPECT_EQ(in.log(), "+");
        EXPECT_EQ(control.below("Unload", &h1, in.r()), 0);
        EXPECT_TRUE(is_open(in.library)) << "closed while a load is still counted";
        // An unload does not look at the handle's value, just at whether the pointer is null, so
        // h1 can serve for both loads. The count goes from 2 to 1 to 0, and the row is closed at
        // 0.
        EXPECT_EQ(control.below("Unload", &h1, in.r()), 0);
        EXPECT_FALSE(is_open(in.library));
        EXPECT_EQ(in.log(), "+-");
        EXPECT_EQ(control.below("Unload", &h1, in.r()), 18);
    });
}

TEST(UuidLibraryControl, ALibraryWithoutUuidTerminateIsClosedAndOpenedAnewLater)
{
    run_isolated([] {
        Install in(HOSTID_FAKE_NOTERM_SO);
        Loader control;
        void *h = kSentinel;
        // The file opens but uuid_terminate is not found in it, so the loader closes it, clears
        // the row and answers 20 without counting a load.
        EXPECT_EQ(control.below("Load", &h, in.r()), 20);
        EXPECT_EQ(h, kSentinel);
        EXPECT_EQ(in.log(), "+-");
        EXPECT_EQ(control("Unload", &h), 18) << "the refused load was counted";
        EXPECT_EQ(control.below("Load", &h, in.r()), 20);
        EXPECT_EQ(in.log(), "+-+-") << "the second load did not open the file again";
        // Once the right library is in place the next load opens it.
        copy_file(HOSTID_FAKE_SO, in.library);
        // This works because the refused loads cleared the row: a handle kept there would have
        // been used again in place of the new file.
        EXPECT_EQ(control.below("Load", &h, in.r()), 0);
        EXPECT_NE(h, kSentinel);
        EXPECT_EQ(in.log(), "+-+-+");
    });
}

TEST(UuidLibraryControl, ANullPointerAtTheLastUnloadKeepsTheLibraryForTheNextLoad)
{
    run_isolated([] {
        Install in;
        StdoutCapture out = in.trace_at(3);
        Loader control;
        void *h = nullptr;
        ASSERT_EQ(control.below("Load", &h, in.r()), 0);
        // The count drops from 1 to 0 before the null pointer is noticed. The answer is then 17
        // and the closing step is skipped, which leaves an open library with a count of 0.
        EXPECT_EQ(control("Unload", nullptr), 17);
        EXPECT_TRUE(is_open(in.library));
        EXPECT_EQ(in.log(), "+");
        EXPECT_TRUE(contains(out.text(), "uuidLibraryUnload: error invalid handle!"));
        EXPECT_EQ(control("Unload", &h), 18) << "the count is not at 0";
        // The load by name finds the library still open, whatever the search would find.
        void *again = nullptr;
        // With the row still open no path is built or searched; uuid_terminate is looked up again
        // and the count returns to 1, so the unload below closes the library normally.
        EXPECT_EQ(control("Load", &again), 0);
        EXPECT_EQ(again, h);
        EXPECT_EQ(in.log(), "+");
        EXPECT_TRUE(contains(out.text(), "uuidLibraryLoad: libhostid_t.so ALREADY LOADED"));
        EXPECT_EQ(control("Unload", &again), 0);
        EXPECT_FALSE(is_open(in.library));
        EXPECT_EQ(in.log(), "+-");
    });
}

TEST(UuidLibraryControl, AnEarlierUnloadWithANullPointerOnlyCountsDown)
{
    run_isolated([] {
        Install in;
        Loader control;
        void *h = nullptr;
        ASSERT_EQ(control.below("Load", &h, in.r()), 0);
        ASSERT_EQ(control.below("Load", &h, in.r()), 0);
        // The count goes from 2 to 1 and the command returns before it checks the pointer, so null
        // is refused at the last unload alone.
        EXPECT_EQ(control.below("Unload", nullptr, in.r()), 0);
        EXPECT_TRUE(is_open(in.library));
        EXPECT_EQ(control.below("Unload", &h, in.r()), 0);
        EXPECT_FALSE(is_open(in.library));
        EXPECT_EQ(in.log(), "+-");
    });
}

TEST(UuidLibraryControl, BothExportsShareTheTableAndTheCount)
{
    run_isolated([] {
        Install in;
        // The load by name finds the library as PKG_INSTALL_ROOT followed by its name.
        std::string prefix = in.root + "/lib/";
        // The loader joins the variable and the name with nothing between them, so the prefix must
        // end in a slash to give <root>/lib/libhostid_t.so.
        setenv("PKG_INSTALL_ROOT", prefix.c_str(), 1);
        Loader control;
        void *h1 = nullptr, *h2 = nullptr;
        EXPECT_EQ(control.below("Load", &h1, in.r()), 0);
        // The load was made by the other export; the unload brings the common count from 1 to 0
        // and closes the library.
        EXPECT_EQ(control("Unload", &h1), 0);
        EXPECT_FALSE(is_open(in.library));
        EXPECT_EQ(control("Load", &h1), 0);
        EXPECT_EQ(control.below("Load", &h2, in.r()), 0);
        EXPECT_EQ(h1, h2);
        EXPECT_EQ(control.below("Unload", &h1, in.r()), 0);
        EXPECT_EQ(control("Unload", &h1), 0);
        EXPECT_FALSE(is_open(in.library));
        EXPECT_EQ(in.log(), "+-+-");
    });
}

TEST(UuidLibraryControl, LoadsTheRealHostUuidLibrary)
{
    run_isolated([] {
        Install in(HOSTID_SO);
        Loader control;
        void *h = nullptr;
        ASSERT_EQ(control.below("Load", &h, in.r()), 0);
        // The real library keeps no event log, so its presence is shown by two of its symbols and
        // its closing by is_open.
        EXPECT_NE(dlsym(h, "get_os_uuid_str"), nullptr);
        EXPECT_NE(dlsym(h, "hostuuid_err_msgs"), nullptr);
        EXPECT_EQ(control.below("Unload", &h, in.r()), 0);
        EXPECT_FALSE(is_open(in.library));
    });
}

// Paths, traced at level 3, in a process that is not privileged (which opens what it is given).
TEST(UuidLibraryControlPaths, PkgInstallRootGoesInFrontOfTheName)
{
    run_as_nobody([] {
        Install in;
        StdoutCapture out = in.trace_at(3);
        setenv("PKG_INSTALL_ROOT", "/a", 1);
        Loader control;
        void *h = nullptr;
        EXPECT_EQ(control("Load", &h), 19);
        // Without a root the path is /etc/qx/uuid/lib//libhostid_t.so, and the variable's /a is
        // moved in front of it. Both loads answer 19 as no library is there, and neither leaves a
        // handle that could hide the other's path.
        EXPECT_EQ(control.below("Load", &h, nullptr), 19);
        const std::string t = out.text();
        // The leading ") " is the end of the trace prefix, so each pattern is tied to the start of
        // the message. The install path line further down has two blanks because its message
        // begins with one.
        EXPECT_TRUE(contains(t, ") uuidLibraryLoad: install path is /a.\n")) << t;
        EXPECT_TRUE(contains(t, ") uuidLibraryLoad: loading /alibhostid_t.so.\n")) << t;
        EXPECT_TRUE(contains(t, ") uuidLibraryLoad: dlopen(/alibhostid_t.so) failed ")) << t;
        EXPECT_TRUE(contains(t, ")  install path is(/a):\n")) << t;
        EXPECT_TRUE(contains(t, ") uuidLibraryLoadNew: loading /a/etc/qx/uuid/lib//libhostid_t.so\n"))
            << t;
        EXPECT_TRUE(contains(t, ") dlopen(/a/etc/qx/uuid/lib//libhostid_t.so) failed: ")) << t;
        EXPECT_EQ(in.log(), "");
    });
}

TEST(UuidLibraryControlPaths, PkgInstallRootOpensTheLibraryThere)
{
    run_as_nobody([] {
        Install in;
        // The variable's value ends in "/p", and the file is therefore named plibhostid_t.so: a
        // separator added by the loader would make this load fail.
        copy_file(HOSTID_FAKE_SO, in.root + "/plibhostid_t.so");
        setenv("PKG_INSTALL_ROOT", (in.root + "/p").c_str(), 1);
        Loader control;
        void *h = nullptr;
        EXPECT_EQ(control("Load", &h), 0);
        EXPECT_TRUE(is_open(in.root + "/plibhostid_t.so"));
        EXPECT_EQ(control("Unload", &h), 0);
        EXPECT_EQ(in.log(), "+-");
    });
}

TEST(UuidLibraryControlPaths, AGivenRootIsUsedAndPkgInstallRootIgnored)
{
    run_as_nobody([] {
        Install in;
        StdoutCapture out = in.trace_at(3);
        setenv("PKG_INSTALL_ROOT", "/a", 1);
        Loader control;
        void *h = nullptr;
        EXPECT_EQ(control.below("Load", &h, in.r()), 0);
        EXPECT_TRUE(is_open(in.library));
        const std::string t = out.text();
        EXPECT_TRUE(contains(t, ") uuidLibraryLoadNew: loading " + in.root + "//lib//libhostid_t.so\n"))
            << t;
        // With a root given, the loader does not ask for PKG_INSTALL_ROOT, so its trace line must
        // be missing too.
        EXPECT_FALSE(contains(t, "install path")) << t;
        EXPECT_EQ(control.below("Unload", &h, in.r()), 0);
        EXPECT_EQ(in.log(), "+-");
    });
}

TEST(UuidLibraryControlPaths, APathLongerThanTheBufferIsRefusedUnopened)
{
    run_as_nobody([] {
        Install in;
        StdoutCapture out = in.trace_at(3);
        const std::string long_root = "/" + std::string(2999, 'r');
        Loader control;
        void *h = kSentinel;
        EXPECT_EQ(control.below("Load", &h, long_root.c_str()), 17);
        // A root that fits alone but not with the rest of the path.
        const std::string edge = "/" + std::string(2026, 'e');  // 2048 with //lib//libhostid_t.so
        // The root has 2027 characters and the rest 21, together 2048. The terminating zero would
        // need one byte more than the buffer has, so the join is refused.
        EXPECT_EQ(control.below("Load", &h, edge.c_str()), 17);
        setenv("PKG_INSTALL_ROOT", long_root.c_str(), 1);
        EXPECT_EQ(control("Load", &h), 17);
        // The default path has 32 characters, which leaves room for a prefix of at most 2015; this
        // one has 3000 and is refused before anything is moved in the buffer.
        EXPECT_EQ(control.below("Load", &h, nullptr), 17);
        EXPECT_EQ(h, kSentinel);
        // The "loading" line is written just before an open, so its absence shows that none was
        // tried.
        EXPECT_FALSE(contains(out.text(), "loading")) << "something was opened";
        EXPECT_EQ(control("Unload", &h), 18);
    });
}

TEST(UuidLibraryControlPaths, APathThatJustFitsTheBufferIsOpened)
{
    run_as_nobody([] {
        Install in;
        // <root>//lib//libhostid_t.so with 2047 characters and its terminating zero: no file can
        // be there (a name of the path is too long), but it is tried, not refused.
        StdoutCapture out = in.trace_at(3);
        // 2026 characters of root and 21 of the rest make 2047, the longest path that fits. The
        // answer 19 instead of 17 shows that it got as far as the open.
        const std::string root = "/" + std::string(2025, 'f');
        Loader control;
        void *h = nullptr;
        EXPECT_EQ(control.below("Load", &h, root.c_str()), 19);
        EXPECT_TRUE(contains(out.text(), "uuidLibraryLoadNew: loading " + root + "//lib//"));
    });
}

// A privileged process opens only a library that root alone can change, by an absolute path.
TEST(UuidLibraryControlPaths, AsRootOnlyATrustedAbsolutePathIsOpened)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    run_isolated([] {
        Install in;
        StdoutCapture out = in.trace_at(1);
        Loader control;
        void *h = kSentinel;
        // Group write permission is enough for the refusal; the path itself is absolute and the
        // library is a good one.
        chmod(in.library.c_str(), 0775);
        EXPECT_EQ(control.below("Load", &h, in.r()), 19);
        EXPECT_TRUE(contains(out.text(), "may be changed by others than root")) << out.text();
        EXPECT_EQ(in.log(), "");
        // The bare name and a relative root are resolved by what the caller chose.
        EXPECT_EQ(control("Load", &h), 19);
        // From this directory both relative paths below lead to the existing library, so it is the
        // rule about absolute paths that refuses them and not a missing file.
        ASSERT_EQ(chdir(in.root.c_str()), 0);
        EXPECT_EQ(control.below("Load", &h, "."), 19);
        setenv("PKG_INSTALL_ROOT", "lib/", 1);
        EXPECT_EQ(control("Load", &h), 19);
        EXPECT_TRUE(contains(out.text(), "is not an absolute path")) << out.text();
        EXPECT_EQ(in.log(), "");
        EXPECT_EQ(h, kSentinel);
        chmod(in.library.c_str(), 0755);
        // The same file opens once its mode is 0755: the refusals left neither a handle nor a
        // count behind, and the given root overrides the relative PKG_INSTALL_ROOT still set.
        EXPECT_EQ(control.below("Load", &h, in.r()), 0);
        EXPECT_EQ(in.log(), "+");
    });
}

TEST(UuidLibraryControlTraces, Level3WithoutAFileWritesEveryLineToStandardOutput)
{
    run_isolated([] {
        Install in;
        StdoutCapture out = in.trace_at(3);
        setenv("PKG_INSTALL_ROOT", (in.root + "/lib/").c_str(), 1);
        Loader control;
        void *h = nullptr;
        EXPECT_EQ(control("Load", &h), 0);
        EXPECT_EQ(control("Unload", &h), 0);
        EXPECT_EQ(control("Unload", &h), 18);
        const std::vector<std::string> lines = lines_of(out.text());
        const std::regex prefix(R"(^LibraryControl\([0-9]+\) .*)");
        for (const std::string &l : lines)
            EXPECT_TRUE(std::regex_match(l, prefix)) << l;
        std::vector<std::string> texts;
        for (const std::string &l : lines)
            texts.push_back(l.substr(l.find(") ") + 2));
        // The whole sequence is compared, so an added, missing or reordered trace fails the test.
        // A last unload that closes without error writes nothing between its entry and result
        // lines.
        const std::vector<std::string> want = {
            "uuidLibraryControl(Load)",
            "uuidLibraryLoad: install path is " + in.root + "/lib/.",
            "uuidLibraryLoad: loading " + in.root + "/lib/libhostid_t.so.",
            "uuidLibraryControl(Load) => 0",
            "uuidLibraryControl(Unload)",
            "uuidLibraryControl(Unload) => 0",
            "uuidLibraryControl(Unload)",
            "uuidLibraryControl(Unload) => 18",
        };
        EXPECT_EQ(texts, want);
    });
}

TEST(UuidLibraryControlTraces, NothingIsWrittenAtLevel0)
{
    run_isolated([] {
        Install in;
        StdoutCapture out = in.trace_at(0);
        Loader control;
        void *h = nullptr;
        EXPECT_EQ(control.below("Load", &h, in.r()), 0);
        // A refused command is included because it too must stay silent; the lowest level the
        // loader traces at is 1.
        EXPECT_EQ(control("load", &h), 18);
        EXPECT_EQ(out.text(), "");
    });
}

TEST(UuidLibraryControlTraces, ATraceFileIsMadeForItsOwnerAlone)
{
    run_isolated([] {
        Install in;
        StdoutCapture out = in.trace_at(2);
        const std::string trace = in.tmp.file("trace");
        // With no umask the mode seen below is the one the loader itself asked for; a usual umask
        // could hide a wider one.
        umask(0);
        setenv("UUID_API_DEBUG_FILE", trace.c_str(), 1);
        Loader control;
        void *h = nullptr;
        EXPECT_EQ(control.below("Load", &h, in.r()), 0);
        struct stat st {};
        ASSERT_EQ(stat(trace.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The file is read while the loader is still running, so a trace line has to be written
        // out by the time its command returns.
        EXPECT_TRUE(contains(read_file(trace), "uuidLibraryControlNew(Load) => 0\n"));
        EXPECT_EQ(out.text(), "");
    });
}

TEST(UuidLibraryControlTraces, ATraceFileThatIsASymbolicLinkIsNotFollowed)
{
    run_isolated([] {
        Install in;
        StdoutCapture out = in.trace_at(2);
        const std::string target = in.tmp.file("target");
        const std::string link = in.tmp.file("link");
        // The target exists beforehand, so traces written through the link would show up in it.
        close(open(target.c_str(), O_WRONLY | O_CREAT, 0644));
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        setenv("UUID_API_DEBUG_FILE", link.c_str(), 1);
        Loader control;
        void *h = nullptr;
        // A trace file that is turned down does not fail the command: the load answers 0 and its
        // traces go to standard output.
        EXPECT_EQ(control.below("Load", &h, in.r()), 0);
        EXPECT_EQ(read_file(target), "") << "the link was followed";
        EXPECT_TRUE(contains(out.text(), "uuidLibraryControlNew(Load) => 0\n"))
            << "the traces did not fall back to standard output";
    });
}

}  // namespace
