/*
 * Prints the objects of a response as a table with one column per attribute, or as one line per
 * attribute, followed by the response's error records. Both displays begin with objects_to_print,
 * which settles name_header and stops on an empty list. A measuring pass then fixes the widths and
 * checks the kind of every element, which is why the printing pass casts elements without
 * checking. Table text leaves through raw, error records go straight to emit. add_filler_columns
 * changes the response in place, so it has to run before the display that should show its rows.
 */
#include "lib/commoncmd/PrintFormatter.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "lib/platform/HXCAssert.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

constexpr u32 kRawFlags = 0x809F;
constexpr u32 kCategory = 25;
// Floor for every measured width: a column headed "Id" asks for 3 and gets 12, one headed by a
// name of 14 letters gets 15.
constexpr int kMinWidth = 12;
constexpr size_t kPiece = 4095;

// Offers the record to first-failure capture, then writes it through `target`. Under
// LOGF_TAKE the record is the log's (released here when there is no log); otherwise it stays
// the caller's.
void emit(ILog* target, u32 sev, u32 flags, u32 category, u32 number, MsgStruct* record) {
  // Capture has to come first: under LOGF_TAKE the log owns the record, so it may be gone once
  // write_app returns.
  if (Log::is_ffdc_enabled()) {
    Log::write_ffdc(sev, __func__, __FILE__, __LINE__, flags, category, number, record);
  }
  if (target != nullptr) {
    target->write_app(sev, __func__, __FILE__, __LINE__, flags, category, number, record);
  } else if (flags & LOGF_TAKE) {
    delete record;
  }
}

// One raw piece on the normal log: no stamp, mnemonic, level, identifier or line end.
void raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void raw(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  MsgStruct* record = Log::vprocess_args(fmt, args);
  va_end(args);
  emit(_unified_log_function__, SEV_INFO, kRawFlags, kCategory, 0, record);
}

// Null for a missing list, a null key, an unknown name or a value of another kind, so callers test
// one result instead of four conditions. The list returned still belongs to its element.
VList* list_of(const NVList* list, const char* key) {
  NVElem* e = list != nullptr && key != nullptr ? list->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist() : nullptr;
}

const char* text_of(const NVList* list, const char* key) {
  NVElem* e = list != nullptr && key != nullptr ? list->inquire(key) : nullptr;
  return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
}

// The sign counts: -120 needs 4. The longest value, -2147483648, has 11 characters and fits the
// buffer.
s32 digits(s32 value) {
  char buf[16];
  return static_cast<s32>(hxcsnprintf(buf, sizeof buf, "%d", value));
}

// Case is ignored, and without a name key no attribute counts as the name.
bool is_name(const char* attr, const char* name_key) {
  return name_key != nullptr && strcasecmp(attr, name_key) == 0;
}

// The width an attribute's value asks of its column; -1 for the kinds that ask nothing.
s32 value_width(const ValueElem* v) {
  u16 sum = 0;
  switch (v->vtype()) {
    case VTYPE_STR:
      // The extra 1 keeps a blank between this column and the next.
      return static_cast<s32>(strlen(v->getstr())) + 1;
    case VTYPE_VLIST:
      for (VElem* e = v->getvlist()->head(); e != nullptr; e = e->next()) {
        // Must agree with what append_variant writes, each item followed by two blanks: the list
        // "ab", 7 gives 4 + 3 = 7, the length of "ab  7  ".
        if (e->vtype() == VTYPE_STR) sum = static_cast<u16>(sum + strlen(e->getstr()) + 2);
        if (e->vtype() == VTYPE_S32) sum = static_cast<u16>(sum + digits(e->gets32()) + 2);
      }
      return sum;
    case VTYPE_NVLIST:
      for (NVElem* e = v->getnvlist()->head(); e != nullptr; e = e->next()) {
        size_t n = strlen(e->name());
        // Name, one blank, value and two blanks: a pair "cpu" and "on" asks for 3 + 2 + 3 = 8.
        if (e->vtype() == VTYPE_STR) sum = static_cast<u16>(sum + n + strlen(e->getstr()) + 3);
        if (e->vtype() == VTYPE_S32) sum = static_cast<u16>(sum + n + digits(e->gets32()) + 3);
      }
      return sum;
    default:
      return -1;
  }
}

