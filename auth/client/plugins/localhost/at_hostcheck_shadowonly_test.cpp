// The local-host plug-in as the Solaris builds make it: the shadow entry alone decides.
#include "client/plugins/localhost/at_hostcheck.h"

#include <gtest/gtest.h>

#include "at_plugin_test_support.h"

namespace {

using pf_test::Packet;
using plugin_test::Object;

// Runs the plug-in's server side on fixture accounts to show that a hash in the password file is
// not consulted in this build. check makes a fresh object, sends it one request and returns only
// the code.
int check(const std::string &user, const std::string &password)
{
    Object o(get_authentication(nullptr));
    Packet req(5, plugin_test::request(user, password));
    return generate_server_context(o.get(), nullptr, req.get(), nullptr);
}

TEST(HostCheckShadowOnly, UsesNoPasswordEntry)
{
    plugin_test::Accounts a;
    const std::string in_shadow = plugin_test::hash_of("$6$", "s-pw"),
                      in_passwd = plugin_test::hash_of("$6$", "p-pw");
    // "pwonly" has a usable hash here but no shadow line, so even its right password must fail.
    a.passwd = "shadowed:x:5001:6001::/:/bin/sh\npwonly:" + in_passwd + ":5002:6001::/:/bin/sh\n";
    a.shadow = "shadowed:" + in_shadow + ":19000:0:99999:7:::\n";
    a.group = "users:x:6001:\n";
    EXPECT_CHILD_OK(plugin_test::with_accounts(a, [] {
        CHILD_CHECK(initialize_plugin_lib(nullptr, nullptr, nullptr) == 0, 1);
        CHILD_CHECK(check("shadowed", "s-pw") == 0, 2);
        at_test::clear_log();
        CHILD_CHECK(check("pwonly", "p-pw") == 0x600B, 3);
        const std::string log = at_test::log_text();
        CHILD_CHECK(log.find("getspnam_r failed for pwonly") != std::string::npos, 4);
        // The warning with "; err" is logged just before the password entry is tried, a branch
        // that AT_HOSTCHECK_SHADOW_ONLY leaves out.
        CHILD_CHECK(log.find("; err") == std::string::npos, 5);
        terminate_plugin_lib();
        return 0;
    }));
}

}  // namespace
