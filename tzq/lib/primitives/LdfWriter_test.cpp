// The binary log writer: the bytes of new files and of records, the counters, continuing a
// file, damaged files moved aside, rotation, failed writes and failed rotations.
#include "lib/primitives/LdfWriter.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/HXCFile.h"
#include "lib/primitives/LdfTesting.h"
#include "lib/primitives/LogTesting.h"
#include "lib/primitives/ObjTag.h"

namespace {

using namespace ldf_testing;
using log_testing::exists;
using log_testing::read_file;
using log_testing::RecordingQueue;
using log_testing::ScopedEnv;
using log_testing::TempDir;

// The stream closes on return, so the bytes are in the file before a writer opens it. Binary mode
// keeps them exact on platforms that translate line ends, and earlier content is discarded.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gives a test its own directory, a fixed system name and a fresh registry. Members are built in
// declaration order, so `dir_` must stay ahead of `ldf_`, whose value comes from it. Writers local
// to a test body are gone before the destructor drops the registry.
class LdfFiles : public ::testing::Test {
 protected:
  LdfFiles() : ldf_("TZQ_LDF", dir_.path().c_str()), system_("HXCONE_LOCAL_NAME", "node1") {
    LdfWriter::init("test");
  }
  ~LdfFiles() override { LdfWriter::destroy(); }

  std::string ldf_dir() const { return dir_.path() + "/ldf/"; }
  // "A" is the file being written, "B" the one before it and "C" the oldest. For "tzqd" and "A"
  // the result ends in /ldf/tzqd_A.ldf.
  std::string path(const char* name, const char* which) const {
    return ldf_dir() + name + "_" + which + ".ldf";
  }

