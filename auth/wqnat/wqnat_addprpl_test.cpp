// "addprpl" as users run it, through the harness, on a domain of the fixture's ab repository:
// what it stores, the order of its checks, the two prompts on a pseudo-terminal, the password
// warning and the blanking of a typed password in the argument vector.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wqnat_pdr_test_support.h"
#include "wqnat_pdrcmds.h"
#include "wqnat_prpl.h"
#include "wqnclicommon.h"

namespace {

using pdr_test::errorLine;
using pdr_test::formatted;
using pdr_test::invalidType;
using pdr_test::make_pdr_profile;
using pdr_test::report;
using pdr_test::repository;
using pdr_test::simple;
using wqnat_test::Answer;
using wqnat_test::Result;
using wqnat_test::Wqnat;

// This repeats the command's synopsis, including its final blank, behind the "Usage: wqnat " that
// the tool adds. A change to the synopsis has to be made here as well.
const std::string kUsage =
    "Usage: wqnat addprpl -t <root|ab|cluster|local> -d <domain name> -p <principal name> [-s "
    "<password>] [-e < expiry period (sec)>] [-q < default|user|service >] [-c] [-x] [-i] [-o] "
    "[ [-b <host>[:<ZNXPort>:<QxSSIOPServiceID>]]] ";

std::string usageLine()
{
    return "\nwqnat addprpl " + kUsage + "\n";
}

// An option error prints its message with a line end of its own, then the usage. The error for
// malformed user information lacks that extra line end, which is why its row below is put together
// by hand.
std::string optionError(const std::string &message)
{
    return errorLine("addprpl", 7005, message + "\n") + usageLine() + "\n";
}

std::string created(const std::string &name)
{
    return report("createprpl", "\nCreated Principal:\t" + name + "\n");
}

// Each test gets a new object and so its own tool, profile and "sales" domain; principals stored
// by one test are not there in the next.
class WqnatAddPrincipal : public ::testing::Test {
protected:
    // A run that cannot be isolated is only recorded here. Each test looks at skipped first,
    // because without the domain its rows would fail for the wrong reason.
    void SetUp() override
    {
        make_pdr_profile(tool);
        Result r = tool.run({"createpd", "-t", "ab", "-d", "sales"});
        skipped = r.skipped;
        ASSERT_TRUE(r.skipped || r.status == 0) << r.out;
    }
    // The section of a principal of "sales" in the ab repository, "" when there is none.
    std::string principal(const std::string &name) const
    {
        // The repository file is read anew on every call, so calls before and after a command can
        // be compared.
        return pdr_test::principalSection(at_test::slurp(repository(tool, "ab.conf")), "sales",
                                          name);
    }
    static bool has(const std::string &section, const std::string &value)
    {
        // The added line end ties the match to the end of a line, so a longer value with the same
        // beginning does not count.
        return section.find(value + "\n") != std::string::npos;
    }
    Wqnat tool;
    bool skipped = false;
};

TEST_F(WqnatAddPrincipal, StoresThePrincipalWithItsTypeExpiryAndFlags)
{
    if (skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    // The rows run in order on one repository: "exists" depends on the bob stored by "plain". The
    // number after the expected output is the exit status, here 75 for 7075, and the text after it
    // is the expected standard error.
    PDR_RUN_ROWS(tool, {
        {"plain", {"addprpl", "-t", "ab", "-d", "sales", "-p", "bob", "-s", "Secret1"},
         created("bob"), 0, std::string(pdr_test::kPasswordWarning)},
        {"exists", {"addprpl", "-t", "ab", "-d", "sales", "-p", "bob", "--password", "Other123"},
         simple("addprpl", 7075, "Principal already exists in the domain.") + "\n", 75, std::string(pdr_test::kPasswordWarning)},
        {"users", {"addprpl", "-t", "ab", "-d", "sales", "-p", "u1", "-s", "Secret1", "-q", "users"},
         created("u1"), 0, std::string(pdr_test::kPasswordWarning)},
        {"services", {"addprpl", "--pdrtype", "ab", "--domain", "sales", "--prplname", "u2", "-s",
                      "Secret1", "--prpltype", "services"},
         created("u2"), 0, std::string(pdr_test::kPasswordWarning)},
        {"User", {"addprpl", "-t", "ab", "-d", "sales", "-p", "u3", "-s", "Secret1", "-q", "User"},
         created("u3"), 0, std::string(pdr_test::kPasswordWarning)},
        {"flags and expiry", {"addprpl", "-t", "ab", "-d", "sales", "-p", "u4", "-s", "Secret1",
                              "-e", "3600", "-c", "--can_accept_proxy", "-i", "-o"},
         created("u4"), 0, std::string(pdr_test::kPasswordWarning)},
        {"from user information", {"addprpl", "-t", "ab", "-u", "u5/Secret1@sales"}, created("u5"),
         0, std::string(pdr_test::kPasswordWarning)},
        {"63 characters", {"addprpl", "-t", "ab", "-d", "sales", "-p", std::string(63, 'p'), "-s",
                           "Secret1"},
         created(std::string(63, 'p')), 0, std::string(pdr_test::kPasswordWarning)},
    });
    // bob was created without -q, -e or flags, so the section shows the defaults, which are all
    // stored as zero.
    const std::string bob = principal("bob");
    EXPECT_TRUE(has(bob, "\"PD_principaltype\"=dword:00000000")) << bob;
    EXPECT_TRUE(has(bob, "\"PD_expiryinterval\"=dword:00000000")) << bob;
    EXPECT_TRUE(has(bob, "\"IsDomainAdmin\"=dword:00000000")) << bob;
    // "users" is taken as user because only the first four characters count, and "services" as
    // service by its first seven. "User" falls back to 0 as the comparison respects case.
    EXPECT_TRUE(has(principal("u1"), "\"PD_principaltype\"=dword:00000001"));
    EXPECT_TRUE(has(principal("u2"), "\"PD_principaltype\"=dword:00000002"));
    EXPECT_TRUE(has(principal("u3"), "\"PD_principaltype\"=dword:00000000"));
    // u4 mixes short and long flag names to cover both look-ups. Its expiry of 3600 seconds is
    // stored in hexadecimal as e10.
    const std::string u4 = principal("u4");
    for (const char *v : {"\"PD_expiryinterval\"=dword:00000e10", "\"CanProxyFlag\"=dword:00000001",
                          "\"CanAcceptProxyFlag\"=dword:00000001", "\"IsBrokerAdmin\"=dword:00000001",
                          "\"IsDomainAdmin\"=dword:00000001"})
        EXPECT_TRUE(has(u4, v)) << v << "\n" << u4;
    EXPECT_NE("", principal("u5"));

    // The existing principal kept its password: a second principal of the same password has
    // another hash (name and password are hashed together), so compare bob with itself.
    const std::string before = principal("bob");
    PDR_RUN_ROWS(tool, {{"exists again", {"addprpl", "-t", "ab", "-d", "sales", "-p", "bob", "-s",
                                      "Another1"},
                     simple("addprpl", 7075, "Principal already exists in the domain.") + "\n", 75,
                     std::string(pdr_test::kPasswordWarning)}});
    // The refused command gave another password, so an unchanged section shows that a refusal does
    // not overwrite the stored hash.
    EXPECT_EQ(before, principal("bob"));
}

TEST_F(WqnatAddPrincipal, ChecksInTheOrderOfItsStepsBeforeAnyPrompt)
{
    if (skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    const std::string p64(64, 'p');
    // Some rows break more than one rule, and the expected message shows which check comes first:
    // the name of 64 characters goes with a bad type, yet 7141 is reported and not 7048. Rows
    // without a password, such as c1 and c7, also show that these checks precede the prompts. The
    // final true in "unprivileged" runs the tool without administrator rights.
    PDR_RUN_ROWS(tool, {
        {"expiry with a letter", {"addprpl", "-t", "ab", "-d", "sales", "-p", "c1", "-e", "1a"},
         simple("addprpl", 7058, "Invalid expiry period format, numeric input expected") + "\n",
         58},
        {"expiry without value", {"addprpl", "-t", "ab", "-d", "sales", "-p", "c2", "-e"},
         optionError("Value not specified for option -e"), 1},
        {"64 characters", {"addprpl", "-t", "bad", "-d", "sales", "-p", p64},
         formatted("addprpl", 7141, "Parameter value exceeded maximum length :", "--prplname") +
             "\n",
         141},
        {"a flag with a value", {"addprpl", "-t", "ab", "-d", "sales", "-p", "c3", "-c", "x"},
         optionError("Option -c does not expect a value"), 1},
        {"both password names", {"addprpl", "-t", "ab", "-d", "sales", "-p", "c4", "-s", "a",
                                 "--password", "b"},
         simple("createprpl", 7002, "Unrecognized tokens found.") + usageLine() + "\n", 2, std::string(pdr_test::kPasswordWarning)},
        {"a broker", {"addprpl", "-t", "ab", "-d", "sales", "-p", "c5", "-b", "h"},
         simple("createprpl", 7002, "Unrecognized tokens found.") + usageLine() + "\n", 2},
        {"-d with -u", {"addprpl", "-t", "ab", "-u", "c6/Secret1@sales", "-d", "sales"},
         simple("createprpl", 7002, "Unrecognized tokens found.") + usageLine() + "\n", 2, std::string(pdr_test::kPasswordWarning)},
        {"bad type", {"addprpl", "-t", "bad", "-d", "sales", "-p", "c7"}, invalidType() + "\n", 48},
        {"missing type", {"addprpl", "-d", "sales", "-p", "c8"}, optionError("Missing option -t"), 1},
        {"missing principal", {"addprpl", "-t", "ab", "-d", "sales"},
         optionError("Missing option -p"), 1},
        {"bad user information", {"addprpl", "-t", "ab", "-u", "c9"},
         errorLine("addprpl", 7005, "incorrect input format") + usageLine() + "\n", 1},
        {"short password", {"addprpl", "-t", "ab", "-d", "sales", "-p", "c10", "-s", "abcd"},
         simple("checkPassStrength", 7076,
                "Password is too short, should be atleast 5 characters.") + "\n",
         76, std::string(pdr_test::kPasswordWarning)},
        {"unknown domain", {"addprpl", "-t", "ab", "-d", "x", "-p", "c11", "-s", "Secret1"},
         formatted("findDomainHandle", 7050, "Unable To Find Domain:", "x") +
             formatted("addprpl", 7050, "Unable To Find Domain:", "x") + "\n",
         50, std::string(pdr_test::kPasswordWarning)},
        {"unprivileged", {"addprpl", "-t", "ab", "-d", "sales", "-p", "c12", "-s", "Secret1"},
         simple("initAtPDRHandle", 7140, "Only administrators could run this command") + "\n", 47,
         std::string(pdr_test::kPasswordWarning), true},
        {"help", {"addprpl", "-h", "-t"},
         "\nwqnat addprpl " + kUsage +
             "Parameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n-p,--prplname Principal "
             "Name\n-s,--password Principal's Password\n-e,--credexpiry Expiry Period in seconds\n"
             "-q,--prpltype Principal Type\n-c,--can_proxy Can Proxy\n-x,--can_accept_proxy Can "
             "Accept Proxy\n-i,--is_broker_admin Is Broker Admin\n-o,--is_domain_admin Is Domain "
             "Admin\n-b,--broker BrokerName:ZNXPort:QxSSIOPServiceID\n\n\n",
         0},
    });
    // The refused rows use the names c1 to c12, one each, so a principal left behind by a failed
    // command can be traced to its row by the number.
    for (int i = 1; i <= 12; i++)
        EXPECT_EQ("", principal("c" + std::to_string(i))) << i;
}

// On the pseudo-terminal standard output and standard error arrive together, each line end as
// carriage return and line feed.
TEST_F(WqnatAddPrincipal, AsksTwiceWithoutEchoWhenNoPasswordIsGiven)
{
    if (skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    // Each answer is paired with the prompt it responds to. The pair of equal passwords serves
    // both successful runs below.
    const std::vector<Answer> same = {{"Enter password: ", "Typed123"},
                                      {"Reenter password: ", "Typed123"}};
    Result r = tool.run_pty({"addprpl", "-t", "ab", "-d", "sales", "-p", "carol"}, same);
    EXPECT_EQ(0, r.status) << r.out;
    // Nothing but a line end stands between the two prompts, which shows that the typed characters
    // were not echoed.
    EXPECT_NE(std::string::npos, r.out.find("Enter password: \r\nReenter password: \r\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Created Principal:\tcarol")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Typed123")) << r.out;
    // The warning concerns passwords on the command line, so a prompted one must not cause it.
    EXPECT_EQ(std::string::npos, r.out.find("Warning")) << r.out;
    EXPECT_NE("", principal("carol"));

    // User information without a password part is no error: the command catches the parser's
    // exception, keeps name and domain, and asks.
    r = tool.run_pty({"addprpl", "-t", "ab", "-u", "erin@sales"}, same);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Reenter password: ")) << r.out;
    EXPECT_NE("", principal("erin"));

    // The answers differ in the last character only. Both are long enough, so the status 81 can
    // come only from the comparison.
    r = tool.run_pty({"addprpl", "-t", "ab", "-d", "sales", "-p", "dave"},
                     {{"Enter password: ", "Typed123"}, {"Reenter password: ", "Typed124"}});
    EXPECT_EQ(81, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("wqnat addprpl ERROR Q-18-7081 Passwords don't match\r\n"))
        << r.out;
    EXPECT_EQ("", principal("dave"));

    // dave can be used again because the mismatch stored nothing. The two answers agree this time,
    // so the run passes the comparison and fails on the length of 4.
    r = tool.run_pty({"addprpl", "-t", "ab", "-d", "sales", "-p", "dave"},
                     {{"Enter password: ", "abcd"}, {"Reenter password: ", "abcd"}});
    EXPECT_EQ(76, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Q-18-7076 Password is too short")) << r.out;
    EXPECT_EQ("", principal("dave"));

    // A password inside the user information is not asked for.
    r = tool.run_pty({"addprpl", "-t", "ab", "-u", "frank/Secret1@sales"}, {});
    // No answers were supplied for this run, so it has to finish without asking for anything.
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Enter password")) << r.out;
    EXPECT_NE("", principal("frank"));
}

// The handlers called as the tool calls them, in a child with the fixture's library: what is
// left of a typed password in the argument vector afterwards (standard error arrives with
// standard output).
TEST_F(WqnatAddPrincipal, BlanksATypedPasswordInTheArgumentVector)
{
    if (skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    // Blanking keeps the length: "Secret1" becomes seven x. In "g3/a/b@c@sales" the password runs
    // from the first slash to the last at sign, so "a/b@c" becomes five x while name and domain
    // stay readable.
    struct Case {
        std::vector<std::string> args;
        std::string after;  // the arguments afterwards, joined by blanks
    } cases[] = {
        {{"wqnat", "addprpl", "-t", "ab", "-d", "sales", "-p", "g1", "-s", "Secret1"},
         "wqnat addprpl -t ab -d sales -p g1 -s xxxxxxx"},
        {{"wqnat", "addprpl", "-t", "ab", "-u", "g2/Secret1@sales"},
         "wqnat addprpl -t ab -u g2/xxxxxxx@sales"},
        {{"wqnat", "addprpl", "-t", "ab", "--userinfo", "g3/a/b@c@sales"},
         "wqnat addprpl -t ab --userinfo g3/xxxxx@sales"},
        {{"wqnat", "createpd", "-t", "ab", "-d", "d1", "--domain_admin_password", "Secret1"},
         "wqnat createpd -t ab -d d1 --domain_admin_password xxxxxxx"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.after);
        // The handler runs in a child process, so its changes to global handles do not reach the
        // test. The variable after is changed only there too, and printing it is how the parent
        // gets to see it.
        pdr_test::ChildRun r = pdr_test::in_tool_child(tool, [&] {
            std::string after;
            // The first argument after the tool's name selects the handler, so the same loop also
            // covers the administrator password of createpd.
            int rc = pdr_test::call_handler(c.args[1] == "addprpl" ? fncreateprpl : fncreatepd,
                                            c.args, &after);
            // The return code is printed in brackets right before the arguments; the search for
            // "[0]" plus the expected vector thus checks success and blanking together.
            std::printf("\n[%d]%s", rc, after.c_str());
        });
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(0, r.status);
        EXPECT_NE(std::string::npos, r.out.find("\n[0]" + c.after)) << r.out;
        // This covers both the printed argument vector and the handler's own messages. The
        // password of g3 is a different one and is covered by the exact comparison above.
        EXPECT_EQ(std::string::npos, r.out.find("Secret1")) << r.out;
        // The domain administrator's password of createpd is not warned about.
        EXPECT_EQ(c.args[1] == "addprpl", r.out.find(std::string(pdr_test::kPasswordWarning)) != std::string::npos) << r.out;
    }
    // Blanking must not spoil the command itself: the principals exist, so the password was copied
    // before its argument was overwritten.
    EXPECT_NE("", principal("g1"));
    EXPECT_NE("", principal("g2"));
}

}  // namespace
