// The binary log reader: opening, every filter, positioning, the end, damaged and cut files,
// a file built by hand from the format, and the logger writing through its hook and showing
// what the reader returns.
#include "lib/primitives/LdfReader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/HXCFile.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/LdfTesting.h"
#include "lib/primitives/LdfWriter.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogTesting.h"
#include "lib/primitives/ObjTag.h"
#include "lib/primitives/VList.h"

namespace {

// Shortens the file to `length` bytes.
bool cut(const std::string& path, size_t length) {
  // The error_code overload reports a failure instead of throwing, so a refused resize comes back
  // as false and fails the caller's ASSERT_TRUE.
  std::error_code ec;
  std::filesystem::resize_file(path, length, ec);
  return !ec;
}

using namespace ldf_testing;
using log_testing::LoggerScope;
using log_testing::read_file;
using log_testing::ScopedEnv;
using log_testing::TempDir;

// The old content is dropped, and binary mode keeps bytes such as 0x0A unchanged on Windows. The
// stream is closed on return, so the content has been handed to the file system before a reader
// opens it.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A null list gives an empty vector, the same as a list without elements. An element that is not a
// string becomes a marker text, so a comparison fails with a readable difference.
std::vector<std::string> texts(VList* list) {
  std::vector<std::string> out;
  for (VElem* e = list != nullptr ? list->head() : nullptr; e != nullptr; e = e->next())
    out.push_back(e->vtype() == VTYPE_STR ? e->getstr() : "<not a text>");
  return out;
}

// One record the fixture writes; its line number is its index.
struct Spec {
  u32 sev, category, number, tag;
  // Only the pointers are kept, so the texts must live until the record is written.
  // `LdfRead::write` has room for six of them.
  std::vector<const char*> args;
};

// The expected lines in the filter and position tables are indices into this list, and
// `write_standard(n)` takes its first n entries. Inserting or reordering entries therefore changes
// the meaning of many expectations; a new record belongs at the end, together with the default
// count of `write_standard`.
const std::vector<Spec>& standard_records() {
  static const std::vector<Spec> r = {
      {SEV_ERR, 25, 30522, OBJTAG_GRP, {"g1"}},
      {SEV_INFO, 25, 100, OBJTAG_SYS, {"sys1"}},
      {SEV_WARN, 25, 30522, OBJTAG_GRP, {"g1:sys1"}},
      {SEV_ERR, 25, 200, OBJTAG_RES, {"r1", "g2"}},
      {SEV_CRIT, 30, 100, OBJTAG_HXC, {"other"}},
      {SEV_NOTE, 25, 0, OBJTAG_AGT, {"plain text"}},
  };
  return r;
}

class LdfRead : public ::testing::Test {
 protected:
  LdfRead() : ldf_("TZQ_LDF", dir_.path().c_str()), system_("HXCONE_LOCAL_NAME", "node1") {
    LdfWriter::init(nullptr);
    LdfReader::init(nullptr);
  }
  // The writer goes before the writers' registry is destroyed. Tests that never called `write`
  // delete a null pointer here, which does nothing.
  ~LdfRead() override {
    delete writer_;
    LdfReader::destroy();
    LdfWriter::destroy();
  }

  std::string ldf_dir() const { return dir_.path() + "/ldf"; }
  std::string file() const { return ldf_dir() + "/tzqd_A.ldf"; }

  // Opens the writer on first use only, so a test that writes nothing starts without an ldf
  // directory. `OpenFailures` and the tests that create the directory themselves depend on that. A
  // failed ASSERT in here leaves only this helper, not the test that called it.
  void write(const Spec& s, u32 line) {
    if (writer_ == nullptr) {
      writer_ = new LdfWriter;
      ASSERT_EQ(writer_->open("tzqd", 0), LDF_OK);
    }
    // Slots past the given arguments stay null. {"r1", "g2"} fills a[0] and a[1] and passes null
    // for a[2] to a[5].
    const char* a[6] = {};
    for (size_t i = 0; i < s.args.size(); ++i) a[i] = s.args[i];
    // The line number doubles as the record's identity in later checks, and the time follows it:
    // record 3 is stamped 1700000003. The message id holds the category above the low 16 bits, so
    // 25 and 30522 give 25 * 65536 + 30522 = 1668922.
    ASSERT_EQ(writer_->write(s.sev, 1700000000 + line, s.tag, s.category << 16 | s.number,
                             "Unit.cpp", line, 0xFFFFFFFFu, "fn", a[0], a[1], a[2], a[3], a[4],
                             a[5]),
              LDF_OK);
  }
  void write_standard(size_t n = 6) {
    for (size_t i = 0; i < n; ++i) write(standard_records()[i], static_cast<u32>(i));
  }
  // The lines of the records returned until the first result other than 0, and that result.
  std::vector<u32> read_all(LdfReader& r, s32 cat, s32 num, s8 sev, s8 obj, HashTable* names,
                            u32 flags, s32* last) {
    std::vector<u32> lines;
    for (;;) {
      ldf_msg_header_t h;
      ldf_dbg_info_t d;
      VList* args = nullptr;
      // Each successful call hands over a new argument list, which is deleted below before the
      // next round. Any result other than LDF_OK ends the loop, so `last` tells a regular end
      // (LDF_END) from a record that could not be read.
      const s32 rc = r.get_next(cat, num, sev, obj, names, &h, &d, &args, flags);
      if (rc != LDF_OK) {
        *last = rc;
        return lines;
      }
      lines.push_back(d.line_no);
      delete args;
    }
  }

