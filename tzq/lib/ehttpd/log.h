// The embedded web server's error function.
#pragma once

struct conn;

// Error flags: fatal ends the process with status 1 after reporting; log also writes the line
// to the connection's error log.
enum { E_FATAL = 1, E_LOG = 2 };

// Reports one error: the message goes to the standard error (unless a connection is given and
// the server runs in inetd mode), and with a connection whose context has an error log, a line
// "[<time>] [error] [client <address>] \"<request line>\" <message>" goes there too.
void elog(int flags, conn* c, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
