// The error function.
#include "lib/ehttpd/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/ehttpd/defs.h"
#include "lib/ehttpd/v6sock.h"

time_t current_time;

namespace {

constexpr size_t kLineSize = 32768;
constexpr size_t kAddrSize = 128;

// Length of the request line: the request up to its first line end.
int request_line_length(const char* request) {
  return static_cast<int>(strcspn(request, "\r\n"));
}

}  // namespace

void elog(int flags, conn* c, const char* fmt, ...) {
  FILE* fp = c != nullptr ? c->ctx->error_log : nullptr;
  va_list ap;
  if (c == nullptr || !c->ctx->inetd_mode) {
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
  }

  if (fp != nullptr && (flags & (E_FATAL | E_LOG)) != 0) {
    char* line = static_cast<char*>(malloc(kLineSize));
    if (line != nullptr) {
      char date[64];
      time_t now = current_time;
      struct tm tm;
      localtime_r(&now, &tm);
      strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", &tm);
      char addr[kAddrSize];
      const char* peer = v6inet_ntop(&c->sa.u.sa, addr, sizeof addr);
      const char* request = c->request != nullptr ? c->request : "-";
      int n = snprintf(line, kLineSize, "[%s] [error] [client %s] \"%.*s\" ", date,
                       peer != nullptr ? peer : "-", request_line_length(request), request);
      if (n > 0 && static_cast<size_t>(n) < kLineSize - 1) {
        va_start(ap, fmt);
        vsnprintf(line + n, kLineSize - n, fmt, ap);
        va_end(ap);
      }
      fprintf(fp, "%s\n", line);
      fflush(fp);
      free(line);
    }
  }

  if (flags & E_FATAL) exit(1);
}
