// The disaster-recovery questions of global groups, with "tzqdr.pl" scripted in the doubles'
// home (bound over /opt in a private mount namespace): which questions are asked, in which
// words, what each answer chooses, and what the "-globalsgstate" answer sends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/common/Cluster.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/Subtask.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/Task.h"
#include "lib/commoncmd/ScriptDoubles.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

using model_testing::BusinessModelScope;
using model_testing::LogRecorder;
using model_testing::ProbeSeam;
using model_testing::RecordingTransport;
using script_doubles::Doubles;
using script_doubles::lines;

const char* kModel = R"({
  "Clusters": [{"ClusterUUID": "e4774cdd-0000-4000-8000-a0793f86414e", "Name": "local", "ClusterAddresses": ["10.0.0.1"]},
               {"ClusterUUID": "4d25bb86-0000-4000-8000-8a32ce54d700", "Name": "A", "ClusterAddresses": ["10.0.0.2"]}],
  "ServiceGroups": [{"GroupName": "we b'1", "ClusterName": "local", "GlobalFlag": 1},
                    {"GroupName": "plain", "ClusterName": "local"}],
  "Tessarines": [{"Name": "shop", "ServiceGroupList": ["local:we b'1", "local:plain"],
                  "ControllerCluster": "local"}]})";

const char* kGlobal = "we b'1";

// The scripted "tzqdr.pl": records its arguments as the doubles do and answers each question
// with the status the environment gives it ($TAKEOVER, $AUTHORITY, $SWITCH, $PLAIN; 1 when
// unset); with $HANG it does not end by itself.
void script(const Doubles& d) {
  write_text(d.home + "/bin/tzqdr.pl",
             "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\" >> " + d.record +
                 "; done\necho --- >> " + d.record +
                 "\n[ -z \"$HANG\" ] || exec /bin/sleep 600\n"
                 "case \"$2\" in\n-takeover) exit ${TAKEOVER:-1};;\n-authority) exit ${AUTHORITY:-1};;\n"
                 "-switch) exit ${SWITCH:-1};;\n'') exit ${PLAIN:-1};;\nesac\nexit 1\n",
             0755);
}

// The recorded runs of the script (the host UUID tool runs too, for each task made).
std::string dr_runs(const Doubles& d) {
  const std::string all = d.recorded();
  std::string out;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find("---\n", at);
    if (end == std::string::npos) break;
    std::string run = all.substr(at, end + 4 - at);
    if (run.rfind(d.home + "/bin/tzqdr.pl\n", 0) == 0) out += run;
    at = end + 4;
  }
  return out;
}

std::string run_of(const Doubles& d, const char* group, const char* option) {
  std::vector<std::string> args = {d.home + "/bin/tzqdr.pl", group};
  if (option != nullptr) args.emplace_back(option);
  return lines(args);
}

void set_answers(int takeover, int authority, int switch_answer) {
  setenv("TAKEOVER", std::to_string(takeover).c_str(), 1);
  setenv("AUTHORITY", std::to_string(authority).c_str(), 1);
  setenv("SWITCH", std::to_string(switch_answer).c_str(), 1);
}

// The doubles with the scripted "tzqdr.pl".
struct Scripted : Doubles {
  Scripted() { script(*this); }
};

// The model over the doubles, with what the tests watch.
struct Model {
  LogRecorder log;
  ProbeSeam probe{""};
  BusinessModelScope scope;
  RecordingTransport transport;
  Model() { scope.snapshot(kModel); }
};

// Runs `body` over the model in the doubles' namespace, the script answering as given.
int with_model(const Doubles& d, int takeover, int authority, int switch_answer,
               const std::function<int(Model&)>& body) {
  return script_doubles::with_doubles(d, [&] {
    Model m;
    set_answers(takeover, authority, switch_answer);
    return body(m);
  });
}

