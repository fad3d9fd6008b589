// tzqsvc's queries: the effective service level computed in process over parsed answers, and
// the program against the scripted daemon (ToolProgramTesting.h) for every query, with the
// controller and global clusters it asks on 127.0.0.2 and one that cannot be reached.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/tzqsvc/tzqsvc.h"
#include "lib/cmdframe/ToolTesting.h"
#include "lib/commoncmd/CommandClient.h"
#include "lib/commoncmd/ToolProgramTesting.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

using namespace tool_program;

// An answer whose groups carry one SLAINFO object each with the given recovery point and
// start-up time ("-" leaves the attribute out); `messages` adds an empty "ErrorMessages".
std::string sla_answer(const std::vector<std::pair<std::string, std::string>>& groups,
                       bool messages) {
  // The JSON is put together by hand and nothing is escaped, so the values passed in must not
  // contain quotes or backslashes. The groups {"00:05", "-"} and {"-", "30 sec"} become C:g0 with
  // only "AppRecoveryPoint" and C:g1 with only "StartupTime"; without groups the "ServiceGroups"
  // list stays empty.
  std::string text = "[{\"ServiceGroups\": [";
  int n = 0;
  for (const auto& g : groups) {
    // n is still 0 for the first group here because it is counted up only in the name that
    // follows. Counting earlier would put a comma in front of the first group and spoil the JSON.
    if (n > 0) text += ", ";
    text += "{\"Name\": \"C:g" + std::to_string(n++) + "\", \"SLAINFO\": [{";
    std::string inner;
    if (g.first != "-") inner += "\"AppRecoveryPoint\": \"" + g.first + "\"";
    if (g.second != "-") {
      // The std::string around the choice makes the + a concatenation, since two plain literals
      // cannot be added. The comma is needed only when a recovery point already stands before the
      // time.
      inner += std::string(inner.empty() ? "" : ", ") + "\"StartupTime\": \"" + g.second + "\"";
    }
    // Closes the attribute object, the "SLAINFO" list and the group. A pair of two "-" still
    // leaves an empty object, so times_of finds a first "SLAINFO" element in each group built
    // here.
    text += inner + "}]}";
  }
  text += "]";
  if (messages) text += ", \"ErrorMessages\": []";
  return text + "}]";
}

// The message is a local and is destroyed on return, so the list handed out has to stand without
// it; the unique_ptr deletes that list. messages_of and times_of dereference their argument
// unchecked, so a null result must be caught before either is called.
std::unique_ptr<NVList> parse(const std::string& text) {
  TZQMsgStruct msg(text_dup(text.c_str()), false);
  return std::unique_ptr<NVList>(msg_to_nvlist(&msg));
}

// The "Message" texts of the answer's records, one per line.
std::string messages_of(NVList* response) {
  NVElem* e = response->inquire("ErrorMessages");
  // A missing list and an empty one must stay distinguishable: the first gives "(no list)", the
  // second an empty text, and the tests below rely on the difference.
  if (e == nullptr || e->vtype() != VTYPE_VLIST) return "(no list)";
  std::string text;
  for (VElem* v = e->getvlist()->head(); v != nullptr; v = v->next()) {
    // The three fields are used without a null check, so a record lacking one of them crashes the
    // test instead of failing it. A complete record reads "30310/0 " followed by its message, that
    // is, id, severity and text.
    NVElem* m = v->getnvlist()->inquire("Message");
    NVElem* id = v->getnvlist()->inquire("MessageId");
    NVElem* sev = v->getnvlist()->inquire("Severity");
    text += std::to_string(id->gets32()) + "/" + std::to_string(sev->gets32()) + " " +
            m->getstr() + "\n";
  }
  return text;
}

// The start-up times as they stand after the computation, blank-separated.
std::string times_of(NVList* response) {
  // Works only on answers that have "ServiceGroups" and at least one "SLAINFO" object per group,
  // as sla_answer builds them; the chain of calls checks nothing. Only the first object of each
  // group is read.
  std::string text;
  for (VElem* g = response->inquire("ServiceGroups")->getvlist()->head(); g != nullptr;
       g = g->next()) {
    NVList* first = g->getnvlist()->inquire("SLAINFO")->getvlist()->head()->getnvlist();
    NVElem* t = first->inquire("StartupTime");
    // The quotes keep blanks inside a value visible, as in "' 7'", and tell an empty value from an
    // absent one. Groups without a start-up time add nothing, so rows with recovery points alone
    // expect an empty text.
    if (t != nullptr) text += std::string(text.empty() ? "" : " ") + "'" + t->getstr() + "'";
  }
  return text;
}

