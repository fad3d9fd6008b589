// Feeds arbitrary binary log files to tzqmsg's header summary, tail and filter modes (with the
// trace and source-location output): each must end with one of the viewer's results, and the
// unfiltered reading must end as the reader's own plain reading of the file does (0 at its
// end, 10 at a record of another version, 7 at a damaged one). Input: a mode byte, three
// filter bytes, then a whole file (mode bit 1 clear) or a record count, an end-offset delta and
// records under a sound header (bit 1 set), as the binary log target reads it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/tzqmsg/tzqmsg_lib.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/LdfReader.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/VList.h"
#include "ldf/LdfFuzzInput.h"
#include "support/FuzzSupport.h"

using fuzz_support::check;

namespace {

// What the reader's own reading of every record ends with: 0, 7 or 10; or the open result.
int plain_reading(const char* dir) {
  LdfReader r;
  const s32 rc = r.open(dir, "in");
  if (rc != LDF_OK) return rc;
  for (u64 i = 0; i <= static_cast<u64>(r.header().total_msgs) + 1; ++i) {
    VList* args = nullptr;
    const s32 g = r.get_next(-1, -1, -1, -1, nullptr, nullptr, nullptr, &args, 0);
    delete args;
    if (g == LDF_END) return 0;
    if (g != LDF_OK) return g;
  }
  check(false, "the reader returned more records than its header counts");
  return -1;
}

bool viewer_result(int rc) { return rc == 0 || rc == LDF_EFILE || rc == LDF_EVERSION; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::make_dirs(fuzz_support::scratch().sub("read"));
  setenv("TZ", "UTC", 1);
  Log::init("HXC", "Q-16", "tzqmsg");
  Log* out = new Log();
  Log* err = new Log();
  out->open("ldfread", fopen("/dev/null", "w"), 18, nullptr);
  err->open("ldfread-err", fopen("/dev/null", "w"), 131090, nullptr);
  _unified_log_function__ = out;
  _unified_logerr_function__ = err;
  LdfReader::init(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::Input in(data, size);
  const uint8_t mode = in.byte();
  const uint8_t sel = in.byte();
  const uint8_t sev = in.byte();
  const uint8_t cat = in.byte();
  const std::string file = fuzz_support::ldf_file_of(in, (mode & 1) != 0, sel & 1);
  const std::string dir = fuzz_support::scratch().sub("read");
  fuzz_support::write_file(dir + "/in.ldf", file);

  const int plain = plain_reading(dir.c_str());
  check(plain == 0 || plain == LDF_EFILE || plain == LDF_EVERSION, "an undocumented reading");

  const int info = display_info(dir.c_str(), "in");
  check(info == 0 || info == LDF_EFILE || info == LDF_EVERSION, "an undocumented info result");

  const u32 shown_flags = (sel & 0x02 ? 0x2u : 0) | (sel & 0x04 ? 0x4u : 0);
  const int tail = display_tail(dir.c_str(), "in", sel >> 3, shown_flags);
  check(viewer_result(tail), "an undocumented tail result");

  // Every record, as the plain reading saw them.
  const int all = display_ldf(dir.c_str(), "in", -1, -1, nullptr, -1, -1, shown_flags);
  check(all == plain, "the viewer's reading ended otherwise than the reader's");

  HashTable* names = nullptr;
  if (sel & 0x40) {
    names = new HashTable;
    names->init(32, ht_func);
    names->append("g1");
    names->append("sys1");
  }
  const u32 flags = shown_flags | (sel & 0x80 ? 0x1u : 0) | (names != nullptr ? 0x10u : 0);
  const int filtered = display_ldf(dir.c_str(), "in", sel & 0x20 ? sev % 6 : -1,
                                   sel & 0x10 ? sev % 9 : -1, names, sel & 0x08 ? cat : -1,
                                   sel & 0x01 ? cat % 4 : -1, flags);
  delete names;
  check(viewer_result(filtered), "an undocumented filter result");
  return 0;
}
