// Processes, pipes, commands and the process environment.
//
// Two ways to run a program. The command-text functions (`HXCsystem`, `HXCCreateProcess`,
// `HXCCreateProcessExitStatus`, `HXCCreateProcessID`, `HXCCreatePipedProcess`,
// `HXCPanicSystem` with a command) hand their text to "/bin/sh -c": they are for command
// lines an administrator wrote, and nothing taken from object names, files or peers may be
// put into such a text unquoted (`HXCQuoteShellArg` quotes one word). The argument-vector
// functions (`HXCCreateProcessArgv`, `HXCCreatePipedProcessArgv`) run the program with its
// arguments exactly as given, and every function here that starts a program on its own
// behalf (services, process listing, shutdown) does so without a shell.
//
// Functions shaped like Win32 calls return 1 for success and 0 for failure with errno in an
// error out-parameter (0 on success); the others return 0 or -1. Texts are bounded by the
// given sizes and always terminated; command texts are built in 4096 bytes. Nothing here keeps
// state except the default signal mask (written once at start-up) and the exit hook, so the
// functions are thread-safe; environment calls are as safe as getenv/putenv.
#pragma once

#ifdef _WIN32

// Windows: processes are started with CreateProcess. The program is always quoted as one
// argument, so a path with blanks works; arguments taken from names, files or peers go through
// `HXCCreateProcessArgv`, each quoted by the rules CommandLineToArgvW reads back; an
// administrator's command text is used as written.
#include <cstddef>

#include "lib/platform/HXCTypes.h"

class MsgStruct;

constexpr size_t HXC_CMD_SIZE = 4096;

// Appends `arg` to `out` quoted so that CommandLineToArgvW (and the C runtime) read it back as
// exactly one argument. False when it does not fit in `size` (then `out` is unchanged).
bool HXCQuoteWinArg(const char* arg, char* out, size_t size);

// Starts "<quoted cmd> <args>" (`args` as written; may be null). Console 1 adds a new console,
// 0 no window. With `wait` 1 waits and stores the exit code in `*exitcode` (may be null).
// 1 when started (and the wait worked); 0 after error 10590 or 10591. Class "RT" gives the
// high priority class; priority and mask are not used.
int HXCCreateProcess(const char* cmd, const char* args, int console, int wait,
                     const char* sched_class, const char* priority, const void* mask,
                     int* exitcode = nullptr);
// The same start without waiting; the new process's id, 0 when it could not be started.
unsigned long HXCCreateProcessID(const char* cmd, const char* args, int console, int wait,
                                 const char* sched_class, const char* priority);
// `argv[0]` and every argument quoted one by one; otherwise as `HXCCreateProcess` (console 0).
int HXCCreateProcessArgv(char* const argv[], int wait, const char* sched_class,
                         const char* priority, const void* mask, int* exitcode);

// Runs `cmdline` (an administrator's text) with its standard output and error on pipes, reads
// both to their ends, waits for it and stores its exit code. New[] texts for what it wrote to
// each (null when nothing). 0, or 1 when a pipe or the process could not be made.
int HXCCreatePipedProcess(const char* cmdline, char** output, char** errtext, int* exitcode);

// Starts a program on the daemon's behalf from an argument vector: `argv[0]` must be a full
// path (a drive or a server share); ".exe" is added to a name without an extension, as the
// system does, and nothing is searched for. The command line quotes every word by itself
// (CommandLineToArgvW rules) and goes to CreateProcessW in UTF-16. The program runs in a
// process group of its own without a window, inherits no handle and is not waited for.
// 1 when it was started, 0 with errno when it could not be.
int HXCStartCommandArgv(char* const argv[]);
// Runs a program set up the same way, with its standard output on a pipe (standard input and
// error are the caller's, or the null device when it has none), collects that output and waits
// at most `timeout_ms` milliseconds for it to end. A program still running then is terminated,
// `*timed_out` (may be null) becomes 1 and the result is -1 with the output read so far.
// Otherwise `*timed_out` is 0 and the result is the program's exit code, or 1 with a null
// output when it could not be started. Once the program has ended only what is already in the
// pipe is read, so a program it left running cannot hold the caller. At most
// `HXC_READ_OUTPUT_LIMIT` bytes are kept: the rest is read and dropped and `*cut` (may be
// null) becomes 1.
constexpr size_t HXC_READ_OUTPUT_LIMIT = 1024 * 1024;
int HXCReadCommandArgv(char* const argv[], int timeout_ms, char** output, int* timed_out,
                       int* cut = nullptr);

