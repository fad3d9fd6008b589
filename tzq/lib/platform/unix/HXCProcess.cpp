// Processes, pipes, commands and the environment on Unix.
#include "lib/platform/HXCProcess.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/platform/HXCFile.h"
#include "lib/platform/unix/HXCMsgRecord.h"
#include "lib/platform/unix/HXCReadOutput.h"
#include "lib/platform/unix/HXCSpawn.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/HXCString.h"

namespace {

void set_err(int* err, int value) {
  if (err != nullptr) *err = value;
}

// The priority used for a class and an optional priority text, as the command functions
// apply it.
int priority_for(const char* sched_class, const char* priority) {
  // A null class becomes empty, and at most 15 characters of a longer one are kept.
  char cls[16] = "";
  if (sched_class != nullptr) hxcstrlcpy(cls, sched_class, sizeof cls);
  // The text goes through atoi only after the check, so a missing or malformed priority counts as
  // none given and not as 0.
  if (HXCValidatePriorityStr(priority)) {
    int value = atoi(priority);
    return HXCValidatePriorityValue(cls, &value);
  }
  return HXCValidatePriorityValue(cls, nullptr);
}

// Forms one shell command line and returns the status from HXCsystem, where -1 means failure.
int run_command(const char* cmd, const char* args, int wait, const char* sched_class,
                const char* priority, const sigset_t* mask) {
  char cls[16] = "";
  if (sched_class != nullptr) hxcstrlcpy(cls, sched_class, sizeof cls);
  int prio = priority_for(cls, priority);
  char text[HXC_CMD_SIZE];
  HXCFormCmd(text, sizeof text, cls, prio, cmd, args);
  // The ampersand lets the shell return at once, so the status is then the shell's and not the
  // command's.
  if (!wait) hxcstrlcat(text, " &", sizeof text);
  return HXCsystem(text, cls, prio, mask);
}

// The command names of the running processes, with their ids.
struct ProcEntry {
  pid_t pid;
  std::string comm;
};

// Returns false only when /proc cannot be opened. Processes that end during the scan are simply
// left out.
bool list_processes(std::vector<ProcEntry>* out) {
  DIR* d = opendir("/proc");
  if (d == nullptr) return false;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Keeps only entries that are numbers throughout, such as 812; self or 12a is skipped.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    char name[64];
    ssize_t n = read(fd, name, sizeof name - 1);
    close(fd);
    if (n <= 0) continue;
    if (name[n - 1] == '\n') --n;
    out->push_back({static_cast<pid_t>(pid), std::string(name, static_cast<size_t>(n))});
  }
  closedir(d);
  return true;
}

// Signal 0 tests for the process without sending anything. The check for a positive id matters
// because kill takes 0 and negative ids as groups. A process the caller may not signal counts as
// absent.
bool process_exists(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

std::atomic<HXCExitHook> g_exit_hook{nullptr};
sigset_t g_def_mask;

// Reads everything from `fd` into a new[] text (at most the builder's limit kept).
char* collect_output(int fd) {
  HXCStrBuffer out(256);
  char piece[256];
  for (;;) {
    ssize_t n = read(fd, piece, 255);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    out.append(piece, piece + n);  // past the limit the rest is drained and dropped
  }
  char* text = out.detach();
  if (text == nullptr) {
    text = new char[1];
    text[0] = '\0';
  }
  return text;
}

// Runs the child with its standard output on a pipe and reads that to the end before reaping it.
// The caller owns *output, which stays null if the child could not be started or waited for.
int piped_run(const HXCSpawnSpec& base, char** output, int* exitcode) {
  if (output != nullptr) *output = nullptr;
  int fds[2];
  // Stands for a failed pipe, start or wait; it is replaced only by a real status.
  int code = 1;
  if (pipe2(fds, O_CLOEXEC) == 0) {
    HXCSpawnSpec spec = base;
    spec.stdout_fd = fds[1];
    spec.close_fd = fds[0];
    pid_t pid = HXCSpawn(spec);
    // The parent must drop its own write end, or the read below would never see the end of the
    // output.
    close(fds[1]);
    if (pid > 0) {
      // Reading comes before waiting: a child that fills the pipe blocks until someone reads, and
      // waiting first would then hang both.
      char* text = collect_output(fds[0]);
      int status = HXCWaitChild(pid);
      if (status >= 0) {
        code = status;
        // Ownership moves to the caller, and clearing text turns the delete below into a no-op.
        if (output != nullptr) {
          *output = text;
          text = nullptr;
        }
      }
      delete[] text;
    }
    close(fds[0]);
  }
  if (exitcode != nullptr) *exitcode = code;
  return code;
}

}  // namespace

