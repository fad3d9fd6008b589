// Library handles and the exports of memory, log attributes, scrambling and the unsupported
// entry points. Cases that open handles run in a process of their own.
#include "client/api/at_client_handle.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/api/at_api_test_support.h"
#include "client/api/at_client_config.h"
#include "client/api/at_library.h"
#include "client/atconfig/atconfig_profile_test_support.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_api.h"
#include "qlnsat_library.h"

namespace {

namespace fs = std::filesystem;
using at_test::slurp;
using at_test::TempDir;

std::string config_file(void *h)
{
    char *name = nullptr;
    if (qlnsAtGetLocalConfigFileName(h, &name) != 0)
        return "<none>";
    std::string s = name;
    qlnsAtFree(name);
    return s;
}

using api_test::open_data_dir;

// The exports hand out void pointers, while the inner functions and the struct members need the
// typed handle.
at_client_handle_t *H(void *h)
{
    return static_cast<at_client_handle_t *>(h);
}

TEST(ClientHandle, ANewProfileGetsItsConfigurationStoresAndDirectories)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        qlnsat_profile_t p{};
        // The profile's members are plain char pointers, so the paths live in non-const strings
        // that must outlast the opening call.
        std::string d = data.path(), home = "/opt/home", lib = "/opt/lib", cat = "/opt/cat";
        p.kqr_data_dir = d.data();
        p.kqr_home_dir = home.data();
        p.kqr_use_libpath = lib.data();
        p.kqr_catalog_dir = cat.data();
        void *h = nullptr;
        CHILD_CHECK(qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0) == 0 && h != nullptr, 1);
        // The account's name is put below the data directory: for root and a data directory /tmp/x
        // the configuration is /tmp/x/root/.QLNSat/profile/QLNSatlocal.conf.
        const std::string cfg = d + "/root/.QLNSat/profile";
        CHILD_CHECK(config_file(h) == cfg + "/QLNSatlocal.conf", 2);
        // Opening has already written the file, with the credential store's full path in it.
        CHILD_CHECK(slurp(cfg + "/QLNSatlocal.conf").find("\"CredentialStoreDirectory\"=\"" + cfg +
                                                        "/certstore\"") != std::string::npos,
                  3);
        const at_dirs_t *dirs = at_client_handle_get_dirs(h);
        CHILD_CHECK(dirs->data_dir == d + "/root" && dirs->home_dir == home && dirs->lib_path == lib,
                  4);
        CHILD_CHECK(dirs->catalog_dir == nullptr, 5); // the catalog directory is not taken over
        int type = -1;
        CHILD_CHECK(at_client_get_broker_type(H(h), &type) == 0 && type == AT_BROKER_TYPE_NONE, 6);
        // The credential manager is ready as soon as the handle is open, and its store directory
        // exists on disk without a further call.
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(h));
        CHILD_CHECK(cm != nullptr && cm->method->is_initialized(cm) == 1, 7);
        CHILD_CHECK(fs::is_directory(cfg + "/certstore"), 8);
        SSL_CTX *ctx = nullptr;
        // The caller gets the same context the handle holds, with a reference of its own, so it
        // must be freed here although the handle keeps using it.
        CHILD_CHECK(at_client_get_ssl_ctx(H(h), nullptr, 0, &ctx) == 0 && ctx == H(h)->ssl_ctx &&
                      ctx != nullptr,
                  9);
        SSL_CTX_free(ctx);
        CHILD_CHECK(at_client_get_config(h) == at_client_get_lcl_cfg_ctx(H(h)), 10);
        // The static link of this program carries the broker protocol itself, not a stand-in.
        CHILD_CHECK(H(h)->protocol != nullptr && H(h)->protocol->method != nullptr, 12);
        // This was the only handle, so ending it has to bring the library's count back to 0.
        CHILD_CHECK(qlnsAtTerminate(h) == 0 && at_library_refcount() == 0, 11);
        return 0;
    }));
}

