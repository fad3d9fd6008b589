// The handle's TLS context, its settings and the verification of peers.
#include "client/sslcomm/sslctxmgr.h"

#include <dirent.h>
#include <limits.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <algorithm>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include "client/atconfig/atconfig_bootstrap.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/credmgr/at_cert.h"
#include "client/sslcomm/sslcallback.h"
#include "client/sslcomm/sslconn.h"
#include "client/sslcomm/sslscache.h"
#include "client/sslcomm/sslstamp.h"
#include "client/sslcomm/sslsystrust.h"
#include "client/sslcomm/sslwatch.h"
#include "qlnsat_log.h"

#define ERR(code, text) AT_ERR_PUT(AT_LIB_SSL, 0, (code), (text))

namespace {

int g_ssl_index = -1;
int g_ctx_index = -1;
int g_sess_index = -1;

at_tls_handle_resolver_t g_resolver = nullptr;
at_tls_handle_t *g_default_handle = nullptr;

struct AtStr {
    at_string_t s{nullptr, 0};
    ~AtStr() { at_strfini(&s); }
    const char *c() const { return s.str ? s.str : ""; }
};

const at_tls_credsrc_t *own_credmgr(at_tls_handle_t *h)
{
    if (h == nullptr || h->credmgr.ops == nullptr)
        return nullptr;
    return &h->credmgr;
}

}  // namespace

extern "C" {

void at_tls_set_handle_resolver(at_tls_handle_resolver_t fn) { g_resolver = fn; }

at_tls_handle_t *at_tls_resolve_handle(void *api_handle)
{
    if (api_handle == nullptr)
        return nullptr;
    if (g_resolver != nullptr)
        return g_resolver(api_handle);
    return static_cast<at_tls_handle_t *>(api_handle);
}

void at_tls_set_default_handle(at_tls_handle_t *h) { g_default_handle = h; }
at_tls_handle_t *at_tls_default_handle(void) { return g_default_handle; }

int at_tls_handle_init(at_tls_handle_t *h)
{
    if (h == nullptr)
        return QLNSAT_ERR_INVALIDARG;
    if (pthread_mutex_init(&h->lock, nullptr) != 0)
        return QLNSAT_ERR_NOMEM;
    h->cred_cache = nullptr;
    h->initialized = 1;
    return 0;
}

void at_tls_handle_fini(at_tls_handle_t *h)
{
    if (h == nullptr || !h->initialized)
        return;
    sslctxhandler_forget_cached_ctx(h);
    sslconn_free_cred_cache(h);
    pthread_mutex_destroy(&h->lock);
    h->initialized = 0;
    if (g_default_handle == h)
        g_default_handle = nullptr;
}

int at_tls_get_context(at_tls_handle_t *h, int flags, SSL_CTX **out)
{
    (void)flags;  // the session cache's rebuild (flag 0x4) belongs to the cache
    if (h == nullptr || out == nullptr || !h->initialized)
        return QLNSAT_ERR_INVALIDARG;
    // The handle's kept context: the one its handle-less connections share too, built again
    // as soon as its trust, settings or session cache changed.
    SSL_CTX *ctx = sslctxhandler_get_cached_ctx(h);
    if (ctx == nullptr)
        return ERR(QLNSAT_ERR_SSL_CONTEXT, "ssl context creation failed");
    *out = ctx;
    return 0;
}

/* ---- settings ---- */

int atssl_get_keyval(at_tls_handle_t *h, const char *section, const char *name, int type,
                     void *result)
{
    if (name == nullptr || result == nullptr)
        return ERR(QLNSAT_ERR_INVALIDARG, "QLNSAT_ERR_INVALIDARG");
    if (h == nullptr || h->config == nullptr)
        return QLNSAT_ERR_NOTFOUND;
    std::string path = AT_CLIENT_SECTION;
    if (section != nullptr && *section != '\0')
        path += std::string("\\") + section;
    at_string_t p{const_cast<char *>(path.c_str()), static_cast<int>(path.size())};
    at_string_t n{const_cast<char *>(name), static_cast<int>(strlen(name))};
    if (type == 0)
        return atconfig_get_string_value_rec(h->config, nullptr, &p, &n,
                                             static_cast<at_string_t *>(result));
    int32_t v = 0;
    int rc = atconfig_get_integer_value_rec(h->config, nullptr, &p, &n, &v);
    if (rc == 0)
        *static_cast<int *>(result) = v;
    return rc;
}

int atssl_set_keyval(at_tls_handle_t *h, const char *section, const char *name, int type,
                     const void *value)
{
    if (name == nullptr)
        return ERR(QLNSAT_ERR_INVALIDARG, "QLNSAT_ERR_INVALIDARG");
    if (h == nullptr || h->config == nullptr)
        return ERR(QLNSAT_ERR_NOTFOUND, "no configuration");
    std::string path = AT_CLIENT_SECTION;
    if (section != nullptr && *section != '\0')
        path += std::string("\\") + section;
    at_string_t p{const_cast<char *>(path.c_str()), static_cast<int>(path.size())};
    at_string_t n{const_cast<char *>(name), static_cast<int>(strlen(name))};
    if (type == 0) {
        const char *text = static_cast<const char *>(value);
        if (text == nullptr)
            return ERR(QLNSAT_ERR_INVALIDARG, "QLNSAT_ERR_INVALIDARG");
        at_string_t v{const_cast<char *>(text), static_cast<int>(strlen(text))};
        return atconfig_set_string_value_rec(h->config, nullptr, &p, &n, &v);
    }
    return atconfig_set_integer_value_rec(h->config, nullptr, &p, &n,
                                          static_cast<int32_t>(reinterpret_cast<intptr_t>(value)));
}

int atssl_check_n_set_intval(at_tls_handle_t *h, const char *section, const char *name,
                             int defval)
{
    int v = 0;
    if (atssl_get_keyval(h, section, name, 1, &v) == 0)
        return 0;
    return atssl_set_keyval(h, section, name, 1, reinterpret_cast<const void *>(intptr_t(defval)));
}

/* ---- credential-manager shortcuts ---- */

int my_credmgr_get_trusted_store_directory(at_tls_handle_t *h, at_string_t *out)
{
    const at_tls_credsrc_t *cm = own_credmgr(h);
    if (cm == nullptr || cm->ops->get_trusted_store_directory == nullptr)
        return ERR(QLNSAT_ERR_NOTFOUND, "Unable to retrieve credmgr");
    return cm->ops->get_trusted_store_directory(cm->self, out);
}

int my_credmgr_get_use_system_default_trust_dir(at_tls_handle_t *h)
{
    const at_tls_credsrc_t *cm = own_credmgr(h);
    if (cm == nullptr || cm->ops->get_use_system_default_trust_dir == nullptr)
        return ERR(QLNSAT_ERR_NOTFOUND, "Unable to retrieve credmgr");
    return cm->ops->get_use_system_default_trust_dir(cm->self);
}

int my_certstore_get_sys_def_certstore_directory(at_tls_handle_t *h, at_string_t *out)
{
    const at_tls_credsrc_t *cm = own_credmgr(h);
    if (cm == nullptr)
        return ERR(QLNSAT_ERR_NOTFOUND, "Unable to retrieve credmgr");
    if (cm->ops->get_sys_store_directory == nullptr) {
        ERR(-1, "Unable to get cred store");
        return -1;
    }
    if (cm->ops->get_sys_store_directory(cm->self, out) != 0) {
        ERR(-1, "credmgr_get_sys_store_details failed ");
        return -1;
    }
    return 0;
}

int my_credmgr_get_clock_skew_tolerance(at_tls_handle_t *h)
{
    const at_tls_credsrc_t *cm = own_credmgr(h);
    if (cm == nullptr || cm->ops->get_clock_skew_tolerance == nullptr)
        return 0;
    return cm->ops->get_clock_skew_tolerance(cm->self);
}

/* ---- trust directories ---- */

int sslutl_load_cert_dir(X509_STORE *store, const char *dir)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        if (e->d_name[0] == '.')
            continue;
        // No allocation here: this runs inside verification callbacks.
        char path[PATH_MAX];
        int n = snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path)
            continue;
        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        FILE *f = fopen(path, "r");
        if (f == nullptr)
            continue;
        X509 *x;
        while ((x = PEM_read_X509(f, nullptr, nullptr, nullptr)) != nullptr) {
            X509_STORE_add_cert(store, x);  // a duplicate is refused harmlessly
            X509_free(x);
        }
        fclose(f);
    }
    closedir(d);
    ERR_clear_error();  // end of file and duplicates leave entries behind
    return 0;
}

