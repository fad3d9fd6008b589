// The TLS part of a library handle: each handle gets an at_tls_handle_t over its profile's
// configuration and credential managers (its own and the process-shared one), found by the
// exported connection functions through the resolver, and freed when the handle ends.
#include "client/sslcomm/sslcomm_client_handle.h"

#include <pthread.h>

#include <new>

#include "client/api/at_client_handle.h"
#include "client/common/at_error.h"
#include "client/credmgr/credmgr.h"
#include "client/sslcomm/sslctxmgr.h"
#include "client/sslcomm/sslrefresh.h"
#include "qlnsat_errors.h"

namespace {

struct Binding {
    at_client_handle_t *owner;
    at_tls_handle_t tls;
    Binding *next;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Binding *g_bindings = nullptr; // guarded by g_lock

Binding *find_locked(const void *api_handle)
{
    for (Binding *b = g_bindings; b != nullptr; b = b->next)
        if (b->owner == api_handle)
            return b;
    return nullptr;
}

at_tls_handle_t *resolve(void *api_handle)
{
    pthread_mutex_lock(&g_lock);
    Binding *b = find_locked(api_handle);
    pthread_mutex_unlock(&g_lock);
    // An unknown pointer is never taken for a TLS record: it may be anything.
    return b != nullptr ? &b->tls : nullptr;
}

at_tls_credsrc_t source_of(qlnsat_credmgr_t *cm)
{
    at_tls_credsrc_t s{nullptr, nullptr};
    if (cm != nullptr) {
        s.ops = credmgr_tls_credsrc_ops();
        s.self = cm;
    }
    return s;
}

// The process-shared manager is the default profile's, whose data object is made on first
// use; it is reached only when a connection asks for it (local-host credentials), so that a
// handle of another profile does not create the default profile just by being made.
qlnsat_credmgr_t *shared_of(void *self)
{
    return at_client_get_shared_cred_mgr_ctx(static_cast<at_client_handle_t *>(self));
}

const at_tls_credsrc_ops_t *real_ops()
{
    return credmgr_tls_credsrc_ops();
}

int shared_trusted_dir(void *self, at_string_t *out)
{
    qlnsat_credmgr_t *cm = shared_of(self);
    return cm != nullptr ? real_ops()->get_trusted_store_directory(cm, out) : QLNSAT_ERR_NOTFOUND;
}

int shared_use_sys_dir(void *self)
{
    qlnsat_credmgr_t *cm = shared_of(self);
    return cm != nullptr ? real_ops()->get_use_system_default_trust_dir(cm) : QLNSAT_ERR_NOTFOUND;
}

int shared_sys_dir(void *self, at_string_t *out)
{
    qlnsat_credmgr_t *cm = shared_of(self);
    return cm != nullptr ? real_ops()->get_sys_store_directory(cm, out) : QLNSAT_ERR_NOTFOUND;
}

int shared_skew(void *self)
{
    qlnsat_credmgr_t *cm = shared_of(self);
    return cm != nullptr ? real_ops()->get_clock_skew_tolerance(cm) : 0;
}

int shared_privkey(void *self, int kind, EVP_PKEY **out)
{
    qlnsat_credmgr_t *cm = shared_of(self);
    return cm != nullptr ? real_ops()->get_privkey(cm, kind, out) : QLNSAT_ERR_NOTFOUND;
}

int shared_lhc(void *self, const char *owner, const char *domain, at_string_t *path)
{
    qlnsat_credmgr_t *cm = shared_of(self);
    return cm != nullptr ? real_ops()->check_LHC_owner(cm, owner, domain, path)
                         : QLNSAT_ERR_NOTFOUND;
}

const at_tls_credsrc_ops_t shared_ops = {
    shared_trusted_dir, shared_use_sys_dir, shared_sys_dir,
    shared_skew,        shared_privkey,     shared_lhc,
};

} // namespace

extern "C" {

at_tls_handle_t *at_client_tls_handle(void *api_handle)
{
    return api_handle != nullptr ? resolve(api_handle) : nullptr;
}

void *at_client_tls_owner(const at_tls_handle_t *tls)
{
    void *owner = nullptr;
    pthread_mutex_lock(&g_lock);
    for (Binding *b = g_bindings; b != nullptr; b = b->next)
        if (&b->tls == tls)
            owner = b->owner;
    pthread_mutex_unlock(&g_lock);
    return owner;
}

SSL_CTX *at_client_make_ssl_ctx(struct at_client_handle_s *handle)
{
    if (handle == nullptr) {
        AT_ERR_PUT(AT_LIB_SSL, 0, QLNSAT_ERR_INVALIDARG, "no handle");
        return nullptr;
    }
    pthread_mutex_lock(&g_lock);
    Binding *b = find_locked(handle);
    if (b == nullptr) {
        b = new (std::nothrow) Binding{};
        if (b == nullptr) {
            pthread_mutex_unlock(&g_lock);
            AT_ERR_PUT(AT_LIB_SSL, 0, QLNSAT_ERR_NOMEM, "tls handle");
            return nullptr;
        }
        b->owner = handle;
        b->tls.config = at_client_get_config(handle);
        b->tls.credmgr = source_of(at_client_get_cred_mgr_ctx(handle));
        b->tls.shared_credmgr.ops = &shared_ops;
        b->tls.shared_credmgr.self = handle;
        // A refresh a peer check finds due is only scheduled there (sslrefresh.h).
        b->tls.refresh_trust = sslrefresh_schedule;
        if (at_tls_handle_init(&b->tls) != 0) {
            pthread_mutex_unlock(&g_lock);
            delete b;
            AT_ERR_PUT(AT_LIB_SSL, 0, QLNSAT_ERR_NOMEM, "tls handle");
            return nullptr;
        }
        b->next = g_bindings;
        g_bindings = b;
        at_tls_set_handle_resolver(resolve);
        if (at_tls_default_handle() == nullptr)
            at_tls_set_default_handle(&b->tls);
    }
    pthread_mutex_unlock(&g_lock);
    // The handle keeps its own reference; the record keeps the one connections share.
    SSL_CTX *ctx = nullptr;
    if (at_tls_get_context(&b->tls, 0, &ctx) != 0)
        return nullptr;
    return ctx;
}

void at_client_release_tls(struct at_client_handle_s *handle)
{
    if (handle == nullptr)
        return;
    pthread_mutex_lock(&g_lock);
    Binding *found = nullptr;
    for (Binding **p = &g_bindings; *p != nullptr; p = &(*p)->next) {
        if ((*p)->owner == handle) {
            found = *p;
            *p = found->next;
            break;
        }
    }
    if (found != nullptr) {
        at_tls_handle_fini(&found->tls); // also stops it being the default handle
        if (at_tls_default_handle() == nullptr && g_bindings != nullptr)
            at_tls_set_default_handle(&g_bindings->tls);
    }
    pthread_mutex_unlock(&g_lock);
    delete found;
}

} // extern "C"
