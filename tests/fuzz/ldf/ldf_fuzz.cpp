// Feeds arbitrary binary log files to the reader: whole files, and files whose header comes
// from the format's own encoder but whose record count and end offset lie. Every call must
// return one of its documented results within a bounded number of calls, a result that ends
// the reading must stay, filters and positioning must agree with the plain reading, and every
// record the reader returns, written again by the writer, must read back equal.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/primitives/HashTable.h"
#include "lib/primitives/LdfFormat.h"
#include "lib/primitives/LdfReader.h"
#include "lib/primitives/LdfWriter.h"
#include "lib/primitives/VList.h"
#include "ldf/LdfFuzzInput.h"
#include "support/FuzzSupport.h"

using fuzz_support::check;

namespace {

struct Rec {
  ldf_msg_header_t hdr;
  std::string file;
  std::string function;
  std::vector<std::string> args;
};

std::vector<std::string> texts(VList* list) {
  std::vector<std::string> out;
  for (VElem* e = list != nullptr ? list->head() : nullptr; e != nullptr; e = e->next()) {
    check(e->vtype() == VTYPE_STR, "an argument is not a text");
    out.emplace_back(e->getstr());
  }
  return out;
}

bool result_of_get_next(s32 rc) {
  return rc == LDF_OK || rc == LDF_EFILE || rc == LDF_EVERSION || rc == LDF_END;
}

// Reads every record without filters; `last` receives the result that ended the reading.
std::vector<Rec> read_all(LdfReader& r, s32* last) {
  std::vector<Rec> out;
  const u32 total = r.header().total_msgs;
  // Each record takes at least its 23-byte head: no more records than that can fit.
  const u32 fit = (r.header().offset_end - LDF_HEADER_SIZE) / LDF_MSG_HEADER_SIZE;
  const u32 bound = (total < fit ? total : fit) + 1;
  for (u32 i = 0; i <= bound; ++i) {
    Rec rec;
    ldf_dbg_info_t dbg;
    VList* args = nullptr;
    const s32 rc = r.get_next(-1, -1, -1, -1, nullptr, &rec.hdr, &dbg, &args, 0);
    check(result_of_get_next(rc), "get_next gave an undocumented result");
    if (rc != LDF_OK) {
      check(args == nullptr, "a failed get_next handed out a list");
      *last = rc;
      // The end of the reading stays where it is.
      VList* again = nullptr;
      check(r.get_next(-1, -1, -1, -1, nullptr, nullptr, nullptr, &again, 0) == rc,
            "get_next changed its mind at the end of the reading");
      check(again == nullptr, "a failed get_next handed out a list");
      return out;
    }
    check(dbg.line_no == rec.hdr.line_no && dbg.seq == rec.hdr.seq, "debug part and head differ");
    check(memchr(dbg.filename, 0, sizeof dbg.filename) != nullptr, "file name not terminated");
    check(memchr(dbg.function, 0, sizeof dbg.function) != nullptr, "function not terminated");
    rec.file = dbg.filename;
    rec.function = dbg.function;
    rec.args = texts(args);
    delete args;
    out.push_back(rec);
  }
  check(false, "get_next returned more records than the file can hold");
  return out;
}

bool same_record(const Rec& a, const Rec& b) {
  return a.hdr.sev == b.hdr.sev && a.hdr.timestamp == b.hdr.timestamp &&
         a.hdr.msgcat_id == b.hdr.msgcat_id && a.hdr.obj_type == b.hdr.obj_type &&
         a.hdr.line_no == b.hdr.line_no && a.hdr.seq == b.hdr.seq && a.file == b.file &&
         a.function == b.function && a.args == b.args;
}

// What the writer makes of a record: empty fields become one blank, six arguments at most.
Rec as_written(const Rec& r) {
  Rec w = r;
  auto fill = [](std::string& s) {
    if (s.empty()) s = " ";
  };
  fill(w.file);
  fill(w.function);
  if (w.args.size() > static_cast<size_t>(LdfWriter::kMaxArgs)) w.args.resize(LdfWriter::kMaxArgs);
  for (std::string& a : w.args) fill(a);
  return w;
}

size_t text_size(const Rec& r) {
  size_t n = r.file.size() + r.function.size() + 3;
  for (const std::string& a : r.args) n += a.size() + 1;
  return n;
}

// Writes the records again with the writer and reads them back.
void round_trip(const std::vector<Rec>& records) {
  const std::string ldf_dir = fuzz_support::scratch().sub("written/ldf");
  const std::string path = ldf_dir + "/rt_A.ldf";
  remove(path.c_str());
  std::vector<Rec> expected;
  {
    LdfWriter w;
    check(w.open("rt", 0) == LDF_OK, "the writer cannot open its file");
    for (const Rec& r : records) {
      Rec x = as_written(r);
      if (text_size(x) > LDF_MAX_TEXT) continue;
      const char* a[LdfWriter::kMaxArgs] = {};
      for (size_t i = 0; i < x.args.size(); ++i) a[i] = x.args[i].c_str();
      check(w.write(static_cast<u8>(x.hdr.sev), static_cast<time_t>(x.hdr.timestamp),
                    static_cast<u8>(x.hdr.obj_type), x.hdr.msgcat_id, x.file.c_str(),
                    x.hdr.line_no, x.hdr.seq, x.function.c_str(), a[0], a[1], a[2], a[3], a[4],
                    a[5]) == LDF_OK,
            "the writer refused a record");
      expected.push_back(x);
    }
  }
  LdfReader r;
  check(r.open(ldf_dir.c_str(), "rt_A") == LDF_OK, "the reader refused the writer's file");
  check(r.header().total_msgs == expected.size(), "the writer's header miscounts");
  s32 last = LDF_OK;
  const std::vector<Rec> back = read_all(r, &last);
  check(last == LDF_END, "the writer's file does not end cleanly");
  check(back.size() == expected.size(), "records lost in the round trip");
  for (size_t i = 0; i < back.size(); ++i)
    check(same_record(back[i], expected[i]), "a record changed in the round trip");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::make_dirs(fuzz_support::scratch().sub("read"));
  fuzz_support::make_dirs(fuzz_support::scratch().sub("written/ldf"));
  setenv("TZQ_LDF", fuzz_support::scratch().sub("written").c_str(), 1);
  setenv("HXCONE_LOCAL_NAME", "fuzzhost", 1);
  LdfReader::init(nullptr);
  LdfWriter::init(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::Input in(data, size);
  const uint8_t mode = in.byte();
  const uint8_t sel = in.byte();
  const uint8_t sev = in.byte();
  const uint8_t cat = in.byte();
  // A sound header whose record count and end offset the input chooses, or any bytes.
  const std::string file = fuzz_support::ldf_file_of(in, (mode & 1) != 0);
  const std::string dir = fuzz_support::scratch().sub("read");
  fuzz_support::write_file(dir + "/in.ldf", file);

  LdfReader r;
  const s32 rc = r.open(dir.c_str(), "in");
  check(rc == LDF_OK || rc == LDF_EFILE || rc == LDF_EVERSION, "open gave an undocumented result");
  if (rc != LDF_OK) return 0;
  check(file.size() > 116, "a file of 116 bytes or less was opened");

  s32 last = LDF_OK;
  const std::vector<Rec> all = read_all(r, &last);
  check(all.size() <= r.header().total_msgs, "more records than the header counts");

  // Positioning: tail (k) reads the same records as the plain reading from that index on.
  const u32 total = r.header().total_msgs;
  const s32 k = static_cast<s32>(sel % 8) + 1;
  const s32 trc = r.tail(k);
  check(trc == LDF_OK || trc == LDF_EFILE || trc == LDF_END, "tail gave an undocumented result");
  if (trc == LDF_OK) {
    const s64 from = static_cast<s64>(total) - k < 0 ? 0 : static_cast<s64>(total) - k;
    Rec got;
    ldf_dbg_info_t dbg;
    VList* args = nullptr;
    const s32 g = r.get_next(-1, -1, -1, -1, nullptr, &got.hdr, &dbg, &args, 0);
    check(result_of_get_next(g), "get_next after tail gave an undocumented result");
    if (g == LDF_OK) {
      got.file = dbg.filename;
      got.function = dbg.function;
      got.args = texts(args);
      delete args;
      check(static_cast<size_t>(from) >= all.size() || same_record(got, all[from]),
            "tail positioned on another record");
    } else {
      check(static_cast<size_t>(from) >= all.size(), "tail lost a readable record");
    }
  }

  // Filters in all-of mode: only matching records, never more than the plain reading.
  r.rewind();
  HashTable* names = nullptr;
  if ((sel & 0x10) && !all.empty() && !all[0].args.empty()) {
    names = new HashTable;
    names->init(17, ht_func);
    names->append(all[0].args[0].c_str());
  }
  const s8 fsev = (sel & 0x20) ? static_cast<s8>(sev % 6) : -1;
  const s32 fcat = (sel & 0x40) ? static_cast<s32>(cat) : -1;
  const u32 flags = (sel & 0x80) ? LDF_MATCH_ANY | LDF_MATCH_NAME_PARTS : 0;
  size_t seen = 0;
  for (size_t i = 0; i <= all.size() + 1; ++i) {
    ldf_msg_header_t h;
    VList* args = nullptr;
    const s32 g = r.get_next(fcat, -1, fsev, -1, names, &h, nullptr, &args, flags);
    check(result_of_get_next(g), "a filtered get_next gave an undocumented result");
    if (g != LDF_OK) break;
    delete args;
    ++seen;
    if (!(flags & LDF_MATCH_ANY)) {
      check(fsev == -1 || h.sev == fsev, "a record of another severity passed the filter");
      check(fcat == -1 || static_cast<s32>(h.msgcat_id >> 16) == fcat,
            "a record of another category passed the filter");
    }
  }
  delete names;
  check(seen <= all.size(), "the filtered reading returned more records than the plain one");

  round_trip(all);
  return 0;
}
