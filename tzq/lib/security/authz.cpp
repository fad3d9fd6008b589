/*
 * Decides whether a connection's user or one of its groups holds the role a request names, and
 * lets administrators change who does. Per-namespace tables cache the role files:
 * validate_access_information rereads a file whose stamp has changed, and assert_role then
 * searches the loaded names without touching the disk, so a caller must validate first. Grants and
 * denials go the other way, changing the table and then writing the file through sync_role. The
 * handlers that change something pass admin_post first, and those for namespaces keep the option
 * text and the context's list in step.
 */
#include "lib/security/authz.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/log.h"
#include "lib/ehttpd/sectionfile.h"
#include "lib/platform/HXCAtomicFile.h"

namespace {

// Indexed by the ROLE_ numbers, so the order must follow that enum. The same words are the
// directory names under a document root.
const char* const kRoleNames[ROLE_COUNT] = {"pub", "operator", "admin", "agent", "stgopr", "system"};

// Ordered without regard to case, ties broken by bytes, so that names differing only in case
// are distinct entries and an exact look-up finds exactly its name.
int name_order(const void* a, const void* b) {
  const char* x = static_cast<const char*>(a);
  const char* y = static_cast<const char*>(b);
  const int c = strcasecmp(x, y);
  return c != 0 ? c : strcmp(x, y);
}

bool is_domain_principal(const char* name) { return strchr(name, '@') != nullptr; }

struct Holds {
  const char* name;
  bool found;
};

// The callback has no way to end the walk, so once a match is found the remaining entries are
// merely skipped.
void holds_ci(void* key, void* ctx) {
  Holds* h = static_cast<Holds*>(ctx);
  if (!h->found && strcasecmp(static_cast<const char*>(key), h->name) == 0) h->found = true;
}

bool set_holds(qx_set* s, const char* name) {
  if (s == nullptr || name == nullptr) return false;
  if (qx_set_exists(s, "*")) return true;
  if (!is_domain_principal(name)) return qx_set_exists(s, name) != 0;
  Holds h{name, false};
  qx_set_foreach(s, holds_ci, &h);
  return h.found;
}

// Looked up once and kept for the life of the process. While the user name is still empty, the
// next call asks again.
std::string g_admin_user, g_admin_group;

void find_admin() {
  if (!g_admin_user.empty()) return;
  get_admin_names(&g_admin_user, &g_admin_group);
}

std::string role_dir(const nspace* ns, int role) { return std::string(ns->root ? ns->root : "") + "/" + kRoleNames[role]; }
// With root "/srv" and role 1 this gives "/srv/operator/.dremxaccess". The role must be 0 to 5,
// since neither helper checks it.
std::string role_file(const nspace* ns, int role) { return role_dir(ns, role) + "/" AZ_ACCESS_FILE; }

// The role file opened for reading when it and its directory may be trusted, else none (the
// refusal is logged).
FILE* open_role_file(conn* c, const std::string& dir, const std::string& file) {
  const char* refusal = nullptr;
  FILE* f = open_trusted_file(dir.c_str(), file.c_str(), &refusal);
  if (f == nullptr && refusal != nullptr) elog(E_LOG, c, "%s: %s", file.c_str(), refusal);
  return f;
}

// Leaves both sets present and empty, whether or not they existed before. The names in them are
// strdup copies, which is why the sets are given free.
void new_sets(authz_entry* e) {
  for (qx_set*& s : e->sets) {
    if (s) qx_set_destroy(s);
    s = new_qx_set(name_order, free);
  }
}

void add_name(qx_set* s, const char* name) {
  char* copy = strdup(name);
  // On a nonzero result the set has not taken the copy, so it is released here.
  if (qx_set_insert(s, copy) != 0) free(copy);
}

// Null when the connection, its namespace or the table is missing. The entry points test for that
// and refuse or do nothing.
authz* table_of(conn* c) { return c && c->ns ? c->ns->az : nullptr; }

bool has_perm(conn* c, int role) {
  if (c->perms == nullptr) return false;
  for (s32 i = 0; i < qx_vector_size(c->perms); ++i)
    if (reinterpret_cast<intptr_t>(qx_vector_at(c->perms, i)) == role) return true;
  return false;
}

// The vector holds role numbers cast to pointers, not addresses, so it gets no release function
// and must not be dereferenced. Role 0 is stored as a null pointer, which has_perm still compares
// as a number.
void add_perm(conn* c, int role) {
  if (c->perms == nullptr) c->perms = new_qx_vector(0, nullptr);
  qx_vector_pushback(c->perms, reinterpret_cast<void*>(static_cast<intptr_t>(role)));
}

// The result doubles as an index into an entry's sets, so -1 must be tested before use.
int kind_of(const char* type) {
  if (strncasecmp(type, "group", 5) == 0) return AZ_GROUP;
  if (strncasecmp(type, "user", 4) == 0) return AZ_USER;
  return -1;
}

// Removes the first entry equal to `name` byte for byte and writes the file when one went.
void remove_exact(conn* c, int role, const char* name, int kind) {
  // Rereads the file if it has changed, so that the rewrite below starts from its present lines
  // and keeps names added by hand since the last load.
  validate_access_information(c, role);
  qx_set* s = table_of(c)->e[role].sets[kind];
  if (s == nullptr || !qx_set_exists(s, name)) return;
  qx_set_delete(s, name);
  sync_role(c, role);
}

struct Lines {
  std::string* out;
  const char* suffix;
  const char* skip;
};

// Leaves out the administrator's name given in skip, which a load of the "admin" role supplies by
// itself. The "*" that a load adds to "pub" is not left out and is written as "*:user".
void write_line(void* key, void* ctx) {
  Lines* l = static_cast<Lines*>(ctx);
  const char* name = static_cast<const char*>(key);
  if (strcmp(name, l->skip) == 0) return;
  *l->out += name;
  *l->out += l->suffix;
}

}  // namespace