  // Members are built in this order and destroyed in reverse. `dir_` has to come first, because
  // the constructor takes the value for TZQ_LDF from its path.
  TempDir dir_;
  ScopedEnv ldf_;
  ScopedEnv system_;
  LdfWriter* writer_ = nullptr;
};

TEST_F(LdfRead, ReturnsEveryFieldOfARecord) {
  write_standard();
  LdfReader r;
  ASSERT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_OK);
  EXPECT_EQ(r.header().total_msgs, 6u);
  EXPECT_STREQ(r.header().system, "node1");
  // Indices start at 0, so this stands before the fourth standard record, {"r1", "g2"}, after
  // stepping over three records of different lengths.
  ASSERT_EQ(r.jumpto(3), LDF_OK);
  ldf_msg_header_t h;
  ldf_dbg_info_t d;
  VList* args = nullptr;
  ASSERT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &d, &args, 0), LDF_OK);
  EXPECT_EQ(h.data_size, 19u);  // "Unit.cpp", "fn", "r1", "g2", each with 0xFF, and a zero
  EXPECT_EQ(h.version, 1);
  EXPECT_EQ(h.sev, SEV_ERR);
  EXPECT_EQ(h.timestamp, 1700000003);
  EXPECT_EQ(h.msgcat_id, 25u << 16 | 200u);
  EXPECT_EQ(h.obj_type, OBJTAG_RES);
  EXPECT_EQ(h.line_no, 3u);
  EXPECT_EQ(h.seq, 0xFFFFFFFFu);
  EXPECT_EQ(d.line_no, 3u);
  EXPECT_EQ(d.seq, 0xFFFFFFFFu);
  EXPECT_STREQ(d.filename, "Unit.cpp");
  EXPECT_STREQ(d.function, "fn");
  EXPECT_EQ(texts(args), (std::vector<std::string>{"r1", "g2"}));
  delete args;
}

struct FilterRow {
  const char* name;
  // -1 leaves a filter out. 0 is a value of its own: the row "number 0" selects just record 5, the
  // only one written with that number.
  s32 category, number;
  s8 sev, obj;
  // A row without names passes a null set to `get_next`, which means no name filter, rather than
  // an empty set.
  std::vector<const char*> names;  // empty: no name set
  u32 flags;
  std::vector<u32> expected;       // lines (= indices) of the records returned
};

TEST_F(LdfRead, Filters) {
  write_standard();
  // The name set behaves differently from the other filters. Alone, {"g1"} selects record 0 only,
  // but next to a severity that matched it removes nothing: {"nothing"} with SEV_ERR still returns
  // 0 and 3, although the any-of bit is not set. Record 2 carries "g1:sys1" and is found by "g1"
  // or "sys1" only with LDF_MATCH_NAME_PARTS.
  const std::vector<FilterRow> rows = {
      {"no filter", -1, -1, -1, -1, {}, 0, {0, 1, 2, 3, 4, 5}},
      {"severity ERROR", -1, -1, SEV_ERR, -1, {}, 0, {0, 3}},
      {"severity ERROR or number 30522", -1, 30522, SEV_ERR, -1, {}, LDF_MATCH_ANY, {0, 2, 3}},
      {"severity ERROR and number 30522", -1, 30522, SEV_ERR, -1, {}, 0, {0}},
      {"category 30", 30, -1, -1, -1, {}, 0, {4}},
      {"number 100 and category 25", 25, 100, -1, -1, {}, 0, {1}},
      {"number 0", -1, 0, -1, -1, {}, 0, {5}},
      {"object type GRP", -1, -1, -1, OBJTAG_GRP, {}, 0, {0, 2}},
      {"object type RES or severity CRITICAL", -1, -1, SEV_CRIT, OBJTAG_RES, {}, LDF_MATCH_ANY, {3, 4}},
      {"name g1", -1, -1, -1, -1, {"g1"}, 0, {0}},
      {"name g1 or any of its parts", -1, -1, -1, -1, {"g1"}, LDF_MATCH_NAME_PARTS, {0, 2}},
      {"name sys1 or any of its parts", -1, -1, -1, -1, {"sys1"}, LDF_MATCH_NAME_PARTS, {1, 2}},
      {"name in a later argument", -1, -1, -1, -1, {"g2"}, 0, {3}},
      {"severity matched, the name does not narrow", -1, -1, SEV_ERR, -1, {"nothing"}, 0, {0, 3}},
      {"name or severity", -1, -1, SEV_CRIT, -1, {"g1"}, LDF_MATCH_ANY, {0, 4}},
      {"display bits do not change reading", -1, -1, SEV_ERR, -1, {}, 0x2 | 0x4 | 0x8, {0, 3}},
      {"nothing matches", -1, 9999, -1, -1, {}, 0, {}},
  };
  for (const FilterRow& row : rows) {
    HashTable* names = nullptr;
    if (!row.names.empty()) {
      names = new HashTable;
      names->init(17, ht_func);
      for (const char* n : row.names) names->append(n);
    }
    // A new reader for each row. The previous one left the registry at the end of its round; while
    // it was still registered, opening the same name would return LDF_EXISTS.
    LdfReader r;
    ASSERT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_OK) << row.name;
    s32 last = 0;
    EXPECT_EQ(read_all(r, row.category, row.number, row.sev, row.obj, names, row.flags, &last),
              row.expected)
        << row.name;
    // Without this check, a walk that stopped early on an error could still show the expected
    // lines when the last records do not match the filter.
    EXPECT_EQ(last, LDF_END) << row.name;
    delete names;
  }
}

