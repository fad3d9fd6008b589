// The broker administration commands of wqnat as users run them, through the harness: the
// domain-to-broker map of the real library, the identity of a broker profile with the root
// broker's credential, the authentication sequence, the discovery interval and the
// port-exchange flag; library refusals come from the stand-in library.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wqnat_test_support.h"

namespace {

using wqnat_test::BrokerProfile;
using wqnat_test::Result;
using wqnat_test::Wqnat;

// One command run and what it must give: run_rows compares out and status exactly. There is no
// field for the error stream because run_rows expects it empty for every row, so even error
// messages belong in out.
struct Row {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    int status;
    // The default lets most rows leave this out; a row that needs it adds one more braced list of
    // name and value pairs at its end.
    std::vector<std::pair<std::string, std::string>> env = {};  // set for this row only
};

// Runs the rows in order (a row may depend on what the rows before it changed).
void run_rows(Wqnat &tool, const std::vector<Row> &rows)
{
    // The checks inside are EXPECT, so a row that fails does not stop the ones after it. Later
    // rows may then fail only because an earlier change did not happen; read the first failure
    // first.
    for (const Row &row : rows) {
        // Adds the row's name to failure messages, which would otherwise point at the same lines
        // of this loop for every row.
        SCOPED_TRACE(row.name);
        // A copy, not a reference: it has to keep the environment as it was while set changes the
        // tool's own.
        const std::map<std::string, std::string> saved = tool.env();
        for (const auto &e : row.env)
            tool.set(e.first, e.second);
        Result r = tool.run(row.args);
        // Restored before the skip check below, so a row's variables are gone even when that check
        // leaves the function early.
        tool.env() = saved;
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(row.out, r.out);
        // Holds for refused commands too: the tool prints its error lines on standard output,
        // where the row's out covers them.
        EXPECT_EQ("", r.err);
        EXPECT_EQ(row.status, r.status);
    }
}

// A report between header and footer, as the tool prints it, with the final line end of main.
std::string report(const std::string &title, const std::string &body)
{
    // The body supplies its own line ends. A body ending in "\n" thus leaves an empty line before
    // the closing dashes, and one without it, such as "Authentication Sequence added.\t", leaves
    // none.
    return "\n" + title + "\n----------------------\n----------------------\n\n" + body +
           "\n----------------------\n\n";
}

// Builds the numbered message line: header "showbrokers" with 7108 gives "wqnat showbrokers ERROR
// Q-18-7108 " and the text, with a line end on both sides. Option errors pass a text that ends in
// "\n" itself, which leaves an empty line before the usage.
std::string errorLine(const std::string &header, int number, const std::string &text)
{
    return "\nwqnat " + header + " ERROR Q-18-" + std::to_string(number) + " " + text + "\n";
}

// Same frame as errorLine without the word ERROR and the number; usage and help texts of most
// commands come this way. The final line end of main is not included, so callers add "\n" when
// this is the last output.
std::string plainLine(const std::string &header, const std::string &text)
{
    return "\nwqnat " + header + " " + text + "\n";
}

// An error line that ends the command.
std::string failure(const std::string &header, int number, const std::string &text)
{
    // The rows that expect this text also expect the number less 7000 as exit status, for instance
    // 7110 with 110.
    return errorLine(header, number, text) + "\n\n";
}

// The complaint about options left in the map after a handler took the ones it knows. The extra
// "\n" gives an empty line, and the caller appends the usage that follows, as a plain or an error
// line depending on the command.
std::string tokens(const std::string &command)
{
    return errorLine(command, 7002, "Unrecognized tokens found.") + "\n";
}

// Ends in a line end, so in a list of several entries the closing stars of one are directly
// followed by the opening stars of the next.
const std::string kStars = "**************************************\n";

// One record of the map as listed. portLines is passed in whole because its shape varies: a single
// line for a plain port, two lines for an exchange address. The option value "unixpwd:d" appears
// here as name d and type unixpwd.
std::string entry(const std::string &host, const std::string &portLines, const std::string &name,
                  const std::string &type)
{
    return kStars + "Broker Name :\t" + host + "\n" + portLines + "Domain Name :\t" + name +
           "\nDomain Type :\t" + type + "\n" + kStars;
}

// The whole listing for one scope, "Local" or "Global". count is given apart from list, so a row
// must keep the two in step: three joined entries need a count of 3.
std::string entries(const std::string &scope, int count, const std::string &list)
{
    return report("showallbrokerdomains", "Broker - Domain Entries in " + scope +
                                              " Registry : \t" + std::to_string(count) + "\n\n\n" +
                                              list);
}

}  // namespace