bool writable_name(const char* s) {
  if (s == nullptr || *s == '\0') return false;
  // A ":" would end the name early in parse_access_line, and a newline would start a second entry.
  // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 names, do not count as
  // negative and fall below 0x20.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
    if (*p == ':' || *p == ' ' || *p < 0x20 || *p == 0x7F) return false;
  return true;
}

const char* az_admin_user(void) {
  find_admin();
  return g_admin_user.c_str();
}

const char* az_admin_group(void) {
  find_admin();
  return g_admin_group.c_str();
}

const char* get_role_name(int role) { return role >= 0 && role < ROLE_COUNT ? kRoleNames[role] : nullptr; }

int get_role_number(const char* name) {
  for (int i = 0; i < ROLE_COUNT; ++i)
    if (name && strcmp(name, kRoleNames[i]) == 0) return i;
  // A null or unknown name maps to the role hardest to hold, so is_authorized lets a request with
  // an unknown role through only for holders of "admin".
  return ROLE_ADMIN;
}

// The zeroed block leaves the sets null, and validate_access_information takes that as "never
// loaded".
authz* new_authz(void) {
  authz* az = static_cast<authz*>(calloc(1, sizeof *az));
  for (int i = 0; i < ROLE_COUNT; ++i) az->e[i].name = kRoleNames[i];
  return az;
}

void free_authz(authz* az) {
  if (az == nullptr) return;
  for (authz_entry& e : az->e)
    for (qx_set* s : e.sets)
      if (s) qx_set_destroy(s);
  free(az);
}

// The first colon ends the principal. "ann:user since May" gives "ann" and AZ_USER, while ":user"
// and "ann: user" make no entry because the name or the type is empty. The outputs are written
// only on success.
int parse_access_line(const char* line, std::string* principal, int* kind) {
  const char* colon = strchr(line, ':');
  if (colon == nullptr || colon == line) return 0;
  const char* t = colon + 1;
  // The type stops at white space, which drops the newline fgets leaves as well as trailing words.
  size_t n = 0;
  while (t[n] && !isspace(static_cast<unsigned char>(t[n]))) ++n;
  if (n == 0) return 0;
  const std::string type(t, n);
  const int k = kind_of(type.c_str());
  if (k < 0) return 0;
  principal->assign(line, static_cast<size_t>(colon - line));
  *kind = k;
  return 1;
}

