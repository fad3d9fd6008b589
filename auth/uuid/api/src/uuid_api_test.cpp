// The host UUID API against its real files: each test runs in a child with a private root, so
// "/etc/.hostuuid", "/.hostuuid" and "/etc/.hashhostuuid" are the child's own.
#include "uuid/api/include/os_uuid.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_test_support.h"
#include "uuid/api/src/uuid_checksum.h"
#include "uuid/api/src/uuid_lock.h"
#include "uuid/api/src/uuid_store.h"
#include "uuid/api/src/uuid_test_root.h"

using uuid_test::Checks;
using uuid_test::exists;
using uuid_test::get;
using uuid_test::put;
using uuid_test::RootOptions;

namespace {

// These are the API's real absolute paths. They name a test's own files only inside
// EXPECT_IN_PRIVATE_ROOT, so the helpers that use them belong in such a body.
const std::string kPrimary = "/etc/.hostuuid";
const std::string kSecond = "/.hostuuid";
const std::string kChecksum = "/etc/.hashhostuuid";

// Formats through the public API and frees the block there. A failure becomes a marker text, which
// no UUID equals, so it shows up in the comparison that follows.
std::string text_of(const os_uuid &u)
{
    char *t = nullptr;
    int len = 0;
    if (os_uuid_to_string(nullptr, &u, &t, &len) != 0)
        return "<unformattable>";
    std::string s(t, static_cast<size_t>(len));
    uuid_free(nullptr, t);
    return s;
}

// The stored text, or "<code N>".
std::string stored()
{
    char *t = nullptr;
    int len = -1;
    int rc = get_os_uuid_str(nullptr, &t, &len);
    if (rc != 0)
        return "<code " + std::to_string(rc) + ">";
    std::string s(t, static_cast<size_t>(len));
    uuid_free(nullptr, t);
    return s;
}

// Creates and returns the text ("" on failure).
std::string create(int reset, int *rc)
{
    os_uuid *u = nullptr;
    *rc = create_os_uuid(nullptr, &u, reset);
    // A record also comes with code 4, so a text alone does not prove that a UUID was made;
    // callers look at *rc for that. With a null record the text is empty and uuid_free does
    // nothing.
    std::string s = u != nullptr ? text_of(*u) : "";
    uuid_free(nullptr, u);
    return s;
}

// HMAC-SHA1 under the shared key, computed here with OpenSSL directly.
std::string hmac_sha1(const std::string &text)
{
    // Only the key is taken from the code under test. The computation is repeated independently,
    // so a mistake in uuid_checksum cannot confirm itself.
    unsigned char key[UUID_CHECKSUM_KEY_LEN];
    uuid_checksum_key(key);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha1(), key, sizeof key, reinterpret_cast<const unsigned char *>(text.data()),
         text.size(), out, &n);
    return std::string(reinterpret_cast<char *>(out), n);
}

bool is_version1(const std::string &text)
{
    // In "{xxxxxxxx-xxxx-1xxx-8xxx-xxxxxxxxxxxx}" the brace is at 0 and the dashes at 9, 14 and
    // 19, which puts the version digit at 15 and the variant digit at 20. The variant is looked
    // for in lower case, the form the generator's text has.
    return text.size() == 38 && text[15] == '1' && std::strchr("89ab", text[20]) != nullptr;
}

// What is compared to prove that a file was left alone. The inode and the time reveal a file that
// was replaced by one with the same content; a missing file keeps the defaults, so two missing
// files are equal.
struct FileState {
    std::optional<std::string> content;
    ino_t ino = 0;
    long long mtime_ns = 0;
    bool operator==(const FileState &) const = default;
};

