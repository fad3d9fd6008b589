// Broker, domain and user records: the broker host syntax, copies that one at_free releases,
// the validation rules per domain type on both platforms, and the completion of a user record
// from the plug-in of its domain type (a test plug-in stands in below).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/common/at_brokerinfo.h"
#include "client/common/at_domaininfo.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/common/at_userinfo.h"
#include "client/osd/at_os.h"

// The plug-in framework as fill_login_context reaches it: a test plug-in for the domain type
// "nt" (and "failing", whose login query fails); every other type has none.
namespace {
// State shared by the three entry points below: they count their calls here and take the login
// answer from user and domain. Tests assign FakePlugin{} before they look at the counts, since
// nothing else resets them.
struct FakePlugin {
    int created = 0;
    int finalized = 0;
    int queried = 0;
    std::string user = "jdoe";
    std::string domain = "CORP";
} g_plugin;
}  // namespace

// The outcome of the login query is fixed when the object is created, from the type text, and read
// back in curr_proc_prpl_context.
struct authenticate_s {
    bool fails;
};

// Hands out an object just for "nt" and "failing", and just with a null handle. created rises only
// when an object is returned, so it can be compared with finalized to find one that was not given
// back.
extern "C" authenticate_s *get_authenticate_t(const char *type, void *handle)
{
    if (handle != nullptr || type == nullptr)
        return nullptr;
    if (std::strcmp(type, "nt") != 0 && std::strcmp(type, "failing") != 0)
        return nullptr;
    g_plugin.created++;
    return new authenticate_s{std::strcmp(type, "failing") == 0};
}

extern "C" int curr_proc_prpl_context(authenticate_s *auth, at_string_t *name, at_string_t *domain)
{
    // Counted before the failure branch, so a query that fails still shows up in queried. On
    // failure name and domain are left as the caller passed them.
    g_plugin.queried++;
    if (auth->fails)
        return 0x6016;
    at_strassign(name, g_plugin.user.c_str());
    at_strassign(domain, g_plugin.domain.c_str());
    return 0;
}

// Deletes the object and nulls the caller's pointer, so a second call through the same pointer
// returns 0x6002 and neither deletes nor counts again.
extern "C" int auth_finalize(authenticate_s **auth)
{
    if (auth == nullptr || *auth == nullptr)
        return 0x6002;
    g_plugin.finalized++;
    delete *auth;
    *auth = nullptr;
    return 0;
}

