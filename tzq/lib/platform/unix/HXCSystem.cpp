// Event reporting, terminal input, system information, time, memory and the SNMP trap
// command on Unix.
#include "lib/platform/HXCSystem.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/platform/HXCLogHook.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/unix/HXCSafeSyslog.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/MsgStruct.h"

namespace {

// openlog keeps the pointer it is given, so the identity lives here.
char g_ident[256];

// The variadic arguments are gathered into a va_list because HXCLogAppV takes one. The function
// name, file and line passed on are those of this helper, so an event names this place and not the
// caller of HXCReportEvent.
void report(u32 sev, u32 event, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HXCLogAppV(__func__, __FILE__, static_cast<u32>(__LINE__), sev, HXC_MSG_CATEGORY, event,
             format, args);
  va_end(args);
}

void put_error(char* errbuf, size_t errsize, const char* what, int e) {
  // A null or zero-sized buffer is skipped, so callers may pass on whatever they were given. With
  // "Could not get port id" and 6 the text becomes "Could not get port id, errno = 6" and a line
  // feed.
  if (errbuf != nullptr && errsize > 0) {
    hxcsnprintf(errbuf, static_cast<unsigned>(errsize), "%s, errno = %d\n", what, e);
  }
}

// Reads one line from the terminal a character at a time, keeping the first `keep`
// characters in `line` (terminated) and dropping the rest and the line feed. 0, or the errno
// of a failed read; the end of input also ends the line.
int read_line(int fd, char* line, size_t keep) {
  size_t n = 0;
  for (;;) {
    char c;
    ssize_t r = read(fd, &c, 1);
    if (r < 0) {
      // A signal that interrupts the read must not end the line, so the same character is asked
      // for again.
      if (errno == EINTR) continue;
      line[n] = '\0';
      return errno;
    }
    // End of input returns 0 like a line feed, so input that ends before any character looks like
    // an empty line.
    if (r == 0 || c == '\n') break;
    // `n` stops at `keep`, so `line` needs keep + 1 bytes for the terminator. Reading goes on past
    // that point so that the rest of a long line is not left for the next reader of the terminal.
    if (n < keep) line[n++] = c;
  }
  line[n] = '\0';
  return 0;
}

// Opens the terminal and switches off canonical input (and echo when asked). 0 with the old
// settings, or the errno with the failing step in `step`.
int open_terminal(bool echo, int* fd, struct termios* old, const char** step) {
  *fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The open fails when the process has no controlling terminal, and the descriptor is then not to
  // be closed or used by the caller.
  if (*fd < 0) {
    *step = "Could not get port id";
    return errno;
  }
  struct termios work;
  // The settings are read twice so that `old` stays untouched for the later restore while `work`
  // is changed.
  if (tcgetattr(*fd, old) != 0 || tcgetattr(*fd, &work) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    *step = "save_settings ioctl failure";
    close(*fd);
    return e;
  }
  // Without canonical input the characters arrive as they are typed, and the terminal's own limit
  // on the length of a line does not apply. The terminal also stops editing the line, so an erase
  // key reaches read_line as an ordinary character.
  work.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  if (!echo) work.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  // One character at least and no timer make read block until something is typed. A minimum of 0
  // could make read return 0 at once, which read_line takes as the end of the line.
  work.c_cc[VMIN] = 1;
  work.c_cc[VTIME] = 0;
  if (tcsetattr(*fd, TCSANOW, &work) != 0) {
    int e = errno;
    *step = "modif_settings ioctl failure";
    close(*fd);
    return e;
  }
  return 0;
}

// The prompt goes to standard error, not to the terminal descriptor, so it follows any redirection
// of standard error.
void prompt_user(const char* prompt) {
  if (prompt != nullptr) fputs(prompt, stderr);
  fflush(stderr);
}

// The copy is made with new[], so whoever receives it must release it with delete[]. The length n
// + 1 takes the terminator along.
char* copy_text(const char* text) {
  size_t n = strlen(text);
  char* out = new char[n + 1];
  memcpy(out, text, n + 1);
  return out;
}

}  // namespace