// Starts `path` with `argv[1..]` (quoted one by one), no window, inheriting handles, with the
// given standard handles (null ones left as they are). 1 with the process handle, or 0 with
// the error code and a null handle.
int HXCCreateChildProcess(const char* path, char* const argv[], HXCHandle in, HXCHandle out,
                          HXCHandle errh, HXCHandle* process, int* err);
int HXCWaitForProcess(unsigned long pid, int* exitcode, int* err);
// State 1 while the process runs (exit code 259), else 0.
int HXCIsProcessRunning(HXCHandle process, int* state, int* exitcode, int* err);
void HXCTerminateProcess(unsigned long pid);
void HXCAbortProcess(unsigned long pid);
unsigned long HXCGetPid();
char* HXCGetProcName();
void HXCGetProcessTimes(char* buf, size_t size);
int HXCFork();  // 1
// Processes whose executable name equals `name` without case; -1 when they cannot be listed.
int HXCGetProcessCount(const char* name, const char* tmpfile);
// Terminates every process of that name after enabling the debug privilege. 0 or -1.
int HXCKillProcessByName(const char* name);

int HXCCreatePipe(HXCHandle* read_end, HXCHandle* write_end, int* err);
int HXCReadPipe(HXCHandle read_end, int blocking, void* buf, size_t len, long* nread, int* err);
int HXCWritePipe(HXCHandle write_end, const void* buf, size_t len, long* nwritten, int* err);
int HXCRedirectHandle(int which, HXCHandle handle, int* err);
int HXCDuplicateHandle(HXCHandle source, HXCHandle* copy, int inheritable, int* err);
long HXCGetMaxOpenFiles();  // -1
int HXCDaemonize();
long HXCCloseAllFiles();
long HXCCloseAllFilesExceptStd();
void HXCRelinquish(int msec);

typedef void (*HXCExitHook)();
HXCExitHook HXCSetExitHook(HXCExitHook hook);
// Runs the exit hook (the logger stops its writer there); with a service status handle,
// reports the service stopped with `code` (HXCSetServiceStatus, state 1); ends the process
// with `code`.
[[noreturn]] void HXCExit(int code, void* service_status);
// Nothing for a null class; "RT" gives the process the high priority class, "TS" the normal
// one (either case); any other class stores message 16001 "Scheduling class (%s) is not
// supported" in `*msg` (when given; cleared first). The priority text is not used.
class MsgStruct;
void HXCSetClassAndPriority(const char* sched_class, const char* priority, MsgStruct** msg);

// Agent paths (each returns the length the full text would have): every agent runs through
// the one driver "<home>\bin\HXCAgDriver.exe" (name and directory flag not used); an agent's
// description is "<home>\bin\<name>\<name>.xml".
int HXCMakeAgentName(const char* home, const char* name, char* out, size_t size);
int HXCMakeAgentNameFromDir(const char* home, const char* name, char* out, size_t size,
                            int common_dir);
int HXCMakeAgentXML(const char* home, const char* name, char* out, size_t size, int common_dir);
// The cluster product's wide-area heartbeat driver, as its installation names it.
constexpr const char* HXC_HB_DRIVER_PROGRAM = "HXCWacDriver.exe";
// "<home>\bin\hb\" and that driver (the agent name is not used).
int HXCMakeHBAgentName(const char* home, const char* name, char* out, size_t size);

// The environment, then the product's registry values, then the defaults (see HXCGetenv.cpp);
// a value found is put into the environment. 0, or -1 with the buffer unchanged.
s32 HXCGetenv(const char* name, char* buf, size_t size);
// "name=value" (at most 4095 characters). 0, or -1.
s32 HXCPutenv(char* text);
#else  // Unix

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

#include "lib/platform/HXCTypes.h"

class MsgStruct;

