// The exports for domains, the domain-to-broker map, the broker profile's debug level and
// service registration, on real library handles. Every case runs in a process of its own with
// private /etc and /var; the broker protocol is a stand-in that records what it is asked.
#include "client/api/domains/at_client_domains.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "client/api/at_client_handle.h"
#include "client/atconfig/atconfig_profile_test_support.h"
#include "client/atconfig/atconfig_test_support.h"
#include "client/common/at_alloc.h"
#include "client/utils/at_hostname.h"
#include "qlnsat_api.h"

namespace {

// What the stand-in protocol was asked.
struct ProtocolCalls {
    // Counts the calls, so a test can tell one request from none or several. The cases run in
    // their own processes, so it starts at 0 in each.
    int registrations = 0;
    std::string credential, broker, entry;
    int port = 0;
    bool unregister = false;
} g_calls;

// Frees the object that get_at_protocol allocated; the method table is static and stays.
int fake_finalize(at_protocol_t *p)
{
    at_free(p);
    return 0;
}

// Success with no domain, the answer that qlnsAtGetDomainInfos must turn into
// QLNSAT_ERR_NOSUCHDOMAIN.
int fake_domain_infos(at_protocol_handle_t *, qlnsat_domaininfo_t **domains, int *count)
{
    *domains = nullptr;
    *count = 0;
    return 0;
}

// Gives one domain where fake_domain_infos gives none, so the count shows which of the two methods
// the export chose.
int fake_domain_infos_ex(at_protocol_handle_t *, const qlnsat_brokerinfo_t *,
                         qlnsat_domaininfo_t **domains, int *count)
{
    *domains = static_cast<qlnsat_domaininfo_t *>(at_calloc(sizeof **domains, nullptr));
    *count = 1;
    return 0;
}

// Copies the texts into strings, because the pointers belong to the caller and may be gone when
// the test looks. The broker's host and the entry's text must not be null; a null credential is
// recorded as "<null>".
int fake_register_args(void *, const char *credential, const qlnsat_brokerinfo_t *broker,
                       const at_service_record_t *record)
{
    g_calls.registrations++;
    g_calls.credential = credential != nullptr ? credential : "<null>";
    g_calls.broker = broker->host;
    g_calls.port = broker->port;
    g_calls.entry = record->entry->str;
    g_calls.unregister = record->unregister != nullptr;
    return 0;
}

const at_protocol_method_t *fake_methods()
{
    static at_protocol_method_t m = [] {
        // Value-initialised, so the methods not set below stay null, and exports that need them
        // answer that there is no broker protocol.
        at_protocol_method_t t{};
        t.protocol_finalize = fake_finalize;
        t.get_domain_infos = fake_domain_infos;
        t.get_domain_infos_ex = fake_domain_infos_ex;
        // The stand-in takes the handle as an untyped pointer.
        t.send_register_unregister =
            reinterpret_cast<decltype(t.send_register_unregister)>(fake_register_args);
        return t;
    }();
    return &m;
}

}  // namespace

// The library's protocol object, in this test: the stand-in above.
extern "C" at_protocol_t *get_at_protocol(void)
{
    // A new object for each call, released by fake_finalize, while the method table is shared.
    auto *p = static_cast<at_protocol_t *>(at_calloc(sizeof(at_protocol_t), nullptr));
    if (p != nullptr)
        p->method = fake_methods();
    return p;
}

namespace {

using at_test::TempDir;

// Checks inside a child process: print what failed and end with its number.
#define CHECK_IN_CHILD(cond, n)                                                \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "child check %d failed: %s\n", (n), #cond); \
            return (n);                                                        \
        }                                                                      \
    } while (0)

// The argument runs a whole child process, so it is evaluated once into rc_. GTEST_SKIP returns
// from the enclosing function, which is why the macro stands directly in a test body: a machine
// that cannot make the private mounts skips the case rather than failing it.
#define EXPECT_CHILD_PASSES(rc)                                          \
    do {                                                                 \
        int rc_ = (rc);                                                  \
        if (rc_ == at_test::kChildCannotSetUp)                           \
            GTEST_SKIP() << "cannot make private mounts or change user"; \
        EXPECT_EQ(0, rc_);                                               \
    } while (0)

