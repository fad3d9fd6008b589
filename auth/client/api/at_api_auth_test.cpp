// The exports for authentication, credentials, credential inspection, identity packages, trust,
// stores and security settings: their argument checks (one record, reported, the stack empty
// afterwards, nothing called), the time-text conversion, identity packages, and the settings
// and trust exports over a real profile. Cases that open handles run in a process of their own.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/api/at_api_test_support.h"
#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_api.h"
#include "qlnsat_trust.h"

namespace {

namespace fs = std::filesystem;
using at_test::slurp;
using at_test::TempDir;

// Matches may overlap, because the search resumes one character after the last hit: "aa" is found
// twice in "aaa". The markers searched for below cannot overlap themselves, so the count equals
// the number of reports or frames.
int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        n++;
    return n;
}

using api_test::open_data_dir;

// An export refusing its arguments: the code, and the one record the refusal left.
struct Refusal {
    // Printed when the row fails, since the child's exit code gives just the row's number.
    const char *name;
    // The call is stored and not yet run, so the loop can measure the log right before and right
    // after it.
    std::function<int()> call;
    int code;
    // Compared with the whole "Error data:" line of the record, so wording and spacing must match
    // the export exactly, double blanks included.
    const char *text;
};

// Runs a table of calls that must be refused and reads what each one added to the log. A new
// export belongs in this table with its code and its exact record text.
TEST(ApiArguments, RefusalsLeaveExactlyOneReportedRecordAndAnEmptyStack)
{
    TempDir lhc, logs, data;
    const std::string log = logs.file("lib.log");
    // The body runs in a child process and its return value is the verdict: 0 for success, a row's
    // number for a failing row, and 99 to 101 for the checks around the table. With 22 rows the
    // two ranges stay apart.
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        // Must be set before open_data_dir below, because the environment is read when the first
        // handle sets up the log.
        setenv("KQR_LOG", ("1:" + log).c_str(), 1);
        // The library's log is set up with its first handle.
        void *open = open_data_dir(data.path());
        CHILD_CHECK(open != nullptr, 99);
        // Zeroed, so its domain type is null. That alone makes qlnsAtGetCredentials refuse it,
        // while for the other rows it is simply a pointer that is not null.
        qlnsat_userinfo_t user{};
        // A broker record that is present but has no host, which is a different case from passing
        // no broker at all.
        qlnsat_brokerinfo_t nohost{};
        qlnsat_credential_t cred = nullptr, *creds = nullptr;
        char *text = nullptr, **names = nullptr;
        int n = 0;
        time_t t = 0;
        qlnsat_authinfo1_t pair{};
        pair.userinfo = &user;
        // Gives a handle value that is not null yet is no real handle. If an export used it before
        // checking its other arguments, it would read past this int, so rows using h also guard
        // the order of the checks.
        int dummy = 0;
        void *h = &dummy; // never reached: each call below is refused first
        qlnsat_trust_handling_t handling{};
        // A credential that is not null. The rows using it are refused over another argument, so
        // its content is not parsed.
        char pem[] = "x";
        std::vector<Refusal> rows = {
            {"Authenticate", [&] { return qlnsAtAuthenticate(nullptr, &user, nullptr, &cred); },
             0x6002, "handle NULL"},
            {"WebAuthenticate",
             [&] { return qlnsAtWebAuthenticate(nullptr, &user, nullptr, &cred); }, 0x6002,
             "handle NULL"},
            {"AuthenticateExFlags", [&] { return qlnsAtAuthenticateEx(h, 1, &pair, &cred); },
             0x6002, "Invalid arguments"},
            {"AuthenticateExNoHost",
             [&] {
                 // Works on a copy, so that the shared pair keeps its null broker for the row that
                 // tests the flags.
                 qlnsat_authinfo1_t p = pair;
                 p.brokerinfo = &nohost;
                 return qlnsAtAuthenticateEx(h, 0, &p, &cred);
             },
             0x6002, "brokerinfo not null and host null"},
            {"Renew", [&] { return qlnsAtCredentialRenew(h, pem, &nohost, &cred); }, 0x6002,
             "Invalid arguments"},
            {"GetCredentials",
             [&] { return qlnsAtGetCredentials(h, &user, nullptr, &creds, &n); }, 0x6002,
             "Invalid args"},
            {"GetMyCredentials", [&] { return qlnsAtGetMyCredentials(nullptr, &creds, &n); },
             0x6002, "count or credentials NULL"},
            {"DeleteCredentials",
             [&] { return qlnsAtDeleteCredentialsFromStore(nullptr, &user, nullptr); }, 0x6002,
             "userinfo or domaintype or brokerinfo present with no host"},
            {"DeleteCredential", [&] { return qlnsAtDeleteCredentialFromStore(h, nullptr); },
             0x6002, "cred_handle NULL"},
            {"DeleteExpired", [&] { return qlnsAtDeleteExpiredCredentialsFromStore(nullptr); },
             0x6002, "invalid args"},
            {"Import", [&] { return qlnsAtImportCredential("x", -1, &cred); }, 0x6002,
             "buf NULL or len < 0 or credential is NULL"},
            {"Export", [&] { return qlnsAtExportCredential(nullptr, &text, &n); }, 0x6002,
             "buf or len or credential NULL"},
            {"ExtractInfo", [&] { return qlnsAtExtractInfo(nullptr, pem, nullptr); }, 0x6002,
             "handle or credential or credentialDetials null"},
            {"IsAtCredential", [&] { return qlnsAtIsAtCredential(nullptr, pem); }, 0x6002,
             "handle or credential is null"},
            {"BrokerUuid", [&] { return qlnsAtGetBrokerUuid(h, &nohost, &text); }, 0x6002,
             "handle or brokerinfo  NULL"},
            {"TimeLength", [&] { return qlnsAtConvertOpenSSLTimeStringToTimeT(h, "Feb", &t); },
             0x6002, "handle or time_string or converted_time NULL"},
            {"PackageNull", [&] { return qlnsAtGetCredInfoFromPackage(nullptr, "p", nullptr, nullptr); },
             0x6059, "handle or idTag is NULL"},
            {"AddTrustEmpty", [&] { return qlnsAtAddTrust(h, const_cast<char *>(""), nullptr); },
             0x6002, "invalid args"},
            {"SetupTrust",
             [&] { return qlnsAtSetupTrust(h, &nohost, nullptr, &handling, &cred); }, 0x6002,
             "handle or brokerinfo or securitylevel or handlinginfo or credential NULL"},
            {"RootBroker", [&] { return qlnsAtGetRootBroker(nullptr, &names, &n); }, 0x6002,
             "handle NULL"},
            {"SecurityLevel", [&] { return qlnsAtGetSecurityLevel(h, nullptr); }, 0x6002,
             "security_level NULL"},
            {"ClockSkew", [&] { return qlnsAtCheckClockSkew(h, &nohost); }, 0x6002,
             "handle or brokerinfo  NULL"},
        };
        // Counted from 1 because a child returning 0 means success.
        int i = 0;
        for (const Refusal &r : rows) {
            i++;
            // The log grows from row to row. Remembering its size lets the next lines cut out just
            // the text this call appended.
            size_t before = slurp(log).size();
            int rc = r.call();
            std::string got = slurp(log).substr(before);
            // Five conditions in one: the expected code, a single report, a single record in it,
            // the expected text, and an empty error stack afterwards. The newline after the text
            // makes a longer message that merely begins the same way fail.
            if (rc != r.code || count_of(got, "ERROR STACK REPORT BEGIN") != 1 ||
                count_of(got, "\tFrame :") != 1 ||
                got.find(std::string("Error data: ") + r.text + "\n") == std::string::npos ||
                at_err_count() != 0) {
                fprintf(stderr, "%s: rc %#x, report:\n%s\n", r.name, rc, got.c_str());
                return i;
            }
        }
        // The rows share these output variables, so one check at the end shows that no refused
        // call stored a result in them.
        CHILD_CHECK(cred == nullptr && creds == nullptr && text == nullptr, 100);
        CHILD_CHECK(qlnsAtTerminate(open) == 0, 101);
        return 0;
    }));
}

