// Whenever a handle's session cache is made, rebuilt, dropped or ended, the profile's credential
// manager is told, and it is told before the old cache is freed: the certificate stores never
// hold a cache that no longer exists.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/api/at_api_test_support.h"
#include "client/api/at_client_handle.h"
#include "client/api/at_library.h"
#include "client/credmgr/cert_store.h"
#include "qlnsat_api.h"
#include "qlnsat_library.h"

namespace {

struct FakeCache {
    int id;
};

bool g_cache_enabled = true;
int g_next_id = 0;
int g_violations = 0;
std::set<FakeCache *> g_live;
std::vector<qlnsat_credmgr_t *> g_watched; // managers whose stores are checked on every free
std::vector<void *> g_deleted_with;

bool names(const qlnsat_credmgr_t *cm, const void *cache)
{
    for (const qlnsat_certstore_t *s : {cm->certstore, cm->sys_truststore, cm->lhc_store})
        if (s != nullptr && s->cb_data == cache)
            return true;
    return false;
}

// Every store of the manager holds cache (null: none) with the handle's callback.
bool registered(const qlnsat_credmgr_t *cm, const void *cache)
{
    for (const qlnsat_certstore_t *s : {cm->certstore, cm->sys_truststore, cm->lhc_store}) {
        if (s == nullptr)
            continue;
        if (s->cb_data != cache)
            return false;
        if (cache != nullptr && s->cb != fn_delete_sessions_cb)
            return false;
        if (cache == nullptr && s->cb != nullptr)
            return false;
    }
    return true;
}

int id_of(const at_client_handle_t *h)
{
    return h->scache != nullptr ? reinterpret_cast<FakeCache *>(h->scache)->id : -1;
}

}  // namespace

extern "C" {

int atssl_init_scache(struct at_client_handle_s *, SSL_CTX *ctx, struct qlnsat_scache_params_s *,
                      struct atssl_scache_s **cache)
{
    *cache = nullptr;
    if (!g_cache_enabled || ctx == nullptr)
        return AT_TLS_ERR_NOCACHE;
    FakeCache *c = new FakeCache{++g_next_id};
    g_live.insert(c);
    *cache = reinterpret_cast<struct atssl_scache_s *>(c);
    return 0;
}

int atssl_free_scache(struct at_client_handle_s *, struct atssl_scache_s **cache)
{
    FakeCache *c = reinterpret_cast<FakeCache *>(*cache);
    if (c == nullptr)
        return 0;
    for (qlnsat_credmgr_t *cm : g_watched)
        if (names(cm, c))
            g_violations++;
    if (g_live.erase(c) != 1)
        g_violations++;
    delete c;
    *cache = nullptr;
    return 0;
}

int atssl_delete_sessions(void *cache, X509 *, int)
{
    g_deleted_with.push_back(cache);
    return 0;
}

}  // extern "C"

namespace {

using api_test::open_data_dir;
using at_test::TempDir;

TEST(SessionCacheLink, TheCacheIsRegisteredWhenMadeAndReplacedWhenRebuilt)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        auto *h = static_cast<at_client_handle_t *>(open_data_dir(data.path()));
        CHILD_CHECK(h != nullptr && h->scache != nullptr, 1);
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(h);
        g_watched.push_back(cm);
        CHILD_CHECK(registered(cm, h->scache), 2);
        SSL_CTX *ctx = h->ssl_ctx, *got = nullptr;
        int first = id_of(h);
        CHILD_CHECK(at_client_get_ssl_ctx(h, nullptr, AT_SSLCTX_REBUILD_CACHE, &got) == 0, 3);
        CHILD_CHECK(got == ctx && h->ssl_ctx == ctx && id_of(h) != first, 4);
        SSL_CTX_free(got); // each call hands out a reference of the caller's own
        CHILD_CHECK(registered(cm, h->scache), 5);
        // Parameters given: rebuilt too, unless asked to keep the cache.
        int second = id_of(h);
        auto *params = reinterpret_cast<struct qlnsat_scache_params_s *>(&second);
        CHILD_CHECK(at_client_get_ssl_ctx(h, params, 0, &got) == 0 && id_of(h) != second, 6);
        SSL_CTX_free(got);
        int third = id_of(h);
        CHILD_CHECK(at_client_get_ssl_ctx(h, params, AT_SSLCTX_KEEP_CACHE, &got) == 0 &&
                      id_of(h) == third,
                  7);
        SSL_CTX_free(got);
        CHILD_CHECK(registered(cm, h->scache) && g_live.size() == 1, 8);
        // The stores call back with the registered cache.
        cm->certstore->cb(cm->certstore->cb_data, nullptr, 0);
        CHILD_CHECK(g_deleted_with.size() == 1 && g_deleted_with[0] == h->scache, 9);
        CHILD_CHECK(g_violations == 0, 10);
        CHILD_CHECK(qlnsAtTerminate(h) == 0 && g_live.empty() && g_violations == 0, 11);
        return 0;
    }));
}