  TempDir dir_;
  ScopedEnv ldf_;
  ScopedEnv system_;
};

TEST_F(LdfFiles, NewFileHasTheExactHeader) {
  // The two clock readings bracket the open, so the stored time can be checked without knowing it
  // exactly. They are cut to 32 bits because the header field holds no more.
  const uint32_t before = static_cast<uint32_t>(time(nullptr));
  LdfWriter w;
  ASSERT_EQ(w.open("tzqd", 0x5), LDF_OK);
  const uint32_t after = static_cast<uint32_t>(time(nullptr));
  EXPECT_TRUE(w.is_opened());
  // The file is read while the writer still has it open, so this also requires the header to have
  // reached the file by the time open returns.
  const std::string f = read_file(path("tzqd", "A"));
  ASSERT_EQ(f.size(), 117u);

  const uint32_t created = get32(f, kCreate);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  // Every byte but the creation time, from the format's table.
  std::string expected;
  // The explicit length is needed in these literals: without it the string would end at the first
  // zero byte. 22900 is 0x5974, stored high byte first.
  expected += std::string("\x00\x00\x59\x74", 4);            // signature 22900
  expected += std::string("\x00\x00\x00\x03", 4);            // ver_major 3
  expected += std::string("\x00\x00\x00\x00", 4);            // ver_minor 0
  expected += std::string("node1") + std::string(28, '\0');  // system, 33 bytes zero-filled
  expected += std::string("\x00\x00\x00", 3) + static_cast<char>(LDF_THIS_PLATFORM);  // platform
  // Taken from the file itself, so the comparison below cannot fail on these four bytes; the range
  // check above is their only test.
  expected += f.substr(kCreate, 4);                          // datetime_create (checked above)
  expected += std::string(4, '\0');                          // datetime_modify
  // The twelve totals are five for severities and seven for object tags. With the record count
  // they take 52 bytes, which brings the header to 117.
  expected += std::string(13 * 4, '\0');                     // total_msgs and twelve totals
  expected += std::string("\x00\x00\x00\x05", 4);            // flags given at open
  expected += std::string("\x00\x00\x00\x75", 4);            // offset_end 117
  ASSERT_EQ(expected.size(), 117u);
  EXPECT_EQ(hex(f), hex(expected));
}

TEST_F(LdfFiles, SystemNameIsCutTo32Characters) {
  // Replaces the fixture's "node1" before the open, which is when the name goes into the header.
  // The value has 36 characters, so the last four, "6789", must be dropped.
  ScopedEnv longname("HXCONE_LOCAL_NAME", "abcdefghijklmnopqrstuvwxyz0123456789");
  LdfWriter w;
  ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
  const std::string f = read_file(path("tzqd", "A"));
  // The field holds 32 characters and a closing zero, 33 bytes. The platform number is checked
  // next because an overlong name would spill into it.
  EXPECT_EQ(f.substr(kSystem, 33), std::string("abcdefghijklmnopqrstuvwxyz012345") + '\0');
  EXPECT_EQ(get32(f, kPlatform), LDF_THIS_PLATFORM);
}

TEST_F(LdfFiles, RecordHasTheFormatsBytesAndIsCounted) {
  LdfWriter w;
  ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
  const uint32_t before = static_cast<uint32_t>(time(nullptr));
  ASSERT_EQ(w.write(SEV_ERR, 1700000000, OBJTAG_GRP, 25u << 16 | 30522u, "f.c", 77, 0xFFFFFFFFu,
                    "fn", "a", "b"),
            LDF_OK);
  const std::string f = read_file(path("tzqd", "A"));
  // A 117-byte header, the 23 fixed bytes of a record, and 12 bytes of text.
  ASSERT_EQ(f.size(), 117u + 23u + 12u);
  std::string expected;
  expected += std::string("\x00\x00\x00\x0c", 4);  // data_size 12
  expected += '\x01';                              // version
  expected += '\x01';                              // severity ERROR
  expected += be32(1700000000);                    // timestamp
  // 25 is 0x19 and 30522 is 0x773a, so the category fills the upper half of the number and the
  // message number the lower half.
  expected += std::string("\x00\x19\x77\x3a", 4);  // 25 << 16 | 30522
  expected += '\x03';                              // GRP
  expected += std::string("\x00\x00\x00\x4d", 4);  // line 77
  expected += std::string("\xff\xff\xff\xff", 4);  // sequence
  // Each field ends with 0xff and the whole text with a zero: 4 + 3 + 2 + 2 + 1 = 12 bytes, the
  // data_size above. The literal is split because a hex escape takes in every hex digit that
  // follows, so "\xfff" would not be 0xff and 'f'.
  expected += std::string("f.c\xff" "fn\xff" "a\xff" "b\xff", 11) + '\0';
  EXPECT_EQ(hex(f.substr(117)), hex(expected));

  EXPECT_EQ(get32(f, kTotalMsgs), 1u);
  EXPECT_EQ(get32(f, kTotalError), 1u);
  EXPECT_EQ(get32(f, kTotalGrp), 1u);
  // 117 + 23 + 12 = 152: the end offset moves past the whole record, to where the next one starts.
  EXPECT_EQ(get32(f, kOffsetEnd), 152u);
  EXPECT_GE(get32(f, kModify), before);
  // These ten are the totals other than ERROR and GRP, so a record that raised a wrong counter as
  // well as the right one would show here.
  for (size_t off : {kTotalCritical, kTotalWarning, kTotalNotice, kTotalInfo, kTotalRes, kTotalAgt,
                     kTotalSys, kTotalClu, kTotalKmb, kTotalHxc})
    EXPECT_EQ(get32(f, off), 0u) << "offset " << off;
}

TEST_F(LdfFiles, CountsEverySeverityAndObjectTag) {
  LdfWriter w;
  ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
  // Five records vary the severity under tag HXC, then seven vary the tag under INFO. That makes
  // 12 records, with INFO counted 1 + 7 = 8 times and HXC 5 + 1 = 6 times.
  for (u32 sev = 0; sev < 5; ++sev) ASSERT_EQ(w.write(sev, 1, OBJTAG_HXC, 0, "f", 1, 0, "g"), 0);
  for (u32 tag = 0; tag < 7; ++tag) ASSERT_EQ(w.write(SEV_INFO, 1, tag, 0, "f", 1, 0, "g"), 0);
  const std::string f = read_file(path("tzqd", "A"));
  EXPECT_EQ(get32(f, kTotalMsgs), 12u);
  EXPECT_EQ(get32(f, kTotalCritical), 1u);
  EXPECT_EQ(get32(f, kTotalError), 1u);
  EXPECT_EQ(get32(f, kTotalWarning), 1u);
  EXPECT_EQ(get32(f, kTotalNotice), 1u);
  EXPECT_EQ(get32(f, kTotalInfo), 8u);
  EXPECT_EQ(get32(f, kTotalHxc), 6u);
  for (size_t off : {kTotalKmb, kTotalClu, kTotalGrp, kTotalSys, kTotalAgt, kTotalRes})
    EXPECT_EQ(get32(f, off), 1u) << "offset " << off;
}

// A forwarded record's tag comes from another process: an unknown one is kept as it came and
// counted only in the record total, and the writer goes on.
TEST_F(LdfFiles, UnknownObjectTagIsRecordedWithoutATagTotal) {
  LdfWriter w;
  ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
  // 7 is the first value past the known tags 0 to 6, and 200 is far outside them yet still fits
  // the record's one-byte field.
  EXPECT_EQ(w.write(SEV_INFO, 1, 7, 0, "f", 1, 0, "g"), LDF_OK);
  EXPECT_EQ(w.write(SEV_INFO, 1, 200, 0, "f", 1, 0, "g"), LDF_OK);
  const std::string f = read_file(path("tzqd", "A"));
  EXPECT_EQ(get32(f, kTotalMsgs), 2u);
  // Steps one four-byte counter at a time, so it depends on the tag totals lying next to each
  // other from kTotalRes to kTotalHxc.
  for (size_t off = kTotalRes; off <= kTotalHxc; off += 4) EXPECT_EQ(get32(f, off), 0u) << off;
  const std::vector<Record> recs = records_of(f);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].obj, 7u);
  EXPECT_EQ(recs[1].obj, 200u);
}

