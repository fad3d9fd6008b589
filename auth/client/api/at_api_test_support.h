// For the tests of the library frame: every case that depends on the process's library state
// runs in a child process of its own, with the local-host-credential directory (which root's
// credential managers create) in a temporary directory instead of "/var", and without the
// caller's KQR_ variables. Handles are opened over a data directory of the test's own, and their
// configuration values read and set by path and name.
#ifndef AT_API_TEST_SUPPORT_H
#define AT_API_TEST_SUPPORT_H

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "client/api/at_client_handle.h"
#include "client/atconfig/atconfig.h"
#include "client/atconfig/atconfig_profile_test_support.h"
#include "client/common/at_error.h"
#include "client/common/at_test_support.h"
#include "qlnsat_api.h"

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

// A library handle over the profile in dir (qlnsAtInitEx with the flags), or null.
inline void *open_data_dir(const std::string &dir, unsigned int flags = 0)
{
    qlnsat_profile_t p{};
    std::string d = dir;
    p.kqr_data_dir = d.data();
    void *h = nullptr;
    return qlnsAtInitEx(nullptr, &h, &p, flags, 0, 0) == 0 ? h : nullptr;
}

// A string value of the handle's configuration ("<absent>" when there is none).
inline std::string config_text(void *h, const std::string &path, const char *name)
{
    at_string_t p{const_cast<char *>(path.c_str()), int(path.size())};
    at_string_t n{const_cast<char *>(name), int(strlen(name))}, v{nullptr, 0};
    std::string out = "<absent>";
    if (atconfig_get_string_value_rec(at_client_get_config(h), nullptr, &p, &n, &v) == 0)
        out = v.str != nullptr ? v.str : "";
    at_strfini(&v);
    at_err_clear();
    return out;
}

// A number of the handle's configuration (-1000 when there is none).
inline int config_int(void *h, const std::string &path, const char *name)
{
    at_string_t p{const_cast<char *>(path.c_str()), int(path.size())};
    at_string_t n{const_cast<char *>(name), int(strlen(name))};
    int32_t v = -1000;
    if (atconfig_get_integer_value_rec(at_client_get_config(h), nullptr, &p, &n, &v) != 0)
        v = -1000;
    at_err_clear();
    return v;
}

inline int set_config_int(void *h, const std::string &path, const char *name, int v)
{
    at_string_t p{const_cast<char *>(path.c_str()), int(path.size())};
    at_string_t n{const_cast<char *>(name), int(strlen(name))};
    return atconfig_set_integer_value_rec(at_client_get_config(h), nullptr, &p, &n, v);
}

}  // namespace api_test

#endif  // AT_API_TEST_SUPPORT_H
