// Secure connections: the connection object, the handshake drivers and the exported
// qlnsAtSecConn... functions. Nothing here throws: every path ends in a result code.
#include "client/sslcomm/sslconn.h"

#include <errno.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/credmgr/at_cert.h"
#include "client/sslcomm/sslcallback.h"
#include "client/sslcomm/sslctxmgr.h"
#include "client/sslcomm/sslrefresh.h"
#include "client/utils/at_hostname.h"
#include "qlnsat_log.h"

// Records the code and text under AT_LIB_SSL and yields the code, so a failing path can record and
// return in one statement.
#define ERR(code, text) AT_ERR_PUT(AT_LIB_SSL, 0, (code), (text))

namespace {

// Frees its string at the end of the scope. A function with several lookups can then return from
// the middle without leaking, and c() gives "" for an unset string, so the result can go straight
// to strcmp.
struct AtStr {
    at_string_t s{nullptr, 0};
    ~AtStr() { at_strfini(&s); }
    const char *c() const { return s.str ? s.str : ""; }
};

// The own certificate's domain type is "localhost".
bool is_localhost_cert(X509 *cert)
{
    AtStr subject, dtype;
    // The && chain stops at the first lookup that fails, so a certificate without a readable
    // principal simply counts as not local-host.
    bool lhc = get_subject_name(cert, &subject.s) == 0 &&
               get_prpl_details(&subject.s, &dtype.s, nullptr, nullptr, AT_PRPL_LENIENT) == 0 &&
               strcmp(dtype.c(), "localhost") == 0;
    // A failed lookup is an ordinary answer here. Without the clearing, its error record would
    // later look like the cause of some other failure.
    at_err_clear();
    return lhc;
}

// Whether an SSL_ERROR_SSL is the peer vanishing without a close notification.
bool is_unexpected_eof()
{
    // Peeks instead of taking the error, because map_step still walks the queue afterwards to look
    // for a verification failure.
    unsigned long e = ERR_peek_last_error();
    return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Fixed 1024-bit safe prime (RFC 2409 second Oakley group), generator 2.
EVP_PKEY *make_dh1024()
{
    // Returns null when a step fails. The allocations are tested together before first use, and
    // the free functions accept null, so one clean-up path serves success and failure alike.
    BIGNUM *p = BN_get_rfc2409_prime_1024(nullptr);
    BIGNUM *g = BN_new();
    EVP_PKEY *pkey = nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    // Only the parameters p and g are set (EVP_PKEY_KEY_PARAMETERS), no key pair: OpenSSL makes
    // the ephemeral key from them during the handshake. The built key has its own copy of the
    // numbers, so p, g and params are freed below in either case.
    if (p != nullptr && g != nullptr && bld != nullptr && pctx != nullptr && BN_set_word(g, 2) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) &&
        (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(pctx) == 1)
        EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEY_PARAMETERS, params);
    EVP_PKEY_CTX_free(pctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(p);
    BN_free(g);
    return pkey;
}

// The types that by definition have no encryption or no peer authentication run at security
// level 0 and TLS 1.2 at most, on their own TLS object only.
void lower_security(SSL *tls)
{
    // OpenSSL refuses suites without encryption or authentication, and a 1024-bit DH group, at
    // higher security levels. The version cap is needed as well: SSL_set_cipher_list does not
    // govern TLS 1.3 suites, so without it a TLS 1.3 handshake would pass over the list chosen for
    // these types.
    SSL_set_security_level(tls, 0);
    SSL_set_max_proto_version(tls, TLS1_2_VERSION);
}

}  // namespace

extern "C" {

// The way back from an SSL object to its connection, for callbacks that OpenSSL calls with the SSL
// object alone. Null when sslconn_register has not run for this object.
sslconn_t *sslconn_get_ex_data(SSL *tls)
{
    int idx = sslutl_get_at_data_index(1);
    if (tls == nullptr || idx < 0)
        return nullptr;
    return static_cast<sslconn_t *>(SSL_get_ex_data(tls, idx));
}

// Attaches the connection to its SSL object so that sslconn_get_ex_data finds it. drive calls it
// for both roles and sslconn_accept calls it again on each step; storing the same pointer twice
// does no harm.
static int sslconn_register(sslconn_t *c)
{
    int idx = sslutl_get_at_data_index(1);
    // A negative index means that none has been made yet: the call with 0 makes it, and the call
    // with 1 then reads it back.
    if (idx < 0) {
        sslutl_get_at_data_index(0);
        idx = sslutl_get_at_data_index(1);
    }
    if (idx < 0 || SSL_set_ex_data(c->tls, idx, c) != 1)
        return QLNSAT_ERR_SSL_REGISTER;
    c->registered = 1;
    return 0;
}

// Null comes back only when the object itself cannot be allocated, and *rc is then still 0, so a
// caller must test the pointer first. Later failures return the partly built object with *rc set,
// and the caller hands it to sslconn_delete.
sslconn_t *sslconn_new(at_tls_handle_t *h, int flags, int *rc)
{
    *rc = 0;
    sslconn_t *c = static_cast<sslconn_t *>(at_calloc(sizeof(sslconn_t), nullptr));
    if (c == nullptr) {
        ERR(QLNSAT_ERR_NOMEM, "sslconn");
        return nullptr;
    }
    c->flags = flags;
    // Both branches leave one context reference in c->context, which sslconn_delete gives back.
    // context_is_shared affects logging, not whether that reference is dropped.
    if (h != nullptr) {
        c->handle = h;
        int grc = at_tls_get_context(h, flags, &c->context);
        if (grc != 0) {
            *rc = grc;
            return c;
        }
        c->context_is_shared = 1;
    } else {
        // Without a handle the connection works for the process's default one. Keeping it in
        // c->handle lets the credential loading and the session-id context use that handle too.
        c->handle = at_tls_default_handle();
        // The kept context of the default handle, rebuilt whenever its trust changed.
        c->context = sslctxhandler_get_cached_ctx(c->handle);
        c->context_is_shared = 1;
        if (c->context == nullptr) {
            *rc = ERR(QLNSAT_ERR_SSL_CONTEXT, "ssl context creation failed");
            return c;
        }
    }
    c->tls = SSL_new(c->context);
    if (c->tls == nullptr) {
        kqrlog_msg(1, "Error creating new SSL connection\n");
        *rc = ERR(QLNSAT_ERR_SSL_FAILED, "ssl connection object");
        return c;
    }
    // Starts from the strictest rule, a peer certificate that is present and verified;
    // sslconn_masktoservice relaxes it by service type. The null callback leaves the verify
    // callback inherited from the context in place.
    SSL_set_verify(c->tls, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return c;
}

// Releases what the connection holds, in whatever state sslconn_new or a later step left it. It
// sends no close notification, so a caller that wants one shuts the connection down first.
void sslconn_delete(sslconn_t *c)
{
    if (c == nullptr)
        return;
    X509_free(c->peer_cert);
    sk_X509_pop_free(c->jit_chain, X509_free);
    // The connection holds its own reference to the cached session, taken over in
    // sslconn_set_csinfo, so the session can live on elsewhere after this free.
    if (c->csinfo != nullptr && c->csinfo->session != nullptr) {
        kqrlog_msg(4, "removing at connection %x with session %x; ref count %d", c,
                   c->csinfo->session, 0);
        SSL_SESSION_free(c->csinfo->session);
    }
    if (c->tls != nullptr) {
        kqrlog_msg(4, "freeing SSL <%x>", c->tls);
        SSL_free(c->tls);
    }
    if (c->context != nullptr) {
        if (!c->context_is_shared)
            kqrlog_msg(4, "freeing SSL_CTX <%x>", c->context);
        SSL_CTX_free(c->context);  // the shared one: our own reference
    }
    // Wipes the record so that the freed memory keeps no session id and no stale pointers.
    memset(c, 0, sizeof *c);
    at_free(c);
}

namespace {

// An own credential decoded once per handle: decoding certificates (their public keys go
// through the provider decoders) and reading the key would otherwise cost each connection more
// than its handshake's own work. The key belongs to the certificate it was read for, so an
// entry never goes stale: a renewed credential is another text.
struct OwnCred {
    // The first certificate of the credential text, the connection's own. It is kept apart from
    // the chain, which holds the certificates that follow it.
    X509 *leaf = nullptr;
    STACK_OF(X509) *chain = nullptr;
    EVP_PKEY *key = nullptr;
    // One of the AT_TLS_KEY_ kinds, derived from the leaf; read_key passes it to the credential
    // source to say which private key is wanted.
    int kind = AT_TLS_KEY_USER;
    // 1 when the leaf's domain type is "localhost"; its key is then looked up in the machine-wide
    // credential manager first.
    int lhc = 0;
    // Runs when the last shared_ptr goes. An entry dropped from the cache therefore stays valid
    // for a connection that is still loading it.
    ~OwnCred()
    {
        X509_free(leaf);
        sk_X509_pop_free(chain, X509_free);
        EVP_PKEY_free(key);
    }
};

// Bounds the cache without tracking use: when 16 entries are present, the next insertion empties
// the map first and is then its single entry.
constexpr size_t kCredCacheMax = 16;

// Lives behind the handle's cred_cache pointer and is read and filled under the handle's lock. The
// key is the whole credential text, so two credentials share an entry only when their text is
// identical.
struct CredCache {
    std::map<std::string, std::shared_ptr<OwnCred>> entries;
};

// Splits the PEM text into leaf and chain and derives the key kind. For a text with the
// certificates srv and broker, in that order, leaf becomes srv and chain holds broker alone. On
// failure the caller's OwnCred frees what was read so far.
int decode_chain(const char *credential, OwnCred *out)
{
    // The length -1 means a null-terminated text. The BIO reads the caller's buffer in place, so
    // the text must stay unchanged until BIO_free.
    BIO *bio = BIO_new_mem_buf(credential, -1);
    if (bio == nullptr)
        return ERR(QLNSAT_ERR_NOMEM, "Bio");
    out->chain = sk_X509_new_null();
    X509 *x;
    while (out->chain != nullptr &&
           (x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) != nullptr) {
        // The order in the text matters: whatever comes first is taken as the own certificate and
        // decides the kind of key.
        if (out->leaf == nullptr) {
            out->leaf = x;
            if (is_rb_auth_broker(x) == 1)
                out->kind = AT_TLS_KEY_ROOT_BROKER;
            else if (is_auth_broker(x) == 1)
                out->kind = AT_TLS_KEY_AUTH_BROKER;
            // A broker's certificate is never tested for the local-host type, since its kind has
            // already been changed from AT_TLS_KEY_USER.
            if (out->kind == AT_TLS_KEY_USER && is_localhost_cert(x))
                out->lhc = 1;
        } else if (sk_X509_push(out->chain, x) <= 0) {
            X509_free(x);
        }
    }
    BIO_free(bio);
    // OpenSSL reports the end of the PEM text as an error. Left in the queue, it would distort a
    // later SSL_get_error on this thread.
    ERR_clear_error();
    // Also reached when the chain stack could not be allocated, because the loop then does not run
    // at all.
    if (out->leaf == nullptr) {
        kqrlog_msg(1, "Failed to add certificate in sslconn_loadchain");
        ERR(-1, "Failed to add certificate ");
        return -1;
    }
    return 0;
}

// Fetches the private key that belongs to the decoded leaf. It has to run after decode_chain,
// which sets the kind and the lhc mark it relies on.
int read_key(at_tls_handle_t *h, OwnCred *cred)
{
    // A local-host credential takes its key from the machine-wide source when there is one and
    // falls back to the profile's own source otherwise. Other credentials use the profile's
    // source. Without a handle no source is found and the result is QLNSAT_ERR_NOTFOUND.
    const at_tls_credsrc_t *cm = nullptr;
    if (h != nullptr && cred->lhc && h->shared_credmgr.ops != nullptr)
        cm = &h->shared_credmgr;
    else if (h != nullptr && h->credmgr.ops != nullptr)
        cm = &h->credmgr;
    if (cm == nullptr || cm->ops->get_privkey == nullptr)
        return ERR(QLNSAT_ERR_NOTFOUND, "Unable to retrieve credmgr");
    int rc = cm->ops->get_privkey(cm->self, cred->kind, &cred->key);
    // A source that reports success but hands over no key is treated as not found, so the caller
    // can rely on a non-null key after 0.
    if (rc != 0 || cred->key == nullptr)
        return ERR(rc != 0 ? rc : QLNSAT_ERR_NOTFOUND, "get_privkey");
    // Compares the key with the certificate's public key before the pair can enter the cache, so a
    // mismatch shows up as SSLCOMM_ERR_PRIVKEY here and not as an obscure handshake failure.
    if (X509_check_private_key(cred->leaf, cred->key) != 1) {
        ERR_clear_error();
        kqrlog_msg(1, "Failed to add Private Key file in sslconn_loadkey");
        return ERR(SSLCOMM_ERR_PRIVKEY, "Failed to add Private Key ");
    }
    return 0;
}

// The decoded credential with its key, from the handle's cache or made now.
int own_credential(at_tls_handle_t *h, const char *credential, std::shared_ptr<OwnCred> *out)
{
    if (h != nullptr) {
        pthread_mutex_lock(&h->lock);
        auto *cache = static_cast<CredCache *>(h->cred_cache);
        if (cache != nullptr) {
            auto it = cache->entries.find(credential);
            if (it != cache->entries.end())
                *out = it->second;
        }
        pthread_mutex_unlock(&h->lock);
        // The copied shared_ptr keeps the entry alive after the lock is released, even if another
        // thread empties the cache now.
        if (*out)
            return 0;
    }
    auto cred = std::make_shared<OwnCred>();
    int rc = decode_chain(credential, cred.get());
    if (rc == 0)
        rc = read_key(h, cred.get());
    // Failures are not kept, so the next connection tries again, for instance after the key has
    // become available.
    if (rc != 0)
        return rc;
    if (h != nullptr) {
        pthread_mutex_lock(&h->lock);
        auto *cache = static_cast<CredCache *>(h->cred_cache);
        // The cache is made on first use. If there is no memory for it, the connection goes on
        // with its own decoded credential and nothing is kept.
        if (cache == nullptr)
            h->cred_cache = cache = new (std::nothrow) CredCache;
        if (cache != nullptr) {
            // Entries thrown out here cost a new decoding later, nothing more: connections that
            // use them hold their own references.
            if (cache->entries.size() >= kCredCacheMax)
                cache->entries.clear();
            cache->entries[credential] = cred;
        }
        pthread_mutex_unlock(&h->lock);
    }
    *out = std::move(cred);
    return 0;
}

}  // namespace

// Does not take the handle's lock, so the caller must make sure that no connection is loading a
// credential from this handle at the same time. Calling it twice is harmless, since the pointer is
// set to null and deleting null does nothing.
extern "C" void sslconn_free_cred_cache(at_tls_handle_t *h)
{
    delete static_cast<CredCache *>(h->cred_cache);
    h->cred_cache = nullptr;
}

// Own certificate, chain certificates and key go on the TLS object: the shared context stays
// unchanged.
static int sslconn_loadcred(sslconn_t *c, const char *credential)
{
    // Also serves the server-name callback, which calls it a second time on the same connection
    // with another handle and credential.
    if (c->tls == nullptr)
        return SSLCOMM_ERR_BAD_SESSION_HANDLE;
    std::shared_ptr<OwnCred> cred;
    int rc = own_credential(c->handle, credential, &cred);
    if (rc != 0)
        return rc;
    // Recorded before the TLS object is touched, so the connection describes the credential even
    // when one of the next steps fails.
    c->key_kind = cred->kind;
    c->lhc = cred->lhc;
    // The certificate must go first: the chain certificates are added to the slot of the current
    // certificate, and OpenSSL checks the private key against it. These calls take their own
    // references, so the cached credential keeps its objects.
    if (SSL_use_certificate(c->tls, cred->leaf) != 1) {
        kqrlog_msg(1, "Failed to add certificate in sslconn_loadchain");
        return ERR(-1, "Failed to add certificate ");
    }
    for (int i = 0; i < sk_X509_num(cred->chain); i++) {
        if (SSL_add1_chain_cert(c->tls, sk_X509_value(cred->chain, i)) != 1) {
            kqrlog_msg(1, "Failed to add certificate in sslconn_loadchain");
            return ERR(-1, "Failed to add certificate ");
        }
    }
    if (SSL_use_PrivateKey(c->tls, cred->key) != 1) {
        ERR_clear_error();
        kqrlog_msg(1, "Failed to add Private Key file in sslconn_loadkey");
        return ERR(SSLCOMM_ERR_PRIVKEY, "Failed to add Private Key ");
    }
    return 0;
}

// Sets up what must stand before the first handshake step: extensions, service mask, ciphers and
// own credential. drive calls sslconn_masktoservice next, which reads the mask stored here.
int sslconn_initialize(sslconn_t *c, const char *credential, int mask, qlnsat_comm_extn_t *ex,
                       unsigned int count, int flags, int client)
{
    if (c->tls == nullptr) {
        kqrlog_msg(1, " SSL structure not created!\n");
        return ERR(SSLCOMM_ERR_BAD_SESSION_HANDLE, "SSL structure not created");
    }
    // The pointer is kept, not a copy. On a server choose_server_name reads the array during the
    // handshake, so the caller's array has to stay valid until the handshake is over.
    c->extns = ex;
    c->extn_count = count;
    c->flags = flags;
    c->is_client = client;
    // The name travels in the client's first message, so it has to be set before the handshake
    // starts. A server's extension carries a callback instead of data and is dealt with in
    // choose_server_name.
    for (unsigned int i = 0; ex != nullptr && i < count; i++)
        if (ex[i].type == QLNSAT_COMM_EXTN_SNI && client && ex[i].data != nullptr)
            SSL_set_tlsext_host_name(c->tls, ex[i].data);
    // After a retry result a caller may repeat a write from a buffer at another address with the
    // same contents. Without this mode OpenSSL rejects the repeated call as a bad write retry.
    SSL_set_mode(c->tls, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    c->service_mask = mask;
    // Bit 0x08 selects Diffie-Hellman suites, including the anonymous ones that work without a
    // certificate; sslconn_masktoservice turns peer verification off for the same bit.
    if (mask & 0x08) {
        lower_security(c->tls);
        SSL_set_cipher_list(c->tls, "DH");
    }
    if (credential != nullptr) {
        kqrlog_msg(4, "Credential for connection:");
        kqrlog_msg(4, "%s", credential);
        int rc = sslconn_loadcred(c, credential);
        if (rc != 0)
            return rc;
    } else if (mask & 0x08) {
        kqrlog_msg(3, "No certificate file, Using DH");
        // The server supplies the Diffie-Hellman parameters and the client receives them in the
        // handshake, so a client needs none.
        EVP_PKEY *dh = client ? nullptr : make_dh1024();
        // SSL_set0_tmp_dh_pkey takes the key over only on success, so on failure it is still ours
        // to free; freeing null after a failed make_dh1024 is allowed.
        if (!client && (dh == nullptr || SSL_set0_tmp_dh_pkey(c->tls, dh) != 1)) {
            EVP_PKEY_free(dh);
            kqrlog_msg(1, "get_dh1024 failed");
            return ERR(SSLCOMM_ERR_DH, "get_dh1024 failed");
        }
        SSL_set_options(c->tls, SSL_OP_SINGLE_DH_USE);
    } else {
        // Not an error at this point: whether a connection can do without an own certificate is
        // settled in the handshake.
        kqrlog_msg(3, "No Credential for connection");
    }
    return 0;
}

// Turns the service mask into verification and cipher rules on this TLS object. Mask 0 changes
// nothing, so the strict verification from sslconn_new stays. Mask 0x04 allows suites without
// encryption but still verifies the peer.
int sslconn_masktoservice(sslconn_t *c)
{
    kqrlog_msg(4, "verify mask <%d>\n", c->service_mask);
    // Bits 0x02 and 0x08 both mean that the peer is not verified; drive uses the same pair to skip
    // its check of the library's type extension.
    if (c->service_mask & (0x02 | 0x08))
        SSL_set_verify(c->tls, SSL_VERIFY_NONE, nullptr);
    // The level has to drop as well, since OpenSSL would otherwise not negotiate the eNULL suites
    // even though they are listed.
    if (c->service_mask & 0x04) {
        lower_security(c->tls);
        if (SSL_set_cipher_list(c->tls, "eNULL") != 1) {
            kqrlog_msg(1, "Failed to add ciphers in sslconn_masktoservice");
            return ERR(SSLCOMM_ERR_SET_CIPHER_LIST, "SSLCOMM_ERR_SET_CIPHER_LIST");
        }
    }
    // Leaves out SSL_VERIFY_FAIL_IF_NO_PEER_CERT, so a server completes the handshake with a
    // client that sends no certificate. It comes last and so wins over the setting above: a mask
    // of 0x12 ends with SSL_VERIFY_PEER, not SSL_VERIFY_NONE.
    if (c->service_mask & 0x10)
        SSL_set_verify(c->tls, SSL_VERIFY_PEER, nullptr);
    return 0;
}

int sslconn_setfd(sslconn_t *c, int fd)
{
    if (c->tls == nullptr)
        return ERR(SSLCOMM_ERR_BAD_SESSION_HANDLE, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    if (fd == -1) {
        kqrlog_msg(1, "Bad fd: %d\n", fd);
        return ERR(SSLCOMM_ERR_BAD_SOCKET, "SSLCOMM_ERR_BAD_SOCKET");
    }
    // One descriptor serves both directions. OpenSSL does not close it when the TLS object is
    // freed, so the socket stays the caller's to close.
    if (SSL_set_fd(c->tls, fd) != 1) {
        kqrlog_msg(1, "Failed to set fd for the connection");
        return ERR(SSLCOMM_ERR_SET_FD, "Failed to set communication channel for the session");
    }
    return 0;
}

// The session-id context: sessions resume only under the same service type and own
// certificate. Set only while a session cache is in use.
static void set_session_context(sslconn_t *c)
{
    // Has to run after the credential is loaded, because the own certificate is read from the TLS
    // object. A mode of 0 or less, or no hook at all, leaves the context unset.
    at_tls_handle_t *h = c->handle;
    if (h == nullptr || h->scache.mode == nullptr || h->scache.mode(h->scache.cache) <= 0)
        return;
    unsigned char sid[SSL_MAX_SID_CTX_LENGTH];
    unsigned int len = 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    X509 *own = SSL_get_certificate(c->tls);
    EVP_MD_CTX *d = EVP_MD_CTX_new();
    // The context is SHA-256 over "default", the service mask and the SHA-256 digest of the own
    // certificate. Two connections with the same certificate but masks 0 and 0x04 thus get
    // different values and do not resume each other's sessions. Without a certificate, the first
    // two parts alone count.
    if (d != nullptr && EVP_DigestInit_ex(d, EVP_sha256(), nullptr) == 1) {
        EVP_DigestUpdate(d, "default", 7);
        EVP_DigestUpdate(d, &c->service_mask, sizeof c->service_mask);
        unsigned char der_md[EVP_MAX_MD_SIZE];
        unsigned int der_len = 0;
        if (own != nullptr && X509_digest(own, EVP_sha256(), der_md, &der_len) == 1)
            EVP_DigestUpdate(d, der_md, der_len);
        EVP_DigestFinal_ex(d, md, &len);
    }
    EVP_MD_CTX_free(d);
    // A SHA-256 digest has 32 bytes, which is just SSL_MAX_SID_CTX_LENGTH, so nothing is cut off;
    // the limit guards the copy should the digest be changed. If no digest could be started, len
    // stays 0 and no context is set.
    if (len > sizeof sid)
        len = sizeof sid;
    memcpy(sid, md, len);
    if (len > 0)
        SSL_set_session_id_context(c->tls, sid, len);
}

// Turns the result of one handshake step into a library code and an errno. The two retry codes set
// EAGAIN, a lost or closed connection sets ECONNRESET, and other failures set 0.
static int map_step(sslconn_t *c, int r, const char *what)
{
    // Must come before other OpenSSL calls on this thread, because SSL_get_error also looks at the
    // error queue. errno is read next, before logging can change it.
    int e = SSL_get_error(c->tls, r);
    int saved = errno;
    kqrlog_msg(e == SSL_ERROR_NONE ? 3 : 2, c->is_client
                   ? "SSL_connect returned with <%d> SSL error <%d> errno <%d>\n"
                   : "SSL_accept returned with <%d> SSL error <%d> errno <%d>\n",
               r, e, saved);
    (void)what;
    switch (e) {
    case SSL_ERROR_NONE:
        return 0;
    case SSL_ERROR_WANT_READ:
        errno = EAGAIN;
        ERR(SSLCOMM_ERR_EWB_READ, "SSLCOMM_ERR_EWB_READ");
        return SSLCOMM_ERR_EWB_READ;
    case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        ERR(SSLCOMM_ERR_EWB_WRITE, "SSLCOMM_ERR_EWB_WRITE");
        return SSLCOMM_ERR_EWB_WRITE;
    case SSL_ERROR_SYSCALL:
        errno = ECONNRESET;
        return ERR(SSLCOMM_ERR_IO, "SSLCOMM_ERR_IO");
    case SSL_ERROR_ZERO_RETURN:
        // Answers the peer's close notification. errno is set only after this, since sslconn_close
        // may change it.
        sslconn_close(c);
        errno = ECONNRESET;
        return ERR(SSLCOMM_ERR_SESSION_CLOSED, "SSLCOMM_ERR_SESSION_CLOSED");
    default:
        break;
    }
    // OpenSSL 3 reports a peer that vanished as a protocol error. The test must stand before the
    // loop below, which empties the queue it looks at.
    if (is_unexpected_eof()) {
        errno = ECONNRESET;
        return ERR(SSLCOMM_ERR_SESSION_CLOSED, "SSLCOMM_ERR_SESSION_CLOSED");
    }
    bool verify_failed = false;
    unsigned long code;
    const char *file;
    int line, frame = 0;
    if (c->is_client)
        kqrlog_msg(2, "\tERROR STACK REPORT BEGIN");
    // Empties the queue and notes on the way whether a certificate check failed, since that entry
    // need not be the first one.
    while ((code = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
        if (c->is_client)
            kqrlog_msg(2, "\n \tFrame :%d\n", frame++);
        if (ERR_GET_LIB(code) == ERR_LIB_SSL &&
            ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED)
            verify_failed = true;
    }
    errno = 0;
    // A client learns that the server's certificate was refused. On a server the same failure ends
    // as -1, which drive reports as QLNSAT_ERR_SSL_FAILED.
    if (c->is_client && verify_failed)
        return ERR(SSLCOMM_ERR_QLNS_VERIFY_FAIL, "SSLCOMM_ERR_QLNS_VERIFY_FAIL");
    return ERR(-1, "SSLCOMM_ERR_FAILED_OPERATION");
}

// Runs one step of the server handshake. With a non-blocking socket it is called again after a
// retry code, and once the handshake is finished it returns 0 without doing anything.
int sslconn_accept(sslconn_t *c)
{
    if (c == nullptr || c->tls == nullptr)
        return SSLCOMM_ERR_BAD_SESSION_HANDLE;
    ERR_clear_error();
    if (SSL_is_init_finished(c->tls))
        return 0;
    // The server-name callback finds its connection through this registration, so a server does
    // not go on without it.
    if (sslconn_register(c) != 0)
        return QLNSAT_ERR_SSL_REGISTER;
    // Done once per connection: setting the state again would reset the handshake and lose the
    // progress made before a retry.
    if (!c->role_set) {
        SSL_set_accept_state(c->tls);
        c->role_set = 1;
    }
    return map_step(c, SSL_do_handshake(c->tls), "SSL_accept");
}

// The client's counterpart of sslconn_accept, with the same rules for calling it again. It does
// not register the connection, which drive has tried to do before.
int sslconn_connect(sslconn_t *c)
{
    if (c == nullptr || c->tls == nullptr)
        return SSLCOMM_ERR_BAD_SESSION_HANDLE;
    ERR_clear_error();
    if (SSL_is_init_finished(c->tls))
        return 0;
    if (!c->role_set) {
        SSL_set_connect_state(c->tls);
        c->role_set = 1;
    }
    return map_step(c, SSL_do_handshake(c->tls), "SSL_connect");
}

// Gives the caller the peer's certificate as PEM text in *peer and keeps the decoded one in
// c->peer_cert, which the later identity checks read. A *peer that is already set is left alone.
int sslconn_getpeercertificate(sslconn_t *c, qlnsat_credential_t *peer)
{
    if (*peer != nullptr) {
        kqrlog_msg(4, "Peer certificate already attached to connection %x \n", c);
        return 0;
    }
    // A reference of our own: it passes to c->peer_cert at the end, and the failing paths before
    // that free it.
    X509 *cert = SSL_get1_peer_certificate(c->tls);
    if (cert == nullptr) {
        kqrlog_msg(3, "No peer certificate attached to connection %x \n", c);
        return ERR(SSLCOMM_ERR_NO_PEER_CERT, "No peer certificate attached");
    }
    char name[1024];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    kqrlog_msg(3, "Peer subject: %s", name);
    X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof name);
    kqrlog_msg(3, "Peer issuer: %s", name);
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1) {
        BIO_free(bio);
        X509_free(cert);
        return ERR(QLNSAT_ERR_NOMEM, "Bio");
    }
    char *data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // One byte more than the PEM text. The copy below does not write it, so it stays as at_calloc
    // gave it and ends the string.
    char *out = static_cast<char *>(at_calloc(static_cast<int>(len) + 1, nullptr));
    if (out == nullptr) {
        BIO_free(bio);
        X509_free(cert);
        return ERR(QLNSAT_ERR_NOMEM, "buffer");
    }
    memcpy(out, data, static_cast<size_t>(len));
    BIO_free(bio);
    *peer = out;
    X509_free(c->peer_cert);
    c->peer_cert = cert;
    return 0;
}

static bool carries_library_type(X509 *cert)
{
    AtStr type;
    // An extension that can be read but is empty counts as missing.
    bool ok = get_cert_type(cert, &type.s) == 0 && type.s.len > 0;
    at_err_clear();
    return ok;
}

static bool chain_carries_library_type(STACK_OF(X509) *chain)
{
    // A null or empty chain passes. That suits the just-in-time chain, which may be unset, and it
    // is why the caller tests the peer's own certificate separately.
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); i++)
        if (!carries_library_type(sk_X509_value(chain, i)))
            return false;
    return true;
}

// A library identity comes only from a chain that carries the library's type extension: the
// peer's certificate and every certificate it was verified through, up to the trust anchor
// (OpenSSL's verified chain, and the chain of a just-in-time verification that completed it).
// A verified peer without it, or one vouched for by an authority without it (a public authority
// of the system's trust directory, say), is not the peer of a verified service type. A resumed
// session keeps no verified chain: the certificates the peer sent stand for it.
static bool peer_has_library_type(sslconn_t *c)
{
    if (c->peer_cert == nullptr)
        return false;
    // Both calls lend the chain, so it must not be freed here. On a server SSL_get_peer_cert_chain
    // leaves out the client's own certificate, another reason for testing c->peer_cert by itself.
    STACK_OF(X509) *chain = c->tls != nullptr ? SSL_get0_verified_chain(c->tls) : nullptr;
    if (chain == nullptr && c->tls != nullptr)
        chain = SSL_get_peer_cert_chain(c->tls);
    bool ok = carries_library_type(c->peer_cert) && chain_carries_library_type(chain) &&
              chain_carries_library_type(c->jit_chain);
    if (!ok)
        kqrlog_msg(1, "Peer certificate missing taliven extensions.\n");
    return ok;
}

// Whether the certificate is issued for the host: a subject alternative name (DNS or IP) or,
// without DNS names, the common name equal to it; else one of those names denoting the same
// host by name or address, as host names are compared throughout the library.
static bool names_host_or_throw(X509 *cert, const char *host);

static bool names_host(X509 *cert, const char *host)
{
    try {
        return names_host_or_throw(cert, host);
    } catch (...) {
        // Out of memory while collecting the names: the host is not confirmed.
        at_err_clear();
        return false;
    }
}

static bool names_host_or_throw(X509 *cert, const char *host)
{
    // The direct comparison comes first and needs no lookup. A pattern must fill a whole label:
    // *.dom is accepted, w*.dom is not. The address test applies when host is itself an IP
    // address.
    if (X509_check_host(cert, host, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1 ||
        X509_check_ip_asc(cert, host, 0) == 1)
        return true;
    std::vector<std::string> names;
    // The owner frees the list even when adding a name to the vector throws.
    std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES *)> owner(
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)),
        GENERAL_NAMES_free);
    GENERAL_NAMES *alt = owner.get();
    bool has_dns = false;
    for (int i = 0; alt != nullptr && i < sk_GENERAL_NAME_num(alt); i++) {
        GENERAL_NAME *g = sk_GENERAL_NAME_value(alt, i);
        if (g->type != GEN_DNS)
            continue;
        // Set before the name is looked at, so a certificate with an unusable DNS name does not
        // fall back to its common name.
        has_dns = true;
        const unsigned char *d = ASN1_STRING_get0_data(g->d.dNSName);
        int n = ASN1_STRING_length(g->d.dNSName);
        // A name with a zero byte inside is left out: as a C string it would be cut at that byte
        // and compared as a different, shorter name.
        if (d != nullptr && n > 0 && memchr(d, 0, size_t(n)) == nullptr)
            names.emplace_back(reinterpret_cast<const char *>(d), size_t(n));
    }
    if (!has_dns) {
        char cn[256] = "";
        if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn,
                                      sizeof cn) > 0)
            names.emplace_back(cn);
    }
    for (const std::string &name : names) {
        // A pattern names no one host that a lookup could confirm.
        if (name.find('*') == std::string::npos && utils_compare_ips(name.c_str(), host) == 0) {
            at_err_clear();
            return true;
        }
    }
    at_err_clear();
    return false;
}