// One call of write and the text it must leave in the file. The pointers are borrowed, so a string
// built at run time must outlive the row. More than six `args` would overrun the array the test
// copies them into.
struct TextRow {
  const char* name;
  const char* file;
  const char* function;
  std::vector<const char*> args;  // up to six
  std::string text;
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

TEST_F(LdfFiles, RecordTexts) {
  // The fourth extra byte is the closing zero: 4092 + 1 for "g" + 2 end bytes + 1 = 4096. One more
  // 'p' makes 4097, and the record is then still written and counted, but with a lone zero byte as
  // its text.
  const std::string long_file = repeat('p', 4092);  // with "g" and two end bytes: 4096 bytes
  const std::string longer = long_file + "p";
  const std::vector<TextRow> rows = {
      {"empty file, absent function and empty argument are blanks", "", nullptr, {"", "x"},
       make_text({" ", " ", " ", "x"})},
      {"arguments end at the first absent one", "f", "g", {"a", nullptr, "c"},
       make_text({"f", "g", "a"})},
      {"six arguments", "f", "g", {"1", "2", "3", "4", "5", "6"},
       make_text({"f", "g", "1", "2", "3", "4", "5", "6"})},
      {"a text of exactly 4096 bytes is kept", long_file.c_str(), "g", {},
       make_text({long_file, "g"})},
      {"one byte more leaves the text empty", longer.c_str(), "g", {}, std::string(1, '\0')},
  };
  LdfWriter w;
  ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
  for (size_t i = 0; i < rows.size(); ++i) {
    const TextRow& r = rows[i];
    // Positions a row does not fill stay null, and a null ends the argument list. That is why "c"
    // is lost in the row {"a", nullptr, "c"}.
    const char* a[6] = {};
    for (size_t j = 0; j < r.args.size(); ++j) a[j] = r.args[j];
    ASSERT_EQ(w.write(SEV_INFO, 1, 0, 0, r.file, 1, 0, r.function, a[0], a[1], a[2], a[3], a[4],
                      a[5]),
              LDF_OK)
        << r.name;
  }
  const std::vector<Record> recs = records_of(read_file(path("tzqd", "A")));
  ASSERT_EQ(recs.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(recs[i].data_size, rows[i].text.size()) << rows[i].name;
    EXPECT_EQ(hex(recs[i].text), hex(rows[i].text)) << rows[i].name;
  }
}

TEST_F(LdfFiles, LogInterfaceKeepsSixArguments) {
  LdfWriter w;
  ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
  // Calls the same writer through its base interface, where the function comes before the file,
  // the reverse of LdfWriter's own write. The record must still hold the file first. The seventh
  // argument is there to be dropped.
  LogBinaryWriter& log_side = w;
  const char* args[7] = {"1", "2", "3", "4", "5", "6", "7"};
  ASSERT_EQ(log_side.write(SEV_WARN, 5, OBJTAG_SYS, 25u << 16 | 9u, 12, 0xFFFFFFFFu, "fn", "u.cpp",
                           args, 7),
            LDF_OK);
  const std::vector<Record> recs = records_of(read_file(path("tzqd", "A")));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].fields,
            (std::vector<std::string>{"u.cpp", "fn", "1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(recs[0].sev, 2u);
  EXPECT_EQ(recs[0].obj, 4u);
  EXPECT_EQ(recs[0].line, 12u);
  EXPECT_EQ(recs[0].catid, 25u << 16 | 9u);
}

// A set of files lives across restarts: the next writer continues at `offset_end`, over
// whatever an interrupted write left after it.
TEST_F(LdfFiles, ContinuesAnExistingFileAtItsEnd) {
  {
    // The inner scope closes this writer before the file is changed underneath it; the second
    // scope likewise ends before the file is read back.
    LdfWriter w;
    ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
    ASSERT_EQ(w.write(SEV_ERR, 1, 0, 0, "f", 1, 0, "g", "one"), LDF_OK);
    ASSERT_EQ(w.write(SEV_ERR, 2, 0, 0, "f", 2, 0, "g", "two"), LDF_OK);
  }
  const std::string a = path("tzqd", "A");
  const std::string before = read_file(a);
  write_bytes(a, before + std::string(40, 'Z'));  // bytes past offset_end
  {
    LdfWriter w;
    ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
    // This record takes 23 + 11 = 34 bytes, fewer than the 40 'Z' bytes it is written over.
    // Leftover bytes may therefore follow it, and only `offset_end` tells where the valid records
    // stop.
    ASSERT_EQ(w.write(SEV_ERR, 3, 0, 0, "f", 3, 0, "g", "three"), LDF_OK);
  }
  const std::string f = read_file(a);
  EXPECT_FALSE(exists(a + ".err"));
  // A count of 3 shows that the old totals were read back and continued; a file started afresh
  // would hold 1.
  EXPECT_EQ(get32(f, kTotalMsgs), 3u);
  EXPECT_EQ(get32(f, kTotalError), 3u);
  EXPECT_EQ(get32(f, kCreate), get32(before, kCreate));
  const std::vector<Record> recs = records_of(f);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].fields[2], "three");
  EXPECT_EQ(get32(f, kOffsetEnd), recs[2].offset + 23 + recs[2].data_size);
}

