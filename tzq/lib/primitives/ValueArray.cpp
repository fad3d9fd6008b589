#include "lib/primitives/ValueArray.h"

#include "lib/platform/HXCAssert.h"

ValueArray::ValueArray(s32 count) : _count(count), _elemp(nullptr) {
  HXC_ASSERT(count >= 0);
  // The values' own array operators put the block under VALUEELEM.
  _elemp = new ValueElem[count];
}

ValueArray::~ValueArray() {
  // Array deletion destroys the elements in reverse order of construction: last to first.
  delete[] _elemp;
  _elemp = nullptr;
  _count = 0;
}

ValueElem* ValueArray::value(s32 i) {
  if (i < 0 || i >= _count) return nullptr;
  return &_elemp[i];
}
