/*
 * Keeps a message in two forms side by side: serial bytes in a chain of buffers, and a list of
 * element records for each used ID that point into those bytes. An addition takes off the end
 * marker, reserves bytes at the tail of the chain, writes them big-endian and then records the
 * element. Deletion overwrites ID fields and drops the records while the bytes stay, and
 * replacement is a deletion followed by an addition. Copying, text output and comparison walk the
 * records, whereas nesting and sending copy the serial bytes, so both forms must change together.
 */
#include "lib/primitives/MsgStruct.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "lib/platform/HXCAssert.h"
#include "lib/primitives/BigEndian.h"
#include "lib/primitives/VList.h"

namespace {

constexpr s32 kPrefixBytes = MsgStruct::HDR_OFFSET + static_cast<s32>(sizeof(MessageHdr));  // 52
constexpr s32 kSizeOffset = 7;     // where addeom writes the serial size
// An empty message fills 52 bytes, and 52 - 11 = 41 is the HDR_SIZE that `_nwsize` starts from.
// `toCmd` adds the 11 back to get the length of the whole form.
constexpr s32 kSerialStart = 11;   // the serial size counts from here
constexpr s32 kScalarHead = 7;     // type, ID, value or length
constexpr s32 kRunHead = 3;        // 'P' and the ID
constexpr u16 kDeletedId = 0xFFFF;

}  // namespace

const unsigned char MsgStruct::HEADER_STR[MsgStruct::HDR_OFFSET] = {
    'I', 'P', 'M', 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'R', 0x00, 0x00, 0x00, 0x24};

MsgStruct::MsgStruct()
    : _flags(FLAG_MODIFIABLE), _nwsize(HDR_SIZE), _head(nullptr), _slot{}, _nlists(0),
      _cap(kInlineLists), _lists(_inline_lists), _previd(-1), _ctime(0) {
  // The embedded first buffer always has room for the prefix and the header.
  char* p = _nblv.head()->allocate(kPrefixBytes, &_nblv);
  HXC_ASSERT(p != nullptr);
  std::memcpy(p, HEADER_STR, sizeof HEADER_STR);
  std::memset(p + HDR_OFFSET, 0, sizeof(MessageHdr));
  // The header is edited in place inside the first buffer, so that buffer has to stay where it is
  // for as long as the message lives.
  _head = reinterpret_cast<MessageHdr*>(p + HDR_OFFSET);
  _msghdr.sethdr(_head);
}

// The elements go first, because some of them lie in `_elem_store` and their lists may sit in the
// separate table that is freed next. The spare buffer is not part of the chain and needs its own
// delete.
MsgStruct::~MsgStruct() {
  drop_all_lists();
  delete _spare;
  if (_lists != _inline_lists) delete[] _lists;
  // The header lives in the buffer, not in a block of the accessor's own.
  _msghdr.sethdr(nullptr);
}

// Builds an element in the lowest free entry of `_elem_store`, or on the heap when the four
// entries are taken. With `_elem_used` at binary 0101 the lowest clear bit is 1, so entry 1 is
// used and the mask becomes 0111. A full mask must be caught first, since the bit search would
// then give index 4, past the store.
template <class... Args>
MsgElem* MsgStruct::new_elem(Args... args) {
  constexpr u8 kAll = (1u << kInlineElems) - 1;
  if (_elem_used == kAll) return new MsgElem(args...);
  const int i = __builtin_ctz(~static_cast<unsigned>(_elem_used));
  _elem_used = static_cast<u8>(_elem_used | (1u << i));
  MsgElem* e = ::new (static_cast<void*>(_elem_store[i])) MsgElem(args...);
  // The mark tells `release_inline_elems` that this element occupies a bit of `_elem_used`; a heap
  // element has none.
  e->mark_in_record();
  return e;
}

// Frees only the bits, not the elements, and it reads the elements to find them, so it has to run
// before the list is cleared. The entry number is the distance in bytes from the start of the
// store divided by the element size.
void MsgStruct::release_inline_elems(const MsgElemList& list) {
  for (const MsgElem* e = list.head(); e != nullptr; e = e->next()) {
    if (!e->in_record()) continue;
    const auto i = (reinterpret_cast<const unsigned char*>(e) - _elem_store[0]) / sizeof(MsgElem);
    _elem_used = static_cast<u8>(_elem_used & ~(1u << i));
  }
}

