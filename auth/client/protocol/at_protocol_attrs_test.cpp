// Broker attributes against the test broker: pull into the local maps or the roots database,
// push from a root broker, the domains of a broker, snapshot, and the plug-in name of a
// credential; the refusals (pull and push disabled, push off a root broker, replies that do not
// parse, pulled names that cannot become configuration paths).
#include "client/protocol/at_protocol_attrs.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/protocol/at_protocol.h"
#include "client/protocol/at_protocol_attrs_test_support.h"
#include "client/utils/at_hostname.h"

namespace {

using namespace attrs_test;

// Sets a dword of the broker section.
int set_broker_value(void *h, const char *name, int v)
{
    // The pull and push slots read IsPushPullEnabled and Mode from this section, so a test sets
    // them before the call they are meant to steer.
    return set_config_int(h, AT_BROKER_SECTION, name, v);
}

// The local domain-to-broker map as (type, name, host, port) texts.
std::vector<std::string> local_map(void *h)
{
    // Goes through the credential manager's method table, so a test sees the stored map as a
    // client would, not the raw configuration values.
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(h));
    at_vector_t *v = nullptr;
    std::vector<std::string> out;
    // A failed read or a null vector leaves out empty, so to the callers it looks the same as a
    // map without entries.
    if (cm->method->get_domain_broker_entries(cm, &v, 0) == 0 && v != nullptr) {
        for (int i = 0; i < at_vector_size(v); i++) {
            auto *e = static_cast<qlnsat_domain_broker_entry_t *>(at_vector_get(v, i));
            out.push_back(std::string(e->domain->domaintype) + "," + e->domain->domainname + "," +
                          e->broker->host + "," + std::to_string(e->broker->port));
        }
        void *e;
        // Pops hand each entry back to this function, which frees it; the vector is then empty,
        // and at_vector_fini gets 0 because no elements are left for it to free.
        while ((e = at_vector_pop(v)) != nullptr)
            at_free(e);
        at_vector_fini(v, 0);
    }
    // Drops whatever records the read pushed, so that they don't mix with the ones a test looks
    // for afterwards.
    at_err_clear();
    return out;
}

// One AttrWorld, with its test broker, serves the whole suite. A test sets the broker's answers in
// world_->attrs, runs the client side in a with_handle body that reports 0 for success, and then
// reads from world_->attrs which requests of a packet type arrived. The check numbers inside a
// body tell which step failed, so keep them distinct.
class BrokerAttrs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world_ = new AttrWorld(); }
    static void TearDownTestSuite()
    {
        delete world_;
        world_ = nullptr;
    }
    // The world outlives each test, so without this reset the answers and logged requests of one
    // test would reach the next and spoil the exact request counts.
    void SetUp() override { world_->attrs.reset(); }

    int with_handle(const std::function<int(void *)> &fn) { return world_->with_handle(fn); }

    // Static, like pull below, so that the bodies can be lambdas without a captured this.
    static qlnsat_brokerinfo_t broker() { return world_->broker_record(); }

    // Calls the slot through the handle's method table, as a caller of the library would. With the
    // default req and req_count no attributes are asked for by name, and the request then holds
    // only the command.
    static int pull(void *h, qlnsat_broker_attrib_t **out, int *n, qlnsat_broker_attrib_t *req = nullptr,
                    int req_count = 0)
    {
        qlnsat_brokerinfo_t b = broker();
        return H(h)->protocol->method->pull_broker_attrs(H(h), &b, req, req_count, out, n);
    }

    static AttrWorld *world_;
};

AttrWorld *BrokerAttrs::world_ = nullptr;

// _broker_port stands here twice on purpose. A single attribute is read from its first occurrence,
// so the broker's own port is 2821, while entry 0 carries port 14. _broker_name occurs only inside
// the entry, so the broker's name also reads as "h".
const char kSampleReply[] =
    "<command=\"x\" _broker_port=\"2821\" _domain_broker_entry_index=\"0\" _domain_type=\"a\" "
    "_domain_name=\"b\" _broker_name=\"h\" _broker_port=\"14\">";

