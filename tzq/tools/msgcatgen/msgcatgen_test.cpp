/*
 * Runs the built msgcatgen program on sources in temporary folders and checks what a user would
 * see: printed output, exit status, files left behind and the bytes of the catalog. Gen holds the
 * folders and starts the program inside the source folder, so messages show bare file names. Good
 * catalogs are compared whole with one that the writer library makes from the same messages, with
 * single header words checked as well where the layout matters. The table-driven tests build a new
 * Gen for each row, so no row sees another's files. The last test forks to run the program under a
 * file size limit.
 */
#include "tools/msgcatgen/msgcatgen.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "tools/msgcatio/MsgcatTesting.h"
#include "tools/msgcatwriter/BmcFileWriter.h"

using msgcat_testing::file_exists;
using msgcat_testing::files_of;
using msgcat_testing::header;
using msgcat_testing::utf16;
using msgcat_testing::word_at;

namespace {

const char kUsage[] = "Usage:\n\tmsgcatgen [-verbose] [-ascii] <SMC file>\n\tmsgcatgen [-help]\n";

// A folder with sources and a catalog home without catalogs (the built-in texts).
struct Gen {
  // dir is the working folder of the program and home its catalog home; keeping them apart means
  // files_of(dir) lists only what the run itself left.
  I18nTempDir dir, home;
  std::string path(const std::string& name) const { return dir.path() + "/" + name; }
  // Takes UTF-8 and stores it as UTF-16 with the byte order mark in front, the form the program
  // reads without -ascii.
  void source(const std::string& name, const std::string& utf8) { i18n_write_file(path(name), utf16(utf8)); }
  tool_testing::ProgramRun run(const std::vector<std::string>& args) {
    return msgcat_testing::run_in(dir.path(), MSGCATGEN_BIN, args, home.path());
  }
  std::string read(const std::string& name) const { return i18n_read_file(path(name)); }
};

// One entry per line with a text derived from its id: 8 becomes 8 { "m8" }.
std::string messages_of(const std::vector<u32>& ids) {
  std::string s;
  for (u32 id : ids) s += std::to_string(id) + " { \"m" + std::to_string(id) + "\" }\n";
  return s;
}

// The catalog the writer makes of the same messages, creation time taken from `got`.
std::string expected_catalog(const std::string& got, const std::string& language,
                             const std::vector<BmcMessage>& messages) {
  I18nTempDir d;
  // Version 1.2, module HXCIN and category 1000 must match what header() writes by default, or
  // every whole-file comparison fails.
  BmcCatalogInfo info;
  info.language = language;
  info.module = "HXCIN";
  info.major = 1;
  info.minor = 2;
  info.category = 1000;
  info.created = word_at(got, 12);
  std::string err;
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_EQ(bmc_write_catalog(d.path() + "/c.bmc", info, messages, &err), 0) << err;
  return i18n_read_file(d.path() + "/c.bmc");
}

}  // namespace

