// Loading plug-ins by domain type against real shared objects (the test plug-ins of
// testing/plugins), each library build with its own: the table, the generic fallback, loading
// once and keeping the file, failed initialisation, missing entry points, the trust checks on
// the file and its directories, refusal of the other build's plug-in, and local symbol scope.
#include "client/pluginframe/pluginloader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/common/at_test_support.h"
#include "client/pluginframe/authenticate_api.h"
#include "client/pluginframe/genericplugin.h"
#include "client/pluginframe/test_packet.h"
#include "client/utils/at_hostname.h"
#include "qlnsat_errors.h"

namespace {

#ifdef AT_SINGLE_THREADED
constexpr const char *kBuildSuffix = "";
constexpr const char *kOtherBuildSoname = "libqlnsat_t.so";
#else
constexpr const char *kBuildSuffix = "_t";
constexpr const char *kOtherBuildSoname = "libqlnsat.so";
#endif

// The file name this build opens for a plug-in base name.
std::string plugin_file(const std::string &base)
{
    return "lib" + base + kBuildSuffix + ".so";
}

std::string text(const at_string_t &s)
{
    return s.str != nullptr ? std::string(s.str, static_cast<size_t>(s.len)) : std::string();
}

size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos;
         p = haystack.find(needle, p + 1))
        n++;
    return n;
}

// An object released when the test is done with it.
struct Auth {
    authenticate_t *auth;
    explicit Auth(const char *domain_type) : auth(get_authenticate_t(domain_type, nullptr)) {}
    ~Auth() { auth_finalize(&auth); }
    bool is_generic() const
    {
        return auth != nullptr && auth->methods == get_generic_auth_methods() &&
               std::string(auth->name) == "generic";
    }
    bool is_testplug() const { return auth != nullptr && std::string(auth->name) == "testplug"; }
};

class Loader : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(install_.path().empty());
        ASSERT_EQ(chmod(install_.path().c_str(), 0755), 0);
        setenv("KQR_USE_LIBPATH", install_.path().c_str(), 1);
        unsetenv("KQR_HOME_DIR");
        for (const char *v : {"TESTPLUG_ACCEPT", "TESTPLUG_INIT_RESULT", "TESTPLUG_NO_OBJECT"})
            unsetenv(v);
        setenv("TESTPLUG_TRACE", trace_.file("trace").c_str(), 1);
        ASSERT_EQ(setup_plugins_lock(), 0);
        at_test::clear_log();
        at_err_clear();
    }
    void TearDown() override
    {
        EXPECT_EQ(unload_plugins_dlls(), 0);
        for (const char *v : {"KQR_USE_LIBPATH", "TESTPLUG_ACCEPT", "TESTPLUG_INIT_RESULT",
                              "TESTPLUG_NO_OBJECT", "TESTPLUG_TRACE"})
            unsetenv(v);
        at_err_clear();
    }

    // Copies a built plug-in into the install directory under the given name. A file that a
    // test has loaded is never overwritten: each test has a directory of its own.
    std::string install(const char *built, const std::string &name, mode_t mode = 0755)
    {
        std::string to = install_.file(name);
        std::filesystem::copy_file(built, to);
        chmod(to.c_str(), mode);
        return to;
    }

    // The plug-in's "init", "get" and "term" lines so far.
    std::vector<std::string> trace() const
    {
        std::vector<std::string> lines;
        std::ifstream in(trace_.file("trace"));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    size_t traced(const std::string &what) const
    {
        size_t n = 0;
        for (const std::string &l : trace())
            n += l == what;
        return n;
    }

    at_test::TempDir install_;
    at_test::TempDir trace_;
};

