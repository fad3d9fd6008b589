#include "lib/primitives/LdfReader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCFileMap.h"
#include "lib/platform/HXCProcess.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/LdfRegistry.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

constexpr const char* kDefaultLdfDir = "/var/QLNStzq";
// The part of a file mapped at a time: a walk over a large log maps a window every few hundred
// thousand records, and the reader's resident size does not follow the file's.
constexpr size_t kWindow = 8u << 20;
// Reads of the header until two in a row agree; the writer rewrites it after every record,
// so a read may meet one half-written.
constexpr int kHeaderTries = 1000;

// The readers' registry, apart from the writers' one.
HXC_CONSTINIT_MUTEX LdfRegistry readers;

// The fields of a record text, each ended by 0xFF, cut in place: each end becomes a zero and
// `out` gets the starts. What follows the last 0xFF is not a field.
void split_fields(unsigned char* text, size_t size, std::vector<const char*>& out) {
  out.clear();
  const size_t len = strnlen(reinterpret_cast<const char*>(text), size);
  size_t start = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] != LDF_FIELD_END) continue;
    text[i] = '\0';
    out.push_back(reinterpret_cast<const char*>(text) + start);
    start = i + 1;
  }
}

void copy_field(char* out, const char* s) {
  hxcstrlcpy(out, s, static_cast<unsigned int>(LDF_MAX_TEXT));
}

// 1 when `arg`, or with `parts` one of its colon-separated parts, is in the set.
int name_matches(HashTable* names, const char* text, bool parts, int count) {
  if (names->inquire(text) != nullptr) return 1;
  if (!parts || count != 0) return 0;
  const std::string arg(text);
  size_t start = 0;
  while (start <= arg.size()) {
    size_t end = arg.find(':', start);
    if (end == std::string::npos) end = arg.size();
    if (names->inquire(arg.substr(start, end - start).c_str()) != nullptr) return 1;
    start = end + 1;
  }
  return 0;
}