// Reuses the first freed entry of the table before taking a new one. A full table is doubled up to
// the limit, so its capacities are 6, 12, 24, 48 and 79. Growth moves the lists, which makes a
// list pointer obtained earlier stale.
MsgElemList* MsgStruct::add_list(short id, char dim) {
  int at = 0;
  while (at < _nlists && _lists[at].getdim() != 0) ++at;
  if (at == _nlists) {
    if (_nlists == _cap) {
      // At most one list per ID is ever in use, so the table never needs more than ID_COUNT.
      const int cap = _cap * 2 < ID_COUNT ? _cap * 2 : ID_COUNT;
      MsgElemList* grown = new MsgElemList[cap];
      // Elements move over under the same index, so the numbers stored in `_slot` stay right
      // without an update.
      for (int i = 0; i < _nlists; ++i) grown[i].take(_lists[i]);
      if (_lists != _inline_lists) delete[] _lists;
      _lists = grown;
      _cap = static_cast<u8>(cap);
    }
    ++_nlists;
  }
  _lists[at].setdim(dim);
  // The index is stored plus one because 0 in `_slot` means that the ID has no list.
  _slot[id] = static_cast<u8>(at + 1);
  return &_lists[at];
}

// Expects a cleared list to report dimension 0: that is how `add_list` recognises a free entry and
// how the trim at the end finds what it can give back. An entry freed in the middle stays counted
// in `_nlists`, since the indexes of later lists must not shift.
void MsgStruct::drop_list(short id) {
  const u8 slot = _slot[id];
  if (slot == 0) return;
  release_inline_elems(_lists[slot - 1]);
  _lists[slot - 1].clear();
  _slot[id] = 0;
  // Trailing free entries are given back, so that a message that keeps replacing one ID
  // keeps one entry for it.
  while (_nlists > 0 && _lists[_nlists - 1].getdim() == 0) --_nlists;
}

void MsgStruct::drop_all_lists() {
  for (int i = 0; i < _nlists; ++i) _lists[i].clear();
  // Every list has just been cleared, so the whole mask can be zeroed without working out single
  // entries.
  _elem_used = 0;
  _nlists = 0;
  std::memset(_slot, 0, sizeof _slot);
}

void MsgStruct::reset() {
  drop_all_lists();
  // Buffers are taken off from the tail until only the embedded one is left. The first of the
  // default size becomes the spare if none is kept yet, and the others are freed.
  while (_nblv.tail() != _nblv.head()) {
    NetBuffer* nb = _nblv.tail();
    _nblv.remove_buf(nb);
    if (_spare == nullptr && nb->gettotalsize() == NetBuffer::kDefaultSize) {
      _spare = nb;
    } else {
      delete nb;
    }
  }
  // The first buffer stays in place, so `_head` and the header accessor remain valid and only the
  // contents and the used size are set back.
  char* p = _nblv.head()->getbuffer();
  _nblv.head()->setbuffersize(kPrefixBytes);
  std::memcpy(p, HEADER_STR, sizeof HEADER_STR);
  std::memset(p + HDR_OFFSET, 0, sizeof(MessageHdr));
  _flags = FLAG_MODIFIABLE;
  _nwsize = HDR_SIZE;
  _previd = -1;
  _ctime = 0;
}

void MsgStruct::require_modifiable() const {
  if (!is_modifiable())
    HXCAssert("is_modifiable()", __FILE__, __LINE__, "a nested message structure was changed");
}

// Returns `n` contiguous bytes at the end of the chain, already counted as used, or null. They may
// lie in a newly chained buffer, so a caller cannot assume that they follow the previous tail
// byte.
char* MsgStruct::reserve(s32 n) {
  NetBuffer* tail = _nblv.tail();
  // Where the tail would chain a new buffer of the embedded size, the kept one is chained,
  // as a new one would be: zeroed, with `n` bytes in use.
  if (_spare != nullptr && n >= 0 && n <= NetBuffer::kDefaultSize &&
      tail->gettotalsize() - tail->getbuffersize() < n && tail->gettotalsize() <= NetBuffer::kDefaultSize) {
    NetBuffer* nb = _spare;
    _spare = nullptr;
    // The spare still holds text from an earlier use of the message.
    std::memset(nb->getbuffer(), 0, NetBuffer::kDefaultSize);
    nb->setbuffersize(n);
    _nblv.append_buf(nb);
    return nb->getbuffer();
  }
  return tail->allocate(n, &_nblv);
}

// The tail is looked up again for each byte, so the count stays right if the last buffer of the
// chain changes on the way.
void MsgStruct::unreserve(s32 n) {
  for (s32 i = 0; i < n; ++i) NetBuffer::decbuffersize(_nblv.tail(), &_nblv);
}