TEST(ClientHandle, OneDirectoryReachedThroughALinkGivesTheSameHandle)
{
    TempDir lhc, top;
    // Both names lead to one directory; the handle must be found by the directory, not by the
    // spelling of the path.
    const std::string real = top.path() + "/real", link = top.path() + "/link";
    fs::create_directories(real);
    fs::create_directory_symlink(real, link);
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *a = open_data_dir(real);
        void *b = open_data_dir(link);
        CHILD_CHECK(a != nullptr && a == b, 1);
        // Each open adds one reference to the shared data object and one to the library, so two
        // opens make 2 and 2.
        CHILD_CHECK(H(a)->own_obj->refcount == 2 && at_library_refcount() == 2, 2);
        // The name is taken while both references stand, to compare with what the handle says
        // after one of them has gone.
        const std::string file = config_file(a);
        CHILD_CHECK(qlnsAtTerminate(b) == 0, 3);
        CHILD_CHECK(config_file(a) == file, 4); // still usable after the first end
        // The internal look-up by either path finds it too (adding a reference, which, like a
        // handle's, comes with a library reference of its own here).
        CHILD_CHECK(library_init() == 0, 5);
        // The look-up is given the path through the link with the account's directory added, as
        // that is the profile the handle was opened for.
        CHILD_CHECK(at_ms_get_athandle(reinterpret_cast<at_client_handle_t **>(&b),
                                     (link + "/root").c_str()) == 0 &&
                      b == a,
                  5);
        // One reference was left from the two opens and the look-up with library_init added
        // another, so these two ends take the library's count from 2 to 0.
        CHILD_CHECK(qlnsAtTerminate(b) == 0 && qlnsAtTerminate(a) == 0, 6);
        CHILD_CHECK(at_library_refcount() == 0, 7);
        // Ended for good: a new start makes a working handle again.
        void *c = open_data_dir(link);
        // The new handle was opened through the link, so its file name may be spelt differently;
        // equivalent compares the files themselves.
        CHILD_CHECK(c != nullptr && fs::equivalent(config_file(c), file), 8);
        CHILD_CHECK(qlnsAtTerminate(c) == 0, 9);
        return 0;
    }));
}

TEST(ClientHandle, ALinkedConfigurationDirectoryInTheProfileFailsTheProfileCheck)
{
    TempDir lhc, data, elsewhere;
    // The account's directory is a real one, so the link at .QLNSat is the only thing the profile
    // check can object to.
    fs::create_directories(data.path() + "/root");
    const std::string link = data.path() + "/root/.QLNSat";
    fs::create_directory_symlink(elsewhere.path(), link);
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        qlnsat_profile_t p{};
        std::string d = data.path();
        p.kqr_data_dir = d.data();
        void *h = nullptr;
        CHILD_CHECK(qlnsAtInitEx(nullptr, &h, &p, 0, 0, 0) == 0x8002 && h == nullptr, 1);
        // The records the export logs and clears, seen through the call beneath it.
        at_client_handle_t *ah = nullptr;
        CHILD_CHECK(at_client_api_init(&ah, &p, 0) == 0x8002 && ah == nullptr, 5);
        // The whole stack is searched, since the record that names the link need not be the first
        // or the last one pushed.
        bool named = false;
        for (int i = 0; i < at_err_count(); i++)
            named = named || (at_err_get(i)->reason == 0x8002 &&
                              std::string(at_err_get(i)->text).find(link + " is a symbolic link") !=
                                  std::string::npos);
        CHILD_CHECK(named, 2);
        CHILD_CHECK(fs::is_empty(elsewhere.path()), 3); // nothing was made through the link
        // Both failed opens must have given back the library reference they took, or the count
        // would stay above 0.
        CHILD_CHECK(at_library_refcount() == 0, 4);
        return 0;
    }));
}

TEST(ClientHandle, InitTakesTheDataDirectoryFromTheEnvironment)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        // The variable is set inside the child process, so it cannot reach the other tests.
        setenv("KQR_DATA_DIR", data.path().c_str(), 1);
        void *h = nullptr;
        CHILD_CHECK(qlnsAtInit(nullptr, &h) == 0, 1);
        CHILD_CHECK(config_file(h) == data.path() + "/root/.QLNSat/profile/QLNSatlocal.conf", 2);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 3);
        return 0;
    }));
}