// Runs fn in a fresh child without the caller's KQR_ variables, the local-host-credential
// directory in lhc; the child's own leak check runs before it ends (it ends with _exit).
int in_fresh_process(const std::string &lhc, const std::function<int()> &fn)
{
    return at_test::run_in_child([&] {
        for (const char *v : {"KQR_DATA_DIR", "KQR_HOME_DIR", "KQR_USE_LIBPATH", "KQR_LHC_DIR",
                              "KQR_PROFILE_BASE_DIR", "KQR_DONOT_IGNORE_DATA_DIR", "KQR_LOG",
                              "AtClientDebugLog"})
            unsetenv(v);
        // Must follow the loop above, which removes this same variable.
        setenv("KQR_LHC_DIR", lhc.c_str(), 1);
        int rc = fn();
#if defined(__SANITIZE_ADDRESS__)
        // Checked only after a pass, so that a leak does not hide the number of a failed check; 98
        // lies outside the numbers the cases use.
        if (rc == 0 && __lsan_do_recoverable_leak_check() != 0)
            rc = 98;
#endif
        return rc;
    });
}

constexpr const char *kBrokerSection = "Security\\Authentication\\Authentication Broker";
// The header's AT_REGISTRATION_SECTION followed by AT_REGISTRATION_LOCAL, spelt out here so that a
// change to either macro shows up as a failing test.
constexpr const char *kRegistration =
    "Security\\Authentication\\Authentication Broker\\Registration\\localhost";

// A data directory whose root profile is a broker profile (written before the handle opens it).
struct BrokerData {
    TempDir data;
    std::string profile_dir() const { return data.path() + "/root/.QLNSat/profile"; }
    std::string conf() const { return profile_dir() + "/QLNSatlocal.conf"; }
    std::string audit() const { return data.path() + "/audit.log"; }
    // Without a broker the file is written empty, which is what makes the profile a plain one.
    // With one, DebugLevel starts at 1, the old value the debug level test relies on, and the
    // audit goes to a file the tests can read.
    void write(bool broker) const
    {
        std::string dir = data.path() + "/root";
        // One level at a time, since mkdir does not make parent directories.
        mkdir(dir.c_str(), 0700);
        mkdir((dir + "/.QLNSat").c_str(), 0700);
        mkdir(profile_dir().c_str(), 0700);
        std::string text;
        if (broker)
            text = std::string("[") + kBrokerSection + "]\n\"Version\"=\"6.0\"\n" +
                   "\"Mode\"=dword:00000003\n\"DebugLevel\"=dword:00000001\n" +
                   "\"AuditStore\"=\"filelog\"\n\"AuditLogDest\"=\"" + audit() + "\"\n";
        atconfig_test::write_text(conf(), text);
    }
};

void *open_handle(const std::string &data_dir)
{
    qlnsat_profile_t p{};
    // A local copy, because the profile field takes a writable char pointer; it lives until
    // qlnsAtInitEx has returned.
    std::string d = data_dir;
    p.kqr_data_dir = d.data();
    void *h = nullptr;
    return qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0) == 0 ? h : nullptr;
}

// Runs fn with a handle on the data directory, in a fresh process with private /etc and /var.
int with_handle(const BrokerData &b, bool broker, const std::function<int(void *)> &fn)
{
    TempDir lhc;
    return in_fresh_process(lhc.path(), [&] {
        // The private accounts come first, so that the profile is written and the handle opened
        // inside them.
        if (!atconfig_test::private_accounts("/root", "/nonexistent"))
            return at_test::kChildCannotSetUp;
        b.write(broker);
        void *h = open_handle(b.data.path());
        CHECK_IN_CHILD(h != nullptr, 90);
        int rc = fn(h);
        // The handle is closed even when fn failed, and before the leak check in in_fresh_process
        // looks. A failing close gives 91 in place of fn's number.
        CHECK_IN_CHILD(qlnsAtTerminate(h) == 0, 91);
        return rc;
    });
}

// Reads the list from the profile file itself, not through the handle, so the tests see what was
// really stored. rc tells an absent value from an empty text.
std::string service_list(const BrokerData &b, int *rc)
{
    atconfig_test::Store s(b.conf());
    std::string v;
    *rc = s.get_string(kRegistration, "ServiceName", &v);
    return v;
}

