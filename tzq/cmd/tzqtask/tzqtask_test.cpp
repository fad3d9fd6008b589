// tzqtask's command line in process (which operation each line reaches, and the messages and
// usage of the lines refused), and the program against the scripted daemon
// (ToolProgramTesting.h): requests, the controller's tasks, listings, JSON and exit status.
#include "cmd/tzqtask/tzqtask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/cmdframe/ToolTesting.h"
#include "lib/commoncmd/ToolProgramTesting.h"
#include "lib/primitives/VList.h"

namespace {

using namespace tool_program;
using tool_testing::names_text;
using tool_testing::option_text;

// The last operation reached, as text. run_line gets its address, and the rows expect "nothing"
// for a line that reaches no operation.
std::string g_call;

// The command line code itself ends with 0 or 1, so a result of 7 shows that the operation ran and
// that its return value came through unchanged.
int record_call(const std::string& call) {
  g_call = call;
  return 7;
}

// Gives texts such as "subtasks 12 none", where "none" stands for the option -1. The function of
// the same name in the tool does not clash, since both are in unnamed namespaces.
int one_task(const char* op, char* id, int option) {
  return record_call(std::string(op) + " " + id + " " + option_text(option));
}

// The order must follow the members of TzqtaskOperations. The last three have the same type, so
// two of them swapped would still compile and would record the wrong name.
const TzqtaskOperations kRecording = {
    [](VList* n, int o) { return record_call("display " + names_text(n) + " " + option_text(o)); },
    [](char* id, int o) { return one_task("subtasks", id, o); },
    [](char* id, int o) { return one_task("progress", id, o); },
    [](char* id, int o) { return one_task("details", id, o); },
};

const std::string kUsage = "HXC INFO Q-16-25-30001 Usage:\n";
// There is no space before "[-tzq" here, whereas the full usage has one. The tool holds the two
// texts separately, so kFull spells its own display line and cannot reuse this one.
const std::string kDisplayLine = "\ttzqtask -display [<taskId>(s)][-tzq <tzq>(s)] [-tag <tag>]\n";
const std::string kSubtasksLine = "\ttzqtask -subtasks [<taskId>] [-tag <tag>]\n";
const std::string kProgressLine = "\ttzqtask -progress [<taskId>] [-tag <tag>]\n";
const std::string kHelpLine = "\ttzqtask [-help]\n\n";
const std::string kFull = kUsage +
                          "\ttzqtask -display [<taskId>(s)] [-tzq <tzq>(s)] [-tag <tag>]\n" +
                          kSubtasksLine + kProgressLine + kHelpLine;
// Expected on the error stream, while the usage text that goes with it is expected on standard
// output.
const std::string kInvalid = "HXC WARNING Q-16-25-30015 Invalid arguments\n";

// Each row gives the words after the program name, the call they should reach, both output texts
// and the result. The refused rows cover the rules on position and count: "-display 12 -tzq t1"
// fails because "-tzq" is not the second word, "-subtasks 12 13" because one task is allowed.
// "-subtasks 12 -tag night" passes, and the tag replaces the id.
TEST(TzqtaskCommandLine, EachLineReachesItsOperationOrIsRefused) {
  struct Row {
    std::vector<std::string> args;
    std::string call, out, err;
    int result;
  } rows[] = {
      {{"-display"}, "display all none", "", "", 7},
      {{"-display", "12", "13"}, "display 12,13 none", "", "", 7},
      {{"-display", "-tzq", "t1"}, "display t1 -tzq", "", "", 7},
      {{"-display", "-tzq", "t1", "t2"}, "display t1,t2 -tzq", "", "", 7},
      {{"-display", "-tag", "night"}, "display night -tag", "", "", 7},
      {{"-display", "12", "-tag", "night"}, "nothing", kUsage + kDisplayLine + kHelpLine,
       kInvalid, 1},
      {{"-display", "-tzq"},
       "nothing",
       kUsage + kDisplayLine + kHelpLine,
       "HXC WARNING Q-16-25-30701 Tessarine name is not specified or is invalid\n",
       1},
      {{"-display", "12", "-tzq", "t1"},
       "nothing",
       kUsage + kDisplayLine + kHelpLine,
       "HXC WARNING Q-16-25-30701 Tessarine name is not specified or is invalid\n",
       1},
      {{"-display", "-tzq", " "},
       "nothing",
       kUsage + kDisplayLine + kHelpLine,
       "HXC WARNING Q-16-25-30300 Value ' ' for argument 'tzq' is not valid for '-display' "
       "option\n\n",
       1},
      {{"-display", "12", "-json"}, "nothing", kUsage + kDisplayLine + kHelpLine, kInvalid, 1},
      {{"-subtasks", "12"}, "subtasks 12 none", "", "", 7},
      {{"-subtasks", "12", "13"}, "nothing", kUsage + kSubtasksLine + kHelpLine, kInvalid, 1},
      {{"-subtasks", "12", "-tag", "night"}, "subtasks night -tag", "", "", 7},
      {{"-subtasks", "-tag", "night"}, "subtasks night -tag", "", "", 7},
      {{"-subtasks", "-tag"},
       "nothing",
       kUsage + kSubtasksLine + kHelpLine,
       "HXC WARNING Q-16-25-30300 Value '' for argument 'tag' is not valid for '-subtasks' "
       "option\n\n",
       1},
      {{"-progress", "12"}, "progress 12 none", "", "", 7},
      {{"-progress", "12", "-json"}, "progress 12 -json", "", "", 7},
      {{"-progress", "-tag", "night"}, "progress night -tag", "", "", 7},
      {{"-progress", "12", "-all"},
       "nothing",
       kUsage + kProgressLine + kHelpLine,
       "HXC WARNING Q-16-25-30528 Unknown option: -all\n",
       1},
      {{"-progress", " "},
       "nothing",
       kUsage + kProgressLine + kHelpLine,
       "HXC WARNING Q-16-25-30300 Value ' ' for argument 'task' is not valid for '-progress' "
       "option\n\n",
       1},
      {{"-progress", "12", "13"}, "nothing", kUsage + kProgressLine + kHelpLine, kInvalid, 1},
      // "-details" has no usage line of its own.
      {{"-details", "12"}, "nothing", kUsage + kHelpLine, kInvalid, 1},
      {{"-details", "12", "-json"}, "details 12 -json", "", "", 7},
      {{"12"}, "nothing", kFull, kInvalid, 1},
      {{}, "nothing", kFull, "", 0},
      {{"-progress", "12", "-help"}, "nothing", kFull, "", 0},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const std::string& w : row.args) trace += w + " ";
    // Names the failing row by its words, since the expectations below are the same lines for all
    // rows.
    SCOPED_TRACE(trace);
    // The table is a global of the program, so it is saved before the recording one goes in.
    TzqtaskOperations kept = tzqtask_ops;
    tzqtask_ops = kRecording;
    tool_testing::LineResult got =
        tool_testing::run_line("tzqtask", row.args, tzqtask_process_args, &g_call);
    // Put back before the expectations, so that later tests find the program's own operations.
    tzqtask_ops = kept;
    EXPECT_EQ(got.call, row.call);
    EXPECT_EQ(got.result, row.result);
    EXPECT_EQ(got.out, row.out);
    EXPECT_EQ(got.err, row.err);
  }
}

