// The Solaris domain-suffix search: the system's domain is the secure-RPC domain, tried once.
#include <arpa/inet.h>
#include <netdb.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <sunos_emul.h>

#include "client/common/at_log_capture.h"
#include "client/utils/at_hostname.h"
#include "client/utils/at_net_sandbox.h"

using at_test::NetSandbox;

namespace {

// The message is logged with "(%P|%t)"; the captured text is expected with both fields empty.
const char kRepeatLine[] = "(|) Unable to resolve the domain name suffix\n";

using Ref = at_test::HostRef;

// An rc of 0 does not promise a qualified name: with suffixes tried and none confirmed, expected
// is the bare "h1".
struct Row {
    const char *name;
    std::optional<std::string> resolv_conf;
    const char *srpc_domain;  // null: sysinfo gives none
    int rc;
    const char *expected;
    bool repeat_logged;
};

TEST(SunosHostname, SecureRpcDomainIsTriedOnceAfterTheResolverSuffixes)
{
    const std::string hosts = "10.0.0.7 h1.rpc.test\n10.0.0.7 h1.corp.test\n10.0.0.8 h1.x.test\n";
    const Row rows[] = {
        {"the secure-RPC domain confirms", "search x.test\n", "rpc.test", 0, "h1.rpc.test", false},
        {"without a resolver file", std::nullopt, "rpc.test", 0, "h1.rpc.test", false},
        {"a domain already tried ends the search", "search y.test  x.test\n", "x.test", 0,
         "h1", true},
        {"the domain line counts as tried", "domain x.test\n", "x.test", 0, "h1", true},
        {"a longer name is another suffix", "search rpc.test.x\n", "rpc.test", 0, "h1.rpc.test",
         false},
        {"no secure-RPC domain, nothing else", std::nullopt, nullptr, -1, "h1", false},
    };
    // In the third row y.test does not resolve and x.test gives the wrong address; the secure-RPC
    // domain x.test is already in the list, so it is not looked up again and the message is
    // logged.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The system's own domain name is not what Solaris asks for.
        NetSandbox box{"h1", "corp.test", hosts, r.resolv_conf};
        // The body returns an empty text for a pass and a description of the mismatch otherwise.
        EXPECT_SANDBOX(box, [&]() -> std::string {
            sunos_emul_set_srpc_domain(r.srpc_domain);
            at_test::clear_log();
            Ref ref("10.0.0.7");
            char buf[AT_HOSTNAME_MAX];
            int rc = resolve_domainname("h1", &ref.ent, buf, sizeof buf);
            if (rc != r.rc)
                return "rc " + std::to_string(rc);
            if (std::string(buf) != r.expected)
                return "got '" + std::string(buf) + "'";
            bool seen = false;
            for (const at_test::LogLine &l : at_test::log_lines())
                seen = seen || (l.level == 3 && l.text == kRepeatLine);
            return seen == r.repeat_logged ? "" : "repeat line " + std::string(seen ? "" : "not ") +
                                                      "logged: " + at_test::log_text();
        });
    }
}

}  // namespace
