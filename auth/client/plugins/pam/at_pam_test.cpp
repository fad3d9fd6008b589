// The PAM plug-in under the system's PAM: a "login" service made of pam_wrapper's modules
// pam_matrix and pam_chatty, pam_unix and the test module pam_qlnstest, with fixture account
// files, service and terminal file in a private "/etc"; each case runs in a child of its own.
#include "client/plugins/pam/at_pam.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "at_plugin_test_support.h"
#include "client/common/at_error.h"

namespace {

using pf_test::Packet;
using plugin_test::Object;

// The longest name the check accepts and one byte more: it refuses a length above AT_PAM_USER_MAX
// (64), so 64 bytes must go through to PAM and 65 must not.
const std::string kUser64(64, 'p');
const std::string kUser65(65, 'p');

// The modules are named by path because PAM looks for a bare module name in its own module
// directory only.
std::string matrix() { return std::string(PAM_WRAPPER_MODULE_DIR) + "/pam_matrix.so"; }
std::string chatty() { return std::string(PAM_WRAPPER_MODULE_DIR) + "/pam_chatty.so"; }
std::string own() { return plugin_test::kTestModule; }

// Two groups of users: alice, bob and the 64-byte name have no shadow entry and pass only through
// pam_matrix's passdb, while eve and carol have shadow entries for pam_unix and are missing from
// the default passdb. Each user's fourth passwd field is the primary group that a successful check
// must put in the object's id.
plugin_test::Accounts accounts()
{
    plugin_test::Accounts a;
    a.passwd = "root:x:0:0:root:/root:/bin/sh\n"
               "alice:x:4242:4343::/:/bin/sh\n"
               "bob:x:4243:4344::/:/bin/sh\n" +
               kUser64 + ":x:4244:4345::/:/bin/sh\n"
               "eve:x:4245:4343::/:/bin/sh\n"
               "carol:x:4246:4343::/:/bin/sh\n";
    // Static, so the hash is computed once per process; with_service builds the accounts in the
    // calling process, which lets later cases reuse it.
    static const std::string carol = plugin_test::hash_of("$6$", "carol-pw", 1000);
    // The empty second field makes eve an account without a password; root's "*" matches no
    // password.
    a.shadow = "root:*:19000:0:99999:7:::\neve::19000:0:99999:7:::\ncarol:" + carol +
               ":19000:0:99999:7:::\n";
    // alice is in staff only through its member list, so her groups show both the primary group
    // and a supplementary one.
    a.group = "root:x:0:\nalice:x:4343:\nbob:x:4344:\nstaff:x:600:alice\n";
    return a;
}

// The caller's prompt function: answers with a set text and records what it was asked.
struct Prompter {
    std::string answer;
    bool fail = false;
    // The two counts belong together: a reply handed to the plug-in must come back through release
    // once, whether or not it was empty.
    int calls = 0, released = 0;
    std::vector<std::string> asked;

