// The domain-to-broker map: reading with defaults, adding and deleting brokers with dense
// priorities, the deletion marks of the global map, the case rule of "nt" domains and the
// choice of brokers for a domain, each against configuration stores in files.
#include "client/domainmap/at_dbm.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/atconfig/atconfig_test_support.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/common/at_test_support.h"

using at_test::TempDir;
using atconfig_test::Store;

namespace {

const std::string kMaps = AT_DBM_SECTION_NAME;

// The parts are joined by backslashes with no escaping, so "pam" and "corp" give the map's root
// followed by \pam\corp; a name holding a backslash would address a deeper section.
std::string domain_path(const std::string &type, const std::string &name)
{
    return kMaps + "\\" + type + "\\" + name;
}

// An open domain section (created when missing) for the length of a scope.
class Domain {
public:
    // A failure to open is kept in rc_ and not asserted here; the handle then stays whatever the
    // store left in sec_, which starts as null so that the destructor can tell.
    Domain(Store &st, const std::string &type, const std::string &name) : c_(st.get())
    {
        atconfig_test::Str p(domain_path(type, name));
        rc_ = atconfig_traverse_sections(c_, nullptr, p.get(), 1, &sec_);
    }
    // The release goes through the borrowed configuration pointer, so the Store must outlive this
    // object. Declaring the Domain after its Store gives that order, since locals are destroyed in
    // reverse.
    ~Domain()
    {
        if (sec_ != nullptr)
            atconfig_release_section(c_, &sec_);
    }
    // The address points into this object and is good only while the Domain lives; the tests pass
    // it straight to the map's functions.
    atconfig_section_t *get() { return &sec_; }
    int rc() const { return rc_; }

private:
    atconfig_t *c_;
    atconfig_section_t sec_ = nullptr;
    int rc_;
};

// The record borrows the host text, and the cast is there only because the field is not const.
// Nothing here came from at_alloc, so such a record must not be given to at_free, and the text has
// to outlive it.
qlnsat_brokerinfo_t broker(const char *host, int port)
{
    return qlnsat_brokerinfo_t{const_cast<char *>(host), port};
}

using Brokers = std::vector<std::pair<std::string, int>>;

// Copies the result into plain values so that tests can compare whole lists, order included. A
// failed lookup also gives an empty vector; a test that must tell the two apart passes rc_out.
Brokers read(int scope, atconfig_t *c, const char *type, const char *name, int *rc_out = nullptr)
{
    qlnsat_domaininfo_t d{const_cast<char *>(type), const_cast<char *>(name)};
    qlnsat_brokerinfo_t *list = nullptr;
    int count = -1;
    int rc = at_dbm_get_brokers_per_domain(scope, c, &d, &list, &count);
    if (rc_out != nullptr)
        *rc_out = rc;
    Brokers out;
    // The hosts belong to the list's block, so they are copied into strings before the block is
    // freed. With a failure code the loop is skipped, and neither list nor count is looked at.
    for (int i = 0; rc == 0 && i < count; i++)
        out.emplace_back(list[i].host, list[i].port);
    at_free(list);
    return out;
}

int32_t int_value(Store &st, const std::string &path, const std::string &name)
{
    // The start value is one that no test expects. The status of the read is dropped, so a value
    // that was never stored shows up as a mismatch instead of passing for a 0.
    int32_t v = -12345;
    st.get_int(path, name, &v);
    return v;
}

// A domain of type pam called corp with b1 as primary and then b2 and b3 added.
struct ThreeBrokers {
    // The order of the members matters: the directory has to exist before the store opens its file
    // in it, and it is destroyed after the store.
    TempDir dir;
    Store st{dir.write("QLNSatlocal.conf", "")};
    std::string path = domain_path("pam", "corp");
    // The section opened here is released when the constructor ends, so a test opens its own
    // Domain to go on. The scope decides whether the brokers are added as local or as global
    // entries.
    ThreeBrokers(int scope = AT_DBM_SCOPE_LOCAL)
    {
        Domain d(st, "pam", "corp");
        for (const char *h : {"b1", "b2", "b3"}) {
            qlnsat_brokerinfo_t b = broker(h, 14149);
            // EXPECT is used because the ASSERT macros return from the enclosing function and do
            // not compile in a constructor. A failed add is therefore reported with its host, and
            // the test still runs on.
            EXPECT_EQ(at_dbm_add_entry(scope, st.get(), d.get(), &b), 0) << h;
        }
    }
};

TEST(DomainMap, PrimaryAloneReadsWithTheDefaultPort)
{
    TempDir dir;
    Store st(dir.write("QLNSatlocal.conf", ""));
    // Neither a port nor a count is stored, so the expected 2821 and the list of one both come
    // from defaults.
    ASSERT_EQ(st.set_string(domain_path("pam", "corp"), AT_DBM_PRIMARY_HOST, "b1"), 0);
    EXPECT_EQ(read(0, st.get(), "pam", "corp"), (Brokers{{"b1", 2821}}));

    int rc = 0;
    EXPECT_TRUE(read(0, st.get(), "pam", "other", &rc).empty());
    EXPECT_EQ(rc, 0x6016);
    // All arguments are null here, which pins the order of the checks: the null configuration wins
    // with -1, while a null record with a valid configuration gives 0x6016 below.
    EXPECT_EQ(at_dbm_get_brokers_per_domain(0, nullptr, nullptr, nullptr, nullptr), -1);
    qlnsat_brokerinfo_t *list = nullptr;
    EXPECT_EQ(at_dbm_get_brokers_per_domain(0, st.get(), nullptr, &list, nullptr), 0x6016);
}

TEST(DomainMap, AddingBrokersKeepsPrioritiesAndCountInStep)
{
    ThreeBrokers m;
    EXPECT_EQ(int_value(m.st, m.path, AT_DBM_NUM_BROKERS), 3);
    EXPECT_EQ(int_value(m.st, m.path + "\\b2", AT_DBM_AUTH_PRIO), 2);
    EXPECT_EQ(int_value(m.st, m.path + "\\b3", AT_DBM_AUTH_PRIO), 3);
    EXPECT_EQ(read(0, m.st.get(), "pam", "corp"),
              (Brokers{{"b1", 14149}, {"b2", 14149}, {"b3", 14149}}));

    // Adding a known broker again only updates its port; adding the primary changes nothing.
    Domain d(m.st, "pam", "corp");
    // b2 differs from its stored entry in the port alone, so it must be recognised by host. b1
    // equals the stored primary in both host and port.
    qlnsat_brokerinfo_t b2 = broker("b2", 2000), b1 = broker("b1", 14149);
    ASSERT_EQ(at_dbm_add_entry(0, m.st.get(), d.get(), &b2), 0);
    ASSERT_EQ(at_dbm_add_entry(0, m.st.get(), d.get(), &b1), 0);
    EXPECT_EQ(int_value(m.st, m.path, AT_DBM_NUM_BROKERS), 3);
    EXPECT_EQ(int_value(m.st, m.path + "\\b2", AT_DBM_AUTH_PRIO), 2);
    EXPECT_EQ(read(0, m.st.get(), "pam", "corp"),
              (Brokers{{"b1", 14149}, {"b2", 2000}, {"b3", 14149}}));

    EXPECT_EQ(at_dbm_is_broker_primary(0, m.st.get(), d.get(), &b1), 1);
    EXPECT_EQ(at_dbm_is_broker_primary(0, m.st.get(), d.get(), &b2), 2);
    at_dbm_broker_t at2{};
    // Positions count from 0 at the primary, while priorities start at 2 for the first further
    // broker: position 2 looks for AuthPriority 3, which is b3. Position 5 would need a priority
    // of 6, which no subsection has.
    ASSERT_EQ(at_dbm_get_broker(0, m.st.get(), d.get(), 2, &at2), 0);
    EXPECT_STREQ(at2.host, "b3");
    at_free(at2.host);
    EXPECT_EQ(at_dbm_get_broker(0, m.st.get(), d.get(), 5, &at2), 0x604F);
}

// A stored count below 1 reads as the primary alone; a broker added then comes second, where
// the list finds it, not on the primary's place. The largest count is kept, not wrapped.
TEST(DomainMap, AddingToAStoredCountOutOfRangeKeepsTheNewBrokerListed)
{
    // With 0 or -7 the stored count is taken as 1, so b2 makes it 2 and gets priority 2. With
    // INT32_MAX one more would overflow, so the count stays and b2 gets that same number as its
    // priority.
    for (int32_t stored : {0, -7, INT32_MAX}) {
        TempDir dir;
        Store st(dir.write("QLNSatlocal.conf", ""));
        const std::string path = domain_path("pam", "corp");
        ASSERT_EQ(st.set_string(path, AT_DBM_PRIMARY_HOST, "b1"), 0);
        ASSERT_EQ(st.set_int(path, AT_DBM_NUM_BROKERS, stored), 0);
        Domain d(st, "pam", "corp");
        qlnsat_brokerinfo_t b2 = broker("b2", 2000);
        ASSERT_EQ(at_dbm_add_entry(0, st.get(), d.get(), &b2), 0);
        const int32_t expect = stored == INT32_MAX ? INT32_MAX : 2;
        EXPECT_EQ(int_value(st, path, AT_DBM_NUM_BROKERS), expect) << stored;
        EXPECT_EQ(int_value(st, path + "\\b2", AT_DBM_AUTH_PRIO), expect) << stored;
        // In the INT32_MAX case b2 has a priority far from 2, yet it must still be listed right
        // after the primary, so reading may not depend on priorities without gaps.
        EXPECT_EQ(read(0, st.get(), "pam", "corp"), (Brokers{{"b1", 2821}, {"b2", 2000}}))
            << stored;
    }
}

// One deletion from the list b1, b2, b3: the host to remove, the code expected, and the brokers
// that must remain in order.
struct DeleteRow {
    const char *name;
    const char *host;
    int rc;
    Brokers after;
    int count;  // NumberOfBrokers afterwards
};

TEST(DomainMap, DeletingKeepsPrioritiesDense)
{
    const DeleteRow rows[] = {
        {"the primary: the next takes its place", "b1", 0, {{"b2", 14149}, {"b3", 14149}}, 2},
        {"the middle one", "b2", 0, {{"b1", 14149}, {"b3", 14149}}, 2},
        {"the last one", "b3", 0, {{"b1", 14149}, {"b2", 14149}}, 2},
        {"an unknown one", "b9", 0x6016, {{"b1", 14149}, {"b2", 14149}, {"b3", 14149}}, 3},
    };
    for (const DeleteRow &r : rows) {
        SCOPED_TRACE(r.name);
        // A new store for each row, because a deletion changes the map and the rows all assume
        // three brokers.
        ThreeBrokers m;
        {
            Domain d(m.st, "pam", "corp");
            qlnsat_brokerinfo_t b = broker(r.host, 14149);
            EXPECT_EQ(at_dbm_delete_entry(0, m.st.get(), d.get(), &b), r.rc);
        }
        EXPECT_EQ(read(0, m.st.get(), "pam", "corp"), r.after);
        EXPECT_EQ(int_value(m.st, m.path, AT_DBM_NUM_BROKERS), r.count);
        if (r.rc == 0) {
            // The survivors hold AuthPriority 2 .. count.
            std::string second = r.after[1].first;
            EXPECT_EQ(int_value(m.st, m.path + "\\" + second, AT_DBM_AUTH_PRIO), 2);
            int32_t gone = 0;
            // The section of the removed host must be gone as a whole, hence 0x6016 for a value
            // below it. For b1 this holds from the start, since a primary is stored in the domain
            // section itself.
            EXPECT_EQ(m.st.get_int(m.path + "\\" + r.host, AT_DBM_BROKER_PORT, &gone), 0x6016);
        }
    }
}

// A broker whose AuthPriority holds a text (a hand-edited file) has no priority: deleting it, or
// a sibling whose deletion renumbers it, completes instead of failing after the section is gone.
TEST(DomainMap, ABrokerWithAPriorityOfAnotherTypeNeitherBlocksNorHaltsADeletion)
{
    // Deleting b2 makes b3 the sibling to be renumbered; deleting b3 makes it the broker whose own
    // place is unknown. The two take different steps, so both are tried.
    for (const char *gone : {"b2", "b3"}) {
        SCOPED_TRACE(gone);
        ThreeBrokers m;
        // The text replaces the number 3 that the fixture stored, so b3 keeps its port and its
        // section but has no usable place.
        ASSERT_EQ(m.st.set_string(m.path + "\\b3", AT_DBM_AUTH_PRIO, "pam-broker"), 0);
        {
            Domain d(m.st, "pam", "corp");
            qlnsat_brokerinfo_t b = broker(gone, 14149);
            EXPECT_EQ(at_dbm_delete_entry(0, m.st.get(), d.get(), &b), 0);
        }
        // When b2 goes, b3 must still be listed although its priority is no number: a broker
        // without a place is not lost to readers.
        const Brokers left = std::string(gone) == "b2" ? Brokers{{"b1", 14149}, {"b3", 14149}}
                                                       : Brokers{{"b1", 14149}, {"b2", 14149}};
        EXPECT_EQ(read(0, m.st.get(), "pam", "corp"), left);
        EXPECT_EQ(int_value(m.st, m.path, AT_DBM_NUM_BROKERS), 2);
    }
}

TEST(DomainMap, DeletingTheOnlyBrokerIsRefusedAndChangesNothing)
{
    TempDir dir;
    std::string file = dir.write("QLNSatlocal.conf", "");
    Store st(file);
    Domain d(st, "pam", "corp");
    qlnsat_brokerinfo_t b1 = broker("b1", 14149);
    ASSERT_EQ(at_dbm_add_entry(0, st.get(), d.get(), &b1), 0);
    // Taken after the add, so that the comparison below covers the stored broker. Comparing the
    // file's text also catches a change that is written and then undone only in part.
    std::string before = atconfig_test::slurp(file);
    EXPECT_EQ(at_dbm_delete_entry(0, st.get(), d.get(), &b1), 0x6014);
    EXPECT_EQ(atconfig_test::slurp(file), before);

    // The section exists but names no primary, so the answer is 0x6016, not the 0x6014 that
    // protects a last broker.
    Domain empty(st, "pam", "empty");
    EXPECT_EQ(at_dbm_delete_entry(0, st.get(), empty.get(), &b1), 0x6016);
}

TEST(DomainMap, GlobalMapMarksProtectedBrokersInsteadOfRemovingThem)
{
    ThreeBrokers m(AT_DBM_SCOPE_GLOBAL);
    // The mark is set by hand because the fixture's records carry only host and port, and without
    // it the global deletion would remove b2.
    ASSERT_EQ(m.st.set_int(m.path + "\\b2", AT_DBM_IS_BDE, 1), 0);
    Domain d(m.st, "pam", "corp");
    qlnsat_brokerinfo_t b2 = broker("b2", 14149);
    EXPECT_EQ(at_dbm_delete_entry(1, m.st.get(), d.get(), &b2), 0);
    EXPECT_EQ(int_value(m.st, m.path + "\\b2", AT_DBM_IS_DELETED), 1);
    // A marked broker still counts and keeps its place: the number stays 3 although a global
    // reader now gets two brokers. The count is therefore no measure of the length of the list.
    EXPECT_EQ(int_value(m.st, m.path, AT_DBM_NUM_BROKERS), 3);
    EXPECT_EQ(read(1, m.st.get(), "pam", "corp"), (Brokers{{"b1", 14149}, {"b3", 14149}}));
    // The local view does not know the marks.
    EXPECT_EQ(read(0, m.st.get(), "pam", "corp").size(), 3u);

    // Adding b2 again has to clear the mark on the section it already has, which brings the list
    // back to three.
    ASSERT_EQ(at_dbm_add_entry(1, m.st.get(), d.get(), &b2), 0);
    EXPECT_EQ(int_value(m.st, m.path + "\\b2", AT_DBM_IS_DELETED), 0);
    EXPECT_EQ(read(1, m.st.get(), "pam", "corp").size(), 3u);

    // A protected primary is marked too, and left out when read.
    ASSERT_EQ(m.st.set_int(m.path, AT_DBM_IS_BDE, 1), 0);
    qlnsat_brokerinfo_t b1 = broker("b1", 14149);
    EXPECT_EQ(at_dbm_delete_entry(1, m.st.get(), d.get(), &b1), 0);
    EXPECT_EQ(int_value(m.st, m.path, AT_DBM_IS_DELETED), 1);
    EXPECT_EQ(read(1, m.st.get(), "pam", "corp"), (Brokers{{"b2", 14149}, {"b3", 14149}}));
    ASSERT_EQ(at_dbm_add_entry(1, m.st.get(), d.get(), &b1), 0);
    EXPECT_EQ(int_value(m.st, m.path, AT_DBM_IS_DELETED), 0);
}

TEST(DomainMap, DefaultsApplyToEachSubsectionByItself)
{
    TempDir dir;
    Store st(dir.write("QLNSatlocal.conf", ""));
    std::string p = domain_path("pam", "corp");
    ASSERT_EQ(st.set_string(p, AT_DBM_PRIMARY_HOST, "b1"), 0);
    ASSERT_EQ(st.set_int(p, AT_DBM_PRIMARY_PORT, 1556), 0);
    ASSERT_EQ(st.set_int(p, AT_DBM_NUM_BROKERS, 3), 0);
    // b2 gets a port but no priority, and b3 a priority but no port. b3 must read as 2821, not as
    // b2's 1000 or the primary's 1556, which would show a value carried over from another section.
    ASSERT_EQ(st.set_int(p + "\\b2", AT_DBM_BROKER_PORT, 1000), 0);
    ASSERT_EQ(st.set_int(p + "\\b2", AT_DBM_IS_DELETED, 1), 0);
    ASSERT_EQ(st.set_int(p + "\\b3", AT_DBM_AUTH_PRIO, 3), 0);
    EXPECT_EQ(read(0, st.get(), "pam", "corp"), (Brokers{{"b1", 1556}, {"b2", 1000}, {"b3", 2821}}));
    EXPECT_EQ(read(1, st.get(), "pam", "corp"), (Brokers{{"b1", 1556}, {"b3", 2821}}));

    // A count larger than the subsections, or below 1, reads what is there.
    ASSERT_EQ(st.set_int(p, AT_DBM_NUM_BROKERS, 1000000000), 0);
    EXPECT_EQ(read(0, st.get(), "pam", "corp").size(), 3u);
    ASSERT_EQ(st.set_int(p, AT_DBM_NUM_BROKERS, 0), 0);
    EXPECT_EQ(read(0, st.get(), "pam", "corp"), (Brokers{{"b1", 1556}}));

    // Without a count asked for, only the primary.
    Domain d(st, "pam", "corp");
    qlnsat_brokerinfo_t *list = nullptr;
    ASSERT_EQ(at_dbm_get_entries(0, st.get(), d.get(), &list, nullptr), 0);
    EXPECT_STREQ(list[0].host, "b1");
    at_free(list);
}

TEST(DomainMap, NtDomainsMatchWithoutCaseOthersExactly)
{
    TempDir dir;
    Store st(dir.write("QLNSatlocal.conf", ""));
    ASSERT_EQ(st.set_string(domain_path("nt", "Corp"), AT_DBM_PRIMARY_HOST, "dc1"), 0);
    ASSERT_EQ(st.set_string(domain_path("pam", "Corp"), AT_DBM_PRIMARY_HOST, "p1"), 0);
    EXPECT_EQ(read(0, st.get(), "nt", "CORP"), (Brokers{{"dc1", 2821}}));
    // Only the domain name is matched without regard to case. "NT" finds no type section, because
    // the one stored is "nt", so even a name that would match is not reached.
    EXPECT_EQ(read(0, st.get(), "NT", "corp").size(), 0u);  // the type section is exact
    int rc = 0;
    EXPECT_TRUE(read(0, st.get(), "pam", "CORP", &rc).empty());
    EXPECT_EQ(rc, 0x6016);
    EXPECT_EQ(read(0, st.get(), "pam", "Corp"), (Brokers{{"p1", 2821}}));
}

// One choice of brokers: what is asked for, whether the caller brings a broker, and the expected
// code and first host. A code of 0 may go with a null host, as for "localhost".
struct FillRow {
    const char *name;
    const char *type;
    const char *domain;
    bool given;
    int rc;
    const char *first;  // host of the first broker handed out; null: none
};

TEST(DomainMap, BrokersForADomainComeFromTheLocalMapThenTheGlobalOne)
{
    TempDir dir;
    Store local(dir.write("local.conf", "")), global(dir.write("global.conf", ""));
    ASSERT_EQ(local.set_string(domain_path("pam", "both"), AT_DBM_PRIMARY_HOST, "local-b"), 0);
    ASSERT_EQ(global.set_string(domain_path("pam", "both"), AT_DBM_PRIMARY_HOST, "global-b"), 0);
    ASSERT_EQ(global.set_string(domain_path("pam", "far"), AT_DBM_PRIMARY_HOST, "global-f"), 0);
    // A missing name is judged by type: "nt" without one gives 0x6002 as nothing to go by, while
    // "pam" is still looked up and ends in 0x6016 when neither map has an entry.
    const FillRow rows[] = {
        {"localhost needs none, even when one is given", "localhost", "h", true, 0, nullptr},
        {"a given broker is copied", "pam", "both", true, 0, "given"},
        {"local map first", "pam", "both", false, 0, "local-b"},
        {"then the global map", "pam", "far", false, 0, "global-f"},
        {"neither", "pam", "none", false, 0x6016, nullptr},
        {"no domain name and no broker", "nt", nullptr, false, 0x6002, nullptr},
        {"pam without a domain name is looked up", "pam", nullptr, false, 0x6016, nullptr},
    };
    for (const FillRow &r : rows) {
        SCOPED_TRACE(r.name);
        qlnsat_brokerinfo_t given = broker("given", 99);
        // The pointer starts as a value that is neither null nor valid, so the null check below
        // proves that the function itself clears it, on failure and for "localhost" alike. It must
        // not be dereferenced before the call.
        qlnsat_brokerinfo_t *out = reinterpret_cast<qlnsat_brokerinfo_t *>(1);
        EXPECT_EQ(fill_brokerinfo_for_domain(local.get(), global.get(), r.type, r.domain,
                                             r.given ? &given : nullptr, &out),
                  r.rc);
        if (r.first != nullptr) {
            ASSERT_NE(out, nullptr);
            EXPECT_STREQ(out->host, r.first);
        } else {
            EXPECT_EQ(out, nullptr);
        }
        at_free(out);
    }
    qlnsat_brokerinfo_t *out = nullptr;
    // Records from the rows above would otherwise still be there; the newest one, at count minus
    // one, is then the one this call made.
    at_err_clear();
    EXPECT_EQ(fill_brokerinfo_for_domain(nullptr, global.get(), "pam", "far", nullptr, &out),
              0x6002);
    EXPECT_STREQ(at_err_get(at_err_count() - 1)->text, "config file is not initialized");
    // The global map may be null when the local one has the answer, whereas a null local
    // configuration is refused even though the global map knows "far".
    EXPECT_EQ(fill_brokerinfo_for_domain(local.get(), nullptr, "pam", "both", nullptr, &out), 0);
    EXPECT_STREQ(out->host, "local-b");
    at_free(out);
}

TEST(DomainMap, BrokersForAUserRecord)
{
    TempDir dir;
    Store local(dir.write("local.conf", ""));
    ASSERT_EQ(local.set_string(domain_path("pam", "corp"), AT_DBM_PRIMARY_HOST, "b1"), 0);
    qlnsat_userinfo_t user{{const_cast<char *>("pam"), const_cast<char *>("corp")},
                           const_cast<char *>("jdoe"), nullptr};
    qlnsat_brokerinfo_t *out = nullptr;
    ASSERT_EQ(fill_brokerinfo(local.get(), nullptr, &user, nullptr, &out), 0);
    EXPECT_STREQ(out->host, "b1");
    at_free(out);
    EXPECT_EQ(fill_brokerinfo(local.get(), nullptr, nullptr, nullptr, &out), 0x6002);
    // The domain name is still set, so this shows that a record without a type is refused just
    // like a null record.
    user.domain.domaintype = nullptr;
    EXPECT_EQ(fill_brokerinfo(local.get(), nullptr, &user, nullptr, &out), 0x6002);
}

TEST(DomainMap, AbsentDomainsLeaveNoErrorRecords)
{
    TempDir dir;
    Store local(dir.write("local.conf", "")), global(dir.write("global.conf", ""));
    ASSERT_EQ(global.set_string(domain_path("pam", "far"), AT_DBM_PRIMARY_HOST, "g"), 0);
    qlnsat_brokerinfo_t *out = nullptr;
    // Cleared after the stores are set up, so that the count covers the lookup alone. That lookup
    // misses in the local map before it finds "far" in the global one, and the miss is an expected
    // step, not an error to record.
    at_err_clear();
    ASSERT_EQ(fill_brokerinfo_for_domain(local.get(), global.get(), "pam", "far", nullptr, &out), 0);
    EXPECT_EQ(at_err_count(), 0) << atconfig_test::err_texts();
    at_free(out);
}

}  // namespace