namespace {

// Printed after an option error. Outputs are compared character by character, so the spacing
// counts and differs from kDeleteUsage: there is no blank before -d here.
const std::string kAddUsage =
    "Usage: wqnat addbrokerdomain -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]-d <domain "
    "type:domain name> [-g]";
// The help text is written out in full instead of being built from kAddUsage, since its spacing
// after the command name differs.
const std::string kAddHelp =
    "Usage: wqnat addbrokerdomain-b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]-d <domain "
    "type:domain name> [-g]\nParameters\n-b,--broker BrokerName:Port (or) "
    "BrokerName:ZNXPort:ZNXServiceID\n-d,--domain DomainType:DomainName\n-g,--global Global Map";
// Serves both errors and help: the help row appends the parameter list to it, so a change here
// affects both.
const std::string kDeleteUsage =
    "Usage: wqnat deletebrokerdomain -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] -d <domain "
    "type:domain name> [-g]";
const std::string kShowAllUsage = "Usage: wqnat showallbrokerdomains [-g]";
// The handler prints this twice when options are left over, once as a plain line and once bare,
// but once when -d is missing.
const std::string kShowBrokersUsage = "Usage: wqnat showbrokers -d <domain type:domain name>";

// The scope word follows the -g option: "Global" with it, "Local" without it. The same holds for
// deleted.
std::string added(const std::string &scope)
{
    return report("addbrokerdomain", "Added Domain-Broker Entry in " + scope + " Registry.\n");
}

std::string deleted(const std::string &scope)
{
    return report("deletebrokerdomain", "Deleted Domain-Broker Mapping From " + scope +
                                            " Registry.\n");
}

// Has the same tabs and line end as the two exchange lines, so that either can be passed to entry
// as portLines.
const std::string kPort2821 = "Broker Port :\t2821\n";

}  // namespace

// The rows form one sequence on a single map. After the additions the global list holds d and the
// local list shows d, e and f, so the local listing includes the global entry. Deleting e and then
// d leaves f, which is why the final local count is 1. Inserting or moving a row shifts the counts
// after it.
TEST(WqnatBrokerMap, AddsListsAndDeletesEntriesOfTheLibrarysMap)
{
    Wqnat tool;
    const std::string global = entry("h", kPort2821, "d", "unixpwd");
    // Added as "h:1556:svc" and stored as the host text "h!1556!svc" with port 0. The listing
    // splits that text into host, exchange port and service id, while showbrokers prints it
    // unsplit.
    const std::string exchange = entry("h", "ZNX Port:\t1556\nZNX ServiceID:\tsvc\n", "e", "unixpwd");
    // A second "!" with nothing after it is no exchange address: the stored port shows.
    const std::string noServiceId = entry("h", kPort2821, "f", "unixpwd");
    run_rows(tool, {
        {"empty local map", {"showallbrokerdomains"}, entries("Local", 0, ""), 0},
        {"empty global map", {"showallbrokerdomains", "-g"}, entries("Global", 0, ""), 0},
        {"add to the global map", {"addbrokerdomain", "-b", "h:2821", "-d", "unixpwd:d", "-g"},
         added("Global"), 0},
        {"global list", {"showallbrokerdomains", "-g"}, entries("Global", 1, global), 0},
        {"a value after -g is ignored", {"showallbrokerdomains", "-g", "x"},
         entries("Global", 1, global), 0},
        {"long form of the flag", {"showallbrokerdomains", "--global"},
         entries("Global", 1, global), 0},
        {"exchange address into the local map",
         {"addbrokerdomain", "--broker", "h:1556:svc", "--domain", "unixpwd:e"}, added("Local"), 0},
        {"host text with an empty service id",
         {"addbrokerdomain", "-b", "h!1556!:2821", "-d", "unixpwd:f"}, added("Local"), 0},
        {"local list", {"showallbrokerdomains"},
         entries("Local", 3, global + exchange + noServiceId), 0},
        {"brokers of a domain show the host text as stored", {"showbrokers", "-d", "unixpwd:e"},
         report("showbrokers", "Broker Count :\t1\nBroker Name :\th!1556!svc\nBroker Port :\t0\n"),
         0},
        {"delete from the local map", {"deletebrokerdomain", "-b", "h:1556:svc", "-d", "unixpwd:e"},
         deleted("Local"), 0},
        {"deleting it again is refused",
         {"deletebrokerdomain", "-b", "h:1556:svc", "-d", "unixpwd:e"},
         failure("deletebrokerdomain", 7110, "Error Deleting Domain-Broker mapping."), 110},
        {"a domain without a name is refused", {"addbrokerdomain", "-b", "h", "-d", "unixpwd"},
         failure("addbrokerdomain", 7107, "Error Adding Domain-Broker Mapping"), 107},
        {"delete from the global map",
         {"deletebrokerdomain", "-b", "h:2821", "-d", "unixpwd:d", "-g"}, deleted("Global"), 0},
        {"what is left", {"showallbrokerdomains"}, entries("Local", 1, noServiceId), 0},
        {"a domain no entry names has no brokers", {"showbrokers", "-d", "unixpwd:none"},
         report("showbrokers", "Broker Count :\t0\n"), 0},
        {"nor has a domain whose last entry was deleted", {"showbrokers", "-d", "unixpwd:e"},
         report("showbrokers", "Broker Count :\t0\n"), 0},
    });
}