// Relies on the marker being the last byte of the chain, which holds because additions call this
// before they reserve anything. The size field goes back to 0, as it is valid only while the
// message is closed.
void MsgStruct::remove_eom() {
  if (!has_eom()) return;
  unreserve(1);
  --_nwsize;
  _flags = static_cast<s8>(_flags & ~FLAG_EOM);
  BigEndian::put_u32(_nblv.head()->getbuffer() + kSizeOffset, 0);
}

MsgElem* MsgStruct::find(short id) const {
  if (!valid_id(id) || list_of(id) == nullptr) return nullptr;
  return list_of(id)->head();
}

s32 MsgStruct::getcount(short id) const {
  if (!valid_id(id) || list_of(id) == nullptr) return 0;
  return list_of(id)->getcount();
}

// Validates the arguments before touching the bytes, and puts the end marker back if no memory can
// be reserved. For 'C' the value is taken from `value`, and `bytes` and `len` are ignored.
s32 MsgStruct::add_scalar(short id, char type, const void* bytes, s32 len, s32 value) {
  require_modifiable();
  if (!valid_id(id)) return MSG_EBADID;
  if (type != 'C' && (bytes == nullptr || len < 0)) return MSG_EINVAL;
  if (list_of(id) != nullptr) return MSG_EEXISTS;
  const bool had_eom = has_eom();
  remove_eom();
  // An integer sits where a text's length would: its element is the 7-byte head alone.
  const s32 payload = type == 'C' ? 0 : len;
  if (payload > 0x7FFFFFFF - kScalarHead) return MSG_EINVAL;
  char* p = reserve(kScalarHead + payload);
  if (p == nullptr) {
    if (had_eom) addeom();
    return MSG_ENOMEM;
  }
  // The text "ab" with its terminator under ID 21 becomes 'F', 00 15, 00 00 00 03, 'a', 'b', 00: 7
  // + 3 = 10 bytes, which is what `_nwsize` grows by.
  p[0] = type;
  BigEndian::put_u16(p + 1, static_cast<u16>(id));
  MsgElem* elem;
  if (type == 'C') {
    BigEndian::put_u32(p + 3, static_cast<u32>(value));
    elem = new_elem(value, p);
  } else {
    BigEndian::put_u32(p + 3, static_cast<u32>(len));
    if (len > 0) std::memcpy(p + kScalarHead, bytes, static_cast<size_t>(len));
    // The record points at the copy in the buffer, not at the caller's bytes. Its last argument is
    // the start of the serial header, where `del_elem` later overwrites the ID.
    elem = new_elem(type, p + kScalarHead, len, p);
  }
  add_list(id, MsgElemList::DIM_SCALAR)->append_elem(elem);
  _nwsize += kScalarHead + payload;
  _previd = id;
  return MSG_SOK;
}

s32 MsgStruct::add_elem(short id, s32 value) { return add_scalar(id, 'C', nullptr, 0, value); }

s32 MsgStruct::add_elem(short id, const char* value, int len) {
  // Length 0 stands for the whole text, so "abc" is stored as 4 bytes. An explicit length is taken
  // as given and no terminator is added to it.
  if (value != nullptr && len == 0) len = static_cast<int>(std::strlen(value)) + 1;
  return add_scalar(id, 'F', value, len, 0);
}

s32 MsgStruct::add_elem(short id, const void* value, int size) {
  return add_scalar(id, 'G', value, size, 0);
}