// These two exports differ from those in the table above: a null handle gives the code but leaves
// no record on the stack.
TEST(ApiArguments, FipsRefusesANullHandleSilently)
{
    // 7 is neither of the values the getter reports, so finding it unchanged proves that the
    // refused call did not write the output.
    int mode = 7;
    // Clears what earlier tests in this process may have left, so the count at the end belongs to
    // the two calls here.
    at_err_clear();
    EXPECT_EQ(qlnsAtGetFipsMode(nullptr, &mode), 0x6002);
    EXPECT_EQ(qlnsAtSetFipsMode(nullptr, 1), 0x6002);
    EXPECT_EQ(mode, 7);
    EXPECT_EQ(at_err_count(), 0);
}

// Import takes a length without the terminating zero, while export returns one that includes it.
// This test pins down that difference with a three-character text and an empty one.
TEST(ApiCredentialTexts, ImportAndExportCopyWithTheTerminatingZero)
{
    qlnsat_credential_t cred = nullptr;
    // The source is longer than the given length on purpose: the copy has to stop after 3 bytes
    // and not at the end of the source text.
    ASSERT_EQ(qlnsAtImportCredential("abcdef", 3, &cred), 0);
    EXPECT_STREQ(cred, "abc");
    char *buf = nullptr;
    int len = 0;
    ASSERT_EQ(qlnsAtExportCredential(cred, &buf, &len), 0);
    EXPECT_EQ(len, 4);
    // Both strings are built with an explicit length of 4, so the terminating zero is part of the
    // comparison. Built from the bare pointers they would stop at "abc" and not show it.
    EXPECT_EQ(std::string(buf, 4), std::string("abc\0", 4));
    qlnsAtFree(buf);
    qlnsAtFree(cred);

    // Length 0 is a valid import and must give an allocated empty text, not a null credential.
    ASSERT_EQ(qlnsAtImportCredential("", 0, &cred), 0);
    EXPECT_STREQ(cred, "");
    ASSERT_EQ(qlnsAtExportCredential(cred, &buf, &len), 0);
    // The exported length of an empty text is 1, for its terminator alone.
    EXPECT_EQ(len, 1);
    EXPECT_EQ(buf[0], '\0');
    qlnsAtFree(buf);
    qlnsAtFree(cred);
}

