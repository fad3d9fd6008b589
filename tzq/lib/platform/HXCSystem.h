// Event reporting, terminal input, system and user information, time, interval timers,
// memory, and the SNMP trap command line.
//
// Functions returning new texts allocate them with new[]; the caller releases them with
// delete[]. The terminal functions assume one prompting thread at a time; the rest keep no
// shared state beyond the system-log identity and are thread-safe.
#pragma once

#ifdef _WIN32

// Windows: the event log, system information, time and interval timers.
#include <sys/time.h>

#include <cstddef>

#include "lib/platform/HXCTypes.h"

class MsgStruct;

// ---- Event log ----------------------------------------------------------------------------

// Registers `source` on the local machine as the process's event source (none for null).
void HXCInitEventLog(const char* source);
// Reports a record for severities 0 and 1 (error events) and 41 (information) through the
// source: its argument texts (element 22, at most 100) as strings, else its text (element
// 21); identifier HXCEventLogId(event), event-log category 0. The sink's result, 0 when
// nothing was reported (no source, another severity, no record).
int HXCReportEvent(u32 sev, u32 event, const MsgStruct* msg);
// The event identifier of a message number: its high 16 bits (the category) through the
// category map, its low 16 bits kept.
u32 HXCEventLogId(u32 event);
// Where reports go: ReportEvent of the registered source unless a test put a recorder in
// (null puts ReportEvent back). Returns the sink before.
typedef int (*HXCEventSink)(void* source, u16 type, u32 id, u16 category,
                            const char* const* strings, int count);
HXCEventSink HXCSetEventSink(HXCEventSink sink);

// ---- Users, privileges and system control -------------------------------------------------

// 0 when the caller is an administrator (the Administrators group present and enabled in the
// thread's impersonation token, else in the process token), 1 otherwise: the sense of the
// real user id on Unix.
int HXCIsUserRoot();
// How HXCIsUserRoot reads the tokens: whether the thread impersonates, and whether the group
// is present and enabled in the token that counts. 0, or -1 when a token cannot be read. A
// test puts a scripted one in (null puts the real one back); returns the one before.
typedef int (*HXCAdminGroupSource)(int* impersonating, int* present, int* enabled);
HXCAdminGroupSource HXCSetAdminGroupSource(HXCAdminGroupSource source);
// A new[] copy of the calling thread's user name (at most 256 characters), or null.
char* HXCGetPlatformUser();
// A constant empty text (not to be freed).
char* HXCGetUserLoginName();
// Enables SeDebugPrivilege in the process token, the one privilege that killing processes by
// name needs. 0, or -1.
int HXCSetPrivilege();
// Enable SeShutdownPrivilege themselves and ask for a restart / a power-off (forced with
// `force`). 1 when the request was accepted, else 0 with the error code.
int HXCRestartSystem(int* err, int force);
int HXCShutdownSystem(int* err, int force);
int HXCGetMemoryLoad();  // the percentage of physical memory in use
int HXCGetLastError();
// The system's text for `code` into `buf`: 0, or -1 for code 0, no buffer or no text.
int HXCGetLastErrorText(int code, char* buf, size_t size);
// Prompts and reads a line from the console without echo (tabs dropped; the second carriage
// return or line feed ends it; at most 4095 characters), the password cut to its buffer. 0,
// or -1 with the last-error code in `*err` and "Cannot ... 0x<code>" in `errbuf`.
int HXCGetPass(const char* prompt, char* pass, size_t passsize, char* errbuf, size_t errsize,
               int* err);

// ---- Services -----------------------------------------------------------------------------

constexpr u32 HXC_SERVICE_STOPPED = 1;  // SERVICE_STOPPED
// Connects the process to the service manager with `main` as the service's entry; returns
// (1, error 0) when the service has stopped, or 0 at once with the error code.
typedef void (*HXCServiceMain)(unsigned long argc, char** argv);
int HXCStartServiceCtrlDispatcher(const char* name, HXCServiceMain main, int* err);
// 1 with the status handle, or 0 with the error code.
typedef void (*HXCServiceHandler)(unsigned long control);
int HXCRegisterServiceCtrlHandler(const char* name, HXCServiceHandler handler, void** status,
                                  int* err);