namespace {

// Text of the newest error record, or an empty string if there is none. Tests call at_err_clear
// first, so that a record left by an earlier call can't be taken for the one they expect.
std::string last_error_text()
{
    int n = at_err_count();
    return n > 0 ? at_err_get(n - 1)->text : "";
}

// host, port and service are compared only when rc is 0, which is why refused rows leave them null
// or 0.
struct ParseRow {
    const char *text;
    int rc;
    const char *host;
    int port;
    const char *service;
    const char *error;  // text of the error record when rc != 0
};

// Without a '!' the whole text is the host, with port 0 and an empty service. Otherwise the first
// two '!' split it: "h!12x!s!t" gives host "h", port 12 from the leading digits of "12x", and
// service "s!t" with its own '!' kept. An empty host is accepted in the long form, an empty port
// or service is not.
TEST(AtBrokerInfo, ParsesHostTextsOfBothForms)
{
    const ParseRow rows[] = {
        {"hostA", 0, "hostA", 0, "", nullptr},
        {"hostA!1556!svc", 0, "hostA", 1556, "svc", nullptr},
        {"h!12x!s!t", 0, "h", 12, "s!t", nullptr},
        {"!1556!svc", 0, "", 1556, "svc", nullptr},
        {"hostA!!svc", 0x6002, nullptr, 0, nullptr, "Invalid Broker Info structure"},
        {"hostA!1556!", 0x6002, nullptr, 0, nullptr, "Invalid Broker Info structure"},
        {"hostA!1556", 0x6002, nullptr, 0, nullptr,
         "BrokerInfo->host Format is '<host>!<ZNXPort>!<ServiceID>'"},
        {"", 0x6002, nullptr, 0, nullptr, "hoststr or hostname or service_id, or znx_port NULL"},
    };
    for (const ParseRow &r : rows) {
        SCOPED_TRACE(r.text);
        at_string_t text{nullptr, 0}, host{nullptr, 0}, service{nullptr, 0};
        at_strinit(&text, r.text);
        // Starts at a value no row expects, so the port 0 of the "hostA" row has to be written by
        // the parser.
        int port = -1;
        at_err_clear();
        int rc = parse_brokerinfo_host(&text, &host, &service, &port);
        EXPECT_EQ(rc, r.rc);
        if (rc == 0) {
            EXPECT_STREQ(host.str, r.host);
            EXPECT_STREQ(service.str, r.service);
            EXPECT_EQ(port, r.port);
        } else {
            EXPECT_EQ(last_error_text(), r.error);
            EXPECT_EQ(at_err_get(at_err_count() - 1)->lib, 0);
        }
        at_strfini(&text);
        at_strfini(&host);
        at_strfini(&service);
    }
    at_string_t text{nullptr, 0}, host{nullptr, 0};
    at_strinit(&text, "x");
    int port = 0;
    // "x" alone would parse as a bare host, so the refusal comes from the missing service output.
    EXPECT_EQ(parse_brokerinfo_host(&text, &host, nullptr, &port), 0x6002);
    EXPECT_EQ(parse_brokerinfo_host(nullptr, &host, &host, &port), 0x6002);
    at_strfini(&text);
}

TEST(AtBrokerInfo, CopiesCarryTheirHostChainedAndAreFreedWithOneCall)
{
    at_string_t host{nullptr, 0};
    at_strinit(&host, "broker.example.com");
    qlnsat_brokerinfo_t *b = at_brokerinfo_new(&host, 14149);
    // The source string is released before the record is examined, so the host read below must be
    // the record's own copy.
    at_strfini(&host);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->host, "broker.example.com");
    EXPECT_EQ(b->port, 14149);
    qlnsat_brokerinfo_t *copy = at_brokerinfo_dup(b);
    ASSERT_NE(copy, nullptr);
    // Different addresses with equal text: original and copy are freed one after the other below,
    // so they can't share the host.
    EXPECT_NE(copy->host, b->host);
    EXPECT_STREQ(copy->host, b->host);
    EXPECT_EQ(copy->port, 14149);
    // The host is a block behind the record: the sanitizer build sees a leak otherwise.
    EXPECT_EQ(at_alloc_blk_of(copy->host)->pblkPrev, at_alloc_blk_of(copy));
    at_brokerinfo_free(b);
    at_brokerinfo_free(copy);
    EXPECT_EQ(at_brokerinfo_dup(nullptr), nullptr);

    qlnsat_brokerinfo_t plain{};
    // Here the record lives on the stack and init fills it in place, so only the host is freed.
    ASSERT_EQ(at_brokerinfo_init("h", 0, &plain), 0);
    EXPECT_STREQ(plain.host, "h");
    at_free(plain.host);
}

