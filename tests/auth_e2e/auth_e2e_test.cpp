// The authentication side's main road through the exported API alone: this program links the
// shared library (libqlnsat_t.so) and includes only its public headers. A test broker on
// loopback (its own TLS and framing, written apart from the library) answers; each case runs
// in a child process of its own over a fresh profile directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "broker/handlers_attrs.h"
#include "broker/handlers_auth.h"
#include "broker/handlers_proxy.h"
#include "broker/test_broker.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"
#include "qlnsat_details.h"
#include "qlnsat_trust.h"

namespace {

namespace fs = std::filesystem;
namespace tb = qlns::testbroker;
namespace tp = qlns::testpki;

// For code inside a child only: it leaves the enclosing function with n, which in_child turns into
// the child's exit status. So n must not be 0, which reads as success, must stay below 256, since
// an exit status keeps eight bits, and should differ from the others of the same child. A gtest
// assertion would not do there, as its result is recorded in the child's copy of the memory and
// lost at _exit.
#define CHECK(cond, n)                                                             \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "child check %d failed: %s\n", (n), #cond);       \
            return (n);                                                            \
        }                                                                          \
    } while (0)

// A call's result in a child: its code must be want.
#define CHECK_RC(call, want, n)                                                       \
    do {                                                                              \
        int rc_ = (call);                                                             \
        if (rc_ != (want)) {                                                          \
            std::fprintf(stderr, "child check %d: %s gave %#x, not %#x\n", (n), #call, \
                         rc_, (want));                                                \
            return (n);                                                               \
        }                                                                             \
    } while (0)

// Reads the file as bytes, without translating line ends. A file that can't be opened gives an
// empty string and no error, so callers see it as an empty text.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Occurrences may overlap, because the search goes on one character after the last hit: "aa" is
// found twice in "aaa". The texts looked for in the log don't overlap themselves, so there it is a
// plain count.
int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        n++;
    return n;
}

// A loopback port nothing listens on.
int dead_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // The port was left at 0 for bind, so the kernel chose a free one, and only getsockname tells
    // which. The socket is closed without listen, so a later connect to that port is refused at
    // once instead of waiting for a time limit.
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// Runs fn in a child process and returns its exit status (128 + signal when killed).
int in_child(const std::function<int()> &fn);

// A child's status must be 0 (its own message names the check that failed).
#define EXPECT_CHILD(status, zero)    \
    do {                              \
        int status_ = (status);       \
        EXPECT_EQ(status_, (zero));   \
    } while (0)

// The child starts as a copy of the test process, so fn can use everything it captures, but what
// it changes (variables, environment, the library's state in memory) is gone when it ends. Only
// the exit status, the files of the profile and the packets sent come back. The broker runs on in
// the parent, which is why its answers are set and its records are read outside fn.
int in_child(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        // A write to a connection the broker has closed must come back as an error code that a
        // check can compare; the signal's default action would end the child instead.
        signal(SIGPIPE, SIG_IGN);
        int rc = fn();
#if defined(__SANITIZE_ADDRESS__)
        // _exit skips the sanitizer's leak check at exit: it runs here instead.
        if (rc == 0 && __lsan_do_recoverable_leak_check() != 0)
            rc = 98;
#endif
        // _exit keeps the child from running exit handlers and static destructors copied from the
        // parent. Returning from here would be worse: the child would go on with the rest of the
        // test and of the suite as a second test process.
        _exit(rc);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; it is then asked for again, so
    // that status is filled in before it is read.
    while (waitpid(pid, &status, 0) < 0)
        ;
    // A child ended by signal 11 gives 139, which no check number here reaches, so a crash can be
    // told from a failed check.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The digest as raw bytes, not hex: 20 for SHA-1, 32 for SHA-256. The length is given to the
// string, because the bytes may include zeros. The trust records of the library take it in this
// form.
std::string sha(const tp::Cert &c, const EVP_MD *md)
{
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(c.get(), md, d, &n);
    return std::string(reinterpret_cast<char *>(d), n);
}

// One broker with its handlers serves the whole suite, while every test gets a new fixture object
// and with it new, empty profile directories. SetUp puts the shared handlers back to their usual
// answers, so a test may change them freely. Handles of the library are opened in child processes
// only, so no state in its memory passes from one case to the next.
class AuthE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        signal(SIGPIPE, SIG_IGN);
        // The order matters: the handlers are built on the broker and the test PKI, so both exist
        // first, and start comes last, when the handlers are in place. TearDownTestSuite goes the
        // other way: the broker stops before anything it uses is deleted.
        pki_ = new tp::Pki();
        // The broker sends its whole chain, so that its root can be found from what it sends.
        chain_file_ = pki_->write("broker-chain.pem", tp::chain_pem({&pki_->broker(), &pki_->root()}));
        broker_ = new tb::Broker(tb::Broker::Options{chain_file_, pki_->dir() + "/broker-key.pem"});
        proxy_ = new tb::ProxyHandlers(*broker_, *pki_);
        auth_ = new tb::AuthHandlers(*broker_, *pki_);
        attrs_ = new tb::AttrHandlers(*broker_);
        broker_->start();
    }
    static void TearDownTestSuite()
    {
        broker_->stop();
        delete attrs_;
        delete auth_;
        delete proxy_;
        delete broker_;
        delete pki_;
    }
    void SetUp() override
    {
        // alice of dom with the domain type unixpwd is the user of nearly every case. The names
        // put into the issued leaf must agree with those in alice(), or the library refuses the
        // chain, as the OtherUser case shows.
        tb::ProxyAnswers a;
        a.leaf_user = "alice";
        a.leaf_domain = "dom";
        a.leaf_domain_type = "unixpwd";
        a.broker_cert_pem = pki_->broker().pem();
        proxy_->set(a);
        tb::AuthAnswers aa;
        aa.passwords["alice"] = "secret";
        auth_->set(aa);
        attrs_->reset();
        broker_->set_fault(tb::Fault::None);
        // The broker's list of packets grows over the whole suite. This mark makes new_requests
        // give only what came since; a test that loops over rows has to move it for each row.
        base_ = broker_->received().size();
        // Children inherit the environment, so settings of the shell that started the tests are
        // taken out here. open_profile then sets KQR_LHC_DIR again in the child alone.
        for (const char *v : {"KQR_DATA_DIR", "KQR_HOME_DIR", "KQR_USE_LIBPATH", "KQR_LHC_DIR",
                              "KQR_PROFILE_BASE_DIR", "KQR_DONOT_IGNORE_DATA_DIR", "KQR_LOG",
                              "AtClientDebugLog"})
            unsetenv(v);
    }

    // A copy of the packets from base_ to the end. Packets sent by children are here as well,
    // since the broker records them in this process.
    std::vector<tb::Packet> new_requests() const
    {
        auto all = broker_->received();
        return {all.begin() + static_cast<long>(base_), all.end()};
    }
    std::vector<uint32_t> new_types() const
    {
        std::vector<uint32_t> t;
        for (const tb::Packet &p : new_requests())
            t.push_back(p.type);
        return t;
    }

    // A handle over a fresh profile; trusting the test authorities unless told not to.
    void *open_profile(bool trust = true)
    {
        // This changes the environment of the calling process, so open_profile belongs inside
        // in_child. It comes before the first qlnsAtInitEx, so that the handle is made under it.
        setenv("KQR_LHC_DIR", lhc_.path().c_str(), 1);
        qlnsat_profile_t p{};
        // The profile record takes a pointer to writable text. d has to live until the second
        // qlnsAtInitEx below, which uses the same record.
        std::string d = data_.path();
        p.kqr_data_dir = d.data();
        void *h = nullptr;
        if (qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0) != 0)
            return nullptr;
        // Without trust the profile stays as it is on disk. That serves cases that set up trust
        // themselves, and also a later child over the same profile, which finds there the trust
        // that an earlier child added.
        if (!trust)
            return h;
        // Both are added: the root, and the broker authority below it that signs the broker-side
        // certificates. remove_test_trust takes out the same two.
        for (const tp::Cert *c : {&pki_->root(), &pki_->broker()}) {
            std::string pem = c->pem();
            if (qlnsAtAddTrust(h, pem.data(), nullptr) != 0)
                return nullptr;
        }
        // Trust is read as a handle's TLS context is made: a new handle sees it.
        qlnsAtTerminate(h);
        h = nullptr;
        return qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0) == 0 ? h : nullptr;
    }

    // The record points into host_, a member, so it stays usable as long as the fixture lives; a
    // local string would be gone on return. The memory is not the library's, so the record must
    // not be passed to qlnsAtFree.
    qlnsat_brokerinfo_t broker_record()
    {
        host_ = "127.0.0.1";
        return qlnsat_brokerinfo_t{host_.data(), broker_->port()};
    }

    // The fields are pointers to writable char, hence arrays and not string literals. They are
    // static because the returned record only points to them. Each caller has a record of its own
    // and may change its pointers, for example to clear the password, but the texts behind them
    // are shared.
    static qlnsat_userinfo_t alice()
    {
        static char t[] = "unixpwd", d[] = "dom", n[] = "alice", pw[] = "secret";
        qlnsat_userinfo_t u{};
        u.domain.domaintype = t;
        u.domain.domainname = d;
        u.name = n;
        u.password = pw;
        return u;
    }

    // The number of stored credentials of alice.
    static int stored(void *h)
    {
        // The look-up names no broker, so credentials from all brokers count. A failed call gives
        // -1, and n starts at -1 as well, so a test for 0 holds only if the look-up succeeded and
        // reported an empty store.
        qlnsat_userinfo_t u = alice();
        qlnsat_credential_t *creds = nullptr;
        int n = -1;
        if (qlnsAtGetCredentials(h, &u, nullptr, &creds, &n) != 0)
            return -1;
        qlnsAtFree(creds);
        return n;
    }

    // Bare file names from all levels, without their directories, so that a test needs to know how
    // a file is called but not where in the profile it lies.
    std::vector<std::string> files_below(const std::string &dir)
    {
        std::vector<std::string> names;
        for (const auto &e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file())
                names.push_back(e.path().filename().string());
        return names;
    }

    // Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite. They are static
    // because gtest makes a new fixture object for each test.
    static tp::Pki *pki_;
    static std::string chain_file_;
    static tb::Broker *broker_;
    static tb::ProxyHandlers *proxy_;
    static tb::AuthHandlers *auth_;
    static tb::AttrHandlers *attrs_;
    size_t base_ = 0;
    // New for each test, but shared by all children of that test. This lets one child use what
    // another has stored, and it is also why tests with rows empty data_ after each row.
    tp::TempDir data_, lhc_, logs_;
    std::string host_;
};

