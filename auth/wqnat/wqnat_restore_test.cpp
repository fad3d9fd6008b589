// restorebroker through the built tool, as root on a broker profile: snapshot trees made from
// the profile, what the restore prints, its status and what it leaves in the profile.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/osd/at_os.h"
#include "pki/qlns_testpki.h"
#include "wqnat_atssl_test_support.h"
#include "wqnat_restore.h"
#include "wqnatmain.h"

namespace {

using namespace wqnat_test;
namespace fs = std::filesystem;
namespace pki = qlns::testpki;

// Missing parent directories are created on the way. The stream is a temporary, closed at the end
// of its statement, so the text is on file before the mode is set; the explicit chmod makes the
// mode independent of the umask.
void put(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// A broker profile with its configuration seeded by the library, and a snapshot of it: the
// configuration with a marker value, both sources, and both trees with nested directories.
class Restore : public ::testing::Test {
protected:
    void SetUp() override
    {
        tool_.make_broker_profile();
        Result seed = tool_.run({"showbrokermode"});
        // A skip here also keeps the test's body from running, so no test goes on without a seeded
        // profile.
        if (seed.skipped)
            GTEST_SKIP() << "no private mount namespace";
        profile_ = tool_.profile_dir(false);
        snap_ = snapDir_.file("snap");
        std::string conf = conf_text(tool_);
        // The closing bracket and newline belong to the search text: without them the longer
        // section name ending in "AtPlugins\qx" could match as well.
        size_t at = conf.find("[Security\\Authentication\\Authentication Broker]\n");
        ASSERT_NE(at, std::string::npos);
        // Inserted right behind the header line, the marker makes the snapshot's configuration
        // differ from the live one. Without that difference a restore that did nothing would look
        // like one that worked.
        conf.insert(conf.find('\n', at) + 1, "\"RestoredMarker\"=\"snapshot\"\n");
        snapConf_ = conf;
        put(snap_ + "/profile/QLNSatlocal.conf", conf);
        put(snap_ + "/ABAuthSource", "ab source\n");
        put(snap_ + "/RBAuthSource", "rb source\n");
        put(snap_ + "/profile/certstore/a.0", "cert a\n");
        put(snap_ + "/profile/certstore/sub/deeper/b.0", "cert b\n");
        put(snap_ + "/profile/systruststore/t.0", "trust t\n");
        // create_directories leaves modes that depend on the umask, and a group-writable directory
        // would be refused. The iterator yields what is below snap_ but not snap_ itself, which
        // therefore gets its own chmod afterwards.
        for (const auto &e : fs::recursive_directory_iterator(snap_))
            if (e.is_directory())
                chmod(e.path().c_str(), 0700);
        chmod(snap_.c_str(), 0700);
        before_ = conf_text(tool_);
        // The tests look for restored certificates under the profile's certstore, which holds only
        // while the seeded configuration, copied into the snapshot, names that directory.
        ASSERT_EQ(conf_raw(tool_, "Credential Manager", "CredentialStoreDirectory"),
                  "\"" + profile_ + "/certstore\"");
    }

    std::string slurp(const std::string &p) const { return at_test::slurp(p); }
    // Uses lstat, so a link is reported itself and not its target. A path that cannot be read
    // gives 0, which matches none of the modes expected here.
    mode_t mode(const std::string &p) const
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    // Every entry below the profile directory: its kind, mode and content.
    std::map<std::string, std::string> tree() const
    {
        // Keys are paths relative to the profile. The mode is printed in decimal: a 0600 file
        // holding "x" becomes "384 file x" and a 0700 directory "448 dir". Two maps are equal only
        // if no entry was added, removed, changed in kind, mode or content.
        std::map<std::string, std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(profile_)) {
            const std::string p = e.path().string();
            std::string v = std::to_string(mode(p)) + (e.is_symlink()     ? " link"
                                                       : e.is_directory() ? " dir"
                                                                          : " file ");
            if (e.is_regular_file() && !e.is_symlink())
                v += slurp(p);
            out[p.substr(profile_.size())] = v;
        }
        return out;
    }
    // A quick check at three places: the configuration, which is written last, ab.conf, which is
    // written first, and one file of a tree. Tests that need the whole profile compared use tree()
    // instead.
    void expectUnchanged()
    {
        EXPECT_EQ(conf_text(tool_), before_);
        EXPECT_EQ(slurp(profile_ + "/ab.conf"), "");
        EXPECT_FALSE(fs::exists(profile_ + "/certstore/a.0"));
    }

    Wqnat tool_;
    at_test::TempDir snapDir_;
    // snapConf_ is what the live configuration must equal after a restore; before_ is what it must
    // equal after a refused or failed one.
    std::string profile_, snap_, snapConf_, before_;
};

// The command prints this frame before the restore starts, so the output of a failed restore
// begins with it too, unless silent was asked for.
const std::string kHead = "\n Restoring Broker\n----------------------\n----------------------\n\n";
const std::string kDone = "Done with Restore\n" + kFoot + "\n";
// Printed for a result of -1 only. A result of 1 returns earlier, with nothing but the report on
// standard error.
const std::string kFailed = "Restore broker failed\t";

TEST_F(Restore, AFullSnapshotReplacesConfigurationSourcesAndTrees)
{
    Result res = tool_.run({"restorebroker", "-a", snap_});
    EXPECT_EQ(res.out, kHead + kDone);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(conf_text(tool_), snapConf_);
    EXPECT_EQ(slurp(profile_ + "/ab.conf"), "ab source\n");
    EXPECT_EQ(slurp(profile_ + "/rb.conf"), "rb source\n");
    EXPECT_EQ(slurp(profile_ + "/certstore/a.0"), "cert a\n");
    EXPECT_EQ(slurp(profile_ + "/certstore/sub/deeper/b.0"), "cert b\n");
    EXPECT_EQ(slurp(profile_ + "/systruststore/t.0"), "trust t\n");
    // One file for each way into the profile: the configuration written under the store's lock, a
    // source, and a file deep in a tree. All must end up with the writer's 0600.
    for (const char *f : {"/QLNSatlocal.conf", "/ab.conf", "/certstore/sub/deeper/b.0"})
        EXPECT_EQ(mode(profile_ + f), 0600u) << f;
    // The profile had no such directory, so its mode comes from the mkdir in the plan's apply step
    // and is not copied from the snapshot.
    EXPECT_EQ(mode(profile_ + "/certstore/sub"), 0700u);
}

TEST_F(Restore, OptionsDecideTheFrameOnly)
{
    const std::string usage =
        "\nwqnat restorebroker Usage: wqnat restorebroker [ -a <complete path to the snapshot "
        "location> ] [ -s <yes> ]\n\n";
    // Only "yes" silences the command; "no" is accepted and leaves the frame in place. The last
    // two rows end during option parsing, before the header and before any restore. A returned -1
    // is seen as status 255.
    const std::vector<Case> rows = {
        {"silent", {"-s", "yes", "-a", snap_}, "\n", 0},
        {"not silent", {"--silent", "no", "--archivedloc", snap_}, kHead + kDone, 0},
        {"left over", {"-a", snap_, "-z", "1"},
         "\nwqnat restorebroker ERROR Q-18-7002 Unrecognized tokens found.\n\n\n", 255},
        {"no value", {"-a"},
         "\nwqnat restorebroker ERROR Q-18-7005 Value not specified for option -a\n\n" + usage +
             "\n", 1},
    };
    // The rows share one profile, so the second restore meets the files and directories the first
    // one made and has to replace or reuse them.
    for (const Case &r : rows) {
        SCOPED_TRACE(r.name);
        Result res = tool_.run(with_command("restorebroker", r.args));
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.status, r.status);
    }
}

