// Integer-keyed hash table of untyped pointers, safe to use from several threads at once.
//
// Every operation holds the table's own lock; the lock is not held while a caller uses a
// value it obtained. The table never owns or frees the values. Keys are 64 bits wide so that
// a thread id (`pthread_t`) is a key as it stands; keys below 2^32 hash as 32-bit keys.
// Construction and destruction are not guarded: create the table before other threads use it
// and destroy it after they stop.
#pragma once

#include "lib/platform/HXCLock.h"
#include "lib/platform/HXCTypes.h"
#include "lib/primitives/Memory.h"

class DList;

typedef u64 iht_key_t;

// Picks the bucket (0 to size - 1) of a key.
typedef s32 (*ihf_t)(u32 size, iht_key_t key);

// The default hash: the key folded to 32 bits (high word XOR low word) and mixed.
s32 iht_func(u32 size, iht_key_t key);

// One entry: allocated through the global operator and held by a link in its bucket.
struct int_ht_mem_s {
  iht_key_t key;
  void* value;
};
typedef int_ht_mem_s IntHTMemT;

class IntHashTable {
 public:
  TZQ_MEM_OPERATORS(MEM_INTHASH)

  // 1023 buckets, `iht_func`, named "Int_hashtable".
  IntHashTable();
  IntHashTable(const char* namep, s32 size, ihf_t hashf);
  // Discards the entries still present (their values are not touched).
  ~IntHashTable();

  IntHashTable(const IntHashTable&) = delete;
  IntHashTable& operator=(const IntHashTable&) = delete;

  // 0 when added at the front of its bucket, 3 when the key is present (nothing changes).
  s32 insert(iht_key_t key, void* value);
  // 0 and the value when present; 2 and null when absent.
  s32 inquire(iht_key_t key, void** value);
  // 0 when the entry was freed (not its value), 2 when absent.
  s32 remove(iht_key_t key);

  u32 size() const { return _size; }
  const char* name() const { return _name; }

 private:
  void _init(const char* namep, s32 size, ihf_t hashf);
  DList& _bucket(iht_key_t key);

  u32 _size = 0;
  ihf_t _hashf = nullptr;
  DList* _bucketsp = nullptr;
  char* _name = nullptr;
  HXCLock _bucketlock;
};
