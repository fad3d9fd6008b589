// The real plug-ins as the library loads them: local-host validation with the sequence
// "pam localhost" over the system's PAM (pam_wrapper's pam_matrix, or pam_unix) and fixture
// account files. Each case runs in a child whose
// "/etc" is its own and whose root file system is read-only (so the host UUID, which the
// validation would create in "/", cannot reach the machine; validation goes on without it).
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <security/pam_appl.h>  // the status of each row's state

#include <ctime>

#include "at_plugin_test_support.h"
#include "client/api/at_api_test_support.h"
#include "client/api/at_client_config.h"
#include "client/api/at_client_handle.h"
#include "client/common/at_error.h"
#include "client/protocol/at_protocol.h"
#include "client/protocol/at_protocol_localhost.h"
#include "qlnsat_api.h"
#include "qlnsat_errors.h"

namespace {

#ifdef AT_SINGLE_THREADED
constexpr const char *kBuildSuffix = "";
#else
constexpr const char *kBuildSuffix = "_t";
#endif

struct Sequence {
    std::string pam_service;  // "" : the matrix service with pam_matrix's account check
    std::string sequence = "pam localhost";
    std::string passwd, shadow;  // lines added to the fixture's account files
};

const std::string kMatrix = std::string(PAM_WRAPPER_MODULE_DIR) + "/pam_matrix.so";

plugin_test::Accounts accounts(const Sequence &s)
{
    plugin_test::Accounts a;
    static const std::string carol = plugin_test::hash_of("$6$", "carol-pw", 1000);
    static const std::string alice = plugin_test::hash_of("$6$", "alice-shadow-pw", 1000);
    a.passwd = "root:x:0:0:root:/root:/bin/sh\nalice:x:4242:4343::/:/bin/sh\n"
               "carol:x:4244:4343::/:/bin/sh\n";
    a.shadow = "root:*:19000:0:99999:7:::\nalice:" + alice + ":19000:0:99999:7:::\ncarol:" + carol +
               ":19000:0:99999:7:::\n";
    a.group = "root:x:0:\nusers:x:4343:\nstaff:x:600:alice,carol\n";
    a.passwd += s.passwd;
    a.shadow += s.shadow;
    return a;
}

// Runs fn in a child with both plug-ins installed, the PAM service and a library handle.
int with_library(const Sequence &s, const std::function<int(at_client_handle_t *)> &fn)
{
    at_test::TempDir scratch;
    return api_test::in_fresh_process("", [&]() -> int {
        api_test::clear_kqr_env();
        if (!plugin_test::private_etc(scratch.path()) || !plugin_test::install_accounts(accounts(s)))
            return at_test::kChildCannotSetUp;
        // The rest of the case's files lie in the child's own file system below scratch.
        struct Dirs {
            std::string top;
            std::string file(const std::string &name) const { return top + "/" + name; }
        } tmp{scratch.path()};
        const std::string dirs[] = {"install", "data", "lhc"};
        for (const std::string &d : dirs)
            CHILD_CHECK(mkdir(tmp.file(d).c_str(), 0755) == 0, 201);
        for (const char *p : {PAMCHECK_SO, HOSTCHECK_SO}) {
            std::string to = tmp.file("install/") + std::filesystem::path(p).filename().string();
            std::error_code ec;
            std::filesystem::copy_file(p, to, ec);
            CHILD_CHECK(!ec && chmod(to.c_str(), 0755) == 0, 202);
        }
        const std::string passdb = "/etc/qlnstest.passdb";
        CHILD_CHECK(plugin_test::write_file(passdb, "alice:alice-pw:login\n", 0600), 203);
        std::string svc = s.pam_service.empty()
                              ? "auth required " + kMatrix + " passdb=PASSDB\naccount required " +
                                    kMatrix + " passdb=PASSDB\n"
                              : s.pam_service;
        for (size_t at; (at = svc.find("PASSDB")) != std::string::npos;)
            svc.replace(at, 6, passdb);
        CHILD_CHECK(plugin_test::install_pam_service(svc, PAM_QLNSTEST_SO), 204);
        // Nothing outside the private directories can be written from here on.
        CHILD_CHECK(mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0, 205);
        setenv("KQR_USE_LIBPATH", tmp.file("install").c_str(), 1);
        setenv("KQR_LHC_DIR", tmp.file("lhc").c_str(), 1);
        qlnsat_profile_t p{};
        std::string d = tmp.file("data");
        p.kqr_data_dir = d.data();
        void *h = nullptr;
        CHILD_CHECK(qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0) == 0 && h != nullptr, 206);
        auto *ch = static_cast<at_client_handle_t *>(h);
        at_string_t v{nullptr, 0};
        at_strinit(&v, s.sequence.c_str());
        CHILD_CHECK(at_client_config_setval(ch, nullptr, "ClientAuthSequence", 0, &v) == 0, 207);
        at_strfini(&v);
        at_err_clear();
        at_test::clear_log();
        int rc = fn(ch);
        at_err_clear();
        qlnsAtTerminate(h);
        return rc;
    });
}