static bool is_library_authority(X509 *cert)
{
    // Either type is enough. A broker's certificate stops at the first test, and a root's makes
    // that test fail first, hence the clearing of the error record below.
    bool ok = check_extensions(cert, QLNSAT_CERT_BROKER) == 0 ||
              check_extensions(cert, QLNSAT_CERT_ROOT) == 0;
    at_err_clear();
    return ok;
}

// Whether every certificate of the chain between the peer's own and the trust anchor (the
// chain's last, when it is self-signed) is an authority of the library. Basic constraints alone
// do not make one: a credential issued with CA:true is still a credential, and what it signs
// is no broker.
static bool issuers_are_authorities(STACK_OF(X509) *chain, X509 *leaf)
{
    // For the chain srv, broker, root the loop skips srv as the leaf, tests broker, and skips root
    // as the self-signed last one. A last certificate that is not self-signed is tested like the
    // others. A null chain passes, as there is nothing between leaf and anchor to object to.
    int n = chain != nullptr ? sk_X509_num(chain) : 0;
    for (int i = 0; i < n; i++) {
        X509 *cert = sk_X509_value(chain, i);
        if (X509_cmp(cert, leaf) == 0)
            continue;
        // With 1 as its second argument X509_self_signed also verifies the signature, so equal
        // subject and issuer names alone do not earn the exemption.
        if (i == n - 1 && X509_self_signed(cert, 1) == 1)
            continue;
        if (!is_library_authority(cert)) {
            ERR_clear_error();
            return false;
        }
    }
    ERR_clear_error();
    return true;
}

