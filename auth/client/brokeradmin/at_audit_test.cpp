// Audit records: the level filter over the event table, the exact record of the file store,
// escaping of outside texts, the record's size limit, the settings read from the broker section
// (store, destination, level, location) and the system-log store against a stand-in logger.
#include "client/brokeradmin/at_audit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/brokeradmin/admin_test_support.h"
#include "client/brokeradmin/kqr_audit.h"
#include "client/brokeradmin/pdradmin.h"
#include "client/common/at_log_capture.h"
#include "qlnsat_cert.h"

using admin_test::after_header;
using admin_test::BrokerProfile;
using admin_test::kBroker;

namespace {

std::string header_prefix()
{
    return "52522,195," + std::to_string(getpid()) + "," + std::to_string(gettid()) +
           ",brokerhost:2821,";
}

TEST(AuditEvents, TableHoldsSeventyEventsAndABugEventOutside)
{
    EXPECT_STREQ(adi_event(1)->name, "AT_INIT_FAIL");
    EXPECT_STREQ(adi_event(70)->name, "AT_MOD_PLUGIN_FAILED");
    EXPECT_STREQ(adi_event(37)->template_text, "Account %s is created in domain %s.");
    EXPECT_EQ(adi_event(63)->min_level, 1);
    EXPECT_EQ(adi_event(66)->severity, 3);
    for (int e : {0, 71, -5}) {
        SCOPED_TRACE(e);
        EXPECT_STREQ(adi_event(e)->name, "AT_UNKNOWN_EVENT");
        EXPECT_EQ(adi_event(e)->min_level, 3);
    }
}

// Writes one record of each event through a file context of the level; the events written.
std::vector<int> written_at_level(const at_test::TempDir &dir, int level, std::vector<int> events)
{
    std::string file = dir.file("level" + std::to_string(level) + ".log");
    adi_settings_t s{level, ADI_STORE_FILE, 52522, file.c_str()};
    adi_context_t *ctx = nullptr;
    EXPECT_EQ(adi_auditInit(&ctx, ADI_COMPONENT, "h:1", &s), 0);
    for (int e : events) {
        const adi_event_t *row = adi_event(e);
        adi_auditWrite(ctx, nullptr, e, row->min_level, row->severity, "Cat", 0, "x");
    }
    adi_auditFini(&ctx);
    EXPECT_EQ(ctx, nullptr);
    std::vector<int> seen;
    for (const std::string &line : admin_test::lines_of(atconfig_test::slurp(file)))
        seen.push_back(std::stoi(after_header(line)));
    return seen;
}

TEST(AuditLevels, EachLevelWritesTheEventsOfItsMinimumLevelAndBelow)
{
    at_test::TempDir dir;
    // AT_SECURITY_PERM and AT_SETSECLEVEL (1), AT_CREATEACNT (2), AT_LOGON (3), unknown (3).
    const std::vector<int> events = {63, 28, 37, 32, 99};
    struct Row {
        const char *name;
        int level;
        std::vector<int> written;
    } rows[] = {
        {"off", 0, {}},
        {"low", 1, {63, 28}},
        {"medium", 2, {63, 28, 37}},
        {"high", 3, {63, 28, 37, 32, 99}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(written_at_level(dir, r.level, events), r.written);
    }
}

TEST(AuditRecords, FileRecordOfACreatedPrincipalIsTheHeaderEventAndMessage)
{
    BrokerProfile p;
    ASSERT_EQ(p.open(), 0);
    pdr_handle_t pdr{};
    pdr.owner = p.admin();
    kqr_auditCreatePrpl(&pdr, "dom@tag", "alice", 0);
    p.close();
    std::vector<std::string> lines = p.audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], header_prefix() + "0,root: 37,2,PD_domain,Account alice is created in domain dom@tag.");
}

TEST(AuditRecords, SequenceNumbersCountWrittenRecords)
{
    BrokerProfile p;
    ASSERT_EQ(p.open(), 0);
    kqr_auditSecurityPermission(p.admin(), "One");
    kqr_auditSecurityPermission(p.admin(), "Two");
    p.close();
    std::vector<std::string> lines = p.audit();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(header_prefix() + "0,root: 63,1,Authorization,", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(header_prefix() + "1,root: 63,1,Authorization,", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("An attempt to execute administrative operations (Two) by a non "
                            "privilege user."),
              std::string::npos);
}

// Threads share one context only in the threaded library.
#ifndef AT_SINGLE_THREADED
TEST(AuditRecords, ConcurrentRecordsOfOneContextCarryDistinctSequenceNumbers)
{
    BrokerProfile p;
    ASSERT_EQ(p.open(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; i++)
                kqr_auditSecurityPermission(p.admin(), "op");
        });
    for (std::thread &t : threads)
        t.join();
    p.close();
    std::set<int> seq;
    for (const std::string &line : p.audit()) {
        // product, component, pid, tid, location, sequence
        size_t pos = 0;
        for (int field = 0; field < 5; field++)
            pos = line.find(',', pos) + 1;
        seq.insert(std::stoi(line.substr(pos)));
    }
    EXPECT_EQ(seq.size(), 200u);
    EXPECT_EQ(*seq.rbegin(), 199);
}
#endif

