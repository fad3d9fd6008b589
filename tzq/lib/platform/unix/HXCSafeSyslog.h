// A system-log writer that is safe inside signal handlers: it formats into a fixed buffer and
// sends one datagram to "/dev/log" with plain system calls, as syslog(3) would with the
// identity, options and facility that `HXCInitEventLog` chose. Configuring is done once, from
// ordinary code; writing is async-signal-safe and thread-safe.
#pragma once

#include "lib/platform/HXCTypes.h"

// Remembers the identity (copied, at most 63 characters), whether lines carry the process id,
// whether a line that cannot be sent goes to "/dev/console", and the default facility. Also
// takes the local time offset now, since a handler cannot read the time-zone rules.
void HXCSafeSyslogConfigure(const char* ident, bool with_pid, bool console, int facility);

// Refreshes the local time offset only (for callers that never configure).
void HXCSafeSyslogPrepare();

// Sends `text` with the priority that `HXCSyslog` gives the severity word.
void HXCSafeSyslog(u32 severity, const char* text);

// Fixed-buffer text building for signal handlers.
struct HXCSafeText {
  char* buf;
  unsigned size;
  unsigned len = 0;
  HXCSafeText(char* b, unsigned s) : buf(b), size(s) {
    if (size > 0) buf[0] = '\0';
  }
  HXCSafeText& str(const char* s);
  HXCSafeText& num(long value);
};
