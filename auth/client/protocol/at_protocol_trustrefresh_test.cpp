// Trust refresh against the test broker: the parameters as stored and read back, roots trusted
// and recorded, roots no longer sent withdrawn with their sections, what is refused (replies
// that do not parse, certificates that are no self-signed roots), failures that do not stop the
// withdrawal, and the automatic refresh that a peer check schedules instead of running.
#include "client/protocol/at_protocol_trustrefresh.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/api/at_client_config.h"
#include "client/common/at_alloc.h"
#include "client/protocol/at_protocol_attrs_test_support.h"
#include "client/sslcomm/sslcomm_client_handle.h"
#include "client/sslcomm/sslctxmgr.h"
#include "client/sslcomm/sslrefresh.h"

namespace {

using namespace attrs_test;
namespace pki = qlns::testpki;

// A self-signed root of a root broker whose domain name is "root@<host>".
pki::Cert root_of(const std::string &host, long serial)
{
    pki::Spec s;
    s.subject = pki::Name::user("root", "root@" + host, "qx");
    s.type = pki::Type::Root;
    s.serial = serial;
    return pki::issue(s, pki::shared_key(int(serial)), nullptr);
}

std::string hash_of(const pki::Cert &c)
{
    std::string raw = c.sha1(), out;
    char b[3];
    for (unsigned char ch : raw) {
        snprintf(b, sizeof b, "%02x", ch);
        out += b;
    }
    return out;
}

bool trusts(void *h, const pki::Cert &c)
{
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(h));
    STACK_OF(X509) *all = nullptr;
    bool found = false;
    if (cm->method->get_all_trustpoints(cm, &all) == 0)
        for (int i = 0; i < sk_X509_num(all); i++)
            found |= X509_cmp(sk_X509_value(all, i), c.get()) == 0;
    sk_X509_pop_free(all, X509_free);
    at_err_clear();
    return found;
}

std::vector<std::string> texts(char **a, int n)
{
    std::vector<std::string> out(a, a + n);
    std::sort(out.begin(), out.end());
    return out;
}

const at_protocol_method_t *M(void *h) { return H(h)->protocol->method; }

class TrustRefresh : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        world_ = new AttrWorld();
        r1_ = new pki::Cert(root_of("r1", 11));
        r2_ = new pki::Cert(root_of("r2", 12));
    }
    static void TearDownTestSuite()
    {
        delete r1_;
        delete r2_;
        delete world_;
    }
    void SetUp() override { world_->attrs.reset(); }

    static void send_roots(const std::vector<std::string> &pems)
    {
        tb::AttrAnswers a;
        a.trusted_roots = pems;
        world_->attrs.set(a);
    }

    // Points the handle's refresh at the test broker.
    static int configure(void *h, int auto_refresh = 0, int interval = 600)
    {
        int32_t one = 1;
        at_client_config_setval(H(h), nullptr, "RefreshTestMarker", 1, &one); // the client section
        std::string host = "127.0.0.1";
        qlnsat_trust_refresh_params_t p{host.data(), world_->broker.port(), auto_refresh,
                                        interval};
        return M(h)->set_trust_refresh(H(h), &p);
    }

    static int refresh(void *h, qlnsat_trust_refresh_result_t **r)
    {
        return M(h)->refresh_trust(H(h), r);
    }

    // A child's first refresh from the test broker, which a kept profile remembers.
    static int configure_and_refresh(void *h)
    {
        CHILD_CHECK(configure(h) == 0, 1);
        qlnsat_trust_refresh_result_t *r = nullptr;
        CHILD_CHECK(refresh(h, &r) == 0, 2);
        at_free(r);
        return 0;
    }

    static AttrWorld *world_;
    static pki::Cert *r1_, *r2_;
};

AttrWorld *TrustRefresh::world_ = nullptr;
pki::Cert *TrustRefresh::r1_ = nullptr;
pki::Cert *TrustRefresh::r2_ = nullptr;

