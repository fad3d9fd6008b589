/*
 * Maps 64-bit keys to untyped pointers through an array of linked lists, one per bucket. Insert,
 * inquire and remove take the single table lock, let the hash function pick a list and scan it
 * with a shared helper. The bucket count is fixed at construction, so more keys mean longer lists.
 */
#include "lib/primitives/IntHashTable.h"

#include "lib/platform/HXCAssert.h"
#include "lib/primitives/DList.h"
#include "lib/primitives/TextDup.h"

s32 iht_func(u32 size, iht_key_t key) {
  HXC_ASSERT(size > 0);
  // Additions and left shifts wrap as unsigned words; right shifts copy the sign bit.
  u32 k = static_cast<u32>(key) ^ static_cast<u32>(key >> 32);
  // From k = 0 this gives 0xFFFFFFFF, which the next step turns back to 0. The later pair does the
  // same, so key 0 lands in bucket 0 for every size.
  k = k + ~(k << 15);
  k = k ^ static_cast<u32>(static_cast<s32>(k) >> 10);
  k = k + (k << 3);
  k = k ^ static_cast<u32>(static_cast<s32>(k) >> 6);
  k = k + ~(k << 11);
  k = k ^ static_cast<u32>(static_cast<s32>(k) >> 16);
  return static_cast<s32>(k % size);
}

IntHashTable::IntHashTable() { _init("Int_hashtable", 1023, iht_func); }

IntHashTable::IntHashTable(const char* namep, s32 size, ihf_t hashf) { _init(namep, size, hashf); }

void IntHashTable::_init(const char* namep, s32 size, ihf_t hashf) {
  HXC_ASSERT(size > 0);
  HXC_ASSERT(hashf != NULL);
  _size = static_cast<u32>(size);
  _hashf = hashf;
  _bucketsp = new DList[_size];  // the lists' own array operators: type DLIST
  _name = text_dup(namep != nullptr ? namep : "");
  HXCLockInit(&_bucketlock);
}

IntHashTable::~IntHashTable() {
  for (u32 i = 0; i < _size; ++i) {
    DList& list = _bucketsp[i];
    while (DLink* link = list.head()) {
      IntHTMemT* entry = static_cast<IntHTMemT*>(link->object());
      delete link;  // unlinks itself
      delete entry;
    }
  }
  delete[] _bucketsp;
  delete[] _name;
  HXCLockDeinit(&_bucketlock);
}

DList& IntHashTable::_bucket(iht_key_t key) {
  // A negative result from a custom hash fails the check below too: -1 becomes 4294967295.
  const u32 bucket = static_cast<u32>(_hashf(_size, key));
  HXC_ASSERT(bucket < _size);
  return _bucketsp[bucket];
}

namespace {

// Call with the table lock held, or another thread could free a link during the scan.
DLink* find(DList& list, iht_key_t key) {
  for (DLink* link = list.head(); link != nullptr; link = link->next())
    if (static_cast<IntHTMemT*>(link->object())->key == key) return link;
  return nullptr;
}

}  // namespace

s32 IntHashTable::insert(iht_key_t key, void* value) {
  // Allocate outside the lock so that the lock is held only for the scan and the link.
  IntHTMemT* entry = new IntHTMemT{key, value};
  DLink* link = new DLink(entry);
  HXCLockAcquire(&_bucketlock);
  DList& list = _bucket(key);
  const bool present = find(list, key) != nullptr;
  if (!present) list.insert(link);
  HXCLockRelease(&_bucketlock);
  if (present) {
    delete link;
    delete entry;
    return 3;
  }
  return 0;
}

s32 IntHashTable::inquire(iht_key_t key, void** value) {
  if (value != nullptr) *value = nullptr;
  HXCLockAcquire(&_bucketlock);
  DLink* link = find(_bucket(key), key);
  // Copied under the lock, because another thread may free the entry right after the release.
  void* found = link ? static_cast<IntHTMemT*>(link->object())->value : nullptr;
  HXCLockRelease(&_bucketlock);
  if (link == nullptr) return 2;
  if (value != nullptr) *value = found;
  return 0;
}

s32 IntHashTable::remove(iht_key_t key) {
  HXCLockAcquire(&_bucketlock);
  DLink* link = find(_bucket(key), key);
  IntHTMemT* entry = nullptr;
  if (link != nullptr) {
    entry = static_cast<IntHTMemT*>(link->object());
    // Once unlinked under the lock, the entry is out of reach of other calls and can be freed
    // after the release.
    link->unlink();
  }
  HXCLockRelease(&_bucketlock);
  if (link == nullptr) return 2;
  delete link;
  delete entry;
  return 0;
}
