// The install-path search in its three forms (library path, home directory, install directory
// of the install-location file), its errors, the environment it ignores when set-user-id, and
// the check of what may be loaded.
#include "client/osd/at_os.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "client/common/at_test_support.h"

namespace fs = std::filesystem;
using at_test::TempDir;

namespace {

// Drives the install-path search through tables of inputs and expected answers, and the file check
// through files of various modes and owners. Cases that depend only on arguments and environment
// run in the test process. Those needing their own /etc, another user or a set-user-id program run
// in a child, which reports through a pipe or its exit status, and the test is skipped where the
// system does not allow that set-up. The doubled slash in this path is deliberate: it shows
// whether a search form flattens the path or keeps it as given.
const char *kHostcheck = "/opt/QLNSat/lib//libhostcheck_t.so";

struct Env {
    const char *libpath;  // KQR_USE_LIBPATH, nullptr for unset
    const char *home;     // KQR_HOME_DIR
};

// Null removes the variable instead of leaving it as it was, so nothing carries over from the
// previous row or from the shell that started the tests.
void set_env(const Env &e)
{
    if (e.libpath)
        setenv("KQR_USE_LIBPATH", e.libpath, 1);
    else
        unsetenv("KQR_USE_LIBPATH");
    if (e.home)
        setenv("KQR_HOME_DIR", e.home, 1);
    else
        unsetenv("KQR_HOME_DIR");
}

struct Result {
    int ok;
    int code;
    std::string path;
};

// kind is a plain int so that a row can pass a value outside the enumeration, such as 7. The code
// starts at -1, which the search overwrites with 0 or an error, so a code left unset would show up
// as a mismatch.
Result search(int kind, const char *path, const at_dirs_t *dirs, int size = 4096)
{
    // The size 0 row still gets a one-byte buffer, so the search refuses the size and not a null
    // pointer.
    std::string buf(size > 0 ? size : 1, '\0');
    int code = -1;
    int ok = qlnsat_rmm_method_make_path_ex(static_cast<RMMMethodPathType_t>(kind), path, dirs,
                                            size, buf.data(), &code);
    // buf keeps its full size after the call; going through c_str() cuts the path at its
    // terminator.
    return {ok, code, ok ? std::string(buf.c_str()) : std::string()};
}

class InstallPath : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so values left here would reach later tests.
    void TearDown() override { set_env({nullptr, nullptr}); }
};

struct Row {
    const char *name;
    int kind;
    const char *path;
    Env env;
    at_dirs_t dirs;  // home_dir, data_dir, catalog_dir, lib_path
    int size;
    int ok;
    const char *expected;  // the path for ok, else unused
    int code;
};