// The offsets follow from the layout: a header of 64 bytes, 12 bytes for each range, 4 for each
// slot. Ids 1, 2 and 8 make one range with slots 1 to 8, so the index starts at 64 + 12 = 76 and
// the messages at 76 + 8 * 4 = 108. Ids 1 and 8 make two ranges with one slot each: 64 + 24 = 88,
// and 88 + 8 = 96. Five missing ids stay as holes; six start a new range.
TEST(Msgcatgen, LaysOutRangesHolesAndRecordsByteForByte) {
  struct Row {
    const char* name;
    std::vector<u32> ids;
    u32 ranges, slots, index_offset, message_offset;
    std::vector<u32> holes;  // ids whose slots hold no message
  } rows[] = {
      {"ids 1 2 8: one range with five holes", {1, 2, 8}, 1, 8, 76, 108, {3, 4, 5, 6, 7}},
      {"ids 1 8: two ranges", {1, 8}, 2, 2, 88, 96, {}},
      {"ids 10 11 17: gap of five stays", {10, 11, 17}, 1, 8, 76, 108, {12, 13, 14, 15, 16}},
      {"ids 10 11 18: gap of six splits", {10, 11, 18}, 2, 3, 88, 100, {}},
      {"first id 0", {0, 1}, 1, 2, 76, 84, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Gen g;
    g.source("x.smc", header() + messages_of(r.ids));
    const auto run = g.run({"x.smc"});
    EXPECT_EQ(run.out, "msgcatgen INFO Q-33-1000-10014 BMC file created\n");
    EXPECT_EQ(run.status, 0);
    const std::string b = g.read("x.bmc");
    EXPECT_EQ(word_at(b, 0), 18325u);
    EXPECT_EQ(word_at(b, 4), 1u);
    EXPECT_EQ(word_at(b, 8), 2u);
    // The creation time is the program's own clock reading, so only closeness to the test's clock
    // can be asked for.
    EXPECT_NEAR(static_cast<double>(word_at(b, 12)), static_cast<double>(time(nullptr)), 60.0);
    // Language and module take eight bytes each, filled up with NULs. The explicit length 16 keeps
    // the embedded NULs in the expected string.
    EXPECT_EQ(b.substr(16, 16), std::string("en\0\0\0\0\0\0HXCIN\0\0\0", 16));
    EXPECT_EQ(word_at(b, 32), r.ranges);
    EXPECT_EQ(word_at(b, 36), r.slots);
    EXPECT_EQ(word_at(b, 40), r.ids.front());
    EXPECT_EQ(word_at(b, 44), r.ids.back());
    EXPECT_EQ(word_at(b, 48), 64u);
    EXPECT_EQ(word_at(b, 52), r.index_offset);
    EXPECT_EQ(word_at(b, 56), r.message_offset);
    EXPECT_EQ(word_at(b, 60), 1000u);
    u32 slot = r.index_offset;
    // Walks the index only when there is a single range, since only then do consecutive ids have
    // consecutive slots. A slot of 0xFFFFFFFF marks an id without a message.
    for (u32 id = r.ids.front(); id <= r.ids.back() && r.ranges == 1; ++id, slot += 4) {
      const bool hole = std::find(r.holes.begin(), r.holes.end(), id) != r.holes.end();
      EXPECT_EQ(word_at(b, slot) == 0xFFFFFFFFu, hole) << id;
    }
    std::vector<BmcMessage> messages;
    for (u32 id : r.ids) messages.push_back({id, "m" + std::to_string(id)});
    EXPECT_EQ(b, expected_catalog(b, "en", messages));
  }
}

// The entries also vary in shape: no blanks around the braces, a line end inside a text, an entry
// spread over several CR LF lines, and a # inside quotes, which is text and not a comment.
TEST(Msgcatgen, StoresTextsWithEscapesResolvedAndNamesCutToSevenBytes) {
  Gen g;
  g.source("x.smc", header("1000", "HXCIN", "japanese") +
                        "1 { \"\" }\n"
                        "2 { \"q\\\"a\\'p\\?b\\\\ \\a\\b\\f\\n\\r\\t\\v end\" }\n"
                        "3{\"two\r\nlines \xc3\xbc\"}\n"
                        "\t4\r\n{\r\n\"{#}\"\r\n}\n");
  const auto run = g.run({"x.smc"});
  ASSERT_EQ(run.status, 0) << run.out;
  const std::string b = g.read("x.bmc");
  // The eight letters of japanese are cut to seven so that the field still ends in a NUL. english,
  // with exactly seven, is stored whole further down.
  EXPECT_EQ(b.substr(16, 8), std::string("japanes\0", 8));
  EXPECT_EQ(b, expected_catalog(b, "japanese",
                                {{1, ""},
                                 {2, "q\"a'p?b\\ \a\b\f\n\r\t\v end"},
                                 {3, "two\r\nlines \xc3\xbc"},
                                 {4, "{#}"}}));
  // With one range the index begins at 64 + 12, so the inner read gives the offset of the first
  // message, and the word there is its length with the NUL counted.
  EXPECT_EQ(word_at(b, word_at(b, 64 + 12)), 1u);  // the empty text: its NUL alone
  Gen e;
  e.source("x.smc", header("1000", "HXCIN", "english") + "1 { \"a\" }\n");
  ASSERT_EQ(e.run({"x.smc"}).status, 0);
  EXPECT_EQ(e.read("x.bmc").substr(16, 8), std::string("english\0", 8));
}

TEST(Msgcatgen, ReportsEachSourceFaultWithItsLineAndStatusAndLeavesNoCatalog) {
  std::string gaps;
  for (u32 i = 0; i <= 512; ++i) gaps += std::to_string(i * 10) + " {\"a\"}\n";
  const std::string h = header();
  // The program returns -1, but an exit status keeps only its low eight bits, so the rows expect
  // 255 beside this text.
  const std::string fail = "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = -1]\n";
  struct Row {
    const char* name;
    std::string file, source, out;
    int status;
  } rows[] = {
      {"out of order", "x.smc", h + "6 { \"a\" }\n\n5 { \"b\" }\n",
       "msgcatgen ERROR Q-33-1000-10021 Message ID 5 is out of order (file: x.smc, line: 7)\n" + fail, 255},
      {"conflict", "x.smc", h + "6 { \"a\" }\n6 { \"b\" }\n",
       "msgcatgen ERROR Q-33-1000-10020 Message ID (6) conflict found (file: x.smc, line: 6)\n" + fail, 255},
      {"id too large", "x.smc", h + "65535 { \"a\" }\n",
       "msgcatgen ERROR Q-33-1000-10036 Message ID 65535 exceeds 65535 (file: x.smc, line: 5)\n" + fail, 255},
      {"signed id", "x.smc", h + "+5 { \"a\" }\n",
       "msgcatgen ERROR Q-33-1000-10033 Message ID (+5) contains non-numeric characters (file: x.smc, line: 5)\n" + fail, 255},
      {"two digit groups", "x.smc", h + "1 2 { \"a\" }\n",
       "msgcatgen ERROR Q-33-1000-10018 Invalid syntax found (file: x.smc, line: 5)\n" + fail, 255},
      {"ends inside a text", "x.smc", h + "1 { \"a\" }\n2 { \"open\n\n",
       "msgcatgen ERROR Q-33-1000-10018 Invalid syntax found (file: x.smc, line: 8)\n" + fail, 255},
      {"ends after an id", "x.smc", h + "1 { \"a\" }\n2",
       "msgcatgen ERROR Q-33-1000-10018 Invalid syntax found (file: x.smc, line: 6)\n" + fail, 255},
      {"text of 2047 units", "x.smc", h + "1 { \"" + std::string(2047, 'w') + "\" }\n",
       "msgcatgen ERROR Q-33-1000-10027 Message 1 exceeds the maximum character limit of 2048 (file: x.smc, line: 5)\n" + fail, 255},
      {"invalid escape", "x.smc", h + "1 { \"a\" }\n3 { \"a\\qb\" }\n",
       "msgcatgen ERROR Q-33-1000-10027 Invalid escape sequence found in message ID 3 (file: x.smc, line: 6)\n" + fail, 255},
      {"513 ranges", "x.smc", h + gaps,
       "msgcatgen ERROR Q-33-1000-10022 Number of message ID gaps has exceeded the maximum of 512 (file: x.smc, line: 517)\n" + fail, 255},
      {"upper-case extension", "x.SMC", h + "1 { \"a\" }\n",
       "msgcatgen ERROR Q-33-1000-10017 Unknown file extension for file 'x.SMC'\n" + fail, 255},
      {"blank after the mark", "x.smc", "#! module = HXCIN\n#!language=en\n#!version=1.2\n#!category=1000\n",
       "msgcatgen ERROR Q-33-1000-10028 Invalid SMC header encountered (file: x.smc, line: 1)\n"
       "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = 18]\n", 18},
      {"comment before the header", "x.smc", "# note\n" + h,
       "msgcatgen ERROR Q-33-1000-10028 Invalid SMC header encountered (file: x.smc, line: 1)\n"
       "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = 18]\n", 18},
      {"key given twice", "x.smc", "#!module=A\n#!language=en\n#!MODULE=B\n#!category=1\n1 {\"a\"}\n",
       "msgcatgen ERROR Q-33-1000-10028 Invalid SMC header encountered (file: x.smc, line: 3)\n"
       "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = 18]\n", 18},
      {"key left out", "x.smc", "#!module=A\n#!language=en\n#!category=1\n1 {\"a\"}\n",
       "msgcatgen ERROR Q-33-1000-10028 Invalid SMC header encountered (file: x.smc, line: 4)\n"
       "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = 18]\n", 18},
      {"version without minor", "x.smc", "#!module=A\n#!language=en\n#!version=1\n#!category=1\n",
       "msgcatgen ERROR Q-33-1000-10028 Invalid SMC header encountered (file: x.smc, line: 3)\n"
       "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = 18]\n", 18},
      {"category 65535", "x.smc", header("65535") + "1 { \"a\" }\n",
       "msgcatgen ERROR Q-33-1000-10038 Category must be under 65535 (file: x.smc)\n"
       "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = 18]\n", 18},
      {"header and comments only", "x.smc", h + "# one\n\n# two\n",
       "msgcatgen ERROR Q-33-1000-10036 'x.smc' is an empty SMC file\n"
       "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = 24]\n", 24},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Gen g;
    g.source(r.file, r.source);
    const auto run = g.run({r.file});
    EXPECT_EQ(run.out, r.out);
    // Errors go to standard output, so the other stream must stay empty.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, r.status);
    // Only the source may be left, which rules out both a partial catalog and a stray temporary
    // file.
    EXPECT_EQ(files_of(g.dir.path()), std::vector<std::string>{r.file});
  }
}

// 2046 units is the longest text accepted; the row with 2047 in the fault table is the other side
// of this limit. The header shows blank lines, mixed case and blanks around = in one source.
TEST(Msgcatgen, AcceptsTheLongestTextAndAnUpperCaseKeyWithBlanks) {
  Gen g;
  g.source("x.smc", "\n#!MODULE  =  HXCIN  \n\n#!language=en\n#!Version=1.2\n#!category =1000\n1 { \"" +
                        std::string(2046, 'w') + "\" }\n");
  const auto run = g.run({"x.smc"});
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string b = g.read("x.bmc");
  EXPECT_EQ(b, expected_catalog(b, "en", {{1, std::string(2046, 'w')}}));
}

// A catalog of the same name is replaced by a good run and gone after a failed one; a header
// refused before the catalog is begun leaves it.
TEST(Msgcatgen, FailedRunRemovesAnOldCatalogOnlyOnceTheHeaderWasTaken) {
  Gen g;
  i18n_write_file(g.path("x.bmc"), "old");
  // Three of the four values are missing, so the run ends at the header, before it takes charge of
  // the catalog path.
  g.source("x.smc", "#!module=A\n");
  EXPECT_EQ(g.run({"x.smc"}).status, 18);
  EXPECT_EQ(g.read("x.bmc"), "old");
  // This header is good and the ids are out of order, so the failure comes in the first pass. No
  // new catalog has been begun by then, yet the old one must go.
  g.source("x.smc", header() + "2 {\"a\"}\n1 {\"b\"}\n");
  EXPECT_EQ(g.run({"x.smc"}).status, 255);
  EXPECT_FALSE(file_exists(g.path("x.bmc")));
  g.source("x.smc", header() + "1 {\"a\"}\n");
  EXPECT_EQ(g.run({"x.smc"}).status, 0);
  EXPECT_EQ(word_at(g.read("x.bmc"), 0), 18325u);
  // A source that cannot be opened is reported under the name given, followed by the closing line
  // with -1.
  const auto missing = g.run({"nothere.smc"});
  EXPECT_EQ(missing.out, "msgcatgen ERROR Q-33-1000-10023 Couldn't open file 'nothere.smc'\n"
                         "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = -1]\n");
  EXPECT_EQ(missing.status, 255);
}

TEST(Msgcatgen, ReadsItsCommandLineByTheOptionTable) {
  const std::string created = "msgcatgen INFO Q-33-1000-10014 BMC file created\n";
  const std::string count = "msgcatgen ERROR Q-33-1000-10034 Invalid number of arguments\n";
  // One more than the 255 arguments allowed. The count is tested before any word is looked at, so
  // the repeated name does not matter.
  std::vector<std::string> many(256, "x.smc");
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int status;
  } rows[] = {
      {"ambiguous -c", {"-c"}, "msgcatgen ERROR Q-33-1000-10006 Unknown option: -c\n" + std::string(kUsage), 15},
      {"option of the other tool", {"-cat", "x.smc"}, "msgcatgen ERROR Q-33-1000-10006 Unknown option: -cat\n" + std::string(kUsage), 15},
      {"unknown -x", {"-x", "x.smc"}, "msgcatgen ERROR Q-33-1000-10006 Unknown option: -x\n" + std::string(kUsage), 15},
      {"no argument", {}, kUsage, 15},
      {"help by prefix", {"-h"}, kUsage, 15},
      {"help beside a source", {"-help", "x.smc"}, kUsage, 15},
      {"option after the source", {"x.smc", "-v"}, count + kUsage, 15},
      {"two sources", {"a.smc", "x.smc"}, count + kUsage, 15},
      {"option alone", {"-ascii"}, count + kUsage, 15},
      {"source not right after the option", {"-v", "a.smc", "x.smc"}, count + kUsage, 15},
      {"too many arguments", many,
       "msgcatgen ERROR Q-33-1000-10011 Argument count limit (255) exceeded.\n" + std::string(kUsage), 15},
      {"words before the first option pass", {"whatever", "-v", "x.smc"}, "", 0},
      {"leading percent sign", {"%x.smc"}, created, 0},
  };
  // x.smc exists and is good in every row, so a refusal can only come from the command line. a.smc
  // is never created, and the expected argument error shows that the run stops before opening it.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Gen g;
    g.source("x.smc", header() + "5 { \"a\" }\n");
    const auto run = g.run(r.args);
    // An empty expectation means the output is not compared: the row with -v prints a creation
    // date that the table cannot know.
    if (!r.out.empty()) {
      EXPECT_EQ(run.out, r.out);
    }
    EXPECT_EQ(run.status, r.status);
    // The catalog must be there exactly when the status is 0, so a usage error may not leave one
    // behind.
    EXPECT_EQ(file_exists(g.path("x.bmc")), r.status == 0);
  }
}

