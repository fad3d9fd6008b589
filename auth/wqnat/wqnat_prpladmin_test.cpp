// The principal commands after "addprpl" as users run them, through the harness, on a domain of
// the fixture's ab repository: showing, listing and deleting principals, rewriting their
// attributes, resetting and changing their passwords (prompts on a pseudo-terminal), and the
// package runner's direct call of the password reset.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wqnat_pdr_test_support.h"
#include "wqnat_prpl.h"
#include "wqnclicommon.h"

namespace {

using pdr_test::errorLine;
using pdr_test::formatted;
using pdr_test::invalidType;
using pdr_test::notAdmin;
using pdr_test::plainLine;
using pdr_test::report;
using pdr_test::repository;
using pdr_test::simple;
using pdr_test::tokens;
using wqnat_test::Answer;
using wqnat_test::Result;
using wqnat_test::Wqnat;

// Expected by the reset and change rows that pass a password on the command line, in the field
// after the status. Rows that are refused without any password option leave it out.
const std::string kWarning = pdr_test::kPasswordWarning;

// Builds the complete showprpl report. The enabled flag is fixed at 0 because the command prints
// that constant, and some labels have a space before the colon that must be matched exactly. The
// four numbers follow the order of the printed lines: can proxy, can accept proxy, broker admin,
// domain admin.
std::string shown(const std::string &name, const std::string &expiry, const std::string &type,
                  int canProxy, int canAccept, int brokerAdmin, int domainAdmin)
{
    return report("showprpl", "Principal Name:\t" + name + "\nEnabled Flag:\t0\nExpiry Interval : \t" +
                                  expiry + "\nPrincipal Type:\t" + type + "\nCan Proxy : \t" +
                                  std::to_string(canProxy) + "\nCan Accept Proxy : \t" +
                                  std::to_string(canAccept) + "\nIs Broker Admin : \t" +
                                  std::to_string(brokerAdmin) + "\nIs Domain Admin : \t" +
                                  std::to_string(domainAdmin) + "\n");
}

// One entry of the listing; the leading line break is the blank line the command prints before
// each principal.
std::string entry(const std::string &name, const std::string &type)
{
    return "\nPrincipal Name:\t" + name + "\nPrincipal Type:\t" + type + "\n";
}

// The message carries the lookup's name and not the command's, so the same text serves show,
// delete, update and the password commands. Its rows end with status 52.
std::string notFound(const std::string &name)
{
    return formatted("findPrincipalHandle", 7052, "Unable To Find Principal:", name) + "\n";
}

// Each test gets a fresh profile with one empty domain, "sales", in the ab repository. Tests add
// their principals through the tool itself, then check the results both in the printed reports and
// in the repository file.
class WqnatPrincipals : public ::testing::Test {
protected:
    void SetUp() override
    {
        pdr_test::make_pdr_profile(tool);
        // Creating the domain is the first run of the tool, so this is where a missing namespace
        // shows. The result is kept in a flag that each test reads before it does anything else.
        skipped = !pdr_test::run_rows(tool, {{"domain", {"createpd", "-t", "ab", "-d", "sales"},
                                              report("createpd", "Created Domain:\tsales\n"), 0}});
    }
    // Creates a principal in "sales" with the password Secret1, which later tests rely on as the
    // starting password. For addprpl -s takes the password, whereas for deleteprpl it is the
    // silent flag. A failed assertion here leaves only this helper, and the calling test goes on.
    void add(const std::vector<std::string> &options)
    {
        std::vector<std::string> args = {"addprpl", "-t", "ab", "-d", "sales", "-s", "Secret1"};
        args.insert(args.end(), options.begin(), options.end());
        Result r = tool.run(args);
        ASSERT_EQ(0, r.status) << r.out;
    }
    // The principal's section of the ab repository, "" when there is none.
    std::string section(const std::string &name) const
    {
        // The file is read again on each call, so the result reflects the commands run up to that
        // moment and can be compared with an earlier copy.
        return pdr_test::principalSection(at_test::slurp(repository(tool, "ab.conf")), "sales",
                                          name);
    }
    std::string value(const std::string &name, const std::string &key) const
    {
        // Returns the eight hexadecimal digits of a number as text, or "" when the key is missing.
        // The digits start key.size() + 9 characters after the match: one quote before the key and
        // the eight characters of the text after it. For "CanProxyFlag", with 12 characters, that
        // is 21.
        const std::string s = section(name);
        size_t at = s.find("\"" + key + "\"=dword:");
        return at == std::string::npos ? "" : s.substr(at + key.size() + 9, 8);
    }
    Wqnat tool;
    bool skipped = false;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which
// must be the test body. It expands to an if without braces, so it should stand as a statement of
// its own.
#define SKIP_WITHOUT_NAMESPACE()                                                   \
    if (skipped)                                                                   \
    GTEST_SKIP() << "cannot make a private mount namespace"

TEST_F(WqnatPrincipals, ShowsEightLabelledLines)
{
    SKIP_WITHOUT_NAMESPACE();
    // Bob has a value for every option used here and carl has none, so the rows cover both stored
    // values and defaults. Without -q the type reads "Unknown" and without -e the interval is 0.
    add({"-p", "bob", "-q", "service", "-e", "3600", "-c", "-x"});
    add({"-p", "carl"});
    const std::string usage =
        "Usage: wqnat showprpl -t <root|ab|cluster|local> -d <domain name> -p <principal name>";
    // The principal can be named by -d and -p or by -u alone. When -u is given, -d is not consumed
    // and is reported as left over with status 2, while a missing option ends with 1. A bad
    // repository type gives 48, a missing privilege 47.
    PDR_RUN_ROWS(tool, {
        {"options", {"showprpl", "-t", "ab", "-d", "sales", "-p", "bob"},
         shown("bob", "3600", "Service", 1, 1, 0, 0), 0},
        {"user information with a password", {"showprpl", "-t", "ab", "-u", "bob/pw@sales"},
         shown("bob", "3600", "Service", 1, 1, 0, 0), 0},
        {"defaults", {"showprpl", "--pdrtype", "ab", "--userinfo", "carl@sales"},
         shown("carl", "0", "Unknown", 0, 0, 0, 0), 0},
        {"unknown", {"showprpl", "-t", "ab", "-d", "sales", "-p", "x"}, notFound("x"), 52},
        {"-d with -u", {"showprpl", "-t", "ab", "-u", "bob@sales", "-d", "sales"},
         tokens("showprpl") + plainLine("showprpl", usage) + "\n", 2},
        {"missing principal", {"showprpl", "-t", "ab", "-d", "sales"},
         errorLine("showprpl", 7005, "Missing option -p\n") + plainLine("showprpl", usage) + "\n",
         1},
        {"bad type", {"showprpl", "-t", "abc", "-d", "sales", "-p", "bob"}, invalidType() + "\n",
         48},
        {"unprivileged", {"showprpl", "-t", "ab", "-d", "sales", "-p", "bob"}, notAdmin() + "\n",
         47, "", true},
    });
}

TEST_F(WqnatPrincipals, ListsTheDomainsPrincipalsInTheirOrder)
{
    SKIP_WITHOUT_NAMESPACE();
    // Checked before any principal is added: an empty domain prints the footer alone and still
    // ends with 0.
    PDR_RUN_ROWS(tool, {
        {"empty", {"listpdprincipals", "-t", "ab", "-d", "sales"}, "\n----------------------\n\n", 0},
    });
    add({"-p", "p1", "-q", "user"});
    add({"-p", "p2", "-q", "service"});
    add({"-p", "p3"});
    // The three entries are expected in the order in which they were added. This command reads
    // only -t and -d, so a -u in place of -d leads to the complaint about the missing -d.
    PDR_RUN_ROWS(tool, {
        {"three", {"listpdprincipals", "--pdrtype", "ab", "--domain", "sales"},
         report("listpdprincipals", "Principal Count:\t3\n" + entry("p1", "User") +
                                        entry("p2", "Service") + entry("p3", "Unknown")),
         0},
        {"unknown domain", {"listpdprincipals", "-t", "ab", "-d", "x"},
         formatted("findDomainHandle", 7050, "Unable To Find Domain:", "x") + "\n", 50},
        {"user information is no option here", {"listpdprincipals", "-t", "ab", "-u", "p1@sales"},
         errorLine("listpdprincipals", 7005, "Missing option -d\n") +
             plainLine("listpdprincipals",
                       "Usage: wqnat listpdprincipals -t <root|ab|cluster|local> -d <domain name>") +
             "\n",
         1},
        {"unprivileged", {"listpdprincipals", "-t", "ab", "-d", "sales"}, notAdmin() + "\n", 47,
         "", true},
    });
}

// The tests use the printed text and the repository file together, since a refused deletion must
// leave the section in place.
TEST_F(WqnatPrincipals, DeletesOnlyWhenAnsweredWithY)
{
    SKIP_WITHOUT_NAMESPACE();
    add({"-p", "bob"});
    const std::string question = "\nDo you want to delete principal(y/n) ?\n";
    const std::string aborted = question + "\nAborted delete principal operation\n\n";
    const std::string deleted = report("deleteprpl", "Delete Principal:\tbob\n");
    // Only a lower-case "y" counts as consent: "Y", "yes" and an input without any answer all
    // abort with status 78. The third row supplies no input at all.
    PDR_RUN_ROWS(tool, {
        {"Y", {"deleteprpl", "-t", "ab", "-d", "sales", "-p", "bob"}, aborted, 78, "", false, "Y\n"},
        {"yes", {"deleteprpl", "-t", "ab", "-d", "sales", "-p", "bob"}, aborted, 78, "", false,
         "yes\n"},
        {"closed input", {"deleteprpl", "-t", "ab", "-d", "sales", "-p", "bob"}, aborted, 78},
    });
    // Three refusals in a row must have left bob's section where it was.
    EXPECT_NE("", section("bob"));
    // The second row depends on the first having removed bob. With -s there is no question, and
    // the lookup fails with 52 before any removal is tried.
    PDR_RUN_ROWS(tool, {
        {"y", {"deleteprpl", "-t", "ab", "-d", "sales", "-p", "bob"}, question + deleted, 0, "",
         false, "y\n"},
        {"gone", {"deleteprpl", "-t", "ab", "-d", "sales", "-p", "bob", "-s"}, notFound("bob"), 52},
    });
    EXPECT_EQ("", section("bob"));
    // Bob has to be created again, because the row answered with "y" removed him.
    add({"-p", "bob"});
    // The first row offers no answer and expects no question, so "-s v" counts as the flag being
    // given. By the second row bob is gone, yet the expected status is 47 and not 52: the
    // privilege check comes before the lookup.
    PDR_RUN_ROWS(tool, {
        {"silent with a value", {"deleteprpl", "-t", "ab", "-u", "bob@sales", "-s", "v"}, deleted, 0},
        {"unprivileged", {"deleteprpl", "-t", "ab", "-d", "sales", "-p", "bob", "-s"},
         notAdmin() + "\n", 47, "", true},
    });
    EXPECT_EQ("", section("bob"));
}

// An update replaces all six values and does not merge: a flag left out of the command line is
// stored as 0, whatever it was before.
TEST_F(WqnatPrincipals, UpdateRewritesAllSixValues)
{
    SKIP_WITHOUT_NAMESPACE();
    // Starts with all four flags set, so that a flag the update fails to clear would be noticed.
    add({"-p", "bob", "-c", "-x", "-i", "-o", "-e", "60", "-q", "user"});
    // The two spaces before -q are part of the printed text, and the comparison is exact.
    const std::string usage =
        "Usage: wqnat updateprpl -t <root|ab|cluster|local> -d <domain name> -p <principal name>  "
        "-q <default|user|service> -e < expiry period (sec)> [-x] [-y] [-i] [-o]";
    const std::string updated = report("updateprpl", "Updated Attributes For:\tbob\n");
    // The message number is 7083 but the rows that expect it end with status 58, the same status
    // as for a malformed number.
    const std::string negative =
        simple("updateprpl", 7083, "Failed to Update Principal Attributes.") + "\n";
    const std::string format =
        simple("updateprpl", 7058, "Invalid expiry period format, numeric input expected") + "\n";
    auto update = [](std::vector<std::string> extra) {
        std::vector<std::string> args = {"updateprpl", "-t", "ab", "-d", "sales", "-p", "bob"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // Expected values are the stored hexadecimal digits. The type word may be a beginning of a
    // name, so "us" stores 1 and "s" stores 2, but "userx" and "User" match nothing and store 0.
    // The expiry text is read up to a blank after the number, so "12 34" stores 12, or 0c, and " 7
    // " stores 7; 99999999999 is capped at 7fffffff. A proxy flag followed by a word still counts
    // as given.
    struct Stored {
        std::vector<std::string> extra;
        std::string type, expiry, canProxy, canAccept;
    } stored[] = {
        {{"-q", "us", "-e", "10"}, "00000001", "0000000a", "00000000", "00000000"},
        {{"-q", "s", "-e", "12 34", "-x", "word"}, "00000002", "0000000c", "00000001", "00000000"},
        {{"-q", "userx", "-e", "99999999999", "--can_accept_proxy"}, "00000000", "7fffffff",
         "00000000", "00000001"},
        {{"-q", "User", "-e", " 7 ", "-y", "z"}, "00000000", "00000007", "00000000", "00000001"},
    };
    // The rows work on the same principal one after another. The second leaves CanProxyFlag at 1,
    // and the third, which gives only the other flag, must bring it back to 0.
    for (const Stored &s : stored) {
        SCOPED_TRACE(s.extra[1] + " " + s.extra[3]);
        PDR_RUN_ROWS(tool, {{"update", update(s.extra), updated, 0}});
        EXPECT_EQ(s.type, value("bob", "PD_principaltype"));
        EXPECT_EQ(s.expiry, value("bob", "PD_expiryinterval"));
        EXPECT_EQ(s.canProxy, value("bob", "CanProxyFlag"));
        EXPECT_EQ(s.canAccept, value("bob", "CanAcceptProxyFlag"));
        // No row passes -i or -o, so both administrator flags set at creation must be 0 from the
        // first update on.
        EXPECT_EQ("00000000", value("bob", "IsBrokerAdmin"));
        EXPECT_EQ("00000000", value("bob", "IsDomainAdmin"));
    }
    // A copy taken before the failing rows, compared at the end to show that none of them wrote
    // anything.
    const std::string before = section("bob");
    // The order of the checks shows in the statuses. A negative interval without privileges gives
    // 58 and not 47, so the value is judged before the privilege. " -5" needs its leading space to
    // arrive as a value, because "-5" is taken for an option and leaves -e without one. Help wins
    // over the unknown "-zz" and ends with 0.
    PDR_RUN_ROWS(tool, {
        {"negative", update({"-q", "user", "-e", " -5"}), negative, 58},
        {"negative, unprivileged", update({"-q", "user", "-e", " -5"}), negative, 58, "", true},
        {"a negative number is an option", update({"-q", "user", "-e", "-5"}),
         errorLine("updateprpl", 7005, "Value not specified for option -e\n") +
             plainLine("updateprpl", usage) + "\n",
         1},
        {"letters", update({"-q", "user", "-e", "1a"}), format, 58},
        {"a plus sign", update({"-q", "user", "-e", "+5"}), format, 58},
        {"both flag names", update({"-q", "user", "-e", "5", "-x", "--can_proxy"}),
         tokens("updateprpl") + usage + "\n\n", 2},
        {"missing type", {"updateprpl", "-d", "sales", "-p", "bob", "-q", "user", "-e", "5"},
         errorLine("updateprpl", 7005, "Missing option -t\n") + plainLine("updateprpl", usage) +
             "\n",
         1},
        {"unknown", {"updateprpl", "-t", "ab", "-u", "x@sales", "-q", "user", "-e", "5"},
         notFound("x"), 52},
        {"unprivileged", update({"-q", "user", "-e", "5"}), notAdmin() + "\n", 47, "", true},
        {"help with anything", {"updateprpl", "-h", "-zz"},
         plainLine("updateprpl",
                   usage + "\nParameters\n-t,--pdrtype PDR Type\n-d,--domain Domain Name\n"
                           "-p,--prplname Principal Name\n-q,--prpltype Principal Type\n"
                           "-e,--credexpiry Credential Expiry Period in seconds\n"
                           "-x,--can_proxy Can Proxy\n-y,--can_accept_proxy Can Accept Proxy\n"
                           "-i,--is_broker_admin Is Broker Admin\n-o,--is_domain_admin Is "
                           "Domain Admin") +
             "\n",
         0},
    });
    EXPECT_EQ(before, section("bob"));
}

// The rows form a chain on one principal, each relying on the password the earlier ones left, so
// they cannot be reordered or removed singly.
TEST_F(WqnatPrincipals, ResetAndChangeSetThePassword)
{
    SKIP_WITHOUT_NAMESPACE();
    add({"-p", "bob"});
    const std::string reset = report("resetpasswd", "Reset PassWord For:\tbob\n");
    const std::string changed = report("changepasswd", "Changed PassWord For:\tbob\n");
    const std::string refused =
        formatted("changepasswd", 7080, "Failed To Change PassWord For:", "bob") + "\n";
    // The password goes from Secret1 to Secret2 by the reset, then to Secret3 by a change that
    // takes the current one from -u. The refused 65-character reset must leave Secret3 valid,
    // which the next row proves by changing it to Secret4. That refusal has the same wording as a
    // wrong current password and differs only in its number, 7126 against 7080. The unprivileged
    // and unknown rows give no passwords and must fail before any prompt.
    PDR_RUN_ROWS(tool, {
        {"reset without prompt", {"resetpasswd", "-t", "ab", "-d", "sales", "-p", "bob", "-n",
                                  "Secret2", "-r", "Secret2"},
         reset, 0, kWarning},
        {"the old password is gone", {"changepasswd", "-t", "ab", "-d", "sales", "-p", "bob", "-c",
                                      "Secret1", "-n", "Secret3", "-r", "Secret3"},
         refused, 80, kWarning},
        {"a 4-character current password", {"changepasswd", "-t", "ab", "-d", "sales", "-p", "bob",
                                             "-c", "Secr", "-n", "Secret3", "-r", "Secret3"},
         refused, 80, kWarning},
        {"changed with the new one", {"changepasswd", "-t", "ab", "-u", "bob/Secret2@sales", "-n",
                                      "Secret3", "--repeatednewpasswd", "Secret3"},
         changed, 0, kWarning},
        {"65 characters", {"resetpasswd", "-t", "ab", "-d", "sales", "-p", "bob", "-n",
                           std::string(65, 'a'), "-r", std::string(65, 'a')},
         formatted("resetpasswd", 7126, "Failed To Change PassWord For:", "bob") + "\n", 126,
         kWarning},
        {"still the last one", {"changepasswd", "-t", "ab", "-d", "sales", "-p", "bob", "-c",
                                "Secret3", "-n", "Secret4", "-r", "Secret4"},
         changed, 0, kWarning},
        {"unprivileged, no prompt", {"changepasswd", "-t", "ab", "-d", "sales", "-p", "bob"},
         notAdmin() + "\n", 47, "", true},
        {"unknown, no prompt", {"resetpasswd", "-t", "ab", "-d", "sales", "-p", "x"}, notFound("x"),
         52},
        {"both names", {"resetpasswd", "-t", "ab", "-d", "sales", "-p", "bob", "-n", "Secret5",
                        "--newpasswd", "Secret5"},
         tokens("resetpasswd") +
             plainLine("resetpasswd", "Usage: wqnat resetpasswd -t <root|ab|cluster|local> -d "
                                      "<domain name> -p <principal name> [-n <newpasswd>] [-r "
                                      "<repnewpasswd>]") +
             "\n",
         2, kWarning},
    });
}

// On the pseudo-terminal standard output and standard error arrive together, each line end as
// carriage return and line feed.
TEST_F(WqnatPrincipals, AsksForTheMissingPasswordsAfterTheLookups)
{
    SKIP_WITHOUT_NAMESPACE();
    add({"-p", "bob"});
    const std::vector<std::string> reset = {"resetpasswd", "-t", "ab", "-d", "sales", "-p", "bob"};
    // Appends options to a copy of the base command, so reset itself stays unchanged for the runs
    // that need both prompts.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = reset;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // With -n on the command line only the repetition is asked for, and the missing first prompt
    // is checked as well. This run sets the password to Secret2, which the change further down
    // needs.
    Result r = tool.run_pty(with({"-n", "Secret2"}), {{"Reenter new password: ", "Secret2"}});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Enter new password")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Reset PassWord For:\tbob")) << r.out;

    // Three attempts that must fail: two empty answers give 76, an empty repetition of a given
    // password gives 81, and so do two different answers.
    r = tool.run_pty(reset, {{"Enter new password: ", ""}, {"Reenter new password: ", ""}});
    EXPECT_EQ(76, r.status) << r.out;
    r = tool.run_pty(with({"-n", "Secret5"}), {{"Reenter new password: ", ""}});
    EXPECT_EQ(81, r.status) << r.out;
    r = tool.run_pty(reset, {{"Enter new password: ", "abcd"}, {"Reenter new password: ", "abce"}});
    EXPECT_EQ(81, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Q-18-7081 Passwords don't match")) << r.out;

    // All three passwords are typed here. That Secret2 is accepted as the current one also shows
    // that the failed resets before it changed nothing.
    r = tool.run_pty({"changepasswd", "-t", "ab", "-u", "bob@sales"},
                     {{"Enter current password: ", "Secret2"},
                      {"Enter new password: ", "Typed123"},
                      {"Reenter new password: ", "Typed123"}});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Changed PassWord For:\tbob")) << r.out;
    // The terminal's output holds whatever is echoed, so the absence of the typed passwords shows
    // that the prompts read with echo turned off.
    EXPECT_EQ(std::string::npos, r.out.find("Typed123")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("Secret2")) << r.out;
    // A new run that gives the typed password as the current one proves that it was stored, and
    // not merely reported as changed.
    PDR_RUN_ROWS(tool, {{"the typed one holds", {"changepasswd", "-t", "ab", "-d", "sales", "-p",
                                                 "bob", "-c", "Typed123", "-n", "Secret6", "-r",
                                                 "Secret6"},
                         report("changepasswd", "Changed PassWord For:\tbob\n"), 0, kWarning}});
}

// The identity-package runner's call: its own vector through the option map, no prompt.
TEST_F(WqnatPrincipals, ThePackageRunnersResetNeedsNoPrompt)
{
    SKIP_WITHOUT_NAMESPACE();
    add({"-p", "admin2"});
    pdr_test::ChildRun r = pdr_test::in_tool_child(tool, [] {
        // The runner uses the long option names throughout and gives the password twice, which is
        // what keeps both prompts away.
        std::vector<std::string> args = {"wqnat", "resetpasswd", "--pdrtype", "ab", "--domain",
                                         "sales", "--prplname", "admin2", "--newpasswd", "Pkg12345",
                                         "--repeatednewpasswd", "Pkg12345"};
        // No answer to any prompt: standard input is closed.
        std::fclose(stdin);
        // Prints what the handler returned, since the runner acts on that value and not on an exit
        // status.
        std::printf("[%d]", pdr_test::call_handler(fnresetpasswd, args));
    });
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ(0, r.status);
    // The closing "[0]" must follow the footer directly, so the handler returned 0 and printed
    // nothing to standard output after its report.
    EXPECT_NE(std::string::npos, r.out.find("Reset PassWord For:\tadmin2\n\n----------------------\n[0]"))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("password:")) << r.out;
    // The password set by the direct call must be valid for an ordinary run of the tool, which
    // shows that the child's change reached the shared repository.
    PDR_RUN_ROWS(tool, {{"the package's password holds", {"changepasswd", "-t", "ab", "-d",
                                                           "sales", "-p", "admin2", "-c",
                                                           "Pkg12345", "-n", "Secret6", "-r",
                                                           "Secret6"},
                         report("changepasswd", "Changed PassWord For:\tadmin2\n"), 0, kWarning}});
}

}  // namespace
