// The commands that ask a broker about itself and its names, as users run them: the built
// tool in a namespace of its own against the test broker on loopback (its own TLS and framing,
// authorities from the test PKI), through the real library.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker/handlers_details.h"
#include "broker/handlers_proxy.h"
#include "broker/test_broker.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"
#include "wqnat_credops_test_support.h"

namespace {

namespace tb = qlns::testbroker;
namespace tp = qlns::testpki;
using wqnat_test::Result;
using wqnat_test::Row;
using wqnat_test::Wqnat;
using wqnat_test::error;
using wqnat_test::header;
using wqnat_test::kFooter;
using wqnat_test::plain;

// Shares one broker, its PKI and its directory of names across the suite, while tool_ is built
// anew with the fixture object for each test. What a test changes on the broker therefore outlives
// it unless SetUp puts it back.
class WqnatBrokerQueries : public ::testing::Test {
protected:
    // The chain file has to exist before the broker is built from its path, and the proxy and
    // details handlers are registered before start(), so no connection can arrive ahead of them.
    static void SetUpTestSuite()
    {
        // A write to a connection that the tool has already closed then fails with an error
        // instead of ending the whole test process.
        signal(SIGPIPE, SIG_IGN);
        pki_ = new tp::Pki();
        std::string chain = pki_->write("broker-chain.pem", tp::chain_pem({&pki_->broker(), &pki_->root()}));
        broker_ = new tb::Broker(tb::Broker::Options{chain, pki_->dir() + "/broker-key.pem"});
        proxy_ = new tb::ProxyHandlers(*broker_, *pki_);  // the tool's own credential
        directory_ = std::make_shared<tb::Directory>();
        tb::add_details_handlers(*broker_, directory_);
        broker_->start();
    }
    // Runs the set-up backwards: the broker stops before its handlers go, and the PKI goes last
    // because proxy_ was built on both the broker and the PKI.
    static void TearDownTestSuite()
    {
        broker_->stop();
        delete proxy_;
        delete broker_;
        directory_.reset();
        delete pki_;
    }

    // Returns the clock and the UUID to a neutral state, because the directory is shared.
    // Principals and groups added by a test stay in it.
    void SetUp() override
    {
        directory_->set_clock_offset(0);
        directory_->set_clock_text(std::nullopt);
        directory_->set_uuid("");
        // Trust has to be set up for every test, since each has a new tool_. A skip here in SetUp
        // also keeps the test body from running.
        if (!trust())
            GTEST_SKIP() << "cannot set up the profile's trust in a private namespace";
    }

    bool trust() { return wqnat_test::trust_test_authorities(tool_, *pki_); }

    std::string brokerArg() const { return "127.0.0.1:" + std::to_string(broker_->port()); }
    static std::string closedPort()
    {
        // The port is chosen on the first call and kept, so the rows that want a closed port all
        // name the same one.
        static const int port = wqnat_test::closed_port();
        return "127.0.0.1:" + std::to_string(port);
    }

    void runRows(const std::vector<Row> &rows)
    {
        if (!wqnat_test::run_rows(tool_, rows))
            GTEST_SKIP() << "cannot make a private mount namespace";
    }

    // The requests of a type the broker received so far.
    static std::vector<std::string> requests(uint32_t type)
    {
        // The broker's record covers the whole suite, so the result may begin with requests of
        // earlier tests. A caller that counts needs a baseline taken before its own rows.
        std::vector<std::string> out;
        for (const tb::Packet &p : broker_->received())
            if (p.type == type)
                out.push_back(p.payload);
        return out;
    }

    static tp::Pki *pki_;
    static tb::Broker *broker_;
    static tb::ProxyHandlers *proxy_;
    static std::shared_ptr<tb::Directory> directory_;
    Wqnat tool_;
};

tp::Pki *WqnatBrokerQueries::pki_;
tb::Broker *WqnatBrokerQueries::broker_;
tb::ProxyHandlers *WqnatBrokerQueries::proxy_;
std::shared_ptr<tb::Directory> WqnatBrokerQueries::directory_;

}  // namespace