// Builds the text of one expected request. Names and options are passed with their JSON quotes, as
// in "\"night\"", and an empty text stands for none.
std::string task_op(const std::string& address, const std::string& type,
                    const std::string& names, const std::string& options = "") {
  return request(address, type, "Task", names, options);
}

// The order matters: the rules for "night" and "99" stand before those for the operations, because
// a request such as "-display" with the tag "night" contains both texts and is expected to get the
// tagged answer. An empty address serves requests whatever address they go to.
const std::vector<Rule> kRules = {
    // The controller of the tasks tagged "night".
    {"127.0.0.2", "\"night\"",
     ok("[{\"ExitCode\": 0, \"Tasks\": [{\"TaskId\": 21, \"State\": 1, \"Tessarine\": "
        "\"shop\"}], \"ErrorMessages\": [" +
        record(1, 40711, "Not copied") + "]}]")},
    {"127.0.0.1", "\"night\"",
     ok("[{\"ExitCode\": 0, \"ControllerClusters\": [{\"Name\": \"A\", \"ClusterAddresses\": "
        "[\"127.0.0.2\"], \"ObjectNames\": [\"night\"]}], \"ControllerOperationOptions\": "
        "[\"-tag\"]}]")},
    {"", "\"99\"",
     ok("[{\"ExitCode\": 0, \"ErrorMessages\": [" + record(1, 40712, "No task 99") + "]}]")},
    {"", "\"-display\"",
     ok("[{\"ExitCode\": 0, \"Tasks\": [{\"TaskId\": 12, \"State\": 16, \"Tessarine\": "
        "\"shop\"}, {\"TaskId\": 13, \"Tessarine\": \"web\", \"State\": 6}]}]")},
    {"", "\"-subtasks\"",
     ok("[{\"ExitCode\": 0, \"Tasks\": [{\"TaskId\": 12, \"Subtasks\": [{\"Name\": \"s1\", "
        "\"State\": 32}, {\"Name\": \"s2\", \"State\": 17}], \"ErrorMessages\": [" +
        record(0, 40701, "Subtasks of task 12") + "]}, {\"TaskId\": 14, \"Subtasks\": "
        "[{\"Name\": \"s3\", \"State\": 2}]}], \"ErrorMessages\": [" +
        record(0, 40702, "Not printed") + "]}]")},
    {"", "\"-progress\"",
     ok("[{\"ExitCode\": 0, \"Tasks\": [{\"TaskId\": 12, \"ProgressMessages\": [{\"Seq\": 1, "
        "\"Text\": \"Started\"}, {\"Seq\": 2, \"Text\": \"Online\"}]}, {\"TaskId\": 13, "
        "\"ProgressMessages\": [{\"Seq\": 1, \"Text\": \"Started\"}]}]}]")},
    {"", "\"-details\"",
     ok("[{\"ExitCode\": 2, \"Tasks\": [{\"TaskId\": 12, \"State\": 4}]}]")},
};