TEST(ClientHandle, RootWithoutADataDirectoryUsesTheFixedProfileAndKeepsItsDataObject)
{
    EXPECT_CHILD_OK(api_test::in_fresh_process("", [&] {
        // The arguments are the home directories of root and of nobody. Where the private set-up
        // cannot be made, the child says so instead of counting as a failure.
        if (!atconfig_test::private_accounts("/root", "/nonexistent"))
            return at_test::kChildCannotSetUp;
        void *a = nullptr, *b = nullptr;
        CHILD_CHECK(qlnsAtInit(nullptr, &a) == 0 && qlnsAtInit(nullptr, &b) == 0 && a == b, 1);
        CHILD_CHECK(config_file(a) == "/var/QLNSat/.QLNSat/profile/QLNSatlocal.conf", 2);
        // For the default profile the handle's own object and the shared one are the same, whereas
        // a data directory would give an object of its own.
        CHILD_CHECK(H(a)->own_obj == H(a)->shared_obj && H(a)->own_obj->is_default, 3);
        at_ms_dataobj_t *obj = H(a)->own_obj;
        // The default profile's object stays until the library ends (kept alive here by a
        // reference of the test's own); a new handle then owns it.
        CHILD_CHECK(library_init() == 0, 5);
        // The library's count is 3 here, two handles and the extra library_init, so after both
        // ends 1 is left and the library stays up.
        CHILD_CHECK(qlnsAtTerminate(a) == 0 && qlnsAtTerminate(b) == 0, 4);
        at_ms_dataobj_t *found = nullptr;
        // The same address proves that the object outlived its handle and was not made anew; its
        // owner is cleared because the handle is gone.
        CHILD_CHECK(at_ms_dataobj_search(&found, "/var/QLNSat") == 0 && found == obj, 6);
        CHILD_CHECK(found->owner == nullptr, 7);
        void *c = nullptr;
        // The third open takes the ownerless object over instead of adding a second one for the
        // same path.
        CHILD_CHECK(qlnsAtInit(nullptr, &c) == 0 && H(c)->own_obj == obj && obj->owner == c, 8);
        // The end of the handle takes the count from 2 to 1, and library_fini gives back the
        // test's own reference.
        CHILD_CHECK(qlnsAtTerminate(c) == 0 && library_fini(nullptr) == 0, 9);
        return 0;
    }));
}

TEST(ClientHandle, AUserWithoutAHomeGetsAProfileBelowTheHomelessDirectory)
{
    EXPECT_CHILD_OK(api_test::in_fresh_process("", [&] {
        if (!atconfig_test::private_accounts("/root", "/nonexistent"))
            return at_test::kChildCannotSetUp;
        fs::create_directories("/var/QLNSat/profiles");
        // Anyone may create entries here but only remove their own, which lets nobody make a
        // profile directory. The chmod sets the exact mode, which the umask could have narrowed at
        // creation.
        chmod("/var/QLNSat/profiles", 01777);
        // This comes after the set-up above, which needs root's rights.
        if (!at_test::become_nobody())
            return at_test::kChildCannotSetUp;
        void *h = nullptr;
        CHILD_CHECK(qlnsAtInit(nullptr, &h) == 0, 1);
        const std::string file = "/var/QLNSat/profiles/nobody/.QLNSat/profile/QLNSatlocal.conf";
        CHILD_CHECK(config_file(h) == file, 2);
        struct stat st;
        // The file's owner shows that the profile was made under the user's own account and not
        // left over from root's set-up.
        CHILD_CHECK(stat(file.c_str(), &st) == 0 && st.st_uid == at_test::kNobody, 3);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 4);
        return 0;
    }));
}

TEST(ClientHandle, AUserIgnoresTheDataDirectoryUnlessToldNotTo)
{
    TempDir top;
    // The temporary directory has to be passable for other accounts, or nobody could not reach the
    // home and data directories below it.
    api_test::open_to_all(top);
    const std::string home = top.path() + "/home", data = top.path() + "/data";
    EXPECT_CHILD_OK(api_test::in_fresh_process("", [&] {
        if (!atconfig_test::private_accounts("/root", home))
            return at_test::kChildCannotSetUp;
        fs::create_directories(home);
        fs::create_directories(data);
        // The home is handed to nobody and closed to others, while the data directory stays root's
        // and is writable for all; either one could therefore hold the profile, and the choice is
        // the library's.
        chown(home.c_str(), at_test::kNobody, at_test::kNogroup);
        chmod(home.c_str(), 0700);
        chmod(data.c_str(), 01777);
        if (!at_test::become_nobody())
            return at_test::kChildCannotSetUp;
        void *h = open_data_dir(data);
        // The data directory is passed in, yet the configuration lies in the home directory.
        CHILD_CHECK(h != nullptr && config_file(h) == home + "/.QLNSat/profile/QLNSatlocal.conf", 1);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 2);
        // The first handle has been ended, so the next open starts afresh and meets the variable.
        // The same call now gives a profile below the data directory, in a subdirectory named
        // after the account.
        setenv("KQR_DONOT_IGNORE_DATA_DIR", "1", 1);
        h = open_data_dir(data);
        CHILD_CHECK(h != nullptr &&
                      config_file(h) == data + "/nobody/.QLNSat/profile/QLNSatlocal.conf",
                  3);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 4);
        return 0;
    }));
}