// The broker's issuers, in the chain it was verified through (OpenSSL's, and the one of a
// just-in-time verification that completed it).
static bool broker_issuers_are_authorities(sslconn_t *c)
{
    STACK_OF(X509) *chain = c->tls != nullptr ? SSL_get0_verified_chain(c->tls) : nullptr;
    // A resumed session has no verified chain, so the certificates the peer sent are used, as in
    // peer_has_library_type.
    if (chain == nullptr && c->tls != nullptr)
        chain = SSL_get_peer_cert_chain(c->tls);
    return issuers_are_authorities(chain, c->peer_cert) &&
           issuers_are_authorities(c->jit_chain, c->peer_cert);
}

// Whether the verified server is the one the client meant: an authentication broker's
// certificate, or a root broker's own self-signed root, issued for the host it dialled, by
// authorities of the library alone.
static bool peer_is_expected(sslconn_t *c, const sslconn_expect_t *expect)
{
    // No expectation was given: the handshake's own verification is all the caller asked for.
    if (expect == nullptr)
        return true;
    // The tests below read the certificate's contents, which mean something only when the
    // certificate has been verified.
    if (c->peer_cert == nullptr || c->peer_not_verified) {
        kqrlog_msg(1, "Peer is not verified");
        return false;
    }
    // An authentication broker's certificate is enough by itself; a root broker's must also pass
    // check_extensions.
    if (expect->broker && is_auth_broker(c->peer_cert) != 1 &&
        !(is_rb_auth_broker(c->peer_cert) == 1 && check_extensions(c->peer_cert, 1) == 0)) {
        at_err_clear();
        kqrlog_msg(1, "Peer is not a broker");
        return false;
    }
    if (expect->broker && !broker_issuers_are_authorities(c)) {
        kqrlog_msg(1, "Peer certificate is issued by a certificate that is no authority");
        return false;
    }
    // With a null or empty host the name is not compared. This test comes last because names_host
    // may have to compare by address, after the tests on the certificate alone.
    if (expect->host != nullptr && expect->host[0] != '\0' &&
        !names_host(c->peer_cert, expect->host)) {
        kqrlog_msg(1, "Peer certificate does not name the host %s", expect->host);
        return false;
    }
    at_err_clear();
    return true;
}