// These cases run the built program, whose path comes from a build macro, and not the functions
// linked into this test.
const Program kTzqtask{TZQTASK_BIN, ""};
// Stands between tasks in the subtasks and progress output; the display listing is expected to use
// a single "#" instead.
const std::string kSeparator = std::string(73, '#') + "\n";

// Runs the program against the scripted answers and compares output, exit status and, for most
// operations, the requests sent. States are bit sets: a task's 6 is 2 + 4 and prints as
// |COMPLETE|FAILED|, a subtask's 17 is 16 + 1 and prints as |PLANNED|INITIATED|. Tasks and
// subtasks have separate words, so 16 alone is |PRECHECKS IN PROGRESS| on a task. In the answer,
// task 13 has its name before its state, which shows that the listing sorts the attributes.
TEST(TzqtaskProgram, AsksTheDaemonAndPrintsTheTasks) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  // Three cases pin down the exit status. The notice inside task 12 leaves "-subtasks" at 0, the
  // answer for "99" has exit code 0 but no "Tasks" and gives 1, and "-details" passes on the
  // answer's 2. In the tagged case the controller's record 40711 must neither be printed nor
  // change the 0.
  std::vector<Case> cases = {
      {"display: sorted listing, states as text",
       {"-display"},
       {},
       "Attribute    Value\n"
       "State        |PRECHECKS IN PROGRESS|\n"
       "TaskId       12\n"
       "Tessarine    shop\n"
       "#\n"
       "State        |COMPLETE|FAILED|\n"
       "TaskId       13\n"
       "Tessarine    web\n",
       "",
       0,
       task_op("127.0.0.1", "-display", "")},
      {"display by tag: the controller's task, its messages not copied",
       {"-display", "-tag", "night"},
       {},
       "Attribute    Value\n"
       "State        |IN PROGRESS|\n"
       "TaskId       21\n"
       "Tessarine    shop\n",
       "",
       0,
       task_op("127.0.0.1", "-display", "\"night\"", "\"-tag\"") +
           task_op("127.0.0.2", "-display", "\"night\"", "\"-tag\"")},
      {"subtasks: per task, the task's own messages",
       {"-subtasks", "12"},
       {},
       "Attribute    Value\n"
       "Name         s1\n"
       "State        |NO ACTION|\n"
       "#\n"
       "Name         s2\n"
       "State        |PLANNED|INITIATED|\n"
       "HXC NOTICE Q-16-25-40701 Subtasks of task 12\n" +
           kSeparator +
           "Attribute    Value\n"
           "Name         s3\n"
           "State        |COMPLETE|\n",
       "",
       0,
       task_op("127.0.0.1", "-subtasks", "\"12\"")},
      {"subtasks: no tasks in the answer", {"-subtasks", "99"}, {}, "", "", 1, "*"},
      {"progress: one table per task",
       {"-progress", "12"},
       {},
       "Seq         Text        \n"
       "1           Started     \n"
       "2           Online      \n" +
           kSeparator +
           "Seq         Text        \n"
           "1           Started     \n",
       "",
       0,
       task_op("127.0.0.1", "-progress", "\"12\"")},
      {"details as JSON: the answer's exit code",
       {"-details", "12", "-json"},
       {},
       "{\"ExitCode\" : 2,\n\"Tasks\" : [{\"TaskId\" : 12,\n\"State\" : 4}]}\n",
       "",
       2,
       task_op("127.0.0.1", "-details", "\"12\"", "\"-json\"")},
  };
  // The cases run in a child process, and the macro brings its outcome back into this test. The
  // home directory and the rules must live until it ends.
  EXPECT_CHILD_OK(tool_program::run_in_network(kTzqtask, client_home, &kRules, cases));
}