TEST_F(LdfRead, EndKeepsReturningEnd) {
  write_standard(2);
  LdfReader r;
  ASSERT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_OK);
  s32 last = 0;
  EXPECT_EQ(read_all(r, -1, -1, -1, -1, nullptr, 0, &last), (std::vector<u32>{0, 1}));
  EXPECT_EQ(last, LDF_END);
  // Passing null for all the output pointers is allowed; the call then only moves through the
  // records. Asking again at the end changes nothing, and `rewind` makes every record readable
  // once more.
  EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, nullptr, nullptr, nullptr, 0), LDF_END);
  EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, nullptr, nullptr, nullptr, 0), LDF_END);
  EXPECT_EQ(r.rewind(), LDF_OK);
  EXPECT_EQ(read_all(r, -1, -1, -1, -1, nullptr, 0, &last), (std::vector<u32>{0, 1}));
}

// A writer that has only been opened already leaves a file with a complete header, and it is still
// open while the reader works. `tail(1)` on zero records is no error: with fewer records than
// asked for, the position is the start, which here is also the end.
TEST_F(LdfRead, EmptyFileHasNoRecord) {
  LdfWriter w;
  ASSERT_EQ(w.open("tzqd", 0), LDF_OK);
  LdfReader r;
  ASSERT_EQ(r.open(nullptr, "tzqd_A"), LDF_OK);
  EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, nullptr, nullptr, nullptr, 0), LDF_END);
  EXPECT_EQ(r.tail(1), LDF_OK);
  EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, nullptr, nullptr, nullptr, 0), LDF_END);
}

struct PositionRow {
  const char* name;
  bool tail;  // else jumpto
  s32 value;
  s32 rc;
  std::vector<u32> then;  // lines read afterwards
};

TEST_F(LdfRead, TailAndJump) {
  write_standard(3);
  // With three records, tail 2 stands at index 3 - 2 = 1, and tail 5 stops at index 0 instead of
  // failing. `jumpto` is stricter at the other end: 2 is the last index it accepts, and 3, the
  // count itself, is refused. The refused rows read {2} because the position from before the call
  // is kept.
  const std::vector<PositionRow> rows = {
      {"tail 2 starts at the second record", true, 2, LDF_OK, {1, 2}},
      {"tail 3 starts at the first", true, 3, LDF_OK, {0, 1, 2}},
      {"tail 5 rewinds", true, 5, LDF_OK, {0, 1, 2}},
      {"tail 0 is refused", true, 0, LDF_EFILE, {2}},
      {"tail -1 is refused", true, -1, LDF_EFILE, {2}},
      {"jumpto 0 rewinds", false, 0, LDF_OK, {0, 1, 2}},
      {"jumpto -4 rewinds", false, -4, LDF_OK, {0, 1, 2}},
      {"jumpto 2", false, 2, LDF_OK, {2}},
      {"jumpto 1 goes back", false, 1, LDF_OK, {1, 2}},
      {"jumpto the count is refused", false, 3, LDF_EFILE, {2}},
  };
  for (const PositionRow& row : rows) {
    LdfReader r;
    ASSERT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_OK) << row.name;
    // Stand before the last record first, so that a refused call shows it moved nothing.
    ASSERT_EQ(r.jumpto(2), LDF_OK);
    EXPECT_EQ(row.tail ? r.tail(row.value) : r.jumpto(row.value), row.rc) << row.name;
    s32 last = 0;
    EXPECT_EQ(read_all(r, -1, -1, -1, -1, nullptr, 0, &last), row.then) << row.name;
    EXPECT_EQ(last, LDF_END) << row.name;
  }
}

// Having reached the end must not stick to the reader: a jump to an earlier record makes reading
// continue from there.
TEST_F(LdfRead, JumpsBackAfterReadingToTheEnd) {
  write_standard(3);
  LdfReader r;
  ASSERT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_OK);
  s32 last = 0;
  read_all(r, -1, -1, -1, -1, nullptr, 0, &last);
  ASSERT_EQ(r.jumpto(1), LDF_OK);
  EXPECT_EQ(read_all(r, -1, -1, -1, -1, nullptr, 0, &last), (std::vector<u32>{1, 2}));
}