// A comparison result of 0 has two meanings, equal or not comparable because a part is null;
// at_domaininfo_equals tells them apart. Two records {nt, null} compare as 0 and yet are not
// equal.
TEST(AtDomainInfo, ComparisonOrdersByTypeThenNameAndNullMeansNoOrder)
{
    struct Row {
        const char *name;
        qlnsat_domaininfo_t a, b;
        int sign;
        int equals;
    };
    char nt[] = "nt", lh[] = "localhost", b[] = "b", z[] = "z";
    // Each record is {type, name}. In the first row "nt" sorts after "localhost", so the result is
    // positive although the name "b" sorts before "z".
    const Row rows[] = {
        {"type decides first", {nt, b}, {lh, z}, 1, 0},
        {"then the name", {nt, b}, {nt, z}, -1, 0},
        {"equal", {nt, b}, {nt, b}, 0, 1},
        {"null name", {nt, nullptr}, {nt, nullptr}, 0, 0},
        {"null type", {nullptr, b}, {lh, b}, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int c = at_domaininfo_cmp(&r.a, &r.b);
        // Reduces the result to -1, 0 or 1, so the test fixes only its sign and not its size.
        EXPECT_EQ((c > 0) - (c < 0), r.sign);
        EXPECT_EQ(at_domaininfo_equals(&r.a, &r.b), r.equals);
    }
    EXPECT_EQ(at_domaininfo_cmp(nullptr, &rows[0].b), 0);
    EXPECT_EQ(at_domaininfo_equals(&rows[0].a, nullptr), 0);
}

TEST(AtDomainInfo, RecordsHoldSeparateCopies)
{
    at_string_t name{nullptr, 0}, type{nullptr, 0};
    at_strinit(&name, "example.com");
    at_strinit(&type, "pam");
    qlnsat_domaininfo_t *d = at_domaininfo_new(&name, &type);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(at_domaininfo_getname(d), "example.com");
    EXPECT_STREQ(at_domaininfo_gettype(d), "pam");
    EXPECT_NE(d->domainname, name.str);
    // A record on the stack: at_domaininfo_fini releases its texts and nulls the pointers but
    // leaves the record itself, while the allocated d goes through at_domaininfo_free.
    qlnsat_domaininfo_t copy{};
    ASSERT_EQ(at_domaininfo_assign(&copy, d), 0);
    EXPECT_EQ(at_domaininfo_equals(&copy, d), 1);
    EXPECT_EQ(at_domaininfo_fini(&copy), 0);
    EXPECT_EQ(copy.domainname, nullptr);
    EXPECT_EQ(copy.domaintype, nullptr);
    at_domaininfo_free(d);
    at_strfini(&name);
    at_strfini(&type);
    EXPECT_EQ(at_domaininfo_fini(nullptr), 0);
    EXPECT_EQ(at_domaininfo_init("x", "y", nullptr), 0x6002);
}

// Builds a record that borrows the caller's texts. The casts only satisfy the char * fields: the
// texts are mostly literals, so such a record must not be written through or handed to
// at_userinfo_free.
qlnsat_userinfo_t user(const char *type, const char *domain, const char *name, const char *pw)
{
    return qlnsat_userinfo_t{{const_cast<char *>(type), const_cast<char *>(domain)},
                             const_cast<char *>(name), const_cast<char *>(pw)};
}

// The platforms disagree in two kinds of row: "localhost" with a user but no password is valid
// only on Unix, and "nt" with neither is valid only on Windows.
struct ValidRow {
    const char *type;
    const char *domain, *name, *pw;
    int unix_valid;
    int windows_valid;
    const char *unix_message;  // logged by a refusal on Unix; null: nothing logged
};

// The second argument of at_userinfo_valid_on picks the rules, 0 for Unix and 1 for Windows, so
// both columns are checked whichever platform the test is built for.
TEST(AtUserInfo, ValidityFollowsTheDomainType)
{
    const ValidRow rows[] = {
        {"localhost", nullptr, nullptr, nullptr, 1, 1, nullptr},
        {"localhost", nullptr, nullptr, "pw", 0, 0, nullptr},
        {"localhost", nullptr, "u", nullptr, 1, 0, nullptr},
        {"localhost", nullptr, "u", "pw", 1, 1, nullptr},
        {"gssapi", nullptr, "u", nullptr, 1, 1, nullptr},
        {"gssapi", "d", nullptr, nullptr, 0, 0,
         "For GSS-API domaintype, all the username/password/domainname need to be NULL since we "
         "will always use the default credential."},
        {"qx", "d", "u", "pw", 1, 1, nullptr},
        {"qx", nullptr, "u", "pw", 0, 0,
         "For qx domaintype, all the username/password/domainname need to be present."},
        {"secureid", nullptr, "u", "pw", 1, 1, nullptr},
        {"secureid", nullptr, "u", nullptr, 0, 0,
         "For secureid domaintype, all the username/password need to be present."},
        {"pam", nullptr, nullptr, nullptr, 1, 1, nullptr},
        {"nt", nullptr, "u", "pw", 1, 1, nullptr},
        {"nt", nullptr, nullptr, nullptr, 0, 1,
         "UNIX<--->NT all username and password need to be present."},
        {"nt", "d", "u", nullptr, 0, 0, "UNIX<--->NT all username and password need to be present."},
        {"ldap", nullptr, "u", "pw", 1, 1, nullptr},
        {"ldap", "d", nullptr, "pw", 0, 0,
         "UNIX<--->UNIX username/password need to be present and d is optional"},
        {nullptr, nullptr, "u", "pw", 0, 0, "Error!. userinfo or domain type is NULL"},
    };
    for (const ValidRow &r : rows) {
        SCOPED_TRACE(std::string(r.type ? r.type : "(null)") + " domain=" + (r.domain ? "y" : "n") +
                     " name=" + (r.name ? "y" : "n") + " pw=" + (r.pw ? "y" : "n"));
        qlnsat_userinfo_t u = user(r.type, r.domain, r.name, r.pw);
#ifdef _WIN32
        EXPECT_EQ(is_userinfo_valid(&u), r.windows_valid);  // this build's rules
        // The call above may have logged a refusal under the Windows rules; the messages compared
        // below must come from the Unix rules alone.
        at_test::clear_log();
        EXPECT_EQ(at_userinfo_valid_on(&u, 0), r.unix_valid);
#else
        at_test::clear_log();
        EXPECT_EQ(is_userinfo_valid(&u), r.unix_valid);
#endif
        // Taken before the Windows check at the end of the loop, which can log a refusal of its
        // own.
        std::vector<at_test::LogLine> lines = at_test::log_lines();
        // A null message doesn't imply a valid record: "localhost" with only a password is refused
        // without a log line.
        if (r.unix_message == nullptr) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, 3);
            EXPECT_EQ(lines[0].text, r.unix_message);
        }
        EXPECT_EQ(at_userinfo_valid_on(&u, 1), r.windows_valid);
    }
    at_test::clear_log();
    // A null record and a null domain type share one message.
    EXPECT_EQ(is_userinfo_valid(nullptr), 0);
    EXPECT_EQ(at_test::log_text(), "Error!. userinfo or domain type is NULL");
    at_test::clear_log();
    // The table holds Unix messages only, so the Windows refusal of a local user without a
    // password is checked here.
    qlnsat_userinfo_t lh = user("localhost", nullptr, "u", nullptr);
    at_userinfo_valid_on(&lh, 1);
    EXPECT_EQ(at_test::log_text(),
              "For LocalHost domaintype, both the username and password need to be NULL or "
              "neither of them should be NULL");
}