// ---- Priorities and command forming -------------------------------------------------------

int HXCValidatePriorityStr(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
  }
  return 1;
}

void HXCLogClassNotSupported(MsgStruct** msg, const char* sched_class) {
  // Without a place for the record there is nothing to report. Otherwise *msg is overwritten and
  // the caller owns the new record.
  if (msg == nullptr) return;
  const char* cls = sched_class != nullptr ? sched_class : "";
  char text[HXC_CMD_SIZE];
  hxcsnprintf(text, sizeof text, "Scheduling class (%s) is not supported", cls);
  *msg = HXCMakeMsgRecord(16001, text, cls);
}

void HXCSetClassAndPriority(const char* sched_class, const char* priority, MsgStruct** msg) {
  if (msg != nullptr) *msg = nullptr;
  if (sched_class == nullptr) return;
  // A valid text passes its number with 0 as the third argument. Anything else passes 0 with a 1
  // there, which keeps a missing priority apart from a given priority of 0.
  if (HXCValidatePriorityStr(priority)) {
    HXCChangeClassAndPriority(sched_class, atoi(priority), 0, msg);
  } else {
    HXCChangeClassAndPriority(sched_class, 0, 1, msg);
  }
}

// ---- Starting processes -------------------------------------------------------------------

int HXCCreateProcess(const char* cmd, const char* args, int /*console*/, int wait,
                     const char* sched_class, const char* priority, const sigset_t* mask) {
  // Returns 1 whenever the shell ran, even if the command itself failed;
  // HXCCreateProcessExitStatus tells how it ended.
  return run_command(cmd, args, wait, sched_class, priority, mask) == -1 ? 0 : 1;
}

int HXCCreateProcessExitStatus(const char* cmd, const char* args, int /*console*/, int wait,
                               const char* sched_class, const char* priority,
                               const sigset_t* mask) {
  int status = run_command(cmd, args, wait, sched_class, priority, mask);
  // A shell killed by a signal has no exit code and is reported as -1, like a failed start.
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

pid_t HXCCreateProcessID(const char* cmd, const char* args, int /*console*/, int /*wait*/,
                         const char* /*sched_class*/, const char* /*priority*/) {
  char text[HXC_CMD_SIZE];
  HXCFormCmd(text, sizeof text, nullptr, 0, cmd, args);
  // Writable arrays, because argv holds char* and string literals cannot be used as such.
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, text, nullptr};
  HXCSpawnSpec spec;
  spec.path = "/bin/sh";
  spec.argv = argv;
  pid_t pid = HXCSpawn(spec);
  if (pid < 0) return -1;
  HXCWaitChild(pid);
  return pid;
}

