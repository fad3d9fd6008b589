// The logger interface every component of the business-services side writes through, and
// the two process-wide loggers.
//
// `_unified_log_function__` is the normal log and `_unified_logerr_function__` the log for
// messages meant for the user's error output; either may be null (a message is then dropped),
// and in the daemon both name the same object. The flag word of a write call is described in
// Log.h. Loggers have no lock: see Log.h for which thread may call what.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

#include "lib/platform/HXCTypes.h"

class MsgStruct;
class VList;

// Called back by a log; no implementation uses it.
typedef void (*ILogCallback)(void*);

class ILog {
 public:
  // Opens the named log on `stream`, or on its own rotating files when the stream is null.
  virtual s32 open(const char* name, FILE* stream, u32 flags, ILogCallback callback) = 0;
  // 1 when the log is open and debug tag `tag` is enabled.
  virtual int is_enabled(u32 tag) = 0;
  // Appends the name of every enabled tag and a blank to `buf`, within `size` bytes.
  virtual void get_all_set_dbg_tags(char* buf, size_t size) = 0;
  virtual void set_maxlen(s32 bytes) = 0;
  virtual void reset_debug_tags() = 0;
  virtual s32 enable_debug(const char* name) = 0;
  virtual void init_eventlog(const char* module) = 0;
  virtual s32 disable_debug(const char* name) = 0;
  virtual s32 set_flush_debug(const char* name) = 0;
  virtual void set_cache_enabled() = 0;
  virtual void set_cache_disabled() = 0;
  virtual void set_registry(void* registry) = 0;
  virtual void reset_cache() = 0;
  virtual VList* cache_vlistp() = 0;
  virtual const char* pathAp() = 0;
  virtual int set_lang(const char* language) = 0;
  virtual void set_debug_flag(u32 tag, s32 bits) = 0;
  virtual void clear_debug_flag(u32 tag, s32 bits) = 0;
  // An application message; under flag 0x8000 the log takes `record`.
  virtual void write_app(u32 sev, const char* function, const char* file, u32 line, u32 flags,
                         u32 category, u32 number, MsgStruct* record) = 0;
  // A debug message; under flag 0x8000 the log takes `text` (new[]).
  virtual void write_dbg(u32 tag, const char* function, const char* file, u32 line, u32 flags,
                         u32 category, u32 number, char* text) = 0;
  // Writes one line now.
  virtual void write_log(time_t t, u32 sev, const char* function, const char* file, u32 line,
                         u32 flags, u32 category, u32 number, const char* text,
                         MsgStruct* record) = 0;
  // Prints one record read from a binary log; `args` is a list of texts.
  virtual void display_ldf_entry(u32 sev, u32 obj_tag, time_t t, u32 catalog_id, VList* args,
                                 u32 flags) = 0;
  virtual ~ILog() = default;
};

extern ILog* _unified_log_function__;
extern ILog* _unified_logerr_function__;