int validate(at_client_handle_t *h, const char *name, const char *password)
{
    std::string type = "localhost", n = name, pw = password;
    qlnsat_userinfo_t u{};
    u.domain.domaintype = type.data();
    u.name = n.data();
    u.password = pw.data();
    qlnsat_authinfo1_t auth{};
    auth.userinfo = &u;
    at_protocol_cmd_t *cmd = nullptr;
    if (fill_auth_cmd(&u, &cmd) != 0)
        return -1;
    char *cred = nullptr;
    int rc = at_localhost_validate(h, &auth, cmd, at_client_get_cred_mgr_ctx(h), &cred);
    at_free(cmd);
    at_free(cred);
    return rc;
}

bool logged(const std::string &what)
{
    return at_test::log_text().find(what) != std::string::npos;
}

TEST(UnixPlugins, PamDecidesFirstAndARefusalEndsTheSequence)
{
    EXPECT_CHILD_OK(with_library(Sequence{}, [](at_client_handle_t *h) {
        CHILD_CHECK(validate(h, "alice", "alice-pw") == 0, 1);
        CHILD_CHECK(logged("user alice authenticated using plugin pam"), 2);
        // A wrong password is refused by PAM for good: the local-host plug-in is not asked, even
        // though the shadow file would accept this password.
        at_test::clear_log();
        CHILD_CHECK(validate(h, "alice", "alice-shadow-pw") == QLNSAT_ERR_AUTHFAILED, 3);
        CHILD_CHECK(logged("using plugin pam; err 24586"), 4);
        CHILD_CHECK(!logged("using plugin localhost"), 5);
        CHILD_CHECK(plugin_test::log_is_clean({"alice-pw", "alice-shadow-pw", "$6$"}), 6);
        return 0;
    }));
}

TEST(UnixPlugins, AnAccountRefusalAfterTheRightPasswordIsFinal)
{
    for (const char *code : {"new_authtok_reqd", "acct_expired", "perm_denied"}) {
        SCOPED_TRACE(code);
        Sequence s;
        s.pam_service = "auth required " + kMatrix + " passdb=PASSDB\naccount required " +
                        plugin_test::kTestModule + " code=" + code + "\n";
        EXPECT_CHILD_OK(with_library(s, [](at_client_handle_t *h) {
            CHILD_CHECK(validate(h, "alice", "alice-pw") == QLNSAT_ERR_AUTHFAILED, 1);
            CHILD_CHECK(logged("using plugin pam; err 24586"), 2);
            CHILD_CHECK(!logged("using plugin localhost"), 3);
            return 0;
        }));
    }
}