// Starts a program directly, without a shell, so its arguments need no quoting. Returns 1 once it
// is started, whatever its exit status.
int HXCCreateProcessArgv(char* const argv[], int wait, const char* sched_class,
                         const char* priority, const sigset_t* mask, int* status) {
  // The value stays -1 when the start fails or nobody waits.
  if (status != nullptr) *status = -1;
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
    errno = EINVAL;
    return 0;
  }
  char cls[16] = "";
  if (sched_class != nullptr) hxcstrlcpy(cls, sched_class, sizeof cls);
  HXCSpawnSpec spec;
  spec.path = argv[0];
  spec.argv = argv;
  // As in a shell, only a name without a slash is looked up in the search path.
  spec.search_path = strchr(argv[0], '/') == nullptr;
  spec.sigmask = mask;
  // RT in either letter case selects round-robin scheduling; all other classes use the normal
  // policy.
  spec.sched_policy = strcasecmp(cls, "RT") == 0 ? SCHED_RR : SCHED_OTHER;
  spec.sched_priority = priority_for(cls, priority);
  spec.unlock_memory = true;
  spec.detach = !wait;
  spec.report_exec_error = true;
  pid_t pid = HXCSpawn(spec);
  if (pid < 0) return 0;
  if (wait) {
    int st = HXCWaitChild(pid);
    if (status != nullptr) *status = st;
  }
  return 1;
}

int HXCStartService(const char* name, const char* args, int* err, const char* /*host*/) {
  if (name == nullptr || name[0] == '\0') {
    set_err(err, EINVAL);
    return 0;
  }
  // The words in argv point into this copy and the first entry into program, so both strings must
  // live until the start has returned.
  std::string copy = args != nullptr ? args : "";
  std::vector<char*> argv;
  std::string program = name;
  argv.push_back(program.data());
  char* cursor = copy.data();
  // Splits at blanks, tabs and newlines only. Quotes have no meaning: -m "a b" becomes the three
  // words -m, "a and b".
  while (char* word = hxcstrtok(&cursor, " \t\n")) {
    // Empty words are dropped, so two blanks in a row add no empty argument.
    if (word[0] != '\0') argv.push_back(word);
  }
  argv.push_back(nullptr);
  int ok = HXCCreateProcessArgv(argv.data(), 0, nullptr, nullptr, nullptr, nullptr);
  // errno is read straight after the failed start, before another call can change it.
  set_err(err, ok ? 0 : errno);
  return ok;
}

int HXCCreatePipedProcess(const char* cmdline, char** output, char** errtext, int* exitcode) {
  // The error text is only ever set to null; results come back through output and exitcode.
  if (errtext != nullptr) *errtext = nullptr;
  std::string text = cmdline != nullptr ? cmdline : "";
  char sh[] = "sh";
  char dash_c[] = "-c";
  char* argv[] = {sh, dash_c, text.data(), nullptr};
  HXCSpawnSpec spec;
  spec.path = "/bin/sh";
  spec.argv = argv;
  spec.report_exec_error = true;
  return piped_run(spec, output, exitcode);
}

int HXCCreatePipedProcessArgv(char* const argv[], char** output, int* exitcode) {
  // Bad arguments look like a failed start: no output and code 1.
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') {
    if (output != nullptr) *output = nullptr;
    if (exitcode != nullptr) *exitcode = 1;
    return 1;
  }
  HXCSpawnSpec spec;
  spec.path = argv[0];
  spec.argv = argv;
  spec.search_path = strchr(argv[0], '/') == nullptr;
  spec.report_exec_error = true;
  return piped_run(spec, output, exitcode);
}

namespace {

// The set-up of every command the daemon runs for itself.
HXCSpawnSpec clean_spec(char* const argv[], const sigset_t* empty) {
  HXCSpawnSpec spec;
  spec.path = argv[0];
  spec.argv = argv;
  spec.sigmask = empty;
  spec.default_sigpipe = true;
  spec.close_other_fds = true;
  spec.report_exec_error = true;
  return spec;
}

// Monotonic, so deadlines are not moved by clock changes. For example, 12 s and 345678901 ns give
// 12345.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int HXCStartCommandArgv(char* const argv[]) {
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] != '/') {
    errno = EINVAL;
    return 0;
  }
  sigset_t empty;
  sigemptyset(&empty);
  HXCSpawnSpec spec = clean_spec(argv, &empty);
  spec.detach = true;
  spec.share_memory = true;
  // A 1 says only that the program was started; its result is not collected.
  return HXCSpawn(spec) < 0 ? 0 : 1;
}