struct TimeCase {
    const char *name;
    const char *text;
    int code;
    int fn;          // function number of the one record (0: no record)
    long long want;  // the converted time when code is 0
};

// The refusals each break one rule of the converter: the zone must read GMT, the month must be
// known, day, hour and second must lie in range, and the text must be 24 characters long. "Short"
// has 23. Second 60 is accepted and rolls over, so the last second row of 2016 gives 1483228800,
// which is midnight on 1 January 2017.
TEST(ApiTimeText, ConvertsAsUtcAndRefusesWhatIsNotAnOpenSslTime)
{
    // 2009-03-02 10:00:00 UTC: February 30th normalised. 2021-03-28 01:30:00 UTC lies in the
    // hour a European zone skips.
    const std::vector<TimeCase> rows = {
        {"Plain", "Jan  1 00:00:00 1970 GMT", 0, 0, 0},
        {"Feb30", "Feb 30 10:00:00 2009 GMT", 0, 0, 1235988000LL},
        {"DstGap", "Mar 28 01:30:00 2021 GMT", 0, 0, 1616895000LL},
        {"LeapSecond", "Dec 31 23:59:60 2016 GMT", 0, 0, 1483228800LL},
        {"UtcZone", "Feb 30 10:00:00 2009 UTC", 0x6002, 228, 0},
        {"BadMonth", "Foo 30 10:00:00 2009 GMT", 0x6002, 229, 0},
        {"Day0", "Feb  0 10:00:00 2009 GMT", 0x6002, 228, 0},
        {"Hour24", "Feb 10 24:00:00 2009 GMT", 0x6002, 228, 0},
        {"Second62", "Feb 10 23:00:62 2009 GMT", 0x6002, 228, 0},
        {"Short", "Feb 10 23:00:00 2009 GM", 0x6002, 228, 0},
    };
    TempDir lhc, data;
    // A zone with daylight saving, so that a local-time detour would show.
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        setenv("TZ", "Europe/Berlin", 1);
        // Makes the C library take up the changed TZ at once.
        tzset();
        void *h = open_data_dir(data.path());
        CHILD_CHECK(h != nullptr, 1);
        int i = 0;
        for (const TimeCase &r : rows) {
            i++;
            // A marker that is not the wanted result of any row. After a refusal it must still be
            // there, as the converter writes its output on success alone.
            time_t t = 12345;
            int rc = qlnsAtConvertOpenSSLTimeStringToTimeT(h, r.text, &t);
            if (rc != r.code || (rc == 0 && static_cast<long long>(t) != r.want) ||
                (rc != 0 && t != 12345)) {
                fprintf(stderr, "%s: rc %#x t %lld\n", r.name, rc, static_cast<long long>(t));
                // Row failures start at 11, clear of the codes 1 and 2 used by the checks around
                // the loop.
                return 10 + i;
            }
        }
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 2);
        return 0;
    }));
}

