// Stateless connection information: records made from live connections, application reads
// and writes over packets, the TLS 1.0 record reader and writer of mode 1, and the record
// protection both modes share.
#include "client/conninfo/conninfo.h"

#include <errno.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/conninfo/conninfo_recobs.h"
#include "client/conninfo/conninfo_xml.h"
#include "qlnsat_log.h"

namespace {

// Carries an established TLS 1.0 connection on without its TLS engine, from a record holding keys,
// chaining values, sequence numbers and unread data. conninfo_new_using_sslconn fills that record.
// conninfo_send and conninfo_recv then split or gather application data and call the functions
// conninfo_set_mode chose. Both directions are strictly ordered: each MAC covers a sequence number
// and each record's encryption starts from the previous record's last block. Progress within a
// packet is kept in the record, so after a retry code the same call with the same buffer continues
// where it stopped.
constexpr unsigned char kAppData = 23;
constexpr unsigned char kAlert = 21;
constexpr int kMasterLen = 48;
constexpr int kRandomLen = 32;

// Stores v with the most significant byte first, as the MAC input needs it: 258 ends in the bytes
// 1 and 2, with zeros before them.
void put_seq(unsigned char seq[CONNINFO_SEQ], uint64_t v)
{
    for (int i = CONNINFO_SEQ - 1; i >= 0; i--) {
        seq[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

// The TLS 1.0 key block: PRF(master secret, "key expansion", server random + client random).
bool key_block(SSL *tls, unsigned char *out, size_t len)
{
    unsigned char master[kMasterLen];
    unsigned char seed[13 + 2 * kRandomLen];
    SSL_SESSION *sess = SSL_get_session(tls);
    // The call returns how many bytes it copied; a TLS 1.0 master secret has 48, so any other
    // count means there is no usable session key.
    if (sess == nullptr || SSL_SESSION_get_master_key(sess, master, sizeof master) != sizeof master)
        return false;
    // The label goes in without its terminating zero: 13 bytes, then twice 32 random bytes, fill
    // the 77-byte seed exactly. The server's random comes first here; swapping the two would give
    // different keys from the peer's.
    memcpy(seed, "key expansion", 13);
    if (SSL_get_server_random(tls, seed + 13, kRandomLen) != kRandomLen ||
        SSL_get_client_random(tls, seed + 13 + kRandomLen, kRandomLen) != kRandomLen) {
        OPENSSL_cleanse(master, sizeof master);
        return false;
    }
    bool ok = false;
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
    EVP_KDF_CTX *kctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
    if (kctx != nullptr) {
        // MD5-SHA1 selects the TLS 1.0 form of the function, which combines an MD5 and a SHA-1
        // expansion. The name is in a writable array because the parameter constructor takes a
        // non-const pointer.
        char digest[] = "MD5-SHA1";
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, sizeof master),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
            OSSL_PARAM_construct_end()};
        ok = EVP_KDF_derive(kctx, out, len, params) == 1;
    }
    // Both free functions accept null, so this path also serves a failed fetch or a failed
    // context.
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    OPENSSL_cleanse(master, sizeof master);
    return ok;
}

// Fetched once, on the first call, and kept for the life of the process. A failed fetch is
// remembered as null as well, so callers test the result before making a context from it.
EVP_MAC *hmac()
{
    static EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// Moves size bytes (or, with once, what one call gives) through the socket call `io`, which
// returns what send or recv would. Retries on EINTR; the error codes as readn and writen give
// them.
template <typename Io>
int socket_io(Io io, int size, int *err, int once, const char *what)
{
    // The count moved so far is handed to io as the offset of the next piece, and it is also
    // returned together with an error. Callers must therefore add the result to their position
    // before they look at *err.
    int moved = 0;
    *err = 0;
    while (moved < size) {
        ssize_t n = io(moved);
        if (n > 0) {
            moved += static_cast<int>(n);
            // With once set, one successful call is enough, even if it moved fewer bytes than
            // size.
            if (once)
                break;
            continue;
        }
        // A recv result of 0 means that the peer has shut down its sending side; bytes moved
        // before that are still reported in the return value.
        if (n == 0) {
            kqrlog_msg(3, "Peer has gracefully closed the connection");
            *err = CONNINFO_ERR_PEER_CLOSED;
            break;
        }
        if (errno == EINTR)
            continue;
        // A non-blocking socket that has no data or no room now is an ordinary condition, so
        // nothing is logged and the caller gets the retry code.
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            *err = CONNINFO_ERR_RETRY;
        } else if (errno == ENOTSOCK) {
            *err = CONNINFO_ERR_NOT_SOCKET;
        } else {
            // errno is saved first because the logging calls may change it before strerror uses
            // it.
            int e = errno;
            kqrlog_msg(1, "%s returned with value %d and errno value %d", what, static_cast<int>(n), e);
            kqrlog_msg(1, "%s", strerror(e));
            *err = CONNINFO_ERR_SOCKET;
        }
        break;
    }
    return moved;
}

}  // namespace

extern "C" {

// Formats the text once, then sends it to the log and to the error store. The result is -1 in
// every case, so int functions can return the call directly; functions that return error codes
// pass a local err and return that instead. A null err is accepted, and text longer than the
// buffer is cut.
int conninfo_fail(int *err, int code, const char *fmt, ...)
{
    char text[AT_ERR_TEXT_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    kqrlog_msg(1, "%s", text);
    AT_ERR_PUT(AT_LIB_SSL, 0, code, text);
    if (err != nullptr)
        *err = code;
    return -1;
}

int conninfo_env_disabled(const char *name)
{
    // secure_getenv gives null in a process running with raised privileges, such as a set-user-id
    // program, so there the variable has no effect. Just the exact value "1" counts; "true" or
    // "01" does not.
    const char *v = secure_getenv(name);
    return v != nullptr && strcmp(v, "1") == 0;
}

// Adds one to a big-endian number: a byte that wraps to 0 carries into the one before it, and the
// first that does not wrap ends the loop. The last bytes 0, 255 become 1, 0; a number of all 255
// becomes all zeros.
void conninfo_seq_increment(unsigned char seq[CONNINFO_SEQ])
{
    for (int i = CONNINFO_SEQ - 1; i >= 0; i--)
        if (++seq[i] != 0)
            break;
}

// The mode and its two functions are set together, since conninfo_app_data and dump_conninfo
// choose the packet type by the mode. An unknown mode leaves all three as they were.
int conninfo_set_mode(qlnsat_conn_info_t *ci, unsigned int mode)
{
    if (mode == STATELESS_SSL_WITH_XML_ENCRYPTION) {
        ci->read_fn = XML_ENC_read;
        ci->write_fn = XML_ENC_write;
    } else if (mode == STATELESS_SSL) {
        ci->read_fn = fast_ssl_read;
        ci->write_fn = fast_ssl_write;
    } else {
        return QLNSAT_ERR_INVALIDARG;
    }
    ci->mode = mode;
    return 0;
}

// conninfo_send and conninfo_recv take zero states and counts to mean that nothing is in progress,
// so a new record has to begin zeroed. The error code is returned through err because
// conninfo_fail itself gives -1.
int conninfo_new(qlnsat_conn_info_t **out)
{
    *out = static_cast<qlnsat_conn_info_t *>(at_calloc(sizeof(qlnsat_conn_info_t), nullptr));
    if (*out == nullptr) {
        int err = 0;
        conninfo_fail(&err, QLNSAT_ERR_NOMEM, "Error allocating memory for conninfo_object \n");
        return err;
    }
    return 0;
}

// Derives the keys again from the session's master secret and takes the moving parts, chaining
// values and record counts, from the record observer. Checks that need no record come before the
// allocation. The failing returns use a comma expression: conninfo_fail sets err, and err, not its
// -1, is the result.
int conninfo_new_using_sslconn(sslconn_t *conn, int mode, qlnsat_conn_info_t **out)
{
    int err = 0;
    SSL *tls = conn != nullptr ? sslconn_getsslobject(conn) : nullptr;
    // Before the handshake ends there are no final keys or randoms to derive the key block from.
    if (tls == nullptr || !SSL_is_init_finished(tls))
        return conninfo_fail(&err, QLNSAT_ERR_INVALIDARG, "Invalid SSL object"), err;
    // Later versions derive keys or choose each record's IV in other ways; the key block and the
    // chaining from record to record used below are those of TLS 1.0.
    if (SSL_version(tls) != TLS1_VERSION)
        return conninfo_fail(&err, CONNINFO_ERR_VERSION, "Unsupported SSL version %d\n",
                             SSL_version(tls)),
               err;
    int fd = SSL_get_fd(tls);
    if (fd < 0)
        return conninfo_fail(&err, CONNINFO_ERR_NOT_SOCKET, "Bad socket : %d from the SSL session \n",
                             fd),
               err;
    if (mode != STATELESS_SSL && mode != STATELESS_SSL_WITH_XML_ENCRYPTION)
        return conninfo_fail(&err, QLNSAT_ERR_INVALIDARG, "INVALID FLAGS specified to GetConnInfo"),
               err;
    conninfo_recobs_dir_t in, outd;
    if (conninfo_recobs_get(tls, &in, &outd) != 0)
        return conninfo_fail(&err, QLNSAT_ERR_INVALIDARG,
                             "The connection was not made for stateless use (no record observer)"),
               err;
    // Sequence numbers and chaining values are known at record boundaries only. Half a record
    // already read or written by the engine could not be continued from here.
    if (in.partial || outd.partial)
        return conninfo_fail(&err, CONNINFO_ERR_INTERMEDIATE,
                             "The connection is in the middle of a record and cannot be handed "
                             "over now"),
               err;
    // Each direction must have been seen under its keys and without a fault, because the chaining
    // value and the record count are both taken from what the observer collected.
    if (!in.started || !outd.started || in.fault || outd.fault)
        return conninfo_fail(&err, QLNSAT_ERR_INVALIDARG, "Encrypt contexts from SSL are invalid"),
               err;

    int rc = conninfo_new(out);
    if (rc != 0)
        return rc;
    // *out is set from here on, so a failure further down still leaves the caller holding a partly
    // filled record.
    qlnsat_conn_info_t *ci = *out;
    // The descriptor itself is kept, not a duplicate: the TLS connection and this record share one
    // socket.
    ci->socket = fd;

    const SSL_CIPHER *suite = SSL_get_current_cipher(tls);
    if (suite == nullptr)
        return conninfo_fail(&err, QLNSAT_ERR_INVALIDARG, "Encrypt contexts from SSL are invalid"),
               err;
    int cnid = SSL_CIPHER_get_cipher_nid(suite);
    // A suite without encryption has no cipher number. The null cipher stands in for it and has
    // key length 0, which leads to the unencrypted branch below.
    const EVP_CIPHER *engine_cipher = cnid == NID_undef ? EVP_enc_null() : EVP_get_cipherbynid(cnid);
    const EVP_MD *engine_md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(suite));
    if (engine_cipher == nullptr)
        return conninfo_fail(&err, QLNSAT_ERR_INVALIDARG, "Encrypt contexts from SSL are invalid"),
               err;
    int key_len = EVP_CIPHER_get_key_length(engine_cipher);
    int iv_len = EVP_CIPHER_get_iv_length(engine_cipher);
    int mac_len = engine_md != nullptr ? EVP_MD_get_size(engine_md) : 0;
    // A suite without a digest arrives here as 0 and is refused. The upper limit keeps each MAC
    // secret within the room reserved for it in kb.
    if (mac_len <= 0 || mac_len > CONNINFO_MAC_SECRET)
        return conninfo_fail(&err, CONNINFO_ERR_MAC_SETUP, "HMAC disabled for current service type"),
               err;
    // Each side has a MAC secret, a key and an IV. For AES-128-CBC with SHA-1 that is 2 * (20 + 16
    // + 16) = 104 bytes.
    size_t kb_len = 2 * static_cast<size_t>(mac_len + key_len + iv_len);
    unsigned char kb[2 * (CONNINFO_MAC_SECRET + EVP_MAX_KEY_LENGTH + EVP_MAX_IV_LENGTH)];
    if (kb_len > sizeof kb || !key_block(tls, kb, kb_len)) {
        OPENSSL_cleanse(kb, sizeof kb);
        return conninfo_fail(&err, QLNSAT_ERR_INVALIDARG, "Encrypt contexts from SSL are invalid"),
               err;
    }
    // The key block names the client's pieces first; this end writes with its own.
    bool server = SSL_is_server(tls) == 1;
    // With that suite the client's MAC secret is at offset 0 and the server's at 20, the keys are
    // at 40 and 56, and the IVs at 72 and 88. This order is fixed by TLS; both ends must cut the
    // block the same way.
    const unsigned char *cmac = kb, *smac = kb + mac_len;
    const unsigned char *ckey = smac + mac_len, *skey = ckey + key_len;
    const unsigned char *civ = skey + key_len, *siv = civ + iv_len;
    const unsigned char *wmac = server ? smac : cmac, *rmac = server ? cmac : smac;
    const unsigned char *wkey = server ? skey : ckey, *rkey = server ? ckey : skey;
    const unsigned char *wiv = server ? siv : civ, *riv = server ? civ : siv;

    // ci->encrypt stays unset on this path and on the next, and the length and body functions then
    // pass the data on unencrypted.
    if (conninfo_env_disabled("ENCRYPTION_DISABLED")) {
        kqrlog_msg(1, "Encryption is disabled as the environment variable \"ENCRYPTION_DISABLED\" "
                      "is set.");
    } else if (key_len == 0) {
        kqrlog_msg(3, "Encryption is disabled for the used service type");
    } else {
        // The first round builds the read direction, the second the write direction. Each context
        // and its key copy are allocated with ci as their parent. Every failing exit wipes kb
        // first, because it holds the keys of both directions.
        for (int write = 0; write < 2; write++) {
            auto *x = static_cast<conninfo_cipher_ctx_t *>(at_calloc(sizeof(conninfo_cipher_ctx_t), ci));
            if (x == nullptr) {
                OPENSSL_cleanse(kb, sizeof kb);
                return conninfo_fail(&err, QLNSAT_ERR_NOMEM, "Error allocating cipher context"), err;
            }
            (write ? ci->write_ctx : ci->read_ctx) = x;
            const EVP_CIPHER *byname = EVP_get_cipherbyname(OBJ_nid2sn(EVP_CIPHER_get_nid(engine_cipher)));
            if (byname == nullptr) {
                OPENSSL_cleanse(kb, sizeof kb);
                return conninfo_fail(&err, QLNSAT_ERR_INVALIDARG, "Invalid cipher name from SSL context"),
                       err;
            }
            // The contexts are compared by address: both lookups must give the very same cipher
            // object.
            if (byname != engine_cipher) {
                OPENSSL_cleanse(kb, sizeof kb);
                return conninfo_fail(&err, CONNINFO_ERR_CIPHER_MISMATCH,
                                     "x->cipher doesnt match between ssl_ctx and conninfo_ctx"),
                       err;
            }
            const conninfo_recobs_dir_t &seen = write ? outd : in;
            // In CBC the next record is chained to the last ciphertext block of the one before, so
            // the observer must have kept at least one IV's worth of bytes. The limit of 16
            // matches the buffer conninfo_encrypt uses for the next value.
            if (seen.tail_len < iv_len || iv_len > 16) {
                OPENSSL_cleanse(kb, sizeof kb);
                return conninfo_fail(&err, QLNSAT_ERR_INVALIDARG, "Encrypt contexts from SSL are invalid"),
                       err;
            }
            x->cipher = byname;
            x->encrypt = write;
            x->key_len = key_len;
            x->flags = static_cast<long>(EVP_CIPHER_get_flags(byname));
            x->block_mask = EVP_CIPHER_get_block_size(byname) - 1;
            // oiv keeps the IV of the key block, while iv is the value that moves on. Records have
            // already passed in this direction, so iv starts from the end of the last ciphertext:
            // with a 16-byte tail and a 16-byte IV it is the whole tail.
            memcpy(x->oiv, write ? wiv : riv, iv_len);
            memcpy(x->iv, seen.tail + seen.tail_len - iv_len, iv_len);
            x->cipher_data = static_cast<unsigned char *>(at_calloc(key_len, ci));
            if (x->cipher_data == nullptr) {
                OPENSSL_cleanse(kb, sizeof kb);
                return conninfo_fail(&err, QLNSAT_ERR_NOMEM, "Error allocating cipher context"), err;
            }
            // This is the raw key, not an expanded schedule; conninfo_encrypt sets up a cipher
            // context from it for each record.
            memcpy(x->cipher_data, write ? wkey : rkey, key_len);
            x->cipher_data_len = key_len;
        }
        // Set after both directions are complete, so the flag implies that both contexts exist.
        ci->encrypt = 1;
    }

    if (conninfo_env_disabled("MAC_DISABLED")) {
        kqrlog_msg(1, "MAC disabled using the environment variable MAC_DISABLED");
    } else {
        // engine_md cannot be null here: a null digest gave mac_len 0 and was refused above.
        const EVP_MD *md = EVP_get_digestbyname(OBJ_nid2sn(EVP_MD_get_type(engine_md)));
        if (md == nullptr) {
            OPENSSL_cleanse(kb, sizeof kb);
            kqrlog_msg(1, "HMAC disabled for current service type");
            return conninfo_fail(&err, CONNINFO_ERR_MAC_SETUP, "Error creating Message Digest Context"),
                   err;
        }
        ci->read_md = ci->write_md = md;
        memcpy(ci->write_mac_secret, wmac, mac_len);
        memcpy(ci->read_mac_secret, rmac, mac_len);
        ci->mac = 1;
    }
    OPENSSL_cleanse(kb, sizeof kb);

    // Sequence numbers start at 0, so the count of records seen is also the number of the next
    // one: after one record the next is number 1. A count that is off by one would make the first
    // MAC fail.
    put_seq(ci->read_seq, in.records);
    put_seq(ci->write_seq, outd.records);

    if (conninfo_set_mode(ci, static_cast<unsigned int>(mode)) != 0)
        return conninfo_fail(&err, QLNSAT_ERR_INVALIDARG, "INVALID FLAGS specified to GetConnInfo"),
               err;

    // Last, once nothing else can fail: data the TLS engine has decrypted but the caller has
    // not read yet leaves the engine for the record (it is lost with a record that is not
    // used). The engine reads nothing from the socket for it, so what the observer saw holds.
    while (SSL_pending(tls) > 0 && ci->read_buffer_len < CONNINFO_MAX_APPDATA) {
        // Each read is appended behind the earlier ones. conninfo_recv hands these bytes out
        // before it touches the socket, which keeps the stream in order.
        int n = SSL_read(tls, ci->read_buffer + ci->read_buffer_len,
                         CONNINFO_MAX_APPDATA - ci->read_buffer_len);
        if (n <= 0)
            break;
        ci->read_buffer_len += n;
    }
    // Whatever is still pending did not fit or could not be read. Going on would leave a gap in
    // the stream, so the takeover fails.
    if (SSL_pending(tls) > 0)
        return conninfo_fail(&err, -1, "Pending data of the connection could not be taken over"),
               err;
    kqrlog_msg(3, mode == STATELESS_SSL ? "ConnInfo mode is STATELESS_SSL"
                                        : "ConnInfo mode is STATELESS_SSL_WITH_XML_ENCRYPTION");
    return 0;
}

// ---- record protection ----------------------------------------------------------------------

int conninfo_get_digest_len(qlnsat_conn_info_t *ci, int write, int *err)
{
    // Without a MAC the length is 0, not an error, so callers can add the result to a length
    // without a case of their own; -1 is the failure.
    if (!ci->mac)
        return 0;
    const EVP_MD *md = write ? ci->write_md : ci->read_md;
    if (md == nullptr)
        return conninfo_fail(err, CONNINFO_ERR_MAC_SETUP,
                             "EVP_MD context is null, even though message digest is enabled");
    return EVP_MD_get_size(md);
}

// Rounds up to the next whole block and adds a full block when the length already fits, because at
// least the padding length byte has to go in. With 16-byte blocks 52 gives 16 * (3 + 1) = 64, and
// 64 gives 80.
int conninfo_get_cipher_data_len(qlnsat_conn_info_t *ci, int plain_len, int write, int *err)
{
    if (!ci->encrypt)
        return plain_len;
    conninfo_cipher_ctx_t *x = write ? ci->write_ctx : ci->read_ctx;
    if (x == nullptr || x->cipher == nullptr || x->cipher_data == nullptr)
        return conninfo_fail(err, CONNINFO_ERR_NO_CIPHER,
                             "Encryption context is null even though encryption is enabled");
    int bs = EVP_CIPHER_get_block_size(x->cipher);
    return bs * (plain_len / bs + 1);
}

// The sequence number goes in ahead of the caller's pieces, so pieces hold just what follows it,
// in order. Unlike its neighbours this function returns the error code on failure, not -1; callers
// test for nonzero. It does not advance the sequence number.
int conninfo_mac(qlnsat_conn_info_t *ci, const conninfo_piece_t *pieces, int count,
                 unsigned char *out, int *out_len, int write, int *err)
{
    const EVP_MD *md = write ? ci->write_md : ci->read_md;
    if (md == nullptr) {
        conninfo_fail(err, CONNINFO_ERR_MAC_SETUP,
                      "EVP_MD context is null, even though message digest is enabled");
        return *err;
    }
    int dlen = EVP_MD_get_size(md);
    EVP_MAC_CTX *m = hmac() != nullptr ? EVP_MAC_CTX_new(hmac()) : nullptr;
    char name[64];
    snprintf(name, sizeof name, "%s", EVP_MD_get0_name(md));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                           OSSL_PARAM_construct_end()};
    // The sequence number is not sent with the record. Both ends count it themselves, so a record
    // that is dropped, repeated or moved fails the MAC.
    bool ok = m != nullptr &&
              EVP_MAC_init(m, write ? ci->write_mac_secret : ci->read_mac_secret,
                           static_cast<size_t>(dlen), params) == 1 &&
              EVP_MAC_update(m, write ? ci->write_seq : ci->read_seq, CONNINFO_SEQ) == 1;
    // An empty piece is skipped, so its data pointer is not used and may be null.
    for (int i = 0; ok && i < count; i++)
        ok = pieces[i].len == 0 ||
             EVP_MAC_update(m, static_cast<const unsigned char *>(pieces[i].data), pieces[i].len) == 1;
    size_t got = 0;
    // The size given for out is EVP_MAX_MD_SIZE, whatever the buffer really has, so the caller
    // must leave room for the digest.
    ok = ok && EVP_MAC_final(m, out, &got, EVP_MAX_MD_SIZE) == 1;
    EVP_MAC_CTX_free(m);
    if (!ok) {
        conninfo_fail(err, CONNINFO_ERR_MAC_SETUP, "Error creating Message Digest Context");
        return *err;
    }
    if (static_cast<int>(got) != dlen) {
        conninfo_fail(err, CONNINFO_ERR_MAC_SIZE,
                      "Computed digest size %d doesnt match with expected digest size %d",
                      static_cast<int>(got), dlen);
        return *err;
    }
    *out_len = dlen;
    return 0;
}

// Runs one whole record through the cipher, in the direction write gives, and moves the chaining
// value on. len must be a positive multiple of the block size with the TLS padding already counted
// in.
int conninfo_encrypt(qlnsat_conn_info_t *ci, const unsigned char *in, unsigned char *out, int len,
                     int write, int *err)
{
    conninfo_cipher_ctx_t *x = write ? ci->write_ctx : ci->read_ctx;
    if (x == nullptr || x->cipher == nullptr || x->cipher_data == nullptr)
        return conninfo_fail(err, CONNINFO_ERR_NO_CIPHER,
                             "Encryption context is null even though encryption is enabled");
    int bs = EVP_CIPHER_get_block_size(x->cipher);
    int iv_len = EVP_CIPHER_get_iv_length(x->cipher);
    if (len <= 0 || len % bs != 0 || iv_len > 16 || iv_len > len)
        return conninfo_fail(err, -1, "Invalid cipher length %d", len);
    unsigned char next_iv[16];
    // When decrypting, the next chaining value is the last ciphertext block of the input. It is
    // taken before the cipher runs, so it holds even if in and out are the same buffer.
    if (!write)
        memcpy(next_iv, in + len - iv_len, iv_len);
    // A context of our own for each record: the key schedule is the key's, the chaining value
    // the record's state.
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int outl = 0;
    // OpenSSL's own padding is turned off because TLS pads differently, and the padding is already
    // in the data. With it off, output and input are equally long, which the last test confirms.
    bool ok = c != nullptr &&
              EVP_CipherInit_ex2(c, x->cipher, x->cipher_data, x->iv, write ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_CipherUpdate(c, out, &outl, in, len) == 1 && outl == len;
    EVP_CIPHER_CTX_free(c);
    if (!ok)
        return conninfo_fail(err, -1, "Cipher operation of %d bytes failed", len);
    // When encrypting, the last ciphertext block exists only now, in the output.
    if (write)
        memcpy(next_iv, out + len - iv_len, iv_len);
    // Reached on success only: a failed operation leaves the chaining value unchanged.
    memcpy(x->iv, next_iv, iv_len);
    return 0;
}

// Works out the length on the wire before anything is built. For 100 data bytes with SHA-1 and
// 16-byte blocks, 100 + 20 = 120 becomes 128. *digest_len is set on success only.
int conninfo_write_body_len(qlnsat_conn_info_t *ci, int data_len, int *digest_len, int *err)
{
    int dlen = conninfo_get_digest_len(ci, 1, err);
    if (dlen < 0)
        return -1;
    int body_len = conninfo_get_cipher_data_len(ci, data_len + dlen, 1, err);
    if (body_len < 0)
        return -1;
    if (body_len < 1 || body_len > CONNINFO_MAX_BODY) {
        conninfo_fail(err, -1, "Invalid cipher length %d", body_len);
        dump_conninfo(ci);
        return -1;
    }
    *digest_len = dlen;
    return body_len;
}

// Builds a record body by MAC first, then padding, then encryption. plain starts with the data and
// must have room behind it for the MAC and the padding, which are written there. The result is the
// body length. The caller advances the sequence number later, once the packet is out.
int conninfo_protect(qlnsat_conn_info_t *ci, unsigned char *plain, int data_len,
                     const conninfo_piece_t *mac_pieces, int mac_count, unsigned char *body,
                     int *err)
{
    int dlen = 0;
    int body_len = conninfo_write_body_len(ci, data_len, &dlen, err);
    if (body_len < 0)
        return -1;
    int plain_len = data_len + dlen;
    if (ci->mac) {
        int got = 0;
        if (conninfo_mac(ci, mac_pieces, mac_count, plain + data_len, &got, 1, err) != 0)
            return -1;
    }
    if (ci->encrypt) {
        // Each padding byte, the last one included, holds the number of padding bytes less one.
        // With 120 bytes in a body of 128, eight bytes of value 7 are added.
        memset(plain + plain_len, body_len - plain_len - 1, static_cast<size_t>(body_len - plain_len));
        if (conninfo_encrypt(ci, plain, body, body_len, 1, err) != 0)
            return -1;
    } else {
        // Without encryption body_len equals plain_len, so data and MAC are copied as they are.
        memcpy(body, plain, static_cast<size_t>(plain_len));
    }
    return body_len;
}

namespace {

// Constant-time helpers: masks of all ones (true) or zero, with no branch on their inputs.
unsigned int ct_is_zero(unsigned int a)
{
    // The top bit of ~a & (a - 1) is set for 0 alone. For a = 0, a - 1 wraps to all ones and the
    // bit survives; for a = 5, the 4 has no top bit. Taking that bit from 0 gives all ones or
    // zero.
    return 0u - (((~a & (a - 1)) >> (sizeof(unsigned int) * 8 - 1)) & 1u);
}

unsigned int ct_lt(unsigned int a, unsigned int b)  // a < b for values below 2^31
{
    // For values below 2^31 the difference has its top bit set exactly when it wrapped: 3 - 5
    // wraps and gives all ones, 5 - 3 = 2 gives zero.
    return 0u - ((a - b) >> (sizeof(unsigned int) * 8 - 1));
}

// Gives a for a mask of all ones and b for zero; another mask would mix the bits of both.
unsigned int ct_select(unsigned int mask, unsigned int a, unsigned int b)
{
    return (mask & a) | (~mask & b);
}

const char kBadRecord[] =
    "Computed message digest did not match with the message digest in the packet";

// The digests whose HMAC the TLS library computes in its constant-time record mode.
bool record_mode_digest(const EVP_MD *md)
{
    // A null digest is treated as an unknown one, and the caller then takes the plain MAC path.
    switch (md != nullptr ? EVP_MD_get_type(md) : NID_undef) {
    case NID_md5:
    case NID_sha1:
    case NID_sha224:
    case NID_sha256:
    case NID_sha384:
    case NID_sha512:
        return true;
    default:
        return false;
    }
}

// All ones when the dlen bytes of plain (len bytes) at offset at differ from want, else zero;
// at is secret (the padding put it there) and at most len - dlen. Every byte of the span where
// any padding could have put the MAC is read and compared with every byte of want, whatever
// at is: neither the addresses read nor the work depend on it.
unsigned int differs_in_place(const unsigned char *plain, unsigned int len, unsigned int at,
                              const unsigned char *want, unsigned int dlen)
{
    // The padding and its length byte take at most 256 bytes at the end, with the MAC in front of
    // them. For len 300 and dlen 20 the scan starts at 300 - 276 = 24, which is where the MAC
    // starts under the longest padding.
    unsigned int span = dlen + 256;
    unsigned int from = len > span ? len - span : 0;
    unsigned int diff = 0;
    for (unsigned int j = from; j < len; j++) {
        unsigned int off = j - at;  // past the end of unsigned before at: matches no i
        // Only the i equal to off lets a difference through. With at = 40 and j = 42, off is 2, so
        // byte 42 counts against want[2]; the other comparisons are masked to zero but still done.
        for (unsigned int i = 0; i < dlen; i++)
            diff |= ct_is_zero(off ^ i) & (plain[j] ^ want[i]);
    }
    return ~ct_is_zero(diff);
}

}  // namespace

// The padding and the MAC of a record are judged together, in time that does not depend on
// which of them is wrong: the padding is read in constant time over the longest padding a
// record may have, a record with bad padding is taken as having none (its MAC is computed all
// the same; conninfo_check_record computes it over a fixed length). Every fault of either gives
// one code and one text, after the MAC.
int conninfo_open_body(qlnsat_conn_info_t *ci, const unsigned char *body, int body_len,
                       unsigned char *plain, int *data_len, const unsigned char **digest,
                       conninfo_body_check_t *check, int *err)
{
    // Set before the first return, so callers find no padding fault when the record was not
    // encrypted.
    check->bad = 0;
    check->extra = 0;
    *digest = nullptr;
    int dlen = conninfo_get_digest_len(ci, 0, err);
    if (dlen < 0)
        return -1;
    int plain_len = body_len;
    if (ci->encrypt) {
        conninfo_cipher_ctx_t *x = ci->read_ctx;
        if (x == nullptr || x->cipher == nullptr || x->cipher_data == nullptr)
            return conninfo_fail(err, CONNINFO_ERR_NO_CIPHER,
                                 "Encryption context is null even though encryption is enabled");
        // The lengths are on the wire: refusing them early tells nothing.
        if (body_len % EVP_CIPHER_get_block_size(x->cipher) != 0 || body_len < dlen + 1)
            return conninfo_fail(err, CONNINFO_ERR_BAD_RECORD, "%s", kBadRecord);
        // The read chaining value moves on here, before padding and MAC have been judged.
        if (conninfo_encrypt(ci, body, plain, body_len, 0, err) != 0)
            return -1;
        unsigned int len = static_cast<unsigned int>(body_len);
        // The last byte gives the padding length without itself. Take a body of 64 bytes with 32
        // of data, 20 of MAC and pad 11: 64 - 20 = 44 leaves room for the 12 bytes, so good begins
        // as all ones.
        unsigned int pad = plain[body_len - 1];
        // Room for the padding, its length byte and the MAC.
        unsigned int good = ~ct_lt(len - static_cast<unsigned int>(dlen), pad + 1);
        // Up to 255 bytes before the last one are read whatever pad says, so the loop count
        // depends on the record length alone.
        unsigned int span = len < 256 ? len : 256;
        for (unsigned int i = 1; i < span; i++) {
            // Bytes beyond the claimed padding are compared too, but in_pad masks their result
            // out; a wrong byte inside it clears good.
            unsigned int in_pad = ct_lt(i, pad + 1);
            good &= ~(in_pad & ~ct_is_zero(plain[len - 1 - i] ^ pad));
        }
        // Bad padding: read as a record without padding but its length byte.
        unsigned int strip = ct_select(good, pad + 1, 1);
        // In the example 12 bytes go, leaving 52, and the MAC below takes 20 more to leave 32 of
        // data. With bad padding one byte goes. The length test above guarantees body_len of at
        // least dlen + 1, so the data length cannot become negative.
        plain_len = body_len - static_cast<int>(strip);
        check->bad = ~good;
        check->extra = static_cast<int>(strip - 1);
        // Without a MAC no later step would report the padding fault, so it has to be reported
        // here.
        if (!ci->mac && check->bad != 0)
            return conninfo_fail(err, CONNINFO_ERR_BAD_RECORD, "%s", kBadRecord);
    } else {
        if (plain_len < dlen)
            return conninfo_fail(err, CONNINFO_ERR_BAD_RECORD, "%s", kBadRecord);
        memcpy(plain, body, static_cast<size_t>(body_len));
    }
    if (ci->mac) {
        // The MAC sits right behind the data. *digest points into plain and is valid only while
        // that buffer keeps its contents.
        plain_len -= dlen;
        *digest = plain + plain_len;
    }
    *data_len = plain_len;
    return 0;
}

// Finishes what conninfo_open_body began: computes the MAC over the caller's pieces and joins the
// result with the padding verdict. It must run before read_seq is advanced. check may be null,
// which counts as no padding fault.
int conninfo_check_mac(qlnsat_conn_info_t *ci, const conninfo_piece_t *pieces, int count,
                       const unsigned char *digest, const conninfo_body_check_t *check, int *err)
{
    if (!ci->mac)
        return 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    int got = 0;
    if (conninfo_mac(ci, pieces, count, md, &got, 0, err) != 0)
        return -1;
    // The bytes the padding took from the MAC's input go through the digest too, so that the
    // work does not tell how long the padding was.
    unsigned int bad = check != nullptr ? check->bad : 0;
    int extra = check != nullptr ? check->extra : 0;
    if (ci->read_md != nullptr) {
        unsigned char filler[256] = {0};
        unsigned char sink[EVP_MAX_MD_SIZE];
        unsigned int sink_len = 0;
        // The result in sink is not used; the call is there for the work it does. The cap keeps
        // the length within the filler.
        EVP_Digest(filler, static_cast<size_t>(extra > 256 ? 256 : extra), sink, &sink_len,
                   ci->read_md, nullptr);
    }
    // CRYPTO_memcmp reads all the bytes without stopping at the first difference. A missing digest
    // counts as a mismatch.
    unsigned int differs =
        digest == nullptr || CRYPTO_memcmp(md, digest, static_cast<size_t>(got)) != 0;
    // The two verdicts are joined before any branch, so the error does not tell which of them
    // failed.
    if ((bad | differs) != 0)
        return conninfo_fail(err, CONNINFO_ERR_BAD_RECORD, "%s", kBadRecord);
    return 0;
}

// Checks a mode 1 record after conninfo_open_body. body_len is the length from the wire, while
// data_len depends on the decrypted padding and must not influence timing. As in conninfo_mac,
// read_seq must still be the number of this very record.
int conninfo_check_record(qlnsat_conn_info_t *ci, const unsigned char hdr[3],
                          const unsigned char *plain, int body_len, int data_len,
                          const conninfo_body_check_t *check, int *err)
{
    if (!ci->mac)
        return 0;
    const EVP_MD *md = ci->read_md;
    int dlen = conninfo_get_digest_len(ci, 0, err);
    if (dlen < 0)
        return -1;
    // The MAC covers the length of the data, not the body length in the received header: 300 bytes
    // of data give 1 and 44.
    unsigned char lenbe[2] = {static_cast<unsigned char>(data_len >> 8),
                              static_cast<unsigned char>(data_len & 0xff)};
    if (!ci->encrypt || !record_mode_digest(md)) {
        // Without padding the data's length is on the wire: the plain MAC tells nothing.
        conninfo_piece_t pieces[] = {{hdr, 3}, {lenbe, 2}, {plain, static_cast<size_t>(data_len)}};
        return conninfo_check_mac(ci, pieces, 3, plain + data_len, check, err);
    }
    // The record mode of the HMAC takes the 13-byte header (sequence number, type, version,
    // data length) first, then the data, and digests as many blocks as the longest data the
    // record's length allows: the data's own length (secret) only selects which result is kept.
    unsigned char header[CONNINFO_SEQ + 5];
    memcpy(header, ci->read_seq, CONNINFO_SEQ);
    memcpy(header + CONNINFO_SEQ, hdr, 3);
    memcpy(header + CONNINFO_SEQ + 3, lenbe, 2);
    char name[64];
    snprintf(name, sizeof name, "%s", EVP_MD_get0_name(md));
    // This is the whole decrypted body with MAC and padding, a length visible on the wire. Passing
    // it is what switches OpenSSL's HMAC to its record mode.
    size_t record_len = static_cast<size_t>(body_len);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                           OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_TLS_DATA_SIZE, &record_len),
                           OSSL_PARAM_construct_end()};
    EVP_MAC_CTX *m = hmac() != nullptr ? EVP_MAC_CTX_new(hmac()) : nullptr;
    unsigned char got[EVP_MAX_MD_SIZE];
    size_t got_len = 0;
    // In this mode OpenSSL takes the first update as the header and accepts exactly 13 bytes for
    // it, so header and data have to stay two separate updates in this order.
    bool ok = m != nullptr &&
              EVP_MAC_init(m, ci->read_mac_secret, static_cast<size_t>(dlen), params) == 1 &&
              EVP_MAC_update(m, header, sizeof header) == 1 &&
              EVP_MAC_update(m, plain, static_cast<size_t>(data_len)) == 1 &&
              EVP_MAC_final(m, got, &got_len, sizeof got) == 1 &&
              got_len == static_cast<size_t>(dlen);
    EVP_MAC_CTX_free(m);
    if (!ok) {
        // Empties OpenSSL's error queue, so that a later call on this thread does not pick up
        // these entries as its own.
        ERR_clear_error();
        return conninfo_fail(err, CONNINFO_ERR_MAC_SETUP, "Error creating Message Digest Context");
    }
    unsigned int bad = check != nullptr ? check->bad : 0;
    // The received MAC is compared where it lies in plain, and its position is not used to choose
    // which bytes are read. The result joins the padding verdict before the single branch below.
    bad |= differs_in_place(plain, static_cast<unsigned int>(body_len),
                            static_cast<unsigned int>(data_len), got, static_cast<unsigned int>(dlen));
    OPENSSL_cleanse(got, sizeof got);
    if (bad != 0)
        return conninfo_fail(err, CONNINFO_ERR_BAD_RECORD, "%s", kBadRecord);
    return 0;
}