// Runs a program and collects its output until it ends or the time is up. Returns -1 on time-out,
// 1 when it could not be started or its status is lost, and otherwise the wait status, which
// HXCCommandExitStatus decodes.
int HXCReadCommandArgv(char* const argv[], int timeout_ms, char** output, int* timed_out, int* cut) {
  if (output != nullptr) *output = nullptr;
  if (timed_out != nullptr) *timed_out = 0;
  if (cut != nullptr) *cut = 0;
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] != '/') return 1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 1;
  sigset_t empty;
  sigemptyset(&empty);
  HXCSpawnSpec spec = clean_spec(argv, &empty);
  spec.share_memory = true;
  spec.stdout_fd = fds[1];
  spec.close_fd = fds[0];
  pid_t pid = HXCSpawn(spec);
  // Only the child may hold the write end now, or the end of its output would never show.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return 1;
  }
  // The program's end is watched through a process descriptor beside the pipe, so that one
  // which closes its output and goes on running is caught by the same deadline.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // A time-out of zero or less puts the deadline at the present moment, so the first check below
  // expires and the program is killed.
  const long long deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 0);
  HXCReadOutput out(cut);
  bool open_pipe = true, ended = false, expired = false;
  int status = -1;
  while (!ended) {
    long long left = deadline - now_ms();
    if (left <= 0) {
      expired = true;
      break;
    }
    struct pollfd p[2];
    int n = 0;
    if (open_pipe) p[n++] = {fds[0], POLLIN, 0};
    if (pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
    if (n == 0) break;  // no process descriptor: the pipe's end stands for the program's
    // Waits at most one second at a time and then works out the remaining time afresh.
    int r = poll(p, static_cast<nfds_t>(n), static_cast<int>(left > 1000 ? 1000 : left));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      if (open_pipe && p[i].fd == fds[0]) {
        char piece[4096];
        ssize_t got = read(fds[0], piece, sizeof piece);
        if (got > 0) {
          out.keep(piece, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          // An end or a real error stops the polling of this pipe. Otherwise poll would report the
          // closed pipe again and again and the loop would spin.
          open_pipe = false;
        }
      } else if (p[i].fd == pidfd) {
        // The process descriptor becomes readable when the program ends. This call also reaps it,
        // so the code below must not wait for it a second time.
        ended = waitpid(pid, &status, WNOHANG) == pid;
      }
    }
  }
  if (expired) {
    // The wait after the kill reaps the child, so no zombie is left. Output read before the
    // deadline is still handed over.
    kill(pid, SIGKILL);
    status = HXCWaitChild(pid);
  } else if (!ended) {
    status = HXCWaitChild(pid);
  } else {
    // Whatever the program wrote before it ended is still in the pipe.
    for (;;) {
      char piece[4096];
      // Reading must not block here, since a child of the ended program may still hold the write
      // end open. The loop stops when the pipe is empty or closed.
      int flags = fcntl(fds[0], F_GETFL);
      fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
      ssize_t got = read(fds[0], piece, sizeof piece);
      if (got > 0) {
        out.keep(piece, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;
    }
  }
  if (pidfd >= 0) close(pidfd);
  close(fds[0]);
  out.hand_over(output);
  if (expired) {
    if (timed_out != nullptr) *timed_out = 1;
    return -1;
  }
  return status < 0 ? 1 : status;
}

// On Linux a program that exits with 3 has the status 768, which becomes 3 here; death by a signal
// gives -1.
int HXCCommandExitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int HXCCreateChildProcess(const char* /*path*/, char* const /*argv*/[], int /*in*/, int /*out*/,
                          int /*errfd*/, pid_t* /*pid*/, int* err) {
  set_err(err, 0);
  return 1;
}

pid_t HXCFork() { return fork(); }

// Sets state to 1 while the child runs, 0 once it has ended and 2 when it cannot be queried. It
// works only for children of the caller. Seeing the end also reaps the child, so a second call for
// the same id fails.
int HXCIsProcessRunning(pid_t pid, int* state, int* exitcode, int* err) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    set_err(err, errno);
    if (state != nullptr) *state = 2;
    if (exitcode != nullptr) *exitcode = 0;
    return 0;
  }
  set_err(err, 0);
  if (r == 0) {
    if (state != nullptr) *state = 1;
    if (exitcode != nullptr) *exitcode = 0;
  } else {
    if (state != nullptr) *state = 0;
    if (exitcode != nullptr) *exitcode = WEXITSTATUS(status);
  }
  return 1;
}