TEST_F(BrokerAttrs, APullWithoutPushPullEnabledIsRefusedAndSendsNothing)
{
    EXPECT_CHILD_OK(with_handle([](void *h) {
        qlnsat_broker_attrib_t *out = nullptr;
        // Starts at -1 so that the check for 0 proves that the refused pull wrote the count
        // itself.
        int n = -1;
        CHILD_CHECK(pull(h, &out, &n) == 0x6001 && out == nullptr && n == 0, 1);
        CHILD_CHECK(stack_has(0x6001, "push pop functionality is disabled."), 2);
        // The first pull ran with the value missing; this one runs with it stored as 0. Both must
        // be refused with the same code.
        set_broker_value(h, "IsPushPullEnabled", 0);
        CHILD_CHECK(pull(h, &out, &n) == 0x6001, 3);
        return 0;
    }));
    EXPECT_TRUE(world_->attrs.requests(40).empty());
}

TEST_F(BrokerAttrs, APullOnAClientFillsTheLocalMapsAndReturnsTheBrokersAttributes)
{
    tb::AttrAnswers a;
    // Copies the sample without its last character, the closing ">", so that more attributes can
    // follow before a new one ends the command.
    a.pull_reply = std::string(kSampleReply, strlen(kSampleReply) - 1) +
                   " _broker_version=\"7.1\" _broker_mode=\"3\" _broker_is_znx=\"1\" "
                   "_broker_fqhn=\"h.example\" _broker_products_registered=\"p1,p2\" "
                   "_domain_broker_entry_index=\"1\" _domain_type=\"unixpwd\" "
                   "_domain_name=\"d2\" _broker_name=\"h2\" _broker_port=\"2821\">";
    world_->attrs.set(a);
    EXPECT_CHILD_OK(with_handle([](void *h) {
        CHILD_CHECK(set_broker_value(h, "IsPushPullEnabled", 1) == 0, 1);
        qlnsat_broker_attrib_t *out = nullptr;
        int n = 0;
        // The array has eight attributes whatever the reply holds: this one lacks
        // _broker_cluster_name, which still comes back, as empty text.
        CHILD_CHECK(pull(h, &out, &n) == 0 && out != nullptr && n == 8, 2);
        // Types 0, 2 and 5 are text, number and flag. A row with a text is compared through
        // value.text, the others through value.number, so the unused column of a row means
        // nothing.
        struct {
            const char *name;
            int type;
            const char *text;
            int number;
        } want[] = {{"_broker_name", 0, "h", 0},         {"_broker_version", 0, "7.1", 0},
                    {"_broker_port", 2, nullptr, 2821},  {"_broker_mode", 2, nullptr, 3},
                    {"_broker_is_znx", 5, nullptr, 1},   {"_broker_cluster_name", 0, "", 0},
                    {"_broker_fqhn", 0, "h.example", 0}, {"_broker_products_registered", 0, "p1,p2", 0}};
        for (int i = 0; i < 8; i++) {
            ROW_CHECK(std::string(out[i].name) == want[i].name && out[i].type == want[i].type,
                      want[i].name, 3);
            if (want[i].text != nullptr)
                ROW_CHECK(std::string(out[i].value.text) == want[i].text, want[i].name, 4);
            else
                ROW_CHECK(out[i].value.number == want[i].number, want[i].name, 5);
        }
        at_free(out); // names and texts go with the array
        std::vector<std::string> map = local_map(h);
        // Sorting keeps the check independent of the order in which the map returns its entries.
        std::sort(map.begin(), map.end());
        CHILD_CHECK(map == std::vector<std::string>({"a,b,h,14", "unixpwd,d2,h2,2821"}), 6);
        return 0;
    }));
    std::vector<std::string> sent = world_->attrs.requests(40);
    ASSERT_EQ(sent.size(), 1u);
    // The exact text, with the space before ">", shows that a pull without requested attributes
    // adds nothing after the command.
    EXPECT_EQ(sent[0], "<command=\"PullBrokerAttrs\" >");
}