// Set from outside through sslconn_set_stateless_prep; while it is null, a connection asked for
// with QLNSAT_CONN_STATELESS is refused.
static sslconn_stateless_prep_fn stateless_prep = nullptr;

void sslconn_set_stateless_prep(sslconn_stateless_prep_fn fn)
{
    // Release here pairs with acquire in prepare_stateless: a thread that sees the function also
    // sees what was written before it was set.
    __atomic_store_n(&stateless_prep, fn, __ATOMIC_RELEASE);
}

static int prepare_stateless(sslconn_t *c)
{
    sslconn_stateless_prep_fn fn = __atomic_load_n(&stateless_prep, __ATOMIC_ACQUIRE);
    if (fn == nullptr) {
        kqrlog_msg(1, "Stateless connections are not available in this build");
        return ERR(QLNSAT_ERR_INVALIDARG, "QLNSAT_ERR_INVALIDARG");
    }
    return fn(c->tls);
}

// Carries a connection from nothing to a checked peer for both roles, and can be re-entered. With
// *conn null it sets up the connection and takes the first step; with *conn set it only continues
// the handshake. A non-blocking client may get QLNSAT_ERR_SSL_WANT_READ with *conn filled in, wait
// for the socket, and call again with the same *conn.
static int drive(at_tls_handle_t *h, int fd, const char *credential, int mask,
                 qlnsat_comm_extn_t *ex, unsigned int count, int flags, sslconn_t **conn,
                 qlnsat_credential_t *peer, int client, const sslconn_expect_t *expect = nullptr,
                 const char *peer_name = nullptr)
{
    sslconn_t *c = *conn;
    if (c == nullptr) {
        *peer = nullptr;
        int rc = 0;
        c = sslconn_new(h, flags, &rc);
        if (c == nullptr) {
            ERR(QLNSAT_ERR_SSL_NOCONN, "sslconn_new failed");
            return QLNSAT_ERR_SSL_NOCONN;
        }
        // Each step runs only if the ones before it succeeded. The credential and mask come before
        // the socket, and the stateless preparation sees a fully configured TLS object.
        if (rc == 0)
            rc = sslconn_initialize(c, credential, mask, ex, count, flags, client);
        if (rc == 0)
            rc = sslconn_masktoservice(c);
        if (rc == 0)
            rc = sslconn_setfd(c, fd);
        if (rc == 0 && (flags & QLNSAT_CONN_STATELESS))
            rc = prepare_stateless(c);
        // *conn has not been set yet and stays null, so the caller has nothing to release after a
        // failed set-up.
        if (rc != 0) {
            sslconn_delete(c);
            return rc;
        }
        // Not fatal here: sslconn_accept tries again and fails if it cannot register, while a
        // client goes on without it.
        if (sslconn_register(c) != 0)
            kqrlog_msg(1, "failed to set ex_data");
        // Comes after the credential is loaded, which it hashes, and before the handshake, in
        // which the value takes effect.
        set_session_context(c);
        if (client && h != nullptr && h->scache.offer != nullptr)
            h->scache.offer(h, c, peer_name);  // a failed offer only means a full handshake
        // A trust refresh that an earlier peer check found due, before this handshake checks.
        if (h != nullptr && !(flags & QLNSAT_CONN_NO_TRUST_REFRESH))
            sslrefresh_run_due(h);
    }
    int step = client ? sslconn_connect(c) : sslconn_accept(c);
    if (step == 0) {
        *conn = c;
        // The result is ignored because having no peer certificate can be in order, for example
        // with an anonymous service type. For mask 0x10, check_type4 looks at the empty *peer
        // later.
        sslconn_getpeercertificate(c, peer);
        int verified_type = (c->service_mask & (0x02 | 0x08)) == 0;
        if (verified_type && c->peer_cert != nullptr && !c->peer_not_verified &&
            !peer_has_library_type(c)) {
            // With bit 0x10 the connection survives and is only marked; the accepting functions
            // then report the peer as not verified and leave the connection to the caller. For the
            // other verified types the missing extension ends the connection.
            if (c->service_mask & 0x10) {
                c->peer_not_verified = 1;
            } else {
                step = SSLCOMM_ERR_QLNS_VERIFY_FAIL;
                ERR(QLNSAT_ERR_SSL_PEER_NOT_VERIFIED, "Peer certificate missing taliven extensions.");
            }
        }
        // The expectation is not stored in the connection but used at this last step, so a caller
        // that repeats the call after a retry result must pass it again.
        if (step == 0 && client && !peer_is_expected(c, expect)) {
            step = SSLCOMM_ERR_QLNS_VERIFY_FAIL;
            ERR(QLNSAT_ERR_SSL_PEER_NOT_VERIFIED, "Peer is not the expected server");
        }
        if (step == 0)
            return 0;
    }
    // The connection goes back to the caller, who waits for the socket and calls again. The queue
    // is cleared so that the retry leaves no OpenSSL error behind.
    if (step == SSLCOMM_ERR_EWB_READ || step == SSLCOMM_ERR_EWB_WRITE) {
        *conn = c;
        ERR_clear_error();
        return step == SSLCOMM_ERR_EWB_READ ? QLNSAT_ERR_SSL_WANT_READ : QLNSAT_ERR_SSL_WANT_WRITE;
    }
    // Callers read errno after a failure, and the freeing below could change it.
    int saved = errno;
    // The certificate text may already have been handed out when a later identity check failed;
    // the caller must not keep it for a connection that is gone.
    if (*peer != nullptr) {
        at_free(*peer);
        *peer = nullptr;
    }
    sslconn_delete(c);
    *conn = nullptr;
    errno = saved;
    // Internal step codes become the library's public ones. -1 and a failed registration both end
    // as QLNSAT_ERR_SSL_FAILED.
    switch (step) {
    case SSLCOMM_ERR_SESSION_CLOSED:
        return QLNSAT_ERR_SSL_SESSION_CLOSED;
    case SSLCOMM_ERR_IO:
        return QLNSAT_ERR_SSL_IO;
    case SSLCOMM_ERR_QLNS_VERIFY_FAIL:
        return QLNSAT_ERR_SSL_PEER_NOT_VERIFIED;
    default:
        return QLNSAT_ERR_SSL_FAILED;
    }
}

