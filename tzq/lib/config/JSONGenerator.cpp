#include "lib/config/JSONGenerator.h"

#include <cstring>
#include <string_view>

#include "lib/common/BusinessObject.h"
#include "lib/config/JSONEscape.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/NameCompare.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"
#include "lib/primitives/ValueElem.h"

namespace {

// A literal without measuring it.
template <size_t N>
void put(HXCStrBuffer& out, const char (&text)[N]) {
  out.append(text, text + N - 1);
}

void put_int(HXCStrBuffer& out, int value) {
  // The digits end at digits + 12 (an int has at most 11 characters); the 16 bytes from the
  // first of them stay inside the array, so they go to the builder in one fixed-size move.
  char digits[32] = {};
  char* end = digits + 12;
  char* p = end;
  unsigned int u = value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (value < 0) *--p = '-';
  if (char* d = out.reserve(16); d != nullptr) {
    std::memcpy(d, p, 16);
    out.commit(static_cast<unsigned long>(end - p));
    return;
  }
  out.append(p, end);
}

// A member's separator (none before the first), its quoted name and the colon, in one piece.
void put_member_name(HXCStrBuffer& out, const char* name, bool first) {
  json_escape_between(out, first ? std::string_view("\"") : std::string_view(",\n\""), name, "\" : ");
}

}  // namespace

bool JSONGenerator::convert(HXCStrBuffer& output, const ValueElem* valuep, unsigned int rt_attrs_flag) {
  write_value(output, valuep, rt_attrs_flag);
  return output.flag() == 0;
}

bool JSONGenerator::convert(HXCStrBuffer& output, const NVList* nvlistp, unsigned int rt_attrs_flag) {
  write_nvlist(output, nvlistp, rt_attrs_flag);
  return output.flag() == 0;
}

bool JSONGenerator::convert(HXCStrBuffer& output, const VList* vlistp, unsigned int rt_attrs_flag) {
  write_vlist(output, vlistp, rt_attrs_flag);
  return output.flag() == 0;
}

void JSONGenerator::write_int(HXCStrBuffer& output, int value) { put_int(output, value); }

void JSONGenerator::write_object(HXCStrBuffer& output, const BusinessObject* obj, unsigned int rt_attrs_flag) {
  if (obj != nullptr && rt_attrs_flag == 1 && obj->writes_attribute_list()) {
    write_object_dump(output, obj);
  } else {
    write_object_text(output, obj, rt_attrs_flag);
  }
}

void JSONGenerator::write_member_name(HXCStrBuffer& output, const char* name, bool first) {
  put_member_name(output, name, first);
}

void JSONGenerator::write_value(HXCStrBuffer& output, const ValueElem* valuep, unsigned int rt_attrs_flag) {
  if (valuep == nullptr) {
    put(output, "null");
    return;
  }
  switch (valuep->vtype()) {
    case VTYPE_S8:
      if (valuep->gets8() != 0) {
        put(output, "true");
      } else {
        put(output, "false");
      }
      return;
    case VTYPE_S16:
      put_int(output, valuep->gets16());
      return;
    case VTYPE_S32:
      put_int(output, valuep->gets32());
      return;
    case VTYPE_STR:
      json_quote_append(output, valuep->getstr());
      return;
    case VTYPE_VLIST:
      write_vlist(output, valuep->getvlist(), rt_attrs_flag);
      return;
    case VTYPE_NVLIST:
      write_nvlist(output, valuep->getnvlist(), rt_attrs_flag);
      return;
    case VTYPE_OBJECT:
      write_object(output, valuep->getobject(), rt_attrs_flag);
      return;
    default:
      put(output, "null");
      return;
  }
}

void JSONGenerator::write_nvlist(HXCStrBuffer& output, const NVList* nvlistp, unsigned int rt_attrs_flag) {
  if (nvlistp == nullptr) {
    put(output, "{}");
    return;
  }
  if (nvlistp->is_key_list()) {
    put(output, "[");
    for (const NVElem* e = nvlistp->head(); e != nullptr; e = e->next()) {
      json_escape_between(output, e != nvlistp->head() ? std::string_view(",\n\"") : std::string_view("\""),
                          e->name(), "\"");
    }
    put(output, "]");
    return;
  }
  put(output, "{");
  for (const NVElem* e = nvlistp->head(); e != nullptr; e = e->next()) {
    put_member_name(output, e->name(), e == nvlistp->head());
    write_value(output, e->value(), rt_attrs_flag);
  }
  put(output, "}");
}