TEST_F(WqnatBrokerQueries, GetBrokerUuidPrintsTheBrokersAnswer)
{
    const std::string b = brokerArg();
    const std::string synopsis = "Usage: wqnat getbrokeruuid -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]\n";
    const std::string failed =
        header("Getting BrokerUuid") + "Error fetching Broker Uuid, check broker is up/reachable\n\t" + kFooter;
    // Pairs a row with the UUID the broker is to give while that row runs. Rows that should not
    // show an answer carry the word unused, which would turn up in the output if one were printed.
    struct UuidRow {
        Row row;
        std::string uuid;
    };
    const std::vector<UuidRow> rows = {
        {{"the broker's UUID", {"getbrokeruuid", "-b", b},
          header("Getting BrokerUuid") + "8d1f4c2e-0b7a-4e7f-9a53-6f1e2d3c4b5a\n" + kFooter, 0},
         "8d1f4c2e-0b7a-4e7f-9a53-6f1e2d3c4b5a"},
        {{"the long form", {"getbrokeruuid", "--broker", b}, header("Getting BrokerUuid") + "u-2\n" + kFooter, 0}, "u-2"},
        {{"an empty answer", {"getbrokeruuid", "-b", b}, failed, 1}, ""},
        {{"a closed port", {"getbrokeruuid", "-b", closedPort()}, failed, 1}, "unused"},
        {{"no broker", {"getbrokeruuid"},
          error("getbrokeruuid", 7005, "Missing option -b\n") + error("getbrokeruuid", 7001, synopsis), 255},
         "unused"},
        {{"a left-over option", {"getbrokeruuid", "-b", b, "-z", "1"},
          error("getbrokeruuid", 7002, "Unrecognized tokens found.") + "\n", 255},
         "unused"},
        {{"help", {"getbrokeruuid", "-h"},
          plain("getbrokeruuid", synopsis + "Parameters\n-b,--broker BrokerName:Port (or) "
                                            "BrokerName:ZNXPort:ZNXServiceID\n"), 0},
         "unused"},
    };
    for (const UuidRow &r : rows) {
        directory_->set_uuid(r.uuid);
        runRows({r.row});
    }
}

