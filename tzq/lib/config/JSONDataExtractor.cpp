#include "lib/config/JSONDataExtractor.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "lib/config/JSONEscape.h"
#include "lib/config/ParserContextStack.h"
#include "lib/platform/HXCAssert.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

namespace {

// The characters between a string token's quotes, escape sequences decoded: `*text` and
// `*length` point into the input when the string holds no escape sequence (the usual case),
// else to `*decoded`, a new text that the caller releases with delete[] (null otherwise).
void string_contents(const char* input, const token_string_t* token, const char** text, size_t* length,
                     char** decoded) {
  *decoded = nullptr;
  *text = "";
  *length = 0;
  if (token->end <= token->start) return;
  const char* p = input + token->start + 1;
  const size_t n = token->end - token->start - 1;
  if (std::memchr(p, '\\', n) == nullptr) {
    *text = p;
    *length = n;
    return;
  }
  // A decoded \u0000 ends the text, as it always has.
  *decoded = json_unescape_copy(p, n);
  *text = *decoded;
  *length = std::strlen(*decoded);
}

// An integer token's value; the scanner has checked that it fits.
s32 integer_value(const char* input, const token_string_t* token) {
  const char* p = input + token->start;
  const char* end = input + token->end + 1;
  bool negative = false;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  long long v = 0;
  for (; p < end && v <= 2147483648LL; ++p) v = v * 10 + (*p - '0');
  if (negative) v = -v;
  if (v > 2147483647LL) v = 2147483647LL;
  if (v < -2147483648LL) v = -2147483648LL;
  return static_cast<s32>(v);
}

// The first seed of every index: a text is read the same way each time unless it was chosen
// to collide under it.
constexpr u64 kFirstSeed = 0x5851F42D4C957F2DULL;

// The `n` (1 to 8) bytes at `p` as a little-endian word, the rest zero, in a few fixed-size
// loads instead of a call: names are short.
inline u64 load_tail(const char* p, size_t n) {
  if (n == 8) {
    u64 w;
    std::memcpy(&w, p, 8);
    return w;
  }
  if (n >= 4) {
    u32 lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (static_cast<u64>(hi) << (8 * (n - 4)));
  }
  const u64 a = static_cast<unsigned char>(p[0]);
  const u64 b = static_cast<unsigned char>(p[n / 2]);
  const u64 c = static_cast<unsigned char>(p[n - 1]);
  return a | (b << (8 * (n / 2))) | (c << (8 * (n - 1)));
}

// Hash of the `len` bytes of `name` under the list's rule for names: without case, folding
// A-Z as name_casecmp does. Eight bytes at a time: a wide object hashes every name it reads.
u32 name_hash(const char* name, size_t len, u64 seed) {
  constexpr u64 kOnes = 0x0101010101010101ULL;
  constexpr u64 kMul = 0x9E3779B97F4A7C15ULL;
  u64 h = (len * kMul) ^ seed;
  while (len > 0) {
    const size_t n = len < 8 ? len : 8;
    const u64 w = load_tail(name, n);
    // A byte below 0x80 gets its top bit from adding 0x80 - 'A' when it is 'A' or more, and
    // from adding 0x80 - '[' when it is past 'Z'; neither sum carries into the next byte.
    const u64 low = w & (kOnes * 0x7F);
    const u64 upper = (low + kOnes * (0x80 - 'A')) & ~(low + kOnes * (0x80 - 'Z' - 1)) & ~w & (kOnes * 0x80);
    h = (h ^ (w | upper >> 2)) * kMul;  // 0x20: the lower case letter
    h ^= h >> 29;
    name += n;
    len -= n;
  }
  h *= kMul;
  return static_cast<u32>(h ^ (h >> 32));
}

// `stored` (a whole name) equals the `len` bytes at `name` without case, as name_casecmp
// compares.
bool same_name(const char* stored, const char* name, size_t len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(stored);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(name);
  for (size_t i = 0; i < len; ++i) {
    unsigned c = p[i], d = q[i];
    if (c == d) {
      if (c == 0) return false;
      continue;
    }
    c += (c - 'A' < 26u) ? 32u : 0u;
    d += (d - 'A' < 26u) ? 32u : 0u;
    if (c != d) return false;
  }
  return p[len] == '\0';
}

// A seed no text can aim at: the clock, the index's address and a count, mixed.
u64 fresh_seed(const void* where) {
  static std::atomic<u64> count{0};
  u64 x = static_cast<u64>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          (reinterpret_cast<uintptr_t>(where) << 16) ^ (count.fetch_add(1, std::memory_order_relaxed) * 0xD1B54A32D192ED03ULL);
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

}  // namespace

// The names of a wide object: open addressing over a power-of-two table kept at most half
// full. A slot is 8 bytes, the name's hash and its place (plus one; 0 for an empty slot) in
// `names`, the object's own names (borrowed) in member order, so that a probe reads one cache
// line for several slots and a name only when its whole hash matches. Growing places the
// slots again by their hashes without reading a name. A probe that runs long (names chosen to
// collide under the seed) starts the table over under a new seed, so that a hostile text
// still reads in linear time. The table is a look-up aid of the reading, not part of the
// tree; an entry keeps it for the next wide object.
struct obj_name_index_t {
  struct Slot {
    u32 hash;
    u32 pos;
  };
  // Past this many slots a probe is taken for a collision made on purpose. Under a seed the
  // text cannot know, a table at most half full almost never has a run this long.
  static constexpr u32 kLongProbe = 128;
  // The most slots kept for the next object.
  static constexpr u32 kKeptSlots = 1024;
  static constexpr u32 kKnown = 0x80000000u;

