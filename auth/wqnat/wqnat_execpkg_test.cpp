// "execpkg" as an administrator runs it on the target host: the built tool in a namespace of its
// own, as root (or the unprivileged user for the refusal), with packages written by the tool's
// own "createpkg", against the test broker on loopback (credentials from the test PKI) and the
// profile's ab repository of private domains.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wqnat_broker_test_support.h"
#include "wqnat_credops_test_support.h"
#include "wqnat_pdr_test_support.h"
#include "wqnat_test_support.h"

namespace {

namespace tb = qlns::testbroker;
using wqnat_test::header;
using wqnat_test::kFooter;
using wqnat_test::plain;
using wqnat_test::Result;
using wqnat_test::Row;
using wqnat_test::Wqnat;

const std::string kSecret = "Zq9secret";
const std::string kSynopsis = "Usage: wqnat execpkg -i <package file> [-o [-x]]";

std::string umi(const std::string &command, int number, const std::string &text)
{
    return "\nwqnat " + command + " ERROR Q-18-" + std::to_string(number) + " " + text + "\n\n";
}

const std::string kNotExecuted = umi("execpkg", 7135, "Failed to execute package");

class WqnatExecPackage : public ::testing::Test {
protected:
    static void SetUpTestSuite() { suite_ = new wqnat_test::TestBroker(); }
    static void TearDownTestSuite()
    {
        delete suite_;
        suite_ = nullptr;
    }

    void SetUp() override
    {
        pdr_test::make_pdr_profile(tool_);
        packages_ = tool_.profile_dir(false) + "/packages";
        leaf("bob", "corp", "qx");
        tb::AuthAnswers a;
        a.passwords["bob"] = kSecret;
        suite_->auth->set(a);
        Result r = tool_.run({"showsecuritylevel"});
        if (r.skipped)
            GTEST_SKIP() << "no private namespace for the tool";
        if (!trustIssuer())
            GTEST_SKIP() << "cannot set up the profile's trust in a private namespace";
        commandsBefore_ = suite_->auth->commands().size();
    }

    // The profile trusts the test authorities (the broker's issuing authority is not in the
    // package); the package's trust action adds the root again.
    bool trustIssuer() { return wqnat_test::trust_test_authorities(tool_, *suite_->pki); }

    static void leaf(const std::string &user, const std::string &domain, const std::string &type)
    {
        tb::ProxyAnswers p;
        p.leaf_user = user;
        p.leaf_domain = domain;
        p.leaf_domain_type = type;
        suite_->proxy->set(p);
    }

    std::string brokerArg() const { return suite_->address(); }
    std::string file(const std::string &name) const { return tool_.dir().file(name); }
    std::string trustSection() const
    {
        return "[setuptrust]\nbroker=" + brokerArg() + "\nhash=" + wqnat_test::sha1_hex(suite_->pki->root()) +
               "\nsecuritylevel=high\n";
    }
    std::string authSection(const std::string &principal, const std::string &domain,
                            const std::string &password = "") const
    {
        return "[authenticate]\nprplname=" + principal + "\ndomain=" + domain +
               (password.empty() ? "" : "\npassword=" + password) + "\nbroker=" + brokerArg() + "\n";
    }

    // A fixed package at path, written by the tool from the action file text.
    void package(const std::string &path, const std::string &actions)
    {
        const std::string input = file("actions.txt");
        std::ofstream(input, std::ios::trunc) << actions;
        Result r = tool_.run({"createpkg", "-i", input, "-o", path});
        ASSERT_EQ(0, r.status) << r.out;
    }

    // The Authenticate commands the broker received during this test, as key -> value.
    std::vector<std::map<std::string, std::string>> received() const
    {
        std::vector<std::map<std::string, std::string>> out;
        std::vector<std::string> all = suite_->auth->commands();
        for (size_t i = commandsBefore_; i < all.size(); i++)
            out.push_back(tb::parse_command(all[i]));
        return out;
    }

    static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

    static wqnat_test::TestBroker *suite_;
    Wqnat tool_;
    std::string packages_;
    size_t commandsBefore_ = 0;
};

wqnat_test::TestBroker *WqnatExecPackage::suite_;

}  // namespace

