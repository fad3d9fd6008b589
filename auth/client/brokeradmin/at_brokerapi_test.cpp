// The broker administration handle and the broker-attribute exports: what makes a broker
// profile, the translation of administration codes, the settings and their compare-first
// writes with their audit records, the administrator check (in a child as an unprivileged user),
// the broker type and the credential file names.
#include "qlnsat_brokeradmin.h"

#include <sys/stat.h>

#include <openssl/sha.h>

#include <string>

#include <gtest/gtest.h>

#include "client/brokeradmin/admin_test_support.h"
#include "client/brokeradmin/at_admin.h"
#include "client/brokeradmin/atadmin.h"
#include "client/common/at_alloc.h"
#include "client/common/at_log_capture.h"
#include "client/credmgr/cert_store.h"
#include "qlnsat_errors.h"

using admin_test::after_header;
using admin_test::BrokerProfile;
using admin_test::kBroker;
using admin_test::TestHandle;

// The library handle's accessors as the exports see them: the test handle says which
// administration handle a call gets.
extern "C" {
// C linkage lets the calls in at_brokerapi.c link to these definitions. Type 2 selects the own
// broker and 1 the shared one; any other type gives null, which the exports report as not being a
// broker profile.
atadmin_t *at_client_get_broker_admin_ctx_by_type(void *h)
{
    auto *t = static_cast<TestHandle *>(h);
    if (t == nullptr)
        return nullptr;
    return t->type == 2 ? t->own : t->type == 1 ? t->shared : nullptr;
}
// Ignores the current type, as does the shared accessor below: the toggle has to see the handle of
// the type it is not on yet.
atadmin_t *at_client_get_broker_admin_ctx(void *h)
{
    return h != nullptr ? static_cast<TestHandle *>(h)->own : nullptr;
}
atadmin_t *at_client_get_shared_broker_admin_ctx(void *h)
{
    return h != nullptr ? static_cast<TestHandle *>(h)->shared : nullptr;
}
int at_client_get_broker_type(void *h, int *type)
{
    if (h == nullptr || type == nullptr)
        return QLNSAT_ERR_INVALIDARG;
    *type = static_cast<TestHandle *>(h)->type;
    return 0;
}
// Accepts only 1 and 2. Type 0 can be set up only by writing to the test handle directly.
int at_client_set_broker_type(void *h, int type)
{
    if (h == nullptr || (type != 1 && type != 2))
        return QLNSAT_ERR_INVALIDARG;
    static_cast<TestHandle *>(h)->type = type;
    return 0;
}
}