tp::Pki *AuthE2E::pki_;
std::string AuthE2E::chain_file_;
tb::Broker *AuthE2E::broker_;
tb::ProxyHandlers *AuthE2E::proxy_;
tb::AuthHandlers *AuthE2E::auth_;
tb::AttrHandlers *AuthE2E::attrs_;

TEST_F(AuthE2E, AuthenticateStoresTheIssuedChainUnderTheSubjectHashAndTheBroker)
{
    const std::string want =
        tp::old_hash(tp::Name::user("alice", "dom", "unixpwd")) + "-127.0.0.1!" +
        std::to_string(broker_->port()) + ".0";
    EXPECT_CHILD(in_child([&] {
                  void *h = open_profile();
                  CHECK(h != nullptr, 1);
                  qlnsat_userinfo_t u = alice();
                  qlnsat_brokerinfo_t b = broker_record();
                  qlnsat_credential_t cred = nullptr;
                  CHECK(qlnsAtAuthenticate(h, &u, &b, &cred) == 0 && cred != nullptr, 2);
                  std::vector<tp::Cert> chain = tp::read_pem_certs(cred);
                  CHECK(chain.size() == 3, 3);
                  auto names = files_below(data_.path());
                  CHECK(std::find(names.begin(), names.end(), want) != names.end(), 4);
                  qlnsat_credential_t *creds = nullptr;
                  int n = 0;
                  CHECK(qlnsAtGetCredentials(h, &u, &b, &creds, &n) == 0 && n == 1, 5);
                  // What is stored must be the very text handed to the caller, not merely a chain
                  // with the same certificates.
                  CHECK(std::string(creds[0]) == cred, 6);
                  qlnsAtFree(creds);
                  // A broker record with an empty host is no broker for a look-up.
                  std::string empty;
                  qlnsat_brokerinfo_t none{empty.data(), 0};
                  CHECK(qlnsAtGetCredentials(h, &u, &none, &creds, &n) == 0 && n == 1, 8);
                  qlnsAtFree(creds);
                  // The credential is one of this system's, and its details name the user.
                  CHECK_RC(qlnsAtIsAtCredential(h, cred), 0, 9);
                  qlnsat_credential_detials_t *details = nullptr;
                  CHECK_RC(qlnsAtExtractInfo(h, cred, &details), 0, 10);
                  // who points into the details record, so it is read before details is freed, and
                  // it isn't freed by itself.
                  const qlnsat_userinfo_t *who = details->userinfo;
                  CHECK(who != nullptr && who->name != nullptr && std::string(who->name) == "alice",
                        11);
                  qlnsAtFree(details);
                  qlnsAtFree(cred);
                  CHECK(qlnsAtTerminate(h) == 0, 7);
                  return 0;
              }),
              0);
    // The packets of an authentication in order: announcement, token, public key.
    EXPECT_EQ(new_types(), (std::vector<uint32_t>{6, 5, 7}));
    auto req = new_requests();
    // An ASSERT, not an EXPECT: with fewer packets the indexing below would read past the end of
    // the vector.
    ASSERT_EQ(req.size(), 3u);
    // The announcement carries nothing but the domain type. The user and the domain follow in the
    // command within the token packet.
    EXPECT_EQ(req[0].payload, "unixpwd");
    auto cmd = tb::parse_command(req[1].payload);
    EXPECT_EQ(cmd["command"], "Authenticate");
    EXPECT_EQ(cmd["username"], "alice");
    EXPECT_EQ(cmd["domain"], "dom");
}

