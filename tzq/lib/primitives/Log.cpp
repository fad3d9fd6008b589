// Logger-wide set-up, debug tags, names, message records, the write entry points, the
// administrative messages and the log statements. The text-log writing is in LogFile.cpp.
#include "lib/primitives/Log.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/MsgArgs.h"
#include "lib/primitives/MsgHeaders.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/VList.h"

ILog* _unified_log_function__ = nullptr;
ILog* _unified_logerr_function__ = nullptr;

// Tag 35 is retired: it has no name, so no name selects it.
const char* const ulog_dbg_lev_names[DBG_LEV_END] = {
    "DBG_1",        "DBG_2",        "DBG_3",       "DBG_4",       "DBG_5",        "DBG_6",
    "DBG_7",        "DBG_8",        "DBG_9",       "DBG_10",      "DBG_11",       "DBG_12",
    "DBG_13",       "DBG_14",       "DBG_15",      "DBG_16",      "DBG_17",       "DBG_18",
    "DBG_19",       "DBG_20",       "DBG_21",      "DBG_AGTRACE", "DBG_AGDEBUG",  "DBG_AGINFO",
    "DBG_HBTRACE",  "DBG_HBINFO",   "DBG_AGENT",   "DBG_CFM",     "DBG_CFMATTR",  "DBG_CTEAM",
    "DBG_MSG",      "DBG_TIMER",    "DBG_INTERNAL", "DBG_IPM",    "DBG_JOIN",     "",
    "DBG_NT_EVENT", "DBG_POLICY",   "DBG_RES",     "DBG_TPC",     "DBG_TRACE",    "DBG_SECURITY",
    "DBG_PING",     "DBG_ATTR",     "DBG_NETWORK1", "DBG_NETWORK2", "DBG_NETWORK3", "DBG_LOCK",
    "DBG_THREAD",   "DBG_CVN",      "DBG_OHR",     "DBG_VAR",     "DBG_RES2"};

namespace {

const char* const kSevNames[SEV_APP_END] = {"CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO"};
const char kDefaultMnemonic[] = "HXC";
const char kDefaultOrigin[] = "Q-16";
constexpr size_t kEnvSize = 255;
constexpr u32 kInvalidMessage = 50879;

char* copy_text(const char* s) {
  const size_t n = std::strlen(s);
  char* c = new char[n + 1];
  std::memcpy(c, s, n + 1);
  return c;
}

void free_static_text(const char*& p, const char* fallback) {
  if (p != fallback) delete[] p;
  p = fallback;
}

// A forwarded copy of the call for the writer thread, in `m` when given (a spare record).
vlog_msg_t* make_queued(time_t t, u32 sev, const char* function, const char* file, u32 line,
                        u32 flags, u32 category, u32 number, Log* logp,
                        vlog_msg_t* m = nullptr) {
  if (m == nullptr) m = new vlog_msg_t;
  m->timet = t;
  m->sev = sev;
  m->line = line;
  m->flags = flags;
  m->cat = category;
  m->id = number;
  m->whop = function;
  m->filep = file;
  m->logp = logp;
  return m;
}

u32 catalog_id(u32 category, u32 number) {
  if (category == static_cast<u32>(MSG_CATEGORY_NONE)) return number;
  return (category << 16) | (number & 0xFFFF);
}

// The platform layer's route into the normal log.
void sink_write_app(u32 sev, const char* function, const char* file, u32 line, u32 category,
                    u32 msgnum, const char* format, va_list args) {
  Log::vlog_app(_unified_log_function__, sev, function, file, line, category, msgnum, format,
                args);
}

int sink_debug_enabled(u32 tag) {
  if (Log::is_ffdc_enabled()) return 1;
  return _unified_log_function__ != nullptr && _unified_log_function__->is_enabled(tag);
}

void sink_write_debug(u32 tag, const char* function, const char* file, u32 line,
                      const char* format, va_list args) {
  Log::vlog_dbg(_unified_log_function__, tag, function, file, line, format, args);
}

void sink_report_event(u32 sev, u32 event, const char* text) {
  Log::forward_event(sev, event, text);
}

const HXCLogSink kPlatformSink{&sink_write_app, &sink_debug_enabled, &sink_write_debug,
                               &sink_report_event};

}  // namespace

