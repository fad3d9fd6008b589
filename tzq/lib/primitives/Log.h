// The one logger of the business-services side: severities, numbered debug tags, message
// identifiers, log records, the flag word of a log call, administrative messages, and the
// text logs (a stream given at open, or three rotating files below TZQ_LOG).
//
// A process has one set of logger-wide settings (mnemonic, origin identifier, log registry),
// held in static members and set up by `Log::init`, and any number of `Log` objects, each
// bound to one named log by `open`.
//
// Flag word of a write call. The low byte holds format bits; a call whose low byte is zero
// takes them from the open flags, and LOGF_COMBINE ORs the call's with the open flags:
//   0x1 no line end, 0x2 no time stamp, 0x4 no severity or tag name, 0x8 no message
//   identifier, 0x10 no event report, 0x20 source-location line for a non-debug message too,
//   0x40 never a source-location line, 0x80 no mnemonic;
//   0x4000 debug message, 0x8000 the log takes the record or text, 0x80000 / 0x100000 /
//   0x200000 / 0x400000 object tag SYS / GRP / RES / AGT, 0x800000 write a forwarded record
//   even when its tag is off, 0x1000000 write in verify mode and combine the format bits.
// Open flag 0x10000 hides the files (a "." before the name).
//
// Line layout: "%Y-%m-%d %H:%M:%S ", mnemonic and blank, level name and blank, message
// identifier ("Q-16-25-32001 "), text, "\n"; a debug line is followed by "\t<file>:<func>[<line>]\n".
//
// Threads: `Log` objects have no lock. Without the writer thread every call writes on the
// caller's thread, and a message that arrives while the same log is writing is dropped; with
// it (installed through LogHooks.h) producers only queue and the writer thread alone writes.
// Tag flag words and static switches are plain words read without synchronisation.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>

#include "lib/platform/HXCLock.h"
#include "lib/platform/HXCLogHook.h"
#include "lib/platform/HXCThread.h"
#include "lib/platform/HXCTypes.h"
#include "lib/primitives/ILog.h"
#include "lib/primitives/LogHooks.h"
#include "lib/primitives/Memory.h"

class DList;
class MsgStruct;
class NVList;
class VList;
class VElem;

// First-failure capture roles (FFDC.h).
enum _ffdc_role : u32;

constexpr u32 LOGF_NO_NEWLINE = 0x1;
constexpr u32 LOGF_NO_TIME = 0x2;
constexpr u32 LOGF_NO_LEVEL = 0x4;
constexpr u32 LOGF_NO_UMI = 0x8;
constexpr u32 LOGF_NO_EVENT = 0x10;
constexpr u32 LOGF_SRCLOC = 0x20;
constexpr u32 LOGF_NO_SRCLOC = 0x40;
constexpr u32 LOGF_NO_MNEMONIC = 0x80;
constexpr u32 LOGF_FORMAT_BITS = 0xFF;
constexpr u32 LOGF_DEBUG = 0x4000;
constexpr u32 LOGF_TAKE = 0x8000;
constexpr u32 LOGF_HIDDEN = 0x10000;
constexpr u32 LOGF_FORCE_FWD = 0x800000;
constexpr u32 LOGF_COMBINE = 0x1000000;

// Open results.
enum LogOpenResult : s32 {
  LOG_OPEN_OK = 0,
  LOG_OPEN_EXISTS = 1,
  LOG_OPEN_NONAME = 2,
  LOG_OPEN_NODIR = 5,
  LOG_OPEN_EFILE = 7,
  LOG_OPEN_ENOMEM = 8,
  LOG_OPEN_NOINIT = 9
};

// Category of the logger's own messages.
constexpr u32 LOG_OWN_CATEGORY = 1;

// Debug tag names by value ("DBG_1" ... "DBG_RES2"; tag 36 is "DBG_NT_EVENT", the retired
// tag 35 has an empty name).
extern const char* const ulog_dbg_lev_names[DBG_LEV_END];

class Log : public ILog {
 public:
  // Where HXCReportEvent delivers an event while this logger is the platform's sink: to
  // first-failure capture and the administrative messages.
  static void forward_event(u32 logical_sev, u32 number, const char* text);

  TZQ_MEM_OPERATORS(MEM_LOG)

