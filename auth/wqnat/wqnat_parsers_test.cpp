// The broker, domain and user-information parsers, in the test process with the build's
// library loaded through the loader interface (the broker records are the library's memory).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "client/common/at_test_support.h"
#include "qlnsat_init.h"
#include "qlnsat_memory.h"
#include "wqnat_test_support.h"
#include "wqnclicommon.h"

namespace {

// The library is initialised once for the suite, and the tests share its handle and one temporary
// directory, so state left in the library by one test is still there for the next.
class WqnatParsers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new at_test::TempDir();
        // The environment must be set before qlnsAtInitEx so that the library starts with the
        // temporary directory and not with the user's own data.
        setenv("KQR_HOME_DIR", WQNAT_HOME, 1);
        setenv("KQR_DATA_DIR", dir_->path().c_str(), 1);
        setenv("KQR_LHC_DIR", dir_->path().c_str(), 1);
        init_rc_ = qlnsAtInitEx(nullptr, &handle_, nullptr, 0, 0, 0);
    }
    static void TearDownTestSuite()
    {
        // The library is ended while its data directory still exists; the directory is removed
        // afterwards.
        if (handle_ != nullptr)
            qlnsAtTerminate(handle_);
        handle_ = nullptr;
        delete dir_;
    }
    // A fatal failure in SetUp keeps the test body from running, so no parser is called on a
    // library that did not start.
    void SetUp() override { ASSERT_EQ(0, init_rc_) << "the library did not initialise"; }

    static at_test::TempDir *dir_;
    static void *handle_;
    static int init_rc_;
};

at_test::TempDir *WqnatParsers::dir_ = nullptr;
void *WqnatParsers::handle_ = nullptr;
// Starts as a failure, so only a completed qlnsAtInitEx can let the tests run.
int WqnatParsers::init_rc_ = -1;


}  // namespace

