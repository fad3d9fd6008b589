/*
 * Keeps a settings file of named sections in memory, as a sorted map from section name to property
 * set, and writes changes back to disk. Public calls take the locks, let p_sync re-read the file
 * if its stamp has changed, and then work on the map; the changing ones end in p_write, which
 * rewrites the whole file. Loading runs through read_store and conf_parse_buffer, where confparse
 * pulls tokens from conflex. The scanner's position is process-wide state, so parsing must happen
 * under the process lock.
 */
#include "lib/ehttpd/sectionfile.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/kv.h"
#include "lib/ehttpd/str_helpers.h"
#include "lib/platform/HXCAtomicFile.h"
#include "lib/platform/HXCFile.h"

namespace {

const size_t kTokenMax = 8191;  // the longest token the scanner takes
const int kStackMax = 10000;

pthread_once_t g_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_lock;

// The mutex is recursive because guards nest on one thread: parse_get holds one while p_sync takes
// another and conf_parse_buffer a third. A plain mutex would block on the second.
void make_lock() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&g_lock, &a);
  pthread_mutexattr_destroy(&a);
}

// Takes the caller's lock, then the process lock; gives them back in the same order.
class Guard {
 public:
  // The process lock is set up here on first use, so no caller has to call conf_parse_init
  // beforehand. A null lock, or one without functions, is skipped.
  explicit Guard(parse_lock* l) : l_(l) {
    conf_parse_init();
    if (l_ && l_->lock) l_->lock(l_->arg);
    pthread_mutex_lock(&g_lock);
  }
  ~Guard() {
    if (l_ && l_->unlock) l_->unlock(l_->arg);
    pthread_mutex_unlock(&g_lock);
  }

 private:
  parse_lock* l_;
};

// The scanner's input, process-wide like the parser (guarded by the process lock).
const char* g_in = nullptr;
size_t g_len = 0, g_pos = 0;

// Ends the whole process. _exit does not flush stdio, hence the explicit flush.
[[noreturn]] void scanner_fatal(const char* msg) {
  fprintf(stderr, "%s\n", msg);
  fflush(stderr);
  _exit(2);
}

// Bytes that may stand in an unquoted token. Tab and the equals sign are among them, so a=b scans
// as one string, while a = b gives three tokens.
bool bare_byte(unsigned char c) {
  return c != '\0' && c != '\n' && c != ' ' && c != '\'' && c != '"' && c != ';' && c != '[' &&
         c != ']';
}

