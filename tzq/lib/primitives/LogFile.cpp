// Opening a log, its rotating text files, the layout of one line, the record cache and the
// printing of binary-log records.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#ifndef _WIN32
#include <stdio_ext.h>
#endif

#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/MsgHeaders.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/ObjTag.h"
#include "lib/primitives/VList.h"

namespace {

// Log files are readable by operators; the mode is given at creation so that no file ever
// exists with another one.
constexpr mode_t kLogFileMode = 0644;
constexpr const char* kDefaultLogDir = "/var/QLNStzq";
constexpr const char* kDefaultMessagesDir = "/opt/QLNS";
constexpr const char* kCatalogModule = "VZT";
constexpr u32 kLdfOpenFailed = 50878;
constexpr u32 kSevCatalogCategory = 0xFFFE;
constexpr int kMaxArgs = 6;
// display_ldf_entry: the machine-readable form for the viewer's callers.
constexpr u32 kLdfMachineForm = 0x8;

char* copy_text(const char* s) {
  const size_t n = std::strlen(s);
  char* c = new char[n + 1];
  std::memcpy(c, s, n + 1);
  return c;
}

char* join(const char* a, const char* b, const char* c, const char* d, const char* e = "") {
  std::string s;
  s.append(a).append(b).append(c).append(d).append(e);
  return copy_text(s.c_str());
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

const MsgElem* text_elem(const MsgStruct* record, short id) {
  const MsgElem* e = record != nullptr ? record->find(id) : nullptr;
  return e != nullptr && e->gettype() == 'F' ? e : nullptr;
}

// The first (at most) six argument texts of `id`.
int first_args(const MsgStruct* record, short id, const char* out[kMaxArgs]) {
  int n = 0;
  if (record == nullptr) return 0;
  for (const MsgElem* e = record->find(id); e != nullptr && n < kMaxArgs; e = e->next()) {
    out[n++] = e->gettype() == 'F' ? e->getstr() : "";
  }
  return n;
}

// The same for a catalog text, which places at most six: -1 when there are more.
int catalog_args(const MsgStruct* record, short id, const char* out[kMaxArgs]) {
  if (record != nullptr && record->getcount(id) > kMaxArgs) return -1;
  return first_args(record, id, out);
}

// One line's bytes before they are written.
struct LineBuffer {
  char data[2 * 4096];
  size_t n = 0;
  // False (and nothing added) when the bytes do not fit.
  bool add(const char* p, size_t len) {
    if (len > sizeof data - n) return false;
    std::memcpy(data + n, p, len);
    n += len;
    return true;
  }
};

// A flushed line of a log file the logger opened itself goes straight to the file's descriptor
// when the stream holds nothing buffered: the file gets the same bytes in the same one write the
// flush would make, without the copy through the stream's buffer. Only the logger writes such a
// file and nobody reads its position through the stream, and being a regular file it takes the
// whole write or fails. A stream the program gave stays with the stream (it may be a pipe that
// takes part of a line, or shared with code that asks the stream where it is). 1: written; 0:
// the write failed; -1: the stream has buffered bytes or no descriptor, and the caller writes
// through it.
int write_through(FILE* fp, const char* p, size_t n) {
#ifdef _WIN32
  (void)fp;
  (void)p;
  (void)n;
  return -1;
#else
  const int fd = __fpending(fp) == 0 ? fileno(fp) : -1;
  int rc = fd < 0 ? -1 : 1;
  while (fd >= 0 && n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      rc = 0;
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return rc;
#endif
}

void append_cut(std::string& out, const char* text, size_t limit) {
  const size_t n = std::strlen(text);
  if (n > limit) {
    out.append(text, limit).append("...");
  } else {
    out.append(text, n);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Opening

void Log::undo_open() {
  if (_registered && _log_nvlistp != nullptr && _namep != nullptr) {
    NVElem* e = _log_nvlistp->inquire(_namep, true);
    if (e != nullptr && e->getptr() == this) _log_nvlistp->remove(_namep);
  }
  _registered = false;
  delete[] _namep;
  delete[] _dirp;
  delete[] _pathAp;
  delete[] _pathBp;
  delete[] _pathCp;
  delete[] _sys_namep;
  _namep = _dirp = _pathAp = _pathBp = _pathCp = _sys_namep = nullptr;
}

s32 Log::open(const char* name, FILE* stream, u32 flags, ILogCallback) {
  if (_log_nvlistp == nullptr) return LOG_OPEN_NOINIT;
  if (name == nullptr) return LOG_OPEN_NONAME;
  if (_registered) return LOG_OPEN_EXISTS;  // this object already serves a log
  if (_log_nvlistp->append(name, static_cast<void*>(this), static_cast<s8>(1), nullptr, true) == 2)
    return LOG_OPEN_EXISTS;
  _registered = true;
  _open_flags = flags;
  _namep = copy_text(name);
  _sys_namep = HXCGetSystemName(nullptr, 0);

  if (stream != nullptr) {
    _fp_specified = 1;
    _rewind_flag = 1;
    _rewindallowed = 0;
    _fp = stream;
    _enabled = 1;
    if (on_terminal()) {
      open_catalog();
    } else if (_ldf_enabled) {
      open_binary_log("Log::open()");
    }
    return LOG_OPEN_OK;
  }

  _rewindallowed = 1;
  _rewind_flag = 0;
  char dir[PATH_MAX];
  if (HXCGetenv("TZQ_LOG", dir, sizeof dir) != 0) hxcstrlcpy(dir, kDefaultLogDir, sizeof dir);
  if (!HXCCheckDir(dir)) {
    undo_open();
    return LOG_OPEN_NODIR;
  }
  _dirp = join(dir, HXC_LOG_SUBDIR, "", "");
  if (!HXCCheckDir(_dirp) && HXCMakeDir(_dirp) != 0) return LOG_OPEN_EFILE;
  const char* dot = (flags & LOGF_HIDDEN) ? "." : "";
  _pathAp = join(_dirp, dot, _namep, "_A", HXC_LOG_SUFFIX);
  _pathBp = join(_dirp, dot, _namep, "_B", HXC_LOG_SUFFIX);
  _pathCp = join(_dirp, dot, _namep, "_C", HXC_LOG_SUFFIX);
  _enabled = 1;

  struct stat st;
  if (stat(_pathAp, &st) != 0) {
    // The files are made by the first line, which rotates.
    rotate();
    return LOG_OPEN_OK;
  }
  _count = st.st_size > INT_MAX ? INT_MAX : static_cast<s32>(st.st_size);
  if (!open_current_file(false)) return LOG_OPEN_EFILE;
  if (st.st_size == 0) write_header();
  if (_ldf_enabled) open_binary_log("Log::open()");
  return LOG_OPEN_OK;
}

bool Log::open_current_file(bool truncate) {
  const int oflags = O_WRONLY | O_CREAT | HXC_O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
  const int fd = ::open(_pathAp, oflags, kLogFileMode);
  if (fd < 0) return false;
  FILE* fp = fdopen(fd, truncate ? "w" : "a");
  if (fp == nullptr) {
    close(fd);
    return false;
  }
  _fp = fp;
  return true;
}

void Log::open_catalog() {
  if (_catalog_hook == nullptr || _catalog_hook->open == nullptr) return;
  char dir[PATH_MAX];
  if (HXCGetenv("TZQ_MESSAGES_DIR", dir, sizeof dir) != 0)
    hxcstrlcpy(dir, kDefaultMessagesDir, sizeof dir);
  void* h = _catalog_hook->open(dir, kCatalogModule, nullptr);
  if (h == nullptr) h = _catalog_hook->open(dir, kCatalogModule, "en");
  if (h == nullptr) return;
  _i18nh = h;
  _i18n_enabled = 1;
}

void Log::open_binary_log(const char* function) {
  if (_ldf_hook == nullptr || _ldf_hook->open == nullptr) return;
  _ldfp = _ldf_hook->open(_namep, 0);
  if (_ldfp != nullptr) return;
  static const char kFormat[] = "There is an error opening the LDF file for '%s'.";
  char text[kTextSize];
  hxcsnprintf(text, sizeof text, kFormat, _namep);
  write_ffdc(SEV_ERR, function, __FILE__, __LINE__, 0, LOG_OWN_CATEGORY, kLdfOpenFailed,
             static_cast<const char*>(text));
  admin_msg(SEV_ERR, function, __FILE__, __LINE__, LOG_OWN_CATEGORY, kLdfOpenFailed,
            mk_log_msg_msgstruct(LOG_OWN_CATEGORY, kLdfOpenFailed, kFormat, _namep));
  _ldf_enabled = 0;
}

int Log::set_lang(const char* language) {
  if (_i18nh == nullptr || _catalog_hook == nullptr || _catalog_hook->change_lang == nullptr)
    return 7;
  free_sev_texts();
  _entry_time = static_cast<time_t>(-1);
  return _catalog_hook->change_lang(_i18nh, language) == 0 ? 0 : 7;
}

void Log::free_sev_texts() {
  for (char*& t : _sev_texts) {
    delete[] t;
    t = nullptr;
  }
}

const char* Log::get_sev(u32 sev) {
  if (sev >= SEV_APP_END) return "";
  if (_i18n_enabled && _i18nh != nullptr && _catalog_hook != nullptr) {
    if (_sev_texts[sev] == nullptr) {
      size_t size = 0;
      _sev_texts[sev] = _catalog_hook->get_msg(_i18nh, kSevCatalogCategory, sev, nullptr, 0, &size);
    }
    if (_sev_texts[sev] != nullptr) return _sev_texts[sev];
  }
  return app_sev_name(sev);
}

// ---------------------------------------------------------------------------------------
// Files and rotation

bool Log::put(const char* text, size_t n, bool count) {
  if (n == 0) return true;
  if (fwrite(text, 1, n, _fp) != n) return false;
  if (count) put_counted(n);
  return true;
}

void Log::put_counted(size_t n) {
  const s64 c = static_cast<s64>(_count) + static_cast<s64>(n);
  _count = c > INT_MAX ? INT_MAX : static_cast<s32>(c);  // a given stream is never reset
}

void Log::write_header() {
  if (_fp == nullptr) return;
  std::string h = "#\n";
  h.append("# Log Name:     ").append(_namep).append("\n");
  if (_sys_namep != nullptr) h.append("# System:       ").append(_sys_namep).append("\n");
  char info[kTextSize];
  info[0] = '\0';
  HXCGetSysInfo(info, sizeof info);
  if (info[0] != '\0') h.append("# SysInfo:      ").append(info).append("\n");
  char created[128];
  if (HXCTime(created, sizeof created) == 0) {
    h.append("# Created:      ").append(created).append("\n");
  } else {
    h.append("# Created:      unknown\n");
  }
  h.append("#\n\n");
  put(h.data(), h.size());
}

void Log::rotate() {
  if (_enabled && _rewindallowed) _count = _maxlen;
}

void Log::_next() {
  if (!_enabled) return;
  if (_fp_specified) {
    if (_fp != nullptr) fflush(_fp);
    return;
  }
  if (_fp != nullptr) {
    fflush(_fp);
    fclose(_fp);
    _fp = nullptr;
  }
  if (!_create_failed) {
    int err = 0;
    HXCDeleteFile(_pathCp, &err);
    HXCMoveFile(_pathBp, _pathCp, &err);
    HXCMoveFile(_pathAp, _pathBp, &err);
  }
  _count = 0;
  _create_failed = !open_current_file(true);
  if (!_create_failed) write_header();
  if (_ldfp == nullptr && _ldf_enabled) open_binary_log("Log::_next()");
}

u32 Log::format_bits(u32 flags) const {
  if (flags & LOGF_COMBINE) return (flags | _open_flags) & LOGF_FORMAT_BITS;
  if (flags & LOGF_FORMAT_BITS) return flags & LOGF_FORMAT_BITS;
  return _open_flags & LOGF_FORMAT_BITS;
}

// ---------------------------------------------------------------------------------------
// The record cache

namespace {

// Fills a forwarded record without reading its text as a format.
MsgStruct* fill_log_record(MsgStruct* msgp, int sev, int obj_tag, int timestamp, int cat, int id,
                           const char* text, ...) {
  va_list ap;
  va_start(ap, text);
  MsgStruct* out = mk_vararg_msg_log_add(msgp, 0, sev, obj_tag, timestamp, cat, id, text, ap);
  va_end(ap);
  return out;
}

void copy_elements(const MsgStruct* from, short from_id, MsgStruct* to, short to_id) {
  for (const MsgElem* e = from->find(from_id); e != nullptr; e = e->next()) {
    switch (e->gettype()) {
      case 'C': to->append_elem(to_id, e->gets32()); break;
      case 'F': to->append_elem(to_id, static_cast<const char*>(e->getstr()), e->getnwsize()); break;
      case 'G': to->append_elem(to_id, static_cast<const void*>(e->getptr()), e->getnwsize()); break;
      default: break;
    }
  }
}

}  // namespace

void Log::cache_record(u32 kind, u32 logical, u32 obj_tag, time_t t, u32 catalog_id,
                       const char* text, MsgStruct* record) {
  // A full cache gives its oldest record, emptied, for the newest: the writer would otherwise
  // free one record and make another for every line.
  MsgStruct* c = nullptr;
  VElem* oldest = _cache_vlistp->head();
  if (_cache_vlistp->count() >= kCacheMax && oldest != nullptr) {
    MsgStruct* m = oldest->vtype() == VTYPE_MSG && oldest->ref() == 0 ? oldest->getmsg() : nullptr;
    if (m != nullptr && m->is_modifiable()) {
      oldest->set_ref(1);  // the element gives it up
      c = m;
    }
    delete oldest;
  }
  if (c != nullptr) {
    c->reset();
    initializeHeader(static_cast<int>(MSG_LOG_RECORD), c->gethdr());
    c->gethdr()->setChannel(3);
    c->gethdr()->setSender(0);
  } else {
    c = mk_ucast_msg(static_cast<int>(MSG_LOG_RECORD), 0);
  }
  fill_log_record(c, static_cast<int>(logical), static_cast<int>(obj_tag), static_cast<int>(t),
                  static_cast<int>(catalog_id >> 16), static_cast<int>(catalog_id & 0xFFFF), text);
  if (kind == MSG_LOG_RECORD && record != nullptr) {
    if (record->gethdr()->getFlagsBits(MSG_HDR_FLAG_CATEGORY)) {
      c->gethdr()->setFlagsBits(MSG_HDR_FLAG_CATEGORY);
    } else {
      c->gethdr()->clearFlagsBits(MSG_HDR_FLAG_CATEGORY);
    }
  } else {
    c->gethdr()->setFlagsBits(MSG_HDR_FLAG_CATEGORY);
  }
  if (record != nullptr)
    copy_elements(record, kind == MSG_LOG_RECORD ? MSGID_FWD_ARGS : MSGID_ARGS, c, MSGID_FWD_ARGS);
  _cache_velemp = _cache_vlistp->head();
  _cache_vlistp->append(c, static_cast<s8>(0));
  notify_add(c);
}

// ---------------------------------------------------------------------------------------
// Events

// Critical and error messages of a file log also go to the system log, through the
// platform's HXCReportEvent, which filters them and hands them back to forward_event while
// this logger is the platform's sink. They travel as administrative messages, never through
// the normal log: that is this log in the middle of writing the line (the message would be
// dropped, or with the writer thread queued and reported again without end).
void Log::report_event(u32 logical_sev, u32 number, MsgStruct* record) {
  HXCReportEvent(logical_sev, number, record);
}

void Log::forward_event(u32 logical_sev, u32 number, const char* text) {
  MsgStruct* report = mk_ipm_msg(0);
  report->add_elem(MSGID_TEXT, text, 0);
  write_ffdc(logical_sev, "HXCReportEvent", __FILE__, __LINE__, 0, HXC_MSG_CATEGORY, number, report);
  admin_msg(logical_sev, "HXCReportEvent", __FILE__, __LINE__, HXC_MSG_CATEGORY, number, report);
}

// ---------------------------------------------------------------------------------------
// One line

void Log::write_log(time_t t, u32 sev, const char* function, const char* file, u32 line,
                    u32 flags, u32 category, u32 number, const char* text, MsgStruct* record) {
  const bool take = (flags & LOGF_TAKE) && record != nullptr;
  if (!_enabled || _active || sev > kMaxLogicalSev ||
      (_verify_mode && !(flags & (LOGF_DEBUG | LOGF_COMBINE)))) {
    if (take) delete record;
    return;
  }
  _active = 1;
  do {
    if (_count >= _maxlen || _fp == nullptr) _next();
    if (_fp == nullptr) {
      HXCSyslog(1, "Log File Pointer is NULL");
      break;
    }
    const u32 fmt = format_bits(flags);
    const u32 kind = record != nullptr ? record->gethdr()->getMessage() : 0;
    bool debug = false;
    u32 tag = 0, logical = sev, obj_tag = OBJTAG_HXC, catid = (category << 16) | (number & 0xFFFF);
    const char* level = "";
    const char* body = nullptr;
    short args_id = MSGID_ARGS;

    if (kind == 0) {
      if (flags & LOGF_DEBUG) {
        debug = true;
        tag = sev;
        body = text != nullptr ? text : "";
        logical = sev + 5;
        level = dbg_lev_name(sev);
      } else {
        const MsgElem* e = text_elem(record, MSGID_TEXT);
        if (e == nullptr) break;
        body = e->getstr();
        const MsgElem* id = record->find(MSGID_CATALOG_ID);
        if (id != nullptr && id->gettype() == 'C') catid = static_cast<u32>(id->gets32());
        obj_tag = HXCLogFlagToObjTag(flags);
        level = get_sev(sev);
      }
    } else if (kind == MSG_LOG_RECORD) {
      const MsgElem* sv = record->find(MSGID_SEVERITY);
      if (sv == nullptr || sv->gettype() != 'C') break;
      logical = static_cast<u32>(sv->gets32());
      if (logical >= SEV_APP_END) {
        tag = logical - SEV_APP_END;
        if (!(debug_flag(tag) & kTagEnabled) && !(flags & LOGF_FORCE_FWD)) break;
        debug = true;
        level = dbg_lev_name(tag);
      } else {
        level = get_sev(logical);
      }
      const MsgElem* tx = text_elem(record, MSGID_TEXT);
      const MsgElem* ot = record->find(MSGID_OBJ_TAG);
      const MsgElem* tm = record->find(MSGID_TIME);
      const MsgElem* id = record->find(MSGID_CATALOG_ID);
      if (tx == nullptr || ot == nullptr || tm == nullptr || id == nullptr) break;
      body = tx->getstr();
      obj_tag = static_cast<u32>(ot->gets32());
      t = static_cast<time_t>(tm->gets32());
      catid = static_cast<u32>(id->gets32());
      args_id = MSGID_FWD_ARGS;
    } else if (kind == 3332 || kind == 3335 || kind == 3586 || kind == 3588) {
      const MsgElem* tx = text_elem(record, MSGID_TEXT);
      const MsgElem* id = record->find(MSGID_CATALOG_ID);
      if (tx == nullptr || id == nullptr) break;
      if (id->gettype() != 'C')
        HXCAssert("catalog id is S32", __FILE__, __LINE__, "a reply record without a numeric message id");
      body = tx->getstr();
      catid = static_cast<u32>(id->gets32());
      obj_tag = HXCLogFlagToObjTag(flags);
      level = get_sev(sev);
    } else {
      break;
    }

    if (!debug && (kind == 0 || kind == MSG_LOG_RECORD) && _cache_enabled)
      cache_record(kind, logical, obj_tag, t, catid, body, record);

    const u32 msgnum = catid & 0xFFFF;
    char* translated = nullptr;
    const char* shown = body;
    size_t shown_len = std::strlen(body);
    if (on_terminal()) {
      if (!debug && msgnum != 0 && _i18n_enabled && _catalog_hook != nullptr) {
        const char* args[kMaxArgs];
        const int nargs = catalog_args(record, args_id, args);
        size_t size = 0;
        if (nargs >= 0)
          translated = _catalog_hook->get_msg(_i18nh, catid >> 16, msgnum, args, nargs, &size);
        if (translated != nullptr && size > 0) {
          shown = translated;
          shown_len = size - 1;
        }
      }
    } else if (!debug && _ldfp != nullptr && _ldf_enabled) {
      const char* src = file != nullptr ? file : "";
      if (msgnum != 0) {
        const char* args[kMaxArgs];
        const int nargs = first_args(record, args_id, args);
        _ldfp->write(logical, t, obj_tag, catid, line, 0xFFFFFFFFu, function, base_name(src),
                     args, nargs);
      } else {
        const char* only[1] = {body};
        _ldfp->write(logical, t, obj_tag, catid, line, 0xFFFFFFFFu, function, src, only, 1);
      }
    }
    const bool srcloc = !(fmt & LOGF_NO_SRCLOC) && (debug || (fmt & LOGF_SRCLOC)) &&
                        kind != MSG_LOG_RECORD && file != nullptr;
    const bool flush = !debug || (debug_flag(tag) & kTagFlush);
    const bool through =
        put_line(t, fmt, level, catid, shown, shown_len, flush, srcloc, function, file, line);
    delete[] translated;

    if (!debug && !(fmt & LOGF_NO_EVENT) && !on_terminal()) report_event(logical, msgnum, record);

    if (flush && !through) fflush(_fp);
  } while (false);
  if (take) delete record;
  _active = 0;
}

bool Log::put_line(time_t t, u32 fmt, const char* level, u32 catid, const char* shown,
                   size_t shown_len, bool flush, bool srcloc, const char* function,
                   const char* file, u32 line) {
  // The line is gathered and written with one call: head (time stamp, mnemonic, level name,
  // message identifier), text, line end.
  LineBuffer out;
  if (!(fmt & LOGF_NO_TIME)) {
    if (t != _stamp_time) {
      struct tm tmv;
      _stamp_len = HXCLocalTime(&t, &tmv) != nullptr
                       ? strftime(_stamp, sizeof _stamp, "%Y-%m-%d %H:%M:%S ", &tmv)
                       : 0;
      _stamp_time = _stamp_len != 0 ? t : static_cast<time_t>(-1);
    }
    out.add(_stamp, _stamp_len);
  }
  if (!(fmt & LOGF_NO_MNEMONIC)) {
    out.add(_mnemp, _mnem_len);
    out.add(" ", 1);
  }
  if (!(fmt & LOGF_NO_LEVEL)) {
    out.add(level, std::strlen(level));
    out.add(" ", 1);
  }
  if (!(fmt & LOGF_NO_UMI)) {
    if (_umi_gen != _origin_gen || _umi_catid != catid) {
      _umi_len = static_cast<size_t>(create_umi(_umi, sizeof _umi, catid >> 16, catid & 0xFFFF));
      _umi_catid = catid;
      _umi_gen = _origin_gen;
    }
    out.add(_umi, _umi_len);
  }

  // Head and text are written together; a text too long for the buffer (with its line
  // end) goes on its own.
  bool through = false;
  const size_t line_end = (fmt & LOGF_NO_NEWLINE) ? 0 : 1;
  if (shown_len + line_end > sizeof out.data - out.n) {
    put(out.data, out.n);
    out.n = 0;
    if (put(shown, shown_len) && !(fmt & LOGF_NO_NEWLINE)) put("\n", 1);
  } else {
    out.add(shown, shown_len);
    if (line_end != 0) out.add("\n", 1);
    const size_t counted = out.n;
    // A flushed line and its source-location line leave in one write, as the flush
    // after both would send them; the location line is not counted.
    bool whole = true;
    if (flush && srcloc) {
      const size_t room = sizeof out.data - out.n;
      const int w = snprintf(out.data + out.n, room, "\t%s:%s[%d]\n", base_name(file),
                             function != nullptr ? function : "", static_cast<int>(line));
      whole = w >= 0 && static_cast<size_t>(w) < room;
      if (whole) out.n += static_cast<size_t>(w);
    }
    const int direct =
        flush && whole && _fp_specified == 0 ? write_through(_fp, out.data, out.n) : -1;
    if (direct < 0) {
      put(out.data, counted);
    } else {
      through = true;
      if (direct > 0) put_counted(counted);
    }
  }

  if (srcloc && !through) {
    fprintf(_fp, "\t%s:%s[%d]\n", base_name(file), function != nullptr ? function : "",
            static_cast<int>(line));
  }
  return through;
}

namespace {
// Whether HXCReportEvent acts on a message of this logical severity (it reads the record).
bool reports_event(u32 logical) {
#ifdef _WIN32
  (void)logical;
  return true;
#else
  return logical == SEV_CRIT || logical == SEV_ERR || logical == 41;
#endif
}
}  // namespace

bool Log::write_text_now(u32 sev, const char* function, const char* file, u32 line,
                         u32 category, u32 number, const char* fmt, va_list args) {
  // Only where nothing but the text goes anywhere: no record cache, binary log (nor one the
  // first line would open), terminal (catalog texts from the arguments) or event report.
  if (fmt == nullptr || _cache_enabled || _ldf_enabled || on_terminal()) return false;
  const u32 fmt_bits = format_bits(0);
  if (!(fmt_bits & LOGF_NO_EVENT) && reports_event(sev)) return false;
  const int caller_errno = errno;  // for a "%m", which a rotation must not change
  const time_t t = time(nullptr);
  if (!_enabled || _active || sev > kMaxLogicalSev || _verify_mode) return true;
  _active = 1;
  if (_count >= _maxlen || _fp == nullptr) _next();
  if (_fp == nullptr) {
    HXCSyslog(1, "Log File Pointer is NULL");
  } else {
    // The text as the record would hold it: what vsnprintf writes, up to its first zero byte.
    char text[kTextSize];
    va_list ap;
    va_copy(ap, args);
    errno = caller_errno;
    if (vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
    va_end(ap);
    const bool srcloc = !(fmt_bits & LOGF_NO_SRCLOC) && (fmt_bits & LOGF_SRCLOC) && file != nullptr;
    const bool through = put_line(t, fmt_bits, get_sev(sev), (category << 16) | (number & 0xFFFF),
                                  text, std::strlen(text), true, srcloc, function, file, line);
    if (!through) fflush(_fp);
  }
  _active = 0;
  return true;
}

// ---------------------------------------------------------------------------------------
// Binary-log records for the viewer

void Log::display_ldf_entry(u32 sev, u32 obj_tag, time_t t, u32 catalog_id, VList* args,
                            u32 flags) {
  if (!_enabled || _active || sev > kMaxLogicalSev) return;
  if (_fp == nullptr) {
    HXCSyslog(1, "Log File Pointer is NULL\n");
    return;
  }
  _active = 1;
  const u32 cat = catalog_id >> 16;
  const u32 num = catalog_id & 0xFFFF;
  const char* a[kMaxArgs] = {};
  int n = 0;  // leading non-null arguments among the first six
  {
    int i = 0;
    bool leading = true;
    for (VElem* e = args != nullptr ? args->head() : nullptr; e != nullptr && i < kMaxArgs;
         e = e->next(), ++i) {
      a[i] = e->vtype() == VTYPE_STR ? e->getstr() : nullptr;
      if (a[i] == nullptr) leading = false;
      if (leading) n = i + 1;
    }
  }
  char umi[256];
  create_umi(umi, sizeof umi, cat, num);
  size_t size = 0;
  char* text = nullptr;
  if (_catalog_hook != nullptr && _i18nh != nullptr)
    text = _catalog_hook->get_msg(_i18nh, cat, num, a, n, &size);

  auto not_found = [&](std::string& out) {
    const size_t start = out.size();
    out.append("Could not find message ").append(umi).append(": ");
    const size_t cur = out.size() - start;
    size_t total = cur;
    for (int i = 0; i < n; ++i) total += (i == 0 ? 7 : 9) + std::strlen(a[i]);
    const bool fits = total < static_cast<size_t>(kTextSize);
    const long budget = n > 0 ? (kTextSize - 12L * n - static_cast<long>(cur)) / n : 0;
    for (int i = 0; i < n; ++i) {
      char label[16];
      snprintf(label, sizeof label, i == 0 ? "arg%d = " : ", arg%d = ", i + 1);
      out.append(label);
      append_cut(out, a[i], fits ? std::strlen(a[i]) : static_cast<size_t>(budget > 0 ? budget : 0));
    }
  };

  std::string line;
  if (flags & kLdfMachineForm) {
    if (text != nullptr) {
      char head[512];
      snprintf(head, sizeof head, "{@@@}%d", static_cast<int>(sev));
      line.append(head).append("{@@}").append(text);
      snprintf(head, sizeof head, "{@@}%d{@@}%d{@@}%d", static_cast<int>(obj_tag),
               static_cast<int>(t), static_cast<int>(catalog_id));
      line.append(head);
      for (VElem* e = args != nullptr ? args->head() : nullptr; e != nullptr; e = e->next()) {
        if (e->vtype() == VTYPE_STR && e->getstr() != nullptr) line.append("{@@}").append(e->getstr());
      }
      line.append("{@@@}\n");
    } else {
      not_found(line);
      line.append("\n");
    }
  } else {
    if (t != _entry_time || _entry_time == static_cast<time_t>(-1)) {
      char when[kTextSize];
      struct tm tmv;
      size_t len = 0;
      if (HXCLocalTime(&t, &tmv) != nullptr) len = strftime(when, sizeof when, "%c", &tmv);
      _entry_time_text.assign(when, len);
      _entry_time = t;
    }
    const size_t tlen = _entry_time_text.size();
    line.append(_entry_time_text).append(" ").append(_mnemp).append(" ").append(get_sev(sev)).append(" ").append(umi);
    if (num == 0 && n > 0) {
      size_t total = tlen;
      for (int i = 0; i < n; ++i) total += std::strlen(a[i]) + 1;
      const bool fits = total < static_cast<size_t>(kTextSize);
      const long budget = (kTextSize - static_cast<long>(tlen) - 4L * n) / n;
      for (int i = 0; i < n; ++i) {
        line.append(" ");
        append_cut(line, a[i],
                   fits ? static_cast<size_t>(kTextSize - 1)
                        : static_cast<size_t>(budget > 0 ? budget : 0));
      }
    } else if (text != nullptr) {
      line.append(text);
    } else {
      not_found(line);
    }
    line.append("\n");
  }
  delete[] text;
  put(line.data(), line.size(), false);
  if (!_buffered_entries) fflush(_fp);
  _active = 0;
}
