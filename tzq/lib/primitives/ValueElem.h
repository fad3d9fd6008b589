// The tagged value of the business-services side: a one-letter type code and its payload.
//
// Ownership: a value with `ref()` 0 owns its pointer payload and frees it when it is replaced
// by any `set`, made null or destroyed; with `ref()` 1 the payload is borrowed and the lender
// keeps it alive. Owned texts and raw blocks are char arrays of the global allocation (freed
// with delete[]); lists, tables and objects are freed by their destructors. Payloads are
// stored as handed in, never copied; only `set(const ValueElem*)` makes a deep copy. A payload
// changes holder by flipping flags: store it borrowed in the new holder, then `set_ref(0)`
// there and `set_ref(1)` in the old one. A text kept in the block of the list element that
// embeds the value (`str_inline()`, made by the lists' `append_copy`) is owned but is no array
// of its own: it never changes holder, and `take_str` hands a new holder a copy of it instead.
// Values have no lock; a value and its container are used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/Memory.h"

class VList;
class NVList;
class ValueArray;
class HashTable;
class MsgStruct;
class BusinessObject;

// Type codes. Codes marked "-" are element types of message structures that share this
// numbering; a value never holds them.
constexpr s8 VTYPE_NULL = 0;
constexpr s8 VTYPE_S8 = 'A';
constexpr s8 VTYPE_S16 = 'B';
constexpr s8 VTYPE_S32 = 'C';
constexpr s8 VTYPE_BOOL = 'D';     // -
constexpr s8 VTYPE_STATE = 'E';    // -
constexpr s8 VTYPE_STR = 'F';
constexpr s8 VTYPE_PTR = 'G';      // untyped; when owned, a char array of size() bytes
constexpr s8 VTYPE_EOM = 'H';      // -
constexpr s8 VTYPE_VLIST = 'I';
constexpr s8 VTYPE_NVLIST = 'J';
constexpr s8 VTYPE_ARRAY = 'K';
constexpr s8 VTYPE_HASH = 'L';
constexpr s8 VTYPE_BLOB = 'M';     // -
constexpr s8 VTYPE_BAR = 'N';      // -
constexpr s8 VTYPE_BAR_ACK = 'O';  // -
constexpr s8 VTYPE_VEC = 'P';      // -
constexpr s8 VTYPE_SCAL = 'Q';     // -
constexpr s8 VTYPE_HDR = 'R';      // -
constexpr s8 VTYPE_MSG = 'S';
constexpr s8 VTYPE_OBJECT = 'T';

// A host-generic value is the same on every node; a host-specific one is an NVList keyed by
// node name.
enum ValueElemScope { host_specific = 0, host_generic = 1 };

class ValueElem {
 public:
  TZQ_MEM_OPERATORS(MEM_VALUEELEM)

  ValueElem();
  explicit ValueElem(s8 value);
  explicit ValueElem(s16 value);
  explicit ValueElem(s32 value);
  ValueElem(char* cp, s8 ref);
  ValueElem(void* vp, s8 ref);
  ValueElem(VList* vlistp, s8 ref);
  ValueElem(NVList* nvlistp, s8 ref);
  ValueElem(ValueArray* arrayp, s8 ref);
  ValueElem(HashTable* hashp, s8 ref);
  ValueElem(MsgStruct* msgp, s8 ref);
  ValueElem(BusinessObject* objp, s8 ref);
  // Frees an owned payload.
  ~ValueElem();

  // Copying would make two owners of one payload; deep copies go through set(const ValueElem*).
  ValueElem(const ValueElem&) = delete;
  ValueElem& operator=(const ValueElem&) = delete;

  // Each `set` first frees the old payload by the ownership rules. The null and integer forms
  // keep `ref()` as it was; the pointer forms take it from the argument.
  void set();
  void set(s8 value);
  void set(s16 value);
  void set(s32 value);
  void set(char* cp, s8 ref);
  void set(void* vp, s8 ref);
  void set(VList* vlistp, s8 ref);
  void set(NVList* nvlistp, s8 ref);
  void set(ValueArray* arrayp, s8 ref);
  void set(HashTable* hashp, s8 ref);
  void set(MsgStruct* msgp, s8 ref);
  void set(BusinessObject* objp, s8 ref);
  // An owned text (vtype STR, ref 0) as a new[] array for a new holder that frees it: a text
  // of its own array moves (this value borrows it from then on), a text kept in the element's
  // block is copied (this value keeps it).
  char* take_str();

  // Deep copy: texts, raw blocks, lists and message structures are copied and owned; hash
  // tables, value arrays and business objects come out null. The marks are taken over.
  void set(const ValueElem* valuep);

  // Payload getters: no code check, callers test vtype() first.
  s8 gets8() const { return _value._s8; }
  s16 gets16() const { return _value._s16; }
  s32 gets32() const { return _value._s32; }
  char* getstr() const { return _value._cp; }
  void* getptr() const { return _value._vp; }
  VList* getvlist() const { return _value._vlist; }
  NVList* getnvlist() const { return _value._nvlist; }
  ValueArray* getarray() const { return _value._array; }
  HashTable* gethash() const { return _value._hash; }
  MsgStruct* getmsg() const { return _value._msg; }
  BusinessObject* getobject() const { return _value._obj; }