TEST_F(BrokerAttrs, APullOnARootBrokerReplacesThatBrokersMapInTheRootsDatabase)
{
    // Both bodies below open this one directory, so the second finds the database and the settings
    // that the first one stored.
    at_test::TempDir data;
    tb::AttrAnswers a;
    a.pull_reply = kSampleReply;
    world_->attrs.set(a);
    EXPECT_CHILD_OK(world_->with_handle([](void *h) {
        // Mode 2 together with the enabled flag makes this host a root broker, which sends the
        // pulled entries to the roots database and not to the local maps.
        CHILD_CHECK(set_broker_value(h, "IsPushPullEnabled", 1) == 0 &&
                        set_broker_value(h, "Mode", 2) == 0,
                    1);
        // The host of the pulled broker is part of the path, so a replacement concerns the
        // DomainMaps subtree of that broker alone. Below it come the domain type and then the
        // domain name.
        const std::string base = std::string(AT_BROKERS_SECTION) + "\\127.0.0.1\\DomainMaps";
        // An earlier map of the broker, which the pull replaces.
        at_string_t p{const_cast<char *>((base + "\\old\\gone").c_str()), 0};
        std::string old = base + "\\old\\gone";
        p.str = old.data();
        p.len = int(old.size());
        // Lengths count the characters without the terminating null: "PrimaryBrokerHost" has 17.
        at_string_t hn{const_cast<char *>("PrimaryBrokerHost"), 17}, hv{const_cast<char *>("x"), 1};
        CHILD_CHECK(atconfig_set_string_value_rec(at_client_get_config(h), nullptr, &p, &hn, &hv) == 0, 2);
        qlnsat_broker_attrib_t *out = nullptr;
        int n = -1;
        // The broker's attributes come back as on a client.
        CHILD_CHECK(pull(h, &out, &n) == 0 && out != nullptr && n == 8 &&
                        std::string(out[0].name) == "_broker_name" &&
                        std::string(out[0].value.text) == "h",
                    3);
        at_free(out);
        // Entry 0 has type "a" and name "b", hence the path a\b. The port is the entry's 14, not
        // the 2821 that the reply gives for the broker itself.
        CHILD_CHECK(config_text(h, base + "\\a\\b", "PrimaryBrokerHost") == "h" &&
                        config_int(h, base + "\\a\\b", "PrimaryBrokerPort") == 14,
                    4);
        // The old entry has no counterpart in the reply, so its absence proves that the pull
        // removes the previous map and does not merge into it.
        CHILD_CHECK(config_text(h, old, "PrimaryBrokerHost") == "<absent>", 5);
        // Nothing in the local maps.
        CHILD_CHECK(local_map(h).empty(), 6);
        return 0;
    }, data.path()));
    // A reply without entries leaves the database as it is.
    tb::AttrAnswers none;
    // Has a broker attribute but no domain entry, so the pull succeeds with a count of 0 and must
    // not take that as an order to empty the map.
    none.pull_reply = "<command=\"PullBrokerAttrs\" _broker_name=\"h\" >";
    world_->attrs.set(none);
    EXPECT_CHILD_OK(world_->with_handle([](void *h) {
        const std::string base = std::string(AT_BROKERS_SECTION) + "\\127.0.0.1\\DomainMaps";
        qlnsat_broker_attrib_t *out = nullptr;
        int n = -1;
        // This body sets neither IsPushPullEnabled nor Mode; it depends on the values kept in
        // data. Its numbers go on from 7 so that a failure can't be confused with one in the first
        // body.
        CHILD_CHECK(pull(h, &out, &n) == 0 && out != nullptr && n == 8, 7);
        at_free(out);
        CHILD_CHECK(config_int(h, base + "\\a\\b", "PrimaryBrokerPort") == 14, 8);
        return 0;
    }, data.path()));
    // Setting new answers does not clear the request log, so it holds the one pull of each body.
    EXPECT_EQ(world_->attrs.requests(40).size(), 2u);
}

