// The TLS session cache of a library handle: start and end, the memory cache, session files,
// ticket keys and the client's offer and recording of sessions.
#include "client/sslcomm/sslscache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/credmgr/key_store.h"
#include "client/osd/at_os.h"
#include "client/sslcomm/sslcallback.h"
#include "client/sslcomm/sslcomm_client_handle.h"
#include "client/sslcomm/sslctxmgr.h"
#include "client/sslcomm/sslstamp.h"
#include "client/sslcomm/sslwatch.h"
#include "client/utils/at_utils.h"
#include "qlnsat_log.h"

#define ERR(code, text) AT_ERR_PUT(AT_LIB_SSL, 0, (code), (text))

namespace {

struct Node {
    std::string key;
    SSL_SESSION *sess = nullptr;
    Node *prev = nullptr; // towards the most recent
    Node *next = nullptr; // towards the least recent
    atssl_scache_t *owner = nullptr;
};

} // namespace

namespace {
// What identifies one version of a session file: a file replaced (renamed over), rewritten or
// removed and made again differs in at least one of these.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtime_sec = 0;
    long mtime_nsec = 0;
    bool operator==(const FileStamp &o) const
    {
        return dev == o.dev && ino == o.ino && size == o.size && mtime_sec == o.mtime_sec &&
               mtime_nsec == o.mtime_nsec;
    }
};

// The session a primary session file was last read or written with, so that a file is parsed
// once per version and not on every handshake. The session may be newer than the file's (a
// ticket renewed by a resumption, see sslsess_cache_insert); written_at and lifetime are those
// of the session the file holds.
struct FileCopy {
    FileStamp stamp;
    SSL_SESSION *sess = nullptr;
    long written_at = 0;
    long lifetime = 0;
};
} // namespace

struct atssl_scache_s {
    int mode = 0;
    int storage = AT_SCACHE_MEMORY;
    int mem_size = AT_SCACHE_DEFAULT_MEMSIZE;
    int disk_size = AT_SCACHE_DEFAULT_DISKSIZE;
    int timeout = AT_SCACHE_DEFAULT_TIMEOUT;
    Node *mru = nullptr;
    Node *lru = nullptr;
    std::unordered_map<std::string, Node *> *table = nullptr; // memory cache, when in use
    // The node of each cached session. Not the session's ex_data: OpenSSL copies ex_data into
    // the sessions it duplicates (every TLS 1.3 ticket), which would leave copies pointing at
    // nodes that are gone.
    std::unordered_map<const SSL_SESSION *, Node *> by_sess;
    std::string session_dir;                                   // empty without disk storage
    std::unordered_map<std::string, FileCopy> file_copies;     // by primary path; under mu
    void *db = nullptr;                                        // never set
    // private below
    at_client_handle_t *handle = nullptr;
    at_tls_handle_t *tls = nullptr;
    SSL_CTX *ctx = nullptr; // one reference while the cache lives
    pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER; // guards table and use list
    std::atomic<int> refs{1};
    std::atomic<int> disk_reads{0}, misses{0}, expired{0}, evictions{0};
    // The ticket material as last read, with what it was read from and when it is due for
    // renewal (cached_ticket_params); under ticket_mu.
    std::mutex ticket_mu;
    bool ticket_valid = false;
    std::string ticket_stamp;
    std::vector<std::string> ticket_entries; // the key store's entries when last read
    unsigned long ticket_generation = 0;     // counts the reads; never 0 once read
    long ticket_renew_at = 0;
    unsigned char ticket_material[48] = {0};
    // While the sources are watched (sslwatch.h) and the watch's epoch has not moved, the
    // stamp still holds without looking at the files; under ticket_mu.
    bool ticket_watched = false;
    unsigned long long ticket_watch_epoch = 0;
    std::string ticket_watch_names;
    unsigned long ticket_unchanged = 0;  // stamps found unchanged since the last read
    // The tickets' cipher, fetched once per FIPS setting rather than by each ticket's
    // initialisation (ticket_cipher); under ticket_mu.
    EVP_CIPHER *ticket_cipher = nullptr;
    int ticket_cipher_fips = -1;
};

