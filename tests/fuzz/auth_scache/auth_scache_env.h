// What the session cache's fuzz target and its seed writer share: two library handles over
// profiles of their own with credentials of a test PKI, the client's cache on session files and
// the server's cache on persistent ticket keys, set to fixed keys so that tickets sealed by one
// run open in another; the offer of a session file on a client connection; and the
// presentation of a ticket blob to the server's accept.
#ifndef AUTH_SCACHE_ENV_H
#define AUTH_SCACHE_ENV_H

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "client/api/at_api_pki_test_support.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/sslcomm/sslcomm_client_handle.h"
#include "client/sslcomm/sslctxmgr.h"
#include "client/sslcomm/sslscache.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"

namespace scache_env {

// The fixed ticket material: key name, HMAC key, encryption key.
inline const unsigned char kTicketName[16] = {0x5e, 0xed, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

struct Env {
    qlns::testpki::Pki pki;
    qlns::testpki::TempDir lhc, srv_dir, cli_dir;
    void *srv = nullptr, *cli = nullptr;
    std::string srv_cred, cli_cred;
    bool ok = false;
    long stamp_time = 1000000;  // successive modification times of the session file written
    std::string server_sid_ctx;  // the session id context of the server's connections

    Env()
    {
        api_test::clear_kqr_env();
        setenv("KQR_LHC_DIR", lhc.path().c_str(), 1);
        srv = api_test::open_data_dir(srv_dir.path());
        cli = api_test::open_data_dir(cli_dir.path());
        if (srv == nullptr || cli == nullptr)
            return;
        srv_cred = api_test::provision(srv, pki, "srv");
        cli_cred = api_test::provision(cli, pki, "alice");
        qlnsat_scache_params_t sp{nullptr, 1, -1, AT_SCACHE_MEMORY};
        qlnsat_scache_params_t cp{nullptr, 1, -1, AT_SCACHE_DISK | AT_SCACHE_FILES};
        if (srv_cred.empty() || cli_cred.empty() || qlnsAtSessionCacheInit(srv, &sp, 0) != 0 ||
            qlnsAtSessionCacheInit(cli, &cp, 0) != 0)
            return;
        // Fixed ticket keys under a fixed name, in place of the ones the cache made.
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(static_cast<at_client_handle_t *>(srv));
        qlnsat_keystore_t *ks = cm->method->get_keystore(cm);
        unsigned char hmac[16], enc[16];
        memset(hmac, 0x11, sizeof hmac);
        memset(enc, 0x22, sizeof enc);
        char name[41];
        sslsess_print_sid(kTicketName, sizeof kTicketName, name);
        ok = ks->method->set_session_keys(ks, hmac, 16, enc, 16) == 0 &&
             atssl_set_keyval(at_client_tls_handle(srv), AT_SCACHE_SECTION, "TicketKeyId", 0,
                              name) == 0;
        at_err_clear();
        // A session the server made tells the context its sessions resume under.
        SSL_SESSION *made = ok ? connect_handles() : nullptr;
        unsigned int sid_len = 0;
        const unsigned char *sid = made != nullptr ? SSL_SESSION_get0_id_context(made, &sid_len) : nullptr;
        if (sid != nullptr)
            server_sid_ctx.assign(reinterpret_cast<const char *>(sid), sid_len);
        ok = ok && !server_sid_ctx.empty();
        SSL_SESSION_free(made);
    }
    ~Env()
    {
        if (srv != nullptr)
            qlnsAtTerminate(srv);
        if (cli != nullptr)
            qlnsAtTerminate(cli);
    }

    // One TLS 1.2 connection of the client handle (no own credential, peer name "fuzz") to the
    // server handle (client certificate optional), with one byte read so that the session is
    // kept; the server's session, or null.
    SSL_SESSION *connect_handles()
    {
        SSL_CTX *cctx = sslctxhandler_get_cached_ctx(at_client_tls_handle(cli));
        if (cctx == nullptr)
            return nullptr;
        SSL_CTX_set_max_proto_version(cctx, TLS1_2_VERSION);
        SSL_CTX_free(cctx);
        int fd[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
            return nullptr;
        SSL_SESSION *server_session = nullptr;
        std::thread server([&] {
            sslconn_t *conn = nullptr;
            qlnsat_credential_t peer = nullptr;
            std::string cred = srv_cred;
            // A client without a certificate is reported as not verified and served all the same.
            qlnsAtSecConnAcceptEx(srv, fd[0], cred.data(), QLNSAT_SVC_OPTIONAL,
                                  QLNSAT_CONN_NO_TRUST_REFRESH, &conn, &peer);
            if (conn != nullptr) {
                server_session = SSL_get1_session(sslconn_getsslobject(conn));
                int n = 0;
                char b;
                qlnsAtSecConnWriteEx(conn, "x", 1, &n);
                qlnsAtSecConnReadEx(conn, &b, 1, 0, &n);
                qlnsAtSecConnCloseEx(&conn, 1);
            }
            qlnsAtFree(peer);
            shutdown(fd[0], SHUT_RDWR);
        });
        sslconn_t *conn = nullptr;
        qlnsat_credential_t peer = nullptr;
        if (qlnsAtSecConnConnectEx(cli, fd[1], nullptr, QLNSAT_SVC_MUTUAL, "fuzz",
                                   QLNSAT_CONN_NO_TRUST_REFRESH, &conn, &peer) == 0) {
            char b;
            int n = 0;
            qlnsAtSecConnReadEx(conn, &b, 1, 0, &n);
            qlnsAtSecConnWriteEx(conn, "y", 1, &n);
            qlnsAtSecConnCloseEx(&conn, 1);
        } else {
            shutdown(fd[1], SHUT_RDWR);
        }
        qlnsAtFree(peer);
        server.join();
        close(fd[0]);
        close(fd[1]);
        at_err_clear();
        return server_session;
    }

    // The path of the client's primary session file for the peer name, under service type 0
    // and without an own certificate.
    std::string session_file(const char *peer_name)
    {
        std::string key = "1." + std::string(peer_name);
        unsigned char md[64];
        int len = sizeof md;
        char hex[41];
        at_string_t path{nullptr, 0};
        std::string out;
        if (sslsess_file_get_pid_hash(key.data(), int(key.size()), md, &len) == 0 &&
            sslsess_print_sid(md, unsigned(len), hex) == 0 &&
            sslsess_get_fqfn(static_cast<at_client_handle_t *>(cli), nullptr, nullptr, hex, &path) == 0)
            out = path.str;
        at_strfini(&path);
        at_err_clear();
        return out;
    }

    // Replaces the client's session file for the peer name by text (as another process does)
    // and offers it on a new client connection; whether a session was set to resume.
    bool offer_file(const char *peer_name, const std::string &text)
    {
        const std::string path = session_file(peer_name);
        const std::string tmp = path + ".new";
        FILE *f = fopen(tmp.c_str(), "wb");
        if (f == nullptr)
            return false;
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        // A time of its own for each version, so that none is taken for the one before.
        struct timespec times[2] = {{stamp_time, 0}, {stamp_time, 0}};
        stamp_time++;
        utimensat(AT_FDCWD, tmp.c_str(), times, 0);
        if (rename(tmp.c_str(), path.c_str()) != 0)
            return false;
        SSL_CTX *ctx = sslctxhandler_get_cached_ctx(at_client_tls_handle(cli));
        if (ctx == nullptr)
            return false;
        SSL *tls = SSL_new(ctx);
        auto *conn = static_cast<sslconn_t *>(at_calloc(sizeof(sslconn_t), nullptr));
        bool offered = false;
        if (tls != nullptr && conn != nullptr) {
            conn->is_client = 1;
            conn->tls = tls;
            conn->service_mask = 1;
            sslsess_load_peer_session(at_client_get_ssl_scache(static_cast<at_client_handle_t *>(cli)),
                                      conn, nullptr, peer_name);
            offered = conn->csinfo != nullptr && conn->csinfo->session != nullptr;
            sslconn_remove_csinfo(conn);
        }
        at_free(conn);
        SSL_free(tls);
        SSL_CTX_free(ctx);
        at_err_clear();
        ERR_clear_error();
        return offered;
    }

    // The server's kept context's trust digest, or the client's.
    void trust_digest(void *h, unsigned char out[16])
    {
        SSL_CTX *ctx = sslctxhandler_get_cached_ctx(at_client_tls_handle(h));
        sslctxhandler_trust_digest(ctx, out);
        SSL_CTX_free(ctx);
    }

    // A session's DER with its stamp (a verdict of its own length followed by 16 bytes of
    // trust) made current for the handle's trust, and for the server also the session id
    // context of its connections; as it is otherwise.
    std::string restamped(void *h, SSL_SESSION *s)
    {
        if (h == srv)
            SSL_SESSION_set1_id_context(s, reinterpret_cast<const unsigned char *>(server_sid_ctx.data()),
                                        unsigned(server_sid_ctx.size()));
        void *data = nullptr;
        size_t len = 0;
        if (SSL_SESSION_get0_ticket_appdata(s, &data, &len) == 1 && data != nullptr && len > 16) {
            std::string stamp(static_cast<char *>(data), len);
            trust_digest(h, reinterpret_cast<unsigned char *>(&stamp[len - 16]));
            SSL_SESSION_set1_ticket_appdata(s, stamp.data(), stamp.size());
        }
        unsigned char *der = nullptr;
        int n = i2d_SSL_SESSION(s, &der);
        std::string out = n > 0 ? std::string(reinterpret_cast<char *>(der), size_t(n)) : "";
        OPENSSL_free(der);
        return out;
    }

    // Seals bytes into a ticket as the server's ticket-key callback does (key name, IV,
    // AES-128-CBC, HMAC-SHA1 over the rest).
    std::string seal(const std::string &plain)
    {
        unsigned char m[48];
        if (sslsess_get_ticket_params(static_cast<at_client_handle_t *>(srv), nullptr, m) != 0) {
            at_err_clear();
            return "";
        }
        unsigned char iv[16] = {0};
        std::string ct(plain.size() + 16, '\0');
        int n = 0, fin = 0;
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        bool good = c != nullptr && EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, m + 32, iv) == 1 &&
                    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char *>(&ct[0]), &n,
                                      reinterpret_cast<const unsigned char *>(plain.data()),
                                      int(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char *>(&ct[0]) + n, &fin) == 1;
        EVP_CIPHER_CTX_free(c);
        if (!good)
            return "";
        ct.resize(size_t(n + fin));
        std::string blob = std::string(reinterpret_cast<const char *>(m), 16) +
                           std::string(reinterpret_cast<const char *>(iv), 16) + ct;
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int mac_len = 0;
        HMAC(EVP_sha1(), m + 16, 16, reinterpret_cast<const unsigned char *>(blob.data()),
             blob.size(), mac, &mac_len);
        OPENSSL_cleanse(m, sizeof m);
        return blob + std::string(reinterpret_cast<char *>(mac), mac_len);
    }

    // Presents the ticket blob in a TLS 1.2 client hello (of a client without a certificate) to
    // the server's accept (client certificate optional) and steps both ends until the handshake
    // ends either way; whether the server resumed.
    bool present_ticket(const std::string &blob)
    {
        int fd[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
            return false;
        for (int s : fd)
            fcntl(s, F_SETFL, O_NONBLOCK);
        SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
        SSL *c = cctx != nullptr ? SSL_new(cctx) : nullptr;
        bool resumed = false;
        if (c != nullptr) {
            SSL_set_max_proto_version(c, TLS1_2_VERSION);
            SSL_set_fd(c, fd[1]);
            SSL_set_connect_state(c);
            SSL_set_session_ticket_ext(c, const_cast<char *>(blob.data()), int(blob.size()));
            sslconn_t *sconn = nullptr;
            qlnsat_credential_t peer = nullptr;
            std::string cred = srv_cred;
            for (int i = 0; i < 8; i++) {
                SSL_do_handshake(c);
                int rc = qlnsAtSecConnAcceptEx(srv, fd[0], cred.data(), QLNSAT_SVC_OPTIONAL,
                                               QLNSAT_CONN_NO_TRUST_REFRESH, &sconn, &peer);
                if (sconn != nullptr)
                    resumed = SSL_session_reused(sslconn_getsslobject(sconn)) == 1;
                if (rc != QLNSAT_ERR_SSL_WANT_READ && rc != QLNSAT_ERR_SSL_WANT_WRITE)
                    break;
            }
            if (sconn != nullptr)
                qlnsAtSecConnCloseEx(&sconn, 1);
            qlnsAtFree(peer);
        }
        SSL_free(c);
        SSL_CTX_free(cctx);
        close(fd[0]);
        close(fd[1]);
        at_err_clear();
        ERR_clear_error();
        return resumed;
    }
};

}  // namespace scache_env

#endif  // AUTH_SCACHE_ENV_H