// Appends an element of `n` bytes and keeps the run closed by a single 0 byte. The first integer
// under an ID adds 'P', the ID and the closing 0 (4 bytes) plus the element (5 bytes), so
// `_nwsize` grows by 9; a second one right after it adds 5. Callers must have ruled out a bad ID,
// a scalar list and an overflow of `n + 1`.
template <class Fill>
s32 MsgStruct::append_vector(short id, s32 n, Fill fill) {
  MsgElemList* list = list_of(id);
  const bool had_eom = has_eom();
  remove_eom();
  // `_previd` alone is not enough: after a deletion it can still name this ID, but the run it
  // refers to is marked deleted. A missing list therefore opens a new run as well.
  const bool open_run = list == nullptr || id != _previd;
  char* run = nullptr;
  if (open_run) {
    run = reserve(kRunHead + 1);
    if (run == nullptr) {
      if (had_eom) addeom();
      return MSG_ENOMEM;
    }
    run[0] = 'P';
    BigEndian::put_u16(run + 1, static_cast<u16>(id));
    run[kRunHead] = 0;
  }
  // The run's closing 0 byte is the last byte of the chain: the element takes its place.
  NetBuffer* before = _nblv.tail();
  char* terminator = before->getbuffer() + before->getbuffersize() - 1;
  // One byte more than the element is reserved, for the new closing 0.
  char* p = reserve(n + 1);
  if (p == nullptr) {
    if (open_run) unreserve(kRunHead + 1);
    if (had_eom) addeom();
    return MSG_ENOMEM;
  }
  // If the new bytes directly follow the old closing 0, the element starts one byte earlier, on
  // top of it, and the buffer gives back one byte. If they lie in a new buffer, the old closing 0
  // is cut off the previous one instead. Either way the chain grows by `n`.
  if (p == terminator + 1) {
    p = terminator;
    before->setbuffersize(before->getbuffersize() - 1);
  } else {
    NetBuffer::decbuffersize(before, &_nblv);
  }
  // `run` is null for an element that extends an open run. Only the first element of a run knows
  // the serial header, and marking that one header deletes the whole run.
  MsgElem* elem = fill(p, run);
  p[n] = 0;
  if (list == nullptr) list = add_list(id, MsgElemList::DIM_VECTOR);
  list->append_elem(elem);
  _nwsize += (open_run ? kRunHead + 1 : 0) + n;
  _previd = id;
  return MSG_SOK;
}

s32 MsgStruct::append_bytes(short id, char type, const void* bytes, s32 len) {
  require_modifiable();
  if (!valid_id(id)) return MSG_EBADID;
  if (bytes == nullptr || len < 0) return MSG_EINVAL;
  if (list_of(id) != nullptr && list_of(id)->is_scalar()) return MSG_EBADOP;
  // The 6 bytes are the type, the 32-bit length and the closing 0 that `append_vector` reserves on
  // top, so the largest accepted length makes `n + 1` exactly 0x7FFFFFFF.
  if (len > 0x7FFFFFFF - 6) return MSG_EINVAL;
  return append_vector(id, 5 + len, [&](char* p, char* location) {
    p[0] = type;
    BigEndian::put_u32(p + 1, static_cast<u32>(len));
    if (len > 0) std::memcpy(p + 5, bytes, static_cast<size_t>(len));
    return new_elem(type, p + 5, len, location);
  });
}

s32 MsgStruct::append_elem(short id, s32 value) {
  require_modifiable();
  if (!valid_id(id)) return MSG_EBADID;
  if (list_of(id) != nullptr && list_of(id)->is_scalar()) return MSG_EBADOP;
  return append_vector(id, 5, [&](char* p, char* location) {
    p[0] = 'C';
    BigEndian::put_u32(p + 1, static_cast<u32>(value));
    return new_elem(value, location);
  });
}

s32 MsgStruct::append_elem(short id, const char* value, int len) {
  if (value != nullptr && len == 0) len = static_cast<int>(std::strlen(value)) + 1;
  return append_bytes(id, 'F', value, len);
}

s32 MsgStruct::append_elem(short id, const void* value, int size) {
  return append_bytes(id, 'G', value, size);
}

// Ownership passes only on success: after another result no element refers to `value` and the
// caller still has to release it.
s32 MsgStruct::append_elem(short id, MsgStruct* value, bool ref) {
  require_modifiable();
  if (!valid_id(id)) return MSG_EBADID;
  if (value == nullptr) return MSG_EINVAL;
  if (value == this) HXCAssert("value != this", __FILE__, __LINE__, "a message cannot nest itself");
  if (list_of(id) != nullptr && list_of(id)->is_scalar()) return MSG_EBADOP;
  // Closing comes first so that the copied size includes the end marker. An empty message then has
  // 41 + 1 = 42 serial bytes, and its element takes 43 with the type byte.
  if (!value->has_eom()) value->addeom();
  // The outer message holds a copy of the bytes as they are now, while the element refers to
  // `value` itself. A later change to `value` would make the two disagree.
  value->_flags = static_cast<s8>(value->_flags & ~FLAG_MODIFIABLE);
  const s32 nested = value->_nwsize;
  const s32 rc = append_vector(id, 1 + nested, [&](char* p, char* location) {
    p[0] = 'S';
    const bool copied = value->copy_serial(p + 1, kSerialStart, nested);
    HXC_ASSERT(copied);
    return new_elem(value, ref, nested, location);
  });
  if (rc != MSG_SOK) {
    // Not nested after all: the caller keeps a message it can change.
    value->_flags = static_cast<s8>(value->_flags | FLAG_MODIFIABLE);
  }
  return rc;
}

