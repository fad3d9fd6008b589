// Feeds arbitrary bytes to the network receive path of message texts and to the typed message
// structure. The input starts with frames (a 4-byte big-endian length and the text) that the
// receive path reads one after the other: each frame it takes must be exactly the bytes sent,
// and framed again it must read back the same; the first frame it refuses must be refused
// with a documented result and nothing handed out. The bytes from there on are operations
// on a message structure whose texts and blocks come from the received frames: every result
// must be the documented one for the message's state, and after every operation the message
// must hold exactly the elements a model of it holds - through its accessors, through its
// serial form (walked here independently of the code that writes it), through `get_vlist`
// and through `deep_dup`. Operation codes from 0xF0 on work on a second message whose first
// buffer receives bytes and whose elements are registered where those bytes lie; their
// results must be the documented ones for those bytes, and a copy of that message must hold
// the same elements in a serial form of its own.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/platform/NetUtils.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/TZQMsgStruct.h"
#include "lib/primitives/VList.h"
#include "support/FuzzSupport.h"

using fuzz_support::check;

namespace {

constexpr size_t kMaxOps = 48;

struct Elem {
  explicit Elem(char t) : type(t) {}
  char type;          // 'C', 'F', 'G' or 'S'
  int32_t value = 0;  // 'C'
  std::string bytes;  // 'F' and 'G'; for 'S' the nested message's text under ID 21
  bool operator==(const Elem& o) const {
    return type == o.type && value == o.value && bytes == o.bytes;
  }
};

struct Id {
  bool scalar = false;
  std::vector<Elem> elems;
};

using Model = std::map<short, Id>;
using Found = std::map<short, std::vector<Elem>>;

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// ---- The serial form, read independently -------------------------------------------------

class Walker {
 public:
  explicit Walker(const std::string& s) : s_(s) {}
  size_t pos = 0;
  bool ok = true;

