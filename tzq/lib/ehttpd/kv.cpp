/*
 * Keeps typed key/value pairs in property sets, each a vector of entries sorted by strcmp on the
 * key, and copies, updates, merges, compares, prints and packs them. Lookups search that order and
 * merges walk two sorted lists in step, so an insert at the wrong place breaks both. The flags in
 * a value's type decide how its payload is copied, freed and packed, and those paths must agree
 * with one another. Packing first computes the size and then writes the bytes, and unpacking reads
 * the same big-endian layout with bounds and depth checks. Printing collects XML-like text or JSON
 * in a stream.
 */
#include "lib/ehttpd/kv.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lib/config/JSONEscape.h"
#include "lib/ehttpd/base64.h"
#include "lib/primitives/BigEndian.h"

namespace {

// Limits recursion while unpacking. Each nested set or array adds one level; depth 64 still passes
// and 65 is refused, so a deeply nested block cannot exhaust the stack.
const int kMaxDepth = 64;

// Most switches below work on this bare type number. The flag bits say how the payload is held,
// not what kind of value it is.
u32 base_type(u32 type) { return type & ~PS_TYPE_FLAGS; }

// Expects a type already stripped of its flags. The range test relies on the enumerators from
// PS_OBJECT to PS_I18NFS being consecutive and all holding a propertyset_t as payload.
bool is_nested(u32 t) { return t == PS_PROPERTY_SET || (t >= PS_OBJECT && t <= PS_I18NFS); }

// Gives null for a type without a name, so a caller that may meet one has to test before passing
// the result to a %s format.
const char* type_name(u32 t) {
  switch (t) {
    case PS_BOOLEAN: return "boolean";
    case PS_INT32: return "int32";
    case PS_UINT32: return "uint32";
    case PS_INT64: return "int64";
    case PS_UINT64: return "uint64";
    case PS_STRING: return "string";
    case PS_WSTRING: return "wstring";
    case PS_BINARY: return "binary";
    case PS_GUID: return "guid";
    case PS_PROPERTY_SET: return "property_set";
    case PS_OBJID: return "objid";
    case PS_OBJECT: return "object";
    case PS_PROVIDER: return "provider";
    case PS_DATABASE: return "database";
    case PS_TYPE_OBJECT: return "type_object";
    case PS_I18N: return "i18n";
    case PS_I18NFS: return "i18nfs";
    case PS_TIME: return "time";
    default: return nullptr;
  }
}

// Width of the packed fixed-width types, 0 for the others.
u32 fixed_width(u32 t) {
  switch (t) {
    case PS_BOOLEAN: return 1;
    case PS_INT32:
    case PS_UINT32: return 4;
    case PS_INT64:
    case PS_UINT64:
    case PS_TIME: return 8;
    case PS_GUID:
    case PS_OBJID: return 16;
    default: return 0;
  }
}

// The first `width` payload bytes, zeros where a short payload ends.
void read_payload(const property_value_t* v, void* out, u32 width) {
  memset(out, 0, width);
  if (v->data != nullptr) memcpy(out, v->data, v->size < width ? v->size : width);
}

void* copy_bytes(const void* data, u32 size) {
  // At least one byte is requested, so that an empty payload still gets a block of its own that
  // can be passed to free.
  void* p = malloc(size ? size : 1);
  if (size && data) memcpy(p, data, size);
  return p;
}

// The search key comes first and the vector element second, so the sign of the result tells on
// which side of the element the key lies.
int key_cmp(const void* key, const void* elem) {
  return strcmp(static_cast<const char*>(key), static_cast<const key_value_t*>(elem)->key);
}

qx_vector* props(const propertyset_t* ps) { return ps->_properties; }

// Releases the payload but not the value around it. The order of tests matters: an array is freed
// with its elements, a borrowed payload is left to its owner, an unpacked nested set goes through
// ps_free, and the rest, prepacked sets included, is one flat malloc block.
void payload_free(property_value_t* v) {
  if (v->type & PS_ARRAY_FLAG) {
    val_array_free(static_cast<value_array_t*>(v->data));
  } else if (!(v->type & PS_BORROWED_FLAG)) {
    if (!(v->type & PS_PREPACKED_FLAG) && is_nested(base_type(v->type)))
      ps_free(static_cast<propertyset_t*>(v->data));
    else
      free(v->data);
  }
  v->data = nullptr;
}

// A deep copy of a payload of that type and size.
void* payload_copy(u32 type, u32 size, const void* data) {
  if (data == nullptr) return nullptr;
  if (type & PS_ARRAY_FLAG) return val_array_copy(static_cast<const value_array_t*>(data));
  if (!(type & PS_PREPACKED_FLAG) && is_nested(base_type(type)))
    return ps_copy(static_cast<const propertyset_t*>(data));
  return copy_bytes(data, size);
}

// A copy owns its payload, so it never carries the borrowed flag of a non-array source.
u32 owned_type(u32 type) { return type & ~PS_BORROWED_FLAG; }

// Shared body of ps_update and ps_check_update. It scans the sorted entries until the key matches,
// where Update decides the result, or until a greater key shows that it is absent. With keys a and
// d, updating c stops at index 1 and inserts there, which keeps the order. A copy is inserted, so
// kv stays with the caller.
template <int (*Update)(key_value_t*, const key_value_t*)>
int walk_update(propertyset_t* ps, const key_value_t* kv) {
  if (kv == nullptr || kv->data == nullptr) return PS_MISSING;
  qx_vector* v = props(ps);
  s32 i = 0;
  for (; i < v->_count; ++i) {
    key_value_t* e = static_cast<key_value_t*>(v->_array[i]);
    const int c = strcmp(e->key, kv->key);
    if (c == 0) return Update(e, kv);
    if (c > 0) break;
  }
  qx_vector_insert(v, kv_copy(kv), i);
  return PS_OK;
}

// Writes two blanks per level in pieces of at most 64, the length of the literal, so k must not
// exceed that length. Level 40 needs 80 blanks and is written as 64 and then 16. Zero and negative
// levels write nothing.
void print_indent(qx_stream* s, int level) {
  static const char blanks[] = "                                                                ";
  u32 n = level > 0 ? static_cast<u32>(level) * 2 : 0;
  while (n > 0) {
    const u32 k = n < 64 ? n : 64;
    qx_write_stream(s, blanks, k);
    n -= k;
  }
}

void put_text(qx_stream* s, const std::string& text) {
  qx_write_stream(s, text.data(), static_cast<u32>(text.size()));
}

// Replaces the three characters that matter in element text. Quotes pass unchanged, so the result
// is not meant for use inside an attribute.
std::string xml_escape(const char* text) {
  std::string out;
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += *p;
    }
  }
  return out;
}

