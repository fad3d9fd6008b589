/*
 * Takes security texts apart, and writes, compares and merges them. Reading copies nothing: a
 * record holds starts and lengths inside the caller's text, so that text must outlive it and the
 * parts have no terminator of their own. The overlay reads both its texts this way and then
 * chooses part by part. Finding the default broker is separate work on the resolver file, done
 * anew on each call.
 */
#include "lib/security/securi.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lib/ehttpd/sectionfile.h"

namespace {

bool starts(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

qx_utstring slice(const char* s, size_t n) { return {s, static_cast<u32>(n)}; }

std::string text_of(const qx_utstring& u) { return u.str && u.len ? std::string(u.str, u.len) : ""; }

// The decimal value of up to 31 characters before `stop` or the end; 0 when it is not a number.
u16 read_port(const char* p, char stop) {
  // Room for 31 characters and the terminator. Conversion stops at the first character that is not
  // a digit, so "12x" gives 12 and "x" gives 0.
  char digits[32];
  size_t n = 0;
  while (p[n] && p[n] != stop && n < 31) {
    digits[n] = p[n];
    ++n;
  }
  digits[n] = '\0';
  return static_cast<u16>(strtoul(digits, nullptr, 10));
}

// The broker has to be a beginning of the word, not the reverse: "local" passes, while
// "localhost2" is too long.
bool is_localhost_prefix(const qx_utstring& b) {
  return b.len > 0 && b.len <= 9 && strncmp(b.str, "localhost", b.len) == 0;
}

}  // namespace

qx_security_info* qx_uri_to_security(const char* text, qx_security_info* info) {
  if (text == nullptr || info == nullptr) return nullptr;
  // Clearing first leaves absent parts with a null start and length 0, whatever the record held
  // before.
  memset(info, 0, sizeof *info);
  info->url = text;
  const char* p;
  if (starts(text, "qxss://")) {
    info->auth_type = QX_SEC_QXSS;
    p = text + 7;
  } else if (starts(text, "https://")) {
    info->auth_type = QX_SEC_HTTPS;
    p = text + 8;
  } else if (starts(text, "fxq://")) {
    info->auth_type = QX_SEC_FXQ;
    p = text + 6;
  } else {
    const char* u = starts(text, "os://") ? text + 5 : text;
    // Without one of the three schemes the whole rest is the user name, slashes included.
    info->user = slice(u, strlen(u));
    return info;
  }
  if (*p == '/') {
    ++p;
  } else {
    const size_t n = strcspn(p, ":/");
    info->broker = slice(p, n);
    p += n;
    if (*p == ':') {
      info->port = read_port(p + 1, '/');
      p = strchr(p, '/');
      // With no slash after the port, p moves to the terminator, so the steps below find empty
      // parts.
      p = p ? p + 1 : text + strlen(text);
    } else if (*p == '/') {
      ++p;
    }
  }
  for (qx_utstring* part : {&info->user, &info->domain_name}) {
    if (*p == '/') {
      ++p;
      continue;
    }
    const size_t n = strcspn(p, "/");
    *part = slice(p, n);
    p += n;
    if (*p == '/') ++p;
  }
  if (*p && *p != '/') info->domain_type = slice(p, strcspn(p, "/"));
  if (info->broker.len >= 9 && strncmp(info->broker.str, "localhost", 9) == 0) info->port = 0;
  return info;
}

char* qx_security_to_uri(int kind, const char* broker, u16 port, const char* user,
                         const char* domain_name, const char* domain_type) {
  if (kind != QX_SEC_QXSS) return strdup(user ? user : "");
  std::string out = "qxss://";
  if (broker && *broker && !starts(broker, "localhost")) {
    out += broker;
    if (port != 0) out += ":" + std::to_string(port);
  }
  if (user) out += std::string("/") + user;
  if (domain_name) out += std::string("/") + domain_name;
  if (domain_type) out += std::string("/") + domain_type;
  return strdup(out.c_str());
}

qx_domain_info* qx_uri_to_domain(const char* text, qx_domain_info* info) {
  if (text == nullptr || info == nullptr) return nullptr;
  const char* colon = strchr(text, ':');
  // The first colon must begin "://", so "host:80" is refused. A refusal comes before the memset
  // and leaves the record untouched.
  if (colon == nullptr || strncmp(colon, "://", 3) != 0) return nullptr;
  memset(info, 0, sizeof *info);
  info->url = text;
  info->qualifier = slice(text, static_cast<size_t>(colon - text));
  const char* p = colon + 3;
  const size_t n = strcspn(p, ":/");
  info->domain = slice(p, n);
  if (p[n] == ':') info->port = read_port(p + n + 1, '/');
  return info;
}

int qx_isequal_sec_uri(const char* a, const char* b, int flags) {
  if (a != nullptr && a == b) return 1;
  if (a == nullptr || b == nullptr) return 0;
  if (flags & QX_SEC_CMP_HOST) {
    if (starts(a, "qxss://") && starts(b, "qxss://")) {
      const char* x = a + 7;
      const char* y = b + 7;
      const size_t hx = strcspn(x, ":/"), hy = strcspn(y, ":/");
      if (strncmp(x, y, hx < hy ? hx : hy) != 0) return 0;
      x += hx;
      y += hy;
      // Ports do not count in this comparison: "b:1/u" and "b:2/u" both go on from "/u".
      if (*x == ':') x += strcspn(x, "/");
      if (*y == ':') y += strcspn(y, "/");
      return strcmp(x, y) == 0;
    }
    if (starts(a, "os://")) a += 5;
    if (starts(b, "os://")) b += 5;
    return strcmp(a, b) == 0;
  }
  // Texts too short for a scheme compare whole.
  if (strlen(a) < 7 || strlen(b) < 7) return strcmp(a, b) == 0;
  const char* x = strchr(a + 7, '/');
  const char* y = strchr(b + 7, '/');
  if (x == nullptr || y == nullptr) return x == y;
  return strcmp(x, y) == 0;
}

char* qx_sec_overlay(const char* default_text, const char* user_text) {
  qx_security_info d, u;
  qx_uri_to_security(default_text ? default_text : "", &d);
  qx_uri_to_security(user_text ? user_text : "", &u);
  // A user text of any other kind yields a bare name, taken from the default when it has none.
  if (u.auth_type != QX_SEC_QXSS) {
    return strdup((u.user.len ? text_of(u.user) : text_of(d.user)).c_str());
  }
  std::string out = "qxss://";
  // The broker is chosen first because whether it is remote decides how the remaining parts are
  // filled.
  const qx_utstring broker = u.broker.len ? u.broker : d.broker;
  const bool remote = broker.len > 0 && !is_localhost_prefix(broker);
  out += text_of(broker);
  if (remote) {
    const u16 port = u.port ? u.port : d.port;
    if (port) out += ":" + std::to_string(port);
  }
  out += "/" + text_of(u.user.len || !remote ? u.user : d.user);
  out += "/" + text_of(u.domain_name.len || !remote ? u.domain_name : d.domain_name);
  if (remote)
    out += "/" + text_of(u.domain_type.len ? u.domain_type : d.domain_type);
  else
    out += "/localhost";
  return strdup(out.c_str());
}

char* get_default_user(const char* filename) {
  std::string file;
  if (filename != nullptr) {
    if (strlen(filename) > 4095) return nullptr;
    file = filename;
  } else {
    const char* env = getenv("FXQ_RESOLV");
    // An empty or overlong variable falls back to the fixed file, while an overlong argument above
    // ends the search.
    file = env && *env && strlen(env) <= 4095 ? env : QX_DEFAULT_RESOLV_FILE;
  }
  if (access(file.c_str(), F_OK) != 0) return nullptr;
  parser* p = nullptr;
  if (parse_open(file.c_str(), nullptr, &p) != PARSE_OK) return nullptr;
  char* result = nullptr;
  qx_vector* keys = nullptr;
  if (parse_enum_keys(p, "domains", &keys) == PARSE_OK) {
    for (s32 i = 0; i < qx_vector_size(keys); ++i) {
      const char* domain = static_cast<const char*>(qx_vector_at(keys, i));
      char* primary = nullptr;
      // Only the beginning is compared, so "trueish" counts as well.
      if (parse_get(p, domain, "primary", &primary) == PARSE_OK && starts(primary, "true")) {
        char* broker = nullptr;
        if (parse_get(p, domain, "primary_broker", &broker) == PARSE_OK) {
          // A later primary domain replaces an earlier one, whose text must be freed first.
          free(result);
          result = broker;
        }
      }
      free(primary);
    }
    qx_vector_destroy(keys);
  }
  parse_close(p);
  return result;
}