int sslAccept(at_tls_handle_t *h, int fd, const char *credential, int mask,
              qlnsat_comm_extn_t *ex, unsigned int count, int flags, sslconn_t **conn,
              qlnsat_credential_t *peer)
{
    return drive(h, fd, credential, mask, ex, count, flags, conn, peer, 0);
}

int sslConnect(at_tls_handle_t *h, int fd, const char *credential, int mask, const char *peer_name,
               qlnsat_comm_extn_t *ex, unsigned int count, int flags, sslconn_t **conn,
               qlnsat_credential_t *peer)
{
    // The null expectation means that peer_is_expected accepts whichever server the handshake
    // accepted.
    return sslConnectExpect(h, fd, credential, mask, peer_name, nullptr, ex, count, flags, conn,
                            peer);
}

int sslConnectExpect(at_tls_handle_t *h, int fd, const char *credential, int mask,
                     const char *peer_name, const sslconn_expect_t *expect,
                     qlnsat_comm_extn_t *ex, unsigned int count, int flags, sslconn_t **conn,
                     qlnsat_credential_t *peer)
{
    return drive(h, fd, credential, mask, ex, count, flags, conn, peer, 1, expect, peer_name);
}

int sslPending(sslconn_t *c)
{
    if (c == nullptr)
        return ERR(-1, "session doesnt exist");
    // Counts bytes already decrypted inside the TLS object. They no longer show up when the socket
    // is polled, so a caller should ask here before it waits for more input.
    return c->tls != nullptr ? SSL_pending(c->tls) : 0;
}