// One package file and what reading it must give. The four texts and the port matter only when
// code is 0; a null text then means that the field has to be null, not merely empty.
struct PackageCase {
    const char *name;
    const char *package;  // the name asked for
    const char *content;  // null: no file
    int code;
    const char *user, *dtype, *dname, *host;
    int port;
};

// "NoColonBroker" shows that a missing port becomes 2821, that a domain without a colon has no
// name part, and that an unknown key is ignored. "PortZero" has its lines in another order and no
// final newline, and its port 0 also becomes 2821. An empty principal counts as a missing one and
// gives 0x6058. A missing file and a refused name both give 0x6059, so the caller cannot tell them
// apart.
TEST(ApiPackages, ReadsIdentityPackagesAndNeverLeavesThePackagesDirectory)
{
    const std::vector<PackageCase> rows = {
        {"Full", "full", "prplname=alice\ndomain=unixpwd:example.com\nbroker=ab.example:14149\n", 0,
         "alice", "unixpwd", "example.com", "ab.example", 14149},
        {"NoColonBroker", "nocolon", "prplname=bob\ndomain=pam\nbroker=ab.example\nother=x\n", 0,
         "bob", "pam", nullptr, "ab.example", 2821},
        {"PortZero", "zero", "domain=pam:d\nprplname=carl\nbroker=h:0", 0, "carl", "pam", "d", "h",
         2821},
        {"EmptyPrincipal", "empty", "prplname=\ndomain=unixpwd:d\n", 0x6058, {}, {}, {}, {}, 0},
        {"NoDomain", "nodomain", "prplname=dan\n", 0x6058, {}, {}, {}, {}, 0},
        {"Missing", "missing", nullptr, 0x6059, {}, {}, {}, {}, 0},
        {"Slash", "../outside", nullptr, 0x6059, {}, {}, {}, {}, 0},
        {"Backslash", "a\\b", nullptr, 0x6059, {}, {}, {}, {}, 0},
        {"Parent", "..", nullptr, 0x6059, {}, {}, {}, {}, 0},
    };
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = open_data_dir(data.path());
        CHILD_CHECK(h != nullptr, 1);
        char *dir = nullptr;
        CHILD_CHECK(qlnsAtGetPackageFileName(h, nullptr, &dir) == 0 && dir != nullptr, 2);
        std::string pkgdir = dir;
        qlnsAtFree(dir);
        // "/packages" has 9 characters. Testing the size first keeps the subtraction from wrapping
        // around, and a size above 9 means there is a parent directory to put the outside file in.
        CHILD_CHECK(pkgdir.size() > 9 && pkgdir.substr(pkgdir.size() - 9) == "/packages", 3);
        // The export above returns a path and not a promise that the directory exists, so it is
        // created before files are written. An existing directory is no error here.
        fs::create_directories(pkgdir);
        // A file one level up that a name with a parent reference would reach.
        std::ofstream(fs::path(pkgdir).parent_path() / "outside") << "prplname=x\ndomain=pam\n";
        char *path = nullptr;
        CHILD_CHECK(qlnsAtGetPackageFileName(h, "p1", &path) == 0 && pkgdir + "/p1" == path, 4);
        qlnsAtFree(path);
        // Reset after the free, so that the next check can tell "left null" from the old pointer.
        path = nullptr;
        // The path export gives 0x6002 for such a name, whereas reading a package by the same name
        // gives 0x6059 in the rows below.
        CHILD_CHECK(qlnsAtGetPackageFileName(h, "../outside", &path) == 0x6002 && !path, 5);
        int i = 0;
        for (const PackageCase &r : rows) {
            i++;
            if (r.content != nullptr)
                std::ofstream(pkgdir + "/" + r.package) << r.content;
            // Deliberately invalid pointers. A failing call has to replace them with null, which a
            // starting value of null could not show. They are not dereferenced unless the call has
            // succeeded and set them.
            qlnsat_userinfo_t *u = reinterpret_cast<qlnsat_userinfo_t *>(1);
            qlnsat_brokerinfo_t *b = reinterpret_cast<qlnsat_brokerinfo_t *>(1);
            int rc = qlnsAtGetCredInfoFromPackage(h, r.package, &u, &b);
            // Compares contents and treats null as a value of its own: an expected null is not
            // satisfied by an empty string.
            auto same = [](const char *want, const char *have) {
                return want == nullptr ? have == nullptr
                                       : have != nullptr && std::string(want) == have;
            };
            bool ok = rc == r.code;
            if (ok && rc == 0)
                ok = same(r.user, u->name) && same(r.dtype, u->domain.domaintype) &&
                     same(r.dname, u->domain.domainname) && same(r.host, b->host) &&
                     b->port == r.port;
            // A failed read must not hand out half-filled records, so both outputs have to be
            // null.
            if (ok && rc != 0)
                ok = u == nullptr && b == nullptr;
            if (!ok) {
                fprintf(stderr, "%s: rc %#x\n", r.name, rc);
                return 10 + i;
            }
            if (rc == 0) {
                // The broker record is a block of its own, so it needs its own free besides that
                // of the user record.
                qlnsAtFree(b);
                qlnsAtFree(u); // frees the broker's host text too
            }
        }
        // Covers the failing rows too: their records must have been reported and removed by the
        // time the export returned.
        CHILD_CHECK(at_err_count() == 0, 6);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 7);
        return 0;
    }));
}

