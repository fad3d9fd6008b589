/*
 * Checks the catalog writer by the bytes it leaves on disk and by whether a file stands at the
 * target path at all. One test drives BmcFileWriter step by step over a BmcLayout to misuse it;
 * the others go through bmc_write_catalog with the header values of info(). Each test works in an
 * I18nTempDir of its own. The expected offsets follow the format: 64 header bytes, 12 per range, 4
 * per index slot, then the messages.
 */
#include "tools/msgcatwriter/BmcFileWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/i18n_test_util.h"
#include "lib/primitives/BigEndian.h"

namespace {

// EXPECT_LE records a failure but does not return, so the bounds are tested again to keep the read
// inside the string; a file that is too short yields 0.
u32 word_at(const std::string& bytes, size_t off) {
  EXPECT_LE(off + 4, bytes.size());
  return off + 4 <= bytes.size() ? BigEndian::get_u32(bytes.data() + off) : 0;
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

BmcCatalogInfo info() {
  BmcCatalogInfo i;
  i.language = "en";
  i.module = "VZT";
  i.major = 1;
  i.minor = 2;
  i.category = 25;
  i.created = 1434567890;
  return i;
}

}  // namespace

// Ids 3 to 7 are missing, few enough to stay in one range, so their slots hold 0xFFFFFFFF instead
// of an offset. A record is a length word that counts the NUL, then the text: "one" takes 4 + 4
// bytes from 108, the empty text 4 + 1 from 116. Records are not padded, so the last one starts at
// 121.
TEST(BmcFileWriter, WritesHolesAsEmptySlotsAndRecordsInOrder) {
  I18nTempDir dir;
  const std::string path = dir.path() + "/cat25.bmc";
  std::string err;
  ASSERT_EQ(bmc_write_catalog(path, info(), {{1, "one"}, {2, ""}, {8, "eight %s"}}, &err), 0)
      << err;
  const std::string b = i18n_read_file(path);
  // One range 1..8: index table at 76, 8 slots, messages from 108.
  EXPECT_EQ(word_at(b, 0), 18325u);
  EXPECT_EQ(word_at(b, 32), 1u);
  EXPECT_EQ(word_at(b, 36), 8u);
  EXPECT_EQ(word_at(b, 52), 76u);
  EXPECT_EQ(word_at(b, 56), 108u);
  EXPECT_EQ(word_at(b, 64), 1u);
  EXPECT_EQ(word_at(b, 68), 8u);
  EXPECT_EQ(word_at(b, 72), 76u);
  EXPECT_EQ(word_at(b, 76), 108u);            // id 1
  EXPECT_EQ(word_at(b, 80), 108u + 4 + 4);    // id 2 after "one\0"
  for (u32 id = 3; id <= 7; ++id) EXPECT_EQ(word_at(b, 76 + 4 * (id - 1)), 0xFFFFFFFFu) << id;
  EXPECT_EQ(word_at(b, 104), 108u + 8 + 5);  // id 8 after the empty text's 4 + 1 bytes
  EXPECT_EQ(word_at(b, 108), 4u);
  EXPECT_EQ(b.substr(112, 4), std::string("one\0", 4));
  EXPECT_EQ(word_at(b, 116), 1u);  // an empty text is its NUL alone
  EXPECT_EQ(b[120], '\0');
  EXPECT_EQ(word_at(b, 121), 9u);
  EXPECT_EQ(b.substr(125), std::string("eight %s\0", 9));
}

TEST(BmcFileWriter, RefusedInputLeavesNoCatalog) {
  I18nTempDir dir;
  struct Row {
    const char* name;
    std::vector<BmcMessage> messages;
    u32 category;
  } rows[] = {
      {"no messages", {}, 25},
      {"repeated id", {{4, "a"}, {4, "b"}}, 25},
      {"descending ids", {{4, "a"}, {3, "b"}}, 25},
      {"id too large", {{65535, "a"}}, 25},
      {"category too large", {{1, "a"}}, 65535},
      {"text too long", {{1, std::string(BMC_MAX_TEXT_SIZE, 'x')}}, 25},
  };
  // The rows share one path, so a file left by one row would also fail the rows after it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = dir.path() + "/bad.bmc";
    BmcCatalogInfo i = info();
    i.category = r.category;
    std::string err;
    EXPECT_EQ(bmc_write_catalog(path, i, r.messages, &err), -1);
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(exists(path));
  }
}

TEST(BmcFileWriter, AbandonedOrMisusedWriterLeavesNoFile) {
  I18nTempDir dir;
  const std::string path = dir.path() + "/x.bmc";
  BmcLayout layout;
  ASSERT_EQ(layout.add_id(10), BMC_LAYOUT_OK);
  // Only id 11 is missing, so the layout is a single range 10..12 with one hole.
  ASSERT_EQ(layout.add_id(12), BMC_LAYOUT_OK);
  {
    BmcFileWriter w;
    ASSERT_EQ(w.create(path, BmcHeader(), layout), 0) << w.error();
    EXPECT_FALSE(exists(path));  // only a finished catalog stands at the path
    EXPECT_EQ(w.add_message(11, "x", 1), 0);   // a hole of the layout may get a text
    EXPECT_EQ(w.add_message(13, "y", 1), -1);  // outside every range
    EXPECT_FALSE(exists(path));
  }
  {
    BmcFileWriter w;
    ASSERT_EQ(w.create(path, BmcHeader(), layout), 0);
    ASSERT_EQ(w.add_message(12, "b", 1), 0);
    EXPECT_EQ(w.add_message(10, "a", 1), -1);  // out of order
    EXPECT_FALSE(exists(path));
  }
  {
    BmcFileWriter w;
    ASSERT_EQ(w.create(path, BmcHeader(), layout), 0);
  }  // destroyed unfinished
  EXPECT_FALSE(exists(path));
}

// The old file is longer than the new catalog, so bytes left over from it would show in the size:
// 64 header, 12 range entry, 4 slot, 4 length word and 2 for "t" with its NUL, 86 in all.
TEST(BmcFileWriter, ReplacesAnOlderCatalog) {
  I18nTempDir dir;
  const std::string path = dir.path() + "/c.bmc";
  i18n_write_file(path, std::string(5000, 'z'));
  ASSERT_EQ(bmc_write_catalog(path, info(), {{3, "t"}}, nullptr), 0);
  const std::string b = i18n_read_file(path);
  EXPECT_EQ(b.size(), 64u + 12 + 4 + 4 + 2);
  EXPECT_EQ(word_at(b, 0), 18325u);
}

#ifndef _WIN32  // no links another user could plant
// A link another user left at the path is replaced by the catalog; its target keeps what it held.
TEST(BmcFileWriter, ReplacesALinkAtThePathWithoutFollowingIt) {
  I18nTempDir dir;
  const std::string link = i18n_plant_link(dir.path());
  if (link.empty()) GTEST_SKIP() << "no unprivileged user to plant the link";
  ASSERT_EQ(bmc_write_catalog(link, info(), {{3, "t"}}, nullptr), 0);
  EXPECT_EQ(i18n_read_file(dir.path() + "/victim"), "kept\n");
  struct stat st {};
  // lstat describes the path itself; stat would follow a link that was still there and report its
  // target as a regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(word_at(i18n_read_file(link), 0), 18325u);
}
#endif