TEST_F(Restore, AnIncompleteSnapshotChangesNothing)
{
    Result res = tool_.run({"restorebroker", "-a", snap_ + "/missing"});
    EXPECT_EQ(res.out, kHead + " Backup directory doesn't exists\n" + kFailed + "\n");
    EXPECT_EQ(res.status, 255);

    // The entry checks let an absent source pass, so it is the later open that fails. That is a
    // read error with result 1, not a refusal with 255.
    fs::rename(snap_ + "/ABAuthSource", snap_ + "/ab.moved");
    res = tool_.run({"restorebroker", "-s", "yes", "-a", snap_});
    // The two spaces are expected: the message text ends in a space and the report's format adds
    // another.
    EXPECT_EQ(res.err, "Error: Cannot open  " + snap_ + "/ABAuthSource: No such file or directory\n");
    EXPECT_EQ(res.status, 1);
    expectUnchanged();
    fs::rename(snap_ + "/ab.moved", snap_ + "/ABAuthSource");

    std::string conf = snapConf_;
    size_t at = conf.find("\"SystemDefaultTrustDirectory\"=");
    ASSERT_NE(at, std::string::npos);
    // The length runs from the key up to and including the newline, so exactly one line goes and
    // the section stays. The report then is the one with the full stop, for an absent value rather
    // than an absent section.
    conf.erase(at, conf.find('\n', at) + 1 - at);
    put(snap_ + "/profile/QLNSatlocal.conf", conf);
    res = tool_.run({"restorebroker", "-a", snap_});
    EXPECT_EQ(res.out, kHead + "Error[Q-18-9000]: Error in reading registry.\n" + kFailed + "\n");
    EXPECT_EQ(res.status, 255);
    expectUnchanged();

    fs::remove(snap_ + "/profile/QLNSatlocal.conf");
    res = tool_.run({"restorebroker", "-a", snap_});
    EXPECT_EQ(res.out, kHead + "QLNSatlocal File from backup not found\n" + kFailed + "\n");
    expectUnchanged();
}

