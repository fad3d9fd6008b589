/*
 * Keeps an ordered list of typed values and turns it into texts or a named list. Elements are
 * linked through their own link member and leave their list when destroyed, which is also how a
 * list empties itself. Elements and lists come from the heap or from an ElemPool, and both kinds
 * are released with a plain delete. A text is owned (ref 0), borrowed (ref 1) or stored in the
 * element's own block, and this decides whether it can be handed on.
 */
#include "lib/primitives/VList.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "lib/platform/HXCAssert.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"

namespace {

// A text chunk of `concat` holds at most this many characters and its terminator.
constexpr s32 kChunkChars = 255;
// Work buffer of the string conversions.
constexpr size_t kConvBytes = 4096;

// A text element may hold a null pointer, which strlen and strcmp must not be given.
bool holds_text(const VElem* e) { return e->vtype() == VTYPE_STR && e->getstr() != nullptr; }

// The texts of the text elements from `e` to the end, joined without separators.
char* collapse_from(const VElem* e) {
  // Measures first, then copies into one array of the exact size: "ab" and "c" take 4 bytes. With
  // no elements the result is an empty text, not null; the caller releases it with delete[].
  size_t total = 0;
  for (const VElem* p = e; p != nullptr; p = p->next())
    if (holds_text(p)) total += strlen(p->getstr());
  char* out = new char[total + 1];
  size_t at = 0;
  for (const VElem* p = e; p != nullptr; p = p->next()) {
    if (!holds_text(p)) continue;
    const size_t len = strlen(p->getstr());
    memcpy(out + at, p->getstr(), len);
    at += len;
  }
  out[at] = '\0';
  return out;
}

}  // namespace

// ---- VElem ----

VElem::~VElem() {
  // The list destructor deletes the head until there is none, so its loop ends only because each
  // element unlinks itself here.
  if (_dlink.dlist() != nullptr) _dlink.unlink();
}

void VElem::operator delete(VElem* e, std::destroying_delete_t) {
  // A destroying delete is entered before the destructor has run, so `_pool_at` can still be read;
  // ending the object is left to ElemPool::destroy.
  ElemPool::destroy(e, &e->_pool_at, MEM_VELEM);
}

// Reserves `room` bytes directly behind the element. Without a pool, or when the pool cannot
// supply the block, the element comes from the class's own operator new instead.
VElem* VElem::_make(size_t room, ElemPool* pool) {
  u16 at = 0;
  if (void* p = pool != nullptr ? pool->carve(sizeof(VElem) + room, &at) : nullptr) {
    VElem* e = ::new (p) VElem;
    e->_pool_at = at;
    return e;
  }
  return new (Room{room}) VElem;
}


VList* VElem::vlist() const {
  DList* l = _dlink.dlist();
  return l ? static_cast<VList*>(l->object()) : nullptr;
}

VElem* VElem::head() const { return from_link(_dlink.head()); }
VElem* VElem::tail() const { return from_link(_dlink.tail()); }

VElem* VElem::_link_after(VElem* ve) {
  _dlink.append(&ve->_dlink);
  return ve;
}

VElem* VElem::_link_before(VElem* ve) {
  _dlink.insert(&ve->_dlink);
  return ve;
}

char* VElem::collapse() const { return collapse_from(this); }

// The payload overloads of the adding operations differ only in how the new element is linked.
#define TZQ_VELEM_ADDERS(CLS, NAME, LINK)                                                     \
  VElem* CLS::NAME() { return LINK(new VElem); }                                              \
  VElem* CLS::NAME(s8 value) { VElem* e = new VElem; e->_value.set(value); return LINK(e); }  \
  VElem* CLS::NAME(s16 value) { VElem* e = new VElem; e->_value.set(value); return LINK(e); } \
  VElem* CLS::NAME(s32 value) { VElem* e = new VElem; e->_value.set(value); return LINK(e); } \
  VElem* CLS::NAME(char* p, s8 ref) { VElem* e = new VElem; e->_value.set(p, ref); return LINK(e); } \
  VElem* CLS::NAME(void* p, s8 ref) { VElem* e = new VElem; e->_value.set(p, ref); return LINK(e); } \
  VElem* CLS::NAME(VList* p, s8 ref) { VElem* e = new VElem; e->_value.set(p, ref); return LINK(e); } \
  VElem* CLS::NAME(NVList* p, s8 ref) { VElem* e = new VElem; e->_value.set(p, ref); return LINK(e); } \
  VElem* CLS::NAME(ValueArray* p, s8 ref) { VElem* e = new VElem; e->_value.set(p, ref); return LINK(e); } \
  VElem* CLS::NAME(HashTable* p, s8 ref) { VElem* e = new VElem; e->_value.set(p, ref); return LINK(e); } \
  VElem* CLS::NAME(MsgStruct* p, s8 ref) { VElem* e = new VElem; e->_value.set(p, ref); return LINK(e); } \
  VElem* CLS::NAME(BusinessObject* p, s8 ref) { VElem* e = new VElem; e->_value.set(p, ref); return LINK(e); }