TEST(ClientHandle, HomeOnlyFlagTakesNoDataDirectoryOrLibraryPath)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        // The data directory and the library path are set both here and in the profile below, so a
        // NULL library path shows that neither source was used.
        setenv("KQR_HOME_DIR", "/opt/fromenv", 1);
        setenv("KQR_DATA_DIR", data.path().c_str(), 1);
        setenv("KQR_USE_LIBPATH", "/opt/libenv", 1);
        qlnsat_profile_t p{};
        std::string empty, lib = "/opt/lib", pd = data.path();
        // An empty home member has to fall back to the environment, which is why /opt/fromenv is
        // expected below.
        p.kqr_home_dir = empty.data();
        p.kqr_data_dir = pd.data();
        p.kqr_use_libpath = lib.data();
        void *h = nullptr;
        // The 2 takes the home-only branch of qlnsAtInitEx.
        CHILD_CHECK(qlnsAtInitEx(nullptr, &h, &p, 2, 0, 0) == 0, 1);
        const at_dirs_t *dirs = at_client_handle_get_dirs(h);
        CHILD_CHECK(dirs->home_dir == std::string("/opt/fromenv") && dirs->lib_path == nullptr, 2);
        // Root without a data directory: the local-host-credential directory is its profile.
        CHILD_CHECK(dirs->data_dir == lhc.path(), 3);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 4);
        return 0;
    }));
}

// A profile whose local configuration has the broker section with its version and mode.
void make_broker_profile(const std::string &profile)
{
    // The caller passes the account's directory, not the data directory, because the .QLNSat level
    // comes directly below it.
    const std::string cfg = profile + "/.QLNSat/profile";
    fs::create_directories(cfg);
    // create_directories leaves the modes to the umask, so each level is set to owner-only by
    // hand.
    for (const std::string &d : {profile, profile + "/.QLNSat", cfg})
        chmod(d.c_str(), 0700);
    atconfig_test::write_text(cfg + "/QLNSatlocal.conf",
                              "[Security\\Authentication\\Authentication Broker]\n"
                              "\"Version\"=\"6.0\"\n\"Mode\"=dword:00000001\n");
}

TEST(ClientHandle, BrokerProfilesGiveTheSharedOrTheOwnBrokerType)
{
    TempDir top;
    const std::string data = top.path() + "/data";
    EXPECT_CHILD_OK(api_test::in_fresh_process("", [&] {
        // Private /etc and /var: root's default profile is "/var/QLNSat", and audit records of
        // broker profiles stay inside.
        if (!atconfig_test::private_accounts("/root", "/nonexistent"))
            return at_test::kChildCannotSetUp;
        make_broker_profile("/var/QLNSat");
        // The opening call adds the account's name, so the broker section has to lie in data/root
        // to be found when data is opened.
        make_broker_profile(data + "/root");
        void *shared = nullptr;
        CHILD_CHECK(qlnsAtInit(nullptr, &shared) == 0, 1);
        int type = -1;
        // The default profile has a broker section and there is no other profile in play, so its
        // handle has the shared type and its own configuration serves as the broker's.
        CHILD_CHECK(at_client_get_broker_type(H(shared), &type) == 0 && type == AT_BROKER_TYPE_SHARED,
                  2);
        CHILD_CHECK(at_client_get_broker_admin_ctx_by_type(H(shared)) != nullptr, 3);
        CHILD_CHECK(at_client_get_broker_config(H(shared)) == at_client_get_config(shared), 4);
        // The first handle stays open meanwhile, so both types exist side by side in one process.
        void *own = open_data_dir(data);
        CHILD_CHECK(own != nullptr && at_client_get_broker_type(H(own), &type) == 0 &&
                      type == AT_BROKER_TYPE_OWN,
                  5);
        // With the own type, the look-up by type must lead to the handle's own administration
        // context and not to a shared one.
        CHILD_CHECK(at_client_get_broker_admin_ctx_by_type(H(own)) ==
                      at_client_get_broker_admin_ctx(H(own)),
                  6);
        CHILD_CHECK(qlnsAtTerminate(own) == 0 && qlnsAtTerminate(shared) == 0, 7);
        return 0;
    }));
}

