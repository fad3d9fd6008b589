// Feeds arbitrary catalog indexes and binary catalogs to the catalog front end. Opening and
// every getter must return a documented result with their out-parameters as documented (a
// terminated text within the result buffer, or null and 0), at most five catalog files may be
// open, every call of the variadic getters gets a fixed list of ten texts so that no text can
// make it read beyond its arguments, and what the readers accept - the catalogs of the index
// and every message found in them - written again by the catalog writers must read back the
// same.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/bmc.h"
#include "common/bmc_format.h"
#include "common/i18n.h"
#include "msgcat_input.h"
#include "support/FuzzSupport.h"
#include "tools/msgcatwriter/BmcFileWriter.h"
#include "tools/msgcatwriter/MsgcatmapWriter.h"

using fuzz_support::check;

namespace {

// Caps the ids tried in one catalog, summed over its ranges and counting misses too, since the
// bounds of a range come from fuzzed bytes and can span nearly all 32-bit numbers.
constexpr size_t kMaxIdsPerCatalog = 256;
// Caps the messages sent through the four formatting getters. The count runs over the whole open
// handle, not per catalog, so the first catalogs can use it up.
constexpr size_t kFormattedChecks = 24;
const char* const kArgs[10] = {"a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9"};

// Refusing a bad index is a normal outcome for fuzzed input, so this lists every result an open
// may give; a value outside the list fails the run.
bool open_result(s32 rc) {
  return rc == I18N_OK || rc == I18N_EICONV || rc == I18N_EFORM || rc == I18N_ENOROOTDIR ||
         rc == I18N_ENOMEM || rc == I18N_ENOLANGDIR || rc == I18N_EWRONGLANG || rc == I18N_ENOROOT;
}

// Results allowed from each getter, simple or formatting. A missing message or an unusable catalog
// is acceptable here; check_out then holds the out-parameters to the result.
bool getter_result(s32 rc) {
  return rc == I18N_OK || rc == I18N_ESPECIFIERS || rc == I18N_ECONVERT || rc == I18N_ENOMSG ||
         rc == I18N_ENOHANDLE || rc == I18N_EFORM || rc == I18N_ENOMEM;
}

// The out-parameters of a getter as documented for its result.
void check_out(i18nHandle h, s32 rc, const char* text, size_t size, bool raw) {
  check(getter_result(rc), "a getter gave an undocumented result");
  check(i18nGetOpenHandleCount(&h) >= 0 && i18nGetOpenHandleCount(&h) <= I18N_MRU_SIZE,
        "more catalog files open than slots");
  if (rc != I18N_OK) {
    check(text == nullptr && size == 0, "a failed getter handed out a text");
    return;
  }
  // The size counts the terminator: "ab" comes with size 3 and text[2] is the NUL. Callers
  // therefore take size - 1 characters.
  check(text != nullptr && size >= 1 && text[size - 1] == '\0', "a text without its NUL");
  // Only formatted texts are held to the result buffer and to a single NUL at the end. A raw text
  // may be longer or carry a NUL inside, which is why explore copies it by size.
  if (!raw) {
    check(size <= I18N_CONV_BUFFSIZE, "a formatted text beyond the result buffer");
    check(strlen(text) + 1 == size, "a formatted text of another size than told");
  }
}

// Builds the directory tree that i18nOpen reads. The old tree goes first, so that no catalog of an
// earlier input can answer for this one; the error code overload keeps a failed removal from
// throwing.
void prepare(const std::string& root, const std::string& index, const std::string& cat1,
             const std::string& cat2) {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  const std::string dir = root + "/messages/" + msgcat_input::kLanguage;
  fuzz_support::make_dirs(dir);
  fuzz_support::write_file(dir + "/" + msgcat_input::kModule + ".msgcatmap", index);
  // An empty piece leaves its file out, so an index can name a catalog that does not exist.
  if (!cat1.empty()) fuzz_support::write_file(dir + "/cat1.bmc", cat1);
  if (!cat2.empty()) fuzz_support::write_file(dir + "/cat2.bmc", cat2);
}

// What one category held, copied out of the handle. It owns its strings, so it stays valid after
// i18nClose and can be compared with a second handle.
struct Catalog {
  std::string name;
  std::string version;
  u32 category = 0;
  // The bounds as the index states them, which need not match the ids really found in the catalog.
  u32 id_min = 0;
  u32 id_max = 0;
  bool readable = false;
  std::map<u32, std::string> messages;  // found
  std::vector<u32> missing;              // inside a range, answered "no message"
};

// Cuts the directories and the last four characters, the length of ".bmc":
// "/r/messages/en/cat1.bmc" gives "cat1". A name of four characters or fewer is kept whole, so the
// subtraction cannot wrap.
std::string base_name(const char* path) {
  std::string p = path;
  const size_t slash = p.rfind('/');
  if (slash != std::string::npos) p = p.substr(slash + 1);
  return p.size() > 4 ? p.substr(0, p.size() - 4) : p;
}

// What the front end finds in an open handle, category by category.
std::vector<Catalog> explore(i18nHandle h, const uint8_t opts[4]) {
  std::vector<Catalog> out;
  size_t formatted = 0;
  for (s32 i = 0; i < h->_bmc_count; ++i) {
    const u32 category = h->_bmc_tablep[i]._category;
    // Entries of one category lie side by side, because the caller has checked the order, so
    // comparing with the previous entry is enough to visit each category once.
    if (i > 0 && h->_bmc_tablep[i - 1]._category == category) continue;
    char* text = nullptr;
    size_t size = 0;
    // The first look-up opens the catalog.
    s32 rc = i18nGetSimpleMsg(&h, category, h->_bmc_tablep[i]._msg_id_min, &text, &size);
    check_out(h, rc, text, size, true);
    s32 ndx = -1;
    check(bmc_find_ndx(h->_bmc_tablep, h->_bmc_count, category, &ndx) == 0 && ndx >= 0,
          "a listed category is not found");
    // With several entries of one category the search may settle on another than i, so the facts
    // below are copied from the entry it found.
    const bmc_t& b = h->_bmc_tablep[ndx];
    check(b._category == category, "the search found another category");
    u32 lo = 0, hi = 0;
    check(i18nGetIDRange(&h, category, &lo, &hi) == 0 && lo == h->_bmc_tablep[i]._msg_id_min &&
              hi == h->_bmc_tablep[i]._msg_id_max,
          "i18nGetIDRange does not give the index's numbers");
    Catalog c;
    c.name = base_name(b._pathp);
    c.version = b._versionp;
    c.category = category;
    c.id_min = b._msg_id_min;
    c.id_max = b._msg_id_max;
    // Must be read after the look-up above, which opens the catalog; the range table is walked
    // only when this is set.
    c.readable = b._is_initialized != 0;
    if (c.readable) {
      size_t tried = 0;
      for (u32 r = 0; r < b._range_count && tried < kMaxIdsPerCatalog; ++r) {
        const bmc_range_t g = b._range_table[r];
        // The counter is 64 bits wide because _id_end may be 0xFFFFFFFF: a 32-bit one would wrap
        // to 0 there and go on with ids outside the range.
        for (u64 id = g._id_start; id <= g._id_end && tried < kMaxIdsPerCatalog; ++id, ++tried) {
          rc = i18nGetSimpleMsg(&h, category, static_cast<u32>(id), &text, &size);
          check_out(h, rc, text, size, true);
          if (rc == I18N_OK) {
            c.messages[static_cast<u32>(id)] = std::string(text, size - 1);
          } else if (rc == I18N_ENOMSG) {
            c.missing.push_back(static_cast<u32>(id));
          }
          // The continue still advances both id and tried, so ids without a message use up the
          // budget as well.
          if (rc != I18N_OK || formatted >= kFormattedChecks) continue;
          ++formatted;
          const std::string raw(text, size - 1);
          // The variadic getters with a fixed list of ten texts.
          rc = i18nGetMsg(&h, category, static_cast<u32>(id), &text, &size, kArgs[0], kArgs[1],
                          kArgs[2], kArgs[3], kArgs[4], kArgs[5], kArgs[6], kArgs[7], kArgs[8],
                          kArgs[9]);
          check_out(h, rc, text, size, false);
          // Copied before the next getter call sets text anew; a failed call leaves an empty
          // string.
          const std::string plain = rc == I18N_OK ? std::string(text) : std::string();
          rc = i18nGetUTF8Msg(&h, category, static_cast<u32>(id), &text, &size, kArgs[0], kArgs[1],
                              kArgs[2], kArgs[3], kArgs[4], kArgs[5], kArgs[6], kArgs[7],
                              kArgs[8], kArgs[9]);
          check_out(h, rc, text, size, false);
          if (!h->_need_conversion && rc == I18N_OK)
            check(plain == text, "the UTF-8 getter and the plain one differ without conversion");
          // Gives 0 to 6 texts and leaves the rest null: an option byte of 9 gives 2, so a0 and a1
          // are followed by four nulls. A message may thus ask for more texts than it gets.
          const int nargs = opts[3] % 7;
          const char* a[6] = {};
          for (int k = 0; k < nargs; ++k) a[k] = kArgs[k];
          rc = i18nGetSafeMsg(&h, category, static_cast<u32>(id), &text, &size, a[0], a[1], a[2],
                              a[3], a[4], a[5]);
          check_out(h, rc, text, size, false);
          rc = i18nGetSafeUTF8Msg(&h, category, static_cast<u32>(id), &text, &size, a[0], a[1],
                                  a[2], a[3], a[4], a[5]);
          check_out(h, rc, text, size, false);
          (void)raw;
        }
      }
    }
    out.push_back(c);
  }
  // A look-up outside every catalog.
  char* text = nullptr;
  size_t size = 0;
  // Two option bytes form the category, high byte first: 0x00 and 0x19 give 25. The input chooses
  // category and id freely, so this look-up may also hit a listed catalog.
  const u32 category = static_cast<u32>(opts[1]) << 8 | opts[2];
  const s32 rc = i18nGetSafeMsg(&h, category, opts[0], &text, &size, "g1");
  check_out(h, rc, text, size, false);
  return out;
}

// Selects the catalogs that go through the round trip: opened, category and message ids within the
// format's limits, a name without a dot and a version of digits and dots only. The others are
// skipped without failing the run.
bool writable(const Catalog& c) {
  if (!c.readable || c.category >= BMC_CATEGORY_LIMIT) return false;
  if (c.name.empty() || c.name.find('.') != std::string::npos) return false;
  if (c.version.empty() || c.version.find_first_not_of("0123456789.") != std::string::npos)
    return false;
  for (const auto& [id, text] : c.messages)
    if (id > BMC_MAX_ID) return false;
  return true;
}

// The catalogs written again by the writers and read back.
void round_trip(const std::vector<Catalog>& found) {
  std::vector<const Catalog*> cats;
  // The pointers refer into found, which the caller keeps alive and unchanged for the whole call.
  for (const Catalog& c : found)
    if (writable(c)) cats.push_back(&c);
  if (cats.empty()) return;
  const std::string root = fuzz_support::scratch().sub("again");
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  const std::string dir = root + "/messages/" + msgcat_input::kLanguage;
  fuzz_support::make_dirs(dir);
  std::vector<MsgcatmapEntry> entries;
  std::vector<const Catalog*> written;
  for (const Catalog* c : cats) {
    std::vector<BmcMessage> msgs;
    // The map hands out its ids in ascending order and without duplicates.
    for (const auto& [id, text] : c->messages) msgs.push_back({id, text});
    BmcCatalogInfo info;
    info.language = msgcat_input::kLanguage;
    info.module = msgcat_input::kModule;
    info.category = c->category;
    info.created = 1;
    // Two index entries may name one file; the second one's catalog is not written again.
    bool dup = false;
    for (const Catalog* w : written) dup = dup || w->name == c->name;
    if (dup) continue;
    std::string err;
    // A catalog without a message, or whose ids need more ranges than the writer makes, is
    // not written; the index then does not list it either.
    if (bmc_write_catalog(dir + "/" + c->name + ".bmc", info, msgs, &err) != 0) continue;
    // Entries and written grow together, so position i means the same catalog in both. The bounds
    // are the index's own, not recomputed from the messages.
    entries.push_back({c->name, c->version, c->category, c->id_min, c->id_max});
    written.push_back(c);
  }
  if (entries.empty()) return;
  std::string err;
  check(msgcatmap_write_index(dir + "/" + msgcat_input::kModule + ".msgcatmap",
                              msgcat_input::kLanguage, msgcat_input::kModule, entries, &err),
        "the index writer refused what the reader took");
  i18nHandle h = nullptr;
  check(i18nOpen(&h, root.c_str(), msgcat_input::kModule, msgcat_input::kLanguage) == I18N_OK,
        "the reader refused the writers' catalogs");
  check(h->_bmc_count == static_cast<s32>(written.size()), "catalogs lost in the round trip");
  // Comparing by position works because explore yields each category once in ascending order, and
  // the reader lists its catalogs in that order too.
  for (size_t i = 0; i < written.size(); ++i) {
    const Catalog& c = *written[i];
    const bmc_t& b = h->_bmc_tablep[i];
    check(b._category == c.category && b._msg_id_min == c.id_min && b._msg_id_max == c.id_max &&
              c.version == b._versionp && base_name(b._pathp) == c.name,
          "a catalog's index entry changed in the round trip");
    for (const auto& [id, text] : c.messages) {
      char* got = nullptr;
      size_t size = 0;
      // The result is tested first, so a failed look-up never reaches the string built from a null
      // text and size - 1.
      check(i18nGetSimpleMsg(&h, c.category, id, &got, &size) == I18N_OK &&
                std::string(got, size - 1) == text,
            "a message changed in the round trip");
    }
    // Ids that lay in a range without a message were not handed to the writer, so they must still
    // be answered as missing.
    for (u32 id : c.missing) {
      char* got = nullptr;
      size_t size = 0;
      const s32 rc = i18nGetSimpleMsg(&h, c.category, id, &got, &size);
      check(rc == I18N_ENOMSG, "a missing message appeared in the round trip");
    }
  }
  check(i18nClose(&h) == 0 && h == nullptr, "close failed");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Replaces any inherited value, so the outcome does not depend on the environment the fuzzer is
  // started in.
  setenv("HXCI18N_LANG", msgcat_input::kLanguage, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::Input in(data, size);
  uint8_t opts[4];
  // Byte 0 is the id and bytes 1 and 2 the category of the last look-up in explore; byte 3 sets
  // how many texts the safe getters receive.
  for (uint8_t& o : opts) o = in.byte();
  const std::string index = in.until(msgcat_input::kSeparator);
  const std::string cat1 = in.until(msgcat_input::kSeparator);
  const std::string cat2 = in.rest();
  const std::string root = fuzz_support::scratch().sub("root");
  prepare(root, index, cat1, cat2);

  i18nHandle h = nullptr;
  const s32 rc = i18nOpen(&h, root.c_str(), msgcat_input::kModule, msgcat_input::kLanguage);
  check(open_result(rc), "i18nOpen gave an undocumented result");
  if (rc != I18N_OK) {
    check(h == nullptr, "a failed open handed out a handle");
    return 0;
  }
  check(h != nullptr && h->_bmc_count > 0, "an open handle without catalogs");
  // explore relies on this order to recognise repeated categories.
  for (s32 i = 1; i < h->_bmc_count; ++i)
    check(h->_bmc_tablep[i - 1]._category <= h->_bmc_tablep[i]._category,
          "catalogs out of category order");
  const std::vector<Catalog> found = explore(h, opts);
  // Closing before the round trip is fine because found holds copies and nothing that points into
  // the handle.
  check(i18nClose(&h) == 0 && h == nullptr, "close failed");
  round_trip(found);
  return 0;
}
