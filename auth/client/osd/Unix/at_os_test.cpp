// The operating-system layer: error mapping of opens, close-on-exec descriptors that never land
// on 0 to 2, whole-file reads, directory walks that never follow links, permissions and users.
#include "client/osd/at_os.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/common/at_log_capture.h"
#include "client/common/at_test_support.h"

namespace fs = std::filesystem;
using at_test::TempDir;

namespace {

// A counted string over a path for the length of a statement or scope.
struct Path {
    at_string_t s{nullptr, 0};
    explicit Path(const std::string &p) { at_strinit(&s, p.c_str()); }
    ~Path() { at_strfini(&s); }
    // The pointer leads into this object, so it must not be used after the Path has gone out of
    // scope.
    const at_string_t *get() const { return &s; }
};

bool cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    // A closed descriptor makes fcntl return -1, which has every bit set, so without the first
    // test it would pass as close-on-exec.
    return flags != -1 && (flags & FD_CLOEXEC);
}

// One case of the open test. The path comes from a function because each row gets its own
// temporary directory, whose name is known only once the row runs.
struct OpenRow {
    const char *name;
    std::function<std::string(const TempDir &)> make;  // the path to open
    int flags;
    bool as_nobody;
    int expected;
};

TEST(AtOs, OpenMapsTheSystemErrorOntoLibraryCodes)
{
    const OpenRow rows[] = {
        {"existing file", [](const TempDir &d) { return d.write("f", "x"); }, O_RDONLY, false, 0},
        {"missing file", [](const TempDir &d) { return d.file("missing"); }, O_RDONLY, false, 0x6016},
        {"unreadable file",
         [](const TempDir &d) {
             // Lets other users search the directory, so that the refusal comes from the file's
             // own 0600 mode and not from the way to it.
             chmod(d.path().c_str(), 0755);
             return d.write("secret", "x", 0600);
         },
         O_RDONLY, true, 0x6059},
        {"directory for writing", [](const TempDir &d) { return d.path(); }, O_WRONLY, false, 0x601C},
    };
    for (const OpenRow &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        std::string path = r.make(dir);
        // Tries the path with the open, open2 and fopen forms and closes whatever was opened. It
        // gives the code they agree on, or 1 when they differ, a value that no row expects.
        auto attempt = [&]() -> int {
            int fd = -1;
            int rc = at_os_open_r(path.c_str(), r.flags, &fd);
            if (fd >= 0)
                close(fd);
            int rc2 = at_os_open2_r(path.c_str(), r.flags, 0600, &fd);
            if (fd >= 0)
                close(fd);
            FILE *fp = nullptr;
            // The stream form takes a mode string instead of flags, so the O_WRONLY row has to ask
            // for "w" to meet the same refusal on a directory.
            int rc3 = at_os_fopen_r(path.c_str(), r.flags == O_RDONLY ? "r" : "w", &fp);
            if (fp != nullptr)
                fclose(fp);
            // One code for all three forms, or a distinct failure.
            return (rc == rc2 && rc == rc3) ? rc : 1;
        };
        // The comparison happens inside the callable, so just 0 or 1 has to come back from the
        // unprivileged run. An exit status keeps eight bits and could not carry a code such as
        // 0x6059.
        int got = r.as_nobody ? at_test::run_as_nobody([&] { return attempt() == r.expected ? 0 : 1; })
                              : (attempt() == r.expected ? 0 : 1);
        // The skip returns from the whole test, so the rows after this one are not tried either.
        if (got == at_test::kChildCannotSetUp)
            GTEST_SKIP() << "cannot change to an unprivileged user";
        EXPECT_EQ(got, 0);
    }
}

