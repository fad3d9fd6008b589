// The plug-in finders and printers over the fixture's plug-in records, called in a child with the
// library opened as the tool opens it; the printers' handling of what a record may lack; and the
// small shared routines of the repository commands.
#include <string>

#include <gtest/gtest.h>

#include "wqnat_pdr.h"
#include "wqnat_pdr_test_support.h"
#include "wqnat_plugin.h"
#include "wqnclicommon.h"

namespace {

using pdr_test::errorLine;
using pdr_test::in_tool_child;
using wqnat_test::captured_stdout;
using wqnat_test::Wqnat;

// The asterisk line printDomains puts before each domain record and once more at the end, so two
// domains give three such lines and a record without domains gives just one.
const std::string kStars = "*************************************\n";

// Expected text of printPluginAttribs up to the domain count. The intervals go in the order
// default, user, service, web; the last three lines are the same for the records compared here.
// Web Credential Expiry carries a colon here but none in printExpiryInfo's output, so that text is
// spelled out in the tests instead of being built with this helper.
std::string attributes(const std::string &name, const std::string (&intervals)[4],
                       const std::string &enabled)
{
    return "Plugin name:\t" + name + "\nDefault Credential Expiry:\t" + intervals[0] +
           "\nUser Credential Expiry:\t" + intervals[1] + "\nService Credential Expiry:\t" +
           intervals[2] + "\nWeb Credential Expiry:\t" + intervals[3] + "\nEnabled Flag:\t" +
           enabled + "\nDo Not Load:\t0\nMax UserLength:\t64\nIs case sensitive:\tyes\n";
}

// One domain record with its leading asterisk line; the closing line is not included, so an
// expectation has to append kStars after the last domain.
std::string domain(const std::string &name, const std::string &type)
{
    return kStars + "Domain Name:\t" + name + "\nDomain Type:\t" + type + "\n";
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own tool and
// a profile made by SetUp.
class WqnatPlugins : public ::testing::Test {
protected:
    void SetUp() override { pdr_test::make_pdr_profile(tool); }
    Wqnat tool;
};

TEST_F(WqnatPlugins, FindsAPluginByItsExactName)
{
    // The results are printed in brackets instead of being asserted, since the calls run in a
    // child; the parent then compares the whole run as one string, which also pins the order of
    // messages and results.
    pdr_test::ChildRun r = in_tool_child(tool, [] {
        qlnsat_plugininfo_t **handle = nullptr;
        // The names are compared with case: "QX" does not find "qx", so the result is -1, and the
        // next line shows that the handle was left null.
        std::printf("[%d]", getPluginHandle("QX", &handle, 1, nullptr));
        std::printf("[%d]", handle == nullptr);
        qlnsat_plugin_attribs_t *attribs = nullptr;
        std::printf("[%d]", getPluginHandle("pam", &handle, 1, &attribs));
        std::printf("[%s]\n", attribs->plugin_name);
        printExpiryInfo(*attribs);
        printDomains(*attribs);
        // The attribute record and the handle are separate allocations, each with its own release;
        // handle must be released before the next search overwrites it.
        qlnsAtFree(attribs);
        releasePluginHandle(handle);
        // With match zero the name is compared with the library path, and a null attribs asks for
        // the handle alone.
        std::printf("[%d]", getPluginHandle("/opt/QLNSat/lib/libqx.so", &handle, 0, nullptr));
        releasePluginHandle(handle);

        qlnsat_plugininfo_t **list = nullptr;
        int count = 0, index = -1;
        qlnsat_plugin_attribs_ex_t *ex = nullptr;
        // The finder prints its message before its result reaches printf, so the "Unsupported
        // Plugin" line comes ahead of [7162] in the expected text.
        std::printf("[%d]", getPluginHandleEx("Pam", &list, &count, &index, 1, &ex));
        std::printf("[%d]", list == nullptr);
        std::printf("[%d]", getPluginHandleEx("localhost", &list, &count, &index, 1, &ex));
        // Prints "3 0": the whole list of three plug-ins is handed out, and localhost is its first
        // entry.
        std::printf("[%d %d]\n", count, index);
        printPluginAttribs(*ex);
        qlnsAtFree(ex);
        // The list goes back with the count it came with, before the same variables take the
        // result of the next search.
        qlnsAtFreePluginInfos(&list, count);
        std::printf("[%d]\n", getPluginHandleEx("qx", &list, &count, &index, 1, &ex));
        printPluginAttribs(*ex);
        qlnsAtFree(ex);
        qlnsAtFreePluginInfos(&list, count);
    });
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    ASSERT_EQ(0, r.status) << r.out;
    const std::string qx[4] = {"10", "20", "30", "40"}, localhost[4] = {"1", "2", "3", "4"};
    // The text follows the calls in order: [-1][1] for "QX", then pam with its intervals and
    // domain, [0] for the path search, the refusal of "Pam", and finally localhost without domains
    // and qx with two.
    EXPECT_EQ("[-1][1][0][pam]\nDefault Credential Expiry:\t3600\nUser Credential Expiry:\t7200\n"
              "Service Credential Expiry:\t1800\nWeb Credential Expiry\t900\n" +
                  domain("unixhost", "pam") + kStars + "[0]Unsupported Plugin : \tPam\n" +
                  "[7162][1][0][3 0]\n" + attributes("localhost", localhost, "0") +
                  "Found Domain(s)\t0\n" + kStars + "[0]\n" + attributes("qx", qx, "0") +
                  "Found Domain(s)\t2\n" + domain("root@rbtag", "qx") +
                  domain("broker@abtag", "qx") + kStars,
              r.out);
}

TEST_F(WqnatPlugins, OnlyTheHandleFinderAsksForAnAdministrator)
{
    // With the last argument true the child fails the administrator check: getPluginHandle answers
    // 7140, while getPluginHandleEx with the same name still answers 0.
    pdr_test::ChildRun r = in_tool_child(
        tool,
        [] {
            qlnsat_plugininfo_t **handle = nullptr;
            std::printf("[%d]", getPluginHandle("pam", &handle, 1, nullptr));
            qlnsat_plugininfo_t **list = nullptr;
            int count = 0, index = -1;
            qlnsat_plugin_attribs_ex_t *ex = nullptr;
            std::printf("[%d]", getPluginHandleEx("pam", &list, &count, &index, 1, &ex));
            qlnsAtFree(ex);
            qlnsAtFreePluginInfos(&list, count);
            // A null count is answered with 7084 and its message, as if no plug-in list could be
            // had.
            std::printf("[%d]", getPluginHandleEx("pam", &list, nullptr, &index, 1, &ex));
        },
        true);
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(errorLine("getPluginHandle", 7140, "Only administrators could run this command") +
                  "\n[7140][0]" +
                  errorLine("getPluginHandleEx", 7084, "Error Getting All Installed Plugins.") +
                  "\n[7084]",
              r.out);
}

TEST(WqnatPluginPrinters, ShowWhatTheRecordLacksAsZeroOrNothing)
{
    // In a zeroed record the interval pointers are null and print as 0, and the absent domain list
    // leaves only the closing asterisk line.
    qlnsat_plugin_attribs_t record{};
    EXPECT_EQ("Default Credential Expiry:\t0\nUser Credential Expiry:\t0\n"
              "Service Credential Expiry:\t0\nWeb Credential Expiry\t0\n",
              captured_stdout([&] { printExpiryInfo(record); }));
    EXPECT_EQ(kStars, captured_stdout([&] { printDomains(record); }));
    // Only MAX_USERNAME_LENGTH has a label among these three; the expected text shows that the
    // other two names are passed over without a line.
    qlnsat_plugin_attrib_t named[] = {
        {const_cast<char *>("AB_AUTH_SOURCE"), const_cast<char *>("/x/ab.conf"), 0},
        {const_cast<char *>("MAX_USERNAME_LENGTH"), const_cast<char *>("32"), 1},
        {const_cast<char *>("LOCAL_AUTH_SOURCE"), const_cast<char *>("/x/l.conf"), 0},
    };
    qlnsat_plugin_attribs_ex_t ex{};
    ex.plugin_name = const_cast<char *>("qx");
    ex.attribs = named;
    ex.num_attribs = 3;
    EXPECT_EQ("Plugin name:\tqx\nMax UserLength:\t32\nFound Domain(s)\t0\n" + kStars,
              captured_stdout([&] { printPluginAttribs(ex); }));
}

TEST(WqnatPdrRoutines, TestsNumericTextsAndNamesPrincipalTypes)
{
    // An empty text and one of blanks alone count as numeric, and blanks may also stand between
    // digits; signs, letters and a decimal point do not pass.
    for (const char *ok : {"", "  ", "007", "12 34", "\t5\n"})
        EXPECT_EQ(0, check_if_numeric(ok)) << ok;
    for (const char *bad : {"12a", "-1", "+1", "1.5"})
        EXPECT_EQ(-1, check_if_numeric(bad)) << bad;
    // Values outside 1 and 2, negative ones included, become "Unknown" with status 0. The name
    // starts as "x" to show that it is overwritten in each case.
    const std::pair<int, const char *> types[] = {
        {0, "Unknown"}, {1, "User"}, {2, "Service"}, {3, "Unknown"}, {-1, "Unknown"}};
    for (const auto &t : types) {
        pd_prpl_attribs_t a{};
        a.prpl_type = t.first;
        std::string name = "x";
        EXPECT_EQ(0, getPrplTypeString(a, name));
        EXPECT_EQ(t.second, name) << t.first;
    }
}

TEST(WqnatPdrRoutines, MatchesTypeKeywordsByTheirLeadingParts)
{
    // Any leading part down to one letter selects its keyword, so "clu" and "c" both give 2, and a
    // match prints nothing.
    const std::pair<const char *, int> rows[] = {
        {"root", 0}, {"r", 0}, {"ab", 1}, {"a", 1}, {"c", 2}, {"clu", 2}, {"cluster", 2},
        {"l", 3}, {"local", 3}};
    for (const auto &row : rows) {
        std::string out = captured_stdout([&] { EXPECT_EQ(row.second, assignAndValidateType(row.first)); });
        EXPECT_EQ("", out) << row.first;
    }
    // Text longer than the keyword fails although it begins with it, as "roots" does, and so does
    // a different case, as in "AB".
    for (const char *bad : {"AB", "abc", "roots", "x", "locals"}) {
        std::string out = captured_stdout([&] { EXPECT_EQ(-1, assignAndValidateType(bad)); });
        EXPECT_EQ("\n" + errorLine("assignAndValidateType", 7048, "Invalid Value for PDR type") +
                      "\n" +
                      errorLine("assignAndValidateType", 7049,
                                "Valid Values are root|ab|cluster|local") +
                      "\n",
                  out)
            << bad;
    }
    // Five characters is the lower limit: "abcde" passes without output and "abcd" fails, so
    // exactly one message is expected.
    std::string out = captured_stdout([] {
        EXPECT_EQ(0, checkPassStrength("abcde"));
        EXPECT_EQ(-1, checkPassStrength("abcd"));
    });
    EXPECT_EQ(errorLine("checkPassStrength", 7076,
                        "Password is too short, should be atleast 5 characters.") +
                  "\n",
              out);
}

}  // namespace
