// Local-host validation through the test plug-in (installed under the file names of the PAM and
// local-host plug-ins) on a real profile. Each case runs in a child whose root directory and
// "/etc" are private (a file system of its own with the machine's directories bound into it, and
// an overlay over "/etc"), so the host UUID files it reads and writes are the child's own.
#include "client/protocol/at_protocol_localhost.h"

#include <dirent.h>
#include <openssl/x509.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/api/at_api_test_support.h"
#include "client/api/at_client_config.h"
#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/credmgr/at_cert.h"
#include "client/credmgr/key_store.h"
#include "client/protocol/at_protocol.h"
#include "hostroot/private_host_root.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"
#include "qlnsat_errors.h"
#include "uuid/api/include/os_uuid.h"

namespace {

namespace pki = qlns::testpki;

#ifdef AT_SINGLE_THREADED
// Goes into the installed file name before ".so": "pamcheck" becomes libpamcheck.so in the
// single-threaded build and libpamcheck_t.so otherwise.
constexpr const char *kBuildSuffix = "";
#else
constexpr const char *kBuildSuffix = "_t";
#endif

// Returns n from the enclosing function, so it fits only in functions that return int and have a
// label_ in scope; the test lambdas declare a local one for it. Numbers are unique within a test,
// which makes the child's result name the failed check. Whatever follows, frees included, is
// skipped.
#define LHC_CHECK(cond, n)                                                         \
    do {                                                                           \
        if (!(cond)) {                                                             \
            std::fprintf(stderr, "[%s] check %d failed: %s\n", label_, (n), #cond); \
            return (n);                                                            \
        }                                                                          \
    } while (0)

// Reads in binary so that files can be compared byte for byte. A file that cannot be opened gives
// an empty string, not an error.
std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A missing file gives no lines. The tests count on that where no server step is expected, since
// the trace file may then not exist at all.
std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Reads without a handle of its own and never creates a UUID; an empty result means that none
// could be read.
std::string stored_uuid()
{
    char *t = nullptr;
    int len = 0;
    if (get_os_uuid_str(nullptr, &t, &len) != 0)
        return "";
    std::string s(t, static_cast<size_t>(len));
    uuid_free(nullptr, t);
    return s;
}

// The last byte is kept out of gethostname's reach and stays zero, so the text is terminated even
// if the name had to be cut.
std::string host_name()
{
    char buf[256] = "";
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// The placeholder keeps a missing extension apart from one that is present but empty, and makes a
// comparison with any expected value fail.
std::string ext(X509 *cert, const char *oid)
{
    return pki::extension_bytes(cert, oid).value_or("<none>");
}

// The buffer starts out empty, so a subject without this entry gives "".
std::string name_entry(X509 *cert, int nid)
{
    char buf[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, buf, sizeof buf);
    return buf;
}

// One case: a profile, the plug-ins installed, the test plug-in's settings, and the checks run
// in a child with a private root and a library handle.
class LocalHost {
public:
    explicit LocalHost(const char *label) : label_(label)
    {
        // Gives every user read and search permission on the plug-in and trace directories;
        // writing stays with the owner.
        chmod(install_.path().c_str(), 0755);
        chmod(trace_.path().c_str(), 0755);
    }

    // Installs the test plug-in under the plug-in name of a domain type's table row.
    void install(const std::string &base)
    {
        // copy_file refuses to overwrite, so each base name can be installed just once per case.
        std::string to = install_.file("lib" + base + kBuildSuffix + ".so");
        std::filesystem::copy_file(TESTPLUG_SO, to);
        chmod(to.c_str(), 0755);
    }
    // Only collected here. The values are set inside the child by run, so the test process's own
    // environment stays unchanged and anything added after run has no effect on it.
    void env(const std::string &name, const std::string &value) { env_.emplace_back(name, value); }
    std::string server_trace() const { return trace_.file("servers"); }
    const char *label() const { return label_; }

    // Runs fn in a child process and hands back its result, 0 meaning that all checks passed.
    // Changes fn makes to the environment, the log or the error records end with the child, while
    // files in the temporary directories remain.
    int run(const std::function<int(LocalHost &, at_client_handle_t *)> &fn)
    {
        return api_test::in_fresh_process(lhc_.path(), [&] {
            // Comes first, so that nothing in the child touches the host UUID files before the
            // root is private.
            if (!enter_private_host_root(scratch_.path()))
                return at_test::kChildCannotSetUp;
            // The plug-in path and the test plug-in's settings must be in the environment before
            // the library is initialized and loads plug-ins.
            setenv("KQR_USE_LIBPATH", install_.path().c_str(), 1);
            setenv("TESTPLUG_SERVER_TRACE", server_trace().c_str(), 1);
            for (const auto &[k, v] : env_)
                setenv(k.c_str(), v.c_str(), 1);
            qlnsat_profile_t p{};
            // The profile only points into d, which therefore lives until after qlnsAtTerminate.
            std::string d = data_.path();
            p.kqr_data_dir = d.data();
            void *h = nullptr;
            // 90 lies above every check number used in these tests, so a failed initialization
            // cannot be taken for a failed check.
            if (qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0) != 0 || h == nullptr)
                return 90;
            // Drops records and log lines left by initialization, so that the checks see what
            // validation itself produced.
            at_err_clear();
            at_test::clear_log();
            int rc = fn(*this, static_cast<at_client_handle_t *>(h));
            at_err_clear();
            qlnsAtTerminate(h);
            return rc;
        });
    }

    // Validates the user (null name: the calling process) and hands back the result code; the
    // credential, parsed, goes to *cert (null when none).
    int validate(at_client_handle_t *h, const char *name, const char *password, X509 **cert,
                 std::string *pem = nullptr)
    {
        // The record's fields are plain char pointers, so the texts are held in local strings that
        // outlast the call.
        std::string type = "localhost", n = name != nullptr ? name : "",
                    pw = password != nullptr ? password : "";
        qlnsat_userinfo_t u{};
        u.domain.domaintype = type.data();
        // Null selects the process's own identity. An empty but non-null name would take the
        // password path instead, which is why n.data() is not passed unconditionally.
        u.name = name != nullptr ? n.data() : nullptr;
        u.password = password != nullptr ? pw.data() : nullptr;
        qlnsat_authinfo1_t auth{};
        auth.userinfo = &u;
        at_protocol_cmd_t *cmd = nullptr;
        if (fill_auth_cmd(&u, &cmd) != 0)
            return -1;
        // Starts as a non-null junk pointer to prove that the function clears it. If a failing
        // call left it alone, the test below would see a non-null value and return -2, before
        // at_free could be given the junk.
        char *cred = reinterpret_cast<char *>(1);
        int rc = at_localhost_validate(h, &auth, cmd, at_client_get_cred_mgr_ctx(h), &cred);
        at_free(cmd);
        *cert = nullptr;
        if (rc == 0 && cred != nullptr) {
            if (pem != nullptr)
                *pem = cred;
            to_X509(cred, cert);
        }
        if (rc != 0 && cred != nullptr)
            return -2;  // a failure must hand nothing out
        at_free(cred);
        return rc;
    }

    // The credential the manager holds for the user (null when none).
    X509 *stored(at_client_handle_t *h, const std::string &name)
    {
        // Looks the user up under the host's name as domain, the same value that validation puts
        // into the certificate's organizational unit.
        std::string type = "localhost", host = host_name(), n = name;
        qlnsat_userinfo_t u{};
        u.domain.domaintype = type.data();
        u.domain.domainname = host.data();
        u.name = n.data();
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(h);
        STACK_OF(STACK_OF_X509) *chains = nullptr;
        qlnsat_userinfo_t *eff = nullptr;
        X509 *out = nullptr;
        if (cm->method->get_credentials(cm, &u, nullptr, &chains, &eff, 0) == 0 && chains != nullptr &&
            sk_STACK_OF_X509_num(chains) > 0 && sk_X509_num(sk_STACK_OF_X509_value(chains, 0)) > 0) {
            out = sk_X509_value(sk_STACK_OF_X509_value(chains, 0), 0);
            // The certificate is borrowed from chains, which is freed next. The extra reference
            // keeps it alive, and the caller has to release it with X509_free.
            X509_up_ref(out);
        }
        sk_STACK_OF_STACK_OF_X509_free(chains);
        at_free(eff);
        // Finding nothing is a normal answer here, so records the lookup may have pushed are not
        // left behind for later checks.
        at_err_clear();
        return out;
    }

    const char *label_;

private:
    at_test::TempDir lhc_, data_, install_, trace_, scratch_;
    std::vector<std::pair<std::string, std::string>> env_;
};

// Searches everything captured since the last clear_log. Clear the log before the step under test,
// or a line from an earlier step can satisfy the check.
bool logged(const std::string &what)
{
    return at_test::log_text().find(what) != std::string::npos;
}

// Calls validation four times in one child: first to create, then with nothing changed, then with
// new groups, then with a new host UUID. The order matters, since each call starts from the
// credential stored by the one before.
TEST(LocalHostValidation, TheProcessGetsAStoredCredentialThatIsReusedWhileItMatches)
{
    LocalHost c("process identity");
    c.install("pamcheck");
    c.install("hostcheck");
    c.env("TESTPLUG_GROUPS", "root,adm");
    EXPECT_CHILD_OK(c.run([](LocalHost &c, at_client_handle_t *h) {
        const char *label_ = c.label();
        X509 *cert = nullptr;
        std::string pem;
        LHC_CHECK(c.validate(h, nullptr, nullptr, &cert, &pem) == 0 && cert != nullptr, 1);
        // The user of the effective user id, named in a self-signed type-2 certificate over the
        // profile's own key pair.
        LHC_CHECK(geteuid() == 0 && name_entry(cert, NID_commonName) == "root", 2);
        // The domain type ends up as the organization and the host name as the organizational
        // unit.
        LHC_CHECK(name_entry(cert, NID_organizationName) == "localhost", 3);
        LHC_CHECK(name_entry(cert, NID_organizationalUnitName) == host_name(), 4);
        LHC_CHECK(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)) == 0, 5);
        qlnsat_keystore_t *ks = at_client_get_cred_mgr_ctx(h)->keystore;
        EVP_PKEY *pub = nullptr;
        LHC_CHECK(ks->method->get_pubkey(ks, &pub) == 0, 6);
        // Two separate facts: the signature verifies with the profile's public key, and the
        // certificate carries that same key.
        LHC_CHECK(X509_verify(cert, pub) == 1 && EVP_PKEY_eq(X509_get0_pubkey(cert), pub) == 1, 7);
        EVP_PKEY_free(pub);
        LHC_CHECK(ext(cert, pki::oid::kType) == "localbroker", 8);
        LHC_CHECK(ext(cert, pki::oid::kGroups) == "root,adm", 9);
        std::string uuid = stored_uuid();
        LHC_CHECK(uuid.size() == 38 && ext(cert, pki::oid::kUuid) == uuid, 10);
        LHC_CHECK(pki::extension_bytes(cert, pki::oid::kGssName) == std::nullopt, 11);
        // A null start time means now. Five seconds after creation the result is 2919 days and
        // 86395 seconds, or 252287995; anything within the last 120 seconds below 252288000
        // passes, which leaves room for a slow run.
        int days = 0, secs = 0;
        ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert));
        long left = days * 86400L + secs;
        LHC_CHECK(left > AT_LHC_VALIDITY - 120 && left <= AT_LHC_VALIDITY, 12);
        // Stored for the process's identity.
        X509 *kept = c.stored(h, "root");
        LHC_CHECK(kept != nullptr && X509_cmp(kept, cert) == 0, 13);
        X509_free(kept);

        // A repeat with nothing changed hands out the stored credential.
        at_test::clear_log();
        X509 *again = nullptr;
        std::string pem2;
        // Equal PEM text shows that the same certificate came back, and the log line shows that it
        // came through the match in at_get_lhc.
        LHC_CHECK(c.validate(h, nullptr, nullptr, &again, &pem2) == 0 && pem2 == pem, 14);
        LHC_CHECK(logged("matching localhost cert already present"), 15);
        X509_free(again);

        // New groups: a new credential, which replaces the stored one.
        setenv("TESTPLUG_GROUPS", "root,adm,wheel", 1);
        at_test::clear_log();
        X509 *regrouped = nullptr;
        LHC_CHECK(c.validate(h, nullptr, nullptr, &regrouped) == 0 && regrouped != nullptr, 16);
        LHC_CHECK(logged("localhost cert groups not matching"), 17);
        LHC_CHECK(ext(regrouped, pki::oid::kGroups) == "root,adm,wheel", 18);
        kept = c.stored(h, "root");
        LHC_CHECK(kept != nullptr && X509_cmp(kept, regrouped) == 0, 19);
        X509_free(kept);

        // A new host UUID: a new credential as well.
        os_uuid *u = nullptr;
        // The last argument asks for a reset, so an existing UUID is replaced; get_uuidstr passes
        // 0 there and keeps it.
        LHC_CHECK(create_os_uuid(nullptr, &u, 1) == 0, 20);
        uuid_free(nullptr, u);
        at_test::clear_log();
        X509 *renamed = nullptr;
        LHC_CHECK(c.validate(h, nullptr, nullptr, &renamed) == 0 && renamed != nullptr, 21);
        LHC_CHECK(logged("localhost cert UUID not matching"), 22);
        // The second comparison makes sure the reset really produced another UUID; without it the
        // first could hold with the old value.
        LHC_CHECK(ext(renamed, pki::oid::kUuid) == stored_uuid() && stored_uuid() != uuid, 23);
        X509_free(renamed);
        X509_free(regrouped);
        X509_free(cert);
        // No plug-in's server step ran: the process identity needs no password check.
        LHC_CHECK(lines_of(c.server_trace()).empty(), 24);
        return 0;
    }));
}