TEST_F(BrokerAttrs, RepliesThatDoNotParseOrNameUnsafePathsFailThePullAndStoreNothing)
{
    // The first three replies fail in the parser. The other three parse, and the check of the
    // names refuses them: in the quote row, the doubled quote in "a""x" stands for one, which
    // gives the type a"x, and that can't become part of a path.
    struct Row {
        const char *name;
        std::string reply;
        const char *record; // a record the failure leaves (null: any)
    } rows[] = {
        {"no opening", "command=\"x\" >", "Protocol error: command should start with <"},
        {"entry without a name",
         "<_domain_broker_entry_index=\"0\" _domain_type=\"a\" _broker_name=\"h\" "
         "_broker_port=\"14\">",
         "parse_input_stream_brokers_attrs_dbe failed"},
        {"value without quotes", "<command=x >", nullptr},
        {"backslash in a domain name",
         "<_domain_broker_entry_index=\"0\" _domain_type=\"a\" _domain_name=\"b\\c\" "
         "_broker_name=\"h\" _broker_port=\"14\">",
         "entries or dtype or dname or host invalid"},
        {"quote in a domain type",
         "<_domain_broker_entry_index=\"0\" _domain_type=\"a\"\"x\" _domain_name=\"b\" "
         "_broker_name=\"h\" _broker_port=\"14\">",
         "entries or dtype or dname or host invalid"},
        {"control character in a domain name",
         "<_domain_broker_entry_index=\"0\" _domain_type=\"a\" _domain_name=\"b\nc\" "
         "_broker_name=\"h\" _broker_port=\"14\">",
         "entries or dtype or dname or host invalid"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        tb::AttrAnswers a;
        a.pull_reply = row.reply;
        world_->attrs.set(a);
        EXPECT_CHILD_OK(with_handle([&row](void *h) {
            ROW_CHECK(set_broker_value(h, "IsPushPullEnabled", 1) == 0, row.name, 1);
            qlnsat_broker_attrib_t *out = nullptr;
            int n = -1;
            // Whatever the cause, the caller gets the one code 0x6066 with a null array and a
            // count of 0, so there is nothing to free after a failure.
            ROW_CHECK(pull(h, &out, &n) == 0x6066 && out == nullptr && n == 0, row.name, 2);
            // The expected text may sit under either of two codes, so the row gives only the text.
            // A null record skips this check.
            ROW_CHECK(row.record == nullptr || stack_has(QLNSAT_ERR_INVALIDARG, row.record) ||
                          stack_has(0x6066, row.record),
                      row.name, 3);
            // An entry with a refused name must leave no trace, not even a partly written map.
            ROW_CHECK(local_map(h).empty(), row.name, 4);
            return 0;
        }));
    }
}

TEST_F(BrokerAttrs, APushOffARootBrokerIsRefusedWithoutContactingTheBroker)
{
    EXPECT_CHILD_OK(with_handle([](void *h) {
        qlnsat_brokerinfo_t b = broker();
        auto *m = H(h)->protocol->method;
        // Nothing is configured yet, so the push stops at the enabled check with 0x6001 and a
        // record.
        CHILD_CHECK(m->push_broker_attrs(H(h), &b, nullptr, 0) == 0x6001, 1);
        CHILD_CHECK(stack_has(0x6001, "push pop functionality is not available"), 2);
        CHILD_CHECK(set_broker_value(h, "IsPushPullEnabled", 1) == 0 &&
                        set_broker_value(h, "Mode", 1) == 0,
                    3);
        // Removes the records of the refused push above, so that the count of 0 below speaks for
        // the next call alone.
        at_err_clear();
        char other[] = "_other";
        qlnsat_broker_attrib_t req[] = {{other, 5, {nullptr}, nullptr}};
        // With push enabled but Mode 1 and no "_from_root" flag, the refusal is a bare -1 without
        // a record, which differs from the 0x6001 of the disabled case.
        CHILD_CHECK(m->push_broker_attrs(H(h), &b, req, 1) == -1 && at_err_count() == 0, 4);
        // "_from_root" of another type does not count either.
        char from_root[] = "_from_root";
        // The name is right but the type is 0, text, where the flag type 5 is needed; name and
        // type must both match.
        qlnsat_broker_attrib_t text_req[] = {{from_root, 0, {nullptr}, nullptr}};
        CHILD_CHECK(m->push_broker_attrs(H(h), &b, text_req, 1) == -1, 5);
        return 0;
    }));
    EXPECT_TRUE(world_->attrs.requests(41).empty());
}

TEST_F(BrokerAttrs, APushFromARootSendsTheRootsDatabaseWithTheTrustedRoots)
{
    EXPECT_CHILD_OK(with_handle([](void *h) {
        CHILD_CHECK(set_broker_value(h, "IsPushPullEnabled", 1) == 0, 1);
        // The section is named after h1, while the host stored in it below is h"1. The pushed
        // _broker_name must come from the stored value, so the two differ deliberately.
        std::string sec = std::string(AT_BROKERS_SECTION) + "\\h1\\DomainMaps\\qx\\d1";
        at_string_t p{sec.data(), int(sec.size())};
        at_string_t hn{const_cast<char *>("PrimaryBrokerHost"), 17},
            pn{const_cast<char *>("PrimaryBrokerPort"), 17}, hv{const_cast<char *>("h\"1"), 3};
        CHILD_CHECK(atconfig_set_string_value_rec(at_client_get_config(h), nullptr, &p, &hn, &hv) == 0 &&
                        atconfig_set_integer_value_rec(at_client_get_config(h), nullptr, &p, &pn, 2821) == 0,
                    2);
        char from_root[] = "_from_root";
        // Mode is not set in this test: the "_from_root" attribute of type 5 alone lets the push
        // through, even though its value is left null.
        qlnsat_broker_attrib_t req[] = {{from_root, 5, {nullptr}, nullptr}};
        qlnsat_brokerinfo_t b = broker();
        CHILD_CHECK(H(h)->protocol->method->push_broker_attrs(H(h), &b, req, 1) == 0, 3);
        return 0;
    }));
    std::vector<std::string> sent = world_->attrs.requests(41);
    ASSERT_EQ(sent.size(), 1u);
    const std::string &t = sent[0];
    // rfind with position 0 can match only at the start, so this is a prefix test: the trusted
    // roots come right after the command, ahead of all domain entries.
    EXPECT_EQ(t.rfind("<command=\"PushBrokerAttrs\"  _trusted_certs=\"-----BEGIN CERTIFICATE-----", 0), 0u) << t;
    size_t certs = 0;
    // Each search resumes one character past the last match, so every _trusted_certs attribute
    // counts once.
    for (size_t at = t.find("_trusted_certs=\""); at != std::string::npos;
         at = t.find("_trusted_certs=\"", at + 1))
        certs++;
    EXPECT_EQ(certs, 2u);
    // The host's quote is doubled, so the value ends where it should.
    const std::string tail = " _domain_broker_entry_index=\"0\" _domain_type=\"qx\" "
                             "_domain_name=\"d1\" _broker_name=\"h\"\"1\" _broker_port=\"2821\">";
    // Must stay an ASSERT: with a text shorter than the tail, the unsigned subtraction below would
    // wrap round and substr would throw.
    ASSERT_GE(t.size(), tail.size());
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
    EXPECT_GT(t.size(), size_t(AT_PROTOCOL_CMD_SIZE)); // longer than one command buffer
}

TEST_F(BrokerAttrs, ThePushTextOfOneEntryWithoutTrustedRoots)
{
    at_test::TempDir lhc, data;
    // A new process with its own empty directories gives a handle without trusted roots, so the
    // text consists of the command and the entry alone and can be compared in full.
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = open_data_dir(data.path());
        CHILD_CHECK(h != nullptr, 1);
        qlnsat_domaininfo_t d{const_cast<char *>("qx"), const_cast<char *>("d1")};
        qlnsat_brokerinfo_t b{const_cast<char *>("h1"), 2821};
        // The entry only points to d and b on this stack; the command text is a separate block,
        // which at_free releases below.
        qlnsat_domain_broker_entry_t e{&d, &b};
        char *text = nullptr;
        CHILD_CHECK(fill_push_broker_attrs(H(h), "PushBrokerAttrs", &e, 1, &text) == 0, 2);
        CHILD_CHECK(std::string(text) ==
                        "<command=\"PushBrokerAttrs\"  _domain_broker_entry_index=\"0\" "
                        "_domain_type=\"qx\" _domain_name=\"d1\" _broker_name=\"h1\" "
                        "_broker_port=\"2821\">",
                    3);
        at_free(text);
        // This body opened its handle itself, without with_handle, so it must also close it.
        qlnsAtTerminate(h);
        return 0;
    }));
}