// Sends the service's status: own and shared process, `state`, controls 7 (stop, pause and
// continue, shutdown), check point 0, wait hint 30000 ms and, when `*err` is not 0, `*err` as
// the service-specific exit code. 1 with `*err` 0, or 0 with the error code.
int HXCSetServiceStatus(void* status, u32 state, u32 check_point, int* err);
// Starts service `name` (null: the cluster engine's service "vzt") through the service manager
// of `machine` (null: this one) on its active database, both opened with full access, with
// `args` (may be null) split at blanks, tabs and line feeds as the start arguments. 1, or 0
// with the error code of the failing step.
int HXCStartService(const char* name, const char* args, int* err, const char* machine);
// Where statuses go: SetServiceStatus unless a test put a recorder in (null puts it back).
// The fields in the order of SERVICE_STATUS. Returns the sink before.
typedef int (*HXCServiceStatusSink)(void* status, const unsigned long fields[7]);
HXCServiceStatusSink HXCSetServiceStatusSink(HXCServiceStatusSink sink);

// ---- System information -------------------------------------------------------------------

// Reads value `name` of key `key` below HKEY_LOCAL_MACHINE into `buf` (`*size` bytes in, the
// value's size out) with its type in `*type`. 0, or -1 with the failing step's code in `*err`.
int HXCRegQueryHKLMValue(const char* key, const char* name, unsigned long* type, void* buf,
                         unsigned long* size, int* err);
// The computer name (the registry's "ComputerName" value), or "localhost" when it cannot be
// read, in `buf`; with a null `buf` a new[] 4096-byte buffer. Returns the buffer.
char* HXCGetSystemName(char* buf, size_t size);
// "WINNT:<name>,<major>.<minor>,<build>,<service pack>,<architecture>,<processors>", with
// "?,?,?," for a version that cannot be read.
void HXCGetSysInfo(char* buf, size_t size);
// "WINNT:<name>,<major>.<minor>" (or "?" for the version); nothing for a null buffer.
void HXCGetSystemInfo(char* buf, size_t size);
// The name of a processor architecture code ("INTEL" ... "IA32_ON_WIN64"), "?" for others.
const char* HXCProcessorArchitectureName(unsigned arch);
// Non-zero when the system's version is at least 6.0 (computed once, and again after a test
// scripted the version record through HXCWinSeam.h); 1 when it is exactly 5.0.
int HXCIsOSVersion6OrLater();
int HXCIsWindows2000();
int HXCGetNumProcessors();
int HXCCountProcessorBits();  // the 1-bits of the processor count
// A new[] copy of the host name (an empty text when it cannot be read).
char* HXCGetHostName();

// ---- Command lines and texts --------------------------------------------------------------

// A new[] copy of `cmdline` in which each single-quoted piece (leading blanks skipped) is
// replaced by the system's short form of that path, or by itself when there is none; an empty
// piece is dropped, the quotes always. Null for null.
char* HXCShortenQuotedPaths(const char* cmdline);
// The community used when the caller's configuration names none.
constexpr const char* HXC_SNMP_DEFAULT_COMMUNITY = "vantor";
// A new[] command line asking `program` for an enterprise-specific trap:
//   <program> -p <port> -c <community> -d <address> -g 6 -s <trap> -t "" -e 1.3.6.1.4.1
//   1.3.6.1.4.1 octetstring "<text>"
// (one line; two blanks after the first OID). Program, community and address are quoted by
// the CommandLineToArgvW rules where they need it, the text always, so it reaches the program
// as one argument. `community` null gives `HXC_SNMP_DEFAULT_COMMUNITY`.
void HXCCreateSnmpCommand(char** command, const char* program, int port, const char* address,
                          int trap, const char* text, const char* community = nullptr);
// Scrambles `buf` (a text) in place for this machine with the system's data protection, `key`
// (its first two characters) as extra entropy: the result is the key's two characters and
// the protected bytes as pairs of characters of the product's own 16-character alphabet.
// `size` is the buffer's size. 0, or -1 with the error code (the buffer unchanged).
int HXCEncrypt(char* buf, size_t size, const char* key, int* err);
// The reverse: the first two characters are the key, the rest the encoded bytes; the plain
// text replaces them. -1 with the error code for a text that was changed, another key or
// another machine.
int HXCDecrypt(char* buf, size_t size, int* err);

// ---- Time ---------------------------------------------------------------------------------

