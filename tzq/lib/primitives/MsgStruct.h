// The typed message structure: elements addressed by IDs 0 to 78, each ID holding one scalar
// or a vector of 32-bit integers, texts, raw blocks or nested messages. Log records and their
// arguments travel in it.
//
// Every element's bytes are kept in a serial form inside the message's chain of buffers:
//
//   bytes 0-2 "IPM", 3-6 0x01000000, 7-10 the serial size (written by `addeom`, else 0),
//   11 'R', 12-15 36, 16-51 the header, then the elements in the order they were added, then
//   'H' once the message is closed. Numbers are big-endian.
//   scalar:  type ('C', 'F' or 'G'), ID (16 bits), then the value (32 bits) or the length
//            (32 bits) and the bytes;
//   vector:  'P', ID (16 bits), the run's elements (type byte, then the value, or length and
//            bytes, or a nested message's serial form from its byte 11 on), then one 0 byte.
//   Appending to the ID added last extends the open run; any other ID opens a new run.
//   Deleted elements keep their bytes with 0xFFFF in their ID fields.
//
// Ownership: the message owns its element lists, its buffers, its header accessor and every
// nested message whose element does not borrow it. Texts and blocks that elements return
// point into the buffers and live as long as the message. Changing an unmodifiable message
// (one nested into another) is a programming error that stops the process. Not thread-safe.
#pragma once

#include "lib/network/NetBufferList.h"
#include "lib/platform/HXCTypes.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/MsgElem.h"
#include "lib/primitives/MsgElemList.h"
#include "lib/primitives/MsgHdr.h"

class VList;

enum MsgResult {
  MSG_SOK = 0,
  MSG_EFAIL = 1,
  MSG_EEXISTS = 2,
  MSG_EBADID = 3,
  MSG_EINVAL = 4,
  MSG_EBADOP = 5,
  MSG_ENOMEM = 6,
  MSG_EMSG = 7,
  MSG_EBUFLEN = 8
};

// Element IDs that log records use.
constexpr short MSGID_ERROR_FLAG = 9;
constexpr short MSGID_TEXT = 21;
constexpr short MSGID_ARGS = 22;
constexpr short MSGID_CATALOG_ID = 23;
constexpr short MSGID_FWD_ARGS = 26;
constexpr short MSGID_TIME = 27;
constexpr short MSGID_SEVERITY = 40;
constexpr short MSGID_OBJ_TAG = 42;

class MsgStruct {
 public:
  TZQ_MEM_OPERATORS(MEM_MSGSTRUCT)

  static constexpr s32 HDR_OFFSET = 16;      // where the header starts
  static constexpr s32 HDR_SIZE = 41;        // serial size of an empty message
  static constexpr s32 VAL_ARRAY_SIZE = 316;
  static constexpr short MAX_ID = 78;
  static constexpr int ID_COUNT = MAX_ID + 1;
  // The 16 bytes in front of the header.
  static const unsigned char HEADER_STR[HDR_OFFSET];

  // Modifiable, no elements, a zeroed header; serial size 41 (52 bytes in the buffer).
  MsgStruct();
  ~MsgStruct();

  MsgStruct(const MsgStruct&) = delete;
  MsgStruct& operator=(const MsgStruct&) = delete;

  // Back to the state of a new message (no elements, a zeroed header, modifiable) while
  // keeping the embedded first buffer, so that a record built again and again for one
  // purpose costs no allocation of its own. Elements and texts handed out before are gone.
  void reset();

  // The first element of an ID; null when it has none or the ID is outside 0..78.
  MsgElem* find(short id) const;
  s32 getcount(short id) const;
  MsgHdr_t* gethdr() const { return &_msghdr; }

  // Scalars. 3 bad ID, 4 null text or block (or a negative length), 2 the ID has elements,
  // 6 out of memory, else 0. Texts and blocks are copied; a text of `len` 0 is taken with
  // its terminator.
  s32 add_elem(short id, s32 value);
  s32 add_elem(short id, const char* value, int len);
  s32 add_elem(short id, const void* value, int size);