// ---- Event reporting ----------------------------------------------------------------------

void HXCInitEventLog(const char* ident) {
  hxcstrlcpy(g_ident, ident != nullptr ? ident : "", sizeof g_ident);
  // A null identity is passed on as null, not as the empty g_ident, so that syslog chooses its own
  // default name.
  openlog(ident != nullptr ? g_ident : nullptr, LOG_PID | LOG_CONS, LOG_DAEMON);
  HXCSafeSyslogConfigure(ident != nullptr ? g_ident : nullptr, true, true, LOG_DAEMON);
}

void HXCReportEvent(u32 sev, u32 event, const MsgStruct* msg) {
  // Severities other than these three end here without a trace; 2, 3, 4 and 40, for example, are
  // dropped.
  if (sev != SEV_CRIT && sev != SEV_ERR && sev != 41) return;
  if (msg == nullptr) return;
  const MsgElem* elem = msg->find(MSGID_TEXT);
  if (elem == nullptr || elem->getstr() == nullptr) return;
  const char* text = elem->getstr();
  char escaped[4096];
  size_t need = 0;
  // Each percent sign takes two characters once escaped: "disk 100% full %s" has 17 characters and
  // needs 19. A need of 4095 still fits with its terminator, while 4096 does not.
  for (const char* p = text; *p != '\0'; ++p) need += *p == '%' ? 2 : 1;
  if (need >= sizeof escaped) return;  // a cut text could change its meaning: drop it
  const HXCLogSink* sink = HXCGetLogHook();
  if (sink != nullptr && sink->report_event != nullptr) {
    // The hook receives the text as it is, since it is passed as plain text and not as a format.
    // The length check above comes first, so a text that is too long does not reach the hook
    // either.
    sink->report_event(sev, event, text);
    return;
  }
  hxcescfmt(escaped, text, sizeof escaped);
  // The text is used as the format with no arguments behind it, so its percent signs must be
  // doubled; a bare "%s" would read an argument that was not passed.
  report(sev, event, escaped);
}

// ---- Terminal input -----------------------------------------------------------------------

int HXCGetUserInput(const char* prompt, char* errbuf, size_t errsize, const char* dflt,
                    char* answer, size_t anssize) {
  int fd;
  struct termios old;
  const char* step = nullptr;
  int e = open_terminal(true, &fd, &old, &step);
  if (e != 0) {
    // A terminal that cannot be opened is reported by the result alone and leaves errbuf
    // untouched, unlike in HXCGetPass. The test compares the step's wording, so this literal and
    // the one in open_terminal must change together.
    if (strcmp(step, "Could not get port id") != 0) put_error(errbuf, errsize, step, e);
    return e;
  }
  // The prompt follows the change of settings, so an answer typed in response to it already meets
  // the new mode.
  prompt_user(prompt);
  static_assert(HXC_CMD_SIZE == 4096);
  char line[4097];
  int rc = read_line(fd, line, 4096);
  if (rc == 0) {
    // The default replaces only an empty line, which includes input that ended at once; a line of
    // blanks is kept as typed.
    const char* chosen = (line[0] == '\0' && dflt != nullptr) ? dflt : line;
    if (answer != nullptr && anssize > 0) {
      hxcstrlcpy(answer, chosen, static_cast<unsigned>(anssize));
    }
  }
  // The old settings are put back even after a failed read. A failure here is reported only when
  // the read succeeded, so the first error is the one returned; `answer` may then already be
  // filled, so check the result before using it.
  if (tcsetattr(fd, TCSANOW, &old) != 0 && rc == 0) {
    rc = errno;
    put_error(errbuf, errsize, "restore_settings ioctl failure", rc);
  }
  close(fd);
  return rc;
}