// Each row gives the groups in the order they are compared, which matters. "9" then "10" yields 9
// because '1' sorts before '9', while "10" then "9" yields 10 because the shorter text may not
// replace the longer. "N/A" needs its own treatment: 'N' sorts after the digits, so byte order
// alone would keep it in front of "00:05".
TEST(TzqsvcServiceLevel, ComputesTheEffectiveRecoveryPointAndStartUpTime) {
  const std::string kPoint = "30310/0 Effective Recovery Point for the tessarine shop = ";
  const std::string kTime = "30309/0 Effective Service StartUpTime for the tessarine shop = ";
  // Two results are checked for each row because svc_get_effective_sla both adds records and
  // shortens the times in the answer. "120 sec" and "30 sec" are left as '120' and '30' and sum to
  // 150. "abc" is left as 'ab', so the cut is made at single characters and not at a whole word.
  // "-5 sec" keeps its sign in the answer but counts 0, so with "2" the sum is 2 and not -3.
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> groups;
    std::string records;
    std::string times;
  } rows[] = {
      {"later greater", {{"00:05", "-"}, {"00:10", "-"}}, kPoint + "00:10\n", ""},
      {"later smaller", {{"00:10", "-"}, {"00:05", "-"}}, kPoint + "00:10\n", ""},
      {"N/A replaced", {{"N/A", "-"}, {"00:05", "-"}}, kPoint + "00:05\n", ""},
      {"N/A never replaces", {{"00:05", "-"}, {"N/A", "-"}}, kPoint + "00:05\n", ""},
      {"byte order, not number order", {{"9", "-"}, {"10", "-"}}, kPoint + "9\n", ""},
      {"shorter never replaces", {{"10", "-"}, {"9", "-"}}, kPoint + "10\n", ""},
      {"times summed and cut",
       {{"-", "120 sec"}, {"-", "30 sec"}},
       kTime + "150 secs\n",
       "'120' '30'"},
      {"leading cut characters skipped", {{"-", " 7secs"}}, kTime + "7 secs\n", "' 7'"},
      {"text counts 0, all 0 give no record", {{"-", "abc"}, {"-", "0 sec"}}, "", "'ab' '0'"},
      {"a sign is no number", {{"-", "-5 sec"}, {"-", "2"}}, kTime + "2 secs\n", "'-5' '2'"},
      {"both", {{"00:01", "5 sec"}}, kPoint + "00:01\n" + kTime + "5 secs\n", "'5'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<NVList> response = parse(sla_answer(row.groups, true));
    // Stops the whole test at the first answer that does not parse, since the calls after it would
    // dereference null.
    ASSERT_NE(response, nullptr);
    // The answer is changed in place, so both checks have to follow this call: before it the list
    // of messages is empty and the times still carry their units.
    svc_get_effective_sla("shop", response.get());
    EXPECT_EQ(messages_of(response.get()), row.records);
    EXPECT_EQ(times_of(response.get()), row.times);
  }
}

// The records go into a list the answer must already have; none is created. The shortening of the
// times does not depend on that list, and an answer without groups or a null answer has to be
// accepted as well.
TEST(TzqsvcServiceLevel, AddsNoRecordsWithoutAMessageListOrGroups) {
  std::unique_ptr<NVList> response = parse(sla_answer({{"00:05", "30 sec"}}, false));
  svc_get_effective_sla("shop", response.get());
  EXPECT_EQ(messages_of(response.get()), "(no list)");
  EXPECT_EQ(times_of(response.get()), "'30'");  // the cut is made all the same

  // Here the list exists but there are no groups, so it must stay empty. times_of cannot be used
  // on this answer because it dereferences "ServiceGroups".
  response = parse("[{\"ErrorMessages\": [], \"SLAINFO\": []}]");
  svc_get_effective_sla("shop", response.get());
  EXPECT_EQ(messages_of(response.get()), "");
  // Nothing is compared afterwards: the call passes by returning without a crash.
  svc_get_effective_sla("shop", nullptr);
}