const std::string kTr = AT_TRUST_REFRESH_PATH;

TEST_F(TrustRefresh, ParametersAreStoredAndReadBack)
{
    EXPECT_CHILD_OK(world_->with_handle([](void *h) {
        qlnsat_trust_refresh_params_t *got = nullptr;
        // Nothing configured: no parameters, and a refresh cannot run.
        CHILD_CHECK(M(h)->get_trust_refresh(H(h), &got) == 0 && got == nullptr, 1);
        qlnsat_trust_refresh_result_t *r = nullptr;
        CHILD_CHECK(refresh(h, &r) == 0x6078 && r == nullptr, 2);
        CHILD_CHECK(stack_has(0x6078, "Failed to get refresh parameters"), 3);
        int32_t one = 1;
        at_client_config_setval(H(h), nullptr, "RefreshTestMarker", 1, &one);
        // An earlier primary broker's recorded roots go with a new setting.
        CHILD_CHECK(set_config_int(h, kTr + "\\old\\r9\\abc", "Stale", 1) == 0, 4);
        std::string text = "h1!1556!svc";
        qlnsat_trust_refresh_params_t p{text.data(), 2821, 7, 0};
        CHILD_CHECK(M(h)->set_trust_refresh(H(h), &p) == 0, 5);
        CHILD_CHECK(config_text(h, kTr, "PrimaryBrokerHost") == "h1", 6);
        CHILD_CHECK(config_int(h, kTr + "\\h1", "ServerPort") == 2821 &&
                        config_text(h, kTr + "\\h1", "ServerZNXID") == "svc" &&
                        config_int(h, kTr + "\\h1", "ServerZNXPort") == 1556,
                    7);
        CHILD_CHECK(config_int(h, kTr + "\\h1", "AutoRefresh") == 1 &&
                        config_int(h, kTr + "\\h1", "RefreshInterval") == 1800 &&
                        config_int(h, kTr + "\\h1", "LastRefreshInterval") == 0,
                    8);
        CHILD_CHECK(config_int(h, kTr + "\\old\\r9\\abc", "Stale") == -1000, 9);
        CHILD_CHECK(M(h)->get_trust_refresh(H(h), &got) == 0 && got != nullptr, 10);
        CHILD_CHECK(std::string(got->broker) == "h1!1556!svc" && got->port == 2821 &&
                        got->auto_refresh == 1 && got->refresh_interval == 1800,
                    11);
        at_free(got);
        // A host that cannot name a section is refused.
        std::string bad = "a\\b";
        qlnsat_trust_refresh_params_t q{bad.data(), 1, 0, 5};
        CHILD_CHECK(M(h)->set_trust_refresh(H(h), &q) == 0x6002, 12);
        return 0;
    }));
}

