// The cluster UUIDs of the administration access list.
#include "lib/common/ObjectCache.h"

#include "lib/primitives/NVList.h"

// The tools' cache holds no Tessarines or service groups (the daemon's model keeps them), so
// no other cluster hosts a group of the local cluster's and the list is empty.
NVList* ObjectCache::get_clusuuid_list() { return new NVList(); }
