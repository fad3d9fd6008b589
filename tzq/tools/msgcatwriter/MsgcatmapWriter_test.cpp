#include "tools/msgcatwriter/MsgcatmapWriter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/i18n_test_util.h"

namespace {

std::vector<MsgcatmapEntry> named(const std::vector<std::string>& names) {
  std::vector<MsgcatmapEntry> v;
  u32 cat = 1;
  for (const std::string& n : names) v.push_back({n, "1.0", cat++, 10, 20});
  return v;
}

}  // namespace

TEST(MsgcatmapWriter, WritesTheIndexLineByLine) {
  std::string text;
  std::string err;
  ASSERT_TRUE(msgcatmap_format_index("en", "VZT", {{"cat25", "1.2", 25, 1, 8}}, &text, &err))
      << err;
  EXPECT_EQ(text,
            "# This is a program generated file, please do not edit.\n"
            "\n"
            "Language=en\n"
            "\n"
            "VZT=cat25 \n"
            "\n"
            "cat25.version=1.2\n"
            "cat25.category=25\n"
            "cat25.IDstart=1\n"
            "cat25.IDend=8\n"
            "\n");
}

TEST(MsgcatmapWriter, ContinuesTheModuleEntryEveryThreeNames) {
  std::string text;
  ASSERT_TRUE(msgcatmap_format_index("en", "M", named({"A", "B", "C", "D", "E", "F", "G"}),
                                     &text, nullptr));
  const std::string want_module = "M=A B C \\\n    D E F \\\n    G \n\n";
  EXPECT_NE(text.find("Language=en\n\n" + want_module + "A.version=1.0\n"), std::string::npos)
      << text;
  ASSERT_TRUE(msgcatmap_format_index("en", "M", named({"A", "B", "C"}), &text, nullptr));
  EXPECT_NE(text.find("\nM=A B C \n\n"), std::string::npos) << text;
}

TEST(MsgcatmapWriter, RefusesWhatTheReaderCannotTake) {
  struct Row {
    const char* name;
    std::string language, module;
    std::vector<MsgcatmapEntry> entries;
  } rows[] = {
      {"dotted catalog name", "en", "M", {{"a.b", "1.0", 1, 1, 1}}},
      {"blank in name", "en", "M", {{"a b", "1.0", 1, 1, 1}}},
      {"slash in name", "en", "M", {{"x/y", "1.0", 1, 1, 1}}},
      {"separator in name", "en", "M", {{"a=b", "1.0", 1, 1, 1}}},
      {"empty name", "en", "M", {{"", "1.0", 1, 1, 1}}},
      {"bad version", "en", "M", {{"a", "1.0\nx=y", 1, 1, 1}}},
      {"duplicate category", "en", "M", {{"a", "1.0", 5, 1, 1}, {"b", "1.0", 5, 1, 1}}},
      {"descending category", "en", "M", {{"a", "1.0", 7, 1, 1}, {"b", "1.0", 3, 1, 1}}},
      {"no catalog", "en", "M", {}},
      {"language with slash", "../en", "M", {{"a", "1.0", 1, 1, 1}}},
      {"empty module", "en", "", {{"a", "1.0", 1, 1, 1}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string text = "untouched";
    std::string err;
    EXPECT_FALSE(msgcatmap_format_index(r.language, r.module, r.entries, &text, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(text, "untouched");
  }
}

TEST(MsgcatmapWriter, WritesTheFileAndReplacesAnOldOne) {
  I18nTempDir dir;
  const std::string path = dir.path() + "/VZT.msgcatmap";
  i18n_write_file(path, std::string(10000, '#'));
  std::string err;
  ASSERT_TRUE(msgcatmap_write_index(path, "ja", "VZT", named({"c1", "c2"}), &err)) << err;
  std::string want;
  ASSERT_TRUE(msgcatmap_format_index("ja", "VZT", named({"c1", "c2"}), &want, nullptr));
#ifdef _WIN32
  // A text file of the system: every line end CR LF.
  std::string crlf;
  for (char c : want) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  want = crlf;
#endif
  EXPECT_EQ(i18n_read_file(path), want);
  EXPECT_FALSE(msgcatmap_write_index(dir.path() + "/missing/x.msgcatmap", "ja", "VZT",
                                     named({"c1"}), &err));
}

#ifndef _WIN32  // no links another user could plant
// A link another user left at the path is replaced by the index; its target keeps what it held.
TEST(MsgcatmapWriter, ReplacesALinkAtThePathWithoutFollowingIt) {
  I18nTempDir dir;
  const std::string link = i18n_plant_link(dir.path());
  if (link.empty()) GTEST_SKIP() << "no unprivileged user to plant the link";
  std::string err, want;
  ASSERT_TRUE(msgcatmap_write_index(link, "ja", "VZT", named({"c1"}), &err)) << err;
  ASSERT_TRUE(msgcatmap_format_index("ja", "VZT", named({"c1"}), &want, nullptr));
  EXPECT_EQ(i18n_read_file(dir.path() + "/victim"), "kept\n");
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(i18n_read_file(link), want);
}
#endif