// Runs in a child because it closes the standard descriptors, which the test runner itself needs.
// Each check returns its own number from 10 to 17, so a failing result tells which step broke.
TEST(AtOs, NewDescriptorsAvoidTheStandardOnesAndAreCloseOnExec)
{
    TempDir dir;
    std::string file = dir.write("f", "data");
    int rc = at_test::run_in_child([&] {
        // The system hands out the lowest free number, so with 0 to 2 closed a plain open would
        // return 0.
        close(0);
        close(1);
        close(2);
        int fd = -1;
        if (at_os_open_r(file.c_str(), O_RDONLY, &fd) != 0)
            return 10;
        if (fd <= 2)
            return 11;
        if (!cloexec(fd))
            return 12;
        // It is not enough that the new descriptor is above 2: the three low slots must be
        // occupied again, or the next open elsewhere in the process could land on one.
        for (int std_fd = 0; std_fd <= 2; ++std_fd)
            if (fcntl(std_fd, F_GETFD) == -1)
                return 13;
        close(fd);
        // Reopens gaps at 0 and 2 while 1 stays in use, so the stream form meets free low numbers
        // that are not adjacent.
        close(0);
        close(2);
        FILE *fp = nullptr;
        if (at_os_fopen_r(file.c_str(), "r", &fp) != 0)
            return 14;
        if (fileno(fp) <= 2 || !cloexec(fileno(fp)))
            return 15;
        fclose(fp);
        // Frees a low number again, so that the directory form is tested with one on offer as
        // well.
        close(1);
        DIR *d = nullptr;
        if (at_os_opendir_i(dir.path().c_str(), &d) != 0)
            return 16;
        if (dirfd(d) <= 2 || !cloexec(dirfd(d)))
            return 17;
        at_os_closedir_i(&d);
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

// Covers the remaining forms in the normal process, where the standard descriptors are left alone
// and close-on-exec is the property under test.
TEST(AtOs, DescriptorsOpenedThroughTheLayerAreCloseOnExec)
{
    TempDir dir;
    std::string file = dir.write("f", "data");
    int fd = -1;
    ASSERT_EQ(at_os_open2_r(file.c_str(), O_RDWR, 0600, &fd), 0);
    EXPECT_TRUE(cloexec(fd));
    close(fd);
    FILE *fp = fopen_cloexec(file.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_TRUE(cloexec(fileno(fp)));
    EXPECT_EQ(at_os_fclose_i(fp), 0);
    // The two nr forms report plain errno values, here EINVAL and ENOENT, where the r forms give
    // library codes such as 0x6016.
    EXPECT_EQ(at_os_fopen_nr(file.c_str(), "r", nullptr), EINVAL);
    EXPECT_EQ(at_os_open_nr(dir.file("none").c_str(), O_RDONLY, &fd), ENOENT);
    // Before the failed call fd still held the number closed above, so -1 proves that a failure
    // resets it and a caller cannot close a stale descriptor.
    EXPECT_EQ(fd, -1);
}

TEST(AtOs, ReadFileGivesTheWholeFileNulTerminated)
{
    TempDir dir;
    // The binary row is built with an explicit length of 3, since a string made from the bare
    // literal would end at its inner NUL and leave one character.
    struct Row {
        const char *name;
        std::string content;
    } rows[] = {{"empty", ""}, {"text", "hello\nworld"}, {"binary", std::string("a\0b", 3)},
                {"large", std::string(300000, 'z')}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Path p(dir.write(r.name, r.content));
        char *buf = nullptr;
        // Starts at a value no file can have, so the empty row shows that a length of 0 was really
        // written.
        int len = -1;
        ASSERT_EQ(at_os_read_file(p.get(), &buf, &len), 0);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(len, static_cast<int>(r.content.size()));
        EXPECT_EQ(std::string(buf, len), r.content);
        // The terminator is not part of the length: the binary row gives len 3 and has its extra
        // NUL at buf[3].
        EXPECT_EQ(buf[len], '\0');
        // The buffer belongs to the caller and is released with the library's own at_free.
        at_free(buf);
    }
}

// A missing file gives 0x601C here, although the open forms report it as 0x6016, so callers cannot
// test both for the same code.
TEST(AtOs, ReadFileOfAMissingFileLogsAndFails)
{
    TempDir dir;
    // Drops what earlier steps logged, so the search below can match only text from this test.
    at_test::clear_log();
    Path p(dir.file("missing"));
    char *buf = nullptr;
    int len = 0;
    EXPECT_EQ(at_os_read_file(p.get(), &buf, &len), 0x601C);
    EXPECT_EQ(buf, nullptr);
    EXPECT_NE(at_test::log_text().find("Failed to open file (" + dir.file("missing") + "); err 2"),
              std::string::npos);
    // A missing path or a missing place for the buffer is an argument error, distinct from the
    // code for a failed open.
    EXPECT_EQ(at_os_read_file(nullptr, &buf, &len), 0x6002);
    EXPECT_EQ(at_os_read_file(p.get(), nullptr, &len), 0x6002);
}

TEST(AtOs, StatMapsErrorsAndTheCountedFormLogs)
{
    TempDir dir;
    struct stat st;
    EXPECT_EQ(at_os_stat_i(dir.path().c_str(), &st), 0);
    EXPECT_EQ(at_os_stat_i(dir.file("none").c_str(), &st), 0x6016);
    // Appending to the path of a regular file uses that file as a directory, which is told apart
    // from a name that does not exist.
    EXPECT_EQ(at_os_stat_i(dir.write("f", "").append("/below").c_str(), &st), 0x606B);  // ENOTDIR
    at_test::clear_log();
    Path p(dir.file("none"));
    EXPECT_EQ(at_os_stat(p.get(), &st), 0x6016);
    // The expected text includes the blank between the error number and the line end, so a change
    // to the message format fails here.
    EXPECT_NE(at_test::log_text().find("Failed to stat file (" + dir.file("none") + "); err 2 \n"),
              std::string::npos);
}

// An existing name counts as success only if it is a directory: the second call on sub gives 0,
// while the same call on a regular file gives 0x6020.
TEST(AtOs, MkdirAcceptsAnExistingDirectoryOnly)
{
    TempDir dir;
    std::string sub = dir.file("sub");
    EXPECT_EQ(at_os_mkdir_i(sub.c_str()), 0);
    // A new directory is open to its owner alone, mode 0700.
    EXPECT_EQ(fs::status(sub).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(at_os_mkdir_i(sub.c_str()), 0);
    std::string file = dir.write("file", "x");
    EXPECT_EQ(at_os_mkdir_i(file.c_str()), 0x6020);
    at_test::clear_log();
    // Several parents are missing here, and the call fails instead of creating them.
    Path p(dir.file("no/such/parent"));
    EXPECT_EQ(at_os_mkdir(p.get()), 0x6020);
    EXPECT_NE(at_test::log_text().find("Failed to create dir ("), std::string::npos);
}

// Builds files at three depths and one empty directory. The directories come first because a file
// stream does not create them, and an existing top is accepted, so the tree can be rebuilt after
// it was emptied.
void make_tree(const std::string &top)
{
    fs::create_directories(top + "/a/b/c");
    fs::create_directories(top + "/d");
    std::ofstream(top + "/f1") << "1";
    std::ofstream(top + "/a/f2") << "2";
    std::ofstream(top + "/a/b/c/f3") << "3";
}

// Emptying keeps the top directory itself, while rmdir removes it along with its content. The last
// three calls separate a missing path, 0x6016, from a path that is no directory or is empty,
// 0x6002.
TEST(AtOs, EmptydirRemovesANestedTreeAndRmdirTheTopToo)
{
    TempDir dir;
    std::string top = dir.file("top");
    make_tree(top);
    EXPECT_EQ(at_os_emptydir_i(top.c_str()), 0);
    EXPECT_TRUE(fs::is_directory(top));
    EXPECT_TRUE(fs::is_empty(top));

    make_tree(top);
    EXPECT_EQ(at_os_rmdir_i(top.c_str()), 0);
    EXPECT_FALSE(fs::exists(top));

    EXPECT_EQ(at_os_emptydir_i(dir.file("none").c_str()), 0x6016);
    EXPECT_EQ(at_os_emptydir_i(dir.write("file", "x").c_str()), 0x6002);
    EXPECT_EQ(at_os_emptydir_i(""), 0x6002);
}

// The links sit at different depths and point to a directory, a file and nothing, so a walk that
// followed one would delete from outside or fail on the dangling one.
TEST(AtOs, EmptydirRemovesLinksWithoutFollowingThem)
{
    TempDir dir;
    std::string outside = dir.file("outside");
    fs::create_directories(outside + "/keep");
    std::ofstream(outside + "/precious") << "keep me";
    std::string top = dir.file("top");
    make_tree(top);
    fs::create_directory_symlink(outside, top + "/a/link_to_dir");
    fs::create_symlink(outside + "/precious", top + "/link_to_file");
    fs::create_symlink(dir.file("dangling"), top + "/a/b/dangling");

    EXPECT_EQ(at_os_rmdir_i(top.c_str()), 0);
    // symlink_status looks at the name itself, so even a dangling link left in place of top would
    // count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(top)));
    EXPECT_TRUE(fs::exists(outside + "/keep"));
    EXPECT_TRUE(fs::exists(outside + "/precious"));
}

// Here the link is the argument itself and not an entry met during the walk. Both calls must fail
// and leave the target's files in place, but with different codes: -1 from rmdir and 0x6002 from
// emptydir.
TEST(AtOs, EmptydirAndRmdirOfALinkLeaveItsTargetAlone)
{
    TempDir dir;
    std::string target = dir.file("target");
    make_tree(target);
    std::string link = dir.file("link");
    fs::create_directory_symlink(target, link);
    EXPECT_EQ(at_os_rmdir_i(link.c_str()), -1);
    EXPECT_TRUE(fs::exists(target + "/a/b/c/f3"));

    at_test::clear_log();
    EXPECT_EQ(at_os_emptydir_i(link.c_str()), 0x6002);
    EXPECT_NE(at_test::log_text().find("Refusing to empty (" + link + "): it is a symbolic link"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(target + "/a/b/c/f3")) << "the link's target was emptied";
    EXPECT_TRUE(fs::exists(target + "/f1"));
    // A link to a file is no directory to empty either.
    fs::create_symlink(target + "/f1", dir.file("file_link"));
    EXPECT_EQ(at_os_emptydir_i(dir.file("file_link").c_str()), 0x6002);
    EXPECT_TRUE(fs::exists(target + "/f1"));
}

TEST(AtOs, DirectoryListingGivesEveryEntry)
{
    TempDir dir;
    dir.write("x", "1");
    dir.write("y", "2");
    DIR *d = nullptr;
    ASSERT_EQ(at_os_opendir_i(dir.path().c_str(), &d), 0);
    // Directory order is unspecified, so the names are gathered in a set before they are compared.
    std::set<std::string> names;
    struct dirent entry, *result = nullptr;
    // The end of the directory is a return of 0 with a null result, so both have to be tested: the
    // code alone would not stop the loop before the null entry is read.
    while (at_os_readdir_i(d, &entry, &result) == 0 && result != nullptr)
        names.insert(result->d_name);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "x", "y"}));
    EXPECT_EQ(at_os_closedir_i(&d), 0);
    EXPECT_EQ(d, nullptr);
    // The first close has set d to null, which turns a repeated close into an argument error
    // instead of a second release of the same stream.
    EXPECT_EQ(at_os_closedir_i(&d), 0x6002);
    EXPECT_EQ(at_os_readdir_i(nullptr, &entry, &result), 0x6002);

    EXPECT_EQ(at_os_opendir_i(dir.file("none").c_str(), &d), 0x6016);
    EXPECT_EQ(at_os_opendir_i(dir.file("x").c_str(), &d), 0x6002);
    EXPECT_EQ(at_os_opendir_i("", &d), 0x6002);
    EXPECT_EQ(at_os_opendir_i(dir.path().c_str(), nullptr), 0x6002);
}

TEST(AtOs, FilePermissionFlagsGiveTheirModes)
{
    // For kind 3 the flags combine as bits: 1 gives 0700, 2 gives 0444, and 3 gives both, 0700 |
    // 0444 = 0744. The row with another kind expects an error and the starting mode 0640
    // unchanged.
    struct Row {
        const char *name;
        int kind, flags;
        int rc;
        fs::perms mode;
    } rows[] = {
        {"owner and everyone read", 3, 3, 0, fs::perms(0744)},
        {"owner all", 3, 1, 0, fs::perms(0700)},
        {"everyone read", 3, 2, 0, fs::perms(0444)},
        {"other kind", 1, 3, 0x6001, fs::perms(0640)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        Path p(dir.write("f", "x", 0640));
        EXPECT_EQ(at_os_set_file_perms(p.get(), r.kind, r.flags), r.rc);
        EXPECT_EQ(fs::status(p.s.str).permissions() & fs::perms::all, r.mode);
    }
    TempDir dir;
    at_test::clear_log();
    Path missing(dir.file("none"));
    EXPECT_EQ(at_os_set_file_perms(missing.get(), 3, 1), 0x605A);
    EXPECT_NE(at_test::log_text().find("chmod failed on file " + dir.file("none") + "; err 2\n"),
              std::string::npos);
    EXPECT_EQ(at_os_set_file_perms(nullptr, 3, 1), 0x6002);
}

TEST(AtOs, SetaclRestrictsToTheOwner)
{
    TempDir dir;
    Path file(dir.write("f", "x", 0666));
    fs::create_directory(dir.file("d"));
    // The mode given at creation is cut by the umask, so it is set explicitly to start from full
    // access for everyone.
    chmod(dir.file("d").c_str(), 0777);
    Path sub(dir.file("d"));
    EXPECT_EQ(at_os_setacl(file.get()), 0);
    EXPECT_EQ(at_os_setacl(sub.get()), 0);
    // The result depends on the type: a file ends at 0600, while a directory keeps the owner's
    // search bit and ends at 0700.
    EXPECT_EQ(fs::status(dir.file("f")).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(fs::status(dir.file("d")).permissions() & fs::perms::all, fs::perms(0700));
    Path none(dir.file("none"));
    EXPECT_EQ(at_os_setacl(none.get()), 0x6016);
    // For a missing name this lower form gives 0x6002, unlike the 0x6016 from setacl just above.
    EXPECT_EQ(at_os_chmod_i(dir.file("none").c_str(), 0600), 0x6002);
}

TEST(AtOs, RenameFailureIsLoggedWithBothNames)
{
    TempDir dir;
    Path from(dir.file("a")), to(dir.file("b"));
    at_test::clear_log();
    // Neither name exists yet, so the rename fails. The same two strings succeed below once the
    // source has been written.
    EXPECT_EQ(at_os_rename(from.get(), to.get()), 0x607C);
    EXPECT_NE(at_test::log_text().find("Failed to rename (" + dir.file("a") + ") to (" +
                                       dir.file("b") + "); err 2 \n"),
              std::string::npos);
    dir.write("a", "x");
    EXPECT_EQ(at_os_rename(from.get(), to.get()), 0);
    EXPECT_TRUE(fs::exists(dir.file("b")));
}

TEST(AtOs, SameFileComparesResolvedPaths)
{
    TempDir dir;
    std::string f = dir.write("f", "x");
    fs::create_symlink(f, dir.file("link"));
    // Equal text counts as the same file even when the path cannot be resolved. With different
    // texts, a path that cannot be resolved gives 0 as the answer and is not reported as an error.
    struct Row {
        const char *name;
        std::string a, b;
        int same;
    } rows[] = {
        {"same text of a missing file", dir.file("none"), dir.file("none"), 1},
        {"link and target", dir.file("link"), f, 1},
        {"dot segments", dir.path() + "/./f", f, 1},
        {"different files", f, dir.path(), 0},
        {"unresolvable", dir.file("none"), f, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Path a(r.a), b(r.b);
        // Neither 0 nor 1, so the comparison below shows that the call stored an answer.
        int same = -1;
        EXPECT_EQ(at_os_is_same_file(a.get(), b.get(), &same), 0);
        EXPECT_EQ(same, r.same);
    }
    Path a(f);
    int same = 0;
    EXPECT_EQ(at_os_is_same_file(a.get(), nullptr, &same), 0x6002);
}

TEST(AtOs, UserInfoNamesUidZeroRoot)
{
    qlnsat_os_userinfo_t *info = nullptr;
    ASSERT_EQ(at_get_os_userinfo(0, &info), 0);
    EXPECT_STREQ(info->name, "root");
    EXPECT_EQ(info->uid, 0);
    EXPECT_NE(info->home, nullptr);
    // One release is enough, because the name and home texts are chained to the record.
    at_free(info);

    ASSERT_EQ(at_get_os_userinfo(at_test::kNobody, &info), 0);
    EXPECT_EQ(info->uid, static_cast<int>(at_test::kNobody));
    EXPECT_STREQ(info->name, "nobody");
    at_free(info);

    EXPECT_EQ(at_get_os_userinfo(54321, &info), 0x6016);  // no such entry
    // info still held the address of the record freed above, so the null shows that a failed
    // lookup clears it.
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(at_get_os_userinfo(0, nullptr), 0x6002);
}

TEST(AtOs, OwnerCheckComparesTheOwnersName)
{
    TempDir dir;
    std::string f = dir.write("lhc", "x");
    Path p(f), root("root"), nobody("nobody"), none(dir.file("none"));
    // The test file belongs to the user running the test, so this result needs the test to run as
    // uid 0.
    EXPECT_EQ(at_os_check_owner(p.get(), root.get()), 0);
    at_test::clear_log();
    EXPECT_EQ(at_os_check_owner(p.get(), nobody.get()), 0x600A);
    EXPECT_NE(at_test::log_text().find("Invalid LHC file " + f + "; owned by root expected nobody\n"),
              std::string::npos);
    // A failed stat hands its own code through, so a missing file is not mistaken for one with the
    // wrong owner.
    EXPECT_EQ(at_os_check_owner(none.get(), root.get()), 0x6016);
    EXPECT_NE(at_test::log_text().find("Failed to stat " + dir.file("none") + " err 2\n"),
              std::string::npos);
}

TEST(AtOs, SmallHelpers)
{
    EXPECT_EQ(at_sys_get_current_pid(), static_cast<int>(getpid()));
    EXPECT_EQ(at_is_windows(), 0);
    EXPECT_STREQ(at_os_get_error_message(ENOENT), "No such file or directory");
    EXPECT_EQ(at_os_sleep(1000), 0);
    // The working directory is shared by the whole process, so it is saved here and restored below
    // for the tests that follow.
    std::string cwd = fs::current_path();
    EXPECT_EQ(at_os_chdir_i("/"), 0);
    EXPECT_EQ(fs::current_path(), "/");
    EXPECT_EQ(at_os_chdir_i("/no/such/dir"), -1);
    fs::current_path(cwd);
    EXPECT_EQ(at_os_fclose_i(nullptr), 0x6002);
}

}  // namespace