  uint8_t byte() {
    if (pos >= s_.size()) {
      ok = false;
      return 0;
    }
    return static_cast<uint8_t>(s_[pos++]);
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  uint16_t u16() {
    const uint16_t hi = byte();
    return static_cast<uint16_t>(hi << 8 | byte());
  }
  std::string bytes(uint32_t n) {
    if (n > s_.size() - pos) {
      ok = false;
      pos = s_.size();
      return std::string();
    }
    std::string out = s_.substr(pos, n);
    pos += n;
    return out;
  }

  // One element value after its type byte.
  Elem value(char type) {
    Elem e(type);
    if (type == 'C') {
      e.value = static_cast<int32_t>(u32());
    } else if (type == 'F' || type == 'G') {
      e.bytes = bytes(u32());
    } else if (type == 'S') {
      // The nested message from its header marker on.
      check(byte() == 'R' && u32() == 36, "a nested message without its header");
      bytes(36);
      const Found inner = elements(true);
      auto it = inner.find(MSGID_TEXT);
      if (it != inner.end() && !it->second.empty()) e.bytes = it->second.front().bytes;
    } else {
      ok = false;
    }
    return e;
  }

  // Elements up to the end marker (`closed`) or to the end of the bytes.
  Found elements(bool closed) {
    Found out;
    while (ok) {
      if (pos == s_.size()) {
        check(!closed, "a nested message without its end marker");
        break;
      }
      const char t = static_cast<char>(byte());
      if (t == 'H') break;
      if (t == 'P') {
        const uint16_t id = u16();
        for (;;) {
          const char et = static_cast<char>(byte());
          if (!ok || et == 0) break;
          Elem e = value(et);
          if (id != 0xFFFF) out[static_cast<short>(id)].push_back(e);
        }
      } else {
        const uint16_t id = u16();
        Elem e = value(t);
        if (id != 0xFFFF) out[static_cast<short>(id)].push_back(e);
      }
    }
    check(ok, "the serial form cannot be walked");
    return out;
  }

 private:
  const std::string& s_;
};

std::string serial_of(const MsgStruct& m) {
  s32 total = 0;
  for (const NetBuffer* nb = m.getnwbufferlist()->head(); nb != nullptr; nb = nb->next())
    total += nb->getbuffersize();
  std::string s(static_cast<size_t>(total), '\0');
  check(m.copy_serial(s.data(), 0, total), "the serial bytes cannot be copied");
  return s;
}

// ---- Comparing a message with the model ---------------------------------------------------

std::vector<Elem> elems_of(const MsgStruct& m, short id) {
  std::vector<Elem> out;
  for (MsgElem* e = m.find(id); e != nullptr; e = e->next()) {
    Elem x(e->gettype());
    if (x.type == 'C') {
      x.value = e->gets32();
    } else if (x.type == 'F' || x.type == 'G') {
      x.bytes.assign(e->getstr(), static_cast<size_t>(e->getnwsize()));
    } else {
      check(x.type == 'S' && e->getmsg() != nullptr, "an element of an unknown type");
      MsgElem* t = e->getmsg()->find(MSGID_TEXT);
      if (t != nullptr) x.bytes.assign(t->getstr(), static_cast<size_t>(t->getnwsize()));
    }
    out.push_back(x);
  }
  return out;
}

void compare(const MsgStruct& m, const Model& model, bool serial) {
  for (short id = -1; id <= MsgStruct::MAX_ID + 1; ++id) {
    auto it = model.find(id);
    const size_t n = it == model.end() ? 0 : it->second.elems.size();
    check(m.getcount(id) == static_cast<s32>(n), "an ID holds another number of elements");
    if (n > 0) check(elems_of(m, id) == it->second.elems, "an ID holds other elements");
  }
  if (!serial) return;
  const std::string s = serial_of(m);
  check(s.size() >= 52 && s.compare(0, 3, "IPM") == 0 && s[11] == 'R', "the serial prefix is damaged");
  check(static_cast<s32>(s.size()) - 11 == m.getnwsize(), "the serial size is not the bytes held");
  Walker w(s);
  w.pos = 52;
  const Found found = w.elements(false);
  check(!m.has_eom() || (w.pos == s.size() && s.back() == 'H'), "the end marker is not last");
  check(m.has_eom() || w.pos == s.size(), "bytes after the elements");
  if (m.has_eom()) {
    Walker size_field(s);
    size_field.pos = 7;
    check(static_cast<s32>(size_field.u32()) == m.getnwsize(),
          "a closed message does not carry its serial size");
  }
  Found expected;
  for (const auto& [id, entry] : model) expected[id] = entry.elems;
  check(found == expected, "the serial form holds other elements than the message");
}

void check_vlist(const MsgStruct& m, const Model& model) {
  for (const auto& [id, entry] : model) {
    VList* list = m.get_vlist(id);
    check(list != nullptr && list->count() == static_cast<s32>(entry.elems.size()),
          "get_vlist lost values");
    VElem* v = list->head();
    for (const Elem& e : entry.elems) {
      switch (e.type) {
        case 'C': check(v->vtype() == VTYPE_S32 && v->gets32() == e.value, "an S32 value changed"); break;
        case 'F': check(v->vtype() == VTYPE_STR && std::string(v->getstr()) == std::string(e.bytes.c_str()),
                        "a text value changed"); break;
        case 'G': check(v->vtype() == VTYPE_PTR && v->size() == static_cast<s32>(e.bytes.size()) &&
                            memcmp(v->getptr(), e.bytes.data(), e.bytes.size()) == 0,
                        "a block value changed"); break;
        default: check(v->vtype() == VTYPE_MSG && v->getmsg() != nullptr, "a nested value changed"); break;
      }
      v = v->next();
    }
    delete list;
  }
}

// ---- The frames --------------------------------------------------------------------------

// Reads frames from the front; the received texts, and where the frames stopped.
std::vector<std::string> receive(const std::string& in, size_t* stop) {
  std::vector<std::string> texts;
  size_t pos = 0;
  while (pos < in.size()) {
    TZQMsgStruct* msg = nullptr;
    s32 used = -1;
    const s32 left = static_cast<s32>(in.size() - pos);
    const NetError rc = NetTZQMessageFromNetworkBuffer(&msg, in.data() + pos, left, &used);
    if (rc != NET_SUCCESS) {
      check(rc == NET_ERR_INVALID || rc == NET_ERR_BUFLEN, "a refused frame gave an undocumented result");
      check(msg == nullptr && used == 0, "a refused frame handed out a message");
      break;
    }
    check(msg != nullptr && used >= 0 && used <= left - 4, "a frame beyond the buffer was taken");
    const uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(in[pos])) << 24) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(in[pos + 1])) << 16) |
                            (static_cast<uint32_t>(static_cast<uint8_t>(in[pos + 2])) << 8) |
                            static_cast<uint8_t>(in[pos + 3]);
    const std::string sent = in.substr(pos + 4, static_cast<size_t>(used));
    check(static_cast<uint32_t>(used) == length, "a frame of another length was taken");
    check(msg->getnwmessagesize() == used && std::string(msg->getnwmessage()) == sent,
          "the received text is not the bytes sent");
    delete msg;
    // Framed again, the text reads back the same.
    const std::string again = be32(static_cast<uint32_t>(sent.size())) + sent;
    TZQMsgStruct* back = nullptr;
    s32 used2 = -1;
    check(NetTZQMessageFromNetworkBuffer(&back, again.data(), static_cast<s32>(again.size()), &used2) ==
                  NET_SUCCESS &&
              back != nullptr && used2 == used && std::string(back->getnwmessage()) == sent,
          "a received text framed again does not read back the same");
    delete back;
    texts.push_back(sent);
    pos += 4 + static_cast<size_t>(used);
  }
  *stop = pos;
  return texts;
}