  static constexpr int kTagCount = DBG_LEV_END;   // 53
  static constexpr s32 kTagEnabled = 1;
  static constexpr s32 kTagFlush = 2;
  static constexpr s32 kDefaultMaxLen = 0x2000000;
  static constexpr s32 kMinMaxLen = 65536;
  static constexpr int kCacheMax = 1024;
  static constexpr u32 kMaxLogicalSev = 57;
  static constexpr int kTextSize = 4096;           // formatted texts hold at most 4095 bytes

  // An unopened log; reads TZQ_ENABLE_LDF, TZQ_DEBUG_LOG_TAGS and HXC_LOG_MAXLEN.
  Log();
  ~Log() override;

  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // ILog.
  s32 open(const char* name, FILE* stream, u32 flags, ILogCallback callback) override;
  int is_enabled(u32 tag) override;
  void get_all_set_dbg_tags(char* buf, size_t size) override;
  void set_maxlen(s32 bytes) override;
  void reset_debug_tags() override;
  s32 enable_debug(const char* name) override;
  void init_eventlog(const char* module) override;
  s32 disable_debug(const char* name) override;
  s32 set_flush_debug(const char* name) override;
  void set_cache_enabled() override;
  void set_cache_disabled() override;
  void set_registry(void* registry) override { _reg_db = registry; }
  void reset_cache() override;
  VList* cache_vlistp() override { return _cache_vlistp; }
  const char* pathAp() override { return _pathAp; }
  int set_lang(const char* language) override;
  void set_debug_flag(u32 tag, s32 bits) override;
  void clear_debug_flag(u32 tag, s32 bits) override;
  void write_app(u32 sev, const char* function, const char* file, u32 line, u32 flags,
                 u32 category, u32 number, MsgStruct* record) override;
  void write_dbg(u32 tag, const char* function, const char* file, u32 line, u32 flags,
                 u32 category, u32 number, char* text) override;
  void write_log(time_t t, u32 sev, const char* function, const char* file, u32 line, u32 flags,
                 u32 category, u32 number, const char* text, MsgStruct* record) override;
  void display_ldf_entry(u32 sev, u32 obj_tag, time_t t, u32 catalog_id, VList* args,
                         u32 flags) override;
  // Whether `display_ldf_entry` leaves its lines in the stream's buffer (the owner flushes)
  // instead of flushing each one: for a viewer that shows many records at once.
  void set_buffered_entries(bool on) { _buffered_entries = on; }

  s32 clear_flush_debug(const char* name);
  // The flag word of a tag (kTagEnabled, kTagFlush); 0 outside 0 to 52.
  s32 debug_flag(u32 tag) const;
  s32 get_maxlen() const { return _maxlen; }
  s32 get_count() const { return _count; }
  // Makes a file log rotate before its next line; nothing for a given stream.
  void rotate();
  // The severity's name as this log prints it (catalog text when catalog texts are on).
  const char* get_sev(u32 sev);
  bool ldf_enabled() const { return _ldf_enabled != 0; }
  const char* name() const { return _namep; }

  // A record of `text` (element 21) and the leading non-null arguments (elements 22), written
  // or queued as one message that the log takes. A null text instead gives the
  // administrative message "Invalid log message." (category 1, number 50879).
  void write_buf(const char* function, const char* file, u32 line, u32 sev, u32 flags,
                 u32 category, u32 number, const char* text, const char* arg1 = nullptr,
                 const char* arg2 = nullptr, const char* arg3 = nullptr,
                 const char* arg4 = nullptr, const char* arg5 = nullptr,
                 const char* arg6 = nullptr);
  // Called after a record entered the cache; nothing here.
  void notify_add(MsgStruct* record) { (void)record; }

  // Logger-wide set-up: the registry, mnemonic (null: "HXC"), origin identifier (null:
  // "Q-16"), the system-log identity `module` and the binary-log registry. Installs the
  // platform layer's log sink. Once per process, before any log is opened.
  static void init(const char* mnemonic, const char* origin, const char* module);
  // Undoes init (capture is off meanwhile); open logs keep working with the default names.
  static void destroy();
  static const char* mnemonic() { return _mnemp; }
  static const char* origin() { return _origIDp; }

