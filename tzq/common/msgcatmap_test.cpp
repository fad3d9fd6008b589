/*
 * Checks the index reader against real files in a temporary directory. The IndexReader fixture
 * writes an index and runs msgcatmap_process_map on it, keeping the resulting table for the test
 * to look into. Two further tests call get_next_entry and the line predicates directly, without a
 * table. Expected codes are written as plain numbers, as the header lists them.
 */
#include "common/msgcatmap.h"

#include <gtest/gtest.h>

#include <string>

#include "common/i18n_test_util.h"

namespace {

// Owns the last table read: read() releases the one before, TearDown the final one. Tests must
// therefore not free table_ or keep pointers into it across a read.
class IndexReader : public ::testing::Test {
 protected:
  void SetUp() override {
    msgdir_ = dir_.mkdirs("messages") + "/";
    dir_.mkdirs("messages/en");
  }
  void TearDown() override { bmc_destroy_table(table_, count_); }
  void index(const std::string& text, const std::string& lang = "en") {
    i18n_write_file(msgdir_ + lang + "/VZT.msgcatmap", text);
  }
  s32 read(const char* lang = "en", const char* module = "VZT") {
    bmc_destroy_table(table_, count_);
    table_ = nullptr;
    // A value the function never hands out, so the check for 0 below proves that it was written on
    // failure.
    count_ = -1;
    const s32 rc = msgcatmap_process_map(msgdir_.c_str(), lang, module, &table_, &count_);
    if (rc != 0) {
      EXPECT_EQ(table_, nullptr);
      EXPECT_EQ(count_, 0);
    }
    return rc;
  }

  I18nTempDir dir_;
  std::string msgdir_;
  bmc_t* table_ = nullptr;
  s32 count_ = 0;
};

// The four entries in the order read_catalog needs. An empty name gives ".version=1.0" and so on,
// which tests a catalog without a name.
std::string four(const std::string& name, int cat, int first, int last) {
  return name + ".version=1.0\n" + name + ".category=" + std::to_string(cat) + "\n" + name +
         ".IDstart=" + std::to_string(first) + "\n" + name + ".IDend=" + std::to_string(last) +
         "\n";
}

}  // namespace

TEST_F(IndexReader, ReadsCommentsBlankLinesAndOneCatalog) {
  // The blank after "cat25" is trimmed with the line end and does not count as a second catalog.
  index("# generated\n\nLanguage=en\nVZT=cat25 \ncat25.version=2.3\ncat25.category=25\n"
        "cat25.IDstart=1\ncat25.IDend=8\n");
  ASSERT_EQ(read(), 0);
  ASSERT_EQ(count_, 1);
  EXPECT_EQ(std::string(table_[0]._pathp), msgdir_ + "en/cat25.bmc");
  EXPECT_STREQ(table_[0]._versionp, "2.3");
  EXPECT_EQ(table_[0]._category, 25u);
  EXPECT_EQ(table_[0]._msg_id_min, 1u);
  EXPECT_EQ(table_[0]._msg_id_max, 8u);
  EXPECT_EQ(table_[0]._mru_ndx, -1);
  EXPECT_EQ(table_[0]._is_initialized, 0);
  EXPECT_EQ(table_[0]._range_table, nullptr);
}

TEST_F(IndexReader, AcceptsOtherSpellingsOfTheSameIndex) {
  // '!' comments, ':' separators, other letter case, CR LF line ends, indented lines.
  index("! comment\r\n   # another\r\n\r\nLANGUAGE:EN\r\n  vzt:a b\r\n" + four("a", 3, 0, 4) +
        "b.version:1.1\r\nb.category:9\r\n b.IDstart:10\r\nb.IDend:20\r\n");
  // Only the entries of "a" end in a bare '\n', so the file also mixes both kinds of line end.
  // Categories 3 and 9 keep the required order.
  ASSERT_EQ(read(), 0);
  ASSERT_EQ(count_, 2);
  EXPECT_EQ(std::string(table_[1]._pathp), msgdir_ + "en/b.bmc");
  EXPECT_EQ(table_[1]._category, 9u);
  EXPECT_EQ(table_[1]._msg_id_max, 20u);
}

TEST_F(IndexReader, JoinsContinuedModuleLines) {
  // As the index maker writes seven catalogs: three names a line, continued by a backslash.
  std::string text = "Language=en\n\nVZT=A B C \\\n    D E F \\\n    G \n\n";
  // Categories count up from 1 to 7, since a falling one would be refused.
  int cat = 1;
  for (const char* n : {"A", "B", "C", "D", "E", "F", "G"}) text += four(n, cat++, 1, 2) + "\n";
  index(text);
  ASSERT_EQ(read(), 0);
  ASSERT_EQ(count_, 7);
  EXPECT_EQ(std::string(table_[6]._pathp), msgdir_ + "en/G.bmc");
  EXPECT_EQ(table_[6]._category, 7u);

  // The backslash itself is dropped: the blank before it separates the names.
  index("Language=en\nVZT=one \\\n  two\n" + four("one", 1, 1, 1) + four("two", 2, 1, 1));
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(count_, 2);
  // With no blank before the backslash, trimming the indentation of the next line leaves nothing
  // between the pieces: they fuse to "onetwo", one catalog.
  index("Language=en\nVZT=one\\\n  two\n" + four("onetwo", 1, 1, 1));
  ASSERT_EQ(read(), 0);
  EXPECT_EQ(count_, 1);
}