// Ids 3 and 5 share one range, so the message count is 3: the hole at 4 is counted as a slot.
TEST(Msgcatgen, VerboseShowsTheCatalogAttributes) {
  Gen g;
  g.source("x.smc", header("77", "LONGMODULE", "english") + "3 {\"a\"}\n5 {\"b\"}\n");
  const auto run = g.run({"-v", "x.smc"});
  ASSERT_EQ(run.status, 0);
  const std::string b = g.read("x.bmc");
  // The expected date is built from the time stored in the catalog, not from the test's clock, so
  // a second passing during the run cannot break the comparison.
  const time_t created = static_cast<time_t>(word_at(b, 12));
  char date[64];
  // %e pads the day with a blank, as the program does, so the test also holds on the first nine
  // days of a month.
  strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y", localtime(&created));
  EXPECT_EQ(run.out, std::string("\n#Attribute      Value\n"
                                 "version         1.2\n"
                                 "create date     ") + date + "\n"
                                 "language        english\n"
                                 "module          LONGMODULE\n"
                                 "category ID     77\n"
                                 "message count   3\n"
                                 "minimum ID      3\n"
                                 "maximum ID      5\n\n"
                                 "msgcatgen INFO Q-33-1000-10014 BMC file created\n");
  // The listing shows LONGMODULE in full, while the catalog field keeps seven letters and a NUL.
  EXPECT_EQ(b.substr(24, 8), std::string("LONGMOD\0", 8));
}