FileState state_of(const std::string &path)
{
    FileState s;
    struct stat st;
    // lstat describes the entry itself, so a symbolic link put in a file's place would show as a
    // change.
    if (lstat(path.c_str(), &st) == 0) {
        s.content = get(path);
        s.ino = st.st_ino;
        // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005. Whole seconds would
        // miss a rewrite within the same second.
        s.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return s;
}

std::vector<FileState> uuid_files()
{
    // The order is fixed, so comparing two results compares each file with its own earlier state.
    return {state_of(kPrimary), state_of(kSecond), state_of(kChecksum)};
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    // The mask keeps the set-id and sticky bits too, so an unexpected one fails the comparison
    // with 0644. A missing file gives 0.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Both copies hold the text, the checksum file its HMAC-SHA1, all with mode 0644, and the text
// reads back.
void expect_stored(Checks &c, const std::string &text)
{
    // The copies carry the entry name before the text, but the checksum covers the text alone.
    c.eq(get(kPrimary).value_or("<none>"), "OS_UUID:" + text, "primary copy");
    c.eq(get(kSecond).value_or("<none>"), "OS_UUID:" + text, "second copy");
    c.expect(get(kChecksum) == hmac_sha1(text), "checksum file is the HMAC-SHA1 of the text");
    for (const std::string &p : {kPrimary, kSecond, kChecksum})
        c.eq(mode_of(p), mode_t(0644), "mode of " + p);
    c.eq(stored(), text, "read back");
}

// Names in a directory that end in ".tmp" (what an interrupted replacement leaves).
std::vector<std::string> leftovers(const std::string &dir)
{
    std::vector<std::string> out;
    // Looks at direct entries only, which is why the tests ask for "/etc" and "/" separately.
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".tmp")
            out.push_back(e.path());
    return out;
}

// A stand-in backdoor that answers as a VMware guest with these registers, counting its calls.
int backdoor_calls;
uint32_t backdoor_regs[4];
// The bytes of each register are used lowest first, so 0x33221100 reads 00 11 22 33 and the four
// together give {00112233-4455-6677-8899-aabbccddeeff}.
const uint32_t kVmRegs[4] = {0x33221100, 0x77665544, 0xbbaa9988, 0xffeeddcc};
// The 0 says that an answer was obtained; whether it is a usable one is left to the code under
// test. The count is kept per process, and each private-root body has its own.
int fake_backdoor(uint32_t regs[4])
{
    backdoor_calls++;
    std::memcpy(regs, backdoor_regs, sizeof backdoor_regs);
    return 0;
}

// Under the test suite the store refuses to write into a directory of the machine itself (here a
// temporary directory, which is harmless to write), and writes where a test gave it a root of
// its own; without the variable it writes wherever it is told.
TEST(HostUuidStore, UnderTestWritesOnlyIntoDirectoriesATestPutInPlace)
{
    at_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.path() + "/.hostuuid";
    struct stat root, tmp;
    // The guard variable lists directories as device:inode pairs separated by a comma, so both
    // numbers are needed for the real root and for the temporary directory.
    ASSERT_EQ(stat("/", &root), 0);
    ASSERT_EQ(stat(dir.path().c_str(), &tmp), 0);
    // The temporary directory stands for the machine's "/etc" here.
    const std::string machine = std::to_string(root.st_dev) + ":" + std::to_string(root.st_ino) +
                                "," + std::to_string(tmp.st_dev) + ":" +
                                std::to_string(tmp.st_ino);
    const char *was = std::getenv(UUID_TEST_GUARD_VARIABLE);
    // Copied because the setenv below may invalidate the storage that getenv pointed to.
    std::string saved = was != nullptr ? was : "";

    setenv(UUID_TEST_GUARD_VARIABLE, machine.c_str(), 1);
    // The refusal has the same code as a file that cannot be opened, and it must come before
    // anything is created.
    EXPECT_EQ(uuid_store_write_file(path.c_str(), "x", 1), UUID_ERR_OPEN);
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(uuid_store_machine_path(path.c_str()));
    EXPECT_TRUE(uuid_store_machine_path("/.hostuuid"));
    // The directory of the path decides, and "/usr" is not in the list built above.
    EXPECT_FALSE(uuid_store_machine_path("/usr/.hostuuid"));
    // The variable is still set here, but "/" is now a different directory from the listed one, so
    // the same path is accepted.
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        c.expect(!uuid_store_machine_path("/.hostuuid"), "the private root is the test's own");
        c.eq(uuid_store_write_file("/.hostuuid", "x", 1), 0, "write into the private root");
        c.eq(get("/.hostuuid").value_or("<none>"), std::string("x"), "written");
        return c.failures();
    });

    // Without the variable the very path refused above is written, which shows that the guard and
    // not the directory stopped it.
    unsetenv(UUID_TEST_GUARD_VARIABLE);
    EXPECT_FALSE(uuid_store_machine_path(path.c_str()));
    EXPECT_EQ(uuid_store_write_file(path.c_str(), "x", 1), 0);
    EXPECT_EQ(get(path).value_or("<none>"), "x");
    if (was != nullptr)
        setenv(UUID_TEST_GUARD_VARIABLE, saved.c_str(), 1);
}

