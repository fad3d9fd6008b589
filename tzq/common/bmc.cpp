/*
 * Finds message texts in big-endian catalog files. bmc_create_table lists the catalogs, one is
 * picked by category or by message number, and bmc_initialize opens its file and loads the ranges
 * that bmc_find_range needs. _get_bmc_msg then follows a slot in the open file to the text.
 * Lookups bisect, so they rely on sorted tables.
 */
#include "common/bmc.h"

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/bmc_format.h"
#include "common/i18n_platform.h"
#include "common/msgcatmap.h"
#include "lib/primitives/BigEndian.h"

namespace {

bool read_at(FILE* fp, u64 offset, void* buf, size_t n) {
  // off_t is signed, so a larger offset would turn negative in the cast.
  if (offset > static_cast<u64>(INT64_MAX)) return false;
  if (fseeko(fp, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(buf, 1, n, fp) == n;
}

bool read_u32_at(FILE* fp, u64 offset, u32* v) {
  unsigned char b[4];
  if (!read_at(fp, offset, b, sizeof b)) return false;
  *v = BigEndian::get_u32(b);
  return true;
}

// Bisection over entries sorted by their key ranges: first and last are tested first.
// `cmp(i)` is <0 when the wanted key lies before entry i, 0 inside it, >0 after it.
template <typename Cmp>
s32 bisect(s32 count, Cmp cmp) {
  if (count <= 0) return -1;
  if (cmp(0) == 0) return 0;
  if (cmp(count - 1) == 0) return count - 1;
  if (cmp(0) < 0 || cmp(count - 1) > 0) return -1;
  // Both ends have been ruled out, so a match can only lie strictly between lo and hi. With 5
  // entries and the key in entry 3, mid is 2, lo becomes 2, and the next mid is 3. A key in a gap
  // ends the loop once lo and hi are neighbours.
  s32 lo = 0;
  s32 hi = count - 1;
  while (lo + 1 < hi) {
    const s32 mid = lo + (hi - lo) / 2;
    const int c = cmp(mid);
    if (c == 0) return mid;
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return -1;
}

}  // namespace

s32 bmc_create_table(const char* root, const char* language, const char* module,
                     bmc_t** table, s32* count) {
  // Cleared first, so that an early return leaves null and 0 behind.
  if (table) *table = nullptr;
  if (count) *count = 0;
  if (!root || !root[0]) return I18N_ENOROOT;
  if (i18n_checkdir(root) != 0) return I18N_ENOROOTDIR;
  const std::string dir = std::string(root) + "/messages/";
  if (i18n_checkdir(dir.c_str()) != 0) return I18N_ENOROOTDIR;
  return msgcatmap_process_map(dir.c_str(), language, module, table, count);
}

void range_destroy_table(bmc_range_t* table) { delete[] table; }

// `count` must be the number of entries in the table, because the parts of each entry are freed
// one by one before the array.
void bmc_destroy_table(bmc_t* table, s32 count) {
  if (!table) return;
  for (s32 i = 0; i < count; ++i) {
    range_destroy_table(table[i]._range_table);
    delete[] table[i]._versionp;
    delete[] table[i]._pathp;
  }
  delete[] table;
}

s32 range_create_table(FILE* fp, u32 offset, u32 count, bmc_range_t** table) {
  *table = nullptr;
  const size_t bytes = static_cast<size_t>(count) * BMC_RANGE_ENTRY_SIZE;
  // A count of 0 still allocates one element, so a null pointer here means that memory ran out.
  std::unique_ptr<unsigned char[]> raw(new (std::nothrow) unsigned char[bytes ? bytes : 1]);
  std::unique_ptr<bmc_range_t[]> ranges(new (std::nothrow) bmc_range_t[count ? count : 1]);
  if (!raw || !ranges) return I18N_ENOMEM;
  if (!read_at(fp, offset, raw.get(), bytes)) return I18N_EFORM;
  BigEndianReader r(raw.get(), bytes);
  for (u32 i = 0; i < count; ++i) {
    bmc_range_t& g = ranges[i];
    r.get_u32(&g._id_start);
    r.get_u32(&g._id_end);
    r.get_u32(&g._offset);
    // Lookups bisect the ranges and compute slot positions from them.
    if (g._id_start > g._id_end) return I18N_EFORM;
    // Ranges must ascend without overlap: 1-5 followed by 5-9 is refused, while 1-5 followed by
    // 7-9 passes with its gap.
    if (i > 0 && g._id_start <= ranges[i - 1]._id_end) return I18N_EFORM;
  }
  if (r.overrun()) return I18N_EFORM;
  *table = ranges.release();
  return I18N_OK;
}

// On success the open file is the caller's to close. On failure it is closed here, `*fp` is null
// and `bmc` is unchanged.
s32 bmc_initialize(bmc_t* bmc, FILE** fp) {
  *fp = nullptr;
  FILE* f = std::fopen(bmc->_pathp, "rb");
  if (!f) return I18N_EFORM;
  unsigned char header[BMC_HEADER_SIZE];
  if (std::fread(header, 1, sizeof header, f) != sizeof header) {
    std::fclose(f);
    return I18N_EFORM;
  }
  BigEndianReader r(header, sizeof header);
  u32 magic = 0;
  u32 ranges = 0;
  u32 messages = 0;
  u32 tab_range = 0;
  u32 tab_ndx = 0;
  u32 tab_msg = 0;
  r.get_u32(&magic);
  r.skip(3 * 4 + 2 * BMC_NAME_FIELD);  // versions, time, language, module
  r.get_u32(&ranges);
  r.get_u32(&messages);
  r.skip(2 * 4);  // lowest and highest number: the index file's count
  r.get_u32(&tab_range);
  r.get_u32(&tab_ndx);
  r.get_u32(&tab_msg);
  // The range count is limited here, before range_create_table sizes its buffers by it.
  if (magic != BMC_MAGIC || ranges == 0 || ranges > BMC_MAX_RANGES) {
    std::fclose(f);
    return I18N_EFORM;
  }
  bmc_range_t* table = nullptr;
  const s32 rc = range_create_table(f, tab_range, ranges, &table);
  if (rc != I18N_OK) {
    std::fclose(f);
    return rc;
  }
  // The old table goes only after the new one has loaded, so a repeated call neither leaks it nor
  // loses it on failure.
  range_destroy_table(bmc->_range_table);
  bmc->_range_table = table;
  bmc->_range_count = ranges;
  bmc->_msg_count = messages;
  bmc->_tab_range_address = tab_range;
  bmc->_tab_ndx_address = tab_ndx;
  bmc->_tab_msg_address = tab_msg;
  bmc->_is_initialized = 1;
  *fp = f;
  return I18N_OK;
}

s32 bmc_find_ndx(const bmc_t* table, s32 count, u32 category, s32* ndx) {
  *ndx = -1;
  if (!table || count <= 0) return I18N_EFORM;
  *ndx = bisect(count, [&](s32 i) {
    return category < table[i]._category ? -1 : category > table[i]._category ? 1 : 0;
  });
  return *ndx < 0 ? -1 : 0;
}

// Needs a table that ascends by message number ranges, where bmc_find_ndx needs one that ascends
// by category.
s32 bmc_find_ndx_preUL(const bmc_t* table, s32 count, u32 msgid, s32* ndx) {
  *ndx = -1;
  if (!table || count <= 0) return I18N_EFORM;
  *ndx = bisect(count, [&](s32 i) {
    return msgid < table[i]._msg_id_min ? -1 : msgid > table[i]._msg_id_max ? 1 : 0;
  });
  return *ndx < 0 ? -1 : 0;
}

s32 bmc_find_range(const bmc_t* bmc, u32 msgid) {
  if (!bmc->_range_table) return -1;
  const bmc_range_t* r = bmc->_range_table;
  return bisect(static_cast<s32>(bmc->_range_count), [&](s32 i) {
    return msgid < r[i]._id_start ? -1 : msgid > r[i]._id_end ? 1 : 0;
  });
}

s32 _get_bmc_msg(u32 /*msgid*/, u64 slot_offset, char* buffer, size_t* size, FILE* fp) {
  if (!buffer || !size) return -1;
  u32 offset = 0;
  if (!read_u32_at(fp, slot_offset, &offset)) return I18N_ENOHANDLE;
  if (offset == BMC_NO_MESSAGE) return I18N_ENOMSG;
  u32 length = 0;
  if (!read_u32_at(fp, offset, &length)) return I18N_ENOHANDLE;
  // Even an empty text has length 1, because the length includes the NUL.
  if (length == 0 || length > BMC_MAX_TEXT_SIZE) return I18N_ENOHANDLE;
  // Nothing is copied when the buffer is too small: a text of 12 with `*size` 8 sets `*size` to
  // 12, so the caller can retry with enough room.
  if (length > *size) {
    *size = length;
    return I18N_ETOOSMALL;
  }
  // Needs no seek, since reading the length left the file positioned at the text.
  if (std::fread(buffer, 1, length, fp) != length) return I18N_ENOHANDLE;
  // A record always ends in its NUL; one that does not is damaged, not a longer text.
  if (buffer[length - 1] != '\0') return I18N_ENOHANDLE;
  *size = length;
  return I18N_OK;
}
