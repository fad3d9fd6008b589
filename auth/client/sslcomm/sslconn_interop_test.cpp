// Secure connections against peers no one here wrote: the openssl command-line server and
// client, on loopback ports, with the same test-PKI credentials.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "client/common/at_alloc.h"
#include "client/credmgr/at_cert.h"
#include "client/sslcomm/sslcomm_test_support.h"
#include "qlnsat_sslconn.h"

using namespace sslcomm_test;
using qlns::testpki::Pki;
using qlns::testpki::TempDir;
using qlns::testpki::Type;

namespace {

// Fixture with one test PKI for the whole suite and fresh files for each test. The same
// certificates exist twice: as PEM files for the openssl command line, and as objects whose text
// the tests hand to the library and compare with what it returns.
class Interop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the
        // process. Ignored, it becomes an ordinary write error.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(sslutl_get_at_data_index(0), 0);
        ASSERT_EQ(register_OIDs(), 0);
        pki_ = new Pki();
    }
    static void TearDownTestSuite() { delete pki_; }

    void SetUp() override
    {
        // Both leaves are issued over this one key, so key.pem serves srv.pem and cli.pem alike,
        // and the single user key given to the handle below fits either role.
        key_ = qlns::testpki::shared_key(1);
        server_ = pki_->credential("srv", "dom", "unixpwd", Type::Credential, nullptr, &key_);
        client_ = pki_->credential("alice", "dom", "unixpwd", Type::Credential, nullptr, &key_);
        trusted_ = dir_.path() + "/trusted";
        mkdir(trusted_.c_str(), 0700);
        dir_.write("trusted/root.0", pki_->root().pem());
        dir_.write("trusted/broker.0", pki_->broker().pem());
        ca_file_ = dir_.write("ca.pem", pki_->root().pem());
        chain_file_ = dir_.write("chain.pem", pki_->broker().pem());
        key_file_ = dir_.write("key.pem", key_.private_pem());
        srv_file_ = dir_.write("srv.pem", server_.pem());
        cli_file_ = dir_.write("cli.pem", client_.pem());
        h_ = std::make_unique<Handle>(dir_);
        h_->src.trusted_dir = trusted_;
        h_->src.keys[AT_TLS_KEY_USER] = key_;
    }

    static Pki *pki_;
    qlns::testpki::Key key_;
    qlns::testpki::Cert server_, client_;
    TempDir dir_;
    std::string trusted_, ca_file_, chain_file_, key_file_, srv_file_, cli_file_;
    std::unique_ptr<Handle> h_;
};

Pki *Interop::pki_ = nullptr;

TEST_F(Interop, ConnectsToOpensslServerThatAsksForTheClientCertificate)
{
    // -Verify demands a client certificate, -verify_return_error ends the handshake when its check
    // fails, -rev sends each line back reversed, and -naccept 1 lets the process exit after this
    // connection.
    OpensslServer server({"-cert", srv_file_, "-key", key_file_, "-cert_chain", chain_file_,
                          "-CAfile", ca_file_, "-Verify", "3", "-verify_return_error", "-rev",
                          "-naccept", "1"});
    ASSERT_GT(server.port, 0) << "the openssl server did not come up";
    int fd = connect_loopback(server.port);
    ASSERT_GE(fd, 0);
    std::string cred = qlns::testpki::chain_pem({&client_, &pki_->broker()});
    sslconn_t *conn = nullptr;
    qlnsat_credential_t peer = nullptr;
    ASSERT_EQ(qlnsAtSecConnConnectEx(h_->get(), fd, const_cast<char *>(cred.c_str()), 0, "srv", 0,
                                     &conn, &peer),
              0);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(std::string(peer), server_.pem());
    // The newline matters: the server reverses line by line and would hold back an unfinished
    // line.
    ASSERT_EQ(qlnsAtSecConnWrite(conn, "hello\n", 6), 6);
    std::string got;
    char buf[64];
    // One read may return part of the line, so pieces are collected until the newline. An error or
    // a close ends the loop, and the comparison below then fails.
    while (got.find('\n') == std::string::npos) {
        int n = qlnsAtSecConnRead(conn, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.substr(0, 5), "olleh");
    qlnsAtSecConnCloseEx(&conn, 1);
    at_free(peer);
    close(fd);
}

TEST_F(Interop, AcceptsOpensslClientWithItsCertificate)
{
    Listener l;
    // Without -ign_eof the client would quit at the end of its standard input, possibly before the
    // acceptor has finished.
    Child client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l.port),
                  "-cert", cli_file_, "-key", key_file_, "-cert_chain", chain_file_, "-CAfile",
                  ca_file_, "-verify_return_error", "-ign_eof"});
    ASSERT_GT(client.pid, 0);
    int fd = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::string cred = qlns::testpki::chain_pem({&server_, &pki_->broker()});
    sslconn_t *conn = nullptr;
    qlnsat_credential_t peer = nullptr;
    ASSERT_EQ(qlnsAtSecConnAcceptEx(h_->get(), fd, const_cast<char *>(cred.c_str()), 0, 0, &conn,
                                    &peer),
              0);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(std::string(peer), client_.pem());
    // Closing the connection does not release the peer's PEM text, which belongs to the caller and
    // goes back through at_free.
    qlnsAtSecConnCloseEx(&conn, 1);
    at_free(peer);
    close(fd);
}

TEST_F(Interop, RefusesOpensslClientWithoutCertificateUnderMutualAuthentication)
{
    Listener l;
    // No -cert is given, so the client answers the certificate request with an empty list. Service
    // type 0 on the accepting side refuses that, whereas type 4 would complete the handshake.
    Child client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(l.port),
                  "-CAfile", ca_file_, "-ign_eof"});
    ASSERT_GT(client.pid, 0);
    int fd = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    std::string cred = qlns::testpki::chain_pem({&server_, &pki_->broker()});
    sslconn_t *conn = nullptr;
    qlnsat_credential_t peer = nullptr;
    EXPECT_EQ(qlnsAtSecConnAcceptEx(h_->get(), fd, const_cast<char *>(cred.c_str()), 0, 0, &conn,
                                    &peer),
              QLNSAT_ERR_SSL_FAILED);
    // A refused handshake hands out no connection, so there is nothing to close here but the
    // socket.
    EXPECT_EQ(conn, nullptr);
    close(fd);
}

}  // namespace
