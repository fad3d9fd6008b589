// The embedded web server's error function.
#pragma once

#include <stdio.h>

struct conn;

// Error flags: fatal ends the process with status 1 after reporting; log also writes the line
// to the connection's error log.
enum { E_FATAL = 1, E_LOG = 2 };

// Reports one error: the message goes to the standard error (unless a connection is given and
// the server runs in inetd mode), and with a connection whose context has an error log, a line
// "[<time>] [error] [client <address>] \"<request line>\" <message>" goes there too.
void elog(int flags, conn* c, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Writes the connection's access line to `fp` when the request qualifies (no GET, no answered
// "agent" request): "<peer> - <user> [<accept time> +0000] \"<request line> op=<operation>
// from=<on-behalf address> namespace=<namespace>\" <status> <answer bytes> <referrer> <agent>",
// then " obu=\"<on-behalf user>\"" when the request names one. The user is the authenticated
// principal; every header value is escaped, so none starts a new line.
void log_access(FILE* fp, conn* c);
