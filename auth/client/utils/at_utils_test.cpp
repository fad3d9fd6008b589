// The shared utilities: stream opening modes and permissions, directory listings, path creation,
// base64, the effective user's name, owner checks and the certificate stores' file prefix.
#include "client/utils/at_utils.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#endif

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/common/at_test_support.h"
#include "client/common/at_vector.h"

namespace fs = std::filesystem;
using at_test::TempDir;

namespace {

// A counted string over a text for the length of a scope.
struct Str {
    at_string_t s{nullptr, 0};
    // Every Str pairs this init with the at_strfini of the destructor, so an early return out of a
    // failed ASSERT still releases the text.
    explicit Str(const std::string &t) { at_strinit(&s, t.c_str()); }
    // Leaves a null text of length 0, which the listing test hands over as an empty directory
    // argument.
    Str() = default;
    ~Str() { at_strfini(&s); }
    // A copy would hold the same text pointer, and both destructors would then run at_strfini on
    // it.
    Str(const Str &) = delete;
    Str &operator=(const Str &) = delete;
};

#ifndef _WIN32  // used by the Unix-only tests
// Binary mode keeps line ends as they are on disk. A file that cannot be opened yields an empty
// string, the same as an empty file.
std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The mask 07777 drops the file-type bits and keeps the permission, set-id and sticky bits. A
// failed stat gives 0, and stat follows a symbolic link to its target.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
#endif

// The newest record has the highest index, count - 1. Several tests use the result without a null
// check, so they rely on the call before it having pushed a record.
const at_err_record_t *last_record()
{
    int n = at_err_count();
    return n > 0 ? at_err_get(n - 1) : nullptr;
}

// One create_BIO case. When rc is 0, a null after means the stream is read and must deliver
// "old\n"; otherwise "new\n" is written and after is the whole content expected, so an append to
// the old file gives "old\nnew\n".
struct BioRow {
    const char *name;
    bool exists;  // the file exists beforehand with "old\n", mode 0644
    int flags;
    int rc;
    const char *after;  // content after writing "new\n" (null: not written)
    mode_t mode;        // mode afterwards (0: not checked)
};

#ifndef _WIN32  // Unix file modes and close-on-exec
TEST(AtUtils, CreateBioOpensEachModeAsDocumented)
{
    // The modes show who gets restricted: appending to the 0644 file leaves it 0600, the same
    // append with AT_BIO_NOACL leaves 0644, and plain reading changes nothing. Rows whose file is
    // missing and not created carry mode 0 because there is nothing to examine.
    const BioRow rows[] = {
        {"read existing", true, AT_BIO_READ, 0, nullptr, 0644},
        {"no flags read, permissions kept", true, 0, 0, nullptr, 0644},
        {"read missing", false, AT_BIO_READ, 0x6016, nullptr, 0},
        {"write new", false, AT_BIO_WRITE, 0, "new\n", 0600},
        {"write new over existing is refused", true, AT_BIO_WRITE, 0x601C, nullptr, 0644},
        {"write over existing truncates", true, AT_BIO_WRITE | AT_BIO_TRUNC, 0, "new\n", 0600},
        {"append existing", true, AT_BIO_APPEND, 0, "old\nnew\n", 0600},
        {"append missing", false, AT_BIO_APPEND, 0x6016, nullptr, 0},
        {"append-create missing", false, AT_BIO_APPEND_CREATE, 0, "new\n", 0600},
        {"append-create existing", true, AT_BIO_APPEND_CREATE, 0, "old\nnew\n", 0600},
        {"no access settings", true, AT_BIO_APPEND_CREATE | AT_BIO_NOACL, 0, "old\nnew\n", 0644},
    };
    for (const BioRow &r : rows) {
        SCOPED_TRACE(r.name);
        // A new directory for each row, so a file left by one row cannot decide the outcome of the
        // next.
        TempDir dir;
        std::string path = dir.file("f");
        if (r.exists)
            dir.write("f", "old\n", 0644);
        Str p(path);
        BIO *bio = nullptr;
        // Emptied first so that the newest record examined below can only come from this call.
        at_err_clear();
        int rc = create_BIO(p.s, r.flags, &bio);
        ASSERT_EQ(rc, r.rc);
        if (rc != 0) {
            EXPECT_EQ(bio, nullptr);
            const at_err_record_t *rec = last_record();
            ASSERT_NE(rec, nullptr);
            EXPECT_EQ(rec->lib, 0);
            EXPECT_EQ(rec->func, 503);
            EXPECT_STREQ(rec->file, "at_bio");
            EXPECT_STREQ(rec->text, rc == 0x6016 ? "No such file or directory" : "Unable to open file");
        } else {
            ASSERT_NE(bio, nullptr);
            FILE *fp = nullptr;
            BIO_get_fp(bio, &fp);
            ASSERT_NE(fp, nullptr);
            // With this flag the descriptor closes on exec, so a program started by this process
            // does not inherit the open file.
            EXPECT_TRUE(fcntl(fileno(fp), F_GETFD) & FD_CLOEXEC);
            if (r.after != nullptr) {
                EXPECT_EQ(BIO_puts(bio, "new\n"), 4);
            } else {
                char buf[16] = {};
                // One byte less than the zeroed buffer is read, which leaves a NUL for the string
                // comparison.
                EXPECT_EQ(BIO_read(bio, buf, sizeof buf - 1), 4);
                EXPECT_STREQ(buf, "old\n");
            }
            // Freeing closes the file and flushes what stdio still buffers; reading the file back
            // before this could miss the bytes just written.
            BIO_free(bio);
            if (r.after != nullptr) {
                EXPECT_EQ(read_all(path), r.after);
            }
        }
        // Checked for refused opens too: the write that fails over an existing file must leave its
        // 0644 alone, so the restriction may not be applied before the open succeeds.
        if (r.mode != 0) {
            EXPECT_EQ(mode_of(path), r.mode);
        }
    }
}
#endif

#ifndef _WIN32  // symbolic links
// A link at the name of a file appended to is refused; the file it points at keeps its content
// and its permissions.
TEST(AtUtils, CreateBioAppendsNeverThroughALink)
{
    for (int flags : {AT_BIO_APPEND, AT_BIO_APPEND_CREATE}) {
        SCOPED_TRACE(flags);
        TempDir dir;
        const std::string target = dir.write("target", "old\n", 0644), link = dir.file("link");
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        Str p(link);
        BIO *bio = nullptr;
        at_err_clear();
        // The link's target exists, so the result is 0x601C for a file that cannot be opened, not
        // 0x6016 for a missing one.
        EXPECT_EQ(create_BIO(p.s, flags, &bio), 0x601C);
        EXPECT_EQ(bio, nullptr);
        EXPECT_EQ(read_all(target), "old\n");
        EXPECT_EQ(mode_of(target), 0644u);
    }
}
#endif

TEST(AtUtils, CreateBioMemoryAndArgumentChecks)
{
    at_string_t none{nullptr, 0};
    BIO *bio = nullptr;
    // The memory flag wins over AT_BIO_WRITE and no path is looked at, so a null path is accepted
    // here although the file modes refuse it.
    ASSERT_EQ(create_BIO(none, AT_BIO_MEM | AT_BIO_WRITE, &bio), 0);
    ASSERT_NE(bio, nullptr);
    EXPECT_EQ(BIO_puts(bio, "abc"), 3);
    char buf[8] = {};
    EXPECT_EQ(BIO_read(bio, buf, sizeof buf), 3);
    BIO_free(bio);

    at_err_clear();
    // Both path and out are null in this call, and the text shows that out is checked first. The
    // next call supplies out and so reaches the path check, which has a different text.
    EXPECT_EQ(create_BIO(none, AT_BIO_READ, nullptr), 0x6002);
    EXPECT_STREQ(last_record()->text, "bp is NULL or invalid oflags");
    EXPECT_EQ(create_BIO(none, AT_BIO_READ, &bio), 0x6002);
    EXPECT_STREQ(last_record()->text, "bp is NULL");
}

// A set, because the listing comes in whatever order the system returns and the tests may only
// compare which entries are present.
std::set<std::string> texts_of(at_vector_t *v)
{
    std::set<std::string> out;
    for (int i = 0; i < at_vector_size(v); i++)
        out.insert(static_cast<at_string_t *>(at_vector_get(v, i))->str);
    return out;
}

TEST(AtUtils, ListFilesKeepsNonEmptyRegularFilesMatchingTheFilter)
{
    TempDir dir;
    dir.write("abcd0001.0", "x");
    dir.write("abcd0001.1", "y");
    dir.write("abcd0002.0", "");  // empty: skipped
    dir.write("other.pem", "z");
    fs::create_directory(dir.file("abcd0001.d"));  // directory: skipped
    Str d(dir.path());

    // The prefix "abcd" also fits the empty abcd0002.0 and the directory abcd0001.d, so their
    // absence from the expected sets shows that the type and size checks apply to matching names
    // as well.
    struct {
        const char *name;
        const char *filter;
        int names_only;
        std::set<std::string> expected;
    } rows[] = {
        {"no filter, names", nullptr, 1, {"abcd0001.0", "abcd0001.1", "other.pem"}},
        {"empty filter counts as none", "", 1, {"abcd0001.0", "abcd0001.1", "other.pem"}},
        {"prefix filter, names", "abcd0001", 1, {"abcd0001.0", "abcd0001.1"}},
        {"prefix filter, full paths", "abcd",  0,
         {dir.file("abcd0001.0"), dir.file("abcd0001.1")}},
        {"nothing matches", "zz", 1, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        at_vector_t *v = nullptr;
        ASSERT_EQ(at_vector_new(&v), 0);
        Str f(r.filter != nullptr ? r.filter : "");
        // A null filter pointer and a pointer to an empty text are passed as separate cases; both
        // must list everything.
        int rc = at_os_list_files(&d.s, r.filter != nullptr ? &f.s : nullptr, v, r.names_only);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(texts_of(v), r.expected);
        sk_qlnsat_string_t_free(v);
    }
}

#ifndef _WIN32  // symbolic links
TEST(AtUtils, ListFilesReportsBadArgumentsAndStopsAtAnUnreadableEntry)
{
    TempDir dir;
    Str d(dir.path());
    Str missing(dir.file("missing"));
    Str empty;
    at_vector_t *v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    EXPECT_EQ(at_os_list_files(nullptr, nullptr, v, 1), 0x6002);
    EXPECT_EQ(at_os_list_files(&empty.s, nullptr, v, 1), 0x6002);
    EXPECT_EQ(at_os_list_files(&d.s, nullptr, nullptr, 1), 0x6002);
    EXPECT_EQ(at_os_list_files(&missing.s, nullptr, v, 1), 0x6016);

    // A link to nothing cannot be examined: the listing ends with that failure.
    ASSERT_EQ(symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    EXPECT_EQ(at_os_list_files(&d.s, nullptr, v, 1), 0x6016);
    // The dangling link is the directory's only entry, so the count is 0 whatever the listing
    // order. With other files present, those listed before the link would stay in the vector.
    EXPECT_EQ(at_vector_size(v), 0);
    sk_qlnsat_string_t_free(v);
}
#endif

#ifndef _WIN32  // Unix file modes and close-on-exec
TEST(AtUtils, CreatePathMakesParentsAndSetsTheModeOnTheLastOnlyWhenCreated)
{
    TempDir dir;
    std::string deep = dir.file("a/b/c");
    {
        Str p(deep);
        ASSERT_EQ(create_path_with_mode(p.s, 0750), 0);
    }
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(mode_of(deep), 0750u);
    // The parents are 0700, not the 0750 asked for: the requested mode is not handed up to
    // directories created along the way.
    EXPECT_EQ(mode_of(dir.file("a/b")), 0700u);
    EXPECT_EQ(mode_of(dir.file("a")), 0700u);

    // Existing: accepted as it is, mode untouched.
    {
        Str p(deep);
        // 0711 differs from the present 0750 so that a stray chmod on an existing directory would
        // show in the next check.
        EXPECT_EQ(create_path_with_mode(p.s, 0711), 0);
    }
    EXPECT_EQ(mode_of(deep), 0750u);

    // A trailing '/' names the directory before it.
    {
        Str p(dir.file("x/y/"));
        EXPECT_EQ(create_path(p.s), 0);
    }
    EXPECT_TRUE(fs::is_directory(dir.file("x/y")));

    at_string_t none{nullptr, 0};
    at_err_clear();
    EXPECT_EQ(create_path(none), 0x6002);
    EXPECT_STREQ(last_record()->text, "path is NULL");

    // A file in the way cannot become a directory.
    dir.write("file", "x");
    Str below(dir.file("file/sub"));
    at_err_clear();
    // Only a failure is required, not a particular code: "file" is a regular file, so nothing can
    // be created beneath it.
    EXPECT_NE(create_path(below.s), 0);
}
#endif

#ifndef _WIN32  // another user (a child dropped to nobody), root's files
TEST(AtUtils, CreatePathReportsAnUnexaminablePath)
{
    TempDir dir;
    // The other user must be able to pass through the temporary directory; the 0700 on "locked" is
    // then what stops the stat of the path inside it.
    chmod(dir.path().c_str(), 0755);
    std::string locked = dir.file("locked");
    ASSERT_TRUE(fs::create_directory(locked));
    chmod(locked.c_str(), 0700);
    std::string target = locked + "/inner";
    // The checks run in a child process, where a failed test macro would not reach the parent. The
    // lambda therefore returns 1, 2 or 3 to tell which check failed, and 0 when all hold.
    int status = at_test::run_as_nobody([&] {
        Str p(target);
        at_test::clear_log();
        at_err_clear();
        int rc = create_path(p.s);
        if (rc != 0x6059)
            return 1;
        if (std::string(last_record()->text) != "Access problem")
            return 2;
        // The search text ends at the opening bracket, so whatever the log puts after it may
        // change without breaking the test.
        return at_test::log_text().find("stat of " + target + " failed in at_utils(") ==
                       std::string::npos
                   ? 3
                   : 0;
    });
    if (status == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "cannot change user";
    EXPECT_EQ(status, 0);
}
#endif

TEST(AtUtils, Base64EncodesAndDecodesWithPadding)
{
    // The lengths 1, 2 and 3 need two, one and no padding characters. The last row needs its
    // explicit length 4 because the data starts with a NUL: bytes 00 ff 10 split into the 6-bit
    // values 0, 15, 60, 16, giving "AP8Q", and the remaining 80 gives 32, 0, so "gA==".
    struct {
        std::string data, text;
    } rows[] = {{"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"},
                {std::string("\0\xff\x10\x80", 4), "AP8QgA=="}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        char *enc = nullptr;
        int n = 0;
        ASSERT_EQ(b64_encode(reinterpret_cast<const unsigned char *>(r.data.data()),
                             static_cast<int>(r.data.size()), &enc, &n), 0);
        EXPECT_EQ(std::string(enc, n), r.text);
        // The terminator lies just past the reported length, so the block is one byte larger than
        // n says.
        EXPECT_EQ(enc[n], '\0');
        at_free(enc);

        unsigned char *dec = nullptr;
        ASSERT_EQ(b64_decode(r.text.c_str(), static_cast<int>(r.text.size()), &dec, &n), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(dec), n), r.data);
        EXPECT_EQ(dec[n], '\0');
        at_free(dec);
    }
}

TEST(AtUtils, Base64RefusesBadInput)
{
    struct {
        const char *name;
        std::string text;
        int rc;
    } rows[] = {
        {"length not a multiple of 4", "YQ=", -1},
        {"character outside the alphabet", "Y!==", -1},
        {"empty", "", 0x6002},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The pointer and the length start at values no failure should leave behind, which proves
        // that b64_decode resets both outputs even when it refuses the input. The pointer is never
        // dereferenced.
        unsigned char *dec = reinterpret_cast<unsigned char *>(1);
        int n = 7;
        EXPECT_EQ(b64_decode(r.text.c_str(), static_cast<int>(r.text.size()), &dec, &n), r.rc);
        EXPECT_EQ(dec, nullptr);
        EXPECT_EQ(n, 0);
    }
    // Blanks at the ends are trimmed before the padding is counted.
    unsigned char *dec = nullptr;
    int n = 0;
    // Length 5 is not a multiple of 4 and passes only because the newline goes first. The four
    // characters left decode to 3 bytes less 2 for the padding, so 1.
    ASSERT_EQ(b64_decode("YQ==\n", 5, &dec, &n), 0);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(dec[0], 'a');
    at_free(dec);

    char *enc = nullptr;
    EXPECT_EQ(b64_encode(reinterpret_cast<const unsigned char *>("x"), 0, &enc, &n), 0x6002);
    EXPECT_EQ(b64_encode(nullptr, 1, &enc, &n), 0x6002);
}

#ifndef _WIN32  // another user (a child dropped to nobody), root's files
TEST(AtUtils, EffectiveUserNameNeedsRoomForItsNul)
{
    std::string expected = geteuid() == 0 ? "root" : getpwuid(geteuid())->pw_name;
    std::string buf(64, 'x');
    // The smallest size that works: "root" needs 5. The same call with 4 must fail below, since
    // the NUL would not fit.
    ASSERT_EQ(utils_get_effective_user_name(buf.data(), static_cast<int>(expected.size()) + 1), 0);
    EXPECT_STREQ(buf.c_str(), expected.c_str());

    at_test::clear_log();
    at_err_clear();
    EXPECT_EQ(utils_get_effective_user_name(buf.data(), static_cast<int>(expected.size())), 0x6061);
    EXPECT_STREQ(last_record()->text, "Insufficient buffer");
    EXPECT_NE(at_test::log_text().find("Insufficient buffer len (" +
                                       std::to_string(expected.size()) + ") for username"),
              std::string::npos);
    // The successful call above left the name here, so an empty text shows that the buffer is
    // cleared even when the name is then refused.
    EXPECT_EQ(buf[0], '\0');  // cleared

    EXPECT_EQ(utils_get_effective_user_name(nullptr, 10), -1);
    EXPECT_EQ(utils_get_effective_user_name(buf.data(), 0), -1);

    int status = at_test::run_as_nobody([] {
        char name[64];
        if (utils_get_effective_user_name(name, sizeof name) != 0)
            return 1;
        return std::string(name) == getpwuid(at_test::kNobody)->pw_name ? 0 : 2;
    });
    // No skip here, since the checks above have already run and count; only the part for the other
    // user is left out.
    if (status != at_test::kChildCannotSetUp) {
        EXPECT_EQ(status, 0);
    }
}
#endif

#ifndef _WIN32  // another user (a child dropped to nobody), root's files
TEST(AtUtils, CheckOwnerNeedsAllThreeArgumentsAndComparesTheOwner)
{
    TempDir dir;
    Str file(dir.write("f", "x"));
    Str root("root");
    Str other("nobody");
    // An empty text is enough, because the third argument only has to be non-null.
    Str third("");
    EXPECT_EQ(utils_check_owner(&file.s, &root.s, nullptr), 0x6002);
    EXPECT_EQ(utils_check_owner(nullptr, &root.s, &third.s), 0x6002);
    EXPECT_EQ(utils_check_owner(&file.s, nullptr, &third.s), 0x6002);
    // The argument checks above hold for any user; from here the file must belong to root, which
    // it does only when root created it.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs a file owned by root";
    EXPECT_EQ(utils_check_owner(&file.s, &root.s, &third.s), 0);
    EXPECT_EQ(utils_check_owner(&file.s, &other.s, &third.s), 0x600A);

    EXPECT_EQ(utils_set_file_perms(nullptr, 3, 1), 0x6002);
    EXPECT_EQ(utils_set_file_perms(&file.s, 3, 1), 0);
    EXPECT_EQ(mode_of(dir.file("f")), 0700u);
}
#endif

TEST(AtUtils, FileFilterIsTheOldSubjectHashInEightLowerCaseDigits)
{
    X509_NAME *name = X509_NAME_new();
    ASSERT_NE(name, nullptr);
    // Length -1 takes the text up to its NUL, position -1 appends, and set 0 starts a new name
    // component. The hash covers the encoded name, so swapping O and CN or altering a value would
    // give other digits.
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char *>("Example"), -1,
                                         -1, 0), 1);
    ASSERT_EQ(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char *>("qlnsat test"),
                                         -1, -1, 0), 1);
    at_string_t out{nullptr, 0};
    ASSERT_EQ(utils_make_file_filter(name, &out), 0);
    // `openssl x509 -subject_hash_old` of a certificate with this subject; existing stores
    // name its files "31384f4b.0" (the current default hash would be ceeb9fea).
    EXPECT_STREQ(out.str, "31384f4b");
    EXPECT_EQ(out.len, 8);
    at_strfini(&out);
    EXPECT_EQ(utils_make_file_filter(nullptr, &out), 0x6002);
    EXPECT_EQ(utils_make_file_filter(name, nullptr), 0x6002);
    X509_NAME_free(name);
}

