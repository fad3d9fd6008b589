/*
 * Stores, replaces, copies, compares and prints tagged values, and carves list elements out of
 * shared chunks. Every setter ends in a store step that first gets rid of the old payload, and the
 * type code together with the `ref` and inline marks decides whether and how that payload is
 * freed. The deep copy builds its result completely before it touches the old payload. The pool
 * keeps one count per chunk, biased while the pool still carves from it, so that either the pool
 * or the last freed element returns the chunk to the allocator.
 */
#include "lib/primitives/ValueElem.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/common/BusinessObject.h"
#include "lib/platform/HXCAssert.h"
#include "lib/primitives/BigEndian.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"
#include "lib/primitives/ValueArray.h"

namespace {

// Tells whether the union holds a pointer. Without this test the bits of a stored integer could be
// taken for an address when payloads are compared in `_assign_ptr`.
bool is_pointer_kind(s8 vtype) {
  switch (vtype) {
    case VTYPE_STR:
    case VTYPE_PTR:
    case VTYPE_VLIST:
    case VTYPE_NVLIST:
    case VTYPE_ARRAY:
    case VTYPE_HASH:
    case VTYPE_MSG:
    case VTYPE_OBJECT:
      return true;
    default:
      return false;
  }
}

// The big-endian word at `offset` of a message header.
u32 header_word(const void* hdr, size_t offset) {
  return BigEndian::get_u32(static_cast<const char*>(hdr) + offset);
}

}  // namespace

ValueElem::ValueElem() = default;

ValueElem::ValueElem(s8 value) : _vtype(VTYPE_S8) { _value._s8 = value; }

ValueElem::ValueElem(s16 value) : _vtype(VTYPE_S16) { _value._s16 = value; }

ValueElem::ValueElem(s32 value) : _vtype(VTYPE_S32) { _value._s32 = value; }

ValueElem::ValueElem(char* cp, s8 ref) : _vtype(VTYPE_STR), _ref(ref) { _value._cp = cp; }

ValueElem::ValueElem(void* vp, s8 ref) : _vtype(VTYPE_PTR), _ref(ref) { _value._vp = vp; }

ValueElem::ValueElem(VList* vlistp, s8 ref) : _vtype(VTYPE_VLIST), _ref(ref) {
  _value._vlist = vlistp;
}

ValueElem::ValueElem(NVList* nvlistp, s8 ref) : _vtype(VTYPE_NVLIST), _ref(ref) {
  _value._nvlist = nvlistp;
}

ValueElem::ValueElem(ValueArray* arrayp, s8 ref) : _vtype(VTYPE_ARRAY), _ref(ref) {
  _value._array = arrayp;
}

ValueElem::ValueElem(HashTable* hashp, s8 ref) : _vtype(VTYPE_HASH), _ref(ref) {
  _value._hash = hashp;
}

ValueElem::ValueElem(MsgStruct* msgp, s8 ref) : _vtype(VTYPE_MSG), _ref(ref) {
  _value._msg = msgp;
}

ValueElem::ValueElem(BusinessObject* objp, s8 ref) : _vtype(VTYPE_OBJECT), _ref(ref) {
  _value._obj = objp;
}

// The fields are not cleared: nothing reads them again (a tree's destruction passes here
// once per element).
ValueElem::~ValueElem() { _free_payload(); }

// The payload must go first, since freeing it reads the type code and the inline mark that are
// reset here. `_ref`, the aux, a and o types and the scope are left alone, which is why a value
// that borrowed a text still has `ref()` 1 after it is set to null or to an integer.
void ValueElem::_delete_val() {
  _free_payload();
  _vtype = VTYPE_NULL;
  _str_inline = 0;
  _value = Payload{};
  _size = 0;
  _bal = 0;
}

void ValueElem::_free_payload() {
  // A payload in the element's own block goes with the element.
  if (_ref == 0 && !_str_inline) {
    switch (_vtype) {
      case VTYPE_STR:
        delete[] _value._cp;
        break;
      case VTYPE_PTR:
        // Raw blocks are allocated as char arrays and a void pointer cannot be deleted, so the
        // cast restores the type.
        delete[] static_cast<char*>(_value._vp);
        break;
      case VTYPE_VLIST:
        delete _value._vlist;
        break;
      case VTYPE_NVLIST:
        delete _value._nvlist;
        break;
      case VTYPE_ARRAY:
        delete _value._array;
        break;
      case VTYPE_HASH:
        delete _value._hash;
        break;
      case VTYPE_MSG:
        delete _value._msg;
        break;
      case VTYPE_OBJECT:
        delete _value._obj;
        break;
      // Null and integer values have nothing to free, whatever `_ref` says.
      default:
        break;
    }
  }
}