namespace {

// Caches by TLS record: connections find the current cache of their handle here, with a
// counted reference, so that a rebuild never frees a cache a connection step is using.
pthread_mutex_t g_caches_mu = PTHREAD_MUTEX_INITIALIZER;
std::map<at_tls_handle_t *, atssl_scache_t *> *g_caches = nullptr;

atssl_scache_t *acquire(at_tls_handle_t *h)
{
    atssl_scache_t *c = nullptr;
    pthread_mutex_lock(&g_caches_mu);
    if (g_caches != nullptr && h != nullptr) {
        auto it = g_caches->find(h);
        if (it != g_caches->end()) {
            c = it->second;
            c->refs++;
        }
    }
    pthread_mutex_unlock(&g_caches_mu);
    return c;
}

void mem_free_all(atssl_scache_t *c);

void release(atssl_scache_t *c)
{
    if (c == nullptr || --c->refs > 0)
        return;
    mem_free_all(c);
    OPENSSL_cleanse(c->ticket_material, sizeof c->ticket_material);
    EVP_CIPHER_free(c->ticket_cipher);
    for (auto &fc : c->file_copies)
        SSL_SESSION_free(fc.second.sess);
    c->file_copies.clear();
    delete c->table;
    SSL_CTX_free(c->ctx);
    pthread_mutex_destroy(&c->mu);
    delete c;
}

struct Acquired {
    atssl_scache_t *c;
    explicit Acquired(at_tls_handle_t *h) : c(acquire(h)) {}
    ~Acquired() { release(c); }
    Acquired(const Acquired &) = delete;
    Acquired &operator=(const Acquired &) = delete;
};

struct AtStr {
    at_string_t s{nullptr, 0};
    ~AtStr() { at_strfini(&s); }
    const char *c() const { return s.str ? s.str : ""; }
};

Node *node_of(atssl_scache_t *c, const SSL_SESSION *s)
{
    auto it = c->by_sess.find(s);
    return it != c->by_sess.end() ? it->second : nullptr;
}

void set_node(atssl_scache_t *c, const SSL_SESSION *s, Node *n)
{
    if (n != nullptr)
        c->by_sess[s] = n;
    else
        c->by_sess.erase(s);
}

std::string hex(const unsigned char *b, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

std::string sid_hex(const SSL_SESSION *s)
{
    unsigned int len = 0;
    const unsigned char *id = SSL_SESSION_get_id(s, &len);
    return hex(id, len > 20 ? 20 : len);
}

bool expired(atssl_scache_t *c, const SSL_SESSION *s)
{
    long end = long(SSL_SESSION_get_time(s)) + long(SSL_SESSION_get_timeout(s));
    if (end >= long(time(nullptr)))
        return false;
    kqrlog_msg(3, "session <%s> expired", sid_hex(s).c_str());
    c->expired++;
    return true;
}

// ---- the verdict a session carries ----
//
// A session resumes on the terms of its first handshake only: the library's verdict on the peer
// is recorded in the session as it is kept (the client's sessions in memory and files, the
// server's inside its tickets) and checked whenever it is offered or presented again. A session
// whose peer was not verified is never kept.
//
// Both sides stamp the verdict with the digest of the trust it was reached under (the trust and
// settings the connection's kept context was built with, sslctxhandler_trust_digest): a
// resumption skips the verification of the peer's chain, so a session verified under trust that
// has changed since (an anchor removed, say) must make a full handshake and be verified again.

const unsigned char kVerifiedMark[] = "qlnsat:peer-verified";
const size_t kVerifiedMarkLen = sizeof kVerifiedMark - 1;
const size_t kStampLen = kVerifiedMarkLen + 16;

// Whether the connection's peer was verified. Under a service type that verifies, every chain
// error was refused or excused by the verification callback unless it recorded the peer as not
// verified; under one that does not, only a chain that verified as it stands counts. A server's
// connection without a client certificate has no peer to be wrong about.
bool peer_verified(const sslconn_t *conn)
{
    if (conn == nullptr || conn->peer_not_verified || conn->tls == nullptr)
        return false;
    if (SSL_get_verify_mode(conn->tls) & SSL_VERIFY_PEER)
        return true;
    if (SSL_get0_peer_certificate(conn->tls) == nullptr)
        return !conn->is_client;
    return SSL_get_verify_result(conn->tls) == X509_V_OK;
}

// The mark followed by the trust digest of the connection's context. A context that is not
// kept has no digest (zeros): the trust it was built with is not known again later, so the
// client neither keeps nor offers a session under it (false).
bool trust_stamp(SSL *tls, unsigned char out[kStampLen])
{
    memcpy(out, kVerifiedMark, kVerifiedMarkLen);
    sslctxhandler_trust_digest(SSL_get_SSL_CTX(tls), out + kVerifiedMarkLen);
    unsigned char any = 0;
    for (size_t i = kVerifiedMarkLen; i < kStampLen; i++)
        any |= out[i];
    return any != 0;
}

// Whether s carries exactly the stamp given.
bool carries_stamp(SSL_SESSION *s, const unsigned char *want, size_t want_len)
{
    void *data = nullptr;
    size_t len = 0;
    return s != nullptr && SSL_SESSION_get0_ticket_appdata(s, &data, &len) == 1 &&
           len == want_len && data != nullptr && memcmp(data, want, want_len) == 0;
}

// Whether s carries a client stamp of any trust (a session recorded again without its
// connection keeps the stamp it has).
bool carries_client_stamp(SSL_SESSION *s)
{
    void *data = nullptr;
    size_t len = 0;
    return s != nullptr && SSL_SESSION_get0_ticket_appdata(s, &data, &len) == 1 &&
           len == kStampLen && data != nullptr && memcmp(data, kVerifiedMark, kVerifiedMarkLen) == 0;
}

// Whether the client may offer s on the connection: it was verified under the trust the
// connection's context now has. A session kept before sessions were stamped (the mark alone)
// or under other trust is stale.
bool client_stamp_current(SSL *tls, SSL_SESSION *s)
{
    unsigned char want[kStampLen];
    return tls != nullptr && trust_stamp(tls, want) && carries_stamp(s, want, sizeof want);
}

// A server's ticket carries the same stamp: a ticket resumes only under the trust it was
// sealed under, so that a trust anchor removed since is not vouching for a peer again.
bool server_mark(SSL *tls, unsigned char out[kStampLen])
{
    trust_stamp(tls, out);
    return true;
}

bool server_marked_verified(SSL *tls, SSL_SESSION *s)
{
    unsigned char want[kStampLen];
    server_mark(tls, want);
    return carries_stamp(s, want, sizeof want);
}

// ---- memory cache (callers hold c->mu) ----

void unlink_node(atssl_scache_t *c, Node *n)
{
    if (n->prev != nullptr)
        n->prev->next = n->next;
    else if (c->mru == n)
        c->mru = n->next;
    if (n->next != nullptr)
        n->next->prev = n->prev;
    else if (c->lru == n)
        c->lru = n->prev;
    n->prev = n->next = nullptr;
}

void push_head(atssl_scache_t *c, Node *n)
{
    n->prev = nullptr;
    n->next = c->mru;
    if (c->mru != nullptr)
        c->mru->prev = n;
    c->mru = n;
    if (c->lru == nullptr)
        c->lru = n;
}

// Takes the node out of table and list and drops the cache's reference on its session.
void drop_node(atssl_scache_t *c, Node *n)
{
    c->table->erase(n->key);
    unlink_node(c, n);
    if (n->sess != nullptr) {
        if (node_of(c, n->sess) == n)
            set_node(c, n->sess, nullptr);
        kqrlog_msg(4, "freeing session %x; ref count %d", n->sess, 0);
        SSL_SESSION_free(n->sess);
    }
    delete n;
}

void mem_free_all(atssl_scache_t *c)
{
    if (c->table == nullptr)
        return;
    pthread_mutex_lock(&c->mu);
    while (c->mru != nullptr)
        drop_node(c, c->mru);
    c->table->clear();
    pthread_mutex_unlock(&c->mu);
}

// The cached session of key with one more reference, moved to the head of the use list.
SSL_SESSION *mem_lookup(atssl_scache_t *c, const std::string &key)
{
    if (c->table == nullptr)
        return nullptr;
    pthread_mutex_lock(&c->mu);
    auto it = c->table->find(key);
    SSL_SESSION *s = nullptr;
    if (it != c->table->end() && it->second->sess != nullptr) {
        Node *n = it->second;
        s = n->sess;
        SSL_SESSION_up_ref(s);
        unlink_node(c, n);
        push_head(c, n);
        kqrlog_msg(4, "retrieved session %x; node %x from mem cache", s, n);
    }
    pthread_mutex_unlock(&c->mu);
    if (s == nullptr)
        c->misses++;
    return s;
}

int mem_insert(atssl_scache_t *c, const std::string &key, SSL_SESSION *s)
{
    if (c->table == nullptr)
        return 0;
    pthread_mutex_lock(&c->mu);
    // A session kept under another key of this cache leaves it first: one node per session.
    Node *other = node_of(c, s);
    if (other != nullptr && other->key != key)
        drop_node(c, other);
    auto it = c->table->find(key);
    if (it != c->table->end()) {
        Node *n = it->second;
        unlink_node(c, n);
        if (n->sess == s) {
            // The same session again (a renewed ticket): the entry keeps its one reference.
            kqrlog_msg(4, "refreshing map node %x; sess %x", n, s);
        } else {
            kqrlog_msg(4, "replacing map node %x session %x with %x", n, n->sess, s);
            if (n->sess != nullptr) {
                if (node_of(c, n->sess) == n)
                    set_node(c, n->sess, nullptr);
                SSL_SESSION_free(n->sess);
            }
            SSL_SESSION_up_ref(s);
            n->sess = s;
            set_node(c, s, n);
        }
        push_head(c, n);
        pthread_mutex_unlock(&c->mu);
        return 0;
    }
    Node *n = new (std::nothrow) Node;
    if (n == nullptr) {
        pthread_mutex_unlock(&c->mu);
        return ERR(QLNSAT_ERR_NOMEM, "map node");
    }
    n->key = key;
    n->owner = c;
    SSL_SESSION_up_ref(s);
    n->sess = s;
    set_node(c, s, n);
    push_head(c, n);
    (*c->table)[key] = n;
    kqrlog_msg(4, "added pid %s to map; new node %x; session %x", key.c_str(), n, s);
    if (int(c->table->size()) > c->mem_size && c->lru != nullptr && c->lru != n) {
        Node *victim = c->lru;
        kqrlog_msg(2, "session cache full; ejecting %x", victim->sess);
        drop_node(c, victim);
        c->evictions++;
    }
    pthread_mutex_unlock(&c->mu);
    return 0;
}

int mem_remove(atssl_scache_t *c, SSL_SESSION *s)
{
    if (c->table == nullptr)
        return 0;
    pthread_mutex_lock(&c->mu);
    Node *n = node_of(c, s);
    int rc = QLNSAT_ERR_NOTFOUND;
    if (n != nullptr) {
        auto it = c->table->find(n->key);
        if (it != c->table->end() && it->second == n) {
            kqrlog_msg(4, "removing map node %x with session %x", n, s);
            drop_node(c, n);
            rc = 0;
        }
    }
    pthread_mutex_unlock(&c->mu);
    return rc;
}

// Drops the memory entries of an own certificate (keys beginning with "<hash>-").
void mem_remove_prefix(atssl_scache_t *c, const std::string &prefix)
{
    if (c->table == nullptr)
        return;
    pthread_mutex_lock(&c->mu);
    std::vector<Node *> doomed;
    for (Node *n = c->mru; n != nullptr; n = n->next)
        if (n->key.compare(0, prefix.size(), prefix) == 0)
            doomed.push_back(n);
    for (Node *n : doomed)
        drop_node(c, n);
    pthread_mutex_unlock(&c->mu);
}

// ---- session files ----

bool files_on(const atssl_scache_t *c)
{
    return (c->storage & AT_SCACHE_DISK) && (c->storage & AT_SCACHE_FILES) &&
           !c->session_dir.empty();
}

std::string file_key(const std::string &peer_key)
{
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(peer_key.data()), peer_key.size(), md);
    return hex(md, sizeof md);
}

bool is_hex(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')))
            return false;
    return true;
}

// The own subject hash a peer key begins with ("<8 hex digits>-"), or "".
std::string own_hash_of(const std::string &peer_key)
{
    if (peer_key.size() > 9 && peer_key[8] == '-' && is_hex(peer_key.data(), 8))
        return peer_key.substr(0, 8);
    return "";
}

void remove_path(const std::string &path)
{
    at_string_t p{const_cast<char *>(path.c_str()), int(path.size())};
    if (at_os_remove(&p) != 0 && errno != ENOENT)
        kqrlog_msg(2, "Warning: unable to delete the file %s. Errno is %d. Ignoring the error\n",
                   path.c_str(), errno);
}

// Names of a directory's entries that are regular files with something in them.
std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = nullptr;
    if (at_os_opendir_i(dir.c_str(), &d) != 0)
        return names;
    struct dirent entry, *result = nullptr;
    while (at_os_readdir_i(d, &entry, &result) == 0 && result != nullptr) {
        if (entry.d_name[0] == '.')
            continue;
        std::string path = dir + "/" + entry.d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            names.push_back(entry.d_name);
    }
    at_os_closedir_i(&d);
    return names;
}

