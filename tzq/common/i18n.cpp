/*
 * Serves translated messages through a handle that owns the catalog table, a few open catalog
 * files and two text buffers. A message call clears the caller's outputs, finds the category's
 * catalog, gets its file from the slot list and reads the raw text into the catalog buffer.
 * Formatting or conversion then fills the result buffer, so a returned text lives only until the
 * handle's next message call. Opening builds all of this state, and closing releases it through
 * the same routine that cleans up a failed opening.
 */
#include "common/i18n.h"

#include <strings.h>

#include <cinttypes>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <tuple>

#include "common/bmc_format.h"
#include "common/charset/ConvertUTF.h"
#include "common/i18n_format.h"
#include "common/i18n_lang.h"
#include "common/i18n_utils.h"
#include "lib/platform/HXCLogHook.h"

namespace {

constexpr size_t kLangSize = 512;
// The 3 in the size estimate of get_safe is the length of this string, so the two must change
// together.
const char kUnknownArg[] = "???";

// Returns a copy including the NUL that the caller frees with delete[], or null when memory runs
// out; `s` must not be null.
char* copy_text(const char* s) {
  const size_t n = std::strlen(s) + 1;
  char* t = new (std::nothrow) char[n];
  if (t) std::memcpy(t, s, n);
  return t;
}

// Also takes a handle that i18nOpen has only partly built: members not reached yet are still null
// or zero, and unused slots have a null file.
void free_handle(i18n_t* h) {
  for (i18n_mru_t& slot : h->_mru_list) {
    if (slot._fp) std::fclose(slot._fp);
  }
  i18n_conv_close(h->_cd);
  bmc_destroy_table(h->_bmc_tablep, h->_bmc_count);
  delete[] h->_conv_bufferp;
  delete[] h->_bmc_bufferp;
  delete[] h->_bmc_root_pathp;
  delete[] h->_langp;
  delete[] h->_modulep;
  delete h;
}

// Either pointer may be null, because begin calls this before it checks its arguments.
void clear_out(char** text, size_t* size) {
  if (text) *text = nullptr;
  if (size) *size = 0;
}

// The open file of catalog `ndx`, opening it in the least-used file slot when it has none.
s32 catalog_file(i18n_t* h, s32 ndx, FILE** fp) {
  bmc_t* bmc = &h->_bmc_tablep[ndx];
  // A catalog and its slot point at each other: _mru_ndx names the slot and the slot's _bmc_ndx
  // names the catalog. Both must change together, or a later call would read another catalog's
  // file.
  if (bmc->_mru_ndx >= 0) {
    i18n_mru_t& slot = h->_mru_list[bmc->_mru_ndx];
    ++slot._hits;
    *fp = slot._fp;
    return I18N_OK;
  }
  // Open first: a catalog that cannot be opened must not cost another one its slot.
  FILE* f = nullptr;
  // The first use goes through bmc_initialize, which also hands back the open file. A catalog that
  // lost its slot earlier is still initialized, so reopening the file is enough.
  if (!bmc->_is_initialized) {
    const s32 rc = bmc_initialize(bmc, &f);
    if (rc != I18N_OK) return rc;
  } else {
    f = std::fopen(bmc->_pathp, "rb");
    if (!f) return I18N_EFORM;
  }
  int best = 0;
  // A free slot counts as 0 uses and a taken one starts at 1, so free slots are filled before any
  // file is closed. On a tie the lower index wins: hits of 3, 1, 2, 1, 5 choose slot 1.
  auto uses = [&](int i) { return h->_mru_list[i]._bmc_ndx < 0 ? 0u : h->_mru_list[i]._hits; };
  for (int i = 1; i < I18N_MRU_SIZE; ++i) {
    if (uses(i) < uses(best)) best = i;
  }
  i18n_mru_t& slot = h->_mru_list[best];
  if (slot._bmc_ndx >= 0) {
    std::fclose(slot._fp);
    // Without this reset the evicted catalog would still claim the slot and read from the file of
    // its successor.
    h->_bmc_tablep[slot._bmc_ndx]._mru_ndx = -1;
    // Replacing a catalog takes one off the count here and adds it back below, so with five files
    // open the count ends at 5 again.
    --h->_open_handles;
  }
  slot._bmc_ndx = ndx;
  slot._hits = 1;
  slot._fp = f;
  bmc->_mru_ndx = best;
  ++h->_open_handles;
  *fp = f;
  return I18N_OK;
}

// The raw catalog text of a message, in the handle's catalog buffer.
s32 lookup(i18n_t* h, u32 category, u32 msgid, const char** text, size_t* size) {
  // The null test covers a handle that i18nClose has reset.
  if (!h || h->_bmc_count <= 0 || !h->_bmc_tablep) return I18N_ENOHANDLE;
  s32 ndx = -1;
  if (bmc_find_ndx(h->_bmc_tablep, h->_bmc_count, category, &ndx) != 0) return I18N_ENOMSG;
  FILE* fp = nullptr;
  if (catalog_file(h, ndx, &fp) != I18N_OK) return I18N_EFORM;
  const bmc_t& bmc = h->_bmc_tablep[ndx];
  // A category can have a catalog that does not cover this number; a negative index means that no
  // range holds it.
  const s32 r = bmc_find_range(&bmc, msgid);
  if (r < 0) return I18N_ENOMSG;
  const bmc_range_t& range = bmc._range_table[r];
  // Entries of a range have a fixed size, so the position follows from the distance to the range's
  // first number: with _id_start 1000, message 1003 lies 3 * BMC_SLOT_SIZE after _offset. The
  // 64-bit casts keep the product and the sum from wrapping at 32 bits.
  const u64 slot = static_cast<u64>(range._offset) +
                   static_cast<u64>(BMC_SLOT_SIZE) * (msgid - range._id_start);
  // The second pass exists only to repeat the read with a larger buffer; a text that is still too
  // large then ends in I18N_ENOHANDLE.
  for (int attempt = 0; attempt < 2; ++attempt) {
    size_t got = h->_bmc_buffsize;
    const s32 rc = _get_bmc_msg(msgid, slot, h->_bmc_bufferp, &got, fp);
    if (rc == I18N_OK) {
      *text = h->_bmc_bufferp;
      *size = got;
      return I18N_OK;
    }
    if (rc == I18N_ENOMSG) return rc;
    if (rc != I18N_ETOOSMALL || attempt > 0) return I18N_ENOHANDLE;
    // After a too-small result `got` gives the size to grow from, and 255 spare bytes are added:
    // 2000 becomes 2255. The larger buffer stays with the handle for later messages.
    const size_t want = got + 255;
    char* bigger = new (std::nothrow) char[want];
    if (!bigger) return I18N_ENOMEM;
    // The old buffer goes only after the new one exists, so a failed allocation leaves the handle
    // with a buffer that matches its recorded size.
    delete[] h->_bmc_bufferp;
    h->_bmc_bufferp = bigger;
    h->_bmc_buffsize = static_cast<u32>(want);
  }
  return I18N_ENOHANDLE;
}

// The start of every message function: out-parameters cleared, raw text looked up.
s32 begin(i18nHandle* handle, u32 category, u32 msgid, char** text, size_t* size,
          const char** raw, size_t* raw_size) {
  // Clearing comes before every check, so a caller sees null and 0 on any early failure, even with
  // a bad handle.
  clear_out(text, size);
  if (!handle || !text || !size) return I18N_ENOHANDLE;
  return lookup(*handle, category, msgid, raw, raw_size);
}

// Formats the raw text with `format(buffer, size, text)` into the result buffer, converting
// it to the system code set when the handle needs that and `convert` allows it.
template <typename Format>
s32 finish(i18n_t* h, const char* raw, bool convert, Format format, char** text,
           size_t* size) {
  // Both paths leave the result in _conv_bufferp; without conversion the text is formatted there
  // directly.
  if (!(convert && h->_need_conversion)) {
    *size = format(h->_conv_bufferp, h->_conv_buffsize, raw);
    *text = h->_conv_bufferp;
    return I18N_OK;
  }
  // Conversion needs separate input and output, and the output is the handle's buffer, so the
  // UTF-8 form is built on the stack first.
  char area[I18N_CONV_BUFFSIZE];
  const size_t n = format(area, sizeof area, raw);
  size_t out = h->_conv_buffsize;
  if (i18n_conv_UTF8_to_system(h->_cd, area, n, h->_conv_bufferp, &out) != 0) {
    return I18N_ECONVERT;
  }
  *text = h->_conv_bufferp;
  *size = out;
  return I18N_OK;
}

// Logs, once per message and language, that a catalog text asks for arguments its caller
// does not give.
void report_mismatch(const i18n_t* h, u32 category, u32 msgid) {
  // The set is shared by all handles, which may be in use on different threads, so it needs its
  // own lock although a single handle does not.
  static std::mutex mutex;
  static std::set<std::tuple<std::string, u32, u32>> reported;
  {
    std::lock_guard<std::mutex> guard(mutex);
    // emplace reports false for a triple already in the set, which is what limits the warning to
    // one. The inner block ends the lock before the logging call.
    if (!reported.emplace(h->_langp, category, msgid).second) return;
  }
  HXC_LOG_WARN(0,
               "The %s catalog text of message %u-%u refers to arguments its caller does not "
               "give; the default text is used",
               h->_langp, static_cast<unsigned>(category), static_cast<unsigned>(msgid));
}

// Shared body of the variadic functions: looks the text up, compares the arguments it refers to
// with those of the default text, and formats whichever text is allowed. `ap` is captured by
// reference and finish formats exactly once, so the list is walked only once; a second formatting
// pass would need a va_copy.
s32 get_formatted(i18nHandle* handle, u32 category, u32 msgid, char** text, size_t* size,
                  bool convert, const char* default_text, va_list ap) {
  const char* raw = nullptr;
  size_t raw_size = 0;
  s32 rc = begin(handle, category, msgid, text, size, &raw, &raw_size);
  if (rc != I18N_OK) return rc;
  i18n_t* h = *handle;
  // The catalog comes from a file: it may refer only to arguments the caller passed, which
  // are those its own text refers to.
  bool raw_beyond = false;
  const unsigned wanted = i18n_format_arg_mask(raw, &raw_beyond);
  // Without a default text nothing counts as given, so a catalog text that refers to any argument
  // is refused.
  const unsigned given = default_text ? i18n_format_arg_mask(default_text, nullptr) : 0u;
  // The test finds bits wanted but not given: wanted 101 and given 001 leave 100, a mismatch. The
  // reverse is allowed, so a translation may leave out an argument.
  if (raw_beyond || (wanted & ~given) != 0) {
    report_mismatch(h, category, msgid);
    if (!default_text) {
      clear_out(text, size);
      return I18N_ESPECIFIERS;
    }
    // The default text goes through the same formatting and conversion as a catalog text, and the
    // call still returns I18N_OK.
    raw = default_text;
  }
  rc = finish(
      h, raw, convert,
      [&](char* buf, size_t n, const char* fmt) { return i18n_format_msgv(buf, n, fmt, ap); },
      text, size);
  if (rc != I18N_OK) clear_out(text, size);
  return rc;
}

// Shared body of the safe forms, which compare the number of string specifiers with the number of
// arguments instead of relying on a default text.
s32 get_safe(i18nHandle* handle, u32 category, u32 msgid, char** text, size_t* size,
             bool convert, const char* a1, const char* a2, const char* a3, const char* a4,
             const char* a5, const char* a6) {
  const char* raw = nullptr;
  size_t raw_size = 0;
  s32 rc = begin(handle, category, msgid, text, size, &raw, &raw_size);
  if (rc != I18N_OK) return rc;
  i18n_t* h = *handle;

  const char* const args[6] = {a1, a2, a3, a4, a5, a6};
  const size_t nargs = static_cast<size_t>(i18n_count_args(a1, a2, a3, a4, a5, a6));
  const size_t specs = static_cast<size_t>(i18n_count_string_specifiers(raw));
  size_t args_len = i18n_get_args_len(a1, a2, a3, a4, a5, a6);
  bool unknown = false;
  // The size test adds the argument lengths to the whole raw text, specifiers included, and so is
  // on the cautious side.
  if (specs != nargs || args_len + raw_size >= h->_conv_buffsize) {
    // The arguments do not fit the text: show the text with "???" in every place instead.
    args_len = 3 * specs + 1;
    // Two specifiers and one argument give 3 * 2 + 1 = 7; with a raw size of 20 that is 27, well
    // below 4096, and the placeholders are used. If even they do not fit, the outputs are still
    // null and 0 from begin.
    if (args_len + raw_size >= h->_conv_buffsize) return I18N_ESPECIFIERS;
    unknown = true;
  }
  rc = finish(
      h, raw, convert,
      [&](char* buf, size_t n, const char* fmt) {
        // With no arguments passed, each specifier falls back to the placeholder.
        return unknown ? i18n_format_args(buf, n, fmt, nullptr, 0, kUnknownArg)
                       : i18n_format_args(buf, n, fmt, args, nargs);
      },
      text, size);
  if (rc != I18N_OK) clear_out(text, size);
  return rc;
}

}  // namespace