void widen(NVElem* column, s32 width) {
  // Widths only grow, so the result does not depend on the order in which objects are measured.
  if (width > column->gets32()) column->value()->set(width);
}

}  // namespace

// Writes a value as the text of its cell. The separators here and the sums in value_width belong
// together: change one and the columns no longer line up. Items of other kinds inside a list are
// left out in both places.
void PrintFormatter::append_variant(HXCStrBuffer& out, const ValueElem* value) {
  switch (value->vtype()) {
    case VTYPE_S32:
      out << static_cast<int>(value->gets32());
      break;
    case VTYPE_STR:
      out << value->getstr();
      break;
    case VTYPE_VLIST:
      for (VElem* e = value->getvlist()->head(); e != nullptr; e = e->next()) {
        if (e->vtype() == VTYPE_STR) out << e->getstr() << "  ";
        if (e->vtype() == VTYPE_S32) out << static_cast<int>(e->gets32()) << "  ";
      }
      break;
    case VTYPE_NVLIST:
      for (NVElem* e = value->getnvlist()->head(); e != nullptr; e = e->next()) {
        if (e->vtype() == VTYPE_STR) out << e->name() << ' ' << e->getstr() << "  ";
        if (e->vtype() == VTYPE_S32) {
          out << e->name() << ' ' << static_cast<int>(e->gets32()) << "  ";
        }
      }
      break;
    default:
      break;
  }
}

// Measures one object into columns. The first object measured defines the columns; a later one
// that brings an unknown attribute makes the result false, and the caller gives up the whole
// table.
bool PrintFormatter::max_column_lengths(NVList* columns, NVList* object, bool first) {
  if (name_key != nullptr) {
    const char* name = text_of(object, name_key);
    // The head is the name column, because extract_columns appends it before any attribute.
    if (name != nullptr) widen(columns->head(), static_cast<s32>(strlen(name)) + 1);
  }
  for (NVElem* a = object->head(); a != nullptr; a = a->next()) {
    if (is_name(a->name(), name_key)) continue;
    NVElem* column = columns->inquire(a->name(), true);
    if (column == nullptr) {
      if (!first) return false;
      s32 width = static_cast<s32>(strlen(a->name())) + 1;
      columns->append(a->name(), width < kMinWidth ? kMinWidth : width, &column);
    }
    s32 w = value_width(a->value());
    // A kind without printable text returns -1 and leaves the column at the width of its heading.
    if (w >= 0) widen(column, w);
  }
  return true;
}

// Builds the columns with their widths, or returns null when an element has the wrong kind, a
// nested list is missing or an attribute is unexpected. The caller owns the result.
// objects_to_print must have run before: it makes sure that the list exists and that name_header
// is not null when there is a name key.
NVList* PrintFormatter::extract_columns(const char* nested_obj_key) {
  VList* objects = list_of(response_list, object_list_key);
  NVList* columns = new NVList(true, false);
  columns->set_name_ref(true);
  if (name_key != nullptr) {
    s32 width = static_cast<s32>(strlen(name_header)) + 1;
    // The name column's key cannot collide with an attribute: attributes never hold "\x01".
    columns->append("\x01name", width < kMinWidth ? kMinWidth : width);
  }
  // Stays true until one object has been measured. With nested lists that is the first nested
  // element, even if the first outer objects have empty lists.
  bool first = true;
  for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) {
      delete columns;
      return nullptr;
    }
    NVList* object = v->getnvlist();
    if (nested_obj_key == nullptr) {
      if (!max_column_lengths(columns, object, first)) {
        delete columns;
        return nullptr;
      }
      first = false;
      continue;
    }
    // In nested mode the name shown on a row is the outer object's, so it is measured here and not
    // only through the nested elements.
    if (name_key != nullptr) {
      const char* name = text_of(object, name_key);
      if (name != nullptr) widen(columns->head(), static_cast<s32>(strlen(name)) + 1);
    }
    VList* nested = list_of(object, nested_obj_key);
    // Refusing a missing list here is what lets display_object follow the nested list later
    // without a null check.
    if (nested == nullptr) {
      delete columns;
      return nullptr;
    }
    for (VElem* n = nested->head(); n != nullptr; n = n->next()) {
      if (n->vtype() != VTYPE_NVLIST || !max_column_lengths(columns, n->getnvlist(), first)) {
        delete columns;
        return nullptr;
      }
      first = false;
    }
  }
  return columns;
}

