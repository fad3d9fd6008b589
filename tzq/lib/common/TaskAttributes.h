// The integer readings that tasks and subtasks share: an integer attribute, and an integer
// entry of their "CustomFlags" map; 0 when missing or of another kind.
#pragma once

#include "lib/common/BusinessObject.h"
#include "lib/primitives/NVList.h"

namespace task_attributes {

inline s32 int_of(const NVElem* e) { return e != nullptr && e->vtype() == VTYPE_S32 ? e->gets32() : 0; }

inline s32 int_attribute(const BusinessObject* o, const char* name) {
  return int_of(o->get_attribute(name));
}

inline s32 custom_flag(const BusinessObject* o, const char* name) {
  if (name == nullptr) return 0;
  NVList* flags = o->get_attribute_keylist("CustomFlags");
  return flags != nullptr ? int_of(flags->inquire(name)) : 0;
}

}  // namespace task_attributes