TEST_F(InstallPath, LibraryPathAndHomeDirectoryForms)
{
    // Writable arrays, because the fields of at_dirs_t do not take string literals.
    char h[] = "/h/", hd[] = "/hd", lib[] = "/d/lib", empty[] = "";
    // The size rows count the terminator: "/abc", a slash and "l.so" need 4 + 1 + 4 + 1 = 10 bytes
    // and fit in 10, while "/abcd" needs 11 and fails. The installed path itself must fit too,
    // even if only its last component is used: kHostcheck has 34 characters and is refused for a
    // buffer of 20. An empty library path in the record still hides KQR_USE_LIBPATH, which is why
    // that row ends in the home directory.
    const Row rows[] = {
        {"library path from the environment", 0, kHostcheck, {"/x/lib", nullptr}, {}, 4096, 1,
         "/x/lib/libhostcheck_t.so", 0},
        {"library path takes only the last component", 0, "libfoo.so", {"/x/lib", nullptr}, {},
         4096, 1, "/x/lib/libfoo.so", 0},
        {"directory record's library path wins", 0, kHostcheck, {"/x/lib", "/h"},
         {nullptr, nullptr, nullptr, lib}, 4096, 1, "/d/lib/libhostcheck_t.so", 0},
        {"library path before home", 0, kHostcheck, {"/x/lib", "/h"}, {}, 4096, 1,
         "/x/lib/libhostcheck_t.so", 0},
        {"home with a trailing slash", 0, kHostcheck, {nullptr, "/h/"}, {}, 4096, 1,
         "/h/lib/libhostcheck_t.so", 0},
        {"home flattens deeper paths", 0, "/opt/QLNSat/lib/a/b/x", {nullptr, "/h"}, {}, 4096, 1,
         "/h/lib/x", 0},
        {"directory record's home", 4, kHostcheck, {nullptr, "/h"}, {h, nullptr, nullptr, nullptr},
         4096, 1, "/h/lib/libhostcheck_t.so", 0},
        {"record home wins over environment", 0, kHostcheck, {nullptr, "/h"},
         {hd, nullptr, nullptr, nullptr}, 4096, 1, "/hd/lib/libhostcheck_t.so", 0},
        {"empty record library path falls back to home", 0, kHostcheck, {"/x/lib", "/h"},
         {nullptr, nullptr, nullptr, empty}, 4096, 1, "/h/lib/libhostcheck_t.so", 0},
        {"text after a blank is not part of the path", 0, "/opt/QLNSat/lib/libq.so -flag",
         {nullptr, "/h"}, {}, 4096, 1, "/h/lib/libq.so", 0},
        {"unknown kind", 7, kHostcheck, {"/x/lib", nullptr}, {}, 4096, 0, nullptr, 0x6002},
        {"path outside the install tree", 0, "/usr/lib/libq.so", {nullptr, "/h"}, {}, 4096, 0,
         nullptr, 0x6002},
        {"installed path does not fit", 0, kHostcheck, {"/x", nullptr}, {}, 20, 0, nullptr, 0x6003},
        {"result does not fit", 0, "/opt/QLNSat/lib/l.so", {"/a/very/long/library/path", nullptr},
         {}, 30, 0, nullptr, 0x6003},
        {"result fits exactly", 0, "lib/l.so", {"/abc", nullptr}, {}, 10, 1, "/abc/l.so", 0},
        {"result one byte too long", 0, "lib/l.so", {"/abcd", nullptr}, {}, 10, 0, nullptr,
         0x6003},
        {"no buffer size", 0, kHostcheck, {"/x", nullptr}, {}, 0, 0, nullptr, 0x6002},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        set_env(r.env);
        // Rows without a record pass a null pointer, which covers that branch of the search as
        // well. The test is on the pointers, so the record with an empty library path is still
        // passed.
        const at_dirs_t *dirs = (r.dirs.home_dir || r.dirs.lib_path) ? &r.dirs : nullptr;
        Result got = search(r.kind, r.path, dirs, r.size);
        EXPECT_EQ(got.ok, r.ok);
        if (r.ok) {
            EXPECT_EQ(got.path, r.expected);
            EXPECT_EQ(got.code, 0);
        } else {
            EXPECT_EQ(got.code, r.code);
        }
    }
}

// Runs the search in a child whose /etc is an empty file system holding only the given
// install-location file (none for nullptr); the child writes the result into a pipe.
Result search_with_loc_file(const char *loc_content, int kind, const char *path, Env env,
                            bool *skipped)
{
    // The child changes its view of /etc and its environment, so the search has to run there and
    // its answer has to travel back as text.
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, -1, "pipe"};
    int rc = at_test::run_in_child([&]() -> int {
        close(fds[0]);
        if (!at_test::private_tmpfs_over("/etc"))
            return at_test::kChildCannotSetUp;
        if (loc_content != nullptr) {
            // The new /etc is empty, so the directories above the install-location file have to be
            // made first.
            fs::create_directories("/etc/qx/wqn");
            std::ofstream(AT_OS_INSTALL_LOC_FILE) << loc_content;
        }
        set_env(env);
        Result r = search(kind, path, nullptr);
        std::string out = std::to_string(r.ok) + " " + std::to_string(r.code) + " " + r.path;
        if (write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size()))
            return 2;
        return 0;
    });
    // The parent's copy of the write end must be closed before reading, otherwise read would never
    // see the end of the data.
    close(fds[1]);
    std::string out;
    std::array<char, 512> buf;
    ssize_t n;
    while ((n = read(fds[0], buf.data(), buf.size())) > 0)
        out.append(buf.data(), n);
    close(fds[0]);
    *skipped = rc == at_test::kChildCannotSetUp;
    if (rc != 0)
        return {-1, rc, "child failed"};
    Result r{};
    // For "0 24598 " the blanks are at 1 and 7, which gives ok 0, code 24598 (0x6016) and an empty
    // path. The path is everything after the second blank, so it may contain blanks itself.
    size_t a = out.find(' '), b = out.find(' ', a + 1);
    r.ok = std::stoi(out.substr(0, a));
    r.code = std::stoi(out.substr(a + 1, b - a - 1));
    r.path = out.substr(b + 1);
    return r;
}