void json_string(qx_stream* s, const char* text, size_t len) {
  static const JsonEscapeOptions opt{true, true, true};
  qx_write_stream(s, "\"", 1);
  put_text(s, json_escape(std::string_view(text, len), opt));
  qx_write_stream(s, "\"", 1);
}

std::string base64_of(const property_value_t* v) {
  // Four characters for every started group of three bytes, plus one for a terminator. A payload
  // of 5 bytes gives 7 / 3 * 4 + 1 = 9, that is 8 characters and the terminator. The string is
  // then cut to the length the encoder reports.
  const size_t room = (static_cast<size_t>(v->size) + 2) / 3 * 4 + 1;
  std::string out(room, '\0');
  const int n = base64_encode(&out[0], room, static_cast<const unsigned char*>(v->data),
                              v->data ? v->size : 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The UTF-8 text of a wstring value; false when there is none.
bool wstring_text(const property_value_t* v, std::string& out) {
  if (v->data == nullptr || v->size == 0) return false;
  // The size counts bytes, and a two-byte unit becomes at most three bytes of UTF-8, so this
  // leaves ample room. It also meets the demand of qx_utf16toutf8 that the buffer be larger than
  // the input length.
  const u32 room = 4 * v->size + 1;
  std::string buf(room, '\0');
  const int n = qx_utf16toutf8(static_cast<const u16*>(v->data), v->size, &buf[0], room);
  if (n <= 0) return false;
  out.assign(buf.c_str());  // up to the first NUL, as the text is printed
  return !out.empty();
}

std::string guid_text(const property_value_t* v) {
  qx_guid g;
  read_payload(v, &g, sizeof g);
  // The text takes 38 characters and a terminator, so 40 bytes are enough for guidtostr.
  char text[40];
  guidtostr(&g, text);
  return text;
}

void value_print(qx_stream* s, const property_value_t* v, int level);

// Writes what stands between the value tags. The scalar cases leave their line open after the
// text, and the shared last statement closes it; binary and nested values close their own element
// and return early. The early returns for prepacked, borrowed and textless wide values come before
// any opening tag, so they leave no unbalanced element.
void value_content_print(qx_stream* s, const property_value_t* v, int level) {
  const u32 t = v->type;
  if (t & PS_ARRAY_FLAG) {
    const value_array_t* a = static_cast<const value_array_t*>(v->data);
    if (a == nullptr) return;
    const char* name = type_name(base_type(t));
    if (name) print_string(s, level, "<array datatype=\"%s\">\n", name);
    for (s32 i = 0; i < a->val_array->_count; ++i)
      value_print(s, static_cast<const property_value_t*>(a->val_array->_array[i]), level + 1);
    print_string(s, level, "</array>\n");
    return;
  }
  // Arrays have been dealt with above, so this skips only single values. A prepacked payload is
  // raw packed bytes and could not be read as the type's in-memory form.
  if (t & (PS_PREPACKED_FLAG | PS_BORROWED_FLAG)) return;
  const int l = level + 1;
  union {
    u8 b;
    s32 i32;
    u32 u32v;
    s64 i64;
    u64 u64v;
  } n;
  switch (t) {
    case PS_BOOLEAN:
      read_payload(v, &n.b, 1);
      print_string(s, l, "<data datatype=\"boolean\"> %s", n.b ? "True" : "False");
      break;
    case PS_INT32:
      read_payload(v, &n.i32, 4);
      print_string(s, l, "<data datatype=\"int32\"> %d", n.i32);
      break;
    case PS_UINT32:
      read_payload(v, &n.u32v, 4);
      print_string(s, l, "<data datatype=\"uint32\"> %u", n.u32v);
      break;
    case PS_INT64:
      read_payload(v, &n.i64, 8);
      print_string(s, l, "<data datatype=\"int64\"> %lld", static_cast<long long>(n.i64));
      break;
    case PS_UINT64:
    case PS_TIME:
      read_payload(v, &n.u64v, 8);
      print_string(s, l, "<data datatype=\"%s\"> %llu", type_name(t),
                   static_cast<unsigned long long>(n.u64v));
      break;
    case PS_STRING:
      print_string(s, l, "<data datatype=\"string\"> %s",
                   xml_escape(v->data ? static_cast<const char*>(v->data) : "").c_str());
      break;
    case PS_WSTRING: {
      std::string text;
      if (!wstring_text(v, text)) return;
      print_string(s, l, "<data datatype=\"wstring\"> %s", xml_escape(text.c_str()).c_str());
      break;
    }
    case PS_BINARY:
      print_string(s, l, "<data datatype=\"binary\">%s</data>\n", base64_of(v).c_str());
      return;
    case PS_GUID:
    case PS_OBJID:
      print_string(s, l, "<data datatype=\"%s\"> %s", type_name(t), guid_text(v).c_str());
      break;
    default:
      if (!is_nested(t)) return;
      print_string(s, l, "<data datatype=\"%s\">\n", type_name(t));
      if (v->data) ps_print(s, static_cast<const propertyset_t*>(v->data), l + 1);
      print_string(s, l, "</data>\n");
      return;
  }
  // Written without print_string, which would put an indent between the text and its closing tag.
  qx_vprintf_stream(s, "</data>\n");
}

void value_print(qx_stream* s, const property_value_t* v, int level) {
  print_string(s, level, "<value>\n");
  if (v) value_content_print(s, v, level);
  print_string(s, level, "</value>\n");
}

// Writes only the value, with no indent before it and no newline after it, because the caller has
// already written the key and adds the comma. Booleans come out as the quoted words "True" and
// "False", while integers are bare numbers, 64-bit ones included.
void value_printjson(qx_stream* s, const property_value_t* v, int level) {
  const u32 t = v->type;
  if (t & PS_ARRAY_FLAG) {
    if (v->data) val_array_printjson(s, static_cast<const value_array_t*>(v->data), level);
    return;
  }
  union {
    u8 b;
    s32 i32;
    u32 u32v;
    s64 i64;
    u64 u64v;
  } n;
  switch (base_type(t)) {
    case PS_BOOLEAN:
      read_payload(v, &n.b, 1);
      qx_vprintf_stream(s, "\"%s\"", n.b ? "True" : "False");
      break;
    case PS_INT32:
      read_payload(v, &n.i32, 4);
      qx_vprintf_stream(s, "%d", n.i32);
      break;
    case PS_UINT32:
      read_payload(v, &n.u32v, 4);
      qx_vprintf_stream(s, "%u", n.u32v);
      break;
    case PS_INT64:
      read_payload(v, &n.i64, 8);
      qx_vprintf_stream(s, "%lld", static_cast<long long>(n.i64));
      break;
    case PS_UINT64:
    case PS_TIME:
      read_payload(v, &n.u64v, 8);
      qx_vprintf_stream(s, "%llu", static_cast<unsigned long long>(n.u64v));
      break;
    case PS_STRING: {
      const char* text = v->data ? static_cast<const char*>(v->data) : "";
      json_string(s, text, strlen(text));
      break;
    }
    case PS_WSTRING: {
      std::string text;
      if (wstring_text(v, text)) json_string(s, text.data(), text.size());
      break;
    }
    case PS_BINARY:
      qx_vprintf_stream(s, "\"%s\"", base64_of(v).c_str());
      break;
    case PS_GUID:
    case PS_OBJID:
      qx_vprintf_stream(s, "\"%s\"", guid_text(v).c_str());
      break;
    default:
      // A prepacked set is a block of packed bytes, not a propertyset_t, so it must not reach
      // ps_printjson.
      if (is_nested(base_type(t)) && !(t & PS_PREPACKED_FLAG) && v->data)
        ps_printjson(s, static_cast<const propertyset_t*>(v->data), level + 1);
  }
}

}  // namespace

// ---- construction and release ----

propertyset_t* new_ps(s32 size) {
  propertyset_t* ps = static_cast<propertyset_t*>(malloc(sizeof *ps));
  // Reserves room for at least 8 entries. The vector gets no destructor, because ps_free releases
  // the entries itself before deleting the vector.
  ps->_properties = new_qx_vector(size > 8 ? size : 8, nullptr);
  return ps;
}

// Takes over key and data without copying, so both must be blocks that kv_free can release: key
// from malloc, data in the form that the type and its flags call for. The type is not checked
// here; new_kv is the checking and copying counterpart.
key_value_t* new_kv_assign(char* key, u32 flags, u32 type, u32 size, void* data) {
  property_value_t* v = static_cast<property_value_t*>(malloc(sizeof *v));
  v->size = size;
  v->type = type;
  v->data = data;
  key_value_t* kv = static_cast<key_value_t*>(malloc(sizeof *kv));
  kv->flags = flags;
  kv->key = key;
  kv->data = v;
  return kv;
}

// Copies key and payload, so the caller keeps its own. A null key becomes the empty key, and an
// invalid type gives null, which ps_add and the update functions answer with PS_MISSING. For
// strings the size must count the terminator, because packing subtracts it again.
key_value_t* new_kv(const char* key, u32 flags, u32 type, u32 size, const void* data) {
  if (!is_valid_type(type)) return nullptr;
  return new_kv_assign(strdup(key ? key : ""), flags, owned_type(type), size,
                       payload_copy(type, size, data));
}

// The type describes the elements. It does not carry over to them: each element is a full
// property_value_t with a type of its own.
value_array_t* new_val_array(s32 initial_size, u32 type) {
  value_array_t* a = static_cast<value_array_t*>(malloc(sizeof *a));
  a->type = type;
  a->val_array = new_qx_vector(initial_size, nullptr);
  return a;
}

property_value_t* value_copy(const property_value_t* v) {
  if (v == nullptr) return nullptr;
  property_value_t* c = static_cast<property_value_t*>(malloc(sizeof *c));
  c->size = v->size;
  c->type = (v->type & PS_ARRAY_FLAG) ? v->type : owned_type(v->type);
  c->data = payload_copy(v->type, v->size, v->data);
  return c;
}

key_value_t* kv_copy(const key_value_t* kv) {
  if (kv == nullptr) return nullptr;
  key_value_t* c = static_cast<key_value_t*>(malloc(sizeof *c));
  c->flags = kv->flags;
  c->key = strdup(kv->key);
  c->data = value_copy(kv->data);
  return c;
}

value_array_t* val_array_copy(const value_array_t* a) {
  if (a == nullptr) return nullptr;
  value_array_t* c = static_cast<value_array_t*>(malloc(sizeof *c));
  c->type = a->type;
  c->val_array = new_qx_vector(a->val_array->_count, a->val_array->_dtor);
  for (s32 i = 0; i < a->val_array->_count; ++i)
    qx_vector_pushback(c->val_array,
                       value_copy(static_cast<const property_value_t*>(a->val_array->_array[i])));
  return c;
}

// Appending is enough here, since the source is already sorted and the copy keeps its order.
propertyset_t* ps_copy(const propertyset_t* ps) {
  if (ps == nullptr) return nullptr;
  propertyset_t* c = new_ps(props(ps)->_count);
  for (s32 i = 0; i < props(ps)->_count; ++i)
    qx_vector_pushback(c->_properties, kv_copy(static_cast<key_value_t*>(props(ps)->_array[i])));
  return c;
}

void value_free(property_value_t* v) {
  if (v == nullptr) return;
  payload_free(v);
  free(v);
}

void kv_free(key_value_t* kv) {
  if (kv == nullptr) return;
  value_free(kv->data);
  free(kv->key);
  free(kv);
}

// The elements go first, while the vector that lists them still exists; the vector and the array
// header follow.
void val_array_free(value_array_t* a) {
  if (a == nullptr) return;
  for (s32 i = 0; i < a->val_array->_count; ++i)
    value_free(static_cast<property_value_t*>(a->val_array->_array[i]));
  qx_vector_delete(a->val_array);
  free(a);
}

void ps_free(propertyset_t* ps) {
  if (ps == nullptr) return;
  for (s32 i = 0; i < props(ps)->_count; ++i) kv_free(static_cast<key_value_t*>(props(ps)->_array[i]));
  qx_vector_delete(ps->_properties);
  free(ps);
}

// Both sets share one vector, so a change through either shows in the other. Release the copy with
// ps_shallow_free; calling ps_free on both would free the entries twice.
propertyset_t* ps_shallow_copy(const propertyset_t* ps) {
  propertyset_t* c = static_cast<propertyset_t*>(malloc(sizeof *c));
  c->_properties = ps->_properties;
  return c;
}

// Frees only the header and leaves the shared vector and its entries to the set they came from.
void ps_shallow_free(propertyset_t* ps) { free(ps); }

// ---- access ----

s32 ps_getcount(const propertyset_t* ps) { return props(ps)->_count; }

// No range check: index must lie between 0 and ps_getcount - 1.
key_value_t* ps_at(const propertyset_t* ps, s32 index) {
  return static_cast<key_value_t*>(props(ps)->_array[index]);
}

// Needs the set sorted by key. The entry still belongs to the set, so the pointer is good only
// until that entry is removed or the set is freed.
key_value_t* ps_lookup(const propertyset_t* ps, const char* key) {
  const s32 i = qx_vector_find_sorted(props(ps), key_cmp, key);
  return i < 0 ? nullptr : ps_at(ps, i);
}

// Takes the entry out of the set and hands it to the caller, who then has to pass it to kv_free or
// add it to another set. Null means that the key was not there.
key_value_t* ps_remove(propertyset_t* ps, const char* key) {
  const s32 i = qx_vector_find_sorted(props(ps), key_cmp, key);
  return i < 0 ? nullptr : static_cast<key_value_t*>(qx_vector_remove(ps->_properties, i));
}

int ps_delete(propertyset_t* ps, const char* key) {
  key_value_t* kv = ps_remove(ps, key);
  if (kv == nullptr) return PS_NOT_FOUND;
  kv_free(kv);
  return PS_OK;
}

// Takes ownership of kv only when it returns PS_OK. On PS_EXISTS or PS_MISSING the set is
// unchanged and the caller still has to free kv.
int ps_add(propertyset_t* ps, key_value_t* kv) {
  if (kv == nullptr || kv->data == nullptr) return PS_MISSING;
  qx_vector* v = props(ps);
  s32 low = 0, high = v->_count - 1, middle = 0;
  int last = 0;
  while (low <= high) {
    middle = (low + high) / 2;
    last = strcmp(kv->key, static_cast<key_value_t*>(v->_array[middle])->key);
    if (last == 0) return PS_EXISTS;
    if (last < 0)
      high = middle - 1;
    else
      low = middle + 1;
  }
  // The search ends beside the gap, and the last comparison tells on which side. Adding d to a, c,
  // e looks at c (greater, go right) and then at e at index 2 (smaller), so d goes in at 2, before
  // e. In an empty set the loop does not run, and both start values of 0 insert at 0.
  qx_vector_insert(v, kv, last > 0 ? middle + 1 : middle);
  return PS_OK;
}

// ---- updates ----

int kv_update(key_value_t* dest, const key_value_t* src) {
  if (dest->data->type != src->data->type) return PS_TYPE_MISMATCH;
  // The copy is made before the old value is freed, so dest and src may be the same entry.
  property_value_t* c = value_copy(src->data);
  value_free(dest->data);
  dest->data = c;
  return PS_OK;
}

int kv_check_update(key_value_t* dest, const key_value_t* src) {
  if (dest->data->type != src->data->type) return PS_TYPE_MISMATCH;
  // Only a sure match counts as unchanged. For types that value_compare does not examine the value
  // is copied again and PS_OK is returned.
  if (value_compare(dest->data, src->data)) return PS_UNCHANGED;
  return kv_update(dest, src);
}

// Moves the value instead of copying it, and unlike kv_update it takes over the flags too. On
// success the rest of the source entry is freed and the caller's pointer cleared. On a type
// mismatch nothing is touched and the caller still owns the source.
int kv_update_fast(key_value_t* dest, key_value_t** src) {
  key_value_t* s = *src;
  if (dest->data->type != s->data->type) return PS_TYPE_MISMATCH;
  value_free(dest->data);
  dest->data = s->data;
  dest->flags = s->flags;
  free(s->key);
  free(s);
  *src = nullptr;
  return PS_OK;
}

int ps_update(propertyset_t* ps, const key_value_t* kv) { return walk_update<kv_update>(ps, kv); }

int ps_check_update(propertyset_t* ps, const key_value_t* kv) {
  return walk_update<kv_check_update>(ps, kv);
}

// Like ps_update but without copies: the entry itself goes into the set, or its value moves into
// the entry already there. After PS_OK *kv is null; after any other result the caller keeps it.
int ps_update_fast(propertyset_t* ps, key_value_t** kv) {
  if (kv == nullptr || *kv == nullptr || (*kv)->data == nullptr) return PS_MISSING;
  qx_vector* v = props(ps);
  s32 i = 0;
  for (; i < v->_count; ++i) {
    key_value_t* e = static_cast<key_value_t*>(v->_array[i]);
    const int c = strcmp(e->key, (*kv)->key);
    if (c == 0) return kv_update_fast(e, kv);
    if (c > 0) break;
  }
  qx_vector_insert(v, *kv, i);
  *kv = nullptr;
  return PS_OK;
}

// ---- merges ----
// One pass over both sorted lists: `i` is the destination position for the next source key.

int ps_merge(propertyset_t* dest, const propertyset_t* src) {
  qx_vector* d = props(dest);
  s32 i = 0;
  for (s32 j = 0; j < props(src)->_count; ++j) {
    const key_value_t* s = ps_at(src, j);
    while (i < d->_count && strcmp(static_cast<key_value_t*>(d->_array[i])->key, s->key) < 0) ++i;
    if (i < d->_count && strcmp(static_cast<key_value_t*>(d->_array[i])->key, s->key) == 0) {
      kv_update(static_cast<key_value_t*>(d->_array[i]), s);
    } else {
      qx_vector_insert(d, kv_copy(s), i);
      ++i;
    }
  }
  return PS_OK;
}

// Merges like ps_merge but reports whether anything changed. A type mismatch does not stop the
// pass: the other keys are still merged, and the mismatch then takes precedence over the changed
// state in the result.
int ps_merge_internal(propertyset_t* dest, const propertyset_t* src, u32 clear_flag) {
  qx_vector* d = props(dest);
  s32 i = 0;
  bool changed = false, mismatch = false;
  for (s32 j = 0; j < props(src)->_count; ++j) {
    const key_value_t* s = ps_at(src, j);
    while (i < d->_count && strcmp(static_cast<key_value_t*>(d->_array[i])->key, s->key) < 0) ++i;
    key_value_t* e = i < d->_count ? static_cast<key_value_t*>(d->_array[i]) : nullptr;
    if (e != nullptr && strcmp(e->key, s->key) == 0) {
      const int r = kv_check_update(e, s);
      // Cleared on each key found in both sets, even if its value was equal or of another type.
      // Entries that are inserted keep the flags of the source.
      e->flags &= ~clear_flag;
      if (r == PS_TYPE_MISMATCH) mismatch = true;
      if (r == PS_OK) changed = true;
    } else {
      qx_vector_insert(d, kv_copy(s), i);
      ++i;
      changed = true;
    }
  }
  if (mismatch) return PS_MISSING;
  return changed ? PS_OK : PS_UNCHANGED;
}

// Empties src into dest without copying and then frees src, so *src is null afterwards. Entries
// refused for a type mismatch are freed with it.
int ps_merge_fast(propertyset_t* dest, propertyset_t** src) {
  qx_vector* d = props(dest);
  qx_vector* sv = props(*src);
  s32 i = 0, kept = 0;
  for (s32 j = 0; j < sv->_count; ++j) {
    key_value_t* s = static_cast<key_value_t*>(sv->_array[j]);
    sv->_array[j] = nullptr;
    while (i < d->_count && strcmp(static_cast<key_value_t*>(d->_array[i])->key, s->key) < 0) ++i;
    key_value_t* e = i < d->_count ? static_cast<key_value_t*>(d->_array[i]) : nullptr;
    if (e != nullptr && strcmp(e->key, s->key) == 0) {
      // Refused entries are gathered at the front of the source vector. kept never exceeds j, so
      // this cannot overwrite an entry not yet read. If only the second of three is refused, it
      // moves to slot 0 and kept ends at 1.
      if (kv_update_fast(e, &s) != PS_OK) sv->_array[kept++] = s;
    } else {
      qx_vector_insert(d, s, i);
      ++i;
    }
  }
  // Must come before ps_free, which would otherwise walk the slots whose entries have moved to
  // dest.
  sv->_count = kept;
  ps_free(*src);
  *src = nullptr;
  return PS_OK;
}

// ---- comparison and checks ----

int value_compare(const property_value_t* a, const property_value_t* b) {
  if (a == nullptr || b == nullptr || a->type != b->type) return 0;
  if (a->type & PS_ARRAY_FLAG) {
    const value_array_t* x = static_cast<const value_array_t*>(a->data);
    const value_array_t* y = static_cast<const value_array_t*>(b->data);
    if (x == nullptr || y == nullptr) return x == y;
    if (x->val_array->_count != y->val_array->_count) return 0;
    for (s32 i = 0; i < x->val_array->_count; ++i)
      if (!value_compare(static_cast<const property_value_t*>(x->val_array->_array[i]),
                         static_cast<const property_value_t*>(y->val_array->_array[i])))
        return 0;
    return 1;
  }
  switch (base_type(a->type)) {
    case PS_INT32:
    case PS_UINT32: {
      u32 x, y;
      read_payload(a, &x, 4);
      read_payload(b, &y, 4);
      return x == y;
    }
    case PS_STRING:
      if (a->data == nullptr || b->data == nullptr) return a->data == b->data;
      return strcmp(static_cast<const char*>(a->data), static_cast<const char*>(b->data)) == 0;
    case PS_PROPERTY_SET:
      if (a->type & PS_PREPACKED_FLAG) return 0;
      if (a->data == nullptr || b->data == nullptr) return a->data == b->data;
      return ps_compare(static_cast<const propertyset_t*>(a->data),
                        static_cast<const propertyset_t*>(b->data));
    default:
      return 0;
  }
}

// Compares key and value only; entries that differ just in their flags count as equal.
int kv_compare(const key_value_t* a, const key_value_t* b) {
  if (strcmp(a->key, b->key) != 0) return 0;
  return value_compare(a->data, b->data);
}

int ps_compare(const propertyset_t* a, const propertyset_t* b) {
  if (ps_getcount(a) != ps_getcount(b)) return 0;
  // Comparing by position works because both sets are sorted by key.
  for (s32 i = 0; i < ps_getcount(a); ++i)
    if (!kv_compare(ps_at(a, i), ps_at(b, i))) return 0;
  return 1;
}

// Ignores the flag bits, so an array of a valid type passes as well.
int is_valid_type(u32 type) {
  const u32 t = base_type(type);
  return (t >= 1 && t <= 17) || t == PS_TIME;
}

// Accepts an ASCII letter or underscore, followed by letters, digits, underscores or blanks. "_id
// 2" passes and "2id" does not. The empty key fails at the first test, because its terminator is
// not a letter.
int is_valid_key(const char* key) {
  if (key == nullptr) return 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(key[0])) return 0;
  for (const char* p = key + 1; *p; ++p)
    if (!alpha(*p) && !(*p >= '0' && *p <= '9') && *p != ' ') return 0;
  return 1;
}

