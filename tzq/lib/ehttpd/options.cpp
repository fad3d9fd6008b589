// The option table, the option file and the security set-up of the embedded web server.
#include "lib/ehttpd/options.h"

#include <errno.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "lib/ehttpd/auth.h"
#include "lib/ehttpd/log.h"
#include "lib/ehttpd/shttpd.h"
#include "lib/ehttpd/str_helpers.h"
#include "lib/ehttpd/mime_type.h"
#include "lib/ehttpd/sectionfile.h"
#include "lib/ehttpd/uri_handlers.h"
#include "lib/security/authz.h"
#include "lib/security/securi.h"

namespace {

// The field owns a heap copy of the text. The old string is freed first, so the field must hold
// null or a string from malloc before the call.
void set_str(shttpd_ctx*, void* field, const char* value) {
  char** f = static_cast<char**>(field);
  free(*f);
  *f = strdup(value);
  if (*f == nullptr) elog(E_FATAL, nullptr, "Out of memory");
}

// atoi takes the leading number and reports no error: "1x" gives 1 and "zero" gives 0.
void set_int(shttpd_ctx*, void* field, const char* value) {
  *static_cast<int*>(field) = atoi(value);
}

// The buffer size is the context's size_t; a negative number reads as 0 (the default size).
void set_size(shttpd_ctx*, void* field, const char* value) {
  // The number is read as an int so that a negative one can be told apart before the conversion;
  // -1 turned straight into size_t would be the largest size there is.
  const int n = atoi(value);
  *static_cast<size_t*>(field) = n > 0 ? static_cast<size_t>(n) : 0;
}

// The realm of every 401 answer is the host name, whatever the option says.
void set_realm(shttpd_ctx* ctx, void*, const char*) {
  // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
  // terminated even when it is cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  snprintf(ctx->auth_realm, sizeof ctx->auth_realm, "%s", host);
}

// The new file is opened before the old one is closed, so the field does not hold a closed stream.
// Mode "a" keeps earlier entries, and "e" closes the descriptor on exec, so programs started later
// do not inherit it.
void set_log_file(shttpd_ctx*, void* field, const char* value) {
  FILE** fp = static_cast<FILE**>(field);
  FILE* f = fopen(value, "ae");
  if (f == nullptr) elog(E_FATAL, nullptr, "cannot open log file %s: %s", value, strerror(errno));
  if (*fp != nullptr) fclose(*fp);
  *fp = f;
}

// The field pointer is not needed here: set_mime_types appends to the context's list, so mappings
// already in it stay and come first.
void set_mime(shttpd_ctx* ctx, void*, const char* value) { set_mime_types(ctx, value); }

}  // namespace

