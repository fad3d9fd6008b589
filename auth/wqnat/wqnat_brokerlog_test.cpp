// The log settings commands of wqnat as users run them, through the harness: what the real
// library stores in the profile's logging and broker sections, the rejected values that store
// nothing, the catalog texts of the two invalid-level lines, and the refusals.
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wqnat_test_support.h"

namespace {

using wqnat_test::BrokerProfile;
using wqnat_test::Result;
using wqnat_test::Wqnat;

// The value lines of one section of a configuration text, in file order.
std::vector<std::string> section(const std::string &conf, const std::string &name)
{
    // An absent section and one without values both give an empty list, so an expected {} does not
    // tell them apart.
    std::vector<std::string> lines;
    std::istringstream in(conf);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            // Every header line decides anew, so the next section's header ends the collection.
            // The whole line must match; a section whose name merely starts the same is not taken.
            inside = line == "[" + name + "]";
            continue;
        }
        if (inside && !line.empty())
            lines.push_back(line);
    }
    return lines;
}

const char *kLogging = "Security\\Authentication\\Logging";
const char *kBroker = "Security\\Authentication\\Authentication Broker";

// The one line of value name in the section, or "" when it is absent.
std::string value(const std::string &conf, const std::string &sectionName, const std::string &name)
{
    // The closing quote and the equals sign belong to the prefix, so asking for MaxLogFile would
    // not match MaxLogFiles. The whole line is returned, and callers compare it with its name and
    // type.
    for (const std::string &l : section(conf, sectionName))
        if (l.rfind("\"" + name + "\"=", 0) == 0)
            return l;
    return "";
}

std::string report(const std::string &title, const std::string &body)
{
    // Title and two rules come from the header, the last rule from the footer, with the outcome in
    // between. The final line end is also expected from runs whose handler writes nothing to the
    // standard output, where out is just "\n".
    return "\n" + title + "\n----------------------\n----------------------\n\n" + body +
           "\n----------------------\n\n";
}

std::string errorLine(const std::string &header, int number, const std::string &text)
{
    // For example, header SetLogLevel and number 7174 give "wqnat SetLogLevel ERROR Q-18-7174 "
    // and the text, between two line ends. Callers append the line ends that follow.
    return "\nwqnat " + header + " ERROR Q-18-" + std::to_string(number) + " " + text + "\n";
}

// The usages are written out here instead of being read from the CommandSynopsis constants, so a
// changed synopsis shows up as a failure.
const std::string kLevelUsage = "Usage: wqnat setloglevel -l <0-4> [-f <Log File Name>]\n";
const std::string kFilesUsage = "Usage: wqnat setmaxlogfiles -n <Number of files(int)>\n";
const std::string kSizeUsage = "Usage: wqnat setmaxlogfilesize -s <file size in bytes>\n";
const std::string kBrokerLogUsage = "Usage: wqnat setbrokerlog -l <0-4>\n";
const std::string kInvalidLevel = "Invalid log level, valid values are 0|1|2|3|4";
const std::string kTokens = "Unrecognized tokens found.\n";

struct Row {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    // The exit status as the harness reports it, not the handler's result: 7002 and 0x6002 both
    // appear as 2, and -1 as 255.
    int status;
    // The logging section afterwards (the lines in file order).
    std::vector<std::string> logging;
};

void run_rows(Wqnat &tool, const std::vector<Row> &rows)
{
    // The expectations do not stop the loop, so after a failed row the later ones still run, on
    // whatever settings it left.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Result r = tool.run(row.args);
        // GTEST_SKIP returns from this helper only, not from the calling test. Code placed after a
        // run_rows call would therefore still run.
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(row.out, r.out);
        EXPECT_EQ(row.err, r.err);
        EXPECT_EQ(row.status, r.status);
        // The whole section is compared after every run, so a setting that was stored by mistake,
        // lost or moved fails the row even when the output is right.
        EXPECT_EQ(row.logging, section(tool.profile_conf(), kLogging));
    }
}

}  // namespace

