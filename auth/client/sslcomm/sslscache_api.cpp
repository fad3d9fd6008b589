// The session-cache administration exports: set up, show, statistics, dump, clean and remove.
// Each clears the calling thread's error stack on entry and, before returning a failure,
// pushes its own record, writes the stack to the log and empties it.
#include <openssl/crypto.h>
#include <string.h>
#include <time.h>

#include <string>

#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/osd/at_os.h"
#include "client/sslcomm/sslcomm_client_handle.h"
#include "client/sslcomm/sslctxmgr.h"
#include "client/sslcomm/sslscache.h"
#include "qlnsat_api.h"
#include "qlnsat_log.h"

namespace {

// Adjacent literals join at compile time into one backslash-separated path ending in SSL\Session
// Cache. The getters and setters below share it, while qlnsAtSessionCacheRemove spells the path
// itself and has to follow a change here.
const char kSection[] = AT_CLIENT_SECTION "\\" AT_SCACHE_SECTION;

// Hands rc back unchanged, so a failing export can end in one return statement. A result that was
// already reported, such as one from lock_context, is returned as it is, or it would be logged
// twice.
int report(int rc, const char *text)
{
    AT_ERR_PUT(AT_LIB_SSL, 0, rc, text);
    utils_report_sslerr1(1);
    at_err_clear();
    return rc;
}

at_client_handle_t *H(void *h) { return static_cast<at_client_handle_t *>(h); }

// A reference to the handle's context, given back when done.
struct CtxRef {
    SSL_CTX *p = nullptr;
    CtxRef() = default;
    // Two copies would each give back the same single reference.
    CtxRef(const CtxRef &) = delete;
    CtxRef &operator=(const CtxRef &) = delete;
    ~CtxRef() { SSL_CTX_free(p); }
    // For a call that hands out a new reference: the one held goes first.
    SSL_CTX **out()
    {
        SSL_CTX_free(p);
        // Nulled before the call, so a callee that fails without storing anything doesn't leave a
        // released pointer for the destructor to free again.
        p = nullptr;
        return &p;
    }
};

// Borrows the text without copying it: the result is valid only as long as t is, and must not be
// given to at_strfini.
at_string_t str(const char *t)
{
    return at_string_t{const_cast<char *>(t), int(strlen(t))};
}

// When the value is absent, *v keeps what the caller preset and the error stack is emptied, but
// QLNSAT_ERR_NOTFOUND is still returned. Other failures leave their records on the stack for
// report to log.
int get_int(atconfig_t *cfg, const char *name, int *v)
{
    at_string_t p = str(kSection), n = str(name);
    int32_t x = 0;
    int rc = atconfig_get_integer_value_rec(cfg, nullptr, &p, &n, &x);
    if (rc == 0)
        *v = x;
    else if (rc == QLNSAT_ERR_NOTFOUND)
        at_err_clear();
    return rc;
}

int set_int(atconfig_t *cfg, const char *name, int v)
{
    at_string_t p = str(kSection), n = str(name);
    return atconfig_set_integer_value_rec(cfg, nullptr, &p, &n, v);
}

// Writes the default when the value is absent.
int set_default(atconfig_t *cfg, const char *name, int v)
{
    int cur = 0;
    int rc = get_int(cfg, name, &cur);
    if (rc == 0)
        return 0;
    // Only a missing value is written. A stored one stays even when it is 0, and any other read
    // error is passed on with nothing written.
    return rc == QLNSAT_ERR_NOTFOUND ? set_int(cfg, name, v) : rc;
}

int get_text(atconfig_t *cfg, const char *name, std::string *out)
{
    at_string_t p = str(kSection), n = str(name), v{nullptr, 0};
    int rc = atconfig_get_string_value_rec(cfg, nullptr, &p, &n, &v);
    if (rc == 0)
        out->assign(v.str != nullptr ? v.str : "");
    else if (rc == QLNSAT_ERR_NOTFOUND)
        at_err_clear();
    // The text has been copied into out by now, so the value's own storage can go on every path.
    at_strfini(&v);
    return rc;
}

// The handle's context (and so its TLS record and cache) exists before any of these runs.
int context_of(void *handle, SSL_CTX **ctx)
{
    int rc = at_client_get_ssl_ctx(H(handle), nullptr, 0, ctx);
    // Success without a context counts as a bad argument, so callers that see 0 can rely on *ctx.
    return rc != 0 ? rc : (*ctx == nullptr ? QLNSAT_ERR_INVALIDARG : 0);
}

// The handle's context with the handle's TLS part read-locked for the caller to release; 0 or
// the code reported.
int lock_context(void *handle, SSL_CTX **ctx)
{
    int rc = context_of(handle, ctx);
    if (rc != 0)
        return report(rc, "at_client_get_ssl_ctx");
    // On this failure no lock is held, so the caller must not release it; the context reference is
    // still given back by the caller's CtxRef.
    if (QLNSAT_RLOCK(&H(handle)->tlock) != 0)
        return report(QLNSAT_ERR_LOCKFAILED, "handle lock");
    return 0;
}

int make_session_dir(void *handle)
{
    at_string_t dir{nullptr, 0};
    int rc = sslsess_get_fqfn(H(handle), nullptr, nullptr, nullptr, &dir);
    qlnsat_lock_t *lock = nullptr;
    // The lock is taken only once the path is known, and the result of the mkdir is kept through
    // the unlock and returned.
    if (rc == 0 && (rc = atssl_lock_scache(H(handle), 1, &lock)) == 0) {
        rc = at_os_mkdir_i(dir.str);
        atssl_unlock_scache(&lock);
    }
    at_strfini(&dir);
    return rc;
}

} // namespace