// Exit status separates two kinds of error: 1 for a missing or badly formed option, 2 for options
// left over. addbrokerdomain is the exception, giving 1 for a left-over option as well. Help gives
// 0.
TEST(WqnatBrokerMap, ReportsOptionErrorsWithTheUsage)
{
    Wqnat tool;
    // The extra "\n" is the final line end of main; the usage is the last thing printed in the
    // four rows that use this.
    const std::string addUsage = plainLine("addbrokerdomain", kAddUsage) + "\n";
    run_rows(tool, {
        {"neither -d nor -b: the domain is asked for first", {"addbrokerdomain"},
         errorLine("addbrokerdomain", 7005, "Missing option -d\n") + addUsage, 1},
        {"a missing broker", {"addbrokerdomain", "-d", "unixpwd:d"},
         errorLine("addbrokerdomain", 7005, "Missing option -b\n") + addUsage, 1},
        {"a value after -g", {"addbrokerdomain", "-b", "h", "-d", "unixpwd:d", "-g", "1"},
         errorLine("addbrokerdomain", 7005, "Option -g does not expect a value\n") + addUsage, 1},
        {"left-over option of addbrokerdomain is a usage error",
         {"addbrokerdomain", "-b", "h", "-d", "unixpwd:d", "-z", "1"},
         tokens("addbrokerdomain") + addUsage, 1},
        {"left-over option of deletebrokerdomain",
         {"deletebrokerdomain", "-b", "h", "-d", "unixpwd:d", "-z", "1"},
         tokens("deletebrokerdomain") + plainLine("deletebrokerdomain", kDeleteUsage) + "\n", 2},
        {"left-over option of showallbrokerdomains", {"showallbrokerdomains", "-z"},
         tokens("showallbrokerdomains") + plainLine("showallbrokerdomains", kShowAllUsage) + "\n",
         2},
        {"left-over option of showbrokers: the usage twice",
         {"showbrokers", "-d", "unixpwd:d", "-z", "1"},
         tokens("showbrokers") + plainLine("showbrokers", kShowBrokersUsage) + kShowBrokersUsage +
             "\n\n",
         2},
        {"showbrokers without a domain", {"showbrokers"},
         errorLine("showbrokers", 7005, "Missing option -d\n") +
             plainLine("showbrokers", kShowBrokersUsage) + "\n",
         1},
        {"help of addbrokerdomain", {"addbrokerdomain", "-h"},
         plainLine("addbrokerdomain", kAddHelp) + "\n", 0},
        {"help of deletebrokerdomain", {"deletebrokerdomain", "--help"},
         plainLine("deletebrokerdomain",
                   kDeleteUsage + "\nParameters\n-b,--broker BrokerName:Port (or) "
                                  "BrokerName:ZNXPort:ZNXServiceID\n-d,--domain "
                                  "DomainType:DomainName\n-g,--global Global Map") +
             "\n",
         0},
        {"help of showallbrokerdomains", {"showallbrokerdomains", "-h"},
         plainLine("showallbrokerdomains", kShowAllUsage + "\nParameters\n-g,--global Global Map") +
             "\n",
         0},
        {"help of showbrokers", {"showbrokers", "-h"},
         plainLine("showbrokers", kShowBrokersUsage + "\nParameters\n-d,--domain DomainType:DomainName") +
             "\n",
         0},
    });
}

