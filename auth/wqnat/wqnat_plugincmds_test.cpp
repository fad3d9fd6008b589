// The plug-in commands as users run them, through the harness, on the fixture's plug-ins (and a
// "pam2" listed first): writing one value, setting and showing expiry intervals, showing a
// plug-in's attributes and domains and the global intervals, the administrator checks; the
// handlers outside the command table called directly in a child.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>

#include "wqnat_pdr_test_support.h"
#include "wqnat_plugincmds.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

using pdr_test::errorLine;
using pdr_test::plainLine;
using pdr_test::report;
using pdr_test::simple;
using pdr_test::tokens;
using wqnat_test::Result;
using wqnat_test::Wqnat;

// One such line follows the domain count and one more follows each domain, so a report on n
// domains carries n + 1 of them: one after the localhost plug-in's count of 0, three for the two
// domains of "qx".
const std::string kStars = "*************************************\n";
// This refusal comes from the plug-in lookup and not from the command, so it is printed under the
// lookup's name and the command's own 7084 failure follows it. Rows that expect it therefore end
// with status 84; showdomains and showglobalplugininfo print 7140 under their own names and end
// with 140.
const std::string kGetPluginAdmin =
    simple("getPluginHandle", 7140, "Only administrators could run this command");

// GoogleTest builds a new fixture object for each test, so a value written by one test does not
// reach the next. Rows inside one test share the tool, and later rows see what earlier ones
// stored.
class WqnatPluginCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The added text starts in the middle of a section header: kPlugins has to end with a
        // header left open, which "pam2]" completes. The global intervals are hexadecimal, 0x64,
        // 0xc8, 0x12c and 0x190, and come back as 100, 200, 300 and 400; four different numbers
        // make a mix-up of two intervals visible.
        pdr_test::make_pdr_profile(
            tool, std::string(pdr_test::kPlugins) +
                      "pam2]\n\"PluginSharedLibFileName\"=\"/opt/QLNSat/lib/libpam2.so\"\n" +
                      pdr_test::expirySection("pam2", 5, 6, 7, 8) +
                      pdr_test::domainSection("pam2", "pam", "pam2host") +
                      "[Security\\Authentication\\Authentication Broker\\AtPlugins\\CA]\n"
                      "\"ExpiryInterval\"=dword:00000064\n\"UserExpiryInterval\"=dword:000000c8\n"
                      "\"ServiceExpiryInterval\"=dword:0000012c\n\"WebExpiryInterval\"=dword:00000190\n");
    }
    Wqnat tool;
};

// One row writes successfully and the others must fail at different stages: the type word, a
// missing option, an attribute name the section lacks, the plug-in lookup, an option left over.
// "Pam" is not found although "pam" exists, so the lookup respects case.
TEST_F(WqnatPluginCommands, UpdatePluginWritesOneValueOfThePluginsSection)
{
    const std::string usage = "Usage: wqnat updateplugin -p <plugin name> -a <attribute name> -v "
                              "<attribute value> -t {int|string}";
    // The lookup failure is expected twice, first as a bare line without a number and then as the
    // numbered error line.
    const std::string noHandle =
        "Failed To Get Plugin Handle.\n" +
        errorLine("updateplugin", 7084, "Failed To Get Plugin Handle.") + "\n";
    // Most statuses are the message number less 7000, as 7088 gives 88, but the bad type word and
    // the missing option both end with 1. The long name that works for -a is "--attribute"; with
    // "--attrib_name" the command still reports -a as missing.
    PDR_RUN_ROWS(tool, {
        {"float", {"updateplugin", "-p", "pam", "-a", "MaxUserNameLength", "-v", "1", "-t", "float"},
         simple("updateplugin", 7002, "Invalid Attribute Type.") + "\n", 1},
        {"the help text's name", {"updateplugin", "-p", "pam", "--attrib_name", "MaxUserNameLength",
                                  "-v", "32", "-t", "int"},
         errorLine("updateplugin", 7005, "Missing option -a\n") + plainLine("updateplugin", usage) +
             "\n",
         1},
        {"written", {"updateplugin", "-p", "pam", "-a", "MaxUserNameLength", "-v", "32", "-t", "int"},
         report("updateplugin", "Successfully updated the plugin.\t"), 0},
        {"a name the section does not know", {"updateplugin", "--pluginname", "pam", "--attribute",
                                              "MAX_USERNAME_LENGTH", "--value", "32", "--type",
                                              "int"},
         errorLine("updateplugin", 7088, "Failed To Set Plugin Attributes.") + "\n", 88},
        {"unknown plug-in", {"updateplugin", "-p", "Pam", "-a", "MaxUserNameLength", "-v", "1", "-t",
                             "int"},
         noHandle, 84},
        {"unprivileged", {"updateplugin", "-p", "pam", "-a", "MaxUserNameLength", "-v", "1", "-t",
                          "int"},
         kGetPluginAdmin + noHandle, 84, "", true},
        {"left over", {"updateplugin", "-p", "pam", "-a", "x", "-v", "1", "-t", "int", "-q"},
         tokens("updateplugin") + plainLine("updateplugin", usage) + "\n", 2},
    });
    // A separate run reads the value back, so the 32 must have reached the stored profile. The
    // rows after the successful one tried to write 1 to the same attribute or failed earlier, so
    // 32 also shows that they changed nothing.
    Result r = tool.run({"showplugininfo", "-p", "pam"});
    EXPECT_NE(std::string::npos, r.out.find("\nMax UserLength:\t32\n")) << r.out;
}