TEST(AtUtils, IsSpaceKnowsFourCharacters)
{
    for (int c = 0; c < 256; c++) {
        // Narrower than the C library's isspace, which also accepts vertical tab and form feed;
        // those two must give 0 here.
        SCOPED_TRACE(c);
        EXPECT_EQ(ISSPACE(c), c == ' ' || c == '\t' || c == '\r' || c == '\n');
    }
}

TEST(AtUtils, GetTextMixesReversiblyWithinOneSecond)
{
    const std::string original = "pass text 0123456789";
    // The mix depends on the clock's second, so an attempt that straddles a change is repeated, up
    // to five times.
    for (int attempt = 0; attempt < 5; attempt++) {
        std::string buf = original;
        // Taken before the first mix and compared after the second: if the second is the same at
        // both ends, both mixes used the same time and the second undoes the first.
        time_t before = time(nullptr);
        ASSERT_EQ(get_text(buf.data(), static_cast<int>(buf.size())), 0);
        std::string mixed = buf;
        ASSERT_EQ(get_text(buf.data(), static_cast<int>(buf.size())), 0);
        if (time(nullptr) != before)
            continue;  // the second changed in between: the two mixes differ
        EXPECT_NE(mixed, original);
        EXPECT_EQ(buf, original);
        // Byte i takes byte i mod 4 of the process id: bytes 4 apart differ by the same mask
        // only where the input bytes do.
        int pid = getpid();
        const unsigned char *pb = reinterpret_cast<const unsigned char *>(&pid);
        // XOR of a mixed byte with its original yields the mask applied to that byte.
        unsigned char m0 = static_cast<unsigned char>(mixed[0]) ^ static_cast<unsigned char>(original[0]);
        unsigned char m1 = static_cast<unsigned char>(mixed[1]) ^ static_cast<unsigned char>(original[1]);
        // Combining the two masks cancels whatever went into both bytes alike and leaves the
        // process id's share. With id bytes 34 and 12 (hexadecimal), the masks must differ by 26.
        EXPECT_EQ(m0 ^ m1, pb[0] ^ pb[1]);
        return;
    }
    FAIL() << "the clock kept changing seconds";
}

TEST(AtUtils, GetTextIgnoresAnEmptyBuffer)
{
    // A real one-byte buffer passed with length 0, so a write that ignored the length would change
    // the 'q'.
    char c = 'q';
    EXPECT_EQ(get_text(&c, 0), 0);
    EXPECT_EQ(c, 'q');
}

}  // namespace
