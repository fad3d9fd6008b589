// Request authentication of the embedded web server.
#include "lib/ehttpd/auth.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "lib/ehttpd/base64.h"
#include "lib/ehttpd/io.h"
#include "lib/ehttpd/log.h"
#include "lib/ehttpd/options.h"
#include "lib/ehttpd/parse.h"
#include "lib/ehttpd/peer_guard.h"
#include "lib/ehttpd/qx_vector.h"
#include "lib/ehttpd/v6sock.h"
#include "lib/primitives/LogSafe.h"
#include "lib/security/authz.h"
#include "qlnsat_api.h"

namespace {

constexpr size_t kMaxBasic = 63;
constexpr size_t kMaxWebCred = 8190;
constexpr int kMaxGroups = 1024;
// A password login held back: its answer (429) is composed.
constexpr int kHeldBack = 3;

std::string peer_text(conn* c) {
  char buf[64] = {};
  const char* t = v6inet_ntop(&c->sa.u.sa, buf, sizeof buf);
  return t != nullptr ? t : "?";
}

// Whether `domain` names this host as the library names it in its own local-host credentials:
// its fully qualified host name, without regard to case. The name is asked for once.
bool names_this_host(conn* c, const char* domain) {
  static std::string own;
  if (own.empty()) {
    char* fq = nullptr;
    if (qlnsAtGetFullyQualifiedHostName(c->ctx->at_handle, &fq) == 0 && fq != nullptr) own = fq;
    if (fq != nullptr) qlnsAtFree(fq);
  }
  return !own.empty() && domain != nullptr && strcasecmp(own.c_str(), domain) == 0;
}

// What taking a credential's principal gave.
enum class Taken { kTaken, kUnreadable, kForeignHost };

// The principal of a credential and its local groups become the connection's. A local-host
// credential names a local user only when it was issued for this host (`issued_here`: a login
// made here); one for another host proves no one here. kUnreadable when the credential's
// details cannot be read.
Taken take_principal(conn* c, const char* credential, bool issued_here = false) {
  qlnsat_credential_detials_t* d = nullptr;
  if (credential == nullptr || qlnsAtExtractInfo(c->ctx->at_handle, const_cast<char*>(credential), &d) != 0 ||
      d == nullptr || d->userinfo == nullptr) {
    if (d != nullptr) qlnsAtFree(d);
    return Taken::kUnreadable;
  }
  const qlnsat_userinfo_t* u = d->userinfo;
  const bool local = u->domain.domaintype != nullptr && strcmp(u->domain.domaintype, "localhost") == 0;
  if (local && !issued_here && !names_this_host(c, u->domain.domainname)) {
    elog(E_LOG, c, "local-host credential of [%s] for host [%s] refused from %s",
         log_safe(u->name).c_str(), log_safe(u->domain.domainname).c_str(), peer_text(c).c_str());
    qlnsAtFree(d);
    return Taken::kForeignHost;
  }
  char* name = sec_uton(u->domain.domaintype, u->domain.domainname, u->name);
  qlnsAtFree(d);
  if (name == nullptr) return Taken::kUnreadable;
  free(c->user_name);
  c->user_name = name;
  if (c->groups != nullptr) qx_vector_destroy(c->groups);
  c->groups = nullptr;
  if (local) get_groups(c, name);
  return Taken::kTaken;
}

// The answer to a credential whose principal was not taken: 401 for one of another host, 403
// for one that cannot be read.
int not_taken(Taken t) { return t == Taken::kForeignHost ? 0 : 2; }

// The role check of the principal named on the connection.
int role_check(conn* c) {
  c->ch.user.v_vec.ptr = c->user_name;
  c->ch.user.v_vec.len = static_cast<int>(strlen(c->user_name));
  return is_authorized(c) ? 1 : 2;
}

bool starts_with_nocase(const vec& v, const char* prefix) {
  const size_t n = strlen(prefix);
  return v.len >= static_cast<int>(n) && strncasecmp(v.ptr, prefix, n) == 0;
}

LoginBackoff& backoff(shttpd_ctx* ctx) {
  if (ctx->login_backoff == nullptr) ctx->login_backoff = new LoginBackoff();
  return *ctx->login_backoff;
}

// The answer to a login held back after failed ones; the loop serves others meanwhile.
void send_retry_later(conn* c, int seconds) {
  char header[64];
  snprintf(header, sizeof header, "Too Many Requests\r\nRetry-After: %d", seconds);
  send_server_error_with_header(c, 429, header, "429 Too Many Requests");
}

int basic_login(conn* c, const vec& auth) {
  // Before the password is looked at, so a guesser learns nothing while held back.
  const std::string key = peer_key(c->sa);
  const int wait = backoff(c->ctx).held_for(key, current_time);
  if (wait > 0) {
    send_retry_later(c, wait);
    return kHeldBack;
  }
  unsigned char decoded[kMaxBasic + 1];
  const int n = base64_decode(decoded, kMaxBasic, auth.ptr + 6, static_cast<size_t>(auth.len - 6));
  if (n < 0) return 0;
  decoded[n] = '\0';
  char user[kMaxBasic + 1], password[kMaxBasic + 1];
  parse_authorization(reinterpret_cast<char*>(decoded), user, sizeof user, password, sizeof password);
  explicit_bzero(decoded, sizeof decoded);
  if (user[0] == '\0') return 0;
  const int ok = authenticate(c, user, password);
  explicit_bzero(password, sizeof password);
  if (!ok) {
    backoff(c->ctx).failed(key, current_time);
    // Never the password: the user and where the attempt came from.
    elog(E_LOG, c, "login failed for user [%s] from %s", log_safe(user).c_str(), peer_text(c).c_str());
    return 0;
  }
  backoff(c->ctx).succeeded(key);
  // The login's credential was issued here, whatever domain it was asked for.
  if (c->user_name == nullptr) {
    const Taken t = take_principal(c, c->at_ctx.peer_credential, true);
    if (t != Taken::kTaken) return not_taken(t);
  }
  return is_authorized_at(c);
}

// A web credential proves the principal it names; that principal then needs the role.
int web_login(conn* c, const vec& auth) {
  std::vector<unsigned char> decoded(kMaxWebCred + 1);
  const int n = base64_decode(decoded.data(), kMaxWebCred, auth.ptr + 11, static_cast<size_t>(auth.len - 11));
  if (n < 0) return 0;
  decoded[static_cast<size_t>(n)] = '\0';
  const char* web = reinterpret_cast<const char*>(decoded.data());
  const char* server = c->at_ctx.credential != nullptr ? c->at_ctx.credential
                       : c->ctx->sec != nullptr      ? c->ctx->sec->cred
                                                     : nullptr;
  if (qlnsAtWebCredentialVerify(c->ctx->at_handle, web, server) != 0) {
    elog(E_LOG, c, "web credential refused from %s", peer_text(c).c_str());
    return 0;
  }
  if (c->user_name == nullptr) {
    const Taken t = take_principal(c, web);
    if (t != Taken::kTaken) return not_taken(t);
  }
  return role_check(c);
}

}  // namespace