TEST(TzqsvcRawRequest, RefusesAnEmptyText) {
  tool_testing::CapturedLogs& logs = tool_testing::CapturedLogs::of("tzqsvc");
  // send_svc takes a char*, to which a string literal does not convert, hence the array.
  char empty[] = "";
  EXPECT_EQ(send_svc(empty, "127.0.0.1"), 1);
  EXPECT_EQ(logs.take_out(), "");
  EXPECT_EQ(logs.take_err(), "HXC ERROR Q-16-25-30303 Error in request\n");
}

std::string tessarine(const std::string& address, const std::string& type,
                      const std::string& names, const std::string& options = "") {
  // Gives the expected record of one request about Tessarines. Names and options are passed with
  // their JSON quotes, as in "\"shop\"", and left empty when the request has none. Cases that
  // expect several requests join these texts in the order the tool sends them.
  return request(address, type, "Tessarine", names, options);
}

// The controller of "shop" on 127.0.0.2; "far" is controlled by a cluster that cannot be
// reached (no route in the test's network).
const std::string kShopController =
    "\"ControllerAttributes\": [\"AvailabilityStatus\"], \"ControllerClusters\": [{\"Name\": "
    "\"A\", \"ClusterAddresses\": [\"127.0.0.2\"], \"ObjectNames\": [\"shop\"]}]";
// Has the same shape as kShopController: which attributes to fetch, from which address, for which
// objects. Both are fragments without enclosing braces, so a rule can place them after another
// member of its answer. As this address cannot be reached, "far" keeps the local status 1 and is
// shown as |OFFLINE|.
const std::string kFarController =
    "\"ControllerAttributes\": [\"AvailabilityStatus\"], \"ControllerClusters\": [{\"Name\": "
    "\"D\", \"ClusterAddresses\": [\"10.255.255.1\"], \"ObjectNames\": [\"far\"]}]";
// The groups are empty on purpose: what the plain -showplan prints can then only have come from
// the controller at 127.0.0.2. The text is a constant because the -json case expects it back
// unchanged, with just a newline added.
const std::string kLocalPlan =
    "[{\"ExitCode\": 0, \"ServiceGroups\": [], \"ControllerClusters\": [{\"Name\": \"A\", "
    "\"ClusterAddresses\": [\"127.0.0.2\"], \"ObjectNames\": [\"t1\"]}]}]";
const std::string kGlobalSla =
    "[{\"ExitCode\": 0, \"GLOBAL_CLUSTERS\": [{\"ClusterAddresses\": [\"127.0.0.2\"], "
    "\"ObjectNames\": [\"A:g1\"]}], \"ServiceGroups\": [{\"Name\": \"B:g0\", \"SLAINFO\": "
    "[{\"AppRecoveryPoint\": \"00:05\", \"StartupTime\": \"30 sec\", \"Resources\": "
    "[\"r0\"]}]}]}]";

