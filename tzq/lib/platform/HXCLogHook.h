// The platform layer's route to the process-wide logger.
//
// The platform layer sits below the logger, so it cannot call it directly. Instead the logger
// installs an `HXCLogSink` once at start-up (`HXCSetLogHook`), and the platform's warnings and
// debug lines go through it; while no sink is installed they are dropped. The sink and the
// functions it points to must stay valid until it is replaced or removed. Installing and
// logging are thread-safe; a message already being written when the sink is replaced still
// finishes on the old one.
//
// This header also holds the logger's vocabulary that the platform needs: the severities and
// the numbered debug tags.
#pragma once

#include <cstdarg>

#include "lib/platform/HXCTypes.h"

// Severities of application messages.
enum ulog_app_sev : u32 {
  SEV_CRIT = 0,
  SEV_ERR = 1,
  SEV_WARN = 2,
  SEV_NOTE = 3,
  SEV_INFO = 4,
  SEV_APP_END = 5
};

// Debug tags. Value 35 is a retired tag: it has no enumerator and must not be reused.
enum ulog_dbg_lev : u32 {
  DBG_1 = 0, DBG_2, DBG_3, DBG_4, DBG_5, DBG_6, DBG_7, DBG_8, DBG_9, DBG_10, DBG_11, DBG_12,
  DBG_13, DBG_14, DBG_15, DBG_16, DBG_17, DBG_18, DBG_19, DBG_20, DBG_21,
  DBG_AGTRACE = 21,
  DBG_AGDEBUG = 22,
  DBG_AGINFO = 23,
  DBG_HBTRACE = 24,
  DBG_HBINFO = 25,
  DBG_AGENT = 26,
  DBG_CFM = 27,
  DBG_CFMATTR = 28,
  DBG_CTEAM = 29,
  DBG_MSG = 30,
  DBG_TIMER = 31,
  DBG_INTERNAL = 32,
  DBG_IPM = 33,
  DBG_JOIN = 34,
  DBG_NTEVENT = 36,
  DBG_POLICY = 37,
  DBG_RES = 38,
  DBG_TPC = 39,
  DBG_TRACE = 40,
  DBG_SECURITY = 41,
  DBG_PING = 42,
  DBG_ATTR = 43,
  DBG_NETWORK1 = 44,
  DBG_NETWORK2 = 45,
  DBG_NETWORK3 = 46,
  DBG_LOCK = 47,
  DBG_THREAD = 48,
  DBG_CVN = 49,
  DBG_OHR = 50,
  DBG_VAR = 51,
  DBG_RES2 = 52,
  DBG_LEV_END = 53
};

// Message category of every message of this product.
constexpr u32 HXC_MSG_CATEGORY = 25;

// What the logger offers the platform layer. `function`, `file` and `line` name the log
// statement (function and file may be null, line 0, when unknown). The format and its
// arguments are passed unformatted so that the logger can keep each argument separately.
struct HXCLogSink {
  // One application message of severity `sev` (an `ulog_app_sev`).
  void (*write_app)(u32 sev, const char* function, const char* file, u32 line, u32 category,
                    u32 msgnum, const char* format, va_list args);
  // Non-zero when a debug message of `tag` would be written or captured; the platform formats
  // and sends a debug line only then. Null means every tag is wanted.
  int (*debug_enabled)(u32 tag);
  // One debug message of `tag` (an `ulog_dbg_lev`).
  void (*write_debug)(u32 tag, const char* function, const char* file, u32 line,
                      const char* format, va_list args);
  // A severe message forwarded by HXCReportEvent to the system's event channel (the logger's
  // administrative messages); `text` is known to fit once every '%' is doubled. Null sends
  // the event through `write_app` instead.
  void (*report_event)(u32 sev, u32 event, const char* text);
};

// Installs `sink` (null removes it) and returns the sink installed before.
const HXCLogSink* HXCSetLogHook(const HXCLogSink* sink);
// The installed sink, or null.
const HXCLogSink* HXCGetLogHook();

// An application message through the installed sink; nothing without one.
void HXCLogApp(u32 sev, u32 category, u32 msgnum, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void HXCLogAppAt(const char* function, const char* file, u32 line, u32 sev, u32 category,
                 u32 msgnum, const char* format, ...) __attribute__((format(printf, 7, 8)));
void HXCLogAppV(const char* function, const char* file, u32 line, u32 sev, u32 category,
                u32 msgnum, const char* format, va_list args);

// A debug line through the installed sink when it wants tag `tag`; nothing otherwise.
void HXCLogDebug(u32 tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void HXCLogDebugAt(const char* function, const char* file, u32 line, u32 tag,
                   const char* format, ...) __attribute__((format(printf, 5, 6)));

// Log statements that name their own source location.
#define HXC_LOG_APP(sev, category, msgnum, ...)                                         \
  HXCLogAppAt(__func__, __FILE__, static_cast<u32>(__LINE__), (sev), (category), (msgnum), \
              __VA_ARGS__)
#define HXC_LOG_WARN(msgnum, ...) HXC_LOG_APP(SEV_WARN, HXC_MSG_CATEGORY, (msgnum), __VA_ARGS__)
#define HXC_LOG_DEBUG(tag, ...) \
  HXCLogDebugAt(__func__, __FILE__, static_cast<u32>(__LINE__), (tag), __VA_ARGS__)