// Brings one role's sets into step with its file, and costs just a stamp look-up when nothing has
// changed. An out-of-range role is ignored.
void validate_access_information(conn* c, int role) {
  authz* az = table_of(c);
  if (az == nullptr || role < 0 || role >= ROLE_COUNT) return;
  authz_entry* e = &az->e[role];
  const std::string dir = role_dir(c->ns, role), file = role_file(c->ns, role);
  // A path over 2047 bytes counts as an absent file; sync_role refuses to write at the same limit.
  const file_stamp st = file.size() <= 2047 ? get_file_stamp(file.c_str(), false) : file_stamp{};
  const bool there = st.exists;
  const time_t t = static_cast<time_t>(st.sec);
  const long ns = st.nsec;
  const off_t size = static_cast<off_t>(st.size);
  const ino_t ino = static_cast<ino_t>(st.id);
  // The null tests matter for a new table: its zero stamp equals that of an absent file, and
  // without them the built-in names would not be added. The inode number helps to notice a file
  // replaced by another of equal size and time.
  if (e->sets[0] && e->sets[1] && e->t == t && e->t_nsec == ns && e->size == size && e->ino == ino)
    return;
  // The old names go before the file is opened, so a file that has vanished or is refused leaves
  // just the built-in names below and not those of the earlier content.
  new_sets(e);
  if (there) {
    if (FILE* f = open_role_file(c, dir, file)) {
      char line[256];
      std::string principal;
      int kind = 0;
      while (fgets(line, sizeof line, f))
        if (parse_access_line(line, &principal, &kind)) add_name(e->sets[kind], principal.c_str());
      fclose(f);
    }
  }
  // Added at each load whatever the file says, so the administrator cannot be shut out by an edit
  // and "pub" stays open to any named user.
  if (role == ROLE_ADMIN) {
    add_name(e->sets[AZ_USER], az_admin_user());
    add_name(e->sets[AZ_GROUP], az_admin_group());
  } else if (role == ROLE_PUB) {
    add_name(e->sets[AZ_USER], "*");
  }
  // This is the stamp taken before the file was opened, so a change made during the reading shows
  // as a difference next time. A refused file is stamped too, which keeps its refusal from being
  // logged at each request.
  e->t = t;
  e->t_nsec = ns;
  e->size = size;
  e->ino = ino;
}

// Searches the tables as they stand, so both this role and "admin" must have been validated
// before. The second look-up is what makes "admin" hold the other roles. The role itself is not
// range-checked here.
int assert_role(conn* c, int role, const char* name, int kind) {
  authz* az = table_of(c);
  if (az == nullptr || name == nullptr || kind < 0 || kind > 1) return 0;
  return set_holds(az->e[role].sets[kind], name) || set_holds(az->e[ROLE_ADMIN].sets[kind], name);
}

int is_authorized(conn* c) {
  authz* az = table_of(c);
  if (az == nullptr) return 0;
  // The role is a pointer with a length, so it is copied to get the terminated text
  // get_role_number compares.
  const std::string seg(c->role.ptr ? c->role.ptr : "", c->role.ptr ? static_cast<size_t>(c->role.len) : 0);
  const int r = get_role_number(seg.c_str());
  // A role granted earlier on this connection is answered from perms without a look at the tables;
  // remove_namespace drops that list when it moves the connection to another namespace.
  if (has_perm(c, r)) return 1;
  validate_access_information(c, r);
  validate_access_information(c, ROLE_ADMIN);
  const char* user = c->user_name;
  bool granted = user != nullptr && assert_role(c, r, user, AZ_USER);
  if (!granted) {
    const size_t n = user ? strlen(user) : 0;
    // True for user names that end in ".qx", such as "node7.qx".
    const bool domain_daemon = n >= 3 && strcmp(user + n - 3, ".qx") == 0;
    qx_set* groups = az->e[r].sets[AZ_GROUP];
    // Such a user is refused before its groups are looked at when the role is "agent" or has no
    // group entries. For another role with group entries its groups count like anyone's.
    if ((r == ROLE_AGENT || groups == nullptr || qx_set_size(groups) == 0) && domain_daemon) return 0;
    for (s32 i = 0; c->groups && !granted && i < qx_vector_size(c->groups); ++i)
      granted = assert_role(c, r, static_cast<const char*>(qx_vector_at(c->groups, i)), AZ_GROUP);
  }
  if (!granted) return 0;
  add_perm(c, r);
  return 1;
}