char* sec_uton(const char* domain_type, const char* domain_name, const char* name) {
  if (name == nullptr) return nullptr;
  if (domain_type != nullptr && strcmp(domain_type, "localhost") == 0) return strdup(name);
  std::string s = std::string(name) + "@" + (domain_name ? domain_name : "") + "." +
                  (domain_type ? domain_type : "");
  return strdup(s.c_str());
}

int isRoot(const char*, const char* name) {
  if (name == nullptr) return 0;
  if (strcmp(name, "root") == 0) return 1;
  return is_superuser_account(name) ? 1 : 0;
}

int get_groups(conn* c, const char* name) {
  std::vector<std::string> names;
  if (!get_account_groups(name, kMaxGroups, &names)) return 0;
  qx_vector* v = new_qx_vector(static_cast<s32>(names.size()), free);
  for (const std::string& g : names) qx_vector_pushback(v, strdup(g.c_str()));
  if (c->groups != nullptr) qx_vector_destroy(c->groups);
  c->groups = v;
  return 1;
}

void parse_authorization(const char* text, char* user, size_t user_size, char* password,
                         size_t password_size) {
  const char* colon = strchr(text, ':');
  const size_t ulen = colon != nullptr ? static_cast<size_t>(colon - text) : strlen(text);
  snprintf(user, user_size, "%.*s", static_cast<int>(ulen), text);
  snprintf(password, password_size, "%s", colon != nullptr ? colon + 1 : "");
}