s32 MsgStruct::append_elem(short id, const VList* vlistp) {
  require_modifiable();
  if (!valid_id(id)) return MSG_EBADID;
  if (vlistp == nullptr) return MSG_EINVAL;
  if (vlistp->count() == 0) return MSG_EFAIL;
  // Refused before anything is appended, so that the scalar survives.
  if (list_of(id) != nullptr && list_of(id)->is_scalar()) return MSG_EBADOP;
  for (VElem* ve = vlistp->head(); ve != nullptr; ve = ve->next()) {
    s32 rc;
    switch (ve->vtype()) {
      case VTYPE_S32:
        rc = append_elem(id, ve->gets32());
        break;
      case VTYPE_STR:
        rc = append_elem(id, static_cast<const char*>(ve->getstr()), 0);
        break;
      case VTYPE_PTR:
        rc = append_elem(id, static_cast<const void*>(ve->getptr()), ve->size());
        break;
      case VTYPE_MSG:
        if (ve->getmsg() == nullptr) {
          rc = MSG_EINVAL;
        } else if (ve->ref()) {
          rc = append_elem(id, ve->getmsg(), true);
        } else {
          // The list keeps its own message, so the element gets a copy that it can destroy. If the
          // append fails, nothing has taken the copy over and it is freed here.
          MsgStruct* copy = ve->getmsg()->deep_dup();
          rc = copy == nullptr ? MSG_ENOMEM : append_elem(id, copy, false);
          if (rc != MSG_SOK) delete copy;
        }
        break;
      default:
        HXCAssert("vtype is S32, STR, PTR or MSG", __FILE__, __LINE__,
                  "a value of this type cannot become a message element");
    }
    if (rc != MSG_SOK) {
      // This also removes elements that the ID held before the call. If nothing was recorded yet,
      // `del_elem` just returns its error and the first failure is still the one reported.
      del_elem(id);
      return rc;
    }
  }
  return MSG_SOK;
}

// The bytes stay in the chain and in `_nwsize`, and an end marker stays too, because no positions
// change. The nested messages must be handled before `drop_list`, since the records that point to
// them disappear there.
s32 MsgStruct::del_elem(short id) {
  require_modifiable();
  if (!valid_id(id) || list_of(id) == nullptr) return MSG_EBADID;
  for (MsgElem* e = list_of(id)->head(); e != nullptr; e = e->next()) {
    // The ID follows the first byte both in a scalar's header and in a run's, so the same offset
    // serves for both.
    if (e->getlocation() != nullptr) BigEndian::put_u16(e->getlocation() + 1, kDeletedId);
    if (e->gettype() == 'S' && e->get_ref() && e->getmsg() != nullptr) {
      MsgStruct* nested = e->getmsg();
      // No element refers to the borrowed message any more, so it is opened again for its owner:
      // changes are allowed, its marker is gone and its size field is 0.
      nested->_flags = static_cast<s8>(nested->_flags | FLAG_MODIFIABLE);
      nested->remove_eom();
    }
  }
  drop_list(id);
  _flags = static_cast<s8>(_flags | FLAG_DELETED);
  return MSG_SOK;
}

// Goes through the ordinary additions, so the copies get serial bytes of their own and keep their
// order and dimension. Nested messages come out as owned copies. It stops at the first failure and
// leaves what it has copied so far in place.
s32 MsgStruct::copy_id_from(const MsgStruct* src, short id) {
  const MsgElemList* list = src->list_of(id);
  if (list == nullptr) return MSG_SOK;
  const bool scalar = list->is_scalar();
  for (MsgElem* e = list->head(); e != nullptr; e = e->next()) {
    s32 rc;
    switch (e->gettype()) {
      case 'C':
        rc = scalar ? add_elem(id, e->gets32()) : append_elem(id, e->gets32());
        break;
      case 'F':
        // The stored length is passed on directly, because `add_elem` would read a length of 0 as
        // a request to measure the text.
        rc = scalar ? add_scalar(id, 'F', e->getstr(), e->getnwsize(), 0)
                    : append_bytes(id, 'F', e->getstr(), e->getnwsize());
        break;
      case 'G':
        rc = scalar ? add_scalar(id, 'G', e->getptr(), e->getnwsize(), 0)
                    : append_bytes(id, 'G', e->getptr(), e->getnwsize());
        break;
      case 'S': {
        MsgStruct* copy = e->getmsg() != nullptr ? e->getmsg()->deep_dup() : nullptr;
        rc = copy == nullptr ? MSG_ENOMEM : append_elem(id, copy, false);
        if (rc != MSG_SOK) delete copy;
        break;
      }
      default:
        rc = MSG_EFAIL;
        break;
    }
    if (rc != MSG_SOK) return rc;
  }
  return MSG_SOK;
}