// Each row starts from the settings the rows before it left.
TEST(WqnatLogSettings, StoresWhatIsValidAndNothingElse)
{
    Wqnat tool;
    tool.make_broker_profile();
    // Levels are stored as eight hexadecimal digits, while the two rotation settings below are
    // stored as quoted decimal text.
    const std::string level3 = "\"LogLevel\"=dword:00000003";
    const std::string level1 = "\"LogLevel\"=dword:00000001";
    const std::string file = tool.dir().file("at.log");
    const std::string fileLine = "\"LogFileName\"=\"" + file + "\"";
    const std::string files7 = "\"MaxLogFiles\"=\"7\"";
    const std::string size2048 = "\"MaxLogFileSize\"=\"2048\"";
    // The directory "missing" is not created, so the log file cannot be opened.
    const std::string missing = tool.dir().file("missing") + "/at.log";
    // The failing file comes first, while the section is still empty: its {} shows that level 3
    // was dropped together with the file. The rejected levels 5 and 12 later run against a stored
    // level 1, which must survive them. "10a" would show as 10 if only its leading digits were
    // read.
    run_rows(tool, {
        {"a file that cannot be opened stores neither the file nor the level",
         {"setloglevel", "-l", "3", "-f", missing}, report("Setloglevel", "Setloglevel Failed\t"), "",
         22, {}},
        {"a level and a file, the long forms", {"setloglevel", "--loglevel", "3", "--filename", file},
         report("Setloglevel", "Setloglevel Succeeded\t"), "", 0, {level3, fileLine}},
        {"a level alone leaves the file", {"setloglevel", "-l", "1"},
         report("Setloglevel", "Setloglevel Succeeded\t"), "", 0, {level1, fileLine}},
        {"a level above 4", {"setloglevel", "-l", "5"},
         errorLine("SetLogLevel", 7174, kInvalidLevel) + "\n\n", kLevelUsage, 2, {level1, fileLine}},
        {"two digits", {"setloglevel", "-l", "12"},
         errorLine("SetLogLevel", 7174, kInvalidLevel) + "\n\n", kLevelUsage, 2, {level1, fileLine}},
        {"no level", {"setloglevel", "-f", file}, "\n", kLevelUsage, 255, {level1, fileLine}},
        {"a stray option", {"setloglevel", "-l", "3", "-z", "1"}, "\n", kTokens + kLevelUsage, 2,
         {level1, fileLine}},
        {"a count", {"setmaxlogfiles", "-n", "7"}, "setmaxlogfiles succeeded! \t\n", "", 0,
         {level1, fileLine, files7}},
        {"a count that is no number", {"setmaxlogfiles", "-n", "10a"},
         errorLine("setmaxlogfiles", 7174, "Invalid log number of files, valid is an int") + "\n\n",
         kFilesUsage, 2, {level1, fileLine, files7}},
        {"a count without value", {"setmaxlogfiles", "-n"}, "\n", kFilesUsage, 255,
         {level1, fileLine, files7}},
        {"a size", {"setmaxlogfilesize", "--size", "2048"}, "setmaxlogfilesize succeeded! \t\n",
         "", 0, {level1, fileLine, files7, size2048}},
        {"a size that is no number", {"setmaxlogfilesize", "-s", "abc"},
         errorLine("setmaxlogfilesize", 7174, "Invalid log file size, valid is an int") + "\n\n",
         kSizeUsage, 2, {level1, fileLine, files7, size2048}},
        {"a size with a stray option", {"setmaxlogfilesize", "-s", "1", "-z", "1"}, "\n",
         kTokens + kSizeUsage, 2, {level1, fileLine, files7, size2048}},
    });
}

