// The request reader and the Unix answers of the plug-in utilities; the account cases run in a
// child whose "/etc" is an overlay with fixture files.
#include "client/plugins/at_plugin_util.h"

#include <gtest/gtest.h>

#include <string>

#include "at_plugin_test_support.h"
#include "client/common/at_error.h"

namespace {

using pf_test::Packet;
using plugin_test::Accounts;

// Feeds hand-made request texts to the reader and fixture account files to the Unix answers, then
// compares codes, outputs and error records. Request cases go through parse, which runs one
// payload against prefilled outputs and copies the results into a Parsed before the counted
// strings are released. Account cases pass a lambda to in_fixture, and group cases call groups_of
// inside it. The error records and the log outlive a call, so they are cleared before a case that
// inspects them. The numbers given to CHILD_CHECK differ within a lambda; keep them distinct when
// adding a step.
const char kStartText[] = "protocol error:command should start with <";
const char kNameText[] = "Protocol error: Expecting name in name value pairs but found something else";
const char kValueText[] = "Protocol error: Expecting value in name value pairs but found something else";

std::string text(const at_string_t &s)
{
    return s.str != nullptr ? std::string(s.str, static_cast<size_t>(s.len)) : "";
}

// Holds its own copies, so a result stays valid after parse has released the counted strings and
// cleared the records. module stays -1 when the call left no record.
struct Parsed {
    int rc;
    std::string command, user, password, domain;
    std::string error;  // the record's text; "-" when there is none
    int module = -1;
};

// The outputs start as "old", so a row can tell an output that was left alone ("old") from one set
// to an empty value ("").
Parsed parse(const std::string &payload)
{
    Packet p(5, payload);
    at_string_t out[4];
    for (auto &s : out)
        at_strinit(&s, "old");
    // Records of an earlier call would otherwise be counted as this call's.
    at_err_clear();
    Parsed r{};
    r.rc = parse_input_stream(p.get(), &out[0], &out[1], &out[2], &out[3]);
    r.command = text(out[0]);
    r.user = text(out[1]);
    r.password = text(out[2]);
    r.domain = text(out[3]);
    r.error = "-";
    // Takes the last record in the list; the text is copied here because the records are cleared
    // below.
    if (at_err_count() > 0) {
        r.error = at_err_get(at_err_count() - 1)->text;
        r.module = at_err_get(at_err_count() - 1)->lib;
    }
    at_err_clear();
    for (auto &s : out)
        at_strfini(&s);
    return r;
}

TEST(PluginRequest, ParsesEachFormAsTheTableSays)
{
    // Two rows traced: in password="""" the first quote opens, the next two stand for one quote
    // and the last closes, giving a single quote. In the keyword row, "passwords" and "usernames"
    // set the password and the user because they begin with the keyword, while "user" is too short
    // to match and its "u" is dropped. Failing rows list what earlier pairs had already stored:
    // the request without its closing bracket still yields "abc" and "x".
    const struct Row {
        const char *name;
        std::string in;
        int rc;
        const char *error;  // "-": no record
        const char *command, *user, *password, *domain;
    } rows[] = {
        {"empty text", "", 0x6002, kStartText, "old", "old", "old", "old"},
        {"leading line break", "\n<command=\"x\">", 0x6002, kStartText, "old", "old", "old", "old"},
        {"blank then empty request", " <>", 0, "-", "old", "old", "old", "old"},
        {"the library's request", plugin_test::request("alice", "pw", "host"), 0, "-",
         "Authenticate", "alice", "pw", "host"},
        {"doubled quote is one quote", "<username=\"a\"\"b\" password=\"\"\"\">", 0, "-", "old",
         "a\"b", "\"", "old"},
        {"unquoted value", "<username=abc>", 0x6002, kValueText, "old", "old", "old", "old"},
        {"no closing bracket keeps earlier pairs", "<username=\"abc\" password=\"x\"", 0x6002,
         kNameText, "old", "abc", "x", "old"},
        {"text ends inside a value", "<username=\"abc", 0x6002, kValueText, "old", "old", "old",
         "old"},
        {"brackets and equals inside a value", "<password=\"a>b=c<\">", 0, "-", "old", "old",
         "a>b=c<", "old"},
        {"tab before a name: pair ignored", "<\tusername=\"x\" password=\"y\">", 0, "-", "old",
         "old", "y", "old"},
        {"a name that begins with a keyword", "<passwords=\"p\" user=\"u\" usernames=\"n\">", 0,
         "-", "old", "n", "p", "old"},
        {"keywords without regard to case", "<USERNAME=\"Bob\" DoMaIn=\"d\">", 0, "-", "old",
         "Bob", "old", "d"},
        {"a repeated pair overwrites", "<username=\"a\" username=\"b\">", 0, "-", "old", "b",
         "old", "old"},
        {"nothing read after the closing bracket", "<username=\"a\">garbage=\"", 0, "-", "old",
         "a", "old", "old"},
        {"empty value empties the output", "<password=\"\">", 0, "-", "old", "old", "", "old"},
        {"bracket where a name belongs", "<<>", 0x6002, kNameText, "old", "old", "old", "old"},
        {"equals where a name belongs", "<=\"x\">", 0x6002, kNameText, "old", "old", "old", "old"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Parsed p = parse(r.in);
        EXPECT_EQ(p.rc, r.rc);
        EXPECT_EQ(p.error, r.error);
        // Only a failure leaves a record; on success module is still -1.
        if (r.rc != 0) {
            EXPECT_EQ(p.module, AT_PLUGIN_MOD_UTIL);
        }
        EXPECT_EQ(p.command, r.command);
        EXPECT_EQ(p.user, r.user);
        EXPECT_EQ(p.password, r.password);
        EXPECT_EQ(p.domain, r.domain);
    }
}

TEST(PluginRequest, ReadsA64KilobytePacketWithAndWithoutAFinalNul)
{
    // 65472 bytes of password plus 49 bytes of request around it make 65521, and 65522 with the
    // NUL, just under 64 KB.
    std::string big(64 * 1024 - 64, 'q');
    std::string req = "<command=\"Authenticate\" username=\"u\" password=\"" + big + "\">";
    for (bool nul : {false, true}) {
        SCOPED_TRACE(nul ? "with NUL" : "without NUL");
        // The NUL is counted in the packet's size, so it is one more byte after the closing
        // bracket, where reading has already stopped.
        Parsed p = parse(nul ? req + std::string(1, '\0') : req);
        EXPECT_EQ(p.rc, 0);
        EXPECT_EQ(p.password, big);
        EXPECT_EQ(p.user, "u");
    }
    // The same packet cut before its closing bracket.
    Parsed cut = parse(req.substr(0, req.size() - 1));
    // The password's closing quote is still there, so the text ends where another name or the
    // bracket is due; hence the name error, not the value error.
    EXPECT_EQ(cut.rc, 0x6002);
    EXPECT_EQ(cut.error, kNameText);
}

TEST(PluginRequest, TokenizerReturnsEachKindAndAdvances)
{
    // Blanks before a token are skipped, but a name runs up to the equals sign and keeps its inner
    // and trailing blanks: "na me ".
    Packet p(5, " < na me =\"v\"\"w\" >");
    at_string_t tok{};
    int pos = 0;
    EXPECT_EQ(get_token(p.get(), &pos, &tok), AT_TOKEN_OPEN);
    EXPECT_EQ(get_token(p.get(), &pos, &tok), AT_TOKEN_NAME);
    EXPECT_EQ(text(tok), "na me ");
    EXPECT_EQ(get_token(p.get(), &pos, &tok), AT_TOKEN_EQUALS);
    // get_token appends a value to the token, so the name must be dropped first; otherwise the
    // next check would see the name in front of v"w.
    at_strfini(&tok);
    EXPECT_EQ(get_token(p.get(), &pos, &tok), AT_TOKEN_VALUE);
    EXPECT_EQ(text(tok), "v\"w");
    EXPECT_EQ(get_token(p.get(), &pos, &tok), AT_TOKEN_CLOSE);
    EXPECT_EQ(get_token(p.get(), &pos, &tok), AT_TOKEN_END);
    // At the end of the text the position equals the packet's size.
    EXPECT_EQ(pos, p.size());
    // A value is appended to what the token holds.
    Packet v(5, "\"b\"");
    // The position belongs to the text, not to the token, so it restarts for each new packet.
    pos = 0;
    at_strassign(&tok, "a");
    EXPECT_EQ(get_token(v.get(), &pos, &tok), AT_TOKEN_VALUE);
    EXPECT_EQ(text(tok), "ab");
    at_strfini(&tok);
    // An empty packet has no data at all.
    Packet empty;
    pos = 0;
    EXPECT_EQ(get_token(empty.get(), &pos, &tok), AT_TOKEN_END);
}

// The fixture of the account cases: root's password entry named "toor", a user with groups and
// one without.
Accounts fixture()
{
    Accounts a;
    // The uid 0 entry is called "toor" so that an answer of "root" can only come from the rule for
    // uid 0. Group 7777 of "loner" has no entry in the group file.
    a.passwd = "toor:x:0:0:root:/root:/bin/sh\n"
               "alice:x:4242:4343:Alice:/home/alice:/bin/sh\n"
               "loner:x:4250:7777::/:/bin/sh\n";
    a.shadow = "toor:*:19000:0:99999:7:::\n";
    // "ops" lists its members in another case (Alice, ROOT) and must match neither user; "root"
    // and "alice" have no members and are found by group id alone.
    a.group = "wheel:x:10:root\n"
              "dev:x:500:bob,alice\n"
              "root:x:0:\n"
              "empty:x:11:\n"
              "alice:x:4343:\n"
              "ops:x:501:Alice,ROOT\n"
              "adm:x:4:syslog,root\n";
    return a;
}

int in_fixture(const std::function<int()> &fn)
{
    return plugin_test::with_accounts(fixture(), fn);
}

// Makes and frees a lock of its own for each call. *out is replaced, not appended to, so a caller
// may reuse one string for several calls.
int groups_of(int gid, const char *user, std::string *out)
{
    qlnsat_lock_t *lock = at_plugin_new_lock();
    at_string_t u{}, g{};
    at_strinit(&u, user);
    int rc = at_unix_get_user_groups(gid, &u, lock, &g);
    *out = text(g);
    at_strfini(&u);
    at_strfini(&g);
    at_plugin_free_lock(&lock);
    return rc;
}

TEST(PluginPrincipal, RootIsNamedRootWhateverItsEntryIsCalled)
{
    EXPECT_CHILD_OK(in_fixture([] {
        authenticate_t a{};
        // A zeroed object would already hold 0, root's group id, and the check below would prove
        // nothing.
        a.id = -1;
        at_string_t user{}, domain{};
        at_test::clear_log();
        CHILD_CHECK(at_unix_curr_proc_prpl_context(&a, &user, &domain) == 0, 1);
        CHILD_CHECK(text(user) == "root" && text(a.user_name) == "root", 2);
        CHILD_CHECK(a.id == 0, 3);
        std::string host = plugin_test::host_fqdn();
        CHILD_CHECK(!host.empty() && text(domain) == host && text(a.domain_name) == host, 4);
        CHILD_CHECK(at_test::log_text().find("curr_proc_prpl_context: user [root]; domain [" +
                                             host + "]") != std::string::npos, 5);
        // get_current_user_name is not told the size, so the buffer has to be large enough for the
        // fixture's names.
        char name[64] = "";
        CHILD_CHECK(get_current_user_name(name) == 0 && std::string(name) == "root", 6);
        // The outputs and the object's two names are separate strings, and each is released here.
        at_strfini(&user);
        at_strfini(&domain);
        at_strfini(&a.user_name);
        at_strfini(&a.domain_name);
        return 0;
    }));
}

TEST(PluginPrincipal, AnUnprivilegedUserIsNamedByItsEntry)
{
    EXPECT_CHILD_OK(in_fixture([] {
        // The uid goes last: once it is 4242 the child no longer has the privilege to change its
        // groups.
        CHILD_CHECK(setgroups(0, nullptr) == 0 && setgid(4343) == 0 && setuid(4242) == 0, 1);
        authenticate_t a{};
        a.id = -1;
        at_string_t user{}, domain{};
        CHILD_CHECK(at_unix_curr_proc_prpl_context(&a, &user, &domain) == 0, 2);
        // The id is the primary group 4343, not the uid 4242.
        CHILD_CHECK(text(user) == "alice" && a.id == 4343, 3);
        char name[64] = "";
        CHILD_CHECK(get_current_user_name(name) == 0 && std::string(name) == "alice", 4);
        at_strfini(&user);
        at_strfini(&domain);
        at_strfini(&a.user_name);
        at_strfini(&a.domain_name);
        return 0;
    }));
    // A uid without an entry: the object keeps its name and id; the host is still filled in.
    EXPECT_CHILD_OK(in_fixture([] {
        // 31337 is in neither fixture file, so the look-up of the effective user finds nothing.
        CHILD_CHECK(setgroups(0, nullptr) == 0 && setgid(31337) == 0 && setuid(31337) == 0, 1);
        authenticate_t a{};
        a.id = 77;
        at_strinit(&a.user_name, "before");
        at_string_t user{}, domain{};
        CHILD_CHECK(at_unix_curr_proc_prpl_context(&a, &user, &domain) == 0, 2);
        // The output takes the name the object kept, and the call still returns 0;
        // get_current_user_name, which has no name to fall back on, returns 1 below.
        CHILD_CHECK(text(user) == "before" && a.id == 77, 3);
        CHILD_CHECK(text(domain) == plugin_test::host_fqdn(), 4);
        char name[64] = "";
        CHILD_CHECK(get_current_user_name(name) == 1, 5);
        at_strfini(&user);
        at_strfini(&domain);
        at_strfini(&a.user_name);
        at_strfini(&a.domain_name);
        return 0;
    }));
}

TEST(PluginPrincipal, NullArgumentsAreRefusedWithARecord)
{
    at_string_t user{}, domain{};
    at_err_clear();
    EXPECT_EQ(at_unix_curr_proc_prpl_context(nullptr, &user, &domain), 0x6002);
    ASSERT_EQ(at_err_count(), 1);
    EXPECT_EQ(at_err_get(0)->lib, AT_PLUGIN_MOD_UTIL);
    at_err_clear();
    std::string g;
    // An empty user name is refused although the group id and the lock are valid.
    EXPECT_EQ(groups_of(0, "", &g), 0x6002);
    at_string_t u{}, out{};
    at_strinit(&u, "root");
    // Here the name is valid and only the lock is missing; the group walk does not run without
    // one.
    EXPECT_EQ(at_unix_get_user_groups(0, &u, nullptr, &out), 0x6002);
    at_strfini(&u);
    at_err_clear();
}

TEST(PluginGroups, ListsPrimaryGroupThenMembershipsWithRegardToCase)
{
    EXPECT_CHILD_OK(in_fixture([] {
        std::string g;
        // Root: its primary group, then the entries of /etc/group that list it exactly.
        CHILD_CHECK(groups_of(0, "root", &g) == 0, 1);
        // Group id 0 gives "root" first, then wheel and adm follow in file order; ops lists only
        // "ROOT" and is left out.
        CHILD_CHECK(g == "root,wheel,adm", 2);
        // Anyone else: the primary group, then the groups that list the user.
        CHILD_CHECK(groups_of(4343, "alice", &g) == 0, 3);
        // Group id 4343 gives "alice", and dev lists the user; ops has "Alice" and does not count.
        CHILD_CHECK(g == "alice,dev", 4);
        // A primary group that lists the user as well is named once.
        CHILD_CHECK(groups_of(500, "alice", &g) == 0 && g == "dev", 7);
        // No group at all.
        CHILD_CHECK(groups_of(7777, "loner", &g) == 0 && g.empty(), 5);
        // A name that differs only in case is another user.
        CHILD_CHECK(groups_of(9999, "ALICE", &g) == 0 && g.empty(), 6);
        return 0;
    }));
}

TEST(PluginGroups, PrimaryGroupOfAUser)
{
    EXPECT_CHILD_OK(in_fixture([] {
        int gid = 0;
        CHILD_CHECK(at_unix_get_primary_grpid("alice", &gid) == 0 && gid == 4343, 1);
        // gid still holds 4343 from the line above, so -1 shows that a failed look-up overwrites
        // it.
        CHILD_CHECK(at_unix_get_primary_grpid("nosuchuser", &gid) == 0x605A && gid == -1, 2);
        CHILD_CHECK(at_unix_get_primary_grpid("", &gid) == 0x6002, 3);
        CHILD_CHECK(at_unix_get_primary_grpid("alice", nullptr) == 0x6002, 4);
        return 0;
    }));
}

}  // namespace
