// A fixed-size array of tagged values, allocated as one block of values.
//
// The array owns its values and, through them, every payload not marked borrowed. The count
// is fixed at construction; every value starts null. No locking.
#pragma once

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/ValueElem.h"

class ValueArray {
 public:
  TZQ_MEM_OPERATORS(MEM_VALUEARRAY)

  // `count` null values (count must not be negative).
  explicit ValueArray(s32 count);
  // Destroys the values from the last to the first, then frees the block.
  ~ValueArray();

  ValueArray(const ValueArray&) = delete;
  ValueArray& operator=(const ValueArray&) = delete;

  s32 count() const { return _count; }
  // Value i (0 to count - 1); null for an index outside that range.
  ValueElem* value(s32 i);

 private:
  s32 _count;
  ValueElem* _elemp;
};