// Without a broker the BrokerName attribute is left out altogether by passing 2 records of the 3,
// which is not the same case as a BrokerName whose value is null.
int reg(void *h, const char *product, const char *version, int op, const char *broker = nullptr)
{
    qlnsat_service_attr_t attrs[3] = {{const_cast<char *>("ProductName"), nullptr,
                                       const_cast<char *>(product), nullptr},
                                      {const_cast<char *>("ProductVersion"), nullptr,
                                       const_cast<char *>(version), nullptr},
                                      {const_cast<char *>("BrokerName"), nullptr,
                                       const_cast<char *>(broker), nullptr}};
    int n = broker != nullptr ? 3 : 2;
    return op == 0 ? qlnsAtRegisterService(&h, attrs, n) : qlnsAtUnregisterService(&h, attrs, n);
}

TEST(ServiceRegistration, LocalEntriesAreComparedWholeAndTheLastOneTakesItsSection)
{
    BrokerData b;
    EXPECT_CHILD_PASSES(with_handle(b, true, [&](void *h) {
        int rc = 0;
        // An entry that holds another as a part of its text is another entry.
        CHECK_IN_CHILD(reg(h, "pp", "1.0", 0) == 0, 1);
        // "pp:1.0@localhost" contains "p:1.0@localhost" from its second character on, so a plain
        // text search would wrongly answer that p is registered already.
        CHECK_IN_CHILD(reg(h, "p", "1.0", 0) == 0, 2);
        CHECK_IN_CHILD(reg(h, "p", "1.0", 0) == QLNSAT_SERVICE_REGISTERED, 3);
        CHECK_IN_CHILD(reg(h, "q", "2", 0) == 0, 4);
        CHECK_IN_CHILD(service_list(b, &rc) == "pp:1.0@localhost;p:1.0@localhost;q:2@localhost", 5);
        // Taking out the middle entry must leave one separator between its neighbours, not two and
        // not none.
        CHECK_IN_CHILD(reg(h, "p", "1.0", 1) == 0, 6); // the middle one
        CHECK_IN_CHILD(service_list(b, &rc) == "pp:1.0@localhost;q:2@localhost", 7);
        CHECK_IN_CHILD(reg(h, "p", "1.0", 1) == QLNSAT_SERVICE_NOT_REGISTERED, 8);
        CHECK_IN_CHILD(reg(h, "pp", "1.0", 1) == 0 && reg(h, "q", "2", 1) == 0, 9);
        // Called for rc alone: with the last entry gone the value is not found, rather than found
        // empty.
        service_list(b, &rc);
        CHECK_IN_CHILD(rc == QLNSAT_ERR_NOTFOUND, 10);
        atconfig_test::Store s(b.conf());
        std::string v;
        CHECK_IN_CHILD(s.get_string(kRegistration, "ServiceName", &v) == QLNSAT_ERR_NOTFOUND, 11);
        // Looks for the section's header in the raw text, since an empty section left behind would
        // also answer that the value is not found.
        CHECK_IN_CHILD(atconfig_test::slurp(b.conf()).find("Registration\\localhost]") ==
                      std::string::npos,
                  12);
        // Each change left one record.
        std::string audit = atconfig_test::slurp(b.audit());
        int records = 0;
        for (size_t pos = 0; (pos = audit.find("15,3,ATconfig,ServiceName=", pos)) !=
                             std::string::npos;
             pos++)
            records++;
        // Three registrations (pp, p, q) and three removals (p, pp, q) make 6; the repeated
        // registration and the repeated removal changed nothing and add no record.
        CHECK_IN_CHILD(records == 6, 13);
        // The record of the last removal: the old value is the one entry left, the new value is
        // empty.
        CHECK_IN_CHILD(audit.find("ServiceName=q:2@localhost,ServiceName=,") !=
                      std::string::npos,
                  14);
        return 0;
    }));
}