TEST_F(BrokerAttrs, TheDomainsOfABrokerLeaveOutOtherBrokersAndDuplicates)
{
    tb::AttrAnswers a;
    // Of the four entries two remain. Entry 1 names another host. Entry 2 repeats type "t" and
    // name "d1" of entry 0, and its different port does not make it a new domain. Entry 3 shares
    // the name but has type "u", so it stays, giving t/d1 and u/d1 in reply order.
    a.domain_infos_reply =
        "<command=\"PullBrokerAttrs\" "
        "_domain_broker_entry_index=\"0\" _domain_type=\"t\" _domain_name=\"d1\" "
        "_broker_name=\"127.0.0.1\" _broker_port=\"1\" "
        "_domain_broker_entry_index=\"1\" _domain_type=\"t\" _domain_name=\"d2\" "
        "_broker_name=\"192.0.2.7\" _broker_port=\"1\" "
        "_domain_broker_entry_index=\"2\" _domain_type=\"t\" _domain_name=\"d1\" "
        "_broker_name=\"127.0.0.1\" _broker_port=\"2\" "
        "_domain_broker_entry_index=\"3\" _domain_type=\"u\" _domain_name=\"d1\" "
        "_broker_name=\"127.0.0.1\" _broker_port=\"1\" >";
    world_->attrs.set(a);
    EXPECT_CHILD_OK(with_handle([](void *h) {
        qlnsat_brokerinfo_t b = broker();
        qlnsat_domaininfo_t *d = nullptr;
        int n = 0;
        CHILD_CHECK(H(h)->protocol->method->get_domain_infos_ex(H(h), &b, &d, &n) == 0 && n == 2, 1);
        CHILD_CHECK(std::string(d[0].domaintype) == "t" && std::string(d[0].domainname) == "d1" &&
                        std::string(d[1].domaintype) == "u" && std::string(d[1].domainname) == "d1",
                    2);
        at_free(d);
        // An empty host gives nothing to compare the entries with, and the slot answers with
        // 0x6009.
        qlnsat_brokerinfo_t empty{const_cast<char *>(""), 1};
        CHILD_CHECK(H(h)->protocol->method->get_domain_infos_ex(H(h), &empty, &d, &n) == 0x6009, 3);
        return 0;
    }));
}