// ---- packed form ----

u32 value_binary_pack_size(const property_value_t* v) {
  if (v->type & PS_PREPACKED_FLAG) return v->size;
  if (v->type & PS_ARRAY_FLAG) return val_array_binary_pack_size(static_cast<const value_array_t*>(v->data));
  const u32 t = base_type(v->type);
  if (const u32 w = fixed_width(t)) return w;
  switch (t) {
    // Four bytes of length and the text without its terminator: "abc" has size 4 and packs to 3 +
    // 4 = 7 bytes.
    case PS_STRING: return (v->size ? v->size - 1 : 0) + 4;
    // Counts whole 16-bit units and drops the terminating one. Two characters and a terminator
    // have size 6, so 3 - 1 = 2 units pack to 2 * 2 + 4 = 8 bytes.
    case PS_WSTRING: return (v->size / 2 ? v->size / 2 - 1 : 0) * 2 + 4;
    case PS_BINARY: return v->size + 4;
    default:
      return is_nested(t) ? ps_binary_pack_size(static_cast<const propertyset_t*>(v->data)) : 0;
  }
}

u32 val_array_binary_pack_size(const value_array_t* a) {
  u32 n = 4;
  if (a == nullptr) return n;
  for (s32 i = 0; i < a->val_array->_count; ++i)
    n += value_binary_pack_size(static_cast<const property_value_t*>(a->val_array->_array[i]));
  return n;
}