// ---- socket input and output ----------------------------------------------------------------

int readn(int fd, void *buf, int size, int *err, int once)
{
    auto *p = static_cast<char *>(buf);
    // Each round asks for what is still missing and puts it behind what has arrived. The return
    // value can be below size together with a code in *err.
    return socket_io([&](int done) { return recv(fd, p + done, static_cast<size_t>(size - done), 0); },
                     size, err, once, "read");
}

int writen(int fd, const void *buf, int size, int *err)
{
    const auto *p = static_cast<const char *>(buf);
    // A vanished peer is an error code here, never a signal that stops the process.
    return socket_io(
        [&](int done) { return send(fd, p + done, static_cast<size_t>(size - done), MSG_NOSIGNAL); },
        size, err, 0, "write");
}

// The packet is allocated on first use and then reused for the life of the record. size therefore
// matters on the first call only, and later callers must mean the same packet type. A length of 0
// passes; a negative one or one above the limit is refused.
void *conninfo_new_write_packet(qlnsat_conn_info_t *ci, size_t size, int len, int *err)
{
    if (ci->wr_pkt == nullptr) {
        ci->wr_pkt = at_calloc(size, ci);
        if (ci->wr_pkt == nullptr) {
            conninfo_fail(err, QLNSAT_ERR_NOMEM, "Error allocating write packet");
            return nullptr;
        }
    }
    if (len < 0 || len > CONNINFO_MAX_APPDATA) {
        conninfo_fail(err, CONNINFO_ERR_WRITE_PKT, "Invalid write packet");
        dump_conninfo(ci);
        return nullptr;
    }
    return ci->wr_pkt;
}