// Uses no fixture, so nothing has made the registry and `open` returns LDF_NOINIT. `jumpto(0)`
// fails here as well, although index 0 means a rewind on an open reader.
TEST(LdfReaderClosed, EveryCallNeedsAnOpenFile) {
  LdfReader r;
  EXPECT_EQ(r.rewind(), LDF_EFILE);
  EXPECT_EQ(r.tail(1), LDF_EFILE);
  EXPECT_EQ(r.jumpto(0), LDF_EFILE);
  EXPECT_EQ(r.jumpto(1), LDF_EFILE);
  EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, nullptr, nullptr, nullptr, 0), LDF_EFILE);
  EXPECT_EQ(r.open(nullptr, "tzqd_A"), LDF_NOINIT);
}

TEST_F(LdfRead, RecordsWrittenAfterOpeningAreNotSeen) {
  write_standard(2);
  LdfReader r;
  ASSERT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_OK);
  write(standard_records()[2], 2);
  s32 last = 0;
  EXPECT_EQ(read_all(r, -1, -1, -1, -1, nullptr, 0, &last), (std::vector<u32>{0, 1}));
  EXPECT_EQ(last, LDF_END);
}

TEST_F(LdfRead, RecordOfAnotherVersionStopsReading) {
  write_standard(3);
  const std::string f = read_file(file());
  const std::vector<Record> recs = records_of(f);
  ASSERT_EQ(recs.size(), 3u);
  std::string patched = f;
  // A record head starts with the four bytes of its length, and the version follows at offset 4.
  // Only record 1 is changed, so record 0 is still returned.
  patched[recs[1].offset + 4] = 2;
  write_bytes(file(), patched);
  LdfReader r;
  ASSERT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_OK);
  s32 last = 0;
  EXPECT_EQ(read_all(r, -1, -1, -1, -1, nullptr, 0, &last), (std::vector<u32>{0}));
  EXPECT_EQ(last, LDF_EVERSION);
  // The position stays before the refused record, so asking again gives the same result rather
  // than going on to record 2.
  EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, nullptr, nullptr, nullptr, 0), LDF_EVERSION);
}

struct LengthRow {
  const char* name;
  uint32_t data_size;
};

TEST_F(LdfRead, DamagedRecordLengthStopsReading) {
  write_standard(3);
  const std::string f = read_file(file());
  const std::vector<Record> recs = records_of(f);
  ASSERT_EQ(recs.size(), 3u);
  // A text has at least its closing zero byte, so length 0 cannot occur in a sound record, and
  // 4097 is one more than the writer's buffer holds. 200 would be a possible length, but from
  // record 1 to the end there are only (23 + 18) + (23 + 21) = 85 bytes.
  for (const LengthRow& row : std::vector<LengthRow>{{"zero", 0},
                                                     {"longer than the writer's buffer", 4097},
                                                     {"past the end of the records", 200}}) {
    std::string patched = f;
    patched.replace(recs[1].offset, 4, be32(row.data_size));
    write_bytes(file(), patched);
    LdfReader r;
    ASSERT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_OK) << row.name;
    s32 last = 0;
    EXPECT_EQ(read_all(r, -1, -1, -1, -1, nullptr, 0, &last), (std::vector<u32>{0})) << row.name;
    EXPECT_EQ(last, LDF_EFILE) << row.name;
    // `tail(1)` aims at index 2 and has to step over record 1, whose length cannot be used.
    EXPECT_EQ(r.tail(1), LDF_EFILE) << row.name << ": stepping over it fails too";
  }
}

// The file is cut while the reader holds it, well past what the reader has buffered: the
// records before the cut are read whole, then the reading stops at the cut record, as often
// as it is asked for.
TEST_F(LdfRead, FileCutInTheMiddleOfARecordStopsAtTheLastWholeRecord) {
  // Each record takes 23 bytes of head and 54 of text ("Unit.cpp", "fn" and 40 letters, each with
  // its separator, and the closing zero), 77 in all. Record 2500 thus starts at 117 + 2500 * 77 =
  // 192617, far into the file.
  constexpr u32 kRecords = 3000, kCut = 2500;
  const std::string arg(40, 'a');
  for (u32 i = 0; i < kRecords; ++i) write({SEV_INFO, 25, 1, OBJTAG_HXC, {arg.c_str()}}, i);
  const std::string whole = read_file(file());
  const std::vector<Record> recs = records_of(whole);
  ASSERT_EQ(recs.size(), kRecords);
  struct CutRow {
    const char* name;
    size_t length;
  };
  // The first row keeps the whole 23-byte head and three bytes of text, so the length can still be
  // read but the record is not complete. The second ends inside the head itself.
  for (const CutRow& row : std::vector<CutRow>{{"in the text", recs[kCut].offset + 23 + 3},
                                               {"in the head", recs[kCut].offset + 10}}) {
    // The reader is gone before the file is put back: Windows cannot shorten a file that a
    // reader's view still shows.
    auto r_owner = std::make_unique<LdfReader>();
    LdfReader& r = *r_owner;
    // The order matters: the reader must take the header while the file is whole. Opened after the
    // cut, the file would be refused, as `FileCutBeforeOpeningHasADamagedHeader` shows.
    ASSERT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_OK) << row.name;
    ASSERT_TRUE(cut(file(), row.length));
    ldf_msg_header_t h;
    ldf_dbg_info_t d;
    VList* args = nullptr;
    u32 read = 0;
    s32 rc;
    while ((rc = r.get_next(-1, -1, -1, -1, nullptr, &h, &d, &args, 0)) == LDF_OK) {
      EXPECT_EQ(d.line_no, read);
      EXPECT_EQ(texts(args), std::vector<std::string>{arg});
      delete args;
      // Null again before every call, so the check after the loop proves that a failed call hands
      // out no list that the caller would have to delete.
      args = nullptr;
      ++read;
    }
    EXPECT_EQ(rc, LDF_EFILE) << row.name;
    EXPECT_EQ(read, kCut) << row.name;
    EXPECT_EQ(args, nullptr);
    EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &d, &args, 0), LDF_EFILE) << row.name;
    EXPECT_EQ(r.tail(static_cast<s32>(kRecords - kCut)), LDF_OK)
        << row.name << ": the cut record's head is not needed to stand before it";
    EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &d, &args, 0), LDF_EFILE) << row.name;
    // Past the cut nothing can be read, whether or not the cut record's length could be.
    r.tail(static_cast<s32>(kRecords - kCut - 1));
    // The `tail(499)` before this aims at index 2501, and its result is left unchecked because it
    // may differ between the rows. Reading fails from either position: record 2500 is incomplete,
    // and record 2501 lies wholly beyond the cut.
    EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &d, &args, 0), LDF_EFILE) << row.name;
    r_owner.reset();
    write_bytes(file(), whole);
  }
}

