// The local-host plug-in against fixture account files (hashes made here with the system's
// crypt), each case in a child whose "/etc" is its own.
#include "client/plugins/localhost/at_hostcheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "at_plugin_test_support.h"
#include "client/common/at_error.h"

namespace {

using pf_test::Packet;
using plugin_test::Accounts;
using plugin_test::Object;

// Sends complete requests to the plug-in's server side and judges it by return code, object state
// and log. fixture builds the accounts once; run starts a child on them and brackets the case with
// the plug-in's initialise and terminate calls; check makes one object per request and copies what
// the check left into an Outcome. Codes alone do not tell apart the branches that share one, so
// many cases also search the log, which gathers lines until it is cleared.
const std::string kLong128(128, 'u');

// The hashes are kept beside the account files because the log case searches for them.
struct Fixture {
    std::string yes, sha, md5, bang, pwonly, plus, lk, fast;
    Accounts accounts;
};

const Fixture &fixture()
{
    // A static local: the hashes are computed on first use and shared by later calls in the
    // process.
    static const Fixture f = [] {
        Fixture f;
        f.yes = plugin_test::hash_of("$y$", "yes-pw");
        f.sha = plugin_test::hash_of("$6$", "sha-pw");
        f.md5 = plugin_test::hash_of("$1$", "md5-pw");
        // A valid hash behind the "!", so that the right password would match if the lock mark
        // were overlooked.
        f.bang = "!" + plugin_test::hash_of("$6$", "bang-pw");
        f.pwonly = plugin_test::hash_of("$6$", "pwonly-pw");
        f.plus = plugin_test::hash_of("$6$", "plus-pw");
        // This is the hash of the 128-byte user, not of the user "lk", whose stored field is the
        // bare marker.
        f.lk = plugin_test::hash_of("$6$", "long-pw");
        f.fast = plugin_test::hash_of("$6$", "fast-pw", 1000);
        std::string &pw = f.accounts.passwd, &sh = f.accounts.shadow;
        // A null shadow argument leaves the user out of the shadow file, so that only the password
        // entry can answer. The dates written here do not refuse anyone: last change on day 19000
        // plus a maximum age of 99999 lasts until day 118999.
        auto user = [&](const std::string &name, int uid, const std::string &pwfield,
                        const char *shadow) {
            pw += name + ":" + pwfield + ":" + std::to_string(uid) + ":6001::/:/bin/sh\n";
            if (shadow != nullptr)
                sh += name + ":" + shadow + ":19000:0:99999:7:::\n";
        };
        user("yes", 5001, "x", f.yes.c_str());
        user("sha", 5002, "x", f.sha.c_str());
        user("md5", 5003, "x", f.md5.c_str());
        user("lk", 5004, "x", "*LK*");
        // Neither "LK" nor "*LK*", so marker does not match and the text goes on to the hashing.
        user("lkx", 5005, "x", "LKx");
        user("np", 5006, "x", "NP");
        user("vas", 5007, "x", "*VAS*");
        user("bang", 5008, "x", f.bang.c_str());
        user("pwonly", 5009, f.pwonly, nullptr);
        // usable_name turns down names that begin with "+", in the shadow file and in the password
        // file alike.
        user("+plus", 5010, "x", f.plus.c_str());
        user("nohash", 5011, "x", "");
        user("lkbare", 5012, "x", "LK");
        user("star", 5013, "x", "*");
        // 128 bytes is the longest user name that generate_server_context accepts.
        user(kLong128, 5014, "x", f.lk.c_str());
        user("fast", 5015, "x", f.fast.c_str());
        // "yes" has 6001 as primary group and is listed by staff, which gives it two groups.
        f.accounts.group = "users:x:6001:\nstaff:x:6002:yes\n";
        return f;
    }();
    return f;
}

struct Outcome {
    int rc;
    int complete;
    int id;
    std::string user, domain;
};

Outcome check(const std::string &payload, void *context = nullptr)
{
    Object o(get_authentication(context));
    // -1 is none of the plug-in's codes, so a failed allocation cannot pass for an answer.
    if (o.get() == nullptr)
        return {-1, 0, 0, "", ""};
    Packet req(5, payload), reply(5);
    int rc = generate_server_context(o.get(), nullptr, req.get(), reply.get());
    return {rc, o->complete, o->id, o.user(), o.domain()};
}

int run(const std::function<int()> &fn)
{
    return plugin_test::with_accounts(fixture().accounts, [&] {
        // Initialising makes the lock that get_groups needs; the password checks do not take it.
        // 200 lies outside the numbers the cases use.
        CHILD_CHECK(initialize_plugin_lib(nullptr, nullptr, nullptr) == 0, 200);
        int rc = fn();
        terminate_plugin_lib();
        return rc;
    });
}

// Searches the whole log since it was last cleared, so a caller that means one request must clear
// it first.
bool logged(const std::string &what)
{
    return at_test::log_text().find(what) != std::string::npos;
}

TEST(HostCheck, TheShadowDatesRefuseAsPamsAccountCheckDoes)
{
    // Each row's account has the right password; its dates decide, with PAM's reason logged.
    const long today = static_cast<long>(time(nullptr) / 86400);
    const std::string hash = plugin_test::hash_of("$6$", "ok-pw", 1000);
    auto d = [](long n) { return std::to_string(n); };
    const char *expired = "User account has expired";
    const char *renew = "Authentication token is no longer valid; new one required";
    // With a maximum age of 30, a change 30 days ago is still good and one 31 days ago needs a new
    // password. With 10 inactive days the limit is 40: 41 days is expired, while 40 is not above
    // the limit but is above 30, so a new password is asked for. An empty field reads as -1, which
    // switches its test off, and a change in the future ends the test before any age is computed.
    const struct Row {
        const char *name;
        std::string dates;   // the shadow fields after the hash
        const char *reason;  // null: let in
    } rows[] = {
        {"no dates", ":::::::", nullptr},
        {"usable", ":" + d(today - 1) + ":0:99999:7:::", nullptr},
        {"expires tomorrow", ":" + d(today - 1) + ":0:99999:7::" + d(today + 1) + ":", nullptr},
        {"expired on day 1", ":" + d(today - 1) + ":0:99999:7::1:", expired},
        {"expires today", ":" + d(today - 1) + ":0:99999:7::" + d(today) + ":", expired},
        {"change forced", ":0:0:99999:7:::", renew},
        {"past its maximum age", ":" + d(today - 31) + ":0:30:7:::", renew},
        {"on its last day", ":" + d(today - 30) + ":0:30:7:::", nullptr},
        {"past the inactive days too", ":" + d(today - 41) + ":0:30:7:10::", expired},
        {"within the inactive days", ":" + d(today - 40) + ":0:30:7:10::", renew},
        {"changed in the future", ":" + d(today + 5) + ":0:30:7:10::", nullptr},
        {"no maximum age", ":" + d(today - 5000) + ":0::7:10::", nullptr},
    };
    Accounts a;
    a.group = "users:x:6001:\n";
    for (size_t i = 0; i < std::size(rows); i++) {
        const std::string name = "u" + std::to_string(i);
        a.passwd += name + ":x:" + std::to_string(7000 + i) + ":6001::/:/bin/sh\n";
        a.shadow += name + ":" + hash + rows[i].dates + "\n";
    }
    // Does not use run, because the accounts are built for this case; the plug-in's lock is
    // therefore made and freed here.
    EXPECT_CHILD_OK(plugin_test::with_accounts(a, [&] {
        CHILD_CHECK(initialize_plugin_lib(nullptr, nullptr, nullptr) == 0, 200);
        // Remembers a failure instead of returning, so that one run reports all the bad rows.
        int failed = 0;
        for (size_t i = 0; i < std::size(rows); i++) {
            const Row &r = rows[i];
            const std::string name = "u" + std::to_string(i);
            at_test::clear_log();
            Outcome o = check(plugin_test::request(name, "ok-pw"));
            const std::string line = r.reason == nullptr ? "Authentication succeeded for [" + name + "]"
                                                         : "Account check failed for [" + name +
                                                               "]; (" + r.reason + ")";
            // A refusal by date must also leave complete at 0, although the password was right.
            if (o.rc != (r.reason == nullptr ? 0 : 0x600A) ||
                o.complete != (r.reason == nullptr ? 1 : 0) || !logged(line)) {
                std::fprintf(stderr, "[%s] rc 0x%x, log: %s\n", r.name, o.rc,
                             at_test::log_text().c_str());
                failed = 1;
            }
            // The dates never speak for a wrong password.
            at_test::clear_log();
            // A wrong password gives the same 0x600A as a refusal by date; only the missing
            // "Account check" line shows that the dates were not looked at.
            if (check(plugin_test::request(name, "ok-px")).rc != 0x600A || logged("Account check")) {
                std::fprintf(stderr, "[%s] wrong password: %s\n", r.name, at_test::log_text().c_str());
                failed = 1;
            }
        }
        terminate_plugin_lib();
        return failed;
    }));
}

TEST(HostCheck, AnswersEachStoredEntryAsTheTableSays)
{
    // An empty hash would be stored as no password at all and answer 0x600B, so the case stops
    // here rather than fail on a misleading row.
    ASSERT_FALSE(fixture().yes.empty() || fixture().sha.empty() || fixture().md5.empty());
    EXPECT_CHILD_OK(run([] {
        // 0x600A refuses the user finally; 0x600B leaves the library free to try another plug-in.
        // The order of tests in check_user shows in the rows: an empty password for "lk" gives
        // 0x600A because the marker is seen first. "LKx" gives 0x600A, not 0x600B, because crypt_r
        // accepts it as a setting and returns a different text.
        const struct Row {
            const char *name;
            std::string user, password;
            int rc;
            const char *log;  // a line the case must log, or null
        } rows[] = {
            {"yescrypt right", "yes", "yes-pw", 0, "Authentication succeeded for [yes]"},
            {"yescrypt wrong", "yes", "yes-px", 0x600A, "Authentication failed for [yes]"},
            {"SHA-512 right", "sha", "sha-pw", 0, nullptr},
            {"SHA-512 wrong", "sha", "md5-pw", 0x600A, nullptr},
            {"MD5 right", "md5", "md5-pw", 0, nullptr},
            {"MD5 wrong", "md5", "MD5-pw", 0x600A, nullptr},
            {"locked marker, right password of another", "lk", "long-pw", 0x600A, nullptr},
            {"locked marker, empty password", "lk", "", 0x600A, nullptr},
            {"bare locked marker", "lkbare", "x", 0x600A, nullptr},
            {"LK with more is an ordinary hash", "lkx", "x", 0x600A,
             "Authentication failed for [lkx]"},
            {"no password set", "np", "x", 0x600B, "Password not available for [np]"},
            {"password kept elsewhere", "vas", "x", 0x600B, nullptr},
            {"locked with !", "bang", "bang-pw", 0x600A,
             "Authentication failed for [bang]; (Authentication failure)"},
            {"locked with *", "star", "x", 0x600A,
             "Authentication failed for [star]; (Authentication failure)"},
            {"no stored hash", "nohash", "", 0x600B, "Authentication failed for [nohash]"},
            {"password entry only", "pwonly", "pwonly-pw", 0, "getspnam_r failed for pwonly; err"},
            {"password entry only, wrong", "pwonly", "nope", 0x600A, nullptr},
            {"entries named with +", "+plus", "plus-pw", 0x600B, "getspnam_r failed for +plus"},
            {"unknown user", "ghost", "x", 0x600B, "getspnam_r failed for ghost"},
            {"128-byte user", kLong128, "long-pw", 0, nullptr},
            {"empty user", "", "x", 0x600A, "Invalid user name"},
        };
        for (const Row &r : rows) {
            // Without this, a line from an earlier row, such as a success of "yes", could satisfy
            // the search.
            at_test::clear_log();
            Outcome o = check(plugin_test::request(r.user, r.password, "other.domain"));
            if (o.rc != r.rc || (r.log != nullptr && !logged(r.log))) {
                std::fprintf(stderr, "[%s] rc 0x%x, log: %s\n", r.name, o.rc,
                             at_test::log_text().c_str());
                return 1;
            }
            // Only a successful check completes the object.
            CHILD_CHECK(o.complete == (r.rc == 0 ? 1 : 0), 2);
        }
        return 0;
    }));
}

TEST(HostCheck, ARightPasswordLeavesGroupIdAndHostInTheObject)
{
    EXPECT_CHILD_OK(run([] {
        // A made-up context, used only to see that get_authentication stores the pointer as given.
        Object o(get_authentication(reinterpret_cast<void *>(0x1234)));
        CHILD_CHECK(o.get() != nullptr && o->context == reinterpret_cast<void *>(0x1234), 1);
        CHILD_CHECK(std::string(o->name) == "localhost", 2);
        CHILD_CHECK(o->methods->generate_server_context == generate_server_context &&
                        o->methods->curr_proc_prpl_context == at_unix_curr_proc_prpl_context &&
                        o->methods->get_prpl_groups == get_groups && o->methods->initialize == nullptr &&
                        o->methods->get_user_information == nullptr,
                    3);
        Packet req(5, plugin_test::request("yes", "yes-pw", "elsewhere")), reply(5);
        CHILD_CHECK(generate_server_context(o.get(), nullptr, req.get(), reply.get()) == 0, 4);
        // The id is the primary group 6001, not the uid 5001.
        CHILD_CHECK(o->complete == 1 && o->id == 6001, 5);
        // The request said "elsewhere"; a successful check replaces that with this host's name.
        CHILD_CHECK(o.user() == "yes" && o.domain() == plugin_test::host_fqdn(), 6);
        CHILD_CHECK(reply.size() == 0, 7);
        at_string_t groups{};
        // Works from the user name and id that the check has just left in the object, so it has to
        // come after it.
        CHILD_CHECK(get_groups(o.get(), &groups) == 0, 8);
        CHILD_CHECK(std::string(groups.str, groups.len) == "users,staff", 9);
        at_strfini(&groups);
        return 0;
    }));
}

TEST(HostCheck, RefusesBadRequestsBeforeAnyLookUp)
{
    EXPECT_CHILD_OK(run([] {
        at_test::clear_log();
        // One byte over the limit of 128.
        Outcome o = check(plugin_test::request(std::string(129, 'u'), "long-pw"));
        CHILD_CHECK(o.rc == 0x600A && logged("Invalid user name"), 1);
        // Shows that the length is tested before the account files are read.
        CHILD_CHECK(!logged("getspnam_r"), 2);
        // No password pair: refused as undecided, nothing hashed (no failure of a comparison).
        at_test::clear_log();
        o = check("<command=\"Authenticate\" username=\"sha\" domain=\"\">");
        CHILD_CHECK(o.rc == 0x600B && logged("Authentication failed for [sha]"), 3);
        // An empty password takes the same path as a missing one: refused before check_hash.
        CHILD_CHECK(check("<command=\"Authenticate\" username=\"sha\" password=\"\">").rc == 0x600B, 4);
        // A request that cannot be read.
        CHILD_CHECK(check("command=\"Authenticate\"").rc == 0x600B, 5);
        // Name and password are both right and already read, but the missing bracket makes the
        // whole request unreadable.
        CHILD_CHECK(check("<username=\"sha\" password=\"sha-pw\"").rc == 0x600B, 6);
        // A name with a NUL in it is not cut to its first part.
        CHILD_CHECK(check(std::string("<username=\"sha\0x\" password=\"sha-pw\">", 36)).rc == 0x600A, 7);
        // The unreadable requests above left records, and the count below must be exactly one.
        at_err_clear();
        Packet req(5, plugin_test::request("sha", "sha-pw"));
        CHILD_CHECK(generate_server_context(nullptr, nullptr, req.get(), nullptr) == 0x6002, 8);
        CHILD_CHECK(at_err_count() == 1 && at_err_get(0)->lib == AT_PLUGIN_MOD_LOCALHOST, 9);
        at_err_clear();
        return 0;
    }));
}

TEST(HostCheck, NoPasswordOrHashReachesTheLog)
{
    EXPECT_CHILD_OK(run([] {
        const Fixture &f = fixture();
        at_test::clear_log();
        // Mixes right and wrong passwords with locked and marked accounts, so that the log lines
        // of the different branches are covered.
        for (const auto &[u, p] : std::vector<std::pair<std::string, std::string>>{
                 {"yes", "yes-pw"}, {"yes", "wrong-one"}, {"sha", "sha-pw"}, {"md5", "md5-wrong"},
                 {"bang", "bang-pw"}, {"pwonly", "pwonly-pw"}, {"lkx", "lkx-pw"}, {"np", "np-pw"}})
            check(plugin_test::request(u, p));
        // An empty log would pass the next check without proving anything.
        CHILD_CHECK(!at_test::log_text().empty(), 1);
        // The scheme prefixes are in the list as well, so a hash that is not named here would
        // still be noticed.
        CHILD_CHECK(plugin_test::log_is_clean({"yes-pw", "wrong-one", "sha-pw", "md5-wrong", "bang-pw",
                                               "pwonly-pw", "lkx-pw", "np-pw", f.yes, f.sha, f.md5,
                                               f.bang, f.pwonly, "$6$", "$y$", "$1$"}),
                    2);
        return 0;
    }));
}

TEST(HostCheck, ConcurrentChecksNeverAnswerWrong)
{
    EXPECT_CHILD_OK(run([] {
        struct Case {
            std::string user, password;
            int rc;
        };
        // Neighbouring cases pair a right and a wrong password for one account, so an answer or
        // hash mixed up between threads would change a code.
        std::vector<Case> cases = {{"md5", "md5-pw", 0},      {"md5", "md5-px", 0x600A},
                                   {"fast", "fast-pw", 0},    {"fast", "fast-px", 0x600A},
                                   {"np", "x", 0x600B},       {"lk", "x", 0x600A}};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        // 15 threads make 1000 checks each, 15000 in all.
        for (int t = 0; t < 15; t++) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 1000; i++) {
                    // Starting at t puts the threads on different cases at the same step: thread 7
                    // begins with 7 % 6 = 1, the wrong password of "md5".
                    const Case &c = cases[static_cast<size_t>(t + i) % cases.size()];
                    if (check(plugin_test::request(c.user, c.password)).rc != c.rc)
                        wrong++;
                }
            });
        }
        // The threads use cases and wrong by reference, and run ends the plug-in once this lambda
        // returns, so all of them must finish first.
        for (auto &th : threads)
            th.join();
        if (wrong != 0)
            std::fprintf(stderr, "%d wrong answers\n", wrong.load());
        CHILD_CHECK(wrong == 0, 1);
        return 0;
    }));
}

}  // namespace