// One read packet serves all records in turn. It must outlive the call because a partly received
// record stays in it between retries.
void *conninfo_new_read_packet(qlnsat_conn_info_t *ci, size_t size, int *err)
{
    if (ci->read_pkt == nullptr) {
        ci->read_pkt = at_calloc(size, ci);
        if (ci->read_pkt == nullptr)
            conninfo_fail(err, QLNSAT_ERR_NOMEM,
                          "Error allocating memory for read_pkt for stateless connection.");
    }
    return ci->read_pkt;
}

// Sends the rest of a built packet from *pos. If 100 of 133 bytes go out before the socket is
// full, *pos becomes 100, the call fails with the retry code, and the next call sends the last 33.
int conninfo_send_packet(qlnsat_conn_info_t *ci, const unsigned char *buf, int cap, int to_write,
                         int *pos, int *written, const char *what, int *err)
{
    if (*pos < 0 || to_write > cap || *pos > to_write) {
        conninfo_fail(err, CONNINFO_ERR_WRITE_PKT, "Invalid write packet");
        dump_conninfo(ci);
        return -1;
    }
    int e = 0;
    int n = writen(ci->socket, buf + *pos, to_write - *pos, &e);
    *pos += n;
    *written += n;
    if (e != 0) {
        // A retry is expected on a non-blocking socket and is passed on without an entry in the
        // error store.
        if (e != CONNINFO_ERR_RETRY) {
            if (what != nullptr)
                kqrlog_msg(1, "writen returned error no %d while writing %s", e, what);
            AT_ERR_PUT(AT_LIB_SSL, 0, e, "writen");
        }
        *err = e;
        return -1;
    }
    // Cleared when the last byte is out and not before: while the state is set, the write function
    // sends this packet on instead of building another.
    ci->write_packet_state = 0;
    kqrlog_msg(4, "Successfully sent the entire packet.");
    return 0;
}

