// The trust commands as users run them: the built tool in a namespace of its own against the
// test broker on loopback (its chain from the test PKI) through the real library; the
// confirmation on a pseudo-terminal. The trusted store and the stored level are read back
// through the library in a child that sees the tool's system paths.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "broker/handlers_proxy.h"
#include "broker/test_broker.h"
#include "client/utils/at_net_sandbox.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"
#include "qlnsat_memory.h"
#include "qlnsat_trust.h"
#include "wqnat_test_support.h"
#include "wqnat_trust.h"

namespace {

namespace tb = qlns::testbroker;
namespace tp = qlns::testpki;
using wqnat_test::Answer;
using wqnat_test::Result;
using wqnat_test::Wqnat;

// The text opens with a newline of its own, so a result line that already ends in one is followed
// by a blank line and then the rule. The tests add one more "\n" after it, because the tool's
// whole output ends with an extra newline.
const std::string kFooter = "\n----------------------\n";
const std::string kSetupSynopsis =
    "Usage: wqnat setuptrust -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] -s <low|medium|high> "
    "[-f <filename> | -r <root hash in hex>]";
const std::string kQuestion = "Do you want to trust the above?(y/n):\t";

// A success screen starts with a blank line, the command, two rules and another blank line. Error
// output has none of this, so comparing whole outputs also shows that a refused command printed no
// header.
std::string header(const std::string &command)
{
    return "\n" + command + "\n----------------------\n----------------------\n\n";
}

// The number goes into the text only and does not give the exit status: 7128 goes with status 128
// and 7030 with 30, but 7005 goes with 1 and 7175 with 26. That is why the tables below hold the
// status in a column of its own.
std::string error(const std::string &command, int number, const std::string &text)
{
    return "\nwqnat " + command + " ERROR Q-18-" + std::to_string(number) + " " + text + "\n";
}

// An error line of the catalog printers: the line and one newline more.
std::string umi(const std::string &command, int number, const std::string &text)
{
    return error(command, number, text) + "\n";
}

// The form without "ERROR" or a number. Usage text takes it, both after an option error and on the
// help screens.
std::string plain(const std::string &command, const std::string &text)
{
    return "\nwqnat " + command + " " + text + "\n";
}

// The error label of a failed set-up, with the broker as typed after it.
std::string failedLabel(int number, const std::string &text, const std::string &broker)
{
    // The broker stands on a line of its own behind a tab, exactly as it was given to -b, port
    // included. Some texts end in a blank ("Credential has expired. "), which stays in front of
    // the line break.
    return "\nwqnat setuptrust ERROR Q-18-" + std::to_string(number) + " " + text + "\n\t" + broker + "\n";
}

std::string trustedOutput(const std::string &broker)
{
    return header("setuptrust") + "Setup Trust With Broker:\t" + broker + "\n" + kFooter;
}

std::string upperHex(std::string hex)
{
    std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
    return hex;
}

// A terminal turns each "\n" the tool writes into "\r\n". Dropping the carriage returns lets
// output from run_pty be compared with the same expected strings as output from a plain run.
std::string unix_text(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// A broker whose chain ends in a root that has expired.
struct ExpiredBroker {
    // Holds the chain and key files the broker is given. As a member it is destroyed only after
    // the destructor's body has run, so the files outlast the broker.
    tp::TempDir dir;
    tb::Broker *broker = nullptr;
    tb::ProxyHandlers *proxy = nullptr;
    ExpiredBroker(const tp::Pki &pki)
    {
        tp::Spec rs;
        rs.subject = tp::Name{{{"CN", "Expired Root"}, {"OU", "root"}, {"O", "expired"}}};
        rs.type = tp::Type::Root;
        // The root was valid from ten days ago (10 * 86400 = 864000 seconds) until one day ago.
        // The broker's own certificate below is valid from yesterday for a year, so the root is
        // the sole expired link and the only date that can make the set-up fail.
        rs.not_before = -10L * 86400;
        rs.not_after = -86400;
        tp::Cert root = tp::issue(rs, tp::shared_key(3), nullptr);
        tp::Spec bs;
        bs.subject = tp::Name{{{"CN", "broker.test"}, {"OU", "brokers"}, {"O", "expired"}}};
        bs.type = tp::Type::Broker;
        bs.not_before = -86400;
        bs.not_after = 365L * 86400;
        bs.serial = 2;
        bs.alt_names = tp::kBrokerHostNames;
        tp::Cert b = tp::issue(bs, tp::shared_key(4), &root);
        // The broker's certificate comes first and its issuer after it. The root has to be in the
        // chain, since this test root reaches the client by no other way.
        std::string chain = dir.write("chain.pem", tp::chain_pem({&b, &root}));
        std::string key = dir.write("key.pem", b.key().private_pem());
        broker = new tb::Broker(tb::Broker::Options{chain, key});
        // The handlers are attached before start(), so no connection can arrive while the broker
        // has none.
        proxy = new tb::ProxyHandlers(*broker, pki);
        broker->start();
    }
    ~ExpiredBroker()
    {
        // Reverse order of construction: stop serving first, then delete the handlers, which were
        // built on the broker, and the broker last.
        broker->stop();
        delete proxy;
        delete broker;
    }
};

// The PKI and the broker are static and serve the whole suite, while each test gets a new fixture
// object and with it a tool_ of its own. Tests therefore begin with an empty store and the default
// level, but they share the broker's connection count.
class WqnatTrust : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // With the default action, a write to a connection the peer has already closed would kill
        // the whole test process. Ignored, the signal turns into a write error that the caller can
        // handle.
        signal(SIGPIPE, SIG_IGN);
        pki_ = new tp::Pki();
        chain_ = pki_->write("broker-chain.pem", tp::chain_pem({&pki_->broker(), &pki_->root()}));
        broker_ = new tb::Broker(tb::Broker::Options{chain_, pki_->dir() + "/broker-key.pem"});
        proxy_ = new tb::ProxyHandlers(*broker_, *pki_);
        broker_->start();
    }
    static void TearDownTestSuite()
    {
        broker_->stop();
        delete proxy_;
        delete broker_;
        delete pki_;
    }

