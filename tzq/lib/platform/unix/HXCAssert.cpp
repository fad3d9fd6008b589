// Assertions and the system-log writer on Unix.
#include "lib/platform/HXCAssert.h"

#include <signal.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

int HXCSyslogPriority(u32 severity) {
  int priority;
  switch (severity & 0xFFu) {
    case 0: priority = LOG_CRIT; break;
    case 1: priority = LOG_ERR; break;
    case 2: priority = LOG_WARNING; break;
    case 3: priority = LOG_NOTICE; break;
    case 4: priority = LOG_INFO; break;
    default: priority = LOG_DEBUG; break;
  }
  return priority | static_cast<int>((severity >> 8) & 0xFFu);
}

void HXCSyslog(u32 severity, const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) text[0] = '\0';
  // The text is already formatted; a '%' in an argument must not be read as a conversion.
  syslog(HXCSyslogPriority(severity), "%s", text);
}

void HXCAssert(const char* expr, const char* file, unsigned int line, const char* reason) {
  if (reason != nullptr) {
    HXCSyslog(1, "%s", reason);
    fprintf(stderr, "%s\n", reason);
  }
  char text[4096];
  snprintf(text, sizeof text, "ASSERTION FAILED: file %s, line %u, expression (%s)\n",
           file != nullptr ? file : "", line, expr != nullptr ? expr : "");
  HXCSyslog(1, "%s", text);
  fputs(text, stderr);
  fflush(stderr);

  // A segmentation fault, not abort(), so that the crash handlers dump what they can.
  raise(SIGSEGV);
  // A handler returned or the signal is blocked: make sure the second one ends the process.
  signal(SIGSEGV, SIG_DFL);
  sigset_t segv;
  sigemptyset(&segv);
  sigaddset(&segv, SIGSEGV);
  pthread_sigmask(SIG_UNBLOCK, &segv, nullptr);
  raise(SIGSEGV);
  abort();
}