// Both trees are optional, but the configuration must still name their destinations, since all
// four values are read and checked whether or not a tree is there.
TEST_F(Restore, WithoutTreesAndFromARelativePath)
{
    fs::remove_all(snap_ + "/profile/certstore");
    fs::remove_all(snap_ + "/profile/systruststore");
    // The tool runs in the test's working directory; the snapshot is named relative to it.
    std::string rel = fs::relative(snap_, fs::current_path()).string();
    Result res = tool_.run({"restorebroker", "-a", rel});
    EXPECT_EQ(res.out, kHead + kDone);
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(conf_text(tool_), snapConf_);
    EXPECT_EQ(slurp(profile_ + "/rb.conf"), "rb source\n");
    EXPECT_FALSE(fs::exists(profile_ + "/certstore/a.0"));
}

TEST_F(Restore, UntrustedSnapshotsAndDestinationsAreRefused)
{
    struct Row {
        const char *name;
        std::function<void()> spoil;
        std::function<void()> mend;
    };
    const std::string entry = snap_ + "/profile/certstore/sub/deeper/b.0";
    const std::string conf = snap_ + "/profile/QLNSatlocal.conf";
    // Rewrites only the value of the first source's destination. The search text is 24 characters
    // long with its opening quote, so v is the first character of the value and the next quote
    // ends it.
    auto withAb = [&](const std::string &path) {
        std::string text = snapConf_;
        size_t at = text.find("\"ABAuthSourceLocation\"=\"");
        size_t v = at + 24;
        text.replace(v, text.find('"', v) - v, path);
        put(conf, text);
    };
    // Each row spoils one thing so that one check has to catch it. The ".." path does begin with
    // the profile directory, so only the search for ".." stops it; the path below "none" passes
    // both and fails because its parent does not exist. Mode 0620 differs from 0600 by the group's
    // write bit alone.
    const std::vector<Row> rows = {
        {"symbolic link", [&] { fs::create_symlink("/etc/passwd", snap_ + "/profile/certstore/l"); },
         [&] { fs::remove(snap_ + "/profile/certstore/l"); }},
        {"destination outside", [&] { withAb("/etc/cron.d/x"); }, [&] { put(conf, snapConf_); }},
        {"destination with ..", [&] { withAb(profile_ + "/../../x"); }, [&] { put(conf, snapConf_); }},
        {"destination in a missing directory", [&] { withAb(profile_ + "/none/ab.conf"); },
         [&] { put(conf, snapConf_); }},
        {"group-writable entry", [&] { chmod(entry.c_str(), 0620); },
         [&] { chmod(entry.c_str(), 0600); }},
        {"another owner", [&] { ASSERT_EQ(chown(entry.c_str(), at_test::kNobody, 0), 0); },
         [&] { ASSERT_EQ(chown(entry.c_str(), 0, 0), 0); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        r.spoil();
        Result res = tool_.run({"restorebroker", "-a", snap_});
        EXPECT_EQ(res.status, 255);
        EXPECT_NE(res.err.find("refused"), std::string::npos) << res.err;
        expectUnchanged();
        EXPECT_FALSE(fs::exists("/etc/cron.d/x"));
        // Undone before the next row, as a leftover fault would have that row refused for the
        // wrong reason.
        r.mend();
    }
    // Last, because the rows above need root to get as far as the snapshot checks. The refusal
    // comes before the header is printed, so kHead is not expected.
    tool_.as_nobody();
    Result res = tool_.run({"restorebroker", "-a", snap_});
    EXPECT_EQ(res.out, "\nwqnat restorebroker ERROR Q-18-7140 Only administrators could run this "
                       "command\n\n\n");
    // The command returns 7140, whose low byte would be 228; the status expected from the tool is
    // 140.
    EXPECT_EQ(res.status, 140);
}

// Sources and destinations of the wrong kind are found before anything is replaced.
TEST_F(Restore, ASourceOrDestinationOfAnotherKindChangesNothing)
{
    struct Row {
        const char *name;
        std::function<void()> spoil;
        std::function<void()> mend;
    };
    // The directory put in the file's place is root's own, with mode 0700, so it passes the owner
    // and mode checks and only its kind is left to be refused.
    auto asDir = [](const std::string &p) {
        fs::rename(p, p + ".file");
        fs::create_directory(p);
        chmod(p.c_str(), 0700);
        put(p + "/inside", "x\n");
    };
    auto back = [](const std::string &p) {
        fs::remove_all(p);
        fs::rename(p + ".file", p);
    };
    const std::string rb = snap_ + "/RBAuthSource", ab = snap_ + "/ABAuthSource";
    // The two source rows are stopped before the configuration's values are read. The others get
    // as far as gathering the plan, where addFile or addTree meets an entry of the wrong kind; the
    // nested row shows that this holds below the top level too.
    const std::vector<Row> rows = {
        {"the root broker's source is a directory", [&] { asDir(rb); }, [&] { back(rb); }},
        {"the authentication broker's source is a directory", [&] { asDir(ab); },
         [&] { back(ab); }},
        {"a tree file meets a directory",
         [&] { fs::create_directories(profile_ + "/certstore/a.0"); },
         [&] { fs::remove_all(profile_ + "/certstore/a.0"); }},
        {"a tree directory meets a file", [&] { put(profile_ + "/certstore/sub", "file\n"); },
         [&] { fs::remove(profile_ + "/certstore/sub"); }},
        {"a nested tree directory meets a file",
         [&] { put(profile_ + "/certstore/sub/deeper", "file\n"); },
         [&] { fs::remove_all(profile_ + "/certstore/sub"); }},
        {"a source's destination is a directory",
         [&] {
             fs::rename(profile_ + "/rb.conf", snapDir_.file("rb.moved"));
             fs::create_directories(profile_ + "/rb.conf");
         },
         [&] {
             fs::remove_all(profile_ + "/rb.conf");
             fs::rename(snapDir_.file("rb.moved"), profile_ + "/rb.conf");
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        r.spoil();
        // Taken after the spoiling, so the spoiled profile is the state that must survive.
        const auto before = tree();
        Result res = tool_.run({"restorebroker", "-a", snap_});
        EXPECT_NE(res.status, 0);
        EXPECT_NE(res.err.find("refused"), std::string::npos) << res.out << res.err;
        EXPECT_EQ(tree(), before);
        r.mend();
    }
}

TEST_F(Restore, ASnapshotBelowADirectoryOthersMayWriteIsRefused)
{
    at_test::TempDir outer;
    const std::string open = outer.file("open");
    fs::create_directory(open);
    fs::rename(snap_, open + "/snap");
    const auto before = tree();
    // Each mode lets the group or others write and lacks the sticky bit; 0720 has the group's
    // write bit alone.
    for (mode_t m : {0777, 0770, 0720}) {
        SCOPED_TRACE(m);
        chmod(open.c_str(), m);
        Result res = tool_.run({"restorebroker", "-a", open + "/snap"});
        EXPECT_EQ(res.status, 255);
        // The message ends in the directory just above the snapshot, which shows that this one was
        // refused and not one further up.
        EXPECT_NE(res.err.find("Snapshot below a directory other users may write refused: " + open),
                  std::string::npos)
            << res.err;
        EXPECT_EQ(tree(), before);
    }
    // With a mode that would be accepted, the owner is the only reason left for the refusal.
    chmod(open.c_str(), 0755);
    ASSERT_EQ(chown(open.c_str(), at_test::kNobody, 0), 0);
    Result res = tool_.run({"restorebroker", "-a", open + "/snap"});
    EXPECT_EQ(res.status, 255);
    EXPECT_EQ(tree(), before);
    // Root's own, closed to others, or sticky as the temporary directory is: taken.
    ASSERT_EQ(chown(open.c_str(), 0, 0), 0);
    chmod(open.c_str(), 01777);
    res = tool_.run({"restorebroker", "-a", open + "/snap"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(slurp(profile_ + "/rb.conf"), "rb source\n");
}

// The n-th replacement of the restore fails (the atomic writer's file is taken away before its
// rename); calls after it go through, so that the undo can be watched.
int g_replacements = 0;
// Counted from 1; g_replacements starts again at 0 for each run.
int g_failAt = 0;
// Equality, not "at least", makes a single call fail. When the third replacement fails, the undo's
// own writes count on from four and succeed.
void failNth(const char *tmp, const char *)
{
    if (++g_replacements == g_failAt)
        unlink(tmp);
}

TEST_F(Restore, AFailureAtAnyStepLeavesTheWholeProfileAsItWas)
{
    const auto before = tree();
    int steps = 0;
    // Each round fails one replacement later than the round before, until n exceeds the number a
    // full restore makes. The limit of 20 only ends the loop; if no run succeeds, steps stays 0
    // and the check below fails.
    for (int n = 1; n <= 20; n++) {
        SCOPED_TRACE("failing replacement " + std::to_string(n));
        const int rc = with_tool_handle(tool_, [&](void *h) {
            at_handle = h;
            g_replacements = 0;
            g_failAt = n;
            at_os_atomic_set_test_hook(failNth);
            // Refusals and write failures are folded into 1, as the test needs only to know
            // whether the restore went through.
            return qlnsAtRestoreBroker(snap_.c_str()) == 0 ? 0 : 1;
        });
        if (rc == 0) {
            steps = n - 1;
            break;
        }
        ASSERT_EQ(rc, 1);
        // Directories are made before the first file is written, so even a failure at n = 1 has to
        // take certstore/sub and its subdirectory away again.
        EXPECT_EQ(tree(), before);
    }
    // Both sources, three tree files and the configuration; then the run that went through.
    EXPECT_EQ(steps, 6);
    EXPECT_EQ(conf_text(tool_), snapConf_);
    EXPECT_EQ(slurp(profile_ + "/certstore/sub/deeper/b.0"), "cert b\n");
}

TEST(RestoreWithoutConfiguration, NoLocalConfigurationNameFailsTheRestore)
{
    Wqnat tool(WQNAT_FAKE_HOME);
    at_test::TempDir snap;
    // The call for the configuration's name is made to fail. An empty snapshot directory is
    // enough, because the name is asked for before anything in the snapshot is looked at.
    tool.set("QLNSAT_FAKE_ANSWER", "qlnsAtGetLocalConfigFileName=1");
    Result res = tool.run({"restorebroker", "-a", snap.path()});
    if (res.skipped)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(res.out, kHead + "Unable to get local config file name.\n" + kFailed + "\n");
    EXPECT_EQ(res.status, 255);
}

TEST(RestorePaths, AbsolutePathOfEachForm)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    struct Row {
        const char *in;
        const char *out;
    };
    // A named string, since the row keeps only a pointer into it.
    const std::string rel = std::string(cwd) + "/rel/x";
    for (const Row &r : std::vector<Row>{{"/abs/x", "/abs/x"}, {"rel/x", rel.c_str()}}) {
        char *p = get_absolute_path(r.in);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, r.out);
        std::free(p);
    }
    EXPECT_EQ(get_absolute_path(""), nullptr);
    EXPECT_EQ(get_absolute_path(nullptr), nullptr);
    EXPECT_TRUE(fileOrDirExist("/", false, 1));
    EXPECT_FALSE(fileOrDirExist("/nonexistent", false, 1));
    // With a mode other than 0 or 1 the second argument decides the kind asked for, so the same
    // directory gives true and then false.
    EXPECT_TRUE(fileOrDirExist("/", false, 2));
    EXPECT_FALSE(fileOrDirExist("/", true, 2));
    EXPECT_FALSE(fileOrDirExist(nullptr, true, 0));
}

}  // namespace
