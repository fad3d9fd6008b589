// The root of the object model, as far as values and the JSON writer use it.
//
// A value of type OBJECT holds a business object and, when it owns it, destroys it through
// the virtual destructor; the JSON writer asks the object for its own text. The object model
// derives every class from this one and fills in the attribute handling. Instances are
// allocated under the CLUSTER type; a subclass with a type of its own declares its operators.
#pragma once

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/Memory.h"

class BusinessObject {
 public:
  TZQ_MEM_OPERATORS(MEM_CLUSTER)

  BusinessObject() = default;
  BusinessObject(const BusinessObject&) = delete;
  BusinessObject& operator=(const BusinessObject&) = delete;

  // Subclasses free their own parts first.
  virtual ~BusinessObject() = default;

  // The object's attributes as JSON: a new text (array form of the global allocation) that
  // the caller releases.
  virtual char* to_JSON() const = 0;
  // The same with the run-time attributes added; a new text the caller releases.
  virtual char* get_dump_JSON() const = 0;
  // A short label of the object's kind for messages ("Task", "vm"); empty for the root.
  virtual const char* object_label() const { return ""; }
};
