// tzqlog's command line in process: the refusals with their messages and short usage, the
// shortening and conversion of the parameters, and, against a scripted daemon in a network of
// the test's own, the request bodies it receives, what the tool prints of the answers and
// the exit status (also of the program itself).
#include "cmd/tzqlog/tzqlog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/cmdframe/ToolTesting.h"
#include "lib/commoncmd/CommandTesting.h"
#include "lib/commoncmd/ScriptedDaemon.h"
#include "lib/ehttpd/tls_test_support.h"
#include "lib/primitives/VList.h"

namespace {

using namespace ehttpd_test;
using cmd_testing::in_own_network;
using tool_testing::Args;

using tool_testing::Row;
using tool_testing::Shown;

// Calls the tool's entry function inside the test process, without main. tzqlog_ops keeps its
// defaults here, so a line that passes the checks really sends a request.
Shown run(const std::vector<std::string>& words) {
  return tool_testing::run_args(tzqlog_process_args, "tzqlog", "tzqlog", words);
}

// These three repeat kUsage as it is printed, with an empty first %s and "tzqlog" for the second.
// A change to the table there has to be made here too.
const std::string kTagsLine = "\ttzqlog -addtags <tag1> [<tag2> <tag3> ...]\n";
const std::string kDelLine = "\ttzqlog -deltags <tag1> [<tag2> <tag3> ...]\n";
const std::string kAddLine =
    "\ttzqlog -add quoted_string -sev <C|E|W|N|I> [-tzq <tzqname>]\n"
    "\t[-msgid <message-number> [-encoding <encoding>]\n"
    "\t[-parameters <parameter1> <parameter2> ...]]\n";

// The caller joins the lines in the order of kUsage, because the tool prints them in that order
// whatever the order on the command line.
std::string usage_of(const std::string& lines) {
  return "HXC INFO Q-16-25-30001 Usage:\n" + lines + "\ttzqlog [-help]\n\n";
}

// One newline is added here. A text that already ends in one, as that of the blank tag does,
// therefore expects an empty line after the message.
std::string warning(int number, const std::string& text) {
  return "HXC WARNING Q-16-25-" + std::to_string(number) + " " + text + "\n";
}

void check_rows(const std::vector<Row>& rows) {
  tool_testing::expect_rows(tzqlog_process_args, "tzqlog", "tzqlog", rows);
}

// Every row ends before a request would be made, so this test needs neither a daemon nor a network
// of its own.
TEST(TzqlogCommandLine, RefusesWithTheMessageAndTheShortUsage) {
  const std::string full = usage_of(kTagsLine + kDelLine + kAddLine);
  const std::string add = usage_of(kAddLine);
  // The expected usage shows which bits the scan gathered: "-deltags -add" sets two and prints two
  // lines. "-add text -sev" has four words and gets the general refusal, while the longer line
  // that ends in -sev reaches the severity check. In "%-1" the percent sign lets a word with a
  // leading dash count as a value; it is refused as negative, so it arrives as -1.
  check_rows({
      {"no arguments", {}, full, "", 0},
      {"help", {"-add", "x", "-help"}, full, "", 0},
      {"unknown option", {"-add", "x", "-sevx"}, add, warning(30528, "Unknown option: -sevx"), 1},
      {"non-ASCII", {"-addtags", "\xE9"}, usage_of(kTagsLine),
       warning(30305,
               "Cannot complete the task because one or more arguments are invalid. Enter "
               "valid English arguments."),
       1},
      {"addtags alone", {"-addtags"}, usage_of(kTagsLine),
       warning(30600, "tag is not specified or is invalid"), 1},
      {"deltags before an option", {"-deltags", "-add"}, usage_of(kDelLine + kAddLine),
       warning(30600, "tag is not specified or is invalid"), 1},
      {"an option among the tags", {"-addtags", "DBG_1", "-sev"}, usage_of(kTagsLine),
       warning(30015, "Invalid arguments"), 1},
      {"a blank tag", {"-deltags", "DBG_1", " "}, usage_of(kDelLine),
       warning(30300, "Value ' ' for argument 'tags' is not valid for '-deltags' option\n"), 1},
      {"no operation first", {"-sev", "I", "-add", "x"}, add, warning(30015, "Invalid arguments"), 1},
      {"too short", {"-add", "text", "-sev"}, add, warning(30015, "Invalid arguments"), 1},
      {"no text", {"-add", "-sev", "I", "x"}, add, warning(30601, "Invalid message specified"), 1},
      {"no severity", {"-add", "text", "-msgid", "5"}, add,
       warning(30603, "Invalid severity specified"), 1},
      {"a word for a severity", {"-add", "text", "-sev", "info"}, add,
       warning(30603, "Invalid severity specified"), 1},
      {"an unknown letter", {"-add", "text", "-sev", "X"}, add,
       warning(30603, "Invalid severity specified"), 1},
      {"severity without a value", {"-add", "text", "-tzq", "t1", "-sev"}, add,
       warning(30603, "Invalid severity specified"), 1},
      {"blank Tessarine", {"-add", "text", "-sev", "I", "-tzq", " "}, add,
       warning(30602, "Invalid tessarine specified"), 1},
      {"blank message number", {"-add", "text", "-sev", "I", "-msgid", ""}, add,
       warning(30604, "Invalid message ID specified"), 1},
      {"message number 65535", {"-add", "text", "-sev", "I", "-msgid", "65535"}, add,
       warning(30605, "Message ID must be under 65535"), 1},
      {"negative message number", {"-add", "text", "-sev", "I", "-msgid", "%-1"}, add,
       warning(30605, "Message ID must be under 65535"), 1},
      {"huge message number", {"-add", "text", "-sev", "I", "-msgid", "99999999999999999999"}, add,
       warning(30605, "Message ID must be under 65535"), 1},
      {"blank encoding", {"-add", "text", "-sev", "I", "-encoding", " ", "-parameters", "a"}, add,
       warning(30606, "Invalid encoding specified"), 1},
      {"encoding last with parameters", {"-add", "text", "-sev", "I", "-parameters", "a", "-encoding"},
       add, warning(30606, "Invalid encoding specified"), 1},
      {"parameters without a value", {"-add", "text", "-sev", "I", "-parameters"}, add,
       warning(30607, "Invalid parameters specified"), 1},
  });
}

// Takes each element for a string without looking at its type, so it suits only lists that hold
// nothing but texts.
std::vector<std::string> texts(VList& list) {
  std::vector<std::string> out;
  for (VElem* e = list.head(); e != nullptr; e = e->next()) out.emplace_back(e->getstr());
  return out;
}

TEST(TzqlogParameters, AreShortenedOnlyWhenTooLongTogether) {
  // Ten of 500 characters: T = (4096 - 30) / 10 = 406, each cut to 405 and "...".
  std::vector<std::string> ten(10, std::string(500, 'p'));
  Args a(ten);
  VList cut;
  trim_log_param(a.data(), 0, 10, &cut);
  // Each result is 408 characters long, so the ten come to 4080 and are back under the limit of
  // 4095 for all together.
  EXPECT_EQ(texts(cut), std::vector<std::string>(10, std::string(405, 'p') + "..."));

  // 4095 characters in all stay as they are.
  Args whole({std::string(4000, 'a'), std::string(95, 'b')});
  VList kept;
  trim_log_param(whole.data(), 0, 2, &kept);
  // 4000 + 95 is exactly the limit, which still counts as short enough. A comparison with < in
  // place of <= would fail here.
  EXPECT_EQ(texts(kept), whole.words);

  // One more: T = (4096 - 6) / 2 = 2045; only the longer one is cut.
  Args over({std::string(4000, 'a'), std::string(96, 'b')});
  VList one_cut;
  trim_log_param(over.data(), 0, 2, &one_cut);
  // The cut text is 2044 + 3 = 2047 characters long, two more than T. The 96 characters of the
  // other one are below T and stay, although the sum was too large.
  EXPECT_EQ(texts(one_cut), (std::vector<std::string>{std::string(2044, 'a') + "...",
                                                       std::string(96, 'b')}));

  // Only the positions first .. end - 1.
  Args some({"x", "a", "b", "y"});
  VList part;
  trim_log_param(some.data(), 1, 3, &part);
  EXPECT_EQ(texts(part), (std::vector<std::string>{"a", "b"}));
}

TEST(TzqlogParameters, AreConvertedToUtf8) {
  VList in;
  // The byte E9 is an accented e in ISO-8859-1 and no complete character in UTF-8, so the result
  // shows whether a conversion took place.
  in.append(const_cast<char*>("caf\xE9"), 1);
  in.append(const_cast<char*>("plain"), 1);
  in.append(const_cast<char*>(""), 1);
  VList latin;
  convert_log_param("ISO-8859-1", &in, &latin);
  EXPECT_EQ(texts(latin), (std::vector<std::string>{"caf\xC3\xA9", "plain", "???"}));
  VList unknown;
  // The same input list serves all three calls, so this also relies on the conversion leaving its
  // source as it was.
  convert_log_param("NO-SUCH-CODESET", &in, &unknown);
  EXPECT_EQ(texts(unknown), (std::vector<std::string>{"???", "???", "???"}));
  // Already UTF-8: taken as it stands.
  VList same;
  convert_log_param("UTF8", &in, &same);
  EXPECT_EQ(texts(same), (std::vector<std::string>{"caf\xE9", "plain", "???"}));
}

// The scripted daemon: records each body and answers by rules.
std::vector<std::pair<std::string, std::string>> g_rules;
// The handler receives nothing but its shttpd_arg, so the rules and the path reach it through
// globals. Both have to be set before the server starts.
std::string g_record_path;

// A body that fits no rule gets exit code 0 and no messages, which is why most rows expect no
// output at all.
void scripted(shttpd_arg* arg) {
  cmd_testing::answer_by_rules(arg, g_rules, "HTTP/1.1 200 OK\r\n\r\n[{\"ExitCode\": 0}]",
                               g_record_path);
}

// The header gives no Content-Length, so under HTTP the body lasts until the connection is closed.
std::string ok(const std::string& body) { return "HTTP/1.1 200 OK\r\n\r\n" + body; }

// The severity here follows the numbering of the answers, not that of -sev: 0 is printed as NOTICE
// and 1 as WARNING, while -sev sends 1 for E and 2 for W. The text goes in unescaped, so it must
// not contain quotes or backslashes.
std::string record(int sev, int number, const std::string& text) {
  return "{\"Severity\": " + std::to_string(sev) + ", \"CategoryId\": 25, \"MessageId\": " +
         std::to_string(number) + ", \"Message\": \"" + text + "\"}";
}

// Emptying the file after reading it leaves each row with only its own requests. A second request
// from one row would show up as extra text and fail the comparison.
std::string take_bodies(const std::string& path) {
  std::string text = read_text(path);
  truncate(path.c_str(), 0);
  return text;
}

// The request as the daemon receives it.
std::string request(const std::string& op, const std::string& rest) {
  // The body is compared byte for byte, so the spaces before the colons, the line breaks and the
  // order of the keys are all part of what is expected.
  return "{\"OperationType\" : \"" + op +
         "\",\n\"ObjectType\" : \"Daemon\",\n\"IsOperationList\" : 0,\n\"CLIOperation\" : 1,\n" +
         rest + "\"SourceCluster\" : \"B\"}\n";
}

// The names come in already quoted and joined by a comma and a line break. The parameter texts
// inside an options map are joined by a comma and a space instead.
std::string tags_request(const std::string& op, const std::string& names) {
  return request(op, "\"ObjectNames\" : [" + names + "],\n");
}

// "-add" appears twice in such a request: as the operation type here and as the key of the message
// text inside the map.
std::string add_request(const std::string& map) {
  return request("-add", "\"OperationOptionsMap\" : {" + map + "},\n");
}

// In bodies, "*" leaves the request unchecked, while an empty string demands that nothing was
// sent.
struct DaemonRow {
  const char* name;
  std::vector<std::string> args;
  std::string out, err;
  int result;
  std::string bodies;
};

TEST(TzqlogDaemon, SendsOneDaemonOperationAndReturnsItsExitCode) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  const std::string p500(500, 'p');
  std::vector<std::string> ten_long = {"-add", "text", "-sev", "N", "-parameters"};
  std::string ten_sent;
  for (int i = 0; i < 10; ++i) {
    ten_long.push_back(p500);
    // The expected text follows the same sum as in the shortening test: ten parameters of 500
    // characters keep 405 each and gain the dots.
    ten_sent += std::string(i == 0 ? "" : ", ") + "\"" + std::string(405, 'p') + "...\"";
  }
  const std::vector<DaemonRow> rows = {
      {"a message", {"-add", "text", "-sev", "I"}, "", "", 0,
       add_request("\"-add\" : \"text\",\n\"-sev\" : 4,\n\"-msgid\" : 0")},
      {"warning in lower case", {"-add", "text", "-sev", "w"}, "", "", 0,
       add_request("\"-add\" : \"text\",\n\"-sev\" : 2,\n\"-msgid\" : 0")},
      {"a blank text as it is", {"-add", " ", "-sev", "C"}, "", "", 0,
       add_request("\"-add\" : \" \",\n\"-sev\" : 0,\n\"-msgid\" : 0")},
      {"number 65534", {"-add", "text", "-sev", "E", "-msgid", "65534"}, "", "", 0,
       add_request("\"-add\" : \"text\",\n\"-sev\" : 1,\n\"-msgid\" : 65534")},
      {"a number that is not one", {"-add", "text", "-sev", "E", "-msgid", "abc"}, "", "", 0,
       add_request("\"-add\" : \"text\",\n\"-sev\" : 1,\n\"-msgid\" : 0")},
      {"parameters take the rest, -tzq too",
       {"-add", "text", "-sev", "I", "-parameters", "a", "b", "-tzq", "t1"}, "", "", 0,
       add_request("\"-add\" : \"text\",\n\"-sev\" : 4,\n\"-msgid\" : 0,\n\"-tzq\" : \"t1\",\n"
                   "\"-parameters\" : [\"a\", \"b\", \"-tzq\", \"t1\"]")},
      {"-tzq without a value is ignored", {"-add", "text", "-sev", "I", "-tzq"}, "", "", 0,
       add_request("\"-add\" : \"text\",\n\"-sev\" : 4,\n\"-msgid\" : 0")},
      {"ten long parameters", ten_long, "", "", 0,
       add_request("\"-add\" : \"text\",\n\"-sev\" : 3,\n\"-msgid\" : 0,\n\"-parameters\" : [" +
                   ten_sent + "]")},
      {"converted parameters",
       {"-add", "text", "-sev", "I", "-msgid", "7", "-encoding", "NO-SUCH", "-parameters", "a"}, "",
       "", 0,
       add_request("\"-add\" : \"text\",\n\"-sev\" : 4,\n\"-msgid\" : 7,\n\"-parameters\" : "
                   "[\"???\"]")},
      {"tags on", {"-addtags", "DBG_1", "dbg_2"}, "HXC NOTICE Q-16-25-30101 Debug tags enabled are DBG_1 DBG_2\n",
       "", 0, tags_request("-addtags", "\"DBG_1\",\n\"dbg_2\"")},
      {"tags off", {"-deltags", "DBG_1", "DBG_2"}, "", "", 0,
       tags_request("-deltags", "\"DBG_1\",\n\"DBG_2\"")},
      {"an unknown tag", {"-addtags", "NOPE"}, "",
       "HXC WARNING Q-16-25-30114 NOPE is an invalid debug log tag.\n", 1,
       tags_request("-addtags", "\"NOPE\"")},
      {"the exit code as it stands", {"-add", "code4", "-sev", "E"}, "",
       "HXC WARNING Q-16-25-30109 Error processing log message.\n", 4,
       add_request("\"-add\" : \"code4\",\n\"-sev\" : 1,\n\"-msgid\" : 0")},
      {"an answer that is no list", {"-add", "notjson", "-sev", "E"}, "", "", 1, "*"},
      {"an argument error sends nothing", {"-add", "text", "-sev", "info"}, usage_of(kAddLine),
       warning(30603, "Invalid severity specified"), 1, ""},
  };
  // The lambda reports through its status alone, so each check has a number of its own that tells
  // where it stopped.
  int status = in_own_network([&] {
    g_record_path = client_home / "bodies";
    // A request for NOPE contains the keys of the first two rules, so the narrow one stands ahead
    // of the one that fits every -addtags request.
    g_rules = {
        {"\"-addtags\",\n\"ObjectType\" : \"Daemon\",\n\"IsOperationList\" : 0,\n\"CLIOperation\" "
         ": 1,\n\"ObjectNames\" : [\"NOPE\"]",
         ok("[{\"ExitCode\": 1, \"ErrorMessages\": [" +
            record(1, 30114, "NOPE is an invalid debug log tag.") + "]}]")},
        {"\"-addtags\"", ok("[{\"ExitCode\": 0, \"ErrorMessages\": [" +
                            record(0, 30101, "Debug tags enabled are DBG_1 DBG_2") + "]}]")},
        {"code4", ok("[{\"ExitCode\": 4, \"ErrorMessages\": [" +
                     record(1, 30109, "Error processing log message.") + "]}]")},
        {"notjson", ok("not json")},
    };
    ServerChild server;
    TempDir server_home;
    server.tls = 2410;
    server.handler = scripted;
    CHECK_OR(2, server.start(profiles(), server_home));
    CHECK_OR(3, host_credential(profiles(), client_home));
    write_text(profiles().file("hostA") + "/clusteruuidfile", std::string(kClusterUuid) + "\n");
    // Both files have to be in place before the first row runs, since each row goes through the
    // whole client side up to the request.
    write_text(client_home / "tzqmain.json", "{\"TargetClusterName\": \"B\"}");
    // The counter goes up before a row runs, so the first row fails with 11 and the fifteenth with
    // 25. Up to 29 rows fit before the numbers meet the 40 used after the loop.
    int step = 10;
    for (const DaemonRow& row : rows) {
      ++step;
      Shown s = run(row.args);
      std::string bodies = take_bodies(g_record_path);
      // The first row that differs ends the run. Everything it produced is printed beforehand,
      // because the step number alone would not show what was different.
      if (s.out != row.out || s.err != row.err || s.result != row.result ||
          (row.bodies != "*" && bodies != row.bodies)) {
        fprintf(stderr, "%s:\n--- out\n%s\n--- err\n%s\n--- result %d\n--- bodies\n%s\n", row.name,
                s.out.c_str(), s.err.c_str(), s.result, bodies.c_str());
        return step;
      }
    }
    // The program exits with the daemon's exit code.
    tool_testing::ProgramRun r = tool_testing::run_program(TZQLOG_BIN, {"-add", "code4", "-sev", "E"});
    // This run goes through main in a process of its own, so it shows that the result of the entry
    // function becomes the exit status. 4 fits into the eight bits that a status keeps.
    CHECK_OR(40, r.status == 4);
    CHECK_OR(41, r.err == "HXC WARNING Q-16-25-30109 Error processing log message.\n");
    // The loop has emptied the file after its last row, so the body found here can only come from
    // the separate program.
    CHECK_OR(42, take_bodies(g_record_path) ==
                     add_request("\"-add\" : \"code4\",\n\"-sev\" : 1,\n\"-msgid\" : 0"));
    return 0;
  });
  EXPECT_CHILD_OK(status);
}

// No server is started, and in a network of the test's own a daemon that happens to run on the
// machine cannot answer instead. The arguments are valid, so the failure comes from the connection
// and not from a check.
TEST(TzqlogDaemon, WithoutADaemonNothingIsAnswered) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  int status = in_own_network([&] {
    CHECK_OR(3, host_credential(profiles(), client_home));
    Shown s = run({"-add", "text", "-sev", "I"});
    CHECK_OR(4, s.err == "HXC ERROR Q-16-25-30302 Cannot connect to TZQ daemon\n");
    // Without an answer there is no exit code to pass on, and the tool's result is 1, the same as
    // for a refused command line.
    CHECK_OR(5, s.result == 1);
    return 0;
  });
  EXPECT_CHILD_OK(status);
}

}  // namespace
