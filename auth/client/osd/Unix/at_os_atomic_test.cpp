// The atomic file writer: the file at the path is always either the old or the whole new
// content, with exactly the mode asked for; leftovers of a dead writer are removed, links at
// the temporary name are never followed, and a failure leaves the old file and no temporary.
#include "client/osd/at_os.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_test_support.h"
#include "qlnsat_errors.h"

namespace fs = std::filesystem;
using at_test::TempDir;

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so callers that
// care about the difference must check for existence separately.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Uses lstat, so a link is reported as itself and not as its target. The mask drops the file type
// but keeps set-id and sticky bits: 0100644 becomes 0644. A missing file gives 0.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Begins with `begin_rc` (the result of a begin call on af), then writes and commits.
int write_begun(at_os_atomic_file_t &af, int begin_rc, const std::string &content)
{
    int rc = begin_rc;
    if (rc != 0)
        return rc;
    rc = at_os_atomic_write(&af, content.data(), content.size());
    if (rc != 0) {
        // Only a failed write needs the abort. A failed begin has already removed its temporary
        // file, and commit cleans up after itself in either case.
        at_os_atomic_abort(&af);
        return rc;
    }
    return at_os_atomic_commit(&af);
}

// The fixed suffix makes the temporary name predictable (state becomes state.tmp), so tests can
// plant something there beforehand and look for leftovers afterwards.
int write_named(const std::string &path, const std::string &content, mode_t mode)
{
    at_os_atomic_file_t af;
    // The begin call runs while the arguments are evaluated and fills af; write_begun takes af by
    // reference, so it sees the begun record.
    return write_begun(af, at_os_atomic_begin_i(&af, path.c_str(), ".tmp", mode), content);
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> v;
    for (const auto &e : fs::directory_iterator(dir))
        v.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets callers compare with a fixed list, which also
    // reveals leftovers with random names.
    std::sort(v.begin(), v.end());
    return v;
}

TEST(AtOsAtomic, ReplacesTheFileWithANewOneOfExactlyTheMode)
{
    TempDir dir;
    std::string p = dir.write("state", "old", 0644);
    struct stat before;
    ASSERT_EQ(0, stat(p.c_str(), &before));

    // An open with mode 0600 under this umask yields 0400, so the expected 0600 can only come from
    // the writer's own fchmod.
    mode_t old_umask = umask(0277);  // would take the owner's write bit away from a plain open
    int rc = write_named(p, "new content", 0600);
    // The umask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    umask(old_umask);

    ASSERT_EQ(0, rc);
    EXPECT_EQ("new content", slurp(p));
    EXPECT_EQ(0600u, mode_of(p));
    struct stat after;
    ASSERT_EQ(0, stat(p.c_str(), &after));
    // The old file still exists while the temporary one is created, so the two cannot share an
    // inode number and a difference proves the replacement.
    EXPECT_NE(before.st_ino, after.st_ino) << "the file must be replaced, not rewritten";
    EXPECT_EQ((std::vector<std::string>{"state"}), names_in(dir.path()));
}

TEST(AtOsAtomic, CreatesAMissingFile)
{
    TempDir dir;
    std::string p = dir.file("fresh");
    // With no bytes to write the write loop is skipped, but the commit must still create the file.
    ASSERT_EQ(0, write_named(p, "", 0640));
    EXPECT_EQ("", slurp(p));
    EXPECT_EQ(0640u, mode_of(p));
}

TEST(AtOsAtomic, RemovesALeftoverTemporaryFile)
{
    TempDir dir;
    std::string p = dir.write("state", "old");
    // Mode 0444 keeps an ordinary user from reopening the leftover for writing. Unlinking it needs
    // only rights on the directory, which is how the writer gets rid of it.
    dir.write("state.tmp", "half written by a writer that died", 0444);
    ASSERT_EQ(0, write_named(p, "new", 0600));
    EXPECT_EQ("new", slurp(p));
    EXPECT_FALSE(fs::exists(dir.file("state.tmp")));
}

TEST(AtOsAtomic, NeverWritesThroughALinkAtTheTemporaryName)
{
    TempDir dir;
    std::string victim = dir.write("victim", "precious");
    std::string p = dir.write("state", "old");
    // The writer unlinks the temporary name first, which removes the link and not the victim, and
    // then creates the file with O_EXCL and O_NOFOLLOW.
    ASSERT_EQ(0, symlink(victim.c_str(), dir.file("state.tmp").c_str()));

    ASSERT_EQ(0, write_named(p, "new", 0600));
    EXPECT_EQ("precious", slurp(victim));
    EXPECT_EQ("new", slurp(p));
    // Had the link itself been kept and renamed, the state file would now be a link to the victim.
    EXPECT_FALSE(fs::is_symlink(p));
}