// The stamp of the regular file at path (never through a symbolic link); false when there is
// none.
bool stamp_of(const std::string &path, FileStamp *out)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
    out->size = st.st_size;
    out->mtime_sec = long(st.st_mtim.tv_sec);
    out->mtime_nsec = long(st.st_mtim.tv_nsec);
    return true;
}

void drop_file_copy(atssl_scache_t *c, const std::string &path)
{
    pthread_mutex_lock(&c->mu);
    auto it = c->file_copies.find(path);
    if (it != c->file_copies.end()) {
        SSL_SESSION_free(it->second.sess);
        c->file_copies.erase(it);
    }
    pthread_mutex_unlock(&c->mu);
}

// Records s (one reference of its own) as what the file at path holds, in the version stamped.
void keep_file_copy(atssl_scache_t *c, const std::string &path, const FileStamp &stamp,
                    SSL_SESSION *s)
{
    SSL_SESSION_up_ref(s);
    pthread_mutex_lock(&c->mu);
    FileCopy &fc = c->file_copies[path];
    SSL_SESSION_free(fc.sess);
    fc.stamp = stamp;
    fc.sess = s;
    fc.written_at = long(SSL_SESSION_get_time(s));
    fc.lifetime = long(SSL_SESSION_get_timeout(s));
    pthread_mutex_unlock(&c->mu);
}

// The session kept for the file at path (one more reference) when the file is still the
// version it was kept for; else null, and a copy of an older version is let go.
SSL_SESSION *current_file_copy(atssl_scache_t *c, const std::string &path, FileStamp *stamp)
{
    bool have = stamp_of(path, stamp);
    SSL_SESSION *s = nullptr;
    pthread_mutex_lock(&c->mu);
    auto it = c->file_copies.find(path);
    if (it != c->file_copies.end()) {
        if (have && it->second.stamp == *stamp) {
            s = it->second.sess;
            SSL_SESSION_up_ref(s);
        } else {
            SSL_SESSION_free(it->second.sess);
            c->file_copies.erase(it);
        }
    }
    pthread_mutex_unlock(&c->mu);
    return s;
}

// Removes the primary file of a file key and its companion. The companion's name comes from
// the key (the own subject hash when known, else a directory entry "<8 hex>-<key>"), never from
// what the primary file says: a file's content cannot make the library remove another file.
void file_remove(atssl_scache_t *c, const std::string &fkey, const std::string &own_hash)
{
    if (!files_on(c) || fkey.empty())
        return;
    kqrlog_msg(4, "trying to remove ssl session file <%s>", fkey.c_str());
    drop_file_copy(c, c->session_dir + "/" + fkey);
    remove_path(c->session_dir + "/" + fkey);
    if (!own_hash.empty()) {
        remove_path(c->session_dir + "/" + own_hash + "-" + fkey);
        return;
    }
    for (const std::string &name : list_dir(c->session_dir))
        if (name.size() == 9 + fkey.size() && name[8] == '-' && is_hex(name.data(), 8) &&
            name.compare(9, std::string::npos, fkey) == 0)
            remove_path(c->session_dir + "/" + name);
}

int session_pem(SSL_SESSION *s, std::string *out)
{
    BIO *b = BIO_new(BIO_s_mem());
    if (b == nullptr)
        return ERR(QLNSAT_ERR_NOMEM, "Bio");
    if (PEM_write_bio_SSL_SESSION(b, s) != 1) {
        BIO_free(b);
        return ERR(QLNSAT_ERR_FILEWRITE, "failed to write ssl session");
    }
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    out->assign(data, size_t(n));
    BIO_free(b);
    return 0;
}

int file_write(atssl_scache_t *c, const std::string &peer_key, SSL_SESSION *s)
{
    std::string fkey = file_key(peer_key);
    std::string own = own_hash_of(peer_key);
    std::string primary = c->session_dir + "/" + fkey;
    std::string companion = own.empty() ? "" : c->session_dir + "/" + own + "-" + fkey;
    kqrlog_msg(4, "trying to store ssl session in file <%s>", primary.c_str());
    std::string pem;
    int rc = session_pem(s, &pem);
    if (rc != 0)
        return rc;
    std::string text = own.empty() ? pem : "AT_SESSION_FILE_NAME=" + companion + "\n" + pem;
    rc = at_os_write_file_atomic_i(primary.c_str(), text.data(), text.size(), 0600);
    if (rc == 0 && !own.empty())
        rc = at_os_write_file_atomic_i(companion.c_str(), pem.data(), pem.size(), 0600);
    FileStamp stamp;
    if (rc == 0 && stamp_of(primary, &stamp))
        keep_file_copy(c, primary, stamp, s);
    if (rc != 0) {
        kqrlog_msg(1, "failed to write ssl session <%s>", primary.c_str());
        drop_file_copy(c, primary);
        remove_path(primary);
        if (!companion.empty())
            remove_path(companion);
        return ERR(rc == QLNSAT_ERR_FILEWRITE ? rc : QLNSAT_ERR_FILEOPEN, primary.c_str());
    }
    return 0;
}

// The whole of a regular file (never through a symbolic link), at most 1 MiB.
int read_text(const std::string &path, std::string *out)
{
    int fd = -1;
    if (open_cloexec(path.c_str(), O_RDONLY | O_NOFOLLOW, 0, &fd) != 0)
        return errno == ENOENT ? QLNSAT_ERR_NOTFOUND : QLNSAT_ERR_FILEOPEN;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
        close(fd);
        return QLNSAT_ERR_FILEOPEN;
    }
    out->clear();
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && out->size() <= (1u << 20))
        out->append(buf, size_t(n));
    close(fd);
    return n < 0 ? QLNSAT_ERR_FILEOPEN : 0;
}

// The session of the key's file: the one kept for the file's current version, else read and
// parsed (*read set) and kept.
int file_read(atssl_scache_t *c, const std::string &peer_key, SSL_SESSION **out, bool *read)
{
    *out = nullptr;
    *read = false;
    if (!(c->storage & AT_SCACHE_DISK))
        return QLNSAT_ERR_INVALIDARG;
    if (!(c->storage & AT_SCACHE_FILES))
        return AT_SCACHE_ERR_NOTINUSE;
    std::string path = c->session_dir + "/" + file_key(peer_key);
    FileStamp stamp;
    if ((*out = current_file_copy(c, path, &stamp)) != nullptr)
        return 0;
    kqrlog_msg(4, "trying to read ssl session file <%s>", path.c_str());
    std::string text;
    int rc = read_text(path, &text);
    if (rc != 0)
        return rc; // no file is the common case: nothing pushed
    *read = true;
    if (sslutl_get_session(text.data(), int(text.size()), out) != 0) {
        at_err_clear();
        return ERR(AT_SCACHE_ERR_NOSESSION, path.c_str());
    }
    // Stamped before the read: a file replaced in between only costs one more read.
    if (stamp.ino != 0)
        keep_file_copy(c, path, stamp, *out);
    return 0;
}

