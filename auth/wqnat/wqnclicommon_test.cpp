// The option map, the consume operations, the handler sequence, the printers and the exit
// status rule, in the test process (standard output captured around each call).
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wqnatmain.h"
#include "wqnat_test_support.h"
#include "wqnclicommon.h"

namespace {


// Fills the option map from the options after "wqnat cmd"; populateCommandMap's result.
int load(const std::vector<std::string> &options, std::string *printed = nullptr)
{
    // The map is process-wide, so options an earlier case left unconsumed would still be in it and
    // could be found, or count as duplicates, in this one.
    commandMap.clear();
    std::vector<const char *> argv{"wqnat", "cmd"};
    for (const std::string &o : options)
        argv.push_back(o.c_str());
    // The closing null is an element of the vector but not of the count, hence size() - 1 below:
    // the options {"-p", "a"} give five elements and an argc of 4.
    argv.push_back(nullptr);
    int rc = 0;
    std::string out = wqnat_test::captured_stdout([&] { rc = populateCommandMap(static_cast<int>(argv.size() - 1), argv.data()); });
    if (printed != nullptr)
        *printed = out;
    return rc;
}

// A handler as every command writes it: mandatory "--domain"/"-d", optional "--broker"/"-b",
// the flag "-g"/"--group".
int sampleHandler(int, const char **)
{
    std::string usage = create_usage_string("sample -d DomainType:DomainName [-b broker] [-g]");
    // Help comes first, so it is answered even when the mandatory option is missing. The other
    // options then stay in the map unchecked: {"-h", "v", "-q", "z"} ends with 0.
    if (checkForHelp() == 1) {
        PrintUMIString(7001, "sample", usage, 3);
        return 0;
    }
    try {
        std::string domain, broker;
        int32_t group = -1;
        // Result 1 means the long form is absent. Only then is "-d" looked up, by the call that
        // throws when the option is missing, which is why the error text names "-d" and not
        // "--domain".
        if (consumeOptionalCommandOption("--domain", domain) == 1)
            consumeCommandOption("-d", domain);
        // Both lookups are optional, so broker may stay empty. When both forms are given the long
        // one is taken and "-b" stays in the map, where allCommandsConsumed finds it.
        if (consumeOptionalCommandOption("--broker", broker) == 1)
            consumeOptionalCommandOption("-b", broker);
        // Here the short form is tried first. Result -1 means absent; group ends as 0 when a form
        // was given and as -1 otherwise.
        if (consumeBoolCommandOption("-g", group) == -1)
            consumeBoolCommandOption("--group", group);
    } catch (const WqnCliException &e) {
        // The exception text already ends in a newline and the printer adds another, hence the two
        // newlines before the usage text in the expected output.
        PrintUMIString(7005, "sample", e.getMessage(), 1);
        PrintUMIString(7001, "sample", usage, 3);
        return 7001;
    }
    // Has to follow the consume calls: whatever they did not remove counts as unrecognized.
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, "sample", "Unrecognized tokens found.", 1);
        PrintUMIString(7001, "sample", usage, 3);
        return 7002;
    }
    return 0;
}

// Written out instead of built with create_usage_string, so that a change in that function's
// result shows up as a difference.
const std::string kSampleUsage =
    "\nwqnat sample Usage: wqnat sample -d DomainType:DomainName [-b broker] [-g]\n";

}  // namespace

