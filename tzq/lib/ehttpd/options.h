// The embedded web server's set-up: the option table and option file that fill a context, and
// the security set-up (the library handle, the server's own credential, the local host domain
// and the per-domain credential look-ups of server-name selection).
//
// Set-up runs once on the daemon's main thread before any connection exists; set_security_info
// may run again later from a handler on the same thread.
#pragma once

#include "lib/ehttpd/defs.h"
#include "qlnsat_api.h"

// A row of the option table. The setter fills the context field at `offset` from the text.
struct opt {
  int sw;  // the switch; 0 ends the table
  const char* name;
  const char* desc;
  void (*setter)(shttpd_ctx* ctx, void* field, const char* value);
  size_t offset;  // of the field in shttpd_ctx
  const char* arg;
  const char* def;  // the default text, or none
  int flags;        // read by nothing
};

extern const opt options[];
enum { NUM_OPTIONS = 25 };

// The server's security record, owned by the context.
struct security_info {
  char* dc;
  char* lh_domain;  // the local host domain of password logins
  qlnsat_userinfo_t user;
  qlnsat_brokerinfo_t broker;
  qlnsat_credential_t cred;  // the server's own credential
};

// A cached credential of server-name selection.
struct domain_cred {
  void* handle;
  qlnsat_credential_t cred;
};

// A new context from the option file (the arguments are not used); none when it cannot be
// allocated.
shttpd_ctx* init_from_argc_argv(const char* config_file, int argc, char* argv[]);
// A new context from name/value text pairs ended by a null name; the file's values win.
shttpd_ctx* shttpd_init(const char* config_file, ...);
// The set-up in order: locale and clock, defaults, option file, setters in table order,
// document root, security, authorisation, built-in handlers. `pending` holds one value per row.
void initialize_context(shttpd_ctx* ctx, const char* config_file, int argc, char* argv[],
                        char* pending[NUM_OPTIONS]);
// Steps 1 to 6 of the set-up: locale and clock, defaults, the option file, every row's setter
// in table order, the document root.
void apply_options(shttpd_ctx* ctx, const char* config_file, char* pending[NUM_OPTIONS]);
const opt* find_option(int sw, const char* name);
void set_option(const opt* o, const char* value, char* pending[NUM_OPTIONS]);
[[noreturn]] void usage(const char* prog);

void init_security(shttpd_ctx* ctx);
// Its first steps: kqr_home required (else abort), var_dir defaulted, and KQR_HOME_DIR,
// FXQ_VAR_DIR and KQR_DATA_DIR (var_dir + "/sec") put into the environment for good.
void set_security_env(shttpd_ctx* ctx);
void set_proxy_cred(shttpd_ctx* ctx);
void set_security_info(shttpd_ctx* ctx);
void free_security_info(security_info* sec);
// Releases what the set-up put into the context (called by shttpd_fini).
void free_context_options(shttpd_ctx* ctx);

// "/etc/default/tzq.conf", read for per-domain credentials and by the vitals report.
#define TZQ_DOMAIN_FILE "/etc/default/tzq.conf"

int get_agent_credentials_for_domain(const char* domain, qlnsat_credential_t** creds,
                                     void** handle, char hint[256]);
int get_credentials_for_domain(const char* primary_broker, qlnsat_credential_t* cred,
                               void** handle);
// The server-name callback of a TLS accept (its application context is the server context):
// the requested name's credential when one is found (cached by name), else the server's own;
// always 0.
int sni_callback(qlnsat_sni_request_t* request, void** handle, qlnsat_credential_t* cred,
                 int reserved);