u32 kv_binary_pack_size(const key_value_t* kv) {
  // The 12 bytes are the type, the key length and the flags, four each. A key "id" with a PS_INT32
  // value takes 12 + 2 + 4 = 18 bytes.
  return 12 + static_cast<u32>(strlen(kv->key)) + value_binary_pack_size(kv->data);
}

u32 ps_binary_pack_size(const propertyset_t* ps) {
  // The four bytes hold the entry count. A null set packs as an empty one, so it needs them too.
  u32 n = 4;
  if (ps == nullptr) return n;
  for (s32 i = 0; i < ps_getcount(ps); ++i) n += kv_binary_pack_size(ps_at(ps, i));
  return n;
}

// Writes the payload at pos and returns the position just after it, so calls can be chained. It
// does no bounds check; the caller must have reserved value_binary_pack_size bytes. Numbers go out
// big-endian whatever the byte order of the host.
u8* value_binary_pack(const property_value_t* v, u8* pos) {
  if (v->type & PS_PREPACKED_FLAG) {
    // These bytes go out as they stand, so they must already be in the packed form of the type,
    // including any count or length that belongs in front.
    if (v->size && v->data) memcpy(pos, v->data, v->size);
    return pos + v->size;
  }
  if (v->type & PS_ARRAY_FLAG) return val_array_binary_pack(static_cast<const value_array_t*>(v->data), pos);
  const u32 t = base_type(v->type);
  switch (t) {
    case PS_BOOLEAN:
      read_payload(v, pos, 1);
      return pos + 1;
    case PS_INT32:
    case PS_UINT32: {
      u32 x;
      read_payload(v, &x, 4);
      BigEndian::put_u32(pos, x);
      return pos + 4;
    }
    case PS_INT64:
    case PS_UINT64:
    case PS_TIME: {
      u64 x;
      read_payload(v, &x, 8);
      BigEndian::put_u64(pos, x);
      return pos + 8;
    }
    case PS_STRING: {
      const u32 len = v->size ? v->size - 1 : 0;
      BigEndian::put_u32(pos, len);
      if (len) memcpy(pos + 4, v->data, len);
      return pos + 4 + len;
    }
    case PS_WSTRING: {
      const u32 units = v->size / 2 ? v->size / 2 - 1 : 0;
      // The prefix counts 16-bit units, not bytes, unlike the one for strings and binary data.
      BigEndian::put_u32(pos, units);
      pos += 4;
      const u16* w = static_cast<const u16*>(v->data);
      for (u32 i = 0; i < units; ++i, pos += 2) BigEndian::put_u16(pos, w[i]);
      return pos;
    }
    case PS_BINARY:
      BigEndian::put_u32(pos, v->size);
      if (v->size) memcpy(pos + 4, v->data, v->size);
      return pos + 4 + v->size;
    case PS_GUID:
    case PS_OBJID: {
      qx_guid g;
      read_payload(v, &g, sizeof g);
      // The first three fields are numbers and get swapped to big-endian; the last eight bytes are
      // a plain byte sequence and keep their order.
      BigEndian::put_u32(pos, g.Data1);
      BigEndian::put_u16(pos + 4, g.Data2);
      BigEndian::put_u16(pos + 6, g.Data3);
      memcpy(pos + 8, g.Data4, 8);
      return pos + 16;
    }
    default:
      return is_nested(t) ? ps_binary_pack(static_cast<const propertyset_t*>(v->data), pos) : pos;
  }
}

