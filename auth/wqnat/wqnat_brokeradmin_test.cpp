// The broker administration commands of wqnat as users run them, through the harness: the
// domain-to-broker map of the real library, the identity of a broker profile with the root
// broker's credential, the authentication sequence, the discovery interval and the
// port-exchange flag; library refusals come from the stand-in library.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wqnat_test_support.h"

namespace {

using wqnat_test::BrokerProfile;
using wqnat_test::Result;
using wqnat_test::Wqnat;

struct Row {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::vector<std::pair<std::string, std::string>> env = {};  // set for this row only
};

// Runs the rows in order (a row may depend on what the rows before it changed).
void run_rows(const Wqnat &tool, const std::vector<Row> &rows)
{
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Wqnat &t = const_cast<Wqnat &>(tool);
        const std::map<std::string, std::string> saved = t.env();
        for (const auto &e : row.env)
            t.set(e.first, e.second);
        Result r = t.run(row.args);
        t.env() = saved;
        if (r.skipped)
            GTEST_SKIP() << "cannot make a private mount namespace";
        EXPECT_EQ(row.out, r.out);
        EXPECT_EQ("", r.err);
        EXPECT_EQ(row.status, r.status);
    }
}

// A report between header and footer, as the tool prints it, with the final line end of main.
std::string report(const std::string &title, const std::string &body)
{
    return "\n" + title + "\n----------------------\n----------------------\n\n" + body +
           "\n----------------------\n\n";
}

std::string errorLine(const std::string &header, int number, const std::string &text)
{
    return "\nwqnat " + header + " ERROR Q-18-" + std::to_string(number) + " " + text + "\n";
}

std::string plainLine(const std::string &header, const std::string &text)
{
    return "\nwqnat " + header + " " + text + "\n";
}

// An error line that ends the command.
std::string failure(const std::string &header, int number, const std::string &text)
{
    return errorLine(header, number, text) + "\n\n";
}

std::string tokens(const std::string &command)
{
    return errorLine(command, 7002, "Unrecognized tokens found.") + "\n";
}

const std::string kStars = "**************************************\n";

std::string entry(const std::string &host, const std::string &portLines, const std::string &name,
                  const std::string &type)
{
    return kStars + "Broker Name :\t" + host + "\n" + portLines + "Domain Name :\t" + name +
           "\nDomain Type :\t" + type + "\n" + kStars;
}

std::string entries(const std::string &scope, int count, const std::string &list)
{
    return report("showallbrokerdomains", "Broker - Domain Entries in " + scope +
                                              " Registry : \t" + std::to_string(count) + "\n\n\n" +
                                              list);
}

}  // namespace


namespace {

const std::string kAddUsage =
    "Usage: wqnat addbrokerdomain -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]-d <domain "
    "type:domain name> [-g]";
const std::string kAddHelp =
    "Usage: wqnat addbrokerdomain-b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}]-d <domain "
    "type:domain name> [-g]\nParameters\n-b,--broker BrokerName:Port (or) "
    "BrokerName:ZNXPort:ZNXServiceID\n-d,--domain DomainType:DomainName\n-g,--global Global Map";
const std::string kDeleteUsage =
    "Usage: wqnat deletebrokerdomain -b <host>[{:<port>|:<ZNXPort>:<ZNXServiceID>}] -d <domain "
    "type:domain name> [-g]";
const std::string kShowAllUsage = "Usage: wqnat showallbrokerdomains [-g]";
const std::string kShowBrokersUsage = "Usage: wqnat showbrokers -d <domain type:domain name>";

std::string added(const std::string &scope)
{
    return report("addbrokerdomain", "Added Domain-Broker Entry in " + scope + " Registry.\n");
}

std::string deleted(const std::string &scope)
{
    return report("deletebrokerdomain", "Deleted Domain-Broker Mapping From " + scope +
                                            " Registry.\n");
}

const std::string kPort2821 = "Broker Port :\t2821\n";

}  // namespace

TEST(WqnatBrokerMap, AddsListsAndDeletesEntriesOfTheLibrarysMap)
{
    Wqnat tool;
    const std::string global = entry("h", kPort2821, "d", "unixpwd");
    const std::string exchange = entry("h", "ZNX Port:\t1556\nZNX ServiceID:\tsvc\n", "e", "unixpwd");
    // A second "!" with nothing after it is no exchange address: the stored port shows.
    const std::string noServiceId = entry("h", kPort2821, "f", "unixpwd");
    run_rows(tool, {
        {"empty local map", {"showallbrokerdomains"}, entries("Local", 0, ""), 0},
        {"empty global map", {"showallbrokerdomains", "-g"}, entries("Global", 0, ""), 0},
        {"add to the global map", {"addbrokerdomain", "-b", "h:2821", "-d", "unixpwd:d", "-g"},
         added("Global"), 0},
        {"global list", {"showallbrokerdomains", "-g"}, entries("Global", 1, global), 0},
        {"a value after -g is ignored", {"showallbrokerdomains", "-g", "x"},
         entries("Global", 1, global), 0},
        {"long form of the flag", {"showallbrokerdomains", "--global"},
         entries("Global", 1, global), 0},
        {"exchange address into the local map",
         {"addbrokerdomain", "--broker", "h:1556:svc", "--domain", "unixpwd:e"}, added("Local"), 0},
        {"host text with an empty service id",
         {"addbrokerdomain", "-b", "h!1556!:2821", "-d", "unixpwd:f"}, added("Local"), 0},
        {"local list", {"showallbrokerdomains"},
         entries("Local", 3, global + exchange + noServiceId), 0},
        {"brokers of a domain show the host text as stored", {"showbrokers", "-d", "unixpwd:e"},
         report("showbrokers", "Broker Count :\t1\nBroker Name :\th!1556!svc\nBroker Port :\t0\n"),
         0},
        {"delete from the local map", {"deletebrokerdomain", "-b", "h:1556:svc", "-d", "unixpwd:e"},
         deleted("Local"), 0},
        {"deleting it again is refused",
         {"deletebrokerdomain", "-b", "h:1556:svc", "-d", "unixpwd:e"},
         failure("deletebrokerdomain", 7110, "Error Deleting Domain-Broker mapping."), 110},
        {"a domain without a name is refused", {"addbrokerdomain", "-b", "h", "-d", "unixpwd"},
         failure("addbrokerdomain", 7107, "Error Adding Domain-Broker Mapping"), 107},
        {"delete from the global map",
         {"deletebrokerdomain", "-b", "h:2821", "-d", "unixpwd:d", "-g"}, deleted("Global"), 0},
        {"what is left", {"showallbrokerdomains"}, entries("Local", 1, noServiceId), 0},
        {"a domain without brokers is refused by the library", {"showbrokers", "-d", "unixpwd:none"},
         failure("showbrokers", 7108, "Error Getting Brokers for the Given Domain."), 108},
    });
}