// The record of a "-globalsgstate" request.
VList* objects(const char* group, const char* cluster, const char* tzq) {
  TZQOperation* op = TZQOperation::create("-globalsgstate", "ServiceGroup");
  op->add_object("GlobalGroup");
  if (group != nullptr) op->add_object_attribute("GlobalGroup", "GroupName", group);
  if (cluster != nullptr) op->add_object_attribute("GlobalGroup", "ClusterName", cluster);
  if (tzq != nullptr) op->add_object_attribute("GlobalGroup", "TzqName", tzq);
  VList* out = op->get_objects()->deep_dup();
  TZQOperation::destroy_and_delete(op);
  return out;
}

NVList* options(std::initializer_list<const char*> words) {
  NVList* o = new NVList();
  for (const char* w : words) o->append(w, static_cast<s32>(0));
  return o;
}

std::string take(char* text) {
  std::string out = text != nullptr ? text : "(null)";
  delete[] text;
  return out;
}

TEST(DisasterRecovery, PlainGroupComesOnlineWithoutAnyQuestion) {
  Scripted d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_model(d, 0, 0, 0, [&](Model& m) {
    ServiceGroup* plain = ServiceGroup::find("local:plain");
    CHECK_OR(2, plain != nullptr);
    CHECK_OR(3, std::string(plain->tzqdr_operations(nullptr, nullptr)) == "-online");
    CHECK_OR(4, m.log.has_debug("The group is local"));
    return 0;
  });
  EXPECT_RAN(status);
  EXPECT_EQ(dr_runs(d), "");
}

// Each row: the script's answers, whether "-switch" is given (in the argument list or only
// in the task's options), the option chosen, the questions asked and the message logged.
TEST(DisasterRecovery, GlobalGroupOptionFollowsTheScriptsAnswers) {
  enum Switch { NONE, IN_ARGS, IN_TASK };
  struct Row {
    const char* name;
    int takeover, authority, switch_answer;
    Switch where;
    const char* chosen;
    std::vector<const char*> asked;
    u32 message;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"takeover yes", 0, 0, 0, IN_ARGS, "-takeover", {"-takeover"}, 50001,
       "Remote Cluster is not Running. Start service group with -force"},
      {"authority yes", 1, 0, 0, NONE, "-takeover", {"-takeover", "-authority"}, 50002,
       "No Cluster has authority for service group we b'1 Service Group will be started with -force"},
      {"switch asked", 1, 1, 0, IN_ARGS, "-switch", {"-takeover", "-authority", "-switch"}, 50003,
       "The Global service group is running we b'1 service group will be taken offline on remote cluster and "
       "started on the local cluster"},
      {"switch of the task", 2, 255, 0, IN_TASK, "-switch", {"-takeover", "-authority", "-switch"}, 50003, nullptr},
      {"switch refused", 1, 1, 1, IN_ARGS, "-online", {"-takeover", "-authority", "-switch"}, 50004, nullptr},
      {"no switch option", 1, 1, 0, NONE, "-online", {"-takeover", "-authority"}, 50004,
       "Global service group is not running in the remote Cluster. -online  option will be used to online "
       "Service Group"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Scripted d;
    ASSERT_TRUE(d.dir.ok());
    int status = with_model(d, r.takeover, r.authority, r.switch_answer, [&](Model& m) {
      Task::init();
      ServiceGroup* g = ServiceGroup::find(kGlobal, "local");
      CHECK_OR(2, g != nullptr);
      NVList* args = r.where == IN_ARGS ? options({"-force", "-switch"}) : options({"-force"});
      Task* task = Task::create("Tessarine", "shop", "Start", nullptr, 0);
      task->set_operation_options(r.where == IN_TASK ? options({"-switch"}) : options({}));
      Subtask* s = task->add_subtask("ServiceGroup", g->name(), g->name(), "online", "HXC");
      const char* chosen = r.where == IN_TASK ? g->tzqdr_operations(nullptr, s) : g->tzqdr_operations(args, s);
      delete args;
      delete task;
      Task::destroy();
      CHECK_OR(3, std::string(chosen) == r.chosen);
      CHECK_OR(4, m.log.count(r.message) == 1);
      if (r.text != nullptr) CHECK_OR(5, m.log.texts(r.message)[0] == r.text);
      return 0;
    });
    EXPECT_RAN(status);
    std::string want;
    for (const char* q : r.asked) want += run_of(d, kGlobal, q);
    EXPECT_EQ(dr_runs(d), want);
  }
}