// Failure gives -1 with the errno in `err`, whereas HXCGetUserInput returns the errno itself.
// `pass` is emptied at the start, so a terminal that cannot be opened leaves an empty string
// there.
int HXCGetPass(const char* prompt, char* pass, size_t passsize, char* errbuf, size_t errsize,
               int* err) {
  if (err != nullptr) *err = 0;
  if (pass != nullptr && passsize > 0) pass[0] = '\0';
  int fd;
  struct termios old;
  const char* step = nullptr;
  int e = open_terminal(false, &fd, &old, &step);
  if (e != 0) {
    put_error(errbuf, errsize, step, e);
    if (err != nullptr) *err = e;
    return -1;
  }
  prompt_user(prompt);
  char line[1025];
  int rc = read_line(fd, line, 1024);
  if (tcsetattr(fd, TCSANOW, &old) != 0 && rc == 0) {
    rc = errno;
    put_error(errbuf, errsize, "restore_settings ioctl failure", rc);
  }
  close(fd);
  // The password is handed over only after the terminal has been restored, and is cut to the
  // buffer: "s3cretpassword" in 8 bytes becomes "s3cretp".
  if (rc == 0 && pass != nullptr && passsize > 0) {
    hxcstrlcpy(pass, line, static_cast<unsigned>(passsize));
  }
  // explicit_bzero is used because the compiler may drop a plain memset of a buffer that is not
  // read again.
  explicit_bzero(line, sizeof line);
  if (rc != 0) {
    if (pass != nullptr && passsize > 0) explicit_bzero(pass, passsize);
    if (err != nullptr) *err = rc;
    return -1;
  }
  return 0;
}

// ---- System and user information ----------------------------------------------------------

char* HXCGetSystemName(char* buf, size_t size) {
  // With a null buffer the given size is ignored and 4096 bytes are allocated; the caller then
  // owns them and releases them with delete[].
  if (buf == nullptr) {
    size = 4096;
    buf = new char[size];
  }
  if (size == 0) return buf;
  struct utsname u;
  hxcstrlcpy(buf, uname(&u) == 0 ? u.nodename : "localhost", static_cast<unsigned>(size));
  return buf;
}

void HXCGetSysInfo(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  char text[4096];
  struct utsname u;
  if (uname(&u) != 0) {
    hxcstrlcpy(text, "?,?,?", sizeof text);
  } else {
    char node[4096];
    // The node name comes from HXCGetSystemName so that both functions share its fallback. The
    // version stands before the release in the text, and "Linux" is fixed here, whereas
    // HXCGetSystemInfo prints the name from uname.
    HXCGetSystemName(node, sizeof node);
    hxcsnprintf(text, sizeof text, "Linux:%s,%s,%s,%s", node, u.version, u.release, u.machine);
  }
  hxcstrlcpy(buf, text, static_cast<unsigned>(size));
}

void HXCGetSystemInfo(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return;
  struct utsname u;
  if (uname(&u) != 0) {
    hxcstrlcpy(buf, "m: ?, sys: ?, r: ?", static_cast<unsigned>(size));
  } else {
    hxcsnprintf(buf, static_cast<unsigned>(size), "m: %s, sys: %s, r: %s", u.machine,
                u.sysname, u.release);
  }
}

char* HXCGetUserLoginName() {
  char work[4096];
  struct passwd pw;
  struct passwd* found = nullptr;
  // A user without an entry gives a result of 0 with `found` null, so both are tested. The name
  // points into `work`, which ends with this function, hence the copy.
  if (getpwuid_r(getuid(), &pw, work, sizeof work, &found) != 0 || found == nullptr ||
      pw.pw_name == nullptr) {
    return nullptr;
  }
  return copy_text(pw.pw_name);
}

char* HXCGetPlatformUser() { return HXCGetUserLoginName(); }

// The result is the real user id itself, so root gives 0 and user 65534 gives 65534.
int HXCIsUserRoot() { return static_cast<int>(getuid()); }