// The stand-in library refuses every call it is not told to answer with 0 (its memory calls
// hand out no memory, so only commands that build no records run on it).
TEST(WqnatBrokerMap, ReportsTheLibrarysRefusal)
{
    Wqnat tool(WQNAT_FAKE_HOME);
    // The last two rows run the same command with different results. Without a variable the call
    // is refused and gives 108; with the call answered by 0 and no records delivered, the tool
    // reports a count of 0 as a success. An empty result is therefore not an error.
    run_rows(tool, {
        {"list", {"showallbrokerdomains"},
         failure("showallbrokerdomains", 7113, "Failed to Get Domain-Broker Entries from Registry."),
         113},
        {"brokers of a domain", {"showbrokers", "-d", "unixpwd:d"},
         failure("showbrokers", 7108, "Error Getting Brokers for the Given Domain."), 108},
        {"a domain the library knows no broker of", {"showbrokers", "-d", "unixpwd:none"},
         report("showbrokers", "Broker Count :\t0\n"), 0,
         {{"QLNSAT_FAKE_ANSWER", "qlnsAtGetBrokerInfos=0"}}},
    });
}

namespace {

// Used through errorLine with number 7001, even for help, unlike kModeUsage, which is printed as a
// plain line.
const std::string kTagUsage = "Usage: wqnat showbrokertag {-a | -r }";
const std::string kModeUsage = "Usage: wqnat showbrokermode [-t]";
// Printed with number 7001 for missing options, left-over options and help alike; only the exit
// status, 1, 2 or 0, tells these cases apart.
const std::string kCredFileUsage =
    "Usage: wqnat showcredfile {--ab | --rb | --prplname <principal name> --domain <domain "
    "type:domain name> [--broker <host>]}";

// The value goes in as printed, so a missing tag is passed as "Not Present." with its tab.
std::string tag(const std::string &value)
{
    return report("showbrokertag", "Requested Broker Tag is :\t" + value + "\n");
}

// Takes text because the command prints either the number or, with -t, its name: 3 is "Root+AB"
// and 1 is "AB".
std::string mode(const std::string &value)
{
    return report("showbrokermode", "Broker Mode is :\t" + value + "\n");
}

}  // namespace

