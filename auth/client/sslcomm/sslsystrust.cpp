// The system's default trust with its bundle file read on first need.
#include "client/sslcomm/sslsystrust.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <mutex>
#include <new>
#include <string>

namespace {

// The bundle of one store's lookup: its path, and whether it has been read into the store.
struct DeferredBundle {
    std::mutex lock;
    bool loaded = false;
    std::string path;
};

DeferredBundle *bundle_of(X509_LOOKUP *lu)
{
    return static_cast<DeferredBundle *>(X509_LOOKUP_get_method_data(lu));
}

void free_bundle(X509_LOOKUP *lu)
{
    delete bundle_of(lu);
    X509_LOOKUP_set_method_data(lu, nullptr);
}

// Reads the bundle into the store once, then answers from the store as the hashed-directory
// lookup does: the object is lent, the caller takes its own reference.
int by_subject(X509_LOOKUP *lu, X509_LOOKUP_TYPE type, const X509_NAME *name, X509_OBJECT *ret)
{
    DeferredBundle *b = bundle_of(lu);
    X509_STORE *store = X509_LOOKUP_get_store(lu);
    if (b == nullptr || store == nullptr || name == nullptr || ret == nullptr ||
        (type != X509_LU_X509 && type != X509_LU_CRL))
        return 0;
    {
        std::lock_guard<std::mutex> hold(b->lock);
        if (!b->loaded) {
            b->loaded = true;
            ERR_set_mark();
            // A missing or damaged bundle leaves the store as it is, as the eager load does.
            X509_load_cert_crl_file(lu, b->path.c_str(), X509_FILETYPE_PEM);
            ERR_pop_to_mark();
        }
    }
    if (X509_STORE_lock(store) != 1)
        return 0;
    int ok = 0;
    X509_OBJECT *found =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type, name);
    if (found != nullptr) {
        if (type == X509_LU_X509) {
            X509 *x = X509_OBJECT_get0_X509(found);
            ok = x != nullptr && X509_OBJECT_set1_X509(ret, x) == 1;
            if (ok)
                X509_free(x);  // lent: the store keeps its reference
        } else {
            X509_CRL *crl = X509_OBJECT_get0_X509_CRL(found);
            ok = crl != nullptr && X509_OBJECT_set1_X509_CRL(ret, crl) == 1;
            if (ok)
                X509_CRL_free(crl);
        }
    }
    X509_STORE_unlock(store);
    return ok;
}

X509_LOOKUP_METHOD *deferred_method()
{
    static X509_LOOKUP_METHOD *method = [] {
        X509_LOOKUP_METHOD *m = X509_LOOKUP_meth_new("deferred system trust bundle");
        if (m != nullptr) {
            X509_LOOKUP_meth_set_free(m, free_bundle);
            X509_LOOKUP_meth_set_get_by_subject(m, by_subject);
        }
        return m;
    }();
    return method;
}

}  // namespace

extern "C" int sslutl_add_system_trust(X509_STORE *store)
{
    X509_LOOKUP_METHOD *method = deferred_method();
    if (store == nullptr || method == nullptr)
        return 0;
    X509_LOOKUP *lu = X509_STORE_add_lookup(store, method);
    if (lu == nullptr)
        return 0;
    if (bundle_of(lu) == nullptr) {
        auto *b = new (std::nothrow) DeferredBundle;
        if (b == nullptr)
            return 0;
        const char *env = secure_getenv(X509_get_default_cert_file_env());
        b->path = env != nullptr ? env : X509_get_default_cert_file();
        X509_LOOKUP_set_method_data(lu, b);
    }
    ERR_set_mark();
    X509_LOOKUP *dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (dir != nullptr)
        X509_LOOKUP_add_dir(dir, nullptr, X509_FILETYPE_DEFAULT);
    X509_LOOKUP *uri = X509_STORE_add_lookup(store, X509_LOOKUP_store());
    if (uri != nullptr)
        X509_LOOKUP_add_store(uri, nullptr);
    ERR_pop_to_mark();  // as OpenSSL's own defaults: a missing directory is no error
    return dir != nullptr && uri != nullptr;
}
