// The Win32 queries behind the seam; see HXCWinSeam.h.
#include "lib/platform/windows/HXCWinSeam.h"

#include <atomic>

namespace {

// GetVersionExA is deprecated in the SDK's headers but is the query the callers specify.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const HXCWinSeam kSystem = {::GetVersionExA,     ::NetUserModalsGet,      ::NetApiBufferFree,
                            ::LookupAccountSidW, ::AdjustTokenPrivileges, ::OpenSCManagerA,
                            ::OpenServiceA,      ::StartServiceA,         ::CloseServiceHandle,
                            ::GetFileInformationByHandle, ::NetUserGetLocalGroups};
#pragma GCC diagnostic pop

// A plain object with no lock, written only by HXCWinSeamScope's constructor and destructor.
HXCWinSeam in_force = kSystem;
// Goes up by one when a scope begins and again when it ends, so a kept answer is current only
// while the number stored with it still matches.
std::atomic<unsigned> generation{0};

}  // namespace

// The reference stays valid across scopes, but what it refers to changes with them.
const HXCWinSeam& HXCWinSeamCalls() { return in_force; }

unsigned HXCWinSeamGeneration() { return generation.load(); }

// `previous_` is saved before the table is overwritten. The new table starts from kSystem, not
// from the one in force: if an outer scope scripts GetVersionExA and an inner one leaves it null,
// the inner one gets the system's function.
HXCWinSeamScope::HXCWinSeamScope(const HXCWinSeam& calls) : previous_(in_force) {
  in_force = kSystem;
  if (calls.GetVersionExA != nullptr) in_force.GetVersionExA = calls.GetVersionExA;
  if (calls.NetUserModalsGet != nullptr) in_force.NetUserModalsGet = calls.NetUserModalsGet;
  if (calls.NetApiBufferFree != nullptr) in_force.NetApiBufferFree = calls.NetApiBufferFree;
  if (calls.LookupAccountSidW != nullptr) in_force.LookupAccountSidW = calls.LookupAccountSidW;
  if (calls.AdjustTokenPrivileges != nullptr)
    in_force.AdjustTokenPrivileges = calls.AdjustTokenPrivileges;
  if (calls.OpenSCManagerA != nullptr) in_force.OpenSCManagerA = calls.OpenSCManagerA;
  if (calls.OpenServiceA != nullptr) in_force.OpenServiceA = calls.OpenServiceA;
  if (calls.StartServiceA != nullptr) in_force.StartServiceA = calls.StartServiceA;
  if (calls.CloseServiceHandle != nullptr) in_force.CloseServiceHandle = calls.CloseServiceHandle;
  if (calls.GetFileInformationByHandle != nullptr)
    in_force.GetFileInformationByHandle = calls.GetFileInformationByHandle;
  if (calls.NetUserGetLocalGroups != nullptr)
    in_force.NetUserGetLocalGroups = calls.NetUserGetLocalGroups;
  generation.fetch_add(1);
}

// Puts back the table saved at construction, so nested scopes must end in reverse order, as local
// variables do.
HXCWinSeamScope::~HXCWinSeamScope() {
  in_force = previous_;
  generation.fetch_add(1);
}