TEST_F(WqnatExecPackage, AStandardPackageIsCarriedOutAndLeavesTheIdentityRecord)
{
    const std::string pkg = file("bob.pkg");
    Result c = tool_.run({"createpkg", "-p", "bob", "-d", "qx:corp", "-s", kSecret, "-b", brokerArg(), "-r",
                          wqnat_test::sha1_hex(suite_->pki->root()), "-o", pkg});
    ASSERT_EQ(0, c.status) << c.out;
    Result r = tool_.run({"execpkg", "-i", pkg, "-o"});
    EXPECT_EQ(header("setuptrust") + "Setup Trust With Broker:\t" + brokerArg() + "\n" + kFooter +
                  header("authenticate") + "Authenticated User\tbob\n" + kFooter + "\n",
              r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_FALSE(exists(pkg));
    // The broker got the package's password; the record holds everything but it.
    std::vector<std::map<std::string, std::string>> got = received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(kSecret, got[0]["password"]);
    const std::string record = packages_ + "/bob";
    EXPECT_EQ("prplname=bob\ndomain=qx:corp\nbroker=" + brokerArg() + "\n", at_test::slurp(record));
    struct stat st {};
    ASSERT_EQ(0, stat(record.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);

    r = tool_.run({"showcredinfo", "-t", "bob"});
    EXPECT_EQ(header("fnshowcredinfo") +
                  "Principal Name:    \tbob\nDomain Name:    \tcorp\nDomain Type:    \tqx\n"
                  "Broker Name:    \t127.0.0.1\nBroker Port:    \t" + std::to_string(suite_->broker->port()) + "\n" +
                  kFooter + "\n",
              r.out);
    EXPECT_EQ(0, r.status);
}

TEST_F(WqnatExecPackage, AMisusedCommandCarriesOutNothing)
{
    const std::string pkg = file("bob.pkg");
    package(pkg, trustSection() + authSection("bob", "qx:corp", kSecret));
    const std::string usage = plain("execpkg", kSynopsis);
    const std::string refused = umi("execpkg", 7140, "Only  administrators could run this command");
    const std::vector<Row> rows = {
        {"without -o the package is not unscrambled",
         {"execpkg", "-i", pkg},
         umi("readpkg", 7138, "Failed to read the package") + kNotExecuted, 135},
        {"-x with -o reads a host package, which this one is not",
         {"execpkg", "-i", pkg, "--ob", "--host_ctx"},
         umi("readpkg", 7138, "Failed to read the package") + kNotExecuted, 135},
        {"-x without -o", {"execpkg", "-i", pkg, "-x"}, umi("execpkg", 7002, "Unrecognized tokens found.") + usage, 2},
        {"no package file", {"execpkg", "-o"},
         "\nwqnat execpkg ERROR Q-18-7005 Missing option -i\n\n" + usage, 1},
        {"help",
         {"execpkg", "-h"},
         plain("execpkg", std::string(kSynopsis) + "\nParameters\n-i,--in Input File\n-o,--ob Obfuscate\n"
                                                   "-x,--host_ctx Obfuscate with host context\n"),
         0},
    };
    ASSERT_TRUE(wqnat_test::run_rows(tool_, rows));
    // Only an administrator may run it, and he is asked before help is given.
    tool_.as_nobody();
    ASSERT_TRUE(wqnat_test::run_rows(tool_, {{"unprivileged", {"execpkg", "-i", pkg, "-o"}, refused, 140},
                                             {"unprivileged help", {"execpkg", "-h"}, refused, 140}}));
    EXPECT_TRUE(exists(pkg));
    EXPECT_TRUE(received().empty());
    EXPECT_FALSE(exists(packages_ + "/bob"));
}

// One base64 character changed garbles one block of the content (the scrambling stays as other
// installations read it) and may still parse: such a package is refused with its read error
// before any of its actions runs, and stays.
TEST_F(WqnatExecPackage, AChangedPackageIsRefusedBeforeAnythingRuns)
{
    const std::string pkg = file("bob.pkg");
    Result c = tool_.run({"createpkg", "-p", "bob", "-d", "qx:corp", "-s", kSecret, "-b", brokerArg(), "-r",
                          wqnat_test::sha1_hex(suite_->pki->root()), "-o", pkg});
    ASSERT_EQ(0, c.status) << c.out;
    const std::string scrambled = at_test::slurp(pkg);
    // Characters of the base64 text, line ends not counted: the block of the root hash, and the
    // one of the password (whose trust action before it would run).
    struct Change {
        const char *name;
        size_t character;
    };
    for (const Change &change : {Change{"in the root hash", 67}, Change{"in the password", 204}}) {
        SCOPED_TRACE(change.name);
        std::string text = scrambled;
        size_t seen = 0, at = std::string::npos;
        for (size_t i = 0; i < text.size() && at == std::string::npos; i++)
            if (text[i] != '\n' && seen++ == change.character)
                at = i;
        ASSERT_NE(std::string::npos, at) << "the package has fewer characters";
        text[at] = text[at] == 'A' ? 'B' : 'A';
        const std::string changed = file("changed.pkg");
        std::ofstream(changed, std::ios::binary | std::ios::trunc) << text;
        Result r = tool_.run({"execpkg", "-i", changed, "-o"});
        EXPECT_EQ(umi("readpkg", 7138, "Failed to read the package") + kNotExecuted + "\n", r.out);
        EXPECT_EQ(135, r.status);
        EXPECT_TRUE(exists(changed));
    }
    EXPECT_TRUE(received().empty());
    EXPECT_FALSE(exists(packages_ + "/bob"));
}

// A package file that is a FIFO is refused without waiting for a writer.
TEST_F(WqnatExecPackage, AFifoIsRefusedWithoutWaitingForAWriter)
{
    const std::string fifo = file("fifo");
    bool released = false;
    Result r = wqnat_test::run_beside_fifo(tool_, {"execpkg", "-i", fifo, "-o"}, fifo, &released);
    EXPECT_FALSE(released) << "the command waited for a writer";
    EXPECT_EQ("Failed to read file : \t" + fifo + "\n" + kNotExecuted + "\n", r.out);
    EXPECT_EQ(135, r.status);
    EXPECT_TRUE(exists(fifo));
}

TEST_F(WqnatExecPackage, DomainsAndPrincipalsThatExistAreTakenOver)
{
    suite_->auth->set(tb::AuthAnswers{});  // the broker accepts every password and records it
    leaf("carol", "sales", "qx");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"createpd", "-t", "ab", "-d", "sales", "-s", "Secret1"},
          {"addprpl", "-t", "ab", "-d", "sales", "-p", "dave", "-s", "OldPass1"}})
        ASSERT_EQ(0, tool_.run(args).status) << args[0];
    const std::string pkg = file("sales.pkg");
    package(pkg, trustSection() +
                     "[createpd]\npdrtype=ab\ndomain=sales\ndomain_admin_password=Other12\n"
                     "[addprpl]\npdrtype=ab\ndomain=sales\nprplname=dave\npassword=NewPass9\n"
                     "[addprpl]\npdrtype=ab\ndomain=sales\nprplname=carol\n" +
                     authSection("carol", "qx:sales"));
    Result r = tool_.run({"execpkg", "-i", pkg, "-o"});
    // The existing domain is reported and passed over, the existing principal's password reset,
    // the new one created; the actions of a kind run from the last in the file.
    EXPECT_EQ(header("setuptrust") + "Setup Trust With Broker:\t" + brokerArg() + "\n" + kFooter + "\n" +
                  "wqnat createpd ERROR Q-18-7059 Domain Already Exists.\n\n" + header("createprpl") +
                  "\nCreated Principal:\tcarol\n" + kFooter + "\n" +
                  "wqnat addprpl ERROR Q-18-7075 Principal already exists in the domain.\n\n" +
                  header("resetpasswd") + "Reset PassWord For:\tdave\n" + kFooter + header("authenticate") +
                  "Authenticated User\tcarol\n" + kFooter + "\n",
              r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_FALSE(exists(pkg));

    // The broker got the password carol was created with: a generated one, never shown.
    std::vector<std::map<std::string, std::string>> got = received();
    ASSERT_EQ(1u, got.size());
    const std::string generated = got[0]["password"];
    EXPECT_EQ(16u, generated.size());
    EXPECT_EQ(std::string::npos, generated.find('='));
    EXPECT_EQ(std::string::npos, r.out.find(generated));
    EXPECT_EQ(std::string::npos, r.err.find(generated));
    EXPECT_EQ("prplname=carol\ndomain=qx:sales\nbroker=" + brokerArg() + "\n", at_test::slurp(packages_ + "/carol"));
    for (const auto &[principal, password] : {std::pair<std::string, std::string>{"carol", generated},
                                              {"dave", "NewPass9"}}) {
        SCOPED_TRACE(principal);
        r = tool_.run({"changepasswd", "-t", "ab", "-d", "sales", "-p", principal, "-c", password, "-n",
                       "Another1", "-r", "Another1"});
        EXPECT_EQ(0, r.status) << r.out;
    }
    // The domain kept its administrator's password.
    EXPECT_EQ(0, tool_.run({"changepasswd", "-t", "ab", "-d", "sales", "-p", "admin", "-c", "Secret1", "-n",
                            "Another1", "-r", "Another1"})
                     .status);
}