TEST_F(AuthE2E, ANullDomainTypeIsAuthenticatedAsUnixpwdAndKeptInTheCallersRecord)
{
    EXPECT_CHILD(in_child([&] {
                  void *h = open_profile();
                  CHECK(h != nullptr, 1);
                  qlnsat_userinfo_t u = alice();
                  // Only this record's pointer is cleared; the text in alice() stays. The library
                  // must put its default where the null was, which the check after the call reads
                  // back through the same record.
                  u.domain.domaintype = nullptr;
                  qlnsat_brokerinfo_t b = broker_record();
                  qlnsat_credential_t cred = nullptr;
                  CHECK(qlnsAtAuthenticate(h, &u, &b, &cred) == 0, 2);
                  CHECK(u.domain.domaintype != nullptr &&
                            std::string(u.domain.domaintype) == "unixpwd",
                        3);
                  // stored() asks with the domain type spelled out, so a count of 1 shows that the
                  // credential was filed under unixpwd and not under an empty type.
                  CHECK(stored(h) == 1, 4);
                  qlnsAtFree(cred);
                  qlnsAtTerminate(h);
                  return 0;
              }),
              0);
    ASSERT_FALSE(new_requests().empty());
    EXPECT_EQ(new_requests()[0].payload, "unixpwd");
}

TEST_F(AuthE2E, WithTheFirstMappedBrokerDownTheSecondIsUsedAndNamedToTheCaller)
{
    // Chosen before the fork, so that the child gets a fixed number.
    const int dead = dead_port();
    EXPECT_CHILD(in_child([&] {
                  void *h = open_profile();
                  CHECK(h != nullptr, 1);
                  qlnsat_domaininfo_t d{const_cast<char *>("unixpwd"), const_cast<char *>("dom")};
                  std::string host = "127.0.0.1";
                  qlnsat_brokerinfo_t first{host.data(), dead}, second{host.data(), broker_->port()};
                  // Both entries map the same domain, and the one with the dead port is added
                  // first. If the library stopped at the first entry, the call would fail; if it
                  // started with the second, the test would pass without trying the dead one.
                  qlnsat_domain_broker_entry_t e1{&d, &first}, e2{&d, &second};
                  CHECK(qlnsAtAddDomainInfoEntry(h, &e1, 0) == 0, 2);
                  CHECK(qlnsAtAddDomainInfoEntry(h, &e2, 0) == 0, 3);
                  qlnsat_userinfo_t u = alice();
                  qlnsat_authinfo1_t pair{};
                  // pair.brokerinfo is left null, so the broker has to come from the mapping. On
                  // success the library puts there a record of the one it reached, which the
                  // caller frees with qlnsAtFree.
                  pair.userinfo = &u;
                  qlnsat_credential_t cred = nullptr;
                  CHECK(qlnsAtAuthenticateEx(h, 0, &pair, &cred) == 0 && cred != nullptr, 4);
                  CHECK(pair.brokerinfo != nullptr && pair.brokerinfo->port == broker_->port() &&
                            std::string(pair.brokerinfo->host) == "127.0.0.1",
                        5);
                  qlnsAtFree(pair.brokerinfo);
                  qlnsAtFree(cred);
                  CHECK(stored(h) == 1, 6);
                  qlnsAtTerminate(h);
                  return 0;
              }),
              0);
}

// One row: what is wrong with the chain the broker issues, the user its leaf names, and the code
// the authentication must then give.
struct RefusedChain {
    const char *name;
    tb::ChainFault fault;
    const char *leaf_user;
    int code;
};

TEST_F(AuthE2E, AnIssuedChainThatIsExpiredOrNotTheUsersIsRefusedAndNothingIsStored)
{
    // OtherUser has no fault in the chain itself. Its leaf names mallory while alice has
    // authenticated, so the name alone must lead to the refusal, with the same code as a leaf for
    // a foreign key.
    const std::vector<RefusedChain> rows = {
        {"ExpiredLeaf", tb::ChainFault::ExpiredLeaf, "alice", 0x6065},
        {"ForeignKey", tb::ChainFault::ForeignKey, "alice", 0x6007},
        {"OtherUser", tb::ChainFault::None, "mallory", 0x6007},
    };
    for (const RefusedChain &r : rows) {
        SCOPED_TRACE(r.name);
        // Starting from the present answers keeps the domain and the broker certificate of SetUp.
        // Each row overwrites both the fault and the leaf's user, so nothing is left over from the
        // row before.
        tb::ProxyAnswers a = proxy_->get();
        a.chain_fault = r.fault;
        a.leaf_user = r.leaf_user;
        proxy_->set(a);
        tp::TempDir data;
        EXPECT_CHILD(in_child([&] {
                      setenv("KQR_LHC_DIR", lhc_.path().c_str(), 1);
                      void *h = open_profile();
                      CHECK(h != nullptr, 1);
                      qlnsat_userinfo_t u = alice();
                      qlnsat_brokerinfo_t b = broker_record();
                      // A marker that is neither null nor a real address. It shows that the
                      // library itself sets the result to null on failure; it must not be read or
                      // freed.
                      qlnsat_credential_t cred = reinterpret_cast<char *>(1);
                      int rc = qlnsAtAuthenticate(h, &u, &b, &cred);
                      if (rc != r.code)
                          std::fprintf(stderr, "%s: %#x\n", r.name, rc);
                      CHECK(rc == r.code, 2);
                      CHECK(cred == nullptr, 3);
                      // The broker did answer with a chain here, so an empty store means that the
                      // chain was checked before it was saved.
                      CHECK(stored(h) == 0, 4);
                      qlnsAtTerminate(h);
                      return 0;
                  }),
                  0);
        // The rows share data_, so it is emptied and made again under the same path. Otherwise the
        // trust and any credential of this row would be there for the next.
        fs::remove_all(data_.path());
        fs::create_directories(data_.path());
    }
}

// A row sets how many tokens the broker asks for beyond the first, and lists the packet types it
// must see. The list shows where an exchange ended, which the code alone doesn't tell.
struct RoundsCase {
    const char *name;
    const char *password;  // the one the broker knows for alice
    int extra_rounds;
    int code;
    std::vector<uint32_t> packets;
};

