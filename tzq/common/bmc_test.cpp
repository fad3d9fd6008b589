// The catalog reader against catalogs built byte by byte here from the file format alone, so
// that a fault shared by the catalog writer and the reader cannot hide.
#include "common/bmc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/i18n.h"
#include "common/i18n_test_util.h"

namespace {

// Shifts out the most significant byte first, so the result does not depend on the byte order of
// the machine running the test: 18325 (0x4795) becomes 00 00 47 95.
std::string be32(u32 v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>((v >> 24) & 0xFF);
  s[1] = static_cast<char>((v >> 16) & 0xFF);
  s[2] = static_cast<char>((v >> 8) & 0xFF);
  s[3] = static_cast<char>(v & 0xFF);
  return s;
}

// Pads with NULs to the fixed width of the header's name fields. A name longer than 8 bytes would
// be cut and lose its terminating NUL.
std::string field8(const char* s) {
  std::string f(s);
  f.resize(8, '\0');
  return f;
}

// The length field counts the NUL, so "first" gives 5 + 1 = 6 and a record of 4 + 6 = 10 bytes.
// The NUL is added as a char, because appending the literal "\0" would add nothing.
std::string record(const std::string& text) { return be32(text.size() + 1) + text + '\0'; }

// Ranges (1 to 10, slots at 100) and (20 to 30, slots at 140); messages from 184:
// 1 "first", 10 "tenth", 25 "twenty-five", 30 "%s and %s"; every other slot empty.
struct HandMadeCatalog {
  std::string bytes;
  // The index slots end at 184: 100 + 10 * 4 = 140 for the first range, then 140 + 11 * 4 = 184.
  // The other offsets follow from the record lengths: 194, 204 and 220.
  u32 off_first = 184, off_tenth, off_25, off_30;

  explicit HandMadeCatalog(u32 magic = 18325) {
    const std::string r1 = record("first");
    const std::string r10 = record("tenth");
    const std::string r25 = record("twenty-five");
    const std::string r30 = record("%s and %s");
    off_tenth = off_first + static_cast<u32>(r1.size());
    off_25 = off_tenth + static_cast<u32>(r10.size());
    off_30 = off_25 + static_cast<u32>(r25.size());
    std::string b;
    // Sixteen bytes of numbers, sixteen of names and thirty-two more of numbers make the 64-byte
    // header. The tests below patch fields by their byte offset, so nothing here may move without
    // changing them too.
    b += be32(magic) + be32(1) + be32(0) + be32(1434567890);
    b += field8("en") + field8("VZT");
    b += be32(2) + be32(21) + be32(1) + be32(30);
    b += be32(64) + be32(100) + be32(184) + be32(25);
    b += be32(1) + be32(10) + be32(100);
    b += be32(20) + be32(30) + be32(140);
    // The header and two 12-byte range entries end at 88. The 12 bytes of padding put the slots at
    // 100, so a reader that assumed they follow the range table directly would fail.
    b.resize(100, '\0');
    for (u32 id = 1; id <= 10; ++id) {
      b += be32(id == 1 ? off_first : id == 10 ? off_tenth : 0xFFFFFFFFu);
    }
    for (u32 id = 20; id <= 30; ++id) {
      b += be32(id == 25 ? off_25 : id == 30 ? off_30 : 0xFFFFFFFFu);
    }
    // Guards the literal offsets above: if the layout shifts, this fails before the lookups give
    // confusing results. It is an EXPECT because fatal assertions cannot be used in a constructor.
    EXPECT_EQ(b.size(), 184u);
    b += r1 + r10 + r25 + r30;
    bytes = b;
  }
};

// Category 25 and the bounds 1 and 30 repeat the header fields of HandMadeCatalog, and the name
// cat25 must match the file name built by cat_path(). Change them together.
const char kIndex[] =
    "# hand-made\n"
    "\n"
    "Language=en\n"
    "VZT=cat25 \n"
    "cat25.version=1.0\n"
    "cat25.category=25\n"
    "cat25.IDstart=1\n"
    "cat25.IDend=30\n";

class HandMadeModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first, since cat_path() builds on langdir_.
    langdir_ = dir_.mkdirs("messages/en");
    i18n_write_file(langdir_ + "/VZT.msgcatmap", kIndex);
    i18n_write_file(cat_path(), HandMadeCatalog().bytes);
  }
  // Runs even after a failed ASSERT has left the test body, and before dir_ is destroyed, so the
  // handle is closed while the directory object still exists.
  void TearDown() override { i18nClose(&h_); }
  std::string cat_path() const { return langdir_ + "/cat25.bmc"; }
  // Looks up one message and checks the output contract on both paths: the size includes the NUL
  // on success, and a failure leaves a null text and size 0. `*out` is written on success only.
  s32 simple(u32 cat, u32 id, std::string* out) {
    char* text = nullptr;
    size_t size = 0;
    const s32 rc = i18nGetSimpleMsg(&h_, cat, id, &text, &size);
    if (rc == 0) {
      EXPECT_EQ(size, std::strlen(text) + 1);
      *out = text;
    } else {
      EXPECT_EQ(text, nullptr);
      EXPECT_EQ(size, 0u);
    }
    return rc;
  }

  I18nTempDir dir_;
  std::string langdir_;
  i18nHandle h_ = nullptr;
};

}  // namespace