bool pread_all(int fd, void* buf, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    const long long r = HXCPread(fd, static_cast<char*>(buf) + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

u32 be32(const unsigned char* p) {
  return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 | static_cast<u32>(p[2]) << 8 |
         static_cast<u32>(p[3]);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Registry

s32 LdfReader::init(const char*) {
  readers.create();
  return LDF_OK;
}

void LdfReader::destroy() { readers.free(); }

LdfReader* LdfReader_obj(const char* name) { return static_cast<LdfReader*>(readers.find(name)); }

void LdfReader::unregister() {
  if (!_registered) return;
  _registered = false;
  readers.remove(_namep, this);
}

// ---------------------------------------------------------------------------------------
// Life cycle

LdfReader::LdfReader() = default;

LdfReader::~LdfReader() {
  unregister();
  unmap();
  if (_fp != nullptr) fclose(_fp);
  free_names();
}

void LdfReader::unmap() {
  if (_map != nullptr) HXCUnmapFile(_map, _map_len);
  _map = nullptr;
  _map_off = 0;
  _map_len = 0;
}

void LdfReader::free_names() {
  delete[] _namep;
  delete[] _dirp;
  delete[] _pathp;
  _namep = _dirp = _pathp = nullptr;
}

s32 LdfReader::open(const char* dir, const char* name) {
  if (_registered && name != nullptr) return LDF_EXISTS;
  const s32 added = readers.add(name, this);
  if (added != LDF_OK) return added;
  _registered = true;
  _namep = text_dup(name);

  auto fail = [this](s32 rc) {
    unregister();
    unmap();
    if (_fp != nullptr) fclose(_fp);
    _fp = nullptr;
    free_names();
    std::memset(&_ldf_header, 0, sizeof _ldf_header);
    return rc;
  };

  std::string path;
  if (dir != nullptr) {
    if (!HXCCheckDir(dir)) return fail(LDF_EFILE);
    _dirp = text_dup(dir);
    path.append(dir).append("/");
  } else {
    char base[PATH_MAX];
    if (HXCGetenv("TZQ_LDF", base, sizeof base) != 0) hxcstrlcpy(base, kDefaultLdfDir, sizeof base);
    if (!HXCCheckDir(base)) return fail(LDF_NODIR);
    path.append(base).append("/ldf/");
    _dirp = text_dup(path.c_str());
    if (!HXCCheckDir(_dirp)) return fail(LDF_EFILE);
  }
  path.append(name).append(".ldf");
  _pathp = text_dup(path.c_str());

  _starting_filesize = HXCGetFileSize(_pathp);
  if (_starting_filesize < static_cast<off_t>(LDF_HEADER_SIZE)) return fail(LDF_EFILE);
  _fp = fopen(_pathp, "rbe");
  if (_fp == nullptr) return fail(LDF_EFILE);
  const s32 rc = read_header();
  if (rc != LDF_OK) return fail(rc);
  HXCCutGuardInstall();
  _opened = 1;
  _msg_ndx = 0;
  _curr_offset = 0;
  return LDF_OK;
}

s32 LdfReader::read_header() {
  const int fd = fileno(_fp);
  unsigned char first[LDF_HEADER_SIZE], again[LDF_HEADER_SIZE];
  for (int i = 0; i < kHeaderTries; ++i) {
    // The size after the header: the writer writes a record before the header that counts
    // it, so a header read before the size never ends past the file. (The other way round a
    // record written in between looks like a file shorter than its header says.)
    struct stat st;
    if (!pread_all(fd, first, sizeof first, 0) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        !pread_all(fd, again, sizeof again, 0)) {
      std::memset(&_ldf_header, 0, sizeof _ldf_header);
      return LDF_EFILE;
    }
    if (std::memcmp(first, again, sizeof first) != 0) continue;
    _starting_filesize = st.st_size;
    const s32 rc = ldf_decode_header(first, &_ldf_header);
    if (rc != LDF_OK) return rc;
    if (_ldf_header.offset_end < LDF_HEADER_SIZE ||
        static_cast<off_t>(_ldf_header.offset_end) > _starting_filesize) {
      return LDF_EFILE;
    }
    return LDF_OK;
  }
  // A header that never reads the same twice is not one moment of the log.
  std::memset(&_ldf_header, 0, sizeof _ldf_header);
  return LDF_EFILE;
}

s32 LdfReader::rewind() {
  if (!_opened) return LDF_EFILE;
  _msg_ndx = 0;
  _curr_offset = 0;
  return LDF_OK;
}

// ---------------------------------------------------------------------------------------
// Records

// A walk over the record heads: up to record `stop`, or with `filter` up to the first record
// that the head's filters let through (`count` of them matched); that record's head and text
// are copied out.
struct LdfReader::Walk {
  s32 stop = 0;
  bool filter = false;
  s32 category = -1, number = -1;
  s8 sev = -1, obj_type = -1;
  bool any_of = false;
  bool names = false;  // the object names decide after the head's filters
  ldf_msg_header_t m = {};
  int count = 0;
  unsigned char text[LDF_MAX_TEXT];
};

namespace {

enum Step { kStopped, kOutside, kEnd, kBad, kVersion, kCut };

// The steps that the mapping `map` (bytes [map_off, map_end) of the file) holds, from record
// `*ndx` at `*off` on. Plain data only: a cut file leaves it by a jump.
Step steps_in(const unsigned char* map, u64 map_off, u64 map_end, u64 end, u32 total,
              LdfReader::Walk* w, u64* off, s32* ndx) {
  u64 at = *off;
  s32 i = *ndx;
  Step result;
  for (;;) {
    if (!w->filter && i >= w->stop) {
      result = kStopped;
      break;
    }
    if (static_cast<u32>(i) >= total) {
      result = kEnd;
      break;
    }
    if (at + LDF_MSG_HEADER_SIZE > end) {
      result = kBad;
      break;
    }
    // Outside the window: past it, or before it after the position went back.
    if (at < map_off || at + LDF_MSG_HEADER_SIZE > map_end) {
      result = kOutside;
      break;
    }
    const unsigned char* h = map + (at - map_off);
    const u32 size = be32(h);
    // A text always holds its zero and never more than the writer's buffer.
    if (size == 0 || size > LDF_MAX_TEXT || at + LDF_MSG_HEADER_SIZE + size > end) {
      result = kBad;
      break;
    }
    const u64 next = at + LDF_MSG_HEADER_SIZE + size;
    if (!w->filter) {
      at = next;
      ++i;
      continue;
    }
    if (static_cast<s8>(h[4]) != static_cast<s8>(LDF_MSG_VERSION)) {
      result = kVersion;
      break;
    }
    const s8 sev = static_cast<s8>(h[5]);
    const u32 catid = be32(h + 10);
    const s8 obj = static_cast<s8>(h[14]);
    int count = 0;
    bool skip = false;
    auto filter = [&](bool given, bool equal) {
      if (!given || skip || (w->any_of && count > 0)) return;
      if (equal) {
        ++count;
      } else if (!w->any_of) {
        skip = true;
      }
    };
    filter(w->sev != -1, sev == w->sev);
    filter(w->number != -1, static_cast<s32>(catid & 0xFFFF) == w->number);
    filter(w->category != -1, static_cast<s32>(catid >> 16) == w->category);
    filter(w->obj_type != -1, obj == w->obj_type);
    const bool filtered = w->sev != -1 || w->number != -1 || w->category != -1 ||
                          w->obj_type != -1 || w->names;
    // Without names to look at, the head decides alone.
    if (skip || (!w->names && count == 0 && filtered)) {
      at = next;
      ++i;
      continue;
    }
    if (next > map_end) {
      result = kOutside;
      break;
    }
    ldf_decode_msg_header(h, &w->m);
    std::memcpy(w->text, h + LDF_MSG_HEADER_SIZE, size);
    w->count = count;
    result = kStopped;
    break;
  }
  *off = at;
  *ndx = i;
  return result;
}

// steps_in under the cut guard: kCut, with the position as it was, when the file was cut
// under the mapping.
Step guarded_steps(const unsigned char* map, u64 map_off, u64 map_end, u64 end, u32 total,
                   LdfReader::Walk* w, u64* off, s32* ndx) {
  const u64 off0 = *off;
  const s32 ndx0 = *ndx;
  HXCCutJump jump;
  if (HXC_CUT_GUARD_SET(jump) != 0) {
    *off = off0;
    *ndx = ndx0;
    return kCut;
  }
  HXCCutGuardArm(&jump);
  const Step s = steps_in(map, map_off, map_end, end, total, w, off, ndx);
  HXCCutGuardLeave();
  return s;
}

}  // namespace

namespace {

// Stepping over the heads of a large log on several threads. The log is cut into chunks; the
// thread of a chunk finds a plausible head in it, walks from there to the chunk's end and keeps
// the first offsets it met. The walk that comes exactly from the first record joins a chunk's
// path where it reaches one of those offsets: from the same offset on, the two paths are one,
// so the chunk's count of steps is exact from there. Where the paths do not meet (or a chunk
// could not be walked), the exact walk goes on by itself.
constexpr u64 kChunk = 16u << 20;
constexpr size_t kKept = 1024;
// Below this many bytes to step over, one walk is as quick.
constexpr u64 kParallelFrom = 64u << 20;
constexpr unsigned kMaxThreads = 8;

struct ChunkPath {
  std::vector<u64> firsts;  // the first offsets of the path, in order (reserved: no allocation)
  u64 steps = 0;            // records from firsts[0] to `last`
  u64 last = 0;             // the path's first offset at or past the chunk's end
  bool ok = false;
};

bool plausible_head(const unsigned char* map, u64 base, u64 map_end, u64 end, u64 at) {
  if (at + LDF_MSG_HEADER_SIZE > map_end) return false;
  const unsigned char* h = map + (at - base);
  const u32 size = be32(h);
  if (size == 0 || size > LDF_MAX_TEXT || at + LDF_MSG_HEADER_SIZE + size > end ||
      at + LDF_MSG_HEADER_SIZE + size > map_end) {
    return false;
  }
  return h[4] == LDF_MSG_VERSION && h[LDF_MSG_HEADER_SIZE + size - 1] == 0;
}

// The path of the chunk [begin, chunk_end) in the mapping of [base, map_end). Plain data
// only: a cut file leaves it by a jump.
void walk_chunk(const unsigned char* map, u64 base, u64 map_end, u64 begin, u64 chunk_end,
                u64 end, ChunkPath* p) {
  u64 at = begin;
  for (;;) {
    while (at < chunk_end && !plausible_head(map, base, map_end, end, at)) ++at;
    if (at >= chunk_end) return;
    p->firsts.clear();
    p->steps = 0;
    bool broken = false;
    while (at < chunk_end) {
      if (p->firsts.size() < kKept) p->firsts.push_back(at);
      const u32 size = at + LDF_MSG_HEADER_SIZE <= map_end ? be32(map + (at - base)) : 0;
      if (size == 0 || size > LDF_MAX_TEXT || at + LDF_MSG_HEADER_SIZE + size > end) {
        broken = true;
        break;
      }
      at += LDF_MSG_HEADER_SIZE + size;
      ++p->steps;
    }
    if (!broken) {
      p->last = at;
      p->ok = true;
      return;
    }
    // Not a path of records: look for another start after the offset that broke it.
    ++at;
  }
}

void guarded_chunk(const unsigned char* map, u64 base, u64 map_end, u64 begin, u64 chunk_end,
                   u64 end, ChunkPath* p) {
  HXCCutJump jump;
  if (HXC_CUT_GUARD_SET(jump) != 0) {
    p->ok = false;
    return;
  }
  HXCCutGuardArm(&jump);
  walk_chunk(map, base, map_end, begin, chunk_end, end, p);
  HXCCutGuardLeave();
}

// The chunks taken in turn from `next`, read through `map` (the file from offset 0 to `end`).
// Each thread maps its chunk's pages and drops them after it: the mapping's page tables are
// built and torn down in parallel, not by one thread at the end.
void walk_chunks(const unsigned char* map, u64 from, u64 end, std::atomic<size_t>* next,
                 std::vector<ChunkPath>* paths) {
  const u64 page = HXCMapGranularity();
  for (;;) {
    const size_t i = next->fetch_add(1);
    if (i >= paths->size()) return;
    const u64 begin = i == 0 ? from : from - from % page + i * kChunk;
    const u64 chunk_end = std::min(from - from % page + (i + 1) * kChunk, end);
    const u64 base = begin - begin % page;
    // A record that starts in the chunk lies whole in what is read.
    const u64 map_end = std::min(chunk_end + LDF_MSG_HEADER_SIZE + LDF_MAX_TEXT, end);
    const unsigned char* first = map + base;
    HXCMapWillNeed(first, map_end - base);
    guarded_chunk(map, 0, map_end, begin, chunk_end, end, &(*paths)[i]);
    const u64 drop_end = chunk_end - chunk_end % page;
    if (drop_end > base) HXCMapDrop(first, drop_end - base);
  }
}

}  // namespace

void LdfReader::skip_ahead(s32 index) {
  const u64 end = _ldf_header.offset_end;
  u64 off = _msg_ndx == 0 ? LDF_HEADER_SIZE : static_cast<u64>(_curr_offset);
  u64 count = static_cast<u64>(_msg_ndx);
  if (end <= off || end - off < kParallelFrom) return;
  const u64 page = HXCMapGranularity();
  size_t mapped = static_cast<size_t>(end);
  const unsigned char* map = HXCMapFile(fileno(_fp), 0, &mapped, false);
  if (map == nullptr) return;
  if (mapped < end) {  // cut since the header was read: the exact walk finds where
    HXCUnmapFile(map, mapped);
    return;
  }
  std::vector<ChunkPath> paths((end - (off - off % page) + kChunk - 1) / kChunk);
  for (ChunkPath& p : paths) p.firsts.reserve(kKept);
  std::atomic<size_t> next{0};
  const unsigned threads =
      std::max(1u, std::min({kMaxThreads, std::thread::hardware_concurrency(),
                             static_cast<unsigned>(paths.size())}));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(walk_chunks, map, off, end, &next, &paths);
  walk_chunks(map, off, end, &next, &paths);
  for (std::thread& t : pool) t.join();
  HXCUnmapFile(map, end);

  // The exact walk, joined to each chunk's path in turn; it stops where it would pass `index`.
  auto set = [this](u64 o, u64 c) {
    _curr_offset = static_cast<off_t>(o);
    _msg_ndx = static_cast<s32>(c);
  };
  for (const ChunkPath& p : paths) {
    if (!p.ok) break;
    size_t j = 0;
    bool met = false;
    while (j < p.firsts.size()) {
      if (off == p.firsts[j]) {
        met = true;
        break;
      }
      if (off > p.firsts[j]) {
        ++j;
        continue;
      }
      // One exact step, checked as the walk checks it; read directly, since the window of
      // the reader would map a great deal for one head.
      unsigned char raw[4];
      if (count + 1 > static_cast<u64>(index) || off + LDF_MSG_HEADER_SIZE > end ||
          !pread_all(fileno(_fp), raw, sizeof raw, static_cast<off_t>(off))) {
        break;
      }
      const u32 size = be32(raw);
      if (size == 0 || size > LDF_MAX_TEXT || off + LDF_MSG_HEADER_SIZE + size > end) break;
      off += LDF_MSG_HEADER_SIZE + size;
      ++count;
    }
    if (!met || count + (p.steps - j) > static_cast<u64>(index)) break;
    count += p.steps - j;
    off = p.last;
  }
  set(off, count);
}

bool LdfReader::map_window(off_t offset, size_t n) {
  const off_t end = static_cast<off_t>(_ldf_header.offset_end);
  if (offset < 0 || offset + static_cast<off_t>(n) > end) return false;
  if (_map != nullptr && offset >= _map_off &&
      offset + static_cast<off_t>(n) <= _map_off + static_cast<off_t>(_map_len)) {
    return true;
  }
  unmap();
  const off_t page = static_cast<off_t>(HXCMapGranularity());
  const off_t base = offset - offset % page;
  // Never past the header's end: the file is at least that long since the header was read.
  const size_t len = static_cast<size_t>(std::min<off_t>(end - base, static_cast<off_t>(kWindow)));
  // Every page of a window is read (the heads lie a few dozen bytes apart): mapped at once
  // rather than one fault at a time.
  size_t mapped = len;
  const unsigned char* p = HXCMapFile(fileno(_fp), static_cast<u64>(base), &mapped, true);
  if (p == nullptr) return false;
  _map = p;
  _map_off = base;
  _map_len = mapped;
  // A view that ends at a file cut short since the header was read.
  if (offset + static_cast<off_t>(n) > base + static_cast<off_t>(mapped)) return false;
  return true;
}

s32 LdfReader::walk(Walk& w) {
  u64 off = _msg_ndx == 0 ? LDF_HEADER_SIZE : static_cast<u64>(_curr_offset);
  s32 ndx = _msg_ndx;
  const u64 end = _ldf_header.offset_end;
  for (;;) {
    // Without a mapping the window is empty: the end and the bounds are still seen first.
    const Step s = guarded_steps(_map, static_cast<u64>(_map_off),
                                 static_cast<u64>(_map_off) + _map_len, end,
                                 _ldf_header.total_msgs, &w, &off, &ndx);
    _curr_offset = static_cast<off_t>(off);
    _msg_ndx = ndx;
    switch (s) {
      case kStopped:
        return LDF_OK;
      case kEnd:
        return LDF_END;
      case kVersion:
        return LDF_EVERSION;
      case kBad:
      case kCut:
        return LDF_EFILE;
      case kOutside: {
        // The head, or the whole record found, in a window of its own.
        size_t need = LDF_MSG_HEADER_SIZE;
        if (_map != nullptr && off + LDF_MSG_HEADER_SIZE <= static_cast<u64>(_map_off) + _map_len &&
            off >= static_cast<u64>(_map_off)) {
          need += be32(_map + (off - static_cast<u64>(_map_off)));
        }
        if (need > LDF_MSG_HEADER_SIZE + LDF_MAX_TEXT) need = LDF_MSG_HEADER_SIZE;
        if (!map_window(static_cast<off_t>(off), need) &&
            !map_window(static_cast<off_t>(off), LDF_MSG_HEADER_SIZE)) {
          return LDF_EFILE;
        }
        // A window that stops short of a record the header's end still holds: the file was
        // cut there (a view ends at the file's end where the system cannot map past it).
        if (off + need <= end && off + need > static_cast<u64>(_map_off) + _map_len) return LDF_EFILE;
        break;
      }
    }
  }
}

s32 LdfReader::get_next(s32 category, s32 number, s8 sev, s8 obj_type, HashTable* names,
                        ldf_msg_header_t* hdr, ldf_dbg_info_t* dbg, VList** args, u32 flags) {
  if (!_opened) return LDF_EFILE;
  const bool any_of = (flags & LDF_MATCH_ANY) != 0;
  const bool filtered =
      sev != -1 || number != -1 || category != -1 || obj_type != -1 || names != nullptr;
  Walk w;
  w.filter = true;
  w.category = category;
  w.number = number;
  w.sev = sev;
  w.obj_type = obj_type;
  w.any_of = any_of;
  w.names = names != nullptr;

  for (;;) {
    const s32 rc = walk(w);
    if (rc != LDF_OK) return rc;
    const ldf_msg_header_t& m = w.m;
    const off_t next = _curr_offset + static_cast<off_t>(LDF_MSG_HEADER_SIZE + m.data_size);
    // A zero inside the text is no writer's: a file cut since it was opened reads as zeros
    // through the mapping after its new end, in the page that holds it. (Past that page the
    // mapping faults, which the walk sees.) Only then is the size asked again.
    if (m.data_size == 1 || std::memchr(w.text, 0, m.data_size - 1) != nullptr) {
      struct stat st;
      if (fstat(fileno(_fp), &st) != 0 || st.st_size < next) return LDF_EFILE;
    }
    std::vector<const char*>& fields = _fields;
    split_fields(w.text, m.data_size, fields);
    int count = w.count;
    if (names != nullptr && (!any_of || count == 0)) {
      const bool parts = (flags & LDF_MATCH_NAME_PARTS) != 0;
      for (size_t i = 2; i < fields.size(); ++i) count += name_matches(names, fields[i], parts, count);
    }
    if (count == 0 && filtered) {
      ++_msg_ndx;
      _curr_offset = next;
      continue;
    }

    if (hdr != nullptr) *hdr = m;
    if (dbg != nullptr) {
      dbg->line_no = m.line_no;
      dbg->seq = m.seq;
      copy_field(dbg->filename, fields.size() > 0 ? fields[0] : "");
      copy_field(dbg->function, fields.size() > 1 ? fields[1] : "");
    }
    if (args != nullptr) {
      VList* list = new VList;
      for (size_t i = 2; i < fields.size(); ++i)
        list->append(text_dup(fields[i]), static_cast<s8>(0));
      *args = list;
    }
    ++_msg_ndx;
    _curr_offset = next;
    return LDF_OK;
  }
}

s32 LdfReader::jumpto(s32 index) {
  if (index <= 0) return rewind();
  if (!_opened || static_cast<u32>(index) >= _ldf_header.total_msgs) return LDF_EFILE;
  if (index < _msg_ndx) rewind();
  skip_ahead(index);
  Walk w;
  w.stop = index;
  const s32 rc = walk(w);
  if (rc != LDF_OK) return rc == LDF_END ? rc : LDF_EFILE;
  // The heads stepped over must still be in the file: one cut since it was opened reads as
  // zeros through the mapping in the page of its new end.
  struct stat st;
  if (fstat(fileno(_fp), &st) != 0 || st.st_size < _curr_offset) return LDF_EFILE;
  return LDF_OK;
}

s32 LdfReader::tail(s32 count) {
  if (!_opened || count <= 0) return LDF_EFILE;
  const s64 index = static_cast<s64>(_ldf_header.total_msgs) - count;
  return jumpto(index < 0 ? 0 : static_cast<s32>(index > INT_MAX ? INT_MAX : index));
}