s32 i18nOpen(i18nHandle* handle, const char* root, const char* module, const char* language) {
  if (!root || !root[0]) return I18N_ENOROOT;
  if (!handle) return I18N_ENOHANDLE;
  char lang[kLangSize];
  if (language && language[0]) {
    i18n_hxcstrlcpy(lang, language, sizeof lang);
  } else {
    i18n_determine_lang(lang, sizeof lang);
  }
  // The parentheses zero the whole structure, which free_handle relies on when a later step fails.
  i18n_t* h = new (std::nothrow) i18n_t();
  if (!h) return I18N_ENOMEM;
  h->_cd = I18N_NO_CD;
  // Zero is a valid catalog index, so free slots must be marked with -1 explicitly.
  for (i18n_mru_t& slot : h->_mru_list) slot = {-1, 0, nullptr};
  // The null code set selects the system's own, and passing `h` lets the call set
  // _need_conversion. Language "en" opens no converter.
  if (i18n_conv_open(lang, nullptr, &h->_cd, h) != 0) {
    free_handle(h);
    return I18N_EICONV;
  }
  h->_conv_bufferp = new (std::nothrow) char[I18N_CONV_BUFFSIZE];
  h->_bmc_bufferp = new (std::nothrow) char[I18N_BMC_BUFFSIZE];
  h->_langp = copy_text(lang);
  h->_modulep = copy_text(module ? module : "");
  h->_bmc_root_pathp = copy_text(root);
  // One check serves all five allocations, since free_handle accepts any mix of null and allocated
  // buffers.
  if (!h->_conv_bufferp || !h->_bmc_bufferp || !h->_langp || !h->_modulep ||
      !h->_bmc_root_pathp) {
    free_handle(h);
    return I18N_ENOMEM;
  }
  h->_conv_buffsize = I18N_CONV_BUFFSIZE;
  h->_bmc_buffsize = I18N_BMC_BUFFSIZE;
  // Empty strings keep the buffers printable for i18nPrintStats before the first message is read.
  h->_conv_bufferp[0] = '\0';
  h->_bmc_bufferp[0] = '\0';
  const s32 rc = bmc_create_table(root, lang, module, &h->_bmc_tablep, &h->_bmc_count);
  if (rc != I18N_OK) {
    free_handle(h);
    return rc;
  }
  *handle = h;
  return I18N_OK;
}

