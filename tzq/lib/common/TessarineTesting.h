// Test support for a Tessarine's start, stop and operations: the task fixture with the
// registries of groups, Tessarines, dependencies and machines, and the controller-protocol
// jobs that a model with controllers leaves in the scheduler taken out again.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "lib/common/Dependency.h"
#include "lib/common/ServiceGroup.h"
#include "lib/common/TaskTesting.h"
#include "lib/common/Tessarine.h"
#include "lib/common/VirtualMachine.h"
#include "lib/primitives/NVList.h"
#include "lib/schedtasks/TZQTaskScheduler.h"

namespace tessarine_testing {

class TessarineTaskFixture : public task_testing::TaskFixture {
 protected:
  void SetUp() override {
    TaskFixture::SetUp();
    ServiceGroup::init();
    Tessarine::init();
    Dependency::init();
    ASSERT_TRUE(VirtualMachine::init());
  }
  void TearDown() override {
    drop_jobs();
    VirtualMachine::destroy();
    Dependency::destroy();
    Tessarine::destroy();
    ServiceGroup::destroy();
    TaskFixture::TearDown();
  }
  // The jobs of the controller protocol, of every cluster and of the tasks of every Tessarine.
  static void drop_jobs() {
    auto drop = [](const std::string& name) {
      while (TZQTaskScheduler::find_task(name.c_str()) != nullptr) TZQTaskScheduler::remove_tasks(name.c_str());
    };
    for (const char* name : {"HB_TO_STANDBY", "HB_FROM_CONTROLLER", "QUERY_TO_CONTROLLER_LIST"}) drop(name);
    VList* tessarines = Tessarine::get_tessarines();
    VList* clusters = Cluster::get_clusters();
    for (VElem* c = clusters != nullptr ? clusters->head() : nullptr; c != nullptr; c = c->next()) {
      const std::string cluster = static_cast<Cluster*>(c->getobject())->name();
      drop("QUERY_FROM_STANDBY:" + cluster);
      drop("QUERY_UNREACHABLE_TIERS:" + cluster);
      for (VElem* t = tessarines != nullptr ? tessarines->head() : nullptr; t != nullptr; t = t->next()) {
        drop("CONTROLLER_NOTIFICATION:" + cluster + ":" + static_cast<Tessarine*>(t->getobject())->name());
      }
    }
    for (VElem* t = tessarines != nullptr ? tessarines->head() : nullptr; t != nullptr; t = t->next()) {
      Tessarine* tzq = static_cast<Tessarine*>(t->getobject());
      NVList* tasks = tzq->get_tasks();
      for (NVElem* e = tasks != nullptr ? tasks->head() : nullptr; e != nullptr; e = e->next()) {
        drop(std::string("TIER_REACHABILITY_TIMER:") + tzq->name() + ":" + e->name());
      }
    }
  }
};

}  // namespace tessarine_testing