  // Vector elements; 5 when the ID holds a scalar, otherwise as add_elem.
  s32 append_elem(short id, s32 value);
  s32 append_elem(short id, const char* value, int len);
  s32 append_elem(short id, const void* value, int size);
  // Closes `value`, makes it unmodifiable and copies its serial form in; the element points
  // at `value` and destroys it with this message unless `ref`. 4 for null.
  s32 append_elem(short id, MsgStruct* value, bool ref);
  // Each value of the list in order: S32, STR, PTR (its size) and MSG (borrowed when the
  // value borrows it, else a deep copy the element owns); any other type stops the process.
  // 3 bad ID, 4 null list, 1 empty list, 5 the ID holds a scalar. At a later failure the
  // ID's elements are removed and the failure returned.
  s32 append_elem(short id, const VList* vlistp);

  // Marks the ID's serial headers deleted (0xFFFF), hands borrowed nested messages back
  // modifiable, releases the elements. 3 when the ID has none, else 0.
  s32 del_elem(short id);

  // Replace the ID's elements. 3 when the ID holds none (nothing is added); otherwise the
  // result of adding (scalar forms) or appending (message and list forms) the new value; a
  // failed addition restores the old elements. The list form needs a vector ID (5 else).
  s32 set(short id, s32 value);
  s32 set(short id, const char* value, int len);
  s32 set(short id, const void* value, int size);
  s32 set(short id, MsgStruct* value, bool ref);
  s32 set(short id, const VList* vlistp);
#ifdef _WIN32
  // The UTF-16 text (its first `count` characters, the whole terminated text for 0) as UTF-8
  // through append_elem / add_elem / set; a text that cannot be converted stops the process.
  s32 appendwstr(short id, const wchar_t* text, int count);
  s32 addwstr(short id, const wchar_t* text, int count);
  s32 setwstr(short id, const wchar_t* text, int count);
#endif

  // A new message with a copy of the header and of every element (IDs ascending; nested
  // messages deep-copied and owned); null when a copy fails.
  MsgStruct* deep_dup() const;
  // A new list of the ID's values: S32; STR borrowed from this message; PTR owning a copy;
  // MSG borrowed when the element borrows it, else a deep copy. Null when the ID has no
  // elements or a copy fails.
  VList* get_vlist(short id) const;

  // Adds the end marker unless present and writes the serial size into bytes 7-10. 8 when
  // the serial size is 0, else 0. Any later addition removes the marker again.
  s32 addeom();

  // Receive side: records an element whose bytes already lie in the first buffer (which must
  // be the only one), without copying them. `offset` is that of the element's 32-bit field:
  // an S32's value (`len` 4), or the length in front of a text's or block's `len` bytes; a
  // text's last byte is its terminator. `type` is 'C', 'F' or 'G'; `ref` is kept with the
  // element. `flag` places its serial header (which a deletion marks): 0 at offset - 3 (a
  // scalar's type byte), 1 at offset - 4 (the 'P' of the run a vector element opens), 2 none
  // (a later element of a run). Results, checked in this order: 3 bad ID; 4 another type or
  // flag, a negative length, an S32 whose `len` is not 4; 1 when the message has more than
  // one buffer; 8 when the header, the field or the bytes lie outside the buffer's data (a
  // negative offset included); 4 a text without its terminator; then 5 (vector form: the ID
  // holds a scalar) or 2 (scalar form: the ID has elements); else 0. The serial size is not
  // changed (setnwsize / incnwsize). The bytes must not move while the message lives.
  s32 _addptr_recv(short id, int offset, bool ref, int len, char flag, char type);
  s32 _appendptr_recv(short id, int offset, bool ref, int len, char flag, char type);
  // `_addptr_recv` with `ref` true.
  s32 _add_elem(short id, char type, int offset, int len, char flag);
  // A scalar S32 of value `val` whose serial field lies at `offset`.
  s32 _add_elem(short id, int offset, char flag, s32 val);

  // The elements as one line of text, IDs ascending: {21: "abc", 22: ["a", 5], 30: <4 bytes>,
  // 31: {...}}; a text without its terminator, its quote, backslash and non-printable bytes
  // escaped. A new text (new[]) that the caller releases.
  char* toString() const;
  // 1 when `other` has the same header and the same elements (IDs, dimensions, types,
  // values; nested messages compared the same way), else 0. Serial layout is not compared.
  s32 compare(const MsgStruct* other) const;
  // Closes the message (end marker, serial size in bytes 7-10) and returns its whole serial
  // form as one new block (new[], the caller releases it) of `*len` bytes: the form in which
  // a message travels as a command to another process. Null (and 0) when it cannot be closed.
  char* toCmd(s32* len);
  // Adds `n` to the serial size (the receive side counts what it has registered).
  void incnwsize(s32 n) { _nwsize += n; }

