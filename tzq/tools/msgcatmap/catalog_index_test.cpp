#include "tools/msgcatmap/catalog_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/msgcatio/MsgcatTesting.h"
#include "tools/msgcatwriter/BmcFileWriter.h"

using msgcat_testing::file_exists;
using msgcat_testing::files_of;

namespace {

const char kUsage[] =
    "Usage:\n\tmsgcatmap -create <language> <module> [-path <BMC path>]\n\tmsgcatmap [-help]\n";
const char kCreated[] = "msgcatmap INFO Q-33-1000-10005 BMC map created\n";
const char kFailed[] = "msgcatmap ERROR Q-33-1000-10001 Unable to create BMC map\n";

struct Map {
  I18nTempDir dir, home;
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
  // A catalog `name`.bmc in `sub` (the folder itself when empty) written by the writer.
  void catalog(const std::string& name, u32 category, const std::string& module = "M",
               const std::string& language = "en", const std::string& sub = "") {
    BmcCatalogInfo info;
    info.language = language;
    info.module = module;
    info.major = 2;
    info.minor = 5;
    info.category = category;
    std::string err;
    const std::string folder = sub.empty() ? dir.path() : dir.mkdirs(sub);
    ASSERT_EQ(bmc_write_catalog(folder + "/" + name + ".bmc", info,
                                {{10, "a"}, {category + 20, "b"}}, &err),
              0)
        << err;
  }
  tool_testing::ProgramRun run(const std::vector<std::string>& args) {
    return msgcat_testing::run_in(dir.path(), MSGCATMAP_BIN, args, home.path());
  }
  std::string index(const std::string& module = "M") const {
    return i18n_read_file(path(module + ".msgcatmap"));
  }
};

std::string block(const std::string& name, u32 category) {
  return name + ".version=2.5\n" + name + ".category=" + std::to_string(category) + "\n" + name +
         ".IDstart=10\n" + name + ".IDend=" + std::to_string(category + 20) + "\n\n";
}

}  // namespace

TEST(Msgcatmap, ListsSevenCatalogsThreeToALineInCategoryOrder) {
  Map m;
  const u32 categories[] = {40, 10, 70, 20, 60, 30, 50};  // A..G
  const char* names[] = {"A", "B", "C", "D", "E", "F", "G"};
  for (int i = 0; i < 7; ++i) m.catalog(names[i], categories[i]);
  const auto run = m.run({"-create", "en", "M"});
  EXPECT_EQ(run.out, kCreated);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(m.index(), "# This is a program generated file, please do not edit.\n\nLanguage=en\n\n"
                       "M=B D F \\\n    A G E \\\n    C \n\n" +
                           block("B", 10) + block("D", 20) + block("F", 30) + block("A", 40) +
                           block("G", 50) + block("E", 60) + block("C", 70));
  Map seven;
  for (int i = 0; i < 7; ++i) seven.catalog(names[i], static_cast<u32>(i + 1));
  ASSERT_EQ(seven.run({"-create", "en", "M"}).status, 0);
  EXPECT_NE(seven.index().find("\nM=A B C \\\n    D E F \\\n    G \n\n"), std::string::npos);
}

TEST(Msgcatmap, SortsByCategoryAndRefusesTwoOfOne) {
  Map m;
  m.catalog("c7", 7);
  m.catalog("c3", 3);
  m.catalog("c5", 5);
  ASSERT_EQ(m.run({"-create", "en", "M"}).status, 0);
  EXPECT_NE(m.index().find("M=c3 c5 c7 \n\n" + block("c3", 3) + block("c5", 5) + block("c7", 7)),
            std::string::npos);

  Map dup;
  dup.catalog("b", 5);
  dup.catalog("a", 5);
  dup.catalog("c", 2);
  const auto run = dup.run({"-create", "en", "M"});
  EXPECT_EQ(run.out, "msgcatmap ERROR Q-33-1000-10032 Duplicate category IDs found for a and b\n" +
                         std::string(kFailed));
  EXPECT_EQ(run.status, 21);
  EXPECT_FALSE(file_exists(dup.path("M.msgcatmap")));
}

TEST(Msgcatmap, KeepsTheModuleAndLanguageAndLeavesOutWhatItCannotTake) {
  Map m;
  m.catalog("mine", 1);
  m.catalog("theirs", 2, "OTHER");
  m.catalog("german", 3, "M", "de");
  m.catalog("a.b", 4);
  m.catalog("japan", 6, "M", "japanese");
  i18n_write_file(m.path("short.bmc"), "too short");
  std::string wrong_magic = i18n_read_file(m.path("mine.bmc"));
  wrong_magic[3] = 0x22;
  i18n_write_file(m.path("magic.bmc"), wrong_magic);
  m.dir.mkdirs("folder.bmc");
  i18n_write_file(m.path("notes.bmcx"), "x");
  const auto run = m.run({"-create", "EN", "m"});
  EXPECT_EQ(run.out,
            "msgcatmap ERROR Q-33-1000-10002 Unable to process file a.b.bmc\n"
            "msgcatmap ERROR Q-33-1000-10024 BMC language and specified language do not match in file german.bmc\n"
            "msgcatmap ERROR Q-33-1000-10024 BMC language and specified language do not match in file japan.bmc\n"
            "msgcatmap ERROR Q-33-1000-10002 Unable to process file magic.bmc\n"
            "msgcatmap ERROR Q-33-1000-10002 Unable to process file short.bmc\n" +
                std::string(kCreated));
  EXPECT_EQ(run.status, 0);
  // The spellings of the command line; the catalog's name as its file has it.
  EXPECT_EQ(m.index("m"), "# This is a program generated file, please do not edit.\n\nLanguage=EN\n\n"
                          "m=mine \n\n" + block("mine", 1));
  // A language of eight letters never matches the seven a catalog keeps.
  Map j;
  j.catalog("japan", 6, "M", "japanese");
  EXPECT_EQ(j.run({"-create", "japanese", "M"}).out,
            "msgcatmap ERROR Q-33-1000-10024 BMC language and specified language do not match in file japan.bmc\n" +
                std::string(kFailed));
}

