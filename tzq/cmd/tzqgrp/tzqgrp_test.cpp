// tzqgrp's command line in process (which operation each line reaches, and the messages and
// usage of the lines refused), and the program against the scripted daemon
// (ToolProgramTesting.h): requests, tables and exit status.
#include "cmd/tzqgrp/tzqgrp.h"

#include <gtest/gtest.h>

#include <time.h>

#include <string>
#include <vector>

#include "lib/cmdframe/ToolTesting.h"
#include "lib/commoncmd/ToolProgramTesting.h"
#include "lib/primitives/VList.h"

namespace {

using namespace tool_program;
using tool_testing::names_text;

// Written by the recording operations below and handed to `run_line` by address; rows whose line
// must reach no operation expect "nothing" here.
std::string g_call;

// Both operations return 7, which no refusal (1) or help text (0) gives, so a row expecting 7 also
// proves that the operation's own result is passed through unchanged. A null list is recorded as
// "all".
const TzqgrpOperations kRecording = {
    [](VList* n) {
      g_call = "dep " + names_text(n);
      return 7;
    },
    [](VList* n) {
      g_call = "state " + names_text(n);
      return 7;
    },
};

const std::string kUsage = "HXC INFO Q-16-25-30001 Usage:\n";
// The usage for a single option writes <cluster>:<service_group>, while the full usage writes
// <cluster:service_group>; that is why `kFull` spells out its own "-dep" line instead of reusing
// this one.
const std::string kDepLine = "\ttzqgrp -dep <cluster>:<service_group>(s)\n";
const std::string kStateLine = "\ttzqgrp -state [<cluster:service_group>(s)]\n";
const std::string kHelpLine = "\ttzqgrp [-help]\n\n";
const std::string kFull =
    kUsage + "\ttzqgrp -dep <cluster:service_group>(s)\n" + kStateLine + kHelpLine;
const std::string kNoName =
    "HXC WARNING Q-16-25-30400 Cluster:Service_Group name is not specified or is invalid\n";
const std::string kInvalid = "HXC WARNING Q-16-25-30015 Invalid arguments\n";

// Runs each line in process against the recording table and compares the operation reached, the
// result and both output streams exactly. The usage expected after a refusal lists the options
// seen on the line, not just the one at fault: "-dep -state" shows both lines, "-dep" alone only
// its own. A line without any option, such as "c1:g1", gets the full usage.
TEST(TzqgrpCommandLine, EachLineReachesItsOperationOrIsRefused) {
  // `call` is the operation with its names joined by commas. A leading "%" lets a name begin with
  // a dash: "%-c1:g1" arrives as "-c1:g1", whereas "-all" is refused as an unknown option. An
  // empty line and "-help" print the full usage with result 0, although `usage` itself returns 1.
  struct Row {
    std::vector<std::string> args;
    std::string call, out, err;
    int result;
  } rows[] = {
      {{"-state"}, "state all", "", "", 7},
      {{"-state", "c1:g1", "c2:g2"}, "state c1:g1,c2:g2", "", "", 7},
      {{"-state", "%-c1:g1"}, "state -c1:g1", "", "", 7},
      {{"-dep", "c1:g1"}, "dep c1:g1", "", "", 7},
      {{"-dep"}, "nothing", kUsage + kDepLine + kHelpLine, kNoName, 1},
      {{"-dep", "-state"}, "nothing", kUsage + kDepLine + kStateLine + kHelpLine, kNoName, 1},
      {{"-state", "-dep"}, "nothing", kUsage + kDepLine + kStateLine + kHelpLine, kInvalid, 1},
      {{"-dep", "c1:g1", "-dep"}, "nothing", kUsage + kDepLine + kHelpLine, kInvalid, 1},
      {{"c1:g1", "-state"}, "nothing", kUsage + kStateLine + kHelpLine, kInvalid, 1},
      {{"c1:g1"}, "nothing", kFull, kInvalid, 1},
      {{"-state", " "},
       "nothing",
       kUsage + kStateLine + kHelpLine,
       "HXC WARNING Q-16-25-30300 Value ' ' for argument 'service group' is not valid for "
       "'-state' option\n\n",
       1},
      {{"-state", "-all"},
       "nothing",
       kUsage + kStateLine + kHelpLine,
       "HXC WARNING Q-16-25-30528 Unknown option: -all\n",
       1},
      {{}, "nothing", kFull, "", 0},
      {{"-dep", "-help"}, "nothing", kFull, "", 0},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const std::string& w : row.args) trace += w + " ";
    SCOPED_TRACE(trace);
    TzqgrpOperations kept = tzqgrp_ops;
    tzqgrp_ops = kRecording;
    tool_testing::LineResult got =
        tool_testing::run_line("tzqgrp", row.args, tzqgrp_process_args, &g_call);
    // The real table goes back before the checks, so a failing row leaves nothing replaced for the
    // next one.
    tzqgrp_ops = kept;
    EXPECT_EQ(got.call, row.call);
    EXPECT_EQ(got.result, row.result);
    EXPECT_EQ(got.out, row.out);
    EXPECT_EQ(got.err, row.err);
  }
}