std::string config_dir(atconfig_t *config)
{
    if (config == nullptr)
        return "";
    AtStr src;
    if (atconfig_get_source_name(config, &src.s) != 0 || src.s.str == nullptr) {
        at_err_clear();
        return "";
    }
    std::string path = src.c();
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int get_int(at_tls_handle_t *tls, const char *name, int *v)
{
    int rc = atssl_get_keyval(tls, AT_SCACHE_SECTION, name, 1, v);
    if (rc != 0)
        at_err_clear();
    return rc;
}

// ---- hook for connections ----

int mode_of(void *self)
{
    Acquired a(static_cast<at_tls_handle_t *>(self));
    return a.c != nullptr ? a.c->mode : 0;
}

int offer(at_tls_handle_t *h, sslconn_t *conn, const char *peer_name)
{
    if (conn == nullptr || !conn->is_client || peer_name == nullptr || (conn->flags & 0x2))
        return 0;
    Acquired a(h);
    if (a.c == nullptr || a.c->mode <= 0)
        return 0;
    AtStr own;
    X509 *cert = SSL_get_certificate(conn->tls);
    if (cert != nullptr && utils_make_file_filter(X509_get_subject_name(cert), &own.s) != 0)
        return ERR(QLNSAT_ERR_NOMEM, "subject hash");
    int rc = sslsess_load_peer_session(a.c, conn, cert != nullptr ? own.c() : nullptr, peer_name);
    at_err_clear(); // an offer that fails only means a full handshake
    return rc;
}

int record_session(SSL *tls, SSL_SESSION *s)
{
    sslconn_t *conn = sslconn_get_ex_data(tls);
    if (conn == nullptr || !conn->is_client || conn->csinfo == nullptr ||
        conn->csinfo->peer_key == nullptr)
        return 0;
    Acquired a(conn->handle);
    if (a.c != nullptr && (a.c->mode & 1)) {
        if (conn->csinfo->session == nullptr)
            kqrlog_msg(4, "got a new session %x from server", s);
        else if (conn->csinfo->session != s)
            kqrlog_msg(4, "couldn't resume session %x, got %x", conn->csinfo->session, s);
        sslsess_cache_insert(a.c, conn, s);
        at_err_clear();
    }
    return 0; // the cache took references of its own
}

// The key store's directory, "" when the handle has none.
std::string keystore_dir_of(atssl_scache_t *c)
{
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(c->handle);
    qlnsat_keystore_t *ks = cm != nullptr ? cm->method->get_keystore(cm) : nullptr;
    if (ks == nullptr || ks->details == nullptr || ks->details->utf8_dir_name == nullptr)
        return "";
    return std::string(ks->details->utf8_dir_name) + "/" KEYSTORE_DIR_NAME;
}

// What the ticket material is read from: the handle's configuration file (each change of it
// rewrites the file), the key store's directory (an entry added, removed or renamed changes
// it) and each of the entries it held when the material was last read. Empty when the
// configuration file or the key store is unknown: the material is then read every time.
std::string ticket_sources(atssl_scache_t *c, const std::vector<std::string> &entries)
{
    std::string st;
    AtStr src;
    if (c->tls == nullptr || c->tls->config == nullptr ||
        atconfig_get_source_name(c->tls->config, &src.s) != 0 || src.s.str == nullptr) {
        at_err_clear();
        return "";
    }
    std::string dir = keystore_dir_of(c);
    if (dir.empty())
        return "";
    sslstamp::file(&st, src.c());
    sslstamp::dir(&st, dir, false);
    for (const std::string &e : entries)
        sslstamp::file(&st, dir + "/" + e);
    sslstamp::add(&st, "fips", std::to_string(EVP_default_properties_is_fips_enabled(nullptr)));
    return st;
}

// The names ticket_sources looks at, read without touching the files; empty when it would be.
std::string ticket_names(atssl_scache_t *c)
{
    AtStr src;
    if (c->tls == nullptr || c->tls->config == nullptr ||
        atconfig_get_source_name(c->tls->config, &src.s) != 0 || src.s.str == nullptr) {
        at_err_clear();
        return "";
    }
    std::string dir = keystore_dir_of(c);
    if (dir.empty())
        return "";
    std::string names;
    sslstamp::add(&names, "file", src.c());
    sslstamp::add(&names, "dir", dir);
    sslstamp::add(&names, "fips", std::to_string(EVP_default_properties_is_fips_enabled(nullptr)));
    return names;
}

// Watches the sources the ticket material was read from as stamp says; the stamp is taken
// again once the watch is in place (a change before that shows there) and the watch kept only
// when it matches and the material is still the one stamped so.
// Watched once the stamp was found unchanged this often (as the TLS contexts are, sslctxmgr.cpp).
constexpr unsigned long kWatchTicketsAfter = 2;

void watch_ticket_sources(atssl_scache_t *c, const std::string &stamp,
                          const std::vector<std::string> &entries)
{
    const std::string names = ticket_names(c);
    if (names.empty() || stamp.empty())
        return;
    AtStr src;
    if (atconfig_get_source_name(c->tls->config, &src.s) != 0 || src.s.str == nullptr) {
        at_err_clear();
        return;
    }
    const unsigned long long epoch = sslwatch::epoch();
    if (!sslwatch::watch(src.c(), false) || !sslwatch::watch(keystore_dir_of(c), true) ||
        ticket_sources(c, entries) != stamp)
        return;
    std::lock_guard<std::mutex> g(c->ticket_mu);
    if (!c->ticket_valid || c->ticket_stamp != stamp)
        return;
    c->ticket_watched = true;
    c->ticket_watch_epoch = epoch;
    c->ticket_watch_names = names;
}

// sslsess_get_ticket_params for the handshakes of c's handle, read once per version of its
// sources and renewal period rather than twice per handshake (to open a ticket and to seal the
// next one); the sources are looked at once per handshake (conn, may be null).
int cached_ticket_params(atssl_scache_t *c, sslconn_t *conn, unsigned char m[48])
{
    long now = long(time(nullptr));
    std::vector<std::string> entries;
    {
        std::lock_guard<std::mutex> g(c->ticket_mu);
        if (c->ticket_valid && now < c->ticket_renew_at && conn != nullptr &&
            conn->ticket_generation == c->ticket_generation) {
            memcpy(m, c->ticket_material, 48);  // this handshake has looked already
            return 0;
        }
        entries = c->ticket_entries;
    }
    {
        const std::string names = ticket_names(c);
        const unsigned long long epoch = sslwatch::epoch();
        std::lock_guard<std::mutex> g(c->ticket_mu);
        if (c->ticket_watched && c->ticket_valid && now < c->ticket_renew_at &&
            c->ticket_watch_epoch == epoch && c->ticket_watch_names == names) {
            memcpy(m, c->ticket_material, 48);
            if (conn != nullptr)
                conn->ticket_generation = c->ticket_generation;
            return 0;
        }
        c->ticket_watched = false;  // looked at in full, then watched again
    }
    std::string stamp = ticket_sources(c, entries);
    if (!stamp.empty()) {
        bool same = false, watch = false;
        {
            std::lock_guard<std::mutex> g(c->ticket_mu);
            if (c->ticket_valid && c->ticket_stamp == stamp && now < c->ticket_renew_at) {
                memcpy(m, c->ticket_material, 48);
                if (conn != nullptr)
                    conn->ticket_generation = c->ticket_generation;
                same = true;
                watch = ++c->ticket_unchanged >= kWatchTicketsAfter;
            }
        }
        if (same) {
            if (watch)
                watch_ticket_sources(c, stamp, entries);
            return 0;
        }
    }
    // Read again: the entries first, then what they are, then the material, so that sources
    // that change in between are read again the next time.
    entries = list_dir(keystore_dir_of(c));
    stamp = ticket_sources(c, entries);
    int rc = sslsess_get_ticket_params(c->handle, nullptr, m);
    if (rc != 0 || stamp.empty())
        return rc;
    int start = 0, life = 0;
    if (get_int(c->tls, "TicketKeyStartTime", &start) != 0 ||
        get_int(c->tls, "TicketKeyTimeout", &life) != 0)
        return 0;  // used, not kept
    {
        std::lock_guard<std::mutex> g(c->ticket_mu);
        memcpy(c->ticket_material, m, 48);
        c->ticket_stamp = stamp;
        c->ticket_entries = entries;
        c->ticket_renew_at = long(static_cast<unsigned int>(start)) + long(life);
        c->ticket_valid = true;
        c->ticket_watched = false;
        c->ticket_unchanged = 0;
        if (++c->ticket_generation == 0)
            ++c->ticket_generation;  // 0 is a new connection's
        if (conn != nullptr)
            conn->ticket_generation = c->ticket_generation;
    }
    return 0;
}

// AES-128-CBC as the providers of the current FIPS setting offer it, with a reference for the
// caller; null when none does.
EVP_CIPHER *ticket_cipher(atssl_scache_t *c)
{
    const int fips = EVP_default_properties_is_fips_enabled(nullptr);
    std::lock_guard<std::mutex> g(c->ticket_mu);
    if (c->ticket_cipher == nullptr || c->ticket_cipher_fips != fips) {
        EVP_CIPHER *f = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
        if (f == nullptr)
            return nullptr;
        EVP_CIPHER_free(c->ticket_cipher);
        c->ticket_cipher = f;
        c->ticket_cipher_fips = fips;
    }
    return EVP_CIPHER_up_ref(c->ticket_cipher) == 1 ? c->ticket_cipher : nullptr;
}

int ticket_keys(SSL *tls, unsigned char *key_name, unsigned char *iv, EVP_CIPHER_CTX *cctx,
                EVP_MAC_CTX *hctx, int enc)
{
    sslconn_t *conn = sslconn_get_ex_data(tls);
    if (conn == nullptr)
        return -1;
    if (enc && !peer_verified(conn)) {
        kqrlog_msg(3, "no ticket for a session whose peer was not verified");
        return 0; // the handshake goes on without a ticket
    }
    unsigned char m[48];
    int rc;
    EVP_CIPHER *cipher = nullptr;
    {
        Acquired a(conn->handle);
        if (a.c == nullptr || a.c->handle == nullptr)
            return -1;
        rc = cached_ticket_params(a.c, conn, m);
        if (rc == 0 && (cipher = ticket_cipher(a.c)) == nullptr)
            rc = -1;
    }
    if (rc != 0) {
        at_err_clear();
        OPENSSL_cleanse(m, sizeof m);
        return enc ? -1 : 0;
    }
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, m + 16, 16),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    int result = 1;
    if (enc) {
        if (RAND_bytes(iv, 16) != 1 ||
            EVP_EncryptInit_ex(cctx, cipher, nullptr, m + 32, iv) != 1 ||
            EVP_MAC_CTX_set_params(hctx, params) != 1)
            result = -1;
        else
            memcpy(key_name, m, 16);
    } else if (memcmp(key_name, m, 16) != 0) {
        kqrlog_msg(3, "ticket sealed with another key; ignored");
        result = 0;
    } else if (EVP_MAC_CTX_set_params(hctx, params) != 1 ||
               EVP_DecryptInit_ex(cctx, cipher, nullptr, m + 32, iv) != 1) {
        result = -1;
    } else {
        // Accepted, and under TLS 1.3 renewed: such a client does not offer a ticket it has
        // used again, so every resumption must hand it the next one. A TLS 1.2 client keeps
        // offering its ticket, and one that is handed a new ticket on resumption marks the
        // offered session as not resumable without recording the new one.
        result = SSL_version(tls) >= TLS1_3_VERSION ? 2 : 1;
    }
    OPENSSL_cleanse(m, sizeof m);
    EVP_CIPHER_free(cipher);
    return result;
}

