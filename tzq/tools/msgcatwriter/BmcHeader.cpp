/*
 * Fills the catalog header from names and a BmcLayout and converts it to and from its 64
 * big-endian bytes. encode and decode go through the fields in the same order, and that order
 * alone fixes each field's offset, so a change to one needs the same change in the other.
 */
#include "tools/msgcatwriter/BmcHeader.h"

#include <cstring>

#include "lib/primitives/BigEndian.h"
#include "tools/msgcatwriter/BmcLayout.h"

namespace {

// Clearing the field first makes a null text an empty name and keeps the last byte NUL, which
// strncpy does not reach: "japanese" is kept as "japanes".
void set_field(char (&field)[BMC_NAME_FIELD], const char* text) {
  std::memset(field, 0, sizeof field);
  if (text) std::strncpy(field, text, sizeof field - 1);
}

}  // namespace

void BmcHeader::set_language(const char* text) { set_field(language, text); }

void BmcHeader::set_module(const char* text) { set_field(module, text); }

// Copies the figures as they stand, so call it after the last add_id; a range added later would
// move the tables.
void BmcHeader::set_layout(const BmcLayout& layout) {
  range_count = layout.range_count();
  slot_count = layout.slot_count();
  min_id = layout.min_id();
  max_id = layout.max_id();
  range_table_offset = layout.range_table_offset();
  index_table_offset = layout.index_table_offset();
  message_table_offset = layout.message_table_offset();
}

void BmcHeader::encode(unsigned char out[BMC_HEADER_SIZE]) const {
  BigEndianWriter w(out, BMC_HEADER_SIZE);
  w.put_u32(magic);
  w.put_u32(major);
  w.put_u32(minor);
  w.put_u32(created);
  w.put_bytes(language, BMC_NAME_FIELD);
  w.put_bytes(module, BMC_NAME_FIELD);
  w.put_u32(range_count);
  w.put_u32(slot_count);
  w.put_u32(min_id);
  w.put_u32(max_id);
  w.put_u32(range_table_offset);
  w.put_u32(index_table_offset);
  w.put_u32(message_table_offset);
  w.put_u32(category);
}

// Reads into a local header, so null or short input leaves *out as it was.
bool BmcHeader::decode(const unsigned char* in, size_t n, BmcHeader* out) {
  if (!in || n < BMC_HEADER_SIZE) return false;
  BigEndianReader r(in, BMC_HEADER_SIZE);
  BmcHeader h;
  r.get_u32(&h.magic);
  r.get_u32(&h.major);
  r.get_u32(&h.minor);
  r.get_u32(&h.created);
  r.get_bytes(h.language, BMC_NAME_FIELD);
  r.get_bytes(h.module, BMC_NAME_FIELD);
  r.get_u32(&h.range_count);
  r.get_u32(&h.slot_count);
  r.get_u32(&h.min_id);
  r.get_u32(&h.max_id);
  r.get_u32(&h.range_table_offset);
  r.get_u32(&h.index_table_offset);
  r.get_u32(&h.message_table_offset);
  r.get_u32(&h.category);
  // The fields on disk need not be terminated; the copies always are.
  h.language[BMC_NAME_FIELD - 1] = '\0';
  h.module[BMC_NAME_FIELD - 1] = '\0';
  *out = h;
  return !r.overrun();
}