// The first two rows store values that the third reads back, so their order matters. The default
// of 3600 and the service interval of 1800 come from the fixture and must survive the two writes.
TEST_F(WqnatPluginCommands, SetsAndShowsExpiryIntervals)
{
    const std::string changed = report("setexpiryintervals", "Changed Expiry Policy For:\tpam\n");
    // Builds the command line for "pam" with the principal type and the expiry text as its two
    // variables; the expiry stays a string so that malformed numbers can be passed.
    auto set = [](const std::string &type, const std::string &expiry) {
        return std::vector<std::string>{"setexpiryintervals", "-p", "pam", "-t", type, "-e", expiry};
    };
    // The web interval is set with the word "webcredential"; plain "web" is refused with 7099.
    // "5x" fails the format check, while " -5" passes it and is refused as a value, with another
    // text under the same number 7058. The expected web line of this command has no colon after
    // its label, unlike the one showplugininfo prints.
    PDR_RUN_ROWS(tool, {
        {"user", set("user", "7201"), changed, 0},
        {"web", set("webcredential", "61"), changed, 0},
        {"shown", {"showexpiryintervals", "--pluginname", "pam"},
         report("showexpiryintervals", "Default Credential Expiry:\t3600\nUser Credential "
                                       "Expiry:\t7201\nService Credential Expiry:\t1800\nWeb "
                                       "Credential Expiry\t61\n"),
         0},
        {"web is no type", set("web", "5"),
         simple("setexpiryintervals", 7099,
                "Invalid Principal type, valid ones are <user | service | default>.") + "\n",
         99},
        {"letters", set("user", "5x"),
         simple("setexpiryintervals", 7058, "Invalid expiry period format, numeric input expected") +
             "\n",
         58},
        {"negative", set("user", " -5"),
         simple("setexpiryintervals", 7058, "Failed To Set Plugin Attributes.") + "\n", 58},
        {"unknown plug-in", {"setexpiryintervals", "-p", "zz", "-t", "user", "-e", "5"},
         simple("setexpiryintervals", 7084, "Failed To Get Plugin Handle.") + "\n", 84},
        {"unprivileged", {"showexpiryintervals", "-p", "pam"},
         kGetPluginAdmin + simple("showexpiryintervals", 7084, "Failed To Get Plugin Handle.") + "\n",
         84, "", true},
    });
}