// No home directory applies in these rows, so nothing is flattened and "lib//" survives in the
// results. A file that is there but names no directory gives the default, while a missing file is
// an error. A first ProductInstallDir line without a value also ends the reading: the "/f" on the
// line after it is not used.
TEST_F(InstallPath, InstallDirectoryFromTheInstallLocationFile)
{
    struct LocRow {
        const char *name;
        const char *loc;  // nullptr: no file
        int kind;
        const char *path;
        Env env;
        int ok;
        const char *expected;
        int code;
    } rows[] = {
        {"default directory named", "ProductInstallDir=/opt/QLNSat\n", 0, kHostcheck, {}, 1,
         "/opt/QLNSat/lib//libhostcheck_t.so", 0},
        {"comment line skipped", "#ProductInstallDir=/a\nProductInstallDir = /b\n", 0, kHostcheck,
         {}, 1, "/b/lib//libhostcheck_t.so", 0},
        {"first named line wins", "Other=1\nProductInstallDir=/c/\nProductInstallDir=/d\n", 0,
         kHostcheck, {}, 1, "/c/lib//libhostcheck_t.so", 0},
        {"last line without line feed", "ProductInstallDir\t/e", 0, kHostcheck, {}, 1,
         "/e/lib//libhostcheck_t.so", 0},
        {"no such line gives the default", "Something=/x\n", 0, kHostcheck, {}, 1,
         "/opt/QLNSat/lib//libhostcheck_t.so", 0},
        {"line without value gives the default", "ProductInstallDir=\nProductInstallDir=/f\n", 0,
         kHostcheck, {}, 1, "/opt/QLNSat/lib//libhostcheck_t.so", 0},
        {"longer key is another key", "ProductInstallDirX=/g\n", 0, kHostcheck, {}, 1,
         "/opt/QLNSat/lib//libhostcheck_t.so", 0},
        {"executables ignore the home directory", "ProductInstallDir=/b\n", 3,
         "/opt/QLNSat/bin/tool", {nullptr, "/h"}, 1, "/b/bin/tool", 0},
        {"missing file", nullptr, 0, kHostcheck, {}, 0, nullptr, 0x6016},
        {"missing file with an executable and a home", nullptr, 3, "/opt/QLNSat/bin/tool",
         {nullptr, "/h"}, 0, nullptr, 0x6016},
        {"outside the install tree", "ProductInstallDir=/b\n", 0, "/usr/lib/x.so", {}, 0, nullptr,
         0x6002},
    };
    for (const LocRow &r : rows) {
        SCOPED_TRACE(r.name);
        bool skipped = false;
        Result got = search_with_loc_file(r.loc, r.kind, r.path, r.env, &skipped);
        // A child that could not set up its /etc says nothing about the search, so the whole test
        // is skipped and not failed.
        if (skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(got.ok, r.ok);
        if (r.ok == 1) {
            EXPECT_EQ(got.path, r.expected);
        } else {
            EXPECT_EQ(got.code, r.code);
        }
    }
}

// Runs the probe program (copied to dir, set-user-id root when asked) as the unprivileged user
// with both environment variables set, and returns what it printed.
std::string run_probe(const TempDir &dir, bool setuid_root)
{
    std::string probe = dir.file("probe");
    fs::copy_file(AT_OS_PATH_PROBE, probe, fs::copy_options::overwrite_existing);
    // The owner is set before the mode, because chown can clear the set-user-id bit.
    chown(probe.c_str(), 0, 0);
    chmod(probe.c_str(), setuid_root ? 04755 : 0755);
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe";
    int rc = at_test::run_in_child([&]() -> int {
        close(fds[0]);
        // The probe prints to standard output, which from here on is the pipe.
        dup2(fds[1], 1);
        if (!at_test::become_nobody())
            return at_test::kChildCannotSetUp;
        setenv("KQR_USE_LIBPATH", "/x/lib", 1);
        setenv("KQR_HOME_DIR", "/h", 1);
        // execl returns only when it fails, so exit status 3 means that the probe never started.
        execl(probe.c_str(), probe.c_str(), "/opt/QLNSat/lib/libq.so", static_cast<char *>(nullptr));
        return 3;
    });
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, n);
    close(fds[0]);
    if (rc == at_test::kChildCannotSetUp)
        return "skip";
    return rc == 0 ? out : "exit " + std::to_string(rc);
}