// The first token carries the command; the generic exchange answers one further request of
// the broker with the broker's own token and has nothing more after that.
TEST_F(AuthE2E, TheTokenExchangeGoesOnWhileItCanAndARefusalFailsWith0x600B)
{
    // Type 5 is a token, so each one the client sends adds a 5. With one extra round the list is
    // 6, 5, 5, 7. With two, the client answers the first request and has nothing for the second,
    // so it ends at 6, 5, 5 with 0x600B. Type 7, the public key, is sent only after the exchange
    // has succeeded.
    const std::vector<RoundsCase> rows = {
        {"OneRound", "secret", 0, 0, {6, 5, 7}},
        {"TwoRounds", "secret", 1, 0, {6, 5, 5, 7}},
        {"WrongPassword", "other", 0, 0x600B, {6, 5}},
        {"MoreThanTheClientHas", "secret", 2, 0x600B, {6, 5, 5}},
    };
    for (const RoundsCase &r : rows) {
        SCOPED_TRACE(r.name);
        tb::AuthAnswers aa;
        aa.passwords["alice"] = r.password;
        aa.extra_rounds = r.extra_rounds;
        auth_->set(aa);
        // SetUp's mark covers the whole test; moved here, it makes new_types give this row's
        // packets alone.
        base_ = broker_->received().size();
        tp::TempDir data;
        EXPECT_CHILD(in_child([&] {
                      void *h = open_profile();
                      CHECK(h != nullptr, 1);
                      qlnsat_userinfo_t u = alice();
                      qlnsat_brokerinfo_t b = broker_record();
                      qlnsat_credential_t cred = nullptr;
                      CHECK_RC(qlnsAtAuthenticate(h, &u, &b, &cred), r.code, 2);
                      CHECK((cred != nullptr) == (r.code == 0), 3);
                      CHECK(stored(h) == (r.code == 0 ? 1 : 0), 4);
                      qlnsAtFree(cred);
                      qlnsAtTerminate(h);
                      return 0;
                  }),
                  0);
        EXPECT_EQ(new_types(), r.packets);
        fs::remove_all(data_.path());
        fs::create_directories(data_.path());
    }
}

TEST_F(AuthE2E, WebAuthenticationHandsOutAWebCredentialAndRefusesLocalhostBeforeConnecting)
{
    // Connections are counted, not packets, because a client that connected and left without
    // sending would not show in the list of packets.
    const int before = broker_->connections();
    EXPECT_CHILD(in_child([&] {
                  void *h = open_profile();
                  CHECK(h != nullptr, 1);
                  qlnsat_userinfo_t u = alice();
                  u.domain.domaintype = const_cast<char *>("localhost");
                  qlnsat_brokerinfo_t b = broker_record();
                  qlnsat_credential_t cred = nullptr;
                  CHECK(qlnsAtWebAuthenticate(h, &u, &b, &cred) == 0x6008 && cred == nullptr, 2);
                  return 0;
              }),
              0);
    EXPECT_EQ(broker_->connections(), before) << "localhost reached the broker";

    EXPECT_CHILD(in_child([&] {
                  void *h = open_profile();
                  CHECK(h != nullptr, 1);
                  qlnsat_userinfo_t u = alice();
                  qlnsat_brokerinfo_t b = broker_record();
                  qlnsat_credential_t cred = nullptr;
                  CHECK(qlnsAtWebAuthenticate(h, &u, &b, &cred) == 0 && cred != nullptr, 2);
                  auto certs = tp::read_pem_certs(cred);
                  // A web credential is a single certificate, where an ordinary authentication
                  // gives a chain of three. Its type extension tells the two apart, and nothing of
                  // it goes into the store.
                  CHECK(certs.size() == 1, 3);
                  auto type = tp::extension_bytes(certs[0].get(), tp::oid::kType);
                  CHECK(type && *type == "webcredential", 4);
                  CHECK(stored(h) == 0, 5);
                  qlnsAtFree(cred);
                  qlnsAtTerminate(h);
                  return 0;
              }),
              0);
    // Type 16 stands where an ordinary authentication sends 7. The list holds the second child's
    // packets alone, as the first was refused before it connected.
    EXPECT_EQ(new_types(), (std::vector<uint32_t>{6, 5, 16}));
}

TEST_F(AuthE2E, RenewalReplacesTheStoredCredentialAndDeletionRemovesIt)
{
    EXPECT_CHILD(in_child([&] {
                  void *h = open_profile();
                  CHECK(h != nullptr, 1);
                  qlnsat_userinfo_t u = alice();
                  qlnsat_brokerinfo_t b = broker_record();
                  qlnsat_credential_t cred = nullptr, renewed = nullptr;
                  CHECK(qlnsAtAuthenticate(h, &u, &b, &cred) == 0, 2);
                  sleep(1); // a new notBefore, so that the two chains differ
                  CHECK_RC(qlnsAtCredentialRenew(h, cred, &b, &renewed), 0, 3);
                  CHECK(renewed != nullptr, 11);
                  CHECK(std::string(renewed) != cred, 4);
                  qlnsat_credential_t *creds = nullptr;
                  int n = 0;
                  // Still one credential after the renewal: the new chain has taken the old one's
                  // place and was not put beside it.
                  CHECK(qlnsAtGetCredentials(h, &u, &b, &creds, &n) == 0 && n == 1, 5);
                  CHECK(std::string(creds[0]) == renewed, 6);
                  qlnsAtFree(creds);
                  qlnsat_userinfo_t named = u; // a look-up names the user, with no password
                  named.password = nullptr;
                  CHECK_RC(qlnsAtDeleteCredentialsFromStore(h, &named, &b), 0, 7);
                  CHECK(stored(h) == 0, 8);
                  // One credential removed by its text.
                  qlnsAtFree(cred);
                  cred = nullptr;
                  // The store was just emptied, so this logs in again to have something to remove.
                  // cred was freed and set to null before the call gives it a new text.
                  CHECK(qlnsAtAuthenticate(h, &u, &b, &cred) == 0 && stored(h) == 1, 9);
                  CHECK(qlnsAtDeleteCredentialFromStore(h, cred) == 0 && stored(h) == 0, 10);
                  qlnsAtFree(cred);
                  qlnsAtFree(renewed);
                  qlnsAtTerminate(h);
                  return 0;
              }),
              0);
    auto req = new_requests();
    // Looked up by packet type, because the child authenticates twice and the renewal lies between
    // the two exchanges.
    bool renew_seen = false;
    for (const tb::Packet &p : req)
        if (p.type == 15)
            renew_seen = tb::parse_command(p.payload)["command"] == "Renew";
    EXPECT_TRUE(renew_seen);
}

TEST_F(AuthE2E, ARenewalTheBrokerRefusesKeepsTheCredential)
{
    tb::AuthAnswers aa;
    aa.passwords["alice"] = "secret";
    // Only renewals are refused. The password is set again because set replaces the whole record
    // of answers, and the first authentication must still succeed.
    aa.accept_renewal = false;
    auth_->set(aa);
    EXPECT_CHILD(in_child([&] {
                  void *h = open_profile();
                  CHECK(h != nullptr, 1);
                  qlnsat_userinfo_t u = alice();
                  qlnsat_brokerinfo_t b = broker_record();
                  // The marker in renewed shows that a refused renewal sets the result to null.
                  // The store must afterwards hold the old text unchanged, so the library may not
                  // drop it before it has a new one.
                  qlnsat_credential_t cred = nullptr, renewed = reinterpret_cast<char *>(1);
                  CHECK(qlnsAtAuthenticate(h, &u, &b, &cred) == 0, 2);
                  CHECK(qlnsAtCredentialRenew(h, cred, &b, &renewed) == 0x602F, 3);
                  CHECK(renewed == nullptr, 4);
                  qlnsat_credential_t *creds = nullptr;
                  int n = 0;
                  CHECK(qlnsAtGetCredentials(h, &u, &b, &creds, &n) == 0 && n == 1 &&
                            std::string(creds[0]) == cred,
                        5);
                  qlnsAtFree(creds);
                  qlnsAtFree(cred);
                  qlnsAtTerminate(h);
                  return 0;
              }),
              0);
}