const char* Log::_mnemp = kDefaultMnemonic;
size_t Log::_mnem_len = sizeof kDefaultMnemonic - 1;
const char* Log::_origIDp = kDefaultOrigin;
u32 Log::_origin_gen = 1;
s32 Log::_syslog_facility = 0;
u8 Log::_verify_mode = 0;
bool Log::_enable_ffdc = false;
LogCapture* Log::_ffdc_instance = nullptr;
NVList* Log::_log_nvlistp = nullptr;
const LogQueueHook* Log::_queue_hook = nullptr;
const LogBinaryLogHook* Log::_ldf_hook = nullptr;
const LogCatalogHook* Log::_catalog_hook = nullptr;

// ---------------------------------------------------------------------------------------
// Construction and logger-wide set-up

Log::Log() : _cache_vlistp(new VList) {
  char value[kEnvSize];
  // Binary logging stays on unless the variable reads as zero (or as no number).
  _ldf_enabled = (HXCGetenv("TZQ_ENABLE_LDF", value, sizeof value) != 0 || atoi(value) != 0) ? 1 : 0;

  if (HXCGetenv("TZQ_DEBUG_LOG_TAGS", value, sizeof value) == 0) {
    char* rest = value;
    while (char* token = hxcstrtok(&rest, " ,;:")) {
      if (*token == '\0') continue;
      if (enable_debug(token) == 0) set_flush_debug(token);
    }
  }

  if (HXCGetenv("HXC_LOG_MAXLEN", value, sizeof value) == 0) {
    errno = 0;
    long n = strtol(value, nullptr, 10);
    if (n > INT_MAX) n = INT_MAX;
    if (n < INT_MIN) n = INT_MIN;
    set_maxlen(static_cast<s32>(n));
  }
}

Log::~Log() {
  if (_registered && _log_nvlistp != nullptr && _namep != nullptr) {
    NVElem* e = _log_nvlistp->inquire(_namep, true);
    if (e != nullptr && e->getptr() == this) _log_nvlistp->remove(_namep);
  }
  if (_fp != nullptr) {
    fflush(_fp);
    if (!_fp_specified) fclose(_fp);
    _fp = nullptr;
  }
  delete[] _namep;
  delete[] _dirp;
  delete[] _pathAp;
  delete[] _pathBp;
  delete[] _pathCp;
  delete[] _sys_namep;
  delete _cache_vlistp;
  delete _ldfp;
  if (_i18nh != nullptr && _catalog_hook != nullptr) _catalog_hook->close(_i18nh);
  free_sev_texts();
}

void Log::init(const char* mnemonic, const char* origin, const char* module) {
  if (_log_nvlistp == nullptr) _log_nvlistp = new NVList(true, false);
  free_static_text(_mnemp, kDefaultMnemonic);
  free_static_text(_origIDp, kDefaultOrigin);
  if (mnemonic != nullptr) _mnemp = copy_text(mnemonic);
  if (origin != nullptr) _origIDp = copy_text(origin);
  _mnem_len = std::strlen(_mnemp);
  ++_origin_gen;
  HXCInitEventLog(module);
  if (_ldf_hook != nullptr && _ldf_hook->init != nullptr) _ldf_hook->init();
  HXCSetLogHook(&kPlatformSink);
}

void Log::destroy() {
  const bool capture = _enable_ffdc;
  _enable_ffdc = false;
  if (HXCGetLogHook() == &kPlatformSink) HXCSetLogHook(nullptr);
  delete _log_nvlistp;
  _log_nvlistp = nullptr;
  free_static_text(_mnemp, kDefaultMnemonic);
  free_static_text(_origIDp, kDefaultOrigin);
  _mnem_len = std::strlen(_mnemp);
  ++_origin_gen;
  delete _ffdc_instance;
  _ffdc_instance = nullptr;
  if (_ldf_hook != nullptr && _ldf_hook->destroy != nullptr) _ldf_hook->destroy();
  _enable_ffdc = capture;
}