// A token takes the next one as its value only when that one does not begin with a dash. Whole
// maps are compared, so an unexpected extra entry fails a row as well.
TEST(WqnatOptionMap, BuildsEntriesFromTheTokensAfterTheCommand)
{
    struct Row {
        const char *name;
        std::vector<std::string> options;
        std::map<std::string, std::string> map;
    } rows[] = {
        {"nothing after the command", {}, {}},
        {"option with value", {"-p", "a"}, {{"-p", "a"}}},
        {"value beginning with a dash is an option", {"-p", "-x"}, {{"-p", ""}, {"-x", ""}}},
        {"long and short forms are two keys", {"-b", "h", "--broker", "k"}, {{"-b", "h"}, {"--broker", "k"}}},
        {"flag twice is one entry", {"-g", "-g"}, {{"-g", ""}}},
        {"repeat without value overwrites", {"-p", "a", "-p"}, {{"-p", ""}}},
        {"keys are case-sensitive", {"-p", "a", "-P", "b"}, {{"-p", "a"}, {"-P", "b"}}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string out;
        EXPECT_EQ(0, load(row.options, &out));
        EXPECT_EQ("", out);
        EXPECT_EQ(row.map, commandMap);
    }
}

// In {"-p", "a", "b"} the option has already taken "a", so "b" belongs to nothing. A repeated
// option is refused only when the repeat brings a value; {"-p", "a", "-p"} is accepted above.
TEST(WqnatOptionMap, RefusesAStrayWordAndADuplicateWithValue)
{
    std::string out;
    EXPECT_EQ(-1, load({"x"}, &out));
    EXPECT_EQ("\nwqnat populateCommandMap ERROR Q-18-7002 Unrecognized tokens found.\n\nx\n", out);
    EXPECT_EQ(-1, load({"-p", "a", "b"}, &out));
    EXPECT_EQ("\nwqnat populateCommandMap ERROR Q-18-7002 Unrecognized tokens found.\n\nb\n", out);
    EXPECT_EQ(-1, load({"-p", "a", "-p", "b"}, &out));
    EXPECT_EQ("\nwqnat populateCommandMap ERROR Q-18-7123 Duplicate tokens found\n\n-p\n", out);
}

TEST(WqnatOptionMap, ConsumeOperationsAnswerAndThrowAsSpecified)
{
    // Start values that no consume call stores here, so an argument left alone can be told from
    // one that was written.
    std::string v = "untouched";
    int32_t flag = 5;

    load({});
    EXPECT_EQ(1, consumeOptionalCommandOption("-p", v));
    EXPECT_EQ("untouched", v);
    EXPECT_EQ(2, consumeOptCmdOptValue("-p", v));
    EXPECT_EQ("untouched", v);
    // Unlike the string forms, the flag form writes its argument when the option is absent too: 5
    // becomes -1.
    EXPECT_EQ(-1, consumeBoolCommandOption("-g", flag));
    EXPECT_EQ(-1, flag);
    try {
        consumeCommandOption("-d", v);
        ADD_FAILURE() << "no exception";
    } catch (const WqnCliException &e) {
        EXPECT_EQ("Missing option -d\n", e.getMessage());
    }

    // Gives six entries: "-p", "-x", "-o" and "-g" without a value, "-v" with "1" and "--x" with
    // "y". Each is consumed once below, so the last check can expect an empty map.
    load({"-p", "-x", "-o", "-v", "1", "-g", "--x", "y"});
    try {
        consumeCommandOption("-p", v);
        ADD_FAILURE() << "no exception";
    } catch (const WqnCliException &e) {
        EXPECT_EQ("Value not specified for option -p\n", e.getMessage());
    }
    EXPECT_EQ(0u, commandMap.count("-p")) << "the entry is removed before the throw";
    try {
        // Optional means the option may be absent, not that its value may be: present without one,
        // it throws like a mandatory option.
        consumeOptionalCommandOption("-x", v);
        ADD_FAILURE() << "no exception";
    } catch (const WqnCliException &e) {
        EXPECT_EQ("Value not specified for option -x\n", e.getMessage());
    }
    // Result 1 differs between the two calls: here the option is present without a value and v is
    // emptied, while consumeOptionalCommandOption returns 1 for an absent option and leaves v
    // alone.
    EXPECT_EQ(1, consumeOptCmdOptValue("-o", v));
    EXPECT_EQ("", v);
    EXPECT_EQ(0, consumeOptCmdOptValue("-v", v));
    EXPECT_EQ("1", v);
    EXPECT_EQ(0, consumeBoolCommandOption("-g", flag));
    EXPECT_EQ(0, flag);
    flag = 5;
    try {
        consumeBoolCommandOption("--x", flag);
        ADD_FAILURE() << "no exception";
    } catch (const WqnCliException &e) {
        EXPECT_EQ("Option --x does not expect a value\n", e.getMessage());
    }
    // The flag was set back to 5 before the call, so 0 shows that it is written before the
    // exception leaves.
    EXPECT_EQ(0, flag);
    EXPECT_EQ(0, allCommandsConsumed());
}

// "-h" is looked up first, and "--help" only when "-h" is absent. A value after either form is
// tolerated, unlike with an ordinary flag.
TEST(WqnatOptionMap, HelpIsAskedForWithOrWithoutAValue)
{
    load({"-h", "v"});
    EXPECT_EQ(1, checkForHelp());
    load({"-h", "--help"});
    EXPECT_EQ(1, checkForHelp());
    EXPECT_EQ(1, allCommandsConsumed()) << "--help stays when -h was given";
    load({"--help", "v"});
    EXPECT_EQ(1, checkForHelp());
    load({"-p", "a"});
    EXPECT_EQ(0, checkForHelp());
}

TEST(WqnatOptionMap, HandlerSequenceReportsEachOptionError)
{
    struct Row {
        const char *name;
        std::vector<std::string> options;
        int result;
        std::string out;
    } rows[] = {
        {"all given", {"-d", "unixpwd:x", "-b", "h", "-g"}, 0, ""},
        {"help with a value", {"-h", "v", "-q", "z"}, 0, kSampleUsage},
        {"mandatory option missing", {}, 7001,
         "\nwqnat sample ERROR Q-18-7005 Missing option -d\n\n" + kSampleUsage},
        {"value missing", {"-d", "-b", "h"}, 7001,
         "\nwqnat sample ERROR Q-18-7005 Value not specified for option -d\n\n" + kSampleUsage},
        {"flag with a value", {"-d", "t:n", "-g", "v"}, 7001,
         "\nwqnat sample ERROR Q-18-7005 Option -g does not expect a value\n\n" + kSampleUsage},
        {"long form wins, short form left over", {"-d", "t:n", "-b", "h", "--broker", "k"}, 7002,
         "\nwqnat sample ERROR Q-18-7002 Unrecognized tokens found.\n\n" + kSampleUsage},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Stops here when the map was refused, since the handler's result would then say nothing
        // about the row.
        ASSERT_EQ(0, load(row.options));
        int rc = -1;
        std::string out = wqnat_test::captured_stdout([&] { rc = sampleHandler(0, nullptr); });
        EXPECT_EQ(row.result, rc);
        EXPECT_EQ(row.out, out);
    }
}

// The plain printf calls between the printers check that both kinds of output reach standard
// output in the order of the calls.
TEST(WqnatMessages, PrintersWriteTheirLinesInCallOrder)
{
    std::string out = wqnat_test::captured_stdout([] {
        PrintI18NFormattedStringUMIMessage(0xc0000010, 7050, "hdr", "Label text", 1);
        std::printf("value\n");
        PrintI18NFormattedStringMessage(0xc0000011, "Name:");
        std::printf("x\n");
        PrintI18NSimpleStringMessage(0xc0000012, "no newline", 0);
        // The percent sequences have to come out as they stand: message text is data and not a
        // format.
        PrintI18NSimpleStringMessage(0xc0000012, " %s %n", 1);
        PrintUMIString(7001, "hdr", "100% %s", 3);
        printHeader("Title");
        printFooter();
    });
    EXPECT_EQ("\nwqnat hdr ERROR Q-18-7050 Label text\n\tvalue\n"
              "Name:\tx\n"
              "no newline %s %n\n"
              "\nwqnat hdr 100% %s\n"
              "\nTitle\n----------------------\n----------------------\n\n"
              "\n----------------------\n",
              out);
}

// The rows fit one rule: 7001 to 7255 give the result minus 7000, and other values give their low
// byte. 7256 is 0x1C58, so 0x58, which is 88. A non-zero result whose low byte is 0, such as 256
// or 0x6100, gives 255, so that it does not look like success.
TEST(WqnatExit, StatusFollowsTheResult)
{
    struct Row {
        int result, status;
    } rows[] = {{0, 0},     {7001, 1},  {7002, 2},   {7034, 34},   {7255, 255},
                {7256, 88}, {7000, 88}, {-1, 255},   {0x6100, 255}, {0x6016, 0x16},
                {1, 1},     {256, 255}};
    for (const Row &row : rows)
        EXPECT_EQ(row.status, wqnatExitStatus(row.result)) << "result " << row.result;
}

TEST(WqnatCommands, TableHoldsOnlyBuiltHandlersAndMatchesExactly)
{
    // The tables are process-wide; emptying them first shows that init alone fills them.
    wqnAtCommands.clear();
    wqnAtHiddenCommands.clear();
    init();
    EXPECT_EQ(fnshowversion, wqnAtCommands.at("showversion"));
    EXPECT_EQ(0u, wqnAtCommands.count("Showversion"));
    for (const auto &entry : wqnAtCommands) {
        EXPECT_NE(nullptr, entry.second) << entry.first;
        // The lookup must give the same handler as the table, and null for a name it does not
        // hold.
        EXPECT_EQ(entry.second, wqnatFindHandler(entry.first));
    }
    for (const auto &entry : wqnAtHiddenCommands)
        EXPECT_NE(nullptr, entry.second) << entry.first;
    EXPECT_EQ(nullptr, wqnatFindHandler("bogus"));
}
