/*
 * Drives the intake without a server: ask hands over a body with a sender id and address, and the
 * tests read the numbered records of the answer, the log and the queue length. Two roads are
 * covered, that of tools, answered at once, and that of peers, acknowledged first and performed by
 * process_message_queue. The record numbers tell how far a request came: 30068 is a refused
 * sender, 30069 an object type without a handler, 30113 an acknowledged Daemon operation.
 */
#include "lib/daemon/Intake.h"

#include <gtest/gtest.h>

#include "lib/common/ModelTesting.h"
#include "lib/common/VirtualMachine.h"
#include "lib/daemon/DaemonOps.h"
#include "lib/daemon/DaemonTesting.h"
#include "lib/primitives/Log.h"

using daemon_testing::Answer;
using daemon_testing::ask;

namespace {

struct IntakeTest : ::testing::Test {
  model_testing::LogRecorder logs;
  model_testing::ModelScope model;
  Cluster* b = nullptr;
  void SetUp() override {
    bool exists = false;
    // Requests name this cluster by "B" in SourceCluster, while the sender is identified by
    // "uuid-b"; the peer road needs the two to agree.
    b = Cluster::create("uuid-b", "B", &exists);
    ASSERT_NE(b, nullptr);
  }
  void TearDown() override {
    tzqd::release_intake();
    // The stop time is a global of the daemon, so it is reset lest one test's value reach the
    // next.
    tzqd::stop_req_time = 0;
  }
};

// Builds a Daemon request without "CLIOperation", which puts it on the peer road. `extra` is raw
// JSON placed before the closing brace and must bring its own leading comma.
std::string peer(const std::string& op, const std::string& source, const std::string& extra = "") {
  return "{\"OperationType\":\"" + op + "\",\"ObjectType\":\"Daemon\",\"SourceCluster\":\"" + source +
         "\"" + extra + "}";
}

TEST_F(IntakeTest, MalformedRequestsAreAnsweredWithTheirErrors) {
  struct Row {
    const char* body;
    int id;
    const char* message;
  } rows[] = {
      {"hello", 30066, "Invalid request. Incorrect format"},
      {"[]", 30066, "Invalid request. Incorrect format"},
      {"{\"OperationType\":\"-x\"", 30066, "Invalid request. Incorrect format"},
      {"{\"OperationType\":\"-state\"}", 30067, "Invalid request. Incorrect parameters"},
      {"{\"OperationType\":\"-state\",\"ObjectType\":\"Foo\",\"CLIOperation\":1}", 30069,
       "Invalid request. Object type Foo not found"},
  };
  // The first three bodies have no complete pair of braces, so cut_request passes them on whole
  // and parsing fails with 30066. The fourth parses but lacks an object type, and the fifth names
  // one that has no handler.
  for (const Row& r : rows) {
    Answer a(ask(r.body));
    ASSERT_EQ(a.records.size(), 1u) << r.body;
    EXPECT_EQ(a.records[0].id, r.id) << r.body;
    EXPECT_EQ(a.records[0].message, r.message) << r.body;
    EXPECT_EQ(a.records[0].severity, 1) << r.body;
    EXPECT_EQ(a.exit_code, -1) << r.body;  // error answers carry no exit code
  }
  // A null text has an error of its own, 30065, and its answer is still a new[] text to be freed.
  char* none = tzqd::process_message_internal(nullptr, "root", "127.0.0.1");
  EXPECT_EQ(Answer(none).ids(), (std::vector<int>{30065}));
  delete[] none;
}

TEST_F(IntakeTest, AnArrayOfOneObjectAndTheBareObjectAreOneRequest) {
  const std::string op = "{\"OperationType\":\"-addtags\",\"ObjectType\":\"Daemon\",\"CLIOperation\":1,"
                         "\"ObjectNames\":[\"DBG_1\"]}";
  // The request is cut from the first "{" to the last "}", so the brackets and the junk around
  // them fall away and the three bodies give the same answer. The junk must hold no braces itself,
  // or it would become part of the cut.
  std::string bare = ask(op);
  EXPECT_EQ(ask("[" + op + "]"), bare);
  EXPECT_EQ(ask("junk before " + op + " junk after"), bare);
  EXPECT_EQ(Answer(bare).exit_code, 0);
}

TEST_F(IntakeTest, ObjectCacheOperationsReachTheObjectCache) {
  // A local tool's dump of a model without Tessarines, and another cluster's tool (a view).
  const char* dump = "{\"OperationType\":\"-dump\",\"ObjectType\":\"ObjectCache\",\"CLIOperation\":1}";
  EXPECT_EQ(ask(dump), "{}");
  EXPECT_EQ(ask(dump, "uuid-b", "10.0.0.2"), "{}");
}

TEST_F(IntakeTest, ToolsOfOtherClustersGetOnlyTheViews) {
  // "Foo" has no handler on purpose: 30069 proves that the request got past the sender check,
  // where 30068 would show it was stopped, and no real view has to be set up.
  const char* state = "{\"OperationType\":\"-state\",\"ObjectType\":\"Foo\",\"CLIOperation\":1}";
  const char* tags = "{\"OperationType\":\"-addtags\",\"ObjectType\":\"Daemon\",\"CLIOperation\":1,"
                     "\"ObjectNames\":[\"DBG_1\"]}";
  // The view passes the sender check and reaches the dispatch.
  EXPECT_EQ(Answer(ask(state, "uuid-b", "10.0.0.2")).ids(), (std::vector<int>{30069}));
  Answer refused(ask(tags, "uuid-b", "10.0.0.2"));
  ASSERT_EQ(refused.ids(), (std::vector<int>{30068}));
  EXPECT_EQ(refused.records[0].message, "User uuid-b does not have access");
  // The local principal from an address that is not this host's, and an unknown principal.
  EXPECT_EQ(Answer(ask(tags, "root", "192.0.2.9")).ids(), (std::vector<int>{30068}));
  // A local address does not help an id that belongs to no known cluster; even a view is refused.
  EXPECT_EQ(Answer(ask(state, "uuid-x", "127.0.0.1")).ids(), (std::vector<int>{30068}));
}

// A tool follows a task to the controller that holds it: every task view passes the sender
// check there; what changes a task does not.
TEST_F(IntakeTest, ToolsOfOtherClustersReachEveryTaskView) {
  struct Row {
    const char* op;
    bool passes;
  } rows[] = {{"-display", true}, {"-details", true}, {"-subtasks", true}, {"-progress", true},
              {"-update-subtasks", false}, {"-reject-subtasks", false}};
  for (const Row& r : rows) {
    const std::string body = std::string("{\"OperationType\":\"") + r.op +
                             "\",\"ObjectType\":\"Task\",\"CLIOperation\":1,\"SourceCluster\":\"B\","
                             "\"ObjectNames\":[\"night\"],\"OperationOptions\":[\"-tag\",\"-donot-redirect\"]}";
    Answer a(ask(body, "uuid-b", "10.0.0.2"));
    // A view that passes may still answer with some other error, as no task "night" is set up
    // here, so only a lone 30068 counts as a refusal.
    const bool refused = a.ids() == std::vector<int>{30068};
    EXPECT_EQ(refused, !r.passes) << r.op;
  }
}

TEST_F(IntakeTest, PeerOperationsNeedTheirOwnClusterAsSource) {
  // Three ways to fail: a sender that is no known cluster, a source that is not the sender's
  // cluster, and no source at all. None of them may leave anything in the queue.
  EXPECT_EQ(Answer(ask(peer("-bogus", "B"), "uuid-x", "10.0.0.2")).ids(), (std::vector<int>{30068}));
  EXPECT_EQ(Answer(ask(peer("-bogus", "local"), "uuid-b", "10.0.0.2")).ids(), (std::vector<int>{30068}));
  EXPECT_EQ(Answer(ask("{\"OperationType\":\"-bogus\",\"ObjectType\":\"Daemon\"}", "uuid-b", "10.0.0.2")).ids(),
            (std::vector<int>{30068}));
  EXPECT_EQ(tzqd::queued_operations(), 0u);
  // With a matching source even the made-up "-bogus" is acknowledged and queued, so 30113 says
  // that the sender was accepted, not that the operation exists.
  EXPECT_EQ(Answer(ask(peer("-bogus", "B"), "uuid-b", "10.0.0.2")).ids(), (std::vector<int>{30113}));
  EXPECT_EQ(tzqd::queued_operations(), 1u);
}

// Log messages and debug tags are a local tool's: from the peer road, whether alone or in a
// list, from another cluster or from this one, they are refused with the sender logged and
// never carried out.
TEST_F(IntakeTest, APeersLogMessagesAndDebugTagsAreRefusedWithTheSenderLogged) {
  // Carries 30056 as its message number, so the log count of 30056 below shows whether the message
  // was ever written.
  const std::string forged =
      "{\"OperationType\":\"-add\",\"ObjectType\":\"Daemon\",\"SourceCluster\":\"B\","
      "\"OperationOptionsMap\":{\"-add\":\"FORGED by B\",\"-sev\":0,\"-msgid\":30056}}";
  auto tags = [](const char* op, const char* tag, const char* source = "B") {
    return std::string("{\"OperationType\":\"") + op + "\",\"ObjectType\":\"Daemon\",\"SourceCluster\":\"" +
           source + "\",\"ObjectNames\":[\"" + tag + "\"]}";
  };
  const std::string list = "{\"OperationType\":\"-batch\",\"ObjectType\":\"Daemon\",\"SourceCluster\":\"B\","
                           "\"IsOperationList\":1,\"OperationList\":[" +
                           tags("-addtags", "DBG_2") + "," + forged + "," + tags("-addtags", "DBG_3") + "]}";
  Log* log = static_cast<Log*>(_unified_log_function__);
  // DBG_2 and DBG_3 start off and DBG_4 starts on, so an "-addtags" or "-deltags" that got through
  // would show as a changed flag.
  log->clear_debug_flag(DBG_2, Log::kTagEnabled);
  log->clear_debug_flag(DBG_3, Log::kTagEnabled);
  log->set_debug_flag(DBG_4, Log::kTagEnabled);
  struct Row {
    const char* name;
    std::string body;
    const char* id;
    const char* address;
    std::vector<int> answer;
    // Counts log records, one for each refused operation. The list is acknowledged as a whole with
    // 30113, yet its three entries are refused one by one, which gives 3 and an empty queue.
    size_t refusals;
    const char* sender;
  } rows[] = {
      {"a log message from another cluster", forged, "uuid-b", "10.0.0.2", {30068}, 1,
       "Refused the operation [-add] of [Daemon] from cluster [B] (sender [uuid-b] at [10.0.0.2]): only a "
       "local tool may ask it."},
      {"tags on from another cluster", tags("-addtags", "DBG_2"), "uuid-b", "10.0.0.2", {30068}, 1, "[-addtags]"},
      {"tags off from another cluster", tags("-deltags", "DBG_4"), "uuid-b", "10.0.0.2", {30068}, 1, "[-deltags]"},
      {"tags on from this cluster's peer road", tags("-addtags", "DBG_2", "local"), "root", "127.0.0.1", {30068}, 1,
       "from cluster [local] (sender [root] at [127.0.0.1])"},
      {"a list holding them", list, "uuid-b", "10.0.0.2", {30113}, 3, "[-addtags]"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    logs.clear();
    Answer a(ask(r.body, r.id, r.address));
    EXPECT_EQ(a.ids(), r.answer);
    EXPECT_EQ(tzqd::queued_operations(), 0u);
    // Performs a turn although the queue should be empty, so that anything wrongly kept would take
    // effect before the flags and the log are checked.
    tzqd::process_message_queue();
    EXPECT_EQ(logs.count(30056), 0u);
    EXPECT_EQ(log->is_enabled(DBG_2), 0);
    EXPECT_EQ(log->is_enabled(DBG_3), 0);
    EXPECT_EQ(log->is_enabled(DBG_4), 1);
    // Must be an ASSERT, because the next line reads the first record.
    ASSERT_EQ(logs.count(30115), r.refusals);
    EXPECT_NE(logs.texts(30115)[0].find(r.sender), std::string::npos) << logs.texts(30115)[0];
  }
  // The log object is shared by the whole process, so the one flag left on is cleared for later
  // tests.
  log->clear_debug_flag(DBG_4, Log::kTagEnabled);
}

// The operations a peer may send still queue in their order and are carried out on the next turn.
TEST_F(IntakeTest, AnOperationListIsAcknowledgedOnceAndPerformedInOrderOnTheNextTurn) {
  auto stop = [](const char* source) {
    return std::string("{\"OperationType\":\"-stop\",\"ObjectType\":\"Daemon\",\"SourceCluster\":\"") + source +
           "\"}";
  };
  std::string list = "{\"OperationType\":\"-batch\",\"ObjectType\":\"Daemon\",\"SourceCluster\":\"B\","
                     "\"IsOperationList\":1,\"OperationList\":[" +
                     stop("B") + "," + stop("B") + "," + stop("B") + "]}";
  Answer ack(ask(list, "uuid-b", "10.0.0.2"));
  EXPECT_EQ(ack.ids(), (std::vector<int>{30113}));
  // The list gets one acknowledgement, but its entries are queued separately: three stops make
  // three operations, and each logs 30063 when performed.
  EXPECT_EQ(tzqd::queued_operations(), 3u);
  EXPECT_EQ(logs.count(30063), 0u);
  tzqd::process_message_queue();
  EXPECT_EQ(tzqd::queued_operations(), 0u);
  EXPECT_EQ(logs.count(30063), 3u);
  // Performing a peer's stop is logged but does not set the daemon's stop time.
  EXPECT_EQ(tzqd::stop_req_time, 0u);
}

TEST_F(IntakeTest, ANewSenderAddressBecomesTheLastWorkingOneOnce) {
  ask(peer("-bogus", "B"), "uuid-b", "127.0.0.1");
  EXPECT_EQ(logs.count(30102), 0u);
  ask(peer("-bogus", "B"), "uuid-b", "10.0.0.2");
  ask(peer("-bogus", "B"), "uuid-b", "10.0.0.2");
  ASSERT_EQ(logs.count(30102), 1u);
  EXPECT_EQ(logs.texts(30102)[0], "The 'last working address' attribute of cluster 'uuid-b' is set to '10.0.0.2'.");
  EXPECT_STREQ(b->get_lastworking_ipaddr(), "10.0.0.2");
}

TEST_F(IntakeTest, AClusterAtItsVirtualAddressKeepsIt) {
  b->add_ip("10.0.0.50");
  ASSERT_TRUE(b->cluster_vip_available());
  ASSERT_TRUE(b->has_virtual_address());
  const char* before = b->get_lastworking_ipaddr();
  // Copied into a string because the pointer is the cluster's own and may not outlive a change of
  // address. Null counts as empty on both sides of the comparison.
  std::string kept = before != nullptr ? before : "";
  ask(peer("-bogus", "B"), "uuid-b", "10.0.0.3");
  EXPECT_EQ(logs.count(30102), 0u);
  const char* after = b->get_lastworking_ipaddr();
  EXPECT_EQ(after != nullptr ? after : "", kept);
}

TEST_F(IntakeTest, ThePeerVersionIsLoggedOncePerPair) {
  // 458752 is 7 * 65536, logged as 7.0.0.0. Of the three requests the second repeats the first
  // pair of numbers and the third differs in the maintenance number, so two records are expected.
  const std::string v1 = ",\"SourceMajorVersion\":458752,\"SourceMaintVersion\":0";
  const std::string v2 = ",\"SourceMajorVersion\":458752,\"SourceMaintVersion\":1";
  ask(peer("-bogus", "B", v1), "uuid-b", "127.0.0.1");
  ask(peer("-bogus", "B", v1), "uuid-b", "127.0.0.1");
  ask(peer("-bogus", "B", v2), "uuid-b", "127.0.0.1");
  ASSERT_EQ(logs.count(30103), 2u);
  EXPECT_EQ(logs.texts(30103)[0], "Version of tzqd on cluster [B]  is 7.0.0.0");
}

TEST_F(IntakeTest, AQueuedOperationOfUnknownTypeIsLoggedAndDropped) {
  Answer a(ask("{\"OperationType\":\"-x\",\"ObjectType\":\"Foo\",\"SourceCluster\":\"B\"}", "uuid-b",
               "127.0.0.1"));
  // The sender learns of the unknown type at once, but the operation is queued all the same and is
  // dropped with a log record on the next turn.
  EXPECT_EQ(a.ids(), (std::vector<int>{30069}));
  tzqd::process_message_queue();
  ASSERT_EQ(logs.count(30104), 1u);
  EXPECT_EQ(logs.texts(30104)[0], "Unknown operation message for [Foo] in internal queue.\n");
}

// A machine's "-update" from the cluster that machine is: the message itself marks the machine
// online, the answer is the machine class's acknowledgement, and the queued update applies on
// the next turn; a local tool's update is answered at once.
TEST_F(IntakeTest, VirtualMachineUpdatesReachTheMachines) {
  ASSERT_TRUE(VirtualMachine::init());
  bool exists = false;
  VirtualMachine* vm = VirtualMachine::create("vm-1", "dc:vm1", "esx", "vmware", nullptr, &exists);
  ASSERT_NE(vm, nullptr);
  // Describes host n1 of cluster "uuid-b" as running on machine vm-1. This ties B to the machine,
  // so that a message from B counts as a sign of life of vm-1. The call must return the existing
  // `b`, not a second cluster.
  NVList node;
  node.append("ClusterUUID", const_cast<char*>("uuid-b"), 1);
  node.append("NodeName", const_cast<char*>("n1"), 1);
  node.append("HostID", const_cast<char*>("h1"), 1);
  node.append("VirtualMachineID", const_cast<char*>("vm-1"), 1);
  ASSERT_EQ(Cluster::create_hosts_from_json_data(&node, &exists), b);
  // `extra` decides the road: a source cluster makes it a peer's update, "CLIOperation" a tool's.
  // Like the one of peer(), it starts with a comma.
  auto update = [](int state, const char* extra) {
    return std::string("{\"OperationType\":\"-update\",\"ObjectType\":\"VirtualMachine\"") + extra +
           ",\"Objects\":[{\"ObjectName\":\"vm-1\",\"Attributes\":[{\"AttributeName\":\"VMState\",\"Value\":" +
           std::to_string(state) + "}]}]}";
  };
  const std::string ack = ask(update(VM_OFFLINE, ",\"SourceCluster\":\"B\""), "uuid-b", "10.0.0.2");
  EXPECT_NE(ack.find("\"OperationType\" : \"-ack\""), std::string::npos) << ack;
  EXPECT_NE(ack.find("\"ObjectType\" : \"VirtualMachine\""), std::string::npos) << ack;
  // The update asks for offline, but at this point only its arrival has counted, which marks the
  // machine online. The requested state shows after the queue is performed.
  EXPECT_EQ(vm->get_state(), VM_ONLINE);
  tzqd::process_message_queue();
  EXPECT_EQ(vm->get_state(), VM_OFFLINE);
  EXPECT_EQ(Answer(ask(update(VM_ONLINE, ",\"CLIOperation\":1"))).ids(), (std::vector<int>{50066}));
  // No queue turn lies between the tool's request and this check: its update is applied before the
  // answer is returned.
  EXPECT_EQ(vm->get_state(), VM_ONLINE);
  // Only this test sets up the machines, so it destroys them itself rather than in TearDown.
  VirtualMachine::destroy();
}

TEST_F(IntakeTest, DebugLinesHideChildActionPasswords) {
  // The password contains an escaped quote, so the first quote after its start is not the end of
  // the value.
  ask("{\"OperationType\":\"-x\",\"ObjectType\":\"Foo\",\"CLIOperation\":1,"
      "\"ChildActionPassword\":\"s3cr\\\"et\"}");
  // Without this flag the test would also pass if no debug line had been written at all.
  bool seen = false;
  for (const std::string& line : logs.debug()) {
    EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
    if (line.find("\"ChildActionPassword\":\"***\"") != std::string::npos) seen = true;
  }
  EXPECT_TRUE(seen);
}

}  // namespace