void PrintFormatter::print_object_row(NVList* columns, NVList* object) {
  for (NVElem* a = object->head(); a != nullptr; a = a->next()) {
    // The name cell is already out: display_object prints it ahead of the row, since in nested
    // mode it comes from the outer object.
    if (is_name(a->name(), name_key)) continue;
    NVElem* column = columns->inquire(a->name(), true);
    s32 width = column != nullptr ? column->gets32() : kMinWidth;
    switch (a->vtype()) {
      case VTYPE_S32:
        raw("%-*d", width, a->gets32());
        break;
      case VTYPE_STR:
        raw("%-*s", width, a->getstr());
        break;
      case VTYPE_VLIST:
      case VTYPE_NVLIST: {
        HXCStrBuffer text(256);
        append_variant(text, a->value());
        // Lists are first flattened to one text, so that the padding applies to the whole cell and
        // not to each item.
        raw("%-*s", width, text.str());
        break;
      }
      default:
        break;
    }
  }
  raw("\n");
}

// Returns the list to display, or null when there is nothing to show. A response without objects
// can still carry errors, so those are printed before giving up.
VList* PrintFormatter::objects_to_print() {
  if (response_list == nullptr) return nullptr;
  VList* objects = list_of(response_list, object_list_key);
  if (objects == nullptr || objects->count() == 0) {
    print_errors();
    return nullptr;
  }
  // Without a heading the key itself serves as one. The member is changed, so later calls see the
  // same heading.
  if (name_key != nullptr && name_header == nullptr) name_header = name_key;
  return objects;
}

void PrintFormatter::display_object(const char* nested_obj_key) {
  VList* objects = objects_to_print();
  if (objects == nullptr) return;
  NVList* columns = extract_columns(nested_obj_key);
  if (columns == nullptr) return;
  for (NVElem* c = columns->head(); c != nullptr; c = c->next()) {
    // The name column is stored under the key "\x01name", which must not be printed; its heading
    // comes from name_header.
    bool name_col = name_key != nullptr && c == columns->head();
    raw("%-*s", c->gets32(), name_col ? name_header : c->name());
  }
  raw("\n");
  s32 name_width = name_key != nullptr ? columns->head()->gets32() : 0;
  for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
    NVList* object = v->getnvlist();
    const char* name = text_of(object, name_key);
    if (nested_obj_key == nullptr) {
      if (name_key != nullptr) raw("%-*s", name_width, name != nullptr ? name : "");
      print_object_row(columns, object);
      continue;
    }
    // The outer name is repeated on each nested row, and an object with an empty nested list
    // prints no row.
    for (VElem* n = list_of(object, nested_obj_key)->head(); n != nullptr; n = n->next()) {
      if (name_key != nullptr) raw("%-*s", name_width, name != nullptr ? name : "");
      print_object_row(columns, n->getnvlist());
    }
  }
  delete columns;
  print_errors();
}

// Builds the printf format for the heading and all attribute lines, which the caller releases with
// delete[]. With names up to 12 long and a longest attribute of 14 the result is "%-12s %-14s
// %s\n". The blanks between the fields are in the format, so the widths need no extra 1. On an
// element that is not an object, ok becomes false and nothing is allocated.
char* PrintFormatter::attr_value_format_str(const char* attr_header, bool* ok) {
  *ok = true;
  size_t name_w = kMinWidth;
  size_t attr_w = kMinWidth;
  if (name_header != nullptr && strlen(name_header) > name_w) name_w = strlen(name_header);
  if (attr_header != nullptr && strlen(attr_header) > attr_w) attr_w = strlen(attr_header);
  for (VElem* v = list_of(response_list, object_list_key)->head(); v != nullptr; v = v->next()) {
    if (v->vtype() != VTYPE_NVLIST) {
      *ok = false;
      return nullptr;
    }
    for (NVElem* a = v->getnvlist()->head(); a != nullptr; a = a->next()) {
      if (is_name(a->name(), name_key)) {
        if (a->vtype() == VTYPE_STR && strlen(a->getstr()) > name_w) name_w = strlen(a->getstr());
      } else if (strlen(a->name()) > attr_w) {
        attr_w = strlen(a->name());
      }
    }
  }
  char* format = new char[256];
  // The name key decides between three and two conversions. display_attribute_values tests the
  // same member before each call, so the number of arguments matches.
  if (name_key != nullptr) {
    hxcsnprintf(format, 256, "%%-%ds %%-%ds %%s\n", static_cast<int>(name_w),
                static_cast<int>(attr_w));
  } else {
    hxcsnprintf(format, 256, "%%-%ds %%s\n", static_cast<int>(attr_w));
  }
  return format;
}

