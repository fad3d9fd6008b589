// Test support for tasks and subtasks: recording doubles of what tasks ask of the Tessarines,
// the groups, the machines and the controller protocol, a discovery refresh that counts its
// runs, the scheduler's test clock and the model scope, each put back with the fixture.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/common/ModelTesting.h"
#include "lib/common/ScheduledDiscovery.h"
#include "lib/common/Subtask.h"
#include "lib/common/Task.h"
#include "lib/primitives/VList.h"
#include "lib/schedtasks/SchedTesting.h"
#include "lib/schedtasks/TZQScheduledTask.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace task_testing {

struct Recorded {
  // The Tessarines' tasks, oldest first (owned by the fixture).
  std::vector<Task*> tasks;
  std::vector<std::string> task_ends;
  // "ServiceGroup <id>" / "VirtualMachine <id>" for each subtask end told, with the subtask's
  // state read at that moment (so a deleted subtask would show under the sanitizer).
  std::vector<std::string> object_ends;
  std::vector<Cluster*> queries;
  int discovery_runs = 0;
};

inline Recorded& rec() {
  static Recorded r;
  return r;
}

class TaskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    rec() = Recorded();
    Task::init();
    Subtask::init();
    Task::Links tl;
    tl.collect_tasks = [](VList* out) {
      for (Task* t : rec().tasks) out->append(static_cast<BusinessObject*>(t), 1);
    };
    tl.tessarine_task_end = [](const char* name) { rec().task_ends.emplace_back(name); };
    tl.add_job_to_query_tier = [](Cluster* c) { rec().queries.push_back(c); };
    Task::set_links(tl);
    Subtask::Links sl;
    sl.service_group_subtask_end = [](const char* id, Subtask* s) {
      rec().object_ends.push_back("ServiceGroup " + std::string(id) + " " +
                                  std::to_string(s->get_state()));
    };
    sl.virtual_machine_subtask_end = [](const char* id, Subtask* s) {
      rec().object_ends.push_back("VirtualMachine " + std::string(id) + " " +
                                  std::to_string(s->get_state()));
    };
    Subtask::set_links(sl);
    previous_refresh_ = ScheduledDiscovery::set_refresh([] { ++rec().discovery_runs; });
  }
  void TearDown() override {
    for (Task* t : rec().tasks) delete t;
    rec().tasks.clear();
    while (TZQTaskScheduler::find_task("ScheduledDiscovery") != nullptr) {
      TZQTaskScheduler::remove_tasks("ScheduledDiscovery");
    }
    ScheduledDiscovery::set_refresh(previous_refresh_);
    Task::set_links({});
    Subtask::set_links({});
    Subtask::destroy();
    Task::destroy();
  }

  // A task of the Tessarine "shop" kept in the Tessarines' list.
  Task* owned_task(const char* type = "Start", s32 timeout = 0, const char* tag = nullptr) {
    Task* t = Task::create("Tessarine", "shop", type, tag, timeout);
    if (t != nullptr) rec().tasks.push_back(t);
    return t;
  }
  // Drops a task the way its Tessarine does.
  void drop(Task* t) {
    for (auto it = rec().tasks.begin(); it != rec().tasks.end(); ++it) {
      if (*it == t) {
        rec().tasks.erase(it);
        break;
      }
    }
    delete t;
  }
  // One scheduler pass at `second` of the test clock.
  void pass_at(u32 second) {
    sched_testing::FakeClock::now = second;
    TZQTaskScheduler::schedule_tasks();
  }
  static bool has_job(const std::string& name) {
    return TZQTaskScheduler::find_task(name.c_str()) != nullptr;
  }
  static std::string timeout_job(const Task* t) {
    std::string name;
    t->get_timeout_job_name(name);
    return name;
  }

  model_testing::LogRecorder log_;
  model_testing::ModelScope scope_;
  sched_testing::FakeClock clock_{1000};

 private:
  ScheduledDiscovery::Refresh previous_refresh_ = nullptr;
};

// The names of the attributes in list order.
inline std::vector<std::string> attribute_names(const BusinessObject* o) {
  std::vector<std::string> out;
  for (NVElem* e = o->get_attributes()->head(); e != nullptr; e = e->next()) out.emplace_back(e->name());
  return out;
}

}  // namespace task_testing
