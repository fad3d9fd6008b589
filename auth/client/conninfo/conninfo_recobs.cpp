// The record-layer observer of stateless connections and the preparation of their TLS objects.
#include "client/conninfo/conninfo_recobs.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <string.h>

#include <new>
#include <string>

#include "client/common/at_error.h"
#include "client/sslcomm/sslconn.h"
#include "qlnsat_log.h"

namespace {

constexpr unsigned char kChangeCipherSpec = 20;

// Parser state for one direction. A socket read or write can end anywhere in a record, so the
// header and body counts persist between calls to feed; pub is the part handed to callers.
struct Direction {
    conninfo_recobs_dir_t pub{};
    unsigned char hdr[5]{};
    int hdr_have = 0;
    int body_len = 0;
    int body_have = 0;
    unsigned char tail[16]{};
    int tail_len = 0;

    // Keeps the last 16 bytes of the body seen so far, however the pieces are cut. With 10 bytes
    // held and 8 arriving, keep is 8: the old bytes from offset 2 move to the front and the 8 new
    // ones follow, which makes 16.
    void keep_tail(const unsigned char *p, size_t n)
    {
        if (n >= sizeof tail) {
            memcpy(tail, p + n - sizeof tail, sizeof tail);
            tail_len = sizeof tail;
            return;
        }
        size_t keep = static_cast<size_t>(tail_len) + n > sizeof tail ? sizeof tail - n
                                                                       : static_cast<size_t>(tail_len);
        memmove(tail, tail + tail_len - keep, keep);
        memcpy(tail + keep, p, n);
        tail_len = static_cast<int>(keep + n);
    }

    void record_done()
    {
        // Testing started first keeps the change of cipher spec itself out of the count. The
        // record after it, the first under the new keys, therefore has sequence number 0 and
        // leaves records at 1.
        if (pub.started) {
            pub.records++;
            memcpy(pub.tail, tail, sizeof tail);
            pub.tail_len = tail_len;
            if (hdr[0] == kChangeCipherSpec)
                pub.fault = 1;  // a second change of spec: the keys are no longer ours
        } else if (hdr[0] == kChangeCipherSpec) {
            pub.started = 1;
            pub.records = 0;
        }
        // The working fields restart for the next record, while pub.tail keeps the finished
        // record's end.
        hdr_have = 0;
        body_have = 0;
        body_len = 0;
        tail_len = 0;
    }

    void feed(const unsigned char *p, size_t n)
    {
        while (n > 0) {
            if (hdr_have < 5) {
                size_t take = std::min(n, static_cast<size_t>(5 - hdr_have));
                memcpy(hdr + hdr_have, p, take);
                hdr_have += static_cast<int>(take);
                p += take;
                n -= take;
                if (hdr_have == 5) {
                    // The length is big-endian: bytes 01 and 50 in hex give 336.
                    body_len = hdr[3] << 8 | hdr[4];
                    // A record with an empty body ends with its header; left to the next pass it
                    // would look partial until more bytes came.
                    if (body_len == 0)
                        record_done();
                }
                continue;
            }
            size_t take = std::min(n, static_cast<size_t>(body_len - body_have));
            keep_tail(p, take);
            body_have += static_cast<int>(take);
            p += take;
            n -= take;
            if (body_have == body_len)
                record_done();
        }
        // record_done resets hdr_have, so a value other than zero means the bytes stopped inside a
        // record. After 20 bytes of a longer one, hdr_have is 5 and body_have 15.
        pub.partial = hdr_have != 0;
    }
};

struct Observer {
    Direction in, out;
};

// OpenSSL takes the callback's return value as the result of the operation, so ret is passed on
// unchanged on every path.
long observe(BIO *b, int oper, const char *argp, size_t len, int argi, long argl, int ret,
             size_t *processed)
{
    (void)len;
    (void)argi;
    (void)argl;
    auto *o = reinterpret_cast<Observer *>(BIO_get_callback_arg(b));
    if (o == nullptr)
        return ret;
    // The BIO owns the observer, which ends with it.
    if (oper == BIO_CB_FREE) {
        BIO_set_callback_arg(b, nullptr);
        delete o;
        return ret;
    }
    // A transfer can be short, so the count comes from processed, not from the requested length.
    // The callback also runs before each operation, and matching the return flag avoids feeding
    // bytes that have not moved yet.
    if (ret > 0 && processed != nullptr && argp != nullptr) {
        const auto *p = reinterpret_cast<const unsigned char *>(argp);
        if (oper == (BIO_CB_READ | BIO_CB_RETURN))
            o->in.feed(p, *processed);
        else if (oper == (BIO_CB_WRITE | BIO_CB_RETURN))
            o->out.feed(p, *processed);
    }
    return ret;
}

// The suites a stateless record can carry: offered in TLS 1.0, not AEAD, a CBC block cipher or
// none, and an HMAC with SHA-1 or MD5.
bool carried(const SSL_CIPHER *c)
{
    // OpenSSL names the version that introduced the suite: AES128-SHA reports SSLv3 and the ECDHE
    // suites with SHA-1 report TLSv1.0. Both kinds work in TLS 1.0.
    const char *v = SSL_CIPHER_get_version(c);
    if (v == nullptr || (strcmp(v, "TLSv1.0") != 0 && strcmp(v, "SSLv3") != 0))
        return false;
    if (SSL_CIPHER_is_aead(c))
        return false;
    int md = SSL_CIPHER_get_digest_nid(c);
    if (md != NID_sha1 && md != NID_md5)
        return false;
    int nid = SSL_CIPHER_get_cipher_nid(c);
    if (nid == NID_undef)
        return true;
    const EVP_CIPHER *ev = EVP_get_cipherbynid(nid);
    // The limit of 16 matches the tail buffer, which must hold a whole chaining block.
    return ev != nullptr && EVP_CIPHER_get_mode(ev) == EVP_CIPH_CBC_MODE &&
           EVP_CIPHER_get_block_size(ev) <= 16 && EVP_CIPHER_get_iv_length(ev) <= 16;
}

}  // namespace