// A script that does not end is killed at the time limit (shortened here) and counts as no;
// one that is missing or that others may change is not run and counts as no.
TEST(DisasterRecovery, HangingMissingOrUntrustedScriptCountsAsNo) {
  Scripted d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_model(d, 0, 0, 0, [&](Model&) {
    setenv("HANG", "1", 1);
    // Short, yet long enough for the script to record its run before it is killed even on a
    // loaded machine: a run killed before that would be missing below.
    const int before = ServiceGroup::set_tzqdr_timeout_ms(2000);
    CHECK_OR(2, before == 30 * 1000);
    CHECK_OR(3, ServiceGroup::tzqdr_check_global(kGlobal, "-takeover") == -1);
    ServiceGroup* g = ServiceGroup::find(kGlobal, "local");
    NVList* args = options({"-switch"});
    CHECK_OR(4, std::string(g->tzqdr_operations(args, nullptr)) == "-online");
    delete args;
    unsetenv("HANG");
    CHECK_OR(5, ServiceGroup::tzqdr_check_dr(kGlobal, "-authority") == 0);
    ServiceGroup::set_tzqdr_timeout_ms(before);
    if (geteuid() == 0) {
      chmod((d.home + "/bin/tzqdr.pl").c_str(), 0777);
      CHECK_OR(6, ServiceGroup::tzqdr_check_global(kGlobal, "-takeover") == -1);
      chmod((d.home + "/bin/tzqdr.pl").c_str(), 0755);
    }
    unlink((d.home + "/bin/tzqdr.pl").c_str());
    CHECK_OR(7, ServiceGroup::tzqdr_check_global(kGlobal, "-takeover") == -1);
    CHECK_OR(8, ServiceGroup::tzqdr_check_global(nullptr, "-takeover") == -1);
    return 0;
  });
  EXPECT_RAN(status);
  // The hanging runs: the question, then the three of the option; then the one that ended.
  EXPECT_EQ(dr_runs(d), run_of(d, kGlobal, "-takeover") + run_of(d, kGlobal, "-takeover") +
                              run_of(d, kGlobal, "-authority") + run_of(d, kGlobal, "-switch") +
                              run_of(d, kGlobal, "-authority"));
}