// ---- mode 1: TLS 1.0 records -----------------------------------------------------------------

// TLS 1.0 records of AES-CBC with HMAC-SHA1 have a combined cipher in the TLS library that
// computes the MAC and encrypts in one pass, as the engine itself does; the record it makes is
// byte for byte the one of conninfo_protect. Null when the suite or the machine has none.
static const EVP_CIPHER *stitched_cipher(const qlnsat_conn_info_t *ci)
{
    static EVP_CIPHER *aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC-HMAC-SHA1", nullptr);
    static EVP_CIPHER *aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC-HMAC-SHA1", nullptr);
    const conninfo_cipher_ctx_t *x = ci->write_ctx;
    if (!ci->encrypt || !ci->mac || x == nullptr || x->cipher == nullptr || ci->write_md == nullptr ||
        EVP_MD_get_type(ci->write_md) != NID_sha1)
        return nullptr;
    int nid = EVP_CIPHER_get_nid(x->cipher);
    // The key length is checked as well as the cipher number, because the combined cipher reads a
    // key of its own fixed size.
    if (nid == NID_aes_128_cbc && x->cipher_data_len == 16)
        return aes128;
    if (nid == NID_aes_256_cbc && x->cipher_data_len == 32)
        return aes256;
    return nullptr;
}

