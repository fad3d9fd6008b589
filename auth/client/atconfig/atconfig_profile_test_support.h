// For tests of profile directories: a child process whose /etc and /var are private and empty,
// with an account database of its own, so that the homes of root and of the unprivileged user,
// the global configuration and "/var/QLNSat" can be set up without touching the machine's.
#ifndef ATCONFIG_PROFILE_TEST_SUPPORT_H
#define ATCONFIG_PROFILE_TEST_SUPPORT_H

#include <sys/mount.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "client/common/at_test_support.h"

// Checks inside a child process, which must not use the framework's assertions: print what
// failed and end with its number.
#define CHILD_CHECK(cond, n)                                                   \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "child check %d failed: %s\n", (n), #cond); \
            return (n);                                                        \
        }                                                                      \
    } while (0)

// A child's exit status in the parent: skipped when the child could not set itself up.
#define EXPECT_CHILD_OK(rc)                                                  \
    do {                                                                     \
        int rc_ = (rc);                                                      \
        if (rc_ == at_test::kChildCannotSetUp)                               \
            GTEST_SKIP() << "cannot make private mounts or change user";     \
        EXPECT_EQ(0, rc_);                                                   \
    } while (0)

namespace atconfig_test {

inline bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// In a child: private empty /etc and /var, and accounts root and nobody (65534) with the homes
// given. False when the process may not make them.
inline bool private_accounts(const std::string &root_home, const std::string &nobody_home)
{
    if (!at_test::private_tmpfs_over("/etc") || !at_test::tmpfs_over("/var"))
        return false;
    return write_text("/etc/passwd", "root:x:0:0:root:" + root_home + ":/bin/sh\n" +
                                         "nobody:x:65534:65534:nobody:" + nobody_home +
                                         ":/bin/sh\n") &&
           write_text("/etc/group", "root:x:0:\nnogroup:x:65534:\n") &&
           write_text("/etc/nsswitch.conf", "passwd: files\ngroup: files\n");
}

}  // namespace atconfig_test

#endif  // ATCONFIG_PROFILE_TEST_SUPPORT_H
