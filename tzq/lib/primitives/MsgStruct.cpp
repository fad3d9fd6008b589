#include "lib/primitives/MsgStruct.h"

#include <cstring>
#include <new>

#include "lib/platform/HXCAssert.h"
#include "lib/primitives/BigEndian.h"
#include "lib/primitives/VList.h"

namespace {

constexpr s32 kPrefixBytes = MsgStruct::HDR_OFFSET + static_cast<s32>(sizeof(MessageHdr));  // 52
constexpr s32 kSizeOffset = 7;     // where addeom writes the serial size
constexpr s32 kSerialStart = 11;   // the serial size counts from here
constexpr s32 kScalarHead = 7;     // type, ID, value or length
constexpr s32 kRunHead = 3;        // 'P' and the ID
constexpr u16 kDeletedId = 0xFFFF;

}  // namespace

const unsigned char MsgStruct::HEADER_STR[MsgStruct::HDR_OFFSET] = {
    'I', 'P', 'M', 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'R', 0x00, 0x00, 0x00, 0x24};

MsgStruct::MsgStruct()
    : _flags(FLAG_MODIFIABLE), _nwsize(HDR_SIZE), _head(nullptr), _val{}, _previd(-1), _ctime(0),
      _msghdr(nullptr) {
  // The embedded first buffer always has room for the prefix and the header.
  char* p = _nblv.head()->allocate(kPrefixBytes, &_nblv);
  HXC_ASSERT(p != nullptr);
  std::memcpy(p, HEADER_STR, sizeof HEADER_STR);
  std::memset(p + HDR_OFFSET, 0, sizeof(MessageHdr));
  _head = reinterpret_cast<MessageHdr*>(p + HDR_OFFSET);
  _msghdr = new MsgHdr_t(_head);
}

MsgStruct::~MsgStruct() {
  for (MsgElemList*& list : _val) {
    delete list;
    list = nullptr;
  }
  // The header lives in the buffer, not in a block of the accessor's own.
  _msghdr->sethdr(nullptr);
  delete _msghdr;
}

void MsgStruct::require_modifiable() const {
  if (!is_modifiable())
    HXCAssert("is_modifiable()", __FILE__, __LINE__, "a nested message structure was changed");
}

char* MsgStruct::reserve(s32 n) { return _nblv.tail()->allocate(n, &_nblv); }

void MsgStruct::unreserve(s32 n) {
  for (s32 i = 0; i < n; ++i) NetBuffer::decbuffersize(_nblv.tail(), &_nblv);
}

void MsgStruct::remove_eom() {
  if (!has_eom()) return;
  unreserve(1);
  --_nwsize;
  _flags = static_cast<s8>(_flags & ~FLAG_EOM);
  BigEndian::put_u32(_nblv.head()->getbuffer() + kSizeOffset, 0);
}

MsgElem* MsgStruct::find(short id) const {
  if (!valid_id(id) || _val[id] == nullptr) return nullptr;
  return _val[id]->head();
}

s32 MsgStruct::getcount(short id) const {
  if (!valid_id(id) || _val[id] == nullptr) return 0;
  return _val[id]->getcount();
}

s32 MsgStruct::add_scalar(short id, char type, const void* bytes, s32 len, s32 value) {
  require_modifiable();
  if (!valid_id(id)) return MSG_EBADID;
  if (type != 'C' && (bytes == nullptr || len < 0)) return MSG_EINVAL;
  if (_val[id] != nullptr) return MSG_EEXISTS;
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
  p[0] = type;
  BigEndian::put_u16(p + 1, static_cast<u16>(id));
  MsgElem* elem;
  if (type == 'C') {
    BigEndian::put_u32(p + 3, static_cast<u32>(value));
    elem = new MsgElem(value, p);
  } else {
    BigEndian::put_u32(p + 3, static_cast<u32>(len));
    if (len > 0) std::memcpy(p + kScalarHead, bytes, static_cast<size_t>(len));
    elem = new MsgElem(type, p + kScalarHead, len, p);
  }
  MsgElemList* list = new MsgElemList(MsgElemList::DIM_SCALAR);
  list->append_elem(elem);
  _val[id] = list;
  _nwsize += kScalarHead + payload;
  _previd = id;
  return MSG_SOK;
}

s32 MsgStruct::add_elem(short id, s32 value) { return add_scalar(id, 'C', nullptr, 0, value); }

