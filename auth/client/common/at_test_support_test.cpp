// The tests' own helpers where a fault would hide a build tree: a private file system over a
// system directory keeps the directories a tree may be cloned into as they are.
#include "client/common/at_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

TEST(TestSupport, AFileSystemOverVarKeepsTheMachinesVarTmp)
{
    // A file of the machine's /var/tmp, as a tree cloned there would be.
    char templ[] = "/var/tmp/qlnsat-kept-XXXXXX";
    const int fd = mkstemp(templ);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = templ;
    { std::ofstream(path) << "tree"; }
    const int rc = at_test::run_in_child([&] {
        if (!at_test::private_tmpfs_over("/var"))
            return at_test::kChildCannotSetUp;
        // /var is empty but for /var/tmp, which is the machine's own and writable.
        struct stat st;
        if (stat("/var/lib", &st) == 0 || stat("/var/log", &st) == 0)
            return 1;
        if (at_test::slurp(path) != "tree")
            return 2;
        const std::string more = path + ".more";
        if (!(std::ofstream(more) << "x") || unlink(more.c_str()) != 0)
            return 3;
        return 0;
    });
    std::remove(path.c_str());
    if (rc == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ(rc, 0);
}

}  // namespace
