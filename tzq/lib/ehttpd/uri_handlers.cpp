// The built-in handlers of the embedded web server.
#include "lib/ehttpd/uri_handlers.h"

#ifndef _WIN32
#include <netdb.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/config/JSONEscape.h"
#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/log.h"
#include "lib/ehttpd/options.h"
#include "lib/ehttpd/sectionfile.h"
#include "lib/ehttpd/v6sock.h"
#include "lib/security/authz.h"

namespace {

conn* conn_of(shttpd_arg* arg) { return static_cast<conn*>(arg->priv); }

// Null is treated as an empty string, so callers may pass optional values.
std::string esc(const char* s) { return json_escape(s != nullptr ? s : ""); }

// The name of a socket address (a name, never its numeric form): "UNKNOWN" when none exists,
// empty for another failure.
std::string name_of(const sockaddr* sa, socklen_t len) {
  char host[256] = {};
  const int rc = getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (rc == 0) return host;
  return rc == EAI_NONAME ? "UNKNOWN" : "";
}

void address_lines(shttpd_arg* arg, const char* what, bool local) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  conn* c = conn_of(arg);
  // Without a connection the descriptor is -1, the look-up fails, and the lines carry the name
  // "UNKNOWN" with an empty address.
  const int sock = c != nullptr ? c->rem.chan.sock : -1;
  const int rc = local ? getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len)
                       : getpeername(sock, reinterpret_cast<sockaddr*>(&ss), &len);
  std::string name, addr;
  if (rc == 0) {
    name = name_of(reinterpret_cast<sockaddr*>(&ss), len);
    char buf[64] = {};
    const char* t = v6inet_ntop(reinterpret_cast<sockaddr*>(&ss), buf, 46);
    addr = t != nullptr ? t : "";
  } else {
    name = "UNKNOWN";
  }
  shttpd_printf(arg, "\"%s_NAME\" : \"%s\",\n", what, esc(name.c_str()).c_str());
  // Both lines end in a comma, so another member must follow them in the JSON object.
  shttpd_printf(arg, "\"%s_ADDR\" : \"%s\",\n", what, esc(addr.c_str()).c_str());
}

// The keys of the section "domains" name further sections, from which two values each are read. A
// missing or unreadable file still prints an empty object. No comma follows the closing brace, so
// this has to be the report's last member.
void domain_lines(shttpd_arg* arg) {
  shttpd_printf(arg, "\"DOMAINS\" : {\n");
  parser* p = nullptr;
  if (file_exists(TZQ_DOMAIN_FILE) && parse_open(TZQ_DOMAIN_FILE, nullptr, &p) == PARSE_OK) {
    qx_vector* keys = nullptr;
    if (parse_enum_keys(p, "domains", &keys) == PARSE_OK) {
      const s32 n = qx_vector_size(keys);
      for (s32 i = 0; i < n; ++i) {
        // The name belongs to `keys`, so it is used only before the vector is destroyed; the two
        // values are freed in each round.
        const char* domain = static_cast<const char*>(qx_vector_at(keys, i));
        char* pb = nullptr;
        char* admin = nullptr;
        parse_get(p, domain, "primary_broker", &pb);
        parse_get(p, domain, "admin_url", &admin);
        shttpd_printf(arg, "    \"%s\" : {\n", esc(domain).c_str());
        if (admin != nullptr) shttpd_printf(arg, "        \"admin_url\" : \"%s\",\n", esc(admin).c_str());
        // Printed for every domain and always last, so the optional "admin_url" line above can end
        // in a comma.
        shttpd_printf(arg, "        \"primary_broker\" : \"%s\"\n", pb != nullptr ? esc(pb).c_str() : "UNKNOWN");
        // The last entry has no comma: with two domains, i = 0 prints "}," and i = 1 prints "}".
        shttpd_printf(arg, i + 1 == n ? "        }\n" : "        },\n");
        free(pb);
        free(admin);
      }
      qx_vector_destroy(keys);
    }
    parse_close(p);
  }
  shttpd_printf(arg, "    }\n");
}

bool holds_admin(conn* c) {
  if (c == nullptr || c->user_name == nullptr) return false;
  // The role check of the administration role, whatever path the request named.
  const vec saved = c->role;
  // is_authorized takes the role from the connection, so "admin", 5 characters long, is put there
  // for the call. The saved role must be restored afterwards, or the rest of the request would
  // carry the wrong one.
  c->role.ptr = "admin";
  c->role.len = 5;
  const int ok = is_authorized(c);
  c->role = saved;
  return ok != 0;
}

}  // namespace

// True for directories too. A path whose status cannot be read counts as missing, whatever the
// cause.
bool file_exists(const char* path) {
  struct stat st;
  return path != nullptr && stat(path, &st) == 0;
}