    void SetUp() override
    {
        // A trial run that only shows the level, to find out whether the tool can be given its
        // namespace here. Skipping in SetUp keeps the test body from running, so a machine without
        // namespaces reports skipped tests and not failed ones.
        Result r = tool_.run({"showsecuritylevel"});
        if (r.skipped)
            GTEST_SKIP() << "no private namespace for the tool";
    }

    // Runs fn with a library handle of the tool's profile in a child that sees the tool's
    // system paths; what fn returns ("" when its checks held) comes back.
    std::string inLibrary(const std::function<std::string(void *)> &fn)
    {
        // The pipe carries the child's text back. fn works on the child's copy of memory, so
        // whatever it assigns to captured variables is lost to the parent: a result must be in the
        // string it returns. Changes to the store do last, since they are made in the tool's
        // files.
        int fds[2];
        if (pipe(fds) != 0)
            return "pipe";
        // Output still buffered at the fork would be copied into the child and could be printed a
        // second time there.
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string text;
            void *h = nullptr;
            // This comes before the environment and the library's start, so that the library finds
            // the tool's system paths and not the machine's when it initialises. Both changes stay
            // in the child; the test process keeps its own view and environment.
            if (!wqnat_test::private_system_paths(tool_.dir().file("ns"), tool_.etc_wqn(),
                                                  tool_.opt_qlns()))
                text = "no namespace";
            else {
                for (const auto &e : tool_.env())
                    setenv(e.first.c_str(), e.second.c_str(), 1);
                if (qlnsAtInitEx(nullptr, &h, nullptr, 0, 0, 0) != 0)
                    text = "init failed";
                else {
                    // The text is complete before the handle is terminated, so fn must not return
                    // anything that still refers to the library's memory. A std::string copy meets
                    // this.
                    text = fn(h);
                    qlnsAtTerminate(h);
                }
            }
            if (write(fds[1], text.data(), text.size()) < 0)
                _exit(2);
            // _exit skips static destructors and exit handlers, which belong to the parent: the
            // child must not go on as a second test program or tear down the shared broker and
            // files.
            _exit(0);
        }
        // The parent's copy of the write end has to be closed, or the read loop below would never
        // see end of file.
        close(fds[1]);
        std::string text;
        char buf[512];
        ssize_t n;
        // Reading to the end comes before waitpid. The other way round, a child with more text
        // than the pipe holds would block in write while the parent waited for it to exit. The
        // length is passed to append because raw digests may contain zero bytes.
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        // A signal can interrupt the wait; it is repeated so that the child is reaped and does not
        // remain as a zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
        return text;
    }

    // The SHA-1 digests (raw) of the trusted store, in the library's order. When the store
    // cannot be read, one entry that is no digest (longer than 20 bytes) says what failed.
    // The child's answer opens with a mark of its own: a raw digest may begin with any byte.
    std::vector<std::string> trusted()
    {
        // The answer is "+" followed by 20 bytes for each root: an empty store gives just "+", two
        // roots give 41 bytes. This keeps an empty store apart from an empty answer, which counts
        // as a failed read.
        std::string all = inLibrary([](void *h) -> std::string {
            qlnsat_credential_t *list = nullptr;
            int n = 0;
            if (qlnsAtGetTrustedRootCredentials(h, &list, &n) != 0)
                return "!read";
            std::string out = "+";
            for (int i = 0; i < n; i++) {
                std::vector<tp::Cert> c = tp::read_pem_certs(list[i]);
                // An entry that yields no certificate still takes 20 bytes, so the digests after
                // it stay aligned and the number of roots remains right.
                out += c.empty() ? std::string(20, '?') : c.front().sha1();
            }
            qlnsAtFree(list);
            return out;
        });
        std::vector<std::string> out;
        // The texts of inLibrary ("no namespace", "init failed") and "!read" do not begin with
        // "+", and a cut answer leaves a remainder after division by 20. All of them become one
        // long entry, so a check for an empty store fails with the reason and does not pass by
        // mistake.
        if (all.empty() || all[0] != '+' || (all.size() - 1) % 20 != 0) {
            out.push_back("the store's roots could not be read: " + all);
            return out;
        }
        // Starts behind the mark: with 41 bytes the digests are taken at 1 and 21, and the loop
        // ends at 41.
        for (size_t i = 1; i + 20 <= all.size(); i += 20)
            out.push_back(all.substr(i, 20));
        return out;
    }

    bool rootTrusted()
    {
        // A store that could not be read gives false here, since the entry describing the failure
        // is longer than a digest and equals none.
        std::vector<std::string> t = trusted();
        return std::find(t.begin(), t.end(), pki_->root().sha1()) != t.end();
    }

    // Adds the certificates to the trusted store through the library.
    void addTrust(const std::vector<const tp::Cert *> &certs)
    {
        // A fatal assertion leaves only this helper, not the test that called it; the test runs on
        // with the failure recorded. Certificates added before the one that failed stay in the
        // store.
        ASSERT_EQ("", inLibrary([&](void *h) -> std::string {
            for (const tp::Cert *c : certs) {
                std::string pem = c->pem();
                if (qlnsAtAddTrust(h, pem.data(), nullptr) != 0)
                    return "add failed";
            }
            return "";
        }));
    }

    // Adds the certificates through the library: "" or what failed (for checks in a sandbox).
    std::string trustAll(const std::vector<const tp::Cert *> &certs)
    {
        // It returns text where addTrust asserts, because the sandbox checks are functions
        // returning a string, in which the fatal gtest macros cannot be used. The caller passes
        // the text on as its own result.
        return inLibrary([&](void *h) -> std::string {
            for (const tp::Cert *c : certs) {
                std::string pem = c->pem();
                if (qlnsAtAddTrust(h, pem.data(), nullptr) != 0)
                    return "add failed";
            }
            return "";
        });
    }

    // Runs removetrust with the options and holds its output, status and the store it leaves
    // against what is wanted: "" or what differed.
    std::string removal(const std::vector<std::string> &options, const std::string &out, int status,
                        const std::vector<const tp::Cert *> &left)
    {
        std::vector<std::string> args = {"removetrust"};
        args.insert(args.end(), options.begin(), options.end());
        const std::string line = ::testing::PrintToString(args);
        Result r = tool_.run(args);
        // Output, status and an empty error stream are compared first, and a difference ends the
        // check before the store is read. The message quotes the arguments, as the callers run
        // many rows in one check.
        if (r.out != out || r.status != status || !r.err.empty())
            return line + ": status " + std::to_string(r.status) + ", errors:\n" + r.err + "\noutput:\n" + r.out +
                   "\nwanted:\n" + out;
        std::vector<std::string> have = trusted(), want;
        // A single entry that is not 20 bytes long is trusted()'s report of a failed read. It is
        // passed on as it is, so that it does not show up as a wrong number of roots.
        if (have.size() == 1 && have[0].size() != 20)
            return line + ": afterwards " + have[0];
        for (const tp::Cert *c : left)
            want.push_back(c->sha1());
        // Both sides are sorted because the library's order is not part of what is checked. The
        // comparison still counts duplicates: a root stored twice differs from one stored once.
        std::sort(have.begin(), have.end());
        std::sort(want.begin(), want.end());
        if (have != want)
            return line + ": the store holds " + std::to_string(have.size()) + " roots, not " +
                   std::to_string(want.size());
        return "";
    }

    // The <host>:<port> form of -b. The port is asked of the running broker each time and is not a
    // constant.
    std::string brokerArg() const { return "127.0.0.1:" + std::to_string(broker_->port()); }

    static tp::Pki *pki_;
    static std::string chain_;
    static tb::Broker *broker_;
    static tb::ProxyHandlers *proxy_;
    // Not static: what one test trusts or sets must not be there for the next.
    Wqnat tool_;
};