extern "C" {

// Needs the socket BIO already attached, and has to run before the handshake, since the observer
// must see the stream from its first record header.
int conninfo_prepare_stateless(SSL *tls)
{
    if (tls == nullptr)
        return AT_ERR_PUT(AT_LIB_SSL, 0, QLNSAT_ERR_INVALIDARG, "Invalid SSL object");
    // TLS 1.0 is below every security level above 0 of this TLS library.
    SSL_set_security_level(tls, 0);
    if (SSL_set_min_proto_version(tls, TLS1_VERSION) != 1 ||
        SSL_set_max_proto_version(tls, TLS1_VERSION) != 1)
        return AT_ERR_PUT(AT_LIB_SSL, 0, QLNSAT_ERR_SSL_FAILED, "TLS 1.0 not available");
    // Renegotiation would bring a second change of cipher spec, which the observer marks as a
    // fault.
    SSL_set_options(tls, SSL_OP_NO_ENCRYPT_THEN_MAC | SSL_OP_NO_RENEGOTIATION |
                             SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION);
    SSL_set_read_ahead(tls, 0);

    std::string list;
    // The connection's own list is filtered, not replaced, so its order of preference stays.
    STACK_OF(SSL_CIPHER) *ciphers = SSL_get_ciphers(tls);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
        const SSL_CIPHER *c = sk_SSL_CIPHER_value(ciphers, i);
        if (!carried(c))
            continue;
        if (!list.empty())
            list += ':';
        list += SSL_CIPHER_get_name(c);
    }
    if (list.empty() || SSL_set_cipher_list(tls, list.c_str()) != 1) {
        kqrlog_msg(1, "No cipher suite of the connection can be carried by a stateless connection");
        return AT_ERR_PUT(AT_LIB_SSL, 0, SSLCOMM_ERR_SET_CIPHER_LIST, "SSLCOMM_ERR_SET_CIPHER_LIST");
    }
    kqrlog_msg(4, "Stateless connection suites: %s", list.c_str());

    BIO *rb = SSL_get_rbio(tls);
    BIO *wb = SSL_get_wbio(tls);
    // One BIO must serve both directions, and its single callback slot must be free, or the
    // observer would miss traffic or displace another callback.
    if (rb == nullptr || rb != wb || BIO_get_callback_ex(rb) != nullptr)
        return AT_ERR_PUT(AT_LIB_SSL, 0, SSLCOMM_ERR_SET_FD,
                          "Failed to set communication channel for the session");
    auto *o = new (std::nothrow) Observer;
    if (o == nullptr)
        return AT_ERR_PUT(AT_LIB_SSL, 0, QLNSAT_ERR_NOMEM, "record observer");
    BIO_set_callback_arg(rb, reinterpret_cast<char *>(o));
    BIO_set_callback_ex(rb, observe);
    return 0;
}

int conninfo_recobs_get(SSL *tls, conninfo_recobs_dir_t *in, conninfo_recobs_dir_t *out)
{
    // The callback comparison proves that the argument is an Observer before the cast. On -1 the
    // output structures are left untouched.
    BIO *rb = tls != nullptr ? SSL_get_rbio(tls) : nullptr;
    if (rb == nullptr || rb != SSL_get_wbio(tls) || BIO_get_callback_ex(rb) != observe)
        return -1;
    auto *o = reinterpret_cast<Observer *>(BIO_get_callback_arg(rb));
    if (o == nullptr)
        return -1;
    *in = o->in.pub;
    *out = o->out.pub;
    return 0;
}

}  // extern "C"

// The TLS layer learns how to prepare stateless connections when this module is loaded.
__attribute__((constructor)) static void conninfo_register_prep()
{
    sslconn_set_stateless_prep(conninfo_prepare_stateless);
}