// A file found at open that cannot be continued, and whether its bytes must survive in the ".err"
// copy.
struct DamagedRow {
  const char* name;
  std::string content;
  bool moved_aside;  // to "<path>.err"
};

TEST_F(LdfFiles, DamagedCurrentFileIsReplaced) {
  // The header rows are 117 + 20 = 137 bytes long, so an `offset_end` of 300 lies past the file
  // and 50 lies inside the header. Both are refused, since appending there would leave a gap or
  // overwrite header fields.
  const std::vector<DamagedRow> rows = {
      {"100 bytes: too short to hold a header, replaced without a copy", std::string(100, 'x'), false},
      {"200 bytes with signature 0", std::string(200, '\0'), true},
      {"another major version", make_header(22900, 4, 0, 0, 117) + std::string(20, '\0'), true},
      {"another minor version", make_header(22900, 3, 1, 0, 117) + std::string(20, '\0'), true},
      {"offset_end beyond the size", make_header(22900, 3, 0, 1, 300) + std::string(20, '\0'), true},
      {"offset_end inside the header", make_header(22900, 3, 0, 0, 50) + std::string(20, '\0'), true},
  };
  // The rows put their file in place before any writer has opened, so the directory that open
  // would otherwise make has to exist already.
  ASSERT_EQ(HXCMakeDir(ldf_dir().c_str()), 0);
  const std::string a = path("tzqd", "A");
  for (const DamagedRow& r : rows) {
    write_bytes(a, r.content);
    // Set again for each row, this copy tests both outcomes: a file moved aside must replace it,
    // and a file too short for a header must leave it alone.
    write_bytes(a + ".err", "an older copy");
    {
      LdfWriter w;
      ASSERT_EQ(w.open("tzqd", 0), LDF_OK) << r.name;
      ASSERT_EQ(w.write(SEV_INFO, 1, 0, 0, "f", 1, 0, "g"), LDF_OK) << r.name;
    }
    const std::string f = read_file(a);
    EXPECT_EQ(get32(f, kSignature), 22900u) << r.name;
    EXPECT_EQ(get32(f, kTotalMsgs), 1u) << r.name;
    EXPECT_EQ(read_file(a + ".err"), r.moved_aside ? r.content : "an older copy") << r.name;
  }
}