TEST(Msgcatmap, ReadsTheFolderGivenAndWritesInTheCurrentOne) {
  Map m;
  m.catalog("c1", 1, "M", "en", "cats");
  m.catalog("c2", 2, "M", "en", "cats");
  const auto run = m.run({"-create", "en", "M", "-path", m.path("cats")});
  EXPECT_EQ(run.out, kCreated);
  EXPECT_NE(m.index().find("M=c1 c2 \n"), std::string::npos);
  EXPECT_FALSE(file_exists(m.path("cats/M.msgcatmap")));
  // An index there before is replaced.
  m.catalog("c3", 3, "M", "en", "cats");
  ASSERT_EQ(m.run({"-create", "en", "M", "-pa", "cats"}).status, 0);
  EXPECT_NE(m.index().find("M=c1 c2 c3 \n"), std::string::npos);
}

TEST(Msgcatmap, WithoutCatalogsWritesNothingAndSaysSoAlone) {
  Map m;
  m.catalog("other", 1, "OTHER");
  const auto run = m.run({"-create", "en", "M"});
  EXPECT_EQ(run.out, kFailed);
  EXPECT_EQ(run.status, 255);
  EXPECT_EQ(m.run({"-create", "en", "M", "-path", m.path("missing")}).out, kFailed);
  EXPECT_FALSE(file_exists(m.path("M.msgcatmap")));
}

TEST(Msgcatmap, Refuses256thCatalogAndIndexesTheFirst255) {
  Map m;
  for (int i = 0; i < 256; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "c%03d", i);
    m.catalog(name, static_cast<u32>(1000 - i));
  }
  const auto run = m.run({"-create", "en", "M"});
  EXPECT_EQ(run.out, "msgcatmap ERROR Q-33-1000-10026 Number of BMCs have exceeded the maximum of 255\n" +
                         std::string(kCreated));
  EXPECT_EQ(run.status, 0);
  const std::string index = m.index();
  EXPECT_EQ(index.find("c255"), std::string::npos);
  EXPECT_NE(index.find("M=c254 c253 c252 \\\n"), std::string::npos);
  EXPECT_NE(index.find(block("c000", 1000)), std::string::npos);
}

TEST(Msgcatmap, ReadsItsCommandLineByTheOptionTable) {
  const std::string invalid = "msgcatmap ERROR Q-33-1000-10010 invalid arguments\n";
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {"no argument", {}, kUsage},
      {"help", {"-help"}, kUsage},
      {"help among others", {"-create", "en", "M", "-h"}, kUsage},
      {"ambiguous -c", {"-c", "en", "M"}, "msgcatmap ERROR Q-33-1000-10006 Unknown option: -c\n" + std::string(kUsage)},
      {"option of the other tool", {"-create", "en", "M", "-verbose"},
       "msgcatmap ERROR Q-33-1000-10006 Unknown option: -verbose\n" + std::string(kUsage)},
      {"create second", {"en", "-create", "M"}, invalid + kUsage},
      {"create alone", {"-create"}, invalid + kUsage},
      {"no create", {"en", "M"}, invalid + kUsage},
      {"no module", {"-create", "en"}, "msgcatmap ERROR Q-33-1000-10008 Incorrect module specified\n" + std::string(kUsage)},
      {"option for the language", {"-create", "-path", "x", "M"},
       "msgcatmap ERROR Q-33-1000-10007 Incorrect language specified\n" + std::string(kUsage)},
      {"path without folder", {"-create", "en", "M", "-path"},
       "msgcatmap ERROR Q-33-1000-10009 Incorrect path specified\n" + std::string(kUsage)},
      {"create given again, last", {"-create", "en", "M", "-path", "-create"}, invalid + kUsage},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Map m;
    m.catalog("c1", 1);
    const auto run = m.run(r.args);
    EXPECT_EQ(run.out, r.out);
    EXPECT_EQ(run.status, 15);
    EXPECT_FALSE(file_exists(m.path("M.msgcatmap")));
  }
  Map m;
  m.catalog("c1", 1);
  // A leading '%' is taken off a value; further arguments are passed over.
  EXPECT_EQ(m.run({"-create", "%en", "%M", "more", "words"}).out, kCreated);
  EXPECT_NE(m.index().find("Language=en\n\nM=c1 \n"), std::string::npos);
}
