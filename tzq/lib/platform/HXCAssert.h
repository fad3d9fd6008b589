// Process-stopping invariant checks and the system-log writer of the business-services side.
//
// HXCAssert writes the reason (when given) and the line
// "ASSERTION FAILED: file %s, line %u, expression (%s)" to the system log and to standard
// error, then stops the process with SIGSEGV so that the crash handlers run. It never returns.
#pragma once

#include "lib/platform/HXCTypes.h"

[[noreturn]] void HXCAssert(const char* expr, const char* file, unsigned int line,
                            const char* reason = nullptr);

// Checks an invariant; the failing expression's text, file and line go into the assertion line.
#define HXC_ASSERT(expr) \
  ((expr) ? (void)0 : HXCAssert(#expr, __FILE__, static_cast<unsigned int>(__LINE__)))

// Formats at most 4095 characters and sends them to the system log. The low byte of
// `severity` picks the priority (0 LOG_CRIT, 1 LOG_ERR, 2 LOG_WARNING, 3 LOG_NOTICE,
// 4 LOG_INFO, else LOG_DEBUG); the second byte holds a syslog facility code (0x80 for
// LOG_LOCAL0, so 0x8000 in the word) that is ORed into the priority as it stands. Without a
// facility the one chosen when the system log was opened applies. Thread-safe.
void HXCSyslog(u32 severity, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The syslog(3) priority that HXCSyslog uses for `severity`.
int HXCSyslogPriority(u32 severity);
