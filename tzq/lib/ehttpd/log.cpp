// The error function.
#include "lib/ehttpd/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lib/ehttpd/defs.h"
#include "lib/ehttpd/v6sock.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/LogSafe.h"

// Stamps the lines `elog` writes to the error log, which does not ask the clock itself; until
// something sets it, it is zero.
time_t current_time;

namespace {

constexpr size_t kLineSize = 32768;
constexpr size_t kAddrSize = 128;
// Of the request line in an error line: the method, a path of some length and the version.
constexpr size_t kRequestLineMax = 2048;

// Length of the request line: the request up to its first line end.
int request_line_length(const char* request) {
  // Without a line end, `strcspn` gives the length of the whole string.
  return static_cast<int>(strcspn(request, "\r\n"));
}

}  // namespace

// Reports in two independent places, the standard error and the connection's error log, and
// handles the fatal flag last so that both have the message before the process ends. Each place
// starts the argument list anew, because a `va_list` can't be used again once `vfprintf` has
// consumed it.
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
    // If the buffer can't be had, only the log file line is dropped; a fatal error still ends the
    // process below.
    if (line != nullptr) {
      char date[64];
      time_t now = current_time;
      struct tm tm;
      HXCLocalTime(&now, &tm);
      strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", &tm);
      char addr[kAddrSize];
      const char* peer = v6inet_ntop(&c->sa.u.sa, addr, sizeof addr);
      const char* request = c->request != nullptr ? c->request : "-";
      // The request comes from the peer, so it is escaped before it enters the line, and its bound
      // of 2048 leaves most of the 32768 bytes for the message.
      const std::string request_line =
          log_safe(std::string_view(request, static_cast<size_t>(request_line_length(request))), kRequestLineMax);
      int n = snprintf(line, kLineSize, "[%s] [error] [client %s] \"%s\" ", date,
                       peer != nullptr ? peer : "-", request_line.c_str());
      // `snprintf` returns the length the prefix needed, even if it was cut, so the message is
      // appended only when that length leaves room behind it.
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

namespace {

// A header value for the access line, escaped so that none ends the line or its field; the
// line's own size bounds it.
std::string escaped(const vec& v) {
  // An absent header, with a null pointer or a length of zero or less, becomes an empty string.
  return log_safe(std::string_view(v.ptr != nullptr ? v.ptr : "", static_cast<size_t>(v.len > 0 ? v.len : 0)), kLineSize);
}

std::string quoted_or_dash(const vec& v) {
  return v.len > 0 ? "\"" + escaped(v) + "\"" : "-";
}

std::string value_or(const vec& v, const char* fallback) {
  return v.len > 0 ? escaped(v) : fallback;
}

}  // namespace

void log_access(FILE* fp, conn* c) {
  // Only "agent" requests answered with 200 are left out; one that failed with another status is
  // still logged.
  if (fp == nullptr || c->method == 0) return;
  if (c->role.len == 5 && strncmp(c->role.ptr, "agent", 5) == 0 && c->status == 200) return;
  const headers& ch = c->ch;
  // The user is the authenticated principal; an on-behalf user is only what the peer says.
  std::string user = ch.user.v_vec.len > 0 ? escaped(ch.user.v_vec) : "-";
  char date[64];
  struct tm tm;
  time_t birth = c->birth_time;
  HXCLocalTime(&birth, &tm);
  strftime(date, sizeof date, "%d/%b/%Y:%H:%M:%S", &tm);
  char addr[kAddrSize];
  const char* peer = v6inet_ntop(&c->sa.u.sa, addr, sizeof addr);
  std::string request = c->request != nullptr ? escaped(vec{c->request, request_line_length(c->request)}) : "-";
  std::string op = value_or(ch.operation.v_vec, "unknown");
  std::string from = value_or(ch.obi.v_vec, "-");
  std::string ns = value_or(ch.prod_namespace.v_vec, "fxq");
  std::string referer = quoted_or_dash(ch.referer.v_vec);
  std::string agent = quoted_or_dash(ch.useragent.v_vec);
  std::string line(kLineSize, '\0');
  int n = snprintf(line.data(), kLineSize, "%s - %s [%s %+05d] \"%s op=%s from=%s namespace=%s\" %d %lu %s %s",
                   peer != nullptr ? peer : "-", user.c_str(), date, 0, request.c_str(), op.c_str(),
                   from.c_str(), ns.c_str(), c->status, static_cast<unsigned long>(c->loc.io.total),
                   referer.c_str(), agent.c_str());
  if (n < 0) return;
  // The returned length may exceed the buffer: a line that needed 40000 bytes is taken as the
  // 32767 that were written.
  if (static_cast<size_t>(n) >= kLineSize) n = kLineSize - 1;
  line.resize(static_cast<size_t>(n));
  // The on-behalf user is added only if room is left, and the result is cut to the same 32767
  // characters.
  if (ch.obu.v_vec.len > 0 && line.size() < kLineSize - 1) {
    line += " obu=\"" + escaped(ch.obu.v_vec) + "\"";
    if (line.size() > kLineSize - 1) line.resize(kLineSize - 1);
  }
  fprintf(fp, "%s\n", line.c_str());
  fflush(fp);
}
