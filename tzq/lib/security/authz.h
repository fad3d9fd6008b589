// Role authorisation of the embedded web server: per-namespace role tables filled from the
// access files "<document root>/<role>/.dremxaccess" and kept in step with them, the decision
// whether a proven principal holds a request's role, and the administration handlers that
// grant and deny roles and add and remove namespaces.
//
// Access file lines are "principal:type[ anything]"; a type beginning with "group" (any case)
// makes a group entry, "user" a user entry; other lines are ignored. A file is used only when
// it and its directory belong to the daemon's user and are writable by nobody else, and the
// file is not a symbolic link. Local user and group names compare exactly; principals of other
// domains (name@domain.type) without regard to case; "*" matches every name. The administrator
// is the local user with user id 0 and its primary group; "pub" is held by everyone and "admin"
// holds every role. Everything runs on the server's poll thread: no locking.
#pragma once

#include <string>

#include <sys/types.h>
#include <time.h>

#include "lib/ehttpd/defs.h"
#include "lib/ehttpd/embedded.h"
#include "lib/ehttpd/rbtree.h"

enum { ROLE_PUB = 0, ROLE_OPERATOR = 1, ROLE_ADMIN = 2, ROLE_AGENT = 3, ROLE_STGOPR = 4, ROLE_SYSTEM = 5 };
enum { ROLE_COUNT = 6 };
enum { AZ_GROUP = 0, AZ_USER = 1 };

#define AZ_DEFAULT_NAMESPACE "fxq"
#define AZ_ACCESS_FILE ".dremxaccess"

// One role of a table: what its file looked like when read, and its group and user names.
struct authz_entry {
  time_t t;  // modification time (seconds) of the file when read, 0 when there was none
  long t_nsec;
  off_t size;
  ino_t ino;
  const char* name;
  qx_set* sets[2];  // AZ_GROUP, AZ_USER; none until first read
};

struct authz {
  authz_entry e[ROLE_COUNT + 1];  // the six roles, then an entry without a name
};

// What the reset and cleanup handlers do to the server's security record (set up elsewhere).
struct auth_hooks {
  int (*set_security_info)(shttpd_ctx* ctx, void* arg);
  void (*cred_cache_remove)(shttpd_ctx* ctx, const char* sec_uri, void* arg);
  void* arg;
};

// The authorisation state of one server: its namespaces option and hooks.
struct auth_info {
  shttpd_ctx* ctx;
  std::string namespaces;  // "name=dir,name=dir"
  std::string fxq_root;    // the directory an "fxq" entry of the option gives, if any
  auth_hooks hooks;
};

const char* get_role_name(int role);
int get_role_number(const char* name);  // 0 to 5; 2 for an unknown name

authz* new_authz(void);  // a copy of the template table
void free_authz(authz* az);

// Reads the namespaces option, adds "fxq" on the server's document root, registers the
// handlers. Release with free_auth_info.
auth_info* init_auth_info(shttpd_ctx* ctx, const char* namespaces_option, const auth_hooks* hooks);
nspace* add_namespace_to_map(shttpd_ctx* ctx, const char* name, const char* document_root);
nspace* find_namespace(shttpd_ctx* ctx, const char* name);
void free_namespace(nspace* ns);  // its role table; the record stays with the context
void free_auth_info(auth_info* info);

// A principal, group or host name that can be written into an access-file line and read back:
// not null or empty, no ":", blank or control byte.
bool writable_name(const char* s);
void validate_access_information(conn* c, int role);
int assert_role(conn* c, int role, const char* name, int kind);
int is_authorized(conn* c);
// Writes the role's access file; nothing reported when it cannot be written.
void sync_role(conn* c, int role);

struct az_params {
  char user[128];
  char role[16];
  char type[8];
};
// 0, or -1 with a refusal text in *error (may stay none).
int grant_az(conn* c, shttpd_ctx* ctx, const az_params* p, const char** error);
int deny_az(conn* c, shttpd_ctx* ctx, const az_params* p, const char** error);

// The handlers; user_data is the auth_info.
void az_grant(shttpd_arg* arg);
void az_deny(shttpd_arg* arg);
void at_switch(shttpd_arg* arg);
void at_cred_cleanup(shttpd_arg* arg);
void add_namespace(shttpd_arg* arg);
void remove_namespace(shttpd_arg* arg);
void get_adm_gp(shttpd_arg* arg);

// The administrator's user and group names (user id 0).
const char* az_admin_user(void);
const char* az_admin_group(void);

// One access-file line: 1 and the principal and kind, or 0 for a line that makes no entry.
int parse_access_line(const char* line, std::string* principal, int* kind);
