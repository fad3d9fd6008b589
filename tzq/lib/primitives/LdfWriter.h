// The writer of one set of binary log files: "<D>/<name>_A.ldf" (current), "_B" and "_C"
// (older), where D is TZQ_LDF (default "/var/QLNStzq") followed by "/ldf/". Each application
// message of a file log becomes one record that keeps its catalog id and arguments; the
// file header counts the records by severity and object tag (format: LdfFormat.h).
//
// A record is written and flushed before the header that counts it: after any failure the
// header on disk describes only records that are in the file, the failure is returned and
// reported as an administrative message, and the next record overwrites what a failed one
// left past `offset_end`. The current file rotates once it reaches 4 MiB (`set_maxlen`); a
// current file that is damaged is moved aside to "<path>.err" and replaced.
//
// A process-wide registry (`init` / `destroy`, `Ldf_obj`) finds the writers by name; it does
// not own them, and its calls are thread-safe. A writer itself has no lock: it is used by the
// one thread that writes its log. `log_hook` is the table through which a `Log` creates its
// writer (install it with `Log::set_binary_log_hook` before `Log::init`).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/LdfFormat.h"
#include "lib/primitives/LogHooks.h"
#include "lib/primitives/Memory.h"

class LdfWriter : public LogBinaryWriter {
 public:
  TZQ_MEM_OPERATORS(MEM_LDF_WRITER)

  static constexpr s32 kDefaultMaxLen = 0x400000;
  static constexpr s32 kMinMaxLen = 65536;
  static constexpr int kMaxArgs = 6;

  // Creates the registry once (the module name is not used). 0.
  static s32 init(const char* module);
  // Frees the registry; writers still open keep working unregistered.
  static void destroy();
  // The table for Log::set_binary_log_hook: the registry calls and writers opened under a
  // log's name (null when that fails).
  static const LogBinaryLogHook* log_hook();

  LdfWriter();
  // Leaves the registry, flushes and closes the file.
  ~LdfWriter() override;

  LdfWriter(const LdfWriter&) = delete;
  LdfWriter& operator=(const LdfWriter&) = delete;

  // Registers `name` and prepares its current file. LDF_OK; LDF_EXISTS (the name is taken or
  // this writer is open already); LDF_NONAME; LDF_NODIR (no TZQ_LDF directory); LDF_EFILE (D
  // cannot be created, or neither the current file nor a replacement can be used);
  // LDF_NOINIT (no registry). `flags` go into the headers of new files.
  s32 open(const char* name, u32 flags);

  // Appends one record: logical severity, time, object tag, catalog id, source file and line,
  // sequence number, function and up to six arguments (ending at the first null). LDF_OK, or
  // LDF_EFILE when the record was not written: no file open, a nested call, a rotation that
  // failed or a write that failed.
  s32 write(u32 sev, time_t t, u32 obj_tag, u32 catalog_id, const char* file, u32 line,
            u32 sequence, const char* function, const char* arg1 = nullptr,
            const char* arg2 = nullptr, const char* arg3 = nullptr, const char* arg4 = nullptr,
            const char* arg5 = nullptr, const char* arg6 = nullptr);
  // LogBinaryWriter: the same with the arguments as an array (beyond six are ignored).
  s32 write(u32 logical_sev, time_t t, u32 obj_tag, u32 catalog_id, u32 line, u32 sequence,
            const char* function, const char* file, const char* const* args,
            int nargs) override;

  u8 is_opened() const { return _opened; }
  // With a file open: the rotation size becomes `bytes` when above 65535, else 65536.
  void set_maxlen(s32 bytes);
  s32 get_maxlen() const { return _maxlen; }
  const ldf_header_t& header() const { return _ldf_header; }
  const char* pathAp() const { return _pathAp; }

 private:
  friend LdfWriter* Ldf_obj(const char* name);

  void unregister();
  void free_names();
  void close_file();
  // Opens or creates the current file: LDF_OK or LDF_EFILE (the file is closed again).
  s32 prepare();
  // Creates a new, empty log at `path` (its header written) as the open file: LDF_OK or
  // LDF_EFILE, reported as an administrative message when `reported`.
  s32 create(const char* path, bool reported);
  // Moves a damaged current file to "<path>.err" and prepares a new one.
  s32 recover();
  // Shifts the files by one and prepares a new current file.
  s32 _next();
  // Writes the header at offset 0 and flushes; false (errno kept) on failure.
  bool put_header(const ldf_header_t& h);
  // An administrative message about this writer's files, once per run of failures.
  void report(const std::string& text);

  u8 _initialized = 0;
  u8 _opened = 0;
  s32 _active = 0;
  s32 _count = 0;
  s32 _maxlen = 0;
  u32 _flags = 0;
  FILE* _fp = nullptr;
  char* _namep = nullptr;
  char* _dirp = nullptr;
  char* _pathAp = nullptr;
  char* _pathBp = nullptr;
  char* _pathCp = nullptr;
  off_t _starting_filesize = 0;
  ldf_header_t _ldf_header = {};
  bool _registered = false;
  // The last rotation shifted the files but could not create the current one: the next
  // record only retries the creation, so that repeated failures do not push older files out.
  bool _create_failed = false;
  // A failure was reported and no record has been written since.
  bool _failing = false;
};

// The registered writer of that name; null for a null or unknown name or without registry.
LdfWriter* Ldf_obj(const char* name);