// Seals the server's verdict on the peer into each ticket it hands out.
int seal_verdict(SSL *tls, void *arg)
{
    (void)arg;
    SSL_SESSION *s = SSL_get0_session(tls);
    if (s == nullptr)
        return 0;
    if (!peer_verified(sslconn_get_ex_data(tls)))
        return SSL_SESSION_set1_ticket_appdata(s, nullptr, 0) == 1 ? 1 : 0;
    unsigned char mark[kStampLen];
    server_mark(tls, mark);
    return SSL_SESSION_set1_ticket_appdata(s, mark, sizeof mark) == 1 ? 1 : 0;
}

// A ticket resumes only if the session it holds was sealed with a verified peer; any other
// (an older ticket, or one sealed without the verdict) gives a full handshake, and the peer is
// verified again.
SSL_TICKET_RETURN check_verdict(SSL *tls, SSL_SESSION *s, const unsigned char *name,
                                size_t name_len, SSL_TICKET_STATUS status, void *arg)
{
    (void)name;
    (void)name_len;
    (void)arg;
    switch (status) {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW:
        if (!server_marked_verified(tls, s)) {
            kqrlog_msg(3, "ticket of a session without a verified peer or under another trust; "
                          "ignored");
            return SSL_TICKET_RETURN_IGNORE_RENEW;
        }
        return status == SSL_TICKET_SUCCESS ? SSL_TICKET_RETURN_USE : SSL_TICKET_RETURN_USE_RENEW;
    case SSL_TICKET_EMPTY:
    case SSL_TICKET_NO_DECRYPT:
        return SSL_TICKET_RETURN_IGNORE_RENEW;
    default:
        return SSL_TICKET_RETURN_IGNORE;
    }
}

// The functions OpenSSL and the connection steps call: none of them throws (sslcallback.h).

int hook_mode(void *self)
{
    return sslcb_guard("session cache mode", 0, [&] { return mode_of(self); });
}

// An offer that cannot be made only means a full handshake.
int hook_offer(at_tls_handle_t *h, sslconn_t *conn, const char *peer_name)
{
    return sslcb_guard("session offer", 0, [&] { return offer(h, conn, peer_name); });
}

// A session that cannot be recorded is not kept.
int new_session_cb(SSL *tls, SSL_SESSION *s)
{
    return sslcb_guard("session recording", 0, [&] { return record_session(tls, s); });
}

// Without ticket keys: no ticket is made and none is opened (a full handshake).
int ticket_key_cb(SSL *tls, unsigned char *key_name, unsigned char *iv, EVP_CIPHER_CTX *cctx,
                  EVP_MAC_CTX *hctx, int enc)
{
    return sslcb_guard("ticket keys", 0,
                       [&] { return ticket_keys(tls, key_name, iv, cctx, hctx, enc); });
}

int ticket_gen_cb(SSL *tls, void *arg)
{
    return sslcb_guard("ticket verdict", 0, [&] { return seal_verdict(tls, arg); });
}

SSL_TICKET_RETURN ticket_dec_cb(SSL *tls, SSL_SESSION *s, const unsigned char *name,
                                size_t name_len, SSL_TICKET_STATUS status, void *arg)
{
    return sslcb_guard("ticket check", SSL_TICKET_RETURN(SSL_TICKET_RETURN_IGNORE_RENEW), [&] {
        return check_verdict(tls, s, name, name_len, status, arg);
    });
}

// Puts the context back as it is without a cache.
void detach_context(SSL_CTX *ctx)
{
    SSL_CTX_sess_set_new_cb(ctx, nullptr);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, nullptr);
    SSL_CTX_set_session_ticket_cb(ctx, nullptr, nullptr, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
}

// What the cache sets on a context its handle's connections use.
void attach(atssl_scache_t *c, SSL_CTX *ctx)
{
    int idx = sslutl_get_at_data_index(2);
    if (idx >= 0)
        SSL_CTX_set_ex_data(ctx, idx, c->handle);
    SSL_CTX_set_timeout(ctx, c->timeout);
    SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char *>("default"), 7);
    // Our own cache replaces OpenSSL's: the client-side callback alone, nothing stored inside.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ctx, new_session_cb);
    if (c->mode & 2)
        SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_key_cb);
    SSL_CTX_set_session_ticket_cb(ctx, ticket_gen_cb, ticket_dec_cb, nullptr);
    // One ticket per handshake: every ticket a client gets is a session it records.
    SSL_CTX_set_num_tickets(ctx, 1);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
}

std::atomic<unsigned long> g_generation{0};

} // namespace