// Writes the count and then the bare payloads. No type is stored per element, so each element must
// have the base type named by the array's entry, or the reader will misread the bytes.
u8* val_array_binary_pack(const value_array_t* a, u8* pos) {
  const s32 n = a ? a->val_array->_count : 0;
  BigEndian::put_u32(pos, static_cast<u32>(n));
  pos += 4;
  for (s32 i = 0; i < n; ++i)
    pos = value_binary_pack(static_cast<const property_value_t*>(a->val_array->_array[i]), pos);
  return pos;
}

u8* kv_binary_pack(const key_value_t* kv, u8* pos) {
  const u32 klen = static_cast<u32>(strlen(kv->key));
  // The two flags describe only how the payload is held in memory, and value_binary_unpack rejects
  // a type that carries them. The array flag stays, because the reader needs it to choose the
  // layout.
  BigEndian::put_u32(pos, kv->data->type & ~(PS_PREPACKED_FLAG | PS_BORROWED_FLAG));
  BigEndian::put_u32(pos + 4, klen);
  memcpy(pos + 8, kv->key, klen);
  pos += 8 + klen;
  BigEndian::put_u32(pos, kv->flags);
  return value_binary_pack(kv->data, pos + 4);
}

u8* ps_binary_pack(const propertyset_t* ps, u8* pos) {
  const s32 n = ps ? ps_getcount(ps) : 0;
  BigEndian::put_u32(pos, static_cast<u32>(n));
  pos += 4;
  for (s32 i = 0; i < n; ++i) pos = kv_binary_pack(ps_at(ps, i), pos);
  return pos;
}

