// The JSON writer of the data model: values, named-value lists and value lists as JSON text,
// appended to an HXCStrBuffer. Arrays are written on one line ("[1, 2]"), objects one member
// per line ({"Name" : "g1",\n"Ids" : [1, 2]}); texts are escaped (JSONEscape.h), so whatever
// the reader reads back is the text that was held. A key list is written as an array of its
// names; a value of a type JSON cannot hold (a pointer, table, value array, message or the
// null value) as null.
//
// A business object in a dump (`rt_attrs_flag` not 0) whose texts are its attribute list
// (`writes_attribute_list`) is written in place, without a text of its own: the output is the
// same byte for byte, including an object whose own text would reach the size limit (its
// ERROR is logged and it is written as null, as when it is asked for its text).
// `kObjectTexts` in the flag asks every object for its text instead.
//
// Each `convert` returns false when the buffer reached its size limit during the call or
// before it: the text is then incomplete and must not be used. Reentrant.
#pragma once

class HXCStrBuffer;
class ValueElem;
class NVList;
class VList;

class BusinessObject;

class JSONGenerator {
 public:
  // With the run-time attributes, every object asked for its own text (the reference path).
  static constexpr unsigned int kObjectTexts = 2;

  // `rt_attrs_flag` not 0: business objects are written with their run-time attributes.
  static bool convert(HXCStrBuffer& output, const ValueElem* valuep, unsigned int rt_attrs_flag);
  static bool convert(HXCStrBuffer& output, const NVList* nvlistp, unsigned int rt_attrs_flag);
  static bool convert(HXCStrBuffer& output, const VList* vlistp, unsigned int rt_attrs_flag);
  // An integer as the writer writes an integer value ("%d"), for writers that write their
  // members directly.
  static void write_int(HXCStrBuffer& output, int value);
  // For writers that lay out a document's outer members and lists themselves: an object as
  // `convert` writes it as a value with the same flag, and an object's member name with its
  // separator (none for the first member), quotes and colon.
  static void write_object(HXCStrBuffer& output, const BusinessObject* obj, unsigned int rt_attrs_flag);
  static void write_member_name(HXCStrBuffer& output, const char* name, bool first);

 private:
  static void write_value(HXCStrBuffer& output, const ValueElem* valuep, unsigned int rt_attrs_flag);
  static void write_nvlist(HXCStrBuffer& output, const NVList* nvlistp, unsigned int rt_attrs_flag);
  static void write_vlist(HXCStrBuffer& output, const VList* vlistp, unsigned int rt_attrs_flag);
  static void write_object_text(HXCStrBuffer& output, const BusinessObject* obj, unsigned int rt_attrs_flag);
  static void write_object_dump(HXCStrBuffer& output, const BusinessObject* obj);
  struct RtWriter;
};
