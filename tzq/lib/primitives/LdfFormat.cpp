/*
 * Converts the log file header and the record heads between structures and big-endian bytes.
 * Fields are written and read strictly in sequence, so each encoder and its decoder must keep the
 * same order. The file header is 12 bytes of signature and version, 33 of system name and 18
 * words: 12 + 33 + 72 = 117.
 */
#include "lib/primitives/LdfFormat.h"

#include <cstring>
#include <initializer_list>

#include "lib/primitives/BigEndian.h"

namespace {

// Calls `f` on each of the eighteen words after `system`, in file order.
template <class Header, class F>
void for_each_word(Header& h, F f) {
  // Encoder and decoder both go through this list, so a change of order here changes the file
  // layout for both.
  for (auto* w : {&h.platform, &h.datetime_create, &h.datetime_modify, &h.total_msgs,
                  &h.total_critical, &h.total_error, &h.total_warning, &h.total_notice,
                  &h.total_info, &h.total_res_msg, &h.total_agt_msg, &h.total_grp_msg,
                  &h.total_sys_msg, &h.total_clu_msg, &h.total_kmb_msg, &h.total_hxc_msg,
                  &h.flags, &h.offset_end})
    f(*w);
}

}  // namespace

void ldf_encode_header(const ldf_header_t& h, unsigned char out[LDF_HEADER_SIZE]) {
  BigEndianWriter w(out, LDF_HEADER_SIZE);
  w.put_u32(h.signature);
  w.put_u32(h.ver_major);
  w.put_u32(h.ver_minor);
  char system[LDF_SYSTEM_SIZE];
  std::memcpy(system, h.system, sizeof system);
  // Bounds the strlen below even if the caller's name has no terminator. At most 32 characters are
  // kept, so at least one zero follows.
  system[LDF_SYSTEM_SIZE - 1] = '\0';
  // Zero-filled after the name, whatever the structure held there.
  const size_t n = std::strlen(system);
  w.put_bytes(system, n);
  w.put_zeros(LDF_SYSTEM_SIZE - n);
  for_each_word(h, [&w](u32 v) { w.put_u32(v); });
}

s32 ldf_decode_header(const unsigned char in[LDF_HEADER_SIZE], ldf_header_t* h) {
  BigEndianReader r(in, LDF_HEADER_SIZE);
  // A header refused early leaves the fields not yet read at zero.
  std::memset(h, 0, sizeof *h);
  r.get_u32(&h->signature);
  if (h->signature != LDF_SIGNATURE) return LDF_EFILE;
  r.get_u32(&h->ver_major);
  if (h->ver_major != LDF_VER_MAJOR) return LDF_EVERSION;
  r.get_u32(&h->ver_minor);
  if (h->ver_minor != LDF_VER_MINOR) return LDF_EVERSION;
  r.get_bytes(h->system, LDF_SYSTEM_SIZE);
  h->system[LDF_SYSTEM_SIZE - 1] = '\0';
  for_each_word(*h, [&r](u32& v) { r.get_u32(&v); });
  return LDF_OK;
}

s32 ldf_read_header(FILE* fp, off_t file_size, ldf_header_t* h) {
  unsigned char buf[LDF_HEADER_SIZE];
  if (fp == nullptr || fseeko(fp, 0, SEEK_SET) != 0 || fread(buf, 1, sizeof buf, fp) != sizeof buf) {
    // Drops the end-of-file or error state that a short read leaves on the caller's stream.
    if (fp != nullptr) clearerr(fp);
    std::memset(h, 0, sizeof *h);
    return LDF_EFILE;
  }
  const s32 rc = ldf_decode_header(buf, h);
  if (rc != LDF_OK) return rc;
  // Records are appended at `offset_end`: one inside the header would overwrite it.
  if (h->offset_end < LDF_HEADER_SIZE || static_cast<off_t>(h->offset_end) > file_size)
    return LDF_EFILE;
  // Here `offset_end` is between 117 and the file size, both included; 117 means no records yet.
  return LDF_OK;
}

// The fields start at bytes 0, 4, 5, 6, 10, 14, 15 and 19. LdfReader.cpp reads the size, version,
// severity, category id and object tag at these offsets directly, so both must change together.
void ldf_encode_msg_header(const ldf_msg_header_t& m, unsigned char out[LDF_MSG_HEADER_SIZE]) {
  BigEndianWriter w(out, LDF_MSG_HEADER_SIZE);
  w.put_u32(m.data_size);
  w.put_u8(static_cast<u8>(m.version));
  w.put_u8(static_cast<u8>(m.sev));
  w.put_u32(static_cast<u32>(m.timestamp));
  w.put_u32(m.msgcat_id);
  w.put_u8(static_cast<u8>(m.obj_type));
  w.put_u32(m.line_no);
  w.put_u32(m.seq);
}

void ldf_decode_msg_header(const unsigned char in[LDF_MSG_HEADER_SIZE], ldf_msg_header_t* m) {
  BigEndianReader r(in, LDF_MSG_HEADER_SIZE);
  u8 b = 0;
  u32 w = 0;
  r.get_u32(&m->data_size);
  r.get_u8(&b);
  // The cast restores the sign: -1 is stored as 0xFF and comes back as -1.
  m->version = static_cast<s8>(b);
  r.get_u8(&b);
  m->sev = static_cast<s8>(b);
  r.get_u32(&w);
  m->timestamp = static_cast<s32>(w);
  r.get_u32(&m->msgcat_id);
  r.get_u8(&b);
  m->obj_type = static_cast<s8>(b);
  r.get_u32(&m->line_no);
  r.get_u32(&m->seq);
}