// The same expected text serves the privileged and the unprivileged row, which is what proves that
// no administrator check stands in the way.
TEST_F(WqnatPluginCommands, ShowsAPluginsAttributesWithoutAdministratorCheck)
{
    // The intervals 1 to 4 are the fixture's values for localhost. The domain count is 0 here,
    // although showdomains reports the host's name for the same plug-in.
    const std::string localhost =
        report("showplugininfo",
               "Plugin name:\tlocalhost\nDefault Credential Expiry:\t1\nUser Credential Expiry:\t2\n"
               "Service Credential Expiry:\t3\nWeb Credential Expiry:\t4\nEnabled Flag:\t0\n"
               "Do Not Load:\t0\nMax UserLength:\t64\nIs case sensitive:\tyes\nFound Domain(s)\t0\n" +
                   kStars);
    PDR_RUN_ROWS(tool, {
        {"localhost", {"showplugininfo", "-p", "localhost"}, localhost, 0},
        {"unprivileged", {"showplugininfo", "-p", "localhost"}, localhost, 0, "", true},
        {"unknown", {"showplugininfo", "-p", "x"},
         "Unsupported Plugin : \tx\n" +
             simple("showplugininfo", 7084, "Failed To Get Plugin Handle.") + "\n",
         84},
    });
}

// Both "pam" and "pam2" begin with "pa". The profile lists "pam2" first, so its domain "pam2host"
// is the expected answer; listing "pam" first in the fixture would change it.
TEST_F(WqnatPluginCommands, ShowsTheDomainsOfTheFirstPluginBeginningWithTheName)
{
    // Finding no domain ends with status 255, which is how an exit value of -1 reads in the eight
    // bits a parent process gets. The last row asks for help without privileges and still gets the
    // refusal, so the administrator check comes before the help.
    PDR_RUN_ROWS(tool, {
        {"pa", {"showdomains", "-p", "pa"},
         report("showdomains", "Domain(s) Found :\t1\n" + kStars + "Domain Name:\tpam2host\n"
                                                                    "Domain Type:\tpam\n" +
                                   kStars),
         0},
        {"qx", {"showdomains", "--pluginname", "qx"},
         report("showdomains", "Domain(s) Found :\t2\n" + kStars +
                                   "Domain Name:\troot@rbtag\nDomain Type:\tqx\n" + kStars +
                                   "Domain Name:\tbroker@abtag\nDomain Type:\tqx\n" + kStars),
         0},
        {"none", {"showdomains", "-p", "zz"},
         errorLine("showdomains", 7093, "Domains Not Found For Specified Plugin") + "\n", 255},
        {"unprivileged", {"showdomains", "-h"},
         simple("showdomains", 7140, "Only administrators could run this command") + "\n", 140, "",
         true},
    });
}