// The body of a record of len application bytes in plain (header fields as given) by the
// combined cipher: its length, or -1 when the cipher refused (nothing is changed then).
static int stitched_protect(qlnsat_conn_info_t *ci, const EVP_CIPHER *c, const unsigned char hdr[5],
                            const unsigned char *plain, int len, unsigned char *body)
{
    conninfo_cipher_ctx_t *x = ci->write_ctx;
    unsigned char aad[13];
    // The eight bytes of the sequence number and the five of the header make the 13 the cipher
    // puts into its MAC. hdr must carry the length of the data here, not of the body.
    memcpy(aad, ci->write_seq, CONNINFO_SEQ);
    memcpy(aad + CONNINFO_SEQ, hdr, 5);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int body_len = -1;
    if (ctx != nullptr && EVP_EncryptInit_ex2(ctx, c, x->cipher_data, x->iv, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_MAC_KEY, SHA_DIGEST_LENGTH,
                            ci->write_mac_secret) > 0) {
        // The call returns how many bytes MAC and padding will add: for 100 bytes of data 28,
        // since 100 + 20 rounds up to 128.
        int pad = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_TLS1_AAD, sizeof aad, aad);
        if (pad > 0 && len + pad <= CONNINFO_MAX_BODY && EVP_Cipher(ctx, body, plain, len + pad) > 0)
            body_len = len + pad;
    }
    EVP_CIPHER_CTX_free(ctx);
    // Keeps the chain going as conninfo_encrypt does. On failure the value is untouched, so the
    // general path can build the same record from the start.
    if (body_len > 0)
        memcpy(x->iv, body + body_len - 16, 16);
    return body_len;
}

