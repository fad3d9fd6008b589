// Secure connections on socket pairs with test-PKI credentials: handshakes of the service
// types, blocking and non-blocking drivers, peer verification outcomes, reads, writes and
// closes.
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <new>
#include <thread>

#include "client/common/at_alloc.h"
#include "client/credmgr/at_cert.h"
#include "client/sslcomm/sslcomm_pair_test_support.h"
#include "client/sslcomm/sslcomm_test_support.h"
#include "client/sslcomm/sslconn.h"
#include "qlnsat_sslconn.h"

using namespace sslcomm_test;
using qlns::testpki::Pki;
using qlns::testpki::TempDir;
using qlns::testpki::Type;

namespace {

// What one end of a handshake produced. The start value -100 differs from the results the tests
// expect, so a step that did not run shows up as a failed comparison.
struct Side {
    int rc = -100;
    sslconn_t *conn = nullptr;
    qlnsat_credential_t peer = nullptr;
    int err = 0;
    ~Side()
    {
        // handshake() normally closes the connection first and relies on the close call setting
        // the pointer to null, which keeps this from being a second close.
        if (conn != nullptr)
            qlnsAtSecConnCloseEx(&conn, 1);
        // The peer text outlives the connection, so tests can compare it after handshake() has
        // returned.
        at_free(peer);
    }
};

using Step = std::function<int(int fd, sslconn_t **conn, qlnsat_credential_t *peer)>;

// Runs the server on one end in a thread and the client on the other.
void handshake(const Step &server, const Step &client, Side *s, Side *c)
{
    // Both steps block while waiting for the other end's messages, so they cannot run one after
    // the other on a single thread.
    SocketPair sp;
    std::thread t([&] {
        s->rc = server(sp.fd[0], &s->conn, &s->peer);
        // errno belongs to the thread, so it is copied inside this one, and before shutdown() can
        // overwrite it.
        s->err = errno;
        // The two excepted codes mean a completed connection with an unverified peer. Shutting the
        // socket down for them could break a client that is still finishing its own handshake.
        if (s->rc != 0 && s->rc != -2 && s->rc != QLNSAT_ERR_SSL_PEER_NOT_VERIFIED)
            shutdown(sp.fd[0], SHUT_RDWR);  // let a client wait end
    });
    c->rc = client(sp.fd[1], &c->conn, &c->peer);
    c->err = errno;
    // A client that gives up, perhaps before sending a byte, leaves the server blocked in a read.
    // Without this shutdown the join below would not return.
    if (c->rc != 0)
        shutdown(sp.fd[1], SHUT_RDWR);
    t.join();
    // The connections stay usable only while the pair lives; callers that need traffic use
    // their own pair (see Traffic below).
    if (s->conn != nullptr)
        qlnsAtSecConnCloseEx(&s->conn, 1);
    // Closing waits until after the join, since the server thread writes to *s, and is done here
    // because ~Side runs when the socket pair is already gone.
    if (c->conn != nullptr)
        qlnsAtSecConnCloseEx(&c->conn, 1);
}

// Adds to the pair of handles (sh_ accepts, ch_ connects) the helpers that most tests combine: a
// step for each side to pass to handshake(), credentials nobody trusts, and trusted directories
// that can be changed for one handle alone.
class SecConn : public HandlePairTest {
protected:
    // A credential below a certificate authority of its own (own name, own key) that no
    // trusted directory holds.
    static std::string untrusted_credential(const std::string &user, qlns::testpki::Cert *leaf)
    {
        qlns::testpki::Spec ca;
        ca.subject = qlns::testpki::Name::common("Rogue CA");
        ca.type = Type::Root;
        // The rogue authority has its own key, but the leaf is issued over key_. The handle can
        // therefore still sign for the leaf, and a refusal comes from missing trust rather than
        // from a key that does not match.
        qlns::testpki::Cert root = qlns::testpki::issue(ca, qlns::testpki::shared_key(2), nullptr);
        *leaf = pki_->credential(user, "dom", "unixpwd", Type::Credential, &root, key_);
        // The rogue root travels in the chain, so the peer sees a complete path and has to refuse
        // it because its root is not among the trusted ones.
        return qlns::testpki::chain_pem({leaf, &root});
    }