namespace {

// Codes from the table become public ones; a code outside it comes back unchanged, as 68, -7 and
// the already public 0x6016 show. 67 is the last one translated, and 6 gives -1.
TEST(AdminErrors, TranslationAtTheEndsOfTheTable)
{
    struct Row {
        int code;
        int api;
    } rows[] = {{0, 0},         {1, 0x6003},  {3, 0x603C},      {6, -1},
                {19, 0x6049},   {33, 0x6051}, {67, 0x600E},     {68, 68},
                {0x6016, 0x6016}, {-7, -7}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(errhandler_atend(1, nullptr, r.code), r.api);
    }
    // The table is indexed by the code itself, so the entry at 67 must carry code 67. An entry
    // added or dropped in the middle would shift those after it and show up here.
    EXPECT_EQ(ADMIN_errors[67].admin_code, 67);
    EXPECT_STREQ(ADMIN_errors[67].text,
                 "Unable to set plugin expiry interval from the given plugin info");
}

// A missing reason is logged as <null>. The code 0x6016 appears in decimal, 6 * 4096 + 22 = 24598,
// and has no text in the table, hence "Unknown".
TEST(AdminErrors, TranslationLogsTheCodeAndItsText)
{
    at_test::clear_log();
    errhandler_atend(131, "why", 19);
    errhandler_atend(7, nullptr, 0x6016);
    errhandler_end(55, "Broker Section", 15);
    std::string log = at_test::log_text();
    EXPECT_NE(log.find("Admin function ID 131 exited, Err = 19, Reason=why; "
                       "debugMsg=Unable to get broker admin handle\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Err = 24598, Reason=<null>; debugMsg=Unknown"), std::string::npos) << log;
    EXPECT_NE(log.find("Admin function ID 55 exited, Err = 15, Reason=Broker Section"),
              std::string::npos);
}

// Version, Mode and the broker section itself are each required, and each has its own code when
// missing. Every row opens a fresh profile, so one removal does not affect the next.
TEST(AdminHandle, AProfileWithoutBrokerSettingsIsNoBrokerProfile)
{
    struct Row {
        const char *name;
        const char *remove;
        int code;
    } rows[] = {{"no Version", "Version", ADMIN_ERR_NO_VERSION},
                {"no Mode", "Mode", ADMIN_ERR_NO_MODE}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        BrokerProfile p;
        p.remove_broker_value(r.remove);
        EXPECT_EQ(p.open(), r.code);
        EXPECT_EQ(p.admin(), nullptr);
    }
    at_test::TempDir dir;
    atconfig_test::Store plain(dir.write("QLNSatlocal.conf", "[Security\\Authentication]\n"));
    // Starts as a non-null junk value, so that finding null afterwards proves atadmin_new cleared
    // it on failure.
    atadmin_t *h = reinterpret_cast<atadmin_t *>(1);
    EXPECT_EQ(atadmin_new(&h, plain.get()), ADMIN_ERR_SECTION_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(atadmin_new(&h, nullptr), ADMIN_ERR_OPEN_LOCAL_CONFIG);
}

// Type 0 has no administration handle. The other arguments are all valid, since the argument
// checks would otherwise answer first: even the zeroed attribute record passes, as mode 0 is in
// range. The setters fail before their rights check, so the result does not depend on who runs the
// test. The type query, the toggle and the host name are not listed, as they do not look up this
// handle.
TEST(BrokerApi, EveryExportOfAHandleWithoutBrokerAdministrationReportsNotABrokerProfile)
{
    TestHandle none;
    none.type = 0;
    void *h = &none;
    int i = 0, present = 0;
    char *text = nullptr;
    broker_attribs_t *attrs = nullptr;
    broker_attribs_t set{};
    qlnsat_userinfo_t user{};
    struct Row {
        const char *name;
        int rc;
    } rows[] = {
        {"SetDisableIPAcceptor", qlnsAtSetDisableIPAcceptor(h, 1)},
        {"GetDisableIPAcceptor", qlnsAtGetDisableIPAcceptor(h, &i)},
        {"SetRootBrokerName", qlnsAtSetRootBrokerName(h, "r")},
        {"GetRootBrokerName", qlnsAtGetRootBrokerName(h, &text)},
        {"DeleteAuthSequence", qlnsAtDeleteAuthSequence(h, "pam")},
        {"SetAuthSequence", qlnsAtSetAuthSequence(h, "pam")},
        {"GetAuthSequence", qlnsAtGetAuthSequence(h, &text)},
        {"SetAuthBrokerTag", qlnsAtSetAuthBrokerTag(h, "t")},
        {"GetAuthBrokerTag", qlnsAtGetAuthBrokerTag(h, &present, &text)},
        {"SetRootBrokerTag", qlnsAtSetRootBrokerTag(h, "t")},
        {"GetRootBrokerTag", qlnsAtGetRootBrokerTag(h, &present, &text)},
        {"GetDomainDiscoveryInterval", qlnsAtGetDomainDiscoveryInterval(h, &i)},
        {"SetDomainDiscoveryInterval", qlnsAtSetDomainDiscoveryInterval(h, 5)},
        {"SetAttribIsZNXExchangeInstalled", qlnsAtSetAttribIsZNXExchangeInstalled(h, 1)},
        {"GetAttribIsZNXExchangeInstalled", qlnsAtGetAttribIsZNXExchangeInstalled(h, &i)},
        {"SetAuthBrokerAttribs", qlnsAtSetAuthBrokerAttribs(h, &set)},
        {"GetAuthBrokerAttribs", qlnsAtGetAuthBrokerAttribs(h, &attrs)},
        {"GetCredFileName", qlnsAtGetCredFileName(h, &user, nullptr, &text, 1)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.rc, QLNSAT_ERR_NOTBROKERPROFILE);
    }
    // No call may leave a text or record behind when it fails.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(attrs, nullptr);
}

// The profile is a working one, so the missing argument is the only cause of each error. An empty
// root broker name counts as missing too.
TEST(BrokerApi, NullArgumentsAreInvalid)
{
    BrokerProfile p;
    ASSERT_EQ(p.open(), 0);
    void *h = p.handle();
    int i = 0;
    EXPECT_EQ(qlnsAtSetDisableIPAcceptor(nullptr, 1), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtGetDisableIPAcceptor(h, nullptr), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtSetRootBrokerName(h, ""), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtGetAuthBrokerTag(h, &i, nullptr), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtQueryBrokerType(h, nullptr), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtToggleBrokerType(nullptr, &i), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtGetFullyQualifiedHostName(h, nullptr), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtGetCredFileName(h, nullptr, nullptr, nullptr, 0), QLNSAT_ERR_INVALIDARG);
}

// Like the other tests that expect a setter to return 0, this one needs a caller with
// administrator rights. In "pam localhost" only pam is new, so it is appended and the stored order
// stays.
TEST(BrokerApi, AuthenticationSequenceAppendsOnlyNewWordsAndDeletesGivenOnes)
{
    BrokerProfile p;
    p.set_string(kBroker, "DefaultAuthSequence", "localhost");
    ASSERT_EQ(p.open(), 0);
    ASSERT_EQ(qlnsAtSetAuthSequence(p.handle(), "pam localhost"), 0);
    EXPECT_EQ(p.get_string(kBroker, "DefaultAuthSequence"), "localhost pam");

    // Words that are already there, even given twice, must touch neither the file nor the audit
    // log.
    std::string before = p.conf_text();
    size_t records = p.audit().size();
    ASSERT_EQ(qlnsAtSetAuthSequence(p.handle(), "localhost"), 0);
    ASSERT_EQ(qlnsAtSetAuthSequence(p.handle(), "pam pam"), 0);
    EXPECT_EQ(p.conf_text(), before);
    EXPECT_EQ(p.audit().size(), records);

    char *seq = nullptr;
    ASSERT_EQ(qlnsAtGetAuthSequence(p.handle(), &seq), 0);
    EXPECT_STREQ(seq, "localhost pam");
    at_free(seq);

    ASSERT_EQ(qlnsAtDeleteAuthSequence(p.handle(), "pam"), 0);
    EXPECT_EQ(p.get_string(kBroker, "DefaultAuthSequence"), "localhost");
    // Deleting the last word works, but the getter treats the empty sequence as not found and
    // resets seq, which still held the freed pointer.
    ASSERT_EQ(qlnsAtDeleteAuthSequence(p.handle(), "localhost"), 0);
    EXPECT_EQ(qlnsAtGetAuthSequence(p.handle(), &seq), QLNSAT_ERR_NOTFOUND);
    EXPECT_EQ(seq, nullptr);
    // With no stored value at all, deleting is an error while setting creates it.
    p.remove_broker_value("DefaultAuthSequence");
    EXPECT_EQ(qlnsAtDeleteAuthSequence(p.handle(), "pam"), QLNSAT_ERR_NOTFOUND);
    ASSERT_EQ(qlnsAtSetAuthSequence(p.handle(), "gssapi"), 0);
    EXPECT_EQ(p.get_string(kBroker, "DefaultAuthSequence"), "gssapi");
}

// An audit record carries the old and the new value, here 300 and 600. Setting 300 over 300 must
// leave none.
TEST(BrokerApi, AnUnchangedSettingWritesAndAuditsNothingAndAChangeOneRecord)
{
    BrokerProfile p;
    p.set_int(kBroker, "DomainDiscoveryInterval", 300);
    ASSERT_EQ(p.open(), 0);
    std::string before = p.conf_text();
    struct stat st0;
    ASSERT_EQ(stat(p.conf().c_str(), &st0), 0);
    ASSERT_EQ(qlnsAtSetDomainDiscoveryInterval(p.handle(), 300), 0);
    struct stat st1;
    ASSERT_EQ(stat(p.conf().c_str(), &st1), 0);
    // Equal text alone would not show a rewrite with the same content; the inode number changes if
    // a new file takes the old one's place.
    EXPECT_EQ(st0.st_ino, st1.st_ino) << "the file was replaced";
    EXPECT_EQ(p.conf_text(), before);
    EXPECT_TRUE(p.audit().empty());

    ASSERT_EQ(qlnsAtSetDomainDiscoveryInterval(p.handle(), 600), 0);
    EXPECT_EQ(p.get_int(kBroker, "DomainDiscoveryInterval"), 600);
    std::vector<std::string> lines = p.audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_header(lines[0]),
              "15,3,ATconfig,DomainDiscoveryInterval=300,DomainDiscoveryInterval=600,AT Broker's "
              "configuration is modified.");
    int interval = 0;
    ASSERT_EQ(qlnsAtGetDomainDiscoveryInterval(p.handle(), &interval), 0);
    EXPECT_EQ(interval, 600);

    // Any 7 is stored as 1, so the 1 that follows is no change and the count stays at two records.
    ASSERT_EQ(qlnsAtSetAttribIsZNXExchangeInstalled(p.handle(), 7), 0);
    EXPECT_EQ(p.get_int(kBroker, "IsZNXExchangeInstalled"), 1);
    ASSERT_EQ(qlnsAtSetAttribIsZNXExchangeInstalled(p.handle(), 1), 0);
    lines = p.audit();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_header(lines[1]),
              "15,3,ATconfig,IsZNXExchangeInstalled=0,IsZNXExchangeInstalled=1,AT Broker's "
              "configuration is modified.");
}