// The password stays null in all rows, since a lookup doesn't need it: "nt" with domain and user
// passes here on Unix, while the validity test above refuses the same record. Without a user, "nt"
// passes only on Windows and "pam" only on Unix.
TEST(AtUserInfo, CredentialLookupRulesPerPlatform)
{
    struct Row {
        const char *type;
        const char *domain, *name;
        // Passed in as an argument, so the table gives the same results whichever account runs the
        // test.
        int privileged;
        int unix_ok, windows_ok;
    } rows[] = {
        {"localhost", nullptr, nullptr, 1, 1, 1},
        {"localhost", nullptr, "u", 0, 0, 0},
        {"qx", "d", "u", 0, 1, 1},
        {"qx", nullptr, "u", 0, 0, 0},
        {"nt", "d", "u", 0, 1, 1},
        {"nt", nullptr, "u", 0, 0, 0},
        {"nt", nullptr, nullptr, 0, 0, 1},
        {"pam", nullptr, nullptr, 0, 1, 0},
        {"pam", nullptr, "u", 0, 1, 1},
        {nullptr, "d", "u", 1, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.type ? r.type : "(null)") + " domain=" + (r.domain ? "y" : "n") +
                     " name=" + (r.name ? "y" : "n"));
        qlnsat_userinfo_t u = user(r.type, r.domain, r.name, nullptr);
        EXPECT_EQ(at_userinfo_valid_for_get_cred_on(&u, 0, r.privileged), r.unix_ok);
        EXPECT_EQ(at_userinfo_valid_for_get_cred_on(&u, 1, r.privileged), r.windows_ok);
    }
    // The public function takes the privilege from the running process, so the expected value is
    // worked out at run time: 1 for root or an administrator, otherwise 0.
    qlnsat_userinfo_t lh = user("localhost", nullptr, nullptr, nullptr);
#ifdef _WIN32
    EXPECT_EQ(is_userinfo_valid_for_get_cred(&lh), at_os_is_admin() ? 1 : 0);
#else
    EXPECT_EQ(is_userinfo_valid_for_get_cred(&lh), geteuid() == 0 ? 1 : 0);
#endif
    EXPECT_EQ(is_userinfo_valid_for_get_cred(nullptr), 0);
}