// Runs against a complete broker profile. The expected hash and file names are computed from the
// same certificate names the profile is made with, not written as constants, so they follow if the
// profile's names change.
TEST(WqnatBrokerIdentity, ShowsTheRootHashTagsModeAndCredentialFiles)
{
    Wqnat tool;
    BrokerProfile profile;
    const std::string hash = tool.make_broker_profile(profile);
    // Stops the test here if the profile gave no usable hash; otherwise the first row would
    // compare the output with an empty or cut value and say little about the cause.
    ASSERT_EQ(40u, hash.size());
    // The credential's file name is the old-style hash of its subject name, here the root broker's
    // as built from this profile.
    const std::string rootFile = qlns::testpki::old_hash(wqnat_test::root_broker_subject(profile));
    // These parts must match the options in the rows below: "--prplname p" and "--domain qx:d"
    // give user p, domain d and type qx. With "--broker h:2822" the file name gains "-h!2822", the
    // colon turned into "!".
    const std::string prplFile =
        qlns::testpki::old_hash(qlns::testpki::Name::user("p", "d", "qx"));
    run_rows(tool, {
        {"root hash", {"showbrokerhash"}, report("showbrokerhash", "Root Hash :\t" + hash + "\n"), 0},
        {"root hash takes no options", {"showbrokerhash", "-z"},
         tokens("showbrokerhash") + plainLine("showbrokerhash", "Usage: wqnat showbrokerhash") +
             "\n",
         2},
        {"help of showbrokerhash", {"showbrokerhash", "-h"},
         plainLine("showbrokerhash", "Usage: wqnat showbrokerhash") + "\n", 0},
        {"root broker's tag", {"showbrokertag", "-r"}, tag("rbtag"), 0},
        {"authentication broker's tag", {"showbrokertag", "-a"}, tag("abtag"), 0},
        {"long forms", {"showbrokertag", "--rb"}, tag("rbtag"), 0},
        {"a value after the flag is ignored", {"showbrokertag", "--ab", "x"}, tag("abtag"), 0},
        {"neither flag: the usage as an error line", {"showbrokertag"},
         errorLine("showbrokertag", 7001, kTagUsage) + "\n", 1},
        {"both flags", {"showbrokertag", "-a", "-r"},
         tokens("showbrokertag") + errorLine("showbrokertag", 7001, kTagUsage) + "\n", 2},
        {"help of showbrokertag is an error line too", {"showbrokertag", "-h"},
         errorLine("showbrokertag", 7001,
                   kTagUsage + "\nParameters\n-a,--ab show Authentication Broker's tag\n"
                               "-r,--rb show Root Broker's tag") +
             "\n",
         0},
        {"mode as a number", {"showbrokermode"}, mode("3"), 0},
        {"mode as text", {"showbrokermode", "-t"}, mode("Root+AB"), 0},
        {"mode as text, long form with a value", {"showbrokermode", "--text", "y"}, mode("Root+AB"),
         0},
        {"left-over option of showbrokermode", {"showbrokermode", "-z"},
         tokens("showbrokermode") + plainLine("showbrokermode", kModeUsage) + "\n", 2},
        {"help of showbrokermode", {"showbrokermode", "-h"},
         plainLine("showbrokermode",
                   kModeUsage + "\nParameters\n-t, --text display the broker mode in text") + "\n",
         0},
        {"file of the root broker's credential", {"showcredfile", "--rb"}, rootFile + "\n\n", 0},
        {"file of a principal's credential", {"showcredfile", "--domain", "qx:d", "--prplname", "p"},
         prplFile + "\n\n", 0},
        {"file of a principal's credential from a broker",
         {"showcredfile", "--domain", "qx:d", "--prplname", "p", "--broker", "h:2822"},
         prplFile + "-h!2822\n\n", 0},
        {"no options: the usage as an error line, the missing domain unnamed", {"showcredfile"},
         errorLine("showcredfile", 7001, kCredFileUsage) + "\n", 1},
        {"a principal's options after --rb are left over",
         {"showcredfile", "--rb", "--domain", "qx:d"},
         errorLine("showcredfile", 7001, kCredFileUsage) + "\n", 2},
        {"help of showcredfile", {"showcredfile", "--help"},
         errorLine("showcredfile", 7001, kCredFileUsage) + "\n", 0},
    });
    // Asks for the overall help screen, which lists showbrokertag but leaves out showcredfile,
    // although the command runs and has its own help.
    Result screen = tool.run({"help", "all"});
    // Needed although run_rows checks for a skip too: GTEST_SKIP there returns from run_rows only,
    // so the test still gets here, and a skipped run has no output to search.
    if (!screen.skipped) {
        EXPECT_NE(std::string::npos, screen.out.find("showbrokertag"));
        EXPECT_EQ(std::string::npos, screen.out.find("showcredfile"));
    }
}

// Takes away one part of the profile at a time, using the same tool. Each make_broker_profile sets
// the state for the rows after it, so the rows must stay behind the profile they describe.
TEST(WqnatBrokerIdentity, ReportsWhatTheBrokerProfileLacks)
{
    Wqnat tool;
    BrokerProfile noCredential;
    // Removes the credential but keeps the broker section: the command then gets as far as looking
    // for the root hash and fails with 7103, not with the 7101 seen when the section is missing.
    noCredential.root_credential = false;
    tool.make_broker_profile(noCredential);
    run_rows(tool, {
        {"no root credential in the store", {"showbrokerhash"},
         failure("showbrokerhash", 7103, "Failed To Display Root Broker Hash."), 103},
    });
    // Same profile, now run without administrator rights. The failure moves from 7103 to 7101,
    // which shows that the command stops at an earlier step.
    tool.as_nobody();
    run_rows(tool, {
        {"repositories are listed for an administrator only", {"showbrokerhash"},
         failure("showbrokerhash", 7101, "Unable To Get Fully Qualified Host Name."), 101},
    });
    // Ends the unprivileged runs, so that the remaining rows see what an administrator sees and
    // their failures come from the profile alone.
    tool.as_nobody(false);

    BrokerProfile authOnly;
    authOnly.mode = 1;
    // reset leaves the tag out of the profile. The tool treats this as a normal answer with status
    // 0, not as an error.
    authOnly.root_tag.reset();
    tool.make_broker_profile(authOnly);
    // In the last row the expected "\n" is just the final line end of main; status 3 is the only
    // sign that there was no credential.
    run_rows(tool, {
        {"no root tag", {"showbrokertag", "-r"}, tag("Not Present.\t"), 0},
        {"authentication broker", {"showbrokermode", "-t"}, mode("AB"), 0},
        {"no root broker's credential on an authentication broker: nothing printed",
         {"showcredfile", "--rb"}, "\n", 3},
    });

    BrokerProfile none;
    // Without the section, showbrokermode and showbrokertag print a bare sentence instead of an
    // error line with a number, so these two rows spell out the text and do not use failure.
    none.broker_section = false;
    tool.make_broker_profile(none);
    run_rows(tool, {
        {"no broker section", {"showbrokermode"}, "Failed to get broker attributes.\t\n", 149},
        {"no broker section, tags", {"showbrokertag", "-a"},
         "Failed to get requested broker tag.\t\n\n", 177},
        {"no broker section, root hash", {"showbrokerhash"},
         failure("showbrokerhash", 7101, "Unable To Get Fully Qualified Host Name."), 101},
    });
}

