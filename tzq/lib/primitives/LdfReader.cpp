#include "lib/primitives/LdfReader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCProcess.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/HashTable.h"
#include "lib/primitives/LdfRegistry.h"
#include "lib/primitives/TextDup.h"
#include "lib/primitives/VList.h"

namespace {

constexpr const char* kDefaultLdfDir = "/var/QLNStzq";
constexpr size_t kReadBuffer = 64 * 1024;

// The readers' registry, apart from the writers' one.
constinit LdfRegistry readers;

// The fields of a record text, each ended by 0xFF; what follows the last 0xFF is not a field.
std::vector<std::string> split_fields(const unsigned char* text, size_t size) {
  std::vector<std::string> out;
  const size_t len = strnlen(reinterpret_cast<const char*>(text), size);
  size_t start = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] != LDF_FIELD_END) continue;
    out.emplace_back(reinterpret_cast<const char*>(text) + start, i - start);
    start = i + 1;
  }
  return out;
}

void copy_field(char* out, const std::string& s) {
  hxcstrlcpy(out, s.c_str(), static_cast<unsigned int>(LDF_MAX_TEXT));
}

// 1 when `arg`, or with `parts` one of its colon-separated parts, is in the set.
int name_matches(HashTable* names, const std::string& arg, bool parts, int count) {
  if (names->inquire(arg.c_str()) != nullptr) return 1;
  if (!parts || count != 0) return 0;
  size_t start = 0;
  while (start <= arg.size()) {
    size_t end = arg.find(':', start);
    if (end == std::string::npos) end = arg.size();
    if (names->inquire(arg.substr(start, end - start).c_str()) != nullptr) return 1;
    start = end + 1;
  }
  return 0;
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
  if (_fp != nullptr) fclose(_fp);
  free_names();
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
  struct stat st;
  if (fstat(fileno(_fp), &st) != 0 || !S_ISREG(st.st_mode)) return fail(LDF_EFILE);
  _starting_filesize = st.st_size;
  const s32 rc = ldf_read_header(_fp, _starting_filesize, &_ldf_header);
  if (rc != LDF_OK) return fail(rc);
  _win_off = 0;
  _win_len = 0;
  _opened = 1;
  _msg_ndx = 0;
  _curr_offset = 0;
  return LDF_OK;
}

s32 LdfReader::rewind() {
  if (!_opened) return LDF_EFILE;
  _msg_ndx = 0;
  _curr_offset = 0;
  return LDF_OK;
}

// ---------------------------------------------------------------------------------------
// Records

