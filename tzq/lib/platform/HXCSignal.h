// Signal dispositions and masks, and the crash path.
//
// The daemon installs `HXCSegvHandler`, `HXCBusHandler` and `HXCAbrtHandler` with `HXCSigset`
// once at start-up. On a crash the handler restores the default action, runs the registered
// crash callbacks (first-failure capture plugs in there), writes its system-log line, dumps
// the stack into "stack_<pid>_<name>.txt" in the current directory, runs the diagnostics
// script "<HXC_HOME>/bin/tzq_diag" (output "tzq_diag_out_<pid>.txt"), and raises the signal
// again so that the process ends by it and leaves a core file where the system allows.
//
// Everything on that path is async-signal-safe: raw writes, no allocation, no stdio, no
// platform locks; the handlers run on an alternate signal stack so that a stack overflow still
// reaches them. Output files are created exclusively with mode 0600 and the programs are run
// from argument vectors, never through a shell.
#pragma once

#include "lib/platform/HXCTypes.h"

// Each returns the system call's result, 0 or -1.
// Installs `handler` with an empty mask, restarting interrupted calls, on the alternate stack.
// Installing a handler for SIGSEGV or SIGBUS also gives the calling thread an alternate stack.
int HXCSigset(int sig, void (*handler)(int));
int HXCSigsetDfl(int sig);   // the default action
int HXCSigignore(int sig);
int HXCSighold(int sig);     // block in the calling thread
int HXCSigrelse(int sig);    // unblock in the calling thread
// Schedules SIGALRM in `seconds`; the seconds left of an earlier alarm.
unsigned int HXCAlarm(unsigned int seconds);

// Gives the calling thread an alternate signal stack unless it has one. Threads that may
// crash call it once; stacks are kept for the life of the process. 0 or -1.
int HXCSignalStackInit();

// The crash handlers.
void HXCSegvHandler(int sig);
void HXCBusHandler(int sig);
void HXCAbrtHandler(int sig);
// What a daemon takes at start-up. The crash handlers: SIGSEGV, SIGABRT and SIGBUS on Unix;
// SIGABRT alone on Windows, where access violations are the crash guard's. The other dispositions: SIGIO and SIGPIPE ignored (a
// peer that went away shows as the failing call's error), SIGUSR1 held in the calling thread,
// so in every thread it starts; Windows has none of these signals and nothing changes there.
// Each 0, or -1 when a disposition could not be set.
int HXCSetCrashHandlers();
int HXCSetDaemonDispositions();
// Writes "HXC WARNING Q-16-25-51047 VZT Self Check: Excessive delay in the VZT heartbeat to
// KMB (10 seconds)" to the system log with severity 2.
void kmb_heartbeat_alarm_handler(int sig);

// Callbacks the crash path runs, in the order added, right after restoring the default action.
// They run inside a signal handler and must be async-signal-safe. At most
// `HXC_MAX_CRASH_CALLBACKS`; adding and removing are thread-safe. Add returns 0, or -1 when
// the table is full.
typedef void (*HXCCrashCallback)(int sig);
constexpr int HXC_MAX_CRASH_CALLBACKS = 8;
int HXCAddCrashCallback(HXCCrashCallback cb);
void HXCRemoveCrashCallback(HXCCrashCallback cb);

// Runs "/usr/bin/gstack <pid>" with its output in "stack_<pid>_<name>.txt" (or
// "stack_<pid>.txt" when the name is unknown) in the current directory. When it cannot be run,
// writes message 53025 with the errno and a note into the file. 0 when the program ran, -1
// otherwise. Async-signal-safe.
int HXCDumpStack();
// Runs "<HXC_HOME or /opt/QLNShxc>/bin//tzq_diag <pid>" with its output in
// "tzq_diag_out_<pid>.txt" (mode 0400 once done) when the script is a regular file with its
// owner-execute bit, owned by root or the effective user and not writable by group or others;
// writes messages 53028 and 53029 around it, 53027 when it cannot be run, and 53030 when there
// is no such script. Async-signal-safe.
void HXCRunDiag();