// `names` is the ready-quoted list as it stands in the request, such as "c1:g1" and "c2:g2" with a
// comma and a line break between them; empty stands for all groups.
std::string group_op(const std::string& address, const std::string& type,
                     const std::string& names) {
  return request(address, type, "ServiceGroup", names);
}

const std::vector<Rule> kRules = {
    {"127.0.0.2", "\"-value\"",
     ok("[{\"ExitCode\": 0, \"ServiceGroups\": [{\"Name\": \"a:WEB\", \"State\": 4}]}]")},
    {"", "\"c2:g2\"",
     ok("[{\"ExitCode\": 3, \"ServiceGroups\": [{\"Name\": \"c1:g1\", \"State\": 8}, "
        "{\"Name\": \"c2:g2\", \"State\": 16}], \"ErrorMessages\": [" +
        record(1, 40410, "Group c2:g2 is not probed") + "]}]")},
    {"", "\"-state\"",
     ok("[{\"ExitCode\": 0, \"ServiceGroups\": [{\"Name\": \"A:web\", \"State\": 1}, "
        "{\"Name\": \"B:db\", \"State\": 5}], \"ControllerAttributes\": [\"State\"], "
        "\"ControllerClusters\": [{\"Name\": \"A\", \"ClusterAddresses\": [\"127.0.0.2\"], "
        "\"ObjectNames\": [\"A:web\"]}]}]")},
    {"", "\"-dep\"",
     ok("[{\"ExitCode\": 0, \"ServiceGroups\": [{\"Name\": \"c1:g1\", \"Dependencies\": "
        "[{\"Parent\": \"c1:g1\", \"Child\": \"c1:g2\", \"Kind\": \"online local\"}, "
        "{\"Parent\": \"c1:g1\", \"Child\": \"c3:g9\", \"Kind\": \"remote\"}]}]}]")},
};

const Program kTzqgrp{TZQGRP_BIN, ""};

// States are bit sets: 5 is 1 + 4 and prints as |OFFLINE|ONLINE|. Columns are at least 12 wide and
// grow to the longest value plus one space, here 16 + 1 = 17, so changing one value can shift the
// padding of every row. The second case shows that a nonzero exit code and an error record do not
// suppress the table.
TEST(TzqgrpProgram, AsksTheDaemonAndPrintsTheTable) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  std::vector<Case> cases = {
      {"state of all groups, a value from the controller",
       {"-state"},
       {},
       "Name        State            \n"
       "A:web       |ONLINE|         \n"
       "B:db        |OFFLINE|ONLINE| \n",
       "",
       0,
       group_op("127.0.0.1", "-state", "") +
           "127.0.0.2 {\"OperationType\" : \"-value\",\n\"ObjectType\" : \"ServiceGroup\",\n"
           "\"IsOperationList\" : 0,\n\"Objects\" : [{\"ObjectName\" : \"A:web\",\n"
           "\"AttributeNames\" : [\"State\"]}],\n\"CLIOperation\" : 1}\n"},
      {"two groups: the answer's exit code",
       {"-state", "c1:g1", "c2:g2"},
       {},
       "Name        State       \n"
       "c1:g1       |PARTIAL|   \n"
       "c2:g2       |UNKNOWN|   \n",
       "HXC WARNING Q-16-25-40410 Group c2:g2 is not probed\n",
       3,
       group_op("127.0.0.1", "-state", "\"c1:g1\",\n\"c2:g2\"")},
      {"dependencies without a name column",
       {"-dep", "c1:g1"},
       {},
       "Parent      Child       Kind         \n"
       "c1:g1       c1:g2       online local \n"
       "c1:g1       c3:g9       remote       \n",
       "",
       0,
       group_op("127.0.0.1", "-dep", "\"c1:g1\"")},
  };
  EXPECT_CHILD_OK(tool_program::run_in_network(kTzqgrp, client_home, &kRules, cases));
}

// With no rules there is no daemon to connect to. The connection error is expected on standard
// output and 30302 on standard error, with status 1 and no request recorded.
TEST(TzqgrpProgram, WithoutADaemonNothingIsAnswered) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  std::vector<Case> cases = {
      {"state",
       {"-state"},
       {},
       "HXC INFO Q-16-25-32220 Error connecting to TZQ daemon on 127.0.0.1. Connection refused\n",
       "HXC ERROR Q-16-25-30302 Cannot connect to TZQ daemon\n",
       1,
       ""},
  };
  EXPECT_CHILD_OK(tool_program::run_in_network(kTzqgrp, client_home, nullptr, cases));
}