TEST(AtUserInfo, DuplicateIsDeepAndChained)
{
    qlnsat_userinfo_t u = user("nt", "CORP", "jdoe", "secret");
    qlnsat_userinfo_t *copy = at_userinfo_dup(&u);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->domain.domaintype, "nt");
    EXPECT_STREQ(copy->domain.domainname, "CORP");
    EXPECT_STREQ(copy->name, "jdoe");
    EXPECT_STREQ(copy->password, "secret");
    EXPECT_NE(copy->name, u.name);
    at_free(copy);  // one call releases record and texts

    // Missing texts must stay null in the copy and not turn into empty strings, because the
    // validity rules depend on which fields are present.
    qlnsat_userinfo_t partial = user("pam", nullptr, nullptr, nullptr);
    copy = at_userinfo_dup(&partial);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->name, nullptr);
    EXPECT_EQ(copy->domain.domainname, nullptr);
    at_free(copy);
    EXPECT_EQ(at_userinfo_dup(nullptr), nullptr);

    // Records whose texts were allocated one by one.
    auto *loose = static_cast<qlnsat_userinfo_t *>(at_calloc(sizeof(qlnsat_userinfo_t), nullptr));
    // Nothing chains these texts to the record, unlike those of a duplicate, so it is released
    // with at_userinfo_free and not with a bare at_free. Four bytes hold three letters and the
    // NUL.
    loose->name = static_cast<char *>(at_alloc(4));
    std::strcpy(loose->name, "abc");
    loose->domain.domaintype = static_cast<char *>(at_alloc(4));
    std::strcpy(loose->domain.domaintype, "pam");
    at_userinfo_free(loose);
    at_userinfo_free(nullptr);
}

// A null out_name or out_domain means the field must be null in the result. plugin_calls counts
// login queries, not created objects.
struct UpdateRow {
    const char *name;
    qlnsat_userinfo_t in;
    const char *out_name;
    const char *out_domain;
    int plugin_calls;
};

// Neither a failed login query nor a type without a plug-in makes the completion fail: it still
// returns 0 and a copy, with the user left null. A domain given by the caller wins over the
// plug-in's, so "MINE" is kept and "CORP" dropped.
TEST(AtUserInfo, CompletionAsksThePluginOnlyWhenTheUserIsMissing)
{
    const UpdateRow rows[] = {
        {"pam without user: a plain copy", user("pam", nullptr, nullptr, nullptr), nullptr,
         nullptr, 0},
        {"localhost without user: a plain copy", user("localhost", nullptr, nullptr, nullptr),
         nullptr, nullptr, 0},
        {"user given: a plain copy", user("nt", nullptr, "given", "pw"), "given", nullptr, 0},
        {"nt without user: user and domain from the plug-in", user("nt", nullptr, nullptr, nullptr),
         "jdoe", "CORP", 1},
        {"nt without user keeps the caller's domain", user("nt", "MINE", nullptr, nullptr), "jdoe",
         "MINE", 1},
        {"login query fails: names stay empty", user("failing", nullptr, nullptr, nullptr),
         nullptr, nullptr, 1},
        {"no plug-in for the type", user("unknown", nullptr, nullptr, nullptr), nullptr, nullptr,
         0},
    };
    for (const UpdateRow &r : rows) {
        SCOPED_TRACE(r.name);
        // Fresh counters for each row, so the counts below belong to this call alone.
        g_plugin = FakePlugin{};
        qlnsat_userinfo_t *out = nullptr;
        ASSERT_EQ(get_updated_userinfo(&r.in, &out), 0);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(g_plugin.queried, r.plugin_calls);
        // Whatever was created must be finalized, also when the query failed; in rows that need no
        // plug-in both are 0.
        EXPECT_EQ(g_plugin.created, g_plugin.finalized);
        if (r.out_name) {
            EXPECT_STREQ(out->name, r.out_name);
        } else {
            EXPECT_EQ(out->name, nullptr);
        }
        if (r.out_domain) {
            EXPECT_STREQ(out->domain.domainname, r.out_domain);
        } else {
            EXPECT_EQ(out->domain.domainname, nullptr);
        }
        EXPECT_STREQ(out->domain.domaintype, r.in.domain.domaintype);
        // Even when nothing was added the result is a new record, which the caller has to free.
        EXPECT_NE(out, &r.in);
        at_free(out);
    }
    // A deliberately bogus pointer that is not dereferenced: the null check below passes only if
    // the failing call resets the output.
    qlnsat_userinfo_t *out = reinterpret_cast<qlnsat_userinfo_t *>(1);
    EXPECT_EQ(get_updated_userinfo(nullptr, &out), 0x6002);
    EXPECT_EQ(out, nullptr);
}