tp::Pki *WqnatTrust::pki_;
std::string WqnatTrust::chain_;
tb::Broker *WqnatTrust::broker_;
tb::ProxyHandlers *WqnatTrust::proxy_;

TEST_F(WqnatTrust, HighLevelShowsTheRootsHashAndTrustsItOnlyOnYes)
{
    const std::string b = brokerArg();
    Result r = tool_.run_pty({"setuptrust", "-b", b, "-s", "high"}, {{kQuestion, "y"}});
    const std::string out = unix_text(r.out);
    EXPECT_EQ(0, r.status) << out;
    // The same digest is looked for twice: on this line of its own, which must end exactly where
    // the question begins, and further down inside the certificate's block. The user thus reads
    // the hash last before answering.
    const std::string hash = "The hash of above credential is: \t" + wqnat_test::sha1_hex(pki_->root()) + "\n";
    size_t block = out.find("\n*************************************\n");
    size_t shown = out.find(hash);
    size_t asked = out.find(kQuestion);
    // The three positions must exist before they are used: npos would make the comparisons
    // meaningless, and substr would throw on it.
    ASSERT_NE(std::string::npos, block) << out;
    ASSERT_NE(std::string::npos, shown) << out;
    ASSERT_NE(std::string::npos, asked) << out;
    EXPECT_LT(block, shown);
    EXPECT_EQ(shown + hash.size(), asked);
    // The block is the root's: its subject and its hash line.
    char subject[256];
    X509_NAME_oneline(X509_get_subject_name(pki_->root().get()), subject, sizeof subject);
    EXPECT_NE(std::string::npos, out.find(std::string("Issued To:\t") + subject + "\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Certificate Hash:\t" + wqnat_test::sha1_hex(pki_->root()))) << out;
    // The "y\n" after the question is the terminal's echo of the answer. Since the whole rest of
    // the output is compared, nothing else may be printed between the answer and the result.
    EXPECT_EQ(kQuestion + "y\n" + trustedOutput(b) + "\n", out.substr(asked)) << out;
    EXPECT_TRUE(rootTrusted());
}