TEST(AtOsAtomic, FailuresLeaveTheOldFileAndNoTemporary)
{
    TempDir dir;
    // The target is a directory that is not empty: the rename must fail.
    fs::create_directory(dir.file("busy"));
    dir.write("busy/inside", "x");
    // Begin and write succeed here, since busy.tmp lies beside the directory; the error comes from
    // the commit, which then removes the temporary file itself.
    EXPECT_EQ(QLNSAT_ERR_RENAME, write_named(dir.file("busy"), "new", 0600));
    EXPECT_TRUE(fs::is_directory(dir.file("busy")));
    EXPECT_FALSE(fs::exists(dir.file("busy.tmp")));

    // No directory to put the temporary file in.
    EXPECT_EQ(QLNSAT_ERR_FILEOPEN, write_named(dir.file("missing/state"), "new", 0600));

    // Given up by the caller.
    std::string p = dir.write("state", "old");
    at_os_atomic_file_t af;
    ASSERT_EQ(0, at_os_atomic_begin_i(&af, p.c_str(), ".tmp", 0600));
    ASSERT_EQ(0, at_os_atomic_write(&af, "partial", 7));
    at_os_atomic_abort(&af);
    EXPECT_EQ("old", slurp(p));
    EXPECT_FALSE(fs::exists(dir.file("state.tmp")));

    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, at_os_atomic_begin_i(&af, "", ".tmp", 0600));
    // An empty suffix would make the temporary name equal to the target, and the unlink before
    // creation would delete the old file. A null suffix is different: it asks for a unique name.
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, at_os_atomic_begin_i(&af, p.c_str(), "", 0600));
}

// new_mode counts only when there is no old file; otherwise the mode is the old one within
// keep_mask.
int write_keeping(const std::string &path, const std::string &content, mode_t new_mode,
                  mode_t keep_mask, int keep_owner)
{
    at_os_atomic_file_t af;
    return write_begun(af,
                       at_os_atomic_begin_keep_i(&af, path.c_str(), ".tmp", new_mode, keep_mask,
                                                 keep_owner),
                       content);
}

TEST(AtOsAtomic, AKeepingWriterTakesOverTheOldFilesModeAndOwner)
{
    TempDir dir;
    struct Row {
        const char *name;
        mode_t old_mode;  // 0: no old file
        // Applied to the old mode as a bitwise AND: 0666 with 07755 leaves 0644.
        mode_t keep_mask;
        int keep_owner;
        mode_t want_mode;
        bool want_old_owner;
    } rows[] = {
        {"a new file gets the new mode", 0, 07777, 1, 0600, false},
        {"a rewrite keeps the mode and owner", 0640, 07777, 1, 0640, true},
        {"the mask drops group and other write", 0666, 07755, 0, 0644, false},
        {"without keep_owner the writer owns the file", 0644, 07777, 0, 0644, false},
    };
    // Giving a file to another user generally takes root, so the ownership part is checked only
    // then; the modes are checked for every user.
    const bool root = geteuid() == 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string p = dir.file("state");
        unlink(p.c_str());
        if (r.old_mode != 0) {
            dir.write("state", "old", r.old_mode);
            // chmod ignores the umask, so the old file has exactly the row's mode.
            ASSERT_EQ(0, chmod(p.c_str(), r.old_mode));
            if (root) {
                ASSERT_EQ(0, chown(p.c_str(), 65534, 65534));
            }
        }
        ASSERT_EQ(0, write_keeping(p, "new", 0600, r.keep_mask, r.keep_owner));
        EXPECT_EQ("new", slurp(p));
        EXPECT_EQ(r.want_mode, mode_of(p));
        struct stat st;
        ASSERT_EQ(0, stat(p.c_str(), &st));
        if (root) {
            // The first row expects the writer as owner although it asks to keep the owner,
            // because there is no old file to take one from.
            EXPECT_EQ(r.want_old_owner ? 65534u : geteuid(), st.st_uid);
        }
        EXPECT_FALSE(fs::exists(dir.file("state.tmp")));
    }
}

TEST(AtOsAtomic, AKeepingWriterReplacesALinkAndLeavesItsTargetAlone)
{
    TempDir dir;
    std::string victim = dir.write("victim", "precious", 0640);
    std::string p = dir.file("state");
    ASSERT_EQ(0, symlink(victim.c_str(), p.c_str()));
    // The old status is read through the link, so the mode comes from the victim, while the rename
    // replaces the link itself.
    ASSERT_EQ(0, write_keeping(p, "new", 0600, 07777, 1));
    EXPECT_EQ("precious", slurp(victim));
    EXPECT_FALSE(fs::is_symlink(p));
    EXPECT_EQ("new", slurp(p));
}

