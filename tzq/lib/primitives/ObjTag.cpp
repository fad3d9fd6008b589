/*
 * Translates log object tags to and from their names and log-flag bits, through one name table and
 * two independent flag mappings.
 */
#include "lib/primitives/ObjTag.h"

#include <strings.h>

const char* const obj_tag_names[8] = {"HXC", "KMB", "CLU", "GRP", "SYS", "AGT", "RES", "RZM"};

const char* HXCGetObjTagStr(obj_tag_t otag) {
  // The table has 8 entries, so OBJTAG_ERR (8) must be turned away before the index.
  if (otag < OBJTAG_HXC || otag > OBJTAG_RZM) return nullptr;
  return obj_tag_names[otag];
}

obj_tag_t HXCGetObjTag(const char* obj_str) {
  if (obj_str == nullptr) return OBJTAG_ERR;
  for (s32 i = OBJTAG_HXC; i <= OBJTAG_RZM; ++i) {
    if (strcasecmp(obj_str, obj_tag_names[i]) == 0) return static_cast<obj_tag_t>(i);
  }
  return OBJTAG_ERR;
}

obj_tag_t HXCLogFlagToObjTag(u32 flags) {
  if (flags & LOGFLAG_OBJ_RES) return OBJTAG_RES;
  if (flags & LOGFLAG_OBJ_GRP) return OBJTAG_GRP;
  if (flags & LOGFLAG_OBJ_SYS) return OBJTAG_SYS;
  if (flags & LOGFLAG_OBJ_AGT) return OBJTAG_AGT;
  return OBJTAG_HXC;
}

s32 HXCObjTagToLogFlag(obj_tag_t otag) {
  // These bits differ from the LOGFLAG_OBJ_ masks: SYS gives 32 here, and HXCLogFlagToObjTag(32)
  // gives HXC.
  switch (otag) {
    case OBJTAG_GRP: return 16;
    case OBJTAG_SYS: return 32;
    case OBJTAG_AGT: return 64;
    case OBJTAG_RES: return 8;
    default: return 0;
  }
}
