// Test support for the fault policies and the child-action scripts: the built-in policies for
// the scope of a test, a start of the action script that records each command instead of
// running it, and a model of three clusters ("A" the local one) whose groups "A:web",
// "B:app" and "C:db" a Tessarine "shop" holds.
#pragma once

#include <string>
#include <vector>

#include "lib/common/ChildAction.h"
#include "lib/common/FaultPolicy.h"
#include "lib/common/ModelTesting.h"
#include "lib/common/ObjectCache.h"
#include "lib/common/TZQOperation.h"
#include "lib/common/ServiceGroup.h"

namespace policy_testing {

// The built-in policies, made before and destroyed after everything declared after it.
struct Policies {
  Policies() { FaultPolicy::init(); }
  ~Policies() { FaultPolicy::destroy(); }
  Policies(const Policies&) = delete;
  Policies& operator=(const Policies&) = delete;
};

// Records the commands of the action script; each start succeeds.
class RecordingStarter {
 public:
  RecordingStarter() {
    runs().clear();
    previous_ = child_action::set_starter(&record);
  }
  ~RecordingStarter() {
    child_action::set_starter(previous_);
    runs().clear();
  }
  RecordingStarter(const RecordingStarter&) = delete;
  RecordingStarter& operator=(const RecordingStarter&) = delete;

  static std::vector<child_action::Command>& runs() {
    static std::vector<child_action::Command> r;
    return r;
  }
  // The words of the only run, without the program; empty unless exactly one ran.
  static std::vector<std::string> words() {
    if (runs().size() != 1) return {};
    return std::vector<std::string>(runs()[0].argv.begin() + 1, runs()[0].argv.end());
  }

 private:
  static int record(const child_action::Command& c) {
    runs().push_back(c);
    return 1;
  }
  child_action::Starter previous_;
};

// Clusters "A" (u-a), "B" (u-b) and "C" (u-c); groups "web" on A, "app" on B, "db" on C, each
// with the members of `web`, `app` and `db` (JSON members, may be empty); "shop" holds all
// three under `controller`; `deps` is the "Dependencies" array.
inline std::string model(const std::string& deps, const std::string& web = "",
                         const std::string& app = "", const std::string& db = "",
                         const char* controller = "A") {
  auto group = [](const char* g, const char* c, const std::string& more) {
    return std::string(R"({"GroupName": ")") + g + R"(", "ClusterName": ")" + c + "\"" +
           (more.empty() ? "" : ", " + more) + "}";
  };
  return std::string(R"({"Clusters": [{"ClusterUUID": "0e3b8bea-0000-4000-8000-16b16990d056", "Name": "A"},
                                       {"ClusterUUID": "0872ef21-0000-4000-8000-54ff228843c0", "Name": "B"},
                                       {"ClusterUUID": "fc21ddd4-0000-4000-8000-676b8f33654d", "Name": "C"}],
    "ServiceGroups": [)") +
         group("web", "A", web) + ", " + group("app", "B", app) + ", " + group("db", "C", db) +
         R"(],
    "Tessarines": [{"Name": "shop", "ServiceGroupList": ["A:web", "B:app", "C:db"],
                    "ControllerCluster": ")" +
         controller + R"("}],
    "Dependencies": )" + deps + "}";
}

// A dependency record.
inline std::string dep(const char* parent, const char* child, const char* policy) {
  return std::string(R"({"ParentSG": ")") + parent + R"(", "ChildSG": ")" + child +
         R"(", "FaultPolicy": ")" + policy + "\"}";
}

// The policies, the business model with "A" as the local cluster, the log, the recording peer
// transport and the recording start; debug lines of the policy tag are recorded.
class PolicyScope {
 public:
  PolicyScope() { _unified_log_function__->enable_debug("policy"); }
  Policies policies;
  model_testing::LogRecorder log;
  model_testing::BusinessModelScope business{"", "A"};
  model_testing::RecordingTransport peers;
  RecordingStarter starter;

  // "<operation type> <first object name> <cluster UUID>" of each peer operation sent.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const model_testing::Send& send : peers.sends()) {
      bool bad = false;
      NVList* data = ObjectCache::extract_one_object(send.text.c_str(), &bad);
      TZQOperation* op = data != nullptr ? TZQOperation::create_from_JSON_data(data) : nullptr;
      delete data;
      const char* type = op != nullptr ? op->get_operation_type() : nullptr;
      const char* first = op != nullptr ? op->get_first_object_name() : nullptr;
      out.push_back(std::string(type != nullptr ? type : "?") + " " +
                    (first != nullptr ? first : "?") + " " + send.uuid);
      TZQOperation::destroy_and_delete(op);
    }
    return out;
  }

  static ServiceGroup* web() { return ServiceGroup::find("A:web"); }
  static ServiceGroup* app() { return ServiceGroup::find("B:app"); }
  static ServiceGroup* db() { return ServiceGroup::find("C:db"); }
};

}  // namespace policy_testing
