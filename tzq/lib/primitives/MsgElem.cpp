/*
 * Stores each kind of element's value in the union member that its type letter selects, and on
 * destruction releases a nested message the element owns.
 */
#include "lib/primitives/MsgElem.h"

#include "lib/primitives/MsgStruct.h"

MsgElem::MsgElem(s32 value, char* location) : _type('C'), _nwsize(4), _location(location) {
  _value._s32 = value;
}

MsgElem::MsgElem(char type, char* bytes, s32 size, char* location)
    : _type(type), _nwsize(size), _location(location) {
  _value._bytes = bytes;
}

MsgElem::MsgElem(MsgStruct* msgp, bool ref, s32 nwsize, char* location)
    : _type('S'), _ref(ref), _nwsize(nwsize), _location(location) {
  _value._msg = msgp;
}

MsgElem::~MsgElem() {
  // The type is tested first because only under 'S' does the union hold a message.
  if (_type == 'S' && !_ref) delete _value._msg;
}
