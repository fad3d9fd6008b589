// The tzqsvc program against the scripted daemon (ToolProgramTesting.h): start, stop with
// the question on a terminal and the controller's repetition, flush, and what the program
// does with answers it cannot use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/commoncmd/ToolProgramTesting.h"

namespace {

using namespace tool_program;

// Used both in the scripted records and in the expected `kRefusal`, so the two agree.
const std::string kUnreachable =
    "Cannot start tessarine shop. Following cluster(s) are unreachable: C";

// The order matters: the first rule whose text occurs in the request answers it, and an empty
// address fits each daemon. A repeated start of "tq" holds both "-ignore" and "tq" and must get
// the success, so "-ignore" stands first; "two" and "deny" precede "-flush" for the same reason.
const std::vector<Rule> kRules = {
    // Refusals for unreachable clusters, and what follows "-ignore".
    {"", "\"-ignore\"",
     ok("[{\"ExitCode\": 0, \"ErrorMessages\": [" + record(0, 40251, "Operation started") + "]}]")},
    {"", "\"tq\"",
     ok("[{\"ExitCode\": 3, \"ErrorMessages\": [" + record(1, 40609, kUnreachable) + "]}]")},
    // A local daemon that is not the controller of "tc".
    {"127.0.0.2", "\"tc\"",
     ok("[{\"ExitCode\": 3, \"ErrorMessages\": [" + record(1, 40609, kUnreachable) + "]}]")},
    {"127.0.0.1", "\"tc\"",
     ok("[{\"ExitCode\": 0, \"ControllerClusters\": [{\"Name\": \"A\", "
        "\"ClusterAddresses\": "
        "[\"127.0.0.2\"], \"ObjectNames\": [\"tc\"]}], "
        "\"ControllerOperationOptions\": "
        "[\"-force\"], \"ControllerTaskContext\": {\"Tag\": \"night\"}}]")},
    {"", "\"two\"", ok("[{\"ExitCode\": 0}, {\"ExitCode\": 0}]")},
    {"", "\"text\"", ok("not json")},
    {"", "\"none\"", "HTTP/1.1 200 OK\r\n\r\n"},
    {"", "\"deny\"", "HTTP/1.1 403 Forbidden\r\n\r\nrefused"},
    {"", "\"-flush\"",
     ok("[{\"ExitCode\": 0, \"ErrorMessages\": [" +
        record(0, 40261, "Flushed the operations of tessarine tf") + "]}]")},
};

// The request tzqsvc sends about Tessarines.
std::string op(const std::string &address, const std::string &type, const std::string &names,
               const std::string &options = "", const std::string &tag = "",
               const std::string &after = "") {
  // `type` is the operation, such as "-start"; the object type is fixed. `names` and `options` are
  // already quoted JSON text, and `after` is what follows them, such as the task context. Cases
  // that expect several requests join them in sending order.
  return request(address, type, "Tessarine", names, options, tag, after);
}

// A record made with 1 is shown as WARNING, one made with 0 as NOTICE.
const std::string kRefusal = "HXC WARNING Q-16-25-40609 " + kUnreachable + "\n";
const std::string kStarted = "HXC NOTICE Q-16-25-40251 Operation started\n";
const std::string kQuestion =
    "Do you want to perform the operation ignoring any unreachable tiers? ";
// Kept apart from `kQuestion` because one question can prompt several times.
const std::string kPrompt = "Continue (y/n)? ";

const Program kTzqsvc{TZQSVC_BIN, kPrompt};

// Null rules mean that no daemon runs, so connections are refused.
int run_in_network(const TempDir &home, bool with_daemon, const std::vector<Case> &cases) {
  return tool_program::run_in_network(kTzqsvc, home, with_daemon ? &kRules : nullptr, cases);
}

TEST(TzqsvcProgram, SendsOneOperationAndPrintsTheAnswer) {
  // A failed ASSERT leaves the test here, so no program is run without the profiles.
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  // The last field is the expected request: empty when nothing may be sent, "*" where its text is
  // not compared. Options are expected in alphabetical order, not as typed: "-stop -ignore -force"
  // sends "-force", "-ignore". With "-noprompt -ignore" the prompt value is 1 + 2 = 3, which
  // neither asks nor adds "-ignore", so the refusal's 3 becomes the exit status.
  std::vector<Case> cases = {
      {"tagged start",
       {"-start", "t1", "-tag", "night"},
       {},
       "",
       "",
       0,
       op("127.0.0.1", "-start", "\"t1\"", "", "night")},
      {"forced stop",
       {"-stop", "-force", "t1"},
       {},
       "",
       "",
       0,
       op("127.0.0.1", "-stop", "\"t1\"", "\"-force\"")},
      {"ignoring stop asks nothing",
       {"-stop", "-ignore", "-force", "tq"},
       {},
       kStarted,
       "",
       0,
       op("127.0.0.1", "-stop", "\"tq\"", "\"-force\",\n\"-ignore\"")},
      {"no prompt, ignore twice: no -ignore",
       {"-start", "-noprompt", "-ignore", "tq"},
       {},
       "",
       kRefusal,
       3,
       op("127.0.0.1", "-start", "\"tq\"")},
      {"refusal without a terminal: end of input is no",
       {"-start", "tq"},
       {},
       kQuestion + kPrompt,
       kRefusal,
       3,
       op("127.0.0.1", "-start", "\"tq\"")},
      {"flush",
       {"-flush", "tf"},
       {},
       "HXC NOTICE Q-16-25-40261 Flushed the operations of tessarine tf\n",
       "",
       0,
       op("127.0.0.1", "-flush", "\"tf\"")},
      {"two objects", {"-flush", "two"}, {}, "", "", 1, "*"},
      {"not JSON", {"-stop", "text"}, {}, "", "", 1, "*"},
      {"empty body", {"-stop", "none"}, {}, "", "", 1, "*"},
      {"refused access",
       {"-flush", "deny"},
       {},
       "",
       "HXC WARNING Q-16-25-30903 TZQD did not allow access\n",
       1,
       "*"},
      {"argument error sends nothing",
       {"-start", "t1", "t2"},
       {},
       "HXC INFO Q-16-25-30001 Usage:\n\ttzqsvc -start <tzq> [-tag <tag>]\n"
       "\ttzqsvc [-help]\n\n",
       "HXC WARNING Q-16-25-30015 Invalid arguments\n",
       1,
       ""},
  };
  EXPECT_CHILD_OK(run_in_network(client_home, true, cases));
}

TEST(TzqsvcProgram, AsksWhetherToGoOnWithoutUnreachableClusters) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  std::vector<Case> cases = {
      {"yes after the question",
       {"-start", "-propagate", "tq", "-tag", "night"},
       {"Y\n"},
       kQuestion + kPrompt + kStarted,
       kRefusal,
       0,
       op("127.0.0.1", "-start", "\"tq\"", "\"-propagate\"", "night") +
           op("127.0.0.1", "-start", "\"tq\"", "\"-ignore\",\n\"-propagate\"", "night")},
      {"no",
       {"-stop", "tq"},
       {"n\n"},
       kQuestion + kPrompt,
       kRefusal,
       3,
       op("127.0.0.1", "-stop", "\"tq\"")},
      {"yes is two answers, then the end of input",
       {"-stop", "tq"},
       {"yes\n", ""},
       kQuestion + kPrompt + kPrompt + kPrompt,
       kRefusal,
       3,
       op("127.0.0.1", "-stop", "\"tq\"")},
      {"the controller asks",
       {"-stop", "tc"},
       {"y\n"},
       kQuestion + kPrompt + kStarted,
       kRefusal,
       0,
       op("127.0.0.1", "-stop", "\"tc\"") +
           op("127.0.0.2", "-stop", "\"tc\"", "\"-force\"", "",
              ",\n\"TaskContext\" : {\"Tag\" : \"night\"}") +
           op("127.0.0.2", "-stop", "\"tc\"", "\"-force\",\n\"-ignore\"", "",
              ",\n\"TaskContext\" : {\"Tag\" : \"night\"}")},
  };
  EXPECT_CHILD_OK(run_in_network(client_home, true, cases));
}

TEST(TzqsvcProgram, WithoutADaemonNothingIsAnswered) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  // The connection's own report comes first, on standard output.
  const std::string kRefused =
      "HXC INFO Q-16-25-32220 Error connecting to TZQ "
      "daemon on 127.0.0.1. Connection "
      "refused\n";
  // No request is expected, since no daemon could receive one. The tool ends with 1 after both
  // reports and asks nothing, though "-start" can ask when an answer refuses.
  std::vector<Case> cases = {
      {"start",
       {"-start", "t1"},
       {},
       kRefused,
       "HXC ERROR Q-16-25-30302 Cannot connect to TZQ daemon\n",
       1,
       ""},
      {"flush",
       {"-flush", "t1"},
       {},
       kRefused,
       "HXC ERROR Q-16-25-30302 Cannot connect to TZQ daemon\n",
       1,
       ""},
  };
  EXPECT_CHILD_OK(run_in_network(client_home, false, cases));
}

}  // namespace