// One call of qlnsAtSetupTrust: the security level, the mode of the trust record, the digest given
// for the broker's root as raw bytes, and the code expected.
struct TrustCase {
    const char *name;
    int level;
    int mode;
    std::string digest;  // empty: none
    int code;
};

TEST_F(AuthE2E, TrustIsSetUpAtEachSecurityLevelAndRemoved)
{
    const std::string sha1 = sha(pki_->root(), EVP_sha1());
    const std::string sha256 = sha(pki_->root(), EVP_sha256());
    // At levels 1 and 2 a digest must match the root unless, as the Level2NoDigestMode row shows,
    // the mode waives it. Level2Sha256AsSha1 gives the first 20 bytes of the SHA-256 digest: the
    // length is right for SHA-1, the content isn't, so it is refused like any wrong digest.
    const std::vector<TrustCase> rows = {
        {"Level0", 0, 0, "", 0},
        {"Level2Sha1", 2, 0, sha1, 0},
        {"Level2Sha256", 2, QLNSAT_TRUST_DIGEST_SHA256, sha256, 0},
        {"Level2WrongDigest", 2, 0, std::string(20, 'x'), 0x600C},
        {"Level2NoDigest", 2, 0, "", 0x600C},
        {"Level2Sha256AsSha1", 2, 0, sha256.substr(0, 20), 0x600C},
        {"Level2NoDigestMode", 2, QLNSAT_TRUST_MODE_NO_DIGEST, "", 0},
        {"Level1Sha1", 1, 0, sha1, 0},
        {"Level1Wrong", 1, 0, std::string(20, 'y'), 0x600C},
        // Above 2 no digest is compared: the record's mode alone decides.
        {"Level3NoDigestMode", 3, QLNSAT_TRUST_MODE_NO_DIGEST, sha1, 0},
        {"Level3DigestMode", 3, 0, sha1, 0x600C},
    };
    for (const TrustCase &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_CHILD(in_child([&] {
                      void *h = open_profile(false);
                      CHECK(h != nullptr, 1);
                      qlnsat_brokerinfo_t b = broker_record();
                      // A copy, because the record wants a pointer to writable bytes and the row
                      // is const. An empty digest becomes a null list with a count of 0, not a
                      // list with an empty entry.
                      std::string d = r.digest;
                      unsigned char *digests[1] = {reinterpret_cast<unsigned char *>(d.data())};
                      qlnsat_trust_handling_t th{r.mode, d.empty() ? nullptr : digests,
                                                 d.empty() ? 0 : 1};
                      int level = r.level;
                      qlnsat_credential_t root = nullptr;
                      int rc = qlnsAtSetupTrust(h, &b, &level, &th, &root);
                      if (rc != r.code)
                          std::fprintf(stderr, "%s: rc %#x\n", r.name, rc);
                      CHECK(rc == r.code, 2);
                      // The root is handed out whether or not it was accepted, so that a caller
                      // can show it after a refusal. It has to be freed in both cases.
                      CHECK(root != nullptr, 3);
                      auto shown = tp::read_pem_certs(root);
                      CHECK(!shown.empty() && shown[0].sha1() == pki_->root().sha1(), 4);
                      qlnsat_credential_t *roots = nullptr;
                      int n = 0;
                      CHECK(qlnsAtGetTrustedRootCredentials(h, &roots, &n) == 0, 5);
                      // The code alone would not show what was written, so the profile's list of
                      // roots is read back: the root must be in it after a success and absent
                      // after a refusal.
                      bool trusted = false;
                      for (int i = 0; i < n; i++)
                          trusted = trusted || tp::read_pem_certs(roots[i])[0].sha1() ==
                                                   pki_->root().sha1();
                      qlnsAtFree(roots);
                      if (r.code != 0) {
                          // The failure hands out the root followed by the broker's text.
                          CHECK(shown.size() == 2 && shown[1].sha1() == pki_->broker().sha1(), 6);
                          CHECK(!trusted, 7);
                      } else {
                          CHECK(shown.size() == 1 && trusted, 8);
                          std::string pem = pki_->root().pem();
                          CHECK(qlnsAtRemoveTrust(h, pem.data()) == 0, 9);
                          // The profile began without trust, so removing the one root leaves none.
                          // An empty list is a success with a count of 0, not an error.
                          CHECK(qlnsAtGetTrustedRootCredentials(h, &roots, &n) == 0 && n == 0, 10);
                          qlnsAtFree(roots);
                      }
                      qlnsAtFree(root);
                      qlnsAtTerminate(h);
                      return 0;
                  }),
                  0);
        fs::remove_all(data_.path());
        fs::create_directories(data_.path());
    }
}

// A broker of its own on loopback presenting the chain (leaf first) with the leaf's key, with
// the handlers of an authentication (the answers of SetUp) and an echo of type 99.
struct OwnBroker {
    // Members go in reverse order: the handlers before the broker they are built on, and the
    // directory with the chain and key files last.
    tp::TempDir dir;
    std::unique_ptr<tb::Broker> broker;
    std::unique_ptr<tb::ProxyHandlers> proxy;
    std::unique_ptr<tb::AuthHandlers> auth;

    OwnBroker(const tp::Pki &pki, const std::vector<const tp::Cert *> &chain, int max_version = 0)
    {
        std::string chain_file = dir.write("chain.pem", tp::chain_pem(chain));
        // The chain must not be empty, and its first certificate must be the leaf: the key file is
        // taken from it, and a key of any other certificate would not fit what the broker
        // presents.
        std::string key_file = dir.write("key.pem", chain[0]->key().private_pem());
        broker = std::make_unique<tb::Broker>(
            tb::Broker::Options{chain_file, key_file, false, max_version});
        tb::ProxyAnswers a;
        a.broker_cert_pem = chain[0]->pem();
        proxy = std::make_unique<tb::ProxyHandlers>(*broker, pki, a);
        tb::AuthAnswers aa;
        aa.passwords["alice"] = "secret";
        auth = std::make_unique<tb::AuthHandlers>(*broker, pki, aa);
        // Handlers are registered before start, so that the first connection finds them all.
        broker->on(99, tb::Broker::echo());
        broker->start();
    }
    // The broker is stopped here, while the handlers and files are still there; the members are
    // destroyed only after this body.
    ~OwnBroker() { broker->stop(); }
};

