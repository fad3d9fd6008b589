#include "lib/primitives/HashTable.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lib/platform/HXCAssert.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

HashTable* _Hash_hashtablep = nullptr;

namespace {

constexpr const char* kRegistryName = "Hash_hashtable";
constexpr s32 kRegistryBuckets = 1023;
// A bucket of one element keeps it beside the bucket; longer ones keep every element's probe.
constexpr s32 kProbesFrom = 2;

// The System V ELF symbol hash, taking each byte as signed; `fold_case` lifts every byte not
// above 96 by 32 so that capital letters hash like small ones.
//
// While the first six bytes are below 0x80 (a folded one is at most 128), the sum stays below
// 2^28 and no high nibble is folded back: those six are taken as one sum of independent
// shifts instead of a chain of six steps. The result is the same either way.
// `*end` receives the terminator's address.
[[gnu::always_inline]] inline u32 elf_sum(const char* cp, bool fold_case, const char** end) {
  auto byte = [fold_case](char c) {
    s32 b = static_cast<s8>(c);
    return b + ((fold_case && b <= 96) ? 32 : 0);
  };
  u32 h = 0;
  const char* p = cp;
  if (p[0] != '\0' && p[1] != '\0' && p[2] != '\0' && p[3] != '\0' && p[4] != '\0' && p[5] != '\0' &&
      ((p[0] | p[1] | p[2] | p[3] | p[4] | p[5]) & 0x80) == 0) {
    h = (static_cast<u32>(byte(p[0])) << 20) + (static_cast<u32>(byte(p[1])) << 16) +
        (static_cast<u32>(byte(p[2])) << 12) + (static_cast<u32>(byte(p[3])) << 8) +
        (static_cast<u32>(byte(p[4])) << 4) + static_cast<u32>(byte(p[5]));
    p += 6;
  }
  for (; *p != '\0'; ++p) {
    h = (h << 4) + static_cast<u32>(byte(*p));
    const u32 g = h & 0xF0000000u;
    h ^= g >> 24;  // both are nothing when g is 0
    h ^= g;
  }
  *end = p;
  return h;
}

s32 elf_hash(s32 size, const char* cp, bool fold_case) {
  HXC_ASSERT(size > 0);
  HXC_ASSERT(cp != NULL);
  const char* end;
  return static_cast<s32>(elf_sum(cp, fold_case, &end) % static_cast<u32>(size));
}

// The remainder of a 32-bit `h` by `size` from a multiplier made once per table
// (`divider_of`), exact for every `h`: a division costs more than the rest of the hash.
u64 divider_of(s32 size) { return ~u64{0} / static_cast<u32>(size) + 1; }
inline u32 remainder_by(u32 h, u64 divider, s32 size) {
  const u64 low = divider * h;
  return static_cast<u32>((static_cast<unsigned __int128>(low) * static_cast<u32>(size)) >> 64);
}

}  // namespace

s32 ht_func(s32 size, const char* cp) { return elf_hash(size, cp, true); }

s32 ht_func_cs(s32 size, const char* cp) { return elf_hash(size, cp, false); }

HashTable::~HashTable() { _release(); }

void HashTable::_free_probes(Group* at) {
  if (at != nullptr) ::operator delete(static_cast<void*>(at), std::align_val_t{alignof(Group)});
}

void HashTable::_release() {
  if (_name != nullptr) {
    // The registry may already be gone at shutdown; there is then nothing to leave.
    if (_Hash_hashtablep != nullptr) _Hash_hashtablep->remove(_name);
    delete[] _name;
    _name = nullptr;
  }
  if (_slots != nullptr) {
    for (s32 i = 0; i < _size; ++i) {
      _free_probes(_slots[i].at);
      _slots[i].~Slot();  // the bucket's elements with it
    }
    tzq_mem.release(_slots, MEM_NVLIST);
    _slots = nullptr;
  }
  _size = 0;
}

namespace {

// The bits, one per digest of the group, of those equal to `digest`.
inline u32 digests_equal(const u32* digests, u32 digest) {
#if defined(__SSE2__)
  const __m128i key = _mm_set1_epi32(static_cast<int>(digest));
  auto four = [&](int i) {
    const __m128i d = _mm_load_si128(reinterpret_cast<const __m128i*>(digests + i));
    return static_cast<u32>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(d, key))));
  };
  return four(0) | four(4) << 4 | four(8) << 8 | four(12) << 12;
#else
  u32 bits = 0;
  for (int i = 0; i < 16; ++i) bits |= static_cast<u32>(digests[i] == digest) << i;
  return bits;