TEST(HostUuid, CreateStoresBothCopiesAndTheirChecksum)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        // A value that none of the codes uses, so an rc that was never set cannot pass for a
        // result.
        int rc = -100;
        std::string text = create(0, &rc);
        c.eq(rc, 0, "create");
        c.expect(is_version1(text), "a generated version-1 UUID: " + text);
        expect_stored(c, text);
        os_uuid *u = nullptr;
        // Covers the second way of reading: the text is parsed into a record and formatted again,
        // and must come out the same.
        c.eq(get_os_uuid(nullptr, &u), 0, "get_os_uuid");
        c.eq(u != nullptr ? text_of(*u) : "", text, "record read back");
        uuid_free(nullptr, u);
        // Each replacement goes through a temporary file, and a successful store must have used up
        // all three.
        c.expect(leftovers("/etc").empty() && leftovers("/").empty(), "no temporary files left");
        return c.failures();
    });
}

TEST(HostUuid, CreateWithoutResetHandsOutTheStoredUuidAndChangesNothing)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        int rc = -100;
        std::string first = create(0, &rc);
        c.eq(rc, 0, "first create");
        // Taken after the first create, so the comparison covers only what the second one does.
        std::vector<FileState> before = uuid_files();
        std::string again = create(0, &rc);
        c.eq(rc, UUID_ERR_EXISTS, "second create without reset");
        c.eq(again, first, "the stored UUID is handed out");
        c.expect(uuid_files() == before, "no file changed");
        return c.failures();
    });
}

TEST(HostUuid, ResetReplacesBothCopiesAndTheChecksum)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        int rc = -100;
        std::string first = create(0, &rc);
        // Without a reset this call would answer 4 and hand out the first UUID, so a different
        // text comes from the reset itself.
        std::string second = create(1, &rc);
        c.eq(rc, 0, "create with reset");
        c.expect(second != first && is_version1(second), "a new UUID: " + second);
        expect_stored(c, second);
        return c.failures();
    });
}

// Changes the byte at pos of a file.
bool flip(const std::string &path, size_t pos)
{
    // The new byte always differs from the old: '7' becomes 'a' and 'a' becomes 'b'. A position
    // past the end is reported as false, so a row that damages nothing cannot pass unnoticed.
    std::optional<std::string> s = get(path);
    if (!s || pos >= s->size())
        return false;
    (*s)[pos] = (*s)[pos] == 'a' ? 'b' : 'a';
    return put(path, *s);
}

bool truncate_to(const std::string &path, size_t n)
{
    std::optional<std::string> s = get(path);
    // With 19 a checksum file of 20 bytes loses its last one; with 0 the file remains but is
    // empty, which is a different case from a missing file.
    return s && put(path, s->substr(0, n));
}

bool append(const std::string &path, const std::string &more)
{
    std::optional<std::string> s = get(path);
    return s && put(path, *s + more);
}

bool remove_file(const std::string &path)
{
    return unlink(path.c_str()) == 0;
}

// One way to damage the files and the code a read must then give. A code of 0 marks damage that
// reading has to tolerate.
struct DamageRow {
    const char *name;
    std::function<bool()> damage;  // applied to freshly created files
    int code;                      // of get_os_uuid_str
};

// One table for the read test and the create test. The codes follow the order of reading: a
// primary with an entry is judged by the checksum alone (11), while one without an entry passes
// the decision to the second copy. Offsets count from the start of the file, where "OS_UUID:"
// takes 8 bytes, so position 20 is character 12 of the text.
const std::vector<DamageRow> &damage_rows()
{
    static const std::vector<DamageRow> rows = {
        {"one character of the primary copy changed", [] { return flip(kPrimary, 20); },
         UUID_ERR_CHECKSUM},
        {"a line end after the primary copy's text", [] { return append(kPrimary, "\n"); },
         UUID_ERR_CHECKSUM},
        {"primary damaged, second copy intact: no second attempt",
         [] { return flip(kPrimary, 30); }, UUID_ERR_CHECKSUM},
        {"checksum file missing", [] { return remove_file(kChecksum); }, UUID_ERR_OPEN},
        {"checksum file empty", [] { return truncate_to(kChecksum, 0); }, UUID_ERR_CHECKSUM},
        {"checksum file truncated", [] { return truncate_to(kChecksum, 19); }, UUID_ERR_CHECKSUM},
        {"checksum file with a byte more: only 20 bytes count",
         [] { return append(kChecksum, "x"); }, 0},
        {"primary copy deleted: the second copy serves", [] { return remove_file(kPrimary); }, 0},
        {"primary empty: the second copy serves", [] { return truncate_to(kPrimary, 0); }, 0},
        {"no OS_UUID entry in either copy",
         [] { return put(kPrimary, "OS_UID:{x}") && put(kSecond, "OS_UID:{x}"); },
         UUID_ERR_EMPTY},
        {"both copies empty", [] { return truncate_to(kPrimary, 0) && truncate_to(kSecond, 0); },
         UUID_ERR_EMPTY},
        {"primary unusable and no second copy: the second copy's failure",
         [] { return truncate_to(kPrimary, 0) && remove_file(kSecond); }, UUID_ERR_OPEN},
        {"no copy at all", [] { return remove_file(kPrimary) && remove_file(kSecond); },
         UUID_ERR_OPEN},
        {"only the second copy damaged", [] { return flip(kSecond, 20); }, 0},
    };
    return rows;
}