// Only the caller's own variable is reset; other copies of the handle, and texts obtained through
// it, dangle afterwards.
s32 i18nClose(i18nHandle* handle) {
  if (!handle || !*handle) return -1;
  free_handle(*handle);
  *handle = nullptr;
  return 0;
}

// Replaces the handle object instead of altering it, so on any path past the equality test earlier
// texts become invalid and the open-file count starts again at 0. A null language skips that test
// and reopens with the determined one.
s32 i18nChangeLang(i18nHandle* handle, const char* language) {
  if (!handle || !*handle) return I18N_ENOHANDLE;
  i18n_t* h = *handle;
  if (language && std::strcmp(language, h->_langp) == 0) return I18N_OK;
  // These must be copies, because i18nClose frees the strings they come from.
  const std::string root = h->_bmc_root_pathp;
  const std::string module = h->_modulep;
  const std::string previous = h->_langp;
  i18nClose(handle);
  if (i18nOpen(handle, root.c_str(), module.c_str(), language) == I18N_OK) return I18N_OK;
  i18nOpen(handle, root.c_str(), module.c_str(), previous.c_str());
  return -1;
}

s32 i18nGetOpenHandleCount(i18nHandle* handle) {
  if (!handle || !*handle) return -1;
  return (*handle)->_open_handles;
}