// Domain types are matched exactly against the table: near misses, other cases, substrings and
// types of other platforms have no plug-in and never lead to a file being looked for.
TEST_F(Loader, TypesWithoutARowGetTheGenericObject)
{
    install(TESTPLUG_SO, plugin_file("pamcheck"));
    install(TESTPLUG_SO, plugin_file("hostcheck"));
    for (const char *type : {"qx", "unixpwd", "ldap", "", "Pam", "PAM", "pam ", " pam", "pa",
                             "pamcheck", "localhostx", "LOCALHOST", "local", "gss", "nt"}) {
        SCOPED_TRACE(std::string("domain type '") + type + "'");
        Auth a(type);
        EXPECT_TRUE(a.is_generic());
        EXPECT_EQ(a.auth->id, -1);
    }
    EXPECT_EQ(at_test::log_text().find("got path"), std::string::npos);
    EXPECT_TRUE(trace().empty());
}

TEST_F(Loader, QxServerStepFailsAsInvalidAuth)
{
    Auth a("qx");
    ASSERT_TRUE(a.is_generic());
    pf_test::Packet in(5, "<command=\"Authenticate\" username=\"u\" password=\"p\" domain=\"\">");
    pf_test::Packet out;
    qlnsat_authinfo1_t info{};
    at_err_clear();
    EXPECT_EQ(generate_server_context(a.auth, &info, in.get(), out.get()), 0x6002);
    ASSERT_GE(at_err_count(), 1);
    EXPECT_STREQ(at_err_get(at_err_count() - 1)->text, "invalid auth");
    EXPECT_EQ(at_err_get(at_err_count() - 1)->lib, 13);
}

TEST_F(Loader, NullDomainTypeGetsTheGenericObject)
{
    Auth a(nullptr);
    EXPECT_TRUE(a.is_generic());
}

// Each row of the table names its own file.
TEST_F(Loader, EachRowOpensItsOwnFile)
{
    const struct {
        const char *type;
        const char *base;
    } rows[] = {{"localhost", "hostcheck"}, {"pam", "pamcheck"}, {"gssapi", "gsscheck"}};
    for (const auto &r : rows)
        EXPECT_STREQ(plugin_base_name(r.type), r.base) << r.type;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        {
            Auth before(r.type);
            EXPECT_TRUE(before.is_generic());  // its file is not there yet
        }
        install(TESTPLUG_SO, plugin_file(r.base));
        Auth after(r.type);
        EXPECT_TRUE(after.is_testplug());
        EXPECT_NE(at_test::log_text().find("got path: " + install_.file(plugin_file(r.base))),
                  std::string::npos);
    }
}

TEST_F(Loader, MissingFileIsTriedAgainUntilItAppears)
{
    const std::string path = install_.file(plugin_file("pamcheck"));
    for (int i = 0; i < 2; i++) {
        Auth a("pam");
        EXPECT_TRUE(a.is_generic());
        // Generic stands in with working client slots; the server slots fail.
        at_string_t s{}, t{};
        EXPECT_EQ(curr_proc_prpl_context(a.auth, &s, &t), QLNSAT_ERR_INVALIDARG);
    }
    std::string log = at_test::log_text();
    EXPECT_EQ(count_of(log, "Failed to open " + path + "; err (No such file or directory)"), 2u)
        << log;
    EXPECT_EQ(count_of(log, "got path: " + path), 2u);

    install(TESTPLUG_SO, plugin_file("pamcheck"));
    at_test::clear_log();
    Auth loaded("pam");
    EXPECT_TRUE(loaded.is_testplug());
    EXPECT_EQ(traced("init"), 1u);
    EXPECT_EQ(at_test::log_text().find("Failed"), std::string::npos);
}