// Size of every command text built here.
constexpr size_t HXC_CMD_SIZE = 4096;

// ---- Priorities and command forming -------------------------------------------------------

// 1 for an optional '+' or '-' followed by one or more decimal digits and nothing else.
int HXCValidatePriorityStr(const char* text);

// Scheduling class "RT" (round-robin) or "TS" (time sharing), compared without case. Clamps
// `*priority` into the class's limits in place and returns it; a null pointer gives the
// class's default (RT: maximum - 2, TS: maximum). Any other class: 0.
int HXCValidatePriorityValue(const char* sched_class, int* priority);

// Writes "<cmd> " and then `args` (may be null) into `buf`. Class and priority are applied by
// `HXCsystem` on Linux, not written. Returns what the formatter returned for "<cmd> ".
int HXCFormCmd(char* buf, size_t size, const char* sched_class, int priority, const char* cmd,
               const char* args);

// Runs `cmd` with "/bin/sh -c" in a child under the class's policy (round-robin for "RT",
// else the default policy) with `priority` and signal mask `mask` (null keeps the caller's),
// and waits for that child only. The wait status, or -1 when no child could be made or
// waited for.
int HXCsystem(const char* cmd, const char* sched_class, int priority, const sigset_t* mask);

// Moves the calling process into the class with the priority (clamped; the class's default
// when `use_default`). A refused change leaves the process as it was and, when `msg` is given,
// stores message 16002 (RT) or 16010 (TS) there; an unknown class stores 16001. The record
// belongs to the caller.
void HXCChangeClassAndPriority(const char* sched_class, int priority, int use_default,
                               MsgStruct** msg);
// Clears `*msg`; nothing for a null class; else `HXCChangeClassAndPriority` with the priority
// text's value, or with the class's default when the text is not a valid priority.
void HXCSetClassAndPriority(const char* sched_class, const char* priority, MsgStruct** msg);
// Stores message 16001 "Scheduling class (%s) is not supported" in `*msg` (when given).
void HXCLogClassNotSupported(MsgStruct** msg, const char* sched_class);

// ---- Starting processes -------------------------------------------------------------------

// Forms "<cmd> <args>" (plus " &" when `wait` is 0, so the shell returns at once) and runs it
// with `HXCsystem` under the class and priority text. 1 when the shell could be run, else 0;
// the command's own status is not looked at. `console` is not used on Unix.
int HXCCreateProcess(const char* cmd, const char* args, int console, int wait,
                     const char* sched_class, const char* priority, const sigset_t* mask);
// The same; the command's exit status (0 to 255) when the shell ended normally, else -1.
int HXCCreateProcessExitStatus(const char* cmd, const char* args, int console, int wait,
                               const char* sched_class, const char* priority,
                               const sigset_t* mask);
// Runs "<cmd> <args>" with "/bin/sh -c", waits for it and returns its process id, or -1 when
// no child could be made. Console, wait, class and priority are not used on Linux.
pid_t HXCCreateProcessID(const char* cmd, const char* args, int console, int wait,
                         const char* sched_class, const char* priority);

// Runs `argv[0]` (searched in PATH when it holds no '/') with `argv` as it stands, no shell.
// With `wait` the caller waits and `*status` (may be null) receives the wait status; without
// it the program runs detached (not a child of the caller). 1 when the program was started,
// 0 with errno when it could not be (not found, not executable, no process).
int HXCCreateProcessArgv(char* const argv[], int wait, const char* sched_class,
                         const char* priority, const sigset_t* mask, int* status);

// Starts a program on the daemon's behalf, without a shell and detached: it inherits no
// descriptor but 0 to 2, starts with an empty signal mask and SIGPIPE at its default.
// `argv[0]` must be a path. 1 when it was started, 0 with errno when it could not be.
int HXCStartCommandArgv(char* const argv[]);
// Runs a program set up the same way with its standard output on a pipe, collects that output
// (as `HXCCreatePipedProcessArgv`) and waits at most `timeout_ms` milliseconds for it to end.
// A program still running then is killed and reaped, `*timed_out` (may be null) becomes 1 and
// the result is -1 with the output read so far. Otherwise `*timed_out` is 0 and the result is
// the wait status, or 1 with a null output when the program could not be started.
// At most `HXC_READ_OUTPUT_LIMIT` bytes of the output are kept: the rest is read and dropped
// (so the program is not held up on a full pipe), and `*cut` (may be null) becomes 1.
constexpr size_t HXC_READ_OUTPUT_LIMIT = 1024 * 1024;
int HXCReadCommandArgv(char* const argv[], int timeout_ms, char** output, int* timed_out,
                       int* cut = nullptr);