TEST_F(LdfFiles, RotatesAt4MiB) {
  LdfWriter w;
  ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
  EXPECT_EQ(w.get_maxlen(), 0x400000);
  const std::string arg(200, 'a');
  const std::string a = path("tzqd", "A");
  u32 n = 0;
  // The limit is tested before a record is written, so a file ends slightly above it. Each record
  // here takes 23 + 206 = 229 bytes, so 18316 of them bring the file to 4194481 bytes, just past
  // 4194304, and only the next write rotates.
  while (HXCGetFileSize(a.c_str()) < 0x400000) {
    ASSERT_EQ(w.write(SEV_INFO, 1, 0, 0, "f", n, 0, "g", arg.c_str()), LDF_OK);
    ++n;
  }
  const off_t full = HXCGetFileSize(a.c_str());
  EXPECT_FALSE(exists(path("tzqd", "B")));
  ASSERT_EQ(w.write(SEV_INFO, 1, 0, 0, "f", n, 0, "g", "next"), LDF_OK);

  const std::string b = read_file(path("tzqd", "B"));
  EXPECT_EQ(static_cast<off_t>(b.size()), full);
  EXPECT_EQ(get32(b, kTotalMsgs), n);
  const std::string f = read_file(a);
  EXPECT_EQ(get32(f, kTotalMsgs), 1u);
  const std::vector<Record> recs = records_of(f);
  ASSERT_EQ(recs.size(), 1u);
  // The record that caused the rotation is kept as the first of the new file, directly after the
  // header. Its line number identifies it, because the loop used the lines below n.
  EXPECT_EQ(recs[0].line, n);
  EXPECT_EQ(recs[0].offset, 117u);
}