TEST(HostUuid, ReadsOnlyACopyThatMatchesTheChecksum)
{
    for (const DamageRow &row : damage_rows()) {
        SCOPED_TRACE(row.name);
        // Each row gets a root of its own, so the damage of one row cannot affect the next.
        EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [&] {
            Checks c;
            int rc = -100;
            std::string text = create(0, &rc);
            c.expect(row.damage(), "damage applied");
            // A non-null marker that is never dereferenced. It shows that a failing call clears
            // the pointer itself and does not merely leave it alone.
            char *t = reinterpret_cast<char *>(1);
            int len = -1;
            c.eq(get_os_uuid_str(nullptr, &t, &len), row.code, "get_os_uuid_str");
            if (row.code == 0) {
                // The length is taken from the call, so a wrong *len fails here as well as a wrong
                // text.
                c.eq(t != nullptr ? std::string(t, static_cast<size_t>(len)) : "", text, "text");
                uuid_free(nullptr, t);
            } else {
                c.expect(t == nullptr, "nothing handed out");
            }
            return c.failures();
        });
    }
}

TEST(HostUuid, CreateWithoutResetNeverReplacesAnExistingCopy)
{
    for (const DamageRow &row : damage_rows()) {
        // In these rows the stored UUID can still be read, so create would answer 4; that answer
        // has its own test.
        if (row.code == 0)
            continue;
        SCOPED_TRACE(row.name);
        EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [&] {
            Checks c;
            int rc = -100;
            std::string text = create(0, &rc);
            c.expect(row.damage(), "damage applied");
            // Recorded after the damage, since it is the damaged files that must stay untouched.
            std::vector<FileState> before = uuid_files();
            // True only for the row that removes both copies. An emptied copy still exists, and so
            // still forbids a replacement.
            bool no_copy = !exists(kPrimary) && !exists(kSecond);
            os_uuid *u = reinterpret_cast<os_uuid *>(1);
            rc = create_os_uuid(nullptr, &u, 0);
            if (no_copy) {
                // Only when no copy is left is a new UUID made.
                c.eq(rc, 0, "create without reset and without copies");
                // Comparing with what is read back shows that the new UUID got a checksum of its
                // own and that no old one was left to contradict it.
                c.expect(u != nullptr && stored() == text_of(*u), "new UUID stored");
            } else {
                // The code is the one from reading: a lost checksum file gives 7 here although
                // both copies are present.
                c.eq(rc, row.code, "create without reset gives the read's failure");
                c.expect(u == nullptr, "nothing handed out");
                c.expect(uuid_files() == before, "no file changed");
                // An explicit reset is the way out of every one of these states.
                std::string fresh = create(1, &rc);
                c.eq(rc, 0, "create with reset");
                c.eq(stored(), fresh, "the reset UUID is readable");
            }
            uuid_free(nullptr, u);
            return c.failures();
        });
    }
}