// A log file named where another user left a link is refused: the link's target, a file of the
// superuser's, keeps its content and its permissions, and the name is not stored.
TEST(WqnatLogSettings, ALogFileIsNeverOpenedThroughALink)
{
    Wqnat tool;
    const wqnat_test::PlantedLink planted = wqnat_test::plant_link(tool.dir().file("links"));
    // The handler treats an empty file name as no file at all, so without a link the command would
    // not exercise the link.
    ASSERT_NE("", planted.link) << "the unprivileged user could not plant the link";
    Result r = tool.run({"setloglevel", "-l", "4", "-f", planted.link});
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ(report("Setloglevel", "Setloglevel Failed\t"), r.out);
    // Any failure code will do here; the test depends on the refusal, not on its number.
    EXPECT_NE(0, r.status);
    // Opening the target for writing could truncate it or append to it, and either would change
    // this content.
    EXPECT_EQ(planted.kept, at_test::slurp(planted.victim));
    struct stat st {};
    ASSERT_EQ(0, stat(planted.victim.c_str(), &st));
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
    // that st_mode also holds.
    EXPECT_EQ(0644u, st.st_mode & 07777);
    const std::vector<std::string> logging = section(tool.profile_conf(), kLogging);
    // Only the file name is looked for, so the loop also passes when the section is empty; whether
    // a level was stored is not checked.
    for (const std::string &line : logging)
        EXPECT_EQ(std::string::npos, line.find("LogFileName")) << line;
}

TEST(WqnatLogSettings, TheTwoInvalidLevelLinesHaveTheirOwnCatalogTexts)
{
    Wqnat tool;
    const std::string cat = tool.dir().file("cat");
    std::filesystem::create_directories(cat + "/C");
    // The temporary stream is destroyed at the end of this statement, which closes the file and
    // puts its text in place before the tool runs.
    std::ofstream(cat + "/C/atclimsg.txt")
        << "0x40000167=not one digit\n0x4000012d=above four\n0x40000166=stored\n";
    tool.set("KQR_CATALOG_DIR", cat);
    // "5" is one digit but above 4 and takes 0x4000012d; "12" and "x" are not a single digit and
    // take 0x40000167. A catalog text is followed by one line end less than the built-in text in
    // the other tests. The first three rows store nothing, so the last one finds only its own
    // level.
    run_rows(tool, {
        {"above four", {"setloglevel", "-l", "5"}, errorLine("SetLogLevel", 7174, "above four") + "\n",
         kLevelUsage, 2, {}},
        {"two digits", {"setloglevel", "-l", "12"},
         errorLine("SetLogLevel", 7174, "not one digit") + "\n", kLevelUsage, 2, {}},
        {"a letter", {"setloglevel", "-l", "x"},
         errorLine("SetLogLevel", 7174, "not one digit") + "\n", kLevelUsage, 2, {}},
        {"the success text", {"setloglevel", "-l", "1"}, report("Setloglevel", "stored\t"), "", 0,
         {"\"LogLevel\"=dword:00000001"}},
    });
}

TEST(WqnatLogSettings, BrokerLogLevelIsStoredAsItsMask)
{
    Wqnat tool;
    tool.make_broker_profile();
    const std::string done = report("SetBrokerLogLevel", "SetBrokerLog Succeeded.\t");
    // Level n is expected as bit n-1: 4 gives 8, 3 gives 4, 1 gives 1, and 0 clears the mask. The
    // refused commands follow level 0, so a stored value from them would show: "-l 2" with a stray
    // option would leave 2. A missing level gives the invalid-level line and status 2, not the 255
    // of setloglevel.
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
        // The whole line expected in the broker section after the run, including what an earlier
        // case left there.
        std::string debugLevel;
    } cases[] = {
        {{"setbrokerlog", "-l", "4"}, done, "", 0, "\"DebugLevel\"=dword:00000008"},
        {{"setbrokerlog", "-l", "1"}, done, "", 0, "\"DebugLevel\"=dword:00000001"},
        {{"setbrokerlog", "--loglevel", "3"}, done, "", 0, "\"DebugLevel\"=dword:00000004"},
        {{"setbrokerlog", "-l", "0"}, done, "", 0, "\"DebugLevel\"=dword:00000000"},
        {{"setbrokerlog", "-l", "5"}, errorLine("SetBrokerLog", 7174, kInvalidLevel) + "\n\n",
         kBrokerLogUsage, 2, "\"DebugLevel\"=dword:00000000"},
        {{"setbrokerlog"}, errorLine("SetBrokerLog", 7174, kInvalidLevel) + "\n\n", kBrokerLogUsage,
         2, "\"DebugLevel\"=dword:00000000"},
        {{"setbrokerlog", "-l", "2", "-z", "1"}, "\n", kTokens + kBrokerLogUsage, 2,
         "\"DebugLevel\"=dword:00000000"},
    };
    for (const Case &c : cases) {
        // The last argument labels the case; for the command without options that is the command
        // name itself.
        SCOPED_TRACE(c.args.back());
        Result r = tool.run(c.args);
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.debugLevel, value(tool.profile_conf(), kBroker, "DebugLevel"));
    }
}

