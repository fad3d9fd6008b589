// The instance lock files of the daemon: one daemon per host. Two try-locks serialise
// concurrent start-ups and tell a running instance, the instance lock is held for the
// daemon's life, and the arguments file records how it was started. The operating system
// drops the locks with the process, so nothing is removed at shut-down.
//
// Main thread only, during start-up (the waiting for a released lock excepted).
#pragma once

#include "lib/platform/HXCTypes.h"

namespace tzqd {

// Full paths of the instance lock and the arguments file, and their handles (HXC_NO_HANDLE
// while not open).
extern char lfile[4096];
extern char argfile[4096];
extern HXCHandle lfd;
extern HXCHandle argfd;

// Takes the locks in the lock directory (TZQ_LOG, default "/var/QLNStzq", + "/lock"): 0 when
// all are held, else the number of the message that was logged (30022, 30024, 30025). Files
// are opened without following a link and are not inherited by children.
int take_instance_locks();
// `take_instance_locks`, ending the process with status 1 when it fails.
void setup_locking();
// Waits until no process holds the instance lock, that is until the daemon has ended (the
// operating system drops the lock with the process), for at most `limit_ms`: true once it is
// free or when there is no lock file, false at the limit. Opens nothing for writing and may
// run beside a daemon (the stop command).
bool wait_instance_released(int limit_ms);
// Writes "TYPE arguments\n" and the program path followed by " \n" to the arguments file;
// a failed write is logged (30010) and the file closed.
void put_args(char** argv);

}  // namespace tzqd