    static int prompt(void *data, const char *text, int len, char **reply, int *reply_len)
    {
        auto *p = static_cast<Prompter *>(data);
        p->calls++;
        // The text is copied by its length, since the message belongs to the PAM module and need
        // not outlive the call.
        p->asked.emplace_back(text, static_cast<size_t>(len));
        // A failing prompt leaves the reply unset, so there is nothing to release and released
        // stays 0.
        if (p->fail)
            return 1;
        *reply = strdup(p->answer.c_str());
        *reply_len = static_cast<int>(p->answer.size());
        return 0;
    }
    // The plug-in copies the reply before it calls this, so freeing the strdup'ed text here is
    // sound; PAM gets the copy.
    static void release(void *data, char *reply)
    {
        static_cast<Prompter *>(data)->released++;
        std::free(reply);
    }
};

struct Case {
    // The word PASSDB in it stands for the path of the password file, which with_service fills in.
    std::string service;           // the "login" service file
    std::string securetty;         // "" : no terminal file
    std::vector<std::pair<std::string, std::string>> env;
    // Lines of user, password and service; the service must be the one the plug-in starts PAM
    // with, "login". bob has alice's password on purpose: in the rename case her request still has
    // to pass pam_matrix under the name bob.
    std::string passdb = "alice:alice-pw:login\nbob:alice-pw:login\n" + kUser64 + ":long-pw:login\n";
};

// The defaults of -1 match no result a case expects, so a check that never got an object cannot
// pass for a good one.
struct Outcome {
    int rc = -1;
    int complete = -1;
    int id = 0;
    std::string user, domain;
};

// Runs fn in a child with the case's service, passdb, account and terminal files in place.
int with_service(const Case &c, const std::function<int()> &fn)
{
    return plugin_test::with_accounts(accounts(), [&] {
        const std::string passdb = "/etc/qlnstest.passdb";
        // Set-up failures use codes from 201 up, apart from the small numbers the cases use for
        // their own checks.
        CHILD_CHECK(plugin_test::write_file(passdb, c.passdb, 0600), 201);
        std::string svc = c.service;
        // Each search starts from the beginning and is case-sensitive: "passdb=PASSDB" becomes
        // "passdb=/etc/qlnstest.passdb". The loop ends because the path put in does not contain
        // the upper-case word.
        for (size_t at; (at = svc.find("PASSDB")) != std::string::npos;)
            svc.replace(at, 6, passdb);
        CHILD_CHECK(plugin_test::install_pam_service(svc, PAM_QLNSTEST_SO), 202);
        // An empty text removes the file instead of writing an empty one, so the plug-in's open
        // fails and it falls back to "console".
        if (!c.securetty.empty())
            CHILD_CHECK(plugin_test::write_file("/etc/securetty", c.securetty, 0644), 203);
        else
            unlink("/etc/securetty");
        for (const auto &[k, v] : c.env)
            setenv(k.c_str(), v.c_str(), 1);
        // Must come after the terminal file is in place: initialisation reads it once, and a
        // second call returns at once without reading it again.
        CHILD_CHECK(initialize_plugin_lib(nullptr, nullptr, nullptr) == 0, 204);
        int rc = fn();
        terminate_plugin_lib();
        return rc;
    });
}

// Runs one check on an object of its own and copies the results out before the object goes.
// Without a prompter the info is still passed but holds no callbacks, so a prompt the plug-in
// cannot answer itself fails the conversation.
Outcome check(const std::string &payload, Prompter *prompter = nullptr)
{
    Object o(get_authentication(nullptr));
    Outcome out;
    if (o.get() == nullptr)
        return out;
    // 7 is a value the check never writes: 1 or 0 afterwards means PAM's verdict was recorded, 7
    // that the check returned before reaching one.
    o->complete = 7;  // shows whether the check set, cleared or left the flag
    qlnsat_authinfo1_t info{};
    if (prompter != nullptr) {
        info.cb_data = prompter;
        info.prompt_cb = Prompter::prompt;
        info.release_cb = Prompter::release;
    }
    Packet req(5, payload), reply(5);
    out.rc = at_pam_generate_server_context(o.get(), &info, req.get(), reply.get());
    out.complete = o->complete;
    out.id = o->id;
    out.user = o.user();
    out.domain = o.domain();
    return out;
}

// Authentication is always pam_matrix's; a given account line replaces the account step whole, so
// a case can refuse an account whose password was right.
std::string matrix_service(const std::string &account_line = "")
{
    return "auth required " + matrix() + " passdb=PASSDB\n" +
           (account_line.empty() ? "account required " + matrix() + " passdb=PASSDB\n"
                                 : account_line + "\n");
}

// Looks through the whole log text, so a case clears the log before the check it asks about;
// otherwise an earlier check's message could satisfy it.
bool logged(const std::string &what)
{
    return at_test::log_text().find(what) != std::string::npos;
}

TEST(PamCheck, ARightPasswordCompletesWithPrimaryGroupAndHost)
{
    Case c;
    c.service = matrix_service();
    EXPECT_CHILD_OK(with_service(c, [] {
        at_test::clear_log();
        // The request names a domain of its own to show that a successful check replaces it with
        // this host's full name.
        Outcome o = check(plugin_test::request("alice", "alice-pw", "some.domain"));
        CHILD_CHECK(o.rc == 0 && o.complete == 1, 1);
        CHILD_CHECK(o.user == "alice" && o.id == 4343, 2);
        CHILD_CHECK(o.domain == plugin_test::host_fqdn() && !o.domain.empty(), 3);
        // Its groups come from the object's user and id.
        Object obj(get_authentication(nullptr));
        // This object never went through a check: the group lookup needs only the user name and
        // the primary group id, and the lock that initialisation created.
        at_strassign(&obj->user_name, "alice");
        obj->id = 4343;
        at_string_t groups{};
        CHILD_CHECK(at_pam_get_groups(obj.get(), &groups) == 0, 4);
        // alice is the name of group 4343, her primary group; staff comes from the member list.
        CHILD_CHECK(std::string(groups.str, groups.len) == "alice,staff", 5);
        at_strfini(&groups);
        CHILD_CHECK(plugin_test::log_is_clean({"alice-pw"}), 6);
        return 0;
    }));
}

TEST(PamCheck, RefusalsAndTheirCodes)
{
    struct Row {
        const char *name;
        std::string account;  // the account line ("" : pam_matrix)
        std::string user, password;
        // A complete of 7 means the flag was left alone, which here happens only to the name
        // refused before PAM starts.
        int rc, complete;
        // Null where the message is not checked.
        const char *log;
    };
    // The test module takes over the account step and returns the named PAM status, after
    // pam_matrix has accepted the password.
    const std::string acct = "account required " + own() + " code=";
    // Two ways lead to 0x600A: pam_authenticate returning PAM_AUTH_ERR, as for the wrong password,
    // and any failure of the account step whatever its status. carol has a passwd entry but no
    // passdb line, so pam_matrix does not know her. The "account accepted" row shows that the
    // replaced account line is not itself the cause of the refusals.
    const Row rows[] = {
        {"wrong password", "", "alice", "alice-px", 0x600A, 0, "PAM auth failed for alice"},
        {"unknown user", "", "carol", "alice-pw", 0x600A, 0, nullptr},
        {"64-byte user", "", kUser64, "long-pw", 0, 1, nullptr},
        {"65-byte user", "", kUser65, "long-pw", 0x6002, 7, nullptr},
        {"password must be changed", acct + "new_authtok_reqd", "alice", "alice-pw", 0x600A, 0,
         "PAM auth: expired password"},
        {"password expired", acct + "authtok_expired", "alice", "alice-pw", 0x600A, 0,
         "PAM auth: expired password"},
        {"account expired", acct + "acct_expired", "alice", "alice-pw", 0x600A, 0, nullptr},
        {"permission denied", acct + "perm_denied", "alice", "alice-pw", 0x600A, 0, nullptr},
        {"account accepted", acct + "success", "alice", "alice-pw", 0, 1, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Case c;
        c.service = matrix_service(r.account);
        EXPECT_CHILD_OK(with_service(c, [&] {
            at_test::clear_log();
            Outcome o = check(plugin_test::request(r.user, r.password));
            // The values are printed because the child's result alone would not tell which of the
            // three conditions failed.
            if (o.rc != r.rc || o.complete != r.complete || (r.log != nullptr && !logged(r.log))) {
                std::fprintf(stderr, "rc 0x%x complete %d log %s\n", o.rc, o.complete,
                             at_test::log_text().c_str());
                return 1;
            }
            // A user name refused for its length never reaches PAM.
            if (r.rc == 0x6002)
                CHILD_CHECK(!logged("PAM"), 2);
            CHILD_CHECK(plugin_test::log_is_clean({r.password}), 3);
            return 0;
        }));
    }
}

TEST(PamCheck, AnAccountWithoutPasswordIsRefusedWhateverIsTyped)
{
    // The stock service's pam_unix would let the account in on its empty hash (nullok).
    Case c;
    c.service = plugin_test::stock_login_service();
    EXPECT_CHILD_OK(with_service(c, [] {
        // Besides arbitrary texts, the empty password and the account's own name are tried, and
        // each must end in the same final refusal.
        for (const char *typed : {"", "x", "anything at all", "eve"}) {
            at_test::clear_log();
            Outcome o = check(plugin_test::request("eve", typed));
            if (o.rc != 0x600A || o.complete != 0) {
                std::fprintf(stderr, "typed [%s]: rc 0x%x complete %d log %s\n", typed, o.rc,
                             o.complete, at_test::log_text().c_str());
                return 1;
            }
        }
        // The same service lets in an account with a password, by that password only.
        CHILD_CHECK(check(plugin_test::request("carol", "carol-pw")).rc == 0, 2);
        // One letter off, to show that pam_unix really compares the password here.
        CHILD_CHECK(check(plugin_test::request("carol", "carol-px")).rc == 0x600A, 3);
        return 0;
    }));
}

TEST(PamCheck, TheObjectCarriesTheNamePamReports)
{
    Case c;
    // The renaming line stands before pam_matrix, so the user has already changed when the
    // password is checked.
    c.service = "auth required " + own() + " rename=bob\n" + matrix_service();
    EXPECT_CHILD_OK(with_service(c, [] {
        Outcome o = check(plugin_test::request("alice", "alice-pw"));
        CHILD_CHECK(o.rc == 0 && o.complete == 1, 1);
        // Both values must follow the new name: the check takes PAM's user into the object first
        // and looks up the primary group by it afterwards, giving bob's 4344 and not alice's 4343.
        CHILD_CHECK(o.user == "bob" && o.id == 4344, 2);
        return 0;
    }));
}

TEST(PamCheck, TheUserNamePromptIsAnsweredWithTheRequestsUser)
{
    Case c;
    c.service = "auth required " + own() + " ask_user\n" + matrix_service();
    EXPECT_CHILD_OK(with_service(c, [] {
        Prompter p;
        // A decoy: had the prompt reached the caller, the user would have become bob.
        p.answer = "bob";
        Outcome o = check(plugin_test::request("alice", "alice-pw"), &p);
        CHILD_CHECK(o.rc == 0 && o.user == "alice", 1);
        CHILD_CHECK(p.calls == 0, 2);
        return 0;
    }));
}

TEST(PamCheck, OtherPromptsGoToTheCallersPromptFunction)
{
    Case c;
    c.service = "auth required " + own() + " ask_env=QT_PROMPT\n" + matrix_service();
    // The text begins like the plug-in's own user name prompt but goes on; the plug-in compares
    // whole strings, so this one is not answered with the request's user.
    c.env = {{"QT_PROMPT", "Please enter user name: (again)"}, {"QT_PROMPT_ANSWER", "from-caller"}};
    EXPECT_CHILD_OK(with_service(c, [] {
        Prompter p;
        p.answer = "from-caller";
        Outcome o = check(plugin_test::request("alice", "alice-pw"), &p);
        CHILD_CHECK(o.rc == 0 && o.complete == 1, 1);
        CHILD_CHECK(p.calls == 1 && p.released == 1, 2);
        CHILD_CHECK(p.asked[0] == "Please enter user name: (again)", 3);
        // A prompt function that fails fails the conversation.
        Prompter failing;
        failing.fail = true;
        at_test::clear_log();
        o = check(plugin_test::request("alice", "alice-pw"), &failing);
        // Only a non-zero code is asked for, since it depends on the status the module makes of
        // the failed conversation.
        CHILD_CHECK(o.rc != 0 && o.complete == 0 && failing.calls == 1, 4);
        CHILD_CHECK(logged("qlnsat_pam_callback: failed to get response for message"), 5);
        // Without a prompt function nothing answers it: never with the password.
        at_test::clear_log();
        o = check(plugin_test::request("alice", "alice-pw"));
        // 0x600B is the code for an authentication that ended in a status other than PAM_AUTH_ERR,
        // here after the conversation failed.
        CHILD_CHECK(o.rc == 0x600B && o.complete == 0, 6);
        CHILD_CHECK(logged("qlnsat_pam_callback: no talk back for message"), 7);
        return 0;
    }));
}

TEST(PamCheck, ThePasswordGoesOnlyToEchoOffPrompts)
{
    // A visible "Password: " prompt is not given the password; the caller may answer it.
    Case c;
    c.service = "auth required " + own() + " echo_password=alice-pw\n" + matrix_service();
    EXPECT_CHILD_OK(with_service(c, [] {
        Outcome o = check(plugin_test::request("alice", "alice-pw"));
        // Refused although the request holds the very password the prompt wants: the plug-in goes
        // by the echo-off style, not by the prompt's text.
        CHILD_CHECK(o.rc == 0x600B && o.complete == 0, 1);
        Prompter p;
        p.answer = "alice-pw";
        o = check(plugin_test::request("alice", "alice-pw"), &p);
        CHILD_CHECK(o.rc == 0 && p.calls == 1 && p.asked[0] == "Password: ", 2);
        // pam_matrix's hidden prompt was answered by the plug-in itself.
        return 0;
    }));
    // An empty request password without a prompt function fails every prompt.
    Case e;
    // An empty password skips the echo-off branch, so even pam_matrix's hidden prompt falls
    // through to the prompt function, and there is none.
    e.service = matrix_service();
    EXPECT_CHILD_OK(with_service(e, [] {
        Outcome o = check(plugin_test::request("alice", ""));
        CHILD_CHECK(o.rc == 0x600B && o.complete == 0, 1);
        return 0;
    }));
}

TEST(PamCheck, InformationalTextsGetAnEmptyResponse)
{
    Case c;
    c.service = "auth required " + chatty() + " num_lines=3 info error\n" + matrix_service();
    EXPECT_CHILD_OK(with_service(c, [] {
        Prompter p;
        at_test::clear_log();
        Outcome o = check(plugin_test::request("alice", "alice-pw"), &p);
        CHILD_CHECK(o.rc == 0 && o.complete == 1, 1);
        // Texts are logged and settled before the prompt function is considered, so the caller is
        // never asked.
        CHILD_CHECK(p.calls == 0, 2);
        return 0;
    }));
}

TEST(PamCheck, TheTerminalComesFromTheTerminalFile)
{
    // In the first row tty1 is trimmed and kept, then the later console line empties it again. In
    // the second the blank line and both comments, the indented one included, are skipped, tty1 is
    // kept and tty2 ignored.
    const struct Row {
        const char *name;
        std::string file;
        const char *tty;  // what PAM must see
        // Tells a fallback from a name that was read: PAM sees "console" in three rows, yet the
        // plug-in holds no name in any of them.
        bool kept;        // whether a name was kept
    } rows[] = {
        {"a terminal, later the console", "# local\n  tty1  \nconsole\n", "console", false},
        {"a terminal alone", "\n#x\n   # y\ntty1\ntty2\n", "tty1", true},
        {"no terminal file", "", "console", false},
        {"only comments", "# nothing\n\n", "console", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Case c;
        c.securetty = r.file;
        c.service = "auth required " + own() + " tty=" + r.tty + "\n" + matrix_service();
        EXPECT_CHILD_OK(with_service(c, [&] {
            CHILD_CHECK((at_pam_terminal() != nullptr) == r.kept, 1);
            if (r.kept)
                CHILD_CHECK(std::string(at_pam_terminal()) == r.tty, 2);
            CHILD_CHECK(check(plugin_test::request("alice", "alice-pw")).rc == 0, 3);
            return 0;
        }));
    }
}

TEST(PamCheck, ConversationEdgeCases)
{
    at_string_t user{}, password{};
    at_strinit(&user, "alice");
    at_strinit(&password, "secret-pw");
    at_pam_conv_data_t d{nullptr, nullptr, &user, &password};
    // Not null, so the checks below show that the callback itself clears the pointer, even when it
    // fails.
    struct pam_response *resp = reinterpret_cast<struct pam_response *>(1);

    EXPECT_EQ(qlnsat_pam_callback(1, nullptr, &resp, &d), PAM_CONV_ERR);
    EXPECT_EQ(resp, nullptr);
    at_test::clear_log();
    EXPECT_EQ(qlnsat_pam_callback(0, nullptr, &resp, &d), PAM_CONV_ERR);
    EXPECT_TRUE(logged("qlnsat_pam_callback: invalid paramters"));
    // The third message has no text and is skipped, and the fourth has unusual wording, so that
    // only its echo-off style can bring the password.
    struct pam_message info{PAM_TEXT_INFO, "hello"}, err{PAM_ERROR_MSG, "oops"},
        none{PAM_PROMPT_ECHO_ON, nullptr}, hidden{PAM_PROMPT_ECHO_OFF, "Secret word?"};
    const struct pam_message *msgs[] = {&info, &err, &none, &hidden};
    EXPECT_EQ(qlnsat_pam_callback(4, msgs, &resp, nullptr), PAM_CONV_ERR);
    // One answer out of four is enough for a full array: responses are matched to messages by
    // index, so the three unanswered slots stay in it as nulls.
    ASSERT_EQ(qlnsat_pam_callback(4, msgs, &resp, &d), PAM_SUCCESS);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp[0].resp, nullptr);
    EXPECT_EQ(resp[1].resp, nullptr);
    EXPECT_EQ(resp[2].resp, nullptr);
    ASSERT_NE(resp[3].resp, nullptr);
    EXPECT_STREQ(resp[3].resp, "secret-pw");
    // On success the responses and the array belong to the caller, as PAM's conversation rules
    // have it.
    for (int i = 0; i < 4; i++)
        std::free(resp[i].resp);
    std::free(resp);
    EXPECT_EQ(at_test::log_text().find("secret-pw"), std::string::npos);
    // Texts alone: success without a response array.
    const struct pam_message *texts[] = {&info, &err};
    resp = reinterpret_cast<struct pam_response *>(1);
    EXPECT_EQ(qlnsat_pam_callback(2, texts, &resp, &d), PAM_SUCCESS);
    EXPECT_EQ(resp, nullptr);
    at_strfini(&user);
    at_strfini(&password);

    // A null object and an unreadable request.
    Packet req(5, "no request");
    // The null object is refused before the packet is read.
    EXPECT_EQ(at_pam_generate_server_context(nullptr, nullptr, req.get(), nullptr), 0x6002);
    Object o(get_authentication(nullptr));
    ASSERT_NE(o.get(), nullptr);
    EXPECT_STREQ(o->name, "pam");
    // The plug-in's method table is filled by position, so a shifted entry would still compile
    // where the types agree; these comparisons catch it.
    EXPECT_EQ(o->methods->generate_server_context, at_pam_generate_server_context);
    EXPECT_EQ(o->methods->get_prpl_groups, at_pam_get_groups);
    EXPECT_EQ(o->methods->curr_proc_prpl_context, at_unix_curr_proc_prpl_context);
    o->complete = 7;
    // The request cannot be read, so the check returns before PAM is started and the flag keeps
    // its 7.
    EXPECT_EQ(at_pam_generate_server_context(o.get(), nullptr, req.get(), nullptr), 0x6002);
    EXPECT_EQ(o->complete, 7);
    at_err_clear();
}

}  // namespace