TEST(ClientHandle, BrokerTypeAcceptsOnlySharedAndOwn)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = open_data_dir(data.path());
        CHILD_CHECK(h != nullptr, 1);
        // 0 is the value a plain profile starts with, but it cannot be set; 3 and -1 lie on either
        // side of the accepted 1 and 2.
        for (int bad : {0, 3, -1})
            CHILD_CHECK(at_client_set_broker_type(H(h), bad) == QLNSAT_ERR_INVALIDARG, 2);
        int type = -1;
        // The value read back is still 0, so the refused calls changed nothing.
        CHILD_CHECK(at_client_get_broker_type(H(h), &type) == 0 && type == 0, 3);
        // The 2 is accepted and read back, which shows that a refusal does not block a later valid
        // call.
        CHILD_CHECK(at_client_set_broker_type(H(h), 2) == 0, 4);
        CHILD_CHECK(at_client_get_broker_type(H(h), &type) == 0 && type == 2, 5);
        CHILD_CHECK(at_client_set_broker_type(nullptr, 1) == QLNSAT_ERR_INVALIDARG, 6);
        CHILD_CHECK(at_client_get_broker_type(H(h), nullptr) == QLNSAT_ERR_INVALIDARG, 7);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 8);
        return 0;
    }));
}

TEST(ClientHandle, ClientSectionValuesAndTheConfigurationDirectory)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = open_data_dir(data.path());
        CHILD_CHECK(h != nullptr, 1);
        int32_t v = 0;
        // No section is named here, so the value comes from the client's own section, where a new
        // profile has 30.
        CHILD_CHECK(at_client_config_getval(H(h), nullptr, "ConnectTimeout", 1, &v) == 0 && v == 30,
                  2);
        int32_t n = 7;
        CHILD_CHECK(at_client_config_setval(H(h), "Extra", "Number", 1, &n) == 0, 3);
        // v still held 30; clearing it makes sure that the 7 expected next comes from the read.
        v = 0;
        CHILD_CHECK(at_client_config_getval(H(h), "Extra", "Number", 1, &v) == 0 && v == 7, 4);
        // A section that exists but lacks the key gives the same code as a section that has been
        // removed, checked further down.
        CHILD_CHECK(at_client_config_getval(H(h), "Extra", "Missing", 1, &v) == QLNSAT_ERR_NOTFOUND,
                  5);
        CHILD_CHECK(at_client_config_remove_section(H(h), nullptr, "Extra") == 0, 6);
        CHILD_CHECK(at_client_config_getval(H(h), "Extra", "Number", 1, &v) == QLNSAT_ERR_NOTFOUND,
                  7);
        CHILD_CHECK(at_client_config_getval(nullptr, nullptr, "ConnectTimeout", 1, &v) ==
                      QLNSAT_ERR_INVALIDARG,
                  8);
        // The string starts empty, is filled by the call and belongs to the test, which releases
        // it with at_strfini.
        at_string_t dir{nullptr, 0};
        CHILD_CHECK(at_client_get_config_dir(H(h), nullptr, &dir) == 0 &&
                      std::string(dir.str) == data.path() + "/root/.QLNSat/profile",
                  9);
        at_strfini(&dir);
        // This profile has no broker section, so its configuration does not count as a broker's
        // and the handle has none to offer.
        CHILD_CHECK(!is_broker_config(at_client_get_config(h)) && !at_client_get_broker_config(H(h)),
                  10);
        // Inner calls do not go through report(), so records of the refused ones above may still
        // be on the stack.
        at_err_clear();
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 11);
        return 0;
    }));
}

