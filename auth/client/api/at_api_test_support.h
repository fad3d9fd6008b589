// For the tests of the library frame: every case that depends on the process's library state
// runs in a child process of its own, with the local-host-credential directory (which root's
// credential managers create) in a temporary directory instead of "/var", and without the
// caller's KQR_ variables.
#ifndef AT_API_TEST_SUPPORT_H
#define AT_API_TEST_SUPPORT_H

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "client/atconfig/atconfig_profile_test_support.h"
#include "client/common/at_test_support.h"

// The child checks of the profile tests, under the name these tests have used.
#define API_CHECK(cond, n) CHILD_CHECK(cond, n)

namespace api_test {

inline void clear_kqr_env()
{
    for (const char *v : {"KQR_DATA_DIR", "KQR_HOME_DIR", "KQR_USE_LIBPATH", "KQR_LHC_DIR",
                          "KQR_PROFILE_BASE_DIR", "KQR_DONOT_IGNORE_DATA_DIR", "KQR_LOG",
                          "AtClientDebugLog"})
        unsetenv(v);
}

// Exit status of a child whose checks passed but that leaked memory (sanitizer build).
constexpr int kChildLeaked = 98;

// Runs fn in a fresh child process; lhc is the directory KQR_LHC_DIR names there (empty: none).
// The child ends with _exit, which skips the sanitizer's leak check; it is run here instead.
inline int in_fresh_process(const std::string &lhc, const std::function<int()> &fn)
{
    return at_test::run_in_child([&] {
        clear_kqr_env();
        if (!lhc.empty())
            setenv("KQR_LHC_DIR", lhc.c_str(), 1);
        int rc = fn();
#if defined(__SANITIZE_ADDRESS__)
        if (rc == 0 && __lsan_do_recoverable_leak_check() != 0)
            rc = kChildLeaked;
#endif
        return rc;
    });
}

// A temporary directory that every user may use (for children that drop to nobody).
inline void open_to_all(const at_test::TempDir &d)
{
    chmod(d.path().c_str(), 01777);
}

}  // namespace api_test

#endif  // AT_API_TEST_SUPPORT_H