// The local plug-in leaves its supported-domains slot empty: the generic operation answers
// with the host's fully qualified name, one "localhost" record.
TEST_F(BrokerAttrs, TheLocalDomainIsTheHostsQualifiedName)
{
    EXPECT_CHILD_OK(with_handle([](void *h) {
        at_string_t host = {NULL, 0};
        CHILD_CHECK(at_get_fqhostname(&host) == 0 && host.len > 0, 1);
        qlnsat_domaininfo_t *d = nullptr;
        int n = 0;
        CHILD_CHECK(H(h)->protocol->method->get_domain_infos(H(h), &d, &n) == 0 && n == 1, 2);
        // The expected name carries its own length, so the string is built from pointer and length
        // and does not depend on a terminating null.
        CHILD_CHECK(std::string(d[0].domaintype) == "localhost" &&
                        std::string(d[0].domainname) == std::string(host.str, host.len),
                    3);
        at_free(d);
        at_strfini(&host);
        return 0;
    }));
}

TEST(DomainInfosReply, OnlyOtherBrokersDomainsGiveNoArray)
{
    const char reply[] =
        "<command=\"PullBrokerAttrs\" "
        "_domain_broker_entry_index=\"0\" _domain_type=\"t\" _domain_name=\"d1\" "
        "_broker_name=\"192.0.2.7\" _broker_port=\"1\" >";
    // Neither start value is a valid result, so the checks below prove that the reader sets null
    // and 0 itself when every entry is filtered out, which still counts as success.
    qlnsat_domaininfo_t *d = reinterpret_cast<qlnsat_domaininfo_t *>(1);
    int n = -1;
    EXPECT_EQ(read_domain_infos_reply(reply, "127.0.0.1", &d, &n), 0);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(n, 0);
    // An EXPECT that fails does not end the test, so this line can be reached with the made-up
    // pointer 1 still in d, and that must not go to at_free.
    at_free(d == reinterpret_cast<qlnsat_domaininfo_t *>(1) ? nullptr : d);
    // This test runs without a with_handle body, so records left on the stack would stay for later
    // code in the same process.
    at_err_clear();
}