// Maps a read or write result: a positive byte count passes through, a retry gives its own code
// with EAGAIN, and other failures give -1. errno then separates a lost or closed connection
// (ECONNRESET) from a protocol failure (0).
static int map_io(sslconn_t *c, int r, bool reading)
{
    if (r > 0)
        return r;
    int e = SSL_get_error(c->tls, r);
    switch (e) {
    case SSL_ERROR_WANT_READ:
        errno = EAGAIN;
        ERR(SSLCOMM_ERR_EWB_READ, "SSLCOMM_ERR_EWB_READ");
        return SSLCOMM_ERR_EWB_READ;
    case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        ERR(SSLCOMM_ERR_EWB_WRITE, "SSLCOMM_ERR_EWB_WRITE");
        return SSLCOMM_ERR_EWB_WRITE;
    case SSL_ERROR_SYSCALL:
        errno = ECONNRESET;
        ERR(-1, reading ? "ECONNRESET" : "SSLCOMM_ERR_FAILED_OPERATION");
        return -1;
    // The peer has closed the TLS session in an orderly way. This too is -1 with ECONNRESET, so a
    // reader does not see 0 as the end of the stream.
    case SSL_ERROR_ZERO_RETURN:
        errno = ECONNRESET;
        ERR(-1, "ZERO_RETURN");
        return -1;
    default:
        if (is_unexpected_eof()) {
            errno = ECONNRESET;
            ERR(-1, "ECONNRESET");
            return -1;
        }
        errno = 0;
        ERR(-1, "SSLCOMM_ERR_FAILED_OPERATION");
        return -1;
    }
}

