#include "lib/primitives/LdfWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCLogHook.h"
#include "lib/platform/HXCProcess.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LdfRegistry.h"
#include "lib/primitives/ObjTag.h"
#include "lib/primitives/TextDup.h"

namespace {

constexpr const char* kDefaultLdfDir = "/var/QLNStzq";
// Binary logs are readable by operators, as the text logs are.
constexpr mode_t kLdfFileMode = 0644;

// Constant-initialised: usable from any static constructor or destructor.
HXC_CONSTINIT_MUTEX LdfRegistry writers;

char* join(const char* a, const char* b, const char* c = "") {
  std::string s;
  s.append(a).append(b).append(c);
  return text_dup(s.c_str());
}

// An unbuffered stream on `path`: every write reaches the file at once, so that a failure
// shows in the call that made it and nothing waits in a buffer for a later flush.
FILE* open_stream(const char* path, bool create) {
  const int oflags = O_RDWR | HXC_O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
  const int fd = ::open(path, oflags, kLdfFileMode);
  if (fd < 0) return nullptr;
  FILE* fp = fdopen(fd, create ? "w+b" : "r+b");
  if (fp == nullptr) {
    const int err = errno;
    close(fd);
    errno = err;
    return nullptr;
  }
  setvbuf(fp, nullptr, _IONBF, 0);
  return fp;
}

bool put_at(FILE* fp, off_t offset, const void* data, size_t n) {
  if (fseeko(fp, offset, SEEK_SET) != 0 || fwrite(data, 1, n, fp) != n || fflush(fp) != 0) {
    const int err = errno;
    clearerr(fp);
    errno = err;
    return false;
  }
  return true;
}

u32 now32() { return static_cast<u32>(time(nullptr)); }

// The record text: each field and a 0xFF, then a zero; an empty or absent file or function
// and an empty argument are one blank. Its size with the zero, or 0 when it would not fit.
size_t build_text(unsigned char* out, const char* file, const char* function,
                  const char* const* args, int nargs) {
  size_t n = 0;
  auto field = [&](const char* s) {
    if (n == SIZE_MAX) return;
    if (s == nullptr || *s == '\0') s = " ";
    const size_t len = std::strlen(s);
    // The field, its end byte and the final zero must still fit.
    if (len + 2 > LDF_MAX_TEXT - n) {
      n = SIZE_MAX;
      return;
    }
    std::memcpy(out + n, s, len);
    n += len;
    out[n++] = LDF_FIELD_END;
  };
  field(file);
  field(function);
  for (int i = 0; i < nargs && args[i] != nullptr; ++i) field(args[i]);
  if (n == SIZE_MAX) return 0;
  out[n++] = '\0';
  return n;
}

void count_record(ldf_header_t& h, u32 sev, u32 obj_tag) {
  switch (sev) {
    case SEV_CRIT: ++h.total_critical; break;
    case SEV_ERR: ++h.total_error; break;
    case SEV_WARN: ++h.total_warning; break;
    case SEV_NOTE: ++h.total_notice; break;
    case SEV_INFO: ++h.total_info; break;
    default: break;
  }
  // The tag of a forwarded record comes from its sender: one outside 0 to 6 is recorded as
  // it came and counted in no tag total, rather than stopping the process.
  switch (obj_tag) {
    case OBJTAG_RES: ++h.total_res_msg; break;
    case OBJTAG_AGT: ++h.total_agt_msg; break;
    case OBJTAG_GRP: ++h.total_grp_msg; break;
    case OBJTAG_SYS: ++h.total_sys_msg; break;
    case OBJTAG_CLU: ++h.total_clu_msg; break;
    case OBJTAG_KMB: ++h.total_kmb_msg; break;
    case OBJTAG_HXC: ++h.total_hxc_msg; break;
    default: break;
  }
  ++h.total_msgs;
}

// The hook table's side.
s32 hook_init() { return LdfWriter::init(nullptr); }
void hook_destroy() { LdfWriter::destroy(); }
LogBinaryWriter* hook_open(const char* name, u32 flags) {
  LdfWriter* w = new LdfWriter;
  if (w->open(name, flags) != LDF_OK) {
    delete w;
    return nullptr;
  }
  return w;
}
const LogBinaryLogHook kLogHook{&hook_init, &hook_destroy, &hook_open};

}  // namespace

// ---------------------------------------------------------------------------------------
// Registry

s32 LdfWriter::init(const char*) {
  writers.create();
  return LDF_OK;
}

void LdfWriter::destroy() { writers.free(); }

const LogBinaryLogHook* LdfWriter::log_hook() { return &kLogHook; }

LdfWriter* Ldf_obj(const char* name) { return static_cast<LdfWriter*>(writers.find(name)); }