TEST(ServiceRegistration, ArgumentsAndTheCallersRights)
{
    BrokerData b;
    EXPECT_CHILD_PASSES(with_handle(b, true, [&](void *h) {
        // An attribute with a name of no interest does not count as an error of its own; the call
        // fails for want of a product.
        qlnsat_service_attr_t none[1] = {{const_cast<char *>("Other"), nullptr,
                                          const_cast<char *>("x"), nullptr}};
        CHECK_IN_CHILD(qlnsAtRegisterService(&h, none, 1) == QLNSAT_SERVICE_NO_PRODUCT, 1);
        // A null value counts the same as an attribute that was not passed.
        CHECK_IN_CHILD(reg(h, nullptr, "1", 0) == QLNSAT_SERVICE_NO_PRODUCT, 2);
        CHECK_IN_CHILD(reg(h, "p", nullptr, 0) == QLNSAT_SERVICE_NO_VERSION, 3);
        qlnsat_service_attr_t only_product[1] = {{const_cast<char *>("ProductName"), nullptr,
                                                  const_cast<char *>("p"), nullptr}};
        CHECK_IN_CHILD(qlnsAtRegisterService(&h, only_product, 1) == QLNSAT_SERVICE_NO_VERSION, 4);
        // A null broker name becomes "localhost" in the caller's record: a local registration.
        qlnsat_service_attr_t attrs[3] = {
            {const_cast<char *>("ProductName"), nullptr, const_cast<char *>("p"), nullptr},
            {const_cast<char *>("ProductVersion"), nullptr, const_cast<char *>("1"), nullptr},
            {const_cast<char *>("BrokerName"), nullptr, nullptr, nullptr}};
        CHECK_IN_CHILD(qlnsAtRegisterService(&h, attrs, 3) == 0, 5);
        CHECK_IN_CHILD(attrs[2].value != nullptr && std::string(attrs[2].value) == "localhost", 6);
        // The arguments are valid, so the refusal can come only from the caller's rights, and the
        // next check shows that it is audited under the name of the operation.
        int rc = at_test::run_as_nobody([&] { return reg(h, "n", "1", 0); });
        CHECK_IN_CHILD(rc == QLNSAT_SERVICE_NOT_ROOT, 7);
        CHECK_IN_CHILD(atconfig_test::slurp(b.audit()).find("(RegisterService)") != std::string::npos,
                  8);
        return 0;
    }));
}

TEST(ServiceRegistration, AProfileWithoutABrokerHasNoLocalRegistration)
{
    BrokerData b;
    EXPECT_CHILD_PASSES(with_handle(b, false, [&](void *h) {
        // The arguments are complete and the caller is root, so what is refused here is the
        // profile, which has no broker section.
        CHECK_IN_CHILD(reg(h, "p", "1", 0) == QLNSAT_SERVICE_NO_BROKER, 1);
        return 0;
    }));
}

TEST(ServiceRegistration, ConcurrentRegistrationsLoseNoEntry)
{
    BrokerData b;
    EXPECT_CHILD_PASSES(with_handle(b, true, [&](void *) {
        std::vector<pid_t> kids;
        // Two processes with a handle each add 25 entries to one value at the same time. If
        // reading the list and writing it back were not one guarded step, one process would
        // overwrite what the other had just added.
        for (const char *who : {"a", "b"}) {
            pid_t pid = fork();
            if (pid == 0) {
                void *h = open_handle(b.data.path());
                for (int i = 0; h != nullptr && i < 25; i++)
                    if (reg(h, (std::string(who) + std::to_string(i)).c_str(), "1", 0) != 0)
                        _exit(2);
                // Ends with _exit so that the forked copy does not run on into the rest of the
                // test. Status 1 means no handle, 2 a failed registration.
                _exit(h != nullptr ? 0 : 1);
            }
            kids.push_back(pid);
        }
        for (pid_t k : kids) {
            int status = 0;
            CHECK_IN_CHILD(waitpid(k, &status, 0) == k && WIFEXITED(status) &&
                          WEXITSTATUS(status) == 0,
                      1);
        }
        int rc = 0;
        std::string list = service_list(b, &rc);
        // Entries are separators plus one, with an empty list as 0: the names a0 to a24 and b0 to
        // b24 give 49 semicolons and so 50 entries.
        int entries = list.empty() ? 0 : 1;
        for (char c : list)
            entries += c == ';';
        CHECK_IN_CHILD(entries == 50, 2);
        return 0;
    }));
}

