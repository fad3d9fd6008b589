// The interface addresses over GetAdaptersAddresses: one record per unicast address of the
// family, with what the Unix listing gives for it (NetUtils.h).
#include "lib/platform/NetInterfaces.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <vector>

#include "common/charset/ConvertUTF.h"
#include "lib/platform/NetUtils.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/VList.h"

namespace {

// The UTF-8 form of the adapter's name as the system shows it; false when it does not fit.
bool friendly_name(const wchar_t* name, char* out, size_t size) {
  if (name == nullptr || size == 0) return false;
  const auto* src = reinterpret_cast<const UTF16*>(name);
  const UTF16* end = src + wcslen(name);
  auto* dst = reinterpret_cast<UTF8*>(out);
  if (ConvertUTF16toUTF8(&src, end, &dst, reinterpret_cast<UTF8*>(out) + size - 1, nullptr) !=
      CVT_SOK)
    return false;
  *dst = 0;
  return true;
}

// The mask of `prefix` leading one bits over `bytes` bytes.
void prefix_mask(unsigned prefix, u8* mask, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned bits = prefix >= 8 * (i + 1) ? 8 : (prefix > 8 * i ? prefix - 8 * i : 0);
    mask[i] = static_cast<u8>(bits == 0 ? 0 : 0xff << (8 - bits));
  }
}

ifc_info_t* record_of(const IP_ADAPTER_ADDRESSES* a, const IP_ADAPTER_UNICAST_ADDRESS* u,
                      int family) {
  auto* rec = new ifc_info_t();
  if (!friendly_name(a->FriendlyName, rec->ifname, sizeof rec->ifname))
    hxcstrlcpy(rec->ifname, a->AdapterName != nullptr ? a->AdapterName : "", sizeof rec->ifname);
  NetUtils::inet_ntop(u->Address.lpSockaddr, rec->ipaddress, sizeof rec->ipaddress);
  rec->is_up = a->OperStatus == IfOperStatusUp;
  rec->is_loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
  rec->is_point_to_point = a->IfType == IF_TYPE_PPP;
  rec->is_mcast_capable = (a->Flags & IP_ADAPTER_NO_MULTICAST) == 0;
  const size_t bytes = family == AF_INET ? 4 : 16;
  u8 mask[16] = {};
  prefix_mask(u->OnLinkPrefixLength, mask, bytes);
  NetUtils::inet_ntop(family, mask, rec->subnetmask, sizeof rec->subnetmask);
  if (family == AF_INET) {
    // An IPv4 adapter on a shared medium broadcasts to its address with the host part set.
    if (!rec->is_loopback && !rec->is_point_to_point && a->IfType != IF_TYPE_TUNNEL) {
      u8 bcast[4];
      memcpy(bcast, &reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr, 4);
      for (size_t i = 0; i < 4; ++i) bcast[i] = static_cast<u8>(bcast[i] | ~mask[i]);
      rec->is_bcast_address_valid = true;
      NetUtils::inet_ntop(AF_INET, bcast, rec->broadcastaddr, sizeof rec->broadcastaddr);
    }
    // Six bytes as the Unix hardware-address query gives them: zeros when the adapter has
    // none (the loopback).
    u8 hw[6] = {};
    memcpy(hw, a->PhysicalAddress, a->PhysicalAddressLength < 6 ? a->PhysicalAddressLength : 6);
    snprintf(rec->hwaddr, sizeof rec->hwaddr, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1],
             hw[2], hw[3], hw[4], hw[5]);
  }
  return rec;
}

}  // namespace

bool list_interface_addresses(int family, VList* list) {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buf(16384);
  ULONG rc;
  // The table may grow between the size query and the read: ask again with the new size.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG size = static_cast<ULONG>(buf.size());
    rc = GetAdaptersAddresses(static_cast<ULONG>(family), flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc != ERROR_BUFFER_OVERFLOW) break;
    buf.resize(size);
  }
  if (rc == ERROR_NO_DATA) return true;
  if (rc != NO_ERROR) return false;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != family) continue;
      list->append(static_cast<void*>(record_of(a, u, family)), 1);
    }
  }
  return true;
}