void LdfWriter::unregister() {
  if (!_registered) return;
  _registered = false;
  writers.remove(_namep, this);
}

// ---------------------------------------------------------------------------------------
// Life cycle

LdfWriter::LdfWriter() = default;

LdfWriter::~LdfWriter() {
  unregister();
  close_file();
  free_names();
}

void LdfWriter::free_names() {
  delete[] _namep;
  delete[] _dirp;
  delete[] _pathAp;
  delete[] _pathBp;
  delete[] _pathCp;
  _namep = _dirp = _pathAp = _pathBp = _pathCp = nullptr;
}

void LdfWriter::close_file() {
  if (_fp != nullptr) {
    fflush(_fp);
    fclose(_fp);
    _fp = nullptr;
  }
  _opened = 0;
}

s32 LdfWriter::open(const char* name, u32 flags) {
  _initialized = 0;
  if (_registered && name != nullptr) return LDF_EXISTS;
  const s32 rc = writers.add(name, this);
  if (rc != LDF_OK) return rc;
  _registered = true;
  _flags = flags;
  _namep = text_dup(name);

  char base[PATH_MAX];
  if (HXCGetenv("TZQ_LDF", base, sizeof base) != 0) hxcstrlcpy(base, kDefaultLdfDir, sizeof base);
  if (!HXCCheckDir(base)) {
    unregister();
    free_names();
    return LDF_NODIR;
  }
  _dirp = join(base, "/ldf/");
  if (!HXCCheckDir(_dirp) && HXCMakeDir(_dirp) != 0) {
    unregister();
    free_names();
    return LDF_EFILE;
  }
  _pathAp = join(_dirp, _namep, "_A.ldf");
  _pathBp = join(_dirp, _namep, "_B.ldf");
  _pathCp = join(_dirp, _namep, "_C.ldf");
  _initialized = 1;

  if (prepare() != LDF_OK && recover() != LDF_OK) return LDF_EFILE;
  _maxlen = kDefaultMaxLen;
  return LDF_OK;
}

void LdfWriter::set_maxlen(s32 bytes) {
  if (_opened) _maxlen = bytes > kMinMaxLen - 1 ? bytes : kMinMaxLen;
}

// ---------------------------------------------------------------------------------------
// Files

void LdfWriter::report(const std::string& text) {
  if (_failing) return;
  _failing = true;
  Log::admin_msg(SEV_ERR, "LdfWriter", __FILE__, __LINE__, LOG_OWN_CATEGORY, 0,
                 Log::mk_log_msg_msgstruct(LOG_OWN_CATEGORY, 0, "%s", text.c_str()));
}

bool LdfWriter::put_header(const ldf_header_t& h) {
  unsigned char buf[LDF_HEADER_SIZE];
  ldf_encode_header(h, buf);
  return put_at(_fp, 0, buf, sizeof buf);
}

s32 LdfWriter::prepare() {
  _starting_filesize = HXCGetFileSize(_pathAp);
  if (_starting_filesize > static_cast<off_t>(LDF_HEADER_SIZE - 1)) {
    _count = _starting_filesize > INT_MAX ? INT_MAX : static_cast<s32>(_starting_filesize);
    _fp = open_stream(_pathAp, false);
    if (_fp == nullptr) {
      report(std::string("Could not open ") + _pathAp + " with mode r+b");
      return LDF_EFILE;
    }
    _opened = 1;
    if (ldf_read_header(_fp, _starting_filesize, &_ldf_header) != LDF_OK) {
      close_file();
      return LDF_EFILE;
    }
    return LDF_OK;
  }

  return create(_pathAp, true);
}

s32 LdfWriter::create(const char* path, bool reported) {
  _fp = open_stream(path, true);
  if (_fp == nullptr) {
    if (reported) report(std::string("Could not open ") + path + " with mode w+b");
    return LDF_EFILE;
  }
  _opened = 1;
  ldf_header_t h = {};
  h.datetime_create = now32();
  h.offset_end = LDF_HEADER_SIZE;
  h.signature = LDF_SIGNATURE;
  h.ver_major = LDF_VER_MAJOR;
  h.ver_minor = LDF_VER_MINOR;
  h.flags = _flags;
  if (char* system = HXCUtils::get_system()) {
    hxcstrlcpy(h.system, system, sizeof h.system);
    delete[] system;
  }
  h.platform = LDF_THIS_PLATFORM;
  _count = static_cast<s32>(LDF_HEADER_SIZE);
  if (!put_header(h)) {
    const int err = errno;
    if (reported) {
      report(std::string("Could not write the header of ") + path + ": " + std::strerror(err));
    }
    close_file();
    return LDF_EFILE;
  }
  _ldf_header = h;
  return LDF_OK;
}