// One connection of the handle to the broker on the port through the exported calls: the
// handshake (peer verified, no own credential), one packet echoed (a TLS 1.3 ticket comes
// ahead of it), close. The connect's code, or -1 when the echo did not come back.
int echo_once(void *h, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // A failure below TLS also gives -1, so that it can't be mistaken for one of the library's
    // codes that the tests compare.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    sslconn_t *conn = nullptr;
    qlnsat_credential_t peer = nullptr;
    int rc = qlnsAtSecConnConnectEx(h, fd, nullptr, QLNSAT_SVC_MUTUAL, "broker", 0, &conn, &peer);
    if (rc == 0) {
        tb::Packet p;
        p.type = 99;
        p.payload = "ping";
        std::string out = tb::wire_packet(p), in;
        int n = 0;
        if (qlnsAtSecConnWriteEx(conn, out.data(), int(out.size()), &n) != 0 ||
            n != int(out.size()))
            rc = -1;
        char buf[64];
        // The echo may come in pieces, so reading goes on until as many bytes are back as were
        // sent. Reading is needed for the session too: a TLS 1.3 server sends its ticket after the
        // handshake, and a client that closed without reading would have no session to resume.
        while (rc == 0 && in.size() < out.size()) {
            if (qlnsAtSecConnReadEx(conn, buf, sizeof buf, 0, &n) != 0 || n <= 0)
                rc = -1;
            else
                in.append(buf, size_t(n));
        }
        if (rc == 0 && in != out)
            rc = -1;
        // Reached only after a good handshake, also when the echo failed, as only then is there a
        // connection to close. The socket is closed separately below, on every path.
        qlnsAtSecConnCloseEx(&conn, 1);
    }
    qlnsAtFree(peer);
    close(fd);
    return rc;
}

// Removes the trust of the test root and broker authorities.
int remove_test_trust(void *h, const tp::Pki &pki)
{
    // Takes out what open_profile adds and stops at the first failure, whose code it returns.
    for (const tp::Cert *c : {&pki.root(), &pki.broker()}) {
        std::string pem = c->pem();
        int rc = qlnsAtRemoveTrust(h, pem.data());
        if (rc != 0)
            return rc;
    }
    return 0;
}

// A session the client keeps resumes only under the trust it was verified under: once the
// broker's root and authority are removed, the next connection to it is refused (0x7004) as a
// full handshake is, whether the session comes from memory or, in a new process, from its
// session file; under TLS 1.2 and 1.3. The broker (OpenSSL's own tickets) counts resumptions.
TEST_F(AuthE2E, AClientsKeptSessionDoesNotOutliveTheTrustItWasVerifiedUnder)
{
    const int kMemory = 1, kFiles = 2 | 8;
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        for (int storage : {kMemory, kFiles}) {
            SCOPED_TRACE(std::string(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3") +
                         (storage == kMemory ? " memory" : " files"));
            // A broker of its own for each combination, so that its count of resumptions starts at
            // zero and no session from an earlier round can be offered to it.
            OwnBroker b(*pki_, {&pki_->broker(), &pki_->root()}, version);
            const int port = b.broker->port();
            EXPECT_CHILD(in_child([&] {
                          void *h = open_profile();
                          CHECK(h != nullptr, 1);
                          qlnsat_scache_params_t params{nullptr, 1, -1, storage};
                          CHECK_RC(qlnsAtSessionCacheInit(h, &params, 0), 0, 2);
                          // The first connection makes a full handshake and leaves a session; the
                          // second must resume it, which the broker's count of 1 confirms after
                          // the child has ended.
                          CHECK_RC(echo_once(h, port), 0, 3);
                          CHECK_RC(echo_once(h, port), 0, 4);  // resumed (counted below)
                          // A session in memory ends with its process, so the trust has to be
                          // removed and the refusal seen in this same child. For session files,
                          // children of their own do this below.
                          if (storage == kMemory) {
                              CHECK_RC(remove_test_trust(h, *pki_), 0, 5);
                              CHECK_RC(echo_once(h, port), QLNSAT_ERR_SSL_PEER_NOT_VERIFIED, 6);
                          }
                          CHECK(qlnsAtTerminate(h) == 0, 7);
                          return 0;
                      }),
                      0);
            EXPECT_EQ(b.broker->resumed(), 1);
            if (storage == kFiles) {
                // A new process: its memory is empty, the session file offers the session.
                EXPECT_CHILD(in_child([&] {
                              // The trust is already in the profile from the first child. This one
                              // sets no cache parameters, and yet its connection must be resumed,
                              // raising the count from 1 to 2.
                              void *h = open_profile(false);
                              CHECK(h != nullptr, 1);
                              CHECK_RC(echo_once(h, port), 0, 2);
                              CHECK(qlnsAtTerminate(h) == 0, 3);
                              return 0;
                          }),
                          0);
                EXPECT_EQ(b.broker->resumed(), 2);
                // The kept session is still on disk here. Had it been accepted without the trust
                // being looked at again, the connection would succeed and the count would become
                // 3.
                EXPECT_CHILD(in_child([&] {
                              void *h = open_profile(false);
                              CHECK(h != nullptr, 1);
                              CHECK_RC(remove_test_trust(h, *pki_), 0, 2);
                              CHECK_RC(echo_once(h, port), QLNSAT_ERR_SSL_PEER_NOT_VERIFIED, 3);
                              CHECK(qlnsAtTerminate(h) == 0, 4);
                              return 0;
                          }),
                          0);
            }
            EXPECT_EQ(b.broker->resumed(), storage == kFiles ? 2 : 1);
            EXPECT_TRUE(b.broker->wait_idle(30000));
            fs::remove_all(data_.path());
            fs::create_directories(data_.path());
        }
    }
}