void ping_call(shttpd_arg* arg) {
  shttpd_printf(arg, "%s", "HTTP/1.1 200 OK\r\n\r\n");
  // Marks the answer as complete; the other handlers here set it too once their output is written.
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

void my_cb(shttpd_arg* arg) {
  elog(E_LOG, nullptr, "In my_cb ... : %s", "start");
  ping_call(arg);
}

// Writes the JSON piece by piece, so the order and the commas are part of the format. Values that
// cannot be found are mostly given as "UNKNOWN" and do not fail the request.
void vitals_call(shttpd_arg* arg) {
  conn* c = conn_of(arg);
  shttpd_ctx* ctx = c != nullptr ? c->ctx : nullptr;
  shttpd_printf(arg, "HTTP/1.1 200 OK\r\n");
  shttpd_printf(arg, "Content-Type: application/json\r\n\r\n");
  shttpd_printf(arg, "{\n");
  shttpd_printf(arg, "\"VERSION\" :  \"%s\",\n", "1");
  address_lines(arg, "LOCAL", true);
  address_lines(arg, "PEER", false);
  shttpd_printf(arg, "\"LOCAL_TIME\" : \"%ld\",\n", static_cast<long>(time(nullptr)));
  const char* locale = getenv("LANG");
  // LANG comes first: with LANG=C and LC_ALL=de_DE the report says C. A variable set to an empty
  // string counts as found.
  if (locale == nullptr) locale = getenv("LC_ALL");
  if (locale == nullptr) locale = getenv("LC_CTYPE");
  // The escaped string is a temporary that lives until the end of this statement, long enough for
  // the print.
  shttpd_printf(arg, "\"LOCALE\" : \"%s\",\n", locale != nullptr ? esc(locale).c_str() : "UNKNOWN");
  shttpd_printf(arg, "\"DOMAIN_MODE\" : \"%s\",\n", ctx != nullptr && ctx->domain_file != nullptr ? "TRUE" : "FALSE");
  shttpd_printf(arg, "\"QUIESCE_MODE\" : \"%s\",\n", ctx != nullptr && ctx->quiesce_mode ? "PAUSED" : "RUNNING");
  qxsysinfo si{};
  // One failed call turns all three system fields into "UNKNOWN".
  const bool have = get_qxsysinfo(&si) == 0;
  shttpd_printf(arg, "\"OSNAME\" : \"%s\",\n", have ? esc(si.osname).c_str() : "UNKNOWN");
  shttpd_printf(arg, "\"OSRELEASE\" : \"%s\",\n", have ? esc(si.osrelease).c_str() : "UNKNOWN");
  shttpd_printf(arg, "\"CPUTYPE\" : \"%s\",\n", have ? esc(si.cputype).c_str() : "UNKNOWN");
  domain_lines(arg);
  shttpd_printf(arg, "}\n");
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

// The checks run in the order mode, method, role, and the first to fail decides the answer.
// Quiesce mode matters because spawn_process then starts nothing, so no new child appears behind
// the signal.
void kill_children(shttpd_arg* arg) {
  conn* c = conn_of(arg);
  if (c == nullptr || !c->ctx->quiesce_mode) {
    show_error(arg, "400", "Dremxd should be in quiesce mode before the children can be killed");
    return;
  }
  const char* method = shttpd_get_env(arg, "REQUEST_METHOD");
  if (method == nullptr || strcmp(method, "POST") != 0) {
    show_error(arg, "400", "Inappropriate method");
    return;
  }
  if (!holds_admin(c)) {
    show_error(arg, "403", "Forbidden");
    return;
  }
  // The request's text (its body once complete, else its query) names what the Windows form
  // leaves running.
  if (arg->flags & SHTTPD_MORE_POST_DATA) return;
  std::string text;
  const char* query = shttpd_get_env(arg, "QUERY_STRING");
  // The body is copied by its length, so it needs no terminator; the query is used only when the
  // body is empty.
  if (arg->in.buf != nullptr && arg->in.len > 0)
    text.assign(arg->in.buf, static_cast<size_t>(arg->in.len));
  else if (query != nullptr)
    text = query;
  // The Unix form ignores this text and signals each direct child.
  end_server_children(text.empty() ? nullptr : text.c_str());
  shttpd_printf(arg, "HTTP/1.1 200 OK\r\n");
  shttpd_printf(arg, "Content-Type: text/html\r\n\r\n");
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

// The last argument is null for all three: the handlers take what they need from the connection.
void init_world_uris(shttpd_ctx* ctx) {
  shttpd_register_uri(ctx, "/world/getvitals", vitals_call, nullptr);
  shttpd_register_uri(ctx, "/world/ping", ping_call, nullptr);
  shttpd_register_uri(ctx, "/world/start", my_cb, nullptr);
}

void init_admin_uris(shttpd_ctx* ctx) { shttpd_register_uri(ctx, "/admin/config/kill", kill_children, nullptr); }