namespace {

// Names are separated by a blank within value, as in "localhost pam".
std::string sequence(const std::string &value)
{
    return report("showauthsequence", "Authentication Sequence is :\t" + value + "\n");
}

// The command is a parameter because the setter and the getter print the same sentence under their
// own titles. value brings its own line ends, which differ: "300\n\n" for a number, "Disabled\t\n"
// for none or zero.
std::string interval(const std::string &command, const std::string &value)
{
    return report(command, "Domain discovery interval (in seconds) :\t" + value);
}

// The two blanks before --interval are part of the expected text. The help names -i instead, so
// its row has a text of its own.
const std::string kIntervalUsage =
    "Usage: wqnat setdomaindiscoveryinterval  --interval <interval in seconds>";
// Ends in "-d ]" with a blank, while the help text has "-d]"; the help row therefore cannot reuse
// this constant.
const std::string kFlagUsage = "Usage: wqnat setisznxexchflag [-e | -d ]";

std::string flagSet(int value)
{
    return report("setisznxexchflag",
                  "Set ZNX exchange installed flag to :\t" + std::to_string(value) + "\n");
}

std::string flagShown(int value)
{
    return report("showisznxexchflag",
                  "Is ZNX exchange installed flag :\t" + std::to_string(value) + "\n");
}

}  // namespace

// Follows one value through its changes: "localhost", then "localhost pam", unchanged when pam is
// added again, then "pam" once localhost is deleted. The rows for usage errors and help come last
// and must not alter it.
TEST(WqnatBrokerSequence, AddsDeletesAndShowsTheAuthenticationSequence)
{
    Wqnat tool;
    tool.make_broker_profile(BrokerProfile{});
    const std::string added = report("addauthsequence", "Authentication Sequence added.\t");
    run_rows(tool, {
        {"as configured", {"showauthsequence"}, sequence("localhost"), 0},
        {"add a name", {"addauthsequence", "-a", "pam"}, added, 0},
        {"appended after a blank", {"showauthsequence"}, sequence("localhost pam"), 0},
        {"a name already there", {"addauthsequence", "--add", "pam"}, added, 0},
        {"unchanged", {"showauthsequence"}, sequence("localhost pam"), 0},
        {"delete a name", {"deleteauthsequence", "-d", "localhost"},
         report("deleteauthsequence", "Plugin Name deleted from Authentication Sequence.\t"), 0},
        {"what is left", {"showauthsequence"}, sequence("pam"), 0},
        {"no name", {"addauthsequence"},
         errorLine("addauthsequence", 7005, "Missing option -a\n") +
             plainLine("addauthsequence", "Usage: wqnat addauthsequence -a <plugin name>") + "\n",
         1},
        {"long and short form: the short one is left over",
         {"deleteauthsequence", "--delete", "x", "-d", "y"},
         tokens("deleteauthsequence") +
             plainLine("deleteauthsequence", "Usage: wqnat deleteauthsequence -d <plugin name>") +
             "\n",
         2},
        {"help of addauthsequence", {"addauthsequence", "-h"},
         plainLine("addauthsequence", "Usage: wqnat addauthsequence -a <plugin name>\nParameters\n"
                                      "-a,--add <Plugin Name>\n") +
             "\n",
         0},
        {"showauthsequence takes no options", {"showauthsequence", "-a", "x"},
         tokens("showauthsequence") + plainLine("showauthsequence", "Usage: wqnat showauthsequence") +
             "\n",
         2},
    });
    // Looks into the stored configuration, so the test does not rest on the tool's own report. It
    // also confirms that the refused commands at the end of the rows left the value alone.
    EXPECT_NE(std::string::npos, tool.profile_conf().find("\"DefaultAuthSequence\"=\"pam\"\n"));

    // Printed without the report frame and with status 22, in the same way for a sequence that is
    // empty and for one that is absent.
    const std::string notFound = "Authentication Sequence not found.\t\n";
    BrokerProfile empty;
    // The value is present but has no names in it; the profile after this one leaves the value out
    // entirely. Both are tried because they are different states in the configuration.
    empty.auth_sequence = "";
    tool.make_broker_profile(empty);
    run_rows(tool, {{"empty sequence", {"showauthsequence"}, notFound, 22}});
    BrokerProfile absent;
    absent.auth_sequence.reset();
    tool.make_broker_profile(absent);
    run_rows(tool, {{"no sequence", {"showauthsequence"}, notFound, 22}});

    BrokerProfile none;
    none.broker_section = false;
    tool.make_broker_profile(none);
    // Adding, deleting and showing share this one text and status 73; the line does not name the
    // command that failed.
    const std::string failed = "Failed Authentication Sequence Command.\t\n";
    run_rows(tool, {
        {"no broker section: show", {"showauthsequence"}, failed, 73},
        {"no broker section: add", {"addauthsequence", "-a", "pam"}, failed, 73},
        {"no broker section: delete", {"deleteauthsequence", "-d", "pam"}, failed, 73},
    });
}