  s8 vtype() const { return _vtype; }
  s8 auxtype() const { return _auxtype; }
  s8 atype() const { return _atype; }
  s16 otype() const { return _otype; }
  ValueElemScope vscope() const { return static_cast<ValueElemScope>(_vscope); }
  s8 ref() const { return _ref; }
  // 1 when the text lies in the block of the element embedding this value (freed with it).
  s8 str_inline() const { return _str_inline; }
  s32 size() const { return _size; }
  s32 bal() const { return _bal; }

  void set_auxtype(s8 auxtype) { _auxtype = auxtype; }
  void set_atype(s8 atype) { _atype = atype; }
  void set_otype(s16 bits) { _otype = static_cast<s16>(_otype | bits); }  // adds bits
  void clear_otype() { _otype = 0; }
  void set_ref(s8 ref) { _ref = ref; }
  void set_vscope(ValueElemScope vscope) { _vscope = static_cast<s8>(vscope); }
  void set_size(s32 size) { _size = size; }
  void set_bal(s32 bal) { _bal = bal; }

  // 1 when equal. Texts compare with case only when `sensitive`; lists element by element
  // without case; named-value lists, arrays, tables and messages never compare equal.
  // Comparing business objects (or any code a value does not hold) stops the process.
  s32 compare(const ValueElem* valuep, bool sensitive) const;

  // One line (or the list's own dump) on standard output.
  void print() const;

 private:
  union Payload {
    s8 _s8;
    s16 _s16;
    s32 _s32;
    char* _cp;
    void* _vp;
    VList* _vlist;
    NVList* _nvlist;
    ValueArray* _array;
    HashTable* _hash;
    MsgStruct* _msg;
    BusinessObject* _obj;
  };

  // Frees an owned payload and leaves the value null.
  void _delete_val();
  // Frees an owned payload only.
  void _free_payload();
  // Stores a pointer payload; the same pointer stored again only changes the flag, so
  // re-setting a value to its own payload never frees it.
  void _assign_ptr(s8 vtype, void* p, s8 ref);
  void _assign_int(s8 vtype, Payload payload);
  // Stores the owned text `cp`, which lies in the block of the element embedding this value.
  friend class NVElem;
  friend class VElem;
  friend class VList;
  void _set_inline_str(char* cp);

  // Kept to 24 bytes: a JSON document's tree holds one per member.
  s8 _vtype = VTYPE_NULL;
  s8 _auxtype = 0;
  s8 _atype = 0;
  s8 _ref = 0;
  s16 _otype = 0;
  s8 _vscope = host_generic;
  s8 _str_inline = 0;
  s32 _size = 0;
  s32 _bal = 0;
  Payload _value{};
};

// Forwarders that repeat a value's accessors, getters and setters on an element embedding
// it as `member` (list elements expose their value this way).
#define TZQ_VALUE_FORWARDERS(member)                                             \
  ValueElem* value() { return &member; }                                        \
  const ValueElem* value() const { return &member; }                            \
  s8 vtype() const { return member.vtype(); }                                   \
  ValueElemScope vscope() const { return member.vscope(); }                     \
  s8 ref() const { return member.ref(); }                                       \
  s8 str_inline() const { return member.str_inline(); }                         \
  s32 size() const { return member.size(); }                                    \
  s32 bal() const { return member.bal(); }                                      \
  void set_vscope(ValueElemScope vscope) { member.set_vscope(vscope); }         \
  void set_ref(s8 ref) { member.set_ref(ref); }                                 \
  void set_size(s32 size) { member.set_size(size); }                            \
  void set_bal(s32 bal) { member.set_bal(bal); }                                \
  s8 gets8() const { return member.gets8(); }                                   \
  s16 gets16() const { return member.gets16(); }                                \
  s32 gets32() const { return member.gets32(); }                                \
  char* getstr() const { return member.getstr(); }                              \
  void* getptr() const { return member.getptr(); }                              \
  VList* getvlist() const { return member.getvlist(); }                         \
  NVList* getnvlist() const { return member.getnvlist(); }                      \
  ValueArray* getarray() const { return member.getarray(); }                    \
  HashTable* gethash() const { return member.gethash(); }                       \
  MsgStruct* getmsg() const { return member.getmsg(); }                         \
  BusinessObject* getobject() const { return member.getobject(); }              \
  void set() { member.set(); }                                                  \
  void set(s8 v) { member.set(v); }                                             \
  void set(s16 v) { member.set(v); }                                            \
  void set(s32 v) { member.set(v); }                                            \
  void set(char* p, s8 ref) { member.set(p, ref); }                             \
  void set(void* p, s8 ref) { member.set(p, ref); }                             \
  void set(VList* p, s8 ref) { member.set(p, ref); }                            \
  void set(NVList* p, s8 ref) { member.set(p, ref); }                           \
  void set(ValueArray* p, s8 ref) { member.set(p, ref); }                       \
  void set(HashTable* p, s8 ref) { member.set(p, ref); }                        \
  void set(MsgStruct* p, s8 ref) { member.set(p, ref); }                        \
  void set(BusinessObject* p, s8 ref) { member.set(p, ref); }                   \
  void set(const ValueElem* valuep) { member.set(valuep); }