  // 0 to 52 for a tag name with or without "DBG_" (any case); -1 otherwise.
  static int get_dbgtag_ndx(const char* name);
  // Names; empty outside the tags and severities.
  static const char* dbg_lev_name(u32 tag);
  static const char* app_sev_name(u32 sev);
  // 'A'..'Z' give 0..25; anything else SEV_INFO.
  static u32 log_tag_to_sev(char letter);
  static u32 logical_sev(ulog_app_sev sev) { return sev; }
  static u32 logical_sev(ulog_dbg_lev tag) { return static_cast<u32>(tag) + 5; }
  // "<origin>-<category>-<number> " ("<origin>-<number> " for category 10000), within `size`;
  // returns what hxcsnprintf returned.
  static int create_umi(char* buf, size_t size, u32 category, u32 number);

  // New records and texts, owned by the caller until passed with LOGF_TAKE.
  static MsgStruct* process_args(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static MsgStruct* vprocess_args(const char* fmt, va_list args);
  static char* process_dbg_args(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static char* vprocess_dbg_args(const char* fmt, va_list args);
  static MsgStruct* mk_log_msg_vararg_msgstruct(u32 category, u32 number, s32 error_flag,
                                                int do_format, const char* fmt, va_list args,
                                                MsgStruct* record);
  static MsgStruct* mk_log_msg_vararg_msgstruct(u32 category, u32 number, int do_format,
                                                const char* fmt, va_list args,
                                                MsgStruct* record);
  static MsgStruct* mk_log_msg_msgstruct(u32 category, u32 number, const char* fmt, ...)
      __attribute__((format(printf, 3, 4)));
  static MsgStruct* mk_log_msg_msgstruct(MsgStruct* record, u32 category, u32 number,
                                         const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));

  // Administrative messages: the text of element 21 to the system log. `admin_msg` always
  // takes the record; nothing in verify mode.
  static void admin_msg(u32 sev, const char* function, const char* file, u32 line, u32 category,
                        u32 number, MsgStruct* record);
  static void write_admin(time_t t, u32 sev, const char* function, const char* file, u32 line,
                          u32 category, u32 number, MsgStruct* record);
  static void set_adminlog_facility(s32 facility) { _syslog_facility = facility; }
  static s32 get_adminlog_facility() { return _syslog_facility; }
  // "LOG_LOCAL0".."LOG_LOCAL7" (any case) give 0x8000..0xB800; null or "" 0; else -1.
  static s32 verify_facility(const char* name);
  // In verify mode only calls with LOGF_DEBUG or LOGF_COMBINE are written.
  static void set_verify_mode(bool on = true) { _verify_mode = on ? 1 : 0; }
  static bool verify_mode() { return _verify_mode != 0; }

  // First-failure capture. The instance is installed by the capture unit (the log owns it
  // from then on and frees it in destroy); the switch says whether messages are offered.
  static void set_ffdc_instance(LogCapture* instance);
  static LogCapture* ffdc_instance() { return _ffdc_instance; }
  static void enable_ffdc() { _enable_ffdc = true; }
  static void disable_ffdc() { _enable_ffdc = false; }
  static bool is_ffdc_enabled() { return _enable_ffdc && _ffdc_instance != nullptr; }
  // Offers a message to capture; neither form takes its text or record. The record form
  // offers element 21 and nothing when there is none.
  static s32 write_ffdc(u32 sev, const char* function, const char* file, u32 line, u32 flags,
                        u32 category, u32 number, const char* text);
  static s32 write_ffdc(u32 sev, const char* function, const char* file, u32 line, u32 flags,
                        u32 category, u32 number, MsgStruct* record);

  // Registers the calling thread under `role` (1 to 6) with a ring of 1024 entries; the
  // first call creates the capture object with the module name, dump directory and sequence
  // setting given (null: the process's name, "."), later calls keep them. 0, or 1 on failure.
  static s32 register_for_ffdc(_ffdc_role role, const char* module, const char* dir,
                               u8 print_seqno);
  // Removes the calling thread (its entries stay in the ring). 0 without a capture object.
  static s32 unregister_for_ffdc();
  // Dumps the role's ring (7: every ring) when capture is on; 0 when it is off. Inside a
  // signal handler pass `in_signal_handler` non-zero: nothing allocates then, and a ring's
  // lock is waited for only briefly, since the crashed thread may hold it.
  static s32 dump_ffdc(_ffdc_role role, int in_signal_handler);

  // The writer thread (LogThread.cpp). `start_logger` starts it and makes producers queue;
  // `stop_logger` makes it write what is queued, waits for it and returns 0 (the join's error
  // otherwise; 0 too when it was not started). Both are called by one thread, the daemon's
  // main thread, at start-up and as its last act.
  static int start_logger();
  static int stop_logger();
  // Appends a record (taken with what it owns) for the writer; once the writer has ended the
  // record is written at once on the calling thread instead.
  static void enq(vlog_msg_t* record);
  // The whole queue, oldest first, leaving an empty one (null when nothing arrived): waits
  // for a record without limit for a negative `mSec`, else at most `mSec` ms when empty.
  static DList* deq(s32 mSec);
  static u8 run_thread() { return _run_thread.load(std::memory_order_acquire); }

  // Plug points (LogHooks.h); each returns the table installed before.
  static const LogQueueHook* set_queue_hook(const LogQueueHook* hook);
  static const LogBinaryLogHook* set_binary_log_hook(const LogBinaryLogHook* hook);
  static const LogCatalogHook* set_catalog_hook(const LogCatalogHook* hook);
  // True while the writer thread takes the producers' messages.
  static bool queueing();

  // The log statements: offer to capture, then write through `target` (when not null).
  static void log_app(ILog* target, u32 sev, const char* function, const char* file, u32 line,
                      u32 category, u32 number, const char* fmt, ...)
      __attribute__((format(printf, 8, 9)));
  static void vlog_app(ILog* target, u32 sev, const char* function, const char* file, u32 line,
                       u32 category, u32 number, const char* fmt, va_list args);
  static void log_dbg(ILog* target, u32 tag, const char* function, const char* file, u32 line,
                      const char* fmt, ...) __attribute__((format(printf, 6, 7)));
  static void vlog_dbg(ILog* target, u32 tag, const char* function, const char* file, u32 line,
                       const char* fmt, va_list args);

 private:
  friend Log* Log_obj(const char* name);

  void undo_open();
  void open_catalog();
  void open_binary_log(const char* function);
  bool open_current_file(bool truncate);
  void write_header();
  // Rotates a file log (flushes a given stream) before a line.
  void _next();
  // Writes to the stream; counts the bytes into `_count` when asked and written in full.
  bool put(const char* text, size_t n, bool count = true);
  void put_counted(size_t n);
  u32 format_bits(u32 flags) const;
  void cache_record(u32 kind, u32 logical, u32 obj_tag, time_t t, u32 catalog_id,
                    const char* text, MsgStruct* record);
  void free_sev_texts();
  bool on_terminal() const { return _fp == stdout || _fp == stderr; }
  // Puts one line together (head, the text `shown`, line end, and the source-location line
  // when asked) and writes it; true when it went straight to the file (flushed).
  bool put_line(time_t t, u32 fmt, const char* level, u32 catid, const char* shown,
                size_t shown_len, bool flush, bool srcloc, const char* function, const char* file,
                u32 line);
  // A log statement's application message written at once as the text alone, when this log
  // would use nothing else of the message's record; false, with nothing done, when it would.
  bool write_text_now(u32 sev, const char* function, const char* file, u32 line, u32 category,
                      u32 number, const char* fmt, va_list args);
  // Sends a critical or error message (logical severity 0, 1 or 41) to the system log.
  static void report_event(u32 logical_sev, u32 number, MsgStruct* record);

  FILE* _fp = nullptr;
  char* _namep = nullptr;
  char* _dirp = nullptr;
  char* _pathAp = nullptr;
  char* _pathBp = nullptr;
  char* _pathCp = nullptr;
  char* _sys_namep = nullptr;
  void* _reg_db = nullptr;
  VList* _cache_vlistp = nullptr;
  VElem* _cache_velemp = nullptr;
  HXCLockStruct* _write_lockp = nullptr;
  LogBinaryWriter* _ldfp = nullptr;
  void* _i18nh = nullptr;
  s32 _debug[kTagCount] = {};
  // Producers on every thread read the tags and `_enabled` for each statement while the
  // writer changes `_count` and `_active` for each line: a cache line's width apart, they never
  // share one.
  char _producers_apart[64] = {};
  s32 _count = 0;
  s32 _maxlen = kDefaultMaxLen;
  s32 _active = 0;
  char _writer_apart[64] = {};
  s32 _enabled = 0;
  s32 _rewind_flag = 0;
  s32 _rewindallowed = 0;
  u32 _open_flags = 0;
  s32 _fp_specified = 0;
  bool _buffered_entries = false;
  // The time `display_ldf_entry` last formatted, and its text: records come in bursts of one
  // second.
  time_t _entry_time = static_cast<time_t>(-1);
  std::string _entry_time_text;
  u8 _i18n_enabled = 0;
  u8 _ldf_enabled = 0;
  u8 _cache_enabled = 0;
  bool _registered = false;
  // The last rotation could not create the current file: the next one only retries that, so
  // that repeated failures do not push the older files out.
  bool _create_failed = false;
  // The time stamp of the last line, formatted once per second.
  time_t _stamp_time = static_cast<time_t>(-1);
  char _stamp[32] = {};
  size_t _stamp_len = 0;
  // The message identifier of the last line, made again when its number or the origin
  // changes (`_origin_gen` counts the origin's changes).
  u32 _umi_catid = 0;
  u32 _umi_gen = 0;
  char _umi[128] = {};
  size_t _umi_len = 0;
  // Catalog texts of the severity names, fetched on first use.
  char* _sev_texts[SEV_APP_END] = {};

  static const char* _mnemp;
  static size_t _mnem_len;
  static const char* _origIDp;
  static u32 _origin_gen;
  static s32 _syslog_facility;
  static u8 _verify_mode;
  static bool _enable_ffdc;
  static LogCapture* _ffdc_instance;
  static NVList* _log_nvlistp;
  static const LogQueueHook* _queue_hook;
  static const LogBinaryLogHook* _ldf_hook;
  static const LogCatalogHook* _catalog_hook;

  // The writer thread's queue (LogThread.cpp). `_q_lock` guards `_queuep`, `_sig` and
  // `_accepting`; the lock and the condition are made once and kept, so that a producer that
  // found the thread running can still enter `enq` after a stop.
  friend void* logger_threadx_func(void*);
  static bool close_queue();
  static int writer_accepts();
  // Written records a producer took back are emptied and kept, a few per thread, for its
  // next lines (LogThread.cpp): one such record with its empty `msg_structp` and its link,
  // or null when the thread has none.
  static vlog_msg_t* take_spare();
  // Frees a record with everything it owns, its link included.
  static void free_record(vlog_msg_t* record);

 public:
  // How many timed waits the writer thread has slept through since the process started, and
  // how many of them ended with records queued that never signalled it (each such record
  // waited for the time-out: none should).
  static void writer_sleeps(u32* sleeps, u32* unsignalled);

 private:
  static DList* _queuep;
  static HXCLockStruct* _q_lock;
  static HXCCond* _q_cond;
  static HXCThreadId _tid;
  static HXCThreadAttr* _thread_attrp;
  static u8 _sig;
  static std::atomic<u8> _mt;
  static std::atomic<u8> _run_thread;
  // True from a successful start until the writer, having drained the queue after a stop,
  // ends: producers queue exactly while it is set, so only one thread ever writes the logs.
  static std::atomic<bool> _accepting;
};

// The writer thread's function.
void* logger_threadx_func(void* arg);

// The registered log of that name; null for a null name, an unknown one or before init.
Log* Log_obj(const char* name);

// Log statements of this product (category 25) with the statement's own source location:
// application messages to the normal log or, for the user's error output, to the error log,
// and debug messages of a tag.
#define TZQ_LOG_APP(sev, number, ...)                                                          \
  Log::log_app(_unified_log_function__, (sev), __func__, __FILE__,                             \
               static_cast<u32>(__LINE__), HXC_MSG_CATEGORY, (number), __VA_ARGS__)
#define TZQ_LOG_USER(sev, number, ...)                                                         \
  Log::log_app(_unified_logerr_function__, (sev), __func__, __FILE__,                          \
               static_cast<u32>(__LINE__), HXC_MSG_CATEGORY, (number), __VA_ARGS__)
#define TZQ_LOG_DBG(tag, ...)                                                                  \
  Log::log_dbg(_unified_log_function__, (tag), __func__, __FILE__, static_cast<u32>(__LINE__), \
               __VA_ARGS__)