void HXCTerminateProcess(pid_t pid) {
  // The check also keeps out ids of zero and below, for which kill would reach whole groups of
  // processes.
  if (process_exists(pid)) kill(pid, SIGKILL);
}

void HXCAbortProcess(pid_t pid) {
  if (process_exists(pid)) kill(pid, SIGABRT);
}

pid_t HXCGetPid() { return getpid(); }

// The Solaris build reads the name from the process-information file instead.
#if !defined(HXC_SUNOS)
char* HXCGetProcName() {
  // Reads the caller's own name from /proc. The caller frees the result with delete[]; it is null
  // when the entry cannot be opened or has no name line.
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(getpid()));
  FILE* f = fopen(path, "re");
  if (f == nullptr) return nullptr;
  char line[4096];
  char* name = nullptr;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "Name:", 5) != 0) continue;
    char* p = line + 5;
    while (*p == ' ' || *p == '\t') ++p;
    // Stops at the newline, so a line of Name, colon, tab and hxcd yields just hxcd.
    size_t n = strcspn(p, "\n");
    name = new char[n + 1];
    memcpy(name, p, n);
    name[n] = '\0';
    break;
  }
  fclose(f);
  return name;
}
#endif

void HXCGetProcessTimes(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  struct tms t;
  times(&t);
  double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Keeps the divisions below from dividing by zero. With 100 ticks a second, 250 ticks print as
  // 2.50 seconds.
  if (ticks <= 0) ticks = 100;
  hxcsnprintf(buf, static_cast<unsigned>(size),
              "user time\t%5.2f seconds\nsystem time\t%5.2f seconds\n",
              static_cast<double>(t.tms_utime) / ticks, static_cast<double>(t.tms_stime) / ticks);
}

// Counts exact matches, including the caller if it bears the name. Returns -1 for a null name or
// an unreadable process list, while 0 means none is running.
int HXCGetProcessCount(const char* name, const char* /*tmpfile*/) {
  if (name == nullptr) return -1;
  std::vector<ProcEntry> procs;
  if (!list_processes(&procs)) return -1;
  int count = 0;
  for (const auto& p : procs) {
    if (p.comm == name) ++count;
  }
  return count;
}

// Asks the matching processes to end and kills those that do not. Returns -1 when the list cannot
// be read or nothing has the name, and otherwise 1, even if a process survives.
int HXCKillProcessByName(const char* name) {
  if (name == nullptr) return -1;
  std::vector<ProcEntry> procs;
  if (!list_processes(&procs)) return -1;
  std::vector<pid_t> listed;
  const pid_t self = getpid();
  bool any = false;
  for (const auto& p : procs) {
    if (p.comm != name) continue;
    // Set before the exclusions, so a name borne only by the caller or by process 1 returns 1
    // without a signal being sent.
    any = true;
    if (p.pid == 0 || p.pid == 1 || p.pid == self) continue;
    listed.push_back(p.pid);
  }
  if (!any) return -1;
  if (listed.empty()) return 1;
  for (pid_t pid : listed) {
    if (process_exists(pid)) kill(pid, SIGTERM);
  }
  // One second to end after SIGTERM, then two more if a process remains. SIGKILL thus comes after
  // about three seconds, and the call blocks that long.
  sleep(1);
  bool remaining = false;
  for (pid_t pid : listed) remaining = remaining || process_exists(pid);
  if (remaining) {
    sleep(2);
    for (pid_t pid : listed) {
      if (process_exists(pid)) kill(pid, SIGKILL);
    }
  }
  return 1;
}