int authenticate(conn* c, const char* user, const char* password) {
  std::string domain, name = user;
  const char* bs = strchr(user, '\\');
  if (bs != nullptr) {
    domain.assign(user, static_cast<size_t>(bs - user));
    name = bs + 1;
  } else if (c->ctx->sec != nullptr && c->ctx->sec->lh_domain != nullptr) {
    domain = c->ctx->sec->lh_domain;
  }
  qlnsat_userinfo_t ui{};
  ui.domain.domaintype = const_cast<char*>("localhost");
  ui.domain.domainname = domain.data();
  ui.name = name.data();
  ui.password = const_cast<char*>(password);
  qlnsat_credential_t cred = nullptr;
  const int rc = qlnsAtAuthenticate(c->ctx->at_handle, &ui, nullptr, &cred);
  if (rc != 0 || cred == nullptr) {
    if (cred != nullptr) qlnsAtFree(cred);
    return 0;
  }
  if (c->at_ctx.peer_credential != nullptr) qlnsAtFree(c->at_ctx.peer_credential);
  c->at_ctx.peer_credential = cred;
  return 1;
}

int is_authorized_at(conn* c) {
  if (c->user_name == nullptr) {
    const Taken t = take_principal(c, c->at_ctx.peer_credential);
    if (t != Taken::kTaken) return not_taken(t);
  }
  return role_check(c);
}

int authorize(conn* c) {
  if (c->at_ctx.peer_credential != nullptr) return is_authorized_at(c);
  const vec& auth = c->ch.auth.v_vec;
  if (auth.ptr != nullptr && auth.len >= 10 && starts_with_nocase(auth, "Basic ")) {
    // A password crosses only an encrypted stream.
    if (c->rem.io_class != &io_qlnsat) return 2;
    return basic_login(c, auth);
  }
  if (auth.ptr != nullptr && auth.len > 14 && starts_with_nocase(auth, "X-Web-Cert ")) {
    // A web credential proves whoever presents it, so it crosses only an encrypted stream too.
    if (c->rem.io_class != &io_qlnsat) return 2;
    return web_login(c, auth);
  }
  return 0;
}

int check_authorization(conn* c, const char*) {
  if (c->role.ptr != nullptr && c->role.len == 5 && strncmp(c->role.ptr, "world", 5) == 0) return 1;
  return authorize(c);
}

void send_authorization_request(conn* c) {
  char header[512];
  snprintf(header, sizeof header, "Unauthorized\r\nWWW-Authenticate: Basic realm=\"%s\"", c->ctx->auth_realm);
  send_server_error_with_header(
      c, 401, header,
      "<html><head> <title>401 Authorization Required</title> </head><body> <h1>Authorization "
      "Required</h1> <p>This server could not verify that you are authorized to access the "
      "document requested.  Either you supplied the wrong credentials (e.g., bad password), or "
      "your browser doesn't understand how to supply the credentials required.</p> "
      "</body></html>\r\n");
  c->do_close = 1;
}

int authorization_gate(conn* c) {
  const int r = check_authorization(c, nullptr);
  if (r == kHeldBack) return 0;
  if (r == 0) send_authorization_request(c);
  return r;
}
