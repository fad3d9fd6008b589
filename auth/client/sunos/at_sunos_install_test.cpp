// The Solaris install-location reading: my_fd_gets over descriptors, and the install-path
// search reading the install-location file with it.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/common/at_test_support.h"
#include "client/osd/Unix/SunOS/at_os_fdgets.h"
#include "client/osd/at_os.h"

namespace fs = std::filesystem;

namespace {

// A descriptor reading `text` (a pipe, written in full and closed at the writing end).
int reader_of(const std::string &text)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    // The text is written before anyone reads, so the pipe must hold all of it or the write would
    // block.
    if (fcntl(fds[1], F_SETPIPE_SZ, 1 << 16) < 0 ||
        write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    // With no writer left, reading past the text gives end of input instead of waiting.
    close(fds[1]);
    return fds[0];
}

TEST(SunosFdGets, ReadsLinesWithoutTheirLineFeedsAndStopsAtAnEmptyOne)
{
    int fd = reader_of("first line\nsecond\n\nafter the empty line\n");
    ASSERT_GE(fd, 0);
    char buf[AT_OS_FDGETS_MAX + 1];
    EXPECT_EQ(my_fd_gets(fd, buf, sizeof buf), 10);
    EXPECT_STREQ(buf, "first line");
    EXPECT_EQ(my_fd_gets(fd, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "second");
    // An empty line and the end of input both give -1; only a further call tells them apart.
    EXPECT_EQ(my_fd_gets(fd, buf, sizeof buf), -1) << "the empty line";
    EXPECT_STREQ(buf, "");
    // Only the line was taken from the descriptor: what follows is still there.
    EXPECT_EQ(my_fd_gets(fd, buf, sizeof buf), 20);
    EXPECT_STREQ(buf, "after the empty line");
    EXPECT_EQ(my_fd_gets(fd, buf, sizeof buf), -1) << "end of input";
    close(fd);
}

TEST(SunosFdGets, CutsLongLinesAndKeepsToTheBuffer)
{
    const std::string longline(3000, 'x');
    int fd = reader_of(longline + "\nlast");
    ASSERT_GE(fd, 0);
    std::string buf(4096, '\0');
    EXPECT_EQ(my_fd_gets(fd, buf.data(), static_cast<int>(buf.size())), AT_OS_FDGETS_MAX);
    EXPECT_EQ(std::string(buf.c_str()), longline.substr(0, AT_OS_FDGETS_MAX));
    // The rest comes back in one call, which needs AT_OS_FDGETS_MAX to be at least half of the
    // 3000 characters.
    EXPECT_EQ(my_fd_gets(fd, buf.data(), static_cast<int>(buf.size())), 3000 - AT_OS_FDGETS_MAX)
        << "the rest reads as the next line";
    EXPECT_EQ(my_fd_gets(fd, buf.data(), static_cast<int>(buf.size())), 4) << "no final line feed";
    EXPECT_STREQ(buf.c_str(), "last");
    close(fd);

    fd = reader_of("abcdef\n");
    // Filled with 'z' so that the terminator found after "abc" must have been written by the call:
    // 4 bytes hold 3 characters.
    char small[4] = {'z', 'z', 'z', 'z'};
    EXPECT_EQ(my_fd_gets(fd, small, sizeof small), 3);
    EXPECT_STREQ(small, "abc");
    // "def" still waits in the pipe, so the -1 of these two calls comes from the arguments and not
    // from the end of input.
    EXPECT_EQ(my_fd_gets(fd, small, 0), -1);
    EXPECT_EQ(my_fd_gets(fd, nullptr, 8), -1);
    close(fd);
    EXPECT_EQ(my_fd_gets(-1, small, sizeof small), -1) << "a read error ends the line";
}

// The install-path search for the host-check library in a child whose /etc holds only the
// given install-location file; "skip" when no private mount namespace can be made.
std::string search_with(const std::string &loc)
{
    // Carries the result text out of the child, whose return value is only a number.
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe";
    int rc = at_test::run_in_child([&]() -> int {
        close(fds[0]);
        if (!at_test::private_tmpfs_over("/etc"))
            return at_test::kChildCannotSetUp;
        fs::create_directories("/etc/qx/wqn");
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the search opens it.
        std::ofstream(AT_OS_INSTALL_LOC_FILE) << loc;
        // Cleared so that the environment of the test run has no say in the result.
        unsetenv("KQR_USE_LIBPATH");
        unsetenv("KQR_HOME_DIR");
        char buf[4096];
        int code = -1;
        std::string out;
        if (qlnsat_rmm_method_make_path_ex(RMM_PATH_LIBRARY, "/opt/QLNSat/lib//libhostcheck_t.so",
                                           nullptr, sizeof buf, buf, &code) == 1)
            out = buf;
        else
            out = "code " + std::to_string(code);
        char *dir = nullptr;
        // 4 and 2 are the child's own failure codes, for a failed get_install_dir and a short
        // write; they reach the caller as "child 4" and "child 2".
        if (get_install_dir(&dir) != 0)
            return 4;
        out += " | " + std::string(dir);
        at_free(dir);
        return write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 2;
    });
    // The parent's copy of the writing end has to go, or the read loop below would never see the
    // end. Reading starts after the child is done, so its text must fit in the pipe.
    close(fds[1]);
    std::string out;
    char b[512];
    for (ssize_t n; (n = read(fds[0], b, sizeof b)) > 0;)
        out.append(b, static_cast<size_t>(n));
    close(fds[0]);
    if (rc == at_test::kChildCannotSetUp)
        return "skip";
    return rc == 0 ? out : "child " + std::to_string(rc);
}

// Each wanted text is the library path, a bar and the install directory. In the third row the
// empty line makes my_fd_gets return -1, so the name after it is not seen and the default
// directory stays. The double slash comes from the default path handed in; only the part before
// /lib is exchanged.
TEST(SunosInstallDir, TheLocationFileIsReadUpToItsFirstEmptyLine)
{
    struct Row {
        const char *name;
        const char *loc;
        const char *want;
    } rows[] = {
        {"named on the first line", "ProductInstallDir=/a\n",
         "/a/lib//libhostcheck_t.so | /a"},
        {"comment, then the name", "#ProductInstallDir=/x\nProductInstallDir /b\n",
         "/b/lib//libhostcheck_t.so | /b"},
        {"an empty second line ends the reading", "# installed\n\nProductInstallDir=/c\n",
         "/opt/QLNSat/lib//libhostcheck_t.so | /opt/QLNSat"},
        {"a name without a value gives the default", "ProductInstallDir=\nProductInstallDir=/d\n",
         "/opt/QLNSat/lib//libhostcheck_t.so | /opt/QLNSat"},
        {"no final line feed", "Other=1\nProductInstallDir\t/e", "/e/lib//libhostcheck_t.so | /e"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string got = search_with(r.loc);
        // The namespace is missing for every row alike, so the whole test is skipped.
        if (got == "skip")
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(got, r.want);
    }
}

}  // namespace