TEST_F(TrustRefresh, RootsNoLongerSentAreWithdrawnWithTheirSections)
{
    at_test::TempDir data;
    const std::string base = kTr + "\\127.0.0.1";
    send_roots({r1_->pem(), r2_->pem()});
    EXPECT_CHILD_OK(world_->with_handle([&](void *h) {
        CHILD_CHECK(configure(h) == 0, 1);
        long before = long(time(nullptr));
        qlnsat_trust_refresh_result_t *r = nullptr;
        CHILD_CHECK(refresh(h, &r) == 0 && r != nullptr, 2);
        CHILD_CHECK(std::string(r->primary) == "127.0.0.1" &&
                        texts(r->added, r->added_count) == std::vector<std::string>({"r1", "r2"}) &&
                        r->removed_count == 0 && r->failed_count == 0,
                    3);
        at_free(r);
        CHILD_CHECK(trusts(h, *r1_) && trusts(h, *r2_), 4);
        CHILD_CHECK(config_text(h, base + "\\r1\\" + hash_of(*r1_), "Hash") == hash_of(*r1_) &&
                        config_text(h, base + "\\r2\\" + hash_of(*r2_), "Hash") == hash_of(*r2_),
                    5);
        CHILD_CHECK(config_int(h, base, "LastRefreshInterval") >= before, 6);
        return 0;
    }, data.path()));
    // The broker now sends r1 only: r2 is withdrawn, its hash and broker sections go.
    send_roots({r1_->pem()});
    EXPECT_CHILD_OK(world_->with_handle([&](void *h) {
        qlnsat_trust_refresh_result_t *r = nullptr;
        CHILD_CHECK(refresh(h, &r) == 0 && r != nullptr, 7);
        CHILD_CHECK(r->added_count == 0 &&
                        texts(r->removed, r->removed_count) == std::vector<std::string>({"r2"}),
                    8);
        at_free(r);
        CHILD_CHECK(trusts(h, *r1_) && !trusts(h, *r2_), 9);
        CHILD_CHECK(config_text(h, base + "\\r2\\" + hash_of(*r2_), "Hash") == "<absent>", 10);
        at_string_t p{const_cast<char *>(base.c_str()), int(base.size())};
        atconfig_section_t sec = nullptr;
        CHILD_CHECK(atconfig_traverse_sections(at_client_get_config(h), nullptr, &p, 0, &sec) == 0,
                    11);
        std::vector<std::string> brokers;
        for (int i = 0;; i++) {
            at_string_t name{nullptr, 0};
            if (atconfig_enumerate_sections(at_client_get_config(h), &sec, i, &name) != 0) {
                at_strfini(&name);
                break;
            }
            brokers.push_back(name.str);
            at_strfini(&name);
        }
        atconfig_release_section(at_client_get_config(h), &sec);
        CHILD_CHECK(brokers == std::vector<std::string>({"r1"}), 12);
        // The test authorities, trusted by other means, were never touched.
        CHILD_CHECK(trusts(h, world_->pki.root()) && trusts(h, world_->pki.broker()), 13);
        return 0;
    }, data.path()));
}

TEST_F(TrustRefresh, AReplyThatDoesNotParseChangesNothing)
{
    at_test::TempDir data;
    send_roots({r1_->pem()});
    EXPECT_CHILD_OK(world_->with_handle(configure_and_refresh, data.path()));
    const struct {
        const char *reply, *record;
    } rows[] = {
        {"command=\"TrustRefresh\" >", "Protocol error: command should start with <"},
        {"<_trusted_certs=unquoted >",
         "Protocol error: Expecting value in name value , pairs but found something else"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.reply);
        tb::AttrAnswers a;
        a.refresh_reply = row.reply;
        world_->attrs.set(a);
        EXPECT_CHILD_OK(world_->with_handle([&](void *h) {
            qlnsat_trust_refresh_result_t *r = nullptr;
            CHILD_CHECK(refresh(h, &r) == 0x6066 && r == nullptr, 3);
            CHILD_CHECK(stack_has(0x6002, row.record), 4);
            CHILD_CHECK(trusts(h, *r1_), 5); // not withdrawn on a broken reply
            return 0;
        }, data.path()));
    }
}