TEST_F(HandMadeModule, FindsEachTextAndReportsGapsAndHoles) {
  ASSERT_EQ(i18nOpen(&h_, dir_.path().c_str(), "VZT", "en"), 0);
  // Numbers 0 and 31 lie just outside the bounds of 1 and 30, while 20 is the first slot of the
  // second range and empty. All the ways of being absent must give the same result, 3.
  struct Row {
    u32 id;
    s32 rc;
    const char* text;
  } rows[] = {{1, 0, "first"},  {10, 0, "tenth"}, {25, 0, "twenty-five"}, {30, 0, "%s and %s"},
              {5, 3, nullptr},  // inside a range, empty slot
              {15, 3, nullptr}, // between the ranges
              {0, 3, nullptr},  {31, 3, nullptr}, {20, 3, nullptr}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    std::string got;
    EXPECT_EQ(simple(25, r.id, &got), r.rc);
    if (r.text) {
      EXPECT_EQ(got, r.text);
    }
  }
  std::string got;
  // An unknown category reports the same code as a missing message, not an error of its own.
  EXPECT_EQ(simple(26, 1, &got), 3);
  char* text = nullptr;
  size_t size = 0;
  ASSERT_EQ(i18nGetSafeMsg(&h_, 25, 30, &text, &size, "a", "b"), 0);
  EXPECT_STREQ(text, "a and b");
  // All the lookups above share one open file, and the unknown category opened none.
  EXPECT_EQ(i18nGetOpenHandleCount(&h_), 1);
}

TEST(BmcReader, ComputesSlotPositionFromTheRange) {
  I18nTempDir dir;
  const HandMadeCatalog cat;
  const std::string path = dir.path() + "/c.bmc";
  i18n_write_file(path, cat.bytes);
  bmc_t bmc{};
  bmc._mru_ndx = -1;
  // The path is borrowed from a local string, which must outlive `bmc`. For that reason
  // bmc_destroy_table must not be used on it; the end of the test frees the range table alone.
  bmc._pathp = const_cast<char*>(path.c_str());
  FILE* fp = nullptr;
  ASSERT_EQ(bmc_initialize(&bmc, &fp), 0);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(bmc._is_initialized, 1);
  EXPECT_EQ(bmc._range_count, 2u);
  EXPECT_EQ(bmc._msg_count, 21u);
  EXPECT_EQ(bmc._tab_ndx_address, 100u);
  EXPECT_EQ(bmc._tab_msg_address, 184u);
  ASSERT_EQ(bmc_find_range(&bmc, 25), 1);
  const bmc_range_t& r = bmc._range_table[1];
  EXPECT_EQ(r._offset, 140u);
  // Message 25 is the sixth slot of its range: 140 + 4 * (25 - 20) = 160. The 4ull makes the sum
  // 64 bits wide, as the slot parameter is.
  const u64 slot = r._offset + 4ull * (25 - r._id_start);
  EXPECT_EQ(slot, 160u);
  char buf[64];
  size_t size = sizeof buf;
  ASSERT_EQ(_get_bmc_msg(25, slot, buf, &size, fp), 0);
  EXPECT_STREQ(buf, "twenty-five");
  EXPECT_EQ(size, 12u);
  // `size` is both input and output, so it has to be set again before a call that depends on the
  // buffer's size.
  size = 4;
  EXPECT_EQ(_get_bmc_msg(25, slot, buf, &size, fp), 10);
  EXPECT_EQ(size, 12u);  // the length needed
  EXPECT_EQ(_get_bmc_msg(25, slot, nullptr, &size, fp), -1);
  size = sizeof buf;
  // 144 is the slot of message 21, a hole holding 0xFFFFFFFF.
  EXPECT_EQ(_get_bmc_msg(21, 144, buf, &size, fp), 3);
  size = sizeof buf;
  EXPECT_EQ(_get_bmc_msg(99, 100000, buf, &size, fp), 4);  // slot beyond the end
  std::fclose(fp);
  range_destroy_table(bmc._range_table);
}

