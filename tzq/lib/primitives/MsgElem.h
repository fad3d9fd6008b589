// One element of a message structure: a 32-bit integer, a text, a raw block or a nested
// message, with a pointer to the serial bytes that carry it.
//
// Texts and blocks are not owned: `getstr`/`getptr` point into the message's buffers and live
// as long as the message. A nested message is owned (destroyed with the element) unless the
// element borrows it (`get_ref`). Not thread-safe; an element belongs to one message.
#pragma once

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/Memory.h"

class MsgStruct;

class MsgElem {
 public:
  TZQ_MEM_OPERATORS(MEM_MSGELEM)

  // An S32 element.
  MsgElem(s32 value, char* location);
  // A text ('F') or raw block ('G') of `size` bytes at `bytes` inside a buffer.
  MsgElem(char type, char* bytes, s32 size, char* location);
  // A nested message of serial size `nwsize`, owned unless `ref`.
  MsgElem(MsgStruct* msgp, bool ref, s32 nwsize, char* location);
  ~MsgElem();

  MsgElem(const MsgElem&) = delete;
  MsgElem& operator=(const MsgElem&) = delete;

  MsgElem* next() const { return _next; }
  void setnext(MsgElem* next) { _next = next; }
  char gettype() const { return _type; }
  void settype(char type) { _type = type; }
  s8 vtype() const { return static_cast<s8>(_type); }
  s32 gets32() const { return _value._s32; }
  void sets32(s32 v) { _value._s32 = v; }
  char* getstr() const { return _value._bytes; }
  void* getptr() const { return _value._bytes; }
  MsgStruct* getmsg() const { return _value._msg; }
  s32 getnwsize() const { return _nwsize; }
  void setnwsize(s32 n) { _nwsize = n; }
  void set_ref(bool ref) { _ref = ref; }
  bool get_ref() const { return _ref; }
  // The serial header ('C', 'F', 'G' or 'P') that carries this element's ID, or null for a
  // later element of a vector run.
  char* getlocation() const { return _location; }
  // Whether the element lives in its message's own storage (destroyed in place, never
  // deleted); set by the message that builds it there.
  bool in_record() const { return _in_record; }
  void mark_in_record() { _in_record = true; }

 private:
  char _type;
  bool _ref = false;
  bool _in_record = false;
  s32 _nwsize;
  union {
    s32 _s32;
    char* _bytes;
    MsgStruct* _msg;
  } _value;
  MsgElem* _next = nullptr;
  char* _location;
};