// The order counts, as an earlier rule wins over a later one that also fits. The request for
// -display -all far contains both "far" and "-display" and must get the answer for "far", so rules
// for special names stand before those for whole operations. The "-value" rule serves both the
// Tessarine and the group request. It spells the name "SHOP", and its status 4 must still replace
// the 1 held locally for "shop".
const std::vector<Rule> kRules = {
    // Controller-held values and the controller's plan.
    {"127.0.0.2", "\"-value\"",
     ok("[{\"Tessarines\": [{\"Name\": \"SHOP\", \"AvailabilityStatus\": 4}], "
        "\"ServiceGroups\": [{\"Name\": \"C:g3\", \"State\": 16}], \"ExitCode\": 0}]")},
    {"127.0.0.2", "\"-showplan\"",
     ok("[{\"ExitCode\": 0, \"ServiceGroups\": [{\"Name\": \"A:g1\", \"Step\": 1}], "
        "\"ErrorMessages\": [" +
        record(0, 40120, "Plan of tessarine t1") + "]}]")},
    {"127.0.0.2", "\"-showsla\"",
     ok("[{\"ExitCode\": 0, \"ServiceGroups\": [{\"Name\": \"A:g1\", \"SLAINFO\": "
        "[{\"AppRecoveryPoint\": \"00:10\", \"StartupTime\": \"120 sec\", \"Resources\": "
        "[\"r1\", \"r2\"]}]}]}]")},
    // The local daemon.
    {"", "\"far\"",
     ok("[{\"ExitCode\": 0, \"Tessarines\": [{\"Name\": \"far\", \"AvailabilityStatus\": 1, "
        "\"Owner\": \"ops\"}], " +
        kFarController + "}]")},
    {"", "\"text\"", ok("not json")},
    {"", "\"bad\"",
     ok("[{\"ExitCode\": 1, \"ErrorMessages\": [" + record(1, 40501, "No tessarine bad") +
        "]}]")},
    {"", "\"-display\"",
     ok("[{\"ExitCode\": 0, \"Tessarines\": [{\"Name\": \"shop\", \"Owner\": \"ops\", "
        "\"AvailabilityStatus\": 1}, {\"Name\": \"web\", \"AvailabilityStatus\": 36, \"Owner\": "
        "\"dev\"}, {\"Name\": \"old\", \"AvailabilityStatus\": 64}], " +
        kShopController + "}]")},
    {"", "\"-state\"",
     ok("[{\"ExitCode\": 0, \"Tessarines\": [{\"Name\": \"shop\", \"AvailabilityStatus\": 1, "
        "\"Groups\": 3}], " +
        kShopController + "}]")},
    {"", "\"-grpstate\"",
     ok("[{\"ExitCode\": 0, \"ServiceGroups\": [{\"Name\": \"C:g1\", \"State\": 2, "
        "\"FaultedNodeList\": [\"alpha\", \"beta\"], \"VMState\": 4}, {\"Name\": \"C:g2\", "
        "\"State\": 3, \"FaultedNodeList\": [\"ALL\"], \"VMState\": 2}, {\"Name\": \"C:g3\", "
        "\"State\": 1, \"FaultedNodeList\": [], \"VMState\": 1}], \"ControllerAttributes\": "
        "[\"State\"], \"ControllerClusters\": [{\"Name\": \"A\", \"ClusterAddresses\": "
        "[\"127.0.0.2\"], \"ObjectNames\": [\"C:g3\"]}]}]")},
    {"", "\"-grpdep\"",
     ok("[{\"ExitCode\": 0, \"Tessarines\": [{\"Name\": \"t1\", \"Dependencies\": [{\"Parent\": "
        "\"C:g1\", \"Child\": \"C:g2\"}, {\"Parent\": \"C:g2\", \"Child\": \"C:g3\"}]}]}]")},
    {"", "\"-vminfo\"",
     ok("[{\"ExitCode\": 2, \"Tessarines\": [{\"Name\": \"t1\", \"VirtualMachines\": [\"vm1\", "
        "\"vm2\"]}]}]")},
    {"", "\"-showplan\"", ok(kLocalPlan)},
    {"", "\"loc\"",
     ok("[{\"ExitCode\": 0, \"ServiceGroups\": [{\"Name\": \"B:g0\", \"SLAINFO\": "
        "[{\"AppRecoveryPoint\": \"00:05\", \"StartupTime\": \"30 sec\"}]}]}]")},
    {"", "\"unreached\"",
     ok("[{\"ExitCode\": 0, \"GLOBAL_CLUSTERS\": [{\"ClusterAddresses\": [\"10.255.255.1\"], "
        "\"ObjectNames\": [\"D:g1\"]}], \"ServiceGroups\": [{\"Name\": \"B:g0\", \"SLAINFO\": "
        "[{\"AppRecoveryPoint\": \"00:05\", \"StartupTime\": \"0 sec\"}]}]}]")},
    {"", "\"-globalclus\"", ok(kGlobalSla)},
    // A dump the daemon could not build: its error record, without an exit code.
    {"", "\"huge\"",
     ok("{\"ErrorMessages\": [" +
        record(1, 40129, "JSON text of dump [local] exceeds the size limit and is not written") + "]}")},
    {"", "\"-dump\"", ok("{}")},
    {"", "{\"x\": 1}", ok("[{\"Echo\": 1}]")},
};

const Program kTzqsvc{TZQSVC_BIN, ""};

