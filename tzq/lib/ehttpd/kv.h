// Property sets: named, typed values kept sorted by name (strcmp order), with deep copies,
// update and merge rules, comparison, a self-contained big-endian packed form, an XML-like and
// a JSON printing, and the UTF-16 and GUID conversions they need.
//
// A set owns its entries, an entry its key and value, a value its payload (unless the borrowed
// flag is set and the value is not an array); a nested set or array belongs to the value that
// holds it. Memory is malloc'ed. No global state, no locking: one thread at a time per set.
#pragma once

#include <stdio.h>

#include "lib/ehttpd/qx_vector.h"
#include "lib/ehttpd/qxstream.h"
#include "lib/platform/HXCTypes.h"

enum {
  PS_BOOLEAN = 1,
  PS_INT32 = 2,
  PS_UINT32 = 3,
  PS_INT64 = 4,
  PS_UINT64 = 5,
  PS_STRING = 6,
  PS_WSTRING = 7,
  PS_BINARY = 8,
  PS_GUID = 9,
  PS_PROPERTY_SET = 10,
  PS_OBJID = 11,
  PS_OBJECT = 12,
  PS_PROVIDER = 13,
  PS_DATABASE = 14,
  PS_TYPE_OBJECT = 15,
  PS_I18N = 16,
  PS_I18NFS = 17,
  PS_TIME = 0x10005
};

// Flag bits of a value's type.
const u32 PS_ARRAY_FLAG = 0x80000000u;      // payload is a value_array_t of the low 31 bits' type
const u32 PS_PREPACKED_FLAG = 0x40000000u;  // payload already holds the packed form
const u32 PS_BORROWED_FLAG = 0x20000000u;   // releasing does not release a non-array payload
const u32 PS_TYPE_FLAGS = PS_ARRAY_FLAG | PS_PREPACKED_FLAG | PS_BORROWED_FLAG;

// Result codes.
enum {
  PS_OK = 0,
  PS_EXISTS = 1,
  PS_NOT_FOUND = 2,
  PS_TYPE_MISMATCH = 3,
  PS_UNCHANGED = 4,
  PS_MISSING = 5
};

struct qx_guid {
  u32 Data1;
  u16 Data2;
  u16 Data3;
  u8 Data4[8];
};

struct property_value_t {
  u32 size;  // byte length of the payload
  u32 type;  // type tag with flag bits
  void* data;
};

struct key_value_t {
  u32 flags;  // the caller's bits
  char* key;
  property_value_t* data;
};

struct propertyset_t {
  qx_vector* _properties;  // key_value_t*, sorted by key
};

struct value_array_t {
  u32 type;              // element type
  qx_vector* val_array;  // property_value_t*
};

// Construction and release.
propertyset_t* new_ps(s32 size);
// Copies of key and payload; null for a type that is not valid.
key_value_t* new_kv(const char* key, u32 flags, u32 type, u32 size, const void* data);
// Takes `key` (malloc'ed) and `data` as they are.
key_value_t* new_kv_assign(char* key, u32 flags, u32 type, u32 size, void* data);
value_array_t* new_val_array(s32 initial_size, u32 type);
property_value_t* value_copy(const property_value_t* v);
key_value_t* kv_copy(const key_value_t* kv);
value_array_t* val_array_copy(const value_array_t* a);
propertyset_t* ps_copy(const propertyset_t* ps);
void value_free(property_value_t* v);
void kv_free(key_value_t* kv);
void val_array_free(value_array_t* a);
void ps_free(propertyset_t* ps);
propertyset_t* ps_shallow_copy(const propertyset_t* ps);  // shares the entry vector
void ps_shallow_free(propertyset_t* ps);                  // the set record only

// Access.
s32 ps_getcount(const propertyset_t* ps);
key_value_t* ps_at(const propertyset_t* ps, s32 index);
key_value_t* ps_lookup(const propertyset_t* ps, const char* key);
key_value_t* ps_remove(propertyset_t* ps, const char* key);
int ps_delete(propertyset_t* ps, const char* key);
// 0 inserted (the set takes the entry), 1 key present (the caller keeps it), 5 missing.
int ps_add(propertyset_t* ps, key_value_t* kv);

// Updates.
int kv_update(key_value_t* dest, const key_value_t* src);
int kv_check_update(key_value_t* dest, const key_value_t* src);
int kv_update_fast(key_value_t* dest, key_value_t** src);
int ps_update(propertyset_t* ps, const key_value_t* kv);
int ps_check_update(propertyset_t* ps, const key_value_t* kv);
int ps_update_fast(propertyset_t* ps, key_value_t** kv);

// Merges.
int ps_merge(propertyset_t* dest, const propertyset_t* src);
int ps_merge_internal(propertyset_t* dest, const propertyset_t* src, u32 clear_flag);
int ps_merge_fast(propertyset_t* dest, propertyset_t** src);

// Comparison and checks.
int ps_compare(const propertyset_t* a, const propertyset_t* b);
int kv_compare(const key_value_t* a, const key_value_t* b);
int value_compare(const property_value_t* a, const property_value_t* b);
int is_valid_type(u32 type);
int is_valid_key(const char* key);

// Packed form. `ps_marshal` hands a new block (free()) and its size. The unpack steps read no
// further than `end` and return the position after what they read, or null for a block that
// ends early, names a type that is not valid, or nests deeper than 64 sets or arrays.
u8* ps_marshal(const propertyset_t* ps, u32* size);
// 0 and a new set, or -1 (nothing made) for a block that is not a whole packed set.
int ps_unmarshal(const u8* block, u32 size, propertyset_t** ps);
u32 ps_binary_pack_size(const propertyset_t* ps);
u32 kv_binary_pack_size(const key_value_t* kv);
u32 value_binary_pack_size(const property_value_t* v);
u32 val_array_binary_pack_size(const value_array_t* a);
u8* ps_binary_pack(const propertyset_t* ps, u8* pos);
u8* kv_binary_pack(const key_value_t* kv, u8* pos);
u8* value_binary_pack(const property_value_t* v, u8* pos);
u8* val_array_binary_pack(const value_array_t* a, u8* pos);
const u8* ps_binary_unpack(const u8* pos, const u8* end, propertyset_t** ps, int depth = 0);
const u8* kv_binary_unpack(const u8* pos, const u8* end, key_value_t** kv, int depth = 0);
const u8* value_binary_unpack(const u8* pos, const u8* end, u32 type, property_value_t** v,
                              int depth = 0);
const u8* val_array_binary_unpack(const u8* pos, const u8* end, u32 type, value_array_t** a,
                                  int depth = 0);

// Printing into a stream, two blanks per level.
void print_string(qx_stream* s, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void ps_print(qx_stream* s, const propertyset_t* ps, int level);
void kv_print(qx_stream* s, const key_value_t* kv, int level);
void ps_printjson(qx_stream* s, const propertyset_t* ps, int level);
void kv_printjson(qx_stream* s, const key_value_t* kv, int level);
void val_array_printjson(qx_stream* s, const value_array_t* a, int level);
void ps_print_to_jsonfile(const propertyset_t* ps, int level, FILE* file);
int display_propset(const propertyset_t* ps, const char* title);
int display_propset_json(const propertyset_t* ps, const char* title);

// `length` bytes of UTF-16 units (native order) into UTF-8 with a NUL: the byte count before
// the NUL; -1 for a broken surrogate pair; -2 when out is absent, out_size <= length, or the
// text does not fit with its NUL.
int qx_utf16toutf8(const u16* text, u32 length, char* out, u32 out_size);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" into `text` (39 bytes): 38.
int guidtostr(const qx_guid* guid, char* text);