TEST_F(Loader, SearchFailureIsLoggedWithItsCode)
{
    // Neither environment variable, and no install-location file: the search itself fails.
    unsetenv("KQR_USE_LIBPATH");
    int rc = at_test::run_in_child([] {
        if (!at_test::private_tmpfs_over("/etc"))
            return at_test::kChildCannotSetUp;
        if (setup_plugins_lock() != 0)
            return 2;
        Auth a("pam");
        if (!a.is_generic())
            return 3;
        return at_test::log_text().find("make_path error: 24598") != std::string::npos ? 0 : 4;
    });
    if (rc == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "needs a mount namespace of its own";
    EXPECT_EQ(rc, 0);
}

TEST_F(Loader, FileIsOpenedOnceAndKeptUntilTermination)
{
    install(TESTPLUG_SO, plugin_file("pamcheck"));
    {
        Auth a("pam"), b("pam");
        ASSERT_TRUE(a.is_testplug());
        ASSERT_TRUE(b.is_testplug());
        EXPECT_NE(a.auth, b.auth);  // objects are never shared, only the file
    }
    EXPECT_EQ(trace(), (std::vector<std::string>{"init", "get", "get"}));
    EXPECT_EQ(count_of(at_test::log_text(), "got path"), 1u);

    EXPECT_EQ(unload_plugins_dlls(), 0);
    EXPECT_EQ(trace(), (std::vector<std::string>{"init", "get", "get", "term"}));

    // After a new set-up the file is opened and initialised again.
    ASSERT_EQ(setup_plugins_lock(), 0);
    Auth again("pam");
    EXPECT_TRUE(again.is_testplug());
    EXPECT_EQ(traced("init"), 2u);
}

TEST_F(Loader, FailedInitialisationLeavesNothingRecorded)
{
    install(TESTPLUG_SO, plugin_file("pamcheck"));
    setenv("TESTPLUG_INIT_RESULT", "0x6003", 1);
    for (int i = 0; i < 2; i++) {
        Auth a("pam");
        EXPECT_TRUE(a.is_generic());
    }
    EXPECT_EQ(trace(), (std::vector<std::string>{"init", "init"}));
    EXPECT_EQ(count_of(at_test::log_text(), "got path"), 2u);

    unsetenv("TESTPLUG_INIT_RESULT");
    {
        Auth a("pam");
        EXPECT_TRUE(a.is_testplug());
    }
    EXPECT_EQ(unload_plugins_dlls(), 0);
    // Only the file that was kept is terminated.
    EXPECT_EQ(trace(), (std::vector<std::string>{"init", "init", "init", "get", "term"}));
    ASSERT_EQ(setup_plugins_lock(), 0);
}

TEST_F(Loader, EntryPointsOtherThanGetAuthenticationAreOptional)
{
    install(TESTPLUG_BARE_SO, plugin_file("pamcheck"));
    {
        Auth a("pam"), b("pam");
        EXPECT_TRUE(a.is_testplug());
        EXPECT_TRUE(b.is_testplug());
    }
    EXPECT_EQ(count_of(at_test::log_text(), "got path"), 1u);  // recorded as loaded
    EXPECT_EQ(trace(), (std::vector<std::string>{"get", "get"}));
}

TEST_F(Loader, WithoutGetAuthenticationTheRequestFails)
{
    install(TESTPLUG_NOGET_SO, plugin_file("pamcheck"));
    EXPECT_EQ(get_authenticate_t("pam", nullptr), nullptr);
    EXPECT_EQ(get_authenticate_t("pam", nullptr), nullptr);
    // The file stays loaded: opened and initialised once.
    EXPECT_EQ(trace(), (std::vector<std::string>{"init"}));
    EXPECT_EQ(count_of(at_test::log_text(), "got path"), 1u);
    EXPECT_NE(at_test::log_text().find("does not export get_authentication"), std::string::npos);
}

TEST_F(Loader, NoObjectFromThePluginIsNoObject)
{
    install(TESTPLUG_SO, plugin_file("pamcheck"));
    setenv("TESTPLUG_NO_OBJECT", "1", 1);
    EXPECT_EQ(get_authenticate_t("pam", nullptr), nullptr);
}

// The plug-in's object, with the generic operations in the slots it leaves empty.
TEST_F(Loader, PluginObjectIsDrivenThroughItsTable)
{
    install(TESTPLUG_SO, plugin_file("pamcheck"));
    int handle = 0;
    authenticate_t *auth = get_authenticate_t("pam", &handle);
    ASSERT_NE(auth, nullptr);
    EXPECT_STREQ(auth->name, "testplug");
    EXPECT_EQ(auth->context, &handle);
    EXPECT_EQ(auth->id, -1);  // slot 0 empty: the generic initialise ran

    int size = 0;
    EXPECT_EQ(get_max_token_size(auth, &size), 0);
    EXPECT_EQ(size, 1024);

    at_string_t domains{}, fq{};
    ASSERT_EQ(at_get_fqhostname(&fq), 0);
    EXPECT_EQ(get_supported_domains(auth, &domains), 0);
    EXPECT_EQ(text(domains), text(fq));

    setenv("TESTPLUG_ACCEPT", "alice:pa\"ss", 1);
    qlnsat_authinfo1_t info{};
    pf_test::Packet out;
    pf_test::Packet wrong(5, "<command=\"Authenticate\" username=\"alice\" password=\"pass\" "
                             "domain=\"\">");
    EXPECT_EQ(generate_server_context(auth, &info, wrong.get(), out.get()), 0x600A);
    EXPECT_EQ(auth->complete, 0);
    pf_test::Packet right(5, "<command=\"Authenticate\" username=\"alice\" password=\"pa\"\"ss\" "
                             "domain=\"\">");
    EXPECT_EQ(generate_server_context(auth, &info, right.get(), out.get()), 0);
    int complete = 0;
    is_operation_complete(auth, &complete);
    EXPECT_EQ(complete, 1);
    at_string_t user{};
    EXPECT_EQ(get_user_information(auth, &user), 0);  // generic slot over the plug-in's name
    EXPECT_EQ(text(user), "alice");

    if (geteuid() == 0) {
        at_string_t u{}, d{};
        EXPECT_EQ(curr_proc_prpl_context(auth, &u, &d), 0);
        EXPECT_EQ(text(u), "root");
        at_string_t groups{};
        EXPECT_EQ(get_prpl_groups(auth, &groups), 0);
        EXPECT_EQ(text(groups).substr(0, 4), "root");
        at_strfini(&groups);
        at_strfini(&u);
        at_strfini(&d);
    }
    at_strfini(&user);
    at_strfini(&domains);
    at_strfini(&fq);
    EXPECT_EQ(auth_finalize(&auth), 0);
}

// What a plug-in defines stays in its own scope: nothing of it can be found, or bound to, by
// name from outside.
TEST_F(Loader, PluginSymbolsStayOutOfTheGlobalScope)
{
    install(TESTPLUG_SO, plugin_file("pamcheck"));
    Auth a("pam");
    ASSERT_TRUE(a.is_testplug());
    for (const char *name : {"get_authentication", "initialize_plugin_lib", "terminate_plugin_lib"})
        EXPECT_EQ(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

TEST_F(Loader, OtherBuildsPluginIsRefusedUnopened)
{
    install(TESTPLUG_OTHER_BUILD_SO, plugin_file("pamcheck"));
    Auth a("pam");
    EXPECT_TRUE(a.is_generic());
    EXPECT_NE(at_test::log_text().find(std::string("built for the library's other build, ") +
                                       kOtherBuildSoname),
              std::string::npos)
        << at_test::log_text();
    EXPECT_TRUE(trace().empty());
    EXPECT_EQ(dlopen(kOtherBuildSoname, RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST_F(Loader, NotASharedObjectIsRefused)
{
    std::string p = install_.write(plugin_file("pamcheck"), "not an ELF file at all", 0755);
    Auth a("pam");
    EXPECT_TRUE(a.is_generic());
    EXPECT_NE(at_test::log_text().find("Failed to open " + p), std::string::npos);
}

// Only a file that no one but root (or the library's owner) can have put there is loaded.
TEST_F(Loader, FileAndDirectoriesMustBeTrusted)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to hand files to another owner";
    struct Row {
        const char *name;
        mode_t file_mode;
        mode_t dir_mode;
        uid_t file_owner;
        uid_t dir_owner;
        bool loads;
    } rows[] = {
        {"root's file in root's directory", 0755, 0755, 0, 0, true},
        {"read-only file", 0444, 0755, 0, 0, true},
        {"sticky world-writable directory", 0755, 01777, 0, 0, true},
        {"group-writable file", 0775, 0755, 0, 0, false},
        {"world-writable file", 0757, 0755, 0, 0, false},
        {"group-writable directory", 0755, 0775, 0, 0, false},
        {"world-writable directory", 0755, 0777, 0, 0, false},
        {"file of another user", 0755, 0755, at_test::kNobody, 0, false},
        {"directory of another user", 0755, 0755, 0, at_test::kNobody, false},
        {"sticky directory, another user's file", 0755, 01777, at_test::kNobody, 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        at_test::TempDir top;
        ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
        std::string dir = top.file("lib");
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::string file = dir + "/" + plugin_file("pamcheck");
        std::filesystem::copy_file(TESTPLUG_SO, file);
        ASSERT_EQ(chown(file.c_str(), r.file_owner, 0), 0);
        ASSERT_EQ(chmod(file.c_str(), r.file_mode), 0);
        ASSERT_EQ(chown(dir.c_str(), r.dir_owner, 0), 0);
        ASSERT_EQ(chmod(dir.c_str(), r.dir_mode), 0);
        setenv("KQR_USE_LIBPATH", dir.c_str(), 1);
        at_test::clear_log();
        {
            Auth a("pam");
            EXPECT_EQ(a.is_testplug(), r.loads);
            EXPECT_EQ(a.is_generic(), !r.loads);
        }
        if (!r.loads) {
            EXPECT_NE(at_test::log_text().find("may be changed by others than root"),
                      std::string::npos)
                << at_test::log_text();
        }
        // Each row starts with nothing loaded.
        EXPECT_EQ(unload_plugins_dlls(), 0);
        ASSERT_EQ(setup_plugins_lock(), 0);
    }
}

// A link to the file is followed, and what is opened is the checked target.
TEST_F(Loader, LinkIsResolvedBeforeTheCheck)
{
    at_test::TempDir other;
    ASSERT_EQ(chmod(other.path().c_str(), 0755), 0);
    std::string target = other.file("real-plugin.so");
    std::filesystem::copy_file(TESTPLUG_SO, target);
    chmod(target.c_str(), 0755);
    ASSERT_EQ(symlink(target.c_str(), install_.file(plugin_file("pamcheck")).c_str()), 0);
    {
        Auth a("pam");
        EXPECT_TRUE(a.is_testplug());
    }
    ASSERT_EQ(unload_plugins_dlls(), 0);
    ASSERT_EQ(setup_plugins_lock(), 0);
    // The target becomes writable by others: the link no longer helps.
    chmod(target.c_str(), 0777);
    Auth b("pam");
    EXPECT_TRUE(b.is_generic());
}

TEST_F(Loader, WithoutSetUpNoFileIsLoaded)
{
    install(TESTPLUG_SO, plugin_file("pamcheck"));
    ASSERT_EQ(unload_plugins_dlls(), 0);
    {
        Auth a("pam");
        EXPECT_TRUE(a.is_generic());
    }
    EXPECT_TRUE(trace().empty());
    ASSERT_EQ(setup_plugins_lock(), 0);
}

#ifndef AT_SINGLE_THREADED
// Threads that ask for the same plug-in at once load its file once between them.
TEST_F(Loader, ConcurrentFirstRequestsLoadOnce)
{
    install(TESTPLUG_SO, plugin_file("pamcheck"));
    std::atomic<int> go{0}, plugin_objects{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&] {
            while (go.load() == 0)
                std::this_thread::yield();
            for (int j = 0; j < 20; j++) {
                Auth a("pam");
                plugin_objects += a.is_testplug();
            }
        });
    }
    go = 1;
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(plugin_objects.load(), 160);
    EXPECT_EQ(traced("init"), 1u);
    EXPECT_EQ(traced("get"), 160u);
}
#endif

}  // namespace