// An element that is not in a list has no neighbours to be placed beside.
#define TZQ_VELEM_CHECK_IN_LIST (HXC_ASSERT(_dlink.dlist() != NULL), 0)
// The comma operator runs the check before the link, so an element outside a list is caught before
// its links are touched. The VList adders need no such check.
#define TZQ_LINK_AFTER(e) (TZQ_VELEM_CHECK_IN_LIST, _link_after(e))
#define TZQ_LINK_BEFORE(e) (TZQ_VELEM_CHECK_IN_LIST, _link_before(e))
TZQ_VELEM_ADDERS(VElem, append, TZQ_LINK_AFTER)
TZQ_VELEM_ADDERS(VElem, insert, TZQ_LINK_BEFORE)
TZQ_VELEM_ADDERS(VList, append, _link_tail)
TZQ_VELEM_ADDERS(VList, insert, _link_head)
#undef TZQ_LINK_BEFORE
#undef TZQ_LINK_AFTER
#undef TZQ_VELEM_CHECK_IN_LIST
#undef TZQ_VELEM_ADDERS

// ---- VList ----

VList::~VList() {
  while (_dlist.head() != nullptr) delete VElem::from_link(_dlist.head());
  _dlist.reset();
}

VList* VList::make(ElemPool* pool) {
  u16 at = 0;
  void* p = pool != nullptr ? pool->carve(sizeof(VList), &at) : nullptr;
  if (p == nullptr) return new VList();
  VList* l = ::new (p) VList();
  l->_pool_at = at;
  return l;
}

void VList::operator delete(VList* l, std::destroying_delete_t) {
  ElemPool::destroy(l, &l->_pool_at, MEM_VLIST);
}

VElem* VList::_link_tail(VElem* ve) {
  _dlist.append(&ve->_dlink);
  return ve;
}

VElem* VList::_link_head(VElem* ve) {
  _dlist.insert(&ve->_dlink);
  return ve;
}

// `ref` keeps its meaning despite the const: 0 hands the text to the element, 1 only lends it.
VElem* VList::append(const char* cp, s8 ref) { return append(const_cast<char*>(cp), ref); }

VElem* VList::append(const ValueElem* valuep) {
  VElem* e = new VElem;
  e->_value.set(valuep);
  return _link_tail(e);
}

VElem* VList::append_pooled(ElemPool* pool) { return _link_tail(VElem::_make(0, pool)); }

VElem* VList::append_copy(const char* text, size_t len, ElemPool* pool) {
  HXC_ASSERT(text != NULL);
  // Element and text share one block, the text starting right after the element. For "abc" with
  // `len` 3 the room is 4 bytes and the terminator goes to t[3]; `text` itself need not be
  // terminated at `len`.
  VElem* e = VElem::_make(len + 1, pool);
  char* t = reinterpret_cast<char*>(e + 1);
  memcpy(t, text, len);
  t[len] = '\0';
  e->_value._set_inline_str(t);
  return _link_tail(e);
}

VElem* VList::inquire(s32 pos) const {
  // Valid positions are 0 to count() - 1; anything else gives null. The walk starts at the head,
  // so the cost grows with `pos`.
  if (pos < 0 || pos >= count()) return nullptr;
  VElem* e = head();
  while (pos-- > 0) e = e->next();
  return e;
}

VList* VList::deep_dup() const {
  VList* copy = new VList;
  for (const VElem* e = head(); e != nullptr; e = e->next()) copy->append(e->value());
  return copy;
}

s32 VList::compare(const VList* vlistp, s32 skip, bool sensitive) const {
  // The result is 1 for equal and 0 for different, the reverse of strcmp. Equal counts are settled
  // first, so the loop can step both lists while testing only `a` for the end.
  if (vlistp == nullptr || vlistp->count() != count()) return 0;
  // A `skip` equal to the count compares no element and gives 1.
  HXC_ASSERT(count() >= skip);
  s32 pos = 0;
  for (const VElem *a = head(), *b = vlistp->head(); a != nullptr; a = a->next(), b = b->next(), ++pos) {
    if (pos < skip) continue;
    if (!a->compare(b, sensitive)) return 0;
  }
  return 1;
}

VElem* VList::inquire_str(const char* name, bool sensitive) const {
  HXC_ASSERT(name != NULL);
  for (VElem* e = head(); e != nullptr; e = e->next()) {
    if (!holds_text(e)) continue;
    if ((sensitive ? strcmp(e->getstr(), name) : strcasecmp(e->getstr(), name)) == 0) return e;
  }
  return nullptr;
}