// The local time as "%d/%02d/%02d %02d:%02d:%02d " into `buf`. 0.
int HXCTime(char* buf, size_t size);
int HXCGetTimeOfDay(struct timeval* tv);
// The milliseconds since the system started (GetTickCount64, which does not wrap) in
// 1/`resolution` seconds, truncated to 32 bits.
u32 HXCGetElapsedTime(u32 resolution);
// The tick source `HXCGetElapsedTime` reads; null restores GetTickCount64. For tests.
typedef u64 (*HXCTickSource)();
HXCTickSource HXCSetTickSource(HXCTickSource source);

// An interval timer of performance-counter readings.
struct hxc_perf_timer_t {
  s64 start;
  s64 end;
  s64 frequency;
  bool init;
};
void HXCPerfTimerInit(hxc_perf_timer_t* timer);
void HXCPerfTimerStart(hxc_perf_timer_t* timer);
void HXCPerfTimerEnd(hxc_perf_timer_t* timer);
// end - start, in seconds when `in_seconds`, else in microseconds (as on Unix).
double HXCPerfTimerVal(const hxc_perf_timer_t* timer, int in_seconds);

void* HXCMemAlign(size_t alignment, size_t size);
int HXCLockMemory(const char* option, int* err);  // nothing to do: 0
int HXCUnLockMemory(int* err);                     // nothing to do: 0
#else  // Unix

#include <sys/time.h>

#include <cstddef>

#include "lib/platform/HXCTypes.h"

class MsgStruct;

// ---- Event reporting ----------------------------------------------------------------------

// Opens the system log under `ident` (copied), with the process id in every line, the console
// when the log cannot be written, and the daemon facility. The crash path uses the same.
void HXCInitEventLog(const char* ident);
// Reports the record's text (element 21) for severities 0, 1 and 41 through the logger with
// category 25 and `event` as message number, every '%' doubled so the text prints as it
// stands. Nothing for other severities, a missing text or one whose escaped form does not fit
// in 4096 bytes.
void HXCReportEvent(u32 sev, u32 event, const MsgStruct* msg);

// ---- Terminal input -----------------------------------------------------------------------

// Prompts on standard error and reads one line with echo from "/dev/tty" (first 4096
// characters kept, the line feed dropped); an empty line gives `dflt` when it is not null.
// 0, or the errno of the failing call with a text in `errbuf` for terminal-setting failures.
int HXCGetUserInput(const char* prompt, char* errbuf, size_t errsize, const char* dflt,
                    char* answer, size_t anssize);
// The same without echo (first 1024 characters kept, cut to the buffer). 0, or -1 with
// `*err` errno and a text in `errbuf`; the password buffer is cleared on failure.
int HXCGetPass(const char* prompt, char* pass, size_t passsize, char* errbuf, size_t errsize,
               int* err);

// ---- System and user information ----------------------------------------------------------

// The node name, or "localhost" when it cannot be read, in `buf`; with a null `buf` a new[]
// 4096-byte buffer. Returns the buffer.
char* HXCGetSystemName(char* buf, size_t size);
// A new[] copy of the host name (gethostname; an empty text when it cannot be read).
char* HXCGetHostName();
// "Linux:<node>,<version>,<release>,<machine>", or "?,?,?" when uname fails.
void HXCGetSysInfo(char* buf, size_t size);
// "m: <machine>, sys: <system>, r: <release>", or "m: ?, sys: ?, r: ?".
void HXCGetSystemInfo(char* buf, size_t size);
// A new[] copy of the real user's login name, or null.
char* HXCGetUserLoginName();
char* HXCGetPlatformUser();
// The real user id: 0 means the superuser.
int HXCIsUserRoot();
int HXCGetLastError();
// Nothing on Unix; 0.
int HXCGetLastErrorText(int code, char* buf, size_t size);
int HXCGetMemoryLoad();

// ---- Services, privileges and the registry of Windows -------------------------------------
// Unix has none of them; these answer as a success that did nothing, so that callers compile
// and run unchanged.

// Nothing to enable: 0.
int HXCSetPrivilege();
typedef void (*HXCServiceMain)(unsigned long argc, char** argv);
typedef void (*HXCServiceHandler)(unsigned long control);
// No service manager: `*err` 0 and 1; `main` and `handler` are never called, the status
// handle is null.
int HXCStartServiceCtrlDispatcher(const char* name, HXCServiceMain main, int* err);
int HXCRegisterServiceCtrlHandler(const char* name, HXCServiceHandler handler, void** status,
                                  int* err);