// Brackets a limit of 4500 seconds on both sides. Should one second pass before the check, an
// offset of 4500 is seen as 4499 and one of 4502 as 4501, still on their sides of the limit;
// behind, -4499 becomes -4500, which still passes, and -4501 becomes -4502.
TEST_F(WqnatBrokerQueries, CheckClockSkewComparesWithTheBrokersClock)
{
    const std::string b = brokerArg();
    const std::string none = header("Checking ClockSkew") + "No Clock Skew detected\t" + kFooter;
    // The message names the broker's host without its port, and the status is 91. With -s yes the
    // text disappears and the status alone tells the outcomes apart: 0 for agreement, 91 for skew,
    // 255 for no answer.
    const std::string skew = header("Checking ClockSkew") +
                             "\nwqnat checkclockskew ERROR Q-18-7156 Clock skew detected; sync up "
                             "date/time with this machine and \n\t127.0.0.1\n" + kFooter;
    // In this command a left-over option is reported without ending the run: the row that uses
    // this text has a broker 9000 seconds behind and still expects the skew status 91.
    const std::string leftOver = error("checkclockskew", 7002, "Unrecognized tokens found.") + "\n";
    struct ClockRow {
        Row row;
        std::optional<long> offset;  // none: the answer carries no time
    };
    // A second may pass between the broker's answer and the check: the rows allow for it.
    const std::vector<ClockRow> rows = {
        {{"ahead within the limit", {"checkclockskew", "-b", b}, none, 0}, 4500},
        {{"behind within the limit", {"checkclockskew", "-b", b}, none, 0}, -4499},
        {{"ahead beyond the limit", {"checkclockskew", "-b", b}, skew, 91}, 4502},
        {{"behind beyond the limit", {"checkclockskew", "-b", b}, skew, 91}, -4501},
        // The library takes an answer without a time for a failed exchange, not for agreement.
        {{"no time in the answer", {"checkclockskew", "-b", b},
          header("Checking ClockSkew") + "Failed to fetch time from broker\t" + kFooter, 255}, std::nullopt},
        {{"silent without skew", {"checkclockskew", "-b", b, "-s", "yes"}, "", 0}, 0},
        {{"silent with skew", {"checkclockskew", "--broker", b, "--silent", "yes"}, "", 91}, 9000},
        {{"silent on a closed port", {"checkclockskew", "-b", closedPort(), "-s", "yes"}, "", 255}, 0},
        {{"not silent for another spelling", {"checkclockskew", "-b", b, "-s", "YES"}, none, 0}, 0},
        {{"a closed port", {"checkclockskew", "-b", closedPort()},
          header("Checking ClockSkew") + "Failed to fetch time from broker\t" + kFooter, 255}, 0},
        {{"a left-over option, then the silent check", {"checkclockskew", "-s", "yes", "-b", b, "-z", "1"},
          leftOver, 91}, -9000},
        {{"no broker", {"checkclockskew", "-s", "yes"},
          error("checkclockskew", 7005, "Missing option -b\n") +
              plain("checkclockskew", "Usage: wqnat checkclockskew -b <host> [-s yes]\n"), 255}, 0},
    };
    for (const ClockRow &r : rows) {
        // Both branches set the clock text, so the empty text of the row without a time cannot
        // carry over to the next row.
        if (r.offset) {
            directory_->set_clock_text(std::nullopt);
            directory_->set_clock_offset(*r.offset);
        } else {
            directory_->set_clock_text(std::string());
        }
        runRows({r.row});
    }
}

// Checks the report first and the wire form of a request after it. A missing option exits with 1
// and a left-over with 2, while an unknown name gives 43 and a closed port 46.
TEST_F(WqnatBrokerQueries, ValidatePrplReportsWhatTheBrokerKnows)
{
    // The fifth field is the comma-separated group list and the sixth the locked flag: staff,wheel
    // gives Group Count 2, an empty list gives 0, and true gives Enabled 0 because the tool prints
    // the opposite.
    directory_->add_principal("host1", "alice", {"Alice Liddell", "reads", "uid", "1001", "staff,wheel", "false"});
    directory_->add_principal("host1", "mallory", {"Mallory", "", "uid", "1002", "staff", "true"});
    directory_->add_principal("host1", "loner", {"Lone Ranger", "", "uid", "1003", "", "false"});
    const std::string b = brokerArg();
    const std::string usage =
        "Usage: wqnat validateprpl -p <principal name> [-d <domain type:domain name>] [-b "
        "<host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]]";
    const std::string alice = header("validateprpl") +
                              "Validated Principal Alice Liddell\nDetails: \nEnabled: 1\nGroup Count: 2\n"
                              "Group Name: staff\nGroup Name: wheel\n" + kFooter;
    const std::vector<Row> rows = {
        {"an enabled principal with two groups", {"validateprpl", "-p", "alice", "-d", "unixpwd:host1", "-b", b},
         alice, 0},
        {"a locked principal", {"validateprpl", "--prplname", "mallory", "--domain", "unixpwd:host1", "--broker", b},
         header("validateprpl") +
             "Validated Principal Mallory\nDetails: \nEnabled: 0\nGroup Count: 1\nGroup Name: staff\n" + kFooter, 0},
        {"no groups", {"validateprpl", "-p", "loner", "-d", "unixpwd:host1", "-b", b},
         header("validateprpl") + "Validated Principal Lone Ranger\nDetails: \nEnabled: 1\nGroup Count: 0\n" + kFooter, 0},
        {"an unknown principal", {"validateprpl", "-p", "nobody", "-d", "unixpwd:host1", "-b", b},
         error("validateprpl", 7043, "The principal or group does not exist"), 43},
        {"principal and domain in one argument", {"validateprpl", "-u", "alice@unixpwd:host1", "-b", b}, alice, 0},
        {"one argument without its domain", {"validateprpl", "-u", "alice", "-b", b},
         error("validateprpl", 7005, "incorrect input format") + plain("validateprpl", usage), 1},
        {"one argument and a principal", {"validateprpl", "-u", "x@unixpwd:host1", "-p", "y", "-b", b},
         error("validateprpl", 7002, "Unrecognized tokens found.") + "\n" + plain("validateprpl", usage), 2},
        {"no principal", {"validateprpl", "-d", "unixpwd:host1", "-b", b},
         error("validateprpl", 7005, "Missing option -p\n") + plain("validateprpl", usage), 1},
        {"a closed port", {"validateprpl", "-p", "alice", "-d", "unixpwd:host1", "-b", closedPort()},
         error("validateprpl", 7046, "Failed to Validate Principal"), 46},
    };
    runRows(rows);
    // Type 17 carries the principal validations. front() is the first row's request only while no
    // earlier test of the suite validates a principal. The domain type unixpwd does not appear in
    // it, just the domain's name.
    std::vector<std::string> sent = requests(17);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ("<command=\"ValidatePrpl\" username=\"alice\" domain=\"host1\">", sent.front());
}