// Common end of the pointer setters. In the replacing case `p` must not lie inside the old
// payload, which is gone before `p` is stored. Size and balance end as 0 on both paths, so a
// caller sets the size of a raw block after this call, not before.
void ValueElem::_assign_ptr(s8 vtype, void* p, s8 ref) {
  // A null `p` does not count as the same payload and takes the ordinary path. `_str_inline` stays
  // as it is for the same pointer, so a text in the element's own block is still not passed to
  // delete[].
  const bool same_payload = p != nullptr && is_pointer_kind(_vtype) && _value._vp == p;
  if (same_payload) {
    _vtype = VTYPE_NULL;  // already held (in the element's block, perhaps): nothing to free
    _size = 0;
    _bal = 0;
  } else {
    _delete_val();
  }
  _vtype = vtype;
  _value._vp = p;
  _ref = ref;
}

// The inline mark is set after `_delete_val`, which clears it. With `_ref` 0 the text counts as
// owned, yet `_free_payload` skips it because of the mark.
void ValueElem::_set_inline_str(char* cp) {
  _delete_val();
  _vtype = VTYPE_STR;
  _value._cp = cp;
  _ref = 0;
  _str_inline = 1;
}

char* ValueElem::take_str() {
  HXC_ASSERT(_vtype == VTYPE_STR && _ref == 0);
  if (_value._cp == nullptr) return nullptr;
  if (_str_inline) return text_dup(_value._cp);
  // The value goes on pointing at the text as a borrower, so it may be read here only as long as
  // the new holder keeps it.
  _ref = 1;
  return _value._cp;
}

void ValueElem::_assign_int(s8 vtype, Payload payload) {
  _delete_val();
  _vtype = vtype;
  _value = payload;
}

void ValueElem::set() { _delete_val(); }

void ValueElem::set(s8 value) {
  Payload p{};
  p._s8 = value;
  _assign_int(VTYPE_S8, p);
}

void ValueElem::set(s16 value) {
  Payload p{};
  p._s16 = value;
  _assign_int(VTYPE_S16, p);
}

void ValueElem::set(s32 value) {
  Payload p{};
  p._s32 = value;
  _assign_int(VTYPE_S32, p);
}

// The static type of the pointer picks the type code: a char pointer is stored as a text, so a raw
// block has to be cast to void* by the caller.
void ValueElem::set(char* cp, s8 ref) { _assign_ptr(VTYPE_STR, cp, ref); }
void ValueElem::set(void* vp, s8 ref) { _assign_ptr(VTYPE_PTR, vp, ref); }
void ValueElem::set(VList* vlistp, s8 ref) { _assign_ptr(VTYPE_VLIST, vlistp, ref); }
void ValueElem::set(NVList* nvlistp, s8 ref) { _assign_ptr(VTYPE_NVLIST, nvlistp, ref); }
void ValueElem::set(ValueArray* arrayp, s8 ref) { _assign_ptr(VTYPE_ARRAY, arrayp, ref); }
void ValueElem::set(HashTable* hashp, s8 ref) { _assign_ptr(VTYPE_HASH, hashp, ref); }
void ValueElem::set(MsgStruct* msgp, s8 ref) { _assign_ptr(VTYPE_MSG, msgp, ref); }
void ValueElem::set(BusinessObject* objp, s8 ref) { _assign_ptr(VTYPE_OBJECT, objp, ref); }