/* ---- the context ---- */

SSL_CTX *sslctxhandler_getctxobject(at_tls_handle_t *h)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_method());
    if (ctx == nullptr) {
        kqrlog_msg(1, "OpenSSL ctx initialization failed! \n");
        ERR(QLNSAT_ERR_TLSINIT, "SSL_CTX_new");
        return nullptr;
    }
    // Sessions are kept by the library's own cache.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);

    int allow_v2 = 0;
    if (atssl_get_keyval(h, AT_SSL_SECTION, "AllowV2", 1, &allow_v2) == 0 && allow_v2 == 1)
        kqrlog_msg(1, "Allowing SSLv2");  // no longer exists in the TLS library: logged only
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, verify_callback);
    // Installed now, never later: the context is shared by connections already running.
    SSL_CTX_set_tlsext_servername_callback(ctx, qlnsat_comm_extn_sni_callback);

    AtStr suite;
    if (atssl_get_keyval(h, AT_SSL_SECTION, "SSLCipherSuite", 0, &suite.s) != 0) {
        at_strfini(&suite.s);
        if (at_strinit(&suite.s, AT_DEFAULT_CIPHER_SUITE) != 0) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        if (h != nullptr && h->config != nullptr) {
            int rc = atssl_set_keyval(h, AT_SSL_SECTION, "SSLCipherSuite", 0,
                                      AT_DEFAULT_CIPHER_SUITE);
            if (rc != 0) {
                ERR(rc, "SSLCipherSuite");
                SSL_CTX_free(ctx);
                return nullptr;
            }
        }
    }
    kqrlog_msg(3, "(%P|%t) SSLCipherSuite = %s\n ", suite.c());
    if (SSL_CTX_set_cipher_list(ctx, suite.c()) != 1) {
        kqrlog_msg(1, "SSL_CTX_set_cipher_list failed in sslctxmgr \n");
        ERR(QLNSAT_ERR_TLSINIT, "SSL_CTX_set_cipher_list");
        SSL_CTX_free(ctx);
        return nullptr;
    }

    if (h == nullptr)
        return ctx;  // no profile: no trust anchors; verified peers fail unless JIT finds one

    AtStr trusted;
    int rc = my_credmgr_get_trusted_store_directory(h, &trusted.s);
    if (rc != 0) {
        ERR(rc, "get_trusted_store_directory");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    if (sslutl_load_cert_dir(store, trusted.c()) != 0) {
        kqrlog_msg(1, "SSL_CTX_load_verify_locations failed in sslctxmgr \n");
        ERR(QLNSAT_ERR_TLSINIT, "SSL_CTX_load_verify_locations");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // A read failure of the flag is not taken as consent to trust the system directories.
    if (my_credmgr_get_use_system_default_trust_dir(h) == 1) {
        AtStr sys;
        if (my_certstore_get_sys_def_certstore_directory(h, &sys.s) == 0 &&
            sslutl_load_cert_dir(store, sys.c()) != 0)
            kqrlog_msg(1, "SSL_CTX_load_verify_locations failed in sslctxmgr\n");
        if (sslutl_add_system_trust(store) != 1)
            kqrlog_msg(1, "SSL_CTX_set_default_verify_paths failed in sslctxmgr \n");
        at_err_clear();
    }
    return ctx;
}

/* ---- the kept contexts of connections made without a handle ---- */

}  // extern "C"