TEST(ServiceRegistration, ARemoteBrokerIsAskedOverTheProtocol)
{
    BrokerData b;
    EXPECT_CHILD_PASSES(with_handle(b, false, [&](void *h) {
        at_string_t fq{nullptr, 0};
        // The side in the entry of a remote registration is this machine's full name, not
        // "localhost", so the expected text is built from it.
        CHECK_IN_CHILD(at_get_fqhostname(&fq) == 0, 1);
        std::string host = fq.str;
        at_strfini(&fq);
        qlnsat_service_attr_t attrs[4] = {
            {const_cast<char *>("ProductName"), nullptr, const_cast<char *>("prod"), nullptr},
            {const_cast<char *>("ProductVersion"), nullptr, const_cast<char *>("2.1"), nullptr},
            {const_cast<char *>("BrokerName"), nullptr, const_cast<char *>("remote.example"),
             nullptr},
            {const_cast<char *>("Credential"), nullptr, const_cast<char *>("PEM"), nullptr}};
        // Works on a profile without a broker, because a named remote broker is asked over the
        // protocol and the local list is not used.
        CHECK_IN_CHILD(qlnsAtUnregisterService(&h, attrs, 4) == 0, 2);
        CHECK_IN_CHILD(g_calls.registrations == 1 && g_calls.unregister, 3);
        CHECK_IN_CHILD(g_calls.entry == "prod:2.1@" + host, 4);
        // No port was passed, so the broker record carries AT_REMOTE_BROKER_PORT, 2821.
        CHECK_IN_CHILD(g_calls.broker == "remote.example" && g_calls.port == 2821, 5);
        CHECK_IN_CHILD(g_calls.credential == "PEM", 6);
        return 0;
    }));
}

TEST(DomainMap, EntriesOfTheProfilesMap)
{
    BrokerData b;
    EXPECT_CHILD_PASSES(with_handle(b, true, [&](void *h) {
        // Values that no right answer would leave in place, so the check for null and 0 proves
        // that the call set both outputs.
        qlnsat_domain_broker_entry_t *entries = reinterpret_cast<qlnsat_domain_broker_entry_t *>(1);
        int count = -1;
        CHECK_IN_CHILD(qlnsAtGetDomainBrokerEntries(h, &entries, &count, 0) == 0, 1);
        CHECK_IN_CHILD(entries == nullptr && count == 0, 2);
        // The type comes first in this record and the name second, as the checks after reading the
        // entry back confirm.
        qlnsat_domaininfo_t d{const_cast<char *>("qx"), const_cast<char *>("dom@clu")};
        qlnsat_brokerinfo_t br{const_cast<char *>("bhost"), 14149};
        qlnsat_domain_broker_entry_t e{&d, &br};
        CHECK_IN_CHILD(qlnsAtAddDomainInfoEntry(h, &e, 0) == 0, 3);
        CHECK_IN_CHILD(qlnsAtGetDomainBrokerEntries(h, &entries, &count, 0) == 0 && count == 1, 4);
        CHECK_IN_CHILD(std::string(entries[0].domain->domaintype) == "qx" &&
                      std::string(entries[0].domain->domainname) == "dom@clu" &&
                      std::string(entries[0].broker->host) == "bhost" &&
                      entries[0].broker->port == 14149,
                  5);
        // One call frees the array with its records and texts; anything it left behind would show
        // in the leak check at the end of the child.
        qlnsAtFree(entries);
        qlnsat_brokerinfo_t *brokers = nullptr;
        CHECK_IN_CHILD(qlnsAtGetBrokerInfos(h, &d, &brokers, &count) == 0 && count == 1 &&
                      std::string(brokers[0].host) == "bhost",
                  6);
        qlnsAtFree(brokers);
        CHECK_IN_CHILD(qlnsAtDeleteDomainInfoEntry(h, &e, 0) == 0, 7);
        CHECK_IN_CHILD(qlnsAtGetDomainBrokerEntries(h, &entries, &count, 0) == 0 && count == 0, 8);
        // The deletion is audited with broker as host:port and domain as name:type.
        CHECK_IN_CHILD(atconfig_test::slurp(b.audit()).find(
                      "53,2,DBMap,Broker Domain Entry (broker=bhost:14149, domain=dom@clu:qx) is "
                      "deleted from the local broker domain map.") != std::string::npos,
                  9);
        CHECK_IN_CHILD(qlnsAtAddDomainInfoEntry(h, nullptr, 0) == QLNSAT_ERR_INVALIDARG, 10);
        // Preset to the handle, so the nulls found afterwards must come from the call.
        void *first = h, *second = h;
        CHECK_IN_CHILD(qlnsAtGetCluster(h, &first, &second) == 0 && first == nullptr &&
                      second == nullptr,
                  11);
        return 0;
    }));
}