void VList::concat(const char* str) {
  // A null or empty text adds no element.
  if (str == nullptr) return;
  size_t left = strlen(str);
  VElem* last = tail();
  // Only chunks made here carry room; continue the last one while it has some.
  if (left > 0 && last != nullptr && holds_text(last) && last->bal() > 0 && last->bal() <= kChunkChars) {
    // `bal` is the number of characters still free, so writing resumes at 255 - bal. A chunk of
    // 200 has 55 free: adding 100 characters puts 55 at offset 200, leaves `bal` at 0 and carries
    // 45 into a new chunk with 210 free.
    const s32 bal = last->bal();
    const size_t n = left < static_cast<size_t>(bal) ? left : static_cast<size_t>(bal);
    char* dst = last->getstr() + (kChunkChars - bal);
    memcpy(dst, str, n);
    dst[n] = '\0';
    last->set_bal(bal - static_cast<s32>(n));
    str += n;
    left -= n;
  }
  while (left > 0) {
    char* chunk = new char[kChunkChars + 1];
    // A text of 600 characters starting fresh becomes chunks of 255, 255 and 90.
    const size_t n = left < static_cast<size_t>(kChunkChars) ? left : static_cast<size_t>(kChunkChars);
    memcpy(chunk, str, n);
    chunk[n] = '\0';
    // With ref 0 the element takes over the new array.
    VElem* e = append(chunk, 0);
    e->set_bal(kChunkChars - static_cast<s32>(n));
    str += n;
    left -= n;
  }
}

char* VList::collapse() const { return collapse_from(head()); }

char* VList::converttoString(s32 chkuser) const {
  char buf[kConvBytes];
  buf[0] = '\0';
  size_t len = 0;
  for (const VElem* e = head(); e != nullptr; e = e->next()) {
    if (e->vtype() == VTYPE_S32) {
      if (len + 4 > kConvBytes) break;
      // Each entry brings its own space on both sides, so 7 followed by "ab" reads " 7  ab ".
      hxcsnprintf(buf + len, static_cast<unsigned int>(kConvBytes - len), " %d ", e->gets32());
      len = strlen(buf);
    } else if (e->vtype() == VTYPE_STR) {
      const char* text = e->getstr() ? e->getstr() : "";
      if (len + strlen(text) > kConvBytes) break;
      hxcsnprintf(buf + len, static_cast<unsigned int>(kConvBytes - len), " %s ", text);
      len = strlen(buf);
      // With `chkuser` set, "UserNames" is the last entry written and whatever follows it is left
      // out.
      if (chkuser != 0 && strcasecmp(text, "UserNames") == 0) break;
    }
  }
  // `buf` lives on the stack, so the caller gets a copy to release with delete[].
  return text_dup(buf, len);
}

char* VList::convertStrListToStr() const {
  char buf[kConvBytes];
  buf[0] = '\0';
  size_t len = 0;
  for (const VElem* e = head(); e != nullptr; e = e->next()) {
    // One element of another type voids the whole result, unless the buffer filled up before it
    // was reached.
    if (e->vtype() != VTYPE_STR) return nullptr;
    const char* text = e->getstr() ? e->getstr() : "";
    // The 2 stands for the trailing space and the terminator, so texts go in whole: the longest
    // that fits an empty buffer has 4094 characters.
    if (len + strlen(text) + 2 > kConvBytes) break;  // the first text that does not fit ends it
    hxcsnprintf(buf + len, static_cast<unsigned int>(kConvBytes - len), "%s ", text);
    len = strlen(buf);
  }
  // Drops the separator after the last text: "a" and "b" give "a b".
  if (len > 0 && buf[len - 1] == ' ') buf[--len] = '\0';
  return text_dup(buf, len);
}

NVList* VList::convertToNVList(bool move, bool (*filter)(const char*)) {
  NVList* out = new NVList(false, false);
  s32 added = 0;
  for (VElem* e = head(); e != nullptr; e = e->next()) {
    if (!holds_text(e)) continue;
    char* text = e->getstr();
    if (filter != nullptr && !filter(text)) continue;
    // A text kept in this element's block cannot move: the new element copies it.
    if (!move || e->str_inline()) {
      // Only a result of 1 means that an entry was added, so repeated texts do not count.
      if (out->append(text, static_cast<s32>(0), nullptr, true) == 1) ++added;
      continue;
    }
    // The new element takes the text itself as its name; this element keeps only a borrowed
    // pointer. A repeated text adds nothing and stays with the element that owns it.
    NVElem* ne = nullptr;
    // Names are borrowed just for this append, so the new entry points at the text itself.
    out->set_name_ref(true, false);
    const s32 rc = out->append(text, static_cast<s32>(0), &ne, true);
    // Must be switched back before the next element, since a text stored inline has to be copied
    // by the same list.
    out->set_name_ref(false, false);
    if (rc != 1) continue;
    ++added;
    // Ownership changes hands only if this element had it. A text that was already borrowed stays
    // borrowed in the new entry too, and its real owner must outlive the result.
    if (e->ref() == 0) {
      ne->set_name_ref(0);
      // Both marks change together so that exactly one side owns the text. From here this list can
      // still read it, but only while the new entry keeps it.
      e->set_ref(1);
    }
  }
  if (added == 0) {
    // A caller gets null rather than an empty list when no text passed.
    delete out;
    return nullptr;
  }
  return out;
}

void VList::print() const {
  printf("VTYPE_VLIST \n");
  printf("\t\tBegin elements are ...\n");
  for (const VElem* e = head(); e != nullptr; e = e->next()) e->print();
  printf("\t\tEnd elements are ... (for VLIST)\n");
}