// The old elements are copied aside before the deletion, which destroys the nested messages they
// own. Old bytes are not reclaimed: setting an integer ten times appends ten 7-byte elements and
// leaves the earlier ones marked deleted. Pointers to the old element records are invalid
// afterwards, whatever the result.
template <class Add>
s32 MsgStruct::replace(short id, Add add) {
  require_modifiable();
  if (!valid_id(id) || list_of(id) == nullptr) return MSG_EBADID;
  // Only the replaced ID changes, so a copy of its elements is all a failed addition needs.
  MsgStruct* saved = new MsgStruct;
  s32 rc = saved->copy_id_from(this, id);
  if (rc != MSG_SOK) {
    delete saved;
    return rc;
  }
  del_elem(id);
  rc = add();
  if (rc != MSG_SOK) {
    // An addition that failed halfway may have left elements, which would mix with the restored
    // ones.
    if (list_of(id) != nullptr) del_elem(id);
    copy_id_from(saved, id);
  }
  delete saved;
  return rc;
}

// The ID is empty by the time `add_elem` runs, so MSG_EEXISTS cannot occur. An ID that held a
// vector holds a scalar afterwards.
s32 MsgStruct::set(short id, s32 value) {
  return replace(id, [&] { return add_elem(id, value); });
}

s32 MsgStruct::set(short id, const char* value, int len) {
  return replace(id, [&] { return add_elem(id, value, len); });
}

s32 MsgStruct::set(short id, const void* value, int size) {
  return replace(id, [&] { return add_elem(id, value, size); });
}

s32 MsgStruct::set(short id, MsgStruct* value, bool ref) {
  return replace(id, [&] { return append_elem(id, value, ref); });
}

s32 MsgStruct::set(short id, const VList* vlistp) {
  // Checked before `replace`, which would otherwise delete the scalar and build a vector in its
  // place. A bad or empty ID is left for `replace` to report.
  if (valid_id(id) && list_of(id) != nullptr && !list_of(id)->is_vector()) return MSG_EBADOP;
  return replace(id, [&] { return append_elem(id, vlistp); });
}

// Rebuilds the message from its records, so deleted bytes and the end marker are not carried over.
// The copy is open and modifiable even if this message is closed or nested, and its serial layout
// may differ.
MsgStruct* MsgStruct::deep_dup() const {
  // The typed pool stops the process when memory runs out, so only element copies can fail.
  MsgStruct* copy = new MsgStruct;
  std::memcpy(copy->_head, _head, sizeof(MessageHdr));
  for (short id = 0; id <= MAX_ID; ++id) {
    if (copy->copy_id_from(this, id) != MSG_SOK) {
      delete copy;
      return nullptr;
    }
  }
  return copy;
}

VList* MsgStruct::get_vlist(short id) const {
  if (!valid_id(id) || list_of(id) == nullptr) return nullptr;
  VList* out = new VList;
  for (MsgElem* e = list_of(id)->head(); e != nullptr; e = e->next()) {
    switch (e->gettype()) {
      case 'C':
        out->append(e->gets32());
        break;
      case 'F':
        // The last argument of `append` is 1 for a value the list borrows and 0 for one it owns.
        out->append(e->getstr(), static_cast<s8>(1));
        break;
      case 'G': {
        const s32 n = e->getnwsize();
        char* block = new char[n > 0 ? n : 1];
        if (n > 0) std::memcpy(block, e->getptr(), static_cast<size_t>(n));
        out->append(static_cast<void*>(block), static_cast<s8>(0))->set_size(n);
        break;
      }
      case 'S':
        if (e->get_ref()) {
          out->append(e->getmsg(), static_cast<s8>(1));
        } else {
          MsgStruct* copy = e->getmsg()->deep_dup();
          if (copy == nullptr) {
            delete out;
            return nullptr;
          }
          out->append(copy, static_cast<s8>(0));
        }
        break;
      default:
        break;
    }
  }
  return out;
}

// On a closed message this just writes the size again, so it also works on one that is no longer
// modifiable. An empty message ends with size 42, and bytes 7-10 hold 00 00 00 2A.
s32 MsgStruct::addeom() {
  if (!has_eom()) {
    require_modifiable();
    char* p = reserve(1);
    if (p == nullptr) return MSG_ENOMEM;
    *p = 'H';
    ++_nwsize;
    _flags = static_cast<s8>(_flags | FLAG_EOM);
  }
  if (_nwsize == 0) return MSG_EBUFLEN;
  BigEndian::put_u32(_nblv.head()->getbuffer() + kSizeOffset, static_cast<u32>(_nwsize));
  return MSG_SOK;
}