int HXCDaemonize() {
  pid_t pid = fork();
  if (pid < 0) return -1;
  // The parent leaves through HXCExit, so an installed exit hook runs in it too.
  if (pid > 0) HXCExit(0, nullptr);
  // With 0, 1 and 2 closed, the three opens below get exactly these numbers, because open takes
  // the lowest free one.
  close(0);
  close(1);
  close(2);
  for (int i = 0; i < 3; ++i) {
    if (open("/dev/null", O_RDWR) < 0) break;
  }
  // The forked child leads no process group, which setsid requires. The result is the new session
  // id.
  return setsid();
}

HXCExitHook HXCSetExitHook(HXCExitHook hook) { return g_exit_hook.exchange(hook); }

// Runs the installed hook before exit, whose own handlers follow. The hook must not call HXCExit,
// or it would be entered again.
void HXCExit(int code, void* /*service_status*/) {
  HXCExitHook hook = g_exit_hook.load();
  if (hook != nullptr) hook();
  exit(code);
}

// With no descriptors, poll is just a sleep in milliseconds; a negative value waits until a signal
// arrives.
void HXCRelinquish(int msec) { poll(nullptr, 0, msec); }

// ---- Pipes and descriptors ----------------------------------------------------------------

int HXCCreatePipe(int* read_end, int* write_end, int* err) {
  int fds[2];
  // Unlike the pipes made with O_CLOEXEC above, these ends stay open in programs the caller
  // starts.
  if (pipe(fds) != 0) {
    int e = errno;
    if (read_end != nullptr) *read_end = 0;
    if (write_end != nullptr) *write_end = 0;
    set_err(err, e);
    return 0;
  }
  if (read_end != nullptr) *read_end = fds[0];
  if (write_end != nullptr) *write_end = fds[1];
  set_err(err, 0);
  return 1;
}

// Reads at most 4096 bytes per call into a zeroed buffer. In non-blocking mode an empty pipe is a
// success with *nread at 0.
int HXCReadPipe(int read_end, int blocking, void* buf, size_t len, ssize_t* nread, int* err) {
  if (buf != nullptr && len > 0) memset(buf, 0, len);
  if (nread != nullptr) *nread = 0;
  set_err(err, 0);
  size_t want = len < 4096 ? len : 4096;
  if (!blocking) {
    // A pipe's size is not in its status (fstat gives 0); ask how much is waiting.
    int waiting = 0;
    if (ioctl(read_end, FIONREAD, &waiting) != 0) {
      set_err(err, errno);
      return 0;
    }
    if (waiting <= 0) return 1;
    // Asking for no more than is waiting keeps the read from blocking: with len 10000 and 120
    // bytes waiting, want goes from 4096 to 120.
    if (static_cast<size_t>(waiting) < want) want = static_cast<size_t>(waiting);
  }
  ssize_t n = 0;
  int e = 0;
  if (!HXCReadFile(read_end, buf, want, &n, nullptr, &e)) {
    if (nread != nullptr) *nread = 0;
    set_err(err, e);
    return 0;
  }
  if (nread != nullptr) *nread = n;
  return 1;
}

int HXCWritePipe(int write_end, const void* buf, size_t len, ssize_t* nwritten, int* err) {
  ssize_t n = 0;
  int e = 0;
  // Only a complete write succeeds. A short one reports 0 bytes written and EIO if there was no
  // other error, although part of the data may be in the pipe already.
  if (HXCWriteFile(write_end, buf, len, &n, nullptr, &e) && e == 0 &&
      n == static_cast<ssize_t>(len)) {
    if (nwritten != nullptr) *nwritten = n;
    set_err(err, 0);
    return 1;
  }
  if (nwritten != nullptr) *nwritten = 0;
  set_err(err, e != 0 ? e : EIO);
  return 0;
}

int HXCRedirectHandle(int source, int target, int* err) {
  // dup2 first closes whatever target referred to.
  if (dup2(source, target) < 0) {
    set_err(err, errno);
    return 0;
  }
  set_err(err, 0);
  return 1;
}

