// The async-signal-safe system-log writer.
#include "lib/platform/unix/HXCSafeSyslog.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "lib/platform/HXCAssert.h"

// Builds one log line in a stack buffer and sends it to the local log socket, first as a datagram,
// then over a stream, and last to the console if that was chosen. What a signal handler may not
// do, such as reading the time-zone rules, is done beforehand by ordinary code and left in
// atomics. The writer then works out the local date by arithmetic alone, with the offset of the
// last configure or prepare call.
extern char* program_invocation_short_name;

namespace {

char g_ident[64];
std::atomic<bool> g_configured{false};
std::atomic<bool> g_with_pid{false};
std::atomic<bool> g_console{false};
std::atomic<int> g_facility{LOG_USER};
std::atomic<long> g_gmtoff{0};

void take_offset() {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) g_gmtoff = local.tm_gmtoff;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long z, int* month, int* day) {
  // Days now count from 1 March of year 0, which puts the leap day at the end of its year. For z =
  // 0 this gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1 January.
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

void two_digits(HXCSafeText& t, int v, char pad) {
  char d[3] = {v < 10 ? pad : static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10),
               '\0'};
  t.str(d);
}

// "Mmm dd hh:mm:ss", as syslog(3) stamps its lines.
void stamp(HXCSafeText& t) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  long secs = static_cast<long>(ts.tv_sec) + g_gmtoff.load();
  long days = secs / 86400;
  long rest = secs % 86400;
  // Division rounds toward zero, so a time before 1970 needs a borrow: -1 second becomes day -1,
  // second 86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int month = 1;
  int day = 1;
  civil_from_days(days, &month, &day);
  t.str(months[month - 1]).str(" ");
  two_digits(t, day, ' ');
  t.str(" ");
  two_digits(t, static_cast<int>(rest / 3600), '0');
  t.str(":");
  two_digits(t, static_cast<int>(rest / 60 % 60), '0');
  t.str(":");
  two_digits(t, static_cast<int>(rest % 60), '0');
}

bool send_to(int type, const char* data, size_t len) {
  int sock = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, "/dev/log", sizeof "/dev/log");
  bool ok = connect(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    // A stream peer needs the terminator to find the end of the line.
    ssize_t n = send(sock, data, type == SOCK_STREAM ? len + 1 : len, MSG_NOSIGNAL);
    ok = n >= 0;
  }
  close(sock);
  return ok;
}

}  // namespace

void HXCSafeSyslogConfigure(const char* ident, bool with_pid, bool console, int facility) {
  // Cleared while g_ident is rewritten, so that a handler arriving meanwhile uses the program name
  // and not a half-written identity. A null ident leaves it cleared.
  g_configured = false;
  HXCSafeText t(g_ident, sizeof g_ident);
  t.str(ident);
  g_with_pid = with_pid;
  g_console = console;
  g_facility = facility;
  take_offset();
  g_configured = ident != nullptr;
}

void HXCSafeSyslogPrepare() { take_offset(); }

void HXCSafeSyslog(u32 severity, const char* text) {
  // The code that a handler interrupts may be about to read errno, so it is put back at the end.
  int saved_errno = errno;
  int priority = HXCSyslogPriority(severity);
  // The default facility applies only when the priority carries none of its own.
  if ((priority & LOG_FACMASK) == 0) priority |= g_facility.load();
  char line[4096 + 256];
  HXCSafeText t(line, sizeof line);
  t.str("<").num(priority).str(">");
  // The console gets the line from here on, without the priority prefix that only the log daemon
  // reads.
  size_t after_priority = t.len;
  stamp(t);
  t.str(" ");
  const char* ident = g_configured ? g_ident : program_invocation_short_name;
  t.str(ident);
  if (g_with_pid) t.str("[").num(static_cast<long>(getpid())).str("]");
  t.str(": ");
  t.str(text);
  // Connecting with a socket type that the daemon does not use fails, and that leads on to the
  // stream attempt.
  if (!send_to(SOCK_DGRAM, line, t.len) && !send_to(SOCK_STREAM, line, t.len) && g_console) {
    int fd = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n = write(fd, line + after_priority, t.len - after_priority);
      n = write(fd, "\r\n", 2);
      (void)n;
      close(fd);
    }
  }
  errno = saved_errno;
}