// Writes settings through a real handle and reads them back through the matching getters. The exit
// code names the step that failed, so a new step needs a number that is not in use yet.
TEST(ApiSettings, SecurityLevelClockSkewStoreDirsAndFipsReachTheProfile)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = open_data_dir(data.path());
        CHILD_CHECK(h != nullptr, 1);
        // Starting values of -1 make sure that the value compared was really written by the
        // getter.
        int level = -1;
        CHILD_CHECK(qlnsAtSetSecurityLevel(h, 2) == 0, 2);
        CHILD_CHECK(qlnsAtGetSecurityLevel(h, &level) == 0 && level == 2, 3);
        int skew = -1;
        CHILD_CHECK(qlnsAtSetClockSkewTolerance(h, 321) == 0, 4);
        CHILD_CHECK(qlnsAtGetClockSkewTolerance(h, &skew) == 0 && skew == 321, 5);
        int mode = -1;
        // Enabling is stored only where OpenSSL can enter FIPS mode (no provider here): either
        // way the setting says what the call reported.
        const int enabled = qlnsAtSetFipsMode(h, 5);
        CHILD_CHECK(enabled == 0 || enabled == 0x6001, 6);
        // The setting was requested as 5 but has to read back as 1: a value that is not 0 is
        // stored as "on". If enabling was refused, the setting must still be 0.
        CHILD_CHECK(qlnsAtGetFipsMode(h, &mode) == 0 && mode == (enabled == 0 ? 1 : 0), 7);
        CHILD_CHECK(qlnsAtSetFipsMode(h, 0) == 0 && qlnsAtGetFipsMode(h, &mode) == 0 && mode == 0,
                    8);
        CHILD_CHECK(qlnsAtGetFipsMode(h, nullptr) == 0x6002, 80);
        // An invalid pointer again, so that the null expected after clearing the directory must
        // come from the getter.
        char *dirs = reinterpret_cast<char *>(1);
        CHILD_CHECK(qlnsAtSetSystemDefaultTrustDir(h, nullptr) == 0, 9);
        CHILD_CHECK(qlnsAtGetSystemDefaultTrustDir(h, &dirs) == 0 && dirs == nullptr, 10);
        const std::string sys = data.path() + "/syscerts";
        // The getter must return a text equal to the one set. It is released with qlnsAtFree
        // below, so the caller owns it.
        CHILD_CHECK(qlnsAtSetSystemDefaultTrustDir(h, sys.c_str()) == 0, 11);
        CHILD_CHECK(qlnsAtGetSystemDefaultTrustDir(h, &dirs) == 0 && dirs != nullptr &&
                        std::string(dirs) == sys,
                    12);
        qlnsAtFree(dirs);
        int use = -1;
        CHILD_CHECK(qlnsAtSetIsUsingSystemDefaultTrustDir(h, 1) == 0, 13);
        CHILD_CHECK(qlnsAtGetIsUsingSystemDefaultTrustDir(h, &use) == 0 && use == 1, 14);
        CHILD_CHECK(qlnsAtSetIsUsingSystemDefaultTrustDir(h, 0) == 0, 15);
        qlnsat_store_details_t *details = nullptr;
        CHILD_CHECK(qlnsAtGetStoreDetails(h, &details) == 0 && details != nullptr &&
                        details->utf8_dir_name != nullptr,
                    16);
        // Writes the details back just as they were read, which the setter has to accept.
        CHILD_CHECK(qlnsAtSetStoreDetails(h, details) == 0, 17);
        qlnsAtFree(details);
        // Both outputs start with values that cannot pass. A new profile has no trusted roots, and
        // that is a success with a count of 0 and a null list, not an error.
        qlnsat_credential_t *roots = reinterpret_cast<qlnsat_credential_t *>(1);
        int n = -1;
        CHILD_CHECK(qlnsAtGetTrustedRootCredentials(h, &roots, &n) == 0 && n == 0 &&
                        roots == nullptr,
                    18);
        // The steps above include two calls that may or must fail, and neither may leave a record
        // behind.
        CHILD_CHECK(at_err_count() == 0, 20);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 21);
        return 0;
    }));
}