extern "C" {

int sslsess_attach_context(at_tls_handle_t *h, SSL_CTX *ctx)
{
    if (h == nullptr || ctx == nullptr)
        return 0;
    Acquired a(h);
    if (a.c == nullptr || a.c->mode <= 0)
        return 0;
    attach(a.c, ctx);
    return 1;
}

unsigned long sslsess_cache_generation(void) { return g_generation.load(); }

int atssl_scache_mode(const atssl_scache_t *c) { return c != nullptr ? c->mode : 0; }
int atssl_scache_storage(const atssl_scache_t *c) { return c != nullptr ? c->storage : 0; }
int atssl_scache_mem_size(const atssl_scache_t *c) { return c != nullptr ? c->mem_size : 0; }
int atssl_scache_has_table(const atssl_scache_t *c) { return c != nullptr && c->table != nullptr; }

int atssl_scache_mem_count(atssl_scache_t *c)
{
    if (c == nullptr || c->table == nullptr)
        return 0;
    pthread_mutex_lock(&c->mu);
    int n = int(c->table->size());
    pthread_mutex_unlock(&c->mu);
    return n;
}

int atssl_scache_mem_has(atssl_scache_t *c, const char *peer_key)
{
    if (c == nullptr || c->table == nullptr || peer_key == nullptr)
        return 0;
    pthread_mutex_lock(&c->mu);
    int has = c->table->count(peer_key) != 0;
    pthread_mutex_unlock(&c->mu);
    return has;
}

const char *atssl_scache_session_dir(const atssl_scache_t *c)
{
    return c != nullptr && !c->session_dir.empty() ? c->session_dir.c_str() : nullptr;
}

void atssl_scache_counters(atssl_scache_t *c, int *disk_reads, int *misses, int *expired,
                           int *evictions)
{
    *disk_reads = c->disk_reads;
    *misses = c->misses;
    *expired = c->expired;
    *evictions = c->evictions;
}

int sslsess_print_sid(const unsigned char *bytes, unsigned int len, char *text)
{
    if (bytes == nullptr || len == 0 || text == nullptr)
        return -1;
    std::string h = hex(bytes, len > 20 ? 20 : len);
    memcpy(text, h.c_str(), h.size() + 1);
    return 0;
}

int sslsess_file_get_pid_hash(const char *key, int key_len, unsigned char *buf, int *len)
{
    if (key == nullptr || buf == nullptr || len == nullptr || *len < 64)
        return QLNSAT_ERR_INVALIDARG;
    SHA1(reinterpret_cast<const unsigned char *>(key), size_t(key_len), buf);
    *len = SHA_DIGEST_LENGTH;
    return 0;
}

int sslsess_get_fqfn(struct at_client_handle_s *handle, const char *dir, const char *prefix,
                     const char *name, at_string_t *path)
{
    if (path == nullptr || (dir == nullptr && handle == nullptr))
        return QLNSAT_ERR_INVALIDARG;
    std::string p;
    if (dir != nullptr) {
        p = dir;
    } else {
        std::string cd = config_dir(at_client_get_config(handle));
        if (cd.empty())
            return ERR(QLNSAT_ERR_INVALIDARG, "no configuration directory");
        p = cd + "/sessions";
    }
    if (name != nullptr) {
        p += "/";
        if (prefix != nullptr)
            p += std::string(prefix) + "-";
        p += name;
    }
    return at_strassign(path, p.c_str()) == 0 ? 0 : ERR(QLNSAT_ERR_NOMEM, "path");
}

int sslutl_get_session(const char *text, int len, SSL_SESSION **out)
{
    if (text == nullptr || out == nullptr)
        return QLNSAT_ERR_INVALIDARG;
    *out = nullptr;
    BIO *b = BIO_new_mem_buf(text, len);
    if (b == nullptr)
        return ERR(QLNSAT_ERR_NOMEM, "Bio");
    *out = PEM_read_bio_SSL_SESSION(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    if (*out == nullptr) {
        ERR_clear_error();
        return ERR(QLNSAT_ERR_SESSIONREAD, "session does not parse");
    }
    return 0;
}

int atssl_lock_scache(struct at_client_handle_s *handle, int write, qlnsat_lock_t **lock)
{
    if (lock == nullptr)
        return QLNSAT_ERR_INVALIDARG;
    *lock = nullptr;
    std::string cd = config_dir(at_client_get_config(handle));
    if (cd.empty())
        return ERR(QLNSAT_ERR_SESSIONLOCK, "no configuration directory");
    std::string path = cd + "/SessionStore.lock";
    at_string_t name{const_cast<char *>("SessionStore.lock"), 17};
    at_string_t p{const_cast<char *>(path.c_str()), int(path.size())};
    qlnsat_lock_t *l = flock_new(&name, &p);
    if (l == nullptr)
        return ERR(QLNSAT_ERR_SESSIONLOCK, "session store lock");
    int rc = write ? QLNSAT_WLOCK(l) : QLNSAT_RLOCK(l);
    if (rc != 0) {
        QLNSAT_LOCK_FINI(l);
        at_free(l);
        return rc;
    }
    *lock = l;
    return 0;
}

void atssl_unlock_scache(qlnsat_lock_t **lock)
{
    if (lock == nullptr || *lock == nullptr)
        return;
    QLNSAT_RELEASE(*lock);
    QLNSAT_LOCK_FINI(*lock);
    at_free(*lock);
    *lock = nullptr;
}

int sslsess_get_ticket_params(struct at_client_handle_s *handle, qlnsat_lock_t *held,
                              unsigned char material[48])
{
    at_tls_handle_t *tls = at_client_tls_handle(handle);
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(handle);
    qlnsat_keystore_t *ks = cm != nullptr ? cm->method->get_keystore(cm) : nullptr;
    if (ks == nullptr || tls == nullptr)
        return ERR(QLNSAT_ERR_INVALIDARG, "no key store");
    qlnsat_lock_t *taken = nullptr;
    int rc = 0;
    for (int pass = 0; pass < 2; pass++) {
        bool locked = held != nullptr || taken != nullptr;
        bool need = false;
        auto new_name = [&]() -> int {
            if (RAND_bytes(material, 16) != 1)
                return ERR(AT_SCACHE_ERR_NORANDOM, "no random bytes for the ticket key name");
            std::string h = hex(material, 16);
            return atssl_set_keyval(tls, AT_SCACHE_SECTION, "TicketKeyId", 0, h.c_str());
        };
        rc = ks->method->get_session_keys(ks, material + 16, 16, material + 32, 16);
        if (rc != 0) {
            at_err_clear();
            if (!locked)
                need = true;
            else if ((rc = ks->method->set_session_keys(ks, material + 16, 16, material + 32,
                                                        16)) != 0)
                break;
        }
        AtStr id;
        rc = need ? 0 : atssl_get_keyval(tls, AT_SCACHE_SECTION, "TicketKeyId", 0, &id.s);
        if (!need && rc == 0) {
            memset(material, 0, 16);
            const char *t = id.c();
            for (int i = 0; i < 16 && t[2 * i] != '\0' && t[2 * i + 1] != '\0'; i++) {
                unsigned int v = 0;
                if (sscanf(t + 2 * i, "%2x", &v) != 1)
                    break;
                material[i] = static_cast<unsigned char>(v);
            }
        } else if (!need && rc == QLNSAT_ERR_NOTFOUND) {
            at_err_clear();
            if (!locked)
                need = true;
            else if ((rc = new_name()) != 0)
                break;
        } else if (!need) {
            break;
        }
        int start = 0, life = 0;
        long now = long(time(nullptr));
        if (!need && get_int(tls, "TicketKeyStartTime", &start) != 0) {
            if (!locked)
                need = true;
            else if ((rc = atssl_set_keyval(tls, AT_SCACHE_SECTION, "TicketKeyStartTime", 1,
                                            reinterpret_cast<const void *>(intptr_t(now)))) != 0)
                break;
            start = int(now);
        }
        if (!need && get_int(tls, "TicketKeyTimeout", &life) != 0) {
            if (!locked)
                need = true;
            else if ((rc = atssl_set_keyval(
                          tls, AT_SCACHE_SECTION, "TicketKeyTimeout", 1,
                          reinterpret_cast<const void *>(intptr_t(AT_SCACHE_DEFAULT_TICKET_TIMEOUT)))) != 0)
                break;
            life = AT_SCACHE_DEFAULT_TICKET_TIMEOUT;
        }
        if (!need && now >= long(static_cast<unsigned int>(start)) + long(life)) {
            if (!locked) {
                need = true;
            } else {
                kqrlog_msg(3, "renewing the session ticket keys");
                if ((rc = new_name()) != 0 ||
                    (rc = ks->method->set_session_keys(ks, material + 16, 16, material + 32,
                                                       16)) != 0 ||
                    (rc = atssl_set_keyval(tls, AT_SCACHE_SECTION, "TicketKeyStartTime", 1,
                                           reinterpret_cast<const void *>(intptr_t(now)))) != 0)
                    break;
            }
        }
        rc = 0;
        if (!need)
            break;
        if ((rc = atssl_lock_scache(handle, 1, &taken)) != 0)
            break;
    }
    atssl_unlock_scache(&taken);
    if (rc != 0)
        OPENSSL_cleanse(material, 48);
    return rc;
}

int sslsess_cache_start(struct at_client_handle_s *handle, SSL_CTX *ctx,
                        struct qlnsat_scache_params_s *params, struct atssl_scache_s **cache)
{
    if (handle == nullptr || ctx == nullptr || cache == nullptr)
        return ERR(QLNSAT_ERR_INVALIDARG, "NULL at handle or ctx");
    *cache = nullptr;
    at_tls_handle_t *tls = at_client_tls_handle(handle);
    if (tls == nullptr)
        return ERR(QLNSAT_ERR_INVALIDARG, "no TLS record for the handle");
    int mode = 0;
    if (params != nullptr) {
        if (params->in_use == 0 || params->in_use == -1)
            return AT_SCACHE_ERR_NOTINUSE;
        mode = 3;
    } else {
        int rc = get_int(tls, "CacheMode", &mode);
        if (rc != 0)
            return rc;
        if (mode <= 0)
            return AT_SCACHE_ERR_NOTINUSE;
    }
    int idx = sslutl_get_at_data_index(2);
    if (idx < 0 && sslutl_get_at_data_index(0) == 0)
        idx = sslutl_get_at_data_index(2);
    if (idx < 0)
        return ERR(QLNSAT_ERR_INVALIDARG, "SSL_CTX ex_data");
    SSL_CTX_set_ex_data(ctx, idx, handle);

    auto *c = new (std::nothrow) atssl_scache_t;
    if (c == nullptr)
        return ERR(QLNSAT_ERR_NOMEM, "session cache");
    c->mode = mode > 3 ? 3 : mode;
    c->handle = handle;
    c->tls = tls;
    int storage = AT_SCACHE_MEMORY;
    if (params != nullptr && params->storage != -1)
        storage = params->storage;
    else if (get_int(tls, "CacheStorage", &storage) != 0)
        storage = AT_SCACHE_MEMORY;
    if (storage < 1 || storage > 240)
        storage = AT_SCACHE_MEMORY;
    c->storage = storage;
    int rc = 0;
    if (storage & AT_SCACHE_DISK) {
        std::string cd = config_dir(tls->config);
        qlnsat_lock_t *lock = nullptr;
        if (cd.empty()) {
            rc = ERR(QLNSAT_ERR_INVALIDARG, "no configuration directory");
        } else if ((rc = atssl_lock_scache(handle, 1, &lock)) == 0) {
            c->session_dir = cd + "/sessions";
            struct stat st;
            if (stat(c->session_dir.c_str(), &st) != 0 &&
                (rc = at_os_mkdir_i(c->session_dir.c_str())) != 0)
                ERR(rc, "session directory");
            if (!(storage & AT_SCACHE_FILES))
                sslsess_db_init(); // never supported: its answer is ignored
            atssl_unlock_scache(&lock);
        }
        if (rc != 0) {
            delete c;
            detach_context(ctx);
            return rc;
        }
    }
    int v = 0;
    if (get_int(tls, "Timeout", &v) == 0)
        c->timeout = v;
    else
        kqrlog_msg(2, "atssl_get_keyval failed to get timeout from config. Using default "
                      "timeout value of %d", AT_SCACHE_DEFAULT_TIMEOUT);
    if (get_int(tls, "InMemoryCacheSize", &v) == 0)
        c->mem_size = v;
    if (params != nullptr && params->max_size != -1)
        c->disk_size = params->max_size;
    else if (get_int(tls, "OnDiskCacheSize", &v) == 0)
        c->disk_size = v;
    if ((c->mode & 1) && (storage & AT_SCACHE_MEMORY)) {
        c->table = new (std::nothrow) std::unordered_map<std::string, Node *>;
        if (c->table == nullptr) {
            delete c;
            detach_context(ctx);
            return ERR(QLNSAT_ERR_NOMEM, "session table");
        }
    }
    kqrlog_msg(3, "session cache params:");
    kqrlog_msg(3, "mode : %d", c->mode);
    kqrlog_msg(3, "in memory size : %d", c->mem_size);
    kqrlog_msg(3, "on disk size : %d", c->disk_size);
    kqrlog_msg(3, "cache storage : %d", c->storage);
    kqrlog_msg(3, "timeout : %d", c->timeout);

    SSL_CTX_up_ref(ctx);
    c->ctx = ctx;
    attach(c, ctx);

    pthread_mutex_lock(&g_caches_mu);
    if (g_caches == nullptr)
        g_caches = new (std::nothrow) std::map<at_tls_handle_t *, atssl_scache_t *>;
    bool ok = g_caches != nullptr;
    if (ok) {
        auto it = g_caches->find(tls);
        if (it != g_caches->end())
            release(it->second); // cannot be: the handle frees its cache before a new one
        (*g_caches)[tls] = c;
        c->refs++;
    }
    pthread_mutex_unlock(&g_caches_mu);
    if (!ok) {
        detach_context(ctx);
        release(c);
        return ERR(QLNSAT_ERR_NOMEM, "session cache registry");
    }
    g_generation++;
    // Installed once and kept: the functions find the handle's current cache (or none).
    tls->scache.cache = tls;
    tls->scache.mode = hook_mode;
    tls->scache.offer = hook_offer;
    *cache = c;
    return 0;
}

int sslsess_cache_stop(struct at_client_handle_s *handle, struct atssl_scache_s **cache)
{
    (void)handle;
    if (cache == nullptr || *cache == nullptr)
        return 0;
    atssl_scache_t *c = *cache;
    *cache = nullptr;
    bool registered = false;
    pthread_mutex_lock(&g_caches_mu);
    if (g_caches != nullptr) {
        auto it = g_caches->find(c->tls);
        if (it != g_caches->end() && it->second == c) {
            g_caches->erase(it);
            registered = true;
        }
    }
    pthread_mutex_unlock(&g_caches_mu);
    if (c->ctx != nullptr)
        detach_context(c->ctx);
    g_generation++;
    if (registered)
        release(c); // the registry's reference
    release(c);     // the handle's
    return 0;
}

int sslsess_delete_cert_sessions(void *cache, X509 *cert, int flags)
{
    (void)flags;
    auto *c = static_cast<atssl_scache_t *>(cache);
    if (c == nullptr || cert == nullptr)
        return ERR(QLNSAT_ERR_INVALIDARG, "scache or cert NULL");
    AtStr hash;
    if (utils_make_file_filter(X509_get_subject_name(cert), &hash.s) != 0)
        return ERR(QLNSAT_ERR_NOMEM, "subject hash");
    std::string prefix = std::string(hash.c()) + "-";
    // Memory entries go too: a credential stored again under the same subject must not resume
    // a session made with the one it replaces.
    mem_remove_prefix(c, prefix);
    if (c->mode <= 0 || !files_on(c))
        return 0;
    for (const std::string &name : list_dir(c->session_dir)) {
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string primary = name.substr(prefix.size());
        remove_path(c->session_dir + "/" + name);
        if (!primary.empty() && is_hex(primary.data(), primary.size()))
            remove_path(c->session_dir + "/" + primary);
    }
    return 0;
}

int sslsess_load_peer_session(atssl_scache_t *c, sslconn_t *conn, const char *own_hash,
                              const char *peer_name)
{
    if (c == nullptr || conn == nullptr || peer_name == nullptr)
        return QLNSAT_ERR_INVALIDARG;
    if (conn->csinfo == nullptr) {
        conn->csinfo = static_cast<sslconn_csinfo_t *>(at_calloc(sizeof(sslconn_csinfo_t), conn));
        if (conn->csinfo == nullptr)
            return ERR(QLNSAT_ERR_NOMEM, "Unable to chain alloc char array");
    }
    std::string key;
    if (own_hash != nullptr)
        key = std::string(own_hash) + "-";
    key += std::to_string(conn->service_mask) + "." + peer_name;
    char *copy = static_cast<char *>(at_chain_alloc(conn, int(key.size()) + 1));
    if (copy == nullptr)
        return ERR(QLNSAT_ERR_NOMEM, "Unable to chain alloc char array");
    memcpy(copy, key.c_str(), key.size() + 1);
    if (conn->csinfo->peer_key != nullptr)
        at_free(conn->csinfo->peer_key);
    conn->csinfo->peer_key = copy;
    conn->csinfo->peer_key_len = int(key.size());

    SSL_SESSION *s = mem_lookup(c, key);
    if (s != nullptr) {
        if (expired(c, s) || !SSL_SESSION_is_resumable(s) ||
            !client_stamp_current(conn->tls, s) || SSL_set_session(conn->tls, s) != 1) {
            kqrlog_msg(3, "freeing bad session %x", s);
            sslsess_cache_remove(c, key.c_str(), s);
            SSL_SESSION_free(s);
            return 0;
        }
        sslconn_set_csinfo(conn, s, nullptr); // takes over the look-up's reference
        kqrlog_msg(3, "set session %x to resume", s);
        return 0;
    }
    if (!files_on(c))
        return 0;
    bool read = false;
    int rc = file_read(c, key, &s, &read);
    if (rc != 0 || s == nullptr)
        return 0;
    if (read)
        c->disk_reads++;
    if (expired(c, s) || !SSL_SESSION_has_ticket(s) || !client_stamp_current(conn->tls, s)) {
        kqrlog_msg(3, "Removing the expired session");
        file_remove(c, file_key(key), own_hash_of(key));
        SSL_SESSION_free(s);
        return 0;
    }
    if (SSL_set_session(conn->tls, s) != 1) {
        kqrlog_msg(2, "failed to set session %x to resume", s);
        file_remove(c, file_key(key), own_hash_of(key));
        SSL_SESSION_free(s);
        return 0;
    }
    if (c->storage & AT_SCACHE_MEMORY)
        mem_insert(c, key, s);
    sslconn_set_csinfo(conn, s, nullptr); // takes over the read's reference
    kqrlog_msg(3, "set session %x to resume", s);
    return 0;
}

namespace {

// A resumed connection's renewed ticket while the key's file still holds, in the version this
// cache wrote or read, a session in the first half of its lifetime: the new session takes the
// file's place for this process's next handshakes, and the file (whose ticket still opens) is
// not written again. A file older than that, or changed by another process, is written anew.
bool renewal_of_current_file(atssl_scache_t *c, sslconn_t *conn, const std::string &key,
                             SSL_SESSION *session)
{
    if (conn->tls == nullptr || !SSL_session_reused(conn->tls))
        return false;
    std::string path = c->session_dir + "/" + file_key(key);
    FileStamp stamp;
    if (!stamp_of(path, &stamp))
        return false;
    long now = long(time(nullptr));
    bool renewal = false;
    pthread_mutex_lock(&c->mu);
    auto it = c->file_copies.find(path);
    if (it != c->file_copies.end() && it->second.stamp == stamp &&
        now < it->second.written_at + it->second.lifetime / 2) {
        SSL_SESSION_up_ref(session);
        SSL_SESSION_free(it->second.sess);
        it->second.sess = session;
        renewal = true;
    }
    pthread_mutex_unlock(&c->mu);
    if (renewal)
        kqrlog_msg(4, "renewed session %x kept for <%s>", session, path.c_str());
    return renewal;
}

} // namespace

int sslsess_cache_insert(atssl_scache_t *c, sslconn_t *conn, SSL_SESSION *session)
{
    if (c == nullptr || conn == nullptr || conn->csinfo == nullptr ||
        conn->csinfo->peer_key == nullptr || session == nullptr ||
        !SSL_SESSION_has_ticket(session))
        return QLNSAT_ERR_INVALIDARG;
    // A connection record without its TLS object (a session recorded again) passes on the
    // stamped verdict the session already carries; any other stamps its own, under the trust
    // of the connection's context.
    if (conn->tls == nullptr ? !carries_client_stamp(session) : !peer_verified(conn)) {
        kqrlog_msg(3, "session %x of a peer that was not verified is not kept", session);
        return QLNSAT_ERR_SSL_PEER_NOT_VERIFIED;
    }
    if (conn->tls != nullptr) {
        unsigned char stamp[kStampLen];
        if (!trust_stamp(conn->tls, stamp)) {
            kqrlog_msg(3, "session %x verified under trust that is not kept; not kept", session);
            return QLNSAT_ERR_SSL_PEER_NOT_VERIFIED;
        }
        if (SSL_SESSION_set1_ticket_appdata(session, stamp, sizeof stamp) != 1)
            return ERR(QLNSAT_ERR_NOMEM, "session verdict");
    }
    std::string key(conn->csinfo->peer_key, size_t(conn->csinfo->peer_key_len));
    int rc = 0;
    if (c->storage & AT_SCACHE_MEMORY) {
        // The offered session, if another, is replaced under the same key by mem_insert.
        rc = mem_insert(c, key, session);
        if (rc == 0)
            kqrlog_msg(4, "inserted new session %x into the cache", session);
    }
    if (files_on(c) && !renewal_of_current_file(c, conn, key, session))
        rc = file_write(c, key, session);
    SSL_SESSION_up_ref(session);
    sslconn_set_csinfo(conn, session, nullptr);
    return rc;
}

int sslsess_cache_remove(atssl_scache_t *c, const char *peer_key, SSL_SESSION *session)
{
    if (c == nullptr || session == nullptr)
        return QLNSAT_ERR_INVALIDARG;
    int drc = 0;
    if (files_on(c)) {
        if (peer_key != nullptr)
            file_remove(c, file_key(peer_key), own_hash_of(peer_key));
        else
            file_remove(c, sid_hex(session), "");
    }
    if (c->storage & AT_SCACHE_MEMORY)
        return mem_remove(c, session);
    return drc;
}

int sslsess_file_dump(atssl_scache_t *c, void **texts, qlnsat_session_dump_t **dump)
{
    *texts = nullptr;
    *dump = nullptr;
    if (c == nullptr || !(c->storage & AT_SCACHE_DISK)) {
        kqrlog_msg(1, "on-disk session cache is off");
        return QLNSAT_ERR_NOTFOUND;
    }
    if (!(c->storage & AT_SCACHE_FILES)) {
        kqrlog_msg(1, "no db cache");
        return QLNSAT_ERR_NOTFOUND;
    }
    void *root = at_calloc(16, nullptr);
    if (root == nullptr)
        return ERR(QLNSAT_ERR_NOMEM, "cache handle");
    qlnsat_session_dump_t *first = nullptr, *last = nullptr;
    long now = long(time(nullptr));
    for (const std::string &name : list_dir(c->session_dir)) {
        if (name.find('-') != std::string::npos)
            continue; // companion files
        std::string path = c->session_dir + "/" + name;
        std::string text;
        if (read_text(path, &text) != 0) {
            kqrlog_msg(2, "Warning: cannot read the file %s", path.c_str());
            continue;
        }
        SSL_SESSION *s = nullptr;
        if (sslutl_get_session(text.data(), int(text.size()), &s) != 0) {
            at_err_clear();
            continue;
        }
        if (long(SSL_SESSION_get_time(s)) + long(SSL_SESSION_get_timeout(s)) < now) {
            kqrlog_msg(3, "session has expired, so deleting the file %s", path.c_str());
            file_remove(c, name, "");
            SSL_SESSION_free(s);
            continue;
        }
        auto *rec = static_cast<qlnsat_session_dump_t *>(
            at_calloc(sizeof(qlnsat_session_dump_t), first));
        char *t = static_cast<char *>(at_chain_alloc(root, int(text.size()) + 1));
        unsigned int sid_len = 0;
        const unsigned char *sid = SSL_SESSION_get_id(s, &sid_len);
        unsigned char *sid_copy =
            rec != nullptr ? static_cast<unsigned char *>(at_chain_alloc(rec, int(sid_len) + 1))
                           : nullptr;
        if (rec == nullptr || t == nullptr || sid_copy == nullptr) {
            SSL_SESSION_free(s);
            if (first == nullptr)
                at_free(rec);
            at_free(first);
            at_free(root);
            kqrlog_msg(1, "session file dump failed; err %d", QLNSAT_ERR_NOMEM);
            return ERR(QLNSAT_ERR_NOMEM, "dump record");
        }
        memcpy(t, text.c_str(), text.size() + 1);
        memcpy(sid_copy, sid, sid_len);
        rec->text = t;
        rec->sid = sid_copy;
        rec->sid_len = int(sid_len);
        rec->created = long(SSL_SESSION_get_time(s));
        rec->timeout = long(SSL_SESSION_get_timeout(s));
        X509 *peer = SSL_SESSION_get0_peer(s);
        if (peer != nullptr) {
            BIO *b = BIO_new(BIO_s_mem());
            char *data = nullptr;
            long n = 0;
            if (b != nullptr && PEM_write_bio_X509(b, peer) == 1 &&
                (n = BIO_get_mem_data(b, &data)) > 0) {
                rec->peer_cred = static_cast<char *>(at_chain_alloc(rec, int(n) + 1));
                if (rec->peer_cred != nullptr) {
                    memcpy(rec->peer_cred, data, size_t(n));
                    rec->peer_cred[n] = '\0';
                }
            }
            BIO_free(b);
        }
        SSL_SESSION_free(s);
        if (first == nullptr)
            first = rec;
        else
            last->next = rec;
        last = rec;
    }
    *texts = root;
    *dump = first;
    return 0;
}

void sslsess_free_texts(void *texts) { at_free(texts); }

int sslsess_empty_dir(struct at_client_handle_s *handle)
{
    AtStr dir;
    int rc = sslsess_get_fqfn(handle, nullptr, nullptr, nullptr, &dir.s);
    if (rc != 0)
        return rc;
    struct stat st;
    if (lstat(dir.c(), &st) != 0)
        return 0; // nothing to empty
    if (!S_ISDIR(st.st_mode))
        return ERR(QLNSAT_ERR_INVALIDARG, "sessions is not a directory");
    rc = at_os_emptydir_i(dir.c());
    return rc == 0 ? 0 : ERR(rc == -1 ? QLNSAT_ERR_FILEOPEN : rc, "empty the session directory");
}

int sslsess_db_init(void) { return QLNSAT_ERR_NOTSUPPORTED; }
int sslsess_db_close(void) { return QLNSAT_ERR_NOTSUPPORTED; }
int sslsess_db_write(void) { return QLNSAT_ERR_NOTSUPPORTED; }
int sslsess_db_read(void) { return QLNSAT_ERR_NOTSUPPORTED; }
int sslsess_db_delete(void) { return QLNSAT_ERR_NOTSUPPORTED; }
int sslsess_db_dump(void) { return QLNSAT_ERR_NOTSUPPORTED; }
int sslsess_db_free_cache_handle(void) { return QLNSAT_ERR_NOTSUPPORTED; }
int sslsess_db_trunc(void) { return QLNSAT_ERR_NOTSUPPORTED; }
int sslsess_db_delete_sessions(void) { return QLNSAT_ERR_NOTSUPPORTED; }

} // extern "C"
