// The questions about credentials and principals: the details, UUID and exported name read from
// a credential's leaf (certificates made by the test PKI), the web-credential check against a
// profile's trust, and the validations, clock and UUID asked of the test broker.
#include "client/protocol/at_protocol_details.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/handlers_details.h"
#include "client/atconfig/atconfig.h"
#include "client/common/at_alloc.h"
#include "client/credmgr/at_cert.h"
#include "client/credmgr/credmgr.h"
#include "client/protocol/at_protocol.h"
#include "client/protocol/protocol_test_support.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_errors.h"

namespace {

namespace pki = qlns::testpki;
namespace tb = qlns::testbroker;
using proto_test::stack_has;

// Copies by len rather than up to a terminator, and reads a string whose str is null as empty, so
// an at_string_t that was never filled can be compared like any other.
std::string text(const at_string_t &s)
{
    return s.str != nullptr ? std::string(s.str, static_cast<size_t>(s.len)) : std::string();
}

// Copies the C array into a vector so that one comparison covers both count and contents. With n
// at 0 the array is not read, so a record without groups may hold a null pointer here.
std::vector<std::string> groups_of(char **groups, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.push_back(groups[i]);
    return out;
}

// Tests that need neither a broker nor a library handle: each one issues leaves below the test
// broker authority, turns them into PEM text and hands that text to the slots. The handle passed
// is null, or the address of a local int where a slot insists on one.
class CredentialDetails : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on when the
        // registration failed.
        ASSERT_EQ(register_OIDs(), 0);
        // stack_has looks through the error records, so leftovers from earlier work must go first
        // or they could satisfy a later check.
        at_err_clear();
    }
    void TearDown() override { at_err_clear(); }

    // A certificate below the test broker authority.
    pki::Cert issue(const pki::Spec &spec) { return pki::issue(spec, pki::shared_key(1), &pki_.broker()); }
    // The common starting point of the leaves. Tests change single fields before issuing, and
    // several expected texts (alice, dom, unixpwd, 0x1234) are the values set here.
    pki::Spec user_spec(pki::Type type, const std::string &groups = "")
    {
        pki::Spec s;
        s.subject = pki::Name::user("alice", "dom", "unixpwd");
        s.type = type;
        s.groups = groups;
        s.serial = 0x1234;
        return s;
    }

    // GoogleTest builds a new fixture object for each test, so each one has its own authorities. A
    // leaf and its issuer must come from the same object.
    pki::Pki pki_;
};

