// String-keyed hash tables and the process-wide registry of named tables.
//
// A table is an array of NVList buckets (names compared without case) and a hash function
// that picks a name's bucket. Entries follow the ownership rules of values: the table frees
// owned payloads when entries are removed or the table is destroyed. A table initialised with
// a name is registered in the registry (a table of tables, itself registered as
// "Hash_hashtable") and deregisters in its destructor; the registry is created at start-up
// with `HashTable::init()` and destroyed after the last named table. No locking: a table is
// used by one thread at a time or under its owner's lock; the registry is filled at start-up.
#pragma once

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/NVList.h"

class BusinessObject;
class NVElem;
class NVList;
class ValueArray;
class VList;

// Picks the bucket (0 to size - 1) of a name.
typedef s32 (*hf_t)(s32 size, const char* name);

// ELF-style hash of the name without case / with case (bytes above 0x7F count as negative).
s32 ht_func(s32 size, const char* cp);
s32 ht_func_cs(s32 size, const char* cp);

class HashTable {
 public:
  TZQ_MEM_OPERATORS(MEM_HASH)

  // Unusable until one of the two `init` calls.
  HashTable() = default;
  // A named table first leaves the registry; then the buckets go with their entries.
  ~HashTable();

  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  // An unnamed table of `size` buckets; 0.
  s32 init(s32 size, hf_t hashf);
  // The same, registered under `namep`: 0, or 2 (and no buckets) when the name is taken.
  s32 init(const char* namep, s32 size, hf_t hashf);
  // Creates the registry once; later calls do nothing.
  static void init();
  // Destroys the registry.
  static void destroy();

  // Add with look-up at the end (append) or front (insert) of the name's bucket: 0 added,
  // 2 name present (nothing added). `*nvelempp` receives the new or the present entry.
  s32 append(const char* namep, NVElem** nvelempp = nullptr);
  s32 append(const char* namep, s8 value, NVElem** nvelempp = nullptr);
  s32 append(const char* namep, s16 value, NVElem** nvelempp = nullptr);
  s32 append(const char* namep, s32 value, NVElem** nvelempp = nullptr);
  s32 append(const char* namep, char* cp, s8 ref, NVElem** nvelempp = nullptr);
  s32 append(const char* namep, void* vp, s8 ref, NVElem** nvelempp = nullptr);
  s32 append(const char* namep, VList* p, s8 ref, NVElem** nvelempp = nullptr);
  s32 append(const char* namep, NVList* p, s8 ref, NVElem** nvelempp = nullptr);
  s32 append(const char* namep, ValueArray* p, s8 ref, NVElem** nvelempp = nullptr);
  s32 append(const char* namep, HashTable* p, s8 ref, NVElem** nvelempp = nullptr);
  s32 append(const char* namep, BusinessObject* p, s8 ref, NVElem** nvelempp = nullptr);
  s32 insert(const char* namep, NVElem** nvelempp = nullptr);
  s32 insert(const char* namep, s8 value, NVElem** nvelempp = nullptr);
  s32 insert(const char* namep, s16 value, NVElem** nvelempp = nullptr);
  s32 insert(const char* namep, s32 value, NVElem** nvelempp = nullptr);
  s32 insert(const char* namep, char* cp, s8 ref, NVElem** nvelempp = nullptr);
  s32 insert(const char* namep, void* vp, s8 ref, NVElem** nvelempp = nullptr);
  s32 insert(const char* namep, VList* p, s8 ref, NVElem** nvelempp = nullptr);
  s32 insert(const char* namep, NVList* p, s8 ref, NVElem** nvelempp = nullptr);
  s32 insert(const char* namep, ValueArray* p, s8 ref, NVElem** nvelempp = nullptr);
  s32 insert(const char* namep, HashTable* p, s8 ref, NVElem** nvelempp = nullptr);
  s32 insert(const char* namep, BusinessObject* p, s8 ref, NVElem** nvelempp = nullptr);

  // The entry of that name, or null (also for a null name).
  NVElem* inquire(const char* namep) const;
  // 0 when the entry was freed, 1 when the name is not in the table.
  s32 remove(const char* namep);
  // The bucket at `index`, null when `index` is not below the size.
  NVList* bucket(s32 index) const;
  // A new list of each bucket's entry count (s32), in bucket order.
  VList* dist() const;

  s32 size() const { return _size; }
  const char* name() const { return _name; }

 private:
  // With `len`, also the name's length (the built-in hashes find it on their way).
  inline s32 _bucket_of(const char* namep, size_t* len = nullptr) const;
  void _release();
  template <class Add>
  s32 _add(const char* namep, NVElem** nvelempp, Add add);

  // Each bucket's names beside it, for look-ups that do not walk the bucket's links: the
  // first element's digest, name and element in the bucket's own entry, so that a look-up
  // reads that entry and nothing else when the first element is the one; and, for a bucket of
  // two elements or more, every element's probe in an array of groups, each group's digests
  // (name_digest) on one line ahead of its probes, so that a look-up passes up to 16 elements
  // on one line and reads only the probes whose digest matches. A short owned name is copied
  // into its probe, so comparing it reads no other line. Made again by the table's own
  // additions and removals; a look-up uses them only while the bucket's stamp and count still
  // match, and walks the bucket otherwise, so look-ups only read.
  enum : u16 { kInline = 0, kOwned = 1, kBorrowed = 2 };
  struct Probe {
    u32 digest;
    u16 kind;  // kInline: `text` holds the name; kOwned: `name` is the element's own;
               // kBorrowed: the name is lent to the element, compared whatever the digest
    u16 lent;  // in the entry's first probe: some element of the bucket has a lent name
    NVElem* elem;
    union {
      const char* name;
      char text[16];
    };
  };
  enum : s32 { kGroup = 16 };
  struct alignas(64) Group {
    u32 digest[kGroup];
    Probe probe[kGroup];
  };
  // A bucket and its entry on two cache lines, the first of which holds all that a look-up
  // reads to trust the entry: the entry's stamp and count, its first probe, and the list's
  // own count and stamp (the list's leading header: DList keeps them in its first 16 bytes).
  struct alignas(64) Slot {
    u32 stamp = 0;
    s32 count = 0;  // elements when made; -1: look-ups walk the bucket (a sorted bucket)
    Probe first{};  // the bucket's first element, by its own digest
    Group* at = nullptr;  // every element, for a bucket of kProbesFrom elements or more
    NVList list;
    s32 capacity = 0;  // room in `at`, in elements
  };
  // `added`: the one element the table's last addition linked, when the entry was current.
  void _refresh(s32 bucket, NVElem* added);
  static void _free_probes(Group* at);

  s32 _size = 0;
  char* _name = nullptr;
  hf_t _hashf = nullptr;
  u64 _divider = 0;  // for the remainder by `_size` without a division
  Slot* _slots = nullptr;
};

// The registry: "Hash_hashtable", 1023 buckets, hashed without case.
extern HashTable* _Hash_hashtablep;

// The registered table of that name, or null; the registry must exist.
HashTable* HashTable_inquire(const char* name);
