// The TLS part of library handles made by qlnsAtInitEx: the handle's context is the TLS layer's,
// built over the profile's own credential manager, the exported functions find the record, and
// it ends with the handle. Each case runs in a process of its own.
#include "client/sslcomm/sslcomm_client_handle.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/api/at_api_pki_test_support.h"
#include "client/api/at_api_test_support.h"
#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_string.h"
#include "client/credmgr/key_store.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"

namespace {

using api_test::open_data_dir;
using api_test::provision;
using at_test::TempDir;

at_client_handle_t *H(void *h)
{
    return static_cast<at_client_handle_t *>(h);
}

// Whether the context's trust store holds a certificate with cert's subject.
bool trusts(SSL_CTX *ctx, X509 *cert)
{
    STACK_OF(X509_OBJECT) *objs = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(objs); i++) {
        X509 *x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
        if (x != nullptr && X509_cmp(x, cert) == 0)
            return true;
    }
    return false;
}

TEST(ClientHandleTls, AHandleIsBoundToARecordOverItsOwnManagerAndConfiguration)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = open_data_dir(data.path());
        CHILD_CHECK(h != nullptr, 1);
        at_tls_handle_t *tls = at_client_tls_handle(h);
        CHILD_CHECK(tls != nullptr && at_tls_resolve_handle(h) == tls, 2);
        CHILD_CHECK(tls->credmgr.ops != nullptr &&
                        tls->credmgr.self == at_client_get_cred_mgr_ctx(H(h)),
                    3);
        CHILD_CHECK(tls->config == at_client_get_lcl_cfg_ctx(H(h)) && tls->config != nullptr, 4);
        CHILD_CHECK(tls->shared_credmgr.ops != nullptr, 5);
        CHILD_CHECK(at_tls_default_handle() == tls, 6);
        // The handle's context is the one the connections share.
        SSL_CTX *ctx = nullptr;
        CHILD_CHECK(at_tls_get_context(tls, 0, &ctx) == 0 && ctx == H(h)->ssl_ctx, 7);
        SSL_CTX_free(ctx);
        // The record's trust directory is the manager's.
        at_string_t mine{nullptr, 0}, theirs{nullptr, 0};
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(h));
        int same = tls->credmgr.ops->get_trusted_store_directory(tls->credmgr.self, &mine) == 0 &&
                   cm->method->get_trusted_store_directory(cm, &theirs) == 0 &&
                   mine.str != nullptr && theirs.str != nullptr &&
                   std::string(mine.str) == theirs.str;
        at_strfini(&mine);
        at_strfini(&theirs);
        CHILD_CHECK(same, 8);
        // A pointer that is no handle resolves to nothing rather than being taken for a record.
        int other = 0;
        CHILD_CHECK(at_tls_resolve_handle(&other) == nullptr, 9);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 10);
        CHILD_CHECK(at_client_tls_handle(h) == nullptr && at_tls_default_handle() == nullptr, 11);
        return 0;
    }));
}

TEST(ClientHandleTls, TheContextTrustsWhatTheManagerHoldsAndVerifiesPeers)
{
    TempDir lhc, data;
    qlns::testpki::Pki pki;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = open_data_dir(data.path());
        CHILD_CHECK(h != nullptr, 1);
        CHILD_CHECK(!trusts(H(h)->ssl_ctx, pki.root().get()), 2);
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(h));
        std::string pem = pki.root().pem();
        char *text = pem.data();
        CHILD_CHECK(cm->method->add_trustpoint(cm, &text, nullptr) == 0, 3);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 4);
        // A new handle for the profile builds its context from the stored trust anchor.
        h = open_data_dir(data.path());
        CHILD_CHECK(h != nullptr, 5);
        CHILD_CHECK(trusts(H(h)->ssl_ctx, pki.root().get()), 6);
        CHILD_CHECK(!trusts(H(h)->ssl_ctx, pki.broker().get()), 7);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 8);
        return 0;
    }));
}

TEST(ClientHandleTls, TwoProfilesGetTwoRecordsAndTheFirstStaysTheDefault)
{
    TempDir lhc, a, b;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *ha = open_data_dir(a.path());
        void *hb = open_data_dir(b.path());
        CHILD_CHECK(ha != nullptr && hb != nullptr && ha != hb, 1);
        at_tls_handle_t *ta = at_client_tls_handle(ha), *tb = at_client_tls_handle(hb);
        CHILD_CHECK(ta != nullptr && tb != nullptr && ta != tb, 2);
        CHILD_CHECK(tb->credmgr.self == at_client_get_cred_mgr_ctx(H(hb)) &&
                        ta->credmgr.self != tb->credmgr.self,
                    3);
        CHILD_CHECK(at_tls_default_handle() == ta, 4);
        CHILD_CHECK(qlnsAtTerminate(ha) == 0, 5);
        // The handle still open becomes the default; its record is untouched.
        CHILD_CHECK(at_tls_default_handle() == tb && at_client_tls_handle(hb) == tb, 6);
        CHILD_CHECK(qlnsAtTerminate(hb) == 0 && at_tls_default_handle() == nullptr, 7);
        return 0;
    }));
}

TEST(ClientHandleTls, TwoHandlesCompleteAMutualHandshakeWithTheirStoredCredentials)
{
    TempDir lhc, a, b;
    qlns::testpki::Pki pki;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        signal(SIGPIPE, SIG_IGN);
        void *srv = open_data_dir(a.path());
        void *cli = open_data_dir(b.path());
        CHILD_CHECK(srv != nullptr && cli != nullptr, 1);
        std::string srv_leaf, cli_leaf;
        std::string srv_cred = provision(srv, pki, "srv", &srv_leaf);
        std::string cli_cred = provision(cli, pki, "alice", &cli_leaf);
        CHILD_CHECK(!srv_cred.empty() && !cli_cred.empty(), 2);
        // Trust is read as a handle's context is made: new handles see the stored anchors.
        CHILD_CHECK(qlnsAtTerminate(srv) == 0 && qlnsAtTerminate(cli) == 0, 3);
        srv = open_data_dir(a.path());
        cli = open_data_dir(b.path());
        CHILD_CHECK(srv != nullptr && cli != nullptr, 4);

        int fd[2];
        CHILD_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0, 5);
        sslconn_t *sconn = nullptr, *cconn = nullptr;
        qlnsat_credential_t speer = nullptr, cpeer = nullptr;
        int src = -100;
        std::thread t([&] {
            src = qlnsAtSecConnAcceptEx(srv, fd[0], srv_cred.data(), 0, 0, &sconn, &speer);
            if (src != 0)
                shutdown(fd[0], SHUT_RDWR);
        });
        int crc = qlnsAtSecConnConnectEx(cli, fd[1], cli_cred.data(), 0, "srv", 0, &cconn, &cpeer);
        if (crc != 0)
            shutdown(fd[1], SHUT_RDWR);
        t.join();
        CHILD_CHECK(crc == 0 && src == 0, 6);
        CHILD_CHECK(speer != nullptr && cpeer != nullptr, 7);
        // Each side saw the other's own certificate.
        CHILD_CHECK(std::string(speer) == cli_leaf, 8);
        CHILD_CHECK(std::string(cpeer) == srv_leaf, 9);
        at_free(speer);
        at_free(cpeer);
        qlnsAtSecConnCloseEx(&sconn, 1);
        qlnsAtSecConnCloseEx(&cconn, 1);
        close(fd[0]);
        close(fd[1]);
        CHILD_CHECK(qlnsAtTerminate(srv) == 0 && qlnsAtTerminate(cli) == 0, 10);
        return 0;
    }));
}

} // namespace