namespace sslstamp {

void add(std::string *stamp, const char *label, const std::string &value)
{
    *stamp += label;
    *stamp += '=';
    *stamp += std::to_string(value.size());
    *stamp += ':';
    *stamp += value;
    *stamp += '\n';
}

// Not the device number: a file system mounted again (an overlay, a container's root, a
// private mount namespace) gets another one with the same files in it, and the digest of a
// stamp outlives the process in the sessions kept under it. The inode, size, nanosecond
// modification time and mode still tell a file replaced or rewritten.
static void identity(std::string *stamp, const struct stat *sb)
{
    char buf[160];
    int n = snprintf(buf, sizeof buf, "%llu.%lld.%lld.%ld.%o;",
                     static_cast<unsigned long long>(sb->st_ino),
                     static_cast<long long>(sb->st_size), static_cast<long long>(sb->st_mtim.tv_sec),
                     static_cast<long>(sb->st_mtim.tv_nsec), static_cast<unsigned>(sb->st_mode));
    if (n > 0)
        stamp->append(buf, static_cast<size_t>(n < int(sizeof buf) ? n : int(sizeof buf) - 1));
}

void file(std::string *stamp, const std::string &path)
{
    add(stamp, "file", path);
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0)
        *stamp += "missing;";
    else
        identity(stamp, &sb);
    *stamp += '\n';
}

void dir(std::string *stamp, const std::string &path, bool entries)
{
    add(stamp, "dir", path);
    DIR *d = entries ? opendir(path.c_str()) : nullptr;
    struct stat sb;
    if (d != nullptr ? fstat(dirfd(d), &sb) != 0 : (entries || stat(path.c_str(), &sb) != 0)) {
        *stamp += "missing;\n";
        if (d != nullptr)
            closedir(d);
        return;
    }
    identity(stamp, &sb);
    if (d == nullptr) {
        *stamp += '\n';
        return;
    }
    std::vector<std::string> lines;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::string line = e->d_name;
        line += '/';
        if (fstatat(dirfd(d), e->d_name, &sb, 0) == 0)
            identity(&line, &sb);
        else
            line += "missing;";
        lines.push_back(std::move(line));
    }
    closedir(d);
    std::sort(lines.begin(), lines.end());  // listing order is no part of the identity
    for (const std::string &line : lines)
        *stamp += line;
    *stamp += '\n';
}

}  // namespace sslstamp