int HXCDuplicateHandle(int source, int* copy, int /*inheritable*/, int* err) {
  int d = dup(source);
  if (d < 0) {
    set_err(err, errno);
    return 0;
  }
  if (copy != nullptr) *copy = d;
  set_err(err, 0);
  return 1;
}

long HXCGetMaxOpenFiles() { return sysconf(_SC_OPEN_MAX); }

namespace {
long close_from(int first) {
  long limit = HXCGetMaxOpenFiles();
  if (limit <= first) return limit;
  // One call instead of one per descriptor, which matters under limits of a million.
  if (syscall(SYS_close_range, static_cast<unsigned>(first),
              static_cast<unsigned>(limit - 1), 0u) != 0) {
    // The fallback for kernels without close_range. Both ways cover the same numbers: from 3 under
    // a limit of 1024, that is 3 to 1023.
    for (long fd = first; fd < limit; ++fd) close(static_cast<int>(fd));
  }
  return limit;
}
}  // namespace

long HXCCloseAllFiles() { return close_from(0); }
long HXCCloseAllFilesExceptStd() { return close_from(3); }

// ---- Environment and default signal mask --------------------------------------------------

s32 HXCGetenv(const char* name, char* buf, size_t size) {
  if (buf != nullptr && size > 0) buf[0] = '\0';
  if (name == nullptr) return -1;
  const char* value = getenv(name);
  if (value == nullptr) return -1;
  if (buf != nullptr && size > 0) {
    // Leaves room for the final zero: a buffer of 8 takes 7 characters. A value cut this way still
    // returns 0.
    size_t n = strnlen(value, size - 1);
    memcpy(buf, value, n);
    buf[n] = '\0';
  }
  return 0;
}