// Between the root and the broker's certificate, every issuer must be an authority of the
// library (a root or a broker authority): a chain through any other certificate, even one made
// a CA, is refused with 0x6007 before a packet is written, as is a broker of an authority the
// profile does not trust.
TEST_F(AuthE2E, ABrokerChainThroughACertificateThatIsNoAuthorityIsRefusedBeforeAnyPacket)
{
    // A whole second PKI that the profile knows nothing of, for a chain that is sound in itself
    // but ends in an unknown root.
    tp::Pki foreign;
    // An empty type or ca leaves that field of the specification unset, so the rows can have a CA
    // without a type and a type without an explicit CA setting.
    auto spec = [](tp::Name name, std::optional<tp::Type> type, std::optional<bool> ca) {
        tp::Spec s;
        s.subject = std::move(name);
        s.type = type;
        s.ca = ca;
        return s;
    };
    // The leaves are alike apart from key, serial and issuer, so a difference in the result comes
    // from the certificate above them. Keys 5 to 8 give serials 105 to 108.
    auto leaf_below = [&](const tp::Cert &issuer, int key) {
        tp::Spec s = spec(tp::Name::common("broker.test"), tp::Type::Broker, std::nullopt);
        s.alt_names = tp::kBrokerHostNames;
        s.serial = 100 + key;
        return tp::issue(s, tp::shared_key(key), &issuer);
    };
    // Each of these is signed by the trusted broker authority, so every signature up to the root
    // holds. What is left to decide on is the type of the certificate in the middle. s is taken by
    // value, because the serial is written into it.
    auto middle = [&](tp::Spec s, int key) {
        s.serial = 200 + key;
        return tp::issue(s, tp::shared_key(key), &pki_->broker());
    };
    const tp::Spec as_ca = spec(tp::Name::user("mallory", "dom", "unixpwd"), tp::Type::Credential, true);
    const tp::Spec untyped_ca = spec(tp::Name::common("untyped ca"), std::nullopt, true);
    const tp::Spec local_ca = spec(tp::Name::common("local ca"), tp::Type::LocalBroker, true);
    const tp::Spec second_broker = spec(tp::Name::common("second broker ca"), tp::Type::Broker, std::nullopt);
    const tp::Cert cred_ca = middle(as_ca, 1), plain_ca = middle(untyped_ca, 2),
                   lb_ca = middle(local_ca, 3), broker_ca = middle(second_broker, 4);
    const tp::Cert below_cred = leaf_below(cred_ca, 5), below_plain = leaf_below(plain_ca, 6),
                   below_lb = leaf_below(lb_ca, 7), below_broker = leaf_below(broker_ca, 8);
    // A chain runs from the leaf to the root, as the broker sends it. pki is the one its handlers
    // issue from, so the foreign broker is consistent in itself.
    struct Row {
        const char *name;
        std::vector<const tp::Cert *> chain;
        const tp::Pki *pki;
        int code;
    } rows[] = {
        {"broker of the trusted authority", {&pki_->broker(), &pki_->root()}, pki_, 0},
        {"below a second broker authority", {&below_broker, &broker_ca, &pki_->broker(), &pki_->root()}, pki_, 0},
        {"below a credential made a CA", {&below_cred, &cred_ca, &pki_->broker(), &pki_->root()}, pki_, 0x6007},
        {"below a local broker made a CA", {&below_lb, &lb_ca, &pki_->broker(), &pki_->root()}, pki_, 0x6007},
        {"below a CA without a type", {&below_plain, &plain_ca, &pki_->broker(), &pki_->root()}, pki_, 0x6007},
        {"broker of a foreign authority", {&foreign.broker(), &foreign.root()}, &foreign, 0x6007},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        OwnBroker b(*r.pki, r.chain);
        qlnsat_brokerinfo_t info{const_cast<char *>("127.0.0.1"), b.broker->port()};
        EXPECT_CHILD(in_child([&] {
                      void *h = open_profile();
                      CHECK(h != nullptr, 1);
                      qlnsat_userinfo_t u = alice();
                      qlnsat_credential_t cred = nullptr;
                      CHECK_RC(qlnsAtAuthenticate(h, &u, &info, &cred), r.code, 2);
                      CHECK((cred != nullptr) == (r.code == 0), 3);
                      qlnsAtFree(cred);
                      CHECK(qlnsAtTerminate(h) == 0, 4);
                      return 0;
                  }),
                  0);
        // The broker works apart from the child and may still be busy with the connection when the
        // child has ended. Its packets are read once it is idle, so that a late one isn't missed.
        EXPECT_TRUE(b.broker->wait_idle(30000));
        std::vector<tb::Packet> got = b.broker->received();
        if (r.code == 0) {
            EXPECT_FALSE(got.empty());
        } else {
            // The text after << is evaluated only when the expectation fails, and then got has a
            // first element.
            EXPECT_TRUE(got.empty()) << got.size() << " packets, the first of type " << got[0].type;
        }
        fs::remove_all(data_.path());
        fs::create_directories(data_.path());
    }
}

TEST_F(AuthE2E, ANullHandleGivesOneReportedRecordAndLeavesTheQueueEmpty)
{
    const std::string log = logs_.file("lib.log");
    EXPECT_CHILD(in_child([&] {
                  setenv("KQR_LOG", ("1:" + log).c_str(), 1);
                  void *h = open_profile(false);
                  CHECK(h != nullptr, 1);
                  // Opening the handle may already have written to the log, so only what comes
                  // after this length is counted.
                  size_t before = slurp(log).size();
                  qlnsat_userinfo_t u = alice();
                  qlnsat_credential_t cred = nullptr;
                  // The call has no handle to work with, but its report must still reach the log:
                  // one report with a single frame.
                  CHECK(qlnsAtAuthenticate(nullptr, &u, nullptr, &cred) == 0x6002, 2);
                  std::string report = slurp(log).substr(before);
                  CHECK(count_of(report, "ERROR STACK REPORT BEGIN") == 1, 3);
                  CHECK(count_of(report, "\tFrame :") == 1, 4);
                  CHECK(report.find("Error data: handle NULL\n") != std::string::npos, 5);
                  // Nothing was left behind: the next failure reports its own record alone.
                  before = slurp(log).size();
                  // A different failure, with a good handle and a null result pointer. A record
                  // left from the call before would show as a second frame or as the text "handle
                  // NULL".
                  CHECK(qlnsAtGetSecurityLevel(h, nullptr) == 0x6002, 6);
                  report = slurp(log).substr(before);
                  CHECK(count_of(report, "\tFrame :") == 1, 7);
                  CHECK(report.find("handle NULL") == std::string::npos, 8);
                  qlnsAtTerminate(h);
                  return 0;
              }),
              0);
}

TEST_F(AuthE2E, ARootCredentialOfARootDomainNamesItsRootBroker)
{
    tp::Spec spec;
    spec.subject = tp::Name::user("root", "root@ab.example", "qx");
    spec.type = tp::Type::Root;
    // Issued with no issuer, so it signs itself and can be added as a root.
    const tp::Cert rb = tp::issue(spec, tp::shared_key(2), nullptr);
    EXPECT_CHILD(in_child([&] {
                     void *h = open_profile(false);
                     CHECK(h != nullptr, 1);
                     std::string pem = rb.pem(), other = pki_->root().pem();
                     CHECK_RC(qlnsAtAddTrust(h, pem.data(), nullptr), 0, 2);
                     // The ordinary test root is added too. The count of 1 below shows that it
                     // isn't listed as a root broker.
                     CHECK_RC(qlnsAtAddTrust(h, other.data(), nullptr), 0, 3);
                     char **names = nullptr;
                     int n = 0;
                     CHECK_RC(qlnsAtGetRootBroker(h, &names, &n), 0, 4);
                     CHECK(n == 1 && std::string(names[0]) == "root@ab.example", 5);
                     qlnsAtFree(names);
                     CHECK_RC(qlnsAtRemoveTrust(h, pem.data()), 0, 6);
                     // With that root gone the call still succeeds and reports 0 names, though the
                     // other root is still trusted. names is freed in this case as well.
                     CHECK_RC(qlnsAtGetRootBroker(h, &names, &n), 0, 7);
                     CHECK(n == 0, 8);
                     qlnsAtFree(names);
                     qlnsAtTerminate(h);
                     return 0;
                 }),
                 0);
}