TEST_F(BrokerAttrs, ASnapshotReturnsTheBrokersAnswer)
{
    // type is the packet type the broker answers with. Type 21 succeeds, and only a text that
    // isn't empty gives a block; type 9 turns into 0x6064, and 32, which is no snapshot answer,
    // into 0x603A.
    struct Row {
        const char *name;
        uint32_t type;
        std::string answer;
        int rc;
        const char *out; // null: no output
    } rows[] = {
        {"file list", 21, "/etc/a\n/etc/b\n", 0, "/etc/a\n/etc/b\n"},
        {"empty answer", 21, "", 0, nullptr},
        {"insufficient authority", 9, "", 0x6064, nullptr},
        {"other answer", 32, "x", 0x603A, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        tb::AttrAnswers a;
        a.snapshot_type = row.type;
        a.snapshot_reply = row.answer;
        world_->attrs.set(a);
        EXPECT_CHILD_OK(with_handle([&row](void *h) {
            qlnsat_brokerinfo_t b = broker();
            char *out = nullptr;
            int rc = H(h)->protocol->method->snapshot(H(h), &b, nullptr, 0, &out);
            ROW_CHECK(rc == row.rc, row.name, 1);
            // A row without an expected text demands a null pointer, not an empty string, and this
            // covers the successful empty answer too.
            ROW_CHECK(row.out == nullptr ? out == nullptr : (out != nullptr && std::string(out) == row.out),
                      row.name, 2);
            at_free(out);
            return 0;
        }));
    }
    // The log gathers the requests of all four rows, since only SetUp resets it. The null
    // credential leaves no attribute in the command.
    std::vector<std::string> sent = world_->attrs.requests(21);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], "<command=\"snapshot\">");
}

TEST_F(BrokerAttrs, ThePluginNameNeedsACertificate)
{
    EXPECT_CHILD_OK(with_handle([](void *h) {
        at_string_t name{nullptr, 0};
        auto *m = H(h)->protocol->method;
        CHILD_CHECK(m->extract_auth_plugin_name(H(h), "no certificate here", &name) == 0x6002, 1);
        CHILD_CHECK(stack_has(0x6002, "Unable to find any cert in the credential handle passed"), 2);
        // A null credential is treated like a text without a certificate and gives the same code.
        CHILD_CHECK(m->extract_auth_plugin_name(H(h), nullptr, &name) == 0x6002, 3);
        at_strfini(&name);
        return 0;
    }));
}

} // namespace