bool LdfReader::read_at(off_t offset, void* buf, size_t n) {
  if (offset < 0) return false;
  // Records are read front to back, most of them only by their head: the bytes come from a
  // window of the file read with one call, so that skipping a record costs no call at all.
  if (offset >= _win_off && offset + static_cast<off_t>(n) <= _win_off + static_cast<off_t>(_win_len)) {
    std::memcpy(buf, _win.get() + (offset - _win_off), n);
    return true;
  }
  const int fd = fileno(_fp);
  auto fill = [fd](unsigned char* out, size_t want, off_t at) {
    size_t got = 0;
    while (got < want) {
      const ssize_t r = pread(fd, out + got, want - got, at + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  };
  if (n > kReadBuffer) return fill(static_cast<unsigned char*>(buf), n, offset) == n;
  if (_win == nullptr) _win.reset(new unsigned char[kReadBuffer]);
  _win_len = fill(_win.get(), kReadBuffer, offset);
  _win_off = offset;
  if (_win_len < n) return false;
  std::memcpy(buf, _win.get(), n);
  return true;
}

s32 LdfReader::read_head(off_t offset, ldf_msg_header_t* m,
                         unsigned char raw[LDF_MSG_HEADER_SIZE]) {
  const off_t end = static_cast<off_t>(_ldf_header.offset_end);
  if (offset + static_cast<off_t>(LDF_MSG_HEADER_SIZE) > end) return LDF_EFILE;
  if (!read_at(offset, raw, LDF_MSG_HEADER_SIZE)) return LDF_EFILE;
  ldf_decode_msg_header(raw, m);
  // A text always holds its zero and never more than the writer's buffer.
  if (m->data_size == 0 || m->data_size > LDF_MAX_TEXT) return LDF_EFILE;
  if (offset + static_cast<off_t>(LDF_MSG_HEADER_SIZE + m->data_size) > end) return LDF_EFILE;
  return LDF_OK;
}

s32 LdfReader::get_next(s32 category, s32 number, s8 sev, s8 obj_type, HashTable* names,
                        ldf_msg_header_t* hdr, ldf_dbg_info_t* dbg, VList** args, u32 flags) {
  if (!_opened) return LDF_EFILE;
  const bool any_of = (flags & LDF_MATCH_ANY) != 0;
  const bool filtered =
      sev != -1 || number != -1 || category != -1 || obj_type != -1 || names != nullptr;
  off_t off = _msg_ndx == 0 ? static_cast<off_t>(LDF_HEADER_SIZE) : _curr_offset;

  for (;;) {
    _curr_offset = off;
    if (static_cast<u32>(_msg_ndx) >= _ldf_header.total_msgs) return LDF_END;
    ldf_msg_header_t m;
    unsigned char raw[LDF_MSG_HEADER_SIZE];
    const s32 rc = read_head(off, &m, raw);
    if (rc != LDF_OK) return rc;
    if (m.version != static_cast<s8>(LDF_MSG_VERSION)) return LDF_EVERSION;
    const off_t next = off + static_cast<off_t>(LDF_MSG_HEADER_SIZE + m.data_size);

    int count = 0;
    bool skip = false;
    auto filter = [&](bool given, bool equal) {
      if (!given || skip || (any_of && count > 0)) return;
      if (equal) {
        ++count;
      } else if (!any_of) {
        skip = true;
      }
    };
    filter(sev != -1, m.sev == sev);
    filter(number != -1, static_cast<s32>(m.msgcat_id & 0xFFFF) == number);
    filter(category != -1, static_cast<s32>(m.msgcat_id >> 16) == category);
    filter(obj_type != -1, m.obj_type == obj_type);
    if (skip) {
      ++_msg_ndx;
      off = next;
      continue;
    }

    unsigned char text[LDF_MAX_TEXT];
    if (!read_at(off + static_cast<off_t>(LDF_MSG_HEADER_SIZE), text, m.data_size))
      return LDF_EFILE;
    const std::vector<std::string> fields = split_fields(text, m.data_size);

    if (names != nullptr && (!any_of || count == 0)) {
      const bool parts = (flags & LDF_MATCH_NAME_PARTS) != 0;
      for (size_t i = 2; i < fields.size(); ++i) count += name_matches(names, fields[i], parts, count);
    }
    if (count == 0 && filtered) {
      ++_msg_ndx;
      off = next;
      continue;
    }

    if (hdr != nullptr) *hdr = m;
    if (dbg != nullptr) {
      dbg->line_no = m.line_no;
      dbg->seq = m.seq;
      copy_field(dbg->filename, fields.size() > 0 ? fields[0] : std::string());
      copy_field(dbg->function, fields.size() > 1 ? fields[1] : std::string());
    }
    if (args != nullptr) {
      VList* list = new VList;
      for (size_t i = 2; i < fields.size(); ++i)
        list->append(text_dup(fields[i].c_str(), fields[i].size()), static_cast<s8>(0));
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
  off_t off = _msg_ndx == 0 ? static_cast<off_t>(LDF_HEADER_SIZE) : _curr_offset;
  while (_msg_ndx < index) {
    _curr_offset = off;
    if (static_cast<u32>(_msg_ndx) >= _ldf_header.total_msgs) return LDF_END;
    ldf_msg_header_t m;
    unsigned char raw[LDF_MSG_HEADER_SIZE];
    if (read_head(off, &m, raw) != LDF_OK) return LDF_EFILE;
    off += static_cast<off_t>(LDF_MSG_HEADER_SIZE + m.data_size);
    ++_msg_ndx;
  }
  _curr_offset = off;
  return LDF_OK;
}

s32 LdfReader::tail(s32 count) {
  if (!_opened || count <= 0) return LDF_EFILE;
  const s64 index = static_cast<s64>(_ldf_header.total_msgs) - count;
  return jumpto(index < 0 ? 0 : static_cast<s32>(index > INT_MAX ? INT_MAX : index));
}