TEST(ClientHandle, MissingArgumentsAreRefusedWithoutAReference)
{
    TempDir lhc;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        CHILD_CHECK(qlnsAtInit(nullptr, nullptr) == QLNSAT_ERR_INVALIDARG, 1);
        CHILD_CHECK(qlnsAtInitEx(nullptr, nullptr, nullptr, 0, 0, 0) == QLNSAT_ERR_INVALIDARG, 2);
        CHILD_CHECK(qlnsAtTerminate(nullptr) == QLNSAT_ERR_INVALIDARG, 3);
        // The pointer is deliberately not a usable address: with a null handle the export has to
        // return before it writes or follows name.
        char *name = reinterpret_cast<char *>(1);
        CHILD_CHECK(qlnsAtGetLocalConfigFileName(nullptr, &name) == QLNSAT_ERR_INVALIDARG, 4);
        CHILD_CHECK(qlnsAtSetLogAttribs(nullptr, nullptr, 0, nullptr) == QLNSAT_ERR_INVALIDARG, 5);
        // The refusals happen before the library is started, so there is no reference to give
        // back.
        CHILD_CHECK(at_library_refcount() == 0, 6);
        CHILD_CHECK(at_err_count() == 0, 7); // reported and emptied
        return 0;
    }));
}

TEST(ClientHandle, LogAttributesGoToTheLogAndTheConfiguration)
{
    TempDir lhc, data, logs;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = open_data_dir(data.path());
        CHILD_CHECK(h != nullptr, 1);
        // The attribute below points into this string, which therefore has to stay alive and
        // unchanged until the call has returned.
        std::string file = logs.file("lib.log");
        qlnsat_log_attrib_t attrs[2];
        attrs[0].name = const_cast<char *>("LogFileName");
        attrs[0].type = QLNSAT_LOG_ATTR_TEXT;
        attrs[0].value.text = file.data();
        attrs[1].name = const_cast<char *>("LogLevel");
        attrs[1].type = QLNSAT_LOG_ATTR_INT;
        attrs[1].value.number = 3;
        CHILD_CHECK(qlnsAtSetLogAttribs(h, attrs, 2, nullptr) == 0, 2);
        // The formatted text is looked for in the file named by the first attribute, which proves
        // that the log was really redirected.
        CHILD_CHECK(qlnsAtLogMessage(h, 1, "marker %d", 41) == 0, 3);
        CHILD_CHECK(slurp(file).find("marker 41") != std::string::npos, 4);
        // The level is also written to the configuration file at once, where the number 3 appears
        // as the eight-digit hexadecimal dword:00000003.
        CHILD_CHECK(slurp(config_file(h)).find("\"LogLevel\"=dword:00000003") != std::string::npos,
                  5);
        // Only the second attribute is passed this time, with a count of 1, so the refusal can
        // come from nothing but the negative level.
        attrs[1].value.number = -1;
        CHILD_CHECK(qlnsAtSetLogAttribs(h, &attrs[1], 1, nullptr) == QLNSAT_ERR_INVALIDARG, 6);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 7);
        return 0;
    }));
}

TEST(ClientHandle, TheTlsContextIsKeptUnlessTheCacheIsRebuilt)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = open_data_dir(data.path());
        SSL_CTX *a = nullptr, *b = nullptr;
        CHILD_CHECK(at_client_get_ssl_ctx(H(h), nullptr, 0, &a) == 0 && a != nullptr, 1);
        // Even with the rebuild flag the same context comes back here, where the handle has no
        // session cache, as the check further down confirms.
        CHILD_CHECK(at_client_get_ssl_ctx(H(h), nullptr, AT_SSLCTX_REBUILD_CACHE, &b) == 0 && b == a,
                  2);
        // Each successful call gave a reference, so b is freed although it equals a; a's own
        // reference is given back at the end.
        SSL_CTX_free(b);
        // b has been freed already and is only an output slot for this call, which must refuse the
        // null handle.
        CHILD_CHECK(at_client_get_ssl_ctx(nullptr, nullptr, 0, &b) == QLNSAT_ERR_INVALIDARG, 3);
        // Without a session cache there is nothing to remove.
        at_client_remove_scache(H(h));
        CHILD_CHECK(H(h)->ssl_ctx == a && at_client_get_ssl_scache(H(h)) == nullptr, 4);
        SSL_CTX_free(a);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 5);
        return 0;
    }));
}

// Exports that need no handle