  Slot* slots = nullptr;
  u32 mask = 0;  // capacity - 1
  u64 seed = kFirstSeed;
  std::vector<const char*> names;
  // Slots visited and names compared, for the tests of hostile texts.
  u64* probes = nullptr;

  ~obj_name_index_t() { std::free(slots); }

  // Empty for the next object. A small table's room is kept; a large one goes (clearing it
  // would cost as much as making it, and the next objects are seldom as wide).
  void clear() {
    if (slots != nullptr && mask + 1 > kKeptSlots) {
      std::free(slots);
      slots = nullptr;
      mask = 0;
      std::vector<const char*>().swap(names);
    } else if (slots != nullptr) {
      std::memset(slots, 0, (static_cast<size_t>(mask) + 1) * sizeof(Slot));
    }
    names.clear();
    seed = kFirstSeed;
  }
  // The index of an object from its first members' names.
  void start(const obj_entry_t::seen_name* seen, size_t count) {
    size_t capacity = 128;
    while (capacity < 4 * count) capacity *= 2;
    if (slots == nullptr || capacity > static_cast<size_t>(mask) + 1) resize(capacity);
    for (size_t i = 0; i < count; ++i) add_new(seen[i].name, std::strlen(seen[i].name));
  }
  // True when the `len` bytes at `name` are a name present; else `*where` is the empty slot
  // for it and `*hash` its hash, for `fill` once the member is made.
  // `*hash` may come in as `hash_of` the name (from `expect`), else it is 0.
  bool present(const char* name, size_t len, Slot** where, u32* hash) {
    for (;;) {
      if (*hash == 0) *hash = hash_of(name, len);
      u32 i = *hash & mask;
      for (u32 step = 0; step < kLongProbe; ++step, i = (i + 1) & mask) {
        ++*probes;
        Slot* s = &slots[i];
        if (s->pos == 0) {
          *where = s;
          return false;
        }
        if (s->hash == *hash) {
          ++*probes;
          if (same_name(names[s->pos - 1], name, len)) return true;
        }
      }
      reseed();
      *hash = 0;
    }
  }
  // The name's hash under the current seed, its top bit set: never 0, which says "not yet
  // known" (the slot is taken from the low bits).
  u32 hash_of(const char* name, size_t len) const { return name_hash(name, len, seed) | kKnown; }
  // The hash of a name whose value is still to be read, its slot's line asked for meanwhile.
  u32 expect(const char* name, size_t len) const {
    const u32 hash = hash_of(name, len);
    __builtin_prefetch(&slots[hash & mask]);
    return hash;
  }
  // Fills the empty slot `s` that `present` gave with the next name.
  void fill(Slot* s, u32 hash, const char* stored) {
    names.push_back(stored);
    s->hash = hash;
    s->pos = static_cast<u32>(names.size());
    // Kept at most half full: the next probe finds its slot in a short run. Growing four
    // times over, a wide object places its slots again a few times only.
    if (2 * names.size() > static_cast<size_t>(mask) + 1) resize(4 * (static_cast<size_t>(mask) + 1));
  }

