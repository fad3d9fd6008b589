/*
 * Exercises hosts built on the stack, where fields, attributes and link calls are checked, and
 * then hosts made through the registry from its start to its destruction. The link functions and
 * the registry are static and shared by the whole process, so the tests that install them also
 * take them down again.
 */
#include "lib/common/Host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/primitives/HashTable.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

TEST(Host, KeepsOnlyTheFieldsItWasGiven) {
  Host h("h1", "node1", nullptr);
  EXPECT_STREQ(h.id(), "h1");
  EXPECT_STREQ(h.name(), "node1");
  EXPECT_STREQ(h.vmid(), "");
  // The attribute is set as "HostID", so this lookup also shows that attribute names match without
  // regard to case.
  EXPECT_STREQ(h.get_attribute_str("hostid"), "h1");
  EXPECT_STREQ(h.get_attribute_str("NodeName"), "node1");
  EXPECT_EQ(h.get_attribute("VirtualMachineID"), nullptr);
  EXPECT_EQ(h.get_cluster(), nullptr);
  EXPECT_STREQ(h.object_label(), "Host");
  Host none(nullptr, nullptr, nullptr);
  EXPECT_EQ(none.get_attributes()->count(), 0);
}

TEST(Host, ALongNodeNameIsCutAlikeInBothPlaces) {
  std::string long_name(5000, 'n');
  Host h("h1", long_name.c_str(), long_name.c_str());
  EXPECT_EQ(strlen(h.name()), 4095u);
  EXPECT_EQ(strlen(h.vmid()), 4095u);
  EXPECT_STREQ(h.get_attribute_str("NodeName"), h.name());
}

// A lambda must capture nothing to become a plain function pointer, so the calls are logged in
// this shared static list.
std::vector<std::string>& links() {
  static std::vector<std::string> l;
  return l;
}

TEST(Host, AMachineIdLinksAndUnlinksThroughTheInstalledFunctions) {
  links().clear();
  Host::set_vm_links([](Host* h) { links().push_back(std::string("link ") + h->vmid()); },
                     [](Host* h) { links().push_back(std::string("unlink ") + h->id()); });
  {
    Host plain("h0", "n0", nullptr);  // no machine: nothing to link
    // Locals are destroyed in reverse order, which is why "unlink h1" is expected before "unlink
    // h0".
    Host vm("h1", "n1", "vm1");
  }
  // With both functions cleared, the host "h2" must leave no entry despite its machine id.
  Host::set_vm_links(nullptr, nullptr);
  { Host later("h2", "n2", "vm2"); }
  EXPECT_EQ(links(), (std::vector<std::string>{"link vm1", "unlink h1", "unlink h0"}));
}

TEST(Host, TheHostRegistryKeysById) {
  HashTable::init();
  ASSERT_TRUE(Host::init());
  // Starts as true so that the later false proves that create wrote it.
  bool exists = true;
  EXPECT_EQ(Host::create("", "n", nullptr, &exists), nullptr);
  EXPECT_EQ(Host::create("h1", nullptr, nullptr, &exists), nullptr);
  Host* h = Host::create("h1", "n1", "vm1", &exists);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(exists);
  EXPECT_FALSE(h->is_stale());
  // "H1" finds the host stored as "h1", so ids also compare without case.
  EXPECT_EQ(Host::create("H1", "other", nullptr, &exists), h);
  EXPECT_TRUE(exists);
  EXPECT_EQ(Host::find("h1"), h);
  EXPECT_EQ(Host::get_hosts()->count(), 1);
  EXPECT_TRUE(Host::remove(h));
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(Host::find("h1"), nullptr);
  // Left registered on purpose, so that destroy has a host to dispose of.
  Host::create("h2", "n2", nullptr, nullptr);
  Host::destroy();
  EXPECT_EQ(Host::get_hosts(), nullptr);
  EXPECT_EQ(Host::find("h2"), nullptr);
}

}  // namespace