// The byte offset of a context field. apply_options adds it to the context's address and the
// setter casts the result back, so the setter of a row must fit the type of its field; the
// compiler does not check this.
#define OFF(field) offsetof(shttpd_ctx, field)
// The row number is also the index into the pending values, and the setters run in this order. The
// loops over pending values count to NUM_OPTIONS while the searches stop at the row whose switch
// is 0, so a new row needs the enum raised as well and must stand before that last row.
const opt options[] = {
    {'d', "document_root", "Web root directory", set_str, OFF(root), "directory", nullptr, 0},
    {'i', "index_files", "Index files", set_str, OFF(index_files), "file_list",
     "index.html, index.htm, index.pl, index.cgi", 0},
    {'p', "listen_ports", "Listening ports", set_str, OFF(ports), "ports", "5634", 0},
    {'D', "list_directories", "Directory listing", set_int, OFF(dirlist), "0|1", "1", 0},
    {'c', "cgi_extensions", "CGI extensions", set_str, OFF(cgi_extensions), "ext_list",
     ".cgi .pl .php", 0},
    {'C', "cgi_interpreter", "CGI interpreter", set_str, OFF(cgi_interpreter), "file", nullptr, 0},
    {'V', "cgi_envvar", "CGI envir variables", set_str, OFF(cgi_vars), "X=Y,....", nullptr, 0},
    {'S', "ssi_extensions", "SSI extensions", set_str, OFF(ssi_extensions), "ext_list",
     ".shtml .shtm", 0},
    {'N', "auth_realm", "Authentication realm", set_realm, OFF(auth_realm), "auth_realm",
     "localhost.localdomain", 0},
    {'l', "access_log", "Access log file", set_log_file, OFF(access_log), "file", nullptr, 0},
    {'e', "error_log", "Error log file", set_log_file, OFF(error_log), "file", nullptr, 0},
    {'x', "pid_file", "Pid file", set_str, OFF(pid_file), "file", nullptr, 0},
    {'m', "mime_types", "Mime types file", set_mime, OFF(mime_types), "file", nullptr, 0},
    {'s', "kqr_home", "Enable QLNS AT", set_str, OFF(kqr_home), "directory", nullptr, 0},
    {'Q', "var_dir", "Var Directory", set_str, OFF(var_dir), "directory", nullptr, 0},
    {'U', "put_auth", "PUT,DELETE auth file", set_str, OFF(put_auth_file), "file", nullptr, 0},
    {'a', "aliases", "Aliases", set_str, OFF(aliases), "X=Y,...", nullptr, 0},
    {'n', "namespaces", "Namespaces", set_str, OFF(namesps), "X=Y,...", nullptr, 0},
    {'b', "io_buf_size", "IO buffer size", set_size, OFF(io_buf_size), "bytes", "16384", 0},
    {'I', "inetd_mode", "Inetd mode", set_int, OFF(inetd_mode), "0|1", nullptr, 0},
    {'X', "daemon_mode", "Daemon mode", set_int, OFF(daemon_mode), "0|1", nullptr, 0},
    {'A', "noauth", "No Authentication mode", set_int, OFF(noauth), "0|1", nullptr, 0},
    {'u', "runtime_uid", "Run as user", set_str, OFF(uid), "user_name", nullptr, 0},
    // What one peer address may take of the server: more connections are closed at once, and
    // a request head not whole in time ends its connection, however slowly it trickles in.
    {'P', "peer_connections", "Connections per peer address", set_int, OFF(peer_connections),
     "count", "64", 0},
    {'T', "request_timeout", "Seconds for a request head", set_int, OFF(request_timeout),
     "seconds", "10", 0},
    {0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0},
};
#undef OFF

// A row is accepted on either key. Callers that have only a name pass -1, which is no row's
// switch, and a null name turns the text comparison off.
const opt* find_option(int sw, const char* name) {
  for (const opt* o = options; o->sw != 0; ++o)
    if (o->sw == sw || (name != nullptr && strcmp(o->name, name) == 0)) return o;
  return nullptr;
}

// The difference of the two pointers is the row number, so the option must point into the table
// itself and not at a copy. A second value replaces the first: "namespaces a=/x" followed by
// "namespaces a=/y" leaves "a=/y".
void set_option(const opt* o, const char* value, char* pending[NUM_OPTIONS]) {
  char*& slot = pending[o - options];
  free(slot);
  slot = strdup(value);
  if (slot == nullptr) elog(E_FATAL, nullptr, "Out of memory");
}

// The option lines are printed from the table, so a new row appears here without further work. The
// process ends with status 1.
void usage(const char* prog) {
  fprintf(stderr,
          "DREMXD version %s\nusage: %s [OPTIONS] [config_file]\n"
          "Note: config line keyword for every option is in the round brackets\n",
          "1.0", prog);
  fprintf(stderr, "-A <htpasswd_file> <realm> <user> <passwd>\n");
  for (const opt* o = options; o->sw != 0; ++o)
    fprintf(stderr, "-%c <%s>\t\t%s (%s)\n", o->sw, o->arg, o->desc, o->name);
  exit(1);
}