TEST(AtOsAtomic, ACommitOfANewFileRefusesOneThatAppearedMeanwhile)
{
    TempDir dir;
    std::string p = dir.file("state");
    at_os_atomic_file_t af;
    ASSERT_EQ(0, at_os_atomic_begin_i(&af, p.c_str(), NULL, 0600));
    ASSERT_EQ(0, at_os_atomic_write(&af, "mine", 4));
    // Plays another writer that creates the target between begin and commit.
    dir.write("state", "theirs");
    // The rename is made with RENAME_NOREPLACE, so the existence check and the move are one step
    // in the kernel and no gap is left between them.
    EXPECT_EQ(QLNSAT_ERR_RENAME, at_os_atomic_commit_new(&af));
    // The commit frees the paths in the record but leaves err, so the cause can still be read
    // afterwards.
    EXPECT_EQ(EEXIST, af.err);
    EXPECT_EQ("theirs", slurp(p));
    EXPECT_EQ((std::vector<std::string>{"state"}), names_in(dir.path()));

    // The path string lives only for this statement; begin keeps its own copy for the commit.
    ASSERT_EQ(0, at_os_atomic_begin_i(&af, dir.file("fresh").c_str(), NULL, 0600));
    ASSERT_EQ(0, at_os_atomic_commit_new(&af));
    EXPECT_EQ(0, af.err);
    EXPECT_TRUE(fs::exists(dir.file("fresh")));
}

TEST(AtOsAtomic, AFailureKeepsTheSystemErrorNumber)
{
    TempDir dir;
    at_os_atomic_file_t af;
    EXPECT_EQ(QLNSAT_ERR_FILEOPEN, at_os_atomic_begin_i(&af, dir.file("missing/state").c_str(), NULL, 0600));
    EXPECT_EQ(ENOENT, af.err);
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, at_os_atomic_begin_keep_i(&af, "", NULL, 0600, 07777, 0));
    // Begin resets the record first, so the ENOENT of the previous call does not survive into this
    // one.
    EXPECT_EQ(EINVAL, af.err);
}

TEST(AtOsAtomic, AWriterKilledBeforeTheRenameLeavesTheOldFile)
{
    TempDir dir;
    std::string p = dir.write("state", "old content");
    // The hook is a process-wide variable, so setting it in the child leaves the parent's writers
    // without one, and the signal ends only the child.
    int status = at_test::run_in_child([&] {
        // The hook runs after the data is flushed and the descriptor closed, just before the
        // rename.
        at_os_atomic_set_test_hook([](const char *, const char *) { raise(SIGKILL); });
        return write_named(p, "new content", 0600);
    });
    EXPECT_EQ(128 + SIGKILL, status);
    EXPECT_EQ("old content", slurp(p));
    // The complete temporary file is left behind and taken away by the next writer.
    EXPECT_EQ("new content", slurp(dir.file("state.tmp")));
    // This cleanup relies on both writers using the same fixed suffix; a unique name would not
    // meet the leftover.
    ASSERT_EQ(0, write_named(p, "newer", 0600));
    EXPECT_EQ("newer", slurp(p));
    EXPECT_FALSE(fs::exists(dir.file("state.tmp")));
}

TEST(AtOsAtomic, TheHookSeesACompleteTemporaryFileAndTheOldTarget)
{
    TempDir dir;
    std::string p = dir.write("state", "old");
    // The hook is a plain function pointer, so its lambda cannot capture locals; static variables
    // carry the results out.
    static std::string seen_tmp, seen_target;
    at_os_atomic_set_test_hook([](const char *tmp, const char *target) {
        seen_tmp = slurp(tmp);
        seen_target = slurp(target);
    });
    int rc = write_named(p, "new", 0600);
    // Cleared before the first assertion, which could otherwise leave the hook set for later
    // tests.
    at_os_atomic_set_test_hook(nullptr);
    ASSERT_EQ(0, rc);
    EXPECT_EQ("new", seen_tmp);
    EXPECT_EQ("old", seen_target);
}

TEST(AtOsAtomic, UnserialisedWritersWithUniqueNamesNeverMixTheirContents)
{
    TempDir dir;
    std::string p = dir.file("state");
    // Each content repeats a single letter, so one foreign byte or a short file makes the
    // comparison fail.
    std::string a(100000, 'a'), b(100000, 'b');
    // at_os_write_file_atomic_i uses a unique temporary name for each call, so neither thread
    // unlinks or writes to the other's file. The last rename wins.
    std::thread ta([&] {
        for (int i = 0; i < 50; i++)
            EXPECT_EQ(0, at_os_write_file_atomic_i(p.c_str(), a.data(), a.size(), 0600));
    });
    std::thread tb([&] {
        for (int i = 0; i < 50; i++)
            EXPECT_EQ(0, at_os_write_file_atomic_i(p.c_str(), b.data(), b.size(), 0600));
    });
    for (int i = 0; i < 200; i++) {
        std::string now = slurp(p);
        // Until the first rename there is no file and slurp gives an empty string. After that a
        // reader that has opened a file keeps that file, even when a rename replaces the name
        // while it reads.
        if (!now.empty()) {
            ASSERT_TRUE(now == a || now == b) << "a reader saw a mixed or cut file";
        }
    }
    ta.join();
    tb.join();
    std::string last = slurp(p);
    EXPECT_TRUE(last == a || last == b);
    EXPECT_EQ((std::vector<std::string>{"state"}), names_in(dir.path()));
}

}  // namespace