TEST_F(LdfFiles, RotationKeepsTwoOlderFiles) {
  LdfWriter w;
  ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
  w.set_maxlen(65536);
  const std::string arg(1000, 'a');
  // The first record's line of each file in turn.
  std::vector<u32> firsts;
  const std::string a = path("tzqd", "A");
  for (u32 line = 0; firsts.size() < 4; ++line) {
    // Has to be read before the write, because the write itself rotates and leaves a short file
    // behind.
    const bool rotates = HXCGetFileSize(a.c_str()) >= 65536;
    ASSERT_EQ(w.write(SEV_INFO, 1, 0, 0, "f", line, 0, "g", arg.c_str()), LDF_OK);
    if (line == 0 || rotates) firsts.push_back(line);
  }
  auto first_line = [&](const char* which) {
    // An empty file yields 0xFFFFFFFF, a line number the loop does not reach, so the comparison
    // fails instead of reading a record that is not there.
    const std::vector<Record> recs = records_of(read_file(path("tzqd", which)));
    return recs.empty() ? 0xFFFFFFFFu : recs[0].line;
  };
  EXPECT_EQ(first_line("A"), firsts[3]);
  EXPECT_EQ(first_line("B"), firsts[2]);
  EXPECT_EQ(first_line("C"), firsts[1]);
}

// A limit below 65536, negative ones included, is raised to 65536; 65535 and 65536 test both sides
// of that edge. A writer without an open file ignores the call and keeps 0.
TEST_F(LdfFiles, MaximumLength) {
  struct Row {
    s32 bytes, expected;
  };
  LdfWriter closed;
  closed.set_maxlen(100000);
  EXPECT_EQ(closed.get_maxlen(), 0) << "no file open: unchanged";
  LdfWriter w;
  ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
  for (const Row& r : std::vector<Row>{{1000, 65536}, {65535, 65536}, {65536, 65536},
                                       {100000, 100000}, {-5, 65536}}) {
    w.set_maxlen(r.bytes);
    EXPECT_EQ(w.get_maxlen(), r.expected) << r.bytes;
  }
}

TEST_F(LdfFiles, OpenResults) {
  LdfWriter w;
  EXPECT_EQ(w.open(nullptr, 0), LDF_NONAME);
  ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
  EXPECT_EQ(Ldf_obj("tzqd"), &w);
  EXPECT_EQ(w.open("other", 0), LDF_EXISTS) << "this writer is open already";
  // A name belongs to one open writer at a time. The refused twin must not displace `w` in the
  // registry, and it stays closed, so its write fails.
  LdfWriter twin;
  EXPECT_EQ(twin.open("tzqd", 0), LDF_EXISTS);
  EXPECT_EQ(Ldf_obj("tzqd"), &w);
  EXPECT_EQ(twin.write(SEV_INFO, 1, 0, 0, "f", 1, 0, "g"), LDF_EFILE);
  EXPECT_EQ(Ldf_obj(nullptr), nullptr);
  EXPECT_EQ(Ldf_obj("unknown"), nullptr);
}

TEST_F(LdfFiles, OpenFailsWithoutTheBaseDirectory) {
  // Overrides the fixture's directory for this test. Open makes the "ldf" directory below the base
  // but not the base itself, hence a result of its own, LDF_NODIR.
  ScopedEnv missing("TZQ_LDF", (dir_.path() + "/missing").c_str());
  LdfWriter w;
  EXPECT_EQ(w.open("tzqd", 0), LDF_NODIR);
  EXPECT_EQ(Ldf_obj("tzqd"), nullptr);
  EXPECT_FALSE(w.is_opened());
}

TEST_F(LdfFiles, OpenFailsWhenTheLdfDirectoryCannotBeMade) {
  write_bytes(dir_.path() + "/ldf", "a file in the way");
  LdfWriter w;
  EXPECT_EQ(w.open("tzqd", 0), LDF_EFILE);
  EXPECT_EQ(Ldf_obj("tzqd"), nullptr);
}