TEST(HostUuid, ReportsMissingDirectoryAndUnwritableFiles)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        int rc = -100;
        // Without /etc a UUID cannot be generated (no state file); the hypervisor's can be had.
        std::memcpy(backdoor_regs, kVmRegs, sizeof backdoor_regs);
        // With a hypervisor's answer at hand no generator state is needed, so the failure must
        // come from the missing directory.
        uuid_vmware_set_backdoor(fake_backdoor);
        c.expect(rmdir("/etc") == 0, "remove /etc");
        os_uuid *u = reinterpret_cast<os_uuid *>(1);
        c.eq(create_os_uuid(nullptr, &u, 0), UUID_ERR_NO_DIRECTORY, "create without /etc");
        c.expect(u == nullptr, "nothing handed out");
        // The second copy's directory does exist, so this shows that one missing directory stops
        // the whole store.
        c.expect(!exists(kSecond), "nothing written in the root directory");
        c.expect(mkdir("/etc", 0755) == 0, "restore /etc");
        // From here on the UUID has to be generated, now that "/etc" is back.
        uuid_vmware_set_backdoor(uuid_test::not_vmware);
        std::string text = create(0, &rc);
        c.eq(rc, 0, "create");
        // A directory where the second copy belongs: the replacement fails and is reported.
        c.expect(unlink(kSecond.c_str()) == 0 && mkdir(kSecond.c_str(), 0755) == 0 &&
                     put(kSecond + "/x", "x"),
                 "directory in place of the second copy");
        // All three files can be written out; it is the last replacement that fails, because a
        // file cannot be renamed over a directory.
        create(1, &rc);
        c.eq(rc, UUID_ERR_WRITE, "reset with the second copy unwritable");
        // The failed file's temporary must be gone too, not only those of the files that were
        // replaced.
        c.expect(leftovers("/").empty() && leftovers("/etc").empty(), "no temporary files left");
        return c.failures();
    });
}

TEST(HostUuid, UnprivilegedProcessReadsButCannotReplace)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        // Created by another process: this one's generator must start afresh, as an
        // unprivileged program does.
        c.eq(at_test::run_in_child([] {
                 // The code becomes the child's exit status, which the comparison below expects to
                 // be 0.
                 int rc = -100;
                 create(0, &rc);
                 return rc;
             }),
             0, "create");
        std::string text = stored();
        std::vector<FileState> before = uuid_files();
        // The number returned names the step that failed, since checks made inside this process
        // could not reach the parent's Checks object.
        int status = at_test::run_as_nobody([&] {
            if (stored() != text)
                return 1;
            os_uuid *u = nullptr;
            // Asks for a reset, so the refusal cannot be the plain answer that a UUID exists. The
            // exact code is left open.
            if (create_os_uuid(nullptr, &u, 1) == 0 || u != nullptr)
                return 2;
            char *t = nullptr;
            // Even a UUID that is not stored needs the generator's state file to be written, which
            // this user may not do.
            if (get_os_uuid_str_new(nullptr, &t, nullptr) != UUID_ERR_GENERATE || t != nullptr)
                return 3;
            return 0;
        });
        c.eq(status, 0, "as nobody: 1 read, 2 reset refused, 3 new UUID refused");
        // Both refused attempts lie between the two recordings, so neither may have replaced or
        // rewritten a file.
        c.expect(uuid_files() == before, "no file changed");
        return c.failures();
    });
}

TEST(HostUuid, NewUuidIsFreshEachTimeAndStoresNothing)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        std::set<std::string> seen;
        for (int i = 0; i < 3; i++) {
            char *t = nullptr;
            int len = 0;
            c.eq(get_os_uuid_str_new(nullptr, &t, &len), 0, "get_os_uuid_str_new");
            std::string s = t != nullptr ? std::string(t, static_cast<size_t>(len)) : "";
            c.expect(is_version1(s), "version 1: " + s);
            // A repeated text would not enlarge the set, so three entries at the end mean three
            // different UUIDs.
            seen.insert(s);
            uuid_free(nullptr, t);
        }
        c.eq(seen.size(), size_t(3), "distinct texts");
        // Only the three UUID files are meant; the generator does keep a state file.
        c.expect(!exists(kPrimary) && !exists(kSecond) && !exists(kChecksum), "no UUID file made");
        int rc = -100;
        create(0, &rc);
        std::vector<FileState> before = uuid_files();
        char *t = nullptr;
        // The null length is deliberate: the API allows a caller to leave it out.
        c.eq(get_os_uuid_str_new(nullptr, &t, nullptr), 0, "with a stored UUID");
        c.expect(t != nullptr && stored() != t, "differs from the stored one");
        uuid_free(nullptr, t);
        c.expect(uuid_files() == before, "the UUID files are unchanged");
        return c.failures();
    });
}

