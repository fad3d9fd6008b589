/*
 * Tests the daemon's operations from request text to answer: ask() submits a JSON request, and
 * Answer splits the reply into records and an exit code. A command-line request has taken effect
 * when ask() returns, while a peer request is first acknowledged and then carried out by
 * process_message_queue. The logger, the stop time and the installed functions are global, so the
 * fixtures and tests set them up and put them back. Forwarded messages are recorded instead of
 * sent.
 */
#include "lib/daemon/DaemonOps.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/common/ModelTesting.h"
#include "lib/commoncmd/CommandTesting.h"
#include "lib/daemon/DaemonTesting.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/TZQMsgStruct.h"

using daemon_testing::Answer;
using daemon_testing::ask;

namespace {

// A fresh logger with no debug tag on, in place of the normal one for the scope.
struct FreshLog {
  Log log;
  FILE* fp = tmpfile();
  ILog* previous = _unified_log_function__;
  FreshLog() {
    log.open("tzqd", fp, 0x12, nullptr);
    // Starts from no tags, so the lists of enabled tags in the answers hold just what a test
    // switched on.
    log.reset_debug_tags();
    _unified_log_function__ = &log;
  }
  ~FreshLog() {
    // The former logger goes back before the file is closed and `log` is destroyed, so that the
    // global pointer never refers to a dead object.
    _unified_log_function__ = previous;
    fclose(fp);
  }
};

// `names` and `map` are pasted in as raw JSON, so callers supply the quotes themselves; an empty
// one leaves its member out. cli("-deltags", "\"bogus\"") ends in
// "CLIOperation":1,"ObjectNames":["bogus"]}.
std::string cli(const std::string& op, const std::string& names, const std::string& map = "") {
  std::string body = "{\"OperationType\":\"" + op + "\",\"ObjectType\":\"Daemon\",\"CLIOperation\":1";
  if (!names.empty()) body += ",\"ObjectNames\":[" + names + "]";
  if (!map.empty()) body += ",\"OperationOptionsMap\":{" + map + "}";
  return body + "}";
}

std::vector<model_testing::Send>& forwarded() {
  static std::vector<model_testing::Send> s;
  return s;
}
// Returns true as a transport does that has queued the message.
bool record_forward(TZQMsgStruct* msg, const char* uuid) {
  forwarded().push_back({uuid, "", msg->getnwmessage()});
  return true;
}
// Knows "T1" alone; for any other name it returns null, as the registry would for an unknown
// Tessarine.
const char* controller_b(const char* name) { return std::string(name) == "T1" ? "B" : nullptr; }

struct DaemonOpsTest : ::testing::Test {
  model_testing::LogRecorder logs;
  model_testing::ModelScope model;
  // Declared last, so it is destroyed first and restores the former logger while the recorder and
  // the model still exist.
  FreshLog fresh;
  void SetUp() override {
    tzqd::stop_req_time = 0;
    forwarded().clear();
  }
  void TearDown() override {
    // Null brings back the defaults, so no later test runs with this one's functions.
    tzqd::set_controller_of(nullptr);
    tzqd::set_log_forward(nullptr);
    tzqd::stop_req_time = 0;
  }
};

TEST_F(DaemonOpsTest, AddTagsEnablesTheKnownTagAndReportsTheUnknownOne) {
  Answer a(ask(cli("-addtags", "\"DBG_MSG\",\"bogus\"")));
  // The unknown name is reported while the names are walked and the summary follows at the end,
  // hence this order. One valid tag is enough for exit code 0.
  ASSERT_EQ(a.records.size(), 2u);
  EXPECT_EQ(a.records[0].id, 30114);
  EXPECT_EQ(a.records[0].message, "bogus is an invalid debug log tag.");
  EXPECT_EQ(a.records[1].id, 30101);
  EXPECT_EQ(a.records[1].message, "Debug tags enabled are DBG_MSG ");
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_EQ(fresh.log.is_enabled(DBG_MSG), 1);
}

TEST_F(DaemonOpsTest, DelTagsWithOnlyUnknownNamesFailsAndReportsWhatIsOn) {
  Answer none(ask(cli("-deltags", "\"bogus\"")));
  EXPECT_EQ(none.ids(), (std::vector<int>{30114, 30100}));
  EXPECT_EQ(none.exit_code, 1);

  // The short name "msg" and the lower-case "dbg_msg" reach the same tag: what the first switches
  // on, the second switches off, leaving 30100.
  ask(cli("-addtags", "\"msg\""));
  Answer still(ask(cli("-deltags", "\"bogus\"")));
  EXPECT_EQ(still.ids(), (std::vector<int>{30114, 30101}));
  EXPECT_EQ(still.exit_code, 1);

  Answer off(ask(cli("-deltags", "\"dbg_msg\"")));
  EXPECT_EQ(off.ids(), (std::vector<int>{30100}));
  EXPECT_EQ(off.exit_code, 0);
}

TEST_F(DaemonOpsTest, TagsWithoutNamesAnswerThatNoneAreSet) {
  // An empty `names` omits "ObjectNames" altogether, which is the null list and not an empty one.
  Answer a(ask(cli("-addtags", "")));
  EXPECT_EQ(a.ids(), (std::vector<int>{30070}));
  EXPECT_EQ(a.exit_code, 1);
}

TEST_F(DaemonOpsTest, AddRefusesMissingOrOutOfRangeArguments) {
  struct Row {
    const char* name;
    std::string map;
    int id;
    std::string message;
  } rows[] = {
      {"no text", "\"-sev\":1,\"-msgid\":1", 30107, "Incorrect log message. Argument '-add' expected"},
      {"sev 5", "\"-add\":\"x\",\"-sev\":5,\"-msgid\":1", 30107,
       "Incorrect log message. Argument '-sev' expected"},
      {"no sev", "\"-add\":\"x\",\"-msgid\":1", 30107, "Incorrect log message. Argument '-sev' expected"},
      {"msgid 65535", "\"-add\":\"x\",\"-sev\":1,\"-msgid\":65535", 30108,
       "Incorrect log message. Message ID must be under 65535"},
      {"no msgid", "\"-add\":\"x\",\"-sev\":1", 30108,
       "Incorrect log message. Message ID must be under 65535"},
  };
  for (const Row& r : rows) {
    // Cleared for each row, so that the count of message 1 below concerns this row: a refused
    // message must not have been logged under its own number.
    logs.clear();
    Answer a(ask(cli("-add", "", r.map)));
    ASSERT_EQ(a.records.size(), 1u) << r.name;
    EXPECT_EQ(a.records[0].id, r.id) << r.name;
    EXPECT_EQ(a.records[0].message, r.message) << r.name;
    EXPECT_EQ(a.exit_code, 1) << r.name;
    EXPECT_EQ(logs.count(1), 0u) << r.name;
  }
}

TEST_F(DaemonOpsTest, AddWritesTheMessageUnderItsOwnNumber) {
  // Uses the highest number allowed, and a parameter for the conversion in the text.
  Answer a(ask(cli("-add", "", "\"-add\":\"disk %s is full\",\"-sev\":2,\"-msgid\":65534,"
                               "\"-parameters\":[\"d1\"]")));
  EXPECT_TRUE(a.records.empty());
  EXPECT_EQ(a.exit_code, 0);
  bool found = false;
  for (const auto& r : logs.records())
    if (r.id == 65534 && r.cat == 25 && r.sev == 2) found = true;
  EXPECT_TRUE(found);
}

// Runs without the fixture because it needs a logger writing to a file whose text can be read
// back. The line must show category 25 and number 65534 ahead of the message.
TEST(DaemonOpsLine, AddedMessageCarriesItsIdentifierInTheTextLog) {
  model_testing::ModelScope model;
  cmd_testing::LogOnFile file(&_unified_log_function__, "tzqd");
  Answer a(ask(cli("-add", "", "\"-add\":\"hello\",\"-sev\":4,\"-msgid\":65534")));
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_NE(file.text().find("Q-16-25-65534 hello"), std::string::npos) << file.text();
}

TEST_F(DaemonOpsTest, AddForTessarineGoesToItsControllerOnceMarkedNotToBeSentOn) {
  tzqd::set_controller_of(&controller_b);
  tzqd::set_log_forward(&record_forward);
  bool exists = false;
  Cluster* b = Cluster::create("uuid-b", "B", &exists);
  ASSERT_NE(b, nullptr);
  const std::string map = "\"-add\":\"x\",\"-sev\":4,\"-msgid\":7,\"-tzq\":\"T1\"";

  // Cluster B exists but has no working address yet, so the message is not sent and 30110 says
  // why.
  ask(cli("-add", "", map));
  EXPECT_TRUE(forwarded().empty());
  EXPECT_EQ(logs.count(30110), 1u);

  // With an address known, the same request is forwarded exactly once, to B's uuid.
  b->set_lastworking_ipaddr("10.0.0.2");
  Answer a(ask(cli("-add", "", map)));
  EXPECT_EQ(a.exit_code, 0);
  ASSERT_EQ(forwarded().size(), 1u);
  EXPECT_EQ(forwarded()[0].uuid, "uuid-b");
  const std::string sent = forwarded()[0].text;
  EXPECT_NE(sent.find("-donot-redirect"), std::string::npos) << sent;
  // Still the tool's request: the controller's daemon takes no log message from a peer.
  EXPECT_NE(sent.find("\"CLIOperation\" : 1"), std::string::npos) << sent;

  // The same as a peer operation reaches no log and goes nowhere.
  forwarded().clear();
  // Carries the same options map but no "CLIOperation", and names B as its source. It is
  // acknowledged with 30068, and running the queue must not forward it again.
  std::string peer = "{\"OperationType\":\"-add\",\"ObjectType\":\"Daemon\",\"SourceCluster\":\"B\","
                     "\"OperationOptions\":[\"-donot-redirect\"],\"OperationOptionsMap\":{" + map + "}}";
  Answer ack(ask(peer, "uuid-b", "10.0.0.2"));
  EXPECT_EQ(ack.ids(), (std::vector<int>{30068}));
  tzqd::process_message_queue();
  EXPECT_TRUE(forwarded().empty());

  // controller_b returns null for "T9", which takes the 30111 branch.
  ask(cli("-add", "", "\"-add\":\"x\",\"-sev\":4,\"-msgid\":7,\"-tzq\":\"T9\""));
  EXPECT_EQ(logs.count(30111), 1u);
}

// A name a request chose reaches the log escaped: its line ends start no forged line.
TEST_F(DaemonOpsTest, ATessarineNameFromARequestCannotForgeALogLine) {
  // The doubled backslashes leave \r\n as escapes in the JSON, and parsing turns them into real
  // line-end characters. In the log they must appear as the visible text \x0d\x0a.
  ask(cli("-add", "", "\"-add\":\"x\",\"-sev\":4,\"-msgid\":7,\"-tzq\":\"T9\\r\\n[forged]\""));
  ASSERT_EQ(logs.count(30111), 1u);
  EXPECT_EQ(logs.texts(30111)[0],
            "Could not find the remote cluster to log the message for tessarine 'T9\\x0d\\x0a[forged]'.");
}

TEST_F(DaemonOpsTest, PeerStopFromTheLocalClusterRecordsTheStopTime) {
  // Read before the request, so the recorded second can be equal to it or later, but not earlier.
  u32 before = HXCGetElapsedTime(1);
  Answer a(ask("{\"OperationType\":\"-stop\",\"ObjectType\":\"Daemon\",\"SourceCluster\":\"local\"}"));
  EXPECT_EQ(a.ids(), (std::vector<int>{30064}));
  EXPECT_EQ(a.records[0].message, "Initiating shutdown of the tessarine daemon.");
  EXPECT_EQ(a.exit_code, 0);
  EXPECT_GE(tzqd::stop_req_time, before);
  tzqd::process_message_queue();
  // The acknowledgement does not log 30064; the entry appears once the queued operation is carried
  // out.
  EXPECT_EQ(logs.count(30064), 1u);
}

TEST_F(DaemonOpsTest, PeerStopFromAnotherClusterIsAcknowledgedAndIgnored) {
  bool exists = false;
  ASSERT_NE(Cluster::create("uuid-b", "B", &exists), nullptr);
  Answer a(ask("{\"OperationType\":\"-stop\",\"ObjectType\":\"Daemon\",\"SourceCluster\":\"B\"}",
               "uuid-b", "10.0.0.2"));
  // The same acknowledgement as for a local stop; the difference shows in the stop time, which
  // stays 0, and in the 30063 logged when the queue runs.
  EXPECT_EQ(a.ids(), (std::vector<int>{30064}));
  EXPECT_EQ(tzqd::stop_req_time, 0u);
  tzqd::process_message_queue();
  ASSERT_EQ(logs.count(30063), 1u);
  EXPECT_EQ(logs.texts(30063)[0], "Request to stop daemon received from remote cluster B ignored.");
}

TEST_F(DaemonOpsTest, CommandLineStopGivesNoAnswer) {
  // process_operation gives null for a command-line stop, which ask() shows as "error", and the
  // stop time is not set.
  EXPECT_EQ(ask(cli("-stop", "")), "error");
  EXPECT_EQ(tzqd::stop_req_time, 0u);
}

}  // namespace