// Starts the program `name` detached, with `args` split at blanks, tabs and line feeds into
// separate arguments (never read by a shell). 1 when it was started, 0 otherwise, with errno
// in `*err` (may be null). `host` is not used on Unix.
int HXCStartService(const char* name, const char* args, int* err, const char* host);

// Runs `cmdline` with "/bin/sh -c" and collects its standard output (up to 262143 bytes; the
// rest is read and dropped) into a new[] text for the caller, "" when it printed nothing.
// `*errtext` is always null on Unix. `*exitcode` is the wait status, or 1 when the command
// could not be started (then `*output` is null); the result is the same value.
int HXCCreatePipedProcess(const char* cmdline, char** output, char** errtext, int* exitcode);
// The same for an argument vector run without a shell; `*exitcode` 1 with a null output when
// the program could not be started.
int HXCCreatePipedProcessArgv(char* const argv[], char** output, int* exitcode);

// Does nothing on Unix: `*err` 0, result 1.
int HXCCreateChildProcess(const char* path, char* const argv[], int in, int out, int errfd,
                          pid_t* pid, int* err);
pid_t HXCFork();

// Polls child `pid` without waiting. Ended: state 0, exit code its exit status, result 1.
// Running: state 1, result 1. Wait failed (not a child): state 2, `*err` errno, result 0.
int HXCIsProcessRunning(pid_t pid, int* state, int* exitcode, int* err);
// SIGKILL / SIGABRT to `pid` when it exists. Ids below 1 (groups, every process) are refused.
void HXCTerminateProcess(pid_t pid);
void HXCAbortProcess(pid_t pid);
pid_t HXCGetPid();
// A new[] copy of the process's command name ("Name:" of /proc/<pid>/status), or null.
char* HXCGetProcName();
// "user time\t%5.2f seconds\nsystem time\t%5.2f seconds\n" with the CPU times.
void HXCGetProcessTimes(char* buf, size_t size);

// The number of processes whose command name (/proc/<pid>/comm) is exactly `name`, or -1.
// `tmpfile` is not used.
int HXCGetProcessCount(const char* name, const char* tmpfile);
// Sends SIGTERM to every process whose command name is exactly `name` (never process 0, 1 or
// the caller), and after 1 second, when any remain, 2 seconds later SIGKILL to those left.
// 1 when at least one matching process was listed, -1 when none was or the list failed.
int HXCKillProcessByName(const char* name);

// Forks; the parent leaves through `HXCExit(0)`; the child reopens 0, 1 and 2 on /dev/null
// and starts a new session. The session call's result.
int HXCDaemonize();

// Called by `HXCExit` before the process ends (the logger stops its writer thread there).
typedef void (*HXCExitHook)();
// Installs `hook` (null removes it) and returns the one before. Thread-safe.
HXCExitHook HXCSetExitHook(HXCExitHook hook);
// Runs the exit hook and ends the process with `code`. `service_status` is not used on Unix.
[[noreturn]] void HXCExit(int code, void* service_status);
// Sleeps `msec` milliseconds.
void HXCRelinquish(int msec);

// ---- Pipes and descriptors ----------------------------------------------------------------

int HXCCreatePipe(int* read_end, int* write_end, int* err);
// Clears `buf` over `len`. Blocking: one read of at most min(len, 4096) bytes. Not blocking:
// reads only what is waiting (at most the same), returning 1 with a count of 0 when nothing
// is. 1 with `*nread`, or 0 with errno in `*err`.
int HXCReadPipe(int read_end, int blocking, void* buf, size_t len, ssize_t* nread, int* err);
// Writes everything through `HXCWriteFile`: 1 with the count, else 0, count 0 and errno.
int HXCWritePipe(int write_end, const void* buf, size_t len, ssize_t* nwritten, int* err);
int HXCRedirectHandle(int source, int target, int* err);
int HXCDuplicateHandle(int source, int* copy, int inheritable, int* err);
long HXCGetMaxOpenFiles();
// Close every descriptor below the limit (all but 0 to 2); return the limit.
long HXCCloseAllFiles();
long HXCCloseAllFilesExceptStd();