// What the tool asks the controller of "shop".
const std::string kShopValue =
    "127.0.0.2 {\"OperationType\" : \"-value\",\n\"ObjectType\" : \"Tessarine\",\n"
    "\"IsOperationList\" : 0,\n\"Objects\" : [{\"ObjectName\" : \"shop\",\n"
    "\"AttributeNames\" : [\"AvailabilityStatus\"]}],\n\"CLIOperation\" : 1}\n";

// Shows how values from the controller and the local answer meet in one table. The controller's 4
// turns "shop" into |ONLINE|, and its 16 turns C:g3 into |UNKNOWN| although the local state is 1.
// A reachable answer with exit code 0 still ends in status 1 when the controller is out of reach.
// Records of severity 1 are expected on standard error as warnings.
TEST(TzqsvcQueries, ListingsCompleteTheAnswerAndPrintIt) {
  // Ends the test here if the profiles could not be made, before the program is started at all.
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  // Output is compared byte for byte, including the blanks that pad the last column. A table
  // column is as wide as its longest text, at least 11, plus one blank. "FaultedNodeList" gets no
  // column of its own but is worked into the state: 2 with alpha and beta reads "FAULTED on nodes
  // alpha, beta". In -display a "#" stands between Tessarines and not after the last. The last
  // field holds the expected requests in order; "*" stands where a case spells none out.
  std::vector<Case> cases = {
      {"display: controller's value, states as text",
       {"-display"},
       {},
       "Name         Attribute          Value\n"
       "shop         AvailabilityStatus |ONLINE|\n"
       "shop         Owner              ops\n"
       "#\n"
       "web          AvailabilityStatus |ONLINE|ATTN|\n"
       "web          Owner              dev\n"
       "#\n"
       "old          AvailabilityStatus |UNKNOWN|\n",
       "",
       0,
       tessarine("127.0.0.1", "-display", "") + kShopValue},
      {"display -all: controller out of reach",
       {"-display", "-all", "far"},
       {},
       "HXC INFO Q-16-25-32220 Error connecting to TZQ daemon on 10.255.255.1. Network is "
       "unreachable\n"
       "Name         Attribute          Value\n"
       "far          AvailabilityStatus |OFFLINE|\n"
       "far          Owner              ops\n",
       "HXC WARNING Q-16-25-30901 Failed to get AvailabilityStatus for far. Error connecting to "
       "remote cluster.\n",
       1,
       tessarine("127.0.0.1", "-display", "\"far\"", "\"-all\"")},
      {"state",
       {"-state", "shop"},
       {},
       "Name        AvailabilityStatus Groups      \n"
       "shop        |ONLINE|           3           \n",
       "",
       0,
       tessarine("127.0.0.1", "-state", "\"shop\"") + kShopValue},
      {"grpstate -vmstate: option passed on to the controller",
       {"-grpstate", "-vmstate", "t1"},
       {},
       "Name        State                          VMState     \n"
       "C:g1        |FAULTED on nodes alpha, beta| ONLINE      \n"
       "C:g2        |OFFLINE|FAULTED on ALL nodes| OFFLINE     \n"
       "C:g3        |UNKNOWN|                      UNKNOWN     \n",
       "",
       0,
       tessarine("127.0.0.1", "-grpstate", "\"t1\"", "\"-vmstate\"") +
           "127.0.0.2 {\"OperationType\" : \"-value\",\n\"ObjectType\" : \"ServiceGroup\",\n"
           "\"IsOperationList\" : 0,\n\"Objects\" : [{\"ObjectName\" : \"C:g3\",\n"
           "\"AttributeNames\" : [\"State\"]}],\n\"CLIOperation\" : 1,\n"
           "\"OperationOptions\" : [\"-vmstate\"]}\n"},
      {"grpdep",
       {"-grpdep", "t1"},
       {},
       "Name        Parent      Child       \n"
       "t1          C:g1        C:g2        \n"
       "t1          C:g2        C:g3        \n",
       "",
       0,
       tessarine("127.0.0.1", "-grpdep", "\"t1\"")},
      {"vminfo -details: the answer's exit code",
       {"-vminfo", "-details"},
       {},
       "Name        VirtualMachines \nt1          vm1  vm2        \n",
       "",
       2,
       tessarine("127.0.0.1", "-vminfo", "", "\"-details\"")},
      {"an answer that is not JSON prints nothing", {"-state", "text"}, {}, "", "", 1, "*"},
      {"error records of the answer",
       {"-display", "bad"},
       {},
       "",
       "HXC WARNING Q-16-25-40501 No tessarine bad\n",
       1,
       "*"},
  };
  // All cases share one set of rules and one home directory. The program runs are judged through
  // this single check, so the case names are what tells a reader which one went wrong.
  EXPECT_CHILD_OK(tool_program::run_in_network(kTzqsvc, client_home, &kRules, cases));
}