// State 0 builds and encrypts a packet, state 1 sends it. On a retry buf and len are not looked
// at: the finished packet goes on from where it stopped. Encrypting again would move the chaining
// value a second time, and the peer could not decrypt what follows.
int fast_ssl_write(qlnsat_conn_info_t *ci, const void *buf, int len, int *err)
{
    auto *pkt = static_cast<conninfo_fast_wpkt_t *>(ci->wr_pkt);
    if (ci->write_packet_state == 0) {
        pkt = static_cast<conninfo_fast_wpkt_t *>(
            conninfo_new_write_packet(ci, sizeof(conninfo_fast_wpkt_t), len, err));
        if (pkt == nullptr)
            return -1;
        memset(pkt->buf, 0, sizeof pkt->buf);
        memcpy(pkt->plain, buf, static_cast<size_t>(len));
        pkt->app_data = pkt->plain;
        pkt->app_data_len = len;
        // This header goes into the MAC and has the data length. The header on the wire is filled
        // in below with the body length: for 100 bytes of data 100 here and 128 there, with
        // AES-CBC and SHA-1.
        unsigned char hdr[5] = {kAppData, 3, 1, static_cast<unsigned char>(len >> 8),
                                static_cast<unsigned char>(len & 0xff)};
        conninfo_piece_t pieces[] = {{hdr, 3}, {hdr + 3, 2}, {pkt->plain, static_cast<size_t>(len)}};
        const EVP_CIPHER *stitched = stitched_cipher(ci);
        int body_len = stitched != nullptr ? stitched_protect(ci, stitched, hdr, pkt->plain, len, pkt->buf + 5) : -1;
        // Taken when there is no combined cipher for the suite and also when the cipher refused.
        if (body_len < 0)
            body_len = conninfo_protect(ci, pkt->plain, len, pieces, 3, pkt->buf + 5, err);
        if (body_len < 0)
            return -1;
        pkt->digest = ci->mac ? pkt->plain + len : nullptr;
        pkt->digest_len = conninfo_get_digest_len(ci, 1, err);
        pkt->padding = pkt->plain + len + pkt->digest_len;
        // In the same example 128 - 100 - 20 = 8 bytes of padding, and with the five header bytes
        // 133 to send.
        pkt->padding_len = body_len - len - pkt->digest_len;
        pkt->buf[0] = kAppData;
        pkt->buf[1] = 3;
        pkt->buf[2] = 1;
        pkt->buf[3] = static_cast<unsigned char>(body_len >> 8);
        pkt->buf[4] = static_cast<unsigned char>(body_len & 0xff);
        pkt->body_len = body_len;
        pkt->to_write = 5 + body_len;
        pkt->pos = 0;
        pkt->written = 0;
        ci->write_packet_state = 1;
    }
    if (ci->write_packet_state != 1)
        return conninfo_fail(err, -1, "fast_ssl_write in Unknown state");
    if (pkt == nullptr)
        return conninfo_fail(err, CONNINFO_ERR_WRITE_PKT, "Invalid write packet");
    if (conninfo_send_packet(ci, pkt->buf, CONNINFO_FAST_PKT, pkt->to_write, &pkt->pos,
                             &pkt->written, nullptr, err) != 0)
        return -1;
    // Counts application bytes, not bytes on the wire; conninfo_send compares the result with the
    // slice it passed.
    return pkt->app_data_len;
}

// An alert from the peer: its close is 0x7006, anything else a packet we cannot go on after.
static int handle_alert(qlnsat_conn_info_t *ci, const unsigned char *data, int len, int *err)
{
    // An alert uses up a sequence number like any record, and conninfo_recv advances the number
    // for data packets only.
    conninfo_seq_increment(ci->read_seq);
    // Description 0 is the close notification of TLS. Any other alert ends the read with an error,
    // a warning included.
    if (len == 2 && data[1] == 0) {
        kqrlog_msg(3, "Peer has gracefully closed the connection");
        AT_ERR_PUT(AT_LIB_SSL, 0, CONNINFO_ERR_PEER_CLOSED, "Peer has gracefully closed the connection");
        *err = CONNINFO_ERR_PEER_CLOSED;
        return -1;
    }
    return conninfo_fail(err, CONNINFO_ERR_PACKET, "Alert %d of level %d received from the peer",
                         len == 2 ? data[1] : -1, len >= 1 ? data[0] : -1);
}