s32 LdfWriter::recover() {
  close_file();
  const std::string err_path = std::string(_pathAp) + ".err";
  int err = 0;
  if (HXCCheckFile(err_path.c_str())) HXCDeleteFile(err_path.c_str(), &err);
  HXCMoveFile(_pathAp, err_path.c_str(), &err);
  return prepare();
}

s32 LdfWriter::_next() {
  close_file();
  if (!_create_failed) {
    int err = 0;
    HXCDeleteFile(_pathCp, &err);
    HXCMoveFile(_pathBp, _pathCp, &err);
#ifndef _WIN32
    // The current file stays in place until a whole new one (its header written) replaces
    // it: a viewer that opens it meanwhile finds the one log or the other, never no file or a
    // header half written.
    if (link(_pathAp, _pathBp) == 0) {
      const std::string fresh = std::string(_pathAp) + ".new";
      unlink(fresh.c_str());
      if (create(fresh.c_str(), false) == LDF_OK) {
        if (rename(fresh.c_str(), _pathAp) == 0) {
          _starting_filesize = -1;
          _create_failed = false;
          return LDF_OK;
        }
        close_file();
      }
      unlink(fresh.c_str());
      // The old file is the "_B" one already; the new one is made in its place below.
      unlink(_pathAp);
    } else {
      HXCMoveFile(_pathAp, _pathBp, &err);
    }
#else
    HXCMoveFile(_pathAp, _pathBp, &err);
#endif
  }
  const s32 rc = prepare();
  _create_failed = rc != LDF_OK;
  return rc;
}

// ---------------------------------------------------------------------------------------
// Records

s32 LdfWriter::write(u32 logical_sev, time_t t, u32 obj_tag, u32 catalog_id, u32 line,
                     u32 sequence, const char* function, const char* file,
                     const char* const* args, int nargs) {
  const char* a[kMaxArgs] = {};
  for (int i = 0; i < nargs && i < kMaxArgs; ++i) a[i] = args[i];
  return write(logical_sev, t, obj_tag, catalog_id, file, line, sequence, function, a[0], a[1],
               a[2], a[3], a[4], a[5]);
}

s32 LdfWriter::write(u32 sev, time_t t, u32 obj_tag, u32 catalog_id, const char* file, u32 line,
                     u32 sequence, const char* function, const char* arg1, const char* arg2,
                     const char* arg3, const char* arg4, const char* arg5, const char* arg6) {
  if (!_initialized || _active || (!_opened && !_create_failed)) return LDF_EFILE;
  _active = 1;
  s32 rc = LDF_EFILE;
  do {
    if (_create_failed || _count >= _maxlen) {
      if (_next() != LDF_OK) break;  // the record is dropped; the next one tries again
      _count = static_cast<s32>(LDF_HEADER_SIZE);
    }

    unsigned char buf[LDF_MSG_HEADER_SIZE + LDF_MAX_TEXT];
    const char* const args[kMaxArgs] = {arg1, arg2, arg3, arg4, arg5, arg6};
    size_t text = build_text(buf + LDF_MSG_HEADER_SIZE, file, function, args, kMaxArgs);
    if (text == 0) {
      buf[LDF_MSG_HEADER_SIZE] = '\0';
      text = 1;
    }
    ldf_msg_header_t m{};
    m.data_size = static_cast<u32>(text);
    m.version = static_cast<s8>(LDF_MSG_VERSION);
    m.sev = static_cast<s8>(sev);
    m.timestamp = static_cast<s32>(t);
    m.msgcat_id = catalog_id;
    m.obj_type = static_cast<s8>(obj_tag);
    m.line_no = line;
    m.seq = sequence;
    ldf_encode_msg_header(m, buf);
    const size_t n = LDF_MSG_HEADER_SIZE + text;

    // The record first, flushed; the header that counts it only after that.
    if (!put_at(_fp, static_cast<off_t>(_ldf_header.offset_end), buf, n)) {
      const int err = errno;
      report(std::string("Could not write a record to ") + _pathAp + ": " + std::strerror(err));
      break;
    }
    ldf_header_t h = _ldf_header;
    count_record(h, sev, obj_tag);
    h.offset_end = static_cast<u32>(_ldf_header.offset_end + n);
    h.datetime_modify = now32();
    // The record is in the file either way; a header that could not be written keeps the
    // older, smaller count on disk, and the next header written covers this record too.
    _ldf_header = h;
    const s64 c = static_cast<s64>(_count) + static_cast<s64>(n);
    _count = c > INT_MAX ? INT_MAX : static_cast<s32>(c);
    if (!put_header(h)) {
      const int err = errno;
      report(std::string("Could not write the header of ") + _pathAp + ": " + std::strerror(err));
      break;
    }
    _failing = false;
    rc = LDF_OK;
  } while (false);
  _active = 0;
  return rc;
}