 private:
  void add_new(const char* name, size_t len) {
    Slot* s = nullptr;
    u32 hash = 0;
    if (!present(name, len, &s, &hash)) fill(s, hash, name);
  }
  // Slots for `capacity` names' places, the present ones placed by their hashes.
  void resize(size_t capacity) {
    Slot* grown = static_cast<Slot*>(std::calloc(capacity, sizeof(Slot)));
    // Exhausted memory stops the process, as the typed allocator does.
    HXC_ASSERT(grown != NULL);
    const u32 new_mask = static_cast<u32>(capacity - 1);
    if (slots != nullptr) {
      for (u32 i = 0; i <= mask; ++i) {
        const Slot s = slots[i];
        if (s.pos == 0) continue;
        u32 j = s.hash & new_mask;
        while (grown[j].pos != 0) j = (j + 1) & new_mask;
        grown[j] = s;
      }
    }
    std::free(slots);
    slots = grown;
    mask = new_mask;
    names.reserve(capacity / 2);
  }
  // Every name hashed again under a seed of its own.
  void reseed() {
    seed = fresh_seed(this);
    std::memset(slots, 0, (static_cast<size_t>(mask) + 1) * sizeof(Slot));
    for (u32 pos = 1; pos <= names.size(); ++pos) {
      const char* name = names[pos - 1];
      const u32 hash = hash_of(name, std::strlen(name));
      u32 j = hash & mask;
      while (slots[j].pos != 0) {
        ++*probes;
        j = (j + 1) & mask;
      }
      slots[j] = {hash, pos};
    }
  }
};

u32 JSONDataExtractor::name_slot_hash(const char* name, size_t len) {
  return name_hash(name, len, kFirstSeed) | obj_name_index_t::kKnown;
}

JSONDataExtractor::JSONDataExtractor()
    : obj_list(nullptr),
      current_object(nullptr),
      current_objentry(nullptr),
      attribute_name(nullptr),
      current_array(nullptr),
      ref(false),
      complete(false) {
  // The parser opens at most this many containers at once: the stack never grows past it,
  // nor do the entries kept for reuse.
  obj_stack.reserve(ParserContextStack::kMaxDepth);
  spare_entries.reserve(ParserContextStack::kMaxDepth);
}

JSONDataExtractor::~JSONDataExtractor() {
  release_work();
  if (!ref) delete obj_list;
  for (obj_entry_t* e : spare_entries) {
    delete e->names;
    delete e;
  }
}

VList* JSONDataExtractor::extract_data() {
  if (obj_list == nullptr || !complete) return nullptr;
  ref = true;
  // The tree is the caller's now: its chunks go with its last elements.
  drop_pools();
  return obj_list;
}

void JSONDataExtractor::reset() {
  release_work();
  if (!ref) delete obj_list;
  obj_list = nullptr;
  ref = false;
  complete = false;
  drop_pools();
}

void JSONDataExtractor::drop_pools() { pool.drop(); }

void JSONDataExtractor::expect_document(const char* text) {
  // A tree takes about four times its text; the look is bounded by the largest chunk, so
  // that a text of many top-level values is not measured again for each.
  pool.expect(4 * strnlen(text, ElemPool::kMaxChunk / 4));
}

void JSONDataExtractor::release_work() {
  // Open containers are not yet in their parents, so each is released on its own; an open
  // top-level array is the result and goes with it.
  while (!obj_stack.empty()) {
    open_entry e = obj_stack.back();
    obj_stack.pop_back();
    if (e.objentry != nullptr) {
      delete e.objentry->object;
      release_entry(e.objentry);
    } else if (e.array != obj_list) {
      delete e.array;
    }
  }
  current_objentry = nullptr;
  current_array = nullptr;
}

void JSONDataExtractor::refresh_current() {
  current_objentry = nullptr;
  current_array = nullptr;
  for (auto it = obj_stack.rbegin(); it != obj_stack.rend(); ++it) {
    if (it->objentry != nullptr) {
      if (current_objentry == nullptr) current_objentry = it->objentry;
    } else if (current_array == nullptr) {
      current_array = it->array;
    }
    if (current_objentry != nullptr && current_array != nullptr) break;
  }
}

void JSONDataExtractor::release(const pending_value& value) {
  switch (value.kind) {
    case pending_value::VLIST: delete static_cast<VList*>(value.payload); break;
    case pending_value::NVLIST: delete static_cast<NVList*>(value.payload); break;
    default: break;
  }
}

void JSONDataExtractor::place(const pending_value& value) {
  if (obj_stack.empty()) {
    release(value);
    return;
  }
  const open_entry& inner = obj_stack.back();
  if (inner.objentry == nullptr) {
    VList* list = inner.array;
    switch (value.kind) {
      case pending_value::S8: list->append_pooled(&pool)->set(static_cast<s8>(value.number)); break;
      case pending_value::S32: list->append_pooled(&pool)->set(value.number); break;
      case pending_value::STR:
        list->append_copy(static_cast<const char*>(value.payload), value.length, &pool);
        break;
      case pending_value::VLIST: list->append_pooled(&pool)->set(static_cast<VList*>(value.payload), 0); break;
      case pending_value::NVLIST: list->append_pooled(&pool)->set(static_cast<NVList*>(value.payload), 0); break;
    }
    return;
  }
  obj_entry_t* entry = inner.objentry;
  if (!entry->has_name) {
    release(value);
    return;
  }
  // A repeated name keeps its first value, and the new value is released.
  if (add_member(entry, value, &pool) != 1) release(value);
  entry->has_name = false;
}

void JSONDataExtractor::release_entry(obj_entry_t* entry) {
  if (entry->names != nullptr) entry->names->clear();
  entry->object = nullptr;
  entry->has_name = false;
  entry->indexed = false;
  entry->seen_count = 0;
  spare_entries.push_back(entry);
}

obj_entry_t* JSONDataExtractor::new_entry(NVList* object) {
  if (spare_entries.empty()) {
    obj_entry_t* entry = new obj_entry_t;
    entry->object = object;
    entry->name = nullptr;
    entry->name_len = 0;
    entry->name_hash = 0;
    entry->has_name = false;
    entry->indexed = false;
    entry->names = nullptr;
    entry->seen_count = 0;
    return entry;
  }
  obj_entry_t* entry = spare_entries.back();
  spare_entries.pop_back();
  entry->object = object;
  return entry;
}

s32 JSONDataExtractor::add_member(obj_entry_t* entry, const pending_value& value, ElemPool* pool) {
  NVList* object = entry->object;
  const char* name = entry->name;
  const size_t length = entry->name_len;
  obj_name_index_t::Slot* slot = nullptr;
  u32 hash = entry->name_hash;
  u32 digest = 0;
  if (!entry->indexed && entry->seen_count == obj_entry_t::kIndexFrom) {
    if (entry->names == nullptr) entry->names = new obj_name_index_t;
    entry->names->probes = &name_probes;
    entry->names->start(entry->seen, entry->seen_count);
    entry->indexed = true;
  }
  if (entry->indexed) {
    // One hash and one probe answer the check and place the name.
    if (entry->names->present(name, length, &slot, &hash)) return 2;
  } else {
    // A small object answers the check from the digests of its names, as its list's own
    // look-up would (the first equal name without case).
    digest = name_digest(name, length);
    for (size_t i = 0; i < entry->seen_count; ++i)
      if (entry->seen[i].digest == digest && same_name(entry->seen[i].name, name, length)) return 2;
  }
  // One block for the member: its name, and a text value, are kept in the element's own block.
  NVElem* added = nullptr;
  const s32 rc = value.kind == pending_value::STR
                     ? object->append_copy(name, length, static_cast<const char*>(value.payload), value.length,
                                           &added, false, pool)
                     : object->append_copy(name, length, &added, false, pool);
  if (rc != 1) return rc;
  switch (value.kind) {
    case pending_value::S8: added->set(static_cast<s8>(value.number)); break;
    case pending_value::S32: added->set(value.number); break;
    case pending_value::STR: break;
    case pending_value::VLIST: added->set(static_cast<VList*>(value.payload), 0); break;
    case pending_value::NVLIST: added->set(static_cast<NVList*>(value.payload), 0); break;
  }
  // The check keeps the element's own copy of the name.
  if (slot != nullptr) {
    entry->names->fill(slot, hash, added->name());
  } else {
    entry->seen[entry->seen_count++] = {digest, added->name()};
  }
  return rc;
}

void JSONDataExtractor::object_start(const char* input, token_string_t* token) {
  if (obj_stack.empty()) expect_document(input + token->start);
  obj_entry_t* entry = new_entry(NVList::make(&pool));
  obj_stack.push_back({entry, nullptr});
  current_objentry = entry;
}

void JSONDataExtractor::object_end(const char*, token_string_t*, bool) {
  if (obj_stack.empty() || obj_stack.back().objentry == nullptr) return;
  obj_entry_t* entry = obj_stack.back().objentry;
  obj_stack.pop_back();
  NVList* object = entry->object;
  release_entry(entry);
  refresh_current();
  if (obj_stack.empty()) {
    if (obj_list == nullptr || ref) {
      obj_list = new VList();
      ref = false;
    }
    obj_list->append(object, 0);
    complete = true;
    return;
  }
  place({pending_value::NVLIST, 0, object, 0});
}

void JSONDataExtractor::attribute_separator(const char*, token_string_t*) {
  if (current_objentry != nullptr) current_objentry->has_name = false;
}

void JSONDataExtractor::array_start(const char* input, token_string_t* token) {
  if (obj_stack.empty()) expect_document(input + token->start);
  // The top-level list is the result, a block of its own as before.
  VList* list = obj_stack.empty() ? new VList() : VList::make(&pool);
  if (obj_stack.empty()) {
    if (!ref) delete obj_list;
    obj_list = list;
    ref = false;
    complete = false;
  }
  obj_stack.push_back({nullptr, list});
  current_array = list;
}

void JSONDataExtractor::array_end(const char*, token_string_t*) {
  if (obj_stack.empty() || obj_stack.back().objentry != nullptr) return;
  VList* list = obj_stack.back().array;
  obj_stack.pop_back();
  refresh_current();
  if (obj_stack.empty()) {
    if (list == obj_list) complete = true;
    return;
  }
  place({pending_value::VLIST, 0, list, 0});
}

void JSONDataExtractor::array_elem_separator(const char*, token_string_t*) {}

void JSONDataExtractor::new_attribute(const char* input, token_string_t* token) {
  if (obj_stack.empty() || obj_stack.back().objentry == nullptr) return;
  obj_entry_t* entry = obj_stack.back().objentry;
  const char* text = nullptr;
  size_t length = 0;
  char* decoded = nullptr;
  string_contents(input, token, &text, &length, &decoded);
  // The name is read where it lies in the text, which outlives the parse; only a decoded
  // one is kept in the entry.
  if (decoded != nullptr) {
    entry->attr_name.assign(text, length);
    delete[] decoded;
    text = entry->attr_name.data();
  }
  entry->name = text;
  entry->name_len = length;
  entry->has_name = true;
  // A wide object's slot for the name is fetched while its value is read.
  entry->name_hash = entry->indexed ? entry->names->expect(text, length) : 0;
}

void JSONDataExtractor::new_value(const char* input, token_string_t* token) {
  switch (token->type) {
    case ts_integer:
      place({pending_value::S32, integer_value(input, token), nullptr, 0});
      break;
    case ts_string: {
      const char* text = nullptr;
      size_t length = 0;
      char* decoded = nullptr;
      string_contents(input, token, &text, &length, &decoded);
      place({pending_value::STR, 0, const_cast<char*>(text), length});
      delete[] decoded;
      break;
    }
    case ts_keyword:
      if (input[token->start] == 'n') {
        place({pending_value::STR, 0, const_cast<char*>(""), 0});
      } else {
        place({pending_value::S8, input[token->start] == 't' ? 1 : 0, nullptr, 0});
      }
      break;
    default:
      // A number with a fraction or exponent: the model holds none; its member is dropped.
      break;
  }
}