TEST_F(LdfFiles, OpenFailsWhenNoCurrentFileCanBePrepared) {
  // Must be in place before the open, because the message is sent from inside it.
  RecordingQueue queue;  // catches the administrative messages
  const std::string a = path("tzqd", "A");
  // A directory where the file belongs, and a directory holding something at "<path>.err":
  // neither can be opened as the file nor moved aside.
  ASSERT_EQ(HXCMakeDir((a + ".err/keep").c_str()), 0);
  ASSERT_EQ(HXCMakeDir((a + "/keep").c_str()), 0);
  LdfWriter w;
  EXPECT_EQ(w.open("tzqd", 0), LDF_EFILE);
  EXPECT_FALSE(w.is_opened());
  EXPECT_EQ(w.write(SEV_INFO, 1, 0, 0, "f", 1, 0, "g"), LDF_EFILE);
  ASSERT_FALSE(RecordingQueue::records().empty());
  EXPECT_TRUE(RecordingQueue::records()[0].admin);
#ifdef _WIN32
  // The runtime cannot tell a directory from a file it may not open: the new file is tried.
  EXPECT_EQ(RecordingQueue::records()[0].text, "Could not open " + a + " with mode w+b");
#else
  EXPECT_EQ(RecordingQueue::records()[0].text, "Could not open " + a + " with mode r+b");
#endif
}

// Does not use the fixture, so init has not been called for it. The fixture drops the registry
// after each of its tests, so the result does not depend on the order in which tests run.
TEST(LdfRegistry, OpenNeedsTheRegistry) {
  LdfWriter w;
  EXPECT_EQ(w.open("tzqd", 0), LDF_NOINIT);
  EXPECT_EQ(Ldf_obj("tzqd"), nullptr);
}

#ifndef _WIN32  // file-size and descriptor limits in forked children
// In a child process: `check` failing ends it with `code`, for the parent to report.
#define CHILD_CHECK(cond, code)                                        \
  do {                                                                 \
    if (!(cond)) {                                                     \
      fprintf(stderr, "child check failed: %s (line %d)\n", #cond, __LINE__); \
      _exit(code);                                                     \
    }                                                                  \
  } while (0)

// Turns the child's end into one number: its exit code, 100 plus the signal that killed it, or -1
// when waiting failed. A child stopped by signal 9 gives 109, which keeps it apart from the small
// codes of CHILD_CHECK.
int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A record that cannot be written whole leaves the header as it was, is reported once, and
// the next record that can be written takes its place.
TEST_F(LdfFiles, FailedWriteLeavesTheHeaderAtTheLastWholeRecord) {
  const std::string a = path("tzqd", "A");
  LdfWriter w;
  ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
  ASSERT_EQ(w.write(SEV_ERR, 1, 0, 0, "f", 1, 0, "g", "one"), LDF_OK);
  ASSERT_EQ(w.write(SEV_ERR, 2, 0, 0, "f", 2, 0, "g", "two"), LDF_OK);
  const std::string before = read_file(a);
  const std::string big(300, 'b');

  // Empties the output buffers before the fork; otherwise the child would hold a copy of unwritten
  // text and could print it a second time.
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writing past the file-size limit raises this signal, which ends the process by default.
    // Ignored, it lets the write fail with an error that the writer can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim;
    getrlimit(RLIMIT_FSIZE, &lim);
    // Only the soft limit is lowered, so the child can put it back later without privileges.
    const rlim_t open_limit = lim.rlim_cur;
    // Room for part of the next record only.
    lim.rlim_cur = before.size() + 40;
    CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0, 2);
    RecordingQueue queue;
    CHILD_CHECK(w.write(SEV_ERR, 3, 0, 0, "f", 3, 0, "g", big.c_str()) == LDF_EFILE, 3);
    CHILD_CHECK(w.write(SEV_ERR, 4, 0, 0, "f", 4, 0, "g", big.c_str()) == LDF_EFILE, 4);
    std::string now = read_file(a);
    CHILD_CHECK(now.size() > before.size(), 5);  // part of a record did reach the file
    // The bytes of the cut record lie past `offset_end`, so an unchanged header keeps them out of
    // the log. The next check asks the same of the writer's copy in memory.
    CHILD_CHECK(now.substr(0, 117) == before.substr(0, 117), 6);
    CHILD_CHECK(w.header().total_msgs == 2, 7);
    // Reported once for the run of failures.
    CHILD_CHECK(RecordingQueue::records().size() == 1, 8);
    CHILD_CHECK(RecordingQueue::records()[0].admin, 9);
    CHILD_CHECK(RecordingQueue::records()[0].text.rfind("Could not write a record to " + a, 0) == 0, 10);
    lim.rlim_cur = open_limit;
    CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &lim) == 0, 11);
    CHILD_CHECK(w.write(SEV_WARN, 5, 0, 0, "f", 5, 0, "g", "five") == LDF_OK, 12);
    // Leaves without running destructors or the rest of the test program, which belong to the
    // parent.
    _exit(0);
  }
  ASSERT_EQ(wait_child(pid), 0);
  // The parent must look at the file: the child's last write changed it, while the parent's own
  // writer still holds the state from before the fork.
  const std::string f = read_file(a);
  EXPECT_EQ(get32(f, kTotalMsgs), 3u);
  EXPECT_EQ(get32(f, kTotalError), 2u);
  EXPECT_EQ(get32(f, kTotalWarning), 1u);
  const std::vector<Record> recs = records_of(f);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[2].offset, before.size());
  EXPECT_EQ(recs[2].fields, (std::vector<std::string>{"f", "g", "five"}));
  EXPECT_EQ(get32(f, kOffsetEnd), recs[2].offset + 23 + recs[2].data_size);
}