TEST_F(WqnatExecPackage, AFailedAuthenticationStopsTheRunAndKeepsThePackage)
{
    const std::string pkg = file("two.pkg");
    // The last section runs first: its wrong password ends the run before bob's.
    package(pkg, trustSection() + authSection("bob", "qx:corp", kSecret) + authSection("bob", "qx:corp", "Wrong99"));
    Result r = tool_.run({"execpkg", "-i", pkg, "-o"});
    EXPECT_EQ(135, r.status);
    EXPECT_NE(std::string::npos, r.out.find("ERROR Q-18-7006 Authentication Failed")) << r.out;
    EXPECT_TRUE(r.out.ends_with(kNotExecuted + "\n")) << r.out;
    std::vector<std::map<std::string, std::string>> got = received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("Wrong99", got[0]["password"]);
    EXPECT_TRUE(exists(pkg));
    EXPECT_FALSE(exists(packages_ + "/bob"));

    // Run again once the cause is gone, the trust set up before is set up again.
    package(pkg, trustSection() + authSection("bob", "qx:corp", kSecret));
    r = tool_.run({"execpkg", "-i", pkg, "-o"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_FALSE(exists(pkg));
}

TEST_F(WqnatExecPackage, TheRecordIsNamedByThePrincipalUpToItsLastAtSign)
{
    suite_->auth->set(tb::AuthAnswers{});
    leaf("bob@corp", "corp", "qx");
    const std::string pkg = file("at.pkg");
    package(pkg, trustSection() + authSection("bob@corp", "qx:corp", kSecret));
    Result r = tool_.run({"execpkg", "-i", pkg, "-o"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("prplname=bob@corp\ndomain=qx:corp\nbroker=" + brokerArg() + "\n", at_test::slurp(packages_ + "/bob"));
    EXPECT_FALSE(exists(pkg));
}

TEST_F(WqnatExecPackage, APrincipalNameThatLeavesThePackagesDirectoryWritesNothing)
{
    suite_->auth->set(tb::AuthAnswers{});
    leaf("../x", "corp", "qx");
    const std::string pkg = file("escape.pkg");
    package(pkg, trustSection() + authSection("../x", "qx:corp", kSecret));
    Result r = tool_.run({"execpkg", "-i", pkg, "-o"});
    EXPECT_EQ(135, r.status);
    EXPECT_TRUE(r.out.ends_with("\nwqnat execpkg ERROR Q-18-7148 Failed to get package file name for : \n\t../x\n" +
                                kNotExecuted + "\n"))
        << r.out;
    EXPECT_TRUE(exists(pkg));
    EXPECT_FALSE(exists(tool_.profile_dir(false) + "/x"));
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_empty(packages_, ec)) << ec.message();
}

TEST_F(WqnatExecPackage, APairingWithoutRoomStillLetsThePackageRun)
{
    suite_->auth->set(tb::AuthAnswers{});
    leaf("carol", "sales", "qx");
    ASSERT_EQ(0, tool_.run({"createpd", "-t", "ab", "-d", "sales"}).status);
    // Eve's authentication has no room for a password: the pairing stops there (carol, before
    // her in list order, keeps hers) and the package goes on. Eve's password is asked for, and
    // her authentication, the last to run, fails on its repeated options (a package holds only
    // options its commands take, so only repeats fill the section).
    std::string many;
    for (int i = 0; i < 17; i++)
        many += "domain=qx:sales\n";
    const std::string pkg = file("room.pkg");
    package(pkg, trustSection() + "[addprpl]\npdrtype=ab\ndomain=sales\nprplname=eve\n" +
                     "[addprpl]\npdrtype=ab\ndomain=sales\nprplname=carol\n" + authSection("eve", "qx:sales") +
                     many + authSection("carol", "qx:sales"));
    Result r = pdr_test::with_stdin("EvePass1\nEvePass1\n", [&] { return tool_.run({"execpkg", "-i", pkg, "-o"}); });
    EXPECT_EQ(135, r.status);
    EXPECT_NE(std::string::npos, r.out.find("Created Principal:\tcarol")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Authenticated User\tcarol")) << r.out;
    EXPECT_TRUE(r.out.ends_with(kNotExecuted + "\n")) << r.out;
    EXPECT_TRUE(exists(pkg));
    std::vector<std::map<std::string, std::string>> got = received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("carol", got[0]["username"]);
    const std::string generated = got[0]["password"];
    EXPECT_EQ(16u, generated.size());
    EXPECT_EQ(0, tool_.run({"changepasswd", "-t", "ab", "-d", "sales", "-p", "carol", "-c", generated, "-n",
                            "Another1", "-r", "Another1"})
                     .status);
    EXPECT_TRUE(exists(packages_ + "/carol"));
    EXPECT_FALSE(exists(packages_ + "/eve"));
    // Eve has the password typed at the prompt.
    EXPECT_EQ(0, tool_.run({"changepasswd", "-t", "ab", "-d", "sales", "-p", "eve", "-c", "EvePass1", "-n",
                            "Another1", "-r", "Another1"})
                     .status);
}
