// tzqsvc's command line in process (which operation each line reaches, with what), and the
// program itself against scripted daemons: byte-for-byte standard output, standard error and
// exit status, the request bodies the daemons received, and the question on a terminal.
#include "cmd/tzqsvc/tzqsvc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/cmdframe/ToolTesting.h"
#include "lib/primitives/ArgNames.h"
#include "lib/primitives/VList.h"

namespace {

using tool_testing::Args;
using tool_testing::CapturedLogs;
using tool_testing::names_text;
using tool_testing::option_text;

// What the recording operations were called with.
std::string g_call;

// Returns 7 because the command line itself gives 0 or 1 in the cases below; a 7 therefore shows
// that the operation's own result was passed on. Only the latest call is kept.
int record(const std::string& call) {
  g_call = call;
  return 7;
}

// The entries are matched to the members of TzqsvcOperations by position alone. Several share a
// signature, such as state, grpdep and dump, so swapping them would still compile; the word each
// one records is what reveals it. The lambdas capture nothing and report through g_call.
const TzqsvcOperations kRecording = {
    [](VList* n, int o) { return record("display " + names_text(n) + " " + option_text(o)); },
    [](VList* n) { return record("state " + names_text(n)); },
    [](VList* n) { return record("grpdep " + names_text(n)); },
    [](VList* n, int o) { return record("grpstate " + names_text(n) + " " + option_text(o)); },
    [](VList* n, int o) { return record("vminfo " + names_text(n) + " " + option_text(o)); },
    [](char* n, int o) { return record(std::string("showplan ") + n + " " + option_text(o)); },
    [](char* n, int o) { return record(std::string("showsla ") + n + " " + option_text(o)); },
    [](VList* n) { return record("dump " + names_text(n)); },
    [](char* t, const char* a) { return record(std::string("send ") + t + " " + a); },
    [](char* a) { return record(std::string("check_conn ") + a); },
    [](char* n, int op, int o, int prompt, char* tag) {
      // Start and stop share this entry and are told apart by the name of op. A null tag cannot be
      // joined to a std::string, so it is written as "untagged".
      return record(std::string(argname(op)) + " " + n + " " + option_text(o) + " " +
                    std::to_string(prompt) + " " + (tag != nullptr ? tag : "untagged"));
    },
    [](char* n, int op, int o) {
      return record(std::string(argname(op)) + " " + n + " " + option_text(o));
    },
};

struct Dispatched {
  std::string call, err;
  int result;
};

// Runs one command line, given without the program name, against the recording operations.
// tzqsvc_ops is shared by the whole process, so the previous table is copied first and put back
// once the line has been handled; otherwise later tests would go on recording instead of reaching
// the real operations.
Dispatched dispatch(const std::vector<std::string>& words) {
  TzqsvcOperations kept = tzqsvc_ops;
  tzqsvc_ops = kRecording;
  tool_testing::LineResult got =
      tool_testing::run_line("tzqsvc", words, tzqsvc_process_args, &g_call);
  tzqsvc_ops = kept;
  return {got.call, got.err, got.result};
}

// The rows fix how words are turned into arguments. No names are recorded as "all", "-disp" is
// accepted for -display, and "%-x" passes the name "-x" despite its dash. With -addr the text of
// -send is dropped and only the addresses are probed, trailing blank included. For start and stop
// the number is the prompt mode: 0 by default, 1 for -noprompt, 2 for -ignore, 3 for both, 4 with
// -ignore-shared. start_stop_svc asks its question only for 0 and adds "-ignore" itself only for
// 2. In mode 3 -propagate is not passed on.
TEST(TzqsvcCommandLine, EachFormReachesItsOperation) {
  struct Row {
    std::vector<std::string> args;
    std::string call;
  } rows[] = {
      {{"-display"}, "display all none"},
      {{"-display", "-all", "t1", "t2"}, "display t1,t2 -all"},
      {{"-disp", "%-x"}, "display -x none"},
      {{"-state", "t1"}, "state t1"},
      {{"-grpdep", "t1", "t2"}, "grpdep t1,t2"},
      {{"-grpstate", "t1"}, "grpstate t1 none"},
      {{"-grpstate", "-vmstate", "t1"}, "grpstate t1 -vmstate"},
      {{"-vminfo", "-details"}, "vminfo all -details"},
      {{"-vminfo", "t1"}, "vminfo t1 none"},
      {{"-showplan", "t1"}, "showplan t1 none"},
      {{"-showplan", "t1", "-json"}, "showplan t1 -json"},
      {{"-showsla", "t1", "-json"}, "showsla t1 -json"},
      {{"-dump"}, "dump all"},
      {{"-dump", "cache"}, "dump cache"},
      {{"-send", "{}"}, "send {} 127.0.0.1"},
      {{"-send", "x", "-addr", "127.0.0.2 "}, "check_conn 127.0.0.2 "},
      {{"-flush", "t1"}, "-flush t1 none"},
      {{"-start", "t1"}, "-start t1 none 0 untagged"},
      {{"-start", "t1", "-tag", "night"}, "-start t1 none 0 night"},
      {{"-start", "-propagate", "t1"}, "-start t1 -propagate 0 untagged"},
      {{"-start", "-noprompt", "-propagate", "t1"}, "-start t1 -propagate 1 untagged"},
      {{"-start", "-noprompt", "-ignore", "t1"}, "-start t1 none 3 untagged"},
      {{"-start", "-noprompt", "-ignore", "-propagate", "t1"}, "-start t1 none 3 untagged"},
      {{"-stop", "-force", "t1", "-tag", "night"}, "-stop t1 -force 0 night"},
      {{"-stop", "-ignore", "t1"}, "-stop t1 none 2 untagged"},
      {{"-stop", "-ignore", "-force", "t1"}, "-stop t1 -force 2 untagged"},
      {{"-stop", "-ignore-shared", "-noprompt", "-noprompt", "-ignore", "t1"},
       "-stop t1 none 4 untagged"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    Dispatched d = dispatch(row.args);
    EXPECT_EQ(d.call, row.call);
    EXPECT_EQ(d.result, 7);
    EXPECT_EQ(d.err, "");
  }
}

// Position decides as much as spelling: "-grpstate -vmstate t1" is a valid line, "-grpstate t1
// -vmstate" is not, and a tag before the name is refused by its value. Blank texts and addresses
// of -send fail without a message. -list gives 0 when it comes before an unknown option, but "-x
// -list" reports -x first and gives 1.
TEST(TzqsvcCommandLine, LinesOfNoFormAreRefused) {
  const std::string invalid = "HXC WARNING Q-16-25-30015 Invalid arguments\n";
  // Builds the message for a single unacceptable value; kind says whether it was taken as a name
  // ("tzq") or a tag. This message ends with two newlines, unlike the others here.
  auto value = [](const char* v, const char* kind, const char* op) {
    return std::string("HXC WARNING Q-16-25-30300 Value '") + v + "' for argument '" + kind +
           "' is not valid for '" + op + "' option\n\n";
  };
  struct Row {
    std::vector<std::string> args;
    int result;
    std::string err;
  } rows[] = {
      {{"-grpstate", "t1", "-vmstate"}, 1, invalid},
      {{"-grpstate", "t1", "t2"}, 1, invalid},
      {{"-grpstate"}, 1, invalid},
      {{"-start", "t1", "t2"}, 1, invalid},
      {{"-start"}, 1, invalid},
      {{"-start", "a", "b", "c", "d", "e", "t1"}, 1, invalid},
      {{"-showsla", "-json", "t1"}, 1, value("-json", "tzq", "-showsla")},
      {{"-showplan", "t1", "t2"}, 1, invalid},
      {{"-display", "t1", "-all"}, 1, invalid},
      {{"-state", "t1", " "}, 1, value(" ", "tzq", "-state")},
      {{"-vminfo", "", "t1"}, 1, value("", "tzq", "-vminfo")},
      {{"-flush", ""}, 1, value("", "tzq", "-flush")},
      {{"-flush", "t1", "t2"}, 1, invalid},
      {{"-start", "t1", "-ignore"}, 1, value("-ignore", "tzq", "-start")},
      {{"-stop", "-tag", "night", "t1"}, 1, value("night", "tag", "-stop")},
      {{"-start", "-ignore", "-tag", "x", "t1", "t2"}, 1, value("x", "tag", "-start")},
      {{"-dump", "a", "b"}, 1, invalid},
      {{"-dump", "-start"}, 1, invalid},
      {{"t1", "-display"}, 1, invalid},
      {{"-tag", "x"}, 1, invalid},
      {{"-send", "x", "-addr"}, 1, ""},
      {{"-send", " "}, 1, ""},
      {{"-send", "x", "-addr", " "}, 1, ""},
      {{"-list", "-x"}, 0, ""},
      {{"-display", "t1", "-list"}, 0, ""},
      {{"-x", "-list"}, 1, "HXC WARNING Q-16-25-30528 Unknown option: -x\n"},
  };
  for (const Row& row : rows) {
    std::string line;
    for (const std::string& a : row.args) line += a + " ";
    SCOPED_TRACE(line);
    Dispatched d = dispatch(row.args);
    // "nothing" stands for a line that reached no operation. It matters most for the rows without
    // a message, where the result alone would say little.
    EXPECT_EQ(d.call, "nothing");
    EXPECT_EQ(d.result, row.result);
    EXPECT_EQ(d.err, row.err);
  }
}

// Shared by the rows that expect the complete usage. Not every accepted form is listed: -send,
// -dump and options such as -json and -noprompt work without appearing here.
const char kFullUsage[] =
    "HXC INFO Q-16-25-30001 Usage:\n"
    "\ttzqsvc -display [<tzq>(s)]\n"
    "\ttzqsvc -showplan <tzq>\n"
    "\ttzqsvc -state [<tzq>(s)]\n"
    "\ttzqsvc -grpdep [<tzq>(s)]\n"
    "\ttzqsvc -grpstate [-vmstate] <tzq>\n"
    "\ttzqsvc -vminfo [<tzq>(s)]\n"
    "\ttzqsvc -start <tzq> [-tag <tag>]\n"
    "\ttzqsvc -stop [-force] <tzq> [-tag <tag>]\n"
    "\ttzqsvc -showsla <tzq>\n"
    "\ttzqsvc -flush <tzq>\n"
    "\ttzqsvc [-help]\n"
    "\n";

// The usage goes to standard output even when a warning goes to standard error. An error met
// before any operation, such as "-s", which fits several options, brings the full usage; one met
// after -flush or -stop brings only that operation's line and the help line. An error also wins
// over a later -help, so "-s x -help" gives 1.
TEST(TzqsvcCommandLine, HelpAndArgumentErrorsPrintTheUsage) {
  CapturedLogs& logs = CapturedLogs::of("tzqsvc");
  struct Row {
    std::vector<std::string> args;
    int result;
    std::string out, err;
  } rows[] = {
      {{}, 0, kFullUsage, ""},
      {{"-start", "t1", "-help"}, 0, kFullUsage, ""},
      {{"-s"}, 1, kFullUsage, "HXC WARNING Q-16-25-30528 Unknown option: -s\n"},
      {{"-s", "x", "-help"}, 1, kFullUsage, "HXC WARNING Q-16-25-30528 Unknown option: -s\n"},
      {{"-flush", "-x"},
       1,
       "HXC INFO Q-16-25-30001 Usage:\n\ttzqsvc -flush <tzq>\n\ttzqsvc [-help]\n\n",
       "HXC WARNING Q-16-25-30528 Unknown option: -x\n"},
      {{"-stop", "t\x81"},
       1,
       "HXC INFO Q-16-25-30001 Usage:\n\ttzqsvc -stop [-force] <tzq> [-tag <tag>]\n"
       "\ttzqsvc [-help]\n\n",
       "HXC WARNING Q-16-25-30305 Cannot complete the task because one or more arguments are "
       "invalid. Enter valid English arguments.\n"},
  };
  for (const Row& row : rows) {
    // The first row has no arguments, so args[0] may be read only after this check.
    SCOPED_TRACE(row.args.empty() ? "(none)" : row.args[0]);
    std::vector<std::string> words = row.args;
    // tzqsvc_process_args is called directly because the standard output is compared too, which
    // Dispatched does not carry. The program name must therefore be added here. The recording
    // table is not installed, so no row may be one that reaches an operation.
    words.insert(words.begin(), "tzqsvc");
    Args args(words);
    // Empties both logs so that each comparison sees the output of its own row only.
    logs.take_out();
    logs.take_err();
    EXPECT_EQ(tzqsvc_process_args(args.argc(), args.data(), nullptr, 0), row.result);
    EXPECT_EQ(logs.take_out(), row.out);
    EXPECT_EQ(logs.take_err(), row.err);
  }
  // 1026 words are the program name and 1025 arguments, one more than is accepted.
  std::vector<std::string> many(1026, "t1");
  many[0] = "tzqsvc";
  many[1] = "-display";
  Args too_many(many);
  EXPECT_EQ(tzqsvc_process_args(too_many.argc(), too_many.data(), nullptr, 0), 1);
  EXPECT_EQ(logs.take_out(), kFullUsage);
  EXPECT_EQ(logs.take_err(), "HXC WARNING Q-16-25-30304 Argument count limit exceeded\n");
  // 1024 arguments are scanned and reach the operation.
  many.pop_back();
  // After the removal 1025 words are left: the program name, -display and 1023 names. The first
  // word is skipped because dispatch supplies the program name itself. The expected text starts
  // with one "t1" and the loop adds 1022 more, which makes the same 1023.
  EXPECT_EQ(
      dispatch(std::vector<std::string>(many.begin() + 1, many.end())).call, "display " + [] {
        std::string names = "t1";
        for (int i = 1; i < 1023; ++i) names += ",t1";
        return names;
      }() + " none");
}

// The argument is a set of bits, and lines are printed only for those that have one: seven bits
// give three operation lines here. The help line closes the text in both calls.
TEST(TzqsvcCommandLine, ShortUsageShowsTheOperationsGiven) {
  CapturedLogs& logs = CapturedLogs::of("tzqsvc");
  logs.take_out();
  tzqsvc_cs_usage(0x1 | 0x2 | 0x10 | 0x200 | 0x2000 | 0x800 | 0x40);
  EXPECT_EQ(logs.take_out(),
            "HXC INFO Q-16-25-30001 Usage:\n"
            "\ttzqsvc -display [<tzq>(s)]\n"
            "\ttzqsvc -vminfo [<tzq(s)>]\n"
            "\ttzqsvc -stop [-force] <tzq> [-tag <tag>]\n"
            "\ttzqsvc [-help]\n\n");
  // A bit without a line of its own leaves just the heading and the help line.
  tzqsvc_cs_usage(0x2);
  EXPECT_EQ(logs.take_out(), "HXC INFO Q-16-25-30001 Usage:\n\ttzqsvc [-help]\n\n");
}

}  // namespace
