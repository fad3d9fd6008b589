// The header block that travels with a received JSON message text. Nothing reads or writes
// its fields yet; a `TZQMsgStruct` allocates one and releases it.
#pragma once

#include "lib/platform/HXCTypes.h"

class TZQMsgHdr {
 public:
  s32 get_handle() const { return _handle; }
  void set_handle(s32 v) { _handle = v; }
  s32 get_sequence_no() const { return _sequence_no; }
  void set_sequence_no(s32 v) { _sequence_no = v; }
  s32 get_operation() const { return _operation; }
  void set_operation(s32 v) { _operation = v; }
  s32 get_object_type() const { return _object_type; }
  void set_object_type(s32 v) { _object_type = v; }
  s32 get_version() const { return _version; }
  void set_version(s32 v) { _version = v; }

 private:
  s32 _handle = 0;
  s32 _sequence_no = 0;
  s32 _operation = 0;
  s32 _object_type = 0;
  s32 _version = 0;
};