TEST_F(TrustRefresh, OnlySelfSignedRootsAreTakenAndFailuresDoNotStopTheWithdrawal)
{
    pki::Cert user = world_->pki.credential("mallory", "evil@r3", "qx");
    pki::Spec s;
    s.subject = pki::Name::user("root", "root@r4", "qx");
    s.type = pki::Type::Root;
    s.serial = 14;
    pki::Cert not_self = pki::issue(s, pki::shared_key(3), &world_->pki.root());
    at_test::TempDir data;
    send_roots({r1_->pem(), r2_->pem()});
    EXPECT_CHILD_OK(world_->with_handle(configure_and_refresh, data.path()));
    // Now neither r1 nor r2, but a user credential, a root type that is not self-signed and a
    // value that is no certificate.
    send_roots({user.pem(), not_self.pem(), "not a certificate"});
    EXPECT_CHILD_OK(world_->with_handle([&](void *h) {
        qlnsat_trust_refresh_result_t *r = nullptr;
        int rc = refresh(h, &r);
        CHILD_CHECK(rc != 0 && r != nullptr, 3);
        CHILD_CHECK(r->added_count == 0 && r->failed_count == 3 &&
                        texts(r->removed, r->removed_count) ==
                            std::vector<std::string>({"r1", "r2"}),
                    4);
        at_free(r);
        CHILD_CHECK(!trusts(h, *r1_) && !trusts(h, *r2_), 5);
        CHILD_CHECK(!trusts(h, user) && !trusts(h, not_self), 6);
        // With nothing recorded before or after, there is nothing to report.
        r = nullptr;
        CHILD_CHECK(refresh(h, &r) == 0x6016 && r == nullptr, 7);
        return 0;
    }, data.path()));
}

TEST_F(TrustRefresh, ARootWithoutARootBrokerNameIsTrustedButNotRecorded)
{
    pki::Spec s;
    s.subject = pki::Name::user("root", "plain", "qx");
    s.type = pki::Type::Root;
    s.serial = 15;
    pki::Cert plain = pki::issue(s, pki::shared_key(4), nullptr);
    at_test::TempDir data;
    send_roots({plain.pem(), r1_->pem()});
    EXPECT_CHILD_OK(world_->with_handle([&](void *h) {
        CHILD_CHECK(configure(h) == 0, 1);
        qlnsat_trust_refresh_result_t *r = nullptr;
        CHILD_CHECK(refresh(h, &r) == 0 && r != nullptr, 2);
        CHILD_CHECK(texts(r->added, r->added_count) == std::vector<std::string>({"r1"}), 3);
        at_free(r);
        CHILD_CHECK(trusts(h, plain), 4);
        return 0;
    }, data.path()));
    // Not sent again: never withdrawn, since no refresh recorded it.
    send_roots({r1_->pem()});
    EXPECT_CHILD_OK(world_->with_handle([&](void *h) {
        qlnsat_trust_refresh_result_t *r = nullptr;
        CHILD_CHECK(refresh(h, &r) == 0, 5);
        at_free(r);
        CHILD_CHECK(trusts(h, plain) && trusts(h, *r1_), 6);
        return 0;
    }, data.path()));
}

TEST_F(TrustRefresh, APeerCheckSchedulesTheRefreshAndTheNextConnectionRunsIt)
{
    send_roots({r1_->pem()});
    EXPECT_CHILD_OK(world_->with_handle([](void *h) {
        // Automatic, never refreshed: due at once.
        CHILD_CHECK(configure(h, 1, 0) == 0, 1);
        at_tls_handle_t *tls = at_client_tls_handle(h);
        CHILD_CHECK(tls != nullptr && tls->refresh_trust != nullptr && chk_refresh(tls) == 1, 2);
        // The check of a peer whose root is not trusted yet: the refresh does not run inside
        // it, and the peer is not verified by it.
        CHILD_CHECK(JITVerify(tls, r1_->get(), nullptr, 0, 0) != 1, 3);
        CHILD_CHECK(!trusts(h, *r1_) && sslrefresh_is_due(tls), 4);
        // Before the next connection's handshake (any connection of the handle) it runs.
        int fd[2];
        CHILD_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fd) == 0, 5);
        close(fd[0]); // the handshake itself fails at once
        sslconn_t *conn = nullptr;
        qlnsat_credential_t peer = nullptr;
        qlnsAtSecConnConnectEx(h, fd[1], nullptr, 1, "peer", 0, &conn, &peer);
        close(fd[1]);
        CHILD_CHECK(!sslrefresh_is_due(tls) && trusts(h, *r1_), 6);
        CHILD_CHECK(JITVerify(tls, r1_->get(), nullptr, 1, 0) == 1, 7);
        return 0;
    }));
}

} // namespace