TEST(ApiMemory, BlocksChainReallocateAndFree)
{
    // Freeing a null block is allowed and reports success.
    EXPECT_EQ(0, qlnsAtFree(nullptr));
    char *root = static_cast<char *>(qlnsAtAlloc(16));
    ASSERT_NE(nullptr, root);
    char *child = static_cast<char *>(qlnsAtChainAlloc(root, 32));
    ASSERT_NE(nullptr, child);
    // Eleven bytes are the ten digits and the closing zero, which lets the text be compared as a
    // string below.
    memcpy(child, "0123456789", 11);
    // Growing from 32 to 4096 bytes may move the block, so the result replaces the old pointer.
    // The moved block must still hang on root, which is what frees it at the end.
    child = static_cast<char *>(qlnsAtRealloc(child, 4096));
    ASSERT_NE(nullptr, child);
    EXPECT_STREQ("0123456789", child);
    // This block is made on its own and attached afterwards; from then on it must not be freed
    // separately.
    void *other = qlnsAtAlloc(8);
    EXPECT_EQ(0, qlnsAtLinkMemory(root, other));
    void *loose = qlnsAtChainAlloc(root, 8);
    // Once unlinked, the block is no longer freed with root, so it is freed by itself; without the
    // unlink, root's chain would still hold it.
    EXPECT_EQ(0, qlnsAtUnlinkMemory(loose));
    EXPECT_EQ(0, qlnsAtFree(loose));
    EXPECT_EQ(0, qlnsAtFree(root)); // with the child and the linked block; a leak shows under ASan
}

TEST(ApiMemory, UnsupportedEntryPointsReturnNotSupportedAndLeaveTheStack)
{
    at_err_clear();
    // This record is the witness: an export that cleared the stack on entry would lose it, and one
    // that reported would change the count.
    AT_ERR_PUT(AT_LIB_API, 0, QLNSAT_ERR_NOTFOUND, "earlier");
    // Some calls get this address and others null, because the arguments must make no difference
    // to the result.
    int dummy = 0;
    EXPECT_EQ(QLNSAT_ERR_NOTSUPPORTED, qlnsAtAddPrplInfoToGlobalConfig(&dummy, &dummy));
    EXPECT_EQ(QLNSAT_ERR_NOTSUPPORTED, qlnsAtDeletePrplInfoFromGlobalConfig(nullptr, nullptr));
    EXPECT_EQ(QLNSAT_ERR_NOTSUPPORTED, qlnsAtCredMgrGetUpdateInfo(nullptr, &dummy));
    EXPECT_EQ(QLNSAT_ERR_NOTSUPPORTED, qlnsAtCredMgrSetUpdateInfo(&dummy, nullptr));
    EXPECT_EQ(QLNSAT_ERR_NOTSUPPORTED, qlnsAtAcquireAndSendImpersonationContext(nullptr, nullptr));
    EXPECT_EQ(QLNSAT_ERR_NOTSUPPORTED, qlnsAtReceiveAndAcceptImpersonationContext(&dummy, &dummy));
    EXPECT_EQ(QLNSAT_ERR_NOTSUPPORTED, qlnsAtRevertContext(nullptr));
    EXPECT_EQ(1, at_err_count());
    EXPECT_EQ(0, qlnsAtRemoveThreadState());
    at_err_clear();
}

// Makes repeatable test data that differs by salt. For a salt of 1 the first bytes are 1, 132 and
// 7, the last being 263 cut to eight bits. As 131 is odd, no value returns within 256 bytes.
std::vector<unsigned char> bytes(int len, int salt)
{
    std::vector<unsigned char> b(static_cast<size_t>(len));
    for (int i = 0; i < len; i++)
        b[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 131 + salt);
    return b;
}

