// The system's listing of its interface addresses, under NetUtils' interface functions (one
// source for their filtering; the listing itself is per platform).
#pragma once

class VList;

// Appends one new `ifc_info_t` (NetUtils.h) per interface address of `family` (AF_INET or
// AF_INET6) to `list`, in the system's order; false when the interfaces cannot be listed.
bool list_interface_addresses(int family, VList* list);