// ---- Environment and default signal mask --------------------------------------------------

// Copies the value of `name` into `buf` (at most size - 1 characters, always terminated when
// size > 0); an unset variable leaves an empty text. 0 when it is set, -1 when it is not.
s32 HXCGetenv(const char* name, char* buf, size_t size);

// Adds `text`, of the form name=value, to the environment. The text itself becomes part of
// the environment, so the caller keeps it alive and unchanged. 0, or -1 for a text that is
// not of that form or when the environment cannot grow.
s32 HXCPutenv(char* text);

// Stores the calling thread's signal mask as the mask children start with.
void HXCSaveDefMask();
sigset_t* HXCGetDefMask();

// ---- Quoting ------------------------------------------------------------------------------

// Writes `arg` into `out` so that "/bin/sh" reads it back as exactly one word: unchanged when
// it holds only letters, digits and "/._-+=:,@%", else in single quotes with each quote
// written as '\''. Returns the length of the full quoted text (cut to size - 1 when larger).
size_t HXCQuoteShellArg(const char* arg, char* out, size_t size);

// ---- Agent path names (each returns the length the full text would have) ------------------

int HXCMakeAgentName(const char* home, const char* name, char* out, size_t size);
int HXCMakeAgentNameFromDir(const char* home, const char* name, char* out, size_t size,
                            int common_dir);
int HXCMakeAgentXML(const char* home, const char* name, char* out, size_t size, int common_dir);
int HXCMakeHBAgentName(const char* home, const char* name, char* out, size_t size);

// ---- System control -----------------------------------------------------------------------

// Runs `reboot_cmd` (an administrator's command line) through `HXCCreateProcess` without
// waiting, or "/sbin/reboot -nf" when it is null (Solaris: the command line
// " /usr/sbin/reboot -nq", through the runner of HXCSunOS.h). 0, or -1 when it could not be run.
int HXCPanicSystem(const char* reboot_cmd);
// Start "/sbin/shutdown" / "/sbin/reboot" detached. `*err` 0; 1 when started, else 0.
int HXCShutdownSystem(int* err, int force);
int HXCRestartSystem(int* err, int force);
#endif  // Unix

// ---- Both platforms: the outcome of a command ---------------------------------------------

// The exit status in a result of `HXCReadCommandArgv` that is not a time-out: on Unix, where
// the result is a wait status, the program's exit status when it ended by itself and -1 when a
// signal ended it; on Windows, where it is the exit code, the code itself.
int HXCCommandExitStatus(int status);

// ---- Both platforms: the catalogs' home ---------------------------------------------------

// For an unset HXC_HOME: on Windows the product's installation folder below "\Program Files"
// on the system drive (SystemDrive, "C:" when unset) into `buf` and into the environment, 0;
// on Unix, which has no such default, -1 and nothing changes.
int HXCDefaultHxcHome(char* buf, size_t size);

// ---- Both platforms: resource limits ------------------------------------------------------

// The process's resource limits of the Unix kinds. Windows has none of them.
enum HXCLimit { HXC_LIMIT_CORE, HXC_LIMIT_CPU, HXC_LIMIT_FSIZE, HXC_LIMIT_STACK, HXC_LIMIT_NOFILE };
constexpr u64 HXC_LIMIT_INFINITY = ~static_cast<u64>(0);
struct HXCLimitValue {
  u64 rlim_cur;  // soft
  u64 rlim_max;  // hard
};
// 0 with the limit, or -1 (always on Windows).
int HXCGetLimit(HXCLimit which, HXCLimitValue* value);
// Raises the soft limit to the hard one: 0 when it is there afterwards (on Windows, where
// nothing limits, always), -1 otherwise.
int HXCRaiseLimitToMax(HXCLimit which);