// Damages the stored UUID and expects validation to succeed all the same, with a certificate that
// has no UUID extension and with both UUID files left as they were.
TEST(LocalHostValidation, AnUnreadableHostUuidIsNeitherReplacedNorFatal)
{
    LocalHost c("damaged host UUID");
    c.install("hostcheck");
    c.env("TESTPLUG_GROUPS", "root");
    EXPECT_CHILD_OK(c.run([](LocalHost &c, at_client_handle_t *h) {
        const char *label_ = c.label();
        os_uuid *u = nullptr;
        // Creates the UUID files in the private root first, so that there is something to damage.
        LHC_CHECK(create_os_uuid(nullptr, &u, 0) == 0, 1);
        uuid_free(nullptr, u);
        std::string damaged = read_all("/etc/.hostuuid");
        LHC_CHECK(damaged.size() > 20, 2);
        // Changes exactly one character: an 'a' becomes 'b', anything else becomes 'a', so the
        // text is sure to differ. The size check above keeps index 20 in range.
        damaged[20] = damaged[20] == 'a' ? 'b' : 'a';
        std::ofstream("/etc/.hostuuid", std::ios::binary | std::ios::trunc) << damaged;
        std::string second = read_all("/.hostuuid");
        X509 *cert = nullptr;
        LHC_CHECK(c.validate(h, nullptr, nullptr, &cert) == 0 && cert != nullptr, 3);
        LHC_CHECK(pki::extension_bytes(cert, pki::oid::kUuid) == std::nullopt, 4);
        // Both places are compared, as a repair or a new UUID could show up in either.
        LHC_CHECK(read_all("/etc/.hostuuid") == damaged && read_all("/.hostuuid") == second, 5);
        X509_free(cert);
        return 0;
    }));
}