// The effective id decides, so a set-user-id root program counts as privileged whoever started it.
bool HXCRunsPrivileged() { return geteuid() == 0; }

int HXCGetLastError() { return errno; }

int HXCGetLastErrorText(int /*code*/, char* /*buf*/, size_t /*size*/) { return 0; }

int HXCGetMemoryLoad() { return 0; }

// ---- Services, privileges and the registry of Windows: stubs ------------------------------

namespace {
void clear_err(int* err) {
  if (err != nullptr) *err = 0;
}
}  // namespace

int HXCSetPrivilege() { return 0; }

int HXCStartServiceCtrlDispatcher(const char* /*name*/, HXCServiceMain /*main*/, int* err) {
  clear_err(err);
  return 1;
}

int HXCRegisterServiceCtrlHandler(const char* /*name*/, HXCServiceHandler /*handler*/,
                                  void** status, int* err) {
  // The handle is set to null so that the caller does not go on with an old value.
  if (status != nullptr) *status = nullptr;
  clear_err(err);
  return 1;
}

int HXCSetServiceStatus(void* /*status*/, u32 /*state*/, u32 /*check_point*/, int* err) {
  clear_err(err);
  return 1;
}

int HXCRegQueryHKLMValue(const char* /*key*/, const char* /*name*/, unsigned long* type,
                         void* /*buf*/, unsigned long* size, int* err) {
  // Type and size become 0 and the data buffer is left alone, so a caller must go by the size and
  // not by the buffer's contents.
  if (type != nullptr) *type = 0;
  if (size != nullptr) *size = 0;
  clear_err(err);
  return 0;
}

// ---- Time ---------------------------------------------------------------------------------

int HXCTime(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return -1;
  time_t now = time(nullptr);
  struct tm local;
  if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) return -1;
  size_t limit = size < 128 ? size : 128;
  // The text has 20 characters including the trailing blank, so it needs 21 bytes. When it does
  // not fit strftime returns 0 and leaves the contents undefined, so the buffer is emptied.
  if (strftime(buf, limit, "%Y/%m/%d %H:%M:%S ", &local) == 0) {
    buf[0] = '\0';
    return -1;
  }
  return 0;
}

int HXCGetTimeOfDay(struct timeval* tv) { return gettimeofday(tv, nullptr) == 0 ? 0 : -1; }

void HXCPerfTimerInit(hxc_perf_timer_t* timer) {
  memset(timer, 0, sizeof *timer);
  timer->init = true;
}

// This reads the wall clock, so a clock that is set between start and end changes the measured
// interval and can make it negative.
void HXCPerfTimerStart(hxc_perf_timer_t* timer) { gettimeofday(&timer->start, &timer->tz); }

void HXCPerfTimerEnd(hxc_perf_timer_t* timer) { gettimeofday(&timer->end, &timer->tz); }

double HXCPerfTimerVal(const hxc_perf_timer_t* timer, int in_seconds) {
  // Whole microseconds first, so that 1.999999 s to 2.000001 s is exactly 2.
  long long usec = (static_cast<long long>(timer->end.tv_sec) - timer->start.tv_sec) * 1000000LL +
                   (static_cast<long long>(timer->end.tv_usec) - timer->start.tv_usec);
  return in_seconds ? static_cast<double>(usec) / 1e6 : static_cast<double>(usec);
}

// ---- Memory -------------------------------------------------------------------------------

void* HXCMemAlign(size_t alignment, size_t size) {
  // A power of two shares no bit with the number below it: 16 & 15 is 0, but 12 & 11 is 8, so 12
  // is refused. Zero would pass that test and is checked apart.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  // posix_memalign wants a multiple of the pointer size; a larger power of two still meets
  // a smaller requested alignment.
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  void* p = nullptr;
  // posix_memalign returns its error instead of setting errno, so it is copied there below. The
  // memory is released with free, not delete.
  int rc = posix_memalign(&p, alignment, size);
  if (rc != 0) {
    errno = rc;
    return nullptr;
  }
  return p;
}