TEST_F(WqnatParsers, BrokerArgumentsGiveHostPortAndExchangeData)
{
    // A non-empty third field turns the second into the znx port: "h:1556:svc" gives the record
    // host "h!1556!svc" and port 0, while "h:2821:" keeps 2821 as the plain port. The texts stay
    // as typed where the record holds a number: " 12x" becomes 12, and 99999999999 is capped at
    // 2147483647.
    struct Row {
        const char *argument;
        int result;
        bool record;  // a record comes back
        const char *recordHost;
        int recordPort;
        const char *host, *port, *znxPort, *serviceId;  // the texts ("-" unchanged)
    } rows[] = {
        {"h", 0, true, "h", 0, "h", "", "", ""},
        {"h:2821", 0, true, "h", 2821, "h", "2821", "", ""},
        {"h:1556:svc", 0, true, "h!1556!svc", 0, "h", "", "1556", "svc"},
        {"h:1556:svc:more", 0, true, "h!1556!svc", 0, "h", "", "1556", "svc"},
        {"h::svc", 0, true, "h:!svc", 0, "h", "", "", "svc"},
        {"h:2821:", 0, true, "h", 2821, "h", "2821", "", ""},
        {"[::1]:2821", 0, true, "::1", 2821, "::1", "2821", "", ""},
        {"[fe80::1]", 0, true, "fe80::1", 0, "fe80::1", "", "", ""},
        {"::1]:2821", WQN_BROKER_PARSE_ERROR, false, nullptr, 0, "-", "-", "-", "-"},
        {":x", WQN_BROKER_PARSE_ERROR, false, nullptr, 0, "-", "-", "-", "-"},
        {"", WQN_BROKER_PARSE_ERROR, false, nullptr, 0, "-", "-", "-", "-"},
        {"h: 12x", 0, true, "h", 12, "h", " 12x", "", ""},
        {"h:99999999999", 0, true, "h", 2147483647, "h", "99999999999", "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.argument);
        qlnsat_brokerinfo_t *record = nullptr;
        // The "-" tells a text the parser left alone from one it set to empty.
        std::string host = "-", port = "-", znx = "-", id = "-";
        EXPECT_EQ(row.result, parseAndAssignBrokerInfo(row.argument, &record, &host, &port, &znx, &id));
        if (row.record) {
            // Fatal, because the next lines dereference the record.
            ASSERT_NE(nullptr, record);
            EXPECT_STREQ(row.recordHost, record->host);
            EXPECT_EQ(row.recordPort, record->port);
        } else {
            EXPECT_EQ(nullptr, record);
        }
        EXPECT_EQ(row.host, host);
        EXPECT_EQ(row.port, port);
        EXPECT_EQ(row.znxPort, znx);
        EXPECT_EQ(row.serviceId, id);
        // The record is the library's memory, so it goes back through qlnsAtFree and not free. In
        // the error rows the pointer is null.
        qlnsAtFree(record);
    }
}

TEST_F(WqnatParsers, BrokerArgumentWithoutARecordFillsTheTexts)
{
    std::string host, port;
    // With no record asked for, an empty host is accepted, and the texts that are not wanted may
    // be null.
    EXPECT_EQ(0, parseAndAssignBrokerInfo(":2821", nullptr, &host, &port, nullptr, nullptr));
    EXPECT_EQ("", host);
    EXPECT_EQ("2821", port);
    EXPECT_EQ(nullptr, makeBrokerInfoStruct("", "1", "", ""));
}

TEST_F(WqnatParsers, HostTextsSplitIntoTheirParts)
{
    // The reverse of the "!" form above. An IPv6 address gets its brackets back, a missing part
    // leaves its text unchanged, and an empty host text changes nothing yet still returns 0.
    struct Row {
        const char *text, *host, *znxPort, *serviceId;
    } rows[] = {
        {"h!1556!svc", "h", "1556", "svc"},
        {"h!1556", "h", "1556", "-"},
        {"h", "h", "-", "-"},
        {"fe80::1", "[fe80::1]", "-", "-"},
        {"", "-", "-", "-"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        std::string host = "-", znx = "-", id = "-";
        EXPECT_EQ(0, parseBrokerInfoHost(row.text, host, znx, id));
        EXPECT_EQ(row.host, host);
        EXPECT_EQ(row.znxPort, znx);
        EXPECT_EQ(row.serviceId, id);
    }
}

TEST_F(WqnatParsers, DomainArgumentsGiveTypeAndName)
{
    // Empty fields are skipped, so ":name" gives a type and no name, and "a::b" equals "a:b". A
    // third field is dropped, and an empty argument falls back to "unixpwd".
    struct Row {
        const char *argument, *type, *name;  // null name: none
    } rows[] = {
        {"", "unixpwd", nullptr}, {"t", "t", nullptr}, {"a:b:c", "a", "b"},
        {":name", "name", nullptr}, {"a::b", "a", "b"}, {"unixpwd:x", "unixpwd", "x"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.argument);
        // The stale name shows that a missing name is set to null and not just left: EXPECT_STREQ
        // matches a null only with a null.
        qlnsat_domaininfo_t d{nullptr, const_cast<char *>("stale")};
        std::string out = wqnat_test::captured_stdout([&] { parseAndAssignDomain(&d, row.argument); });
        EXPECT_EQ("", out);
        EXPECT_STREQ(row.type, d.domaintype);
        EXPECT_STREQ(row.name, d.domainname);
    }
    // Colons alone contain no field at all. Unlike the empty argument, this is reported and gets
    // no default type.
    for (const char *colons : {":", ":::"}) {
        SCOPED_TRACE(colons);
        char keep[] = "keep";
        qlnsat_domaininfo_t d{keep, keep};
        std::string out = wqnat_test::captured_stdout([&] { parseAndAssignDomain(&d, colons); });
        EXPECT_EQ("\nwqnat parseAndAssignDomain ERROR Q-18-7114 Error Parsing Domain Name,Domain "
                  "Type not specified.\n\n",
                  out);
        // This compares addresses, not texts, so it shows that the pointer itself was not
        // replaced.
        EXPECT_EQ(keep, d.domaintype) << "no type is invented";
        EXPECT_EQ(keep, d.domainname);
    }
}

TEST_F(WqnatParsers, UserInformationFieldsAndTheirErrors)
{
    // The user ends at the first "/" or "@", whichever comes first. In "a/b@c@d" the last "@"
    // starts the domain, so the password is "b@c"; in "a@b/c@d" there is no password and the rest
    // is the domain.
    struct Row {
        const char *argument;
        const char *field[3];  // the field, or the exception's message
    } rows[] = {
        {"a@d", {"a", "invalid option", "d"}},
        {"a/p@d", {"a", "p", "d"}},
        {"a/b@c@d", {"a", "b@c", "d"}},
        {"a@b/c@d", {"a", "invalid option", "b/c@d"}},
        {"a/p@", {"incorrect input format", "incorrect input format", "incorrect input format"}},
        {"", {"incorrect input format", "incorrect input format", "incorrect input format"}},
        {"abc", {"incorrect input format", "incorrect input format", "incorrect input format"}},
        {"@d", {"incorrect input format", "incorrect input format", "incorrect input format"}},
        {"a@", {"a", "invalid option", "invalid option"}},
        {"/p@d", {"invalid option", "p", "d"}},
    };
    for (const Row &row : rows) {
        // Each field is asked for in a call of its own, so one argument can fail for one field and
        // succeed for another: "/p@d" has no user but still yields "p" and "d".
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(std::string(row.argument) + " field " + std::to_string(i));
            std::string field = "-";
            // One expected text serves both outcomes: an unexpected exception fails on its
            // message, and a missing one fails because the field is not the error text.
            try {
                EXPECT_EQ(0, parseUserInfo(row.argument, field, i));
                EXPECT_EQ(row.field[i], field);
            } catch (const WqnCliException &e) {
                EXPECT_EQ(row.field[i], e.getMessage());
                // A parse that throws must not have touched the caller's text.
                EXPECT_EQ("-", field);
            }
        }
    }
}