TEST_F(InstallPath, SetUserIdProcessIgnoresTheEnvironment)
{
    TempDir dir;
    // The unprivileged user needs search permission on the directory to start the probe in it.
    chmod(dir.path().c_str(), 0755);
    struct statvfs vfs;
    // On a nosuid mount the set-user-id bit has no effect, so the second run would behave like the
    // first.
    if (statvfs(dir.path().c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID))
        GTEST_SKIP() << "temporary directory is mounted nosuid";

    // The ordinary run is the control: it proves that the variables reach the probe, without which
    // their absence from the second answer would mean nothing.
    std::string plain = run_probe(dir, false);
    if (plain == "skip")
        GTEST_SKIP() << "cannot change to an unprivileged user";
    EXPECT_EQ(plain, "1 /x/lib/libq.so\n");

    std::string secure = run_probe(dir, true);
    EXPECT_EQ(secure.find("/x/lib"), std::string::npos) << secure;
    EXPECT_EQ(secure.find(" /h/"), std::string::npos) << secure;
    // The answer of the set-user-id run depends on the install-location file of the machine, so
    // either an error code or some absolute path is accepted. rfind with position 0 tests for a
    // prefix.
    EXPECT_TRUE(secure.rfind("0 ", 0) == 0 || secure.rfind("1 /", 0) == 0) << secure;
}

// The mode rows differ from the accepted first row in one write bit each. The owner rows show that
// root's files pass for any checking user, and that another owner passes only when it is the user
// doing the check.
TEST(TrustedFile, OnlyRegularFilesNobodyElseMayChange)
{
    struct Row {
        const char *name;
        mode_t mode;
        uid_t owner;
        bool as_nobody;
        int expected;
    } rows[] = {
        {"root-owned, not writable by others", 0755, 0, false, 0},
        {"group writable", 0775, 0, false, 0x6059},
        {"world writable", 0757, 0, false, 0x6059},
        {"owned by another user", 0755, at_test::kNobody, false, 0x6059},
        {"root-owned, checked by an ordinary user", 0644, 0, true, 0},
        {"owned by the checking user", 0644, at_test::kNobody, true, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        chmod(dir.path().c_str(), 0755);
        std::string f = dir.write("lib.so", "x", r.mode);
        ASSERT_EQ(chown(f.c_str(), r.owner, r.owner), 0);
        // chmod sets exactly these bits, whatever the umask took away when the file was created.
        ASSERT_EQ(chmod(f.c_str(), r.mode), 0);
        // The comparison is made inside the child and only 0 or 1 comes back, since an exit status
        // has 8 bits and could not carry a code like 0x6059.
        int got = r.as_nobody ? at_test::run_as_nobody([&] {
            return at_os_check_trusted_file(f.c_str()) == r.expected ? 0 : 1;
        })
                              : (at_os_check_trusted_file(f.c_str()) == r.expected ? 0 : 1);
        if (got == at_test::kChildCannotSetUp)
            GTEST_SKIP() << "cannot change to an unprivileged user";
        EXPECT_EQ(got, 0);
    }
    TempDir dir;
    std::string f = dir.write("lib.so", "x", 0644);
    // The check follows links, so the link is judged by the regular file it points to. A directory
    // is refused for its kind, whatever its owner and mode.
    fs::create_symlink(f, dir.file("link"));
    EXPECT_EQ(at_os_check_trusted_file(dir.file("link").c_str()), 0);
    EXPECT_EQ(at_os_check_trusted_file(dir.path().c_str()), 0x6059);
    EXPECT_EQ(at_os_check_trusted_file(dir.file("none").c_str()), 0x6016);
    EXPECT_EQ(at_os_check_trusted_file(nullptr), 0x6002);
}

}  // namespace