namespace {

// One line of the option file (its end removed): the option's pending value, or fatal.
void read_option_line(char* line, char* pending[NUM_OPTIONS]) {
  char name[2048], value[2048];
  // The value runs up to a "#" or the end of the line, so "listen_ports 2410 # c" gives "2410 "
  // with its trailing blank. With "listen_ports" alone, or "listen_ports #2410", sscanf fills only
  // the name and returns 1, which is fatal. The width 2047 leaves one byte for the terminator.
  if (sscanf(line, "%2047s %2047[^#\n]", name, value) != 2)
    elog(E_FATAL, nullptr, "init_ctx: bad line: [%s]", line);
  const opt* o = find_option(-1, name);
  if (o == nullptr) elog(E_FATAL, nullptr, "set_option: unknown variable [%s]", name);
  set_option(o, value, pending);
}

void read_option_file(const char* path, char* pending[NUM_OPTIONS]) {
  // A file that cannot be opened is no error: the defaults and the caller's values then stand.
  FILE* fp = fopen(path, "re");
  if (fp == nullptr) return;
  char line[2048];
  while (fgets(line, sizeof line, fp) != nullptr) {
    size_t n = strlen(line);
    // The last line of a file may come without a newline and is then taken as it is.
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    // Only an empty line or a "#" in the first column is skipped. A line of blanks goes on to
    // read_option_line and is fatal there.
    if (n == 0 || line[0] == '#') continue;
    read_option_line(line, pending);
  }
  fclose(fp);
}

// What the reset and cleanup handlers do to this server's security record.
int reset_security(shttpd_ctx* ctx, void*) {
  // Every failure in set_security_info is fatal, so reaching the return means that the new record
  // is in place.
  set_security_info(ctx);
  return 0;
}

// Once the entry is gone, sni_callback finds nothing under this name and looks the credential up
// anew.
void forget_cred(shttpd_ctx* ctx, const char* sec_uri, void*) {
  if (ctx->credmap == nullptr || sec_uri == nullptr) return;
  qx_map_delete(ctx->credmap, sec_uri);
}

// The order of the credential map's keys. Case counts, so two names that differ only in case get
// an entry each.
int text_cmp(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// Releases a value of the credential map. The entry must be the only owner of its library handle,
// because the handle is terminated here.
void free_domain_cred(void* v) {
  auto* d = static_cast<domain_cred*>(v);
  if (d == nullptr) return;
  free(d->cred);  // a copy (get_credentials_for_domain)
  if (d->handle != nullptr) qlnsAtTerminate(d->handle);
  free(d);
}

}  // namespace

// The order is needed: init_security takes kqr_home and var_dir from the applied options, and
// init_auth_info is given the namespaces option.
void initialize_context(shttpd_ctx* ctx, const char* config_file, int, char*[],
                        char* pending[NUM_OPTIONS]) {
  apply_options(ctx, config_file, pending);
  init_security(ctx);
  ctx->authorize = authorization_gate;
  auth_hooks hooks{reset_security, forget_cred, nullptr};
  ctx->auth = init_auth_info(ctx, ctx->namesps, &hooks);
  init_world_uris(ctx);
  init_admin_uris(ctx);
}

// Merges three sources before any setter runs: a default fills only an empty slot, so a value
// given by the caller beats it, and the option file is read last and beats both. A row's setter
// therefore runs at most once. The pending texts are used up here, and all slots are null
// afterwards.
void apply_options(shttpd_ctx* ctx, const char* config_file, char* pending[NUM_OPTIONS]) {
  setlocale(LC_ALL, "");
  // A function in shttpd_clock takes the place of the system time.
  current_time = shttpd_clock != nullptr ? shttpd_clock() : time(nullptr);
  ctx->start_time = current_time;
  for (int i = 0; i < NUM_OPTIONS; ++i)
    if (pending[i] == nullptr && options[i].def != nullptr) set_option(&options[i], options[i].def, pending);
  if (config_file != nullptr) read_option_file(config_file, pending);
  for (int i = 0; i < NUM_OPTIONS; ++i) {
    // A row without a value or default is passed over, so its field keeps what shttpd_new_context
    // put there.
    if (pending[i] == nullptr) continue;
    options[i].setter(ctx, reinterpret_cast<char*>(ctx) + options[i].offset, pending[i]);
    free(pending[i]);
    pending[i] = nullptr;
  }
  // The table has no default for the document root. The working directory is used, or "." when
  // getcwd fails, for instance because the path does not fit the buffer.
  if (ctx->root == nullptr) {
    char cwd[2048];
    ctx->root = strdup(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".");
  }
  if (ctx->noauth) elog(0, nullptr, "Warning: noauth is set: requests are served without authentication");
}

shttpd_ctx* init_from_argc_argv(const char* config_file, int argc, char* argv[]) {
  shttpd_ctx* ctx = shttpd_new_context();
  if (ctx == nullptr) return nullptr;
  char* pending[NUM_OPTIONS] = {};
  initialize_context(ctx, config_file, argc, argv, pending);
  return ctx;
}

shttpd_ctx* shttpd_init(const char* config_file, ...) {
  shttpd_ctx* ctx = shttpd_new_context();
  if (ctx == nullptr) return nullptr;
  char* pending[NUM_OPTIONS] = {};
  va_list ap;
  va_start(ap, config_file);
  // Arguments are read in pairs until a null name; without it the loop would run past the last
  // argument. A null value counts as empty text, which an integer option reads as 0.
  for (const char* name; (name = va_arg(ap, const char*)) != nullptr;) {
    const char* value = va_arg(ap, const char*);
    const opt* o = find_option(-1, name);
    if (o == nullptr) elog(E_FATAL, nullptr, "shttpd_init: unknown variable [%s]", name);
    set_option(o, value != nullptr ? value : "", pending);
  }
  va_end(ap);
  initialize_context(ctx, config_file, 0, nullptr, pending);
  return ctx;
}

namespace {

// "name=value" into the environment for the life of the process (1024 characters at most).
void keep_env(const char* name, const char* value) {
  char* entry = static_cast<char*>(malloc(1024));
  if (entry == nullptr) elog(E_FATAL, nullptr, "Out of memory");
  snprintf(entry, 1024, "%s=%s", name, value);
  // putenv keeps this very pointer in the environment instead of a copy, so the buffer must not be
  // freed or reused.
  putenv(entry);
}

// strdup must not be given null, so null is passed through here.
char* dup_or_null(const char* s) { return s != nullptr ? strdup(s) : nullptr; }

}  // namespace

// The environment is set before the library starts, and the handle has to be in the context before
// the last two calls, which both authenticate through it.
void init_security(shttpd_ctx* ctx) {
  set_security_env(ctx);
  void* handle = nullptr;
  const int rc = qlnsAtInit(nullptr, &handle);
  if (rc != 0) {
    fprintf(stderr, "Error initializing QLNS AT%d\n", rc);
    abort();
  }
  ctx->at_handle = handle;
  ctx->sec = nullptr;
  // The map is made to own its contents: keys are released with free, as they come from strdup,
  // and values with free_domain_cred. A map that already exists is kept with its entries.
  if (ctx->credmap == nullptr) ctx->credmap = new_qx_map(text_cmp, free, free_domain_cred);
  set_proxy_cred(ctx);
  set_security_info(ctx);
}

void set_security_env(shttpd_ctx* ctx) {
  if (ctx->kqr_home == nullptr) {
    fprintf(stderr, "kqr home dir not specified\n");
    abort();
  }
  keep_env("KQR_HOME_DIR", ctx->kqr_home);
  if (ctx->var_dir == nullptr) {
    char buf[1024];
    // The default is copied because buf ends with this block and free_context_options later frees
    // var_dir.
    ctx->var_dir = strdup(get_default_var_directory(buf, sizeof buf));
  }
  keep_env("FXQ_VAR_DIR", ctx->var_dir);
  // keep_env copies the text into its own buffer, so the temporary string may end with this
  // statement. A var_dir of "/v" gives "/v/sec".
  keep_env("KQR_DATA_DIR", (std::string(ctx->var_dir) + "/" + "sec").c_str());
}

// A failure here is not fatal: lh_cred then stays as it was. The old credential is released only
// when a new one has been obtained.
void set_proxy_cred(shttpd_ctx* ctx) {
  qlnsat_userinfo_t user{};
  // The cast is needed because the member is a plain char pointer. It points at a literal, so
  // unlike the copy in set_security_info it must not be freed.
  user.domain.domaintype = const_cast<char*>("localhost");
  qlnsat_credential_t cred = nullptr;
  if (qlnsAtAuthenticate(ctx->at_handle, &user, nullptr, &cred) == 0) {
    if (ctx->lh_cred != nullptr) qlnsAtFree(ctx->lh_cred);
    ctx->lh_cred = cred;
  }
}

// Replaces the security record. The old one is freed and the pointer cleared first, and the new
// one enters the context only when it is complete, so ctx->sec is either null or a full record.
void set_security_info(shttpd_ctx* ctx) {
  conf_parse_init();
  free_security_info(ctx->sec);
  ctx->sec = nullptr;
  auto* sec = static_cast<security_info*>(calloc(1, sizeof(security_info)));
  if (sec == nullptr) elog(E_FATAL, nullptr, "Out of memory");
  // A heap copy, because free_security_info frees this member.
  sec->user.domain.domaintype = strdup("localhost");
  if (sec->user.domain.domaintype == nullptr) elog(E_FATAL, nullptr, "Out of memory");
  if (qlnsAtAuthenticate(ctx->at_handle, &sec->user, nullptr, &sec->cred) != 0 || sec->cred == nullptr)
    elog(E_FATAL, nullptr, "Cannot get credential for service");
  qlnsat_domaininfo_t* domains = nullptr;
  int count = 0;
  // Success with a null list or a count of 0 is refused as well, since domains[0] is read next.
  if (qlnsAtGetDomainInfos(ctx->at_handle, nullptr, &domains, &count) != 0 || domains == nullptr ||
      count <= 0)
    elog(E_FATAL, nullptr, "Cannot get list of domains");
  // The first domain of the list is taken. Its name is copied because the list is released right
  // after, and a missing name becomes empty text.
  sec->lh_domain = dup_or_null(domains[0].domainname != nullptr ? domains[0].domainname : "");
  qlnsAtFree(domains);
  ctx->sec = sec;
}

// The record comes from calloc, so members that were not set are null, which free accepts. The
// texts go back through free, while the credential belongs to the library and needs qlnsAtFree.
void free_security_info(security_info* sec) {
  if (sec == nullptr) return;
  free(sec->dc);
  free(sec->lh_domain);
  free(sec->user.domain.domaintype);
  free(sec->user.domain.domainname);
  free(sec->user.name);
  if (sec->user.password != nullptr) {
    // The password is wiped before its memory is given back. A plain memset just before free could
    // be removed by the optimiser; explicit_bzero is not.
    explicit_bzero(sec->user.password, strlen(sec->user.password));
    free(sec->user.password);
  }
  free(sec->broker.host);
  if (sec->cred != nullptr) qlnsAtFree(sec->cred);
  free(sec);
}

// Each pointer is cleared after its release, so a second call finds nothing left to free.
void free_context_options(shttpd_ctx* ctx) {
  if (ctx->auth != nullptr) free_auth_info(ctx->auth);
  ctx->auth = nullptr;
  free_security_info(ctx->sec);
  ctx->sec = nullptr;
  if (ctx->lh_cred != nullptr) qlnsAtFree(ctx->lh_cred);
  ctx->lh_cred = nullptr;
  if (ctx->credmap != nullptr) qx_map_destroy(ctx->credmap);
  ctx->credmap = nullptr;
  // The loop goes over the addresses of the fields, so that it can clear each one as well as free
  // its text.
  for (char** f : {&ctx->index_files, &ctx->cgi_extensions, &ctx->cgi_vars, &ctx->ssi_extensions,
                   &ctx->pid_file, &ctx->kqr_home, &ctx->var_dir, &ctx->put_auth_file,
                   &ctx->aliases, &ctx->namesps, &ctx->uid, &ctx->domain_file}) {
    free(*f);
    *f = nullptr;
  }
}

// ---- per-domain credentials ----

namespace {

// The user, broker and data directory of the domain whose key and "primary_broker" match, from
// "/etc/default/tzq.conf"; false when none.
struct DomainLogin {
  qlnsat_userinfo_t user{};
  qlnsat_brokerinfo_t broker{};
  char* data_dir = nullptr;
  bool found = false;
  // The destructor lets the credential functions return early without releasing the texts
  // themselves. A copy of the struct would free them twice, so it is passed by pointer.
  ~DomainLogin() {
    free(user.domain.domaintype);
    free(user.domain.domainname);
    free(user.name);
    free(broker.host);
    free(data_dir);
  }
};

// Copies a part given by pointer and length into a terminated string, so that the login does not
// depend on the URI text, which find_domain frees.
char* slice(const qx_utstring& s) { return s.str != nullptr ? my_strndup(s.str, s.len) : nullptr; }

// by_broker: a domain matches when its primary broker text equals `want`; else its key does.
void find_domain(const char* want, bool by_broker, DomainLogin* out, char* hint) {
  // A missing file just means that no domain is found, whereas a file that does not parse is
  // fatal.
  if (!file_exists(TZQ_DOMAIN_FILE)) return;
  parser* p = nullptr;
  if (parse_open(TZQ_DOMAIN_FILE, nullptr, &p) != PARSE_OK)
    elog(E_FATAL, nullptr, "Syntax error in %s", TZQ_DOMAIN_FILE);
  qx_vector* keys = nullptr;
  if (parse_enum_keys(p, "domains", &keys) == PARSE_OK) {
    for (s32 i = 0; i < qx_vector_size(keys) && !out->found; ++i) {
      const char* domain = static_cast<const char*>(qx_vector_at(keys, i));
      char* pb = nullptr;
      // The key can be compared before anything is fetched. A broker search has to read each
      // domain's primary_broker first, and domains without one are passed over.
      if (!by_broker && strcmp(domain, want) != 0) continue;
      if (parse_get(p, domain, "primary_broker", &pb) != PARSE_OK) continue;
      if (by_broker && strcmp(pb, want) != 0) {
        free(pb);
        continue;
      }
      char* dd = nullptr;
      // Without a data directory the login stays not found, yet the search still ends at this
      // domain and the hint still receives the broker text.
      if (parse_get(p, domain, "kqr_data_dir", &dd) == PARSE_OK) {
        qx_security_info si{};
        qx_uri_to_security(pb, &si);
        out->broker.host = slice(si.broker);
        out->broker.port = si.port;
        out->user.name = slice(si.user);
        out->user.domain.domainname = slice(si.domain_name);
        out->user.domain.domaintype = slice(si.domain_type);
        // The text now belongs to the login, whose destructor frees it.
        out->data_dir = dd;
        out->found = true;
      }
      // 256 is the size of the array that callers pass as the hint; a longer text is cut and still
      // terminated.
      if (hint != nullptr) snprintf(hint, 256, "%s", pb);
      free(pb);
      break;
    }
    qx_vector_destroy(keys);
  }
  parse_close(p);
}

// Starts a further library handle on the login's data directory and asks it for the user's
// credentials. On success the caller owns both results, the list to be released with qlnsAtFree
// and the handle with qlnsAtTerminate. On failure the handle is ended here and the caller's handle
// variable is not touched.
int stored_credentials(DomainLogin* login, qlnsat_credential_t** creds, int* count, void** handle) {
  qlnsat_profile_t profile{};
  profile.kqr_data_dir = login->data_dir;
  void* h = nullptr;
  const int rc = qlnsAtInitEx(nullptr, &h, &profile, 0, 0, 0);
  if (rc != 0) {
    printf("qlnsAtInitEx failed; err %d\n", rc);
    return -1;
  }
  *count = 0;
  *creds = nullptr;
  if (qlnsAtGetCredentials(h, &login->user, &login->broker, creds, count) != 0 || *creds == nullptr ||
      *count <= 0) {
    // A list can come back with a count of 0, which counts as failure, so it is released before
    // giving up.
    if (*creds != nullptr) qlnsAtFree(*creds);
    *creds = nullptr;
    qlnsAtTerminate(h);
    return -1;
  }
  *handle = h;
  return 0;
}

}  // namespace

// Searches by the domain's key. The hint may be filled even when the result is -1, as for a domain
// that has a broker but no data directory.
int get_agent_credentials_for_domain(const char* domain, qlnsat_credential_t** creds,
                                     void** handle, char hint[256]) {
  if (domain == nullptr) return -1;
  DomainLogin login;
  find_domain(domain, false, &login, hint);
  if (!login.found) return -1;
  int count = 0;
  return stored_credentials(&login, creds, &count, handle);
}

// Searches by the broker text and keeps only the first credential. That is a strdup copy, so it is
// released with free and the handle with qlnsAtTerminate, as free_domain_cred does.
int get_credentials_for_domain(const char* primary_broker, qlnsat_credential_t* cred,
                               void** handle) {
  if (primary_broker == nullptr) return -1;
  DomainLogin login;
  find_domain(primary_broker, true, &login, nullptr);
  if (!login.found) return -1;
  qlnsat_credential_t* creds = nullptr;
  int count = 0;
  void* h = nullptr;
  if (stored_credentials(&login, &creds, &count, &h) != 0) return -1;
  *cred = strdup(creds[0]);
  qlnsAtFree(creds);
  if (*cred == nullptr) {
    // Without the copy the caller gets nothing, so the handle would be left without an owner.
    qlnsAtTerminate(h);
    return -1;
  }
  *handle = h;
  return 0;
}

int sni_callback(qlnsat_sni_request_t* request, void** handle, qlnsat_credential_t* cred, int) {
  auto* ctx = static_cast<shttpd_ctx*>(request != nullptr ? request->app_context : nullptr);
  if (ctx == nullptr) return 0;
  const char* name = request->server_name;
  // Only the first 9 characters are compared, and without regard to case, so "LOCALHOST.example"
  // gets the server's own credential just as "localhost", an empty name and a missing name do.
  if (name != nullptr && *name != '\0' && strncasecmp(name, "localhost", 9) != 0 &&
      ctx->credmap != nullptr) {
    // The map entry keeps ownership of the handle and the credential handed out here, so the
    // receiver must not release them.
    if (auto* d = static_cast<domain_cred*>(qx_map_find(ctx->credmap, name))) {
      *handle = d->handle;
      *cred = d->cred;
      return 0;
    }
    domain_cred found{};
    if (get_credentials_for_domain(name, &found.cred, &found.handle) == 0) {
      auto* d = static_cast<domain_cred*>(malloc(sizeof(domain_cred)));
      char* key = strdup(name);
      if (d != nullptr && key != nullptr) {
        *d = found;
        // From here on the map owns the key and the entry, and through the entry the handle and
        // the credential.
        qx_map_insert(ctx->credmap, key, d);
      } else {
        free(d);
        free(key);
      }
      *handle = found.handle;
      *cred = found.cred;
      return 0;
    }
  }
  *handle = ctx->at_handle;
  *cred = ctx->sec != nullptr ? ctx->sec->cred : nullptr;
  return 0;
}