#endif
}

}  // namespace

// The probe arrays are raw memory: they are the table's look-up aid, not containers. An
// array of `capacity` elements is whole groups and, for the rest, a group cut after that many
// probes, so that a short bucket's array is its digests' line and a few probes.
void HashTable::_refresh(s32 bucket, NVElem* added) {
  static_assert(sizeof(Group) % 64 == 0 && offsetof(Group, probe) == 64, "digests fill the group's first line");
  Slot& side = _slots[bucket];
  const NVList& list = side.list;
  const s32 n = list.count();
  auto probe = [](NVElem* e, u32 digest) {
    Probe p;
    p.digest = digest;
    p.lent = 0;
    p.elem = e;
    const char* name = e->name();
    const size_t len = e->name_ref() != 0 ? sizeof p.text : std::strlen(name);
    if (len < sizeof p.text) {
      p.kind = kInline;
      std::memset(p.text, 0, sizeof p.text);  // compared as two words
      std::memcpy(p.text, name, len + 1);
    } else {
      p.kind = e->name_ref() != 0 ? kBorrowed : kOwned;
      p.name = name;
    }
    return p;
  };
  if (list.is_key_sorted()) {
    // A sorted bucket is searched by its own rule; marking it sorted moves its stamp on.
    side.count = -1;
    return;
  }
  const bool was_current_array = side.count >= kProbesFrom;
  const bool was_lent = side.first.lent != 0;
  // Compared as the walk compares: by the digest the element keeps.
  if (NVElem* e = list.head()) side.first = probe(e, e->digest());
  if (n < kProbesFrom) {
    side.count = n;
    side.stamp = list.stamp();
    return;
  }
  auto put = [&side](s32 i, const Probe& p) {
    Group& g = side.at[i / kGroup];
    g.digest[i % kGroup] = p.digest;
    g.probe[i % kGroup] = p;
  };
  auto fresh = [&probe](NVElem* e) { return probe(e, name_digest(e->name())); };
  // One element added at an end of a bucket whose array was current: only that one is new.
  if (added != nullptr && was_current_array && n == side.count + 1 && n <= side.capacity &&
      (list.head() == added || list.tail() == added)) {
    if (list.tail() == added) {
      put(n - 1, fresh(added));
    } else {
      for (s32 i = n - 1; i > 0; --i) put(i, side.at[(i - 1) / kGroup].probe[(i - 1) % kGroup]);
      put(0, fresh(added));
    }
    side.first.lent = was_lent || added->name_ref() != 0;
    side.count = n;
    side.stamp = list.stamp();
    return;
  }
  if (n > side.capacity) {
    const s32 capacity = n + n / 2 + 2;
    const s32 whole = (capacity - 1) / kGroup;  // groups before the last, cut one
    const size_t bytes = sizeof(Group) * static_cast<size_t>(whole) + offsetof(Group, probe) +
                         sizeof(Probe) * static_cast<size_t>(capacity - whole * kGroup);
    void* grown = ::operator new(bytes, std::align_val_t{alignof(Group)}, std::nothrow);
    if (grown == nullptr) {
      side.count = -1;  // look-ups walk the bucket
      return;
    }
    std::memset(grown, 0, bytes);  // digests past the count are read, and then masked off
    _free_probes(side.at);
    side.at = static_cast<Group*>(grown);
    side.capacity = capacity;
  }
  s32 i = 0;
  bool lent = false;
  for (NVElem* e = list.head(); e != nullptr; e = e->next(), ++i) {
    put(i, fresh(e));
    lent = lent || e->name_ref() != 0;
  }
  side.first.lent = lent;
  side.count = n;
  side.stamp = list.stamp();
}

s32 HashTable::init(s32 size, hf_t hashf) {
  HXC_ASSERT(size > 0);
  HXC_ASSERT(hashf != NULL);
  _release();
  _size = size;
  _hashf = hashf;
  _divider = divider_of(size);
  // One block of the lists' type for every bucket and its entry.
  _slots = static_cast<Slot*>(tzq_mem.get_aligned(alignof(Slot), sizeof(Slot) * static_cast<size_t>(size), MEM_NVLIST));
  for (s32 i = 0; i < size; ++i) ::new (static_cast<void*>(&_slots[i])) Slot();
  return 0;
}

s32 HashTable::init(const char* namep, s32 size, hf_t hashf) {
  HXC_ASSERT(_Hash_hashtablep != NULL);
  HXC_ASSERT(namep != NULL);
  init(size, hashf);
  if (_Hash_hashtablep->append(namep, this, 1) == 2) {
    _release();
    return 2;
  }
  _name = text_dup(namep);
  return 0;
}