// Covers the stored number and its special case: no value and the value 0 are both shown as
// "Disabled". The "still 300" row depends on coming after the three refused inputs, since it
// proves that they did not overwrite the interval.
TEST(WqnatBrokerSequence, SetsAndShowsTheDiscoveryInterval)
{
    Wqnat tool;
    tool.make_broker_profile(BrokerProfile{});
    const std::string set = "setdomaindiscoveryinterval", show = "showdomaindiscoveryinterval";
    // Names -i even when the value was given with --interval. It fits a word, digits with a tail
    // such as 12x, and 99999999999, which is above 4294967295, the largest value of 32 bits.
    const std::string invalid = errorLine(set, 7005, "invalid value with -i") +
                                plainLine(set, kIntervalUsage) + "\n";
    run_rows(tool, {
        {"none set: disabled", {show}, interval(show, "Disabled\t\n"), 0},
        {"set 300", {set, "-i", "300"}, interval(set, "300\n\n"), 0},
        {"show 300", {show}, interval(show, "300\n\n"), 0},
        {"a word is refused", {set, "-i", "abc"}, invalid, 1},
        {"digits with a tail are refused", {set, "--interval", "12x"}, invalid, 1},
        {"a value beyond the number range is refused", {set, "-i", "99999999999"}, invalid, 1},
        {"still 300", {show}, interval(show, "300\n\n"), 0},
        {"both forms: -i is left over", {set, "--interval", "5", "-i", "6"},
         tokens(set) + plainLine(set, kIntervalUsage) + "\n", 2},
        {"no value", {set, "-i"},
         errorLine(set, 7005, "Value not specified for option -i\n") +
             plainLine(set, kIntervalUsage) + "\n",
         1},
        {"set 0", {set, "--interval", "0"}, interval(set, "Disabled\t\n"), 0},
        {"show 0", {show}, interval(show, "Disabled\t\n"), 0},
        {"help of the setter", {set, "-h"},
         plainLine(set, "Usage: wqnat setdomaindiscoveryinterval  -i <interval in seconds>\n"
                        "Parameters\n-i,--interval <interval in seconds>") +
             "\n",
         0},
    });
    // Setting 0 writes a zero and does not remove the entry, a difference that the output
    // "Disabled" cannot show.
    EXPECT_NE(std::string::npos, tool.profile_conf().find("\"DomainDiscoveryInterval\"=dword:00000000\n"));
}