namespace {

std::vector<u32>& binary_ids() {
  static std::vector<u32> ids;
  return ids;
}

// Keeps just the combined identifier of each message, the one value the test below compares.
class RecordingBinaryWriter : public LogBinaryWriter {
 public:
  s32 write(u32, time_t, u32, u32 catalog_id, u32, u32, const char*, const char*, const char* const*,
            int) override {
    binary_ids().push_back(catalog_id);
    return 0;
  }
};

LogBinaryWriter* open_recording(const char*, u32) { return new RecordingBinaryWriter; }
// Supplies the opening function alone; the other two entries stay null.
const LogBinaryLogHook kRecordingHook{nullptr, nullptr, &open_recording};

// Sends one message through a real Log whose binary writer is replaced by the recording one. The
// hook must be installed before log.open, and it is removed after the inner scope has destroyed
// the logger.
TEST(DaemonOpsBinaryLog, AddedMessageReachesTheBinaryLogUnderItsNumber) {
  model_testing::ModelScope model;
  TempDir logdir;
  log_testing::ScopedEnv where("TZQ_LOG", logdir.path().c_str());
  log_testing::ScopedEnv ldf("TZQ_ENABLE_LDF", nullptr);
  const LogBinaryLogHook* previous = Log::set_binary_log_hook(&kRecordingHook);
  binary_ids().clear();
  {
    log_testing::LoggerScope scope("tzqd");
    Log log;
    ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
    ILog* before = _unified_log_function__;
    _unified_log_function__ = &log;
    Answer a(ask(cli("-add", "", "\"-add\":\"hello\",\"-sev\":4,\"-msgid\":65534")));
    // Put back before `log` leaves the scope, so the global pointer does not outlive it.
    _unified_log_function__ = before;
    EXPECT_EQ(a.exit_code, 0);
  }
  Log::set_binary_log_hook(previous);
  // The identifier holds the category in the upper 16 bits and the message number in the lower: 25
  // * 65536 + 65534 = 1703934.
  EXPECT_NE(std::find(binary_ids().begin(), binary_ids().end(), 25u << 16 | 65534u), binary_ids().end());
}

}  // namespace