    static void write_file(const std::string &path, const std::string &text)
    {
        // Mode "w" truncates an existing file and fills it again under the same name. Tests that
        // rewrite trust files while other threads connect can therefore expose a briefly empty or
        // partial file.
        FILE *f = fopen(path.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    }

    // A trusted directory of h's own with the test authorities, so that a change to it leaves
    // the other handle's trust as it is; its path.
    std::string own_trusted_dir(Handle *h, const std::string &name)
    {
        std::string d = dir_.path() + "/" + name;
        mkdir(d.c_str(), 0700);
        write_file(d + "/root.0", pki_->root().pem());
        write_file(d + "/broker.0", pki_->broker().pem());
        // The handle stays pointed at this directory until a test sets trusted_dir again.
        h->src.trusted_dir = d;
        return d;
    }

    // The step captures the pointers, not the credential text, so the string must outlive the
    // handshake. A null cred is passed on as a null credential, for service types that need none.
    Step accept_ex(at_tls_handle_t *h, const std::string *cred, unsigned type, int flags = 0)
    {
        return [=](int fd, sslconn_t **conn, qlnsat_credential_t *peer) {
            return qlnsAtSecConnAcceptEx(h, fd, cred ? const_cast<char *>(cred->c_str()) : nullptr,
                                         type, flags, conn, peer);
        };
    }
    // The client's counterpart of accept_ex, with the same lifetime rule for cred. The peer name
    // is fixed to "srv", the user name in the usual server credential.
    Step connect_ex(at_tls_handle_t *h, const std::string *cred, unsigned type, int flags = 0)
    {
        return [=](int fd, sslconn_t **conn, qlnsat_credential_t *peer) {
            return qlnsAtSecConnConnectEx(h, fd,
                                          cred ? const_cast<char *>(cred->c_str()) : nullptr,
                                          type, "srv", flags, conn, peer);
        };
    }

};

TEST_F(SecConn, MutualHandshakeReturnsEachPeersLeafAsPem)
{
    Side s, c;
    handshake(accept_ex(sh_->get(), &server_cred_, 0), connect_ex(ch_->get(), &client_cred_, 0),
              &s, &c);
    ASSERT_EQ(s.rc, 0);
    ASSERT_EQ(c.rc, 0);
    ASSERT_NE(s.peer, nullptr);
    ASSERT_NE(c.peer, nullptr);
    // The comparison is crossed, as each side receives the other's certificate, and exact: the
    // text holds the leaf alone, without any issuer from the chain.
    EXPECT_EQ(std::string(s.peer), client_->pem());
    EXPECT_EQ(std::string(c.peer), server_->pem());
}

TEST_F(SecConn, ContextWritesTheDefaultCipherSuiteWhenMissing)
{
    SSL_CTX *ctx = nullptr;
    ASSERT_EQ(at_tls_get_context(sh_->get(), 0, &ctx), 0);
    // This gives back the caller's reference only. The handle keeps its own, so the context stays
    // alive and its address can be compared with the second one below.
    SSL_CTX_free(ctx);
    std::string suite;
    // The setting can be read although the test did not store it: making the context wrote the
    // default back into the configuration.
    ASSERT_EQ(sh_->config().get_string("Security\\Authentication\\Client\\SSL", "SSLCipherSuite",
                                       &suite),
              0);
    EXPECT_EQ(suite, "HIGH:MEDIUM:!eNULL:!aNULL:!SSLv2");
    SSL_CTX *again = nullptr;
    ASSERT_EQ(at_tls_get_context(sh_->get(), 0, &again), 0);
    EXPECT_EQ(again, ctx);  // one shared context per handle
    SSL_CTX_free(again);
}

TEST_F(SecConn, RefusedCipherSuiteMakesNoContext)
{
    // OpenSSL fails SSL_CTX_set_cipher_list when a list selects no cipher at all, which an unknown
    // name on its own brings about.
    ASSERT_EQ(ch_->config().set_string("Security\\Authentication\\Client\\SSL", "SSLCipherSuite",
                                       "NOSUCHCIPHER"),
              0);
    SSL_CTX *ctx = nullptr;
    EXPECT_EQ(at_tls_get_context(ch_->get(), 0, &ctx), QLNSAT_ERR_SSL_CONTEXT);
    EXPECT_TRUE(atconfig_test::err_has("SSL_CTX_set_cipher_list", QLNSAT_ERR_TLSINIT));
    // Clears the error just checked, so that it does not linger into the handshake that follows.
    at_err_clear();
    Side s, c;
    handshake(accept_ex(sh_->get(), &server_cred_, 0), connect_ex(ch_->get(), &client_cred_, 0),
              &s, &c);
    // The client fails before it has sent anything. The server is then still waiting for the first
    // message and is released by the shutdown in handshake().
    EXPECT_EQ(c.rc, QLNSAT_ERR_SSL_CONTEXT);
    EXPECT_EQ(c.conn, nullptr);
}

TEST_F(SecConn, ContextOptionsAreSymbolicWithATls12Floor)
{
    SSL_CTX *ctx = sslctxhandler_getctxobject(sh_->get());
    ASSERT_NE(ctx, nullptr);
    // The mask keeps the bits under test and drops the rest, so further options do not disturb the
    // comparison, while a single missing bit of SSL_OP_ALL does.
    EXPECT_EQ(SSL_CTX_get_options(ctx) & (SSL_OP_ALL | SSL_OP_NO_TICKET),
              uint64_t(SSL_OP_ALL | SSL_OP_NO_TICKET));
    EXPECT_FALSE(SSL_CTX_get_options(ctx) & SSL_OP_NO_EXTENDED_MASTER_SECRET);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    // With the mode off, OpenSSL itself neither stores nor looks up sessions for this context.
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
    SSL_CTX_free(ctx);
}

TEST_F(SecConn, ClientRefusesAnUnverifiableServer)
{
    qlns::testpki::Cert rogue;
    std::string rogue_cred = untrusted_credential("srv", &rogue);
    Side s, c;
    handshake(accept_ex(sh_->get(), &rogue_cred, 0), connect_ex(ch_->get(), &client_cred_, 0),
              &s, &c);
    EXPECT_EQ(c.rc, QLNSAT_ERR_SSL_PEER_NOT_VERIFIED);
    EXPECT_EQ(c.conn, nullptr);
    EXPECT_EQ(c.peer, nullptr);
    // The server sees its handshake broken off by the other end. Which code that gives is not part
    // of the contract, so the test asks only for a failure.
    EXPECT_NE(s.rc, 0);
}

// Service types count modulo 32: 33 % 32 = 1, so sslconn_mask_of gives 1 << 1 = 2 for both 33 and
// 1. The rogue server from the previous test is accepted here, which shows that the verification
// is skipped.
TEST_F(SecConn, ServiceType33BehavesAsType1AndSkipsVerification)
{
    qlns::testpki::Cert rogue;
    std::string rogue_cred = untrusted_credential("srv", &rogue);
    Side s, c;
    // The client passes no credential and the server still returns 0, so an acceptor of type 1
    // does not insist on a client certificate.
    handshake(accept_ex(sh_->get(), &rogue_cred, 1), connect_ex(ch_->get(), nullptr, 33), &s, &c);
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(s.rc, 0);
    ASSERT_NE(c.peer, nullptr);  // still returned
    EXPECT_EQ(std::string(c.peer), rogue.pem());
}

TEST_F(SecConn, OptionalPeerWithoutCertificateIsReportedToTheAcceptor)
{
    // The plain calls take no handle and work with the default one, so it has to be set before the
    // first of them.
    at_tls_set_default_handle(sh_->get());
    Side s, c;
    Step plain_accept = [&](int fd, sslconn_t **conn, qlnsat_credential_t *peer) {
        return qlnsAtSecConnAccept(fd, const_cast<char *>(server_cred_.c_str()), 4, conn, peer);
    };
    handshake(plain_accept, connect_ex(ch_->get(), nullptr, 1), &s, &c);
    // The same outcome has two codes. The plain call returns -2 and the Ex call further down
    // returns QLNSAT_ERR_SSL_PEER_NOT_VERIFIED; in both cases the handshake completed and the
    // client got 0.
    EXPECT_EQ(s.rc, -2);
    EXPECT_EQ(s.peer, nullptr);
    EXPECT_EQ(c.rc, 0);

    Side s2, c2;
    handshake(accept_ex(sh_->get(), &server_cred_, 4), connect_ex(ch_->get(), nullptr, 1), &s2,
              &c2);
    EXPECT_EQ(s2.rc, QLNSAT_ERR_SSL_PEER_NOT_VERIFIED);
}

TEST_F(SecConn, OptionalPeerWithBadCertificateIsReportedWithItsCertificate)
{
    qlns::testpki::Cert bad;
    std::string bad_cred = untrusted_credential("mallory", &bad);
    Side s, c;
    // The client's own check of the server succeeds, because both ends judge independently and
    // only the client's credential is bad.
    handshake(accept_ex(sh_->get(), &server_cred_, 4), connect_ex(ch_->get(), &bad_cred, 0), &s,
              &c);
    EXPECT_EQ(s.rc, QLNSAT_ERR_SSL_PEER_NOT_VERIFIED);
    ASSERT_NE(s.peer, nullptr);
    // An acceptor of type 4 hands over the certificate even though it failed verification, so a
    // non-null peer must not be read as a verified one; the return code decides.
    EXPECT_EQ(std::string(s.peer), bad.pem());
    EXPECT_EQ(c.rc, 0);

    // The same client is refused by a mutual acceptor.
    Side s2, c2;
    handshake(accept_ex(sh_->get(), &server_cred_, 0), connect_ex(ch_->get(), &bad_cred, 0), &s2,
              &c2);
    // The client's result is left unchecked: with TLS 1.3 a client can finish its handshake before
    // the server has judged its certificate, so c2.rc may be 0 or an error.
    EXPECT_NE(s2.rc, 0);
    EXPECT_EQ(s2.conn, nullptr);
}

TEST_F(SecConn, ExpiredServerAcceptedOnlyWithinTheClockSkewTolerance)
{
    // The last argument puts the end of validity 600 seconds in the past. A tolerance of 3600
    // covers that gap, while 60 and 0 do not.
    qlns::testpki::Cert old = pki_->credential("srv", "dom", "unixpwd", Type::Credential, nullptr,
                                               key_, -600);
    std::string old_cred = qlns::testpki::chain_pem({&old, &pki_->broker()});
    struct Row {
        const char *name;
        int tolerance;
        int want;
    } rows[] = {{"within", 3600, 0}, {"beyond", 60, QLNSAT_ERR_SSL_PEER_NOT_VERIFIED},
                {"none", 0, QLNSAT_ERR_SSL_PEER_NOT_VERIFIED}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The tolerance is changed on the client's handle, as the client is the one verifying the
        // expired certificate. The handle is reused for each row, so the new value has to take
        // effect on the next handshake.
        ch_->src.tolerance = r.tolerance;
        Side s, c;
        handshake(accept_ex(sh_->get(), &old_cred, 0), connect_ex(ch_->get(), &client_cred_, 0),
                  &s, &c);
        EXPECT_EQ(c.rc, r.want);
    }
}

TEST_F(SecConn, NotYetValidServerAcceptedOnlyWithinTheClockSkewTolerance)
{
    qlns::testpki::Spec spec;
    spec.subject = qlns::testpki::Name::user("srv", "dom", "unixpwd");
    spec.type = Type::Credential;
    // Validity begins 600 seconds from now, the mirror image of the expired case: a tolerance of
    // 3600 reaches that far ahead, and 0 does not.
    spec.not_before = 600;
    qlns::testpki::Cert early = qlns::testpki::issue(spec, *key_, &pki_->broker());
    std::string early_cred = qlns::testpki::chain_pem({&early, &pki_->broker()});
    for (int tol : {3600, 0}) {
        SCOPED_TRACE(tol);
        ch_->src.tolerance = tol;
        Side s, c;
        handshake(accept_ex(sh_->get(), &early_cred, 0), connect_ex(ch_->get(), &client_cred_, 0),
                  &s, &c);
        EXPECT_EQ(c.rc, tol ? 0 : QLNSAT_ERR_SSL_PEER_NOT_VERIFIED);
    }
}

TEST_F(SecConn, PeerWithoutLibraryTypeIsNoLibraryIdentity)
{
    qlns::testpki::Spec spec;
    // The type is left unset. The name is an ordinary user name and the issuer is the trusted
    // broker, so the missing type is what makes the client refuse.
    spec.subject = qlns::testpki::Name::user("srv", "dom", "unixpwd");
    qlns::testpki::Cert plain = qlns::testpki::issue(spec, *key_, &pki_->broker());
    std::string plain_cred = qlns::testpki::chain_pem({&plain, &pki_->broker()});
    Side s, c;
    handshake(accept_ex(sh_->get(), &plain_cred, 0), connect_ex(ch_->get(), &client_cred_, 0), &s,
              &c);
    EXPECT_EQ(c.rc, QLNSAT_ERR_SSL_PEER_NOT_VERIFIED);
}

TEST_F(SecConn, LocalHostPeerIsCheckedAgainstItsOwnFileOnly)
{
    qlns::testpki::Spec spec;
    // The third name part is "localhost" where other credentials carry "unixpwd". Together with
    // the self-signature this makes it a local-host credential, which is looked up by its owner's
    // name instead of through a chain.
    spec.subject = qlns::testpki::Name::user("root", "myhost", "localhost");
    spec.type = Type::Credential;
    qlns::testpki::Cert lhc = qlns::testpki::issue(spec, *key_, nullptr);  // self-signed
    std::string lhc_cred = lhc.pem();
    std::string lhc_file = dir_.write("lhc.pem", lhc.pem());

    // Not in the trusted directory: without a matching file it is refused.
    Side s0, c0;
    handshake(accept_ex(sh_->get(), &lhc_cred, 0), connect_ex(ch_->get(), &client_cred_, 0), &s0,
              &c0);
    EXPECT_EQ(c0.rc, QLNSAT_ERR_SSL_PEER_NOT_VERIFIED);
    // The counter shows that the refusal went through the local-host check. It is a lower bound,
    // because one handshake may consult the check more than once.
    EXPECT_GE(ch_->src.lhc_checks, 1);

    // The entry's key is the owner named in the certificate, "root", and its file holds the same
    // certificate that the peer presents.
    ch_->src.lhc_files["root"] = lhc_file;
    Side s, c;
    handshake(accept_ex(sh_->get(), &lhc_cred, 0), connect_ex(ch_->get(), &client_cred_, 0), &s,
              &c);
    EXPECT_EQ(c.rc, 0);
    EXPECT_EQ(s.rc, 0);

    // A file for another owner does not vouch for this peer.
    ch_->src.lhc_files.clear();
    // The file is the one that was just accepted, now under another owner, so the refusal can come
    // only from the name. The map had to be cleared first, or the "root" entry would still match.
    ch_->src.lhc_files["nobody"] = lhc_file;
    Side s2, c2;
    handshake(accept_ex(sh_->get(), &lhc_cred, 0), connect_ex(ch_->get(), &client_cred_, 0), &s2,
              &c2);
    EXPECT_EQ(c2.rc, QLNSAT_ERR_SSL_PEER_NOT_VERIFIED);
}

TEST_F(SecConn, NullCipherAndAnonymousDhTypesHandshake)
{
    Side s, c;
    handshake(accept_ex(sh_->get(), &server_cred_, 2), connect_ex(ch_->get(), &client_cred_, 2),
              &s, &c);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(c.rc, 0);
    Side s3, c3;
    // Neither side has a certificate in this type. Success with a null peer is the expected
    // result, so callers cannot take a null peer as a sign of failure.
    handshake(accept_ex(sh_->get(), nullptr, 3), connect_ex(ch_->get(), nullptr, 3), &s3, &c3);
    EXPECT_EQ(s3.rc, 0);
    EXPECT_EQ(c3.rc, 0);
    EXPECT_EQ(c3.peer, nullptr);
}

// An established pair of connections on one socket pair, for traffic tests.
class Traffic : public SecConn {
protected:
    // The pair belongs to the fixture, unlike the one in handshake(), so the connections stay
    // usable for the whole test and during TearDown.
    void SetUp() override
    {
        SecConn::SetUp();
        // The accept runs in its own thread because both calls block. Its results go into members
        // that the main thread reads after the join.
        std::thread t([&] {
            src_ = qlnsAtSecConnAcceptEx(sh_->get(), sp_.fd[0],
                                         const_cast<char *>(server_cred_.c_str()), 0, 0, &s_,
                                         &speer_);
        });
        crc_ = qlnsAtSecConnConnectEx(ch_->get(), sp_.fd[1],
                                      const_cast<char *>(client_cred_.c_str()), 0, "srv", 0, &c_,
                                      &cpeer_);
        t.join();
        // Asserting comes after the join. A failed ASSERT returns at once, and destroying a thread
        // that is still joinable would terminate the process.
        ASSERT_EQ(src_, 0);
        ASSERT_EQ(crc_, 0);
    }
    void TearDown() override
    {
        // Tests close connections themselves, which leaves null here, so only what is still open
        // is closed.
        if (s_ != nullptr)
            qlnsAtSecConnCloseEx(&s_, 1);
        if (c_ != nullptr)
            qlnsAtSecConnCloseEx(&c_, 1);
        at_free(speer_);
        at_free(cpeer_);
        // The base class goes last, because each connection keeps a pointer to the handle it was
        // made with.
        SecConn::TearDown();
    }
    SocketPair sp_;
    sslconn_t *s_ = nullptr, *c_ = nullptr;
    qlnsat_credential_t speer_ = nullptr, cpeer_ = nullptr;
    int src_ = -1, crc_ = -1;
};

TEST_F(Traffic, DataCrossesBothWays)
{
    EXPECT_EQ(qlnsAtSecConnWrite(c_, "hello", 5), 5);
    char buf[16] = {};
    EXPECT_EQ(qlnsAtSecConnRead(s_, buf, sizeof buf), 5);
    // The buffer started out zeroed, so the five bytes read are followed by a terminator.
    EXPECT_STREQ(buf, "hello");
    int n = 0;
    EXPECT_EQ(qlnsAtSecConnWriteEx(s_, "abc", 3, &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(qlnsAtSecConnReadEx(c_, buf, 2, 0, &n), 0);
    EXPECT_EQ(n, 2);
    // The peer sent "abc" as one record and the read took 2 of its 3 bytes. The remaining byte is
    // already decrypted inside the TLS object, where poll() on the socket would not show it, so a
    // caller must ask for pending data before waiting.
    EXPECT_EQ(qlnsAtDataPending(c_), 1);
}

TEST_F(Traffic, ZeroSizesAndNullArguments)
{
    char buf[4];
    // Reading zero bytes is an error, while writing zero bytes below succeeds with a count of 0.
    EXPECT_EQ(qlnsAtSecConnRead(s_, buf, 0), -1);
    EXPECT_EQ(qlnsAtSecConnRead(nullptr, buf, 4), -1);
    // The start value 7 proves that the write sets the count even when nothing is sent.
    int n = 7;
    EXPECT_EQ(qlnsAtSecConnWriteEx(c_, buf, 0, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(qlnsAtSecConnReadEx(s_, buf, 0, 0, &n), -1);
    // A null argument is invalid, but a pointer to a null connection is accepted as already
    // closed. The one-directional close is stricter and refuses that too.
    EXPECT_EQ(qlnsAtSecConnClose(nullptr), QLNSAT_ERR_INVALIDARG);
    sslconn_t *none = nullptr;
    EXPECT_EQ(qlnsAtSecConnClose(&none), 0);
    EXPECT_EQ(qlnsAtSecConnCloseEx(nullptr, 0), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtSecConnUnidirClose(&none), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtDataPending(nullptr), 0);
    EXPECT_EQ(qlnsAtSecConnSetSocket(nullptr, 3), QLNSAT_ERR_INVALIDARG);
    // A bad descriptor comes back as the internal step code 5, not as one of the QLNSAT_ERR codes
    // that the other calls here give.
    EXPECT_EQ(qlnsAtSecConnSetSocket(s_, -1), SSLCOMM_ERR_BAD_SOCKET);
}

TEST_F(Traffic, PeerCloseEndsReads)
{
    ASSERT_EQ(qlnsAtSecConnUnidirClose(&c_), 0);  // close notification, then the socket
    EXPECT_EQ(c_, nullptr);
    sp_.close_end(1);
    char buf[8];
    // Cleared first, so that ECONNRESET can only have been set by the read below.
    errno = 0;
    // The orderly end of the peer is reported as -1 with ECONNRESET and not as a count of 0, so
    // loops written for plain sockets must not wait for a 0.
    EXPECT_EQ(qlnsAtSecConnRead(s_, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ECONNRESET);
    int n = 0;
    // A further read on the ended connection fails as well, and the Ex call reports it through its
    // own code.
    EXPECT_EQ(qlnsAtSecConnReadEx(s_, buf, sizeof buf, 0, &n), QLNSAT_ERR_SSL_FAILED);
}

TEST_F(Traffic, SocketVanishingWithoutCloseNotifyEndsReads)
{
    // Only the socket goes away; c_ has sent no close notification. The reader meets a bare end of
    // file and must report it just as it reports an orderly close.
    sp_.close_end(1);
    char buf[8];
    errno = 0;
    EXPECT_EQ(qlnsAtSecConnRead(s_, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(Traffic, BidirectionalCloseWithAnsweringPeer)
{
    // The full close sends its notification and then waits for the other side's. On blocking
    // sockets it therefore needs a second thread that reads the notification and answers by
    // closing too.
    std::thread t([&] {
        char buf[8];
        qlnsAtSecConnRead(s_, buf, sizeof buf);  // sees the close notification
        qlnsAtSecConnClose(&s_);
    });
    EXPECT_EQ(qlnsAtSecConnClose(&c_), 0);
    EXPECT_EQ(c_, nullptr);
    t.join();
    // The pointer belongs to the thread until the join, so it is examined after it.
    EXPECT_EQ(s_, nullptr);
}

TEST_F(Traffic, NonBlockingReadWouldBlockAndCloseExKeepsTheConnection)
{
    // Switched only now, since SetUp ran the blocking handshake on these sockets.
    sp_.nonblocking();
    char buf[8];
    int n = 0;
    // No data has been sent. The Ex call names the direction to wait for, whereas the plain call
    // below gives only -1 with EAGAIN.
    EXPECT_EQ(qlnsAtSecConnReadEx(s_, buf, sizeof buf, 0, &n), QLNSAT_ERR_SSL_WANT_READ);
    errno = 0;
    EXPECT_EQ(qlnsAtSecConnRead(s_, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    // The close takes three steps that one thread can alternate. This call sends the notification,
    // finds no answer yet and keeps the connection; the peer's close then finds the notification
    // waiting and answers it; the repeat reads that answer and frees the connection.
    EXPECT_EQ(qlnsAtSecConnCloseEx(&c_, 0), QLNSAT_ERR_SSL_WANT_READ);
    ASSERT_NE(c_, nullptr);  // kept for the repeat
    EXPECT_EQ(qlnsAtSecConnCloseEx(&s_, 0), 0);  // answers the notification
    EXPECT_EQ(s_, nullptr);
    EXPECT_EQ(qlnsAtSecConnCloseEx(&c_, 0), 0);
    EXPECT_EQ(c_, nullptr);
}

TEST_F(SecConn, NonBlockingHandshakeCompletesWhenRepeated)
{
    SocketPair sp;
    sp.nonblocking();
    sslconn_t *s = nullptr, *c = nullptr;
    qlnsat_credential_t sp_peer = nullptr, cp_peer = nullptr;
    int src = -1, crc = -1;
    bool s_done = false, c_done = false, saw_retry = false, kept = true;
    // One thread drives both ends in turn, each call going as far as the bytes already received
    // allow. The limit of 100 rounds turns a handshake that makes no progress into a failure
    // instead of a hang.
    for (int i = 0; i < 100 && !(s_done && c_done); i++) {
        if (!c_done) {
            // Repeats pass other arguments: a continued handshake does not look at them.
            crc = qlnsAtSecConnConnectEx(ch_->get(), sp.fd[1],
                                         i ? nullptr : const_cast<char *>(client_cred_.c_str()),
                                         i ? 7 : 0, "srv", 0, &c, &cp_peer);
            // The handshake's state lives in the connection, so an unfinished call has to leave it
            // in c for the next round to pick up. Dropping it would start a second handshake on
            // the same socket.
            if (crc == QLNSAT_ERR_SSL_WANT_READ || crc == QLNSAT_ERR_SSL_WANT_WRITE) {
                saw_retry = true;
                kept = kept && c != nullptr;
            } else {
                c_done = true;
            }
        }
        if (!s_done) {
            src = qlnsAtSecConnAcceptEx(sh_->get(), sp.fd[0],
                                        const_cast<char *>(server_cred_.c_str()), 0, 0, &s,
                                        &sp_peer);
            if (src == QLNSAT_ERR_SSL_WANT_READ || src == QLNSAT_ERR_SSL_WANT_WRITE)
                kept = kept && s != nullptr;
            else
                s_done = true;
        }
    }
    // The client's first call runs before the server has been called at all, so it cannot
    // complete. This confirms that the path for repeated calls was really taken.
    EXPECT_TRUE(saw_retry);
    EXPECT_TRUE(kept);
    EXPECT_EQ(crc, 0);
    EXPECT_EQ(src, 0);
    ASSERT_NE(cp_peer, nullptr);
    EXPECT_EQ(std::string(cp_peer), server_->pem());
    ASSERT_NE(sp_peer, nullptr);
    EXPECT_EQ(std::string(sp_peer), client_->pem());
    // Plain variant on a fresh pair: -1 with errno 11, connection kept.
    SocketPair sp2;
    // Nobody serves the other end of this pair, so the connect is certain to stop while waiting.
    sp2.nonblocking();
    sslconn_t *c2 = nullptr;
    qlnsat_credential_t p2 = nullptr;
    at_tls_set_default_handle(ch_->get());
    errno = 0;
    EXPECT_EQ(qlnsAtSecConnConnect(sp2.fd[1], const_cast<char *>(client_cred_.c_str()), 0, &c2,
                                   &p2),
              -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_NE(c2, nullptr);
    // A connection left in mid-handshake still belongs to the caller and has to be closed like a
    // finished one.
    qlnsAtSecConnCloseEx(&c2, 1);
    qlnsAtSecConnCloseEx(&s, 1);
    qlnsAtSecConnCloseEx(&c, 1);
    at_free(sp_peer);
    at_free(cp_peer);
}

TEST(SslIndex, SlotsRegisterOnceAndQueriesOutsideTheTableFail)
{
    ASSERT_EQ(sslutl_get_at_data_index(0), 0);
    // Slot 0 must have index 0, but the other slots take whatever index OpenSSL hands out, so they
    // are only required to be non-negative. Asking again must return the same index, because
    // registering a slot twice would leave stored data under the old one. Slots 0 to 3 exist; 4
    // and -1 lie just outside.
    int a = sslutl_get_at_data_index(1);
    EXPECT_GE(a, 0);
    EXPECT_EQ(sslutl_get_at_data_index(0), 0);
    EXPECT_EQ(sslutl_get_at_data_index(1), a);
    EXPECT_GE(sslutl_get_at_data_index(2), 0);
    EXPECT_GE(sslutl_get_at_data_index(3), 0);
    EXPECT_EQ(sslutl_get_at_data_index(4), -1);
    EXPECT_EQ(sslutl_get_at_data_index(-1), -1);
}

}  // namespace

namespace {

// Plays the application behind the server-name callback. It records the name the client sent and
// answers with a handle, a credential, both or neither, as the two flags say.
struct SniApp {
    at_tls_handle_t *handle = nullptr;
    std::string cred;
    bool give_handle = true, give_cred = true;
    std::string seen;
    // A plain function pointer carries no object, so the callback is static and finds its SniApp
    // through app_context, which is filled from the last field of the extension.
    static int cb(qlnsat_sni_request_t *req, void **h, qlnsat_credential_t *cred, int reserved)
    {
        auto *app = static_cast<SniApp *>(req->app_context);
        app->seen = req->server_name ? req->server_name : "";
        if (reserved != 0 || req->type != QLNSAT_COMM_EXTN_SNI)
            return 1;
        *h = app->give_handle ? app->handle : nullptr;
        *cred = app->give_cred ? const_cast<char *>(app->cred.c_str()) : nullptr;
        // Returns 0 even when both outputs are null: declining to choose is a valid answer and
        // leaves the acceptor's own handle and credential in use.
        return 0;
    }
};

TEST_F(SecConn, ServerNameChoosesTheCredentialAndHandleOfTheApplication)
{
    // Issued over the same key as the usual server credential, so the third handle can serve it
    // with the user key assigned below.
    qlns::testpki::Cert other = pki_->credential("other", "dom", "unixpwd", Type::Credential,
                                                 nullptr, key_);
    Handle third(dir_, "third.conf");
    third.src.trusted_dir = trusted_;
    third.src.keys[AT_TLS_KEY_USER] = *key_;
    SniApp app;
    app.handle = third.get();
    app.cred = qlns::testpki::chain_pem({&other, &pki_->broker()});
    // The answer must be complete or empty. Both values switch the connection to "other", neither
    // keeps the server's own credential, and one without the other fails the handshake on both
    // ends. server_seen is null in the failing rows, where it is not read.
    struct Row {
        const char *name;
        bool handle, cred;
        bool ok;
        const qlns::testpki::Cert *server_seen;
    } rows[] = {{"both", true, true, true, &other},
                {"neither", false, false, true, server_},
                {"handle only", true, false, false, nullptr},
                {"credential only", false, true, false, nullptr}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        app.give_handle = r.handle;
        app.give_cred = r.cred;
        // The two sides use different fields of the same structure: a server supplies the callback
        // and its context, a client supplies the name to send. Both structures are local and live
        // until handshake() returns.
        qlnsat_comm_extn_t sext = {QLNSAT_COMM_EXTN_SNI, nullptr, SniApp::cb, &app};
        qlnsat_comm_extn_t cext = {QLNSAT_COMM_EXTN_SNI, const_cast<char *>("other.test"),
                                   nullptr, nullptr};
        Side s, c;
        handshake(
            [&](int fd, sslconn_t **conn, qlnsat_credential_t *peer) {
                return qlnsAtSecConnAcceptWithCommExtn(sh_->get(), fd,
                                                       const_cast<char *>(server_cred_.c_str()),
                                                       0, &sext, 1, 0, conn, peer);
            },
            [&](int fd, sslconn_t **conn, qlnsat_credential_t *peer) {
                return qlnsAtSecConnConnectWithCommExtn(ch_->get(), fd,
                                                        const_cast<char *>(client_cred_.c_str()),
                                                        0, "other.test", &cext, 1, 0, conn, peer);
            },
            &s, &c);
        EXPECT_EQ(app.seen, "other.test");
        if (r.ok) {
            EXPECT_EQ(s.rc, 0);
            ASSERT_EQ(c.rc, 0);
            EXPECT_EQ(std::string(c.peer), r.server_seen->pem());
        } else {
            EXPECT_NE(s.rc, 0);
            EXPECT_NE(c.rc, 0);
        }
    }
}

TEST_F(SecConn, CommExtensionArgumentsAreChecked)
{
    // These two are well-formed for their own side, and each row below spoils one thing about a
    // call that would otherwise be acceptable.
    qlnsat_comm_extn_t good_s = {QLNSAT_COMM_EXTN_SNI, nullptr, SniApp::cb, nullptr};
    qlnsat_comm_extn_t good_c = {QLNSAT_COMM_EXTN_SNI, const_cast<char *>("x"), nullptr, nullptr};
    qlnsat_comm_extn_t two[2] = {good_s, good_s};
    qlnsat_comm_extn_t bad_type = {2, nullptr, SniApp::cb, nullptr};
    sslconn_t *conn = nullptr;
    qlnsat_credential_t peer = nullptr;
    char *cred = const_cast<char *>(server_cred_.c_str());
    struct Row {
        const char *name;
        // The calls run while the array is being filled, before the loop. Descriptor 5 need not be
        // an open socket, because the arguments are refused before it is used.
        int rc;
    } rows[] = {
        {"two extensions",
         qlnsAtSecConnAcceptWithCommExtn(sh_->get(), 5, cred, 0, two, 2, 0, &conn, &peer)},
        {"client extension on a server",
         qlnsAtSecConnAcceptWithCommExtn(sh_->get(), 5, cred, 0, &good_c, 1, 0, &conn, &peer)},
        {"unknown type",
         qlnsAtSecConnAcceptWithCommExtn(sh_->get(), 5, cred, 0, &bad_type, 1, 0, &conn, &peer)},
        {"extension flags",
         qlnsAtSecConnAcceptWithCommExtn(sh_->get(), 5, cred, 0, &good_s, 1, 1, &conn, &peer)},
        {"no handle",
         qlnsAtSecConnAcceptWithCommExtn(nullptr, 5, cred, 0, &good_s, 1, 0, &conn, &peer)},
        {"socket -1",
         qlnsAtSecConnAcceptWithCommExtn(sh_->get(), -1, cred, 0, &good_s, 1, 0, &conn, &peer)},
        {"server extension on a client",
         qlnsAtSecConnConnectWithCommExtn(ch_->get(), 5, cred, 0, "x", &good_s, 1, 0, &conn,
                                          &peer)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.rc, QLNSAT_ERR_INVALIDARG);
    }
    // One check covers all the calls, since they share conn.
    EXPECT_EQ(conn, nullptr);
}

}  // namespace

namespace {

TEST_F(SecConn, ClientCanInsistOnTheBrokerAndHostItDialled)
{
    qlns::testpki::Spec spec;
    // A broker certificate issued directly by the root, so the leaf alone is enough of a chain for
    // a client that trusts the root.
    spec.subject = qlns::testpki::Name{{{"CN", "broker1.test"}, {"OU", "brokers"}, {"O", "x"}}};
    spec.type = Type::Broker;
    qlns::testpki::Cert broker = qlns::testpki::issue(spec, *key_, &pki_->root());
    std::string broker_cred = qlns::testpki::chain_pem({&broker});
    // Issued for the loopback address, and named after the local host without any address.
    spec.subject = qlns::testpki::Name{{{"CN", "broker.test"}, {"O", "x"}}};
    spec.alt_names = "DNS:broker.test, IP:127.0.0.1";
    std::string by_address = qlns::testpki::issue(spec, *key_, &pki_->root()).pem();
    spec.subject = qlns::testpki::Name{{{"CN", "localhost"}, {"O", "x"}}};
    spec.alt_names.clear();
    std::string named_localhost = qlns::testpki::issue(spec, *key_, &pki_->root()).pem();
    // The handle looks up a broker's private key in a slot of its own. It is the same key as the
    // user's here, but without this entry the server would have none for the broker certificates.
    sh_->src.keys[AT_TLS_KEY_AUTH_BROKER] = *key_;
    struct Row {
        const char *name;
        const std::string *server_cred;
        // A null host accepts any host, so in the row that uses it the refusal comes from the
        // demand for a broker. The last row is the reverse: no broker is demanded, and "srv" has
        // to match the user credential's name.
        sslconn_expect_t expect;
        int want;
    } rows[] = {
        {"broker, its host", &broker_cred, {1, "broker1.test"}, 0},
        {"broker, case of the host", &broker_cred, {1, "BROKER1.test"}, 0},
        {"broker, another host", &broker_cred, {1, "broker2.test"},
         QLNSAT_ERR_SSL_PEER_NOT_VERIFIED},
        {"broker, its address among its names", &by_address, {1, "127.0.0.1"}, 0},
        {"broker, another address", &by_address, {1, "127.0.0.2"},
         QLNSAT_ERR_SSL_PEER_NOT_VERIFIED},
        {"broker, its name resolving to the address dialled", &named_localhost,
         {1, "127.0.0.1"}, 0},
        {"user credential as broker", &server_cred_, {1, nullptr},
         QLNSAT_ERR_SSL_PEER_NOT_VERIFIED},
        {"user credential, no broker asked", &server_cred_, {0, "srv"}, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Side s, c;
        handshake(accept_ex(sh_->get(), r.server_cred, 0),
                  [&](int fd, sslconn_t **conn, qlnsat_credential_t *peer) {
                      // This call takes a service mask where the exported ones take a service
                      // type: 1 is sslconn_mask_of(0), since 1 << 0 = 1.
                      return sslConnectExpect(ch_->get(), fd,
                                              const_cast<char *>(client_cred_.c_str()), 1,
                                              "broker", &r.expect, nullptr, 0, 0, conn, peer);
                  },
                  &s, &c);
        EXPECT_EQ(c.rc, r.want);
        if (r.want != 0) {
            EXPECT_EQ(c.conn, nullptr);
        }
    }
}

}  // namespace

namespace {

// A trust refresh that brings the broker's certificate into the trusted directory.
struct Refresher {
    // The members are static because the handle's refresh hook is a plain function that receives
    // nothing but the handle. A test must set all three before installing it, or it would see
    // values left by an earlier one.
    static std::string dir, pem;
    static int runs;
    static int run(at_tls_handle_t *)
    {
        runs++;
        FILE *f = fopen((dir + "/refreshed.0").c_str(), "w");
        fputs(pem.c_str(), f);
        fclose(f);
        return 0;
    }
};
std::string Refresher::dir, Refresher::pem;
int Refresher::runs = 0;

TEST_F(SecConn, JitVerifyFindsARootThatItsOwnTrustRefreshBrought)
{
    // Only the root is trusted at first; the leaf's issuer comes with the refresh.
    std::string lean = dir_.path() + "/lean";
    mkdir(lean.c_str(), 0700);
    write_file(lean + "/root.0", pki_->root().pem());
    // The server's leaf is issued by the broker, which is absent here, so verification fails until
    // the refresh adds it.
    ch_->src.trusted_dir = lean;
    Refresher::dir = lean;
    Refresher::pem = pki_->broker().pem();
    Refresher::runs = 0;
    ch_->get()->refresh_trust = Refresher::run;
    const std::string base = "Security\\Authentication\\Client\\TrustRefresh";
    // The value names the subkey that holds the refresh settings, so the settings below are stored
    // under "\\b1".
    ASSERT_EQ(ch_->config().set_string(base, "PrimaryBrokerHost", "b1"), 0);
    ASSERT_EQ(ch_->config().set_int(base + "\\b1", "AutoRefresh", 1), 0);
    ASSERT_EQ(ch_->config().set_int(base + "\\b1", "RefreshInterval", 100), 0);
    ASSERT_EQ(ch_->config().set_int(base + "\\b1", "LastRefreshInterval",
                                    static_cast<int32_t>(time(nullptr) - 100)),
              0);
    EXPECT_EQ(chk_refresh(ch_->get()), 1);  // exactly one interval ago: due

    // Neither skip-refresh nor connection flag 0x1 starts a refresh.
    EXPECT_NE(JITVerify(ch_->get(), server_->get(), nullptr, 1, 0), 1);
    EXPECT_NE(JITVerify(ch_->get(), server_->get(), nullptr, 0, 0x1), 1);
    // In both calls the refresh was due and the issuer was missing, so a count of 0 shows that
    // either argument is enough to suppress it.
    EXPECT_EQ(Refresher::runs, 0);

    // With both arguments zero the full path runs: the first check fails, the refresh writes the
    // broker's file, and the trusted directory is read again before the answer 1.
    EXPECT_EQ(JITVerify(ch_->get(), server_->get(), nullptr, 0, 0), 1);
    EXPECT_EQ(Refresher::runs, 1);

    // Ten seconds of a 100-second interval have passed, so no refresh is due, and a slow run has
    // ample room before that changes.
    ASSERT_EQ(ch_->config().set_int(base + "\\b1", "LastRefreshInterval",
                                    static_cast<int32_t>(time(nullptr) - 10)),
              0);
    EXPECT_EQ(chk_refresh(ch_->get()), 0);
}

// A trust refresh that fails the way an allocation inside it does.
int throwing_refresh(at_tls_handle_t *) { throw std::bad_alloc(); }

TEST_F(SecConn, AnAllocationFailureInsideTheVerificationFailsItInsteadOfUnwindingThroughTls)
{
    // Nothing trusted as the client's context is made: the server's chain goes to the
    // just-in-time check, which finds a trust refresh due, and the refresh throws.
    std::string empty = dir_.path() + "/empty";
    mkdir(empty.c_str(), 0700);
    ch_->src.trusted_dir = empty;
    ch_->get()->refresh_trust = throwing_refresh;
    const std::string base = "Security\\Authentication\\Client\\TrustRefresh";
    ASSERT_EQ(ch_->config().set_string(base, "PrimaryBrokerHost", "b1"), 0);
    ASSERT_EQ(ch_->config().set_int(base + "\\b1", "AutoRefresh", 1), 0);
    // With an interval of 1 and a last refresh at time 0, the refresh is long overdue whatever the
    // clock says.
    ASSERT_EQ(ch_->config().set_int(base + "\\b1", "RefreshInterval", 1), 0);
    ASSERT_EQ(ch_->config().set_int(base + "\\b1", "LastRefreshInterval", 0), 0);
    // An assertion and not an expectation: if no refresh were due, the throwing function would not
    // be called and the rest would prove nothing.
    ASSERT_EQ(chk_refresh(ch_->get()), 1);
    Side s, c;
    // The exception starts inside OpenSSL's verification callback, and unwinding through C frames
    // is undefined, so it has to be caught before it gets back there. The client step runs on this
    // thread, which lets the macro see anything that escapes.
    EXPECT_NO_THROW(handshake(accept_ex(sh_->get(), &server_cred_, 0),
                              connect_ex(ch_->get(), &client_cred_, 0), &s, &c));
    EXPECT_EQ(c.rc, QLNSAT_ERR_SSL_PEER_NOT_VERIFIED);
    EXPECT_EQ(c.conn, nullptr);
    // Called on its own the check answers "not verified" as well.
    int direct = -1;
    EXPECT_NO_THROW(direct = JITVerify(ch_->get(), server_->get(), nullptr, 0, 0));
    EXPECT_EQ(direct, 0);
}

TEST_F(SecConn, JitVerifyUsesAnUntrustedChainAndRefusesStrangers)
{
    std::string lean = dir_.path() + "/lean2";
    mkdir(lean.c_str(), 0700);
    write_file(lean + "/root.0", pki_->root().pem());
    ch_->src.trusted_dir = lean;
    EXPECT_NE(JITVerify(ch_->get(), server_->get(), nullptr, 1, 1), 1);
    STACK_OF(X509) *chain = sk_X509_new_null();
    // The push takes no reference, so the certificate still belongs to the PKI. The stack is
    // therefore released with sk_X509_free, which leaves its elements alone; sk_X509_pop_free
    // would free the broker under its owner.
    sk_X509_push(chain, pki_->broker().get());
    // The supplied broker merely fills the gap between leaf and root. The result is 1 because the
    // path still ends at the root in the trusted directory.
    EXPECT_EQ(JITVerify(ch_->get(), server_->get(), chain, 1, 1), 1);
    sk_X509_free(chain);
    qlns::testpki::Cert rogue;
    // The returned chain is ignored, as the rogue leaf is all that this check needs.
    untrusted_credential("eve", &rogue);
    EXPECT_NE(JITVerify(ch_->get(), rogue.get(), nullptr, 1, 1), 1);
    ch_->src.trusted_dir = dir_.path() + "/missing";
    // A directory that cannot be loaded yields an error code, not 0. Callers must therefore
    // compare the result with 1, since a plain test for non-zero would take this error for a
    // verified peer.
    EXPECT_EQ(JITVerify(ch_->get(), server_->get(), nullptr, 1, 1), QLNSAT_ERR_TRUSTLOAD);
}

}  // namespace

namespace {

TEST_F(Traffic, AccessorsAndTheOfferedSessionRecord)
{
    EXPECT_EQ(sslconn_getfd(c_), sp_.fd[1]);
    // Service type 0 gives the mask 1 << 0 = 1.
    EXPECT_EQ(sslconn_getservicemask(c_), 1);
    EXPECT_NE(sslconn_getsslobject(c_), nullptr);
    ASSERT_NE(sslconn_peercertificate(c_), nullptr);
    EXPECT_EQ(X509_cmp(sslconn_peercertificate(c_), server_->get()), 0);
    EXPECT_EQ(sslconn_getfd(nullptr), SSLCOMM_ERR_BAD_SESSION_HANDLE);
    // The record takes over one session reference, replaced and released with the connection.
    EXPECT_EQ(sslconn_set_csinfo(c_, SSL_get1_session(sslconn_getsslobject(c_)), nullptr), 0);
    // SSL_get1_session adds a reference, and the call that stores the session takes it over, so
    // the test must not free it.
    SSL_SESSION *again = SSL_get1_session(sslconn_getsslobject(c_));
    // The cache node is an opaque pointer that the record stores without owning. The address of a
    // local variable serves, as it is forgotten again before the test ends.
    int marker = 0;
    EXPECT_EQ(sslconn_set_csinfo(c_, again, &marker), 0);
    EXPECT_EQ(c_->csinfo->session, again);
    EXPECT_EQ(c_->csinfo->cache_node, &marker);
    EXPECT_EQ(sslconn_remove_csinfo(c_), 0);
    // Removing the session empties the record but keeps it allocated, which is why csinfo can
    // still be dereferenced.
    EXPECT_EQ(c_->csinfo->session, nullptr);
    EXPECT_EQ(sslconn_set_csinfo(c_, SSL_get1_session(sslconn_getsslobject(c_)), nullptr), 0);
    // A null session is refused, so forgetting one has to go through sslconn_remove_csinfo. The
    // session stored just before is left for TearDown's close to release.
    EXPECT_EQ(sslconn_set_csinfo(c_, nullptr, nullptr), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(sslRemoveState(nullptr), 0);
}

}  // namespace

// ---- the kept context of connections made without a handle ----

TEST_F(SecConn, TheKeptContextIsSharedUntilATrustFileOrSettingChanges)
{
    at_tls_handle_t *h = sh_->get();
    auto kept = [&] {
        SSL_CTX *ctx = sslctxhandler_get_cached_ctx(h);
        SSL_CTX_free(ctx);  // the table keeps its own reference
        return ctx;
    };
    SSL_CTX *first = kept();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(kept(), first);

    struct Change {
        const char *what;
        std::function<void()> apply;
    };
    // The rows run in order and build on one another: extra.0 is created, rewritten and then
    // removed. The rewrite adds just a newline, so the directory lists the same names and the same
    // certificates are loaded, yet the changed file must still be noticed.
    const std::vector<Change> changes = {
        {"a file added", [&] { write_file(trusted_ + "/extra.0", pki_->root().pem()); }},
        {"a file rewritten in place",
         [&] { write_file(trusted_ + "/extra.0", pki_->root().pem() + "\n"); }},
        {"a file removed", [&] { unlink((trusted_ + "/extra.0").c_str()); }},
        {"the cipher suite",
         [&] {
             sh_->config().set_string("Security\\Authentication\\Client\\SSL", "SSLCipherSuite",
                                      "HIGH:!aNULL");
         }},
        {"another trusted directory",
         [&] {
             // This directory stays empty. A context is still expected from it, one that merely
             // trusts nobody.
             std::string other = dir_.path() + "/other";
             mkdir(other.c_str(), 0700);
             sh_->src.trusted_dir = other;
         }},
    };
    SSL_CTX *last = first;
    for (const Change &c : changes) {
        SCOPED_TRACE(c.what);
        c.apply();
        SSL_CTX *now = kept();
        ASSERT_NE(now, nullptr);
        // Comparing with the previous context, not with the first, makes each change answer for
        // itself. The second request then shows that the new one is kept rather than built afresh
        // on each call.
        EXPECT_NE(now, last);
        EXPECT_EQ(kept(), now);  // and kept again until the next change
        last = now;
    }
    // Drops the table's reference while the handle still exists, so that no entry for it outlives
    // the test.
    sslctxhandler_forget_cached_ctx(h);
}

TEST_F(SecConn, AHandlelessAcceptStopsTrustingARemovedAnchorOnTheNextConnection)
{
    at_tls_set_default_handle(sh_->get());
    // The server's trust alone changes: the client goes on trusting the server.
    std::string trusted = own_trusted_dir(sh_.get(), "server-trusted");
    Step plain_accept = [&](int fd, sslconn_t **conn, qlnsat_credential_t *peer) {
        return qlnsAtSecConnAccept(fd, const_cast<char *>(server_cred_.c_str()), 4, conn, peer);
    };
    Side s1, c1;
    // The first connection fills the table with a context that trusts the client. Without it, the
    // second one would have nothing outdated to discard.
    handshake(plain_accept, connect_ex(ch_->get(), &client_cred_, 0), &s1, &c1);
    ASSERT_EQ(s1.rc, 0);
    ASSERT_NE(s1.peer, nullptr);
    EXPECT_EQ(std::string(s1.peer), client_->pem());

    // The test authorities leave the server's trusted directory.
    ASSERT_EQ(unlink((trusted + "/root.0").c_str()), 0);
    ASSERT_EQ(unlink((trusted + "/broker.0").c_str()), 0);
    Side s2, c2;
    handshake(plain_accept, connect_ex(ch_->get(), &client_cred_, 0), &s2, &c2);
    EXPECT_EQ(s2.rc, -2);  // served, but the client is no longer a verified peer
    EXPECT_EQ(c2.rc, 0);

    // Back again: trusted again on the next connection.
    write_file(trusted + "/root.0", pki_->root().pem());
    write_file(trusted + "/broker.0", pki_->broker().pem());
    Side s3, c3;
    handshake(plain_accept, connect_ex(ch_->get(), &client_cred_, 0), &s3, &c3);
    EXPECT_EQ(s3.rc, 0);
    sslctxhandler_forget_cached_ctx(sh_->get());
}

TEST_F(SecConn, AHandlelessAcceptUsesAReplacedCredentialOnTheNextConnection)
{
    at_tls_set_default_handle(sh_->get());
    // Issued over the same key, so the handle's stored key fits both credentials and only the
    // certificate changes between rounds.
    qlns::testpki::Cert renewed =
        pki_->credential("srv2", "dom", "unixpwd", Type::Credential, nullptr, key_);
    std::string renewed_cred = qlns::testpki::chain_pem({&renewed, &pki_->broker()});
    // The third round returns to the first credential. Keeping the certificate loaded last would
    // pass the second round but fail this one.
    for (const std::string *cred : {&server_cred_, &renewed_cred, &server_cred_}) {
        Step plain_accept = [&](int fd, sslconn_t **conn, qlnsat_credential_t *peer) {
            return qlnsAtSecConnAccept(fd, const_cast<char *>(cred->c_str()), 4, conn, peer);
        };
        Side s, c;
        handshake(plain_accept, connect_ex(ch_->get(), &client_cred_, 0), &s, &c);
        ASSERT_EQ(s.rc, 0);
        ASSERT_EQ(c.rc, 0);
        ASSERT_NE(c.peer, nullptr);
        EXPECT_EQ(std::string(c.peer), cred == &server_cred_ ? server_->pem() : renewed.pem());
    }
    sslctxhandler_forget_cached_ctx(sh_->get());
}

TEST_F(SecConn, ThreadsShareTheKeptContextWhileItsTrustChanges)
{
    at_tls_handle_t *h = sh_->get();
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; t++)
        users.emplace_back([&] {
            // Each thread makes at least 200 rounds and goes on until the writer is done. The
            // check against 2000 further down bounds the work when the writer is slow.
            for (int i = 0; i < 200 || !stop.load(); i++) {
                SSL_CTX *ctx = sslctxhandler_get_cached_ctx(h);
                if (ctx == nullptr) {
                    failures++;
                    continue;
                }
                // The TLS object takes its own reference to the context. With the caller's
                // reference it keeps a replaced context alive until the last user lets go.
                SSL *tls = SSL_new(ctx);  // in use while another thread may replace it
                if (tls == nullptr)
                    failures++;
                SSL_free(tls);
                SSL_CTX_free(ctx);
                if (i >= 2000)
                    break;
            }
        });
    // The rewriting truncates the file first, so a thread may load it while it is empty or half
    // written. A context must still come out each time, which the failure count checks.
    for (int i = 0; i < 50; i++)
        write_file(trusted_ + "/extra.0", i % 2 ? pki_->root().pem() : pki_->broker().pem());
    stop = true;
    for (std::thread &t : users)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    sslctxhandler_forget_cached_ctx(h);
}

// ---- the context of connections made with a handle ----

TEST_F(SecConn, AHandleStopsTrustingARemovedAnchorOnTheNextConnectionAndTrustsItOnItsReturn)
{
    // Each side in turn loses the test authorities from its own trusted directory: the
    // acceptor (service type 4) serves a peer it reports as not verified, the connector
    // refuses its peer.
    for (bool server_side : {true, false}) {
        // Each pass changes one handle's trust and leaves the other side's alone, so a wrong
        // result points to the side named in the trace.
        SCOPED_TRACE(server_side ? "the accepting handle" : "the connecting handle");
        Handle *who = server_side ? sh_.get() : ch_.get();
        std::string trusted = own_trusted_dir(who, server_side ? "server-trusted" : "client-trusted");
        // The same pair of calls is used before, during and after the removal, so the files are
        // the only thing that differs between the three results.
        auto once = [&](Side *s, Side *c) {
            handshake(accept_ex(sh_->get(), &server_cred_, 4),
                      connect_ex(ch_->get(), &client_cred_, 0), s, c);
        };
        Side s1, c1;
        once(&s1, &c1);
        ASSERT_EQ(s1.rc, 0);
        ASSERT_EQ(c1.rc, 0);

        ASSERT_EQ(unlink((trusted + "/root.0").c_str()), 0);
        ASSERT_EQ(unlink((trusted + "/broker.0").c_str()), 0);
        Side s2, c2;
        once(&s2, &c2);
        if (server_side) {
            EXPECT_EQ(s2.rc, QLNSAT_ERR_SSL_PEER_NOT_VERIFIED);
            EXPECT_EQ(c2.rc, 0);
        } else {
            EXPECT_EQ(c2.rc, QLNSAT_ERR_SSL_PEER_NOT_VERIFIED);
            // The exact code is left open: the server only learns that its client broke off.
            EXPECT_NE(s2.rc, 0);
        }

        write_file(trusted + "/root.0", pki_->root().pem());
        write_file(trusted + "/broker.0", pki_->broker().pem());
        Side s3, c3;
        once(&s3, &c3);
        EXPECT_EQ(s3.rc, 0);
        EXPECT_EQ(c3.rc, 0);
        // Puts the handle back on the shared directory, so the second pass differs from the
        // fixture's setup in the connecting handle alone.
        who->src.trusted_dir = trusted_;
    }
}

TEST_F(SecConn, AHandleUsesAReplacedCredentialAndKeyOnTheNextConnection)
{
    // A renewal over a key of its own: the handle's key store hands out the new key with it.
    const qlns::testpki::Key &new_key = qlns::testpki::shared_key(3);
    // Unlike the renewal in the test for plain accepts, this one has another key. A certificate
    // taken from one credential and a key from the other would not match.
    qlns::testpki::Cert renewed =
        pki_->credential("srv2", "dom", "unixpwd", Type::Credential, nullptr, &new_key);
    std::string renewed_cred = qlns::testpki::chain_pem({&renewed, &pki_->broker()});
    struct Use {
        const std::string *cred;
        const qlns::testpki::Key *key;
        const qlns::testpki::Cert *leaf;
    };
    // Old, renewed and old again: the handle keeps decoded credentials, and the return to the
    // first shows that it picks them by what the caller passes now, together with the key that
    // belongs to it.
    for (const Use &u : {Use{&server_cred_, key_, server_}, Use{&renewed_cred, &new_key, &renewed},
                         Use{&server_cred_, key_, server_}}) {
        // The key store is switched before the handshake, because the library asks the handle for
        // the private key while the credential text carries certificates only.
        sh_->src.keys[AT_TLS_KEY_USER] = *u.key;
        Side s, c;
        handshake(accept_ex(sh_->get(), u.cred, 4), connect_ex(ch_->get(), &client_cred_, 0), &s,
                  &c);
        ASSERT_EQ(s.rc, 0);
        ASSERT_EQ(c.rc, 0);
        ASSERT_NE(c.peer, nullptr);
        EXPECT_EQ(std::string(c.peer), u.leaf->pem());
    }
}

TEST_F(SecConn, ThreadsSharingAHandleHandshakeWhileItsTrustChanges)
{
    std::string trusted = own_trusted_dir(sh_.get(), "server-trusted");
    SSL_CTX *first = nullptr;  // held: its address is not given to another meanwhile
    ASSERT_EQ(at_tls_get_context(sh_->get(), 0, &first), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> done{0}, failed{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 3; t++)
        users.emplace_back([&] {
            while (!stop.load()) {
                // Each worker runs complete handshakes on a socket pair of its own and starts a
                // server thread for each, so the two handles are used from several threads at
                // once.
                Side s, c;
                handshake(accept_ex(sh_->get(), &server_cred_, 4),
                          connect_ex(ch_->get(), &client_cred_, 0), &s, &c);
                if (s.rc != 0 || c.rc != 0)
                    failed++;
                // Failed handshakes count as done too. Otherwise the waiting loop below would spin
                // forever if they all failed, instead of letting the test report it.
                done++;
            }
        });
    // Trust files come and go while the authorities stay: each change rebuilds the context the
    // threads share, under connections still using the one before.
    for (int i = 0; i < 30; i++) {
        int before = done.load();
        if (i % 3 == 2)
            unlink((trusted + "/extra.0").c_str());
        else
            write_file(trusted + "/extra.0", i % 2 ? pki_->root().pem() : pki_->broker().pem());
        // Holds back the next change until two more handshakes have ended, so that the changes are
        // spread among running connections and do not all land before the first of them.
        while (done.load() < before + 2)
            std::this_thread::yield();
    }
    stop = true;
    for (std::thread &t : users)
        t.join();
    EXPECT_EQ(failed.load(), 0);
    SSL_CTX *last = nullptr;
    ASSERT_EQ(at_tls_get_context(sh_->get(), 0, &last), 0);
    // The loop's final step, i = 29, removes extra.0 (29 % 3 = 2), so the directory ends with the
    // same files it began with. The context is nevertheless a new one, and because the first is
    // still held, differing addresses prove it.
    EXPECT_NE(last, first);
    SSL_CTX_free(last);
    SSL_CTX_free(first);

    // The last change is the one in force.
    ASSERT_EQ(unlink((trusted + "/root.0").c_str()), 0);
    ASSERT_EQ(unlink((trusted + "/broker.0").c_str()), 0);
    Side s, c;
    handshake(accept_ex(sh_->get(), &server_cred_, 4), connect_ex(ch_->get(), &client_cred_, 0),
              &s, &c);
    // An acceptor of type 4 completes the handshake and reports the client as unverified, so
    // exactly this code shows that the removal took effect after all the rebuilding.
    EXPECT_EQ(s.rc, QLNSAT_ERR_SSL_PEER_NOT_VERIFIED);
}