// The source mixes CR LF and LF and has no line end after its last entry; all three messages must
// still arrive.
TEST(Msgcatgen, AsciiSourceGoesThroughACopyThatIsRemoved) {
  Gen g;
  // A line longer than 1023 bytes is converted in pieces, each ending in a line end of its own.
  const std::string text = header() + "1 { \"\xc3\xbc\" }\r\n# note\r\n2 { \"" +
                           std::string(1100, 'l') + "\" }\n3 { \"last\" }";
  i18n_write_file(g.path("x.smc"), text);
  // Names the copy could take are in use: it takes another, and leaves them as they are.
  const time_t now = time(nullptr);
  // Takes the names for 31 seconds, from one before now to 29 after it, so whichever second the
  // program reads, its first choice is in use and it must add a counter.
  for (time_t t = now - 1; t < now + 30; ++t) i18n_write_file(g.path("x" + std::to_string(t) + ".tmp"), "keep");
  const auto run = g.run({"-ascii", "x.smc"});
  EXPECT_EQ(run.out, "msgcatgen INFO Q-33-1000-10014 BMC file created\n");
  ASSERT_EQ(run.status, 0);
  const std::string b = g.read("x.bmc");
  // The opening 2 { " takes 5 of the 1023 bytes read at once, which leaves 1018 letters for the
  // first piece. The CR LF written after that piece becomes part of the text, and the other 82
  // letters follow.
  EXPECT_EQ(b, expected_catalog(b, "en", {{1, "\xc3\xbc"}, {2, std::string(1018, 'l') + "\r\n" + std::string(82, 'l')}, {3, "last"}}));
  for (time_t t = now - 1; t < now + 30; ++t) EXPECT_EQ(g.read("x" + std::to_string(t) + ".tmp"), "keep");
  // The source and the catalog, plus the 31 files that were there before; the copy itself is gone.
  EXPECT_EQ(files_of(g.dir.path()).size(), 2u + 31u);

  Gen bad;
  // The byte FF cannot occur in UTF-8, so this line fails to convert.
  i18n_write_file(bad.path("x.smc"), header() + "1 { \"\xff\" }\n");
  const auto failed = bad.run({"-a", "x.smc"});
  EXPECT_EQ(failed.out, "msgcatgen ERROR Q-33-1000-10030 A conversion error has occurred while processing 'x.smc'\n"
                        "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = -1]\n");
  EXPECT_EQ(failed.status, 255);
  // The copy is made even when a line does not convert, so this shows that the failed run removes
  // it too.
  EXPECT_EQ(files_of(bad.dir.path()), std::vector<std::string>{"x.smc"});
  // Messages about the copy's contents name the source as given.
  i18n_write_file(bad.path("x.smc"), header() + "\n1 { \"a\\q\" }\n");
  EXPECT_EQ(bad.run({"-a", "x.smc"}).out,
            "msgcatgen ERROR Q-33-1000-10027 Invalid escape sequence found in message ID 1 (file: x.smc, line: 6)\n"
            "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = -1]\n");
  EXPECT_EQ(files_of(bad.dir.path()), std::vector<std::string>{"x.smc"});
}