// The credential holds two certificates, the leaf first and its issuer after it. The expected
// values are the leaf's, so a reader that took the last certificate, or mixed the two, would fail
// on subject, serial and hash.
TEST_F(CredentialDetails, ReadsEveryFieldOfTheLeaf)
{
    pki::Cert leaf = issue(user_spec(pki::Type::Credential, "staff,wheel"));
    std::string cred = pki::chain_pem({&leaf, &pki_.broker()});
    qlnsat_credential_detials_t *d = nullptr;
    char *type = nullptr;
    ASSERT_EQ(at_protocol_extract_info(nullptr, cred.c_str(), &d, &type, 0), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(type, "credential");
    EXPECT_STREQ(d->userinfo->domain.domaintype, "unixpwd");
    EXPECT_STREQ(d->userinfo->domain.domainname, "dom");
    EXPECT_STREQ(d->userinfo->name, "alice");
    // A certificate carries no password, so the user record must hold null here and not an empty
    // text.
    EXPECT_EQ(d->userinfo->password, nullptr);
    EXPECT_STREQ(d->subject, "/CN=alice/OU=dom/O=unixpwd");
    // The issuer text expected in the record is the subject of the certificate that signed the
    // leaf, written by the same helper, so the check does not depend on how the test PKI names its
    // broker.
    at_string_t issuer{nullptr, 0};
    ASSERT_EQ(get_subject_name(pki_.broker().get(), &issuer), 0);
    EXPECT_EQ(d->issuer, text(issuer));
    at_strfini(&issuer);
    EXPECT_STREQ(d->serial, "0x1234");
    EXPECT_STREQ(d->reserved_text, " ");
    // The hash is 20 raw bytes, the length of a SHA-1 digest, and may contain zeros. The length is
    // therefore given and the bytes are not treated as a C string.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d->hash), 20), leaf.sha1());
    EXPECT_EQ(groups_of(d->groups, d->num_groups), (std::vector<std::string>{"staff", "wheel"}));
    // Taken from the leaf itself instead of a literal, so the test holds whatever lifetime the
    // certificate was given.
    at_string_t expiry{nullptr, 0};
    ASSERT_EQ(get_expiry_time(leaf.get(), &expiry), 0);
    EXPECT_EQ(d->expiry, text(expiry));
    at_strfini(&expiry);
    EXPECT_EQ(d->is_root_broker, 0);
    EXPECT_EQ(d->is_web_credential, 0);
    EXPECT_EQ(d->can_proxy, 0);
    EXPECT_EQ(d->can_accept_proxy, 0);
    at_free(d);  // one block frees the record with its texts and arrays
    // The type text is a block of its own, not chained to the record, and needs its own release.
    at_free(type);
}

// The rule for a leaf's groups differs from the one for a broker's answer: here "a,b," gives the
// two groups a and b, while the same text in a ValidatePrpl answer gives a third, empty one. An
// empty group between two commas is kept in both.
TEST_F(CredentialDetails, SplitsTheGroupTextAtCommas)
{
    struct Row {
        const char *name, *groups;
        std::vector<std::string> expected;
    } rows[] = {
        {"two groups", "a,b", {"a", "b"}},
        {"a final comma starts no group", "a,b,", {"a", "b"}},
        {"two commas give an empty group", "a,,b", {"a", "", "b"}},
        {"one group", "solo", {"solo"}},
        {"no group text", "", {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        pki::Cert leaf = issue(user_spec(pki::Type::Credential, row.groups));
        // Only the leaf is passed, without its issuer: reading the details does not need a chain.
        std::string cred = leaf.pem();
        qlnsat_credential_detials_t *d = nullptr;
        // A null cert_type is allowed and simply means that the type text is not wanted.
        ASSERT_EQ(at_protocol_extract_info(nullptr, cred.c_str(), &d, nullptr, 0), 0);
        EXPECT_EQ(groups_of(d->groups, d->num_groups), row.expected);
        // No groups means a null array as well as a count of 0. groups_of alone would not notice a
        // non-null array with no entries.
        if (row.expected.empty()) {
            EXPECT_EQ(d->groups, nullptr);
        }
        at_free(d);
    }
}

// Each type is checked against all three flags, so a type that sets one too many fails as well as
// one that sets too few. The combined type must set both proxy flags.
TEST_F(CredentialDetails, FlagsFollowTheCertificateType)
{
    struct Row {
        pki::Type type;
        int web, proxy, accept;
    } rows[] = {
        {pki::Type::WebCredential, 1, 0, 0},
        {pki::Type::CanProxy, 0, 1, 0},
        {pki::Type::CanAcceptProxy, 0, 0, 1},
        {pki::Type::CanAndAcceptProxy, 0, 1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(pki::type_name(row.type));
        pki::Cert leaf = issue(user_spec(row.type));
        std::string cred = leaf.pem();
        qlnsat_credential_detials_t *d = nullptr;
        char *type = nullptr;
        ASSERT_EQ(at_protocol_extract_info(nullptr, cred.c_str(), &d, &type, 0), 0);
        EXPECT_STREQ(type, pki::type_name(row.type));
        EXPECT_EQ(d->is_web_credential, row.web);
        EXPECT_EQ(d->can_proxy, row.proxy);
        EXPECT_EQ(d->can_accept_proxy, row.accept);
        at_free(d);
        at_free(type);
    }
    // The root's own certificate is passed as the credential, since none of the user leaves above
    // may raise is_root_broker.
    std::string root = pki_.root().pem();
    qlnsat_credential_detials_t *d = nullptr;
    ASSERT_EQ(at_protocol_extract_info(nullptr, root.c_str(), &d, nullptr, 0), 0);
    EXPECT_EQ(d->is_root_broker, 1);
    at_free(d);
}

TEST_F(CredentialDetails, ALeafWithoutTypeExtensionNeedsTheFlag)
{
    pki::Spec spec = user_spec(pki::Type::Credential);
    // Emptying the optional type makes the test PKI issue the leaf without the certificate-type
    // extension; everything else in it stays as usual.
    spec.type.reset();
    pki::Cert leaf = issue(spec);
    std::string cred = leaf.pem();
    qlnsat_credential_detials_t *d = nullptr;
    // A non-null start value shows that the refused call really writes null to *type. Starting
    // from null, the check below would pass even if the output were left alone.
    char *type = reinterpret_cast<char *>(1);
    EXPECT_EQ(at_protocol_extract_info(nullptr, cred.c_str(), &d, &type, 0), QLNSAT_ERR_CERTFIELD);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_CERTFIELD, "missing cert type extension"));
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(type, nullptr);
    at_err_clear();
    // With the flag the same leaf is read. Its type comes back as an allocated empty text, not as
    // null, so the caller still has a block to free.
    ASSERT_EQ(at_protocol_extract_info(nullptr, cred.c_str(), &d, &type, AT_EXTRACT_NO_TYPE_OK), 0);
    EXPECT_STREQ(type, "");
    EXPECT_STREQ(d->userinfo->name, "alice");
    at_free(d);
    at_free(type);
}

TEST_F(CredentialDetails, EmptySubjectPartsReadAsUnknown)
{
    pki::Spec spec = user_spec(pki::Type::Credential);
    // The subject has no OU part, which is where the domain name is read from. The gap reads as
    // "unknown", while the O part still gives the domain type.
    spec.subject = pki::Name{{{"CN", "alice"}, {"O", "unixpwd"}}};
    pki::Cert leaf = issue(spec);
    std::string cred = leaf.pem();
    qlnsat_credential_detials_t *d = nullptr;
    ASSERT_EQ(at_protocol_extract_info(nullptr, cred.c_str(), &d, nullptr, 0), 0);
    EXPECT_STREQ(d->userinfo->domain.domainname, "unknown");
    EXPECT_STREQ(d->userinfo->domain.domaintype, "unixpwd");
    at_free(d);
}

TEST_F(CredentialDetails, RefusesMissingInputAndTextsWithoutCertificates)
{
    qlnsat_credential_detials_t *d = nullptr;
    EXPECT_EQ(at_protocol_extract_info(nullptr, nullptr, &d, nullptr, 0), QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_INVALIDARG, "cred or details NULL"));
    // A missing place for the result is refused with the same code as a missing credential.
    EXPECT_EQ(at_protocol_extract_info(nullptr, "x", nullptr, nullptr, 0), QLNSAT_ERR_INVALIDARG);
    at_err_clear();
    // A text without any certificate gives the same code as a null argument. Only the message on
    // the stack tells the two apart, which is why it is checked too.
    EXPECT_EQ(at_protocol_extract_info(nullptr, "no certificate here", &d, nullptr, 0),
              QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_INVALIDARG,
                          "Unable to find any cert in the credential handle passed"));
    EXPECT_EQ(d, nullptr);
    at_string_t u{nullptr, 0};
    EXPECT_EQ(at_protocol_extract_uuid_info(nullptr, nullptr, &u), QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_INVALIDARG, "cred is NULL"));
    EXPECT_EQ(at_protocol_extract_uuid_info(nullptr, "none", &u), QLNSAT_ERR_INVALIDARG);
}