TEST_F(AuthE2E, TimeTextsAndPackagesThroughTheLibrary)
{
    EXPECT_CHILD(in_child([&] {
                  void *h = open_profile(false);
                  CHECK(h != nullptr, 1);
                  time_t t = 0;
                  // A day past the month's end is carried over, not refused: February 2009 has 28
                  // days, so the 30th becomes 2 March, 10:00:00 GMT, which is 1235988000. The next
                  // call shows that the zone must be written GMT.
                  CHECK(qlnsAtConvertOpenSSLTimeStringToTimeT(h, "Feb 30 10:00:00 2009 GMT", &t) ==
                            0 && t == 1235988000,
                        2);
                  CHECK(qlnsAtConvertOpenSSLTimeStringToTimeT(h, "Feb 30 10:00:00 2009 UTC", &t) ==
                            0x6002,
                        3);
                  char *dir = nullptr;
                  // With no package name the call gives the directory of the packages. It is made
                  // here before the files are written.
                  CHECK(qlnsAtGetPackageFileName(h, nullptr, &dir) == 0, 4);
                  fs::create_directories(dir);
                  // p has an empty prplname and gives 0x6058, while a package with no file gives
                  // 0x6059. q names a broker without a port, and the library fills in 2821.
                  std::ofstream(std::string(dir) + "/p") << "prplname=\ndomain=pam\n";
                  std::ofstream(std::string(dir) + "/q") << "prplname=bob\ndomain=pam:x\nbroker=b1\n";
                  qlnsAtFree(dir);
                  qlnsat_userinfo_t *u = nullptr;
                  qlnsat_brokerinfo_t *b = nullptr;
                  CHECK(qlnsAtGetCredInfoFromPackage(h, "p", &u, &b) == 0x6058, 5);
                  CHECK(qlnsAtGetCredInfoFromPackage(h, "none", &u, &b) == 0x6059, 6);
                  CHECK(qlnsAtGetCredInfoFromPackage(h, "q", &u, &b) == 0 && b->port == 2821 &&
                            std::string(b->host) == "b1",
                        7);
                  qlnsAtFree(b);
                  qlnsAtFree(u);
                  qlnsAtTerminate(h);
                  return 0;
              }),
              0);
}

// Runs the C program of the library's users over the profile and returns what it printed as
// key and value pairs (a key printed twice is there twice), with its exit status.
std::multimap<std::string, std::string> run_public_records(const std::string &data,
                                                           const std::string &lhc,
                                                           const std::string &host, int port,
                                                           int *status)
{
    // The program is a process of its own and inherits this environment, so here the variable is
    // set in the test process itself and taken away again afterwards.
    setenv("KQR_LHC_DIR", lhc.c_str(), 1);
    tp::ToolResult r = tp::run_tool({PUBLIC_RECORDS_PROGRAM, data, host, std::to_string(port)});
    unsetenv("KQR_LHC_DIR");
    *status = r.status;
    if (r.status != 0)
        std::fprintf(stderr, "%s", r.err.c_str());
    std::multimap<std::string, std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Split at the first equals sign, so a value may contain more of them: "a=b=c" gives the
        // key a and the value "b=c". Lines without one are left out.
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

// The value of a key that was printed exactly once. For any other count it gives a text that names
// the key, so a comparison with an expected value fails with a readable message.
std::string one(const std::multimap<std::string, std::string> &m, const std::string &key)
{
    auto [a, b] = m.equal_range(key);
    return a != m.end() && std::next(a) == b ? a->second : "<" + key + " missing or repeated>";
}

TEST_F(AuthE2E, ACProgramReadsDetailsRefreshResultsAndCacheStatisticsThroughThePublicHeaders)
{
    // The broker vouches for one root of root broker "r1".
    tp::Spec spec;
    spec.subject = tp::Name::user("root", "root@r1", "qx");
    spec.type = tp::Type::Root;
    spec.serial = 4711;
    tp::Cert r1 = tp::issue(spec, tp::shared_key(7), nullptr);
    tb::AttrAnswers answers;
    // The client doesn't know this root yet. The refresh must fetch it from the broker and report
    // it as added, which the result lines below check.
    answers.trusted_roots = {r1.pem()};
    attrs_->set(answers);
    // This child only puts the trust into the profile. The C program then works over the same
    // directories, with the broker already trusted.
    EXPECT_CHILD(in_child([&] {
                     void *h = open_profile();
                     CHECK(h != nullptr, 1);
                     CHECK(qlnsAtTerminate(h) == 0, 2);
                     return 0;
                 }),
                 0);

    int status = -1;
    auto got = run_public_records(data_.path(), lhc_.path(), "127.0.0.1", broker_->port(), &status);
    // Without a good run there is no output worth comparing, so the test stops here.
    ASSERT_EQ(status, 0);
    EXPECT_EQ(one(got, "details.user"), "alice");
    EXPECT_EQ(one(got, "details.domain"), "dom");
    EXPECT_EQ(one(got, "details.domaintype"), "unixpwd");
    EXPECT_NE(one(got, "details.subject").find("alice"), std::string::npos);
    EXPECT_EQ(one(got, "details.expiry_length"), "24");
    EXPECT_EQ(one(got, "details.root_broker"), "0");
    // The digest is the stored leaf's.
    const std::string stored_name = tp::old_hash(tp::Name::user("alice", "dom", "unixpwd")) +
                                    "-127.0.0.1!" + std::to_string(broker_->port()) + ".0";
    std::string leaf_sha1;
    // If no file has the expected name, leaf_sha1 stays empty and the length check below fails, so
    // an empty digest isn't compared with the printed one.
    for (const auto &e : fs::recursive_directory_iterator(data_.path()))
        if (e.path().filename() == stored_name)
            leaf_sha1 = tp::read_pem_certs(slurp(e.path().string())).at(0).sha1();
    std::string hex;
    // The bytes are taken as unsigned: a signed 0xff would be widened to -1 and print as ffffffff.
    // Each gives two digits with a leading zero, 0x0a as "0a", so 20 bytes make 40 characters.
    for (unsigned char c : leaf_sha1) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    ASSERT_EQ(hex.size(), 40u);
    EXPECT_EQ(one(got, "details.hash"), hex);

    EXPECT_EQ(one(got, "refresh.broker"), "127.0.0.1");
    EXPECT_EQ(one(got, "refresh.port"), std::to_string(broker_->port()));
    EXPECT_EQ(one(got, "refresh.interval"), "1800");
    EXPECT_EQ(one(got, "result.primary"), "127.0.0.1");
    EXPECT_EQ(one(got, "result.added_count"), "1");
    EXPECT_EQ(one(got, "result.added"), "r1");
    EXPECT_EQ(one(got, "result.removed_count"), "0");
    EXPECT_EQ(one(got, "result.failed_count"), "0");

    // Every field was written by the library (the program filled the record with -1 first).
    for (const char *k : {"stats.cache_size", "stats.num_sessions", "stats.connect",
                          "stats.connect_good", "stats.accept", "stats.hits", "stats.misses"})
        EXPECT_NE(one(got, k), "-1") << k;
    // The memory cache's own 256 places are part of the size. The handle connected to the
    // broker for the authentication and for the refresh, and accepted nothing.
    EXPECT_GE(std::atoi(one(got, "stats.cache_size").c_str()), 256);
    // At least two, as one connection serves the authentication and another the refresh. The next
    // line asks that every connection begun was also completed.
    EXPECT_GE(std::atoi(one(got, "stats.connect").c_str()), 2);
    EXPECT_EQ(one(got, "stats.connect_good"), one(got, "stats.connect"));
    EXPECT_EQ(one(got, "stats.accept"), "0");
}

}  // namespace