// The room of the list elements and lists of one document (with the names and texts kept in
// its elements), carved out of large chunks so that the tree of a parsed document costs few
// allocations. Each chunk is one ordinary block of the typed allocator (guarded and checked
// as any other) under the pool's type; it counts the pieces carved from it that still live
// and goes back to the allocator when the last of them is freed and the pool has moved on
// from it. A piece remembers where in its chunk it lies (`at`, in 8-byte units from the
// chunk's start; 0 for an element of its own block), so that freeing it, which may happen at
// any time, in any order and in any thread, after the pool and the document are gone, finds
// its chunk. A long-lived piece keeps its whole chunk (at most `kMaxChunk` bytes) alive.
// The pool itself is used by one thread at a time; the chunks' counts are atomic.
class ElemPool {
 public:
  // Chunks grow from the first size to the largest as a document grows, so that a small
  // record takes one small chunk. Offsets stay below `kGone`; the largest chunk holds the
  // largest piece.
  static constexpr size_t kFirstChunk = 1024;
  static constexpr size_t kMaxChunk = 64 * 1024;
  // Larger elements (a long text) are given blocks of their own.
  static constexpr size_t kMaxCarve = 4096;
  // Written over a freed element's place by its delete: a second free of it stops the
  // process while its chunk lives.
  static constexpr u16 kGone = 0xFFFF;

  explicit ElemPool(s32 type) : _type(type) {}
  ~ElemPool() { drop(); }
  ElemPool(const ElemPool&) = delete;
  ElemPool& operator=(const ElemPool&) = delete;

  // Room for `bytes` bytes, 8-byte aligned, with `*at` its place in its chunk; null when the
  // room is larger than `kMaxCarve`.
  void* carve(size_t bytes, u16* at) {
    bytes = (bytes + 7) & ~static_cast<size_t>(7);
    if (bytes > static_cast<size_t>(_end - _next)) {
      if (bytes > kMaxCarve) return nullptr;
      next_chunk(bytes);
    }
    void* p = _next;
    *at = static_cast<u16>((_next - reinterpret_cast<char*>(_chunk)) >> 3);
    _next += bytes;
    ++_carved;
    return p;
  }
  // The next chunk is made for about `bytes` (within the first and the largest size): a
  // reader that knows its document's size asks for one chunk that holds it.
  void expect(size_t bytes) {
    size_t size = kFirstChunk;
    while (size < bytes && size < kMaxChunk) size *= 2;
    _chunk_size = size;
  }
  // As `expect`, for a caller that knows every piece it will carve (`bytes` in all, each
  // rounded up to 8): the next chunk holds just them, so that no room beyond them is filled
  // and given back. Chunks after it grow as they would after the one `expect` chooses.
  void expect_exactly(size_t bytes) {
    expect(bytes);
    _exact = bytes;
  }
  // Lets go of the current chunk (at the end of a document): the next element starts a new
  // one of the first size, and the chunk goes once its elements are freed.
  void drop() {
    let_go();
    _chunk_size = kFirstChunk;
    _exact = 0;
  }
  // The element at `p`, carved at `at` and destroyed, gives its room back.
  static void release(void* p, u16 at);
  // What an element's or a list's delete does: destroys `p`, then gives its room back — a
  // block of its own to the allocator under `type`, a carved piece to its chunk, its place
  // (`*at_field`, read before the destructor runs) marked gone against a second free.
  template <class T>
  static void destroy(T* p, u16* at_field, s32 type) {
    const u16 at = *at_field;
    check_not_gone(at);
    p->~T();
    if (at == 0) {
      tzq_mem.release(p, type);
      return;
    }
    *at_field = kGone;
    release(p, at);
  }

 private:
  struct Chunk {
    // Live elements plus `kHeld` while the pool carves from the chunk.
    std::atomic<s32> live;
    s32 type;
  };
  // Larger than the elements a chunk can hold: the pool's hold is taken once, as this bias,
  // and given back less the elements it carved, so that carving costs no atomic operation.
  static constexpr s32 kHeld = 1 << 30;
  // A new chunk with room for at least `bytes`.
  void next_chunk(size_t bytes);
  void let_go();
  // Stops the process for an element freed before.
  static void check_not_gone(u16 at);

  s32 _type;
  Chunk* _chunk = nullptr;
  char* _next = nullptr;
  char* _end = nullptr;
  s32 _carved = 0;
  size_t _chunk_size = kFirstChunk;
  // The room `expect_exactly` asked for the next chunk, 0 for none.
  size_t _exact = 0;
};