TEST(UnixPlugins, WhenPamCannotDecideTheLocalHostPluginDoes)
{
    // PAM without its password data cannot decide (0x600B): the shadow file is asked next.
    Sequence s;
    s.pam_service = "auth required " + kMatrix + " passdb=/nonexistent/passdb\n";
    EXPECT_CHILD_OK(with_library(s, [](at_client_handle_t *h) {
        CHILD_CHECK(validate(h, "carol", "carol-pw") == 0, 1);
        CHILD_CHECK(logged("using plugin pam; err 24587"), 2);
        CHILD_CHECK(logged("user carol authenticated using plugin localhost"), 3);
        at_test::clear_log();
        CHILD_CHECK(validate(h, "carol", "carol-px") == QLNSAT_ERR_AUTHFAILED, 4);
        CHILD_CHECK(logged("using plugin localhost; err 24586"), 5);
        CHILD_CHECK(plugin_test::log_is_clean({"carol-pw", "carol-px", "$6$"}), 6);
        return 0;
    }));
    Sequence only;
    only.sequence = "localhost";
    EXPECT_CHILD_OK(with_library(only, [](at_client_handle_t *h) {
        CHILD_CHECK(validate(h, "alice", "alice-shadow-pw") == 0, 1);
        CHILD_CHECK(!logged("using plugin pam"), 2);
        return 0;
    }));
}

TEST(UnixPlugins, BothPluginsRefuseTheSameAccountStates)
{
    // One account per row, checked with its right password by each plug-in alone, PAM through
    // pam_unix in the stock service: both let it in, or both refuse it finally (0x600A). The
    // plug-ins' own tests check that the local-host plug-in gives PAM's reason (pam_status).
    const long today = static_cast<long>(time(nullptr) / 86400);
    const std::string hash = plugin_test::hash_of("$6$", "dave-pw", 1000);
    auto days = [](long d) { return std::to_string(d); };
    const struct Row {
        const char *name;
        std::string fields;  // the shadow line after the hash
        std::string stored;  // "" : the hash of "dave-pw"
        int pam_status;      // PAM's answer; PAM_SUCCESS: let in
    } rows[] = {
        {"usable", ":" + days(today - 1) + ":0:99999:7:::", "", PAM_SUCCESS},
        {"expires later", ":" + days(today - 1) + ":0:99999:7::" + days(today + 30) + ":", "",
         PAM_SUCCESS},
        {"expired (expiredate 1)", ":" + days(today - 1) + ":0:99999:7::1:", "", PAM_ACCT_EXPIRED},
        {"expires today", ":" + days(today - 1) + ":0:99999:7::" + days(today) + ":", "",
         PAM_ACCT_EXPIRED},
        {"past its maximum age", ":" + days(today - 100) + ":0:30:7:::", "", PAM_NEW_AUTHTOK_REQD},
        {"past its maximum age and inactive days", ":" + days(today - 100) + ":0:30:7:10::", "",
         PAM_ACCT_EXPIRED},
        {"within its maximum age", ":" + days(today - 10) + ":0:30:7:10::", "", PAM_SUCCESS},
        {"change forced", ":0:0:99999:7:::", "", PAM_NEW_AUTHTOK_REQD},
        {"locked with !", ":" + days(today - 1) + ":0:99999:7:::", "!", PAM_AUTH_ERR},
        {"locked with *", ":" + days(today - 1) + ":0:99999:7:::", "*", PAM_AUTH_ERR},
    };
    for (const Row &r : rows) {
        for (const char *plugin : {"pam", "localhost"}) {
            SCOPED_TRACE(std::string(r.name) + " / " + plugin);
            Sequence s;
            s.pam_service = plugin_test::stock_login_service();
            s.sequence = plugin;
            s.passwd = "dave:x:4250:4343::/:/bin/sh\n";
            s.shadow = "dave:" + (r.stored.empty() ? hash : r.stored + hash) + r.fields + "\n";
            EXPECT_CHILD_OK(with_library(s, [&](at_client_handle_t *h) {
                const int rc = validate(h, "dave", "dave-pw");
                const std::string used = std::string("using plugin ") + plugin;
                const bool ok = r.pam_status == PAM_SUCCESS
                                    ? rc == 0 && logged("user dave authenticated " + used)
                                    : rc == QLNSAT_ERR_AUTHFAILED && logged(used + "; err 24586");
                if (!ok) {
                    std::fprintf(stderr, "rc 0x%x log %s\n", rc, at_test::log_text().c_str());
                    return 1;
                }
                CHILD_CHECK(plugin_test::log_is_clean({"dave-pw", "$6$"}), 2);
                return 0;
            }));
        }
    }
}

}  // namespace