TEST(DisasterRecovery, GlobalStateRequestAsksTheScriptAndAcknowledgesToTheSource) {
  Scripted d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_model(d, 0, 1, 1, [&](Model& m) {
    RecordingTransport& transport = m.transport;
    LogRecorder& log = m.log;
    setenv("PLAIN", "3", 1);
    // With "-takeover" and "-ignore": the question carries it, so does the answer.
    VList* request = objects(kGlobal, "local", "shop");
    NVList* opts = options({"-takeover", "-ignore"});
    CHECK_OR(2, ServiceGroup::tzqd_find_gsgstate(request, "A", opts) == nullptr);
    delete opts;
    CHECK_OR(3, transport.sends().size() == 1 && transport.sends()[0].uuid == "4d25bb86-0000-4000-8000-8a32ce54d700");
    bool bad = false;
    NVList* data = ObjectCache::extract_one_object(transport.sends()[0].text.c_str(), &bad);
    TZQOperation* ack = TZQOperation::create_from_JSON_data(data);
    delete data;
    CHECK_OR(4, ack != nullptr);
    CHECK_OR(5, std::string(ack->get_operation_type()) == "-globalsgstate-ack" &&
                    std::string(ack->get_object_type()) == "Tessarine");
    NVList* ack_opts = ack->get_operation_option();
    CHECK_OR(6, ack_opts != nullptr && ack_opts->inquire("-takeover") != nullptr &&
                    ack_opts->inquire("-ignore") != nullptr);
    CHECK_OR(7, std::string(ack->get_source_cluster()) == "local");
    NVList* gstate = ack->get_object_attribute("GlobalSgState", "GSTATE");
    CHECK_OR(8, gstate != nullptr && gstate->inquire("Value")->gets32() == 0);
    NVList* tzq = ack->get_object_attribute("GlobalSgState", "TzqName");
    CHECK_OR(9, tzq != nullptr && std::string(tzq->inquire("Value")->getstr()) == "shop");
    TZQOperation::destroy_and_delete(ack);
    CHECK_OR(10, log.texts(50025) == std::vector<std::string>{"Send global state ack for service group we b'1 and state=0"});
    CHECK_OR(11, log.has_debug("Service group we b'1 is global") &&
                     log.has_debug("Global Service Group we b'1 can be made online"));
    // Without "-takeover" the name alone is asked; a non-zero answer cannot be made online.
    transport.sends().clear();
    CHECK_OR(12, ServiceGroup::tzqd_find_gsgstate(request, "A", nullptr) == nullptr);
    CHECK_OR(13, transport.sends().size() == 1 &&
                     transport.sends()[0].text.find("-takeover") == std::string::npos &&
                     transport.sends()[0].text.find("-ignore") == std::string::npos);
    CHECK_OR(14, log.texts(50024) == std::vector<std::string>{"Global Service Group we b'1 can't be made online"});
    CHECK_OR(15, log.texts(50025).back() == "Send global state ack for service group we b'1 and state=3");
    // An unregistered source: the script runs, nothing is sent.
    transport.sends().clear();
    CHECK_OR(16, ServiceGroup::tzqd_find_gsgstate(request, "nowhere", nullptr) == nullptr);
    CHECK_OR(17, transport.sends().empty());
    delete request;
    return 0;
  });
  EXPECT_RAN(status);
  EXPECT_EQ(dr_runs(d), run_of(d, kGlobal, "-takeover") + run_of(d, kGlobal, nullptr) + run_of(d, kGlobal, nullptr));
}

// Only a registered group with "GlobalFlag" 1 is asked about: anything else answers 50063
// with "ExitCode" 1, runs nothing and sends nothing; no "Objects" answers 50063 alone.
TEST(DisasterRecovery, GlobalStateRequestForNoKnownGlobalGroupAnswersNoGlobalGroup) {
  Scripted d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_model(d, 0, 0, 0, [&](Model& m) {
    RecordingTransport& transport = m.transport;
    std::string none = take(ServiceGroup::tzqd_find_gsgstate(nullptr, "A", nullptr));
    CHECK_OR(2, none.find("\"MessageId\": 50063") != std::string::npos &&
                    none.find("No Global Group found") != std::string::npos &&
                    none.find("ExitCode") == std::string::npos);
    struct Case {
      const char *group, *cluster, *tzq;
    } cases[] = {{"plain", "local", "shop"}, {"other", "local", "shop"}, {kGlobal, "A", "shop"},
                 {kGlobal, "local", nullptr}, {nullptr, "local", "shop"}, {kGlobal, nullptr, "shop"}};
    int n = 10;
    for (const Case& c : cases) {
      VList* request = objects(c.group, c.cluster, c.tzq);
      std::string answer = take(ServiceGroup::tzqd_find_gsgstate(request, "A", nullptr));
      delete request;
      CHECK_OR(n, answer.find("\"MessageId\": 50063") != std::string::npos &&
                      answer.find("\"ExitCode\" : 1") != std::string::npos);
      ++n;
    }
    CHECK_OR(30, transport.sends().empty());
    return 0;
  });
  EXPECT_RAN(status);
  EXPECT_EQ(dr_runs(d), "");
}

}  // namespace