// Setting and showing alternate, so that each change is read back by a separate run. After the two
// refusals the flag is still 0, as left by --disable.
TEST(WqnatBrokerExchangeFlag, SetsAndShowsTheFlag)
{
    Wqnat tool;
    tool.make_broker_profile(BrokerProfile{});
    // One text for two mistakes: giving neither flag and giving both end in the same message and
    // status 2, because exactly one of -e and -d is required.
    const std::string refused =
        tokens("setisznxexchflag") + plainLine("setisznxexchflag", kFlagUsage) + "\n";
    run_rows(tool, {
        {"not set", {"showisznxexchflag"}, flagShown(0), 0},
        {"enable", {"setisznxexchflag", "-e"}, flagSet(1), 0},
        {"enabled", {"showisznxexchflag"}, flagShown(1), 0},
        {"disable", {"setisznxexchflag", "-d"}, flagSet(0), 0},
        {"disabled", {"showisznxexchflag"}, flagShown(0), 0},
        {"a value after -e is ignored", {"setisznxexchflag", "-e", "yes"}, flagSet(1), 0},
        {"long form of disabling", {"setisznxexchflag", "--disable"}, flagSet(0), 0},
        {"neither flag", {"setisznxexchflag"}, refused, 2},
        {"both flags", {"setisznxexchflag", "-e", "-d"}, refused, 2},
        {"still disabled", {"showisznxexchflag"}, flagShown(0), 0},
        {"help carries the long name", {"setisznxexchflag", "-h"},
         plainLine("setisznxexchangeflag",
                   "Usage: wqnat setisznxexchflag [-e | -d]\nParameters\n"
                   "-e,--enable enable the ZNX exchange flag\n"
                   "-d,--disable disable the ZNX exchange flag") +
             "\n",
         0},
        {"showisznxexchflag takes no options", {"showisznxexchflag", "-e"},
         tokens("showisznxexchflag") +
             plainLine("showisznxexchflag", "Usage: wqnat showisznxexchflag") + "\n",
         2},
    });
}

// Each of the four changing commands must be refused before anything is written. The arguments are
// valid ones, so the refusal can come only from the missing rights and not from the option checks.
TEST(WqnatBrokerAdmin, ConfigurationChangesNeedAnAdministrator)
{
    Wqnat tool;
    tool.make_broker_profile(BrokerProfile{});
    tool.as_nobody();
    // A first run lets the library complete the profile as it does for any user.
    run_rows(tool, {{"readable", {"showauthsequence"}, sequence("localhost"), 0}});
    // Taken after the first run on purpose: that run may itself complete the profile, and a copy
    // made earlier would then differ at the end without any refused command having written.
    const std::string before = tool.profile_conf(true);
    const std::string rootBefore = tool.profile_conf(false);
    // Only the command name varies; the number 7140 and the text are shared, and the rows expect
    // status 140 with them.
    auto refused = [](const std::string &command) {
        return failure(command, 7140, "Only administrators could run this command");
    };
    run_rows(tool, {
        {"addauthsequence", {"addauthsequence", "-a", "pam"}, refused("addauthsequence"), 140},
        {"deleteauthsequence", {"deleteauthsequence", "-d", "localhost"},
         refused("deleteauthsequence"), 140},
        {"setdomaindiscoveryinterval", {"setdomaindiscoveryinterval", "-i", "5"},
         refused("setdomaindiscoveryinterval"), 140},
        {"setisznxexchflag", {"setisznxexchflag", "-e"}, refused("setisznxexchflag"), 140},
    });
    // The message alone would not show that nothing was written, so both configuration texts are
    // compared with the copies taken before the refused commands.
    EXPECT_EQ(before, tool.profile_conf(true));
    EXPECT_EQ(rootBefore, tool.profile_conf(false));
}

// For the interval and the flag the tool replaces the library's error by its own number, as in
// 7166 with status 166. The sequence commands pass the library's code on instead: an exit status
// keeps the low eight bits, so 0x6042 arrives as 0x42, which is 66.
TEST(WqnatBrokerAdmin, ReportsTheLibrarysRefusalOfSettings)
{
    Wqnat tool(WQNAT_FAKE_HOME);
    run_rows(tool, {
        {"set the interval", {"setdomaindiscoveryinterval", "-i", "5"},
         failure("setdomaindiscoveryinterval", 7166, "Failed to set the domain discovery interval."),
         166},
        {"show the interval", {"showdomaindiscoveryinterval"},
         failure("showdomaindiscoveryinterval", 7165,
                 "Failed to get the domain discovery interval."),
         165},
        {"set the flag", {"setisznxexchflag", "-e"},
         failure("setisznxexchflag", 7145, "Failed to set the IsZNXExchangeInstalled flag."), 145},
        {"show the flag", {"showisznxexchflag"},
         failure("showisznxexchflag", 7144, "Failed to get the IsZNXExchangeInstalled flag."), 144},
        {"the library's own code of a sequence command", {"addauthsequence", "-a", "pam"},
         "Failed Authentication Sequence Command.\t\n", 0x6042 & 0xff,
         {{"QLNSAT_FAKE_ANSWER", "qlnsAtSetAuthSequence=0x6042"}}},
    });
}
