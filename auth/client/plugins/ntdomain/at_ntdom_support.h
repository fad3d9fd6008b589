// What the NT-domain plug-in's tests share: a fixture with the scripted security services in
// force, the package set up over them and a client and a server object; the stand-in log's
// lines.
#ifndef AT_NTDOM_SUPPORT_H
#define AT_NTDOM_SUPPORT_H

#include <gtest/gtest.h>

#include <string>

#include "at_log_standin.h"
#include "at_ntdom.h"
#include "at_ntdom_double.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/pluginframe/test_packet.h"

namespace ntdom_test {

// Puts the plug-in into a known state around each test and reads its results back. SetUp clears
// the log and the error records, initialises the package and only then makes the client and
// server; TearDown finalises both before it terminates the package they use. The log helpers read
// one global log, which keeps growing until it is cleared.
inline std::string logged()
{
    std::string all;
    for (int i = 0; i < at_standin_log_count(); i++) {
        all += at_standin_log_line(i, nullptr);
        all += '\n';
    }
    return all;
}

// Compares the whole line as well as the level; a fragment has to be searched for in logged().
inline bool logged_at(int level, const std::string &text)
{
    for (int i = 0; i < at_standin_log_count(); i++) {
        int l = 0;
        const char *line = at_standin_log_line(i, &l);
        if (l == level && text == line)
            return true;
    }
    return false;
}

inline std::string str(const at_string_t &s)
{
    return s.str != nullptr ? std::string(s.str, static_cast<size_t>(s.len)) : std::string();
}

class NtdomFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        at_standin_log_clear();
        at_err_clear();
        ASSERT_EQ(initialize_plugin_lib(nullptr, nullptr, nullptr), 0);
        client = make();
        server = make();
    }
    void TearDown() override
    {
        for (authenticate_t *a : {client, server}) {
            // The pointer is null if set-up stopped early, and private_data is null if the test
            // has already finalised the object.
            if (a != nullptr) {
                if (a->private_data != nullptr)
                    at_nt_finalize(a);
                at_free(a);
            }
        }
        terminate_plugin_lib();
        at_err_clear();
    }
    authenticate_t *make()
    {
        authenticate_t *a = get_authentication(nullptr);
        EXPECT_NE(a, nullptr);
        EXPECT_EQ(at_nt_initialize(a, nullptr), 0);
        return a;
    }
    ntdata_t *nt(authenticate_t *a) { return static_cast<ntdata_t *>(a->private_data); }

    // As a member it is constructed before SetUp and destroyed after TearDown, so both run over
    // the script.
    ScopedDouble sec;
    authenticate_t *client = nullptr;
    authenticate_t *server = nullptr;
};

}  // namespace ntdom_test

#endif  // AT_NTDOM_SUPPORT_H