// Returns a copy ordered by name for the caller to delete. Its values still belong to the object,
// so the object has to outlive it.
NVList* PrintFormatter::sort_attributes_list(NVList* object) {
  NVList* sorted = new NVList(false, false);
  sorted->set_key_sorted(true);
  sorted->set_name_ref(true);
  for (NVElem* a = object->head(); a != nullptr; a = a->next()) {
    s8 t = a->vtype();
    // Other kinds are left out here, whereas an unsorted display prints them with an empty value.
    if (t != VTYPE_S32 && t != VTYPE_STR && t != VTYPE_VLIST && t != VTYPE_NVLIST) continue;
    NVElem* added = nullptr;
    // Only an append that returns 1 leaves a new entry to fill; otherwise the attribute is skipped
    // and the entry already there keeps its value.
    if (sorted->append(a->name(), static_cast<NVElem**>(nullptr), true) != 1) continue;
    added = sorted->inquire(a->name());
    // The sorted copy borrows the value: same payload, marked as not its own.
    switch (t) {
      case VTYPE_S32:
        added->value()->set(a->gets32());
        break;
      case VTYPE_STR:
        added->value()->set(a->getstr(), 1);
        break;
      case VTYPE_VLIST:
        added->value()->set(a->getvlist(), 1);
        break;
      default:
        added->value()->set(a->getnvlist(), 1);
        break;
    }
  }
  return sorted;
}

void PrintFormatter::display_attribute_values(bool sorted, const char* attr_header,
                                              const char* value_header) {
  VList* objects = objects_to_print();
  if (objects == nullptr) return;
  bool ok = false;
  char* format = attr_value_format_str(attr_header, &ok);
  // The format is null in this case, so nothing has to be released.
  if (!ok) return;
  const char* ah = attr_header != nullptr ? attr_header : "";
  const char* vh = value_header != nullptr ? value_header : "";
  if (name_key != nullptr) {
    raw(format, name_header, ah, vh);
  } else {
    raw(format, ah, vh);
  }
  for (VElem* v = objects->head(); v != nullptr; v = v->next()) {
    NVList* object = v->getnvlist();
    // Unsorted, order is the object itself; that is why only the sorted copy is deleted after the
    // loop.
    NVList* order = sorted ? sort_attributes_list(object) : object;
    const char* name = text_of(object, name_key);
    for (NVElem* a = order->head(); a != nullptr; a = a->next()) {
      if (is_name(a->name(), name_key)) continue;
      HXCStrBuffer value(256);
      append_variant(value, a->value());
      if (name_key != nullptr) {
        raw(format, name != nullptr ? name : "", a->name(), value.str());
      } else {
        raw(format, a->name(), value.str());
      }
    }
    if (sorted) delete order;
    // The "#" line separates objects and does not follow the last one: three objects give two such
    // lines.
    if (v->next() != nullptr) raw("#\n");
  }
  delete[] format;
  print_errors();
}

void PrintFormatter::print_errors() {
  VList* records = list_of(response_list, error_list_key);
  if (records == nullptr) return;
  for (VElem* v = records->head(); v != nullptr; v = v->next()) {
    // An element that is not an object ends the printing; records before it are already out.
    if (v->vtype() != VTYPE_NVLIST) return;
    NVList* record = v->getnvlist();
    NVElem* sev = record->inquire("Severity");
    NVElem* id = record->inquire("MessageId");
    NVElem* cat = record->inquire("CategoryId");
    // A field that is missing or not a number counts as 0. A severity of 0 sends the record to the
    // normal log as a note, any other value to the error log as a warning.
    s32 severity = sev != nullptr && sev->vtype() == VTYPE_S32 ? sev->gets32() : 0;
    s32 msg_id = id != nullptr && id->vtype() == VTYPE_S32 ? id->gets32() : 0;
    s32 cat_id = cat != nullptr && cat->vtype() == VTYPE_S32 ? cat->gets32() : 0;
    const char* text = text_of(record, "Message");
    if (text == nullptr) text = "";
    VList* args = list_of(record, "Arguments");
    ILog* target = severity != 0 ? _unified_logerr_function__ : _unified_log_function__;
    u32 log_sev = severity != 0 ? SEV_WARN : SEV_NOTE;
    u32 flags = severity != 0 ? 0 : 0x12;
    if (args != nullptr) {
      MsgStruct* built = HXCUtils::msg_to_msgstruct(text, cat_id, msg_id, args, nullptr);
      emit(target, log_sev, flags, 0, 0, built);
      // Without LOGF_TAKE the record stays ours, so it is released here once emit is done with it.
      // The other branch passes LOGF_TAKE and must not delete.
      delete built;
    } else {
      // The text comes from the response, so it is passed as an argument of "%s": a percent sign
      // in it is not read as a conversion.
      emit(target, log_sev, flags | LOGF_TAKE, kCategory, static_cast<u32>(msg_id),
           Log::process_args("%s", text));
    }
  }
}