s32 MsgStruct::add_elem(short id, const char* value, int len) {
  if (value != nullptr && len == 0) len = static_cast<int>(std::strlen(value)) + 1;
  return add_scalar(id, 'F', value, len, 0);
}

s32 MsgStruct::add_elem(short id, const void* value, int size) {
  return add_scalar(id, 'G', value, size, 0);
}

template <class Fill>
s32 MsgStruct::append_vector(short id, s32 n, Fill fill) {
  MsgElemList* list = _val[id];
  const bool had_eom = has_eom();
  remove_eom();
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
  char* p = reserve(n + 1);
  if (p == nullptr) {
    if (open_run) unreserve(kRunHead + 1);
    if (had_eom) addeom();
    return MSG_ENOMEM;
  }
  if (p == terminator + 1) {
    p = terminator;
    before->setbuffersize(before->getbuffersize() - 1);
  } else {
    NetBuffer::decbuffersize(before, &_nblv);
  }
  MsgElem* elem = fill(p, run);
  p[n] = 0;
  if (list == nullptr) {
    list = new MsgElemList(MsgElemList::DIM_VECTOR);
    _val[id] = list;
  }
  list->append_elem(elem);
  _nwsize += (open_run ? kRunHead + 1 : 0) + n;
  _previd = id;
  return MSG_SOK;
}

s32 MsgStruct::append_bytes(short id, char type, const void* bytes, s32 len) {
  require_modifiable();
  if (!valid_id(id)) return MSG_EBADID;
  if (bytes == nullptr || len < 0) return MSG_EINVAL;
  if (_val[id] != nullptr && _val[id]->is_scalar()) return MSG_EBADOP;
  if (len > 0x7FFFFFFF - 6) return MSG_EINVAL;
  return append_vector(id, 5 + len, [&](char* p, char* location) {
    p[0] = type;
    BigEndian::put_u32(p + 1, static_cast<u32>(len));
    if (len > 0) std::memcpy(p + 5, bytes, static_cast<size_t>(len));
    return new MsgElem(type, p + 5, len, location);
  });
}

s32 MsgStruct::append_elem(short id, s32 value) {
  require_modifiable();
  if (!valid_id(id)) return MSG_EBADID;
  if (_val[id] != nullptr && _val[id]->is_scalar()) return MSG_EBADOP;
  return append_vector(id, 5, [&](char* p, char* location) {
    p[0] = 'C';
    BigEndian::put_u32(p + 1, static_cast<u32>(value));
    return new MsgElem(value, location);
  });
}

s32 MsgStruct::append_elem(short id, const char* value, int len) {
  if (value != nullptr && len == 0) len = static_cast<int>(std::strlen(value)) + 1;
  return append_bytes(id, 'F', value, len);
}

s32 MsgStruct::append_elem(short id, const void* value, int size) {
  return append_bytes(id, 'G', value, size);
}

s32 MsgStruct::append_elem(short id, MsgStruct* value, bool ref) {
  require_modifiable();
  if (!valid_id(id)) return MSG_EBADID;
  if (value == nullptr) return MSG_EINVAL;
  if (value == this) HXCAssert("value != this", __FILE__, __LINE__, "a message cannot nest itself");
  if (_val[id] != nullptr && _val[id]->is_scalar()) return MSG_EBADOP;
  if (!value->has_eom()) value->addeom();
  value->_flags = static_cast<s8>(value->_flags & ~FLAG_MODIFIABLE);
  const s32 nested = value->_nwsize;
  const s32 rc = append_vector(id, 1 + nested, [&](char* p, char* location) {
    p[0] = 'S';
    const bool copied = value->copy_serial(p + 1, kSerialStart, nested);
    HXC_ASSERT(copied);
    return new MsgElem(value, ref, nested, location);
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
  if (_val[id] != nullptr && _val[id]->is_scalar()) return MSG_EBADOP;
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
      del_elem(id);
      return rc;
    }
  }
  return MSG_SOK;
}

s32 MsgStruct::del_elem(short id) {
  require_modifiable();
  if (!valid_id(id) || _val[id] == nullptr) return MSG_EBADID;
  for (MsgElem* e = _val[id]->head(); e != nullptr; e = e->next()) {
    if (e->getlocation() != nullptr) BigEndian::put_u16(e->getlocation() + 1, kDeletedId);
    if (e->gettype() == 'S' && e->get_ref() && e->getmsg() != nullptr) {
      MsgStruct* nested = e->getmsg();
      nested->_flags = static_cast<s8>(nested->_flags | FLAG_MODIFIABLE);
      nested->remove_eom();
    }
  }
  delete _val[id];
  _val[id] = nullptr;
  _flags = static_cast<s8>(_flags | FLAG_DELETED);
  return MSG_SOK;
}