  NetBufferList* getnwbufferlist() { return &_nblv; }
  const NetBufferList* getnwbufferlist() const { return &_nblv; }
  s32 getnwsize() const { return _nwsize; }
  void setnwsize(s32 n) { _nwsize = n; }
  bool is_modifiable() const { return (_flags & FLAG_MODIFIABLE) != 0; }
  bool is_deleted() const { return (_flags & FLAG_DELETED) != 0; }
  bool has_eom() const { return (_flags & FLAG_EOM) != 0; }
  void setctime(u32 t) { _ctime = t; }
  u32 getctime() const { return _ctime; }

  // Copies `n` serial bytes starting at serial offset `from` (0 = byte 0 of the first
  // buffer) into `out`; false when the message holds fewer.
  bool copy_serial(char* out, s32 from, s32 n) const;

 private:
  static constexpr s8 FLAG_MODIFIABLE = 1;
  static constexpr s8 FLAG_DELETED = 2;
  static constexpr s8 FLAG_EOM = 4;

  static bool valid_id(short id) { return id >= 0 && id <= MAX_ID; }
  // The list of an ID's elements, null when it has none.
  MsgElemList* list_of(short id) const {
    const u8 slot = _slot[id];
    return slot != 0 ? &_lists[slot - 1] : nullptr;
  }
  // An empty list of dimension `dim` for an ID that has none.
  MsgElemList* add_list(short id, char dim);
  // Destroys an ID's elements and frees its list.
  void drop_list(short id);
  // Destroys every element and frees every list (the table stays where it is).
  void drop_all_lists();
  void require_modifiable() const;
  char* reserve(s32 n);
  void remove_eom();
  // Gives back the last `n` bytes of the chain.
  void unreserve(s32 n);

  s32 add_scalar(short id, char type, const void* bytes, s32 len, s32 value);
  s32 record_recv(short id, int offset, bool ref, int len, char flag, char type, bool vector,
                  const s32* value);
  // Appends one vector element of `n` serial bytes: `fill(bytes, location)` writes them and
  // returns the element record.
  template <class Fill>
  s32 append_vector(short id, s32 n, Fill fill);
  s32 append_bytes(short id, char type, const void* bytes, s32 len);
  // Copies every element of `src`'s ID into this message's same ID.
  s32 copy_id_from(const MsgStruct* src, short id);
  template <class Add>
  s32 replace(short id, Add add);

  // Lists held in the message itself; a message with more IDs moves its table to a block.
  static constexpr int kInlineLists = 6;
  // Elements held in the message itself: a log record has two to four, each a block of its
  // own otherwise. Elements never leave their message.
  static constexpr int kInlineElems = 4;
  template <class... Args>
  MsgElem* new_elem(Args... args);
  // Takes back the storage of the list's elements that live in the message.
  void release_inline_elems(const MsgElemList& list);

  s8 _flags;
  s32 _nwsize;
  MessageHdr* _head;
  // Where each ID's list is: 0 for none, else 1 + its index in `_lists`. A log record names
  // two to four IDs, so a table of a list per ID would be most of its size; a list whose ID
  // was deleted (dimension 0) is taken again by the next ID.
  u8 _slot[ID_COUNT];
  u8 _nlists;  // table entries in use or freed
  u8 _cap;     // table entries
  MsgElemList* _lists;
  MsgElemList _inline_lists[kInlineLists];
  // A chained buffer of the embedded size that `reset` keeps for the next text that does not
  // fit the first one (a record reused for line after line would otherwise make and free
  // one each time); null when none is kept.
  NetBuffer* _spare = nullptr;
  alignas(MsgElem) unsigned char _elem_store[kInlineElems][sizeof(MsgElem)];
  u8 _elem_used = 0;  // one bit per entry of `_elem_store`
  NetBufferList _nblv;
  s16 _previd;
  u32 _ctime;
  // The header's accessor; the header itself lives in the first buffer.
  mutable MsgHdr_t _msghdr;
};