// Compare-first must tell an absent value from a stored zero or empty text. Otherwise the first
// write of 0 would look like no change and the setting would never be created.
TEST(BrokerApi, AFirstWriteIsAuditedEvenOfZeroOrAnEmptyText)
{
    BrokerProfile p;
    p.remove_broker_value("DomainDiscoveryInterval");
    p.remove_broker_value("DisableIPAcceptor");
    p.remove_broker_value("DebugLevel");
    p.remove_broker_value("ClusterName");
    ASSERT_EQ(p.open(), 0);
    void *h = p.handle();
    ASSERT_EQ(qlnsAtSetDomainDiscoveryInterval(h, 0), 0);
    ASSERT_EQ(qlnsAtSetDisableIPAcceptor(h, 0), 0);
    broker_attribs_t a{};
    // The numeric fields are always written, so the current mode and ports are filled in to keep
    // them out of the audit log. The version stays null and is left alone.
    a.mode = p.get_int(kBroker, "Mode");
    a.current_port = p.get_int(kBroker, "CurrentBrokerPort");
    a.updated_port = p.get_int(kBroker, "UpdatedBrokerPort");
    a.debug_level = 0;
    a.cluster_name = const_cast<char *>("");
    ASSERT_EQ(qlnsAtSetAuthBrokerAttribs(h, &a), 0);
    EXPECT_EQ(p.get_int(kBroker, "DomainDiscoveryInterval"), 0);
    EXPECT_EQ(p.get_int(kBroker, "DisableIPAcceptor"), 0);
    EXPECT_EQ(p.get_int(kBroker, "DebugLevel"), 0);
    EXPECT_EQ(p.get_string(kBroker, "ClusterName"), "");
    // Mode and ports were written before and are unchanged: no record of them.
    const char *expected[] = {"DomainDiscoveryInterval=0,DomainDiscoveryInterval=0",
                              "DisableIPAcceptor=0,DisableIPAcceptor=0", "DebugLevel=0,DebugLevel=0",
                              "ClusterName=,ClusterName="};
    // The records follow the order of the calls and, within the attribute record, the order in
    // which the export sets its fields: debug level before cluster name.
    std::vector<std::string> lines = p.audit();
    ASSERT_EQ(lines.size(), std::size(expected));
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(after_header(lines[i]), std::string("15,3,ATconfig,") + expected[i] +
                                              ",AT Broker's configuration is modified.");
    // Written once, the same values are no change.
    ASSERT_EQ(qlnsAtSetDomainDiscoveryInterval(h, 0), 0);
    ASSERT_EQ(qlnsAtSetAuthBrokerAttribs(h, &a), 0);
    EXPECT_EQ(p.audit().size(), std::size(expected));
}

