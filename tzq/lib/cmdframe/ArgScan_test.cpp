// The argument scan and the shared checks, with a tool of a few options whose usage outputs
// are recorded instead of printed.
#include "lib/cmdframe/ArgScan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/cmdframe/ToolTesting.h"

namespace {

using tool_testing::Args;
using tool_testing::CapturedLogs;

std::string g_usage;

int full_usage() {
  g_usage += "full;";
  return 1;
}

int short_usage(u32 mask) {
  g_usage += "short " + std::to_string(mask) + ";";
  return 1;
}

const ToolOption kOptions[] = {
    {ARG_DISPLAY, 0x1, true}, {ARG_STOP, 0x2, true},   {ARG_TAG, 0, true},
    {ARG_HELP, 0, true},      {ARG_DETAILS, 0, false},
};

// Runs the two steps in a tool's order: the scan, then the unknown-option and help check. The scan
// borrows the vector, so `args` is declared before it and is destroyed after it.
struct Scanned {
  Args args;
  ArgScan scan{kOptions, sizeof kOptions / sizeof kOptions[0], full_usage, short_usage};
  int result;
  explicit Scanned(std::vector<std::string> words) : args(std::move(words)) {
    // The process-wide logs must be open before the scan can write a message; the first call opens
    // them and later calls reuse them.
    CapturedLogs::of("frame");
    g_usage.clear();
    result = scan.scan(args.argc(), args.data());
    // Only kGoOn leads to the second step; otherwise the 1 of a refusal already printed would be
    // lost.
    if (result == ArgScan::kGoOn) result = scan.unknown_or_help();
  }
};

TEST(ArgScan, ClassifiesOptionsAndValues) {
  // Positions count from the program name at 0, so the two "-stop" stand at 5 and 6 and "-all" at
  // 8. The mask is 0x1 | 0x2 = 3, since "-det" is a modifier with bit 0.
  Scanned s({"frame", "-disp", "x", "%-x", "%%", "-stop", "-stop", "-det", "-all"});
  EXPECT_EQ(s.result, 1);  // "-all" is in the table but not this tool's option
  EXPECT_EQ(CapturedLogs::of("frame").take_err(),
            "HXC WARNING Q-16-25-30528 Unknown option: -all\n");
  EXPECT_EQ(g_usage, "short 3;");
  EXPECT_EQ(s.scan.mark(1), ArgScan::kOption);
  EXPECT_EQ(s.scan.mark(2), ArgScan::kValue);
  // One leading '%' is dropped by moving the vector's entry: "%-x" reads as the value "-x", and
  // "%%" keeps its second '%'.
  EXPECT_STREQ(s.args.data()[3], "-x");
  EXPECT_STREQ(s.args.data()[4], "%");
  EXPECT_EQ(s.scan.count(ARG_STOP), 2);
  EXPECT_EQ(s.scan.position(ARG_STOP), 6);
  EXPECT_EQ(s.scan.count(ARG_DETAILS), 1);
  EXPECT_EQ(s.scan.position(ARG_DETAILS), 0);  // not recorded
  // The scan stops at the unknown option, so its own position gets no mark.
  EXPECT_EQ(s.scan.mark(8), ArgScan::kUnclassified);
}

TEST(ArgScan, AnUnknownOptionEndsTheScan) {
  // Whichever problem comes first in the vector decides the message. After "-s" the bad byte is
  // never reached, while after "-display" it is found first, with the mask already 1. An unknown
  // option also wins over a later "-help". In the message a long option is cut to 255 characters,
  // the '-' and 254 of the 300 'z'.
  struct Row {
    std::vector<std::string> words;
    int result;
    std::string err, usage;
  } rows[] = {
      {{"frame", "-s", "\xe9"}, 1, "HXC WARNING Q-16-25-30528 Unknown option: -s\n", "short 0;"},
      {{"frame", "-display", "\xe9", "-s"},
       1,
       "HXC WARNING Q-16-25-30305 Cannot complete the task because one or more arguments are "
       "invalid. Enter valid English arguments.\n",
       "short 1;"},
      {{"frame", "\t"},
       1,
       "HXC WARNING Q-16-25-30305 Cannot complete the task because one or more arguments are "
       "invalid. Enter valid English arguments.\n",
       "short 0;"},
      {{"frame", "-s", "-help"}, 1, "HXC WARNING Q-16-25-30528 Unknown option: -s\n", "short 0;"},
      {{"frame", "x", "-help"}, 0, "", "full;"},
      {{"frame"}, 0, "", "full;"},
      {{"frame", "", "-"}, 1, "HXC WARNING Q-16-25-30528 Unknown option: -\n", "short 0;"},
      {{"frame", "-" + std::string(300, 'z')},
       1,
       "HXC WARNING Q-16-25-30528 Unknown option: -" + std::string(254, 'z') + "\n",
       "short 0;"},
      {{"frame", "-display", "t1"}, ArgScan::kGoOn, "", ""},
  };
  for (Row& row : rows) {
    // The row with the program name alone has no second word to show.
    SCOPED_TRACE(row.words.size() > 1 ? row.words[1] : "(none)");
    Scanned s(row.words);
    EXPECT_EQ(s.result, row.result);
    // Reading the log also empties it, so the next row starts with no text left over.
    EXPECT_EQ(CapturedLogs::of("frame").take_err(), row.err);
    EXPECT_EQ(g_usage, row.usage);
  }
}

TEST(ArgScan, MoreThan1024ArgumentsAreRefused) {
  // The program name is one of the 1025 words, which leaves exactly 1024 arguments, the most that
  // is accepted.
  std::vector<std::string> words(1025, "x");
  words[0] = "frame";
  // A bad byte at the last position shows that the scan gets that far: 30305 can only come from
  // there.
  words[1024] = "\xe9";
  Scanned scanned(words);  // 1024 arguments: all scanned, the last one refused
  EXPECT_EQ(scanned.result, 1);
  EXPECT_NE(CapturedLogs::of("frame").take_err().find("30305"), std::string::npos);
  words[1024] = "x";
  // With 1026 words there are 1025 arguments, one over the limit.
  words.push_back("x");
  Scanned refused(words);
  EXPECT_EQ(refused.result, 1);
  EXPECT_EQ(CapturedLogs::of("frame").take_err(),
            "HXC WARNING Q-16-25-30304 Argument count limit exceeded\n");
  EXPECT_EQ(g_usage, "full;");
  // The count is checked before any argument is looked at, so even the first one has no mark.
  EXPECT_EQ(refused.scan.mark(1), ArgScan::kUnclassified);
}

TEST(ArgScan, ValueChecksNameTheValueKindAndOperation) {
  // The blank stands at position 2 and "t1" at 4. The blank is marked as a value, so it fails as
  // an invalid value (30300), while the option at 3 fails as no value at all (30015).
  Scanned s({"frame", "-display", " ", "-stop", "t1"});
  ASSERT_EQ(s.result, ArgScan::kGoOn);
  EXPECT_EQ(s.scan.check_value(4, "tzq", "-display"), 0);
  EXPECT_EQ(s.scan.check_value(3, "tzq", "-display"), 1);
  EXPECT_EQ(s.scan.check_value(2, "tzq", "-display"), 1);
  EXPECT_EQ(s.scan.check_value(5, "tzq", "-display"), 1);  // past the end: no value
  EXPECT_EQ(CapturedLogs::of("frame").take_err(),
            "HXC WARNING Q-16-25-30015 Invalid arguments\n"
            "HXC WARNING Q-16-25-30300 Value ' ' for argument 'tzq' is not valid for "
            "'-display' option\n\n"
            "HXC WARNING Q-16-25-30015 Invalid arguments\n");
  // Each of the three failures prints the short usage once; the check that passes prints nothing.
  EXPECT_EQ(g_usage, "short 3;short 3;short 3;");
}

// In the first row "-tag" stands at 3, which is 5 - 2, so the count drops from 5 to 3. In the
// third it stands at 2 and is refused, although a word follows it. The last row fails because
// "-stop" is marked as an option, not a value.
TEST(ArgScan, TheTagIsTheLastArgumentAfterTag) {
  struct Row {
    std::vector<std::string> words;
    int result, argc;
    const char* tag;
    std::string err;
  } rows[] = {
      {{"frame", "-stop", "t1", "-tag", "night"}, 0, 3, "night", ""},
      {{"frame", "-stop", "t1"}, 0, 3, nullptr, ""},
      {{"frame", "-stop", "-tag", "night", "t1"},
       1,
       5,
       nullptr,
       "HXC WARNING Q-16-25-30300 Value 'night' for argument 'tag' is not valid for '-stop' "
       "option\n\n"},
      {{"frame", "-stop", "t1", "-tag"},
       1,
       4,
       nullptr,
       "HXC WARNING Q-16-25-30300 Value '' for argument 'tag' is not valid for '-stop' "
       "option\n\n"},
      {{"frame", "-stop", "t1", "-tag", " "},
       1,
       5,
       nullptr,
       "HXC WARNING Q-16-25-30300 Value ' ' for argument 'tag' is not valid for '-stop' "
       "option\n\n"},
      {{"frame", "-stop", "t1", "-tag", "-stop"},
       1,
       5,
       nullptr,
       "HXC WARNING Q-16-25-30300 Value '-stop' for argument 'tag' is not valid for '-stop' "
       "option\n\n"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.words.size());
    Scanned s(row.words);
    ASSERT_EQ(s.result, ArgScan::kGoOn);
    // A copy of the count is passed because `take_tag` changes it; after a refusal the count and
    // the null tag must be as they were.
    int argc = s.args.argc();
    char* tag = nullptr;
    EXPECT_EQ(s.scan.take_tag(&argc, "-stop", &tag), row.result);
    EXPECT_EQ(argc, row.argc);
    // Null is mapped to "(none)" first, as a std::string must not be built from a null pointer.
    EXPECT_EQ(tag != nullptr ? std::string(tag) : "(none)",
              row.tag != nullptr ? row.tag : "(none)");
    EXPECT_EQ(CapturedLogs::of("frame").take_err(), row.err);
  }
}

TEST(UsageText, LinesFollowUsageAndEndWithAnEmptyLine) {
  // Opening the logs also sets `cmdname`, which `add` puts into each line, so this comes before
  // the text is built.
  CapturedLogs& logs = CapturedLogs::of("frame");
  UsageText text;
  text.add("%s\t%s -flush <tzq>\n");
  text.add_help();
  text.print();
  EXPECT_EQ(logs.take_out(),
            "HXC INFO Q-16-25-30001 Usage:\n\tframe -flush <tzq>\n\tframe [-help]\n\n");
  // The text holds at most 4095 characters; what does not fit is cut.
  UsageText full;
  // Each line comes to 1008 characters: 7 for the tab, "frame" and the blank, then 1000 and the
  // newline. Four lines make 4032, so the fifth is cut after 63.
  std::string line = "%s\t%s " + std::string(1000, 'w') + "\n";
  for (int i = 0; i < 5; ++i) full.add(line.c_str());
  EXPECT_EQ(std::string(full.text()).size(), 4095u);
}

}  // namespace
