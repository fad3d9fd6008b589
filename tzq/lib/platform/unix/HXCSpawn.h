// Starting a program from an argument vector: the one fork-and-exec of the Unix platform
// layer, used by the command functions and by the crash path.
//
// Everything the child needs is prepared by the caller before the fork, and the child makes
// only async-signal-safe system calls before it replaces itself, so a spawn is safe from a
// process with many threads and, with `search_path` false, from a signal handler.
#pragma once

#include <signal.h>
#include <sys/types.h>

struct HXCSpawnSpec {
  const char* path = nullptr;      // the program; searched in PATH when `search_path`
  char* const* argv = nullptr;     // terminated by a null pointer
  char* const* envp = nullptr;     // null: the current environment
  bool search_path = false;
  const sigset_t* sigmask = nullptr;  // the child's signal mask; null keeps the caller's
  int sched_policy = -1;           // the child's policy and priority; -1 leaves them
  int sched_priority = 0;
  bool unlock_memory = false;      // munlockall first; the child ends with 255 when it fails
  int stdin_fd = -1;               // descriptors that become 0, 1 and 2; -1 inherits
  int stdout_fd = -1;
  int stderr_fd = -1;
  int close_fd = -1;               // a descriptor the child closes (the parent's pipe end)
  bool close_other_fds = false;    // the child closes every descriptor above 2
  bool default_sigpipe = false;    // SIGPIPE back to its default action (an ignored signal
                                   // stays ignored across exec)
  const char* dir = nullptr;       // the child's working directory; one it cannot enter is
                                   // left as it was
  bool detach = false;             // run as a grandchild, so the caller has no child to reap
  bool share_memory = false;       // the child (with `detach` both children) borrows the
                                   // caller's memory until the program starts (vfork), which
                                   // spares copying it; not from a signal handler
  bool report_exec_error = false;  // fail (errno from exec) when the program cannot be run
  int* exec_error = nullptr;       // with report_exec_error: exec's errno when the program
                                   // could not be run, else 0 (so a failed fork shows apart)
};

// Starts the program. The child ends with status 127 when the program cannot be run; with
// `report_exec_error` that child is reaped and the call fails with exec's errno instead.
// Returns the child's process id (for `detach`, the id of the intermediate child, which has
// already been waited for, so the result is only a success mark), or -1 with errno.
pid_t HXCSpawn(const HXCSpawnSpec& spec);

// Waits for `pid`, repeating after interruptions. The wait status, or -1.
int HXCWaitChild(pid_t pid);

// Runs `cmd` (null: an empty command) with "/bin/sh -c" under `spec` (its path and arguments
// are set here) and waits for it. The wait status, or -1 when no child could be made.
int HXCSpawnShellAndWait(const char* cmd, HXCSpawnSpec spec);
