// The repository and private-domain commands as users run them, through the harness, on the
// repositories of the fixture's broker profile kept by the library: creating, listing, changing,
// showing and deleting domains, showing and moving repository files, the repository-type
// keywords and the administrator gate.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wqnat_pdr_test_support.h"

namespace {

using pdr_test::errorLine;
using pdr_test::formatted;
using pdr_test::invalidType;
using pdr_test::make_pdr_profile;
using pdr_test::notAdmin;
using pdr_test::plainLine;
using pdr_test::report;
using pdr_test::repository;
using pdr_test::simple;
using pdr_test::tokens;
using pdr_test::with_stdin;
using wqnat_test::Result;
using wqnat_test::Wqnat;

// Runs whole command lines and compares the complete output and the exit status with expected text
// built by small helpers. The rows of a table run in order against the same profile, so a row may
// rely on a domain that an earlier one created, and later rows check that refused commands changed
// nothing. The expected status is the handler's number less 7000, so 7059 appears as 59. In the
// longer rows, the value true marks a run without administrator rights and the last string is the
// standard input. The final test replaces the library's answers to reach failures that a working
// profile does not give.
const std::string kStars = "****************************\n\n";

// Builds the complete output of listpd, with the names in the order given. The line break added at
// the end is not printed by the handler; the other expected outputs in the tables end with one as
// well.
std::string listing(const std::vector<std::pair<std::string, int>> &domains)
{
    // kStars already carries the two line breaks that follow the stars, so an empty list gives
    // "Domain(s) Found 0", a blank line and the two star lines.
    std::string out = "\nDomain(s) Found " + std::to_string(domains.size()) + "\n\n" + kStars;
    for (const auto &d : domains)
        out += "Domain Name " + d.first + "\nExpiry Interval " + std::to_string(d.second) + "\n\n";
    return out + kStars + "\n";
}

// The tab stands between label and value because the label is a message of its own, which the
// printing function ends with a tab.
std::string created(const std::string &domain)
{
    return report("createpd", "Created Domain:\t" + domain + "\n");
}

// The domain name must be given as the command prints it, without the repository suffix that
// listpd shows: "sales" here, "sales@abtag" there.
std::string shown(const std::string &domain, int expiry)
{
    return report("showpd", "Domain Name:\t" + domain + "\nDomain Expiry:\t" +
                                std::to_string(expiry) + "\n");
}

// The stored password line of a principal's section in a repository file, "" without one.
std::string passwordLine(const std::string &text, const std::string &section)
{
    // The brackets and the line break make the match exact, so a search for "sales" does not stop
    // at the section "sales\admin".
    size_t at = text.find("[" + section + "]\n");
    if (at == std::string::npos)
        return "";
    size_t p = text.find("\"PD_password\"", at);
    // The next section starts with a bracket at the beginning of a line. A password found beyond
    // that point belongs to another principal and counts as none.
    size_t next = text.find("\n[", at + 1);
    if (p == std::string::npos || (next != std::string::npos && p > next))
        return "";
    // If the line is the last one and has no line break, the length becomes a huge number, which
    // substr cuts down to the rest of the text.
    return text.substr(p, text.find('\n', p) - p);
}

// The trailing blank belongs to the text that the command prints and must stay for the comparison
// to hold.
const std::string kCreateUsage =
    "Usage: wqnat createpd -t <ab|cluster|local> -d <domain name> [-s <domain admin password>] "
    "[-c <expiry period (sec)>] [ [-b <host>[:<ZNXPort>:<QxSSIOPServiceID>]]] ";

// GoogleTest builds a new fixture object for each test, so the profile is made again each time and
// domains created in one test are not expected in the next.
class WqnatDomains : public ::testing::Test {
protected:
    void SetUp() override { make_pdr_profile(tool); }
    // Reads the file anew on each call. A test that wants to compare before and after has to keep
    // the earlier text itself.
    std::string ab() const { return at_test::slurp(repository(tool, "ab.conf")); }
    Wqnat tool;
};

// Creates a domain with an administrator, remembers the stored password line, then sends a series
// of requests that are mostly refused. At the end, the password line must be the same and the
// refused domains must have left no section in the file.
TEST_F(WqnatDomains, CreatesADomainWithItsAdministratorOnceAndRefusesBadRequests)
{
    // The two names lie on either side of the limit: 63 bytes are accepted and 64 refused.
    const std::string name63(63, 'n'), name64(64, 'n');
    // These rows run first because the checks on the file below need the domain. The listing has
    // two entries, since the repository already holds a domain of the library.
    PDR_RUN_ROWS(tool, {
        {"created with its administrator", {"createpd", "-t", "ab", "-d", "sales", "-s", "Secret1"},
         created("sales"), 0},
        {"listed with the library's own domain", {"listpd", "-t", "ab"},
         listing({{"broker@abtag", 0}, {"sales@abtag", 0}}), 0},
    });
    const std::string text = ab();
    // If the section were missing, find would give npos and substr would throw, which fails the
    // test at this point.
    const std::string admin = text.substr(text.find("[sales\\admin]"));
    EXPECT_NE(std::string::npos, admin.find("\"IsDomainAdmin\"=dword:00000001"));
    const std::string hash = passwordLine(text, "sales\\admin");
    // An ASSERT, because an empty text here would make the later comparison pass without a stored
    // password.
    ASSERT_NE("", hash);

    // The expiry rows show where reading stops: "12a" is refused, "12 34" is stored as 12, and -c
    // without a value gives 0. After such a bare -c the password option is not read any more, so
    // -s is reported as left over. The password "abcd" has 4 characters where 5 are needed. The
    // root row is repeated without rights and expects the same message, which shows that the type
    // is checked before the rights.
    PDR_RUN_ROWS(tool, {
        {"an existing domain is reported", {"createpd", "-t", "ab", "-d", "sales", "-s", "Other12"},
         simple("createpd", 7059, "Domain Already Exists.") + "\n", 59},
        {"root's repository", {"createpd", "-t", "root", "-d", "x"},
         simple("createpd", 7057, "Cannot Create Domains in Root's Private Domain Repository") + "\n",
         57},
        {"root's repository, unprivileged", {"createpd", "-t", "root", "-d", "x"},
         simple("createpd", 7057, "Cannot Create Domains in Root's Private Domain Repository") + "\n",
         57, "", true},
        {"63 bytes", {"createpd", "-t", "ab", "-d", name63}, created(name63), 0},
        {"64 bytes", {"createpd", "-t", "ab", "--domain", name64},
         formatted("createpd", 7141, "Parameter value exceeded maximum length :", "--domain") + "\n",
         141},
        {"64 bytes with -d", {"createpd", "-t", "ab", "-d", name64},
         formatted("createpd", 7141, "Parameter value exceeded maximum length :", "--domain") + "\n",
         141},
        {"expiry with a letter", {"createpd", "-t", "ab", "-d", "e1", "-c", "12a"},
         simple("createpd", 7058, "Invalid expiry period format, numeric input expected") + "\n",
         58},
        {"expiry without value", {"createpd", "-t", "ab", "-d", "e2", "-c"}, created("e2"), 0},
        {"its expiry is 0", {"showpd", "-t", "ab", "-d", "e2"}, shown("e2", 0), 0},
        {"expiry with a blank", {"createpd", "-t", "ab", "--domain", "e3", "--credexpiry", "12 34"},
         created("e3"), 0},
        {"its expiry ends at the blank", {"showpd", "-t", "ab", "-d", "e3"}, shown("e3", 12), 0},
        {"short password", {"createpd", "-t", "ab", "-d", "e4", "-s", "abcd"},
         simple("checkPassStrength", 7076,
                "Password is too short, should be atleast 5 characters.") + "\n",
         76},
        {"a broker is no option", {"createpd", "-t", "ab", "-d", "e5", "-b", "h"},
         tokens("createpd") + errorLine("createpd", 7123, kCreateUsage) + "\n", 2},
        {"after -c without value, -s is left over", {"createpd", "-t", "ab", "-d", "e6", "-c", "-s", "Secret1"},
         tokens("createpd") + errorLine("createpd", 7123, kCreateUsage) + "\n", 2},
        {"unprivileged", {"createpd", "-t", "ab", "-d", "e7"}, notAdmin() + "\n", 47, "", true},
        {"missing domain", {"createpd", "-t", "ab"},
         errorLine("createpd", 7005, "Missing option -d\n") + plainLine("createpd", kCreateUsage) +
             "\n",
         1},
        {"no local repository", {"createpd", "-t", "local", "-d", "e8"},
         errorLine("createpd", 7074, "Specified PDR Type is not configured.") + "\t\n", 74},
        {"nothing more was created", {"showpd", "-t", "ab", "-d", "e4"},
         formatted("findDomainHandle", 7050, "Unable To Find Domain:", "e4") + "\n", 50},
    });
    // The second createpd for the same domain came with another password. An equal line shows that
    // it did not replace the first one.
    EXPECT_EQ(hash, passwordLine(ab(), "sales\\admin"));
    // Looks for the section names directly in the file. The domain e4 is missing from this list
    // because the last row above already asks for it with showpd.
    for (const char *d : {"[e1]", "[e5]", "[e6]", "[e7]"})
        EXPECT_EQ(std::string::npos, ab().find(d)) << d;
}

// A type may be shortened to any leading part, such as "a", "cl" or "clu". Upper case is refused,
// and so is a word longer than the keyword, such as "abc" or "roots".
TEST_F(WqnatDomains, SelectsTheRepositoryByAnyLeadingPartOfItsKeyword)
{
    // The shortened "lo" is understood as local, which the profile does not configure, so it fails
    // with 7074 and not with the 7048 of an invalid type. The listing of the cluster expects the
    // domain t2 although it was created with "cl" and is asked for with "clu".
    PDR_RUN_ROWS(tool, {
        {"cluster starts empty", {"listpd", "-t", "cluster"}, listing({}), 0},
        {"a", {"createpd", "-t", "a", "-d", "t1"}, created("t1"), 0},
        {"cl", {"createpd", "-t", "cl", "-d", "t2"}, created("t2"), 0},
        {"lo", {"createpd", "-t", "lo", "-d", "t3"},
         errorLine("createpd", 7074, "Specified PDR Type is not configured.") + "\t\n", 74},
        {"the cluster's", {"listpd", "-t", "clu"}, listing({{"t2@clu", 0}}), 0},
        {"AB", {"listpd", "-t", "AB"}, invalidType() + "\n", 48},
        {"abc", {"listpd", "-t", "abc"}, invalidType() + "\n", 48},
        {"roots", {"createpd", "-t", "roots", "-d", "t4"}, invalidType() + "\n", 48},
    });
    // The two files name their sections differently: plain "[t1]" in the ab repository, but
    // "[t2@clu]" with a suffix in the cluster's. The suffix is not the typed keyword, which was
    // "cl".
    EXPECT_NE(std::string::npos, ab().find("[t1]"));
    EXPECT_NE(std::string::npos, at_test::slurp(repository(tool, "cluster.conf")).find("[t2@clu]"));
}

// Goes through the answers to the confirmation. "Y", "yes" and a closed input all leave the domain
// in place, while "y" deletes it, even after leading blanks.
TEST_F(WqnatDomains, DeletesOnlyWhenAnsweredWithY)
{
    const std::string question = "\nDo you want to delete domain?(y/n)\n";
    // An aborted deletion returns 7065, hence the status 65 in the rows that use this text.
    const std::string aborted = question + "\nAborted delete domain operation.\n\n";
    const std::string deleted = report("deletepd", "Deleted Private Domain:\tsales\n");
    // The domain is created again before each further deletion, so the order of the rows matters.
    // The silent rows expect the report without the question. In "-s v" the stray value does not
    // cancel the flag. The row "kept" proves that the three refused answers deleted nothing.
    PDR_RUN_ROWS(tool, {
        {"made", {"createpd", "-t", "ab", "-d", "sales"}, created("sales"), 0},
        {"Y", {"deletepd", "-t", "ab", "-d", "sales"}, aborted, 65, "", false, "Y\n"},
        {"yes", {"deletepd", "-t", "ab", "-d", "sales"}, aborted, 65, "", false, "yes\n"},
        {"closed input", {"deletepd", "-t", "ab", "-d", "sales"}, aborted, 65},
        {"kept", {"showpd", "-t", "ab", "-d", "sales"}, shown("sales", 0), 0},
        {"y", {"deletepd", "-t", "ab", "-d", "sales"}, question + deleted, 0, "", false, "  y\n"},
        {"gone", {"showpd", "-t", "ab", "-d", "sales"},
         formatted("findDomainHandle", 7050, "Unable To Find Domain:", "sales") + "\n", 50},
        {"again", {"createpd", "-t", "ab", "-d", "sales"}, created("sales"), 0},
        {"silent", {"deletepd", "-t", "ab", "-d", "sales", "-s"}, deleted, 0},
        {"and again", {"createpd", "-t", "ab", "-d", "sales"}, created("sales"), 0},
        {"silent with a value", {"deletepd", "--pdrtype", "ab", "--domain", "sales", "-s", "v"},
         deleted, 0},
        {"unknown", {"deletepd", "-t", "ab", "-d", "x", "-s"},
         formatted("findDomainHandle", 7050, "Unable To Find Domain:", "x") + "\n", 50},
        {"unprivileged", {"deletepd", "-t", "ab", "-d", "x", "-s"}, notAdmin() + "\n", 47, "", true},
        {"the type is read after the gate", {"deletepd", "-t", "AB", "-d", "x"}, invalidType() + "\n",
         48},
    });
}

// Follows one expiry from creation through a change to several refused changes, with showpd
// confirming the stored value in between: 60, then 3600, and still 3600 after the refusals.
TEST_F(WqnatDomains, SetsAndShowsTheExpiry)
{
    // The two blanks before -c are part of the printed usage text.
    const std::string setUsage =
        "Usage: wqnat setpd -t <root|ab|cluster|local> -d <domain name>  -c <expiry period (sec)>";
    // The values "-5" and "+5" fail at different places. The first looks like an option, so -c
    // counts as having no value and the usage is printed with status 1. The second is read as a
    // value and then refused as not numeric, with 7058. The unknown domain gives two lines, one
    // from the lookup and one from setpd itself.
    PDR_RUN_ROWS(tool, {
        {"made", {"createpd", "-t", "ab", "-d", "sales", "-c", "60"}, created("sales"), 0},
        {"its expiry", {"showpd", "-t", "ab", "-d", "sales"}, shown("sales", 60), 0},
        {"set", {"setpd", "-t", "ab", "-d", "sales", "-c", "3600"},
         report("setpd", "Updated Attributes For:\tsales\n"), 0},
        {"shown", {"showpd", "--pdrtype", "ab", "--domain", "sales"}, shown("sales", 3600), 0},
        {"unknown", {"setpd", "-t", "ab", "-d", "x", "-c", "5"},
         formatted("findDomainHandle", 7050, "Unable To Find Domain:", "x") +
             simple("setpd", 7050, "Unable To Find Private Domain.") + "\n",
         50},
        {"not numeric", {"setpd", "-t", "ab", "-d", "sales", "-c", "-5"},
         errorLine("setpd", 7005, "Value not specified for option -c\n") +
             plainLine("setpd", setUsage) + "\n",
         1},
        {"a sign", {"setpd", "-t", "ab", "-d", "sales", "--credexpiry", "+5"},
         simple("setpd", 7058, "Invalid expiry period format, numeric input expected") + "\n", 58},
        {"unchanged", {"showpd", "-t", "ab", "-d", "sales"}, shown("sales", 3600), 0},
        {"missing expiry", {"setpd", "-t", "ab", "-d", "sales"},
         errorLine("setpd", 7005, "Missing option -c\n") + plainLine("setpd", setUsage) + "\n", 1},
        {"left over", {"setpd", "-t", "ab", "-d", "sales", "-c", "1", "-x"},
         tokens("setpd") + plainLine("setpd", setUsage) + "\n", 2},
        {"unprivileged", {"showpd", "-t", "ab", "-d", "sales"}, notAdmin() + "\n", 47, "", true},
        {"help", {"showpd", "-h"},
         plainLine("showpd", "Usage: wqnat showpd -t <root|ab|cluster|local> -d <domain name>\n"
                             "Parameters\n-t,--pdrtype PDR Type\n-d,--domain  Domain Name") +
             "\n",
         0},
    });
}

// Covers the ways in which listpd differs from the other commands: leftover tokens come without
// the usage text, and the handler's -1 reaches the caller as exit status 255.
TEST_F(WqnatDomains, ListpdReportsLeftoverTokensAloneAndItsOptionErrorsWithTheUsage)
{
    const std::string usage = "Usage: wqnat listpd -t <root|ab|cluster|local> [ [-b "
                              "<host>[:<ZNXPort>:<QxSSIOPServiceID>]]] ";
    // Although the usage text mentions -b, the command does not take it, so "-b h" is what remains
    // in the first row.
    PDR_RUN_ROWS(tool, {
        {"a broker", {"listpd", "-t", "ab", "-b", "h"}, tokens("listpd") + "\n", 255},
        {"no type", {"listpd"},
         errorLine("listpd", 7005, "Missing option -t\n") + plainLine("listpd", usage) + "\n", 1},
        {"unprivileged", {"listpd", "-t", "ab"}, notAdmin() + "\n", 47, "", true},
        {"help", {"listpd", "--help"},
         plainLine("listpd", usage + "Parameters\n-t,--pdrtype PDR Type\n-b,--broker "
                                     "BrokerName:ZNXPort:QxSSIOPServiceID\n") +
             "\n",
         0},
    });
}

// Adds nothing to the fixture; it inherits the profile and groups the repository tests under a
// name of their own.
class WqnatRepositories : public WqnatDomains {};

// Compares the listing of all repositories with the paths in the profile, then the listing of a
// single one, and the refusals.
TEST_F(WqnatRepositories, ShowsEveryRepositoryFileInListOrder)
{
    const std::string rb = repository(tool, "rb.conf"), ab = repository(tool, "ab.conf"),
                      cluster = repository(tool, "cluster.conf");
    const std::string usage = "Usage: wqnat showpdr [-t <root|ab|cluster|local>]";
    // Of the two line breaks between entries, one ends the path and the other precedes the next
    // label. That is why the cluster repository shown alone starts with a line break, while the
    // full listing, which begins with root, does not. The unconfigured local repository gives an
    // empty report and status 0.
    PDR_RUN_ROWS(tool, {
        {"all", {"showpdr"},
         report("showpdr", "Root Broker Repository:\t\n" + rb +
                               "\n\nAuthentication Broker Repository:\t\n" + ab +
                               "\n\nCluster Repository:\t\n" + cluster + "\n"),
         0},
        {"one", {"showpdr", "--pdrtype", "cluster"},
         report("showpdr", "\nCluster Repository:\t\n" + cluster + "\n"), 0},
        {"no local repository", {"showpdr", "-t", "local"}, report("showpdr", ""), 0},
        {"a bad type", {"showpdr", "-t", "x"}, invalidType() + "\n", 48},
        {"-t without value", {"showpdr", "-t"}, plainLine("showpdr", usage) + "\n", 2},
        {"left over", {"showpdr", "-q"}, tokens("showpdr") + plainLine("showpdr", usage) + "\n", 2},
        {"unprivileged", {"showpdr"}, notAdmin() + "\n", 47, "", true},
    });
}

// Points the cluster repository at a new file and checks the change twice, through showpdr and in
// the profile's configuration text.
TEST_F(WqnatRepositories, MovesARepositoryFileThroughThePrivateDomainPlugin)
{
    const std::string moved = tool.profile_dir(false) + "/cluster2.conf";
    // The unnamed stream creates an empty file and closes it at the end of the statement, so the
    // file exists before its mode is set.
    std::ofstream(moved, std::ios::trunc);
    // The mode is set explicitly because that of a newly created file depends on the umask.
    chmod(moved.c_str(), 0600);
    const std::string usage = "Usage: wqnat setpdr -t <root|ab|cluster|local> -f <fqfn of pdr file>";
    // The unprivileged run ends with 7054 and not with the 7047 of the other commands, as setpdr
    // reaches the rights check through the plug-in and not through the repository list. The paths
    // "/x" and "/tmp/x" need not exist, since those commands are refused before a location is set.
    PDR_RUN_ROWS(tool, {
        {"moved", {"setpdr", "-t", "cluster", "-f", moved},
         report("setpdr", "PDR Location Changed.\n"), 0},
        {"shown", {"showpdr", "-t", "cluster"},
         report("showpdr", "\nCluster Repository:\t\n" + moved + "\n"), 0},
        {"unprivileged", {"setpdr", "-t", "cluster", "-f", "/tmp/x"},
         simple("getPluginHandle", 7140, "Only administrators could run this command") +
             simple("setpdr", 7054, "Failed to Get Plugin Attributes") + "\n",
         54, "", true},
        {"missing file", {"setpdr", "-t", "cluster"},
         errorLine("setpdr", 7005, "Missing option -f\n") + errorLine("setpdr", 7053, usage) + "\n",
         53},
        {"left over", {"setpdr", "-t", "ab", "-f", "/x", "-b", "h"},
         tokens("setpdr") + errorLine("setpdr", 7053, usage) + "\n", 2},
        {"a bad type", {"setpdr", "-t", "rb", "-f", "/x"}, invalidType() + "\n", 48},
        {"help", {"setpdr", "-h"},
         plainLine("setpdr", usage + "\nParameters\n-t,--pdrtype PDR Type\n-f,--pdrfile PDR File "
                                     "Name\n") +
             "\n",
         0},
    });
    // Read after the rows, so it holds the changed location.
    const std::string conf = tool.profile_conf();
    EXPECT_NE(std::string::npos, conf.find("\"ClusterAuthSourceLocation\"=\"" + moved + "\""));
    // The ab entry must still carry its old path: setpdr writes the whole set of attributes back
    // and may change only the selected one.
    EXPECT_NE(std::string::npos,
              conf.find("\"ABAuthSourceLocation\"=\"" + repository(tool, "ab.conf") + "\""));
}

}  // namespace