TEST_F(WqnatBrokerQueries, ValidateGroupReportsWhatTheBrokerKnows)
{
    // The second group sits under the empty domain name, which is what the tool sends when -d is
    // not given.
    directory_->add_group("host1", "staff", {"Staff of host1", "", "gid", "50", "", "false"});
    directory_->add_group("", "admins", {"Administrators", "", "gid", "10", "", "false"});
    const std::string b = brokerArg();
    const std::string usage =
        "Usage: wqnat validategroup -g <group name> [-d <domain type:domain name>] [-b "
        "<host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]]\n";
    const size_t before = requests(19).size();
    const std::vector<Row> rows = {
        {"a known group", {"validategroup", "-g", "staff", "-d", "unixpwd:host1", "-b", b},
         header("validategroup") + "Validated Group Staff of host1\n" + kFooter, 0},
        {"without a domain", {"validategroup", "--groupname", "admins", "--broker", b},
         header("validategroup") + "Validated Group Administrators\n" + kFooter, 0},
        {"an unknown group", {"validategroup", "-g", "nobody", "-d", "unixpwd:host1", "-b", b},
         error("validategroup", 7042, "The principal or group does not exist"), 42},
        {"a qx group without its domain name", {"validategroup", "-g", "staff", "-d", "qx", "-b", b},
         error("validategroup", 7044, "Failed to Validate Group"), 44},
        {"no group", {"validategroup", "-b", b},
         error("validategroup", 7005, "Missing option -g\n") + plain("validategroup", usage), 1},
        {"a left-over option", {"validategroup", "-g", "staff", "-b", b, "-x", "1"},
         error("validategroup", 7002, "Unrecognized tokens found.") + "\n" + plain("validategroup", usage), 2},
    };
    runRows(rows);
    std::vector<std::string> sent = requests(19);
    // Three rows reach the broker, in the order staff, admins and nobody, so the request at before
    // + 1 is the one without a domain. The last two rows fail on their options and send nothing.
    ASSERT_EQ(before + 3, sent.size());  // the qx group without its name never left the host
    EXPECT_EQ("<command=\"ValidateGroup\" username=\"admins\" domain=\"\">", sent[before + 1]);
    // The domain type travels apart from the name, in requests of type 6; the newest still says
    // unixpwd although the qx row ran after the rows that name it.
    std::vector<std::string> announced = requests(6);
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ("unixpwd", announced.back());
}