namespace {

// What a kept context was built from, as it stood: the settings read for it, and the identity
// of every trust directory and of each file in them (sslstamp.h).
struct SourceStamp {
    unsigned long generation = 0;  // of the session caches: which one the context carries
    std::string text;              // the settings and the trust
    bool operator==(const SourceStamp &o) const
    {
        return generation == o.generation && text == o.text;
    }
};

// What the configuration says of a context: cipher suite, AllowV2, whether the system trust
// directories count and which one is the profile's.
struct Settings {
    std::string text;
    int use_sys = 0;
    std::string sys_dir;
    bool have_sys_dir = false;
};

// The settings, read as sslctxhandler_getctxobject reads them.
void read_settings(at_tls_handle_t *h, Settings *out)
{
    AtStr suite;
    if (atssl_get_keyval(h, AT_SSL_SECTION, "SSLCipherSuite", 0, &suite.s) != 0) {
        at_err_clear();
        sslstamp::add(&out->text, "suite", AT_DEFAULT_CIPHER_SUITE);
    } else {
        sslstamp::add(&out->text, "suite", suite.c());
    }
    int allow_v2 = 0;
    if (atssl_get_keyval(h, AT_SSL_SECTION, "AllowV2", 1, &allow_v2) != 0) {
        at_err_clear();
        allow_v2 = 0;
    }
    sslstamp::add(&out->text, "v2", std::to_string(allow_v2));
    if (h != nullptr) {
        out->use_sys = my_credmgr_get_use_system_default_trust_dir(h);
        sslstamp::add(&out->text, "sys", std::to_string(out->use_sys));
        AtStr sys;
        if (out->use_sys == 1 && my_certstore_get_sys_def_certstore_directory(h, &sys.s) == 0) {
            out->have_sys_dir = true;
            out->sys_dir = sys.c();
        }
    }
    at_err_clear();
}

// The files the settings come from: the handle's configuration and the global one (a change
// of either rewrites its file, and a file changed by another process is read again by the
// configuration itself). Empty when the handle's configuration has no file: the settings are
// then read for every connection.
std::string settings_files(at_tls_handle_t *h)
{
    std::string st;
    if (h == nullptr || h->config == nullptr)
        return st;
    AtStr local;
    if (atconfig_get_source_name(h->config, &local.s) != 0 || local.s.str == nullptr) {
        at_err_clear();
        return st;
    }
    sslstamp::file(&st, local.c());
    atconfig_t *global = atconfig_get_global_config();
    AtStr gname;
    if (global != nullptr && atconfig_get_source_name(global, &gname.s) == 0 &&
        gname.s.str != nullptr)
        sslstamp::file(&st, gname.c());
    else
        sslstamp::add(&st, "global", "");
    at_err_clear();
    return st;
}

// Everything a context is built from: the settings, the trust directories with each file in
// them, OpenSSL's default trust file and directories, and the session cache's generation.
int source_stamp(at_tls_handle_t *h, const Settings &set, SourceStamp *st)
{
    st->generation = sslsess_cache_generation();
    st->text += set.text;
    if (h == nullptr)
        return 0;
    AtStr trusted;
    int rc = my_credmgr_get_trusted_store_directory(h, &trusted.s);
    if (rc != 0)
        return rc;
    sslstamp::dir(&st->text, trusted.c(), true);
    if (set.use_sys == 1) {
        if (set.have_sys_dir)
            sslstamp::dir(&st->text, set.sys_dir, true);
        // OpenSSL's defaults, as SSL_CTX_set_default_verify_paths finds them: the bundle file,
        // and each hashed directory as a directory. Following each of the system's hundreds of
        // links on every connection would cost more than a resumed handshake; the system's own
        // tools add and remove an authority by its link, which changes the directory.
        const char *file = getenv(X509_get_default_cert_file_env());
        const char *dir = getenv(X509_get_default_cert_dir_env());
        sslstamp::file(&st->text, file != nullptr ? file : X509_get_default_cert_file());
        std::string dirs = dir != nullptr ? dir : X509_get_default_cert_dir();
        size_t at = 0;
        while (at <= dirs.size()) {
            size_t end = dirs.find(':', at);
            if (end == std::string::npos)
                end = dirs.size();
            if (end > at)
                sslstamp::dir(&st->text, dirs.substr(at, end - at), false);
            at = end + 1;
        }
    }
    at_err_clear();
    return 0;
}

// The names the stamp of a context is taken under, read without touching the files (the
// configuration files', the trust directories' and OpenSSL's defaults), and with paths each
// path to watch (with its entries or not) in the stamp's order. Empty when the handle's
// configuration has no file: its settings are read for every connection.
std::string source_names(at_tls_handle_t *h, const Settings &set,
                         std::vector<std::pair<std::string, bool>> *paths)
{
    std::string names;
    if (h == nullptr || h->config == nullptr)
        return names;
    AtStr local, gname, trusted;
    atconfig_t *global = atconfig_get_global_config();
    if (atconfig_get_source_name(h->config, &local.s) != 0 || local.s.str == nullptr ||
        my_credmgr_get_trusted_store_directory(h, &trusted.s) != 0) {
        at_err_clear();
        return names;
    }
    const bool have_global = global != nullptr && atconfig_get_source_name(global, &gname.s) == 0 &&
                             gname.s.str != nullptr;
    at_err_clear();
    auto add = [&](const char *label, const std::string &path, bool entries) {
        sslstamp::add(&names, label, path);
        if (paths != nullptr)
            paths->emplace_back(path, entries);
    };
    add("file", local.c(), false);
    if (have_global)
        add("file", gname.c(), false);
    add("dir", trusted.c(), true);
    if (set.use_sys == 1) {
        if (set.have_sys_dir)
            add("dir", set.sys_dir, true);
        const char *file = getenv(X509_get_default_cert_file_env());
        const char *dir = getenv(X509_get_default_cert_dir_env());
        add("file", file != nullptr ? file : X509_get_default_cert_file(), false);
        std::string dirs = dir != nullptr ? dir : X509_get_default_cert_dir();
        size_t at = 0;
        while (at <= dirs.size()) {
            size_t end = dirs.find(':', at);
            if (end == std::string::npos)
                end = dirs.size();
            if (end > at)
                add("dir", dirs.substr(at, end - at), false);
            at = end + 1;
        }
    }
    return names;
}

struct KeptContext {
    SourceStamp stamp;
    SSL_CTX *ctx = nullptr;
    // While the sources are watched (sslwatch.h) and the watch's epoch has not moved, the
    // stamp still holds: the context is used without looking at the files.
    bool watched = false;
    unsigned long long watch_epoch = 0;
    std::string watched_names;
    unsigned long unchanged = 0;  // stamps found unchanged since the build
    unsigned char digest[16] = {0};
    std::string settings_files;  // the identities the settings below were read under
    Settings settings;
    long retired[5] = {0, 0, 0, 0, 0};  // the session counters of the contexts kept before
};

void add_counters(SSL_CTX *ctx, long counters[5])
{
    counters[0] += SSL_CTX_sess_connect(ctx);
    counters[1] += SSL_CTX_sess_connect_good(ctx);
    counters[2] += SSL_CTX_sess_accept(ctx);
    counters[3] += SSL_CTX_sess_accept_good(ctx);
    counters[4] += SSL_CTX_sess_hits(ctx);
}

std::mutex g_kept_mu;
// By handle; guarded by g_kept_mu. Never freed: it lives as long as the process.
std::map<at_tls_handle_t *, KeptContext> *g_kept = nullptr;

// Of the settings and the trust only: a session cache started or stopped elsewhere leaves the
// tickets sealed under this trust good.
void digest_of(const SourceStamp &st, unsigned char out[16])
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    memset(out, 0, 16);
    if (EVP_Digest(st.text.data(), st.text.size(), md, &len, EVP_sha256(), nullptr) == 1 &&
        len >= 16)
        memcpy(out, md, 16);
    else
        out[0] = 1;  // never the zeros of a context that is not kept
}

