// Signal dispositions, masks and the crash path on Unix.
#include "lib/platform/HXCSignal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "lib/platform/unix/HXCSafeSyslog.h"
#include "lib/platform/unix/HXCSpawn.h"

namespace {

// Installs signal handlers, changes the signal mask and carries a crashing process to its end. The
// three crash handlers share one path: restore the default action, run the registered callbacks,
// log, dump the stack, run the diagnostics script, then raise the signal again so that the process
// ends by it. The callback table is shared between ordinary code and handlers; its slots are
// atomic, with null meaning free, so a handler reads them without a lock. The alternate stack and
// the log's time offset must be prepared before a crash, which HXCSigset does for SIGSEGV and
// SIGBUS.
std::atomic<HXCCrashCallback> g_callbacks[HXC_MAX_CRASH_CALLBACKS];

int set_action(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // SA_ONSTACK has an effect only in a thread that has an alternate stack; elsewhere the handler
  // runs on the normal one. SA_RESTART lets many interrupted system calls resume instead of
  // failing with EINTR.
  sa.sa_flags = SA_RESTART | SA_ONSTACK;
  return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}

int change_mask(int how, int sig) {
  sigset_t set;
  sigemptyset(&set);
  if (sigaddset(&set, sig) != 0) return -1;
  int rc = pthread_sigmask(how, &set, nullptr);
  // pthread_sigmask returns its error instead of setting errno, so it is copied there for callers.
  // The mask changed is that of the calling thread.
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

// Creates `path` for writing, exclusively and readable only by the owner. A file left by an
// earlier process with the same id is removed first; a link planted there is removed, never
// followed.
int create_private(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST && unlink(path) == 0) {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  return fd;
}

void write_text(int fd, const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  ssize_t w = write(fd, text, n);
  (void)w;
}

// The command name of the process (its first thread), read without allocating; '/' and
// control characters become '_' so the name stays one file-name component.
bool process_name(char* out, unsigned size) {
  int fd = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, out, size - 1);
  close(fd);
  if (n <= 0) return false;
  // The kernel ends the name with a newline. If nothing else was read, n drops to 0 and the result
  // is false.
  if (out[n - 1] == '\n') --n;
  out[n] = '\0';
  for (ssize_t i = 0; i < n; ++i) {
    if (out[i] == '/' || static_cast<unsigned char>(out[i]) < 0x20) out[i] = '_';
  }
  return n > 0;
}

// Runs argv with standard output and error in `out_fd`, letting the program trace this
// process (some systems allow tracing by ancestors only). The wait status, or -1 with errno.
int run_into(char* const argv[], int out_fd, bool allow_trace) {
  HXCSpawnSpec spec;
  spec.path = argv[0];
  spec.argv = argv;
  spec.stdout_fd = out_fd;
  spec.stderr_fd = out_fd;
  spec.report_exec_error = true;
  if (allow_trace) prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  pid_t pid = HXCSpawn(spec);
  // The prctl call below may overwrite errno, so the spawn's error is kept first.
  int e = errno;
  if (allow_trace) prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  if (pid < 0) {
    errno = e;
    return -1;
  }
  return HXCWaitChild(pid);
}

void crash_path(int sig, const char* message) {
  // The default action comes back before anything else, so a repeat of the same signal during the
  // steps below ends the process instead of entering this path again.
  HXCSigsetDfl(sig);
  for (auto& slot : g_callbacks) {
    HXCCrashCallback cb = slot.load();
    if (cb != nullptr) cb(sig);
  }
  HXCSafeSyslog(2, message);
  HXCDumpStack();
  HXCRunDiag();
  // With the default action restored the signal ends the process; it is held while this
  // handler runs, so release it once raised.
  raise(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

int HXCSigset(int sig, void (*handler)(int)) {
  if (sig == SIGSEGV || sig == SIGBUS) {
    // After a stack overflow the handler has no room on the exhausted stack, so the alternate one
    // is set up before the handler is installed. It belongs to the calling thread; other threads
    // need their own HXCSignalStackInit call.
    HXCSignalStackInit();
    HXCSafeSyslogPrepare();
  }
  return set_action(sig, handler);
}

int HXCSigsetDfl(int sig) { return set_action(sig, SIG_DFL); }
int HXCSigignore(int sig) { return set_action(sig, SIG_IGN); }
int HXCSighold(int sig) { return change_mask(SIG_BLOCK, sig); }
int HXCSigrelse(int sig) { return change_mask(SIG_UNBLOCK, sig); }

// SIGSEGV goes first, so the preparation in HXCSigset has been done by the time the SIGABRT
// handler is installed. A failure does not stop the others from being tried.
int HXCSetCrashHandlers() {
  int rc = HXCSigset(SIGSEGV, HXCSegvHandler);
  rc |= HXCSigset(SIGABRT, HXCAbrtHandler);
  rc |= HXCSigset(SIGBUS, HXCBusHandler);
  return rc != 0 ? -1 : 0;
}

int HXCSetDaemonDispositions() {
  int rc = HXCSigignore(SIGIO);
  rc |= HXCSigignore(SIGPIPE);
  // Blocked in the calling thread and inherited by threads it creates later, so this belongs
  // before they start.
  rc |= HXCSighold(SIGUSR1);
  return rc != 0 ? -1 : 0;
}
unsigned int HXCAlarm(unsigned int seconds) { return alarm(seconds); }

int HXCSignalStackInit() {
  stack_t current;
  // A stack that the thread already has is kept, which makes repeated calls harmless.
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return 0;
  // Room for the handler's own buffers (a few pages) above the system's minimum.
  const size_t size = 64 * 1024 + static_cast<size_t>(sysconf(_SC_SIGSTKSZ) > 0
                                                          ? sysconf(_SC_SIGSTKSZ)
                                                          : SIGSTKSZ);
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return -1;
  stack_t ss {};
  ss.ss_sp = mem;
  ss.ss_size = size;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, size);
    return -1;
  }
  return 0;
}

void HXCSegvHandler(int sig) {
  crash_path(sig, "HXC WARNING Q-16-25-53022 Process received SIGSEGV");
}

void HXCBusHandler(int sig) {
  crash_path(sig, "HXC WARNING Q-16-25-53023 Process received SIGBUS");
}

void HXCAbrtHandler(int sig) {
  crash_path(sig, "HXC WARNING Q-16-25-53024 Process received SIGABRT");
}

// Unlike the crash handlers this one only logs and returns, so the process carries on.
void kmb_heartbeat_alarm_handler(int /*sig*/) {
  HXCSafeSyslog(2,
                "HXC WARNING Q-16-25-51047 VZT Self Check: Excessive delay in the VZT heartbeat "
                "to KMB (10 seconds)");
}

// Claims the first free slot by compare-and-exchange, so two threads cannot take the same one.
// Null is refused because it marks a free slot, and a full table gives -1. A callback added twice
// takes two slots and runs twice.
int HXCAddCrashCallback(HXCCrashCallback cb) {
  if (cb == nullptr) return -1;
  for (auto& slot : g_callbacks) {
    // Set anew for each slot, since a failed exchange overwrites it with the slot's content.
    HXCCrashCallback empty = nullptr;
    if (slot.compare_exchange_strong(empty, cb)) return 0;
  }
  return -1;
}

// Goes through the whole table without stopping at the first match, so a callback that was added
// twice is gone after one call.
void HXCRemoveCrashCallback(HXCCrashCallback cb) {
  for (auto& slot : g_callbacks) {
    HXCCrashCallback expected = cb;
    slot.compare_exchange_strong(expected, nullptr);
  }
}

int HXCDumpStack() {
  int saved_errno = errno;
  const long pid = static_cast<long>(getpid());
  char name[64];
  char file[160];
  // The name is relative, so the file lands in the current directory: process 4711 named a/b gives
  // stack_4711_a_b.txt.
  HXCSafeText path(file, sizeof file);
  path.str("stack_").num(pid);
  if (process_name(name, sizeof name)) path.str("_").str(name);
  path.str(".txt");

  char pid_text[24];
  HXCSafeText(pid_text, sizeof pid_text).num(pid);
  char program[] = "/usr/bin/gstack";
  char* argv[] = {program, pid_text, nullptr};

  int rc = -1;
  int fd = create_private(file);
  int failure = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // Any wait status counts as success here, so 0 means that the program was run and waited for,
    // not that it exited with 0.
    if (run_into(argv, fd, true) >= 0) {
      rc = 0;
    } else {
      failure = errno;
      char note[128];
      HXCSafeText(note, sizeof note)
          .str("cannot run /usr/bin/gstack, errno ")
          .num(failure)
          .str("\n");
      write_text(fd, note);
    }
    close(fd);
  }
  if (rc != 0) {
    char line[128];
    HXCSafeText(line, sizeof line)
        .str("HXC ERROR Q-16-25-53025 Failed to dump stack for the process, errno ")
        .num(failure);
    HXCSafeSyslog(1, line);
  }
  errno = saved_errno;
  return rc;
}