TEST(WqnatBrokerMap, ReportsOptionErrorsWithTheUsage)
{
    Wqnat tool;
    const std::string addUsage = plainLine("addbrokerdomain", kAddUsage) + "\n";
    run_rows(tool, {
        {"neither -d nor -b: the domain is asked for first", {"addbrokerdomain"},
         errorLine("addbrokerdomain", 7005, "Missing option -d\n") + addUsage, 1},
        {"a missing broker", {"addbrokerdomain", "-d", "unixpwd:d"},
         errorLine("addbrokerdomain", 7005, "Missing option -b\n") + addUsage, 1},
        {"a value after -g", {"addbrokerdomain", "-b", "h", "-d", "unixpwd:d", "-g", "1"},
         errorLine("addbrokerdomain", 7005, "Option -g does not expect a value\n") + addUsage, 1},
        {"left-over option of addbrokerdomain is a usage error",
         {"addbrokerdomain", "-b", "h", "-d", "unixpwd:d", "-z", "1"},
         tokens("addbrokerdomain") + addUsage, 1},
        {"left-over option of deletebrokerdomain",
         {"deletebrokerdomain", "-b", "h", "-d", "unixpwd:d", "-z", "1"},
         tokens("deletebrokerdomain") + plainLine("deletebrokerdomain", kDeleteUsage) + "\n", 2},
        {"left-over option of showallbrokerdomains", {"showallbrokerdomains", "-z"},
         tokens("showallbrokerdomains") + plainLine("showallbrokerdomains", kShowAllUsage) + "\n",
         2},
        {"left-over option of showbrokers: the usage twice",
         {"showbrokers", "-d", "unixpwd:d", "-z", "1"},
         tokens("showbrokers") + plainLine("showbrokers", kShowBrokersUsage) + kShowBrokersUsage +
             "\n\n",
         2},
        {"showbrokers without a domain", {"showbrokers"},
         errorLine("showbrokers", 7005, "Missing option -d\n") +
             plainLine("showbrokers", kShowBrokersUsage) + "\n",
         1},
        {"help of addbrokerdomain", {"addbrokerdomain", "-h"},
         plainLine("addbrokerdomain", kAddHelp) + "\n", 0},
        {"help of deletebrokerdomain", {"deletebrokerdomain", "--help"},
         plainLine("deletebrokerdomain",
                   kDeleteUsage + "\nParameters\n-b,--broker BrokerName:Port (or) "
                                  "BrokerName:ZNXPort:ZNXServiceID\n-d,--domain "
                                  "DomainType:DomainName\n-g,--global Global Map") +
             "\n",
         0},
        {"help of showallbrokerdomains", {"showallbrokerdomains", "-h"},
         plainLine("showallbrokerdomains", kShowAllUsage + "\nParameters\n-g,--global Global Map") +
             "\n",
         0},
        {"help of showbrokers", {"showbrokers", "-h"},
         plainLine("showbrokers", kShowBrokersUsage + "\nParameters\n-d,--domain DomainType:DomainName") +
             "\n",
         0},
    });
}

// The stand-in library refuses every call it is not told to answer with 0 (its memory calls
// hand out no memory, so only commands that build no records run on it).
TEST(WqnatBrokerMap, ReportsTheLibrarysRefusal)
{
    Wqnat tool(WQNAT_FAKE_HOME);
    run_rows(tool, {
        {"list", {"showallbrokerdomains"},
         failure("showallbrokerdomains", 7113, "Failed to Get Domain-Broker Entries from Registry."),
         113},
        {"brokers of a domain", {"showbrokers", "-d", "unixpwd:d"},
         failure("showbrokers", 7108, "Error Getting Brokers for the Given Domain."), 108},
        {"a domain the library knows no broker of", {"showbrokers", "-d", "unixpwd:none"},
         report("showbrokers", "Broker Count :\t0\n"), 0,
         {{"QLNSAT_FAKE_ANSWER", "qlnsAtGetBrokerInfos=0"}}},
    });
}