// A context is watched once its stamp was found unchanged this often: the process makes
// connections again and again. A tool that makes one or two never pays for the watch (closing
// an inotify instance waits for the kernel to release its marks, tens of milliseconds at exit).
constexpr unsigned long kWatchAfter = 2;

// Watches the sources of the kept context of h, which was stamped st from files and set. The
// stamp is taken again once the watch is in place (a change before that shows there), and the
// watch is kept only when it matches and the context is still the one stamped st.
void watch_sources(at_tls_handle_t *h, const std::string &files, const Settings &set,
                   const SourceStamp &st)
{
    std::vector<std::pair<std::string, bool>> paths;
    std::string names = source_names(h, set, &paths);
    if (names.empty() || files.empty())
        return;
    const unsigned long long epoch = sslwatch::epoch();
    for (const auto &p : paths)
        if (!sslwatch::watch(p.first, p.second))
            return;
    SourceStamp again;
    if (settings_files(h) != files || source_stamp(h, set, &again) != 0 || !(again == st)) {
        at_err_clear();
        return;
    }
    std::lock_guard<std::mutex> g(g_kept_mu);
    if (g_kept == nullptr)
        return;
    auto it = g_kept->find(h);
    if (it == g_kept->end() || !(it->second.stamp == st) || it->second.settings_files != files)
        return;
    it->second.watched = true;
    it->second.watch_epoch = epoch;
    it->second.watched_names = std::move(names);
}

// The kept context of h when its watched sources have not changed (a new reference), else
// null.
SSL_CTX *watched_context(at_tls_handle_t *h)
{
    Settings set;
    {
        std::lock_guard<std::mutex> g(g_kept_mu);
        if (g_kept == nullptr)
            return nullptr;
        auto it = g_kept->find(h);
        if (it == g_kept->end() || !it->second.watched)
            return nullptr;
        set = it->second.settings;
    }
    const std::string names = source_names(h, set, nullptr);
    const unsigned long long epoch = sslwatch::epoch();
    const unsigned long generation = sslsess_cache_generation();
    std::lock_guard<std::mutex> g(g_kept_mu);
    auto it = g_kept->find(h);
    if (it == g_kept->end() || !it->second.watched || it->second.watch_epoch != epoch ||
        it->second.watched_names != names || it->second.stamp.generation != generation) {
        if (it != g_kept->end())
            it->second.watched = false;  // looked at in full, then watched again
        return nullptr;
    }
    SSL_CTX_up_ref(it->second.ctx);
    return it->second.ctx;
}

// A new context for h, one build per handle at a time: a build writes a missing default into
// the handle's configuration, which two writers at once would tear.
SSL_CTX *build_context(at_tls_handle_t *h)
{
    if (h == nullptr || !h->initialized)
        return sslctxhandler_getctxobject(h);
    struct Held {
        pthread_mutex_t *mu;
        ~Held() { pthread_mutex_unlock(mu); }
    };
    pthread_mutex_lock(&h->lock);
    Held held{&h->lock};
    return sslctxhandler_getctxobject(h);
}

}  // namespace