void HashTable::init() {
  if (_Hash_hashtablep != nullptr) return;
  HashTable* registry = new HashTable;
  registry->init(kRegistryBuckets, ht_func);
  _Hash_hashtablep = registry;
  registry->append(kRegistryName, registry, 1);
  registry->_name = text_dup(kRegistryName);
}

void HashTable::destroy() {
  // The registry's destructor removes its own entry, so the pointer stays valid until then.
  delete _Hash_hashtablep;
  _Hash_hashtablep = nullptr;
}

HashTable* HashTable_inquire(const char* name) {
  HXC_ASSERT(_Hash_hashtablep != NULL);
  NVElem* e = _Hash_hashtablep->inquire(name);
  return e ? e->gethash() : nullptr;
}

// Inline in every caller: the look-up is short, and a call costs a good part of it.
[[gnu::always_inline]] inline s32 HashTable::_bucket_of(const char* namep, size_t* len) const {
  HXC_ASSERT(namep != NULL);
  HXC_ASSERT(_slots != NULL);  // a table is usable only after init
  // The two hash functions of this file are taken inline, with the same result.
  s32 bucket;
  const char* end = nullptr;
  if (_hashf == &ht_func) {
    bucket = static_cast<s32>(remainder_by(elf_sum(namep, true, &end), _divider, _size));
  } else if (_hashf == &ht_func_cs) {
    bucket = static_cast<s32>(remainder_by(elf_sum(namep, false, &end), _divider, _size));
  } else {
    bucket = _hashf(_size, namep);
  }
  HXC_ASSERT(bucket >= 0 && bucket < _size);
  if (len != nullptr) *len = end != nullptr ? static_cast<size_t>(end - namep) : std::strlen(namep);
  return bucket;
}

template <class Add>
s32 HashTable::_add(const char* namep, NVElem** nvelempp, Add add) {
  const s32 bucket = _bucket_of(namep);
  Slot& slot = _slots[bucket];
  NVList& list = slot.list;
  NVElem* added = nullptr;
  if (nvelempp == nullptr) nvelempp = &added;
  const bool current = slot.count == list.count() && slot.stamp == list.stamp();
  const s32 rc = add(list, nvelempp) == 2 ? 2 : 0;
  _refresh(bucket, current && rc == 0 ? *nvelempp : nullptr);
  return rc;
}

#define TZQ_HT_ADDERS(NAME)                                                                       \
  s32 HashTable::NAME(const char* n, NVElem** pp) {                                              \
    return _add(n, pp, [n](NVList& l, NVElem** q) { return l.NAME(n, q, true); });               \
  }                                                                                              \
  s32 HashTable::NAME(const char* n, s8 v, NVElem** pp) {                                        \
    return _add(n, pp, [n, v](NVList& l, NVElem** q) { return l.NAME(n, v, q, true); });         \
  }                                                                                              \
  s32 HashTable::NAME(const char* n, s16 v, NVElem** pp) {                                       \
    return _add(n, pp, [n, v](NVList& l, NVElem** q) { return l.NAME(n, v, q, true); });         \
  }                                                                                              \
  s32 HashTable::NAME(const char* n, s32 v, NVElem** pp) {                                       \
    return _add(n, pp, [n, v](NVList& l, NVElem** q) { return l.NAME(n, v, q, true); });         \
  }                                                                                              \
  s32 HashTable::NAME(const char* n, char* p, s8 ref, NVElem** pp) {                             \
    return _add(n, pp, [n, p, ref](NVList& l, NVElem** q) { return l.NAME(n, p, ref, q, true); }); \
  }                                                                                              \
  s32 HashTable::NAME(const char* n, void* p, s8 ref, NVElem** pp) {                             \
    return _add(n, pp, [n, p, ref](NVList& l, NVElem** q) { return l.NAME(n, p, ref, q, true); }); \
  }                                                                                              \
  s32 HashTable::NAME(const char* n, VList* p, s8 ref, NVElem** pp) {                            \
    return _add(n, pp, [n, p, ref](NVList& l, NVElem** q) { return l.NAME(n, p, ref, q, true); }); \
  }                                                                                              \
  s32 HashTable::NAME(const char* n, NVList* p, s8 ref, NVElem** pp) {                           \
    return _add(n, pp, [n, p, ref](NVList& l, NVElem** q) { return l.NAME(n, p, ref, q, true); }); \
  }                                                                                              \
  s32 HashTable::NAME(const char* n, ValueArray* p, s8 ref, NVElem** pp) {                       \
    return _add(n, pp, [n, p, ref](NVList& l, NVElem** q) { return l.NAME(n, p, ref, q, true); }); \
  }                                                                                              \
  s32 HashTable::NAME(const char* n, HashTable* p, s8 ref, NVElem** pp) {                        \
    return _add(n, pp, [n, p, ref](NVList& l, NVElem** q) { return l.NAME(n, p, ref, q, true); }); \
  }                                                                                              \
  s32 HashTable::NAME(const char* n, BusinessObject* p, s8 ref, NVElem** pp) {                   \
    return _add(n, pp, [n, p, ref](NVList& l, NVElem** q) { return l.NAME(n, p, ref, q, true); }); \
  }