// Covers the path where ask gets no answer: display_task sees `failed` and returns 1 before it
// formats anything. The connection error is expected on standard output and the tool's own 30302
// on the error stream.
TEST(TzqtaskProgram, WithoutADaemonNothingIsAnswered) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  std::vector<Case> cases = {
      {"display",
       {"-display"},
       {},
       "HXC INFO Q-16-25-32220 Error connecting to TZQ daemon on 127.0.0.1. Connection refused\n",
       "HXC ERROR Q-16-25-30302 Cannot connect to TZQ daemon\n",
       1,
       ""},
  };
  // The null rule set leaves the address without a scripted daemon, which is why the connection is
  // refused.
  EXPECT_CHILD_OK(tool_program::run_in_network(kTzqtask, client_home, nullptr, cases));
}

}  // namespace

namespace {

// The daemon's own answer on a cluster that holds no task of the tag: a bare object, the
// controller entry before the options, "ExitCode" 1 for "none here". The controller's task is
// printed and its 0 is the tool's status; a controller that finds none gives 1.
const std::vector<Rule> kPointedRules = {
    {"127.0.0.2", "\"dusk\"",
     ok("{\"Tasks\" : [], \"ErrorMessages\" : [], \"ControllerClusters\" : [], \"ExitCode\" : 1}")},
    {"127.0.0.1", "\"dusk\"",
     ok("{\"Tasks\" : [], \"ErrorMessages\" : [], \"ControllerClusters\" : [{\"Name\" : \"A\", "
        "\"ClusterAddresses\" : [\"127.0.0.2\"], \"ObjectNames\" : [\"dusk\"]}], \"ExitCode\" : 1}")},
    {"127.0.0.2", "\"dawn\"",
     ok("{\"Tasks\" : [{\"TaskId\" : \"21\", \"ProgressMessages\" : [{\"MessageNo\" : 1, "
        "\"ProgressMessage\" : \"Started\"}]}], \"ErrorMessages\" : [], \"ControllerClusters\" : [], "
        "\"ControllerOperationOptions\" : [\"-tag\", \"-donot-redirect\"], \"ExitCode\" : 0}")},
    {"127.0.0.1", "\"dawn\"",
     ok("{\"Tasks\" : [],\n\"ErrorMessages\" : [],\n\"ControllerClusters\" : [{\"Name\" : \"A\",\n"
        "\"ClusterAddresses\" : [\"127.0.0.2\"],\n\"ObjectNames\" : [\"dawn\"]}],\n"
        "\"ControllerOperationOptions\" : [\"-tag\", \"-donot-redirect\"],\n\"ExitCode\" : 1}")},
};

// For "dawn" the local daemon answers 1 with no tasks and no errors but names a controller, so ask
// resets the code to 0; the controller adds its task and its 0, and the status is 0. For "dusk"
// the same reset happens, but the controller's own 1 is merged in and becomes the status. Nothing
// is printed then, because the task list is there but empty.
TEST(TzqtaskProgram, ProgressByTagIsFollowedToTheController) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  std::vector<Case> cases = {
      {"progress by tag from a cluster that holds no task",
       {"-progress", "-tag", "dawn"},
       {},
       "MessageNo   ProgressMessage \n"
       "1           Started         \n",
       "",
       0,
       "*"},
      {"progress by tag that no controller holds", {"-progress", "-tag", "dusk"}, {}, "", "", 1, "*"},
  };
  EXPECT_CHILD_OK(tool_program::run_in_network(kTzqtask, client_home, &kPointedRules, cases));
}

}  // namespace