// Rebuilds the whole file from the sets, users first, and replaces it. The stored stamp is left
// alone, so the next validation sees the new file and reads it back; if the write failed, the
// unchanged stamp keeps the edited sets in use.
void sync_role(conn* c, int role) {
  authz* az = table_of(c);
  if (az == nullptr) return;
  authz_entry* e = &az->e[role];
  std::string text;
  Lines users{&text, ":user\n", az_admin_user()};
  Lines groups{&text, ":group\n", az_admin_group()};
  if (e->sets[AZ_USER]) qx_set_foreach(e->sets[AZ_USER], write_line, &users);
  if (e->sets[AZ_GROUP]) qx_set_foreach(e->sets[AZ_GROUP], write_line, &groups);
  const std::string file = role_file(c->ns, role);
  if (file.size() > 2047) return;
  // The file belongs to the daemon and is writable by nobody else, whatever it was before.
  HXCAtomicFile out;
  // Each step runs only if the one before it succeeded, so a failed write is never committed.
  if (out.begin_keep(file.c_str(), ".tmp", 0644, 07755, false) != 0 ||
      out.write(text.data(), text.size()) != 0 || out.commit() != 0)
    elog(E_LOG, c, "%s: cannot be written; the change holds until the server ends", file.c_str());
}

int grant_az(conn* c, shttpd_ctx*, const az_params* p, const char** error) {
  *error = nullptr;
  if (table_of(c) == nullptr) return -1;
  const int r = get_role_number(p->role);
  const int kind = kind_of(p->type);
  if (kind < 0) {
    *error = "Error: Unknown principal type";
    return -1;
  }
  if (!writable_name(p->user)) {
    *error = "Error: Bad params";
    return -1;
  }
  // The administrator holds each role through the built-in "admin" entries, so the grant succeeds
  // without a write.
  if (strcmp(p->user, kind == AZ_USER ? az_admin_user() : az_admin_group()) == 0) return 0;
  // assert_role below consults both tables. A name that already holds the role, directly, through
  // "*" or through "admin", is not written again.
  validate_access_information(c, r);
  validate_access_information(c, ROLE_ADMIN);
  if (assert_role(c, r, p->user, kind)) return 0;
  // Roles a name gives up when it gains a wider one. "admin" covers the other five, and operator,
  // stgopr and system replace "pub"; granting "agent" or "pub" removes nothing. The counts set
  // below must match the lengths of these lists.
  static const int from_admin[] = {ROLE_AGENT, ROLE_OPERATOR, ROLE_STGOPR, ROLE_SYSTEM, ROLE_PUB};
  static const int from_pub[] = {ROLE_PUB};
  const int* from = nullptr;
  size_t n = 0;
  if (r == ROLE_ADMIN) {
    from = from_admin;
    n = 5;
  } else if (r == ROLE_OPERATOR || r == ROLE_STGOPR || r == ROLE_SYSTEM) {
    from = from_pub;
    n = 1;
  }
  // For "ann" listed under operator and now granted "admin", this rewrites the operator file
  // alone; roles that do not list her are left unwritten. The "admin" file follows through
  // sync_role.
  for (size_t i = 0; i < n; ++i) remove_exact(c, from[i], p->user, kind);
  add_name(table_of(c)->e[r].sets[kind], p->user);
  sync_role(c, r);
  return 0;
}

int deny_az(conn* c, shttpd_ctx*, const az_params* p, const char** error) {
  *error = nullptr;
  if (table_of(c) == nullptr) return -1;
  const int r = get_role_number(p->role);
  const int kind = kind_of(p->type);
  if (kind < 0) {
    *error = "Unknown Role";
    return -1;
  }
  if (!writable_name(p->user) && !(r == ROLE_PUB && p->user[0] == '*')) {
    *error = "Error: Bad params";
    return -1;
  }
  // The built-in entry would return at the next load, so this denial reports success and changes
  // nothing.
  if (strcmp(p->user, kind == AZ_USER ? az_admin_user() : az_admin_group()) == 0) return 0;
  // The "*" of "pub" is likewise put back at each load.
  if (r == ROLE_PUB && p->user[0] == '*') return 0;
  // A name that was not listed still counts as success. What the principal holds through another
  // entry, such as a group or "admin", is untouched.
  remove_exact(c, r, p->user, kind);
  return 0;
}

// ---- namespaces ----

nspace* find_namespace(shttpd_ctx* ctx, const char* name) {
  // The default record is a member of the context and not on the list, so it has to be compared
  // separately.
  if (strcmp(name, AZ_DEFAULT_NAMESPACE) == 0) return &ctx->default_ns;
  // The list is circular with the context's member as its head, so the walk ends on coming back to
  // it.
  for (llhead* lp = ctx->namespaces.next; lp != &ctx->namespaces; lp = lp->next) {
    nspace* ns = LL_ENTRY(lp, nspace, link);
    if (strcmp(ns->name, name) == 0) return ns;
  }
  return nullptr;
}