TEST(BrokerApi, TagsRootBrokerNameAndIPAcceptor)
{
    BrokerProfile p;
    ASSERT_EQ(p.open(), 0);
    void *h = p.handle();
    // The start values are ones the getters should not return here, so each check proves that the
    // output was written.
    int present = 1, flag = 5;
    char *text = reinterpret_cast<char *>(1);

    ASSERT_EQ(qlnsAtGetRootBrokerName(h, &text), 0);
    EXPECT_STREQ(text, "root");
    at_free(text);
    ASSERT_EQ(qlnsAtSetRootBrokerName(h, "rbname"), 0);
    ASSERT_EQ(qlnsAtGetRootBrokerName(h, &text), 0);
    EXPECT_STREQ(text, "rbname");
    at_free(text);

    ASSERT_EQ(qlnsAtGetAuthBrokerTag(h, &present, &text), 0);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(text, nullptr);
    ASSERT_EQ(qlnsAtSetAuthBrokerTag(h, "abtag"), 0);
    ASSERT_EQ(qlnsAtGetAuthBrokerTag(h, &present, &text), 0);
    EXPECT_EQ(present, 1);
    EXPECT_STREQ(text, "abtag");
    at_free(text);
    // An empty tag removes the setting instead of storing an empty text, so reading it directly
    // gives not found and the getter reports it as absent.
    ASSERT_EQ(qlnsAtSetAuthBrokerTag(h, ""), 0);
    int rc = 0;
    p.get_string(kBroker, "AuthBrokerTag", &rc);
    EXPECT_EQ(rc, QLNSAT_ERR_NOTFOUND);
    ASSERT_EQ(qlnsAtGetAuthBrokerTag(h, &present, &text), 0);
    EXPECT_EQ(present, 0);
    EXPECT_EQ(text, nullptr);
    ASSERT_EQ(qlnsAtSetRootBrokerTag(h, "rbtag"), 0);
    ASSERT_EQ(qlnsAtGetRootBrokerTag(h, &present, &text), 0);
    EXPECT_STREQ(text, "rbtag");
    at_free(text);

    ASSERT_EQ(qlnsAtGetDisableIPAcceptor(h, &flag), 0);
    EXPECT_EQ(flag, 0);
    // A nonzero flag is stored as 1, not as the number given.
    ASSERT_EQ(qlnsAtSetDisableIPAcceptor(h, 9), 0);
    EXPECT_EQ(p.get_int(kBroker, "DisableIPAcceptor"), 1);
    ASSERT_EQ(qlnsAtGetDisableIPAcceptor(h, &flag), 0);
    EXPECT_EQ(flag, 1);
    ASSERT_EQ(qlnsAtGetAttribIsZNXExchangeInstalled(h, &flag), 0);
    EXPECT_EQ(flag, 0);
    // Every change above left one record: root name, tag set, tag removed, root tag, acceptor.
    std::vector<std::string> lines = p.audit();
    ASSERT_EQ(lines.size(), 5u);
    // The third record is the removal: the old tag on the left and nothing after the second equals
    // sign.
    EXPECT_EQ(after_header(lines[2]),
              "15,3,ATconfig,AuthBrokerTag=abtag,AuthBrokerTag=,AT Broker's configuration is "
              "modified.");
}