TEST_F(WqnatTrust, AnyAnswerButYAbortsAndTrustsNothing)
{
    struct Row {
        std::string answer;
        bool noted;  // "Taking that answer as a no," comes first
    };
    // Only a single small "y" is a yes. A plain "n" is taken silently, while other answers,
    // including "yes" and "Y", are first announced as a no. "\x04" is the terminal's usual
    // end-of-input character, so it covers a user who ends the input without answering.
    const std::vector<Row> rows = {{"n", false}, {"yes", true}, {"Y", true}, {"\x04", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.answer);
        Result r = tool_.run_pty({"setuptrust", "-b", brokerArg(), "-s", "high"}, {{kQuestion, row.answer}});
        const std::string out = unix_text(r.out);
        EXPECT_EQ(26, r.status) << out;
        size_t asked = out.find(kQuestion);
        ASSERT_NE(std::string::npos, asked) << out;
        const std::string tail = out.substr(asked);
        // Only the end of the output is compared, because what the terminal echoes between the
        // question and this text depends on the answer.
        const std::string end = std::string(row.noted ? "Taking that answer as a no,\n" : "") +
                                "Aborting setting up trust.\n\n";
        // Guards the subtraction below: the sizes are unsigned, so a shorter tail would wrap round
        // to a huge position and substr would throw.
        ASSERT_GE(tail.size(), end.size());
        EXPECT_EQ(end, tail.substr(tail.size() - end.size())) << out;
        if (!row.noted) {
            EXPECT_EQ(std::string::npos, out.find("Taking that answer")) << out;
        }
        // Checked in every round, and later rows rely on it: with the root already in the store,
        // the next run would not be the first contact that has to ask.
        EXPECT_TRUE(trusted().empty());
    }
}

