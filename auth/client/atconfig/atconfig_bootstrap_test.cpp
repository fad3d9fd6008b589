// The profile directory of root, of users with and without a home and of services' data
// directories; the configuration directory made owner-only and refused when someone else could
// write it; the local configuration with its defaults and its recovery; the global
// configuration opened once per process.
#include "client/atconfig/atconfig_bootstrap.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "client/atconfig/atconfig_profile_test_support.h"
#include "client/atconfig/atconfig_test_support.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_test_support.h"
#include "client/utils/at_object_manager.h"

namespace {

namespace fs = std::filesystem;
using at_test::TempDir;
using atconfig_test::slurp;
using atconfig_test::Str;

// The text is returned on failure too: the refusal tests compare it with the empty string, to show
// that a failed look-up leaves nothing usable in the output.
std::string profile_dir(const char *data_dir, int *rc)
{
    // A new string for each call, because atconfig_get_profile_dir demands an output that is fresh
    // or empty.
    Str out;
    *rc = atconfig_get_profile_dir(data_dir, out.get());
    return out.text();
}

// Uses lstat, so a symbolic link shows its own mode and not its target's. The mask 07777 keeps the
// set-id and sticky bits, so a directory with mode 01700 does not pass for 0700. A path that
// cannot be read gives 0, which matches none of the expected modes.
mode_t mode_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The body runs in a child process because such tests swap the accounts, set environment variables
// or change the user, and none of that may reach the tests that follow.
int run_skippable(const std::function<int()> &fn)
{
    return at_test::run_in_child(fn);
}

// The values of a configuration file as the store reads them.
struct Values {
    // This store is separate from the one under test, so what it returns has been through the
    // file.
    atconfig_test::Store st;
    explicit Values(const std::string &file) : st(file) {}
    std::string text(const std::string &sect, const std::string &name)
    {
        // A failed read of whatever kind becomes "<absent>", so a comparison fails with a readable
        // text instead of passing on an empty one.
        std::string v;
        return st.get_string(sect, name, &v) == 0 ? v : "<absent>";
    }
    int32_t number(const std::string &sect, const std::string &name)
    {
        // The marker -12345 stands for a failed read. It keeps a missing integer apart from a
        // stored 0, which several checks expect; a value of exactly -12345 could not be told from
        // a missing one.
        int32_t v = -12345;
        return st.get_int(sect, name, &v) == 0 ? v : -12345;
    }
};

// Levels of a section path are separated by one backslash, written as two in the source. There is
// none at the front, because the file back end rejects a leading backslash when it resolves a
// path.
const std::string kCM = "Security\\Authentication\\Credential Manager";
const std::string kClient = "Security\\Authentication\\Client";

TEST(ProfileBootstrap, ANewProfileGetsAllEighteenDefaults)
{
    TempDir data;
    // A known mask is set for the check further down. Under 022 a directory made with mode 0777
    // would come out as 0755, so the 0700 results below cannot come from the mask alone.
    mode_t old = umask(022);
    int rc = 0;
    std::string profile = profile_dir(data.path().c_str(), &rc);
    ASSERT_EQ(0, rc);
    // The profile is the data directory plus the account name, so this expectation holds only when
    // the tests run as root.
    EXPECT_EQ(data.path() + "/root", profile);
    Str p(profile);
    atconfig_t *c = atconfig_create_local_config(p.get());
    ASSERT_NE(nullptr, c) << atconfig_test::err_texts();
    // One call does two things: it returns the mask in force, which must still be 022, and it puts
    // the earlier one back.
    EXPECT_EQ(022, umask(old)) << "the process umask is left alone";
    const std::string cfg = profile + "/.QLNSat/profile";
    const std::string file = cfg + "/QLNSatlocal.conf";
    EXPECT_TRUE(atconfig_is_initialized(c));
    for (const std::string &d : {profile, profile + "/.QLNSat", cfg})
        EXPECT_EQ(0700, mode_of(d)) << d;
    EXPECT_EQ(0600, mode_of(file));
    // The configuration is released before the file is read again, and must not be used from here
    // on.
    atconfig_localconfig_cleanup(c);

    Values v(file);
    int rows = 0;
    // The table has no length of its own: the row with a null section ends it.
    for (const at_local_default_t *row = at_local_defaults; row->section != nullptr; row++) {
        SCOPED_TRACE(std::string(row->section) + "\\" + row->name);
        rows++;
        if (row->type == ATCONFIG_VALUE_INTEGER) {
            EXPECT_EQ(row->int_default, v.number(row->section, row->name));
        } else if (row->text_default[0] != '%') {
            // Texts that start with a percent sign are placeholders. The file holds their
            // expansion and not the table's text, so they are left out here and two of the
            // resulting paths are checked below.
            EXPECT_EQ(row->text_default, v.text(row->section, row->name));
        }
    }
    // Without the count, a table that ended too early would pass the loop with fewer rows checked.
    EXPECT_EQ(18, rows);
    EXPECT_EQ(cfg + "/certstore", v.text(kCM, "CredentialStoreDirectory"));
    EXPECT_EQ(cfg + "/systruststore", v.text(kCM, "SystemDefaultTrustDirectory"));
    EXPECT_EQ("pam localhost", v.text(kClient, "ClientAuthSequence"));
    EXPECT_EQ(120, v.number(kClient, "ProtocolTimeout"));
    // A present 0 is meant here: had the value been missing, number() would have given -12345.
    EXPECT_EQ(0, v.number(kClient + "\\SSL", "AllowV2"));
}

TEST(ProfileBootstrap, StoredValuesStayAndAnUnexpandedPlaceholderIsExpanded)
{
    TempDir data;
    const std::string cfg = data.path() + "/root/.QLNSat/profile";
    fs::create_directories(cfg);
    // create_directories applies the process umask. Under 002 the directories would be 0775, thus
    // group-writable, and the library would refuse them; setting the modes outright makes the test
    // independent of the mask.
    fs::permissions(data.path() + "/root", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(data.path() + "/root/.QLNSat", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(cfg, fs::perms::owner_all, fs::perm_options::replace);
    {
        // No file exists yet. The back end's initialize then reports a load failure but keeps its
        // empty tree, and the state is set to ready by hand before values are written. The inner
        // block ends this store before the library opens the same file.
        atconfig_test::Store st(cfg + "/QLNSatlocal.conf");
        st.get()->state = ATCONFIG_STATE_READY;
        // The stored values differ from the defaults, "pam" against "pam localhost" and level 3
        // against 1, so a default written over them would show.
        ASSERT_EQ(0, st.set_string(kClient, "ClientAuthSequence", "pam"));
        // A placeholder left literally in the file is the one stored text that must change: it
        // becomes the certstore path below the configuration directory.
        ASSERT_EQ(0, st.set_string(kCM, "CredentialStoreDirectory", "%StoreDir%"));
        ASSERT_EQ(0, st.set_int(kCM, "SecurityLevel", 3));
    }
    Str p(data.path() + "/root");
    atconfig_t *c = atconfig_create_local_config(p.get());
    ASSERT_NE(nullptr, c) << atconfig_test::err_texts();
    atconfig_localconfig_cleanup(c);
    Values v(cfg + "/QLNSatlocal.conf");
    EXPECT_EQ("pam", v.text(kClient, "ClientAuthSequence"));
    EXPECT_EQ(3, v.number(kCM, "SecurityLevel"));
    EXPECT_EQ(cfg + "/certstore", v.text(kCM, "CredentialStoreDirectory"));
    // ConnectTimeout was not stored above, so 30 shows that the missing defaults are still added
    // to a file that already has values.
    EXPECT_EQ(30, v.number(kClient, "ConnectTimeout"));
}

TEST(ProfileBootstrap, AnEmptyConfigurationIsRecoveredFromItsLastKnownGoodCopy)
{
    TempDir data;
    const std::string cfg = data.path() + "/root/.QLNSat/profile";
    Str p(data.path() + "/root");
    // A first creation makes the directories; then the file is emptied and a copy put beside.
    atconfig_t *c = atconfig_create_local_config(p.get());
    ASSERT_NE(nullptr, c) << atconfig_test::err_texts();
    atconfig_localconfig_cleanup(c);
    const std::string file = cfg + "/QLNSatlocal.conf";
    // "Recovered" is a name the test makes up, so finding it later proves that the content came
    // from the copy. The sequence "localhost" also differs from the default "pam localhost".
    const std::string copy_text =
        "[Security\\Authentication\\Client]\n\"ClientAuthSequence\"=\"localhost\"\n"
        "\"Recovered\"=dword:00000007\n";
    // An empty file counts as a lost one, just as a missing file does, and is what sets off the
    // recovery.
    ASSERT_TRUE(atconfig_test::write_text(file, ""));
    ASSERT_TRUE(atconfig_test::write_text(file + ".lastknowngoodcopy", copy_text));

    c = atconfig_create_local_config(p.get());
    ASSERT_NE(nullptr, c) << atconfig_test::err_texts();
    atconfig_localconfig_cleanup(c);
    Values v(file);
    EXPECT_EQ(7, v.number(kClient, "Recovered"));
    EXPECT_EQ("localhost", v.text(kClient, "ClientAuthSequence")) << "the copy's value stays";
    EXPECT_EQ(cfg + "/certstore", v.text(kCM, "CredentialStoreDirectory")) << "defaults added";
    // The copy held two values before the call. The commit that adds the defaults writes the same
    // text to the file and then to the copy, so the two must agree byte for byte.
    EXPECT_EQ(slurp(file), slurp(file + ".lastknowngoodcopy"))
        << "the commit of the defaults refreshes the copy";
    EXPECT_EQ(0600, mode_of(file + ".lastknowngoodcopy"));
    EXPECT_EQ(0600, mode_of(file));
    // Temporary files are named with ".tmp.", the process and a counter, and a completed commit
    // renames them away. One found here would mean a write that was not finished.
    for (const auto &e : fs::directory_iterator(cfg))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();
}

TEST(ProfileBootstrap, AnEmptyCopyRecoversNothingAndDefaultsFillTheFile)
{
    TempDir data;
    const std::string cfg = data.path() + "/root/.QLNSat/profile";
    Str p(data.path() + "/root");
    atconfig_t *c = atconfig_create_local_config(p.get());
    ASSERT_NE(nullptr, c);
    atconfig_localconfig_cleanup(c);
    // With both the file and its copy empty there is nothing to recover, and creation must go on
    // with the defaults instead of failing.
    ASSERT_TRUE(atconfig_test::write_text(cfg + "/QLNSatlocal.conf", ""));
    ASSERT_TRUE(atconfig_test::write_text(cfg + "/QLNSatlocal.conf.lastknowngoodcopy", ""));
    c = atconfig_create_local_config(p.get());
    ASSERT_NE(nullptr, c);
    atconfig_localconfig_cleanup(c);
    Values v(cfg + "/QLNSatlocal.conf");
    EXPECT_EQ(1, v.number(kCM, "SecurityLevel"));
}

TEST(ProfileBootstrap, RootProfileComesFromTheDataDirectoryOrTheFixedPlaces)
{
    struct Row {
        const char *name;
        bool data_dir;
        bool lhc;
        std::string expect; // "D" data dir, "L" lhc dir
    };
    // The data directory wins over KQR_LHC_DIR, and the fixed place is used only when neither is
    // given. Root gets "root" appended below a data directory, but takes KQR_LHC_DIR itself as its
    // profile.
    const Row rows[] = {
        {"data directory", true, false, "D/root"},
        {"data directory wins over KQR_LHC_DIR", true, true, "D/root"},
        {"no data directory", false, false, "/var/QLNSat"},
        {"no data directory, KQR_LHC_DIR", false, true, "L"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The directories belong to the parent process and outlive the child, which only works
        // inside them.
        TempDir data, lhc;
        int rc = run_skippable([&] {
            if (!atconfig_test::private_accounts("/root", "/nonexistent"))
                return at_test::kChildCannotSetUp;
            if (r.lhc)
                setenv("KQR_LHC_DIR", lhc.path().c_str(), 1);
            std::string expect = r.expect;
            // Only the leading letter is replaced: with the data directory /tmp/a, "D/root"
            // becomes "/tmp/a/root". A text that starts with a slash is already a full path and
            // stays.
            if (expect[0] == 'D')
                expect = data.path() + expect.substr(1);
            else if (expect == "L")
                expect = lhc.path();
            int code = 0;
            std::string got = profile_dir(r.data_dir ? data.path().c_str() : nullptr, &code);
            CHILD_CHECK(code == 0 && got == expect, 1);
            // The configuration is made there.
            Str p(got);
            atconfig_t *c = atconfig_create_local_config(p.get());
            CHILD_CHECK(c != nullptr, 2);
            atconfig_localconfig_cleanup(c);
            CHILD_CHECK(atconfig_test::exists(got + "/.QLNSat/profile/QLNSatlocal.conf"), 3);
            return 0;
        });
        EXPECT_CHILD_OK(rc);
    }
}

// The unprivileged user's profile, with its home, data directory and settings as each row has
// them; "H" stands for the home made for the row, "D" for the data directory, "B" for
// KQR_PROFILE_BASE_DIR and "L" for KQR_LHC_DIR.
TEST(ProfileBootstrap, UserProfileComesFromTheHomeOrTheHomelessPlaces)
{
    struct Row {
        const char *name;
        bool home;                 // a usable home of the user's own
        bool keep_data_dir;        // KQR_DONOT_IGNORE_DATA_DIR=1
        bool base;                 // KQR_PROFILE_BASE_DIR
        bool lhc;                  // KQR_LHC_DIR
        const char *global;        // content of the global configuration, or null
        std::string expect;        // or "refused"
    };
    const std::string users = "[Security\\Authentication\\Credential Manager\\Profiles\\Users]\n";
    // Each row passes a data directory to the look-up, which counts only when
    // KQR_DONOT_IGNORE_DATA_DIR is set. For a user without a home, KQR_PROFILE_BASE_DIR and the
    // configured alternate directory each win over KQR_LHC_DIR, as the rows that set both show.
    const Row rows[] = {
        {"home", true, false, false, false, nullptr, "H"},
        {"home, the data directory ignored", true, false, false, false, nullptr, "H"},
        {"data directory kept", true, true, false, false, nullptr, "D/nobody"},
        {"no home", false, false, false, false, nullptr, "/var/QLNSat/profiles/nobody"},
        {"no home, KQR_LHC_DIR", false, false, false, true, nullptr, "L/profiles/nobody"},
        {"no home, KQR_PROFILE_BASE_DIR", false, false, true, true, nullptr, "B/nobody"},
        {"no home, alternate directory", false, false, false, true,
         "\"AlternateUserProfileDir\"=\"/var/alt\"\n", "/var/alt/nobody"},
        {"no home, homeless users refused", false, false, false, false,
         "\"AllowHomelessUsers\"=dword:00000000\n", "refused"},
        {"no home, homeless users allowed", false, false, false, false,
         "\"AllowHomelessUsers\"=dword:00000001\n", "/var/QLNSat/profiles/nobody"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir top;
        // The unprivileged user must be able to pass through this directory to reach the ones
        // below it.
        chmod(top.path().c_str(), 0755);
        const std::string home = top.path() + "/home", data = top.path() + "/data",
                          base = top.path() + "/base", lhc = top.path() + "/lhc";
        int rc = run_skippable([&] {
            if (!atconfig_test::private_accounts("/root", r.home ? home : "/nonexistent"))
                return at_test::kChildCannotSetUp;
            for (const std::string &d : {home, data, base, lhc})
                fs::create_directories(d);
            // The home is itself the profile directory here, so it must belong to the user and be
            // closed to writing by group and others, or the look-up would refuse it.
            chown(home.c_str(), at_test::kNobody, at_test::kNogroup);
            chmod(home.c_str(), 0700);
            // The parents are open to everyone, with the sticky bit, so that the user can make a
            // directory of its own in them. The ownership check starts at the profile directory,
            // so these modes do not cause a refusal.
            for (const std::string &d : {data, base, lhc})
                chmod(d.c_str(), 01777);
            fs::create_directories("/var/QLNSat/profiles");
            chmod("/var/QLNSat/profiles", 01777);
            fs::create_directories("/var/alt");
            chmod("/var/alt", 01777);
            if (r.global != nullptr) {
                fs::create_directories("/etc/qx/wqn");
                atconfig_test::write_text(ATCONFIG_GLOBAL_FILE, users + r.global);
                // Readable by the user: the store opens its lock (the file itself) for writing.
                chmod(ATCONFIG_GLOBAL_FILE, 0666);
            }
            // The order matters: the directories under /etc and /var need root, so they are made
            // before the user is changed. The registry must be up as well, since without it
            // atconfig_get_global_config returns null.
            if (object_manager_initialize() != 0 || !at_test::become_nobody())
                return at_test::kChildCannotSetUp;
            if (r.keep_data_dir)
                setenv("KQR_DONOT_IGNORE_DATA_DIR", "1", 1);
            if (r.base)
                setenv("KQR_PROFILE_BASE_DIR", base.c_str(), 1);
            if (r.lhc)
                setenv("KQR_LHC_DIR", lhc.c_str(), 1);
            int code = 0;
            std::string got = profile_dir(data.c_str(), &code);
            if (r.expect == "refused") {
                // A refusal must give both the code and an empty path. The child stops here, as
                // there is no directory to create a configuration in.
                CHILD_CHECK(code == QLNSAT_ERR_NOTSUPPORTED && got.empty(), 1);
                return 0;
            }
            std::string expect = r.expect;
            if (expect == "H")
                expect = home;
            else if (expect[0] == 'D')
                expect = data + expect.substr(1);
            else if (expect[0] == 'B')
                expect = base + expect.substr(1);
            else if (expect[0] == 'L')
                expect = lhc + expect.substr(1);
            if (code != 0 || got != expect)
                std::fprintf(stderr, "got <%s> (%#x), expected <%s>\n", got.c_str(), code,
                             expect.c_str());
            CHILD_CHECK(code == 0 && got == expect, 2);
            Str p(got);
            atconfig_t *c = atconfig_create_local_config(p.get());
            CHILD_CHECK(c != nullptr, 3);
            atconfig_localconfig_cleanup(c);
            struct stat st;
            // The directory must belong to the unprivileged user with mode 0700, whether the test
            // made it (the home) or the library did (the other places).
            CHILD_CHECK(lstat(got.c_str(), &st) == 0 && st.st_uid == at_test::kNobody &&
                            (st.st_mode & 0777) == 0700,
                        4);
            return 0;
        });
        EXPECT_CHILD_OK(rc);
    }
}

TEST(ProfileBootstrap, AProfileDirectoryOthersCouldWriteIsRefused)
{
    struct Row {
        const char *name;
        std::function<void(const std::string &profile, const std::string &elsewhere)> make;
    };
    const Row rows[] = {
        {"group-writable", [](const std::string &p, const std::string &) {
             fs::create_directories(p);
             // The mode is set by a separate chmod because the umask would have cut it down at
             // creation.
             chmod(p.c_str(), 0770);
         }},
        {"writable by others", [](const std::string &p, const std::string &) {
             fs::create_directories(p);
             // Mode 0707 gives the group nothing, so this row fails only on the write bit of
             // others.
             chmod(p.c_str(), 0707);
         }},
        {"owned by another user", [](const std::string &p, const std::string &) {
             fs::create_directories(p);
             chmod(p.c_str(), 0700);
             // The mode is the right one here, so only the owner can cause the refusal.
             chown(p.c_str(), at_test::kNobody, at_test::kNogroup);
         }},
        {"a symbolic link", [](const std::string &p, const std::string &e) {
             fs::create_directories(e);
             // The link's target is a private directory of the right user and would be accepted by
             // itself, so the refusal is due to the link.
             chmod(e.c_str(), 0700);
             fs::create_directory_symlink(e, p);
         }},
        {"a file", [](const std::string &p, const std::string &) {
             atconfig_test::write_text(p, "x");
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir data;
        const std::string profile = data.path() + "/root";
        r.make(profile, data.path() + "/elsewhere");
        int rc = 0;
        EXPECT_EQ("", profile_dir(data.path().c_str(), &rc));
        EXPECT_EQ(QLNSAT_ERR_ACCESSDENIED, rc);
        // Records of this expected failure are dropped so that they do not run into the next row.
        at_err_clear();
    }
}

TEST(ProfileBootstrap, ConfigurationDirectoriesOthersCouldWriteAreRefused)
{
    struct Row {
        const char *name;
        const char *sub;
        mode_t mode;
        bool link;
    };
    const Row rows[] = {
        {".QLNSat group-writable", ".QLNSat", 0770, false},
        {"profile writable by others", ".QLNSat/profile", 0777, false},
        {".QLNSat a link", ".QLNSat", 0700, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir data;
        const std::string profile = data.path() + "/root";
        fs::create_directories(profile + "/.QLNSat/profile");
        // All three levels start out acceptable, so each row has exactly one thing wrong with it.
        chmod(profile.c_str(), 0700);
        chmod((profile + "/.QLNSat").c_str(), 0700);
        chmod((profile + "/.QLNSat/profile").c_str(), 0700);
        const std::string target = profile + "/" + r.sub;
        if (r.link) {
            // The real directory, with its contents and modes, is moved aside and linked back:
            // each path still leads to the same place, and only the link is new.
            fs::rename(target, data.path() + "/moved");
            fs::create_directory_symlink(data.path() + "/moved", target);
        } else {
            chmod(target.c_str(), r.mode);
        }
        Str dir(profile);
        EXPECT_EQ(QLNSAT_ERR_ACCESSDENIED, atconfig_create_dir(dir.get()));
        // A second string is needed because atconfig_create_dir changes its argument in place;
        // with the first one the subdirectory would be appended twice.
        Str p(profile);
        EXPECT_EQ(nullptr, atconfig_create_local_config(p.get()));
        at_err_clear();
    }
}

TEST(ProfileBootstrap, CreatingAnExistingConfigurationDirectoryChangesNothing)
{
    TempDir data;
    const std::string profile = data.path() + "/root";
    Str dir(profile);
    ASSERT_EQ(0, atconfig_create_dir(dir.get()));
    EXPECT_EQ(profile + "/.QLNSat/profile", dir.text());
    struct stat before, after;
    ASSERT_EQ(0, stat(dir.text().c_str(), &before));
    // A mask different from the usual one makes a call that replaced it visible.
    mode_t old = umask(027);
    Str again(profile);
    EXPECT_EQ(0, atconfig_create_dir(again.get()));
    EXPECT_EQ(027, umask(old));
    ASSERT_EQ(0, stat(again.text().c_str(), &after));
    // The same inode shows that the directory was not removed and made again, and an unchanged
    // modification time that no entry was added or removed in it.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

    Str empty("");
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, atconfig_create_dir(empty.get()));
    // 2100 characters exceed ATCONFIG_DIR_MAX (2047), so the path is refused for its length.
    Str longer(data.path() + "/" + std::string(2100, 'x'));
    EXPECT_EQ(QLNSAT_ERR_NAMETOOLONG, atconfig_create_dir(longer.get()));
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, atconfig_get_profile_dir(data.path().c_str(), nullptr));
    at_err_clear();
}

TEST(ProfileBootstrap, TheGlobalConfigurationIsOpenedOncePerProcess)
{
    TempDir root;
    int rc = run_skippable([&] {
        if (!atconfig_test::private_accounts("/root", "/nonexistent"))
            return at_test::kChildCannotSetUp;
        CHILD_CHECK(object_manager_initialize() == 0, 1);
        // A missing file gives null, and that result is not kept: once the file has been written,
        // the next call in the same process opens it.
        CHILD_CHECK(atconfig_get_global_config() == nullptr, 2); // no file: none
        fs::create_directories("/etc/qx/wqn");
        atconfig_test::write_text(ATCONFIG_GLOBAL_FILE,
                                  "[Security\\Authentication\\Scrambling]\n\"V\"=hex:01,02\n");
        atconfig_t *first = atconfig_get_global_config();
        CHILD_CHECK(first != nullptr && atconfig_is_initialized(first), 3);
        CHILD_CHECK(atconfig_get_global_config() == first, 4);
        CHILD_CHECK(get_global_config_singleton() == first, 5);
        unsigned char *data = nullptr;
        int len = 0;
        // The text "hex:01,02" stands for two bytes, hence length 2 and a second byte of 2. The
        // block is the caller's and is freed below.
        CHILD_CHECK(atconfig_get_global_binary("Security\\Authentication\\Scrambling", "V", &data,
                                               &len) == 0 &&
                        len == 2 && data[1] == 2,
                    6);
        at_free(data);
        // An absent value is an ordinary answer for this function, so besides the code the test
        // demands that no error record was pushed.
        CHILD_CHECK(atconfig_get_global_binary("Security\\Authentication\\Scrambling", "W", &data,
                                               &len) == QLNSAT_ERR_NOTFOUND &&
                        at_err_count() == 0,
                    7);
        // The registry owns the global configuration, so the pointer in first is dead after this
        // call.
        CHILD_CHECK(object_manager_finalize() == 0, 8); // frees it
        // Without a registry the file is still read for the call.
        CHILD_CHECK(atconfig_get_global_binary("Security\\Authentication\\Scrambling", "V", &data,
                                               &len) == 0 &&
                        len == 2,
                    9);
        at_free(data);
        return 0;
    });
    EXPECT_CHILD_OK(rc);
}

}  // namespace