TEST(AtUserInfo, LoginContextNeedsArgumentsAndAPlugin)
{
    at_string_t type{nullptr, 0}, name{nullptr, 0}, dname{nullptr, 0};
    at_err_clear();
    // type was never filled, so its text is null; that counts as a missing argument, just like a
    // null pointer.
    EXPECT_EQ(fill_login_context(&type, &name, &dname), 0x6002);
    EXPECT_EQ(last_error_text(), "dtype or updated_name or updated_dname NULL");
    EXPECT_EQ(at_err_get(at_err_count() - 1)->lib, 13);

    at_strinit(&type, "unknown");
    EXPECT_EQ(fill_login_context(&type, &name, nullptr), 0x6002);
    // Both refusals return 0x6002 and differ only in their error text, so the record of the
    // previous one is cleared first.
    at_err_clear();
    EXPECT_EQ(fill_login_context(&type, &name, &dname), 0x6002);
    EXPECT_EQ(last_error_text(), "Invalid DomainType. Unable to get plugin for it.");

    g_plugin = FakePlugin{};
    // at_strassign and not at_strinit, because type already owns "unknown" and at_strinit would
    // overwrite the pointer without freeing it.
    at_strassign(&type, "failing");
    // The plug-in's own code comes back unchanged, and the object is finalized on this path too.
    EXPECT_EQ(fill_login_context(&type, &name, &dname), 0x6016);
    EXPECT_EQ(g_plugin.finalized, 1);

    at_strassign(&type, "nt");
    EXPECT_EQ(fill_login_context(&type, &name, &dname), 0);
    EXPECT_STREQ(name.str, "jdoe");
    EXPECT_STREQ(dname.str, "CORP");
    // The counters were not reset after the failing query, so 2 is one object from each of the two
    // calls.
    EXPECT_EQ(g_plugin.finalized, 2);
    at_strfini(&type);
    at_strfini(&name);
    at_strfini(&dname);
}

// Placeholders: the test compares their addresses and doesn't call them.
int prompt(void *, const char *, int, char **, int *) { return -1; }
void release(void *, char *) {}

// The user and broker records are copied deeply, whereas cb_data and the two callbacks are carried
// over as plain pointers, so the caller's data must outlive the copy's use of it.
TEST(AtAuthInfo, CopyOwnsItsRecordsAndKeepsTheCallbacks)
{
    qlnsat_userinfo_t u = user("pam", nullptr, "jdoe", "pw");
    char host[] = "b1";
    qlnsat_brokerinfo_t b{host, 2821};
    int cb_data = 0;
    qlnsat_authinfo1_t in{&u, &b, &cb_data, release, prompt};

    qlnsat_authinfo1_t *copy = qlnsat_authinfo1_dup(&in);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy->userinfo, nullptr);
    EXPECT_NE(copy->userinfo, &u);
    EXPECT_STREQ(copy->userinfo->name, "jdoe");
    ASSERT_NE(copy->brokerinfo, nullptr);
    EXPECT_STREQ(copy->brokerinfo->host, "b1");
    EXPECT_EQ(copy->cb_data, &cb_data);
    EXPECT_EQ(copy->release_cb, &release);
    EXPECT_EQ(copy->prompt_cb, &prompt);
    // The two records are released one by one before the copy that points to them; each at_free
    // also takes the texts chained to that record.
    at_free(copy->userinfo);
    at_free(copy->brokerinfo);
    at_free(copy);

    // The broker is optional: a null one stays null and the copy still succeeds.
    in.brokerinfo = nullptr;
    copy = qlnsat_authinfo1_dup(&in);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->brokerinfo, nullptr);
    at_free(copy->userinfo);
    at_free(copy);
    EXPECT_EQ(qlnsat_authinfo1_dup(nullptr), nullptr);
}

}  // namespace