int key_order(const void* a, const void* b) {
  return strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

void free_section(void* ps) { ps_free(static_cast<propertyset_t*>(ps)); }

// The map frees its keys with free and its sections with free_section, so a name put into it must
// come from malloc, as strdup's result does.
qx_map* new_sections() { return new_qx_map(key_order, free, free_section); }

// What identifies one version of the file. The inode tells apart a file swapped in by rename even
// if its size and time agree.
struct FileState {
  bool exists;
  struct timespec mtime;
  off_t size;
  ino_t ino;
};

FileState file_state(const char* name) {
  FileState s{};
  const file_stamp st = get_file_stamp(name, true);
  if (st.exists) {
    s.exists = true;
    s.mtime.tv_sec = static_cast<time_t>(st.sec);
    s.mtime.tv_nsec = st.nsec;
    s.size = static_cast<off_t>(st.size);
    s.ino = static_cast<ino_t>(st.id);
  }
  return s;
}

void record_state(parser* p, const FileState& s) {
  p->exists = s.exists;
  p->mtime = s.mtime;
  p->size = s.size;
  p->ino = s.ino;
}

bool same_state(const parser* p, const FileState& s) {
  if (p->exists != s.exists) return false;
  // Two absent files are equal; the other fields mean nothing then.
  if (!s.exists) return true;
  return p->mtime.tv_sec == s.mtime.tv_sec && p->mtime.tv_nsec == s.mtime.tv_nsec &&
         p->size == s.size && p->ino == s.ino;
}

// The whole file, read with the scanner's fatal rule for a failed read. 0, or 7.
int read_file(const char* name, std::string& out, bool& missing) {
  missing = false;
  const int fd = open(name, O_RDONLY | HXC_O_CLOEXEC);
  if (fd < 0) {
    // An absent file is a success with empty text, so opening it yields an empty store.
    if (errno == ENOENT) {
      missing = true;
      return PARSE_OK;
    }
    return PARSE_UNREADABLE;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A directory opens but does not read: the file cannot be read rather than broken input.
      const int e = errno;
      close(fd);
      if (e == EISDIR) return PARSE_UNREADABLE;
      scanner_fatal("input in scanner failed");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return PARSE_OK;
}

parser* new_store(const char* filename);

// Reads the file into a new store: 0 (empty for a missing file), 6 or 7.
int read_store(const char* filename, parser** out) {
  *out = nullptr;
  // Taken before the read on purpose. If the file changes meanwhile, the recorded stamp is the
  // older one and the next p_sync reads again; a stamp taken afterwards would hide the change.
  const FileState before = file_state(filename);
  std::string text;
  bool missing = false;
  const int rc = read_file(filename, text, missing);
  if (rc != PARSE_OK) return rc;
  parser* p = nullptr;
  if (conf_parse_buffer(filename, text.data(), text.size(), &p) != PARSE_OK) return PARSE_SYNTAX;
  // For an absent file the zeroed fields from new_store already say that it does not exist.
  if (!missing) record_state(p, before);
  *out = p;
  return PARSE_OK;
}

propertyset_t* section_of(parser* p, const char* section) {
  return static_cast<propertyset_t*>(qx_map_find(p->sections, section));
}

bool needs_quotes(const char* v) {
  // An empty value needs quotes, as the parser expects a string between the equals sign and the
  // semicolon.
  if (*v == '\0') return true;
  for (; *v; ++v)
    if (strchr(" \t\n\v\f\r", *v)) return true;
  return false;
}

struct WriteCtx {
  std::string text;
};

// For a section net with host set to a b, this writes [net] and then host = "a b"; on its own
// line. A blank line closes the section.
void write_section(void* item, void* ctx) {
  const qx_pair* pair = static_cast<const qx_pair*>(item);
  std::string& out = static_cast<WriteCtx*>(ctx)->text;
  const propertyset_t* ps = static_cast<const propertyset_t*>(pair->value);
  out += "[";
  out += static_cast<const char*>(pair->key);
  out += "]\n";
  for (s32 i = 0; i < ps_getcount(ps); ++i) {
    const key_value_t* kv = ps_at(ps, i);
    const char* v = kv->data && kv->data->data ? static_cast<const char*>(kv->data->data) : "";
    out += kv->key;
    if (needs_quotes(v)) {
      out += " = \"";
      out += v;
      out += "\";\n";
    } else {
      out += " = ";
      out += v;
      out += ";\n";
    }
  }
  out += "\n";
}

void collect_name(void* item, void* ctx) {
  // The name is copied because the original belongs to the map, which a later p_sync may destroy
  // while the caller still holds the vector.
  qx_vector_pushback(static_cast<qx_vector*>(ctx), strdup(static_cast<const char*>(static_cast<qx_pair*>(item)->key)));
}

int sync_or_fail(parser* p) { return p_sync(p); }

parser* new_store(const char* filename) {
  // calloc leaves lock and curr_section null and exists false. parse_open sets the lock later.
  parser* p = static_cast<parser*>(calloc(1, sizeof *p));
  p->sections = new_sections();
  p->filename = strdup(filename);
  p->get = parse_get;
  p->put = parse_put;
  p->enum_keys = parse_enum_keys;
  p->enum_sections = parse_enum_sections;
  p->delete_key = parse_delete_key;
  p->delete_section = parse_delete_section;
  p->close = parse_close;
  return p;
}

}  // namespace

void conf_parse_init(void) { pthread_once(&g_once, make_lock); }

// ---- the scanner ----

void conf_scan_begin(const char* data, size_t length) {
  // The text is borrowed, not copied, so it must stay in place until the scan ends.
  g_in = data;
  g_len = length;
  g_pos = 0;
}

// Returns the next token: CONF_STRING with a heap copy in text that the caller frees, a
// punctuation character with text null, 0 at the end of input, or -1 at a NUL byte.
int conflex(char** text) {
  *text = nullptr;
  while (g_pos < g_len) {
    const unsigned char c = static_cast<unsigned char>(g_in[g_pos]);
    if (c == ' ' || c == '\'' || c == '\n') {
      ++g_pos;
      continue;
    }
    // Differs from the 0 for end of input, so that the parser rejects the file instead of
    // accepting the part before the NUL.
    if (c == '\0') return -1;
    if (c == ';' || c == '[' || c == ']') {
      ++g_pos;
      return c;
    }
    if (c == '"') {
      size_t e = g_pos + 1;
      while (e < g_len && g_in[e] != '"' && g_in[e] != '\n') ++e;
      if (e >= g_len || g_in[e] != '"') {  // not closed on its line: the quote is dropped
        ++g_pos;
        continue;
      }
      // The length counts both quotes, so at most 8189 bytes fit between them.
      if (e + 1 - g_pos > kTokenMax) scanner_fatal("token too large, exceeds YYLMAX");
      *text = my_strndup(g_in + g_pos + 1, e - g_pos - 1);
      g_pos = e + 1;
      return CONF_STRING;
    }
    // The first byte is known to be a bare one here, since the others were handled above. The
    // token is thus at least one byte long and the scan moves forward.
    size_t e = g_pos;
    while (e < g_len && bare_byte(static_cast<unsigned char>(g_in[e]))) ++e;
    if (e - g_pos > kTokenMax) scanner_fatal("token too large, exceeds YYLMAX");
    if (e - g_pos == 1 && c == '=') {
      ++g_pos;
      return '=';
    }
    *text = my_strndup(g_in + g_pos, e - g_pos);
    g_pos = e;
    return CONF_STRING;
  }
  return 0;
}

// ---- the parser ----
// file: section*; section: '[' STRING ']' statement*; statement: STRING '=' STRING ';'.
// The stack depth counted is that of a right-recursive reading: one entry per section already
// read, one for the current header, one per statement of the current section and the tokens of
// the header or statement under way.

int confparse(parser* p) {
  int sections_done = 0, statements = 0;
  bool in_section = false;
  for (;;) {
    char* text = nullptr;
    int tok = conflex(&text);
    if (tok == 0) return 0;
    // With two sections finished and five statements read in the third, this is 2 + 1 + 5 = 8.
    const int base = sections_done + (in_section ? 1 + statements : 0);
    if (tok == '[') {
      char* name = nullptr;
      if (base + 1 > kStackMax) return 2;
      if (conflex(&name) != CONF_STRING) {
        free(name);
        return 1;
      }
      char* none = nullptr;
      // The limit is tested first, so none may still be null below, which free accepts.
      if (base + 3 > kStackMax || conflex(&none) != ']') {
        free(name);
        free(none);
        return base + 3 > kStackMax ? 2 : 1;
      }
      // A repeated section name makes the whole parse fail rather than merging the two.
      if (qx_map_find(p->sections, name) != nullptr) {
        free(name);
        return 1;
      }
      propertyset_t* ps = new_ps(0);
      // The map owns name and ps from here on; curr_section merely points at the set.
      qx_map_insert(p->sections, name, ps);
      p->curr_section = ps;
      if (in_section) ++sections_done;
      in_section = true;
      statements = 0;
      continue;
    }
    if (tok != CONF_STRING || !in_section) {
      free(text);
      return 1;
    }
    char* key = text;
    char* value = nullptr;
    char* junk = nullptr;
    // A statement has four tokens. In the first section, with 9995 statements read, 1 + 9995 + 4 =
    // 10000 still passes, and one more statement returns 2.
    if (base + 4 > kStackMax) {
      free(key);
      return 2;
    }
    const int t2 = conflex(&junk);
    free(junk);
    // Here -2 marks a token that was not read because an earlier one did not fit.
    const int t3 = t2 == '=' ? conflex(&value) : -2;
    const int t4 = t3 == CONF_STRING ? conflex(&junk) : -2;
    // The test matters: if the last conflex was not called, junk still holds the pointer freed
    // above.
    if (t4 == CONF_STRING) free(junk);
    if (t2 != '=' || t3 != CONF_STRING || t4 != ';') {
      free(key);
      free(value);
      return 1;
    }
    // The size includes the terminator, so the value 30 has size 3. Key and value are not freed
    // separately after this; kv stands for both.
    key_value_t* kv = new_kv_assign(key, 0, PS_STRING, static_cast<u32>(strlen(value) + 1), value);
    if (ps_add(p->curr_section, kv) != PS_OK) {
      kv_free(kv);
      return 1;
    }
    ++statements;
  }
}

int conf_parse_buffer(const char* filename, const char* data, size_t length, parser** out) {
  Guard g(nullptr);
  *out = nullptr;
  parser* p = new_store(filename);
  conf_scan_begin(data, length);
  const int rc = confparse(p);
  // Drops the scanner's pointer to the caller's buffer before returning.
  conf_scan_begin(nullptr, 0);
  p->curr_section = nullptr;
  if (rc != 0) {
    // The store has no lock of its own yet, so closing it takes only the process lock again.
    parse_close(p);
    return PARSE_SYNTAX;
  }
  *out = p;
  return PARSE_OK;
}

// ---- the store ----

int parse_open(const char* filename, parse_lock* lock, parser** out) {
  Guard g(lock);
  const int rc = read_store(filename, out);
  // Set only after loading; the guard above already holds this lock.
  if (rc == PARSE_OK) (*out)->lock = lock;
  return rc;
}

void parse_close(parser* p) {
  if (p == nullptr) return;
  parse_lock* lock = p->lock;
  // The guard keeps its own pointer to the lock, so it can unlock after p is freed. The lock
  // itself must outlive the store.
  Guard g(lock);
  qx_map_destroy(p->sections);
  free(p->filename);
  free(p);
}

int p_sync(parser* p) {
  // No caller's lock is passed, as the public calls already hold it and it need not be recursive.
  Guard g(nullptr);
  if (same_state(p, file_state(p->filename))) return PARSE_OK;
  parser* fresh = nullptr;
  const int rc = read_store(p->filename, &fresh);
  // On failure the old sections and stamp stay as they were, and the caller gets the error.
  if (rc != PARSE_OK) return rc;
  // Pointers to sections or values found earlier end here, which is why callers look them up after
  // syncing.
  qx_map_destroy(p->sections);
  p->sections = fresh->sections;
  p->exists = fresh->exists;
  p->mtime = fresh->mtime;
  p->size = fresh->size;
  p->ino = fresh->ino;
  fresh->sections = nullptr;
  // Only the shell of the fresh store is freed; its sections now belong to p.
  free(fresh->filename);
  free(fresh);
  return PARSE_OK;
}

int p_write(parser* p) {
  Guard g(nullptr);
  WriteCtx ctx;
  // Sections come out in strcmp order of their names, not in the order they had in the file.
  qx_map_foreach(p->sections, write_section, &ctx);
  // A rewritten file keeps its mode and owner; a new one is private, as these files may hold
  // credentials. The store's lock serialises the writers of the fixed temporary name.
  HXCAtomicFile out;
  if (out.begin_keep(p->filename, ".tmp", 0600, 07777, true) != 0 ||
      out.write(ctx.text.data(), ctx.text.size()) != 0)
    return PARSE_TMP_CREATE;
  if (const int rc = out.commit(); rc != 0) return rc == -2 ? PARSE_RENAME : PARSE_TMP_CREATE;
  // Recording the stamp of our own write keeps the next p_sync from reading it back.
  record_state(p, file_state(p->filename));
  return PARSE_OK;
}

int parse_get(parser* p, const char* section, const char* key, char** value) {
  Guard g(p->lock);
  *value = nullptr;
  if (const int rc = sync_or_fail(p)) return rc;
  propertyset_t* ps = section_of(p, section);
  key_value_t* kv = ps ? ps_lookup(ps, key) : nullptr;
  if (kv == nullptr) return PARSE_NOT_FOUND;
  *value = strdup(static_cast<const char*>(kv->data->data));
  return PARSE_OK;
}

int parse_put(parser* p, const char* section, const char* key, const char* value) {
  Guard g(p->lock);
  if (const int rc = sync_or_fail(p)) return rc;
  propertyset_t* ps = section_of(p, section);
  if (ps == nullptr) {
    ps = new_ps(0);
    qx_map_insert(p->sections, strdup(section), ps);
  }
  key_value_t* kv = new_kv(key, 0, PS_STRING, static_cast<u32>(strlen(value) + 1), value);
  ps_update_fast(ps, &kv);
  kv_free(kv);  // left only when the key held another type, which this store never makes
  return p_write(p);
}

int parse_enum_keys(parser* p, const char* section, qx_vector** keys) {
  Guard g(p->lock);
  *keys = nullptr;
  if (const int rc = sync_or_fail(p)) return rc;
  propertyset_t* ps = section_of(p, section);
  // An unknown section is reported, while a known one without keys gives an empty vector.
  if (ps == nullptr) return PARSE_NOT_FOUND;
  qx_vector* v = new_qx_vector(ps_getcount(ps), free);
  for (s32 i = 0; i < ps_getcount(ps); ++i) qx_vector_pushback(v, strdup(ps_at(ps, i)->key));
  *keys = v;
  return PARSE_OK;
}

int parse_enum_sections(parser* p, qx_vector** sections) {
  Guard g(p->lock);
  *sections = nullptr;
  if (const int rc = sync_or_fail(p)) return rc;
  qx_vector* v = new_qx_vector(static_cast<s32>(qx_map_size(p->sections)), free);
  qx_map_foreach(p->sections, collect_name, v);
  *sections = v;
  return PARSE_OK;
}

int parse_delete_key(parser* p, const char* section, const char* key) {
  Guard g(p->lock);
  if (const int rc = sync_or_fail(p)) return rc;
  propertyset_t* ps = section_of(p, section);
  // A missing section or key counts as already deleted: the result is success and the file is not
  // rewritten.
  if (ps == nullptr || ps_delete(ps, key) != PS_OK) return PARSE_OK;
  return p_write(p);
}

int parse_delete_section(parser* p, const char* section) {
  Guard g(p->lock);
  if (const int rc = sync_or_fail(p)) return rc;
  // Unlike a missing key, a missing section is reported to the caller.
  if (qx_map_delete(p->sections, section) != 0) return PARSE_NOT_FOUND;
  return p_write(p);
}