// One source of the UUID per row, with the number of backdoor calls showing which sources were
// consulted on the way.
struct SourceRow {
    const char *name;
    std::optional<std::string> inventory;  // content of /etc/xensource-inventory
    std::vector<uint32_t> vmware;          // backdoor answer; empty: no VMware guest
    std::string expected;                  // stored text; empty: a generated UUID
    int probes;                            // backdoor calls expected
};

TEST(HostUuid, TakesTheHypervisorsUuidBeforeGeneratingOne)
{
    // Mixed case on purpose: the stored text must keep it, while a text formatted from the record
    // is in lower case.
    const std::string xen = "0A1b2C3d-4e5f-6789-abcd-ef0123456789";
    const std::vector<uint32_t> vm(kVmRegs, kVmRegs + 4);
    const SourceRow rows[] = {
        {"Xen control domain, case kept", "BUILD='x'\nCONTROL_DOMAIN_UUID='" + xen + "'\n", vm,
         "{" + xen + "}", 0},
        {"Xen inventory without the entry: generated, VMware not asked", "BUILD='x'\n", vm, "", 0},
        {"Xen entry without closing quote", "CONTROL_DOMAIN_UUID='" + xen, vm, "", 0},
        {"Xen entry that is no UUID", "CONTROL_DOMAIN_UUID='not-a-uuid'\n", vm, "", 0},
        {"VMware guest", std::nullopt, vm, "{00112233-4455-6677-8899-aabbccddeeff}", 1},
        {"VMware answer with the magic value", std::nullopt, {0x564D5868, 1, 2, 3}, "", 1},
        {"VMware answer 0", std::nullopt, {0, 1, 2, 3}, "", 1},
        {"VMware answer -1", std::nullopt, {0xFFFFFFFF, 1, 2, 3}, "", 1},
    };
    for (const SourceRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [&] {
            Checks c;
            if (row.inventory)
                c.expect(put("/etc/xensource-inventory", *row.inventory), "inventory written");
            // Copies all four registers whatever the length of the vector, so each row has to
            // supply four values.
            std::memcpy(backdoor_regs, row.vmware.data(), sizeof backdoor_regs);
            uuid_vmware_set_backdoor(fake_backdoor);
            os_uuid *u = nullptr;
            // Create succeeds in every row: an unusable hypervisor answer leads to a generated
            // UUID, not to an error.
            c.eq(create_os_uuid(nullptr, &u, 0), 0, "create");
            std::string text = stored();
            if (row.expected.empty())
                c.expect(is_version1(text), "generated: " + text);
            else
                c.eq(text, row.expected, "stored as obtained");
            // The record has no letter case, so "{0A1b2C3d-..." stored must match "{0a1b2c3d-..."
            // formatted from the record.
            std::string lower = text;
            for (char &ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            c.eq(u != nullptr ? text_of(*u) : "", lower, "returned record parsed from the text");
            // The expected 0 in the Xen rows shows that the inventory file alone, even without a
            // usable entry, keeps VMware from being asked.
            c.eq(backdoor_calls, row.probes, "backdoor calls");
            uuid_free(nullptr, u);
            return c.failures();
        });
    }
}

// Creators started together on one host: exactly one makes the UUID, the others get it.
TEST(HostUuid, ConcurrentCreatorsEndWithOneUuid)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        const int n = 8;
        bool ok = false;
        // Each creator reports one string, its code and its text separated by a space; a UUID text
        // contains no space, so the split below is clear.
        std::vector<std::string> answers = uuid_test::run_together(
            n,
            [] {
                int rc = -100;
                std::string text = create(0, &rc);
                return std::to_string(rc) + " " + text;
            },
            &ok);
        c.expect(ok, "every creator ended well");
        int made = 0, found = 0;
        std::set<std::string> texts;
        for (const std::string &a : answers) {
            std::istringstream words(a);
            std::string code, text;
            words >> code >> text;
            // The comparison counts as 1 or 0. With eight creators the sums must be 1 and 7, which
            // leaves no room for any other code.
            made += code == "0";
            found += code == "4";
            // A creator that failed would add an empty text, so a single entry also means that
            // nobody came away without a UUID.
            texts.insert(text);
        }
        c.eq(made, 1, "creators that made the UUID");
        c.eq(found, n - 1, "creators that found it");
        c.eq(texts.size(), size_t(1), "distinct UUIDs handed out");
        c.expect(!texts.empty() && stored() == *texts.begin(), "the stored UUID is the one handed out");
        return c.failures();
    });
}

