// The local host's qualified name from each source in turn, the domain-suffix search, and the
// host comparison, each against a resolver set up by the test inside a sandbox.
#include "client/utils/at_hostname.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/common/at_log_capture.h"
#include "client/utils/at_net_sandbox.h"

using at_test::NetSandbox;

namespace {

// Returns the name as a std::string of its own, so callers have no at_string_t to finish; the
// return code goes out through rc, and a null str becomes "".
std::string fqhostname(int *rc)
{
    at_string_t s{nullptr, 0};
    *rc = at_get_fqhostname(&s);
    // The text has to be copied before at_strfini, which ends the use of s.
    std::string out = s.str != nullptr ? s.str : "";
    at_strfini(&s);
    return out;
}

// Matches the whole text, trailing newline included, and only at level 3. Lines stay in the
// capture until at_test::clear_log, so callers clear it before the call they want to judge.
bool logged(const std::string &text)
{
    for (const at_test::LogLine &l : at_test::log_lines())
        if (l.level == 3 && l.text == text)
            return true;
    return false;
}

struct FqhnRow {
    const char *name;
    NetSandbox box;
    const char *expected;
    const char *log_line;  // a level-3 line the path must write; null: none of the path's lines
};

TEST(AtHostname, QualifiedNameComesFromTheFirstSourceThatHasOne)
{
    const FqhnRow rows[] = {
        {"system name with a dot, lower-cased, no lookup",
         {"Node1.Example.COM", "", "", std::nullopt}, "node1.example.com", nullptr},
        {"canonical name of getaddrinfo",
         {"node2", "", "10.1.2.3 node2.example.com node2\n", std::nullopt}, "node2.example.com",
         nullptr},
        {"reverse lookup of an address when the canonical name has no dot",
         {"node3", "",
          "10.1.2.3 other.example.org\n10.1.2.4 node3\n10.1.2.3 node3\n", std::nullopt},
         "other.example.org", nullptr},
        {"canonical name without a dot when nothing better exists",
         {"Node4", "", "10.1.2.5 Node4\n", std::nullopt}, "node4",
         "Using default canonname as fqhn \n"},
        {"plain host name when nothing resolves",
         {"lonely", "", "", std::nullopt}, "lonely", "Attempting gethostbyname\n"},
    };
    for (const FqhnRow &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a child process, so its host name and /etc files cannot affect the next
        // row. Only the returned string comes back through the pipe, which is why the lambda
        // reports failures as text instead of using EXPECT macros. If no sandbox can be made, the
        // macro's GTEST_SKIP leaves the whole test, not just this row.
        EXPECT_SANDBOX(r.box, [&]() -> std::string {
            at_test::clear_log();
            int rc = 0;
            std::string name = fqhostname(&rc);
            if (rc != 0)
                return "rc " + std::to_string(rc);
            if (name != r.expected)
                return "got '" + name + "'";
            if (r.log_line != nullptr && !logged(r.log_line))
                return std::string("missing log line: ") + r.log_line;
            // For a row without a log line, only the gethostbyname message is ruled out; other
            // messages would pass.
            if (r.log_line == nullptr && logged("Attempting gethostbyname\n"))
                return "fell through to gethostbyname";
            return "";
        });
    }
}

TEST(AtHostname, SystemNameWithDotIsUsedWithoutAnyLookup)
{
    NetSandbox box{"Host.Example.COM", "", "", std::nullopt};
    EXPECT_SANDBOX(box, []() -> std::string {
        at_test::clear_log();
        int rc = 0;
        std::string name = fqhostname(&rc);
        if (name != "host.example.com")
            return "got '" + name + "'";
        // Stricter than the table above: a captured line of whatever level fails the test, with
        // the log's text in the message.
        return at_test::log_lines().empty() ? "" : "a lookup was logged: " + at_test::log_text();
    });
}

// The reference entry of a domain search: the host's own address.
using Ref = at_test::HostRef;

// rc and expected are checked separately because 0 does not mean that a suffix was found: the
// "nothing confirmed" row returns 0 and still leaves plain h1.
struct SuffixRow {
    const char *name;
    NetSandbox box;
    int rc;
    const char *expected;
};

TEST(AtHostname, DomainSuffixSearchConfirmsTheCandidateByAddress)
{
    const std::string hosts =
        "10.0.0.7 h1.example.net\n10.0.0.8 h1.a.test\n10.0.0.7 h1.b.test\n10.0.0.7 h1.corp.test\n";
    const SuffixRow rows[] = {
        {"search list wins over domain; unconfirmed suffix skipped",
         {"h1", "", hosts, "domain example.net\nsearch a.test  b.test\n"}, 0, "h1.b.test"},
        {"domain alone",
         {"h1", "", hosts, "nameserver 127.0.0.1\ndomain\texample.net\n"}, 0, "h1.example.net"},
        {"later search line replaces the earlier",
         {"h1", "", hosts, "search b.test\nsearch a.test\n"}, 0, "h1"},
        {"neither line: the system's domain name",
         {"h1", "corp.test", hosts, "nameserver 127.0.0.1\n"}, 0, "h1.corp.test"},
        {"no resolver file: the system's domain name", {"h1", "corp.test", hosts, std::nullopt}, 0,
         "h1.corp.test"},
        {"nothing to try", {"h1", "", hosts, std::nullopt}, -1, "h1"},
        {"nothing confirmed", {"h1", "", hosts, "search x.test\n"}, 0, "h1"},
    };
    for (const SuffixRow &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_SANDBOX(r.box, [&]() -> std::string {
            // The entry's address list points into ref itself, so ref must stay alive and in place
            // during the call.
            Ref ref("10.0.0.7");
            char buf[AT_HOSTNAME_MAX];
            int rc = resolve_domainname("h1", &ref.ent, buf, sizeof buf);
            if (rc != r.rc)
                return "rc " + std::to_string(rc);
            return std::string(buf) == r.expected ? "" : "got '" + std::string(buf) + "'";
        });
    }
}

TEST(AtHostname, CanonCleansBlanksAndControlCharacters)
{
    struct {
        // In the first row the tab becomes one blank, while the carriage return and newline are
        // dropped before the trailing blank is trimmed. Two tabs shrink to an empty string, which
        // is still a non-null result.
        const char *in, *out;
    } rows[] = {{"  a.test\tb.test \r\n", "a.test b.test"}, {"", ""}, {"\t\t", ""}, {"x\001y", "xy"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.in);
        char *c = canon(r.in);
        // Stops the test here on null, before the string is compared and freed.
        ASSERT_NE(c, nullptr);
        EXPECT_STREQ(c, r.out);
        at_free(c);
    }
    EXPECT_EQ(canon(nullptr), nullptr);
}

TEST(AtHostname, ValidateIPAddrComparesWithTheReferenceFirstAddress)
{
    Ref ref("10.0.0.7");
    char a1[4], a2[4];
    inet_pton(AF_INET, "10.0.0.9", a1);
    inet_pton(AF_INET, "10.0.0.7", a2);
    // The matching address is second, so a check of the candidate's first address alone would
    // fail. The null entry ends the list, as hostent requires.
    char *both[] = {a1, a2, nullptr};
    char *other[] = {a1, nullptr};
    struct hostent cand {};
    cand.h_addrtype = AF_INET;
    cand.h_length = 4;
    cand.h_addr_list = both;
    EXPECT_EQ(validateIPAddr(&cand, &ref.ent), 1);
    cand.h_addr_list = other;
    EXPECT_EQ(validateIPAddr(&cand, &ref.ent), 0);
    cand.h_addr_list = both;
    // The address bytes and length still match the reference, so only the family can make the
    // result 0.
    cand.h_addrtype = AF_INET6;
    EXPECT_EQ(validateIPAddr(&cand, &ref.ent), 0);
}

struct CompareRow {
    const char *name;
    const char *a;
    const char *b;
    int expected;
};

TEST(AtHostname, CompareDecidesByNameThenAddress)
{
    NetSandbox box{"me.example.com", "",
                   "127.0.0.1 localhost\n10.0.0.1 me.example.com me\n"
                   "10.0.0.2 b1.example.com b1\n10.0.0.2 b1alias.test\n10.0.0.3 b1.elsewhere.test\n",
                   std::nullopt};
    const CompareRow rows[] = {
        {"one null", nullptr, "b1", 1},
        {"other null", "b1", nullptr, 1},
        {"equal apart from case", "B1.Example.Com", "b1.example.com", 0},
        {"short name in the local domain, no lookup", "host", "HOST.example.com", 0},
        {"short name in the local domain, other order", "HOST.EXAMPLE.COM", "host", 0},
        {"prefix in another domain is another host", "b1", "b1.elsewhere.test", 0x6016},
        {"prefix that does not resolve is not the same", "ghost", "ghost.anything", 0x606C},
        {"dotted prefix is no short name", "b1.example", "b1.example.com.evil", 0x606C},
        {"common address", "b1.example.com", "b1alias.test", 0},
        {"different addresses", "b1.example.com", "b1.elsewhere.test", 0x6016},
        {"unresolvable", "nosuch", "b1", 0x606C},
        {"localhost and the local name", "localhost", "me.example.com", 0},
        {"local name and localhost", "me.example.com", "localhost", 0},
        {"localhost and another host", "localhost", "b1.example.com", 0x6016},
    };
    // The rows share one sandbox because they need the same local identity, and failures are
    // collected so that one bad row does not hide the rest. Codes print in decimal: 0x6016 appears
    // as 24598 and 0x606C as 24684.
    EXPECT_SANDBOX(box, [&]() -> std::string {
        std::string failures;
        for (const CompareRow &r : rows) {
            int rc = utils_compare_ips(r.a, r.b);
            if (rc != r.expected)
                failures += std::string(r.name) + ": got " + std::to_string(rc) + "; ";
        }
        // Covers one pointer passed as both arguments, which the table's separate literals do not
        // promise to do.
        const char *same = "b1";
        if (utils_compare_ips(same, same) != 0)
            failures += "same pointer; ";
        return failures;
    });
}

TEST(AtHostname, LocalhostAgainstAnotherHostFailsWhenTheLocalNameIsLocalhost)
{
    NetSandbox box{"localhost", "", "127.0.0.1 localhost\n10.0.0.2 b1.example.com\n",
                   std::nullopt};
    EXPECT_SANDBOX(box, []() -> std::string {
        int rc = utils_compare_ips("localhost", "b1.example.com");
        return rc == 0x6016 ? "" : "got " + std::to_string(rc);
    });
}

}  // namespace