// Reads the bounds from the table entry, and either output pointer may be null when only one bound
// is wanted.
s32 i18nGetIDRange(i18nHandle* handle, u32 category, u32* min_id, u32* max_id) {
  if (!handle || !*handle || !(*handle)->_bmc_tablep || (*handle)->_bmc_count <= 0) return -1;
  const i18n_t* h = *handle;
  s32 ndx = -1;
  if (bmc_find_ndx(h->_bmc_tablep, h->_bmc_count, category, &ndx) != 0) return -1;
  // The table is sorted by category: step back to the first catalog of it.
  while (ndx > 0 && h->_bmc_tablep[ndx - 1]._category == category) --ndx;
  if (min_id) *min_id = h->_bmc_tablep[ndx]._msg_id_min;
  if (max_id) *max_id = h->_bmc_tablep[ndx]._msg_id_max;
  return 0;
}

s32 i18nPrintStats(i18nHandle* handle) {
  if (!handle || !*handle) return I18N_ENOHANDLE;
  const i18n_t* h = *handle;
  const char* dashes = "----------------------------------------";
  std::printf("i18n Handle Statistics:\n%s\n", dashes);
  std::printf("   need conversion = %s\n", h->_need_conversion ? "true" : "false");
  std::printf("   open handles    = %d\n", h->_open_handles);
  std::printf("   bmc count       = %d\n", h->_bmc_count);
  std::printf("   iconv cd        = 0x%" PRIxPTR "\n", reinterpret_cast<uintptr_t>(h->_cd));
  std::printf("   language        = %s\n", h->_langp);
  std::printf("   module          = %s\n", h->_modulep);
  std::printf("   BMC path        = %s\n", h->_bmc_root_pathp);
  std::printf("   conv buff size  = %d\n", static_cast<int>(h->_conv_buffsize));
  std::printf("   conv buff data  = %s\n", h->_conv_bufferp);
  std::printf("   bmc buff size   = %d\n", static_cast<int>(h->_bmc_buffsize));
  std::printf("   bmc buff data   = %s\n", h->_bmc_bufferp);
  std::printf("MRU List Statistics:\n%s\n", dashes);
  for (int i = 0; i < I18N_MRU_SIZE; ++i) {
    const i18n_mru_t& slot = h->_mru_list[i];
    std::printf("    MRU Entry #%d\n%s\n", i, dashes);
    std::printf("    bmc ndx  = %d\n", slot._bmc_ndx);
    std::printf("    hits     = %d\n", static_cast<int>(slot._hits));
    std::printf("    fp       = %p\n", static_cast<void*>(slot._fp));
    // A free slot holds -1, which must not be used to index the table.
    if (slot._bmc_ndx >= 0) {
      const bmc_t& b = h->_bmc_tablep[slot._bmc_ndx];
      std::printf("    bmc path        = %s\n", b._pathp);
      std::printf("    bmc min ID      = %d\n", static_cast<int>(b._msg_id_min));
      std::printf("    bmc max ID      = %d\n", static_cast<int>(b._msg_id_max));
      std::printf("    bmc msg count   = %d\n", static_cast<int>(b._msg_count));
      std::printf("    bmc range count = %d\n", static_cast<int>(b._range_count));
      std::printf("    bmc initialized = %d\n", b._is_initialized);
      std::printf("    bmc mru ndx     = %d\n", b._mru_ndx);
    }
  }
  return 0;
}