// Follows the two-step operations. -showplan sends the same request to the local daemon and then
// to the controller, but with -json only the local one is asked. -showsla first asks for the
// global clusters with "-globalclus" and then asks each reachable one for the groups it was named
// with, under the type "ServiceGroup".
TEST(TzqsvcQueries, PlanServiceLevelDumpAndRawRequests) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  // Lists are laid out differently from -vminfo: r1 and r2 take a row each, with blanks in the
  // other columns. kGlobalSla has no "ErrorMessages", yet the -json case expects two records in
  // it, so the list must be added before svc_get_effective_sla runs. For "loc", without global
  // clusters, no effective values appear. For "unreached" the time of 0 gives no record while the
  // recovery point is still reported. A probe sends no request, so its last field is empty.
  std::vector<Case> cases = {
      {"showplan: the controller's groups",
       {"-showplan", "t1"},
       {},
       "Name        Step        \n"
       "A:g1        1           \n"
       "HXC NOTICE Q-16-25-40120 Plan of tessarine t1\n",
       "",
       0,
       tessarine("127.0.0.1", "-showplan", "\"t1\"") +
           tessarine("127.0.0.2", "-showplan", "\"t1\"")},
      {"showplan -json: the local answer as received",
       {"-showplan", "t1", "-json"},
       {},
       kLocalPlan + "\n",
       "",
       0,
       tessarine("127.0.0.1", "-showplan", "\"t1\"")},
      {"showplan -json: the answer's exit code",
       {"-showplan", "bad", "-json"},
       {},
       "[{\"ExitCode\": 1, \"ErrorMessages\": [" + record(1, 40501, "No tessarine bad") + "]}]\n",
       "",
       1,
       "*"},
      {"showsla: global clusters, fillers, effective values",
       {"-showsla", "shop"},
       {},
       "AppRecoveryPoint StartupTime Resources   \n"
       "00:05            30          r0          \n"
       "00:10            120         r1          \n"
       "                             r2          \n"
       "HXC NOTICE Q-16-25-30310 Effective Recovery Point for the tessarine shop = 00:10\n"
       "HXC NOTICE Q-16-25-30309 Effective Service StartUpTime for the tessarine shop = 150 "
       "secs\n",
       "",
       0,
       tessarine("127.0.0.1", "-globalclus", "\"shop\"") +
           request("127.0.0.2", "-showsla", "ServiceGroup", "\"A:g1\"")},
      {"showsla -json: the whole answer",
       {"-showsla", "shop", "-json"},
       {},
       "{\"ExitCode\" : 0,\n"
       "\"GLOBAL_CLUSTERS\" : [{\"ClusterAddresses\" : [\"127.0.0.2\"],\n"
       "\"ObjectNames\" : [\"A:g1\"]}],\n"
       "\"ServiceGroups\" : [{\"Name\" : \"B:g0\",\n"
       "\"SLAINFO\" : [{\"AppRecoveryPoint\" : \"00:05\",\n"
       "\"StartupTime\" : \"30\",\n"
       "\"Resources\" : [\"r0\"]}]}, {\"Name\" : \"A:g1\",\n"
       "\"SLAINFO\" : [{\"AppRecoveryPoint\" : \"00:10\",\n"
       "\"StartupTime\" : \"120\",\n"
       "\"Resources\" : [\"r1\", \"r2\"]}]}],\n"
       "\"ErrorMessages\" : [{\"Severity\" : 0,\n"
       "\"Message\" : \"Effective Recovery Point for the tessarine shop = 00:10\",\n"
       "\"Errno\" : 0,\n"
       "\"MessageId\" : 30310,\n"
       "\"CategoryId\" : 25,\n"
       "\"Arguments\" : [\"shop\", \"00:10\"]}, {\"Severity\" : 0,\n"
       "\"Message\" : \"Effective Service StartUpTime for the tessarine shop = 150 secs\",\n"
       "\"Errno\" : 0,\n"
       "\"MessageId\" : 30309,\n"
       "\"CategoryId\" : 25,\n"
       "\"Arguments\" : [\"shop\", \"150\"]}]}\n",
       "",
       0,
       "*"},
      {"showsla without global clusters: the local table only",
       {"-showsla", "loc"},
       {},
       "AppRecoveryPoint StartupTime \n00:05            30          \n",
       "",
       0,
       tessarine("127.0.0.1", "-globalclus", "\"loc\"")},
      {"showsla: an unreachable global cluster fails the run",
       {"-showsla", "unreached"},
       {},
       "HXC INFO Q-16-25-32220 Error connecting to TZQ daemon on 10.255.255.1. Network is "
       "unreachable\n"
       "AppRecoveryPoint StartupTime \n"
       "00:05            0           \n"
       "HXC NOTICE Q-16-25-30310 Effective Recovery Point for the tessarine unreached = 00:05\n",
       "HXC WARNING Q-16-25-40230 Error connecting to remote cluster\n",
       1,
       "*"},
      {"showsla: an error record of the answer fails the run",
       {"-showsla", "bad"},
       {},
       "",
       "HXC WARNING Q-16-25-40501 No tessarine bad\n",
       1,
       "*"},
      {"dump of an empty cache",
       {"-dump"},
       {},
       "{}\n",
       "",
       0,
       "127.0.0.1 {\"OperationType\" : \"-dump\",\n\"ObjectType\" : \"ObjectCache\",\n"
       "\"IsOperationList\" : 0,\n\"CLIOperation\" : 1,\n\"SourceCluster\" : \"B\"}\n"},
      {"dump the daemon could not build: its error, and the run fails",
       {"-dump", "huge"},
       {},
       "",
       "HXC WARNING Q-16-25-40129 JSON text of dump [local] exceeds the size limit and is not "
       "written\n",
       1,
       "*"},
      {"send: the text unchanged", {"-send", "{\"x\": 1}"}, {}, "[{\"Echo\": 1}]\n", "", 0,
       "127.0.0.1 {\"x\": 1}\n"},
      {"probe: one of two accepts", {"-send", "x", "-addr", "10.255.255.1 127.0.0.1"}, {}, "", "",
       0, ""},
      {"probe: a single address", {"-send", "x", "-addr", "127.0.0.2"}, {}, "", "", 0, ""},
  };
  // The same rules serve both tests, so changing an answer for one operation can alter
  // expectations in the other list of cases.
  EXPECT_CHILD_OK(tool_program::run_in_network(kTzqsvc, client_home, &kRules, cases));
}

