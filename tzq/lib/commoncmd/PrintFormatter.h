// Turns a daemon's answer, parsed into a named-value list, into what the business-services
// tools print: a table of objects or attribute/value lines, then the answer's error and
// success records; also long texts in pieces and the separator line.
//
// Every field is borrowed: the caller keeps the answer and the key texts alive while a call
// runs. Everything is written through the two process-wide logs, never to a stream. Used by
// one thread.
#pragma once

#include "lib/platform/HXCTypes.h"

class HXCStrBuffer;
class NVList;
class ValueElem;
class VList;

class PrintFormatter {
 public:
  PrintFormatter(NVList* resp_list, const char* obj_list_key, const char* err_list_key,
                 const char* namekey)
      : response_list(resp_list),
        name_key(namekey),
        object_list_key(obj_list_key),
        error_list_key(err_list_key) {}

  void set_name_key(const char* namekey) { name_key = namekey; }
  void set_object_list_key(const char* obj_list_key) { object_list_key = obj_list_key; }
  // A null key keeps the current one.
  void set_error_list_key(const char* err_list_key) {
    if (err_list_key != nullptr) error_list_key = err_list_key;
  }
  void set_name_column_header(const char* nameheader) { name_header = nameheader; }
  void set_response_list(NVList* resp_list) { response_list = resp_list; }

  // The objects as a table (with `nested_obj_key`, one row per nested object), then the
  // error records. Nothing at all when the objects do not share the first one's attributes.
  void display_object(const char* nested_obj_key);
  // One line per attribute of every object ("#" between objects), then the error records.
  void display_attribute_values(bool sorted, const char* attr_header, const char* value_header);
  // The answer's error and success records: errors on the error log, successes on the normal.
  void print_errors();
  // Gives every nested object one value per attribute: the extra values of its last list
  // attribute become nested objects of their own at the end of the nested list.
  void add_filler_columns(const char* nested_obj_key);

  // Writes `str` in raw pieces of at most 4095 characters, then "\n".
  static void dump_message_str(const char* str);
  // 73 "#" and "\n".
  static void print_seperator();

 private:
  // The object list, or null after printing the error records alone; sets the name header.
  VList* objects_to_print();
  NVList* extract_columns(const char* nested_obj_key);
  bool max_column_lengths(NVList* columns, NVList* object, bool first);
  void print_object_row(NVList* columns, NVList* object);
  char* attr_value_format_str(const char* attr_header, bool* ok);
  static void append_variant(HXCStrBuffer& out, const ValueElem* value);
  static NVList* sort_attributes_list(NVList* object);

  NVList* response_list;
  const char* name_key;
  const char* object_list_key;
  const char* error_list_key;
  const char* name_header = nullptr;
};
