// Child processes, account names and the default data directory on Unix.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/defs.h"
#include "lib/ehttpd/log.h"
#include "lib/platform/unix/HXCSpawn.h"
#include "lib/primitives/LogSafe.h"

namespace {

constexpr const char* kVarDirectory = "/var/opt/QLNSfxqh";

// "/some/where/prog.sh" gives "prog.sh", and a path without a slash comes back whole. The result
// points into `path` and lives only as long as it does.
const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The monotonic clock is unaffected by setting the system time. The nanosecond difference may be
// negative: from 1.9 s to 3.1 s it is 2 - 0.8 = 1.2.
double seconds_since(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The ids of the processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = strtol(e->d_name, &end, 10);
    // Only wholly numeric entries are processes; names such as "self" are passed over.
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* f = fopen(path, "re");
    // A process may end between the directory read and this open, so a failure skips just that
    // entry.
    if (f == nullptr) continue;
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const char* close = strrchr(buf, ')');
    char state = 0;
    long ppid = 0;
    // Scanning starts after the last parenthesis: "42 (a) b) S 7" gives state S and parent 7.
    if (close != nullptr && sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
      out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

}  // namespace

char* get_default_var_directory(char* buf, size_t size) {
  // Too small a buffer gets a cut but terminated path; with size 0 nothing is written.
  if (size > 0) snprintf(buf, size, "%s", kVarDirectory);
  return buf;
}

// The given name is returned as a heap copy that the caller frees.
char* get_admin_user(const char* name) { return strdup(name); }
char* get_admin_group(const char* name) { return strdup(name); }

// Returns 0 once started, -1 on failure and -2 in quiesce mode. The socket stays the caller's only
// for -2; in the other two cases it has been closed here.
int spawn_process(conn* c, const char* prog, char* /*envblk*/, char** envp, int sock,
                  const char* dir, process_ctx* pctx) {
  shttpd_ctx* ctx = c->ctx;
  if (ctx->quiesce_mode) return -2;

  // The child runs the program's base name from `dir`, or the interpreter with that name as
  // its only argument.
  char* prog_base = const_cast<char*>(base_name(prog));
  // The third element stays null to end the list when both an interpreter and a program name are
  // filled in.
  char* argv[3] = {nullptr, nullptr, nullptr};
  HXCSpawnSpec spec;
  if (ctx->cgi_interpreter != nullptr) {
    argv[0] = ctx->cgi_interpreter;
    argv[1] = prog_base;
    spec.path = ctx->cgi_interpreter;
  } else {
    argv[0] = prog_base;
    spec.path = prog_base;
  }
  spec.argv = argv;
  spec.envp = envp;
  spec.stdin_fd = sock;
  spec.stdout_fd = sock;
  spec.stderr_fd = ctx->error_log != nullptr ? fileno(ctx->error_log) : -1;
  spec.close_other_fds = true;
  spec.dir = dir;
  spec.report_exec_error = true;
  int exec_error = 0;
  spec.exec_error = &exec_error;

  pid_t pid = HXCSpawn(spec);
  // Saved at once, since the close below may change errno before it is logged.
  int err = errno;
  close(sock);
  if (pid < 0) {
    if (exec_error == 0) {
      elog(E_LOG, c, "redirect: fork: %s", strerror(err));
    } else if (ctx->cgi_interpreter != nullptr) {
      elog(E_LOG, c, "redirect: exec(%s %s)", log_safe(ctx->cgi_interpreter).c_str(), log_safe(prog).c_str());
    } else {
      elog(E_LOG, c, "redirect: exec(%s)", log_safe(prog).c_str());
    }
    return -1;
  }
  if (pctx != nullptr) {
    pctx->pid = pid;
    // A base name longer than 63 characters is cut.
    snprintf(pctx->name, sizeof pctx->name, "%s", prog_base);
  }
  return 0;
}

// Gives the child about a second to end by itself, looking every 10 ms, and sends SIGKILL after
// that. The caller is blocked until the child is reaped.
void stop_process(process_ctx* pctx) {
  if (pctx == nullptr) return;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const struct timespec pause = {0, 10 * 1000 * 1000};
  for (;;) {
    int status;
    pid_t r = waitpid(pctx->pid, &status, WNOHANG);
    // An error other than EINTR, such as ECHILD for a child already reaped, also ends the wait.
    if (r == pctx->pid || (r < 0 && errno != EINTR)) return;
    // May be repeated each round: until waitpid collects the child, its id cannot pass to another
    // process.
    if (seconds_since(start) > 1.0) kill(pctx->pid, SIGKILL);
    nanosleep(&pause, nullptr);
  }
}

int killprocesstree(unsigned long /*pid*/, qx_vector* /*exclude*/, int /*kill*/) { return 0; }
unsigned long getprocessid(const char* /*name*/, int /*len*/) { return 0; }
unsigned long getparentprocessid(unsigned long /*pid*/) { return 0; }

// Only direct children are signalled, not their descendants, and none is waited for here. The text
// is ignored.
void end_server_children(const char* /*text*/) {
  // Each child by its id: the process group may hold processes that are not the daemon's.
  for (pid_t pid : children_of(getpid())) kill(pid, SIGHUP);
}