TEST(HostUuid, CreatorGivesUpWhenAnotherProcessHoldsTheLock)
{
    EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [] {
        Checks c;
        // The first pipe tells the parent that the lock is held; the second keeps the holder alive
        // until the parent closes its end.
        int ready[2], release[2];
        c.expect(pipe(ready) == 0 && pipe(release) == 0, "pipes");
        pid_t holder = fork();
        if (holder == 0) {
            int fd = open("/etc/.lockhostuuid", O_RDWR | O_CREAT, 0600);
            char b = 1;
            // The byte is sent only after the lock has been obtained, so the parent cannot start
            // its attempt too early.
            if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(ready[1], &b, 1) != 1)
                _exit(1);
            // The holder inherited this write end as well. While it stayed open, the read below
            // would never see the end of the pipe, even after the parent closed its own.
            close(release[1]);
            _exit(read(release[0], &b, 1) == 0 ? 0 : 2);
        }
        char b;
        // If the holder dies before it writes, the read below then returns 0 instead of waiting
        // for ever.
        close(ready[1]);
        c.expect(read(ready[0], &b, 1) == 1, "holder has the lock");
        // Shortens the wait for the lock to 300 ms, as the lock is certain to stay held for the
        // whole attempt.
        uuid_host_lock_set_timeout_ms(300);
        os_uuid *u = reinterpret_cast<os_uuid *>(1);
        c.eq(create_os_uuid(nullptr, &u, 0), UUID_ERR_GENERATE, "create while the lock is held");
        c.expect(u == nullptr, "nothing handed out");
        c.expect(!exists(kPrimary) && !exists(kSecond) && !exists(kChecksum), "nothing written");
        // The end of this pipe is what the holder waits for. It then exits, and with its last
        // descriptor the lock goes too.
        close(release[1]);
        int status = 0;
        // Waiting for the exit guarantees that the lock is free before the next create.
        waitpid(holder, &status, 0);
        int rc = -100;
        create(0, &rc);
        c.eq(rc, 0, "create after the holder ended");
        struct stat st;
        c.expect(stat("/etc/.lockhostuuid", &st) == 0 && st.st_uid == 0 &&
                     (st.st_mode & 0777) == 0600,
                 "lock file root's alone");
        return c.failures();
    });
}

// The VMware backdoor of this machine: unless it is a VMware guest, the instruction faults in
// the probing child (or the answer says no VMware), and the caller goes on unharmed.
TEST(HostUuid, RealBackdoorProbeFailsSafelyOffVmware)
{
    std::optional<std::string> vendor = get("/sys/class/dmi/id/sys_vendor");
    // Without this file the vendor is unknown, and the test goes on as on a machine that is not a
    // VMware guest.
    if (vendor && vendor->find("VMware") != std::string::npos)
        GTEST_SKIP() << "a VMware guest";
    char text[OS_UUID_TEXT_LEN + 1] = "";
    int rc = uuid_vmware_probe(text);
    EXPECT_TRUE(rc == -3 || rc == -1) << rc;
    EXPECT_EQ(uuid_vmware_probe(nullptr), -4);
    int status = 0;
    // With WNOHANG a child still running would give 0 and an unreaped one its process id; -1 means
    // that there is no child at all.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "the probing child is reaped";
}

TEST(HostUuid, RealBackdoorOffVmwareLeadsToAGeneratedUuid)
{
    std::optional<std::string> vendor = get("/sys/class/dmi/id/sys_vendor");
    if (vendor && vendor->find("VMware") != std::string::npos)
        GTEST_SKIP() << "a VMware guest";
    RootOptions opt;
    // Keeps the machine's own probe in use, so the whole path from a failed probe to the generator
    // is run.
    opt.real_backdoor = true;
    EXPECT_IN_PRIVATE_ROOT(opt, [] {
        Checks c;
        int rc = -100;
        std::string text = create(0, &rc);
        c.eq(rc, 0, "create");
        c.expect(is_version1(text), "generated: " + text);
        return c.failures();
    });
}

TEST(HostUuid, NullOutPointersAreRefused)
{
    // The text pointer is what is refused; a null length alone is allowed elsewhere.
    EXPECT_EQ(get_os_uuid_str(nullptr, nullptr, nullptr), UUID_ERR_INTERNAL);
    EXPECT_EQ(get_os_uuid(nullptr, nullptr), UUID_ERR_INTERNAL);
    EXPECT_EQ(create_os_uuid(nullptr, nullptr, 0), UUID_ERR_INTERNAL);
    EXPECT_EQ(get_os_uuid_str_new(nullptr, nullptr, nullptr), UUID_ERR_INTERNAL);
    // A valid record makes the null text pointer the only possible reason for the first refusal.
    os_uuid u{};
    EXPECT_EQ(os_uuid_to_string(nullptr, &u, nullptr, nullptr), UUID_ERR_INTERNAL);
    EXPECT_EQ(os_uuid_to_string(nullptr, nullptr, nullptr, nullptr), UUID_ERR_INTERNAL);
    EXPECT_EQ(uuid_free(nullptr, nullptr), 0);
}