// Skips whole buffers until `from` falls inside one, then copies across buffer borders. With 100
// and 50 bytes used, from 90 and n 30, it takes 10 bytes from the first and 20 from the second.
// When it returns false, `out` may already be partly written.
bool MsgStruct::copy_serial(char* out, s32 from, s32 n) const {
  if (from < 0 || n < 0) return false;
  for (const NetBuffer* nb = _nblv.head(); nb != nullptr && n > 0; nb = nb->next()) {
    const s32 used = nb->getbuffersize();
    if (from >= used) {
      from -= used;
      continue;
    }
    const s32 take = used - from < n ? used - from : n;
    std::memcpy(out, nb->getbuffer() + from, static_cast<size_t>(take));
    out += take;
    n -= take;
    from = 0;
  }
  return n == 0;
}

s32 MsgStruct::record_recv(short id, int offset, bool ref, int len, char flag, char type,
                           bool vector, const s32* value) {
  require_modifiable();
  if (!valid_id(id)) return MSG_EBADID;
  if (type != 'C' && type != 'F' && type != 'G') return MSG_EINVAL;
  if (flag != 0 && flag != 1 && flag != 2) return MSG_EINVAL;
  if (len < 0 || (type == 'C' && len != 4)) return MSG_EINVAL;
  // `offset` is a position in the first buffer alone, so it would say nothing about bytes in a
  // chained one.
  if (_nblv.getcount() != 1) return MSG_EFAIL;
  NetBuffer* nb = _nblv.head();
  char* data = nb->getbuffer();
  // Everything the element is read from - its serial header, its 32-bit field and the bytes
  // after it - must lie inside the received data. 64-bit sums: no offset or length wraps.
  const long long used = nb->getbuffersize();
  const long long field = offset;
  // A scalar's field follows its type and ID, 3 bytes; in a run the element's own type byte comes
  // in between, making 4. Right after the 52-byte prefix, a scalar has its header at 52 and its
  // field at 55, while a run has 'P' at 52 and its first field at 56.
  const long long header = flag == 0 ? field - 3 : flag == 1 ? field - 4 : field;
  // An integer is the field itself, so its `len` of 4 adds nothing. A 3-byte text with its field
  // at 55 ends at 55 + 4 + 3 = 62.
  const long long bytes_end = field + 4 + (type == 'C' ? 0 : static_cast<long long>(len));
  if (field < 0 || header < 0 || bytes_end > used) return MSG_EBUFLEN;
  // Texts are handed out as terminated strings: one without its terminator would be read on.
  if (type == 'F' && (len == 0 || data[offset + 4 + len - 1] != '\0')) return MSG_EINVAL;
  if (vector) {
    if (list_of(id) != nullptr && list_of(id)->is_scalar()) return MSG_EBADOP;
  } else if (list_of(id) != nullptr) {
    return MSG_EEXISTS;
  }
  char* location = flag == 2 ? nullptr : data + header;
  MsgElem* elem;
  if (type == 'C') {
    // A value handed in by the caller goes into the record as it is; the bytes in the buffer are
    // neither compared with it nor changed.
    const s32 v = value ? *value : static_cast<s32>(BigEndian::get_u32(data + offset));
    elem = new_elem(v, location);
  } else {
    elem = new_elem(type, data + offset + 4, len, location);
  }
  elem->set_ref(ref);
  MsgElemList* list = list_of(id);
  if (list == nullptr)
    list = add_list(id, vector ? MsgElemList::DIM_VECTOR : MsgElemList::DIM_SCALAR);
  list->append_elem(elem);
  _previd = id;
  return MSG_SOK;
}

s32 MsgStruct::_addptr_recv(short id, int offset, bool ref, int len, char flag, char type) {
  return record_recv(id, offset, ref, len, flag, type, false, nullptr);
}

s32 MsgStruct::_appendptr_recv(short id, int offset, bool ref, int len, char flag, char type) {
  return record_recv(id, offset, ref, len, flag, type, true, nullptr);
}

s32 MsgStruct::_add_elem(short id, char type, int offset, int len, char flag) {
  return _addptr_recv(id, offset, true, len, flag, type);
}

s32 MsgStruct::_add_elem(short id, int offset, char flag, s32 val) {
  return record_recv(id, offset, true, 4, flag, 'C', false, &val);
}