void JSONGenerator::write_vlist(HXCStrBuffer& output, const VList* vlistp, unsigned int rt_attrs_flag) {
  if (vlistp == nullptr) {
    put(output, "[]");
    return;
  }
  put(output, "[");
  for (const VElem* e = vlistp->head(); e != nullptr; e = e->next()) {
    if (e != vlistp->head()) put(output, ", ");
    write_value(output, e->value(), rt_attrs_flag);
  }
  put(output, "]");
}

void JSONGenerator::write_object_text(HXCStrBuffer& output, const BusinessObject* obj, unsigned int rt_attrs_flag) {
  char* text = nullptr;
  if (obj != nullptr) text = rt_attrs_flag != 0 ? obj->get_dump_JSON() : obj->to_JSON();
  if (text == nullptr || text[0] == '\0') {
    // An object that could not give its text still leaves the record valid JSON.
    put(output, "null");
  } else {
    output << text;
  }
  delete[] text;
}

// Writes the run-time attributes as `write_nvlist` writes the list `collect_rt_attrs` fills.
struct JSONGenerator::RtWriter final : BusinessObject::RtAttrs {
  HXCStrBuffer& out;
  bool first = true;
  explicit RtWriter(HXCStrBuffer& o) : out(o) {}
  void member(const char* name) {
    put_member_name(out, name, first);
    first = false;
  }
  void add(const char* name, s32 value) override {
    member(name);
    put_int(out, value);
  }
  void add(const char* name, const char* text) override {
    member(name);
    if (text == nullptr) {
      put(out, "null");
    } else {
      json_quote_append(out, text);
    }
  }
  void add(const char* name, NVList* list) override {
    member(name);
    write_nvlist(out, list, 0);
  }
  void add(const char* name, VList* list) override {
    member(name);
    write_vlist(out, list, 0);
  }
};

// What `get_dump_JSON` gives, written where it goes: the attribute list in its order without
// the hidden member and without a "RuntimeAttributes" member, then the run-time attributes.
// The object's first such members are compared as the list's look-ups compare names. An
// object with no run-time attributes to give, or whose text reaches the limit here, is asked
// for its text instead.
void JSONGenerator::write_object_dump(HXCStrBuffer& output, const BusinessObject* obj) {
  NVList* attrs = obj->get_attributes();
  if (output.flag() != 0 || attrs == nullptr || attrs->is_key_list() || attrs->is_key_sorted()) {
    write_object_text(output, obj, 1);
    return;
  }
  const char* hidden = obj->hidden_attribute();
  const bool cs = attrs->get_sensitive();
  auto same = [cs](const char* a, const char* b) { return (cs ? strcmp(a, b) : name_casecmp(a, b)) == 0; };
  const unsigned long start = output.size();
  bool first = true, hidden_seen = hidden == nullptr, old_rt_seen = false;
  put(output, "{");
  for (const NVElem* e = attrs->head(); e != nullptr; e = e->next()) {
    // A model's elements, names and texts lie apart in memory, and writing one element takes
    // less time than reaching the next: the next element's name and text, and the element
    // after it, are asked for while this one is written.
    if (const NVElem* n = e->next(); n != nullptr) {
      __builtin_prefetch(n->name());
      if (n->vtype() == VTYPE_STR) __builtin_prefetch(n->getstr());
      if (n->next_address() != nullptr) __builtin_prefetch(n->next_address());
    }
    if (!hidden_seen && same(hidden, e->name())) {
      hidden_seen = true;
      continue;
    }
    if (!old_rt_seen && same("RuntimeAttributes", e->name())) {
      old_rt_seen = true;
      continue;
    }
    put_member_name(output, e->name(), first);
    first = false;
    // Inside the object's text its members are written as `to_JSON` writes them.
    write_value(output, e->value(), 0);
  }
  if (!first) put(output, ",\n");
  put(output, "\"RuntimeAttributes\" : {");
  RtWriter rt(output);
  const bool added = obj->visit_rt_attrs(rt) == 0;
  put(output, "}}");
  // The object's own text is what was written from `start`: in its own builder it would not
  // have fitted once it reaches the common ceiling, however large the output may grow.
  if (!added || output.flag() != 0 || output.size() - start >= HXCStrBuffer::kMaxBytes) {
    // At the limit, whether the object's text alone reached it only its own text tells (with
    // its ERROR): the object then gives null and the output goes on, or the output was full
    // anyway and stays flagged.
    output.shrink_to(start);
    output.clear_flag();
    write_object_text(output, obj, 1);
    return;
  }
  // The dump takes a "RuntimeAttributes" member out of the attribute list, as
  // `get_dump_JSON` does.
  if (old_rt_seen) attrs->remove("RuntimeAttributes");
}
