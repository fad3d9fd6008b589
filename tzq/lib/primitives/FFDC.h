// First-failure data capture: the latest log messages of each registered thread, kept in a
// fixed ring per role whatever their severity or debug tag, and written to dump files
// "<dir>/FFDC_<role>_<pid>_<process>.log" (mode 0600) when the process crashes.
//
// One `FFDC` object per process, made by the first `Log::register_for_ffdc` and owned by the
// logger from then on (`Log::set_ffdc_instance`; freed by `Log::destroy`). Every log statement
// offers its message through `Log::write_ffdc`; it is kept only while capture is on and the
// calling thread is registered. Threads registered under the same role share its ring.
//
// Threads: any thread may log, register and unregister. The thread table has its own lock,
// each ring is written under its buffer's lock, registration is serialised by `_reg_lock` and
// sequence numbers by `_seq_lock`. A dump from a signal handler allocates nothing, uses only
// raw system calls, and waits at most 100 ms for a ring's lock (the crashed thread may hold
// it) before reading the ring without it.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "lib/platform/HXCLock.h"
#include "lib/platform/HXCThread.h"
#include "lib/platform/HXCTypes.h"
#include "lib/primitives/IntHashTable.h"
#include "lib/primitives/LogHooks.h"
#include "lib/primitives/Memory.h"

class CList;

enum _ffdc_role : u32 {
  FFDC_ROLE_MIN = 0,
  FFDC_ROLE_AGFW_MAIN = 1,
  FFDC_ROLE_IMF_THREAD = 2,
  FFDC_ROLE_NOTIFIER_THREAD = 3,
  FFDC_ROLE_TIMER_THREAD = 4,
  FFDC_ROLE_SVC_THREAD = 5,
  FFDC_ROLE_PEL = 6,
  FFDC_ROLE_MAX = 7  // every role, when dumping
};

enum FFDCResult : s32 { FFDC_SUCCESS = 0, FFDC_FAILURE = 1 };

// Role names in dump file names, by value: "MinFFDC" ... "TZQ", "MaxFFDC".
extern const char* const ffdc_role_names[FFDC_ROLE_MAX + 1];

// One role's ring and the lock it is written under.
struct ffdc_buf_t {
  TZQ_MEM_OPERATORS(MEM_FFDC)
  HXCLockStruct _rdwr_lock;
  CList* buffer = nullptr;
};

class FFDC : public LogCapture {
 public:
  TZQ_MEM_OPERATORS(MEM_FFDC)

  static constexpr u32 kEntries = 1024;      // ring size of every registration by the logger
  static constexpr int kEntrySize = 4096;    // an entry holds at most 4095 characters
  static constexpr int kTextSize = 256;      // the texts below hold at most 255 characters
  // The process name when neither a module nor the process's own name is known.
  static constexpr const char* kDefaultProcessName = "hxcproc";

  // `module` names the process in dump file names (null or empty: the process's name);
  // `dir` is the dump directory (null or empty: "."); `print_seqno` adds a sequence number
  // to every location line.
  FFDC(const char* module, const char* dir, u8 print_seqno);
  ~FFDC() override;

  FFDC(const FFDC&) = delete;
  FFDC& operator=(const FFDC&) = delete;

  // The capture object the logger holds, or null.
  static FFDC* instance();
  // The table key of a thread: its 64-bit thread handle.
  static iht_key_t thread_key(HXCThreadId tid);

  // Registers thread `tid` under `role` (1 to 6), making the role's ring of `entries` slots
  // when it has none. 0, or 1 (reported to the system log) when the thread is registered
  // already.
  s32 FFDC_Register(iht_key_t tid, _ffdc_role role, u32 entries);
  // 0, or 1 (reported) when the thread is not registered.
  s32 FFDC_Unregister(iht_key_t tid);
  // Stores a copy of `entry` in the calling thread's ring and keeps `timetext` (when given)
  // as the time of the last entry. 1 when the thread is not registered.
  s32 FFDC_Log(const char* entry, const char* timetext);
  // Dumps the role's ring, or every ring for FFDC_ROLE_MAX. 0, or 1 after reporting.
  s32 FFDC_DumpLogs(_ffdc_role role, int in_signal_handler);
  // The next sequence number: 1, 2, ... 0xFFFFFFFD, then 0 and on again.
  u32 seqno();
  u8 print_seqno() const { return _print_seqno; }

  // LogCapture: formats the entry of one message and stores it for the calling thread.
  s32 write(u32 sev, const char* function, const char* file, u32 line, u32 flags,
            u32 category, u32 number, const char* text) override;

  const char* dir() const { return ffdc_dir; }
  const char* process_name() const { return processname; }
  pid_t process_id() const { return pid; }

  // The daemon's start-up: TZQ_DIAG defaults to TZQ_LOG (itself "/var/QLNStzq") and is put
  // into the environment, the diagnostics directory of `modname` below it is made and
  // entered, the calling thread is registered under FFDC_ROLE_PEL, and capture is switched
  // on unless HXCONE_DISABLE_FFDC_ON_BOOT is set to any value. 0, or -1 (reported) when the
  // directory cannot be prepared.
  static int setup_for_daemon(const char* modname);

 private:
  friend struct FFDCTestAccess;

  ffdc_buf_t* buffer_of(iht_key_t tid);
  s32 store(ffdc_buf_t* buf, const char* entry, size_t len, const char* timetext);
  s32 dump_role(u32 role, bool in_signal_handler);

  IntHashTable* _hashtblp;
  // Written under _reg_lock, read without it (by the dump of a signal handler too).
  std::atomic<ffdc_buf_t*> RoleToBuf[FFDC_ROLE_MAX];
  pid_t pid;
  char ffdc_dir[kTextSize];
  char sysinfo[kTextSize];
  char hostname[kTextSize];
  char lastlogtime[kTextSize];
  char processname[kTextSize];
  u32 _seqno = 0;
  u8 _print_seqno;
  HXCLockStruct _seq_lock;
  HXCLockStruct _reg_lock;
};
