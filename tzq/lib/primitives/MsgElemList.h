// The elements of one ID of a message structure, in the order they were added, and the ID's
// dimension ('Q' one scalar, 'P' a vector). The list owns its elements. Not thread-safe.
#pragma once

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/Memory.h"
#include "lib/primitives/MsgElem.h"

class MsgElemList {
 public:
  TZQ_MEM_OPERATORS(MEM_MSGELEMLIST)

  static constexpr char DIM_VECTOR = 'P';
  static constexpr char DIM_SCALAR = 'Q';

  explicit MsgElemList(char dim) : _dim(dim) {}
  // An unused list (dimension 0), as a message's table of lists holds it.
  MsgElemList() : _dim(0) {}
  ~MsgElemList();

  MsgElemList(const MsgElemList&) = delete;
  MsgElemList& operator=(const MsgElemList&) = delete;

  // Links `elem` at the tail; the list owns it.
  void append_elem(MsgElem* elem);
  // Destroys the elements and leaves the list unused.
  void clear();
  // Takes `from`'s elements and dimension, leaving `from` unused.
  void take(MsgElemList& from);
  void setdim(char dim) { _dim = dim; }

  MsgElem* head() const { return _head; }
  MsgElem* tail() const { return _tail; }
  s32 getcount() const { return _count; }
  bool is_scalar() const { return _dim == DIM_SCALAR; }
  bool is_vector() const { return _dim == DIM_VECTOR; }
  char getdim() const { return _dim; }

 private:
  MsgElem* _head = nullptr;
  MsgElem* _tail = nullptr;
  s32 _count = 0;
  char _dim;
};
