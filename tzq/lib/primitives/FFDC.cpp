// First-failure capture: registration, entries, sequence numbers and the dump files, and the
// logger's static entry points for them.
#include "lib/primitives/FFDC.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCLock.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSignal.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/HXCThread.h"
#include "lib/platform/unix/HXCSafeSyslog.h"
#include "lib/primitives/CList.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/Log.h"

// Indexed by role value, so the order must follow the role enumeration; the name also becomes part
// of the role's dump file name.
const char* const ffdc_role_names[FFDC_ROLE_MAX + 1] = {
    "MinFFDC", "AGFWMain", "AGFWIMF", "AGFWNotifier", "AGFWTimer", "AGFWSvc", "TZQ", "MaxFFDC"};

namespace {

// Priority of every message of the capture in the system log.
constexpr u32 kReportSev = 4;
// How often a dump inside a signal handler tries a ring's lock, 1 ms apart, before it reads
// the ring without it (the crashed thread may be the holder).
constexpr int kHandlerLockTries = 100;

void copy_text(char* dst, const char* src, size_t size) {
  hxcstrlcpy(dst, src != nullptr ? src : "", static_cast<unsigned int>(size));
}

// A system-log line: through the signal-safe writer inside a handler.
void report(bool in_signal_handler, const char* text) {
  if (in_signal_handler) {
    HXCSafeSyslog(kReportSev, text);
  } else {
    HXCSyslog(kReportSev, "%s", text);
  }
}

// Buffered raw writes of one dump file; safe inside a signal handler.
class DumpWriter {
 public:
  explicit DumpWriter(int fd) : fd_(fd) {}
  // False once a write of the buffer has failed (`error()` holds its errno).
  bool put(const char* s) {
    // A full buffer is written out only when another character arrives, so a true result does not
    // mean the text has reached the file. The caller must end with flush().
    while (*s != '\0') {
      if (len_ == sizeof buf_ && !flush()) return false;
      buf_[len_++] = *s++;
    }
    return true;
  }
  bool flush() {
    size_t off = 0;
    // A write may take only part of the data: if 2048 bytes are pending and 1000 are taken, the
    // next round starts at offset 1000 with 1048 left. An interrupted write is simply tried again.
    while (off < len_) {
      const ssize_t w = ::write(fd_, buf_ + off, len_ - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    len_ = 0;
    return true;
  }
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
  size_t len_ = 0;
  char buf_[2048];
};

// Creates the dump file afresh, readable by the owner only: a file (or a planted link) of
// that name is removed first, never followed or written through.
int create_dump(const char* path) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | HXC_O_NOFOLLOW | HXC_O_CLOEXEC;
  // O_EXCL makes the open fail if the name exists in any form. The name is then removed and
  // creation is tried once more; if it has reappeared by then, the result is negative.
  int fd = open(path, flags, 0600);
  if (fd < 0 && errno == EEXIST && unlink(path) == 0) fd = open(path, flags, 0600);
  return fd;
}

// Takes a ring's mutex inside a signal handler, giving up after a short while.
bool try_lock_in_handler(HXCLockStruct* lockp) {
  // At 100 tries with a 1 ms sleep after each failure, the handler waits about a tenth of a second
  // before giving up.
  for (int i = 0; i < kHandlerLockTries; ++i) {
    if (HXCLockTryMutexOnly(lockp) != 0) return true;
    struct timespec one_ms = {0, 1000000};
    nanosleep(&one_ms, nullptr);
  }
  return false;
}

// FFDC_ROLE_MAX asks for every role that has a ring, and the 1 selects the signal-handler paths
// for locking and reporting.
void crash_dump(int) { Log::dump_ffdc(FFDC_ROLE_MAX, 1); }

// Guards both the creation of the single capture object and the flag below.
HXC_CONSTINIT_MUTEX std::mutex g_create_lock;
bool g_crash_callback_added = false;

// The entry's time stamp, formatted once per second per thread.
struct Stamp {
  // No current time equals -1, so a thread's first message formats the stamp.
  time_t second = static_cast<time_t>(-1);
  char text[32] = {};
  size_t len = 0;
};
thread_local Stamp t_stamp;

}  // namespace

// ---------------------------------------------------------------------------------------
// The capture object

FFDC::FFDC(const char* module, const char* dir, u8 print_seqno)
    : _hashtblp(new IntHashTable("FFDCIntHashTable", 1024, iht_func)),
      pid(HXCGetPid()),
      _print_seqno(print_seqno) {
  for (auto& b : RoleToBuf) b.store(nullptr, std::memory_order_relaxed);
  if (module != nullptr && *module != '\0') {
    copy_text(processname, module, sizeof processname);
  } else if (char* name = HXCGetProcName()) {
    copy_text(processname, *name != '\0' ? name : kDefaultProcessName, sizeof processname);
    delete[] name;
  } else {
    copy_text(processname, kDefaultProcessName, sizeof processname);
  }
  // The name is one component of the dump file's name.
  for (char* p = processname; *p != '\0'; ++p) {
    // A slash would be read as a directory separator in the dump path; "a/b" becomes "a_b".
    if (*p == '/') *p = '_';
  }
  copy_text(ffdc_dir, dir != nullptr && *dir != '\0' ? dir : ".", sizeof ffdc_dir);

  // Until a first entry is stored, the dump header's "Created" line shows this creation time;
  // afterwards it shows the time of the latest entry.
  const time_t now = time(nullptr);
  struct tm tm {};
  HXCLocalTime(&now, &tm);
  if (strftime(lastlogtime, sizeof lastlogtime, "%m_%d_%Y.%H_%M_%S", &tm) == 0)
    lastlogtime[0] = '\0';
  HXCGetSystemName(hostname, sizeof hostname);
  hostname[sizeof hostname - 1] = '\0';
  HXCGetSysInfo(sysinfo, sizeof sysinfo);
  sysinfo[sizeof sysinfo - 1] = '\0';
  HXCLockInit(&_seq_lock);
  HXCLockInit(&_reg_lock);
}

FFDC::~FFDC() {
  // The rings are freed through the role slots, where each appears once; in the hash table several
  // threads can map to the same ring.
  for (auto& slot : RoleToBuf) {
    ffdc_buf_t* b = slot.exchange(nullptr);
    if (b == nullptr) continue;
    HXCLockDeinit(&b->_rdwr_lock);
    delete b->buffer;
    delete b;
  }
  delete _hashtblp;
  HXCLockDeinit(&_seq_lock);
  HXCLockDeinit(&_reg_lock);
}

// Yields null when the logger holds no capture object or one of another type, so callers have to
// check the result.
FFDC* FFDC::instance() { return dynamic_cast<FFDC*>(Log::ffdc_instance()); }

iht_key_t FFDC::thread_key(HXCThreadId tid) {
  static_assert(sizeof(HXCThreadId) <= sizeof(iht_key_t), "a thread handle fits a table key");
  // Zeroed first so that bytes beyond a shorter thread handle are defined and the same thread
  // gives the same key each time.
  iht_key_t key = 0;
  std::memcpy(&key, &tid, sizeof tid);
  return key;
}

s32 FFDC::FFDC_Register(iht_key_t tid, _ffdc_role role, u32 entries) {
  HXC_ASSERT(role >= FFDC_ROLE_AGFW_MAIN && role <= FFDC_ROLE_PEL);
  // Held across the check and the creation so that two threads registering for one role end up
  // sharing one ring. The entries argument counts only for the registration that creates the ring.
  HXCLockAcquire(&_reg_lock);
  ffdc_buf_t* b = RoleToBuf[role].load(std::memory_order_relaxed);
  if (b == nullptr) {
    // The pools stop the process when memory is exhausted, so these cannot come back empty.
    b = new ffdc_buf_t;
    b->buffer = new CList(entries);
    HXCLockInit(&b->_rdwr_lock);
    // The release store comes last and pairs with the acquire loads in the dump code, which does
    // not take _reg_lock: a reader that sees the pointer also sees the finished list and lock.
    RoleToBuf[role].store(b, std::memory_order_release);
  }
  const s32 rc = _hashtblp->insert(tid, b);
  HXCLockRelease(&_reg_lock);
  if (rc != 0) {
    HXCSyslog(kReportSev, "FFDC_Register: Could not insert record in hashtable for thread-id %lu",
              static_cast<unsigned long>(tid));
    return FFDC_FAILURE;
  }
  return FFDC_SUCCESS;
}

s32 FFDC::FFDC_Unregister(iht_key_t tid) {
  // Only the thread's mapping goes away; the role keeps its ring, so the entries already stored
  // can still be dumped.
  if (_hashtblp->remove(tid) != 0) {
    HXCSyslog(kReportSev,
              "FFDC_Unregister: Could not unregister record from hashtable for thread-id %lu",
              static_cast<unsigned long>(tid));
    return FFDC_FAILURE;
  }
  return FFDC_SUCCESS;
}

ffdc_buf_t* FFDC::buffer_of(iht_key_t tid) {
  void* value = nullptr;
  if (_hashtblp->inquire(tid, &value) != 0) return nullptr;
  return static_cast<ffdc_buf_t*>(value);
}

s32 FFDC::store(ffdc_buf_t* b, const char* entry, size_t len, const char* timetext) {
  // The copy is made before the lock is taken, which keeps the allocation and copying out of the
  // locked span. Once written, the copy stays with the ring; if the write fails it is freed here.
  char* copy = new char[len + 1];
  std::memcpy(copy, entry, len);
  copy[len] = '\0';
  HXCLockAcquire(&b->_rdwr_lock);
  const bool stored = b->buffer->write(copy) != nullptr;
  if (timetext != nullptr) copy_text(lastlogtime, timetext, sizeof lastlogtime);
  HXCLockRelease(&b->_rdwr_lock);
  if (!stored) {
    delete[] copy;
    HXCSyslog(kReportSev, "%s", "FFDC_Log: Unsuccessful attempt to write log");
    return FFDC_FAILURE;
  }
  return FFDC_SUCCESS;
}

s32 FFDC::FFDC_Log(const char* entry, const char* timetext) {
  ffdc_buf_t* b = buffer_of(thread_key(HXCThreadGetCurrent()));
  if (b == nullptr || entry == nullptr) return FFDC_FAILURE;
  return store(b, entry, std::strlen(entry), timetext);
}

u32 FFDC::seqno() {
  HXCLockAcquire(&_seq_lock);
  // The largest number handed out is 0xFFFFFFFD; the next increment gives 0xFFFFFFFE, which is
  // over the limit, so the count restarts at 0.
  if (++_seqno > 0xFFFFFFFDu) _seqno = 0;
  const u32 n = _seqno;
  HXCLockRelease(&_seq_lock);
  return n;
}

s32 FFDC::write(u32 sev, const char* function, const char* file, u32 line, u32 flags,
                u32 category, u32 number, const char* text) {
  // Only a registered thread's messages are kept: find its ring before formatting.
  ffdc_buf_t* b = buffer_of(thread_key(HXCThreadGetCurrent()));
  if (b == nullptr) return FFDC_FAILURE;

  Stamp& st = t_stamp;
  const time_t now = time(nullptr);
  // The converted text is reused until the second changes, which spares a local-time conversion
  // for each message in a burst.
  if (now != st.second) {
    struct tm tm {};
    HXCLocalTime(&now, &tm);
    st.len = strftime(st.text, sizeof st.text, "%Y-%m-%d %H:%M:%S ", &tm);
    st.second = now;
  }
  char entry[kEntrySize];
  std::memcpy(entry, st.text, st.len);
  size_t len = st.len;
  const size_t room = sizeof entry;
  // The kernel's thread id: unique, and it fits the entry's 32-bit field.
  const unsigned tid = HXCGetThreadNumber();
  if (text == nullptr) text = "";
  int n;
  // Debug and application severities index different name tables, so the flag must be tested
  // before the lookup, and each lookup checks its own range first.
  if (flags & LOGF_DEBUG) {
    const char* tag = sev < static_cast<u32>(DBG_LEV_END) ? ulog_dbg_lev_names[sev] : "DBG_UNKNOWN";
    n = snprintf(entry + len, room - len, " [FFDC] [%u] %s %s %s\n", tid, Log::mnemonic(), tag,
                 text);
  } else {
    const char* name = sev < static_cast<u32>(SEV_APP_END) ? Log::app_sev_name(sev) : "SEV_UNKNOWN";
    // Category and number are packed into one value: category 2 with number 5 prints as 131077.
    n = snprintf(entry + len, room - len, " [FFDC] [%u] %s %s %d %s\n", tid, Log::mnemonic(),
                 name, static_cast<int>(category * 65536u + number), text);
  }
  // snprintf returns the length the full text needs, not what was stored, so len can now exceed
  // the buffer. The test that follows then skips the source line, which also keeps room - len from
  // wrapping below zero.
  if (n > 0) len += static_cast<size_t>(n);
  if (len < room - 1 && file != nullptr && function != nullptr) {
    if (_print_seqno) {
      // A sequence number is used up only here, so an entry without room for its source line takes
      // none.
      n = snprintf(entry + len, room - len, "\t%s:%s[%d]:%lu\n", file, function,
                   static_cast<int>(line), static_cast<unsigned long>(seqno()));
    } else {
      n = snprintf(entry + len, room - len, "\t%s:%s[%d]\n", file, function,
                   static_cast<int>(line));
    }
    if (n > 0) len += static_cast<size_t>(n);
  }
  if (len > room - 1) {
    // Cut to 4095 characters, still ending its line so the dump keeps one entry per line.
    len = room - 1;
    // The last kept character is overwritten by the newline; store() adds its own terminator, so
    // none is needed here.
    entry[len - 1] = '\n';
  }
  char timetext[sizeof st.text];
  // The test for zero keeps the subtraction from wrapping when strftime produced nothing.
  const size_t tlen = st.len > 0 ? st.len - 1 : 0;  // without the blank that ends the stamp
  std::memcpy(timetext, st.text, tlen);
  timetext[tlen] = '\0';
  return store(b, entry, len, timetext);
}

// ---------------------------------------------------------------------------------------
// Dumps

s32 FFDC::dump_role(u32 role, bool in_signal_handler) {
  // The role must already have a ring, which FFDC_DumpLogs checks before it calls here; the
  // pointer is used without a test.
  ffdc_buf_t* b = RoleToBuf[role].load(std::memory_order_acquire);
  char path[1024];
  HXCSafeText p(path, sizeof path);
  // With directory /tmp/d, role name TZQ, process id 42 and process name agent, the path is
  // /tmp/d/FFDC_TZQ_42_agent.log.
  p.str(ffdc_dir).str("/FFDC_").str(ffdc_role_names[role]).str("_").num(pid).str("_");
  p.str(processname).str(".log");

  bool locked = false;
  if (in_signal_handler) {
    // On failure the dump goes on without the lock, and unlock below then does nothing. The
    // release call must match the way the lock was taken, hence the two branches there.
    locked = try_lock_in_handler(&b->_rdwr_lock);
  } else {
    HXCLockAcquire(&b->_rdwr_lock);
    locked = true;
  }
  auto unlock = [&]() {
    if (!locked) return;
    if (in_signal_handler) {
      HXCLockReleaseMutexOnly(&b->_rdwr_lock);
    } else {
      HXCLockRelease(&b->_rdwr_lock);
    }
  };

  char msg[1200];
  HXCSafeText m(msg, sizeof msg);
  // The file is created and written while the ring's lock is held, so ordinary writers cannot
  // change the entries being read and two ordinary dumps of one role take turns.
  const int fd = create_dump(path);
  if (fd < 0) {
    unlock();
    m.str("FFDC_DumpLogToFile: Could not open file ").str(path);
    report(in_signal_handler, msg);
    return FFDC_FAILURE;
  }

  DumpWriter w(fd);
  // The chain stops at the first failed write, and the errno kept by the writer belongs to that
  // write.
  bool ok = w.put("#\n# Log File Name:     ") && w.put(path) && w.put("\n# System:       ") &&
            w.put(hostname) && w.put("\n# SysInfo:      ") && w.put(sysinfo) &&
            w.put("\n# Created:      ") && w.put(lastlogtime) && w.put("\n#\n");
  CElem* e = b->buffer->head();
  // The count read at the start bounds the walk, so it ends even if the links never reach null.
  for (s32 i = 0, count = b->buffer->count(); ok && e != nullptr && i < count; ++i) {
    if (e->value()->vtype() == VTYPE_STR && e->getstr() != nullptr) ok = w.put(e->getstr());
    e = e->next();
  }
  // After a failed put the buffer is not flushed again, so the first error is the one reported.
  bool flushed = ok && w.flush();
  HXCFchmod(fd, 0600);
  close(fd);
  unlock();
  if (!ok || !flushed) {
    m.str(ok ? "FFDC_DumpLogToFile: Could not flush file " : "FFDC_DumpLogToFile: Could not write to file ")
        .str(path)
        .str(", errno = ")
        .num(w.error());
    report(in_signal_handler, msg);
    return FFDC_FAILURE;
  }
  return FFDC_SUCCESS;
}

s32 FFDC::FFDC_DumpLogs(_ffdc_role role, int in_signal_handler) {
  HXC_ASSERT(role >= FFDC_ROLE_AGFW_MAIN && role <= FFDC_ROLE_MAX);
  const bool handler = in_signal_handler != 0;
  char msg[256];
  HXCSafeText m(msg, sizeof msg);
  if (role == FFDC_ROLE_MAX) {
    for (u32 r = FFDC_ROLE_AGFW_MAIN; r <= FFDC_ROLE_PEL; ++r) {
      // Roles nobody has registered for are skipped here, whereas asking for one such role by name
      // below is a failure. The first failed dump ends the loop, and later roles are not written.
      if (RoleToBuf[r].load(std::memory_order_acquire) == nullptr) continue;
      if (dump_role(r, handler) != FFDC_SUCCESS) {
        m.str("FFDC_DumpLogs: Error in dumping log to file for ").str(ffdc_role_names[role]).str(" role");
        report(handler, msg);
        return FFDC_FAILURE;
      }
    }
    return FFDC_SUCCESS;
  }
  if (RoleToBuf[role].load(std::memory_order_acquire) == nullptr) {
    m.str("FFDC_DumpLogs: Invalid buffer for ").str(ffdc_role_names[role]).str(" role");
    report(handler, msg);
    return FFDC_FAILURE;
  }
  if (dump_role(role, handler) != FFDC_SUCCESS) {
    m.str("FFDC_DumpLogs: Error in dumping log to file for ").str(ffdc_role_names[role]).str(" role");
    report(handler, msg);
    return FFDC_FAILURE;
  }
  return FFDC_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Daemon start-up

int FFDC::setup_for_daemon(const char* modname) {
  char value[4096];
  // A nonzero result leads to the default being put in place; a TZQ_DIAG value that was read is
  // left alone.
  if (HXCGetenv("TZQ_DIAG", value, sizeof value) != 0) {
    // The environment keeps the text itself.
    static char diag_env[sizeof value + 16];
    char* log = HXCUtils::get_log();
    hxcsnprintf(diag_env, sizeof diag_env, "TZQ_DIAG=%s", log);
    delete[] log;
    HXCPutenv(diag_env);
  }
  if (HXCUtils::create_diag_dirs(modname, nullptr, 0) != 0) return -1;
  // The calling thread is registered whether or not capture is enabled below. If this creates the
  // capture object, the null arguments mean the name comes from the process and dumps go to the
  // current directory.
  Log::register_for_ffdc(FFDC_ROLE_PEL, nullptr, nullptr, 0);
  // Only the result of the lookup matters: the text of the variable is not examined, so any value
  // that can be read leaves capture as it was.
  if (HXCGetenv("HXCONE_DISABLE_FFDC_ON_BOOT", value, sizeof value) != 0) Log::enable_ffdc();
  return 0;
}

// ---------------------------------------------------------------------------------------
// The logger's entry points

s32 Log::register_for_ffdc(_ffdc_role role, const char* module, const char* dir,
                           u8 print_seqno) {
  // Finding and creating the object must be one step, or two threads could each install their own.
  // Module, directory and print_seqno take effect only in the call that creates it.
  g_create_lock.lock();
  FFDC* f = FFDC::instance();
  if (f == nullptr) {
    f = new FFDC(module, dir, print_seqno);
    set_ffdc_instance(f);
    // The flag is set only when adding the callback succeeded, so it is not added twice, and a
    // failed attempt can be repeated if an object is created again.
    if (!g_crash_callback_added) g_crash_callback_added = HXCAddCrashCallback(&crash_dump) == 0;
  }
  g_create_lock.unlock();
  return f->FFDC_Register(FFDC::thread_key(HXCThreadGetCurrent()), role, FFDC::kEntries);
}

s32 Log::unregister_for_ffdc() {
  FFDC* f = FFDC::instance();
  // With no capture object there is nothing to undo, and the call counts as successful.
  if (f == nullptr) return 0;
  return f->FFDC_Unregister(FFDC::thread_key(HXCThreadGetCurrent()));
}

s32 Log::dump_ffdc(_ffdc_role role, int in_signal_handler) {
  // A zero result can therefore also mean that no file was written, because capture is disabled or
  // was never set up. The crash callback passes through this test too.
  if (!is_ffdc_enabled()) return 0;
  FFDC* f = FFDC::instance();
  if (f == nullptr) return 0;
  return f->FFDC_DumpLogs(role, in_signal_handler);
}