s32 i18nGetMsg(i18nHandle* handle, u32 category, u32 msgid, char** text, size_t* size,
               const char* default_text, ...) {
  va_list ap;
  va_start(ap, default_text);
  const s32 rc = get_formatted(handle, category, msgid, text, size, true, default_text, ap);
  va_end(ap);
  return rc;
}

// The caller keeps ownership of `ap`: it calls va_end itself and must not read further arguments
// from the list after this call.
s32 i18nGetMsgV(i18nHandle* handle, u32 category, u32 msgid, char** text, size_t* size,
                const char* default_text, va_list ap) {
  return get_formatted(handle, category, msgid, text, size, true, default_text, ap);
}

s32 i18nGetUTF8Msg(i18nHandle* handle, u32 category, u32 msgid, char** text, size_t* size,
                   const char* default_text, ...) {
  va_list ap;
  va_start(ap, default_text);
  const s32 rc = get_formatted(handle, category, msgid, text, size, false, default_text, ap);
  va_end(ap);
  return rc;
}

// Does no formatting, so specifiers in the text come back as they are. Without conversion the
// result points straight into the catalog buffer, not the result buffer.
s32 i18nGetSimpleMsg(i18nHandle* handle, u32 category, u32 msgid, char** text, size_t* size) {
  const char* raw = nullptr;
  size_t raw_size = 0;
  const s32 rc = begin(handle, category, msgid, text, size, &raw, &raw_size);
  if (rc != I18N_OK) return rc;
  i18n_t* h = *handle;
  if (!h->_need_conversion) {
    *text = h->_bmc_bufferp;
    *size = raw_size;
    return I18N_OK;
  }
  // No stack copy is needed here, as the raw text and the result already lie in different buffers.
  size_t out = h->_conv_buffsize;
  if (i18n_conv_UTF8_to_system(h->_cd, raw, raw_size, h->_conv_bufferp, &out) != 0) {
    return I18N_ECONVERT;
  }
  *text = h->_conv_bufferp;
  *size = out;
  return I18N_OK;
}