nspace* add_namespace_to_map(shttpd_ctx* ctx, const char* name, const char* document_root) {
  if (strcmp(name, AZ_DEFAULT_NAMESPACE) == 0) {
    nspace* d = &ctx->default_ns;
    d->name = AZ_DEFAULT_NAMESPACE;
    // Stored as a pointer, not copied, so the caller must keep the text alive; other namespaces
    // get copies below.
    d->root = document_root;
    if (d->az == nullptr) d->az = new_authz();
    return d;
  }
  // A known name returns its record unchanged, and the directory passed in is ignored.
  if (nspace* old = find_namespace(ctx, name)) return old;
  // One block: the record and copies of its texts, released with the record by the server.
  const size_t nl = strlen(name) + 1, rl = strlen(document_root) + 1;
  // For name "a" and root "/srv", nl is 2 and rl is 5: the name starts right behind the record and
  // the root two bytes later. The texts must not be freed on their own.
  char* block = static_cast<char*>(calloc(1, sizeof(nspace) + nl + rl));
  nspace* ns = reinterpret_cast<nspace*>(block);
  char* n = block + sizeof(nspace);
  memcpy(n, name, nl);
  memcpy(n + nl, document_root, rl);
  ns->name = n;
  ns->root = n + nl;
  ns->az = new_authz();
  ll_add_tail(&ctx->namespaces, &ns->link);
  return ns;
}

void free_namespace(nspace* ns) {
  if (ns == nullptr) return;
  free_authz(ns->az);
  // Clearing the pointer makes a second call harmless, and table_of then reports no table.
  ns->az = nullptr;
}

namespace {

struct NsEntry {
  std::string name, dir;
};

// In "a=/x, b=/y" the first comma is at 4, the skip moves p to 6, and the pairs are a with /x and
// b with /y. An entry without "=" is dropped, and a comma at the very start ends the list at once.
// The split is at the first "=", so a directory may contain more of them.
std::vector<NsEntry> split_namespaces(const std::string& text) {
  std::vector<NsEntry> out;
  size_t p = 0;
  while (p < text.size()) {
    const size_t e = text.find(',', p);
    const std::string entry = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (entry.empty()) break;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) out.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
    if (e == std::string::npos) break;
    p = e;
    while (p < text.size() && (text[p] == ',' || text[p] == ' ')) ++p;
  }
  return out;
}

conn* conn_of(shttpd_arg* arg) { return static_cast<conn*>(arg->priv); }
auth_info* info_of(shttpd_arg* arg) { return static_cast<auth_info*>(arg->user_data); }