namespace {

void append_element(std::string& out, const MsgElem* e) {
  switch (e->gettype()) {
    case 'C':
      out += std::to_string(e->gets32());
      break;
    case 'F': {
      const char* p = e->getstr();
      s32 n = e->getnwsize();
      if (n > 0 && p[n - 1] == '\0') --n;  // the terminator stored with the text
      out += '"';
      for (s32 i = 0; i < n; ++i) {
        // Without the unsigned type, a byte of 0x80 or more could count as negative and be printed
        // with more than two hex digits.
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
          // Room for the backslash, the x, two digits and the terminator. Bytes from 0x7F up are
          // escaped too, so a UTF-8 é appears as \xC3\xA9.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
      }
      out += '"';
      break;
    }
    case 'G':
      out += "<" + std::to_string(e->getnwsize()) + " bytes>";
      break;
    case 'S': {
      char* nested = e->getmsg() != nullptr ? e->getmsg()->toString() : nullptr;
      out += nested != nullptr ? nested : "{}";
      delete[] nested;
      break;
    }
    default:
      out += "?";
      break;
  }
}

// Texts are compared with their stored length, terminator included: "abc" kept as 4 bytes differs
// from "abc" kept as 3, although `toString` shows both the same way.
bool same_element(const MsgElem* a, const MsgElem* b) {
  if (a->gettype() != b->gettype()) return false;
  switch (a->gettype()) {
    case 'C':
      return a->gets32() == b->gets32();
    case 'F':
    case 'G':
      return a->getnwsize() == b->getnwsize() &&
             (a->getnwsize() <= 0 ||
              std::memcmp(a->getptr(), b->getptr(), static_cast<size_t>(a->getnwsize())) == 0);
    case 'S':
      if (a->getmsg() == nullptr || b->getmsg() == nullptr) return a->getmsg() == b->getmsg();
      return a->getmsg()->compare(b->getmsg()) == 1;
    default:
      return false;
  }
}

}  // namespace

// Shows the live elements only; neither the header nor deleted bytes appear. The text is built in
// a string first because its length is not known until the nested messages have been rendered.
char* MsgStruct::toString() const {
  std::string out = "{";
  bool first = true;
  for (short id = 0; id <= MAX_ID; ++id) {
    const MsgElemList* list = list_of(id);
    if (list == nullptr) continue;
    if (!first) out += ", ";
    first = false;
    out += std::to_string(id) + ": ";
    if (list->is_vector()) out += '[';
    for (const MsgElem* e = list->head(); e != nullptr; e = e->next()) {
      if (e != list->head()) out += ", ";
      append_element(out, e);
    }
    if (list->is_vector()) out += ']';
  }
  out += '}';
  char* text = new char[out.size() + 1];
  std::memcpy(text, out.c_str(), out.size() + 1);
  return text;
}

s32 MsgStruct::compare(const MsgStruct* other) const {
  if (other == nullptr) return 0;
  if (other == this) return 1;
  if (std::memcmp(_head, other->_head, sizeof(MessageHdr)) != 0) return 0;
  for (short id = 0; id <= MAX_ID; ++id) {
    const MsgElemList* a = list_of(id);
    const MsgElemList* b = other->list_of(id);
    // With at least one side null, unequal pointers mean that just one message has the ID.
    if (a == nullptr || b == nullptr) {
      if (a != b) return 0;
      continue;
    }
    // Equal counts let the loop below walk both lists in step to their ends. The dimension matters
    // too: a scalar 5 is not equal to a vector holding a single 5.
    if (a->getdim() != b->getdim() || a->getcount() != b->getcount()) return 0;
    for (const MsgElem *x = a->head(), *y = b->head(); x != nullptr && y != nullptr;
         x = x->next(), y = y->next()) {
      if (!same_element(x, y)) return 0;
    }
  }
  return 1;
}

// Closing changes the message itself, and the marker stays until the next addition removes it. An
// empty message gives 11 + 42 = 53 bytes.
char* MsgStruct::toCmd(s32* len) {
  if (len != nullptr) *len = 0;
  if (!has_eom() && addeom() != MSG_SOK) return nullptr;
  const s32 total = kSerialStart + _nwsize;
  char* block = new char[static_cast<size_t>(total)];
  // Fails when `_nwsize` claims more bytes than the chain holds, which `setnwsize` and `incnwsize`
  // make possible; `*len` then keeps the 0 set at the start.
  if (!copy_serial(block, 0, total)) {
    delete[] block;
    return nullptr;
  }
  if (len != nullptr) *len = total;
  return block;
}