TEST(AuditRecords, OutsideTextsCannotBreakTheLineOrForgeFields)
{
    BrokerProfile p;
    ASSERT_EQ(p.open(), 0);
    pdr_handle_t pdr{};
    pdr.owner = p.admin();
    kqr_auditCreatePrpl(&pdr, "d,x", "evil\n52522,195,1,1,fake:1,0,root: 37", 0);
    adi_field_t old_f{}, new_f{};
    old_f.name = "Key,=1\r\n";
    old_f.type = ADI_FIELD_TEXT;
    old_f.value.text = "a\\b,c";
    new_f = old_f;
    new_f.value.text = "x";
    kqr_auditConfigChanged(p.admin(), &old_f, &new_f, 0);
    p.close();
    std::vector<std::string> lines = p.audit();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_header(lines[0]),
              "37,2,PD_domain,Account evil\\n52522\\,195\\,1\\,1\\,fake:1\\,0\\,root: 37 is created "
              "in domain d\\,x.");
    EXPECT_EQ(after_header(lines[1]),
              "15,3,ATconfig,Key\\,=1\\r\\n=a\\\\b\\,c,Key\\,=1\\r\\n=x,AT Broker's configuration "
              "is modified.");
}

TEST(AuditRecords, FieldsPastTheRecordLimitAreCutAndLaterFieldsDropped)
{
    at_test::TempDir dir;
    std::string file = dir.file("a.log");
    adi_settings_t s{3, ADI_STORE_FILE, 7, file.c_str()};
    adi_context_t *ctx = nullptr;
    ASSERT_EQ(adi_auditInit(&ctx, ADI_COMPONENT, "h:1", &s), 0);
    adi_fields_t fields{};
    std::string big(127, 'v');
    for (int i = 0; i < 12; i++) {
        fields.entry[i].name = "n";
        fields.entry[i].type = ADI_FIELD_TEXT;
        fields.entry[i].value.text = big.c_str();
    }
    fields.entry[12].name = "last";
    fields.entry[12].type = ADI_FIELD_BOOL;
    fields.entry[12].value.b = 1;
    fields.count = 13;
    EXPECT_GT(adi_auditWrite(ctx, &fields, 69, 2, 2, "Plugin Management", 1, "Plugin %s is modified.",
                             "pam"),
              0);
    adi_auditFini(&ctx);
    std::vector<std::string> lines = admin_test::lines_of(atconfig_test::slurp(file));
    ASSERT_EQ(lines.size(), 1u);
    const std::string tail = "Plugin pam is modified.";
    ASSERT_GE(lines[0].size(), tail.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
    EXPECT_EQ(lines[0].size(), 1024 + tail.size());
    EXPECT_EQ(lines[0].find("last="), std::string::npos);
}

TEST(AuditRecords, BooleanAndNumberFieldsAndAFailedStoreChange)
{
    at_test::TempDir dir;
    std::string file = dir.file("a.log");
    adi_settings_t s{1, ADI_STORE_FILE, 7, file.c_str()};
    adi_context_t *ctx = nullptr;
    ASSERT_EQ(adi_auditInit(&ctx, ADI_COMPONENT, "h:1", &s), 0);
    adi_fields_t f{};
    f.entry[0] = {"t", ADI_FIELD_BOOL, {}, 0};
    f.entry[0].value.b = 1;
    f.entry[1] = {"f", ADI_FIELD_BOOL, {}, 0};
    f.entry[1].value.b = 0;
    f.entry[2] = {"i", ADI_FIELD_INT, {}, 0};
    f.entry[2].value.i = -5;
    f.entry[3] = {"u", ADI_FIELD_UINT, {}, 0};
    f.entry[3].value.u = 4000000000u;
    f.count = 4;
    adi_auditWrite(ctx, &f, 19, 1, 0, "ATConfig_CredStore", 1,
                   "An attempt to set credstore failed with system error %d", 0x6016);
    adi_auditFini(&ctx);
    std::vector<std::string> lines = admin_test::lines_of(atconfig_test::slurp(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_header(lines[0]), "19,0,ATConfig_CredStore,t=TRUE,f=FALSE,i=-5,u=4000000000,An "
                                      "attempt to set credstore failed with system error 24598");
}

TEST(AuditRecords, DeadOrMissingContextsWriteNothing)
{
    EXPECT_EQ(adi_auditWrite(nullptr, nullptr, 1, 1, 1, "c", 0, "x"), -2);
    adi_context_t fake{};
    EXPECT_EQ(adi_auditWrite(&fake, nullptr, 1, 1, 1, "c", 0, "x"), -2);
    // None of the event functions fails on a handle without auditing.
    kqr_auditSecurityPermission(nullptr, "x");
    kqr_auditSecLevel(nullptr, 1, 0);
}

TEST(AuditEventsOfTheCore, SetStoreSecLevelTrustAndDomainMapRecords)
{
    BrokerProfile p;
    ASSERT_EQ(p.open(), 0);
    qlnsat_store_details_t store{};
    store.store_type = QLNSAT_STORE_FILE;
    store.utf8_dir_name = const_cast<char *>("/store");
    kqr_auditSetStore(p.admin(), &store, 0);
    kqr_auditSetStore(p.admin(), &store, 0x6016);
    kqr_auditSecLevel(p.admin(), 2, 0);
    kqr_auditSecLevel(p.admin(), 7, 1);
    qlnsat_brokerinfo_t b{const_cast<char *>("bhost"), 14149};
    kqr_auditSetupTrust(p.admin(), &b, 1, 0);
    qlnsat_brokerinfo_t nohost{nullptr, 0};
    kqr_auditSetupTrust(p.admin(), &nohost, 0, 5);
    qlnsat_domaininfo_t d{const_cast<char *>("qx"), const_cast<char *>("dom")};
    qlnsat_domain_broker_entry_t e{&d, &b};
    kqr_auditDelDomain(p.admin(), &e, 1, 0);
    kqr_auditRmTrust(p.admin(), "CN=x", 0x603C);
    p.close();
    std::vector<std::string> lines = p.audit();
    ASSERT_EQ(lines.size(), 8u);
    std::vector<std::string> want = {
        "17,0,ATConfig_CredStore,Credential Store is set to file at /store without obfuscation",
        "19,0,ATConfig_CredStore,An attempt to set credstore failed with system error 24598",
        "28,0,SetSecurityLevel,Security level of AT broker is set to high",
        "29,0,SetSecurityLevel,An attempt to change security level to invalid failed.",
        "30,0,systrust,Broker bhost:14149 is added as a trusted point at security level medium",
        "31,0,systrust,An attempt to setup trust to broker brokerhost:2821 at security level low "
        "failed.",
        "53,2,DBMap,Broker Domain Entry (broker=bhost:14149, domain=dom:qx) is deleted from the "
        "global broker domain map.",
        "63,1,Authorization,An attempt to execute administrative operations (RemoveTrust) by a "
        "non privilege user.",
    };
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_EQ(after_header(lines[i]), want[i]) << i;
}

// The settings of the broker section and where the records go.
TEST(AuditStart, LocationComesFromTheBrokerSection)
{
    struct Row {
        const char *name;
        std::function<void(BrokerProfile &)> setup;
        const char *location;
    } rows[] = {
        {"executable name and current port", [](BrokerProfile &) {}, "brokerhost:2821"},
        {"issuing broker with its port",
         [](BrokerProfile &p) {
             p.remove_broker_value("BrokerExeName");
             p.set_string(kBroker, "BrokerName", "issuer");
             p.set_int(kBroker, "BrokerPort", 3000);
         },
         "issuer:3000"},
        {"issuing broker without port: localhost",
         [](BrokerProfile &p) {
             p.remove_broker_value("BrokerExeName");
             p.set_string(kBroker, "BrokerName", "issuer");
         },
         "localhost:2821"},
        {"IP acceptor disabled: exchange port",
         [](BrokerProfile &p) {
             p.set_int(kBroker, "DisableIPAcceptor", 1);
             p.set_int(kBroker, "UpdatedZNXPort", 1600);
         },
         "brokerhost:1600"},
        {"IP acceptor disabled, no exchange port",
         [](BrokerProfile &p) { p.set_int(kBroker, "DisableIPAcceptor", 1); }, "brokerhost:1556"},
        {"no ports at all",
         [](BrokerProfile &p) {
             p.remove_broker_value("CurrentBrokerPort");
             p.remove_broker_value("UpdatedBrokerPort");
         },
         "brokerhost:2821"},
        {"updated port only",
         [](BrokerProfile &p) { p.remove_broker_value("CurrentBrokerPort"); }, "brokerhost:2822"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        BrokerProfile p;
        r.setup(p);
        ASSERT_EQ(p.open(), 0);
        ASSERT_NE(p.admin()->audit, nullptr);
        EXPECT_STREQ(p.admin()->audit->location, r.location);
        EXPECT_STREQ(adi_last_location(), r.location);
    }
}

TEST(AuditStart, StoreAndLevelSettings)
{
    struct Row {
        const char *name;
        const char *store; // null: not set
        bool dest;
        const char *level; // null: not set
        bool context;
        int driver;
        int want_level;
    } rows[] = {
        {"no settings: system log, medium", nullptr, false, nullptr, true, ADI_STORE_SYSLOG, 2},
        {"filelog with destination", "FileLog", true, "LOW", true, ADI_STORE_FILE, 1},
        {"dblog without destination: system log", "dblog", false, "high", true, ADI_STORE_SYSLOG,
         3},
        {"dblog with destination: no auditing", "DBLOG", true, nullptr, false, 0, 0},
        {"unknown store and level", "tape", true, "loud", true, ADI_STORE_SYSLOG, 2},
        {"level off", "filelog", true, "Off", true, ADI_STORE_FILE, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        BrokerProfile p;
        p.remove_broker_value("AuditStore");
        p.remove_broker_value("AuditLogDest");
        if (r.store != nullptr)
            p.set_string(kBroker, "AuditStore", r.store);
        if (r.dest)
            p.set_string(kBroker, "AuditLogDest", p.audit_file());
        if (r.level != nullptr)
            p.set_string(kBroker, "AuditLevel", r.level);
        ASSERT_EQ(p.open(), 0);
        if (!r.context) {
            EXPECT_EQ(p.admin()->audit, nullptr);
            continue;
        }
        ASSERT_NE(p.admin()->audit, nullptr);
        EXPECT_EQ(p.admin()->audit->driver->store, r.driver);
        EXPECT_EQ(p.admin()->audit->level, r.want_level);
    }
}

TEST(AuditStart, FileStoreWithoutDestinationWritesToTheLibraryLogDirectory)
{
    BrokerProfile p;
    p.remove_broker_value("AuditLogDest");
    int rc = at_test::run_in_child([&] {
        if (!at_test::private_tmpfs_over("/var"))
            return at_test::kChildCannotSetUp;
        if (chdir(p.dir().path().c_str()) != 0 || p.open() != 0)
            return 10;
        kqr_auditSecurityPermission(p.admin(), "Probe");
        p.close();
        struct stat st;
        if (stat(ADI_LOG_DIR, &st) != 0 || (st.st_mode & 0777) != 0700)
            return 11;
        if (stat(ADI_DEFAULT_FILE, &st) != 0 || (st.st_mode & 0777) != 0600)
            return 12;
        std::string text = atconfig_test::slurp(ADI_DEFAULT_FILE);
        if (text.find("(Probe)") == std::string::npos)
            return 13;
        // Nothing lands in the working directory.
        return access("atad.log", F_OK) == 0 ? 14 : 0;
    });
    if (rc == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(rc, 0);
}

TEST(AuditStart, SystemLogRecordsGoToTheAuthFacilityAtCriticalPriority)
{
    BrokerProfile p;
    p.remove_broker_value("AuditStore");
    p.remove_broker_value("AuditLogDest");
    std::vector<std::string> messages;
    bool skipped = false;
    ASSERT_TRUE(admin_test::capture_syslog(
        [&] {
            if (p.open() != 0)
                _exit(10);
            kqr_auditSecurityPermission(p.admin(), "Probe");
            p.close();
        },
        &messages, &skipped));
    if (skipped)
        GTEST_SKIP() << "no private mount namespace";
    ASSERT_EQ(messages.size(), 1u);
    const std::string &m = messages[0];
    // <priority>, the identity, then the record and its newline.
    EXPECT_EQ(m.rfind("<" + std::to_string(LOG_AUTH | LOG_CRIT) + ">", 0), 0u) << m;
    EXPECT_NE(m.find("Korvane Authentication"), std::string::npos) << m;
    EXPECT_NE(m.find(",brokerhost:2821,0,root: 63,1,Authorization,An attempt to execute "
                     "administrative operations (Probe) by a non privilege user.\n"),
              std::string::npos)
        << m;
}

TEST(AuditStart, HandleWithoutBrokerAdministrationLeavesAuditingOff)
{
    at_test::clear_log();
    kqr_auditStart(nullptr);
    EXPECT_NE(at_test::log_text().find("Audit: off cuz atadmin context is NULL"), std::string::npos);
}

TEST(AuditMessages, MoreThanSixArgumentsMakeNoMessage)
{
    char out[64];
    va_list none;
    auto call = [&](int argc, ...) {
        va_start(none, argc);
        int rc = makeMessage("%s", argc, "p", none, out, sizeof out);
        va_end(none);
        return rc;
    };
    EXPECT_EQ(call(7, "a"), -1);
    EXPECT_EQ(call(1, nullptr), 1); // a null text is empty
    EXPECT_STREQ(out, "p");
}

}  // namespace