// Returns a malloc block that the caller frees; size may be null if the length is not wanted. A
// null set gives the 4-byte form of an empty one.
u8* ps_marshal(const propertyset_t* ps, u32* size) {
  const u32 n = ps_binary_pack_size(ps);
  u8* block = static_cast<u8*>(malloc(n));
  ps_binary_pack(ps, block);
  if (size) *size = n;
  return block;
}

namespace {

// Moves pos only on success. Comparing the bytes left, rather than pos + 4 with end, avoids
// forming a pointer beyond the buffer.
bool take32(const u8*& pos, const u8* end, u32& out) {
  if (end - pos < 4) return false;
  out = BigEndian::get_u32(pos);
  pos += 4;
  return true;
}

}  // namespace

// Reads one value and returns the position after it. On failure it returns null and leaves *out
// null, with whatever was built so far already freed, so callers need only pass the failure on.
// The type comes from the entry in front, as the payload does not repeat it.
const u8* value_binary_unpack(const u8* pos, const u8* end, u32 type, property_value_t** out,
                              int depth) {
  *out = nullptr;
  if (pos == nullptr || depth > kMaxDepth || !is_valid_type(type) ||
      (type & (PS_PREPACKED_FLAG | PS_BORROWED_FLAG)))
    return nullptr;
  void* data = nullptr;
  // Stays 0 for arrays and nested sets, whose packed size is computed from their contents instead.
  u32 size = 0;
  if (type & PS_ARRAY_FLAG) {
    value_array_t* a = nullptr;
    // The array flag is removed for the elements, so an element may be a nested set but not
    // directly another array.
    pos = val_array_binary_unpack(pos, end, base_type(type), &a, depth + 1);
    if (pos == nullptr) return nullptr;
    data = a;
  } else {
    const u32 t = base_type(type);
    const u32 w = fixed_width(t);
    if (w != 0) {
      if (static_cast<size_t>(end - pos) < w) return nullptr;
      size = w;
      if (t == PS_BOOLEAN) {
        data = copy_bytes(pos, 1);
      } else if (w == 4) {
        const u32 x = BigEndian::get_u32(pos);
        data = copy_bytes(&x, 4);
      } else if (w == 8) {
        const u64 x = BigEndian::get_u64(pos);
        data = copy_bytes(&x, 8);
      } else {
        qx_guid g;
        g.Data1 = BigEndian::get_u32(pos);
        g.Data2 = BigEndian::get_u16(pos + 4);
        g.Data3 = BigEndian::get_u16(pos + 6);
        memcpy(g.Data4, pos + 8, 8);
        data = copy_bytes(&g, sizeof g);
      }
      pos += w;
    } else if (t == PS_STRING || t == PS_BINARY) {
      u32 len;
      if (!take32(pos, end, len) || static_cast<size_t>(end - pos) < len) return nullptr;
      // With this length, len + 1 would wrap to 0 and the terminator would be written outside the
      // block.
      if (t == PS_STRING && len == 0xFFFFFFFFu) return nullptr;
      size = t == PS_STRING ? len + 1 : len;
      char* p = static_cast<char*>(malloc(size ? size : 1));
      if (len) memcpy(p, pos, len);
      if (t == PS_STRING) p[len] = '\0';
      data = p;
      pos += len;
    } else if (t == PS_WSTRING) {
      u32 units;
      // Dividing the bytes left by two avoids doubling units, which could overflow. The upper
      // limit keeps 2 * units + 2 within 32 bits: the largest count allowed, 0x7FFFFFFE, gives
      // 0xFFFFFFFE.
      if (!take32(pos, end, units) || static_cast<size_t>(end - pos) / 2 < units ||
          units >= 0x7FFFFFFFu)
        return nullptr;
      size = 2 * units + 2;
      u16* w16 = static_cast<u16*>(malloc(size));
      for (u32 i = 0; i < units; ++i, pos += 2) w16[i] = BigEndian::get_u16(pos);
      w16[units] = 0;
      data = w16;
    } else {  // the nested-set types
      propertyset_t* ps = nullptr;
      pos = ps_binary_unpack(pos, end, &ps, depth + 1);
      if (pos == nullptr) return nullptr;
      data = ps;
    }
  }
  property_value_t* v = static_cast<property_value_t*>(malloc(sizeof *v));
  v->size = size;
  v->type = type;
  v->data = data;
  *out = v;
  return pos;
}