// Operations that need an answer report twice: the failed connection as information on standard
// output and the error on standard error. The probe with -addr only tells through its exit status
// whether an address accepted, so it stays silent and gives 1 here.
TEST(TzqsvcQueries, WithoutADaemonNothingIsAnswered) {
  ASSERT_TRUE(profiles().made);
  TempDir client_home;
  const std::string kRefused =
      "HXC INFO Q-16-25-32220 Error connecting to TZQ daemon on 127.0.0.1. Connection refused\n";
  const std::string kNoDaemon = "HXC ERROR Q-16-25-30302 Cannot connect to TZQ daemon\n";
  std::vector<Case> cases = {
      {"display", {"-display"}, {}, kRefused, kNoDaemon, 1, ""},
      {"showsla", {"-showsla", "t1"}, {}, kRefused, kNoDaemon, 1, ""},
      {"dump", {"-dump"}, {}, kRefused, kNoDaemon, 1, ""},
      {"send", {"-send", "{}"}, {}, kRefused, kNoDaemon, 1, ""},
      {"probe: nobody accepts", {"-send", "x", "-addr", "127.0.0.1 127.0.0.2"}, {}, "", "", 1, ""},
  };
  EXPECT_CHILD_OK(tool_program::run_in_network(kTzqsvc, client_home, nullptr, cases));
}

}  // namespace