TEST(SessionCacheLink, AContextHandedOutStaysUsableAfterTheCacheAndContextAreRemoved)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        auto *h = static_cast<at_client_handle_t *>(open_data_dir(data.path()));
        CHILD_CHECK(h != nullptr && h->scache != nullptr, 1);
        SSL_CTX *got = nullptr;
        CHILD_CHECK(at_client_get_ssl_ctx(h, nullptr, 0, &got) == 0 && got == h->ssl_ctx, 2);
        // The removal gives back the handle's reference; the caller's keeps the context alive
        // (the sanitizer pass sees a use after free otherwise).
        at_client_remove_scache(h);
        CHILD_CHECK(h->ssl_ctx == nullptr, 3);
        SSL *tls = SSL_new(got);
        CHILD_CHECK(tls != nullptr && SSL_get_SSL_CTX(tls) == got, 4);
        SSL_free(tls);
        SSL_CTX_free(got);
        CHILD_CHECK(qlnsAtTerminate(h) == 0 && g_violations == 0, 5);
        return 0;
    }));
}

TEST(SessionCacheLink, RemovingTheCacheClearsTheRegistrationAndTheNextUseRestoresIt)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        auto *h = static_cast<at_client_handle_t *>(open_data_dir(data.path()));
        CHILD_CHECK(h != nullptr, 1);
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(h);
        g_watched.push_back(cm);
        at_client_remove_scache(h);
        CHILD_CHECK(h->scache == nullptr && h->ssl_ctx == nullptr, 2);
        CHILD_CHECK(registered(cm, nullptr) && g_live.empty() && g_violations == 0, 3);
        SSL_CTX *got = nullptr;
        CHILD_CHECK(at_client_get_ssl_ctx(h, nullptr, 0, &got) == 0 && got != nullptr, 4);
        SSL_CTX_free(got);
        CHILD_CHECK(h->scache != nullptr && registered(cm, h->scache), 5);
        CHILD_CHECK(qlnsAtTerminate(h) == 0 && g_violations == 0, 6);
        return 0;
    }));
}

TEST(SessionCacheLink, AManagerThatOutlivesItsHandleHoldsNoCache)
{
    // Root without a data directory works on the default profile, whose data object (and
    // credential manager) stays when the handle ends.
    TempDir lhc;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = nullptr;
        CHILD_CHECK(qlnsAtInit(nullptr, &h) == 0, 1);
        auto *ch = static_cast<at_client_handle_t *>(h);
        at_ms_dataobj_t *obj = ch->own_obj;
        CHILD_CHECK(obj != nullptr && obj->is_default && ch->scache != nullptr, 2);
        qlnsat_credmgr_t *cm = obj->credmgr;
        g_watched.push_back(cm);
        CHILD_CHECK(library_init() == 0, 3); // keeps the library, and so the object, alive
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 4);
        CHILD_CHECK(registered(cm, nullptr) && g_live.empty() && g_violations == 0, 5);
        CHILD_CHECK(library_fini(nullptr) == 0, 6);
        return 0;
    }));
}

TEST(SessionCacheLink, ACacheThatCannotStartLeavesTheHandleWithoutOne)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        g_cache_enabled = false;
        auto *h = static_cast<at_client_handle_t *>(open_data_dir(data.path()));
        CHILD_CHECK(h != nullptr && h->scache == nullptr && h->ssl_ctx != nullptr, 1);
        CHILD_CHECK(registered(at_client_get_cred_mgr_ctx(h), nullptr), 2);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 3);
        return 0;
    }));
}

}  // namespace