// A rotation whose new file cannot be created drops the record; the next records retry the
// creation only, so the older files stay where they are.
TEST_F(LdfFiles, FailedRotationDropsTheRecordAndRetries) {
  const std::string arg(1000, 'a');
  LdfWriter w;
  ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
  w.set_maxlen(65536);
  u32 line = 0;
  // Two full files: A and B.
  while (!exists(path("tzqd", "B")) || HXCGetFileSize(path("tzqd", "A").c_str()) < 65536)
    ASSERT_EQ(w.write(SEV_INFO, 1, 0, 0, "f", line++, 0, "g", arg.c_str()), LDF_OK);
  // Both contents are taken before the fork, so the child and later the parent can check where
  // each file ended up.
  const std::string old_a = read_file(path("tzqd", "A"));
  const std::string old_b = read_file(path("tzqd", "B"));

  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    const rlim_t open_limit = lim.rlim_cur;
    // No descriptor above the standard three: the writer's own stays open until it closes
    // the file to rotate, and then no new one can be had.
    lim.rlim_cur = 3;
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0, 2);
    RecordingQueue queue;
    // The files have already moved when the creation fails: B became C and A became B, leaving no
    // A.
    CHILD_CHECK(w.write(SEV_INFO, 1, 0, 0, "f", 1000, 0, "g", "dropped") == LDF_EFILE, 3);
    // A second full rotation here would push the file from B to C and lose the old B, which the
    // checks on B and C below would reveal.
    CHILD_CHECK(w.write(SEV_INFO, 1, 0, 0, "f", 1001, 0, "g", "dropped") == LDF_EFILE, 4);
    CHILD_CHECK(RecordingQueue::records().size() == 1, 5);
    CHILD_CHECK(RecordingQueue::records()[0].text ==
                    "Could not open " + path("tzqd", "A") + " with mode w+b",
                6);
    // Reading the files needs descriptors again.
    lim.rlim_cur = open_limit;
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &lim) == 0, 7);
    CHILD_CHECK(!exists(path("tzqd", "A")), 8);
    CHILD_CHECK(read_file(path("tzqd", "B")) == old_a, 9);
    CHILD_CHECK(read_file(path("tzqd", "C")) == old_b, 10);
    CHILD_CHECK(w.write(SEV_INFO, 1, 0, 0, "f", 1002, 0, "g", "kept") == LDF_OK, 11);
    _exit(0);
  }
  ASSERT_EQ(wait_child(pid), 0);
  const std::vector<Record> recs = records_of(read_file(path("tzqd", "A")));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].line, 1002u);
  EXPECT_EQ(read_file(path("tzqd", "B")), old_a);
  EXPECT_EQ(read_file(path("tzqd", "C")), old_b);
}

#endif

}  // namespace