// A file cut at a page boundary while the reader has it mapped: the walk past the new end
// faults, and the reader reads it as cut (the records before the cut, then LDF_EFILE), rather
// than the process ending.
#ifndef _WIN32  // Windows refuses to shorten a file while a view of it is open
TEST_F(LdfRead, FileCutUnderTheMappingIsReadAsCut) {
  const std::string arg(40, 'a');
  for (u32 i = 0; i < 3000; ++i) write({SEV_INFO, 25, 1, OBJTAG_HXC, {arg.c_str()}}, i);
  const std::vector<Record> recs = records_of(read_file(file()));
  // A multiple of the usual 4096-byte page. Touching a page wholly beyond the new end raises
  // SIGBUS, whereas the rest of a partly filled last page would just read as zeros and raise
  // nothing.
  constexpr size_t kCut = 16384;
  // Counts the records that end at or before the cut. At 77 bytes each, 211 records end at 117 +
  // 211 * 77 = 16364 and the next would end at 16441, so this becomes 211. The loop needs no
  // bound, since the file is much longer than the cut.
  size_t whole = 0;
  while (recs[whole].offset + 23 + recs[whole].data_size <= kCut) ++whole;
  LdfReader r;
  ASSERT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_OK);
  // Stepping over record 0 makes the reader map the file before it is shortened; `jumpto(0)` would
  // only rewind.
  ASSERT_EQ(r.jumpto(1), LDF_OK);
  ASSERT_TRUE(cut(file(), kCut));
  EXPECT_EQ(r.jumpto(2900), LDF_EFILE);
  // The failed jump must leave the reader usable: after a rewind it returns exactly the records in
  // front of the cut.
  ASSERT_EQ(r.rewind(), LDF_OK);
  s32 last = 0;
  EXPECT_EQ(read_all(r, -1, -1, -1, -1, nullptr, 0, &last).size(), whole);
  EXPECT_EQ(last, LDF_EFILE);
  EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, nullptr, nullptr, nullptr, 0), LDF_EFILE);
}
#endif

