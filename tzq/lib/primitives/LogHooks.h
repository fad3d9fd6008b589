// The plug points through which a `Log` reaches the parts that sit beside it: the writer
// thread's queue, first-failure capture, the binary log files and the message catalog.
//
// Each is one narrow interface that its own unit implements and installs; until one is
// installed the logger behaves as when that part is absent (messages are written at once on
// the caller's thread, nothing is captured, no binary log is kept, catalog texts are off).
// Installed tables and objects must stay valid until they are replaced or removed; install
// them at start-up, before other threads log.
#pragma once

#include <cstddef>
#include <ctime>

#include "lib/platform/HXCTypes.h"

class DLink;
class Log;
class MsgStruct;

// One message handed to the writer thread. The record owns `en_msgp` (new[]) and
// `msg_structp`; `whop` and `filep` are texts that live as long as the program. A null
// `logp` marks an administrative message (for the system log).
struct vlog_msg_t {
  time_t timet = 0;
  u32 sev = 0;
  u32 line = 0;
  u32 flags = 0;
  u32 cat = 0;
  u32 id = 0;
  const char* whop = nullptr;
  const char* filep = nullptr;
  char* en_msgp = nullptr;
  MsgStruct* msg_structp = nullptr;
  Log* logp = nullptr;
  // The logger's own: the queue link a reused record brings along (the queue takes it
  // instead of making one), and whether the record and its `msg_structp` may be emptied and
  // reused once written. Others leave both as they are.
  DLink* linkp = nullptr;
  bool reusable = false;
};

// The writer thread's side of the producers.
struct LogQueueHook {
  // Non-zero while the writer thread runs; producers then queue instead of writing.
  int (*running)();
  // Takes `msg` (allocated with new) with everything it owns.
  void (*enq)(vlog_msg_t* msg);
};

// First-failure capture: keeps the latest messages of each registered thread. It never takes
// the texts it is offered.
class LogCapture {
 public:
  virtual ~LogCapture() = default;
  // A message of severity (or, under flag 0x4000, debug tag) `sev` from the calling thread.
  virtual s32 write(u32 sev, const char* function, const char* file, u32 line, u32 flags,
                    u32 category, u32 number, const char* text) = 0;
};

// The binary log file writer of one log.
class LogBinaryWriter {
 public:
  virtual ~LogBinaryWriter() = default;
  // One application message: its logical severity, time, object tag, catalog id, source line
  // and function, a sequence number (0xFFFFFFFF: none), the source file and the arguments.
  virtual s32 write(u32 logical_sev, time_t t, u32 obj_tag, u32 catalog_id, u32 line,
                    u32 sequence, const char* function, const char* file,
                    const char* const* args, int nargs) = 0;
};

// The process-wide registry of binary log writers.
struct LogBinaryLogHook {
  s32 (*init)();     // creates the registry (`Log::init`)
  void (*destroy)();  // frees it (`Log::destroy`)
  // A writer opened under the log's name with `flags`; null when it cannot be opened.
  LogBinaryWriter* (*open)(const char* name, u32 flags);
};

// The message catalog, for logs on a terminal stream.
struct LogCatalogHook {
  // A handle on `module` below `dir` in `language` (null: the system's); null on failure.
  void* (*open)(const char* dir, const char* module, const char* language);
  void (*close)(void* handle);
  // 0, or non-zero when the language cannot be used.
  s32 (*change_lang)(void* handle, const char* language);
  // A new[] text for the message with the arguments placed, and its size with the
  // terminator in `*size`; null when the catalog has no such message.
  char* (*get_msg)(void* handle, u32 category, u32 number, const char* const* args, int nargs,
                   size_t* size);
};