// An answer's exit code leaves as the exit status, save a multiple of 256, whose low eight bits
// (all the status keeps) would read as success.
TEST(TzqgrpProgram, NoNonZeroExitCodeLeavesAsSuccess) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  // The quoted name in the request selects the exit code, while every answer describes the same
  // group c:g, so one expected table serves all cases. Of the codes, 256 and 512 have low eight
  // bits of 0 and must be turned into 1; 257 already leaves as 257 - 256 = 1.
  const std::vector<Rule> rules = {
      {"", "\"c:g256\"", ok("[{\"ExitCode\": 256, \"ServiceGroups\": [{\"Name\": \"c:g\", \"State\": 1}]}]")},
      {"", "\"c:g512\"", ok("[{\"ExitCode\": 512, \"ServiceGroups\": [{\"Name\": \"c:g\", \"State\": 1}]}]")},
      {"", "\"c:g257\"", ok("[{\"ExitCode\": 257, \"ServiceGroups\": [{\"Name\": \"c:g\", \"State\": 1}]}]")},
      {"", "\"c:g0\"", ok("[{\"ExitCode\": 0, \"ServiceGroups\": [{\"Name\": \"c:g\", \"State\": 1}]}]")},
  };
  const std::string head = "Name        State       \nc:g         |OFFLINE|   \n";
  std::vector<Case> cases = {
      {"256", {"-state", "c:g256"}, {}, head, "", 1, "*"},
      {"512", {"-state", "c:g512"}, {}, head, "", 1, "*"},
      {"257 keeps its low bits", {"-state", "c:g257"}, {}, head, "", 1, "*"},
      {"0", {"-state", "c:g0"}, {}, head, "", 0, "*"},
  };
  EXPECT_CHILD_OK(tool_program::run_in_network(kTzqgrp, client_home, &rules, cases));
}

// A daemon that accepts the connection and then says nothing holds the tool only for the
// tool's time-out ("CLI_TIMEOUT", here 2 s): it prints the connection error and fails, over a
// bare TCP connection as after a whole TLS handshake with the request read.
TEST(TzqgrpProgram, ASilentDaemonEndsTheToolAtItsTimeOut) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  // The returned number tells which step failed: 2 to 5 are set-up steps, 10 and 11 the two kinds
  // of silence, 0 means that all passed.
  EXPECT_CHILD_OK(cmd_testing::in_own_network([&] {
    CHECK_OR(2, client_setup(client_home));
    {
      // Opened for appending, so that settings already in the file are kept.
      FILE* conf = fopen((client_home / "tzq.conf").c_str(), "a");
      CHECK_OR(3, conf != nullptr);
      fputs("CLI_TIMEOUT=2\n", conf);
      fclose(conf);
    }
    // Holds the first failing step; the second check still runs and prints its own report.
    int failed = 0;
    // What both kinds of silence must give; the tool's own alarm (60 s) would end it by a
    // signal, which is status 142 and none of these lines.
    auto check = [&](const char* name, int step) {
      const time_t before = time(nullptr);
      tool_program::Run r = tool_program::run(kTzqgrp.path, {"-state"});
      const time_t took = time(nullptr) - before;
      // The limit of 30 s leaves wide room above the 2 s time-out on a slow machine, yet stays
      // below the 60 s alarm, whose signal 14 gives the status 128 + 14 = 142. The time-out
      // message may be on either stream, so both are searched.
      if (r.status != 1 || r.err.find("Q-16-25-30302 Cannot connect to TZQ daemon") == std::string::npos ||
          (r.out + r.err).find("Q-16-25-32225 No answer from 127.0.0.1 within 2 seconds") == std::string::npos ||
          took >= 30) {
        fprintf(stderr, "%s: status %d after %ld s\n--- out\n%s\n--- err\n%s\n", name, r.status,
                static_cast<long>(took), r.out.c_str(), r.err.c_str());
        if (failed == 0) failed = step;
      }
    };
    {
      // Accepted by the kernel, never read: not even the TLS handshake is answered.
      int listener = cmd_testing::listen_on("127.0.0.1", 2410);
      CHECK_OR(4, listener >= 0);
      // The listener has to stay open during the run: the kernel completes the connection from its
      // queue without an accept, whereas a closed port would refuse it at once and test something
      // else.
      check("bare connection", 10);
      // Frees port 2410 for the TLS server of the next block.
      close(listener);
    }
    {
      TempDir server_home;
      ServerChild silent;
      silent.tls = 2410;
      // The request is read whole over TLS, and then nothing comes back.
      silent.handler = [](shttpd_arg* arg) {
        // The handler goes silent only once it holds a body, so the tool is then waiting for the
        // answer and not still sending. The body is the handler's to delete.
        std::string* got = cmd_testing::take_post_body(arg);
        if (got == nullptr) return;
        delete got;
        // `pause` returns after a handled signal, so the loop is what keeps the silence.
        for (;;) pause();
      };
      CHECK_OR(5, silent.start(profiles(), server_home));
      check("after the handshake", 11);
    }
    return failed;
  }));
}

}  // namespace