// Password mode, one row per plug-in sequence and outcome.
struct PasswordRow {
    const char *name;
    std::vector<std::string> installed;  // plug-in base names
    // Blanks in front, behind and between the types are part of some rows on purpose, to exercise
    // the splitting in at_localhost_auth.
    const char *sequence;                // ClientAuthSequence; null: unset
    const char *user, *password;
    const char *rounds;                  // TESTPLUG_ROUNDS; null: one
    int rc;
    // Summed over all plug-ins tried: a sequence of two types that both run out of rounds gives 2
    // * 20 = 40.
    size_t server_steps;                 // server steps of the test plug-in
    const char *log;                     // a line expected in the log, or null
    // Whether the credential manager holds a credential for the user afterwards; expected only
    // where the user is the process's own.
    bool stored;
};

TEST(LocalHostValidation, PasswordsAreCheckedByThePluginsOfTheSequence)
{
    // The codes in the log texts are decimal: 24578 is QLNSAT_ERR_INVALIDARG, 24586
    // QLNSAT_ERR_CREDENTIAL and 24587 QLNSAT_ERR_AUTHFAILED. The refused password is logged as
    // 24586 yet returned as QLNSAT_ERR_AUTHFAILED, and its single server step shows that the
    // second plug-in was not asked.
    const PasswordRow rows[] = {
        {"accepted by the first plug-in, another user: not stored", {"pamcheck", "hostcheck"},
         nullptr, "alice", "right", nullptr, 0, 1, "user alice authenticated using plugin pam",
         false},
        {"a refused password ends the sequence", {"pamcheck", "hostcheck"}, nullptr, "alice",
         "wrong", nullptr, QLNSAT_ERR_AUTHFAILED, 1,
         "authentication failed for user alice using plugin pam; err 24586", false},
        {"without the PAM plug-in the generic object fails and the next type is tried",
         {"hostcheck"}, nullptr, "alice", "right", nullptr, 0, 1,
         "authentication failed for user alice using plugin pam; err 24578", false},
        {"a type without a plug-in in the sequence", {"hostcheck"}, "qx   localhost", "alice",
         "right", nullptr, 0, 1, "user alice authenticated using plugin localhost", false},
        {"only types without plug-ins: the last attempt's failure", {"hostcheck"}, " qx nis ",
         "alice", "right", nullptr, QLNSAT_ERR_INVALIDARG, 0,
         "authentication failed for user alice using plugin nis; err 24578", false},
        {"an exchange that completes in its twentieth round", {"pamcheck", "hostcheck"}, "pam", "alice",
         "right", "20", 0, 20, nullptr, false},
        {"an exchange not complete after twenty rounds", {"pamcheck", "hostcheck"}, nullptr,
         "alice", "right", "21", QLNSAT_ERR_AUTHFAILED, 40,
         "authentication failed for user alice using plugin localhost; err 24587", false},
        {"the process's own user by password: stored", {"pamcheck", "hostcheck"}, nullptr,
         "root", "right", nullptr, 0, 1, nullptr, true},
    };
    for (const PasswordRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets its own directories and child, so no plug-in, setting or stored credential
        // carries over to the next.
        LocalHost c(row.name);
        for (const std::string &p : row.installed)
            c.install(p);
        // The accepted pair always has the password "right", whatever the row sends, so a row is
        // refused simply by passing another one.
        c.env("TESTPLUG_ACCEPT", std::string(row.user) + ":right");
        c.env("TESTPLUG_GROUPS", "staff");
        if (row.rounds != nullptr)
            c.env("TESTPLUG_ROUNDS", row.rounds);
        EXPECT_CHILD_OK(c.run([&](LocalHost &c, at_client_handle_t *h) {
            const char *label_ = c.label();
            if (row.sequence != nullptr) {
                at_string_t v{nullptr, 0};
                at_strinit(&v, row.sequence);
                LHC_CHECK(at_client_config_setval(h, nullptr, "ClientAuthSequence", 0, &v) == 0, 1);
                at_strfini(&v);
            }
            X509 *cert = nullptr;
            int rc = c.validate(h, row.user, row.password, &cert);
            // Prints the code and the captured log before the check below ends the child, as both
            // are gone afterwards.
            if (rc != row.rc)
                std::fprintf(stderr, "[%s] rc 0x%x\n%s\n", label_, rc, at_test::log_text().c_str());
            LHC_CHECK(rc == row.rc, 2);
            LHC_CHECK((rc == 0) == (cert != nullptr), 3);
            LHC_CHECK(row.log == nullptr || logged(row.log), 4);
            if (cert != nullptr) {
                LHC_CHECK(name_entry(cert, NID_commonName) == row.user, 5);
                LHC_CHECK(ext(cert, pki::oid::kGroups) == "staff", 6);
            }
            // Looked up for every row, so a credential stored for a user other than the process's
            // own would be noticed even though validation succeeded.
            X509 *kept = c.stored(h, row.user);
            LHC_CHECK((kept != nullptr) == row.stored, 7);
            LHC_CHECK(kept == nullptr || X509_cmp(kept, cert) == 0, 8);
            X509_free(kept);
            X509_free(cert);
            std::vector<std::string> steps = lines_of(c.server_trace());
            LHC_CHECK(steps.size() == row.server_steps, 9);
            // Each step must name the row's user, which shows that the server side was handed the
            // user record passed to validation.
            for (const std::string &s : steps)
                LHC_CHECK(s == std::string("server ") + row.user, 10);
            return 0;
        }));
    }
}

// With the plug-in file installed but no object coming from it, validation must stop at its first
// step with QLNSAT_ERR_CLIENTPLUGIN.
TEST(LocalHostValidation, WithoutALocalHostObjectNothingIsValidated)
{
    LocalHost c("no object");
    c.install("hostcheck");
    c.env("TESTPLUG_NO_OBJECT", "1");
    EXPECT_CHILD_OK(c.run([](LocalHost &c, at_client_handle_t *h) {
        const char *label_ = c.label();
        X509 *cert = nullptr;
        LHC_CHECK(c.validate(h, nullptr, nullptr, &cert) == QLNSAT_ERR_CLIENTPLUGIN, 1);
        bool found = false;
        // Searches all records instead of a fixed position, since other steps may have pushed
        // records of their own.
        for (int i = 0; i < at_err_count(); i++)
            found = found || std::string(at_err_get(i)->text) ==
                                 "get_authenticate_t failed for given domain type";
        LHC_CHECK(found, 2);
        return 0;
    }));
}

}  // namespace