TEST(DomainMap, ABrokerThatServesNoDomainIsReported)
{
    BrokerData b;
    EXPECT_CHILD_PASSES(with_handle(b, false, [&](void *h) {
        qlnsat_domaininfo_t *domains = nullptr;
        int count = 0;
        // A null broker leads to fake_domain_infos, whose empty success must come back as a
        // failure.
        CHECK_IN_CHILD(qlnsAtGetDomainInfos(h, nullptr, &domains, &count) == QLNSAT_ERR_NOSUCHDOMAIN,
                  1);
        CHECK_IN_CHILD(domains == nullptr && count == 0, 2);
        qlnsat_brokerinfo_t br{const_cast<char *>("bhost"), 0};
        // A broker with a host leads to fake_domain_infos_ex and its single domain; the port of 0
        // does not matter for that choice.
        CHECK_IN_CHILD(qlnsAtGetDomainInfos(h, &br, &domains, &count) == 0 && count == 1, 3);
        qlnsAtFree(domains);
        CHECK_IN_CHILD(qlnsAtGetDomainInfos(nullptr, nullptr, &domains, &count) ==
                      QLNSAT_ERR_INVALIDARG,
                  4);
        return 0;
    }));
}

TEST(BrokerDebugLevel, OnlyABrokerProfileHasOneAndChangesAreAudited)
{
    // Two data directories, because the kind of profile is fixed when it is written, before the
    // handle opens it.
    BrokerData plain, broker;
    EXPECT_CHILD_PASSES(with_handle(plain, false, [&](void *h) {
        CHECK_IN_CHILD(qlnsAtSetBrokerDebugLevel(h, 3) == QLNSAT_ERR_NOTBROKERPROFILE, 1);
        CHECK_IN_CHILD(qlnsAtSetBrokerDebugLevel(nullptr, 3) == QLNSAT_ERR_INVALIDARG, 2);
        return 0;
    }));
    EXPECT_CHILD_PASSES(with_handle(broker, true, [&](void *h) {
        // The profile starts at level 1, so this call must succeed without a write; the search for
        // a record from 1 to 1 further down proves that none was made.
        CHECK_IN_CHILD(qlnsAtSetBrokerDebugLevel(h, 1) == 0, 1); // unchanged
        CHECK_IN_CHILD(qlnsAtSetBrokerDebugLevel(h, 4) == 0, 2);
        // Opened after the change and on the file itself, so it shows the stored level and not one
        // held by the handle.
        atconfig_test::Store s(broker.conf());
        int32_t level = 0;
        CHECK_IN_CHILD(s.get_int(kBrokerSection, "DebugLevel", &level) == 0 && level == 4, 3);
        std::string audit = atconfig_test::slurp(broker.audit());
        CHECK_IN_CHILD(audit.find("DebugLevel=1,DebugLevel=4,") != std::string::npos, 4);
        CHECK_IN_CHILD(audit.find("DebugLevel=1,DebugLevel=1,") == std::string::npos, 5);
        int rc = at_test::run_as_nobody([&] { return qlnsAtSetBrokerDebugLevel(h, 2); });
        // The result comes back from another process as an exit status, which keeps the low eight
        // bits, so the expected code is cut down the same way.
        CHECK_IN_CHILD(rc == (QLNSAT_ERR_NEEDSUPERUSER & 0xff), 6);
        CHECK_IN_CHILD(atconfig_test::slurp(broker.audit()).find("(ModifyBrokerConfig)") !=
                      std::string::npos,
                  7);
        return 0;
    }));
}

}  // namespace