namespace {

// Refusals of the library come from the stand-in library.
TEST(WqnatRepositoryRefusals, ReportTheGateAndThePluginListFailures)
{
    Wqnat tool(WQNAT_FAKE_HOME);
    struct Case {
        // Written as a library function, an equals sign and the value it is to answer with.
        const char *answer;
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {"qlnsAtGetPDRs=0x603c", {"listpd", "-t", "ab"},
         simple("initAtPDRHandle", 7047, "PDR Init Failed.") + "\n", 47},
        {"qlnsAtGetPDRs=0", {"showpdr"}, simple("initAtPDRHandle", 7047, "PDR Init Failed.") + "\n",
         47},
        {"qlnsAtGetPluginInfos=0x6049", {"setpdr", "-t", "ab", "-f", "/x"},
         simple("getPluginHandle", 7084, "Error Getting All Installed Plugins.") +
             simple("setpdr", 7054, "Failed to Get Plugin Attributes") + "\n",
         54},
        {"qlnsAtGetPluginInfos=0", {"setpdr", "-t", "ab", "-f", "/x"},
         simple("setpdr", 7054, "Failed to Get Plugin Attributes") + "\n", 54},
    };
    for (const Case &c : cases) {
        // Two cases run the same setpdr command, so the answer is what tells them apart in a
        // failure message.
        SCOPED_TRACE(c.answer);
        // Set in each round, so it replaces the answer of the case before.
        tool.set("QLNSAT_FAKE_ANSWER", c.answer);
        Result r = with_stdin(nullptr, [&] { return tool.run(c.args); });
        // The skip returns from the whole test, so the remaining cases are not tried either; they
        // would need the same private mount namespace.
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.status, r.status);
    }
}

}  // namespace