extern "C" {

// A field of -1 means "leave this setting alone". Settings are written one at a time, and the
// cache is rebuilt only after every write has succeeded; an early return keeps what was written
// before it.
int qlnsAtSessionCacheInit(void *handle, qlnsat_scache_params_t *params, int flags)
{
    at_err_clear();
    qlnsat_scache_params_t *p = params;
    // The name isn't looked at here: a record with only cache_name filled in is refused.
    if (handle == nullptr || p == nullptr ||
        (p->in_use == -1 && p->max_size == -1 && p->storage == -1))
        return report(QLNSAT_ERR_INVALIDARG, "NULL at handle or params");
    CtxRef ctx;
    int rc = context_of(handle, ctx.out());
    if (rc != 0)
        return report(rc, "at_client_get_ssl_ctx");
    if (flags & 1) {
        // This handle only: the cache is rebuilt from the record, nothing is written.
        rc = at_client_get_ssl_ctx(H(handle), reinterpret_cast<qlnsat_scache_params_s *>(p), 0,
                                   ctx.out());
        return rc != 0 ? report(rc, "qlnsAtSessionCacheInit") : 0;
    }
    atconfig_t *cfg = at_client_get_config(handle);
    if (cfg == nullptr)
        return report(QLNSAT_ERR_LOCALCONFIG, "no configuration");
    if (p->cache_name != nullptr && p->cache_name[0] != '\0') {
        at_string_t path = str(kSection), n = str("CacheName"), v = str(p->cache_name);
        if ((rc = atconfig_set_string_value_rec(cfg, nullptr, &path, &n, &v)) != 0)
            return report(rc, "CacheName");
    }
    // With max_size 500, 500 replaces whatever is stored. With -1, a stored 500 stays and a
    // missing value becomes 20480. Memory size and timeout aren't taken from the record, so they
    // only get defaults.
    rc = p->max_size != -1 ? set_int(cfg, "OnDiskCacheSize", p->max_size)
                           : set_default(cfg, "OnDiskCacheSize", AT_SCACHE_DEFAULT_DISKSIZE);
    if (rc == 0)
        rc = set_default(cfg, "InMemoryCacheSize", AT_SCACHE_DEFAULT_MEMSIZE);
    if (rc == 0)
        rc = set_default(cfg, "Timeout", AT_SCACHE_DEFAULT_TIMEOUT);
    if (rc != 0)
        return report(rc, "qlnsAtSessionCacheInit");
    int storage = p->storage;
    // The four storage bits add up to 15, so anything outside 0 to 15, including -1, counts as not
    // given: a stored choice stays, and a missing one becomes memory only.
    if (storage < 0 || storage > 15) {
        rc = set_default(cfg, "CacheStorage", AT_SCACHE_MEMORY);
    } else {
        if (storage & AT_SCACHE_DISK) {
            // Made before CacheStorage is written, so the setting doesn't name disk storage when
            // the directory can't be created.
            if ((rc = make_session_dir(handle)) != 0)
                return report(rc, "session directory");
            // Disk storage has to end up with the file bit set and the database bit clear. Storage
            // 7 gives 7 & 12 = 4, not 8, and becomes 11; 3 also becomes 11; 10 already fits and
            // stays.
            if ((storage & (AT_SCACHE_DB | AT_SCACHE_FILES)) != AT_SCACHE_FILES) {
                kqrlog_msg(2, "no db support for session cache; sessions will be stored in "
                              "files instead");
                storage = (storage & ~AT_SCACHE_DB) | AT_SCACHE_FILES;
            }
        }
        rc = set_int(cfg, "CacheStorage", storage);
        // Tells the caller which storage was really stored, which may differ from the one asked
        // for.
        p->storage = storage;
    }
    if (rc != 0)
        return report(rc, "CacheStorage");
    if (p->in_use == -1) {
        rc = set_default(cfg, "CacheMode", 0);
    } else if (p->in_use != 0) {
        unsigned char m[48];
        // Called for its effect of making or renewing the ticket keys; the bytes aren't used here.
        // It comes before CacheMode is set, so the mode isn't switched on when the keys can't be
        // had.
        rc = sslsess_get_ticket_params(H(handle), nullptr, m);
        // Wiped on failure too, since part of the buffer may have been filled.
        OPENSSL_cleanse(m, sizeof m);
        if (rc == 0)
            rc = set_int(cfg, "CacheMode", 3);
    } else {
        rc = set_int(cfg, "CacheMode", 0);
    }
    if (rc != 0)
        return report(rc, "CacheMode");
    // Last step, so that the rebuilt cache starts from the complete new settings.
    rc = at_client_get_ssl_ctx(H(handle), nullptr, AT_SSLCTX_REBUILD_CACHE, ctx.out());
    return rc != 0 ? report(rc, "qlnsAtSessionCacheInit") : 0;
}

// The caller owns the returned record and gives it back with at_free, as
// qlnsAtDeleteExpiredSessions does.
int qlnsAtSessionCacheGetParams(void *handle, int reserved, qlnsat_scache_params_t **params)
{
    (void)reserved;
    at_err_clear();
    if (handle == nullptr || params == nullptr)
        return report(QLNSAT_ERR_INVALIDARG, "at handle");
    *params = nullptr;
    atconfig_t *cfg = at_client_get_config(handle);
    if (cfg == nullptr)
        return report(QLNSAT_ERR_INVALIDARG, "at handle");
    std::string name;
    // found counts the values really stored, not the fallbacks. With only CacheMode 3 stored, the
    // record says in use, name "session_cache", size and storage 0; with none of the four stored,
    // the answer is QLNSAT_ERR_NOTFOUND.
    int size = 0, mode = 0, storage = 0, found = 0;
    int rc = get_text(cfg, "CacheName", &name);
    if (rc == 0)
        found++;
    else if (rc == QLNSAT_ERR_NOTFOUND)
        name = "session_cache";
    else
        return report(rc, "Failed to get session cache info");
    for (auto [key, out] : {std::pair<const char *, int *>{"OnDiskCacheSize", &size},
                            {"CacheMode", &mode},
                            {"CacheStorage", &storage}}) {
        rc = get_int(cfg, key, out);
        if (rc == 0)
            found++;
        else if (rc != QLNSAT_ERR_NOTFOUND)
            return report(rc, "Failed to get session cache info");
    }
    if (found == 0)
        return report(QLNSAT_ERR_NOTFOUND, "cache params");
    auto *rec = static_cast<qlnsat_scache_params_t *>(at_calloc(sizeof(qlnsat_scache_params_t),
                                                                nullptr));
    if (rec == nullptr)
        return report(QLNSAT_ERR_NOMEM, "cache params");
    if (!name.empty()) {
        void *root = rec;
        // Allocated on the record's chain, not as a block of its own for the caller to free. A
        // stored but empty name leaves cache_name null.
        rec->cache_name = at_chain_alloc_string_val(&root, name.c_str());
        if (rec->cache_name == nullptr) {
            at_free(rec);
            return report(QLNSAT_ERR_NOMEM, "cache params");
        }
    }
    // The mode bits are reduced to yes or no: the 3 written by qlnsAtSessionCacheInit reads back
    // as 1.
    rec->in_use = mode != 0 ? 1 : 0;
    rec->max_size = size;
    rec->storage = storage;
    *params = rec;
    return 0;
}

int qlnsAtSessionCacheGetStats(void *handle, qlnsat_scache_stats_t *stats)
{
    at_err_clear();
    if (handle == nullptr || stats == nullptr)
        return report(QLNSAT_ERR_INVALIDARG, "at handle or stats");
    qlnsat_scache_stats_t *st = stats;
    memset(st, 0, sizeof *st);
    CtxRef ctx;
    int rc = lock_context(handle, ctx.out());
    if (rc != 0)
        return rc;
    // The pointer is borrowed from the handle and used only while the read lock is held, so every
    // exit from here on has to release the lock.
    atssl_scache_t *c = at_client_get_ssl_scache(H(handle));
    if (c == nullptr || atssl_scache_mode(c) == 0) {
        QLNSAT_RELEASE(&H(handle)->tlock);
        kqrlog_msg(1, "session cache not in use");
        return report(AT_SCACHE_ERR_NOTINUSE, "session cache not in use");
    }
    int mode = atssl_scache_mode(c);
    // Without memory storage, cache_size and num_sessions stay 0, while the counters further down
    // are still filled in.
    if (atssl_scache_storage(c) & AT_SCACHE_MEMORY) {
        if (mode & 2)
            st->cache_size += int(SSL_CTX_sess_get_cache_size(ctx.p)); // OpenSSL's, kept off
        if (mode & 1) {
            st->cache_size += atssl_scache_mem_size(c);
            st->num_sessions += atssl_scache_mem_count(c);
        }
    }
    // The connections run on the handle's kept contexts, one after another as its trust or
    // settings change: their counters, summed.
    long n[5];
    sslctxhandler_session_counters(at_client_tls_handle(handle), n);
    st->connect = int(n[0]);
    st->connect_good = int(n[1]);
    st->accept = int(n[2]);
    st->accept_good = int(n[3]);
    st->hits = int(n[4]);
    atssl_scache_counters(c, &st->disk_reads, &st->misses, &st->expired, &st->evictions);
    QLNSAT_RELEASE(&H(handle)->tlock);
    return 0;
}

// The records and their texts are separate: *dump is freed with at_free, *cache_handle with
// qlnsAtSessionFreeCacheHandle, and the texts must outlive any reading of the records.
int qlnsAtSessionCacheDump(void *handle, int reserved, void **cache_handle,
                           qlnsat_session_dump_t **dump)
{
    (void)reserved;
    at_err_clear();
    if (handle == nullptr || cache_handle == nullptr || dump == nullptr)
        return report(QLNSAT_ERR_INVALIDARG, "at handle");
    *dump = nullptr;
    *cache_handle = nullptr;
    CtxRef ctx;
    int rc = lock_context(handle, ctx.out());
    if (rc != 0)
        return rc;
    atssl_scache_t *c = at_client_get_ssl_scache(H(handle));
    qlnsat_session_dump_t *first = nullptr;
    rc = sslsess_file_dump(c, cache_handle, &first);
    QLNSAT_RELEASE(&H(handle)->tlock);
    if (rc != 0) {
        // Nothing found is still returned as a failure, but without the extra log line.
        if (rc != QLNSAT_ERR_NOTFOUND)
            kqrlog_msg(1, "session file dump failed; err %d", rc);
        return report(rc, "qlnsAtSessionCacheDump");
    }
    *dump = first;
    return 0;
}

int qlnsAtSessionFreeCacheHandle(void *handle, void **cache_handle)
{
    at_err_clear();
    if (handle == nullptr || cache_handle == nullptr)
        return report(QLNSAT_ERR_INVALIDARG, "at handle or cache handle");
    sslsess_free_texts(*cache_handle);
    *cache_handle = nullptr;
    return 0;
}

// Works through a side effect: the dump removes expired session files while it collects the live
// ones, and the collected records are thrown away.
int qlnsAtDeleteExpiredSessions(void *handle)
{
    at_err_clear();
    if (handle == nullptr)
        return report(QLNSAT_ERR_INVALIDARG, "at handle");
    qlnsat_scache_params_t *params = nullptr;
    // Only checks that a cache is configured; the settings themselves aren't used. Both calls here
    // report their own failures, so their codes are returned directly.
    int rc = qlnsAtSessionCacheGetParams(handle, 0, &params);
    if (rc != 0)
        return rc;
    at_free(params);
    void *texts = nullptr;
    qlnsat_session_dump_t *dump = nullptr;
    rc = qlnsAtSessionCacheDump(handle, 0, &texts, &dump);
    at_free(dump);
    qlnsAtSessionFreeCacheHandle(handle, &texts);
    return rc;
}

int qlnsAtSessionCacheRemove(void *handle, const char *name, int keep_settings)
{
    (void)name;
    at_err_clear();
    if (handle == nullptr)
        return report(QLNSAT_ERR_INVALIDARG, "at handle");
    // The handle's cache goes first, then its files, then its settings. Without a configuration,
    // this step is all there is to do.
    at_client_remove_scache(H(handle));
    atconfig_t *cfg = at_client_get_config(handle);
    if (cfg == nullptr)
        return 0;
    int storage = 0;
    int rc = get_int(cfg, "CacheStorage", &storage);
    // No stored CacheStorage is taken as nothing set up: success, with files and section left
    // alone.
    if (rc == QLNSAT_ERR_NOTFOUND)
        return 0;
    if (rc != 0)
        return report(rc, "CacheStorage");
    // Must run before the section is removed, because CacheStorage is what tells whether there are
    // files. If emptying fails, the settings remain and the call can be repeated.
    if ((storage & AT_SCACHE_DISK) && (rc = sslsess_empty_dir(H(handle))) != 0)
        return report(rc, "qlnsAtSessionCacheRemove");
    if (keep_settings)
        return 0;
    at_string_t ssl = str(AT_CLIENT_SECTION "\\" AT_SSL_SECTION), sc = str("Session Cache");
    atconfig_section_t sec = nullptr;
    rc = atconfig_traverse_sections(cfg, nullptr, &ssl, 0, &sec);
    if (rc == 0) {
        rc = atconfig_remove_section(cfg, &sec, &sc, 1);
        // Released whether or not the removal worked; rc still holds the removal's result.
        atconfig_release_section(cfg, &sec);
    }
    // A missing parent section or a missing cache section both mean there is nothing left to
    // remove, so removing twice succeeds.
    if (rc == QLNSAT_ERR_NOTFOUND) {
        at_err_clear();
        rc = 0;
    }
    return rc != 0 ? report(rc, "qlnsAtSessionCacheRemove") : 0;
}

} // extern "C"