s32 MsgStruct::copy_id_from(const MsgStruct* src, short id) {
  const MsgElemList* list = src->_val[id];
  if (list == nullptr) return MSG_SOK;
  const bool scalar = list->is_scalar();
  for (MsgElem* e = list->head(); e != nullptr; e = e->next()) {
    s32 rc;
    switch (e->gettype()) {
      case 'C':
        rc = scalar ? add_elem(id, e->gets32()) : append_elem(id, e->gets32());
        break;
      case 'F':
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

template <class Add>
s32 MsgStruct::replace(short id, Add add) {
  require_modifiable();
  if (!valid_id(id) || _val[id] == nullptr) return MSG_EBADID;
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
    if (_val[id] != nullptr) del_elem(id);
    copy_id_from(saved, id);
  }
  delete saved;
  return rc;
}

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
  if (valid_id(id) && _val[id] != nullptr && !_val[id]->is_vector()) return MSG_EBADOP;
  return replace(id, [&] { return append_elem(id, vlistp); });
}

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
  if (!valid_id(id) || _val[id] == nullptr) return nullptr;
  VList* out = new VList;
  for (MsgElem* e = _val[id]->head(); e != nullptr; e = e->next()) {
    switch (e->gettype()) {
      case 'C':
        out->append(e->gets32());
        break;
      case 'F':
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

s32 MsgStruct::record_received(short id, bool vector, char type, s32 offset, s32 len,
                               char flag, const s32* value) {
  require_modifiable();
  if (!valid_id(id)) return MSG_EBADID;
  if (type != 'C' && type != 'F' && type != 'G') return MSG_EINVAL;
  if (offset < 0 || len < 0 || (type == 'C' && len != 4) || flag < 0 || flag > 2)
    return MSG_EINVAL;
  if (_nblv.getcount() != 1) return MSG_EBUFLEN;
  NetBuffer* first = _nblv.head();
  const s32 used = first->getbuffersize();
  // `offset` is where the serial form puts the value or the length: 3 bytes after the type
  // and ID of a scalar, 4 after those of a run and the element's type byte.
  const s32 header = flag == 0 ? 3 : flag == 1 ? 4 : 0;
  const s32 skip = type == 'C' ? 0 : 4;  // a text's or block's bytes follow its length
  if (offset > used || skip > used - offset || len > used - offset - skip || offset < header)
    return MSG_EBUFLEN;
  char* bytes = first->getbuffer() + offset + skip;
  // Texts are handed out as terminated strings: one without its terminator would be read on.
  if (type == 'F' && (len == 0 || bytes[len - 1] != '\0')) return MSG_EINVAL;
  if (vector) {
    if (_val[id] != nullptr && _val[id]->is_scalar()) return MSG_EBADOP;
  } else if (_val[id] != nullptr) {
    return MSG_EEXISTS;
  }
  char* location = flag == 2 ? nullptr : first->getbuffer() + offset - header;
  MsgElem* elem;
  if (type == 'C') {
    elem = new MsgElem(value != nullptr ? *value : static_cast<s32>(BigEndian::get_u32(bytes)),
                       location);
  } else {
    elem = new MsgElem(type, bytes, len, location);
  }
  if (_val[id] == nullptr)
    _val[id] = new MsgElemList(vector ? MsgElemList::DIM_VECTOR : MsgElemList::DIM_SCALAR);
  _val[id]->append_elem(elem);
  _previd = id;
  return MSG_SOK;
}

s32 MsgStruct::_addptr_recv(short id, int offset, bool, int len, char flag, char type) {
  return record_received(id, false, type, offset, len, flag, nullptr);
}

s32 MsgStruct::_appendptr_recv(short id, int offset, bool, int len, char flag, char type) {
  return record_received(id, true, type, offset, len, flag, nullptr);
}

s32 MsgStruct::_add_elem(short id, char type, int offset, int len, char flag) {
  return _addptr_recv(id, offset, true, len, flag, type);
}

s32 MsgStruct::_add_elem(short id, int offset, char flag, int val) {
  return record_received(id, false, 'C', offset, 4, flag, &val);
}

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