int HXCSetServiceStatus(void* status, u32 state, u32 check_point, int* err);
// No registry: nothing is read, which the out-values say (type 0, size 0, `*err` 0); 0.
int HXCRegQueryHKLMValue(const char* key, const char* name, unsigned long* type, void* buf,
                         unsigned long* size, int* err);

// The terminal name of `fd` into `buf`. 0, or -1 when it is not a terminal.
int HXCTtyName(int fd, char* buf, size_t size);

// ---- Time ---------------------------------------------------------------------------------

// The local time as "%Y/%m/%d %H:%M:%S " (trailing blank; at most 128 bytes written). 0 or -1.
int HXCTime(char* buf, size_t size);
int HXCGetTimeOfDay(struct timeval* tv);
// The monotonic clock in 1/`resolution` seconds, the low 32 bits of the 64-bit value (it
// wraps; compare differences). A clock that cannot be read logs error 16013 and fails an
// assertion.
u32 HXCGetElapsedTime(u32 resolution);

// An interval timer of time-of-day readings.
struct hxc_perf_timer_t {
  struct timeval start;
  struct timeval end;
  struct timezone tz;
  bool init;
};
void HXCPerfTimerInit(hxc_perf_timer_t* timer);
void HXCPerfTimerStart(hxc_perf_timer_t* timer);
void HXCPerfTimerEnd(hxc_perf_timer_t* timer);
// end - start, in seconds when `in_seconds`, else in microseconds.
double HXCPerfTimerVal(const hxc_perf_timer_t* timer, int in_seconds);

// ---- Memory -------------------------------------------------------------------------------

// `size` bytes aligned to `alignment` (a power of two), released with free(); null when the
// alignment is not a power of two or memory is exhausted.
void* HXCMemAlign(size_t alignment, size_t size);
// "CURRENT" (any case) locks the pages mapped now, "ALL" those and every later mapping: 0 with
// `*err` 0, or 1 with errno. Any other option changes nothing and returns 0.
int HXCLockMemory(const char* option, int* err);
// Unlocks all locked memory: 0 with `*err` 0, or 1 with errno.
int HXCUnLockMemory(int* err);

// ---- SNMP trap command --------------------------------------------------------------------

// The community used when the caller's configuration names none.
constexpr const char* HXC_SNMP_DEFAULT_COMMUNITY = "vantor";
// A new[] command line asking `program` for an enterprise-specific trap (generic 6) with
// specific number `trap`, enterprise 1.3.6.1.4.1 and one octet-string variable holding `text`:
//   <program> -p<port> -c<community>  <address> "" "" 6 <trap> "" 1.3.6.1.4.1  octetstringascii
//   <text>
// (one line; the blanks as shown).
// Program, community, address and text are quoted for the shell when they hold anything but
// plain characters, so the text always reaches the program as one argument. `community` comes
// from the caller's configuration; null gives `HXC_SNMP_DEFAULT_COMMUNITY`.
void HXCCreateSnmpCommand(char** command, const char* program, int port, const char* address,
                          int trap, const char* text, const char* community = nullptr);
#endif  // Unix

// ---- Both platforms -----------------------------------------------------------------------

// Whether the process acts with the system's highest rights, which is what decides whether the
// programs it runs must be ones no one else can change: on Unix an effective user id of 0 (a
// set-user-id program counts), on Windows an administrator as HXCIsUserRoot says.
bool HXCRunsPrivileged();

#include <ctime>

// `when` in local time into `*out`; `out`, or null when it cannot be converted.
struct tm* HXCLocalTime(const time_t* when, struct tm* out);
// strftime in the time locale the environment names, without changing the process's locale
// under other threads (the C locale when the environment's cannot be made). The length
// written, 0 when it does not fit.
size_t HXCStrftimeEnvLocale(char* buf, size_t size, const char* format, const struct tm* tm);
// Fills `buf` with `size` bytes of the system's random source, which never hands out less
// than asked for nor blocks once the system has started (getrandom on Unix, the
// system-preferred generator on Windows). 0, or -1 when the source fails.
int HXCRandomBytes(void* buf, size_t size);