TZQ_HT_ADDERS(append)
TZQ_HT_ADDERS(insert)
#undef TZQ_HT_ADDERS

NVElem* HashTable::inquire(const char* namep) const {
  if (namep == nullptr) return nullptr;
  size_t len;
  const Slot& slot = _slots[_bucket_of(namep, &len)];
  const NVList& list = slot.list;
  // A short key, zero-padded as the probes' copies are, compares with a copy in two words.
  u64 key[2] = {0, 0};
  const bool short_key = len < sizeof key;
  if (short_key) std::memcpy(key, namep, len + 1);
  // The entry and the list's count and stamp share a line: one read tells whether the entry
  // still holds. A name mostly comes in the case it was stored in, and is mostly the bucket's
  // first: that case is one test, with no branch taken on the way that waits for the line.
  u64 text[2];
  std::memcpy(text, slot.first.text, sizeof text);
  const bool current = (slot.count == list.count()) & (slot.stamp == list.stamp());
  if (current & (slot.count > 0) & short_key & (slot.first.kind == kInline) &
      (((text[0] ^ key[0]) | (text[1] ^ key[1])) == 0)) {
    return slot.first.elem;
  }
  if (!current) return list.inquire(namep, false);
  if (slot.count == 0) return nullptr;
  const u32 digest = name_digest(namep, len);
  // Buckets compare without case: the table makes them so, and a list's case rule is fixed
  // when it is made. The plain comparison first.
  auto same = [namep](const char* name) { return std::strcmp(namep, name) == 0 || name_casecmp(namep, name) == 0; };
  auto same_probe = [&](const Probe& p) {
    if (p.kind != kInline) return same(p.name);
    u64 copy[2];
    std::memcpy(copy, p.text, sizeof copy);
    if (short_key && copy[0] == key[0] && copy[1] == key[1]) return true;
    return name_casecmp(namep, p.text) == 0;
  };
  // The walk's own rule: the first element whose digest and name match.
  if (slot.count < kProbesFrom) {
    return slot.first.digest == digest && same_probe(slot.first) ? slot.first.elem : nullptr;
  }
  const Group* g = slot.at;
  if (slot.first.lent != 0) {
    // An owned name stays as it is until a rename, which moves the bucket's stamp on; a lent
    // one is read as it is now, so every lent name is compared, in list order.
    for (s32 i = 0; i < slot.count; ++i) {
      const Probe& p = g[i / kGroup].probe[i % kGroup];
      if (p.digest != digest && p.kind != kBorrowed) continue;
      if (p.kind == kBorrowed ? same(p.elem->name()) : same_probe(p)) return p.elem;
    }
    return nullptr;
  }
  // By the digests on each group's first line; the probes of those that match, in order.
  for (s32 left = slot.count; left > 0; left -= kGroup, ++g) {
    u32 hits = digests_equal(g->digest, digest);
    if (left < kGroup) hits &= (1u << left) - 1;
    for (; hits != 0; hits &= hits - 1) {
      const Probe& p = g->probe[__builtin_ctz(hits)];
      std::memcpy(text, p.text, sizeof text);
      if (short_key & (p.kind == kInline) & (((text[0] ^ key[0]) | (text[1] ^ key[1])) == 0)) return p.elem;
      if (same_probe(p)) return p.elem;
    }
  }
  return nullptr;
}

s32 HashTable::remove(const char* namep) {
  const s32 bucket = _bucket_of(namep);
  const s32 rc = _slots[bucket].list.remove(namep) == 1 ? 0 : 1;
  _refresh(bucket, nullptr);
  return rc;
}

NVList* HashTable::bucket(s32 index) const {
  HXC_ASSERT(index >= 0);
  if (index >= _size) return nullptr;
  return &_slots[index].list;
}

VList* HashTable::dist() const {
  VList* out = new VList;
  for (s32 i = 0; i < _size; ++i) out->append(_slots[i].list.count());
  return out;
}