void ValueElem::set(const ValueElem* valuep) {
  if (valuep == nullptr) {
    _delete_val();
    return;
  }
  // The copy is made before the old payload goes: the source may be this very value or live
  // inside its payload.
  s8 vtype = valuep->_vtype;
  // Stays null for a source with a null pointer, and the type code is still copied: a null text
  // gives a value of code VTYPE_STR without a text.
  Payload copy{};
  s32 size = 0;
  switch (vtype) {
    case VTYPE_NULL:
      break;
    case VTYPE_S8:
    case VTYPE_S16:
    case VTYPE_S32:
      copy = valuep->_value;
      break;
    case VTYPE_STR:
      if (valuep->_value._cp != nullptr) copy._cp = text_dup(valuep->_value._cp);
      break;
    case VTYPE_PTR:
      if (valuep->_value._vp != nullptr) {
        // A negative size counts as 0. A non-null block of size 0 still gives an owned, non-null
        // array of no bytes, so the copy stays distinct from a null pointer.
        size = valuep->_size > 0 ? valuep->_size : 0;
        char* block = new char[size];
        if (size > 0) memcpy(block, valuep->_value._vp, static_cast<size_t>(size));
        copy._vp = block;
      }
      break;
    case VTYPE_VLIST:
      if (valuep->_value._vlist != nullptr) copy._vlist = valuep->_value._vlist->deep_dup();
      break;
    case VTYPE_NVLIST:
      if (valuep->_value._nvlist != nullptr) copy._nvlist = valuep->_value._nvlist->deep_dup();
      break;
    case VTYPE_MSG:
      if (valuep->_value._msg != nullptr) copy._msg = valuep->_value._msg->deep_dup();
      break;
    default:
      vtype = VTYPE_NULL;  // tables, arrays and objects are not copied
      break;
  }
  // Read before `_delete_val`, because the source may be destroyed along with the old payload.
  const s8 auxtype = valuep->_auxtype;
  const s8 atype = valuep->_atype;
  const s16 otype = valuep->_otype;

  _delete_val();
  _vtype = vtype;
  _value = copy;
  _size = size;
  // The copy is owned even if this value borrowed its last payload. When the result is null or an
  // integer the flag keeps its former state, as with the other setters.
  if (is_pointer_kind(vtype)) _ref = 0;
  _auxtype = auxtype;
  _atype = atype;
  // The bits are added, not replaced: 0x01 here and 0x10 in the source give 0x11.
  _otype = static_cast<s16>(_otype | otype);
}

// Values of different codes are unequal even when their numbers agree, so an S16 of 1 does not
// equal an S32 of 1. After the first test both payloads can be read through the same union member.
s32 ValueElem::compare(const ValueElem* valuep, bool sensitive) const {
  if (valuep == nullptr || valuep->_vtype != _vtype) return 0;
  switch (_vtype) {
    case VTYPE_NULL:
      return 1;
    case VTYPE_S8:
      return _value._s8 == valuep->_value._s8;
    case VTYPE_S16:
      return _value._s16 == valuep->_value._s16;
    case VTYPE_S32:
      return _value._s32 == valuep->_value._s32;
    case VTYPE_STR: {
      const char* a = _value._cp;
      const char* b = valuep->_value._cp;
      // Two null texts are equal; a null text and an empty one are not.
      if (a == nullptr || b == nullptr) return a == b;
      return (sensitive ? strcmp(a, b) : strcasecmp(a, b)) == 0;
    }
    case VTYPE_PTR:
      // Compares addresses, not bytes, and leaves the size out.
      return _value._vp == valuep->_value._vp;
    case VTYPE_VLIST: {
      VList* a = _value._vlist;
      VList* b = valuep->_value._vlist;
      if (a == nullptr || b == nullptr) return a == b;
      // `sensitive` is not passed on: "A" and "a" in two lists match even for a caller that asks
      // for case.
      return a->compare(b, 0, false);
    }
    case VTYPE_NVLIST:
    case VTYPE_ARRAY:
    case VTYPE_HASH:
    case VTYPE_MSG:
      return 0;
    default:
      HXC_ASSERT(0);
  }
}