// Tables the file system refuses to take (here: beyond the process's file size limit).
TEST(Msgcatgen, ReportsTablesThatCannotBeWrittenAndLeavesNoCatalog) {
  Gen g;
  std::string messages;
  // 3000 consecutive ids form one range, so header and tables need 64 + 12 + 3000 * 4 = 12076
  // bytes, well above the limit of 4096 set below. The file can be opened, but its tables cannot
  // be written.
  for (int id = 1; id <= 3000; ++id) messages += std::to_string(id) + " {\"m\"}\n";
  g.source("x.smc", header() + messages);
  I18nEnvScope env;
  env.set("HXC_HOME", g.home.path());
  // Flushed before the fork so that the child does not inherit a second copy of pending output.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Set in the child alone, so the test process keeps its own limits; the program started from
    // the child inherits this one.
    struct rlimit limit = {4096, 4096};
    // By default the signal would kill the writing process. An ignored signal stays ignored across
    // exec, so in the program the write fails with an error that it can report.
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || chdir(g.dir.path().c_str()) != 0) _exit(2);
    const tool_testing::ProgramRun r = tool_testing::run_program(MSGCATGEN_BIN, {"x.smc"});
    // The child compares with a plain bool, because a failed expectation there would not be
    // counted in the parent.
    const bool shown =
        r.out == "msgcatgen ERROR Q-33-1000-10040 An unexpected error has ocurred while writing BMC header (file: x.smc)\n"
                 "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = -1]\n";
    // _exit leaves without running the exit handlers copied from the test process. The code
    // carries the verdict: 0 for a match, 1 for a mismatch, 2 when the setup failed.
    _exit(shown && r.status == 255 ? 0 : 1);
  }
  int status = 0;
  // Waits again when a signal interrupts the call, as the child's status has not been collected
  // yet.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The file was created before its tables failed, so finding the source alone proves that the
  // partial catalog was deleted.
  EXPECT_EQ(files_of(g.dir.path()), std::vector<std::string>{"x.smc"});
}
