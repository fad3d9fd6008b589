/*
 * Keeps the links of an intrusive doubly linked list in step with the list's header. The
 * list-level calls reduce to the link-level ones: adding goes through the current tail or head
 * link, and only an empty list takes the separate path that sets up a sole link. Each link points
 * back to its list, and linking and unlinking use that pointer to adjust the shared ends, count
 * and stamp. The same pointer marks a link as taken, so a link must be unlinked before it is added
 * elsewhere.
 */
#include "lib/primitives/DList.h"

#include "lib/platform/HXCAssert.h"

namespace {

void indent_to(FILE* fp, s8 indent) {
  for (s32 i = 0; i < indent; ++i) fputs("    ", fp);
}

}  // namespace

// ---- DLink ----

DLink::~DLink() {
  // A link still in a list writes to that list's header here, so the list must outlive it; DList's
  // destructor leaves the links' _dlist set.
  if (_dlist != NULL) _unlink();
}

DLink* DLink::head() const { return _dlist ? _dlist->_head : nullptr; }

DLink* DLink::tail() const { return _dlist ? _dlist->_tail : nullptr; }

void DLink::append(DLink* dlink) {
  HXC_ASSERT(dlink != NULL);
  HXC_ASSERT(dlink->_dlist == NULL);
  HXC_ASSERT(_dlist != NULL);
  dlink->_prev = this;
  dlink->_next = _next;
  // In a ring the tail's _next is the head, so appending after the tail also points the head's
  // _prev at the new link and the ring stays closed.
  if (_next != nullptr) _next->_prev = dlink;
  _next = dlink;
  dlink->_dlist = _dlist;
  if (_dlist->_tail == this) _dlist->_tail = dlink;
  ++_dlist->_count;
  ++_dlist->_stamp;
}

void DLink::insert(DLink* dlink) {
  HXC_ASSERT(dlink != NULL);
  HXC_ASSERT(dlink->_dlist == NULL);
  HXC_ASSERT(_dlist != NULL);
  dlink->_next = this;
  dlink->_prev = _prev;
  if (_prev != nullptr) _prev->_next = dlink;
  _prev = dlink;
  dlink->_dlist = _dlist;
  if (_dlist->_head == this) _dlist->_head = dlink;
  ++_dlist->_count;
  ++_dlist->_stamp;
}

DLink* DLink::unlink() {
  HXC_ASSERT(_dlist != NULL);
  // Null for the tail of an open list; in a ring the tail's follower is the head, and a sole link
  // is its own follower.
  DLink* following = _next;
  _unlink();
  return following;
}

void DLink::_unlink() {
  DList* list = _dlist;
  // In a closed ring the only link is its own neighbour; joining it to itself is harmless
  // because the header is cleared below once the count reaches zero.
  if (_prev != nullptr) _prev->_next = _next;
  if (_next != nullptr) _next->_prev = _prev;
  if (list->_head == this) list->_head = _next;
  if (list->_tail == this) list->_tail = _prev;
  ++list->_stamp;
  if (--list->_count == 0) {
    list->_head = nullptr;
    list->_tail = nullptr;
  }
  _dlist = nullptr;
}

void DLink::print(const char* name, FILE* fp, s8 indent) const {
  if (fp == nullptr) fp = stdout;
  indent_to(fp, indent);
  fprintf(fp, "DLink(%s) {\n", name ? name : "");
  const s8 in = static_cast<s8>(indent + 1);
  indent_to(fp, in);
  fprintf(fp, "this=%p\n", static_cast<const void*>(this));
  indent_to(fp, in);
  fprintf(fp, "_dlist=%p\n", static_cast<void*>(_dlist));
  indent_to(fp, in);
  fprintf(fp, "_object=%p\n", _object);
  indent_to(fp, in);
  fprintf(fp, "_next=%p\n", static_cast<void*>(_next));
  indent_to(fp, in);
  fprintf(fp, "_prev=%p\n", static_cast<void*>(_prev));
  indent_to(fp, indent);
  fputs("}\n", fp);
}

// ---- DList ----

void DList::reset() {
  _object = nullptr;
  _count = 0;
  // The stamp moves on instead of returning to zero, so an index built before the reset is seen to
  // be out of date.
  ++_stamp;
  _head = nullptr;
  _tail = nullptr;
}

void DList::_link_only(DLink* dlink) {
  HXC_ASSERT(dlink != NULL);
  HXC_ASSERT(dlink->_dlist == NULL);
  dlink->_next = nullptr;
  dlink->_prev = nullptr;
  dlink->_dlist = this;
  _head = _tail = dlink;
  _count = 1;
  ++_stamp;
}

void DList::append(DLink* dlink) {
  if (_tail != nullptr) {
    _tail->append(dlink);
  } else {
    _link_only(dlink);
  }
}

void DList::insert(DLink* dlink) {
  if (_head != nullptr) {
    _head->insert(dlink);
  } else {
    _link_only(dlink);
  }
}

DLink* DList::append(void* object) {
  DLink* link = new DLink(object);
  append(link);
  return link;
}

DLink* DList::insert(void* object) {
  DLink* link = new DLink(object);
  insert(link);
  return link;
}

void DList::insert_at(DLink* dlink, DLink* location) {
  if (location == nullptr) {
    append(dlink);
    return;
  }
  HXC_ASSERT(location->_dlist == this);
  location->insert(dlink);
}

void DList::dlistcat(DList* dlist) {
  // Concatenating a list onto itself would never end; there is nothing to move.
  if (dlist == nullptr || dlist == this) return;
  // Each unlink moves the source's head on and the last one sets it to null, which ends the loop
  // even for a ring. The neighbour pointers that unlink leaves behind are overwritten by append.
  while (dlist->_head != nullptr) {
    DLink* link = dlist->_head;
    link->unlink();
    append(link);
  }
}

void DList::print(const char* name, FILE* fp, s8 indent) const {
  if (fp == nullptr) fp = stdout;
  indent_to(fp, indent);
  fprintf(fp, "DList(%s) {\n", name ? name : "");
  const s8 in = static_cast<s8>(indent + 1);
  indent_to(fp, in);
  fprintf(fp, "this=%p\n", static_cast<const void*>(this));
  indent_to(fp, in);
  fprintf(fp, "count=0x%x\n", static_cast<unsigned>(_count));
  if (_head != nullptr) {
    _head->print("_head", fp, in);
  } else {
    indent_to(fp, in);
    fputs("_head=0x0\n", fp);
  }
  if (_tail != nullptr) {
    _tail->print("_tail", fp, in);
  } else {
    indent_to(fp, in);
    fputs("_tail=0x0\n", fp);
  }
  indent_to(fp, indent);
  fputs("}\n", fp);
}