TEST(BmcReader, RefusesDamagedCatalogs) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  const std::string good = HandMadeCatalog().bytes;
  // The edits hit fixed offsets: 64 is the first range entry, 76 the second (64 + 12), 32 the
  // range count and 48 the range table's offset. 513 is one more than BMC_MAX_RANGES.
  std::string bad_first_last = good;
  bad_first_last.replace(64, 8, be32(10) + be32(1));  // first number above last
  std::string overlapping = good;
  overlapping.replace(76, 4, be32(5));  // second range starts inside the first
  std::string many_ranges = good;
  many_ranges.replace(32, 4, be32(513));
  std::string no_ranges = good;
  no_ranges.replace(32, 4, be32(0));
  std::string table_beyond_end = good;
  table_beyond_end.replace(48, 4, be32(100000));
  // 0x95470000 is what the magic number looks like when written little-endian. The cut at 80 keeps
  // the header and 16 of the 24 range table bytes.
  const Row rows[] = {
      {"wrong magic", HandMadeCatalog(18326).bytes},
      {"byte-swapped magic", HandMadeCatalog(0x95470000).bytes},
      {"shorter than a header", good.substr(0, 63)},
      {"empty file", ""},
      {"range table cut", good.substr(0, 80)},
      {"first above last", bad_first_last},
      {"ranges overlap", overlapping},
      {"more ranges than the format allows", many_ranges},
      {"no range", no_ranges},
      {"range table beyond the end", table_beyond_end},
  };
  I18nTempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.path() + "/bad.bmc";
    i18n_write_file(path, r.bytes);
    bmc_t bmc{};
    bmc._pathp = const_cast<char*>(path.c_str());
    // A non-null marker that is never dereferenced: the check for null below then proves that the
    // failing call cleared it.
    FILE* fp = reinterpret_cast<FILE*>(1);
    EXPECT_EQ(bmc_initialize(&bmc, &fp), 6);
    EXPECT_EQ(fp, nullptr);
    EXPECT_EQ(bmc._is_initialized, 0);
    EXPECT_EQ(bmc._range_table, nullptr);
  }
  bmc_t missing{};
  std::string nowhere = dir.path() + "/none.bmc";
  missing._pathp = nowhere.data();
  FILE* fp = nullptr;
  EXPECT_EQ(bmc_initialize(&missing, &fp), 6);
}

TEST(BmcReader, RefusesDamagedRecords) {
  HandMadeCatalog cat;
  struct Row {
    const char* name;
    std::string record;
  } rows[] = {
      {"length zero", be32(0)},
      {"length beyond the limit", be32(0x7FFFFFF0) + "abc"},
      {"text without its NUL", be32(5) + "first"},
      {"text cut by the end of file", be32(50) + "fir"},
  };
  I18nTempDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Header, ranges and slots stay intact, so the slot of message 1 at 100 still points to 184,
    // where the damaged record now begins.
    std::string bytes = cat.bytes.substr(0, cat.off_first) + r.record;
    const std::string path = dir.path() + "/rec.bmc";
    i18n_write_file(path, bytes);
    FILE* fp = std::fopen(path.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char buf[128];
    size_t size = sizeof buf;
    // The length 0x7FFFFFF0 also exceeds the buffer, yet must be reported as damage (4) and not as
    // a buffer too small (10), which would ask the caller for that much memory.
    EXPECT_EQ(_get_bmc_msg(1, 100, buf, &size, fp), 4);
    std::fclose(fp);
  }
}

TEST_F(HandMadeModule, BadMagicFailsAtFirstUseAndIsRetriedLater) {
  i18n_write_file(cat_path(), HandMadeCatalog(0x12345678).bytes);
  ASSERT_EQ(i18nOpen(&h_, dir_.path().c_str(), "VZT", "en"), 0);  // only the index is read
  std::string got;
  EXPECT_EQ(simple(25, 1, &got), 6);
  EXPECT_EQ(i18nGetOpenHandleCount(&h_), 0);
  // The handle stays open while the file is replaced. The second lookup succeeds only if the
  // failed one left the catalog uninitialised, so that its header is read again.
  i18n_write_file(cat_path(), HandMadeCatalog().bytes);
  EXPECT_EQ(simple(25, 1, &got), 0);
  EXPECT_EQ(got, "first");
}

TEST(BmcTable, FindsCatalogsByCategoryAndByNumber) {
  bmc_t t[5] = {};
  // Ascending, as the bisection requires. The number bounds run 0 to 50, 100 to 150 and so on up
  // to 400 to 450, leaving gaps between the catalogs.
  const u32 cats[5] = {3, 5, 7, 25, 1000};
  for (int i = 0; i < 5; ++i) {
    t[i]._category = cats[i];
    t[i]._msg_id_min = 100 * i;
    t[i]._msg_id_max = 100 * i + 50;
  }
  for (int i = 0; i < 5; ++i) {
    s32 ndx = -2;
    EXPECT_EQ(bmc_find_ndx(t, 5, cats[i], &ndx), 0);
    EXPECT_EQ(ndx, i);
    EXPECT_EQ(bmc_find_ndx_preUL(t, 5, 100 * i + 25, &ndx), 0);
    EXPECT_EQ(ndx, i);
  }
  // One value below the first category, three between neighbours and one above the last, so a miss
  // is tried at both ends and inside the bisection.
  for (u32 c : {0u, 4u, 6u, 26u, 5000u}) {
    s32 ndx = 7;
    EXPECT_EQ(bmc_find_ndx(t, 5, c, &ndx), -1) << c;
    EXPECT_EQ(ndx, -1);
  }
  s32 ndx = 0;
  // 75 falls in the gap between 50 and 100.
  EXPECT_EQ(bmc_find_ndx_preUL(t, 5, 75, &ndx), -1);
  EXPECT_EQ(bmc_find_ndx(t, 0, 3, &ndx), 6);
  // With a single entry, first and last are the same element.
  EXPECT_EQ(bmc_find_ndx(t, 1, 3, &ndx), 0);
}