// Without a protocol module in this program, the exports that need the broker say so rather
// than crash or pretend.
TEST(ApiProtocol, ExportsThatNeedTheBrokerReportNotSupportedWithoutAProtocolObject)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = open_data_dir(data.path());
        CHILD_CHECK(h != nullptr, 1);
        // Reads the handle's structure directly, because whether a protocol object exists depends
        // on what is linked into the program.
        if (static_cast<at_client_handle_t *>(h)->protocol != nullptr)
            return 0; // a build with the protocol module: covered end to end
        qlnsat_userinfo_t user{};
        user.domain.domaintype = const_cast<char *>("unixpwd");
        user.name = const_cast<char *>("u");
        // The core sets the credential to null before it looks for the operation, so this invalid
        // pointer must be gone even though the call fails.
        qlnsat_credential_t cred = reinterpret_cast<char *>(1);
        CHILD_CHECK(qlnsAtAuthenticate(h, &user, nullptr, &cred) == 0x6001 && cred == nullptr, 2);
        // This broker has a host and the handling record names a mode, so the call passes the
        // argument checks and fails at the missing protocol object, with 0x6001 and not 0x6002.
        qlnsat_brokerinfo_t b{const_cast<char *>("host"), 1};
        qlnsat_trust_handling_t th{QLNSAT_TRUST_MODE_NO_DIGEST, nullptr, 0};
        CHILD_CHECK(qlnsAtSetupTrust(h, &b, nullptr, &th, &cred) == 0x6001, 3);
        CHILD_CHECK(at_err_count() == 0, 4);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 5);
        return 0;
    }));
}

}  // namespace