TEST(WqnatLogSettings, BrokerLogLevelIsRefusedOffABrokerAndToOtherUsers)
{
    Wqnat tool;
    BrokerProfile none;
    // Level 2 is valid and the user may run the command, so the refusal can only come from the
    // library call, and it is printed inside the usual report frame.
    none.broker_section = false;
    tool.make_broker_profile(none);
    Result r = tool.run({"setbrokerlog", "-l", "2"});
    if (r.skipped)
        GTEST_SKIP() << "cannot make a private mount namespace";
    EXPECT_EQ(report("SetBrokerLogLevel", "SetBrokerLog Failed : Not a Broker Configuration\t"),
              r.out);
    // 73 is 0x49, the low byte of the library's 0x6049, which the handler passes on unchanged.
    EXPECT_EQ(73, r.status);

    // The broker section is back before the user changes, so this time only the administrator
    // check can refuse.
    tool.make_broker_profile();
    tool.as_nobody();
    r = tool.run({"setbrokerlog", "-l", "2"});
    EXPECT_EQ(errorLine("setbrokerlog", 7140, "Only administrators could run this command") + "\n\n",
              r.out);
    // This refusal prints no usage, unlike a rejected level.
    EXPECT_EQ("", r.err);
    EXPECT_EQ(140, r.status);
    // Level 2 would have been stored as 00000002, so 00000000 in both readings of the profile
    // shows that the refused command wrote nothing.
    EXPECT_EQ("\"DebugLevel\"=dword:00000000", value(tool.profile_conf(true), kBroker, "DebugLevel"));
    EXPECT_EQ("\"DebugLevel\"=dword:00000000", value(tool.profile_conf(), kBroker, "DebugLevel"));
}

TEST(WqnatLogSettings, HelpShowsTheParameters)
{
    Wqnat tool;
    // Each command is run with help alone and without its mandatory option, which works only while
    // help is answered before options are taken. The three line ends closing each text are the
    // last parameter line's own, the one printed after the long usage, and the one that ends the
    // run.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"setloglevel", "-h"},
         "Usage: wqnat setloglevel -l <0-4> [-f <Log File Name>]\nParameters\n-l,--loglevel\n"
         "-f,--filename File Name\n\n\n"},
        {{"setmaxlogfiles", "--help"},
         "Usage: wqnat setmaxlogfiles -n <Number of files(int)>\nParameters\n"
         "-n,--numfiles Number of files\n\n\n"},
        {{"setmaxlogfilesize", "-h"},
         "Usage: wqnat setmaxlogfilesize -s <file size in bytes>\nParameters\n"
         "-s,--size File size in bytes\n\n\n"},
        {{"setbrokerlog", "-h"}, "Usage: wqnat setbrokerlog -l <0-4>\nParameters\n-l,--loglevel\n\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Result r = tool.run(c.args);
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(0, r.status);
    }
}