// A log large enough that the reader steps over it on several threads (more than 64 MiB), put
// together from the format: record i has sequence number i and a text of 1 to 200 bytes,
// some of them made of bytes that look like record heads. Positioning is exact: the record
// after tail (k) or jumpto (i) is the one a walk from the first record finds, also past a
// header that counts fewer records than it holds, and up to a damaged record, not past it.
TEST_F(LdfRead, PositionsExactlyInALogSteppedOverOnSeveralThreads) {
  constexpr u32 kRecords = 600000;
  std::string body;
  body.reserve(kRecords * 140);
  std::vector<size_t> offsets;
  // A fixed start value makes the same file on every run, so a failure can be repeated. The
  // unsigned multiplication in the generator wraps around, which is well defined.
  uint32_t seed = 12345;
  auto next_random = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (u32 i = 0; i < kRecords; ++i) {
    // Taken before the record is appended, and counted from the start of the file including its
    // header, so these offsets can be used on the finished file directly.
    offsets.push_back(kHeaderSize + body.size());
    std::string text;
    const size_t len = next_random() % 200;
    // A thread that begins in the middle of the log has to find a record boundary by itself, and
    // these texts offer it wrong ones. Each step adds 27 bytes (a 23-byte head, three letters, a
    // zero) and runs only while more than 30 are still wanted, so the resize below pads and never
    // cuts.
    if (i % 7 == 0) {
      // Bytes that read as a plausible head of a short record, inside a text.
      while (text.size() + 30 < len) text += make_record(1, 2, 0, 0, 0, 0, 0, std::string(3, 'x')).substr(0, 26) + '\0';
      text.resize(len, 'z');
    } else {
      for (size_t n = 0; n < len; ++n) text += static_cast<char>('a' + next_random() % 26);
    }
    text += '\0';
    body += make_record(1, 4, 1700000000, 25u << 16 | 1, 0, i, i, text);
  }
  const size_t end = kHeaderSize + body.size();
  // At or below this size the reader may not use several threads, and the test would pass without
  // trying them.
  ASSERT_GT(end, size_t{64} << 20);
  ASSERT_TRUE(std::filesystem::create_directory(ldf_dir()));
  struct Row {
    const char* name;
    u32 total;     // the header's count
    size_t bad;    // a record whose length is damaged; 0: none
  };
  for (const Row& row : std::vector<Row>{{"a sound log", kRecords, 0},
                                         {"a header that counts fewer", kRecords - 1000, 0},
                                         {"a damaged record", kRecords, 400000}}) {
    // The end offset covers all the records in every row. In the second row the last 1000 are
    // present in the file but not counted, so `tail(1)` has to stand at index 598999, not at the
    // last record stored.
    std::string file = make_header(22900, 3, 0, row.total, static_cast<uint32_t>(end)) + body;
    // The length becomes 65536, more than any record may have. Four bytes replace four, so all
    // other offsets stay valid.
    if (row.bad != 0) file.replace(offsets[row.bad], 4, be32(0x10000));
    write_bytes(ldf_dir() + "/big.ldf", file);
    LdfReader r;
    ASSERT_EQ(r.open(ldf_dir().c_str(), "big"), LDF_OK) << row.name;
    for (u32 k : {1u, 20u, 5000u, 150000u, 599999u}) {
      // Only 599999 in the row that counts 599000 is skipped. The unsigned subtraction below would
      // wrap around there, while `tail` would simply stand at the start.
      if (k > row.total) continue;
      const u32 index = row.total - k;
      const s32 rc = r.tail(static_cast<s32>(k));
      // The target lies behind the damaged record, which has to be stepped over first. With 600000
      // records, k = 150000 gives index 450000 and must fail; k = 599999 gives index 1 and must
      // still work.
      if (row.bad != 0 && index > row.bad) {
        EXPECT_EQ(rc, LDF_EFILE) << row.name << ", tail " << k;
        continue;
      }
      ASSERT_EQ(rc, LDF_OK) << row.name << ", tail " << k;
      ldf_msg_header_t h;
      const s32 got = r.get_next(-1, -1, -1, -1, nullptr, &h, nullptr, nullptr, 0);
      if (index == row.bad && row.bad != 0) {
        EXPECT_EQ(got, LDF_EFILE) << row.name << ", tail " << k;
        continue;
      }
      ASSERT_EQ(got, LDF_OK) << row.name << ", tail " << k;
      EXPECT_EQ(h.seq, index) << row.name << ", tail " << k;
    }
    // 123457 lies before the damaged record, so the jump succeeds in every row, also after calls
    // to `tail` that failed.
    ASSERT_EQ(r.jumpto(123457), LDF_OK) << row.name;
    ldf_msg_header_t h;
    ASSERT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, nullptr, nullptr, 0), LDF_OK) << row.name;
    EXPECT_EQ(h.seq, 123457u) << row.name;
  }
}

// A writer stopped in the middle of a record leaves the header at the last whole record: the
// reader sees the whole records and the end, and the partial bytes never.
TEST_F(LdfRead, InterruptedWriteLeavesAReadableFile) {
  write_standard(2);
  // Both copies are read while the writer is still open, so they rely on each `write` having put
  // the record and the new header into the file before it returns.
  const std::string two = read_file(file());
  write(standard_records()[2], 2);
  const std::string three = read_file(file());
  // The header of two records over the bytes of three, cut inside the third.
  std::string interrupted = two.substr(0, 117) + three.substr(117, two.size() - 117 + 20);
  // Only 20 bytes of the third record are left, fewer than its 23-byte head. The result is still
  // LDF_END and not LDF_EFILE, because the header places the end in front of them.
  write_bytes(file(), interrupted);
  LdfReader r;
  ASSERT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_OK);
  s32 last = 0;
  EXPECT_EQ(read_all(r, -1, -1, -1, -1, nullptr, 0, &last), (std::vector<u32>{0, 1}));
  EXPECT_EQ(last, LDF_END);
}

// The header still gives the end of three whole records, which is now beyond the file's size, so
// `open` refuses it. A partial record behind the header's end, as in the test before, is accepted.
TEST_F(LdfRead, FileCutBeforeOpeningHasADamagedHeader) {
  write_standard(3);
  const std::vector<Record> recs = records_of(read_file(file()));
  ASSERT_TRUE(cut(file(), recs[2].offset + 5));
  LdfReader r;
  EXPECT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_EFILE);
}

