// Fork and exec of an argument vector.
#include "lib/platform/unix/HXCSpawn.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// fork without the at-fork handlers, which are not async-signal-safe; the child runs nothing
// but system calls before exec.
pid_t raw_fork() { return _Fork(); }

[[noreturn]] void run_child(const HXCSpawnSpec& spec, int report_fd) {
  if (spec.unlock_memory && munlockall() != 0) _exit(255);
  if (spec.sigmask != nullptr) sigprocmask(SIG_SETMASK, spec.sigmask, nullptr);
  if (spec.default_sigpipe) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &sa, nullptr);
  }
  if (spec.sched_policy >= 0) {
    struct sched_param sp {};
    sp.sched_priority = spec.sched_priority;
    sched_setscheduler(0, spec.sched_policy, &sp);  // a refusal leaves the inherited policy
  }
  if (spec.close_fd >= 0) close(spec.close_fd);
  const int targets[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    if (targets[i] < 0 || targets[i] == i) continue;
    if (dup2(targets[i], i) < 0) _exit(127);
  }
  // Sources above 2 are closed once every target has its copy (twice is harmless).
  for (int i = 0; i < 3; ++i) {
    if (targets[i] > 2) close(targets[i]);
  }
  if (spec.close_other_fds) {
    // The exec-error pipe stays: it is close-on-exec and reports a failed exec.
    if (report_fd > 3) close_range(3, static_cast<unsigned>(report_fd) - 1, 0);
    close_range(report_fd >= 3 ? static_cast<unsigned>(report_fd) + 1 : 3, ~0U, 0);
  }
  if (spec.dir != nullptr && chdir(spec.dir) != 0) {
    // Runs in the directory it inherited.
  }
  char* const* envp = spec.envp != nullptr ? spec.envp : environ;
  if (spec.search_path) {
    execvpe(spec.path, spec.argv, envp);
  } else {
    execve(spec.path, spec.argv, envp);
  }
  if (report_fd >= 0) {
    int e = errno;
    ssize_t n = write(report_fd, &e, sizeof e);
    (void)n;
  }
  _exit(127);
}

// The sanitizers' run-time does not survive two children borrowing the caller's memory at once:
// their builds copy it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kShareMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kShareMemory = false;
#else
constexpr bool kShareMemory = true;
#endif
#else
constexpr bool kShareMemory = true;
#endif

// The intermediate child and the program's child both borrow the caller's memory: the caller
// is suspended until the intermediate ends, which it does as soon as the program has started
// (or failed to). Both run nothing but system calls before exec or _exit.
pid_t vfork_detached(const HXCSpawnSpec& spec, int report_fd) {
  pid_t pid = vfork();
  if (pid != 0) return pid;
  pid_t grandchild = vfork();
  if (grandchild == 0) run_child(spec, report_fd);
  if (grandchild < 0 && report_fd >= 0) {
    int e = errno;
    ssize_t n = write(report_fd, &e, sizeof e);
    (void)n;
  }
  _exit(grandchild < 0 ? 127 : 0);
}

}  // namespace

int HXCWaitChild(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

int HXCSpawnShellAndWait(const char* cmd, HXCSpawnSpec spec) {
  char sh[] = "sh";
  char dash_c[] = "-c";
  char empty[] = "";
  char* argv[] = {sh, dash_c, cmd != nullptr ? const_cast<char*>(cmd) : empty, nullptr};
  spec.path = "/bin/sh";
  spec.argv = argv;
  pid_t pid = HXCSpawn(spec);
  if (pid < 0) return -1;
  return HXCWaitChild(pid);
}

pid_t HXCSpawn(const HXCSpawnSpec& spec) {
  if (spec.exec_error != nullptr) *spec.exec_error = 0;
  if (spec.path == nullptr || spec.argv == nullptr || spec.argv[0] == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The exec error travels back over a close-on-exec pipe: a successful exec closes it empty.
  int report[2] = {-1, -1};
  if (spec.report_exec_error && pipe2(report, O_CLOEXEC) != 0) return -1;
  pid_t pid;
  if (spec.share_memory && kShareMemory && spec.detach) {
    pid = vfork_detached(spec, report[1]);
  } else if (spec.share_memory && kShareMemory) {
    pid = vfork();  // the child below runs only system calls before exec or _exit
  } else {
    pid = raw_fork();
  }
  if (pid < 0) {
    int e = errno;
    if (report[0] >= 0) {
      close(report[0]);
      close(report[1]);
    }
    errno = e;
    return -1;
  }
  if (pid == 0) {
    if (report[0] >= 0) close(report[0]);
    if (spec.detach) {
      pid_t grandchild = raw_fork();
      if (grandchild < 0) {
        if (report[1] >= 0) {
          int e = errno;
          ssize_t n = write(report[1], &e, sizeof e);
          (void)n;
        }
        _exit(127);
      }
      if (grandchild > 0) _exit(0);
    }
    run_child(spec, report[1]);
  }
  int failure = 0;
  if (spec.detach) {
    int status = HXCWaitChild(pid);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failure = ECHILD;
  }
  if (report[0] >= 0) {
    close(report[1]);
    int e = 0;
    ssize_t n;
    do {
      n = read(report[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == static_cast<ssize_t>(sizeof e)) {
      if (!spec.detach) HXCWaitChild(pid);
      failure = e != 0 ? e : ENOEXEC;
      if (spec.exec_error != nullptr) *spec.exec_error = failure;
    }
  }
  if (failure != 0) {
    errno = failure;
    return -1;
  }
  return pid;
}