const u8* val_array_binary_unpack(const u8* pos, const u8* end, u32 type, value_array_t** out,
                                  int depth) {
  *out = nullptr;
  u32 count;
  if (pos == nullptr || depth > kMaxDepth || !take32(pos, end, count)) return nullptr;
  // The vector is not sized by count, which comes from the input. Each element uses up at least
  // one byte, so a count larger than the data ends with a failed read and not with a huge
  // allocation.
  value_array_t* a = new_val_array(0, type);
  for (u32 i = 0; i < count; ++i) {
    property_value_t* v = nullptr;
    pos = value_binary_unpack(pos, end, type, &v, depth);
    if (pos == nullptr) {
      // Frees the elements read before the failing one along with the array.
      val_array_free(a);
      return nullptr;
    }
    qx_vector_pushback(a->val_array, v);
  }
  *out = a;
  return pos;
}

// Reads the fields in the order kv_binary_pack writes them: type, key length, key bytes, flags,
// value.
const u8* kv_binary_unpack(const u8* pos, const u8* end, key_value_t** out, int depth) {
  *out = nullptr;
  u32 type, klen, flags;
  if (pos == nullptr || !take32(pos, end, type) || !take32(pos, end, klen) ||
      static_cast<size_t>(end - pos) < klen)
    return nullptr;
  // Only remembered here and copied after the value has been read, so the failure paths in between
  // have no key to free.
  const u8* key = pos;
  pos += klen;
  if (!take32(pos, end, flags)) return nullptr;
  property_value_t* v = nullptr;
  pos = value_binary_unpack(pos, end, type, &v, depth);
  if (pos == nullptr) return nullptr;
  char* k = static_cast<char*>(malloc(klen + 1));
  memcpy(k, key, klen);
  k[klen] = '\0';
  key_value_t* kv = static_cast<key_value_t*>(malloc(sizeof *kv));
  kv->flags = flags;
  kv->key = k;
  kv->data = v;
  *out = kv;
  return pos;
}

// Reads the count and then that many entries. If one fails, the entries already read are freed
// with the set and *out stays null. The sort order is rebuilt here and not taken from the input,
// because the later lookups and merges depend on it.
const u8* ps_binary_unpack(const u8* pos, const u8* end, propertyset_t** out, int depth) {
  *out = nullptr;
  u32 count;
  if (pos == nullptr || depth > kMaxDepth || !take32(pos, end, count)) return nullptr;
  propertyset_t* ps = new_ps(0);
  qx_vector* v = ps->_properties;
  for (u32 i = 0; i < count; ++i) {
    key_value_t* kv = nullptr;
    pos = kv_binary_unpack(pos, end, &kv, depth);
    if (pos == nullptr) {
      ps_free(ps);
      return nullptr;
    }
    // Before the first entry whose key is not smaller: sorted, a repeated key kept twice.
    s32 at = 0;
    while (at < v->_count && strcmp(static_cast<key_value_t*>(v->_array[at])->key, kv->key) < 0) ++at;
    qx_vector_insert(v, kv, at);
  }
  *out = ps;
  return pos;
}

// Returns 0 on success and -1 on failure, with *ps null in that case. The block is not kept, since
// keys and payloads are copied out of it. Bytes after the end of the set are left unread and do
// not cause a failure.
int ps_unmarshal(const u8* block, u32 size, propertyset_t** ps) {
  *ps = nullptr;
  if (block == nullptr) return -1;
  const u8* end = ps_binary_unpack(block, block + size, ps);
  if (end == nullptr) return -1;
  return 0;
}

// ---- printing ----