void answer_ok(shttpd_arg* arg, const char* body) {
  shttpd_printf(arg, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n%s", body);
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

bool is_post(shttpd_arg* arg) {
  const char* m = shttpd_get_env(arg, "REQUEST_METHOD");
  return m != nullptr && strcmp(m, "POST") == 0;
}

// Judged by the "admin" table of the namespace the connection is in, the same namespace whose
// tables grant and deny change. It does not use perms, so an edited "admin" file takes effect at
// the next call.
bool holds_admin(conn* c) {
  if (c == nullptr || c->user_name == nullptr || table_of(c) == nullptr) return false;
  validate_access_information(c, ROLE_ADMIN);
  qx_set* const* sets = table_of(c)->e[ROLE_ADMIN].sets;
  if (set_holds(sets[AZ_USER], c->user_name)) return true;
  for (s32 i = 0; c->groups && i < qx_vector_size(c->groups); ++i)
    if (set_holds(sets[AZ_GROUP], static_cast<const char*>(qx_vector_at(c->groups, i)))) return true;
  return false;
}

// The common entry of the administration handlers: false when the call is answered already
// (a refusal) or must wait for more of the body.
bool admin_post(shttpd_arg* arg) {
  if (!is_post(arg)) {
    show_error(arg, "400", "Inappropriate method");
    return false;
  }
  // The variables are taken from the buffered body, so nothing is read from it until the last part
  // has arrived.
  if (arg->flags & SHTTPD_MORE_POST_DATA) return false;
  if (!holds_admin(conn_of(arg))) {
    show_error(arg, "403", "Forbidden");
    return false;
  }
  return true;
}

// A missing variable and an empty one both give an empty string. The result is built with its
// length, so a NUL inside the value survives for callers to detect.
std::string body_var(shttpd_arg* arg, const char* name, size_t max) {
  std::vector<char> v(max + 1, '\0');
  const int n = shttpd_get_var(name, arg->in.buf, arg->in.len, v.data(), static_cast<int>(v.size()));
  // Tells the server that the whole body has been consumed.
  arg->in.num_bytes = arg->in.len;
  return n > 0 ? std::string(v.data(), static_cast<size_t>(n)) : std::string();
}

void grant_or_deny(shttpd_arg* arg, bool grant) {
  if (!admin_post(arg)) return;
  az_params p{};
  // The limits are one less than the arrays in az_params, so the snprintf calls below cannot cut a
  // value.
  const std::string user = body_var(arg, "user", 127), role = body_var(arg, "role", 15),
                    type = body_var(arg, "type", 7);
  if (user.empty() || role.empty() || type.empty()) {
    show_error(arg, "400", "Error: User name and Type not specified");
    return;
  }
  snprintf(p.user, sizeof p.user, "%s", user.c_str());
  snprintf(p.role, sizeof p.role, "%s", role.c_str());
  snprintf(p.type, sizeof p.type, "%s", type.c_str());
  // A decoded NUL would cut the name short: refuse it rather than act on a shorter name.
  if (strlen(p.user) != user.size()) {
    show_error(arg, "400", "Error: Bad params");
    return;
  }
  const char* error = nullptr;
  conn* c = conn_of(arg);
  const int rc = grant ? grant_az(c, c->ctx, &p, &error) : deny_az(c, c->ctx, &p, &error);
  if (rc == 0)
    answer_ok(arg, "Success\n");
  else
    show_error(arg, "400", error ? error : (grant ? "Error: Bad params" : "Bad params"));
}

// An "=" in a name would move the split: name "a=b" with directory "/x" would be read back as "a"
// with "b=/x".
bool plain_option_text(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char ch : s)
    if (ch == ',' || ch == '=' || ch < 0x20 || ch == 0x7F) return false;
  return true;
}

}  // namespace

auth_info* init_auth_info(shttpd_ctx* ctx, const char* namespaces_option, const auth_hooks* hooks) {
  auth_info* info = new auth_info;
  info->ctx = ctx;
  info->namespaces = namespaces_option ? namespaces_option : "";
  // The callbacks are copied, so the caller's struct may go away, but what its arg points to must
  // stay valid. Either callback may be null, and the handlers test for it.
  info->hooks = hooks ? *hooks : auth_hooks{nullptr, nullptr, nullptr};
  bool have_default = false;
  for (const NsEntry& e : split_namespaces(info->namespaces)) {
    add_namespace_to_map(ctx, e.name.c_str(), e.dir.c_str());
    if (e.name == AZ_DEFAULT_NAMESPACE) {
      have_default = true;
      // The record's root must outlive the option text's copies.
      info->fxq_root = e.dir;
      ctx->default_ns.root = info->fxq_root.c_str();
    }
  }
  // Without an "fxq" entry the default namespace serves the server's own document root.
  if (!have_default) add_namespace_to_map(ctx, AZ_DEFAULT_NAMESPACE, ctx->root);
  shttpd_register_uri(ctx, "/admin/security/grant", az_grant, info);
  shttpd_register_uri(ctx, "/admin/security/deny", az_deny, info);
  shttpd_register_uri(ctx, "/admin/security/reset", at_switch, info);
  shttpd_register_uri(ctx, "/admin/security/cleanup", at_cred_cleanup, info);
  shttpd_register_uri(ctx, "/admin/dremxd/config/namespace/add", add_namespace, info);
  shttpd_register_uri(ctx, "/admin/dremxd/config/namespace/remove", remove_namespace, info);
  shttpd_register_uri(ctx, "/admin/security/get_admin_group", get_adm_gp, info);
  return info;
}

void free_auth_info(auth_info* info) {
  if (info == nullptr) return;
  shttpd_ctx* ctx = info->ctx;
  for (llhead* lp = ctx->namespaces.next; lp != &ctx->namespaces; lp = lp->next)
    free_namespace(LL_ENTRY(lp, nspace, link));
  free_namespace(&ctx->default_ns);
  // The root may point into fxq_root, which is deleted with info on the next line. The listed
  // records stay on the context's list and lose just their tables.
  ctx->default_ns.root = ctx->root;
  delete info;
}

