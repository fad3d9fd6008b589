// The identity texts of trust files and directories: the same files seen through another mount
// of their file system give the same text (a later process, in a mount namespace or container
// of its own, resumes the sessions kept under that trust), and a file changed gives another.
#include "client/sslcomm/sslstamp.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "client/common/at_test_support.h"

namespace {

// In a child with mounts of its own: the stamp of a trust directory of the lower layer of one
// overlay, then of the same directory through a second overlay of the same layer mounted over
// the first (so that both are mounted, with device numbers of their own), then after a file of
// it changed. 0 when the first two agree and the third differs, kChildCannotSetUp when the
// child may not mount, or the failing step.
int stamps_through_two_mounts(const std::string &base)
{
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return at_test::kChildCannotSetUp;
    const std::string lower = base + "/lower", merged = base + "/merged";
    for (const std::string &d : {lower, lower + "/trusted", merged, base + "/u1", base + "/w1",
                                 base + "/u2", base + "/w2"})
        if (mkdir(d.c_str(), 0700) != 0)
            return 2;
    std::ofstream(lower + "/trusted/ae77b8a0.0") << "an authority\n";
    std::ofstream(lower + "/trusted/cd0110d9.0") << "another\n";
    auto overlay = [&](const char *n) {
        std::string opts = "lowerdir=" + lower + ",upperdir=" + base + "/u" + n + ",workdir=" +
                           base + "/w" + n;
        return mount("overlay", merged.c_str(), "overlay", 0, opts.c_str()) == 0;
    };
    const std::string trusted = merged + "/trusted";
    if (!overlay("1"))
        return at_test::kChildCannotSetUp;
    struct stat first {};
    std::string one;
    sslstamp::dir(&one, trusted, true);
    sslstamp::file(&one, trusted + "/ae77b8a0.0");
    if (stat(trusted.c_str(), &first) != 0 || !overlay("2"))
        return 3;
    struct stat second {};
    std::string two;
    sslstamp::dir(&two, trusted, true);
    sslstamp::file(&two, trusted + "/ae77b8a0.0");
    if (stat(trusted.c_str(), &second) != 0 || second.st_dev == first.st_dev)
        return 4;  // the case is not set up: one device seen twice
    if (one.find("missing;") != std::string::npos || two != one)
        return 5;
    std::ofstream(trusted + "/ae77b8a0.0", std::ios::app) << "changed\n";
    std::string three;
    sslstamp::dir(&three, trusted, true);
    sslstamp::file(&three, trusted + "/ae77b8a0.0");
    return three != two ? 0 : 6;
}

TEST(SslStamp, TheSameTrustThroughAnotherMountGivesTheSameText)
{
    at_test::TempDir dir;
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(60);
        _exit(stamps_through_two_mounts(dir.path()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "no private mounts here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