void print_string(qx_stream* s, int level, const char* fmt, ...) {
  print_indent(s, level);
  va_list ap;
  va_start(ap, fmt);
  char small[256];
  // The first vsnprintf uses up its argument list, so it works on a copy and leaves ap for the
  // second call.
  va_list copy;
  va_copy(copy, ap);
  const int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  // The return value excludes the terminator, so a text fits only if n is below 256. A text of 300
  // characters is formatted again into 301 bytes, and 300 of them are written. If formatting
  // fails, only the indent appears.
  if (n > 0 && static_cast<size_t>(n) < sizeof small) {
    qx_write_stream(s, small, static_cast<u32>(n));
  } else if (n > 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&big[0], big.size(), fmt, ap);
    qx_write_stream(s, big.data(), static_cast<u32>(n));
  }
  va_end(ap);
}

void ps_print(qx_stream* s, const propertyset_t* ps, int level) {
  print_string(s, level, "<propertyset>\n");
  for (s32 i = 0; i < ps_getcount(ps); ++i) kv_print(s, ps_at(ps, i), level + 1);
  print_string(s, level, "</propertyset>\n");
}

void kv_print(qx_stream* s, const key_value_t* kv, int level) {
  print_string(s, level, "<property>\n");
  print_string(s, level + 1, "<flags> %d </flags>\n", static_cast<int>(kv->flags));
  print_string(s, level + 1, "<key> %s </key>\n", kv->key);
  value_print(s, kv->data, level + 1);
  print_string(s, level, "</property>\n");
}

// Commas go between entries and not after the last one. No newline follows the closing brace, so
// that the caller can put a comma there when the set is nested in another.
void ps_printjson(qx_stream* s, const propertyset_t* ps, int level) {
  print_string(s, level + 1, "{\n");
  const s32 n = ps_getcount(ps);
  for (s32 i = 0; i < n; ++i) {
    kv_printjson(s, ps_at(ps, i), level + 1);
    qx_vprintf_stream(s, i + 1 < n ? ",\n" : "\n");
  }
  print_string(s, level, "}");
}

void kv_printjson(qx_stream* s, const key_value_t* kv, int level) {
  print_string(s, level + 1, "\"%s\" : ", kv->key);
  if (kv->data) value_printjson(s, kv->data, level + 1);
}

// The opening bracket has no indent because it follows the key on the same line. As with sets, the
// caller writes whatever comes after the closing bracket.
void val_array_printjson(qx_stream* s, const value_array_t* a, int level) {
  qx_vprintf_stream(s, "[\n");
  const s32 n = a->val_array->_count;
  for (s32 i = 0; i < n; ++i) {
    value_printjson(s, static_cast<const property_value_t*>(a->val_array->_array[i]), level + 1);
    qx_vprintf_stream(s, i + 1 < n ? ",\n" : "\n");
  }
  print_string(s, level, "]");
}

void ps_print_to_jsonfile(const propertyset_t* ps, int level, FILE* file) {
  if (ps == nullptr || file == nullptr) return;
  qx_stream* s = new_qx_stream(0);
  ps_printjson(s, ps, level);
  // The stream is written straight to the descriptor, so text still buffered in file has to go out
  // first or it would appear after the JSON. The file stays open.
  fflush(file);
  qx_print_stream(fileno(file), s);
  qx_delete_stream(s);
}

namespace {

// Builds the whole output in memory and then sends it to stderr in one call, framed by lines that
// bear the name of the calling function. A null set prints nothing, a null title prints as empty,
// and the result is 0 either way.
int dump(const propertyset_t* ps, const char* title, const char* name, bool json) {
  if (ps == nullptr) return 0;
  qx_stream* s = new_qx_stream(0);
  qx_vprintf_stream(s, "ujdintf: %s: -----------------------------------------\n", name);
  qx_vprintf_stream(s, "ujdintf: %s: %s\n", name, title ? title : "");
  qx_vprintf_stream(s, "ujdintf: %s: -----------------------------------------\n", name);
  if (json) {
    ps_printjson(s, ps, 0);
    qx_vprintf_stream(s, "\n");
  } else {
    ps_print(s, ps, 4);
  }
  qx_vprintf_stream(s, "ujdintf: %s: --------------- END ---------------------\n", name);
  // Pushes out anything stdio still holds for stderr before the descriptor is written directly, to
  // keep the order.
  fflush(stderr);
  qx_print_stream(STDERR_FILENO, s);
  qx_delete_stream(s);
  return 0;
}

}  // namespace

int display_propset(const propertyset_t* ps, const char* title) {
  return dump(ps, title, "display_propset", false);
}

int display_propset_json(const propertyset_t* ps, const char* title) {
  return dump(ps, title, "display_propset_json", true);
}

// ---- conversions ----

int qx_utf16toutf8(const u16* text, u32 length, char* out, u32 out_size) {
  // Asks for more room than the input length from the start, even where the result would be
  // shorter, as with ASCII text, which halves in size.
  if (out == nullptr || out_size <= length) return -2;
  const u32 units = length / 2;
  u32 o = 0;
  for (u32 i = 0; i < units; ++i) {
    u32 cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= units || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return -1;
      // Joins a surrogate pair into one code point. D83D and DE00 give 0x3D * 1024 + 0x200 +
      // 0x10000 = 0x1F600, which is then written as the four bytes F0 9F 98 80.
      cp = (cp - 0xD800) * 1024 + (text[i + 1] - 0xDC00u) + 0x10000;
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return -1;
    }
    const u32 n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // The comparison includes equality so that one byte is left for the terminator.
    if (o + n >= out_size) return -2;
    switch (n) {
      case 1: out[o++] = static_cast<char>(cp); break;
      case 2:
        out[o++] = static_cast<char>(0xC0 | (cp >> 6));
        out[o++] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
      case 3:
        out[o++] = static_cast<char>(0xE0 | (cp >> 12));
        out[o++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[o++] = static_cast<char>(0x80 | (cp & 0x3F));
        break;
      default:
        out[o++] = static_cast<char>(0xF0 | (cp >> 18));
        out[o++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[o++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[o++] = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

// Writes 38 characters and a terminator, so text must have room for at least 39 bytes. The hex
// digits are lower case and the braces are part of the result.
int guidtostr(const qx_guid* g, char* text) {
  return snprintf(text, 39, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g->Data1,
                  g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3],
                  g->Data4[4], g->Data4[5], g->Data4[6], g->Data4[7]);
}