// A file put together byte by byte from the format, without the writer.
TEST_F(LdfRead, ReadsAFileBuiltFromTheFormat) {
  const std::string r1 = make_record(1, 4, 1000, 25u << 16 | 7u, 5, 11, 42, make_text({"a.c", "f", "x", "y"}));
  // The shortest text there is, a single zero byte. File name and function must then come back as
  // empty strings, not null, and there are no arguments.
  const std::string r2 = make_record(1, 0, 2000, 1u << 16, 3, 12, 43, std::string(1, '\0'));
  const std::string body = r1 + r2;
  ASSERT_EQ(HXCMakeDir(ldf_dir().c_str()), 0);
  write_bytes(file(), make_header(22900, 3, 0, 2, static_cast<uint32_t>(117 + body.size()), "hand") + body);
  LdfReader r;
  ASSERT_EQ(r.open(nullptr, "tzqd_A"), LDF_OK);
  EXPECT_STREQ(r.header().system, "hand");
  EXPECT_EQ(r.header().platform, 6u);
  ldf_msg_header_t h;
  ldf_dbg_info_t d;
  VList* args = nullptr;
  ASSERT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &d, &args, 0), LDF_OK);
  EXPECT_EQ(h.sev, 4);
  EXPECT_EQ(h.timestamp, 1000);
  EXPECT_EQ(h.msgcat_id, 25u << 16 | 7u);
  EXPECT_EQ(h.obj_type, 5);
  EXPECT_EQ(d.line_no, 11u);
  EXPECT_EQ(d.seq, 42u);
  EXPECT_STREQ(d.filename, "a.c");
  EXPECT_STREQ(d.function, "f");
  EXPECT_EQ(texts(args), (std::vector<std::string>{"x", "y"}));
  delete args;
  ASSERT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &d, &args, 0), LDF_OK);
  EXPECT_EQ(h.data_size, 1u);
  EXPECT_STREQ(d.filename, "");
  EXPECT_STREQ(d.function, "");
  EXPECT_TRUE(texts(args).empty());
  delete args;
  EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &d, &args, 0), LDF_END);
}

struct OpenRow {
  const char* name;
  std::string content;  // of "<ldf dir>/x.ldf"; empty: no file
  bool give_dir;
  s32 rc;
};

TEST_F(LdfRead, OpenResults) {
  // 117 bytes with an end offset of 117 are the smallest valid file: a header and no records. The
  // failing rows each depart from it in one respect, for example an end of 118 in a file of 117
  // bytes.
  const std::string header = make_header(22900, 3, 0, 0, 117);
  const std::vector<OpenRow> rows = {
      {"a new file in a given directory", header, true, LDF_OK},
      {"a new file below TZQ_LDF", header, false, LDF_OK},
      {"no such file", "", true, LDF_EFILE},
      {"116 bytes", header.substr(0, 116), true, LDF_EFILE},
      {"signature 0", std::string(200, '\0'), true, LDF_EFILE},
      {"version 4.0", make_header(22900, 4, 0, 0, 117), true, LDF_EVERSION},
      {"version 3.1", make_header(22900, 3, 1, 0, 117), false, LDF_EVERSION},
      {"offset_end beyond the file", make_header(22900, 3, 0, 0, 118), true, LDF_EFILE},
  };
  ASSERT_EQ(HXCMakeDir(ldf_dir().c_str()), 0);
  const std::string path = ldf_dir() + "/x.ldf";
  for (const OpenRow& row : rows) {
    // The row without a file needs the previous row's file to be gone. In the first round there is
    // nothing to remove, so the result is ignored.
    unlink(path.c_str());
    if (!row.content.empty()) write_bytes(path, row.content);
    LdfReader r;
    // A null directory leads to the ldf directory below TZQ_LDF, which the fixture points at this
    // same place, so both kinds of row open the same file.
    EXPECT_EQ(r.open(row.give_dir ? ldf_dir().c_str() : nullptr, "x"), row.rc) << row.name;
    // A failed `open` must not leave the name registered; otherwise the next row would get
    // LDF_EXISTS instead of its own result.
    EXPECT_EQ(LdfReader_obj("x"), row.rc == LDF_OK ? &r : nullptr) << row.name;
    EXPECT_EQ(r.is_opened(), row.rc == LDF_OK) << row.name;
    if (row.rc == LDF_OK) {
      const std::string expected = row.give_dir ? ldf_dir() + "/x.ldf" : ldf_dir() + "/x.ldf";
      EXPECT_EQ(r.path(), expected) << row.name;
    }
  }
  EXPECT_EQ(LdfReader_obj("x"), nullptr) << "readers leave the registry when destroyed";
}

TEST_F(LdfRead, OpenFailures) {
  // The same reader goes through all the failures and is then opened successfully, so a failed
  // `open` must leave it closed and ready for another try.
  LdfReader r;
  EXPECT_EQ(r.open(nullptr, nullptr), LDF_NONAME);
  EXPECT_EQ(r.open(nullptr, "tzqd_A"), LDF_EFILE) << "no ldf directory below TZQ_LDF";
  EXPECT_EQ(r.open((dir_.path() + "/missing").c_str(), "tzqd_A"), LDF_EFILE);
  {
    ScopedEnv missing("TZQ_LDF", (dir_.path() + "/missing").c_str());
    // LDF_NODIR is kept for a missing TZQ_LDF directory itself. Above, that directory existed and
    // only its ldf subdirectory was missing, which gives LDF_EFILE.
    EXPECT_EQ(r.open(nullptr, "tzqd_A"), LDF_NODIR);
    EXPECT_EQ(r.open(dir_.path().c_str(), "tzqd_A"), LDF_EFILE) << "a given directory is used";
  }
  EXPECT_EQ(LdfReader_obj("tzqd_A"), nullptr);

  write_standard(1);
  ASSERT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_OK);
  EXPECT_EQ(r.open(ldf_dir().c_str(), "tzqd_A"), LDF_EXISTS) << "this reader is open";
  LdfReader twin;
  // The twin is closed itself, but its name is already taken in the registry by `r`.
  EXPECT_EQ(twin.open(ldf_dir().c_str(), "tzqd_A"), LDF_EXISTS);
  EXPECT_EQ(LdfReader_obj("tzqd_A"), &r);
  // The writers' registry is a separate one.
  EXPECT_EQ(LdfReader_obj("tzqd"), nullptr);
  // The writer is registered under the name of its log, "tzqd", while the reader goes by the name
  // of the file, "tzqd_A".
  EXPECT_NE(Ldf_obj("tzqd"), nullptr);
}