int sslconn_recv(sslconn_t *c, void *buf, int n)
{
    if (c->tls == nullptr)
        return ERR(SSLCOMM_ERR_BAD_SESSION_HANDLE, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    // SSL_get_error looks at this thread's error queue, so a stale entry from earlier work could
    // turn a plain retry into a failure.
    ERR_clear_error();
    return map_io(c, SSL_read(c->tls, buf, n), true);
}

int sslconn_send(sslconn_t *c, const void *buf, int n)
{
    if (c->tls == nullptr)
        return ERR(SSLCOMM_ERR_BAD_SESSION_HANDLE, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    ERR_clear_error();
    return map_io(c, SSL_write(c->tls, buf, n), false);
}

// Shuts down in both directions and resets the TLS object. The connection itself remains and still
// has to go to sslconn_delete.
int sslconn_close(sslconn_t *c)
{
    if (c->tls == nullptr)
        return ERR(SSLCOMM_ERR_BAD_SESSION_HANDLE, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    ERR_clear_error();
    int r = SSL_shutdown(c->tls);
    // The first call returning 0 means that our notification is sent but the peer's has not
    // arrived; the second call waits for it. On a non-blocking socket that typically ends as a
    // retry code.
    if (r == 0)
        r = SSL_shutdown(c->tls);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c->tls, r);
    if (e == SSL_ERROR_SSL && is_unexpected_eof())
        e = SSL_ERROR_SYSCALL;  // the peer is gone: nothing more to shut down
    switch (e) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_SYSCALL:
        if (e == SSL_ERROR_SYSCALL)
            kqrlog_msg(2, "SSL_shutdown status %d, err %d, errno %d\n", r, e, errno);
        SSL_clear(c->tls);
        return 0;
    case SSL_ERROR_WANT_READ:
        errno = EAGAIN;
        return SSLCOMM_ERR_EWB_READ;
    case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        return SSLCOMM_ERR_EWB_WRITE;
    default:
        ERR(-1, "SSLCOMM_ERR_FAILED_OPERATION");
        return -1;
    }
}

int sslconn_unidirclose(sslconn_t *c)
{
    if (c->tls == nullptr)
        return SSLCOMM_ERR_BAD_SESSION_HANDLE;
    // Sends our close notification without waiting for the peer's, so 0 is the normal outcome
    // here. Other results are not reported either, since the caller is about to drop the
    // connection.
    int r = SSL_shutdown(c->tls);
    if (r == 0)
        kqrlog_msg(4, "SSL_shutdown error %d\n", r);
    return 0;
}

SSL *sslconn_getsslobject(sslconn_t *c) { return c != nullptr ? c->tls : nullptr; }
X509 *sslconn_peercertificate(sslconn_t *c) { return c != nullptr ? c->peer_cert : nullptr; }
int sslconn_getservicemask(sslconn_t *c) { return c != nullptr ? c->service_mask : 0; }

int sslconn_getfd(sslconn_t *c)
{
    if (c == nullptr || c->tls == nullptr)
        return ERR(SSLCOMM_ERR_BAD_SESSION_HANDLE, "SSLCOMM_ERR_BAD_SESSION_HANDLE");
    return SSL_get_fd(c->tls);
}

// On success the connection takes over the caller's reference to the session, which
// sslconn_remove_csinfo or sslconn_delete frees later. When it returns an error, the reference
// stays with the caller.
int sslconn_set_csinfo(sslconn_t *c, SSL_SESSION *session, void *cache_node)
{
    if (c == nullptr || session == nullptr)
        return ERR(QLNSAT_ERR_INVALIDARG, "QLNSAT_ERR_INVALIDARG");
    if (c->csinfo == nullptr) {
        c->csinfo = static_cast<sslconn_csinfo_t *>(at_calloc(sizeof(sslconn_csinfo_t), c));
        if (c->csinfo == nullptr)
            return ERR(QLNSAT_ERR_NOMEM, "csinfo");
    }
    // Drops the previous session before the new one is stored. Passing the session already held
    // therefore needs a reference of its own, or this call could free it.
    sslconn_remove_csinfo(c);
    unsigned int len = 0;
    const unsigned char *id = SSL_SESSION_get_id(session, &len);
    if (len > sizeof c->csinfo->session_id)
        len = sizeof c->csinfo->session_id;
    memcpy(c->csinfo->session_id, id, len);
    c->csinfo->session_id_len = len;
    c->csinfo->session = session;
    c->csinfo->cache_node = cache_node;
    return 0;
}

// Empties the record but keeps it for the next sslconn_set_csinfo. The cache node is only
// forgotten, not freed, as the connection does not own it.
int sslconn_remove_csinfo(sslconn_t *c)
{
    if (c == nullptr)
        return ERR(QLNSAT_ERR_INVALIDARG, "QLNSAT_ERR_INVALIDARG");
    if (c->csinfo != nullptr) {
        SSL_SESSION_free(c->csinfo->session);
        c->csinfo->session = nullptr;
        c->csinfo->cache_node = nullptr;
        c->csinfo->session_id_len = 0;
    }
    return 0;
}

int sslRemoveState(void *thread_id)
{
    (void)thread_id;  // OpenSSL 3 keeps the state per thread and frees the caller's
    ERR_clear_error();
    // Works on the calling thread alone, so a thread has to call this function itself for its own
    // OpenSSL state to be freed.
    OPENSSL_thread_stop();
    return 0;
}

/* ---- communication extensions ---- */

// Server name indication on the server. The callback sits on every context from its creation
// (so that the shared context never changes once connections use it) and acts only for
// connections that were given a server-name extension.
static int choose_server_name(SSL *tls)
{
    sslconn_t *c = sslconn_get_ex_data(tls);
    // OpenSSL calls it on clients too, which have nothing to decide here.
    if (c == nullptr || c->is_client || c->extns == nullptr || c->extn_count == 0)
        return SSL_TLSEXT_ERR_NOACK;  // no extension asked for: the handshake goes on unchanged
    kqrlog_msg(4, "Entering SNI callback function qlnsat_comm_extn_sni_callback.");
    const char *name = SSL_get_servername(tls, TLSEXT_NAMETYPE_host_name);
    // The client sent no name, so the handshake continues with the credential and context the
    // connection started with.
    if (name == nullptr) {
        kqrlog_msg(3, "The server id returned by SNI extn is NULL.");
        return SSL_TLSEXT_ERR_OK;
    }
    kqrlog_msg(3, "The server id received is %s.", name);
    qlnsat_comm_extn_t *ex = nullptr;
    for (unsigned int i = 0; i < c->extn_count; i++)
        if (c->extns[i].type == QLNSAT_COMM_EXTN_SNI) {
            ex = &c->extns[i];
            break;
        }
    if (ex == nullptr || ex->callback == nullptr) {
        kqrlog_msg(1, "No SNI extenstion found though SNI callback is called.");
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    // The name belongs to the TLS object, so a callback that wants to keep it has to copy it.
    qlnsat_sni_request_t req = {QLNSAT_COMM_EXTN_SNI, name, 0, ex->app_context};
    void *new_handle = nullptr;
    qlnsat_credential_t cred = nullptr;
    kqrlog_msg(4, "Calling the application callback for processing server id.");
    if (ex->callback(&req, &new_handle, &cred, 0) != 0) {
        kqrlog_msg(1, "The application callback returned an error.");
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    // The callback must set both a handle and a credential, or neither. Neither keeps the present
    // set-up; one without the other ends the handshake, because a credential needs the handle that
    // supplies its key.
    if (new_handle == nullptr && cred == nullptr) {
        kqrlog_msg(3, "Both the credential and AT handle are set to NULL by the application "
                      "callback.");
        kqrlog_msg(3, "Nothing to be done.");
        return SSL_TLSEXT_ERR_OK;
    }
    if (cred == nullptr) {
        kqrlog_msg(1, "The application callback returned an AT handle but did not did not return "
                      "a cred, terminating the connection.");
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    if (new_handle == nullptr) {
        kqrlog_msg(1, "The application callback returned a cred but did not did not return an AT "
                      "handle, terminating the connection.");
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    kqrlog_msg(3, "Got a new Credential and AT handle for the connection from application "
                  "callback.");
    at_tls_handle_t *h = at_tls_resolve_handle(new_handle);
    SSL_CTX *ctx = nullptr;
    if (at_tls_get_context(h, c->flags, &ctx) != 0) {
        ERR(QLNSAT_ERR_SSL_CONTEXT, "ssl context creation failed in SNI callback.");
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    kqrlog_msg(4, "Creating a new context for SNI connection.");
    // Switching the context also replaces the TLS object's certificates with those of the new
    // context, so the new credential has to be loaded after this. The TLS object takes its own
    // reference; ours is in ctx.
    if (SSL_set_SSL_CTX(tls, ctx) == nullptr) {
        SSL_CTX_free(ctx);
        return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    if (!c->context_is_shared)
        kqrlog_msg(4, "Freeing older SSL_CTX <%x> in SNI callback.", c->context);
    // Gives back the connection's reference to the old context and puts the new one in its place,
    // so sslconn_delete still has exactly one to free.
    SSL_CTX_free(c->context);
    c->context = ctx;
    c->context_is_shared = 1;
    // Must be set before sslconn_loadcred, which looks for the private key, and caches the
    // credential, in c->handle.
    c->handle = h;
    c->lhc = 0;
    // The credential text is not freed here and so stays the application's.
    int rc = sslconn_loadcred(c, cred);
    kqrlog_msg(4, "Exiting SNI callback function qlnsat_comm_extn_sni_callback.");
    return rc == 0 ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

int qlnsat_comm_extn_sni_callback(SSL *tls, int *alert, void *arg)
{
    (void)arg;
    (void)alert;
    // The application's callback and the credential cache run inside this call, and an exception
    // must not pass through OpenSSL's C code.
    return sslcb_guard("server name callback", int(SSL_TLSEXT_ERR_ALERT_FATAL),
                       [&] { return choose_server_name(tls); });
}

// A client must give data and neither callback nor context; a server must give a callback and no
// data, and its context is optional. The first rule broken ends the loop and is the one logged.
static int comm_extn_valid(const qlnsat_comm_extn_t *ex, int count, int client)
{
    const char *why = nullptr;
    for (int i = 0; i < count && why == nullptr; i++) {
        const qlnsat_comm_extn_t *e = &ex[i];
        if (e == nullptr)
            why = "Comm extension data is NULL.\n";
        else if (client && e->callback != nullptr)
            why = "Comm extension callback not supported for client, must be set to NULL.\n";
        else if (client && e->app_context != nullptr)
            why = "Comm extension application context not supported for client, must be set to "
                  "NULL.\n";
        else if (client && e->data == nullptr)
            why = "Comm extension data can not be NULL for client.\n";
        else if (!client && e->callback == nullptr)
            why = "Comm extension callback can not be NULL for server.\n";
        else if (!client && e->data != nullptr)
            why = "Comm extension data not supported for server, must be set to NULL.\n";
        else if (e->type != QLNSAT_COMM_EXTN_SNI)
            why = "Invalid comm extension type passed.\n";
    }
    if (why != nullptr)
        kqrlog_msg(1, "%s", why);
    return why == nullptr;
}

/* ---- the exported functions ---- */

static int check_type4(sslconn_t *c, qlnsat_credential_t *peer)
{
    // True for a connection of mask 0x10 whose handshake succeeded although the peer sent no
    // certificate or could not be verified. The accepting functions turn it into their own result
    // and leave the connection open.
    return (c->service_mask & 0x10) && (c->peer_not_verified || *peer == nullptr);
}

// Last step of the exported functions: reports a failure, then clears the library's error record
// so that it does not leak into the next call. errno is kept, since callers use it to tell a retry
// from a lost connection. finish(0) clears without reporting.
static int finish(int rc)
{
    if (rc != 0)
        utils_report_sslerr();
    int saved = errno;
    at_err_clear();
    errno = saved;
    return rc;
}

// Needs no work of its own; it exists so that callers of the exported interface get a success
// code.
QLNSAT_API int qlnsAtConnLibraryInit(void) { return 0; }
QLNSAT_API int qlnsAtConnLibraryShutdown(void) { return 0; }

QLNSAT_API int qlnsAtSecConnAcceptEx(void *at_handle, int fd, const qlnsat_credential_t credential,
                                     unsigned int service_type, int flags, sslconn_t **conn,
                                     qlnsat_credential_t *peer)
{
    if (conn == nullptr || peer == nullptr) {
        ERR(QLNSAT_ERR_INVALIDARG, "QLNSAT_ERR_INVALIDARG");
        return finish(QLNSAT_ERR_INVALIDARG);
    }
    int rc = sslAccept(at_tls_resolve_handle(at_handle), fd, credential,
                       sslconn_mask_of(service_type), nullptr, 0, flags, conn, peer);
    // *conn stays set although the result is an error: the caller decides whether to use the
    // unverified connection and has to close it.
    if (rc == 0 && check_type4(*conn, peer))
        rc = QLNSAT_ERR_SSL_PEER_NOT_VERIFIED;
    return finish(rc);
}

QLNSAT_API int qlnsAtSecConnAccept(int fd, const qlnsat_credential_t credential,
                                   unsigned int service_type, sslconn_t **conn,
                                   qlnsat_credential_t *peer)
{
    if (conn == nullptr || peer == nullptr) {
        ERR(QLNSAT_ERR_INVALIDARG, "QLNSAT_ERR_INVALIDARG");
        return finish(QLNSAT_ERR_INVALIDARG);
    }
    // The null handle makes the connection use the process's default handle. drive then also skips
    // the offer of a cached session and the due trust refresh, which need a handle passed in.
    int rc = sslAccept(nullptr, fd, credential, sslconn_mask_of(service_type), nullptr, 0, 0, conn,
                       peer);
    if (rc == 0)
        return finish(check_type4(*conn, peer) ? -2 : 0);
    finish(rc);
    return -1;
}

QLNSAT_API int qlnsAtSecConnConnectEx(void *at_handle, int fd,
                                      const qlnsat_credential_t credential,
                                      unsigned int service_type, const char *peer_name, int flags,
                                      sslconn_t **conn, qlnsat_credential_t *peer)
{
    if (conn == nullptr || peer == nullptr) {
        ERR(QLNSAT_ERR_INVALIDARG, "QLNSAT_ERR_INVALIDARG");
        return finish(QLNSAT_ERR_INVALIDARG);
    }
    // peer_name goes to the session cache's offer hook, which looks for an earlier session with
    // that peer.
    return finish(sslConnect(at_tls_resolve_handle(at_handle), fd, credential,
                             sslconn_mask_of(service_type), peer_name, nullptr, 0, flags, conn,
                             peer));
}

QLNSAT_API int qlnsAtSecConnConnect(int fd, const qlnsat_credential_t credential,
                                    unsigned int service_type, sslconn_t **conn,
                                    qlnsat_credential_t *peer)
{
    if (conn == nullptr || peer == nullptr) {
        ERR(QLNSAT_ERR_INVALIDARG, "QLNSAT_ERR_INVALIDARG");
        return finish(QLNSAT_ERR_INVALIDARG);
    }
    int rc = sslConnect(nullptr, fd, credential, sslconn_mask_of(service_type), nullptr, nullptr,
                        0, 0, conn, peer);
    finish(rc);
    // A retry is also -1 here. It differs from a real failure in that *conn is still set, and the
    // caller then repeats the call with it.
    return rc == 0 ? 0 : -1;
}

QLNSAT_API int qlnsAtSecConnRead(sslconn_t *conn, void *buffer, int n)
{
    if (conn == nullptr || buffer == nullptr || n <= 0) {
        ERR(-1, "Invalid arguments passed to function ");
        return -1;
    }
    int r = sslconn_recv(conn, buffer, n);
    // This interface has no separate retry result: the caller sees -1 and finds EAGAIN in errno.
    if (r == SSLCOMM_ERR_EWB_READ || r == SSLCOMM_ERR_EWB_WRITE) {
        ERR(-1, "SecConnRead: retry ");
        r = -1;
    }
    if (r < 0)
        finish(0);
    return r;
}

QLNSAT_API int qlnsAtSecConnWrite(sslconn_t *conn, const void *buffer, int n)
{
    if (conn == nullptr || buffer == nullptr || n <= 0) {
        ERR(-1, "Invalid arguments passed to function ");
        return -1;
    }
    int r = sslconn_send(conn, buffer, n);
    // As for reading, a retry is -1 with EAGAIN. The caller must then repeat the write with the
    // same data, though the buffer may have moved.
    if (r == SSLCOMM_ERR_EWB_READ || r == SSLCOMM_ERR_EWB_WRITE) {
        ERR(-1, "SecConnWrite: retry ");
        r = -1;
    }
    if (r < 0)
        finish(0);
    return r;
}

// Turns a byte count or internal code into the result of the Ex functions. It relies on errno as
// map_io left it: EAGAIN means a retry, and r then tells which direction to wait for.
static int ex_result(int r)
{
    if (r > 0)
        return 0;
    if (errno == EAGAIN)
        return finish(r == SSLCOMM_ERR_EWB_READ ? QLNSAT_ERR_SSL_WANT_READ
                                                : QLNSAT_ERR_SSL_WANT_WRITE);
    return finish(QLNSAT_ERR_SSL_FAILED);
}

QLNSAT_API int qlnsAtSecConnReadEx(sslconn_t *conn, void *buffer, int n, int reserved, int *read)
{
    (void)reserved;
    if (conn == nullptr || buffer == nullptr || n <= 0 || read == nullptr) {
        ERR(-1, "QLNSAT_ERR_INVALIDARG");
        return -1;
    }
    int r = sslconn_recv(conn, buffer, n);
    int rc = ex_result(r);
    // *read is written on success only, so after an error it still holds the caller's earlier
    // value.
    if (rc == 0)
        *read = r;
    return rc;
}

QLNSAT_API int qlnsAtSecConnWriteEx(sslconn_t *conn, const void *buffer, int n, int *written)
{
    // Set before the arguments are checked, so the count is 0 on each failing path where the
    // pointer can be written.
    if (written != nullptr)
        *written = 0;
    if (conn == nullptr || buffer == nullptr || n < 0 || written == nullptr) {
        ERR(-1, "QLNSAT_ERR_INVALIDARG");
        return -1;
    }
    // Zero bytes count as success here, unlike in qlnsAtSecConnWrite. SSL_write is not called, as
    // its behaviour for a length of 0 is undefined.
    if (n == 0)
        return 0;
    int r = sslconn_send(conn, buffer, n);
    int rc = ex_result(r);
    if (rc == 0)
        *written = r;
    return rc;
}

QLNSAT_API int qlnsAtSecConnClose(sslconn_t **conn)
{
    if (conn == nullptr) {
        ERR(QLNSAT_ERR_INVALIDARG, "Invalid arguments passed to function ");
        return QLNSAT_ERR_INVALIDARG;
    }
    if (*conn == nullptr)
        return 0;
    kqrlog_msg(3, "SecConnClose: closing the session <%x>\n", *conn);
    // The connection is deleted whatever the shutdown gave. Even a retry result ends as -1 with
    // *conn null, so this call is not repeated; qlnsAtSecConnCloseEx can be.
    int r = sslconn_close(*conn);
    sslconn_delete(*conn);
    *conn = nullptr;
    if (r != 0) {
        finish(0);
        return -1;
    }
    return 0;
}

// Closes in one or both directions. On a non-blocking socket the two-way close may return a retry
// code and keep the connection, so the caller waits and calls again with the same *conn.
QLNSAT_API int qlnsAtSecConnCloseEx(sslconn_t **conn, int unidirectional)
{
    at_err_clear();
    if (conn == nullptr) {
        ERR(QLNSAT_ERR_INVALIDARG, "connection handle");
        return QLNSAT_ERR_INVALIDARG;
    }
    sslconn_t *c = *conn;
    if (c == nullptr)
        return 0;
    int rc = 0, e = SSL_ERROR_NONE;
    if (c->tls != nullptr) {
        int r = SSL_shutdown(c->tls);
        if (unidirectional == 0 && r == 0)
            r = SSL_shutdown(c->tls);
        // A first result of 0 means that our notification is out. That is enough for a one-way
        // close, while a two-way close still lacks the peer's and asks SSL_get_error what to wait
        // for.
        e = r == 1 || (r == 0 && unidirectional) ? SSL_ERROR_NONE : SSL_get_error(c->tls, r);
        if (e == SSL_ERROR_SSL && is_unexpected_eof())
            e = SSL_ERROR_SYSCALL;
        kqrlog_msg(3, "SSL_shutdown status %d, err %d, errno %d\n", r, e, errno);
        switch (e) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            rc = QLNSAT_ERR_SSL_RETRY;
            break;
        case SSL_ERROR_SYSCALL:
            // A system error with EAGAIN is a retry too. Other system errors mean that the peer is
            // gone, so the close counts as done.
            if (errno == EAGAIN) {
                rc = QLNSAT_ERR_SSL_RETRY;
                break;
            }
            SSL_clear(c->tls);
            break;
        case SSL_ERROR_NONE:
            SSL_clear(c->tls);
            break;
        default:
            ERR(QLNSAT_ERR_SSL_FAILED, "ssl error");
            rc = QLNSAT_ERR_SSL_FAILED;
        }
    }
    // Keeps the connection only for a retry with unidirectional other than 1. With 0 and
    // SSL_ERROR_WANT_READ, *conn stays set for the next call; with 1 the connection is deleted
    // although a retry code is still returned.
    if (!(rc == QLNSAT_ERR_SSL_RETRY && unidirectional != 1)) {
        sslconn_delete(c);
        *conn = nullptr;
    }
    // Puts the exact direction in place of the general retry code, after the decision above, which
    // tests for the general one. QLNSAT_ERR_SSL_RETRY itself is left for the EAGAIN case.
    if (e == SSL_ERROR_WANT_READ)
        rc = QLNSAT_ERR_SSL_WANT_READ;
    else if (e == SSL_ERROR_WANT_WRITE)
        rc = QLNSAT_ERR_SSL_WANT_WRITE;
    return finish(rc);
}

QLNSAT_API int qlnsAtSecConnUnidirClose(sslconn_t **conn)
{
    // Unlike qlnsAtSecConnClose, this treats a connection that is already null as an invalid
    // argument.
    if (conn == nullptr || *conn == nullptr) {
        ERR(QLNSAT_ERR_INVALIDARG, "Invalid arguments passed to function ");
        return QLNSAT_ERR_INVALIDARG;
    }
    kqrlog_msg(3, "SecConnUnidirClose: closing the session <%x>\n", *conn);
    int r = sslconn_unidirclose(*conn);
    sslconn_delete(*conn);
    *conn = nullptr;
    return r == 0 ? 0 : -1;
}

QLNSAT_API int qlnsAtDataPending(sslconn_t *conn)
{
    if (conn == nullptr) {
        ERR(0, "Invalid arguments passed to function ");
        return 0;
    }
    return conn->tls != nullptr ? SSL_pending(conn->tls) : 0;
}

QLNSAT_API int qlnsAtSecConnSetSocket(sslconn_t *conn, int fd)
{
    if (conn == nullptr) {
        kqrlog_msg(1, "Connhandle handle is NULL.");
        return QLNSAT_ERR_INVALIDARG;
    }
    // Replaces the connection's socket for both directions; a descriptor of -1 is refused in
    // sslconn_setfd.
    return sslconn_setfd(conn, fd);
}

}  // extern "C"

extern "C" {

QLNSAT_API int qlnsAtSecConnAcceptWithCommExtn(void *at_handle, int fd,
                                               const qlnsat_credential_t credential,
                                               unsigned int service_type,
                                               qlnsat_comm_extn_t *extns, int count,
                                               int extn_flags, sslconn_t **conn,
                                               qlnsat_credential_t *peer)
{
    const char *why = nullptr;
    // Unlike the other accepting functions, this one requires a handle. The tests run in this
    // order because comm_extn_valid reads the array, which must be known to be non-null and to
    // have one element.
    if (at_handle == nullptr || conn == nullptr || peer == nullptr || fd == -1 || extns == nullptr)
        why = "QLNSAT_ERR_INVALIDARG";
    else if (count != 1)
        why = "Currently only one comm extension is supported, invalid length of array";
    else if (!comm_extn_valid(extns, count, 0))
        why = "Invalid comm extenstions passed, request can not be served";
    else if (extn_flags != 0)
        why = "Invalid comm extension flags passed, currently no flags supported, set flags to 0";
    if (why != nullptr) {
        ERR(QLNSAT_ERR_INVALIDARG, why);
        return finish(QLNSAT_ERR_INVALIDARG);
    }
    // The array is passed on by pointer and read during the handshake, so it must outlive repeated
    // calls after a retry. extn_flags was checked to be 0, so 0 is passed as the connection flags.
    int rc = sslAccept(at_tls_resolve_handle(at_handle), fd, credential,
                       sslconn_mask_of(service_type), extns, 1, 0, conn, peer);
    if (rc == 0 && check_type4(*conn, peer))
        rc = QLNSAT_ERR_SSL_PEER_NOT_VERIFIED;
    return finish(rc);
}

QLNSAT_API int qlnsAtSecConnConnectWithCommExtn(void *at_handle, int fd,
                                                const qlnsat_credential_t credential,
                                                unsigned int service_type, const char *peer_name,
                                                qlnsat_comm_extn_t *extns, int count, int flags,
                                                sslconn_t **conn, qlnsat_credential_t *peer)
{
    const char *why = nullptr;
    if (at_handle == nullptr || conn == nullptr || peer == nullptr || fd == -1 || extns == nullptr)
        why = "QLNSAT_ERR_INVALIDARG";
    else if (count != 1)
        why = "Currently only one comm extension is supported, invalid length of array";
    else if (!comm_extn_valid(extns, count, 1))
        why = "Invalid comm extenstions passed, request can not be served";
    if (why != nullptr) {
        ERR(QLNSAT_ERR_INVALIDARG, why);
        return finish(QLNSAT_ERR_INVALIDARG);
    }
    // The client's flags are connection flags and are passed on as they are. A repeated call is
    // checked like the first one, so the same valid extension has to be passed again.
    return finish(sslConnect(at_tls_resolve_handle(at_handle), fd, credential,
                             sslconn_mask_of(service_type), peer_name, extns, 1, flags, conn,
                             peer));
}

}  // extern "C"
