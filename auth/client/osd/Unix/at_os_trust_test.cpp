// The check of a file's whole directory tree before it is loaded: who owns each part, who may
// write to it, what a sticky directory allows, links, and which part a refusal names.
#include "client/osd/at_os.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "client/common/at_test_support.h"

namespace {

using at_test::TempDir;

// Stands for no extra trusted owner. No file can be given this owner, since chown reads the value
// -1 as leaving the owner unchanged.
constexpr uid_t kNoOne = static_cast<uid_t>(-1);

// The check reports resolved paths, while the temporary directory's own name may contain links, so
// expected paths are resolved the same way before comparing. The path must exist, or canonical
// throws.
std::string real(const std::string &p)
{
    return std::filesystem::canonical(p).string();
}

TEST(AtOsTrustedTree, EveryPartMustBeOwnedAndUnwritableByOthers)
{
    // Only root may give a file to another user, and the rows below rely on that.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to hand files to another owner";
    struct Row {
        const char *name;
        mode_t file_mode;
        uid_t file_owner;
        // The sticky bit decides between two rows: 0777 is refused, 01777 is accepted, because in
        // a sticky directory other users cannot rename or remove entries they do not own. The file
        // inside is still judged by its own owner.
        mode_t dir_mode;
        uid_t dir_owner;
        uid_t trusted;  // the extra owner trusted besides root
        int expected;
        const char *culprit;  // "file", "dir" or "" when accepted
    } rows[] = {
        {"root's file in root's directory", 0755, 0, 0755, 0, kNoOne, 0, ""},
        {"group-writable file", 0775, 0, 0755, 0, kNoOne, 0x6059, "file"},
        {"world-writable file", 0646, 0, 0755, 0, kNoOne, 0x6059, "file"},
        {"group-writable directory", 0755, 0, 0775, 0, kNoOne, 0x6059, "dir"},
        {"world-writable directory", 0755, 0, 0777, 0, kNoOne, 0x6059, "dir"},
        {"sticky world-writable directory", 0755, 0, 01777, 0, kNoOne, 0, ""},
        {"sticky directory, untrusted file", 0755, at_test::kNobody, 01777, 0, kNoOne, 0x6059,
         "file"},
        {"another user's file", 0755, at_test::kNobody, 0755, 0, kNoOne, 0x6059, "file"},
        {"another user's directory", 0755, 0, 0755, at_test::kNobody, kNoOne, 0x6059, "dir"},
        {"the trusted owner's file and directory", 0755, at_test::kNobody, 0755,
         at_test::kNobody, at_test::kNobody, 0, ""},
        {"the trusted owner's group-writable file", 0775, at_test::kNobody, 0755, 0,
         at_test::kNobody, 0x6059, "file"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir top;
        // The parts above the directory under test are checked too, so this one must pass for the
        // row's own modes to decide the result.
        ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
        std::string dir = top.file("lib");
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::string file = dir + "/plugin.so";
        top.write("lib/plugin.so", "x", 0644);
        // Owner and mode are set explicitly after creation, so neither the umask nor the user
        // running the test influences a row.
        ASSERT_EQ(chown(file.c_str(), r.file_owner, 0), 0);
        ASSERT_EQ(chmod(file.c_str(), r.file_mode), 0);
        ASSERT_EQ(chown(dir.c_str(), r.dir_owner, 0), 0);
        ASSERT_EQ(chmod(dir.c_str(), r.dir_mode), 0);
        char resolved[PATH_MAX];
        EXPECT_EQ(at_os_check_trusted_tree(file.c_str(), r.trusted, resolved, sizeof resolved),
                  r.expected);
        // The one buffer serves both outcomes: on a refusal it names the offending part, on
        // success the resolved file. An accepted row has an empty culprit and therefore expects
        // the file.
        std::string culprit = std::string(r.culprit) == "dir" ? dir : file;
        EXPECT_EQ(resolved, real(culprit));
    }
}

// Opens up a directory two levels above the file while the nearer one stays at 0755, so a check of
// the file and its direct parent alone would miss it.
TEST(AtOsTrustedTree, AnyDirectoryAboveCounts)
{
    TempDir top;
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
    std::string mid = top.file("a"), low = top.file("a/b");
    ASSERT_EQ(mkdir(mid.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(low.c_str(), 0755), 0);
    std::string file = top.write("a/b/plugin.so", "x", 0755);
    char resolved[PATH_MAX];
    // Trusting the current user lets the test run without root. This accepted call comes first, so
    // the later refusal can only be due to the changed mode of mid.
    ASSERT_EQ(at_os_check_trusted_tree(file.c_str(), geteuid(), resolved, sizeof resolved), 0);
    ASSERT_EQ(chmod(mid.c_str(), 0777), 0);
    EXPECT_EQ(at_os_check_trusted_tree(file.c_str(), geteuid(), resolved, sizeof resolved),
              0x6059);
    EXPECT_EQ(resolved, real(mid));
}

// A link is followed and the checked target is what the caller is to open; a link in a
// directory nobody else can change leads nowhere unsafe, one whose target is unsafe is refused.
TEST(AtOsTrustedTree, LinksAreResolvedAndTheTargetChecked)
{
    // Link and target live in separate trees, so the mode of either can be changed without
    // touching the other.
    TempDir a, b;
    ASSERT_EQ(chmod(a.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(b.path().c_str(), 0755), 0);
    std::string target = b.write("target.so", "x", 0755);
    std::string link = a.file("plugin.so");
    std::filesystem::create_symlink(target, link);
    char resolved[PATH_MAX];
    EXPECT_EQ(at_os_check_trusted_tree(link.c_str(), geteuid(), resolved, sizeof resolved), 0);
    // The caller receives the target's path and not the link's, so what it opens is what was
    // checked.
    EXPECT_EQ(resolved, real(target));
    // Only the target's directory changes. The link and its own directory are as before, yet the
    // tree is now refused and the target's directory is named.
    ASSERT_EQ(chmod(b.path().c_str(), 0777), 0);
    EXPECT_EQ(at_os_check_trusted_tree(link.c_str(), geteuid(), resolved, sizeof resolved),
              0x6059);
    EXPECT_EQ(resolved, real(b.path()));
}

TEST(AtOsTrustedTree, RefusesWhatCannotBeLoaded)
{
    TempDir d;
    ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
    char resolved[PATH_MAX];
    // Four bytes cannot hold the resolved path, which must give 0x6003 and not a shortened name
    // that could lead to another file.
    char tiny[4];
    std::string file = d.write("plugin.so", "x", 0755);
    // A missing file has its own code, 0x6016, so a caller can tell it from a file that exists but
    // is refused with 0x6059.
    EXPECT_EQ(at_os_check_trusted_tree(d.file("none.so").c_str(), geteuid(), resolved,
                                       sizeof resolved),
              0x6016);
    EXPECT_EQ(at_os_check_trusted_tree(d.path().c_str(), geteuid(), resolved, sizeof resolved),
              0x6059);  // a directory is no file to load
    EXPECT_EQ(at_os_check_trusted_tree(file.c_str(), geteuid(), tiny, sizeof tiny), 0x6003);
    EXPECT_EQ(at_os_check_trusted_tree(nullptr, geteuid(), resolved, sizeof resolved), 0x6002);
    EXPECT_EQ(at_os_check_trusted_tree("", geteuid(), resolved, sizeof resolved), 0x6002);
    EXPECT_EQ(at_os_check_trusted_tree(file.c_str(), geteuid(), nullptr, 0), 0x6002);
}

}  // namespace