// Trace output: where lines go for each setting. The child's standard output is a file here.
struct TraceRow {
    // The row's settings come first, then what they must lead to. When both in_file and on_stdout
    // are false, the error line must appear nowhere.
    const char *name;
    const char *level;         // UUID_API_DEBUG_LEVEL; null: unset
    bool file;                 // UUID_API_DEBUG_FILE names /etc/trace.log
    bool link;                 // ... which is a symbolic link to /etc/victim
    bool in_file, on_stdout;   // where the error line is expected
    bool progress;             // progress lines expected too
};

TEST(HostUuid, TraceLinesGoWhereTheSettingsSay)
{
    const TraceRow rows[] = {
        {"unset: errors on standard output", nullptr, true, false, false, true, false},
        {"level 0 with a file: errors still on standard output", "0", true, false, false, true,
         false},
        {"level 1 with a file: errors and progress in the file", "1", true, false, true, false, true},
        {"level 1 without a file: on standard output", "1", false, false, false, true, true},
        {"level 1, file is a link: not followed", "1", true, true, false, true, true},
        {"negative level: silent", "-1", true, false, false, false, false},
    };
    for (const TraceRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_IN_PRIVATE_ROOT(RootOptions{}, [&] {
            Checks c;
            // Descriptor 1 is pointed at a file in the private root, so the trace lines sent to
            // standard output can be read back.
            int out = open("/etc/stdout", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            c.expect(out >= 0 && dup2(out, 1) == 1, "standard output redirected");
            if (row.level)
                setenv("UUID_API_DEBUG_LEVEL", row.level, 1);
            else
                unsetenv("UUID_API_DEBUG_LEVEL");
            if (row.file)
                setenv("UUID_API_DEBUG_FILE", "/etc/trace.log", 1);
            if (row.link) {
                c.expect(put("/etc/victim", "keep"), "victim");
                c.expect(symlink("/etc/victim", "/etc/trace.log") == 0, "link");
            }
            // The file made for the trace is its owner's alone whatever the umask says.
            umask(0);
            // Has to come after the environment is set, because this call is what takes up the two
            // variables. It also writes the progress line looked for below.
            uuid_initialize(nullptr, 0, nullptr);
            struct stat st {};
            if (row.in_file)
                c.eq(lstat("/etc/trace.log", &st) == 0 ? int(st.st_mode & 07777) : -1, 0600,
                     "trace file mode");
            // An error: the state file cannot be replaced while a directory stands there.
            c.expect(mkdir("/etc/.statehostuuid", 0755) == 0 && put("/etc/.statehostuuid/x", "x"),
                     "state file blocked");
            char *t = nullptr;
            // Generation must replace the state file. The non-empty directory in its place makes
            // that fail, which gives code 5 and the error line that the row sends to one place or
            // the other.
            c.eq(get_os_uuid_str_new(nullptr, &t, nullptr), UUID_ERR_GENERATE, "new UUID");
            const std::string error = "\twriteToFile: Error in fwrite.\n";
            const std::string progress = "\tuuid_initialize: done.\n";
            // Reading through the link would return the victim's content, so that row counts the
            // trace file as empty; the victim is checked on its own below.
            std::string in_file = row.link ? "" : get("/etc/trace.log").value_or("");
            std::string on_stdout = get("/etc/stdout").value_or("");
            c.eq(in_file.find(error) != std::string::npos, row.in_file, "error line in the file");
            c.eq(on_stdout.find(error) != std::string::npos, row.on_stdout,
                 "error line on standard output");
            // Where the progress line lands is not separated here, only whether it was written. At
            // level 0 errors appear without it.
            c.eq((in_file + on_stdout).find(progress) != std::string::npos, row.progress,
                 "progress line");
            if (row.link)
                c.eq(get("/etc/victim").value_or(""), std::string("keep"), "link target untouched");
            return c.failures();
        });
    }
}

}  // namespace