Log* Log_obj(const char* name) {
  if (name == nullptr || Log::_log_nvlistp == nullptr) return nullptr;
  NVElem* e = Log::_log_nvlistp->inquire(name, true);
  return e != nullptr ? static_cast<Log*>(e->getptr()) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Tags, names and identifiers

int Log::get_dbgtag_ndx(const char* name) {
  if (name == nullptr) return -1;
  char prefixed[kEnvSize];
  if (strncasecmp(name, "DBG_", 4) != 0) {
    hxcsnprintf(prefixed, sizeof prefixed, "DBG_%s", name);
    name = prefixed;
  }
  for (int i = 0; i < kTagCount; ++i) {
    if (ulog_dbg_lev_names[i][0] != '\0' && strcasecmp(name, ulog_dbg_lev_names[i]) == 0) return i;
  }
  return -1;
}

const char* Log::dbg_lev_name(u32 tag) { return tag < DBG_LEV_END ? ulog_dbg_lev_names[tag] : ""; }

const char* Log::app_sev_name(u32 sev) { return sev < SEV_APP_END ? kSevNames[sev] : ""; }

u32 Log::log_tag_to_sev(char letter) {
  if (letter >= 'A' && letter <= 'Z') return static_cast<u32>(letter - 'A');
  return SEV_INFO;
}

namespace {

// Text put together within a buffer as snprintf would write it: what does not fit is cut, the
// text always ends, and `total` counts every byte that was asked for.
struct BoundedText {
  char* buf;
  size_t size;  // more than 0
  size_t total = 0;
  void add(const char* s, size_t n) {
    if (total < size - 1) {
      const size_t room = size - 1 - total;
      std::memcpy(buf + total, s, n < room ? n : room);
    }
    total += n;
  }
  // As %d writes an int.
  void add_int(int v) {
    char digits[16];
    size_t at = sizeof digits;
    long long m = v;
    const bool negative = m < 0;
    if (negative) m = -m;
    do {
      digits[--at] = static_cast<char>('0' + m % 10);
      m /= 10;
    } while (m != 0);
    if (negative) digits[--at] = '-';
    add(digits + at, sizeof digits - at);
  }
  void end() { buf[total < size - 1 ? total : size - 1] = '\0'; }
};

}  // namespace

int Log::create_umi(char* buf, size_t size, u32 category, u32 number) {
  if (buf == nullptr || size == 0) return 0;
  // Put together here: the writer makes one for every line whose number differs from the
  // line before, and formatting through hxcsnprintf costs a block and a copy each time.
  BoundedText t{buf, size};
  t.add(_origIDp, std::strlen(_origIDp));
  t.add("-", 1);
  if (category != static_cast<u32>(MSG_CATEGORY_NONE)) {
    t.add_int(static_cast<int>(category));
    t.add("-", 1);
  }
  t.add_int(static_cast<int>(number));
  t.add(" ", 1);
  t.end();
  return t.total >= size ? static_cast<int>(size - 1) : static_cast<int>(t.total);
}

s32 Log::verify_facility(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  if (strncasecmp(name, "LOG_LOCAL", 9) == 0 && name[9] >= '0' && name[9] <= '7' &&
      name[10] == '\0') {
    return 0x8000 + (name[9] - '0') * 0x800;
  }
  return -1;
}

s32 Log::enable_debug(const char* name) {
  const int t = get_dbgtag_ndx(name);
  if (t < 0) return -1;
  _debug[t] |= kTagEnabled;
  return 0;
}

s32 Log::disable_debug(const char* name) {
  const int t = get_dbgtag_ndx(name);
  if (t < 0) return -1;
  _debug[t] &= ~kTagEnabled;
  return 0;
}

s32 Log::set_flush_debug(const char* name) {
  const int t = get_dbgtag_ndx(name);
  if (t < 0) return -1;
  _debug[t] |= kTagFlush;
  return 0;
}

s32 Log::clear_flush_debug(const char* name) {
  const int t = get_dbgtag_ndx(name);
  if (t < 0) return -1;
  _debug[t] &= ~kTagFlush;
  return 0;
}

int Log::is_enabled(u32 tag) {
  return _enabled && tag < static_cast<u32>(kTagCount) && (_debug[tag] & kTagEnabled) ? 1 : 0;
}

s32 Log::debug_flag(u32 tag) const { return tag < static_cast<u32>(kTagCount) ? _debug[tag] : 0; }

void Log::set_debug_flag(u32 tag, s32 bits) {
  if (tag < static_cast<u32>(kTagCount)) _debug[tag] |= bits;
}

void Log::clear_debug_flag(u32 tag, s32 bits) {
  if (tag < static_cast<u32>(kTagCount)) _debug[tag] &= ~bits;
}

void Log::reset_debug_tags() {
  for (s32& w : _debug) w = 0;
}

void Log::get_all_set_dbg_tags(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  const unsigned n = size > UINT_MAX ? UINT_MAX : static_cast<unsigned>(size);
  for (int i = 0; i < kTagCount; ++i) {
    if (!(_debug[i] & kTagEnabled)) continue;
    hxcstrlcat(buf, ulog_dbg_lev_names[i], n);
    hxcstrlcat(buf, " ", n);
  }
}

void Log::set_maxlen(s32 bytes) { _maxlen = bytes > kMinMaxLen - 1 ? bytes : kMinMaxLen; }

void Log::init_eventlog(const char* module) {
  HXCInitEventLog(module);
  if (_ldf_hook != nullptr && _ldf_hook->init != nullptr) _ldf_hook->init();
}

void Log::set_cache_enabled() { _cache_enabled = 1; }

void Log::set_cache_disabled() {
  _cache_enabled = 0;
  reset_cache();
}

void Log::reset_cache() {
  delete _cache_vlistp;
  _cache_vlistp = new VList;
  _cache_velemp = nullptr;
}

// ---------------------------------------------------------------------------------------
// Message records

namespace {

// Element 21 and the elements 22 of a log statement's record.
void fill_args(MsgStruct* rec, const char* fmt, va_list args) {
  if (fmt == nullptr) return;
  // The common formats: the text is put together from the argument texts, the arguments
  // read once.
  if (MsgArgs::to_text_and_msgstruct(fmt, args, rec, Log::kTextSize)) return;
  char text[Log::kTextSize];
  va_list ap;
  va_copy(ap, args);
  if (vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
  va_end(ap);
  rec->add_elem(MSGID_TEXT, static_cast<const char*>(text), 0);
  va_copy(ap, args);
  MsgArgs::to_msgstruct(fmt, ap, rec);
  va_end(ap);
}

// The record a thread's log statements build when the line is written at once: the log only
// reads it, so one record per thread serves every line and is emptied after each. A
// statement logged while the thread's record is in use (from inside a write) builds its own.
// mingw-w64 runs a thread's thread_local destructors after its emulated storage is gone, so
// the Windows build keeps no such record: there every line written at once makes its own.
struct ThreadRecord {
  MsgStruct* rec = nullptr;
  bool busy = false;
  ~ThreadRecord() { delete rec; }
};
#ifdef _WIN32
constexpr bool kKeepsThreadRecord = false;
ThreadRecord& thread_record() { abort(); }
#else
constexpr bool kKeepsThreadRecord = true;
thread_local ThreadRecord t_record;
ThreadRecord& thread_record() { return t_record; }
#endif

// The record a log statement of this thread has just built for the queue, and the spare it
// came with (null for a new record): the log that queues it takes the spare as its queue
// entry, and marks the record for reuse by its producer once written.
struct HandedRecord {
  MsgStruct* rec = nullptr;
  vlog_msg_t* spare = nullptr;
};
thread_local HandedRecord t_handed;

}  // namespace

MsgStruct* Log::vprocess_args(const char* fmt, va_list args) {
  MsgStruct* rec = mk_ipm_msg(0);
  fill_args(rec, fmt, args);
  return rec;
}

MsgStruct* Log::process_args(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  MsgStruct* rec = vprocess_args(fmt, ap);
  va_end(ap);
  return rec;
}

char* Log::vprocess_dbg_args(const char* fmt, va_list args) {
  char text[kTextSize];
  text[0] = '\0';
  if (fmt != nullptr) {
    va_list ap;
    va_copy(ap, args);
    if (vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
    va_end(ap);
  }
  return copy_text(text);
}

char* Log::process_dbg_args(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = vprocess_dbg_args(fmt, ap);
  va_end(ap);
  return text;
}

MsgStruct* Log::mk_log_msg_vararg_msgstruct(u32 category, u32 number, s32 error_flag,
                                            int do_format, const char* fmt, va_list args,
                                            MsgStruct* record) {
  MsgStruct* rec = record != nullptr ? record : mk_ipm_msg(0);
  char text[kTextSize];
  text[0] = '\0';
  if (fmt != nullptr) {
    if (do_format) {
      va_list ap;
      va_copy(ap, args);
      if (vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
      va_end(ap);
    } else {
      hxcstrlcpy(text, fmt, sizeof text);
    }
  }
  rec->add_elem(MSGID_TEXT, static_cast<const char*>(text), 0);
  rec->add_elem(MSGID_CATALOG_ID, static_cast<s32>(catalog_id(category, number)));
  rec->add_elem(MSGID_ERROR_FLAG, error_flag);
  // A text taken as it is has no conversions whose arguments could be read.
  if (do_format && fmt != nullptr) {
    va_list ap;
    va_copy(ap, args);
    MsgArgs::to_msgstruct(fmt, ap, rec);
    va_end(ap);
  }
  return rec;
}

MsgStruct* Log::mk_log_msg_vararg_msgstruct(u32 category, u32 number, int do_format,
                                            const char* fmt, va_list args, MsgStruct* record) {
  return mk_log_msg_vararg_msgstruct(category, number, -1, do_format, fmt, args, record);
}

MsgStruct* Log::mk_log_msg_msgstruct(u32 category, u32 number, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  MsgStruct* rec = mk_log_msg_vararg_msgstruct(category, number, 1, fmt, ap, nullptr);
  va_end(ap);
  return rec;
}

MsgStruct* Log::mk_log_msg_msgstruct(MsgStruct* record, u32 category, u32 number,
                                     const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  MsgStruct* rec = mk_log_msg_vararg_msgstruct(category, number, 1, fmt, ap, record);
  va_end(ap);
  return rec;
}

// ---------------------------------------------------------------------------------------
// Writing

const LogQueueHook* Log::set_queue_hook(const LogQueueHook* hook) {
  const LogQueueHook* old = _queue_hook;
  _queue_hook = hook;
  return old;
}

const LogBinaryLogHook* Log::set_binary_log_hook(const LogBinaryLogHook* hook) {
  const LogBinaryLogHook* old = _ldf_hook;
  _ldf_hook = hook;
  return old;
}

const LogCatalogHook* Log::set_catalog_hook(const LogCatalogHook* hook) {
  const LogCatalogHook* old = _catalog_hook;
  _catalog_hook = hook;
  return old;
}

bool Log::queueing() {
  const LogQueueHook* q = _queue_hook;
  return q != nullptr && q->running != nullptr && q->enq != nullptr && q->running() != 0;
}

void Log::write_app(u32 sev, const char* function, const char* file, u32 line, u32 flags,
                    u32 category, u32 number, MsgStruct* record) {
  if (queueing()) {
    const bool handed = (flags & LOGF_TAKE) && record != nullptr && record == t_handed.rec;
    vlog_msg_t* m = make_queued(time(nullptr), sev, function, file, line, flags, category, number,
                                this, handed ? t_handed.spare : nullptr);
    if (handed) {
      m->reusable = true;
      t_handed = HandedRecord{};
    }
    // A record the log takes moves to the queue as it is; any other is copied.
    m->msg_structp = (flags & LOGF_TAKE) || record == nullptr ? record : record->deep_dup();
    _queue_hook->enq(m);
    return;
  }
  write_log(time(nullptr), sev, function, file, line, flags, category, number, nullptr, record);
}

void Log::write_dbg(u32 tag, const char* function, const char* file, u32 line, u32 flags,
                    u32 category, u32 number, char* text) {
  if (queueing()) {
    vlog_msg_t* m = make_queued(time(nullptr), tag, function, file, line, flags | LOGF_DEBUG,
                                category, number, this);
    m->en_msgp = (flags & LOGF_TAKE) || text == nullptr ? text : copy_text(text);
    _queue_hook->enq(m);
    return;
  }
  write_log(time(nullptr), tag, function, file, line, flags | LOGF_DEBUG, category, number, text,
            nullptr);
  if (flags & LOGF_TAKE) delete[] text;
}

void Log::write_buf(const char* function, const char* file, u32 line, u32 sev, u32 flags,
                    u32 category, u32 number, const char* text, const char* arg1,
                    const char* arg2, const char* arg3, const char* arg4, const char* arg5,
                    const char* arg6) {
  if (text == nullptr) {
    static const char kInvalid[] = "Invalid log message.";
    write_ffdc(SEV_ERR, "write_buf", file, line, 0, LOG_OWN_CATEGORY, kInvalidMessage, kInvalid);
    admin_msg(SEV_ERR, "write_buf", file, line, LOG_OWN_CATEGORY, kInvalidMessage,
              mk_log_msg_msgstruct(LOG_OWN_CATEGORY, kInvalidMessage, "%s", kInvalid));
    return;
  }
  MsgStruct* rec = mk_ipm_msg(0);
  rec->add_elem(MSGID_TEXT, text, 0);
  for (const char* a : {arg1, arg2, arg3, arg4, arg5, arg6}) {
    if (a == nullptr) break;
    rec->append_elem(MSGID_ARGS, a, 0);
  }
  flags |= LOGF_TAKE;
  if (queueing()) {
    vlog_msg_t* m = make_queued(time(nullptr), sev, function, file, line, flags, category, number,
                                this);
    m->msg_structp = rec;
    _queue_hook->enq(m);
    return;
  }
  write_log(time(nullptr), sev, function, file, line, flags, category, number, nullptr, rec);
}

// ---------------------------------------------------------------------------------------
// Administrative messages

void Log::admin_msg(u32 sev, const char* function, const char* file, u32 line, u32 category,
                    u32 number, MsgStruct* record) {
  if (!_verify_mode) {
    if (queueing()) {
      vlog_msg_t* m = make_queued(time(nullptr), sev, function, file, line, 0, category, number,
                                  nullptr);
      m->msg_structp = record;  // always taken: moved to the queue as it is
      _queue_hook->enq(m);
      return;
    }
    write_admin(time(nullptr), sev, function, file, line, category, number, record);
  }
  delete record;
}

void Log::write_admin(time_t, u32 sev, const char*, const char*, u32, u32, u32,
                      MsgStruct* record) {
  const MsgElem* e = record != nullptr ? record->find(MSGID_TEXT) : nullptr;
  if (e == nullptr || e->gettype() != 'F') return;
  // The system log reads its text as a format; the text must fit once every '%' is doubled.
  char escaped[kTextSize];
  if (hxcescfmt(escaped, e->getstr(), sizeof escaped) != 0) return;
  HXCSyslog(sev | static_cast<u32>(_syslog_facility), "%s", e->getstr());
}

// ---------------------------------------------------------------------------------------
// First-failure capture

void Log::set_ffdc_instance(LogCapture* instance) {
  if (instance == _ffdc_instance) return;
  delete _ffdc_instance;
  _ffdc_instance = instance;
}

s32 Log::write_ffdc(u32 sev, const char* function, const char* file, u32 line, u32 flags,
                    u32 category, u32 number, const char* text) {
  if (!is_ffdc_enabled()) return 0;
  return _ffdc_instance->write(sev, function, file, line, flags, category, number, text);
}

s32 Log::write_ffdc(u32 sev, const char* function, const char* file, u32 line, u32 flags,
                    u32 category, u32 number, MsgStruct* record) {
  if (!is_ffdc_enabled() || record == nullptr) return 0;
  const MsgElem* e = record->find(MSGID_TEXT);
  if (e == nullptr || e->gettype() != 'F') return 0;
  return _ffdc_instance->write(sev, function, file, line, flags, category, number, e->getstr());
}

// ---------------------------------------------------------------------------------------
// Log statements

void Log::vlog_app(ILog* target, u32 sev, const char* function, const char* file, u32 line,
                   u32 category, u32 number, const char* fmt, va_list args) {
  MsgStruct* rec = nullptr;
  if (is_ffdc_enabled()) {
    rec = vprocess_args(fmt, args);
    write_ffdc(sev, function, file, line, LOGF_TAKE, category, number, rec);
  }
  if (target == nullptr) {
    delete rec;
    return;
  }
  // Written at once by a log that uses nothing of the record but its text, the text alone is
  // formatted (another kind of log, even one derived from this, gets the record).
  if (rec == nullptr && fmt != nullptr && !queueing() && typeid(*target) == typeid(Log) &&
      static_cast<Log*>(target)->write_text_now(sev, function, file, line, category, number, fmt,
                                                args))
    return;
  // Queued, the record moves to the writer thread as it is; written at once, the thread's
  // own record is reused.
  if (kKeepsThreadRecord && rec == nullptr && !queueing() && !thread_record().busy) {
    ThreadRecord& own = thread_record();
    if (own.rec == nullptr) own.rec = mk_ipm_msg(0);
    own.busy = true;
    fill_args(own.rec, fmt, args);
    target->write_app(sev, function, file, line, 0, category, number, own.rec);
    own.rec->reset();
    initializeHeader(0, own.rec->gethdr());
    own.busy = false;
    return;
  }
  if (rec == nullptr && queueing()) {
    // Queued: built in one of the thread's spare records when it has one (spares are the
    // writer thread's, and only its queue takes their links).
    vlog_msg_t* spare = _queue_hook->enq == &enq ? take_spare() : nullptr;
    rec = spare != nullptr ? spare->msg_structp : mk_ipm_msg(0);
    fill_args(rec, fmt, args);
    const HandedRecord outer = t_handed;
    t_handed = HandedRecord{rec, spare};
    target->write_app(sev, function, file, line, LOGF_TAKE, category, number, rec);
    // Still here when the record went elsewhere (written at once after a stop, or to another
    // kind of log): the spare's rest is freed, its record was taken.
    const HandedRecord left = t_handed;
    t_handed = outer;
    if (left.spare != nullptr) {
      left.spare->msg_structp = nullptr;
      free_record(left.spare);
    }
    return;
  }
  if (rec == nullptr) rec = vprocess_args(fmt, args);
  target->write_app(sev, function, file, line, LOGF_TAKE, category, number, rec);
}

void Log::log_app(ILog* target, u32 sev, const char* function, const char* file, u32 line,
                  u32 category, u32 number, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_app(target, sev, function, file, line, category, number, fmt, ap);
  va_end(ap);
}

void Log::vlog_dbg(ILog* target, u32 tag, const char* function, const char* file, u32 line,
                   const char* fmt, va_list args) {
  char* text = nullptr;
  if (is_ffdc_enabled()) {
    text = vprocess_dbg_args(fmt, args);
    write_ffdc(tag, function, file, line, LOGF_DEBUG | LOGF_TAKE, HXC_MSG_CATEGORY, 0,
               static_cast<const char*>(text));
  }
  if (target != nullptr && target->is_enabled(tag)) {
    if (text == nullptr) text = vprocess_dbg_args(fmt, args);
    target->write_dbg(tag, function, file, line, LOGF_TAKE, HXC_MSG_CATEGORY, 0, text);
    return;
  }
  delete[] text;
}

void Log::log_dbg(ILog* target, u32 tag, const char* function, const char* file, u32 line,
                  const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_dbg(target, tag, function, file, line, fmt, ap);
  va_end(ap);
}