s32 HXCPutenv(char* text) {
  // Without a name and '=' the C library would remove a variable instead of adding one.
  if (text == nullptr || text[0] == '=' || strchr(text, '=') == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // putenv keeps the pointer itself, so the caller's text must stay valid and unchanged for as
  // long as the variable is in use.
  return putenv(text) == 0 ? 0 : -1;
}

// With a null new set the call only reads the calling thread's mask. It has to run before the
// program changes that mask for the default to be kept.
void HXCSaveDefMask() { pthread_sigmask(SIG_SETMASK, nullptr, &g_def_mask); }

sigset_t* HXCGetDefMask() { return &g_def_mask; }

// ---- Quoting ------------------------------------------------------------------------------

size_t HXCQuoteShellArg(const char* arg, char* out, size_t size) {
  // Returns the length of the full quoted text, even if out is too small or null; a result of size
  // or more means the copy was cut.
  std::string q;
  const char* a = arg != nullptr ? arg : "";
  // An empty argument starts as not plain and becomes '', as the shell would otherwise drop it.
  bool plain = a[0] != '\0';
  for (const char* p = a; *p != '\0' && plain; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    plain = isalnum(c) || strchr("/._-+=:,@%", c) != nullptr;
  }
  if (plain) {
    q = a;
  } else {
    q = "'";
    for (const char* p = a; *p != '\0'; ++p) {
      if (*p == '\'') {
        // Nothing can be escaped within single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        q += "'\\''";
      } else {
        q += *p;
      }
    }
    q += "'";
  }
  if (out != nullptr && size > 0) hxcstrlcpy(out, q.c_str(), static_cast<unsigned>(size));
  return q.size();
}

// ---- Agent path names ---------------------------------------------------------------------

int HXCMakeAgentName(const char* home, const char* name, char* out, size_t size) {
  // With home /opt/x and name Disk the result is /opt/x/bin/Disk/DiskAgent.
  return hxcsnprintf(out, static_cast<unsigned>(size), "%s/bin/%s/%sAgent", home, name, name);
}

int HXCMakeAgentNameFromDir(const char* home, const char* name, char* out, size_t size,
                            int common_dir) {
  if (common_dir) return HXCMakeAgentName(home, name, out, size);
  return hxcsnprintf(out, static_cast<unsigned>(size), "%s/%sAgent", home, name);
}

int HXCMakeAgentXML(const char* home, const char* name, char* out, size_t size,
                    int /*common_dir*/) {
  return hxcsnprintf(out, static_cast<unsigned>(size), "%s/bin/%s/%s.xml", home, name, name);
}

int HXCMakeHBAgentName(const char* home, const char* name, char* out, size_t size) {
  return hxcsnprintf(out, static_cast<unsigned>(size), "%s/bin/hb/%s/%sAgent", home, name,
                     name);
}

// ---- System control -----------------------------------------------------------------------

namespace {
int start_detached(const char* path, const char* option) {
  std::string program = path;
  std::string opt = option != nullptr ? option : "";
  // Without an option the list ends right after the program name.
  char* argv[] = {program.data(), option != nullptr ? opt.data() : nullptr, nullptr};
  return HXCCreateProcessArgv(argv, 0, nullptr, nullptr, nullptr, nullptr);
}
}  // namespace

#if !defined(HXC_SUNOS)  // Solaris reboots with its own command
int HXCPanicSystem(const char* reboot_cmd) {
  // Here -n skips the disk sync and -f the orderly shutdown. A result of 0 means only that the
  // command was started.
  if (reboot_cmd == nullptr) return start_detached("/sbin/reboot", "-nf") ? 0 : -1;
  return HXCCreateProcess(reboot_cmd, nullptr, 0, 0, nullptr, nullptr, nullptr) ? 0 : -1;
}
#endif

int HXCShutdownSystem(int* err, int /*force*/) {
  // Success means that the program was started, not that the system is going down already.
  int ok = start_detached("/sbin/shutdown", nullptr);
  set_err(err, ok ? 0 : errno);
  return ok ? 1 : 0;
}

int HXCRestartSystem(int* err, int /*force*/) {
  int ok = start_detached("/sbin/reboot", nullptr);
  set_err(err, ok ? 0 : errno);
  return ok ? 1 : 0;
}

// ---- Resource limits ----------------------------------------------------------------------

namespace {

int rlimit_resource(HXCLimit which) {
  switch (which) {
    case HXC_LIMIT_CORE: return RLIMIT_CORE;
    case HXC_LIMIT_CPU: return RLIMIT_CPU;
    case HXC_LIMIT_FSIZE: return RLIMIT_FSIZE;
    case HXC_LIMIT_STACK: return RLIMIT_STACK;
    case HXC_LIMIT_NOFILE: return RLIMIT_NOFILE;
  }
  // Reached for a value outside the enumeration; both callers turn it into their own -1.
  return -1;
}

u64 limit_value(rlim_t v) { return v == RLIM_INFINITY ? HXC_LIMIT_INFINITY : static_cast<u64>(v); }

}  // namespace

int HXCGetLimit(HXCLimit which, HXCLimitValue* value) {
  const int resource = rlimit_resource(which);
  struct rlimit rl {};
  // The tests run from left to right, so getrlimit is never asked for an unknown resource. On
  // failure *value stays untouched.
  if (resource < 0 || value == nullptr || getrlimit(resource, &rl) != 0) return -1;
  value->rlim_cur = limit_value(rl.rlim_cur);
  value->rlim_max = limit_value(rl.rlim_max);
  return 0;
}

int HXCRaiseLimitToMax(HXCLimit which) {
  const int resource = rlimit_resource(which);
  struct rlimit rl {};
  if (resource < 0 || getrlimit(resource, &rl) != 0) return -1;
  if (rl.rlim_cur == rl.rlim_max) return 0;
  // Only the soft limit moves, up to the hard one, which needs no special rights.
  rl.rlim_cur = rl.rlim_max;
  return setrlimit(resource, &rl) == 0 ? 0 : -1;
}

int HXCDefaultHxcHome(char*, size_t) { return -1; }