// The logger's binary log, written through its hook, read back and shown by the logger.
TEST_F(LdfRead, LogWritesThroughItsHookAndShowsWhatIsRead) {
  TempDir logs;
  ScopedEnv log_dir("TZQ_LOG", logs.path().c_str());
  ScopedEnv enable("TZQ_ENABLE_LDF", nullptr);
  // Removes the writers' registry that the fixture made, so that a writer found below proves the
  // hook created a new one. The readers' registry stays, since the reader further down needs it.
  LdfWriter::destroy();
  const LogBinaryLogHook* previous = Log::set_binary_log_hook(LdfWriter::log_hook());
  std::string shown;
  {
    LoggerScope logger;  // makes the writers' registry through the hook
    {
      Log log;
      ASSERT_EQ(log.open("tzqd", nullptr, LOGF_NO_EVENT, nullptr), 0);
      // With a message number, the arguments are stored separately and the path is cut to
      // "Group.cpp". With number 0, as in the next call, the finished text "Nothing 5" is stored
      // as the only argument, and the path stays whole.
      Log::log_app(&log, SEV_ERR, "failover", "/src/group/Group.cpp", 120, 25, 30522,
                   "Group %s failed on %s", "g1", "sys1");
      Log::log_app(&log, SEV_INFO, "plain", "/src/Plain.cpp", 7, 25, 0, "Nothing %d", 5);
      Log::log_dbg(&log, DBG_PING, "dbg", "/src/Dbg.cpp", 1, "never in the binary log");
      EXPECT_NE(Ldf_obj("tzqd"), nullptr);
    }
    EXPECT_EQ(Ldf_obj("tzqd"), nullptr) << "the writer goes with its log";

    LdfReader r;
    ASSERT_EQ(r.open(nullptr, "tzqd_A"), LDF_OK);
    // Two, not three: the debug message does not reach the binary log.
    EXPECT_EQ(r.header().total_msgs, 2u);
    EXPECT_EQ(r.header().total_error, 1u);
    EXPECT_EQ(r.header().total_info, 1u);
    EXPECT_EQ(r.header().total_hxc_msg, 2u);
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    Log viewer;
    ASSERT_EQ(viewer.open("viewer", out, 0, nullptr), 0);
    ldf_msg_header_t h;
    ldf_dbg_info_t d;
    VList* args = nullptr;
    ASSERT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &d, &args, 0), LDF_OK);
    EXPECT_STREQ(d.filename, "Group.cpp");
    EXPECT_STREQ(d.function, "failover");
    EXPECT_EQ(d.line_no, 120u);
    EXPECT_EQ(h.seq, 0xFFFFFFFFu);
    EXPECT_EQ(texts(args), (std::vector<std::string>{"g1", "sys1"}));
    viewer.display_ldf_entry(static_cast<u32>(h.sev), static_cast<u32>(h.obj_type), h.timestamp,
                             h.msgcat_id, args, 0x8);
    delete args;
    ASSERT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &d, &args, 0), LDF_OK);
    EXPECT_STREQ(d.filename, "/src/Plain.cpp") << "a message without a number keeps the path";
    EXPECT_EQ(h.msgcat_id, 25u << 16);
    EXPECT_EQ(texts(args), (std::vector<std::string>{"Nothing 5"}));
    viewer.display_ldf_entry(static_cast<u32>(h.sev), static_cast<u32>(h.obj_type), h.timestamp,
                             h.msgcat_id, args, 0);
    delete args;
    EXPECT_EQ(r.get_next(-1, -1, -1, -1, nullptr, &h, &d, &args, 0), LDF_END);
    // C requires a flush or a repositioning between writing to a stream and reading from it. The
    // buffer gets no closing zero, so the text is taken with the count that `fread` returned.
    fflush(out);
    rewind(out);
    char buf[4096];
    const size_t n = fread(buf, 1, sizeof buf, out);
    shown.assign(buf, n);
    fclose(out);
  }
  // Put back only after the logger's scope has ended, so that the logger shuts down with the same
  // hook it started with.
  Log::set_binary_log_hook(previous);
  // The viewer finds no text for 30522 and lists the arguments instead. The "25-30522" comes from
  // splitting the message id at bit 16. For number 0, checked below, the stored argument itself is
  // the text shown.
  EXPECT_NE(shown.find("Could not find message Q-16-25-30522 : arg1 = g1, arg2 = sys1\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(" HXC INFO Q-16-25-0  Nothing 5\n"), std::string::npos) << shown;
}

}  // namespace