void az_grant(shttpd_arg* arg) { grant_or_deny(arg, true); }
void az_deny(shttpd_arg* arg) { grant_or_deny(arg, false); }

void at_switch(shttpd_arg* arg) {
  if (!admin_post(arg)) return;
  auth_info* info = info_of(arg);
  if (info->hooks.set_security_info) info->hooks.set_security_info(info->ctx, info->hooks.arg);
  answer_ok(arg, "Success\n");
}

void at_cred_cleanup(shttpd_arg* arg) {
  if (!admin_post(arg)) return;
  auth_info* info = info_of(arg);
  const std::string uri = body_var(arg, "sec_uri", 1023);
  if (info->hooks.cred_cache_remove) info->hooks.cred_cache_remove(info->ctx, uri.c_str(), info->hooks.arg);
  answer_ok(arg, "Success\n");
}

void get_adm_gp(shttpd_arg* arg) {
  std::string body = az_admin_group();
  body += "\n";
  answer_ok(arg, body.c_str());
}

void add_namespace(shttpd_arg* arg) {
  if (!admin_post(arg)) return;
  auth_info* info = info_of(arg);
  const std::string name = body_var(arg, "namespace", 255), root = body_var(arg, "document_root", 1023);
  if (name.empty() || root.empty()) {
    show_error(arg, "400", "Required parameters not specified");
    return;
  }
  if (name == AZ_DEFAULT_NAMESPACE) {
    show_error(arg, "400", "Cannot add default namespace");
    return;
  }
  // The option text decides what counts as configured, not the list of records.
  for (const NsEntry& e : split_namespaces(info->namespaces)) {
    if (e.name == name) {
      show_error(arg, "400", "Namespace is already configured");
      return;
    }
  }
  // The option's own separators cannot stand in a name or directory.
  if (!plain_option_text(name) || root.find(',') != std::string::npos ||
      strlen(root.c_str()) != root.size()) {
    show_error(arg, "400", "Error: Bad params");
    return;
  }
  const std::string text = info->namespaces.empty() ? name + "=" + root : info->namespaces + "," + name + "=" + root;
  if (text.size() > 4091) {
    show_error(arg, "400", "Error: Bad params");
    return;
  }
  // Text and list are changed together, after the last check that can refuse: the duplicate test
  // and remove_namespace read the text, while find_namespace reads the list.
  info->namespaces = text;
  add_namespace_to_map(info->ctx, name.c_str(), root.c_str());
  answer_ok(arg, "Success\n");
}

void remove_namespace(shttpd_arg* arg) {
  if (!admin_post(arg)) return;
  auth_info* info = info_of(arg);
  const std::string name = body_var(arg, "namespace", 255);
  if (name.empty()) {
    show_error(arg, "400", "Required parameters not specified");
    return;
  }
  if (name == AZ_DEFAULT_NAMESPACE) {
    show_error(arg, "400", "Cannot remove default namespace");
    return;
  }
  // The text is rebuilt from the parsed entries, so "a=/x, b=/y" without "a" becomes "b=/y". Each
  // entry with the name goes, and spaces after commas are not kept.
  std::string rest;
  bool found = false;
  for (const NsEntry& e : split_namespaces(info->namespaces)) {
    if (e.name == name) {
      found = true;
      continue;
    }
    if (!rest.empty()) rest += ",";
    rest += e.name + "=" + e.dir;
  }
  if (!found) {
    show_error(arg, "400", "Namespace not configured");
    return;
  }
  info->namespaces = rest;
  if (nspace* ns = find_namespace(info->ctx, name.c_str())) {
    // Open connections that chose the namespace move to the default one and lose the roles
    // they were granted, which are asked again against the default namespace's tables.
    for (llhead* lp = info->ctx->connections.next; lp != &info->ctx->connections; lp = lp->next) {
      conn* c = LL_ENTRY(lp, conn, link);
      if (c->ns != ns) continue;
      c->ns = &info->ctx->default_ns;
      if (c->perms) qx_vector_destroy(c->perms);
      // Null means no roles granted yet; add_perm then makes a new vector.
      c->perms = nullptr;
    }
    // The link lies inside the record, so it must leave the list before the block is freed. That
    // block also holds the name and root, while the role table is released separately.
    ll_del(&ns->link);
    free_namespace(ns);
    free(ns);
  }
  answer_ok(arg, "Success\n");
}