// The local plug-in offers the host's qualified name as its one domain; it stands on the
// label's line.
TEST_F(WqnatPluginCommands, ShowsTheLocalHostsDomain)
{
    // Run outside the row table because the expected text depends on the machine the test runs on.
    wqnat_test::Result r = tool.run({"showdomains", "-p", "localhost"});
    if (r.skipped)
        GTEST_SKIP() << "no namespace";
    // The buffer starts zeroed and its last byte is withheld from gethostname, since a truncated
    // name may come back without a terminator.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // The tool is expected to print the name in lower case, so "Build7" is looked for as "build7".
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    std::string shortName = host;
    for (char &c : shortName)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string head = "\nshowdomains\n----------------------\n----------------------\n\nDomain(s) Found :\t";
    // This has to be an assertion that stops the test: the next comparison starts at head.size(),
    // and std::string::compare throws when that position lies beyond the end of the output.
    ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
    // Only as many characters as gethostname returned are compared, so a domain suffix after the
    // host name does not fail the test.
    EXPECT_EQ(r.out.compare(head.size(), shortName.size(), shortName), 0) << r.out;
    EXPECT_NE(r.out.find("\n----------------------\n\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0) << r.err;
}

// The four numbers are the decimal forms of the values set up for the CA section. The command
// takes no option besides help, so even -p is reported as left over, and without privileges help
// is refused too.
TEST_F(WqnatPluginCommands, ShowsTheGlobalIntervals)
{
    const std::string usage = "Usage: wqnat showglobalplugininfo";
    PDR_RUN_ROWS(tool, {
        {"shown", {"showglobalplugininfo"},
         report("showglobalplugininfo", "Default Credential Expiry:\t100\nUser Credential "
                                        "Expiry:\t200\nService Credential Expiry:\t300\nWeb "
                                        "Credential Expiry:\t400\n"),
         0},
        {"help", {"showglobalplugininfo", "-h"}, plainLine("showglobalplugininfo", usage) + "\n", 0},
        {"any option is left over", {"showglobalplugininfo", "-p", "pam"},
         tokens("showglobalplugininfo") + plainLine("showglobalplugininfo", usage) + "\n", 2},
        {"unprivileged help", {"showglobalplugininfo", "-h"},
         simple("showglobalplugininfo", 7140, "Only administrators could run this command") + "\n",
         140, "", true},
    });
}

// The handlers without a row, called as the tool would call them.
TEST_F(WqnatPluginCommands, TheUnlistedHandlersRunOnlyWhenCalledDirectly)
{
    // A null handler means the command word has no row in the table, so a user typing it cannot
    // reach the handler.
    for (const char *word :
         {"enableplugin", "disableplugin", "addplugin", "deleteplugin", "setglobalplugininfo"})
        EXPECT_EQ(nullptr, wqnatFindHandler(word)) << word;
    // The expected text ends with the handler's return value in brackets, because the call prints
    // it right after the handler's own output.
    struct Case {
        std::vector<std::string> args;
        WqnCommandHandler handler;
        std::string out;
    } cases[] = {
        {{"addplugin", "-f", "/opt/QLNSat/lib/libnew.so", "-p", "new", "-d", "pam:d1", "-t", "user",
          "-e"},
         fnaddplugin, "Failed To Add Plugin.\nThe CLI is not supported currently\n[-1]"},
        {{"deleteplugin", "-p", "pa"}, fndeleteplugin,
         "Failed To Remove Plugin.\nThe CLI is not supported currently\n[0]"},
        {{"setglobalplugininfo", "-p", "user", "-e", "5"}, fnsetglobalplugininfo,
         simple("setglobalplugininfo", 7088, "Failed To Set Plugin Attributes.") +
             "The CLI is not supported currently\n[7088]"},
        {{"setglobalplugininfo", "-p", "user", "-e", "5a"}, fnsetglobalplugininfo,
         simple("setglobalplugininfo", 7058, "Invalid expiry period format, numeric input expected") +
             "[7058]"},
        {{"enableplugin", "-p", "localhost"}, fnenableplugin,
         "\nenableplugin\n----------------------\n----------------------\n\nEnabled Plugin "
         "localhost\n\n----------------------\n[0]"},
        {{"disableplugin", "-p", "zz"}, fndisableplugin, "Plugin zz not found\n[0]"},
        {{"addplugin", "-p", "x"}, fnaddplugin,
         "Missing option -f\nUsage: wqnat addplugin -f <plugin lib fqfn> -p <plugin name> -d "
         "<name:type> -t <default,user,service> [-e]>\n[-1]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // The handler runs in a child on the tool's files, so what it prints can be captured whole
        // and what it leaves in the process does not reach the next case.
        pdr_test::ChildRun r = pdr_test::in_tool_child(tool, [&] {
            // The program name takes index 0, as in a real command line, so that the command word
            // stands at index 1.
            std::vector<std::string> args = {"wqnat"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            // The return value is printed instead of being used as the exit status, which could
            // not hold a number such as 7088.
            std::printf("[%d]", pdr_test::call_handler(c.handler, args));
        });
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(c.out, r.out);
    }
    // The change made by the enableplugin case must be in the stored profile after its child has
    // ended; the fixture starts with the flag at 0. The later disableplugin case names an unknown
    // plug-in and leaves this flag alone.
    EXPECT_NE(std::string::npos,
              tool.profile_conf().find("AtPlugins\\localhost]\n\"PluginSharedLibFileName\"=\"/opt/"
                                       "QLNSat/lib/liblocalhost.so\"\n\"IsEnabled\"=dword:00000001"))
        << tool.profile_conf();
}

}  // namespace