void ValueElem::print() const {
  switch (_vtype) {
    case VTYPE_NULL:
      printf("VTYPE_NULL\n");
      break;
    case VTYPE_S8:
      printf("VTYPE_S8 (%d)\n", _value._s8);
      break;
    case VTYPE_S16:
      printf("VTYPE_S16 (%d)\n", _value._s16);
      break;
    case VTYPE_S32:
      printf("VTYPE_S32 (%d)\n", _value._s32);
      break;
    case VTYPE_STR:
      printf("VTYPE_STR (%s)\n", _value._cp ? _value._cp : "(null)");
      break;
    case VTYPE_PTR: {
      // The pointer designates a message header: message, channel, ..., flags (6th word).
      u32 msg = 0, channel = 0, flags = 0;
      // A non-null block must hold at least 24 bytes, since the word at offset 20 is read whatever
      // `size()` says.
      if (_value._vp != nullptr) {
        msg = header_word(_value._vp, 0);
        channel = header_word(_value._vp, 4);
        flags = header_word(_value._vp, 20);
      }
      printf("VTYPE_PTR msg(%x) channel(%x) flags(%x)\n", msg, channel, flags);
      break;
    }
    case VTYPE_VLIST:
      if (_value._vlist != nullptr) _value._vlist->print();
      else printf("VTYPE_VLIST \n");
      break;
    case VTYPE_NVLIST:
      if (_value._nvlist != nullptr) _value._nvlist->print();
      else printf("VTYPE_NVLIST \n");
      break;
    case VTYPE_OBJECT:
      printf("[%s object]\n", _value._obj ? _value._obj->object_label() : "");
      break;
    // Arrays, hash tables and message structures end here too.
    default:
      printf("Unknown type\n");
      break;
  }
}

// ---- ElemPool ----

static_assert(ElemPool::kMaxChunk / 8 < ElemPool::kGone, "a chunk's offsets fit below the mark of a freed element");

static_assert(ElemPool::kMaxCarve + 16 <= ElemPool::kMaxChunk, "the largest chunk holds the largest piece");

// Starts a chunk after letting go of the current one. The size doubles until header and piece fit:
// a first piece of 4096 bytes does not fit 1024, 2048 or, with the header, 4096, so it gets 8192.
void ElemPool::next_chunk(size_t bytes) {
  let_go();
  while (_chunk_size < sizeof(Chunk) + bytes) _chunk_size *= 2;
  // An exact chunk holds at least the piece asked for and stays within the largest size, so
  // that its offsets stay below `kGone`.
  const size_t size =
      _exact != 0 ? std::min(sizeof(Chunk) + std::max((_exact + 7) & ~static_cast<size_t>(7), bytes), kMaxChunk)
                  : _chunk_size;
  // The exact size serves one chunk only.
  _exact = 0;
  Chunk* c = static_cast<Chunk*>(tzq_mem.get(0, size, _type));
  c->live.store(kHeld, std::memory_order_relaxed);
  c->type = _type;
  _chunk = c;
  // Pieces start behind the header, so none has place 0, the value that means a block of its own.
  _next = reinterpret_cast<char*>(c) + sizeof(Chunk);
  _end = reinterpret_cast<char*>(c) + size;
  _carved = 0;
  if (_chunk_size < kMaxChunk) _chunk_size *= 2;
}

// Swaps the pool's bias for the number of pieces still alive. With 3 carved and 1 freed the count
// is `kHeld` - 1; taking off `kHeld` - 3 leaves 2. If all 3 were freed before, it reaches 0 and
// the chunk is released here.
void ElemPool::let_go() {
  Chunk* c = _chunk;
  if (c == nullptr) return;
  _chunk = nullptr;
  // Equal pointers leave no room, so the next carve asks for a new chunk.
  _next = _end = nullptr;
  // The elements freed already have been counted off; what is left is the ones still alive.
  if (c->live.fetch_sub(kHeld - _carved, std::memory_order_acq_rel) == kHeld - _carved) tzq_mem.release(c, c->type);
}

void ElemPool::check_not_gone(u16 at) {
  HXC_ASSERT(at != ElemPool::kGone);  // freed before
}

void ElemPool::release(void* p, u16 at) {
  // A place past any chunk's end (`kGone`, or the fill of a released block) is an element
  // freed twice.
  HXC_ASSERT(at != 0 && at < (kMaxChunk >> 3));
  // `at` counts units of 8 bytes: a piece with place 3 lies 24 bytes past its chunk's start.
  Chunk* c = reinterpret_cast<Chunk*>(static_cast<char*>(p) - (static_cast<size_t>(at) << 3));
  // The old value can be 1 only after the pool has taken its bias off, so a chunk still being
  // carved is not released even when all its pieces are freed. The thread that takes the last
  // count is the one that releases the chunk.
  if (c->live.fetch_sub(1, std::memory_order_acq_rel) == 1) tzq_mem.release(c, c->type);
}