int HXCLockMemory(const char* option, int* err) {
  int flags;
  if (option != nullptr && strcasecmp(option, "CURRENT") == 0) {
    flags = MCL_CURRENT;
  } else if (option != nullptr && strcasecmp(option, "ALL") == 0) {
    flags = MCL_CURRENT | MCL_FUTURE;
  } else {
    // Any other option, null included, locks nothing and counts as success, and `err` keeps its
    // old value.
    return 0;
  }
  if (mlockall(flags) != 0) {
    if (err != nullptr) *err = errno;
    return 1;
  }
  if (err != nullptr) *err = 0;
  return 0;
}

int HXCUnLockMemory(int* err) {
  if (munlockall() != 0) {
    if (err != nullptr) *err = errno;
    return 1;
  }
  if (err != nullptr) *err = 0;
  return 0;
}

// ---- SNMP trap command --------------------------------------------------------------------

void HXCCreateSnmpCommand(char** command, const char* program, int port, const char* address,
                          int trap, const char* text, const char* community) {
  if (command == nullptr) return;
  auto quoted = [](const char* s) {
    // The first call has no buffer and serves only to learn the length; the second fills the
    // string, one byte longer for the terminator, which the resize then removes.
    std::string out(HXCQuoteShellArg(s, nullptr, 0) + 1, '\0');
    HXCQuoteShellArg(s, out.data(), out.size());
    out.resize(out.size() - 1);
    return out;
  };
  const char* comm = community != nullptr && community[0] != '\0' ? community
                                                                  : HXC_SNMP_DEFAULT_COMMUNITY;
  // Every string given by the caller is quoted, so that blanks, quotes or "$(id)" in it stay part
  // of one argument when a shell splits the line.
  std::string line = quoted(program);
  line += " -p" + std::to_string(port);
  line += " -c" + quoted(comm) + "  ";
  line += quoted(address);
  // The escaped pairs of quotes put empty arguments on the command line; they hold their
  // positions, so dropping one would shift those that follow.
  line += " \"\" \"\" 6 " + std::to_string(trap) + " \"\" 1.3.6.1.4.1  octetstringascii ";
  line += quoted(text);
  // Room as the callers expect (the text's length and 4097), more when quoting needed it.
  size_t size = (text != nullptr ? strlen(text) : 0) + 4097;
  if (line.size() + 1 > size) size = line.size() + 1;
  *command = new char[size];
  memcpy(*command, line.c_str(), line.size() + 1);
}

struct tm* HXCLocalTime(const time_t* when, struct tm* out) { return localtime_r(when, out); }

char* HXCGetHostName() {
  char name[256] = "";
  if (gethostname(name, sizeof name) != 0) name[0] = '\0';
  // gethostname need not terminate a name it had to cut, so the last byte is always set.
  name[sizeof name - 1] = '\0';
  char* copy = new char[strlen(name) + 1];
  strcpy(copy, name);
  return copy;
}

int HXCRandomBytes(void* buf, size_t size) {
  auto* at = static_cast<unsigned char*>(buf);
  while (size > 0) {
    // getrandom may return fewer bytes than asked for, so the loop moves on by what arrived until
    // nothing is left. A size of 0 makes no call and succeeds.
    const ssize_t n = getrandom(at, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    at += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

size_t HXCStrftimeEnvLocale(char* buf, size_t size, const char* format, const struct tm* tm) {
  // The locale object is private to this call and goes to strftime_l, so the locale of the
  // process, which other threads share, is not changed. When no object can be made, plain strftime
  // uses the current one.
  locale_t loc = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) loc = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return strftime(buf, size, format, tm);
  const size_t n = strftime_l(buf, size, format, tm, loc);
  freelocale(loc);
  return n;
}