TEST_F(CredentialDetails, UuidAndExportedNameComeFromTheLeaf)
{
    pki::Spec spec = user_spec(pki::Type::Credential);
    spec.uuid = "{00112233-4455-6677-8899-aabbccddeeff}";
    spec.gss_name = "alice@REALM";
    pki::Cert leaf = issue(spec);
    std::string cred = pki::chain_pem({&leaf, &pki_.broker()});
    at_string_t u{nullptr, 0};
    ASSERT_EQ(at_protocol_extract_uuid_info(nullptr, cred.c_str(), &u), 0);
    // The UUID comes back as the whole text written into the certificate, braces included.
    EXPECT_EQ(text(u), spec.uuid);
    at_strfini(&u);
    int handle = 0;  // only checked for presence
    char *name = nullptr;
    ASSERT_EQ(at_protocol_get_exported_name(reinterpret_cast<at_protocol_handle_t *>(&handle),
                                            cred.c_str(), &name),
              0);
    EXPECT_STREQ(name, "alice@REALM");
    at_free(name);

    pki::Cert plain = issue(user_spec(pki::Type::Credential));
    std::string plain_cred = plain.pem();
    // The start value is not null, so the check below proves that a leaf without an exported name
    // stores null along with the success code. Callers must test the pointer and not only the
    // return value.
    name = reinterpret_cast<char *>(1);
    EXPECT_EQ(at_protocol_get_exported_name(reinterpret_cast<at_protocol_handle_t *>(&handle),
                                            plain_cred.c_str(), &name),
              0);
    EXPECT_EQ(name, nullptr);
    // Unlike the two extract calls, this slot refuses a null handle, although the name is read
    // from the credential text.
    EXPECT_EQ(at_protocol_get_exported_name(nullptr, plain_cred.c_str(), &name),
              QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(stack_has(QLNSAT_ERR_INVALIDARG, "handle or credential or exported_name NULL"));
}

// Only the domain type of the user record is filled in: it alone selects the object that turns the
// name into its displayable form. Without it, or without a name, the call is refused and hands out
// null.
TEST_F(CredentialDetails, DisplayNameComesFromTheDomainTypesObject)
{
    int handle = 0;
    auto *h = reinterpret_cast<at_protocol_handle_t *>(&handle);
    std::string t = "qx";
    qlnsat_userinfo_t user{};
    user.domain.domaintype = t.data();
    char *shown = nullptr;
    ASSERT_EQ(at_protocol_get_display_name(h, &user, "alice", &shown), 0);
    EXPECT_STREQ(shown, "alice");
    at_free(shown);
    EXPECT_EQ(at_protocol_get_display_name(h, &user, nullptr, &shown), QLNSAT_ERR_INVALIDARG);
    user.domain.domaintype = nullptr;
    EXPECT_EQ(at_protocol_get_display_name(h, &user, "alice", &shown), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(shown, nullptr);
}

// ---- against a profile and the test broker ----

qlnsat_brokerinfo_t broker_at(std::string &host, int port)
{
    // The record borrows the string's buffer. The string must outlive the record and must not be
    // changed meanwhile; taking it by non-const reference also keeps callers from passing a
    // temporary.
    qlnsat_brokerinfo_t b{};
    b.host = host.data();
    b.port = port;
    return b;
}

// Sets a dword of the credential manager's section in the handle's configuration.
bool set_credmgr_dword(void *h, const char *name, int32_t value)
{
    at_string_t path{nullptr, 0}, key{nullptr, 0};
    at_strinit(&path, CREDMGR_SECTION);
    at_strinit(&key, name);
    // The result is kept until both strings are finished, so a failed set does not leak them. The
    // value goes into the configuration of this one handle, and has to be set before the call it
    // should influence.
    bool ok = atconfig_set_integer_value_rec(at_client_get_config(h), nullptr, &path, &key,
                                             value) == 0;
    at_strfini(&path);
    at_strfini(&key);
    return ok;
}

// Runs fn in a child process with a library handle over a fresh profile that trusts the test
// authorities. With a directory, a test broker answering from it is started in this process
// after the child is forked (so no broker thread is ever copied into the child), and the port
// is handed to the child; the broker's requests go to *received. The child's exit status.
int with_handle(const pki::Pki &p, std::shared_ptr<tb::Directory> directory,
                const std::function<int(at_protocol_handle_t *, const qlnsat_brokerinfo_t *)> &fn,
                std::vector<tb::Packet> *received = nullptr, int *connections = nullptr)
{
    // Made before the fork so that both processes know the paths. The child leaves through _exit,
    // which runs no destructors, so these objects are destroyed once, in the parent, after the
    // child has ended.
    at_test::TempDir lhc, data;
    // The broker's port is known only once it has started, and it starts after the fork. The pipe
    // carries the port over and at the same time holds the child back until the broker is up.
    int port_pipe[2];
    if (pipe(port_pipe) != 0)
        return 80;
    // Output still buffered would be copied into the child and could be written a second time
    // there.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // With its own copy of the write end open, the child would wait forever if the parent
        // closed the pipe without writing. Closed, the read ends and the child exits with 81.
        close(port_pipe[1]);
        int port = 0;
        if (read(port_pipe[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port))
            _exit(81);
        // Settings inherited from the environment of the test run must not reach the library. This
        // has to happen before the first handle is opened.
        api_test::clear_kqr_env();
        setenv("KQR_LHC_DIR", lhc.path().c_str(), 1);
        signal(SIGPIPE, SIG_IGN);
        void *h = proto_test::open_data_dir(data.path());
        if (h == nullptr)
            _exit(90);
        if (api_test::trust_test_authorities(h, p) != 0)
            _exit(91);
        // Trust is read as a handle's TLS context is made: a new handle sees it.
        if (qlnsAtTerminate(h) != 0 || (h = proto_test::open_data_dir(data.path())) == nullptr)
            _exit(92);
        // The setup may have left error records and log lines. fn must find only those of its own
        // calls.
        at_err_clear();
        at_test::clear_log();
        std::string host = "127.0.0.1";
        qlnsat_brokerinfo_t b = broker_at(host, port);
        int rc = fn(proto_test::H(h), &b);
        // Error records and the handle are released before the leak check, so what is still
        // allocated after them is a block that fn or the library failed to free.
        at_err_clear();
        qlnsAtTerminate(h);
#if defined(__SANITIZE_ADDRESS__)
        // Checked only on success: a check that fails inside fn returns early and leaves its
        // blocks unfreed, and the leak status would then hide the real reason.
        if (rc == 0 && __lsan_do_recoverable_leak_check() != 0)
            rc = api_test::kChildLeaked;
#endif
        // The child is a copy of the test program and must not return into GoogleTest or run its
        // exit handlers.
        _exit(rc);
    }
    close(port_pipe[0]);
    std::unique_ptr<tb::Broker> broker;
    std::unique_ptr<tb::ProxyHandlers> proxy_answers;
    // Port 1 is handed over when no broker is started. Callers that pass no directory must leave
    // the broker record alone.
    int port = 1;
    if (directory != nullptr && pid > 0) {
        broker = std::make_unique<tb::Broker>(
            tb::Broker::Options{p.broker_file(), p.dir() + "/broker-key.pem"});
        proxy_answers = std::make_unique<tb::ProxyHandlers>(*broker, p);
        tb::add_details_handlers(*broker, directory);
        broker->start();
        port = broker->port();
    }
    // The result may be ignored because the child checks what it reads: a short or failed write
    // ends there as status 81.
    ssize_t sent = write(port_pipe[1], &port, sizeof port);
    (void)sent;
    close(port_pipe[1]);
    int status = 0;
    // waitpid gives -1 when a signal interrupts it, and the loop then asks again. After a failed
    // fork there is no child and the loop is skipped.
    while (pid > 0 && waitpid(pid, &status, 0) < 0)
        ;
    // Requests and connections are read after the child has ended, so it can send nothing more,
    // and before the broker is stopped.
    if (broker != nullptr) {
        if (received != nullptr)
            *received = broker->received();
        if (connections != nullptr)
            *connections = broker->connections();
        broker->stop();
    }
    if (pid <= 0)
        return 82;
    // A child that was killed must not look like a success: signal 9, for instance, gives 128 + 9
    // = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each row runs in its own child over a new profile, so a setting or trust entry made for one row
// cannot affect the next. Every refused row breaks a single condition, and the expected message
// shows which check stopped it.
TEST(WebCredentialVerify, AcceptsOnlyTrustedWebCredentialsFromProxyServers)
{
    // If a child dies early, writing the port to its pipe must give an error and not end the test
    // program by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    pki::Pki p;
    // A null issuer stands for the test broker authority. Servers with the proxy right get the
    // name websrv, and the other certificates get alice.
    auto cert = [&](pki::Type type, const pki::Cert *issuer) {
        pki::Spec s;
        s.subject = pki::Name::user(type == pki::Type::CanProxy ? "websrv" : "alice", "dom",
                                    "unixpwd");
        s.type = type;
        return pki::issue(s, pki::shared_key(2), issuer != nullptr ? issuer : &p.broker());
    };
    pki::Spec other_ca;
    other_ca.subject = pki::Name::common("other root");
    other_ca.type = pki::Type::Root;
    // This authority is issued outside p, and only p's authorities are put into the profile, so
    // nothing there vouches for what it signs.
    pki::Cert stranger = pki::issue(other_ca, pki::shared_key(3), nullptr);

    pki::Cert web = cert(pki::Type::WebCredential, nullptr);
    pki::Cert regular = cert(pki::Type::Credential, nullptr);
    pki::Cert server = cert(pki::Type::CanProxy, nullptr);
    pki::Cert not_proxy = cert(pki::Type::CanAcceptProxy, nullptr);
    // The type is right and the issuer is included in the chain, so trust is the only thing that
    // can fail.
    pki::Cert foreign_web = cert(pki::Type::WebCredential, &stranger);
    auto chain = [&](const pki::Cert &c) { return pki::chain_pem({&c, &p.broker()}); };

    struct Row {
        const char *name;
        std::string web, server;
        bool allow_regular;
        int rc;
        const char *text;
    } rows[] = {
        {"web credential from a proxy server", chain(web), chain(server), false, 0, nullptr},
        {"server that may not act for others", chain(web), chain(not_proxy), false,
         QLNSAT_ERR_PROXYDENIED, "Check for peer's certificate for can proxy privilege failed"},
        {"regular credential refused", chain(regular), chain(server), false,
         QLNSAT_ERR_WEBCREDVERIFY,
         "Checks for web credential web_x509_cert failed in web credential verify"},
        {"regular credential allowed by the profile", chain(regular), chain(server), true, 0,
         nullptr},
        {"web credential of an unknown authority", pki::chain_pem({&foreign_web, &stranger}),
         chain(server), false, QLNSAT_ERR_WEBCREDVERIFY,
         "JITVerify failed in web credential verify"},
        {"no certificate in the web credential", "nothing", chain(server), false,
         QLNSAT_ERR_INVALIDARG, "Unable to find any cert in the web_credential_certs "},
        {"no certificate in the server credential", chain(web), "nothing", false,
         QLNSAT_ERR_INVALIDARG, "Unable to find any cert in the webserver_credential_certs"},
    };
    for (const Row &row : rows) {
        // No directory is given and so no broker runs: the whole decision is made from the two
        // texts and the profile.
        EXPECT_EQ(with_handle(p, nullptr, [&](at_protocol_handle_t *h, const qlnsat_brokerinfo_t *) {
            ROW_CHECK(!row.allow_regular || set_credmgr_dword(h, "AllowVerifyRegularCredentials", 1),
                      row.name, 1);
            int rc = at_protocol_web_credential_verify(h, row.web.c_str(), row.server.c_str());
            ROW_CHECK(rc == row.rc, row.name, 2);
            ROW_CHECK(row.text == nullptr || stack_has(row.rc, row.text), row.name, 3);
            return 0;
        }), 0) << row.name;
    }
}

// Holds what the broker knows (dir_) and what it was asked (received_) while the library runs in a
// child. A test fills dir_, calls run one or more times and then looks at the requests; the
// directory outlives the runs, so changes made between them reach the next broker.
class BrokerDetails : public ::testing::Test {
protected:
    BrokerDetails() : dir_(std::make_shared<tb::Directory>()) { signal(SIGPIPE, SIG_IGN); }
    // Runs fn(handle, broker record) in the child with a handle; the broker's requests are kept.
    int run(const std::function<int(at_protocol_handle_t *, const qlnsat_brokerinfo_t *)> &fn)
    {
        // fn works on the child's copy of the test's memory. Variables it changes stay unchanged
        // here, and its verdict comes back only as the exit status, 0 for success.
        std::vector<tb::Packet> got;
        int rc = with_handle(pki_, dir_, fn, &got, &connections_);
        received_.insert(received_.end(), got.begin(), got.end());
        return rc;
    }
    // The requests of a type the brokers received so far.
    std::vector<std::string> requests(uint32_t type)
    {
        // Filters by packet type and keeps the order of arrival over all runs, so entry 0 is the
        // first such request of the first run.
        std::vector<std::string> out;
        for (const tb::Packet &p : received_)
            if (p.type == type)
                out.push_back(p.payload);
        return out;
    }

    pki::Pki pki_;
    std::shared_ptr<tb::Directory> dir_;
    std::vector<tb::Packet> received_;
    // Replaced by each run, unlike received_, which grows: it tells of the last run only.
    int connections_ = 0;
};

const std::vector<std::string> kDefaultOrder = {"command", "fullname", "comment", "locked",
                                                "idtype",  "id",       "groups"};

TEST_F(BrokerDetails, PrincipalAnswersAreReadWhateverTheOrderOfTheirKeys)
{
    // The fields are full name, comment, id type, id, groups and locked, in that order.
    dir_->add_principal("dom", "alice",
                        {"Alice Liddell", "reads a lot", "uid", "1001", "staff,wheel", "true"});
    // Bob covers the other branches: an id that stays text, no groups, an empty comment, and
    // "TRUE" in capitals, which does not count as locked.
    dir_->add_principal("dom", "bob", {"Bob", "", "text", "S-1-5-21", "", "TRUE"});
    dir_->add_principal("dom", "carol", {"Carol", "x", "uid", "7", "a,b,", "false"});
    struct Row {
        const char *name;
        std::vector<std::string> order;
    } orders[] = {
        {"the usual order", kDefaultOrder},
        {"reversed", {"groups", "id", "idtype", "locked", "comment", "fullname", "command"}},
        {"id before its type, groups first", {"groups", "command", "id", "fullname", "idtype",
                                              "locked", "comment"}},
    };
    for (const Row &row : orders) {
        // The broker runs in this process, so the order set here shapes the answers of the next
        // run.
        dir_->set_key_order(row.order);
        EXPECT_EQ(run([&](at_protocol_handle_t *h, const qlnsat_brokerinfo_t *b) {
            std::string t = "unixpwd", d = "dom";
            std::string names[] = {"alice", "bob", "carol"};
            // The three records are kept together and checked only after the last call, so an
            // answer that reused an earlier one's memory would show.
            qlnsat_prpl_details_t *det[3] = {};
            for (int i = 0; i < 3; i++) {
                qlnsat_userinfo_t u{};
                u.domain.domaintype = t.data();
                u.domain.domainname = d.data();
                u.name = names[i].data();
                ROW_CHECK(at_protocol_validate_prpl(h, &u, b, &det[i]) == 0 && det[i] != nullptr,
                          row.name, 1 + i);
            }
            ROW_CHECK(std::string(det[0]->fullname) == "Alice Liddell", row.name, 10);
            ROW_CHECK(std::string(det[0]->comment) == "reads a lot", row.name, 11);
            // The type "uid" makes the id the number 1001. In two of the orders the id comes
            // before its type, so it cannot be converted until both have been read.
            ROW_CHECK(det[0]->id_type == AT_ID_TYPE_NUMBER && det[0]->id.number == 1001, row.name,
                      12);
            ROW_CHECK(det[0]->locked == 1, row.name, 13);
            ROW_CHECK(groups_of(det[0]->groups, det[0]->num_groups) ==
                          (std::vector<std::string>{"staff", "wheel"}),
                      row.name, 14);
            ROW_CHECK(det[1]->id_type == AT_ID_TYPE_TEXT &&
                          std::string(det[1]->id.text) == "S-1-5-21",
                      row.name, 15);
            ROW_CHECK(det[1]->locked == 0 && det[1]->num_groups == 0 && det[1]->groups == nullptr,
                      row.name, 16);
            ROW_CHECK(std::string(det[1]->comment).empty(), row.name, 17);
            // Every comma separates groups here: a final one gives an empty last group.
            ROW_CHECK(groups_of(det[2]->groups, det[2]->num_groups) ==
                          (std::vector<std::string>{"a", "b", ""}),
                      row.name, 18);
            for (qlnsat_prpl_details_t *x : det)
                at_free(x);
            return 0;
        }), 0) << row.name;
    }
    // Each validation announced its domain type, then sent its command.
    std::vector<std::string> sent = requests(17);
    // Three key orders times three principals give nine commands, one for each validation.
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent[0], "<command=\"ValidatePrpl\" username=\"alice\" domain=\"dom\">");
    std::vector<std::string> announced = requests(6);
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced[0], "unixpwd");
}

TEST_F(BrokerDetails, UnknownPrincipalsAndBadRecordsAreRefused)
{
    EXPECT_EQ(run([&](at_protocol_handle_t *h, const qlnsat_brokerinfo_t *b) {
        std::string t = "unixpwd", d = "dom", n = "nobody";
        qlnsat_userinfo_t u{};
        u.domain.domaintype = t.data();
        u.domain.domainname = d.data();
        u.name = n.data();
        qlnsat_prpl_details_t *det = nullptr;
        // The directory is empty, so every name is unknown. The refusal has its own code and
        // leaves the result null; a missing domain type, tried next, is an argument error instead.
        ROW_CHECK(at_protocol_validate_prpl(h, &u, b, &det) == QLNSAT_ERR_NOSUCHPRINCIPAL,
                  "unknown principal", 1);
        ROW_CHECK(det == nullptr, "unknown principal", 2);
        u.domain.domaintype = nullptr;
        ROW_CHECK(at_protocol_validate_prpl(h, &u, b, &det) == QLNSAT_ERR_INVALIDARG &&
                      stack_has(QLNSAT_ERR_INVALIDARG, "Invalid domaintype"),
                  "no domain type", 3);
        return 0;
    }), 0);
}

TEST_F(BrokerDetails, GroupAnswersAreReadWhateverTheOrderOfTheirKeys)
{
    dir_->add_group("dom", "staff", {"Staff members", "all of them", "gid", "50", "", "false"});
    // Stored under an empty domain name and asked for below with a null one: for "unixpwd" a group
    // needs no domain, unlike for "nt" and "qx".
    dir_->add_group("", "admins", {"Admins", "", "text", "G-7", "", "false"});
    for (const std::vector<std::string> &order :
         {kDefaultOrder, std::vector<std::string>{"id", "comment", "idtype", "fullname", "command"}}) {
        dir_->set_key_order(order);
        EXPECT_EQ(run([&](at_protocol_handle_t *h, const qlnsat_brokerinfo_t *b) {
            std::string t = "unixpwd", d = "dom", g = "staff", g2 = "admins";
            qlnsat_groupinfo_t gi{t.data(), d.data(), g.data()};
            qlnsat_group_details_t *det = nullptr;
            ROW_CHECK(at_protocol_validate_group(h, &gi, b, &det) == 0 && det != nullptr, "staff",
                      1);
            // The name in the record is the answer's full name, "Staff members", and not the
            // "staff" that was asked for.
            ROW_CHECK(std::string(det->name) == "Staff members" &&
                          std::string(det->comment) == "all of them",
                      "staff", 2);
            ROW_CHECK(det->id_type == AT_ID_TYPE_NUMBER && det->id.number == 50, "staff", 3);
            at_free(det);
            qlnsat_groupinfo_t gi2{t.data(), nullptr, g2.data()};
            ROW_CHECK(at_protocol_validate_group(h, &gi2, b, &det) == 0 && det != nullptr,
                      "admins", 4);
            ROW_CHECK(det->id_type == AT_ID_TYPE_TEXT && std::string(det->id.text) == "G-7",
                      "admins", 5);
            at_free(det);
            return 0;
        }), 0);
    }
    std::vector<std::string> sent = requests(19);
    ASSERT_FALSE(sent.empty());
    // The group's name travels under the key username, as a principal's does.
    EXPECT_EQ(sent[0], "<command=\"ValidateGroup\" username=\"staff\" domain=\"dom\">");
}

TEST_F(BrokerDetails, GroupRecordsAreCheckedBeforeAnyBrokerIsAsked)
{
    EXPECT_EQ(run([&](at_protocol_handle_t *h, const qlnsat_brokerinfo_t *b) {
        std::string nt = "nt", qx = "qx", g = "staff";
        qlnsat_group_details_t *det = nullptr;
        // Only the domain name is missing here, so the refusal must come from the rule for these
        // two types.
        for (std::string *t : {&nt, &qx}) {
            qlnsat_groupinfo_t gi{t->data(), nullptr, g.data()};
            ROW_CHECK(at_protocol_validate_group(h, &gi, b, &det) == QLNSAT_ERR_INVALIDARG &&
                          stack_has(QLNSAT_ERR_INVALIDARG, "Invalid domainname"),
                      t->c_str(), 1);
        }
        qlnsat_groupinfo_t no_name{nt.data(), nt.data(), nullptr};
        ROW_CHECK(at_protocol_validate_group(h, &no_name, b, &det) == QLNSAT_ERR_INVALIDARG &&
                      stack_has(QLNSAT_ERR_INVALIDARG, "Invalid domaintype or group name"),
                  "no group name", 2);
        // A complete record comes last and is the only one to open a connection. Had one of the
        // earlier records been sent to the broker, the count after the run would be higher.
        std::string d = "dom", unknown = "ghosts", t = "unixpwd";
        qlnsat_groupinfo_t gi{t.data(), d.data(), unknown.data()};
        ROW_CHECK(at_protocol_validate_group(h, &gi, b, &det) == QLNSAT_ERR_NOSUCHPRINCIPAL,
                  "unknown group", 3);
        ROW_CHECK(det == nullptr, "unknown group", 4);
        return 0;
    }), 0);
    // Only the unknown group reached the broker.
    EXPECT_EQ(connections_, 1);
}

// The offsets allow for time passing before this host reads its own clock. Ahead, a delay shrinks
// the gap: 4500 becomes 4499 after one second, and 4503 is still 4501 after two. Behind, it grows:
// 4499 may become 4500 and pass, while 4501 only moves further out.
TEST_F(BrokerDetails, ClockSkewAbove4500SecondsIsRefused)
{
    struct Row {
        const char *name;
        long offset;              // broker clock minus ours
        const char *clock_text;   // the answer as it stands instead
        int rc;
    } rows[] = {
        {"same time", 0, nullptr, 0},
        {"4500 s ahead", 4500, nullptr, 0},
        {"4499 s behind", -4499, nullptr, 0},
        {"4501 s behind", -4501, nullptr, QLNSAT_ERR_CLOCKSKEW},
        {"4503 s ahead", 4503, nullptr, QLNSAT_ERR_CLOCKSKEW},
        {"a day behind", -86400, nullptr, QLNSAT_ERR_CLOCKSKEW},
        {"empty answer is no time", 0, "", QLNSAT_ERR_SERVERRESPONSE},
        {"answer that is no number", 0, "noon", QLNSAT_ERR_SERVERRESPONSE},
        {"number with trailing text", 0, "12x", QLNSAT_ERR_SERVERRESPONSE},
        {"smallest 64-bit time", 0, "-9223372036854775808", QLNSAT_ERR_SERVERRESPONSE},
        {"largest 64-bit time", 0, "9223372036854775807", QLNSAT_ERR_SERVERRESPONSE},
        {"beyond 64 bits", 0, "9223372036854775808", QLNSAT_ERR_SERVERRESPONSE},
        {"the year 9999 is a time, far off", 0, "253402300799", QLNSAT_ERR_CLOCKSKEW},
        {"the epoch is a time, far off", 0, "0", QLNSAT_ERR_CLOCKSKEW},
    };
    // An answer that is a time but far off gives the skew code; one that is no usable time gives
    // the server response code. The 64-bit limits belong to the second kind: a difference taken
    // with the smallest value would overflow, so it has to be refused before any subtraction.
    for (const Row &row : rows) {
        dir_->set_clock_offset(row.offset);
        // The directory is shared by all rows, so a row without a fixed text must clear the one
        // left by an earlier row. An empty text is a real answer and differs from none.
        dir_->set_clock_text(row.clock_text != nullptr ? std::optional<std::string>(row.clock_text)
                                                       : std::nullopt);
        EXPECT_EQ(run([&](at_protocol_handle_t *h, const qlnsat_brokerinfo_t *b) {
            int rc = at_protocol_checkclockskew(h, b);
            std::fprintf(stderr, "[%s] rc 0x%x\n", row.name, rc);
            ROW_CHECK(rc == row.rc, row.name, 1);
            return 0;
        }), 0) << row.name;
    }
    EXPECT_FALSE(requests(25).empty());
}

TEST_F(BrokerDetails, BrokerUuidIsHandedOut)
{
    dir_->set_uuid("{0a1b2c3d-4e5f-6789-abcd-ef0123456789}");
    EXPECT_EQ(run([&](at_protocol_handle_t *h, const qlnsat_brokerinfo_t *b) {
        at_string_t u{nullptr, 0};
        ROW_CHECK(at_protocol_get_uuid_info(h, b, &u) == 0, "uuid", 1);
        ROW_CHECK(text(u) == "{0a1b2c3d-4e5f-6789-abcd-ef0123456789}", "uuid", 2);
        // The caller owns the text. It is released inside fn because the leak check follows in the
        // same child.
        at_strfini(&u);
        return 0;
    }), 0);
    // One call makes exactly one request.
    EXPECT_EQ(requests(26).size(), 1u);
}

TEST_F(BrokerDetails, AnUnreachableBrokerIsAConnectFailure)
{
    EXPECT_EQ(run([&](at_protocol_handle_t *h, const qlnsat_brokerinfo_t *) {
        // A port that was just free and is closed again: nothing listens there.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address asks for port 0, so the system picks a free one and getsockname tells
        // which. The socket is bound but does not listen.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ROW_CHECK(s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                      getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0,
                  "free port", 1);
        close(s);
        std::string host = "127.0.0.1";
        qlnsat_brokerinfo_t gone = broker_at(host, ntohs(a.sin_port));
        int rc = at_protocol_checkclockskew(h, &gone);
        // The exact code is left open, but the record on the stack must carry the same code that
        // was returned.
        ROW_CHECK(rc != 0 && stack_has(rc, "Failed to connect to the server"), "clock", 2);
        at_string_t u{nullptr, 0};
        rc = at_protocol_get_uuid_info(h, &gone, &u);
        // A failed call leaves the caller's string empty, so there is nothing to finish.
        ROW_CHECK(rc != 0 && u.str == nullptr, "uuid", 3);
        return 0;
    }), 0);
}

}  // namespace
