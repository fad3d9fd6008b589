// NetUtils' interface functions over wine's real adapters: the loopback at least.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/platform/HXCSocket.h"
#include "lib/platform/NetUtils.h"
#include "lib/primitives/VList.h"

namespace {

// Initialised before main runs the tests, since address functions need Winsock started. The result
// is kept because an assertion can only be made inside a test.
const int winsock_ready = HXCSocketInit();

// Takes over the list and its records: each is copied out and deleted, then the list itself. A
// null list gives an empty vector.
std::vector<ifc_info_t> take_records(VList* list) {
  std::vector<ifc_info_t> out;
  if (list == nullptr) return out;
  for (VElem* e = list->head(); e != nullptr; e = e->next()) {
    auto* r = static_cast<ifc_info_t*>(e->getptr());
    out.push_back(*r);
    delete r;
  }
  delete list;
  return out;
}

// The texts are copied before the list is deleted; unlike take_records, this does not delete the
// elements.
std::vector<std::string> take_texts(VList* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (VElem* e = list->head(); e != nullptr; e = e->next()) out.push_back(static_cast<const char*>(e->getptr()));
  delete list;
  return out;
}

TEST(NetInterfaces, TheLoopbackIsListedAsTheUnixListingGivesIt) {
  ASSERT_EQ(0, winsock_ready);
  // Wine brings its network driver up with the first programs of a new prefix: until then the
  // system lists no adapter. Asked again until it does, within half a minute.
  std::vector<ifc_info_t> four = take_records(NetUtils::get_ifc_details(AF_INET));
  // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 it
  // gives 512 ms.
  for (DWORD start = GetTickCount(); four.empty() && GetTickCount() - start < 30000;) {
    Sleep(100);
    four = take_records(NetUtils::get_ifc_details(AF_INET));
  }
  ASSERT_FALSE(four.empty());
  int loopbacks = 0;
  for (const ifc_info_t& r : four) {
    SCOPED_TRACE(std::string(r.ifname) + " " + r.ipaddress);
    EXPECT_NE('\0', r.ifname[0]);
    // Six pairs of hex digits and five colons make 17 characters.
    EXPECT_EQ(17u, strlen(r.hwaddr)) << r.hwaddr;  // six bytes, every IPv4 record
    if (strcmp(r.ipaddress, "127.0.0.1") != 0) continue;
    ++loopbacks;
    EXPECT_TRUE(r.is_loopback);
    EXPECT_TRUE(r.is_up);
    EXPECT_FALSE(r.is_point_to_point);
    // A prefix length of 8 sets the first mask byte to 0xff and leaves the other three 0.
    EXPECT_STREQ("255.0.0.0", r.subnetmask);
    EXPECT_STREQ("00:00:00:00:00:00", r.hwaddr);
    // record_of leaves out the broadcast address for loopback, point-to-point and tunnel adapters.
    EXPECT_FALSE(r.is_bcast_address_valid);
  }
  EXPECT_EQ(1, loopbacks);

  const std::vector<std::string> active = take_texts(NetUtils::get_ip_addresses(AF_INET, true));
  const std::set<std::string> distinct(active.begin(), active.end());
  EXPECT_EQ(distinct.size(), active.size()) << "no address twice";
  EXPECT_EQ(1u, distinct.count("127.0.0.1"));
  EXPECT_EQ(0u, distinct.count("0.0.0.0"));
  for (const ifc_info_t& r : four) {
    // Ties the two functions together: an address whose adapter is up in the detailed records must
    // also be in the active list.
    if (r.is_up) EXPECT_EQ(1u, distinct.count(r.ipaddress)) << r.ipaddress;
  }
}

TEST(NetInterfaces, IPv6RecordsHaveNoHardwareAddressAndOtherFamiliesNone) {
  for (const ifc_info_t& r : take_records(NetUtils::get_ifc_details(AF_INET6))) {
    SCOPED_TRACE(r.ipaddress);
    // record_of formats the hardware address only in its AF_INET branch, so here the field stays
    // empty rather than holding zeros.
    EXPECT_EQ('\0', r.hwaddr[0]);
    EXPECT_FALSE(r.is_bcast_address_valid);
    if (strcmp(r.ipaddress, "::1") == 0) {
      EXPECT_TRUE(r.is_loopback);
      // The loopback's prefix of 128 bits fills all 16 mask bytes with 0xff.
      EXPECT_STREQ("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", r.subnetmask);
    }
  }
  // For an unsupported family the two functions differ: get_ifc_details returns null,
  // get_ip_addresses an empty list that the caller must still delete.
  EXPECT_EQ(nullptr, NetUtils::get_ifc_details(AF_UNIX));
  VList* none = NetUtils::get_ip_addresses(AF_UNIX, false);
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(0, none->count());
  delete none;
}

}  // namespace