// ---- Received bytes ----------------------------------------------------------------------

// A message whose first buffer receives bytes and whose elements are then registered where
// those bytes lie, as the receive side does.
struct Received {
  MsgStruct m;
  Model model;

  uint8_t at(s32 i) const {
    return static_cast<uint8_t>(m.getnwbufferlist()->head()->getbuffer()[i]);
  }
  s32 used() const { return m.getnwbufferlist()->head()->getbuffersize(); }

  // Bytes arrive, as long as the first buffer has room for them.
  void arrive(const std::string& bytes) {
    NetBufferList* list = m.getnwbufferlist();
    NetBuffer* first = list->head();
    if (bytes.empty() || first->getbuffersize() + static_cast<s32>(bytes.size()) > first->gettotalsize())
      return;
    char* p = first->allocate(static_cast<s32>(bytes.size()), list);
    check(p != nullptr && list->getcount() == 1, "bytes with room did not stay in the first buffer");
    memcpy(p, bytes.data(), bytes.size());
  }

  void record(fuzz_support::Input& in, bool vector) {
    static const char kTypes[] = {'C', 'F', 'G', 'S', 'x'};
    const char type = kTypes[in.byte() % 5];
    const short id = static_cast<short>(in.byte() % 82) - 1;
    const uint8_t o = in.byte();
    const s32 offset = o == 0xFF ? -1 : o;  // a negative offset lies outside the data too
    const uint8_t l = in.byte();
    const s32 len = l == 0xFF ? -1 : l;
    const char flag = static_cast<char>(in.byte() % 4);
    const s32 rc = vector ? m._appendptr_recv(id, offset, false, len, flag, type)
                          : m._addptr_recv(id, offset, false, len, flag, type);
    // The documented result, worked out here from the bytes: the arguments first, then
    // whether the header, the field and the bytes lie inside the data, then a text's
    // terminator, then the ID's state. (The first buffer is the only one here.)
    const s32 header = flag == 0 ? 3 : flag == 1 ? 4 : 0;
    const s32 skip = type == 'C' ? 0 : 4;
    auto found = model.find(id);
    s32 want = MSG_SOK;
    if (id < 0 || id > MsgStruct::MAX_ID) {
      want = MSG_EBADID;
    } else if ((type != 'C' && type != 'F' && type != 'G') || len < 0 || (type == 'C' && len != 4) ||
               flag > 2) {
      want = MSG_EINVAL;
    } else if (offset + skip + len > used() || offset < header) {
      want = MSG_EBUFLEN;
    } else if (type == 'F' && (len == 0 || at(offset + skip + len - 1) != 0)) {
      want = MSG_EINVAL;
    } else if (vector && found != model.end() && found->second.scalar) {
      want = MSG_EBADOP;
    } else if (!vector && found != model.end()) {
      want = MSG_EEXISTS;
    }
    check(rc == want, "a received element gave another result than documented");
    if (rc != MSG_SOK) return;
    Elem e(type);
    if (type == 'C') {
      e.value = static_cast<int32_t>(static_cast<uint32_t>(at(offset)) << 24 | at(offset + 1) << 16 |
                                     at(offset + 2) << 8 | at(offset + 3));
    } else {
      e.bytes.assign(m.getnwbufferlist()->head()->getbuffer() + offset + skip, static_cast<size_t>(len));
    }
    Id& entry = model[id];
    entry.scalar = !vector;
    entry.elems.push_back(e);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  size_t stop = 0;
  std::vector<std::string> texts = receive(all, &stop);
  if (texts.empty()) texts.push_back("text");
  fuzz_support::Input in(data + stop, size - stop);

  MsgStruct m;
  Model model;
  Received received;
  received.arrive(texts.front().substr(0, 32));
  size_t next_text = 0;
  auto text = [&]() -> const std::string& { return texts[next_text++ % texts.size()]; };
  for (size_t op = 0; op < kMaxOps && in.left() > 0; ++op) {
    const uint8_t code = in.byte();
    if (code >= 0xF0) {
      // Codes from 0xF0 work on the received message: bytes arrive, or elements are registered.
      if (code < 0xF8) {
        received.arrive(in.bytes(in.byte() % 32));
      } else {
        received.record(in, (code & 1) != 0);
        compare(received.m, received.model, false);
      }
      continue;
    }
    const short id = static_cast<short>(in.byte() % 82) - 1;
    const bool valid = id >= 0 && id <= MsgStruct::MAX_ID;
    auto found = model.find(id);
    const bool has = found != model.end();
    const bool scalar = has && found->second.scalar;
    s32 rc = -1;
    s32 want = MSG_SOK;
    Elem e('C');
    switch (code % 10) {
      case 0: case 1: case 2: {  // scalars
        if (code % 10 == 0) {
          e.value = static_cast<int32_t>(in.u32());
          rc = m.add_elem(id, e.value);
        } else if (code % 10 == 1) {
          e.type = 'F';
          e.bytes = text() + std::string(1, '\0');
          rc = m.add_elem(id, e.bytes.c_str(), 0);
        } else {
          e.type = 'G';
          e.bytes = in.bytes(in.byte());
          rc = m.add_elem(id, static_cast<const void*>(e.bytes.data()), static_cast<int>(e.bytes.size()));
        }
        want = !valid ? MSG_EBADID : has ? MSG_EEXISTS : MSG_SOK;
        if (want == MSG_SOK) model[id] = Id{true, {e}};
        break;
      }
      case 3: case 4: case 5: case 6: {  // vector elements
        MsgStruct* nested = nullptr;
        if (code % 10 == 3) {
          e.value = static_cast<int32_t>(in.u32());
          rc = m.append_elem(id, e.value);
        } else if (code % 10 == 4) {
          e.type = 'F';
          e.bytes = text() + std::string(1, '\0');
          rc = m.append_elem(id, e.bytes.c_str(), 0);
        } else if (code % 10 == 5) {
          e.type = 'G';
          e.bytes = in.bytes(in.byte());
          rc = m.append_elem(id, static_cast<const void*>(e.bytes.data()), static_cast<int>(e.bytes.size()));
        } else {
          e.type = 'S';
          e.bytes = text() + std::string(1, '\0');
          nested = new MsgStruct;
          check(nested->add_elem(MSGID_TEXT, e.bytes.c_str(), 0) == MSG_SOK, "a nested text was refused");
          rc = m.append_elem(id, nested, false);
        }
        want = !valid ? MSG_EBADID : scalar ? MSG_EBADOP : MSG_SOK;
        if (want == MSG_SOK) {
          Id& entry = model[id];
          entry.scalar = false;
          entry.elems.push_back(e);
        } else if (nested != nullptr) {
          check(nested->is_modifiable(), "a refused nested message stays closed");
          delete nested;
        }
        break;
      }
      case 7:
        rc = m.del_elem(id);
        want = has ? MSG_SOK : MSG_EBADID;
        model.erase(id);
        break;
      case 8:
        e.type = 'F';
        e.bytes = text() + std::string(1, '\0');
        rc = m.set(id, e.bytes.c_str(), 0);
        want = has ? MSG_SOK : MSG_EBADID;
        if (has) model[id] = Id{true, {e}};
        break;
      default:
        rc = m.addeom();
        want = MSG_SOK;
        check(m.has_eom(), "addeom left the message open");
        break;
    }
    check(rc == want, "an operation gave another result than documented");
    compare(m, model, true);
  }
  check_vlist(m, model);
  MsgStruct* copy = m.deep_dup();
  check(copy != nullptr, "deep_dup failed");
  compare(*copy, model, true);
  delete copy;

  // Received elements: their values as lists, and a copy whose serial form holds them.
  check_vlist(received.m, received.model);
  MsgStruct* rcopy = received.m.deep_dup();
  check(rcopy != nullptr, "deep_dup of a received message failed");
  compare(*rcopy, received.model, true);
  delete rcopy;
  for (const auto& [id, entry] : received.model)
    check(received.m.del_elem(id) == MSG_SOK, "a received element could not be deleted");
  return 0;
}
