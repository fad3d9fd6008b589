// A test fixture for connections between two TLS handles of the library: the test PKI with a
// server ("srv") and a client ("alice") credential over one key, made once for the suite, and
// for each case a server and a client handle that trust the test authorities, with both
// credential chains.
#ifndef SSLCOMM_PAIR_TEST_SUPPORT_H
#define SSLCOMM_PAIR_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>

#include "client/credmgr/at_cert.h"
#include "client/sslcomm/sslcomm_test_support.h"
#include "client/sslcomm/sslctxmgr.h"

namespace sslcomm_test {

class HandlePairTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A peer that gives up mid-handshake must not stop the test by SIGPIPE.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(sslutl_get_at_data_index(0), 0);
        ASSERT_EQ(register_OIDs(), 0);  // the library's start-up does both
        using qlns::testpki::Type;
        pki_ = new qlns::testpki::Pki();
        key_ = new qlns::testpki::Key(qlns::testpki::shared_key(1));
        server_ = new qlns::testpki::Cert(
            pki_->credential("srv", "dom", "unixpwd", Type::Credential, nullptr, key_));
        client_ = new qlns::testpki::Cert(
            pki_->credential("alice", "dom", "unixpwd", Type::Credential, nullptr, key_));
    }
    static void TearDownTestSuite()
    {
        delete server_;
        delete client_;
        delete key_;
        delete pki_;
    }

    void SetUp() override
    {
        trusted_ = make_trusting_handles(dir_, *pki_, *key_, &sh_, &ch_);
        server_cred_ = qlns::testpki::chain_pem({server_, &pki_->broker()});
        client_cred_ = qlns::testpki::chain_pem({client_, &pki_->broker()});
    }
    void TearDown() override { at_tls_set_default_handle(nullptr); }

    inline static qlns::testpki::Pki *pki_ = nullptr;
    inline static qlns::testpki::Key *key_ = nullptr;
    inline static qlns::testpki::Cert *server_ = nullptr, *client_ = nullptr;
    qlns::testpki::TempDir dir_;
    std::string trusted_;
    std::unique_ptr<Handle> sh_, ch_;
    std::string server_cred_, client_cred_;
};

}  // namespace sslcomm_test

#endif  // SSLCOMM_PAIR_TEST_SUPPORT_H
