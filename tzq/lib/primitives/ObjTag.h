// The log object tags: which kind of component a log message is about, and their mapping to
// and from the flag word of a log call.
#pragma once

#include "lib/platform/HXCTypes.h"

enum obj_tag_t : s32 {
  OBJTAG_HXC = 0,
  OBJTAG_KMB = 1,
  OBJTAG_CLU = 2,
  OBJTAG_GRP = 3,
  OBJTAG_SYS = 4,
  OBJTAG_AGT = 5,
  OBJTAG_RES = 6,
  OBJTAG_RZM = 7,
  OBJTAG_ERR = 8  // an unknown name
};

// Log-call flags that name an object tag.
constexpr u32 LOGFLAG_OBJ_SYS = 0x80000;
constexpr u32 LOGFLAG_OBJ_GRP = 0x100000;
constexpr u32 LOGFLAG_OBJ_RES = 0x200000;
constexpr u32 LOGFLAG_OBJ_AGT = 0x400000;

// "HXC" to "RZM" by tag value.
extern const char* const obj_tag_names[8];

// The tag's name; null outside 0..7.
const char* HXCGetObjTagStr(obj_tag_t otag);
// The tag whose name equals `obj_str` without regard to case; OBJTAG_ERR otherwise.
obj_tag_t HXCGetObjTag(const char* obj_str);
// RES, GRP, SYS or AGT for the first of their flags present (in that order); HXC otherwise.
obj_tag_t HXCLogFlagToObjTag(u32 flags);
// GRP 16, SYS 32, AGT 64, RES 8; 0 for any other tag.
s32 HXCObjTagToLogFlag(obj_tag_t otag);