TEST_F(WqnatTrust, AGivenHashDecidesWithoutAQuestion)
{
    // The wrong hash has to come first, while the root is still unknown; after the second run the
    // root is in the store. Forty times "a" is well-formed hexadecimal, so it passes the form
    // check and fails only on comparison with the broker's root. A question would show up as extra
    // output in the exact comparison.
    const std::string b = brokerArg();
    // A wrong hash of the right form: the failure label, nothing trusted, no question.
    Result r = tool_.run({"setuptrust", "-b", b, "-s", "high", "-r", std::string(40, 'a')});
    EXPECT_EQ(failedLabel(7026, "Failed To Setup Trust With Broker:", b) + "\n", r.out);
    EXPECT_EQ(26, r.status);
    EXPECT_TRUE(trusted().empty());
    // The right hash, typed in capitals.
    r = tool_.run({"setuptrust", "-b", b, "-s", "high", "-r", upperHex(wqnat_test::sha1_hex(pki_->root()))});
    EXPECT_EQ(trustedOutput(b) + "\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(rootTrusted());
}

TEST_F(WqnatTrust, AHashFileOfTheTwentyBytesWorks)
{
    const std::string file = tool_.dir().file("hash.bin");
    {
        // The file holds the digest itself, 20 raw bytes, and not its 40 digits; the next test
        // shows that the digits in a file are refused. It is closed before the tool runs, so that
        // the bytes have left the buffer. The long option names are tried here as well.
        std::FILE *f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(pki_->root().sha1().data(), 1, 20, f);
        std::fclose(f);
    }
    Result r = tool_.run({"setuptrust", "-b", brokerArg(), "--securitylevel", "high", "--hashfile", file});
    EXPECT_EQ(trustedOutput(brokerArg()) + "\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(rootTrusted());
}

TEST_F(WqnatTrust, AMalformedHashIsRefusedBeforeTheBrokerIsReached)
{
    const std::string good = wqnat_test::sha1_hex(pki_->root());
    const std::string asText = tool_.dir().file("hash40.txt");
    const std::string asLine = tool_.dir().file("hash41.txt");
    {
        std::FILE *f = std::fopen(asText.c_str(), "w");
        std::fputs(good.c_str(), f);
        std::fclose(f);
        f = std::fopen(asLine.c_str(), "w");
        std::fprintf(f, "%s\n", good.c_str());
        std::fclose(f);
    }
    std::string g = good;
    // Digits 16 and 17 make the ninth byte, so its high digit stays valid and only the low one is
    // wrong. A reader that stopped after the first good digit of a pair would let this text
    // through.
    g[17] = 'g';
    // One digit too few, one too many, a letter that is no digit, and two files holding text: 40
    // bytes, and 41 with the newline. Neither file has the 20 bytes of a raw digest.
    const std::vector<std::vector<std::string>> rows = {
        {"-r", good.substr(0, 39)}, {"-r", good + "0"}, {"-r", g}, {"-f", asText}, {"-f", asLine}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row[1]);
        // The broker serves the whole suite, so its count depends on the tests run before. Only
        // the difference across this one run shows that the tool did not connect.
        const int before = broker_->connections();
        Result r = tool_.run({"setuptrust", "-b", brokerArg(), "-s", "high", row[0], row[1]});
        EXPECT_EQ(umi("setuptrust", 7128, "Invalid Root Hash") + "\n", r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(128, r.status);
        EXPECT_EQ(before, broker_->connections());
    }
}

TEST_F(WqnatTrust, OptionErrorsAreToldInTheirOrder)
{
    struct Row {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::string b = brokerArg();
    // The first row is wrong in three ways: two hash options, a file that does not exist and an
    // unknown -z. Only the clash is reported, so that check comes before the file is opened and
    // before leftover options are looked at. The last two rows show that "med" is too short and
    // that case matters.
    const std::vector<Row> rows = {
        {{"-b", b, "-s", "high", "-r", std::string(40, 'a'), "-f", "/nonexistent", "-z", "1"},
         "Mutually exclusive tokens found : \t--hash , --hashfile\n" + plain("setuptrust", kSetupSynopsis),
         127},
        {{"-s", "high"}, error("setuptrust", 7005, "Missing option -b\n") + plain("setuptrust", kSetupSynopsis), 1},
        {{"-b", b}, error("setuptrust", 7005, "Missing option -s\n") + plain("setuptrust", kSetupSynopsis), 1},
        {{"-b", b, "-s", "high", "-z", "1"},
         umi("setuptrust", 7002, "Unrecognized tokens found.") + plain("setuptrust", kSetupSynopsis), 2},
        {{"-b", b, "-s", "med"},
         umi("setuptrust", 7124, "Invalid security level, valid values are low|medium|high"), 124},
        {{"-b", b, "-s", "Low"},
         umi("setuptrust", 7124, "Invalid security level, valid values are low|medium|high"), 124},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = {"setuptrust"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const int before = broker_->connections();
        Result r = tool_.run(args);
        EXPECT_EQ(row.out + "\n", r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(row.status, r.status);
        EXPECT_EQ(before, broker_->connections());
    }
    EXPECT_TRUE(trusted().empty());
}

TEST_F(WqnatTrust, LevelsAreTakenByTheirBeginning)
{
    // "mediumish" is medium: a new profile asks as at high.
    Result r = tool_.run_pty({"setuptrust", "-b", brokerArg(), "-s", "mediumish"}, {{kQuestion, "n"}});
    EXPECT_EQ(26, r.status) << r.out;
    // The raw terminal output can be searched here without unix_text, because the question
    // contains no line break. Its "n" also leaves the store empty for the run at low.
    EXPECT_NE(std::string::npos, r.out.find(kQuestion));
    // "lowest" is low: trusted without a question.
    r = tool_.run({"setuptrust", "-b", brokerArg(), "-s", "lowest"});
    EXPECT_EQ(trustedOutput(brokerArg()) + "\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(rootTrusted());
}

TEST_F(WqnatTrust, AnExpiredRootOrAClosedPortIsAFailedSetUp)
{
    // Even level low, which asks nothing, refuses an expired root. The printed number tells the
    // two failures of this test apart (7175 and 7026), but the exit status is 26 for both, so a
    // script sees no difference. The broker is stopped by the destructor when the test ends.
    ExpiredBroker expired(*pki_);
    const std::string e = "127.0.0.1:" + std::to_string(expired.broker->port());
    Result r = tool_.run({"setuptrust", "-b", e, "-s", "low"});
    EXPECT_EQ(failedLabel(7175, "Credential has expired. ", e) + "\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(26, r.status);
    const std::string c = "127.0.0.1:" + std::to_string(wqnat_test::closed_port());
    r = tool_.run({"setuptrust", "-b", c, "-s", "low"});
    EXPECT_EQ(failedLabel(7026, "Failed To Setup Trust With Broker:", c) + "\n", r.out);
    EXPECT_EQ("", r.err);
    EXPECT_EQ(26, r.status);
    EXPECT_TRUE(trusted().empty());
}

// A trusted authority of another kind: its type is not the library's root type.
tp::Cert outsideAuthority()
{
    tp::Spec s;
    // The subject has the same shape as a root broker's, and its fifth piece would be "elsewhere".
    // If showrootbroker leaves this certificate out, it does so because of the type and not
    // because no host could be read from the name.
    s.subject = tp::Name{{{"CN", "Outside CA"}, {"OU", "ca@elsewhere"}, {"O", "elsewhere"}}};
    s.type = tp::Type::Broker;
    s.serial = 9;
    return tp::issue(s, tp::shared_key(5), nullptr);
}

TEST_F(WqnatTrust, TrustedCredentialsAreListedAsBlocks)
{
    Result r = tool_.run({"showalltrustedcreds"});
    EXPECT_EQ(header("showalltrustedcreds") + kFooter + "\n", r.out);
    EXPECT_EQ(0, r.status);
    tp::Cert root = wqnat_test::root_of("brokerhost", 11);
    tp::Cert outside = outsideAuthority();
    addTrust({&root, &outside});
    r = tool_.run({"showalltrustedcreds"});
    EXPECT_EQ(0, r.status);
    size_t blocks = 0;
    // The search resumes one character further on. In a line of exactly this many stars one too
    // few remain, so each line counts once, and two matches mean two blocks. Both certificates
    // appear: unlike showrootbroker, this listing does not select by type.
    for (size_t at = r.out.find("*************************************"); at != std::string::npos;
         at = r.out.find("*************************************", at + 1))
        blocks++;
    EXPECT_EQ(2u, blocks) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Certificate Hash:\t" + wqnat_test::sha1_hex(root))) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Certificate Hash:\t" + wqnat_test::sha1_hex(outside))) << r.out;
    EXPECT_EQ(0u, r.out.find(header("showalltrustedcreds")));
    EXPECT_EQ(kFooter + "\n", r.out.substr(r.out.size() - kFooter.size() - 1));
    r = tool_.run({"showalltrustedcreds", "-z"});
    EXPECT_EQ(umi("showalltrustedcreds", 7002, "Unrecognized tokens found.") +
                  plain("showalltrustedcreds", "Usage: wqnat showalltrustedcreds") + "\n",
              r.out);
    EXPECT_EQ(2, r.status);
}

TEST_F(WqnatTrust, RootBrokersAreListedByHostOrName)
{
    const std::string synopsis = plain("showrootbroker", "Usage: wqnat showrootbroker [-n|--cname]");
    const std::string empty = header("showrootbroker") + "Root Brokers: \n\n\n" + kFooter;
    struct Row {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    // The option is a switch: "-n yes" is an error because of the value. Given in both spellings
    // it is not taken as a harmless repeat but reported as an unrecognized token.
    std::vector<Row> rows = {
        {{}, empty, 0},
        {{"-n", "yes"}, error("showrootbroker", 7005, "Option -n does not expect a value\n") + synopsis, 1},
        {{"-n", "--cname"}, umi("showrootbroker", 7002, "Unrecognized tokens found.") + synopsis, 2},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = {"showrootbroker"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        Result r = tool_.run(args);
        EXPECT_EQ(row.out + "\n", r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(row.status, r.status);
    }
    tp::Cert root = wqnat_test::root_of("brokerhost", 11);
    tp::Cert outside = outsideAuthority();
    // Both are in the store, but the exact comparisons below leave room for one line only. The
    // same root is shown as its host, "brokerhost", or with --cname as name and host,
    // "root@brokerhost".
    addTrust({&root, &outside});
    Result r = tool_.run({"showrootbroker"});
    EXPECT_EQ(header("showrootbroker") + "Root Brokers: \n\nbrokerhost\n\n" + kFooter + "\n", r.out);
    EXPECT_EQ(0, r.status);
    r = tool_.run({"showrootbroker", "--cname"});
    EXPECT_EQ(header("showrootbroker") + "Root Brokers: \n\nroot@brokerhost\n\n" + kFooter + "\n", r.out);
    EXPECT_EQ(0, r.status);
}

TEST_F(WqnatTrust, SecurityLevelIsShownAndSetByTheBeginningOfItsWord)
{
    const std::string synopsis = plain("setsecuritylevel", "Usage: wqnat setsecuritylevel -l <low|medium|high>");
    auto shown = [](const std::string &word) {
        return header("showsecuritylevel") + "Security Level:\t" + word + "\n" + kFooter;
    };
    // Must run before any level is set: it pins "medium" as the level of a new profile.
    Result r = tool_.run({"showsecuritylevel"});
    EXPECT_EQ(shown("medium") + "\n", r.out);
    EXPECT_EQ(0, r.status);

    struct Row {
        std::vector<std::string> args;
        std::string out;
        int status;
        std::string after;  // the level shown afterwards
    };
    const std::string invalid =
        umi("setsecuritylevel", 7124, "Invalid security level, valid values are low|medium|high");
    // The rows build on each other, since the level is stored: "hig" sets high, and the refused
    // rows after it must leave it so. Several of those offer "low", so a value taken in spite of
    // the error would show. The success screen repeats the text as typed ("m"), while the level
    // shown afterwards is the full word.
    const std::vector<Row> rows = {
        {{"-l", "m"}, header("setsecuritylevel") + "Security Level:\tm\n" + kFooter, 0, "medium"},
        {{"-l", "hig"}, header("setsecuritylevel") + "Security Level:\thig\n" + kFooter, 0, "high"},
        {{"-l", "lowest"}, invalid, 124, "high"},
        {{"-l", "High"}, invalid, 124, "high"},
        {{"-l", "x"}, invalid, 124, "high"},
        {{"--level", "high", "-l", "low"}, umi("setsecuritylevel", 7002, "Unrecognized tokens found.") + synopsis, 2, "high"},
        {{"-l", "low", "-z", "1"}, umi("setsecuritylevel", 7002, "Unrecognized tokens found.") + synopsis, 2, "high"},
        {{}, error("setsecuritylevel", 7005, "Missing option -l\n") + synopsis, 1, "high"},
        {{"--level", "l"}, header("setsecuritylevel") + "Security Level:\tl\n" + kFooter, 0, "low"},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = {"setsecuritylevel"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        r = tool_.run(args);
        EXPECT_EQ(row.out + "\n", r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(row.status, r.status);
        // A second run of the tool does the reading, so the level must have been stored and not
        // just accepted by the process that set it.
        EXPECT_EQ(shown(row.after) + "\n", tool_.run({"showsecuritylevel"}).out);
    }
}

// The store's read-back hands raw digests over, and one may begin with any byte: two roots
// whose digests both begin with the byte that once marked a failed read come back as
// themselves, whichever the store lists first.
TEST_F(WqnatTrust, TheStoreIsReadBackWhateverByteItsDigestsBeginWith)
{
    std::vector<tp::Cert> roots;
    // A digest begins with a given byte about once in 256 certificates, so some 500 serials are
    // expected to yield two. The upper limit only keeps the loop from running on for ever. The
    // name contains the count found so far, which gives the two roots different subjects.
    for (long serial = 100; roots.size() < 2 && serial < 100000; serial++) {
        tp::Cert c = wqnat_test::root_of("marked" + std::to_string(roots.size()) + ".test", serial);
        if (c.sha1()[0] == '!')
            roots.push_back(c);
    }
    ASSERT_EQ(2u, roots.size());
    addTrust({&roots[0], &roots[1]});
    std::vector<std::string> want = {roots[0].sha1(), roots[1].sha1()}, have = trusted();
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    EXPECT_EQ(want, have);
}

TEST_F(WqnatTrust, TheStoredLevelIsTheOneATrustSetUpWithoutALevelUses)
{
    // Calls the library directly, as the tool always demands -s and so cannot show the stored
    // level at work. The third argument of qlnsAtSetupTrust, the level, is null. The child only
    // reads the port from its copy of the broker; the broker itself serves from the parent.
    auto setup = [&](void *h) -> std::string {
        qlnsat_brokerinfo_t b{const_cast<char *>("127.0.0.1"), broker_->port()};
        qlnsat_trust_handling_t th{0, nullptr, 0};
        qlnsat_credential_t root = nullptr;
        int rc = qlnsAtSetupTrust(h, &b, nullptr, &th, &root);
        qlnsAtFree(root);
        return std::to_string(rc);
    };
    ASSERT_EQ(0, tool_.run({"setsecuritylevel", "-l", "high"}).status);
    // The child returns the result as decimal text, so 0x600C is compared as "24588". At the
    // stored level high the root is not added without confirmation; at low, below, the same call
    // succeeds.
    EXPECT_EQ(std::to_string(0x600C), inLibrary(setup));
    EXPECT_TRUE(trusted().empty());
    ASSERT_EQ(0, tool_.run({"setsecuritylevel", "-l", "low"}).status);
    EXPECT_EQ("0", inLibrary(setup));
    EXPECT_TRUE(rootTrusted());
}

}  // namespace

namespace {

bool writeText(const char *path, const std::string &text)
{
    std::FILE *f = std::fopen(path, "w");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write. It also matters to
    // the result: buffered text may fail to reach the file only at this point.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

// In a resolver of the test's own: web and web2 have addresses and names, this host is
// sandbox.example.test, one address has no name.
TEST_F(WqnatTrust, RemoveTrustFindsTheRootOfTheNamedHostOnly)
{
    // Read before the sandbox is entered and written back by the check inside it, so that user and
    // group lookups keep working there.
    const std::string passwd = at_test::slurp("/etc/passwd"), group = at_test::slurp("/etc/group");
    at_test::NetSandbox box;
    box.hostname = "sandbox";
    box.hosts = "127.0.0.1 localhost\n10.20.30.40 web.example.test web\n"
                "10.20.30.41 web2.example.test web2\n10.20.30.50 sandbox.example.test sandbox\n";
    // Two roots share the host "web" and differ in the common name: the third argument makes one
    // "ABC", the other has the default. Only -n can tell them apart.
    const tp::Cert web = wqnat_test::root_of("web", 21), web2 = wqnat_test::root_of("web2", 22),
                   abc = wqnat_test::root_of("web", 23, "ABC"), own = wqnat_test::root_of("sandbox.example.test", 24);
    // removetrust prints its usage as the text of error 7029, not in the plain form the other
    // commands use. The exit status is still 2, from the unrecognized token reported before it.
    const std::string synopsis =
        "Usage: wqnat removetrust -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}][-n <root broker name>]\n";
    auto removed = [](const std::string &host) {
        return "Found trusted broker: \t" + host + "\nRemoved trust for broker: \t" + host + "\n\n";
    };
    auto notTrusted = [](const std::string &b) {
        return b + ": " + umi("removetrust", 7030, "No such broker is trusted") + "\n";
    };
    struct Row {
        std::vector<std::string> args;
        std::string out;
        int status;
        std::vector<const tp::Cert *> left;  // the store afterwards
    };
    const std::vector<Row> rows = {
        {{"-b", "web", "-n", "ABC"}, removed("web"), 0, {&web, &web2, &own}},
        {{"-b", "web:2821", "-n", "ABC"}, notTrusted("web:2821"), 30, {&web, &web2, &own}},
        {{"-b", "10.20.30.40"}, removed("web"), 0, {&web2, &own}},
        {{"-b", "10.20.30.40"}, notTrusted("10.20.30.40"), 30, {&web2, &own}},
        {{"-b", "10.20.30.99"},
         umi("removetrust", 7101, "Unable To Get Fully Qualified Host Name.") + "\n", 101, {&web2, &own}},
        {{"-b", "web2", "-z", "1"},
         umi("removetrust", 7002, "Unrecognized tokens found.") + error("removetrust", 7029, synopsis) + "\n",
         2, {&web2, &own}},
        {{"-b", "localhost"}, removed("sandbox.example.test"), 0, {&web2}},
        {{"-b", "web2:2821"}, removed("web2"), 0, {}},
    };
    auto check = [&]() -> std::string {
        if (!writeText("/etc/passwd", passwd) || !writeText("/etc/group", group))
            return "cannot write the user database";
        // Makes sure of the ground first: if the library did not see this host under its full
        // name, the "localhost" row would fail later with a far less telling message. No root is
        // added in that case.
        std::string named = inLibrary([&](void *h) -> std::string {
            char *fqhn = nullptr;
            if (qlnsAtGetFullyQualifiedHostName(h, &fqhn) != 0 || fqhn == nullptr ||
                std::string(fqhn) != "sandbox.example.test")
                return std::string("this host is ") + (fqhn != nullptr ? fqhn : "unnamed");
            qlnsAtFree(fqhn);
            return "";
        });
        std::string failed = named.empty() ? trustAll({&web2, &abc, &web, &own}) : named;
        // Stops at the first failure, because the later rows assume the store that row should have
        // left.
        for (size_t i = 0; failed.empty() && i < rows.size(); i++)
            failed = removal(rows[i].args, rows[i].out, rows[i].status, rows[i].left);
        return failed;
    };
    EXPECT_SANDBOX(box, check);
}

// Two brokers whose names share their first label: an address removes the trust of its own
// broker only, whichever of the two is asked for first, and the names compare without case.
TEST_F(WqnatTrust, RemoveTrustByAddressNeverRemovesAnotherBrokersTrust)
{
    const std::string passwd = at_test::slurp("/etc/passwd"), group = at_test::slurp("/etc/group");
    const tp::Cert east = wqnat_test::root_of("web.east.test", 31), west = wqnat_test::root_of("web.west.test", 32),
                   north = wqnat_test::root_of("mail.north.test", 33);
    auto removed = [](const std::string &host) {
        return "Found trusted broker: \t" + host + "\nRemoved trust for broker: \t" + host + "\n\n";
    };
    const std::string notTrusted = "10.9.9.2: " + umi("removetrust", 7030, "No such broker is trusted") + "\n";
    struct Row {
        std::string address, out;
        int status;
        std::vector<const tp::Cert *> left;  // the store afterwards
    };
    // Each order of the two, so that the store's own order cannot hide a wrong match.
    const std::vector<std::vector<Row>> orders = {
        {{"10.9.9.2", removed("web.west.test"), 0, {&east, &north}},
         {"10.9.9.2", notTrusted, 30, {&east, &north}},
         {"10.9.9.1", removed("web.east.test"), 0, {&north}},
         {"10.9.9.3", removed("mail.north.test"), 0, {}}},
        {{"10.9.9.1", removed("web.east.test"), 0, {&west, &north}},
         {"10.9.9.2", removed("web.west.test"), 0, {&north}},
         {"10.9.9.2", notTrusted, 30, {&north}}},
    };
    at_test::NetSandbox box;
    box.hostname = "sandbox";
    box.hosts = "127.0.0.1 localhost\n10.9.9.1 web.east.test\n10.9.9.2 web.west.test\n"
                "10.9.9.3 Mail.North.TEST\n10.9.9.50 sandbox.example.test sandbox\n";
    auto check = [&]() -> std::string {
        if (!writeText("/etc/passwd", passwd) || !writeText("/etc/group", group))
            return "cannot write the user database";
        std::string failed;
        // An order that is followed by another must end with an empty store, as the first does
        // with its row for 10.9.9.3. Otherwise the next one would not start from just the three
        // roots.
        for (size_t order = 0; failed.empty() && order < orders.size(); order++) {
            // Each order starts from all three roots (the one before leaves none).
            failed = trustAll({&east, &west, &north});
            for (size_t i = 0; failed.empty() && i < orders[order].size(); i++) {
                const Row &row = orders[order][i];
                failed = removal({"-b", row.address}, row.out, row.status, row.left);
                if (!failed.empty())
                    failed = "order " + std::to_string(order) + ", " + failed;
            }
        }
        return failed;
    };
    EXPECT_SANDBOX(box, check);
}

TEST(WqnatTrustReaders, AHashIsFortyHexDigitsOfEitherCase)
{
    // The length is given because the ninth byte is zero; built from the literal alone, the string
    // would end after eight bytes.
    const std::string bytes("\x01\x23\x45\x67\x89\xab\xcd\xef\x00\xff\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0", 20);
    unsigned char hash[20] = {};
    ASSERT_TRUE(hashFromText("0123456789abcdef00ff102030405060708090a0", hash));
    EXPECT_EQ(bytes, std::string(reinterpret_cast<char *>(hash), 20));
    ASSERT_TRUE(hashFromText("0123456789ABCDEF00FF102030405060708090A0", hash));
    EXPECT_EQ(bytes, std::string(reinterpret_cast<char *>(hash), 20));
    // Only the last text has the right length: 38 good digits, then a space and a "0". Number
    // readers that skip leading blanks would take that pair as a zero byte, so the length check is
    // not enough and both characters of a pair must be digits. The others have 0, 39, 41 and 41
    // characters.
    for (const char *bad : {"", "0123456789abcdef00ff102030405060708090a", "0123456789abcdef00ff102030405060708090a00",
                            "0123456789abcdef00ff10203040506070809g a0", "0123456789abcdef00ff102030405060708090 0"})
        EXPECT_FALSE(hashFromText(bad, hash)) << bad;
}

TEST(WqnatTrustReaders, TheBrokerHostIsTheFifthPieceOfTheSubject)
{
    // The first subject splits into CN, root, OU, root, brokerhost, O, qx, so the host is the
    // fifth. In the third row the doubled separators make empty pieces, which do not count, and
    // "h" is still the fifth. "/CN=root/OU=root" has four pieces and gives an empty host, as does
    // a null subject.
    const std::vector<std::pair<const char *, std::string>> rows = {
        {"/CN=root/OU=root@brokerhost/O=qx", "brokerhost"},
        {"/CN=root/OU=root@web.example.test/O=qx", "web.example.test"},
        {"//CN==root//OU=root@@h/O=qx", "h"},
        {"/CN=root/OU=root", ""},
        {"/CN=Outside CA/O=elsewhere", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto &row : rows)
        EXPECT_EQ(row.second, rootBrokerHost(row.first)) << (row.first ? row.first : "(null)");
}

TEST_F(WqnatTrust, HelpScreensAreTheCommandsOwn)
{
    // The texts are compared to the last character, including the blank and newline at the end of
    // some of them. Asking for help counts as success: status 0, and required options such as -b
    // are not missed.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"setuptrust",
         "setuptrust -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] -s <low|medium|high> "
         "[-f <filename> | -r <root hash in hex>]\nParameters\n"
         "-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n"
         "-s,--securitylevel SecurityLevel\n-f,--hashfile HashFile Name\n-r,--hash HashString"},
        {"removetrust",
         "removetrust -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}][-n <root broker name>]\n"
         "Parameters\n-b,--broker BrokerName:Port (or) BrokerName:ZNXPort:ZNXServiceID\n"
         "-n,--cname Root Broker's Common Name [CN] \n"},
        {"showalltrustedcreds", "showalltrustedcreds"},
        {"showrootbroker", "showrootbroker [-n|--cname]\nParameters\n-n|-cname Print Root Broker Name\n"},
        {"showsecuritylevel", "showsecuritylevel"},
        {"setsecuritylevel", "setsecuritylevel -l <low|medium|high>\nParameters\n-l,--level SecurityLevel"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first);
        Result r = tool_.run({row.first, "-h"});
        EXPECT_EQ(plain(row.first, "Usage: wqnat " + row.second) + "\n", r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(0, r.status);
    }
}