extern "C" {

SSL_CTX *sslctxhandler_get_cached_ctx(at_tls_handle_t *h)
{
    if (SSL_CTX *watched = watched_context(h))
        return watched;
    // Taken before the settings are read: a change in between is read again next time.
    std::string files = settings_files(h);
    Settings set;
    bool have = false;
    if (!files.empty()) {
        std::lock_guard<std::mutex> g(g_kept_mu);
        if (g_kept != nullptr) {
            auto it = g_kept->find(h);
            if (it != g_kept->end() && it->second.settings_files == files) {
                set = it->second.settings;
                have = true;
            }
        }
    }
    if (!have)
        read_settings(h, &set);
    SourceStamp stamp;
    if (source_stamp(h, set, &stamp) != 0) {
        // Unreadable settings: what the build would make of them decides, every time.
        at_err_clear();
        return build_context(h);
    }
    SSL_CTX *kept = nullptr;
    bool watch = false;
    {
        std::lock_guard<std::mutex> g(g_kept_mu);
        if (g_kept != nullptr) {
            auto it = g_kept->find(h);
            if (it != g_kept->end() && it->second.stamp == stamp) {
                if (!have) {
                    it->second.settings_files = files;
                    it->second.settings = set;
                }
                SSL_CTX_up_ref(it->second.ctx);
                kept = it->second.ctx;
                watch = ++it->second.unchanged >= kWatchAfter;
            }
        }
    }
    if (kept != nullptr) {
        if (watch)
            watch_sources(h, files, set, stamp);
        return kept;
    }
    SSL_CTX *ctx = build_context(h);
    if (ctx == nullptr)
        return nullptr;
    if (h != nullptr) {
        sslsess_attach_context(h, ctx);
        if (h->scache.context_made != nullptr)
            h->scache.context_made(h->scache.cache, ctx);
    }
    // The build may have written a missing default: what it read is read again.
    std::string built_files = settings_files(h);
    Settings built_set;
    read_settings(h, &built_set);
    SourceStamp built;
    if (source_stamp(h, built_set, &built) != 0) {
        at_err_clear();
        return ctx;  // used once, not kept
    }
    SSL_CTX *out = ctx;
    {
        std::lock_guard<std::mutex> g(g_kept_mu);
        if (g_kept == nullptr)
            g_kept = new (std::nothrow) std::map<at_tls_handle_t *, KeptContext>;
        if (g_kept == nullptr)
            return ctx;
        KeptContext &k = (*g_kept)[h];
        k.settings_files = built_files;
        k.settings = built_set;
        if (k.ctx != nullptr && k.stamp == built) {
            // Another thread built the same one meanwhile: its context is the one shared.
            SSL_CTX_free(ctx);
            out = k.ctx;
        } else {
            if (k.ctx != nullptr) {
                kqrlog_msg(3, "TLS context rebuilt: its settings or trust changed");
                add_counters(k.ctx, k.retired);
                SSL_CTX_free(k.ctx);  // connections that use it keep their own references
            }
            k.stamp = built;
            k.ctx = ctx;
            k.watched = false;
            k.unchanged = 0;
            digest_of(k.stamp, k.digest);
        }
        SSL_CTX_up_ref(out);
    }
    return out;
}

void sslctxhandler_forget_cached_ctx(at_tls_handle_t *h)
{
    std::lock_guard<std::mutex> g(g_kept_mu);
    if (g_kept == nullptr)
        return;
    auto it = g_kept->find(h);
    if (it == g_kept->end())
        return;
    SSL_CTX_free(it->second.ctx);
    g_kept->erase(it);
}

void sslctxhandler_session_counters(at_tls_handle_t *h, long counters[5])
{
    for (int i = 0; i < 5; i++)
        counters[i] = 0;
    std::lock_guard<std::mutex> g(g_kept_mu);
    if (g_kept == nullptr)
        return;
    auto it = g_kept->find(h);
    if (it == g_kept->end() || it->second.ctx == nullptr)
        return;
    for (int i = 0; i < 5; i++)
        counters[i] = it->second.retired[i];
    add_counters(it->second.ctx, counters);
}

void sslctxhandler_trust_digest(const SSL_CTX *ctx, unsigned char digest[16])
{
    memset(digest, 0, 16);
    std::lock_guard<std::mutex> g(g_kept_mu);
    if (g_kept == nullptr || ctx == nullptr)
        return;
    for (auto &k : *g_kept)
        if (k.second.ctx == ctx) {
            memcpy(digest, k.second.digest, 16);
            return;
        }
}

int sslutl_get_at_data_index(int query)
{
    switch (query) {
    case 0: {
        int rc = 0;
        if (g_ssl_index == -1) {
            g_ssl_index = SSL_get_ex_new_index(0, const_cast<char *>("qlnsat"), nullptr, nullptr,
                                               nullptr);
            if (g_ssl_index == -1) {
                kqrlog_msg(1, "failed to register ssl ex_data index");
                rc = -1;
            }
        }
        if (g_ctx_index == -1) {
            g_ctx_index = SSL_CTX_get_ex_new_index(0, const_cast<char *>("qlnsat"), nullptr,
                                                   nullptr, nullptr);
            if (g_ctx_index == -1) {
                kqrlog_msg(1, "failed to register ssl_ctx ex_data index");
                rc = -1;
            }
        }
        if (g_sess_index == -1) {
            g_sess_index = SSL_SESSION_get_ex_new_index(0, const_cast<char *>("qlnsat"), nullptr,
                                                        nullptr, nullptr);
            if (g_sess_index == -1) {
                kqrlog_msg(1, "failed to register session ex_data index");
                rc = -1;
            }
        }
        return rc;
    }
    case 1:
        return g_ssl_index;
    case 2:
        return g_ctx_index;
    case 3:
        return g_sess_index;
    default:
        return -1;
    }
}

/* ---- verification ---- */

// How far t lies before now, in seconds (negative: after now); false when unreadable.
static bool seconds_before_now(const ASN1_TIME *t, long *secs)
{
    int day = 0, sec = 0;
    if (t == nullptr || ASN1_TIME_diff(&day, &sec, t, nullptr) != 1)
        return false;
    *secs = long(day) * 86400 + sec;
    return true;
}

static int verify_peer_cert(int ok, X509_STORE_CTX *store_ctx)
{
    kqrlog_msg(4, "verify_callback , ret=%d\n", ok);
    if (ok == 1) {
        kqrlog_msg(4, "\tReturn Value from verify_callback %d", ok);
        return 1;
    }
    X509 *cert = X509_STORE_CTX_get_current_cert(store_ctx);
    int depth = X509_STORE_CTX_get_error_depth(store_ctx);
    int err = X509_STORE_CTX_get_error(store_ctx);
    kqrlog_msg(1, "Error with certificate at  depth: %d", depth);
    if (cert == nullptr || X509_get_issuer_name(cert) == nullptr)
        return 0;
    char buf[1024];
    if (X509_NAME_oneline(X509_get_issuer_name(cert), buf, sizeof buf) == nullptr)
        return 0;
    kqrlog_msg(1, "\tIssuer: %s\n ", buf);
    if (X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf) == nullptr)
        return 0;
    kqrlog_msg(1, "\tSubject: %s\n ", buf);
    kqrlog_msg(1, "\terr %d:%s\n", err, X509_verify_cert_error_string(err));

    SSL *tls = static_cast<SSL *>(
        X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    sslconn_t *conn = tls != nullptr ? sslconn_get_ex_data(tls) : nullptr;

    int result = 0;
    if ((err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
         err == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
         err == X509_V_ERR_CERT_UNTRUSTED) &&
        conn != nullptr) {
        // The chain it verified through is kept: the peer's identity is judged on it.
        STACK_OF(X509) *jit_chain = nullptr;
        if (JITVerifyChain(conn->handle, cert, nullptr, 0, conn->flags, &jit_chain) == 1) {
            result = 1;
            sk_X509_pop_free(conn->jit_chain, X509_free);
            conn->jit_chain = jit_chain;
        } else {
            sk_X509_pop_free(jit_chain, X509_free);
        }
    }
    int tolerance = conn != nullptr ? my_credmgr_get_clock_skew_tolerance(conn->handle) : 0;
    long secs = 0;
    if (result == 0 && err == X509_V_ERR_CERT_NOT_YET_VALID &&
        seconds_before_now(X509_get0_notBefore(cert), &secs) && -secs <= tolerance) {
        kqrlog_msg(3, "Ignoring the certificate not-yet-valid check.");
        result = 1;
    } else if (result == 0 && err == X509_V_ERR_CERT_HAS_EXPIRED && conn != nullptr &&
               conn->handle != nullptr && seconds_before_now(X509_get0_notAfter(cert), &secs) &&
               secs <= tolerance) {
        kqrlog_msg(3, "Certificate expired but still within the tolerance limit.");
        result = 1;
    } else if (result == 0 && conn != nullptr) {
        kqrlog_msg(3, "verify_callback , at_conn <%d>", conn->service_mask);
        if (conn->service_mask & 0x10) {
            conn->peer_not_verified = 1;
            result = 1;
        }
    }
    kqrlog_msg(4, "\tReturn Value from verify_callback %d", result);
    return result;
}

int verify_callback(int ok, X509_STORE_CTX *store_ctx)
{
    return sslcb_guard("verify_callback", 0, [&] { return verify_peer_cert(ok, store_ctx); });
}

static int refresh_due(at_tls_handle_t *h)
{
    AtStr host;
    if (atssl_get_keyval(h, AT_TRUST_REFRESH_SECTION, "PrimaryBrokerHost", 0, &host.s) != 0) {
        kqrlog_msg(1, "Failed to get AT_CLIENT_TRUST_REFRESH_SECTION");
        at_err_clear();
        return 0;
    }
    std::string sub = std::string(AT_TRUST_REFRESH_SECTION) + "\\" + host.c();
    int autorefresh = 0, interval = 0, last = 0;
    if (atssl_get_keyval(h, sub.c_str(), "AutoRefresh", 1, &autorefresh) != 0) {
        kqrlog_msg(1, "Failed to get AutoRefresh Value");
        return 0;
    }
    if (atssl_get_keyval(h, sub.c_str(), "RefreshInterval", 1, &interval) != 0) {
        kqrlog_msg(1, "Failed to get Refresh Interval Value");
        return 0;
    }
    if (atssl_get_keyval(h, sub.c_str(), "LastRefreshInterval", 1, &last) != 0) {
        kqrlog_msg(1, "Failed to get Last Refresh Value");
        return 0;
    }
    if (long(time(nullptr)) - long(static_cast<unsigned int>(last)) >= long(interval))
        return autorefresh;
    kqrlog_msg(1, "refresh Interval not expired");
    return 0;
}

int chk_refresh(at_tls_handle_t *h)
{
    return sslcb_guard("chk_refresh", 0, [&] { return refresh_due(h); });
}

// The just-in-time verification; *chain (when chain is not null) gets the chain it verified
// through, set only as its last step.
static int jit_verify(at_tls_handle_t *h, X509 *cert, STACK_OF(X509) *untrusted,
                      int skip_refresh, int conn_flags, STACK_OF(X509) **chain)
{
    kqrlog_msg(3, "Trying verification with JIT Trust store");
    X509_STORE *store = X509_STORE_new();
    if (store == nullptr) {
        kqrlog_msg(1, "Auxillary store creation failed \n");
        return 0;
    }
    // Freed however the check ends, an exception from a refresh included.
    std::unique_ptr<X509_STORE, void (*)(X509_STORE *)> owner(store, X509_STORE_free);
    int provisional = 0;
    bool verify = true;

    AtStr subject, dtype, dname, prpl;
    bool lhc = get_subject_name(cert, &subject.s) == 0 &&
               get_prpl_details(&subject.s, &dtype.s, &dname.s, &prpl.s, AT_PRPL_LENIENT) == 0 &&
               strcmp(dtype.c(), "localhost") == 0;
    at_err_clear();
    if (lhc) {
        const at_tls_credsrc_t *cm = nullptr;
        if (h != nullptr)
            cm = h->shared_credmgr.ops != nullptr ? &h->shared_credmgr : own_credmgr(h);
        AtStr path;
        if (cm != nullptr && cm->ops->check_LHC_owner != nullptr &&
            cm->ops->check_LHC_owner(cm->self, prpl.c(), dname.c(), &path.s) == 0) {
            if (sslutl_load_cert_dir(store, path.c()) != 0) {
                X509_LOOKUP *lk = X509_STORE_add_lookup(store, X509_LOOKUP_file());
                if (lk == nullptr ||
                    X509_LOOKUP_load_file(lk, path.c(), X509_FILETYPE_PEM) != 1)
                    kqrlog_msg(1, "failed to load LH cred %s", path.c());
            }
        }
    } else if (h != nullptr) {
        if (skip_refresh == 0 && !(conn_flags & 0x1) && chk_refresh(h) != 0) {
            if (h->refresh_trust == nullptr || h->refresh_trust(h) != 0)
                kqrlog_msg(1, "qlnsAtRefreshTrust Failed");
        } else {
            kqrlog_msg(3, "chk_refresh off");
        }
        AtStr trusted;
        int rc = my_credmgr_get_trusted_store_directory(h, &trusted.s);
        if (rc != 0) {
            return rc;
        }
        kqrlog_msg(4, "Loading X509_STORE_load");
        if (sslutl_load_cert_dir(store, trusted.c()) != 0) {
            kqrlog_msg(1, "Auxillary store load location failed error ");
            return QLNSAT_ERR_TRUSTLOAD;
        }
        if (my_credmgr_get_use_system_default_trust_dir(h) == 1) {
            AtStr sys;
            int src = my_certstore_get_sys_def_certstore_directory(h, &sys.s);
            if (src == 0) {
                if (sslutl_load_cert_dir(store, sys.c()) != 0) {
                    kqrlog_msg(1, "Sys default location load failed");
                    ERR(QLNSAT_ERR_TRUSTLOAD, "X509_STORE_load_locations failed");
                            return QLNSAT_ERR_TRUSTLOAD;
                }
            } else {
                provisional = src;
            }
        }
    }
    (void)verify;

    int result = provisional;
    X509_STORE_CTX *vctx = X509_STORE_CTX_new();
    if (vctx != nullptr && X509_STORE_CTX_init(vctx, store, cert, untrusted) == 1) {
        if (X509_verify_cert(vctx) == 1) {
            kqrlog_msg(3, "\tReturn Value from JITVerify%d\n", 1);
            result = 1;
            if (chain != nullptr)
                *chain = X509_STORE_CTX_get1_chain(vctx);
        } else {
            int err = X509_STORE_CTX_get_error(vctx);
            kqrlog_msg(1, "\tX509_verify_cert err %d\n", err);
            long secs = 0;
            if (err == X509_V_ERR_CERT_NOT_YET_VALID &&
                seconds_before_now(X509_get0_notBefore(cert), &secs) &&
                -secs <= my_credmgr_get_clock_skew_tolerance(h))
                result = 1;
            else if (err == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                     err == X509_V_ERR_CERT_UNTRUSTED)
                result = err;
        }
    }
    X509_STORE_CTX_free(vctx);
    return result;
}

int JITVerify(at_tls_handle_t *h, X509 *cert, STACK_OF(X509) *untrusted, int skip_refresh,
              int conn_flags)
{
    return sslcb_guard("JITVerify", 0, [&] {
        return jit_verify(h, cert, untrusted, skip_refresh, conn_flags, nullptr);
    });
}

int JITVerifyChain(at_tls_handle_t *h, X509 *cert, STACK_OF(X509) *untrusted, int skip_refresh,
                   int conn_flags, STACK_OF(X509) **chain)
{
    if (chain != nullptr)
        *chain = nullptr;
    return sslcb_guard("JITVerify", 0, [&] {
        return jit_verify(h, cert, untrusted, skip_refresh, conn_flags, chain);
    });
}

}  // extern "C"