// Turns list values of nested elements into rows. {Disk: "d1", Path: [p, q]} becomes {Disk: "d1",
// Path: p}, and {Disk: " ", Path: q} is appended. Every list is replaced by its first value, but
// only the last list of an element supplies further rows.
void PrintFormatter::add_filler_columns(const char* nested_obj_key) {
  if (response_list == nullptr || nested_obj_key == nullptr) return;
  VList* objects = list_of(response_list, object_list_key);
  if (objects == nullptr || objects->count() == 0) return;
  for (VElem* velem = objects->head(); velem != nullptr; velem = velem->next()) {
    // The list comes from a daemon's answer: an element that is not an object is passed over
    // rather than ending the tool.
    if (velem->vtype() != VTYPE_NVLIST) continue;
    VList* nested = list_of(velem->getnvlist(), nested_obj_key);
    if (nested == nullptr) continue;
    // Elements appended below are already flat; only the original ones are reshaped.
    VElem* last_original = nested->tail();
    for (VElem* n = nested->head(); n != nullptr; n = n->next()) {
      if (n->vtype() == VTYPE_NVLIST) {
        NVList* element = n->getnvlist();
        NVElem* last_list = nullptr;
        VList* extra = nullptr;
        // The last list has to be found in a pass of its own, because the next loop overwrites the
        // lists and their kind no longer shows it.
        for (NVElem* a = element->head(); a != nullptr; a = a->next()) {
          if (a->vtype() != VTYPE_VLIST) continue;
          last_list = a;
        }
        for (NVElem* a = element->head(); a != nullptr; a = a->next()) {
          if (a->vtype() != VTYPE_VLIST || a->getvlist()->count() == 0) continue;
          VList* values = a->getvlist();
          // Keep the list alive while its first value is copied over it.
          a->value()->set_ref(1);
          a->value()->set(values->head()->value());
          if (a == last_list) {
            // The last list is still needed for the extra rows and is released after them; the
            // others are finished with once their first value is copied.
            extra = values;
          } else {
            delete values;
          }
        }
        if (extra != nullptr) {
          // Starts at the second value, since the first already stands in the element itself. The
          // list is not empty: empty ones were skipped above.
          for (VElem* x = extra->head()->next(); x != nullptr; x = x->next()) {
            NVList* copy = new NVList();
            for (NVElem* a = element->head(); a != nullptr; a = a->next()) {
              if (a == last_list) {
                copy->append(a->name(), x->value());
              } else {
                // A blank keeps the column present in the added row. The 0 gives the copy
                // ownership of the new text, the reverse of the 1 in sort_attributes_list.
                copy->append(a->name(), text_dup(" "), 0);
              }
            }
            // New rows go to the end of the list: elements A and B with two values each give A, B,
            // then the second row of A and that of B.
            nested->append(copy, 0);
          }
          delete extra;
        }
      }
      if (n == last_original) break;
    }
  }
}

void PrintFormatter::dump_message_str(const char* str) {
  if (str == nullptr) return;
  size_t len = strlen(str);
  size_t at = 0;
  // Text of up to 4095 characters skips the loop; 5000 characters go out as 4095 and 905. The last
  // piece is empty only for an empty text.
  while (len - at > kPiece) {
    std::string piece(str + at, kPiece);
    raw("%s", piece.c_str());
    at += kPiece;
  }
  raw("%s", str + at);
  // The pieces carry no line end, so the whole text stays one line, closed once here.
  raw("\n");
}

void PrintFormatter::print_seperator() {
  raw("%s\n", std::string(73, '#').c_str());
}