s32 i18nGetSafeMsg(i18nHandle* handle, u32 category, u32 msgid, char** text, size_t* size,
                   const char* a1, const char* a2, const char* a3, const char* a4,
                   const char* a5, const char* a6) {
  return get_safe(handle, category, msgid, text, size, true, a1, a2, a3, a4, a5, a6);
}

s32 i18nGetSafeUTF8Msg(i18nHandle* handle, u32 category, u32 msgid, char** text,
                       size_t* size, const char* a1, const char* a2, const char* a3,
                       const char* a4, const char* a5, const char* a6) {
  return get_safe(handle, category, msgid, text, size, false, a1, a2, a3, a4, a5, a6);
}

// The name checks come first and leave `buffer` and `*size` untouched. Names are compared only as
// text without case: "UTF8" and "utf8" give 26, while two different spellings of one code set go
// on to the converter.
s32 i18nConvertMsg(const char* from, const char* to, const char* text, char* buffer,
                   size_t* size) {
  if (!from || !from[0] || !to || !to[0]) return I18N_ENOCODESET;
  if (strcasecmp(from, to) == 0) return I18N_ESAMECODESET;
  return i18n_conv_convert(from, to, text, buffer, size);
}

const char* i18nGetSystemCodeset() { return i18n_lang_get_system_codeset(); }

int i18nIsValidUTFString(const char* text) { return isValidUTFString(text); }