void HXCRunDiag() {
  int saved_errno = errno;
  const long pid = static_cast<long>(getpid());
  char out_name[64];
  HXCSafeText(out_name, sizeof out_name).str("tzq_diag_out_").num(pid).str(".txt");

  // The environment is not trusted in a set-id process.
  const char* home = secure_getenv("HXC_HOME");
  // Without HXC_HOME the path is /opt/QLNShxc/bin//tzq_diag; the doubled slash counts as one.
  char script[4200];
  HXCSafeText(script, sizeof script)
      .str(home != nullptr ? home : "/opt/QLNShxc")
      .str("/bin/")
      .str("/tzq_diag");

  struct stat st;
  int rc;
  do {
    rc = stat(script, &st);
  } while (rc != 0 && errno == EINTR);
  const bool runnable = rc == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
  // The script runs with this process's rights, so it must belong to root or the effective user
  // and be writable by neither group nor others: mode 0755 passes, 0775 does not.
  const bool trusted = runnable && (st.st_uid == 0 || st.st_uid == geteuid()) &&
                       (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!trusted) {
    HXCSafeSyslog(1, "HXC ERROR Q-16-25-53030 Check the Tessarine core file located at "
                     "/var/QLNStzq/diag/");
    errno = saved_errno;
    return;
  }
  HXCSafeSyslog(4, "HXC NOTICE Q-16-25-53028 Beginning execution of the diagnostics script");
  char pid_text[24];
  HXCSafeText(pid_text, sizeof pid_text).num(pid);
  char* argv[] = {script, pid_text, nullptr};
  // Created only after the checks, so a refused script leaves no empty output file behind.
  int fd = create_private(out_name);
  int status = fd >= 0 ? run_into(argv, fd, false) : -1;
  // Covers both a file that could not be created and a script that could not be run; errno still
  // holds the cause, as building the text makes no system call.
  if (status < 0) {
    char line[128];
    HXCSafeText(line, sizeof line)
        .str("HXC ERROR Q-16-25-53027 Execution of the diagnostics script failed, errno ")
        .num(errno);
    HXCSafeSyslog(1, line);
  } else {
    HXCSafeSyslog(4, "HXC NOTICE Q-16-25-53029 Completed execution of the diagnostics script");
    // Once the run is complete the output becomes read-only, even for its owner.
    fchmod(fd, 0400);
  }
  if (fd >= 0) close(fd);
  errno = saved_errno;
}