// Delivers one non-empty application record, which stays in the read packet; buf and len are
// unused and conninfo_app_data gives access to the data. The states go from new to header to body
// and back to new. Because they are kept in the record, a call after a retry code resumes in the
// part where the last one stopped.
int fast_ssl_read(qlnsat_conn_info_t *ci, void *buf, int len, int *err)
{
    (void)buf;
    (void)len;
    for (;;) {
        auto *pkt = static_cast<conninfo_fast_rpkt_t *>(ci->read_pkt);
        if (ci->read_packet_state == CONNINFO_PROCESS_PACKET_NEW) {
            pkt = static_cast<conninfo_fast_rpkt_t *>(
                conninfo_new_read_packet(ci, sizeof(conninfo_fast_rpkt_t), err));
            if (pkt == nullptr)
                return -1;
            pkt->hdr_to_read = 5;
            pkt->body_len = pkt->body_read = pkt->body_to_read = 0;
            pkt->plain_len = pkt->app_data_len = pkt->digest_len = 0;
            pkt->app_data = pkt->digest = nullptr;
            ci->read_packet_state = CONNINFO_PROCESS_PACKET_HEADER;
        }
        if (pkt == nullptr)
            return conninfo_fail(err, CONNINFO_ERR_READ_CTX, "Invalid read context.");
        int e = 0;
        if (ci->read_packet_state == CONNINFO_PROCESS_PACKET_HEADER) {
            // If two header bytes came earlier, hdr_to_read is 3 and reading resumes at offset 2.
            // The count is reduced before the error is looked at, so bytes that arrived ahead of a
            // retry are kept.
            int n = readn(ci->socket, pkt->buf + 5 - pkt->hdr_to_read, pkt->hdr_to_read, &e, 0);
            pkt->hdr_to_read -= n;
            if (e != 0) {
                *err = e;
                if (e != CONNINFO_ERR_RETRY)
                    AT_ERR_PUT(AT_LIB_SSL, 0, e, "readn");
                return -1;
            }
            // Handshake records are refused as well, so the peer cannot renegotiate on a
            // connection that has been taken over.
            if (pkt->buf[0] != kAppData && pkt->buf[0] != kAlert)
                return conninfo_fail(err, CONNINFO_ERR_PACKET,
                                     "Error while validating SSL header: invalid record type.");
            if (pkt->buf[1] != 3 || pkt->buf[2] != 1)
                return conninfo_fail(err, CONNINFO_ERR_PACKET,
                                     "Error while validating SSL header: invalid version.");
            // The length has its high byte first: 1 and 44 give 300. It is checked before the body
            // is read, so the read stays within the packet's buffer.
            int blen = pkt->buf[3] << 8 | pkt->buf[4];
            if (blen < 1 || blen > CONNINFO_MAX_BODY)
                return conninfo_fail(err, CONNINFO_ERR_PACKET,
                                     "Error while validating SSL header: invalid data length %d.",
                                     blen);
            pkt->body_len = pkt->body_to_read = blen;
            pkt->body_read = 0;
            ci->read_packet_state = CONNINFO_PROCESS_PACKET_BODY;
        }
        if (ci->read_packet_state != CONNINFO_PROCESS_PACKET_BODY)
            return conninfo_fail(err, -1, "fast_ssl_read in Unknown state");
        int n = readn(ci->socket, pkt->buf + 5 + pkt->body_read, pkt->body_to_read, &e, 0);
        pkt->body_read += n;
        pkt->body_to_read -= n;
        if (e != 0) {
            *err = e;
            if (e != CONNINFO_ERR_RETRY)
                AT_ERR_PUT(AT_LIB_SSL, 0, e, "readn");
            return -1;
        }
        if (pkt->body_to_read != 0)
            return conninfo_fail(err, CONNINFO_ERR_PACKET,
                                 "Error while reading cipher data, invalid data lengths");
        // The body is complete, so the next call starts with a new header whatever the checks
        // below decide.
        ci->read_packet_state = CONNINFO_PROCESS_PACKET_NEW;

        int data_len = 0;
        const unsigned char *digest = nullptr;
        conninfo_body_check_t check;
        if (conninfo_open_body(ci, pkt->buf + 5, pkt->body_len, pkt->plain, &data_len, &digest,
                               &check, err) != 0)
            return -1;
        if (conninfo_check_record(ci, pkt->buf, pkt->plain, pkt->body_len, data_len, &check,
                                  err) != 0)
            return -1;
        // The alert is looked at after the record check, so with a MAC in use an altered alert is
        // refused before it is acted on.
        if (pkt->buf[0] == kAlert)
            return handle_alert(ci, pkt->plain, data_len, err);
        int use = conninfo_check_app_data(ci, data_len, err);
        if (use < 0)
            return -1;
        // An empty record has been counted already; the loop reads the next one so that the caller
        // does not see a length of 0.
        if (use == 0)
            continue;
        pkt->plain_len = data_len + (digest != nullptr ? conninfo_get_digest_len(ci, 0, err) : 0);
        pkt->app_data = pkt->plain;
        pkt->app_data_len = data_len;
        pkt->digest = const_cast<unsigned char *>(digest);
        pkt->digest_len = pkt->plain_len - data_len;
        return data_len;
    }
}

// Gives 1 for data to use, 0 for an empty record to skip and -1 for too much data. The sequence
// number moves here for the empty record alone; for data conninfo_recv moves it.
int conninfo_check_app_data(qlnsat_conn_info_t *ci, int data_len, int *err)
{
    if (data_len == 0) {
        // TLS 1.0 peers send empty records ahead of data to vary the CBC chain.
        conninfo_seq_increment(ci->read_seq);
        kqrlog_msg(4, "Skipping an empty application record");
        return 0;
    }
    // The limit is also what lets conninfo_recv keep the unread rest of any record in read_buffer.
    if (data_len > CONNINFO_MAX_APPDATA) {
        kqrlog_msg(1, "Recieved more application data %d than internal buffer %d", data_len,
                   CONNINFO_MAX_APPDATA);
        AT_ERR_PUT(AT_LIB_SSL, 0, -1, "Recieved more application data than internal buffer");
        *err = -1;
        return -1;
    }
    return 1;
}

// Gives a pointer into the read packet, not a copy. It is valid until the next read reuses the
// packet, and is null with length 0 before the first one.
void conninfo_app_data(qlnsat_conn_info_t *ci, const unsigned char **data, int *len)
{
    *data = nullptr;
    *len = 0;
    if (ci->read_pkt == nullptr)
        return;
    if (ci->mode == STATELESS_SSL) {
        auto *p = static_cast<conninfo_fast_rpkt_t *>(ci->read_pkt);
        *data = p->app_data;
        *len = p->app_data_len;
    } else {
        auto *p = static_cast<conninfo_xml_rpkt_t *>(ci->read_pkt);
        *data = p->app_data;
        *len = p->app_data_len;
    }
}

// ---- application reads and writes ------------------------------------------------------------