TEST(ApiScrambling, RoundTripsForLengthsOneTo300)
{
    // qlnsAtOb refuses callers that are not the superuser, so the test stops at once if run under
    // another account.
    ASSERT_EQ(0u, geteuid());
    const std::string seed = "a caller's seed";
    const auto *s = reinterpret_cast<const unsigned char *>(seed.data());
    const int sl = static_cast<int>(seed.size());
    // Stepping through each length covers those just below, at and just above a cipher block's
    // boundary, where padding mistakes would show.
    for (int len = 1; len <= 300; len++) {
        SCOPED_TRACE("length " + std::to_string(len));
        std::vector<unsigned char> data = bytes(len, len);
        unsigned char *t = nullptr, *p = nullptr;
        int tl = 0, pl = 0;
        ASSERT_EQ(0, qlnsAtObSeed(data.data(), len, s, sl, &t, &tl));
        ASSERT_EQ(0, qlnsAtUnObSeed(t, tl, s, sl, &p, &pl));
        // Building a vector from the pointer and its length compares the size as well as the
        // bytes.
        EXPECT_EQ(data, std::vector<unsigned char>(p, p + pl));
        // The next pair of calls overwrites both pointers, so the blocks have to be freed before
        // they are used again.
        qlnsAtFree(t);
        qlnsAtFree(p);
        // The same data goes through the other two pairs, which take no seed from the caller.
        ASSERT_EQ(0, qlnsAtOb(data.data(), len, &t, &tl));
        ASSERT_EQ(0, qlnsAtUnOb(t, tl, &p, &pl));
        EXPECT_EQ(data, std::vector<unsigned char>(p, p + pl));
        qlnsAtFree(t);
        qlnsAtFree(p);
        ASSERT_EQ(0, qlnsAtObInCtx(data.data(), len, &t, &tl));
        ASSERT_EQ(0, qlnsAtUnObInCtx(t, tl, &p, &pl));
        EXPECT_EQ(data, std::vector<unsigned char>(p, p + pl));
        qlnsAtFree(t);
        qlnsAtFree(p);
    }
}

TEST(ApiScrambling, AWrongSeedDoesNotGiveTheOriginalBytes)
{
    std::vector<unsigned char> data = bytes(64, 5);
    const std::string right = "right seed", wrong = "wrong seed!";
    unsigned char *t = nullptr, *p = nullptr;
    int tl = 0, pl = 0;
    ASSERT_EQ(0, qlnsAtObSeed(data.data(), 64, reinterpret_cast<const unsigned char *>(right.data()),
                              static_cast<int>(right.size()), &t, &tl));
    int rc = qlnsAtUnObSeed(t, tl, reinterpret_cast<const unsigned char *>(wrong.data()),
                            static_cast<int>(wrong.size()), &p, &pl);
    // Either outcome is right: a wrong key usually breaks the padding and gives a cipher error,
    // but by chance it can pass and yield other bytes. The output is looked at only after a
    // success.
    EXPECT_TRUE(rc == QLNSAT_ERR_CIPHER ||
                (rc == 0 && std::vector<unsigned char>(p, p + pl) != data));
    qlnsAtFree(t);
    // After a refusal p may still be null, which qlnsAtFree accepts.
    qlnsAtFree(p);
    at_err_clear();
}

TEST(ApiScrambling, RefusalsKeepTheirCodes)
{
    std::vector<unsigned char> data = bytes(8, 1);
    const unsigned char seed[] = {1, 2, 3};
    // Both outputs start with junk, so the null pointer expected after the first call proves that
    // it was reset.
    unsigned char *t = reinterpret_cast<unsigned char *>(1);
    int tl = 5;
    // The seed is valid, so the key is made and the refusal comes from the empty data; that is why
    // the code is not the key error seen below.
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, qlnsAtObSeed(data.data(), 0, seed, 3, &t, &tl));
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, qlnsAtOb(data.data(), 0, &t, &tl));
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, qlnsAtObInCtx(nullptr, 8, &t, &tl));
    // A null seed with a length and a real seed of length 0 both fail while the key is made,
    // before the data is looked at. The second call can therefore pass bytes that were never
    // scrambled.
    EXPECT_EQ(QLNSAT_ERR_SCRAMBLEKEY, qlnsAtObSeed(data.data(), 8, nullptr, 3, &t, &tl));
    EXPECT_EQ(QLNSAT_ERR_SCRAMBLEKEY, qlnsAtUnObSeed(data.data(), 8, seed, 0, &t, &tl));
    at_err_clear();
    // Only the user is changed, not the arguments, so the refusal must come from the account. The
    // lambda's 0 or 1 becomes the result checked at the end.
    int rc = at_test::run_as_nobody([&] {
        unsigned char *o = nullptr;
        int ol = 0;
        return qlnsAtOb(data.data(), 8, &o, &ol) == QLNSAT_ERR_NOTSUPERUSER && o == nullptr ? 0
                                                                                            : 1;
    });
    // Where the user cannot be changed the check proves nothing, so the test is skipped rather
    // than failed.
    if (rc == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "cannot change user";
    EXPECT_EQ(0, rc);
}

}  // namespace