// Each row breaks one rule of an otherwise usable index. Blanks alone after "VZT=" are trimmed
// away, leaving no words to count; a group cut short reaches the end of the file, which is
// reported as 6 and not as 12.
TEST_F(IndexReader, RefusesIndexesOfWrongForm) {
  const std::string head = "Language=en\nVZT=c1\n";
  struct Row {
    const char* name;
    std::string text;
    s32 rc;
  } rows[] = {
      {"index for another language", "Language=ja\nVZT=c1\n" + four("c1", 1, 1, 2), 11},
      {"first entry not the language", "VZT=c1\nLanguage=en\n" + four("c1", 1, 1, 2), 6},
      {"second entry not the module", "Language=en\nXYZ=c1\n" + four("c1", 1, 1, 2), 6},
      {"module lists no catalog", "Language=en\nVZT=   \n", 6},
      {"catalog entries missing", head + "c1.version=1.0\nc1.category=1\n", 6},
      {"empty value", head + "c1.version=\nc1.category=1\nc1.IDstart=1\nc1.IDend=2\n", 6},
      {"category not a number", head + "c1.version=1.0\nc1.category=2x\nc1.IDstart=1\n"
                                       "c1.IDend=2\n", 6},
      {"negative number", head + "c1.version=1.0\nc1.category=1\nc1.IDstart=-1\n"
                                 "c1.IDend=2\n", 6},
      {"entry without separator", head + "c1.version 1.0\n", 6},
      {"catalog name leaving the directory", head + four("sub/c1", 1, 1, 2), 6},
      {"catalog name empty", head + four("", 1, 1, 2), 6},
      {"categories out of order", "Language=en\nVZT=a b\n" + four("a", 5, 1, 2) +
                                      four("b", 4, 1, 2), 6},
      // An entry on a last line without a line end is not read.
      {"last line without line end", head + "c1.version=1.0\nc1.category=1\nc1.IDstart=1\n"
                                            "c1.IDend=2", 6},
      {"empty file", "", 6},
  };
  // The rows overwrite the same file in turn, and read() also checks that a refusal hands out no
  // table.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    index(r.text);
    EXPECT_EQ(read(), r.rc);
  }
}

TEST_F(IndexReader, ChecksDirectoriesAndNames) {
  index("Language=en\nVZT=c1\n" + four("c1", 1, 1, 2));
  // A complete index outside "messages" makes "../en" a path that could be opened. The 9 below
  // then comes from the name check and not from a missing directory.
  dir_.mkdirs("en");
  i18n_write_file(dir_.path() + "/en/VZT.msgcatmap", "Language=en\nVZT=c1\n" + four("c1", 1, 1, 2));
  bmc_t* t = nullptr;
  // Starts away from 0 so that the reset of the count can be seen.
  s32 n = 5;
  EXPECT_EQ(msgcatmap_process_map(nullptr, "en", "VZT", &t, &n), 13);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(read("fr"), 9);                 // no such language directory
  EXPECT_EQ(read("../en"), 9);              // would name a directory outside "messages"
  EXPECT_EQ(read("../messages/en"), 9);     // even one that leads back inside
  EXPECT_EQ(read(""), 9);
  EXPECT_EQ(read(nullptr), 9);
  EXPECT_EQ(read("en", "XYZ"), 6);          // no index for the module
  // This path leads to the existing index, so again only the check of the name refuses it.
  EXPECT_EQ(read("en", "../en/VZT"), 6);
  // The plain names still work, which shows that the refusals above are not due to a broken
  // set-up.
  EXPECT_EQ(read("en"), 0);
}

TEST(IndexEntries, SplitsAtTheFirstSeparatorAndBoundsLengths) {
  I18nTempDir dir;
  const std::string path = dir.path() + "/m";
  std::string long_value = "v=";
  // Each line fits one piece of 511. The first adds 502 characters with "v=", the next ones 501
  // each with the blank for the backslash: 4510 after nine lines, 5011 after ten, which passes the
  // limit of 512 + 4096.
  for (int i = 0; i < 10; ++i) long_value += std::string(500, 'x') + "\\\n";
  long_value += "end\n";
  i18n_write_file(path, "a:b=c\nname=x:y\n" + long_value + "ok=1\n");
  FILE* fp = std::fopen(path.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  char name[I18N_MAP_NAME_SIZE];
  char value[I18N_MAP_VALUE_SIZE];
  ASSERT_EQ(get_next_entry(fp, name, value), 0);
  EXPECT_STREQ(name, "a");
  EXPECT_STREQ(value, "b=c");
  ASSERT_EQ(get_next_entry(fp, name, value), 0);
  EXPECT_STREQ(name, "name");
  EXPECT_STREQ(value, "x:y");
  EXPECT_EQ(get_next_entry(fp, name, value), 6);  // value longer than its buffer
  std::fclose(fp);
  EXPECT_EQ(get_next_entry(nullptr, name, value), 6);

  // Skipping comments and blank lines runs into the end of the file, which is 12 here and no error
  // of form.
  i18n_write_file(path, "# only a comment\n\n");
  fp = std::fopen(path.c_str(), "r");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(get_next_entry(fp, name, value), 12);
  std::fclose(fp);
}

// The marks count by position: '#' or '!' must come first and the backslash last. An empty text is
// blank but continues nothing.
TEST(IndexLines, RecognisesCommentsBlanksAndContinuations) {
  EXPECT_TRUE(msgcatmap::is_comment("# x"));
  EXPECT_TRUE(msgcatmap::is_comment("!x"));
  EXPECT_FALSE(msgcatmap::is_comment("a#"));
  EXPECT_TRUE(msgcatmap::is_blank_line(""));
  EXPECT_TRUE(msgcatmap::is_blank_line(" \t\r\n"));
  EXPECT_FALSE(msgcatmap::is_blank_line(" a"));
  EXPECT_TRUE(msgcatmap::is_continuation("a b \\"));
  EXPECT_FALSE(msgcatmap::is_continuation("a\\b"));
  EXPECT_FALSE(msgcatmap::is_continuation(""));
}