TEST(BrokerApi, BrokerAttributesAreSetInOrderAndReadBack)
{
    BrokerProfile p;
    p.set_string(kBroker, "ClusterName", "clu");
    p.set_int(kBroker, "UseClusterNameAsDomainName", 1);
    ASSERT_EQ(p.open(), 0);
    broker_attribs_t *a = nullptr;
    ASSERT_EQ(qlnsAtGetAuthBrokerAttribs(p.handle(), &a), 0);
    EXPECT_STREQ(a->version, "6.0");
    EXPECT_EQ(a->mode, 3);
    EXPECT_EQ(a->current_port, 2821);
    EXPECT_EQ(a->updated_port, 2822);
    EXPECT_EQ(a->debug_level, 0);
    EXPECT_STREQ(a->cluster_name, "clu");
    EXPECT_EQ(a->use_cluster_name_as_broker_name, 0);
    EXPECT_EQ(a->use_cluster_name_as_domain_name, 1);
    // One call frees the record together with its strings.
    at_free(a);

    std::string before = p.conf_text();
    // The version would be the first field written, so an unchanged file shows that the mode is
    // checked before any setter runs. The modes 4 and -1 try both sides of the range.
    broker_attribs_t bad{};
    bad.mode = 4;
    bad.version = const_cast<char *>("9.9");
    EXPECT_EQ(qlnsAtSetAuthBrokerAttribs(p.handle(), &bad), QLNSAT_ERR_INVALIDARG);
    bad.mode = -1;
    EXPECT_EQ(qlnsAtSetAuthBrokerAttribs(p.handle(), &bad), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(p.conf_text(), before);

    broker_attribs_t set{};
    set.version = const_cast<char *>("7.1");
    set.mode = 1;
    set.current_port = 14149;
    set.updated_port = 14150;
    set.debug_level = 4;
    ASSERT_EQ(qlnsAtSetAuthBrokerAttribs(p.handle(), &set), 0);
    ASSERT_EQ(qlnsAtGetAuthBrokerAttribs(p.handle(), &a), 0);
    EXPECT_STREQ(a->version, "7.1");
    EXPECT_EQ(a->mode, 1);
    EXPECT_EQ(a->current_port, 14149);
    EXPECT_EQ(a->updated_port, 14150);
    EXPECT_EQ(a->debug_level, 4);
    EXPECT_STREQ(a->cluster_name, "clu"); // a null cluster name leaves it
    at_free(a);

    // A port that cannot be read fails the whole call, and a must come back null, not as the
    // pointer freed just above.
    p.remove_broker_value("UpdatedBrokerPort");
    EXPECT_EQ(qlnsAtGetAuthBrokerAttribs(p.handle(), &a), QLNSAT_ERR_REGISTRY);
    EXPECT_EQ(a, nullptr);
}

// The setters run in a child, so their outcome comes back as its return value: 0 if all four were
// refused, 10 if one was not. The file and the audit log are then checked by the parent. Mode 1
// keeps the attribute record valid, so the refusal comes from the rights check.
TEST(BrokerApi, SettersRefuseACallerWithoutAdministratorRightsAndAuditTheRefusal)
{
    BrokerProfile p;
    ASSERT_EQ(p.open(), 0);
    std::string before = p.conf_text();
    int rc = at_test::run_as_nobody([&] {
        broker_attribs_t set{};
        set.mode = 1;
        int results[] = {
            qlnsAtSetDomainDiscoveryInterval(p.handle(), 99),
            qlnsAtSetAuthSequence(p.handle(), "pam"),
            qlnsAtSetAuthBrokerTag(p.handle(), "x"),
            qlnsAtSetAuthBrokerAttribs(p.handle(), &set),
        };
        for (int r : results)
            if (r != QLNSAT_ERR_NEEDSUPERUSER)
                return 10;
        return 0;
    });
    // Without the means to change user, the test is skipped, as it would prove nothing.
    if (rc == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "cannot become an unprivileged user";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(p.conf_text(), before);
    std::vector<std::string> lines = p.audit();
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string &l : lines) {
        EXPECT_EQ(after_header(l), "63,1,Authorization,An attempt to execute administrative "
                                   "operations (ModifyBrokerConfig) by a non privilege user.");
        EXPECT_NE(l.find(",nobody: "), std::string::npos) << l;
    }
}

// Two profiles give the handle both an own and a shared administration, so the toggle can go from
// 1 to 2 and back.
TEST(BrokerApi, BrokerTypeQueryAndToggle)
{
    BrokerProfile own, shared;
    ASSERT_EQ(own.open(), 0);
    ASSERT_EQ(shared.open(), 0);
    TestHandle h;
    h.own = own.admin();
    h.shared = shared.admin();
    h.type = 1;
    int type = 0, toggled = 0;
    ASSERT_EQ(qlnsAtQueryBrokerType(&h, &type), 0);
    EXPECT_EQ(type, 1);
    ASSERT_EQ(qlnsAtToggleBrokerType(&h, &toggled), 0);
    EXPECT_EQ(toggled, 1);
    EXPECT_EQ(h.type, 2);
    ASSERT_EQ(qlnsAtToggleBrokerType(&h, &toggled), 0);
    EXPECT_EQ(h.type, 1);
    // With the own administration gone, type 1 has nowhere to go. The call still succeeds, and
    // toggled, left at 1 by the switch before, must be reset to 0.
    h.own = nullptr;
    ASSERT_EQ(qlnsAtToggleBrokerType(&h, &toggled), 0);
    EXPECT_EQ(toggled, 0);
    EXPECT_EQ(h.type, 1);
    // Type 0 tries the shared broker, which is missing as well, so the type stays 0.
    h.type = 0;
    h.shared = nullptr;
    ASSERT_EQ(qlnsAtToggleBrokerType(&h, &toggled), 0);
    EXPECT_EQ(toggled, 0);
    EXPECT_EQ(h.type, 0);
}

// The expected file-name prefix: the subject-name hash in lower-case hex, "-host!port".
std::string filter_of(const char *type, const char *domain, const char *name, const char *host,
                      int port)
{
    // Builds the expected name with the same make_file_filter that the export uses. The
    // comparisons therefore check which names and host the export picked, not how the file name is
    // formed.
    qlnsat_userinfo_t u{};
    u.domain.domaintype = const_cast<char *>(type);
    u.domain.domainname = const_cast<char *>(domain);
    u.name = const_cast<char *>(name);
    qlnsat_brokerinfo_t b{const_cast<char *>(host), port};
    at_string_t out{nullptr, 0};
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_EQ(make_file_filter(&u, host != nullptr ? &b : nullptr, nullptr, &out), 0);
    std::string s = out.str != nullptr ? out.str : "";
    at_strfini(&out);
    return s;
}

TEST(BrokerApi, CredentialFileNamesOfTheBrokersOwnCredentials)
{
    // Mode 3, with the user name equal to the root broker name and the domain "root@" plus the tag
    // clu: the stored identity is the root broker's own. The issuer is set on purpose, to show
    // that neither name below includes it.
    BrokerProfile p(3);
    p.set_string(kBroker, "UserName", "rbname");
    p.set_string(kBroker, "DomainName", "root@clu");
    p.set_string(kBroker, "DomainType", "qx");
    p.set_string(kBroker, "BrokerName", "issuer");
    p.set_int(kBroker, "BrokerPort", 2821);
    p.set_string(kBroker, "RootBrokerTag", "clu");
    p.set_string(kBroker, "RootBrokerName", "rbname");
    ASSERT_EQ(p.open(), 0);
    char *name = nullptr;

    // The authentication broker of a broker that is also its own root: "broker", no issuer.
    ASSERT_EQ(qlnsAtGetCredFileName(p.handle(), nullptr, nullptr, &name, 1), 0);
    EXPECT_EQ(name, filter_of("qx", "root@clu", "broker", nullptr, 0));
    at_free(name);
    // The root broker: qx, root@tag, the root broker's name.
    ASSERT_EQ(qlnsAtGetCredFileName(p.handle(), nullptr, nullptr, &name, 2), 0);
    EXPECT_EQ(name, filter_of("qx", "root@clu", "rbname", nullptr, 0));
    at_free(name);
    // Given records.
    qlnsat_userinfo_t u{};
    u.domain.domaintype = const_cast<char *>("pam");
    u.domain.domainname = const_cast<char *>("h.example");
    u.name = const_cast<char *>("alice");
    qlnsat_brokerinfo_t b{const_cast<char *>("bhost"), 14149};
    // With flags 0 the profile plays no part and the given records decide.
    ASSERT_EQ(qlnsAtGetCredFileName(p.handle(), &u, &b, &name, 0), 0);
    EXPECT_EQ(name, filter_of("pam", "h.example", "alice", "bhost", 14149));
    // Checks the host and port part literally, as filter_of alone could not show a change in its
    // form.
    EXPECT_NE(std::string(name).find("-bhost!14149"), std::string::npos);
    at_free(name);

    // An authentication broker only.
    BrokerProfile ab(1);
    ab.set_string(kBroker, "UserName", "ab");
    ab.set_string(kBroker, "DomainName", "broker@clu");
    ab.set_string(kBroker, "DomainType", "qx");
    ab.set_string(kBroker, "BrokerName", "issuer");
    ab.set_int(kBroker, "BrokerPort", 2821);
    ASSERT_EQ(ab.open(), 0);
    // Mode 1 lacks the root broker's bit, so the request is refused and name, still holding a
    // freed pointer, is set to null.
    EXPECT_EQ(qlnsAtGetCredFileName(ab.handle(), nullptr, nullptr, &name, 2),
              QLNSAT_ERR_BROKERMODE);
    EXPECT_EQ(name, nullptr);
    // This identity is not the root broker's, so the stored user name and the issuer both go into
    // the file name.
    ASSERT_EQ(qlnsAtGetCredFileName(ab.handle(), nullptr, nullptr, &name, 1), 0);
    EXPECT_EQ(name, filter_of("qx", "broker@clu", "ab", "issuer", 2821));
    at_free(name);
    // Without BrokerName the issuing broker cannot be read, and an authentication broker request
    // has nothing to fall back on.
    ab.remove_broker_value("BrokerName");
    EXPECT_EQ(qlnsAtGetCredFileName(ab.handle(), nullptr, nullptr, &name, 1),
              QLNSAT_ERR_BROKERMODE);
}

TEST(BrokerApi, FullyQualifiedHostName)
{
    char *fqhn = nullptr;
    // The null handle shows that the export does not use it. The name depends on the machine, so
    // only its being non-empty is checked.
    ASSERT_EQ(qlnsAtGetFullyQualifiedHostName(nullptr, &fqhn), 0);
    ASSERT_NE(fqhn, nullptr);
    EXPECT_GT(strlen(fqhn), 0u);
    at_free(fqhn);
}

}  // namespace