int conninfo_send(qlnsat_conn_info_t *ci, const void *buf, int size, int ignored, int *err)
{
    (void)ignored;
    *err = 0;
    if (size <= 0)
        return conninfo_fail(err, QLNSAT_ERR_INVALIDARG, "Invalid bytes to write");
    if (ci->write_fn == nullptr)
        return conninfo_fail(err, QLNSAT_ERR_INVALIDARG, "INVALID FLAGS specified to GetConnInfo");
    // Both values are 0 between calls only. A retry inside the first packet leaves the state at 1,
    // and one in a later packet leaves bytes_sent above 0. In either case this call continues the
    // last one, and the buffer and size must be the same.
    if (ci->write_packet_state == 0 && ci->bytes_sent == 0) {
        kqrlog_msg(4, "Storing application write buffer and write buffer size");
        ci->app_write_buf = buf;
        ci->app_write_size = size;
        ci->packets_written = 0;
    } else if (buf != ci->app_write_buf || size != ci->app_write_size) {
        conninfo_fail(err, QLNSAT_ERR_INVALIDARG,
                      "Application buffer %p or buffersize %d does not match with expected buffer "
                      "%p and expected buffer size %d",
                      buf, size, ci->app_write_buf, ci->app_write_size);
        kqrlog_msg(1, "This can happen if this is non blocking IO and last call to write returned "
                      "AT_COMM_RETRY. However subsequent calls to write should be made with same "
                      "buffer and buffer size. However looks like the application has changed its "
                      "parameters");
        return -1;
    }
    // Rounds up: exactly CONNINFO_MAX_APPDATA bytes take one packet, one byte more takes two.
    int npk = (size + CONNINFO_MAX_APPDATA - 1) / CONNINFO_MAX_APPDATA;
    const auto *p = static_cast<const unsigned char *>(buf);
    // A resumed call begins at the packet that was interrupted. Offset and slice are worked out
    // from its index, so they come out as before.
    for (int i = ci->packets_written; i < npk; i++) {
        int off = i * CONNINFO_MAX_APPDATA;
        int slice = std::min(CONNINFO_MAX_APPDATA, size - off);
        // Set for each packet with more of the same call behind it, and cleared for the last.
        ci->write_chunked = i < npk - 1 ? 1 : 0;
        int e = 0;
        int r = ci->write_fn(ci, p + off, slice, &e);
        // The counters stay as they are, so the caller can repeat the call after a retry code.
        if (r < 0) {
            *err = e;
            return -1;
        }
        if (r != slice) {
            conninfo_fail(err, CONNINFO_ERR_PACKET,
                          "bytes_sent %d is not equal to packet len %d.Internal error", r, slice);
            dump_conninfo(ci);
            return -1;
        }
        ci->packets_written++;
        ci->bytes_sent += slice;
        // Advanced once the packet is completely sent. Its MAC was computed with the old number
        // when it was built, so a retry in between changes nothing.
        conninfo_seq_increment(ci->write_seq);
    }
    ci->packets_written = 0;
    ci->write_chunked = 0;
    ci->bytes_sent = 0;
    ci->app_write_buf = nullptr;
    ci->app_write_size = 0;
    kqrlog_msg(4, "Reseting the packet count to ZERO, ready to read next set of application data.");
    return size;
}

int conninfo_recv(qlnsat_conn_info_t *ci, void *buf, int size, int ignored, int *err)
{
    (void)ignored;
    *err = 0;
    if (size <= 0)
        return conninfo_fail(err, QLNSAT_ERR_INVALIDARG, "Invalid bytes <%d> to be read", size);
    if (ci->read_fn == nullptr)
        return conninfo_fail(err, QLNSAT_ERR_INVALIDARG, "INVALID FLAGS specified to GetConnInfo");
    // The read side follows the same rule: a record half received, or bytes already stored in the
    // caller's buffer, tie the next call to the same buffer and size.
    if (ci->read_packet_state == 0 && ci->bytes_read == 0) {
        kqrlog_msg(4, "Storing application read buffer and read buffer size");
        ci->app_read_buf = buf;
        ci->app_read_size = size;
    } else if (buf != ci->app_read_buf || size != ci->app_read_size) {
        conninfo_fail(err, QLNSAT_ERR_INVALIDARG,
                      "Application buffer %p or buffersize %d does not match with expected buffer "
                      "%p and expected buffer size %d",
                      buf, size, ci->app_read_buf, ci->app_read_size);
        kqrlog_msg(1, "This can happen if this is non blocking and IO and last call to read "
                      "returned AT_COMM_RETRY. However subsequent calls to read should be made "
                      "with same buffer and buffer size. However looks like the application has "
                      "changed its parameters");
        return -1;
    }
    int want = size - ci->bytes_read;
    if (want <= 0)
        return conninfo_fail(err, QLNSAT_ERR_INVALIDARG, "Invalid bytes <%d> to be read.", want);
    auto *out = static_cast<unsigned char *>(buf);
    // Data left from an earlier record or from the TLS engine is served first, without touching
    // the socket. With 30 bytes kept and 100 asked for, the call returns 30 rather than wait for
    // more.
    if (ci->read_buffer_len > 0) {
        if (ci->read_offset < 0 || ci->read_buffer_len > CONNINFO_MAX_APPDATA ||
            ci->read_offset + ci->read_buffer_len > CONNINFO_MAX_APPDATA) {
            conninfo_fail(err, -1, "conn->read_offset should have been 0");
            dump_conninfo(ci);
            return -1;
        }
        int n = std::min(want, ci->read_buffer_len);
        memcpy(out + ci->bytes_read, ci->read_buffer + ci->read_offset, static_cast<size_t>(n));
        ci->read_offset += n;
        ci->read_buffer_len -= n;
        // Back to the start once empty, since the next rest is stored from index 0.
        if (ci->read_buffer_len == 0)
            ci->read_offset = 0;
        int total = ci->bytes_read + n;
        ci->bytes_read = 0;
        return total;
    }
    for (;;) {
        int e = 0;
        int r = ci->read_fn(ci, nullptr, 0, &e);
        // bytes_read is kept on failure, so after a retry code the next call goes on filling
        // behind what is already in buf.
        if (r <= 0) {
            *err = e;
            return -1;
        }
        // The record has passed its checks, which used the old number; the next record needs the
        // next one.
        conninfo_seq_increment(ci->read_seq);
        const unsigned char *data = nullptr;
        int n = 0;
        conninfo_app_data(ci, &data, &n);
        want = size - ci->bytes_read;
        // The rest of a record larger than the request is kept: of 500 bytes with 200 wanted, 300
        // go to read_buffer. That buffer is empty at this point, because a call that finds data in
        // it returns further up.
        if (n >= want) {
            memcpy(out + ci->bytes_read, data, static_cast<size_t>(want));
            memcpy(ci->read_buffer, data + want, static_cast<size_t>(n - want));
            ci->read_buffer_len = n - want;
            ci->read_offset = 0;
            int total = ci->bytes_read + want;
            ci->bytes_read = 0;
            return total;
        }
        memcpy(out + ci->bytes_read, data, static_cast<size_t>(n));
        ci->bytes_read += n;
        // A short result is normal: the call returns after this packet unless read_chunked says
        // that more of the same message follows.
        if (ci->read_chunked != 1) {
            int total = ci->bytes_read;
            ci->bytes_read = 0;
            return total;
        }
    }
}

// Logs states, lengths and buffer addresses for a failed consistency check. Of the fields read
// here none is a key, a MAC secret or application data. The mode decides which type the packet
// pointers are cast to, so it must match the functions that made the packets.
void dump_conninfo(qlnsat_conn_info_t *ci)
{
    if (ci == nullptr)
        return;
    kqrlog_msg(1, "######### CONNECTIONINFO CONTENTS #####");
    kqrlog_msg(1, "socket %d mode %u encrypt %d mac %d", ci->socket, ci->mode, ci->encrypt, ci->mac);
    kqrlog_msg(1, "packets_written %d bytes_sent %d write_packet_state %d write_chunked %d",
               ci->packets_written, ci->bytes_sent, ci->write_packet_state, ci->write_chunked);
    kqrlog_msg(1, "bytes_read %d read_packet_state %d read_chunked %d read_offset %d "
                  "read_buffer_len %d",
               ci->bytes_read, ci->read_packet_state, ci->read_chunked, ci->read_offset,
               ci->read_buffer_len);
    kqrlog_msg(1, "application read buffer %p size %d, write buffer %p size %d", ci->app_read_buf,
               ci->app_read_size, ci->app_write_buf, ci->app_write_size);
    if (ci->read_pkt != nullptr && ci->mode == STATELESS_SSL) {
        auto *p = static_cast<conninfo_fast_rpkt_t *>(ci->read_pkt);
        kqrlog_msg(1, "read_pkt: hdr_to_read %d body_len %d body_read %d body_to_read %d "
                      "plain_len %d app_data_len %d digest_len %d",
                   p->hdr_to_read, p->body_len, p->body_read, p->body_to_read, p->plain_len,
                   p->app_data_len, p->digest_len);
    } else if (ci->read_pkt != nullptr) {
        conninfo_xml_dump_read(static_cast<conninfo_xml_rpkt_t *>(ci->read_pkt));
    }
    if (ci->wr_pkt != nullptr && ci->mode == STATELESS_SSL) {
        auto *p = static_cast<conninfo_fast_wpkt_t *>(ci->wr_pkt);
        kqrlog_msg(1, "wr_pkt: body_len %d to_write %d pos %d written %d app_data_len %d "
                      "digest_len %d padding_len %d",
                   p->body_len, p->to_write, p->pos, p->written, p->app_data_len, p->digest_len,
                   p->padding_len);
    } else if (ci->wr_pkt != nullptr) {
        conninfo_xml_dump_write(static_cast<conninfo_xml_wpkt_t *>(ci->wr_pkt));
    }
    kqrlog_msg(1, "########################################");
}

}  // extern "C"
