// The session-cache administration exports against a profile's configuration: what
// qlnsAtSessionCacheInit writes, what qlnsAtSessionCacheGetParams reads back, the dump without
// disk storage, and what qlnsAtSessionCacheRemove keeps. Each case runs in a process of its own.
#include <dirent.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "client/api/at_api_test_support.h"
#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_log_capture.h"
#include "client/credmgr/key_store.h"
#include "client/sslcomm/sslctxmgr.h"
#include "client/sslcomm/sslscache.h"
#include "qlnsat_api.h"

namespace {

using api_test::open_data_dir;
using at_test::TempDir;

// Runs the session-cache administration calls against a freshly opened profile and compares their
// results with the profile's stored settings, the log and the file system. Settings pass through
// small helpers that all address the one section path below, so a test can preset a value, make a
// call and read back what it left. Every case opens its handle inside a child process, makes its
// checks there and ends with qlnsAtTerminate. The storage value is a bit set throughout: 1 stands
// for memory, 2 for disk and 8 for files.
const std::string kPath = std::string(AT_CLIENT_SECTION) + "\\" + AT_SCACHE_SECTION;

// The value (-1000 when absent).
int value(void *h, const char *name)
{
    return api_test::config_int(h, kPath, name);
}

std::string text(void *h, const char *name)
{
    return api_test::config_text(h, kPath, name);
}

// Writes the setting directly, without qlnsAtSessionCacheInit, so a test can set up a state that
// the call under test then finds.
void set_value(void *h, const char *name, int v)
{
    api_test::set_config_int(h, kPath, name, v);
}

// Passing null for the three middle arguments yields the directory itself rather than a file in
// it. The text is copied before at_strfini releases it, and a failed lookup gives an empty string,
// on which a later stat fails.
std::string session_dir(void *h)
{
    at_string_t s{nullptr, 0};
    std::string out;
    if (sslsess_get_fqfn(static_cast<at_client_handle_t *>(h), nullptr, nullptr, nullptr, &s) == 0)
        out = s.str;
    at_strfini(&s);
    return out;
}

// Each row gets a new profile, so no stored value carries over from the row before. The database
// bit 4 is dropped and the files bit 8 added: 2 becomes 2+8=10, 3 becomes 11, and 6 loses 4 and
// gains 8, giving 10. An out-of-range or missing value writes 1 only where nothing is stored; an
// existing 9 stays.
TEST(SessionCacheExports, StorageValuesAreWrittenAsFilesOrOnlyAsADefault)
{
    struct Row {
        const char *name;
        int preset;   // CacheStorage before the call (-1: absent)
        int storage;  // in the record
        int stored;   // CacheStorage after
        bool db_line; // "no db support" logged
    } rows[] = {
        {"disk becomes disk in files", -1, 2, 10, true},
        {"memory and disk", -1, 3, 11, true},
        {"database becomes files", -1, 6, 10, true},
        {"files already", -1, 10, 10, false},
        {"memory only", -1, 1, 1, false},
        {"out of range, absent", -1, 16, 1, false},
        {"not given, absent", -1, -1, 1, false},
        {"out of range, present", 9, 16, 9, false},
        {"not given, present", 9, -1, 9, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempDir lhc, data;
        EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
            void *h = open_data_dir(data.path());
            CHILD_CHECK(h != nullptr, 1);
            // A preset of -1 means no write at all, so the call finds the value absent rather than
            // finding a stored -1.
            if (row.preset != -1)
                set_value(h, "CacheStorage", row.preset);
            // Emptied after the setup, so that the line searched for below can only come from the
            // call under test.
            at_test::clear_log();
            qlnsat_scache_params_t p{nullptr, 0, -1, row.storage};
            CHILD_CHECK(qlnsAtSessionCacheInit(h, &p, 0) == 0, 2);
            CHILD_CHECK(value(h, "CacheStorage") == row.stored, 3);
            bool logged = at_test::log_text().find("no db support for session cache; sessions "
                                                   "will be stored in files instead") !=
                          std::string::npos;
            CHILD_CHECK(logged == row.db_line, 4);
            // The lower bound matters: -1 has every bit set, so without it the rows with no
            // storage given would pass the disk-bit test and expect a directory.
            if (row.storage >= 0 && row.storage <= 15 && (row.storage & 2)) {
                struct stat st;
                CHILD_CHECK(stat(session_dir(h).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                                (st.st_mode & 0777) == 0700,
                            5);
            }
            // These values are the same for every row: in_use 0 is stored as CacheMode 0, and a
            // size of -1 results in 20480 instead of being stored.
            CHILD_CHECK(value(h, "CacheMode") == 0 && value(h, "OnDiskCacheSize") == 20480 &&
                            value(h, "InMemoryCacheSize") == 256 && value(h, "Timeout") == 86400,
                        6);
            CHILD_CHECK(qlnsAtTerminate(h) == 0, 7);
            return 0;
        }));
    }
}

// Follows one handle through on, on again, off, and on for the handle alone. The order matters,
// because each step checks against what the previous one left in the configuration.
TEST(SessionCacheExports, SwitchingTheCacheOnMakesTicketKeysAndStartsTheCache)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = open_data_dir(data.path());
        // No cache exists before the call, so the one found in check 8 was started by it.
        CHILD_CHECK(h != nullptr && at_client_get_ssl_scache(static_cast<at_client_handle_t *>(h)) == nullptr, 1);
        char name[] = "mine";
        qlnsat_scache_params_t p{name, 1, 5000, 1};
        // Taken before the call so the stored start time can be bracketed from both sides; the
        // bounds are inclusive because time() counts whole seconds.
        long before = long(time(nullptr));
        CHILD_CHECK(qlnsAtSessionCacheInit(h, &p, 0) == 0, 2);
        std::string id = text(h, "TicketKeyId");
        CHILD_CHECK(id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos,
                    3);
        int start = value(h, "TicketKeyStartTime");
        CHILD_CHECK(start >= before && start <= long(time(nullptr)), 4);
        CHILD_CHECK(value(h, "TicketKeyTimeout") == 2592000 && value(h, "CacheMode") == 3, 5);
        CHILD_CHECK(text(h, "CacheName") == "mine" && value(h, "OnDiskCacheSize") == 5000, 6);
        // The key id in the configuration is only a name; the two 16-byte keys live in the key
        // store, so they are fetched from there to show that they were made too.
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(static_cast<at_client_handle_t *>(h));
        qlnsat_keystore_t *ks = cm->method->get_keystore(cm);
        unsigned char k1[16], k2[16];
        CHILD_CHECK(ks->method->get_session_keys(ks, k1, 16, k2, 16) == 0, 7);
        atssl_scache_t *c = at_client_get_ssl_scache(static_cast<at_client_handle_t *>(h));
        CHILD_CHECK(c != nullptr && atssl_scache_mode(c) == 3 && atssl_scache_storage(c) == 1, 8);
        // Switching it on again keeps the current key.
        CHILD_CHECK(qlnsAtSessionCacheInit(h, &p, 0) == 0 && text(h, "TicketKeyId") == id, 9);
        // Off again: no cache, and the statistics say so.
        qlnsat_scache_params_t off{nullptr, 0, -1, -1};
        CHILD_CHECK(qlnsAtSessionCacheInit(h, &off, 0) == 0 && value(h, "CacheMode") == 0, 10);
        CHILD_CHECK(at_client_get_ssl_scache(static_cast<at_client_handle_t *>(h)) == nullptr, 11);
        qlnsat_scache_stats_t st;
        CHILD_CHECK(qlnsAtSessionCacheGetStats(h, &st) == 0x7105, 12);
        // For this handle only, from the record: started, nothing written.
        qlnsat_scache_params_t local{nullptr, 1, -1, 1};
        // CacheMode is still 0 from switching off, while the cache runs: with a last argument of 1
        // the record takes effect without being stored.
        CHILD_CHECK(qlnsAtSessionCacheInit(h, &local, 1) == 0 && value(h, "CacheMode") == 0, 13);
        CHILD_CHECK(at_client_get_ssl_scache(static_cast<at_client_handle_t *>(h)) != nullptr, 14);
        // A record with every field absent is refused with 0x6002, the same code a null handle
        // gets.
        qlnsat_scache_params_t none{nullptr, -1, -1, -1};
        CHILD_CHECK(qlnsAtSessionCacheInit(h, &none, 0) == 0x6002, 15);
        CHILD_CHECK(qlnsAtSessionCacheInit(nullptr, &p, 0) == 0x6002, 16);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 17);
        return 0;
    }));
}

TEST(SessionCacheExports, ParametersAreReadBackOrReportedAbsent)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = open_data_dir(data.path());
        CHILD_CHECK(h != nullptr, 1);
        qlnsat_scache_params_t *out = nullptr;
        CHILD_CHECK(qlnsAtSessionCacheGetParams(h, 0, &out) == 0x6016 && out == nullptr, 2);
        // This one setting is enough for a record to be returned. The others are filled in: the
        // name reads "session_cache", and the size reads 0, not the 20480 that
        // qlnsAtSessionCacheInit would have stored.
        set_value(h, "CacheStorage", 1);
        CHILD_CHECK(qlnsAtSessionCacheGetParams(h, 0, &out) == 0 && out != nullptr, 3);
        qlnsat_scache_params_t *p = out;
        CHILD_CHECK(p->cache_name != nullptr && std::string(p->cache_name) == "session_cache" &&
                        p->in_use == 0 && p->max_size == 0 && p->storage == 1,
                    4);
        // The caller owns the returned record, and one at_free releases it. The pointer p goes
        // stale here too.
        at_free(out);
        // The stored mode 3 reads back as in_use 1, the reverse of what switching the cache on
        // writes.
        set_value(h, "CacheMode", 3);
        CHILD_CHECK(qlnsAtSessionCacheGetParams(h, 0, &out) == 0 &&
                        out->in_use == 1,
                    5);
        at_free(out);
        CHILD_CHECK(qlnsAtSessionCacheGetParams(h, 0, nullptr) == 0x6002, 6);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 7);
        return 0;
    }));
}

// A null dump comes back both when disk storage is off and when the store is empty; only the
// return code, 0x6016 or 0, tells the two apart.
TEST(SessionCacheExports, ADumpNeedsDiskStorage)
{
    TempDir lhc, data;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *h = open_data_dir(data.path());
        CHILD_CHECK(h != nullptr, 1);
        qlnsat_scache_params_t p{nullptr, 1, -1, 1};
        CHILD_CHECK(qlnsAtSessionCacheInit(h, &p, 0) == 0, 2);
        at_test::clear_log();
        void *texts = nullptr;
        qlnsat_session_dump_t *dump = nullptr;
        CHILD_CHECK(qlnsAtSessionCacheDump(h, 0, &texts, &dump) == 0x6016 && dump == nullptr, 3);
        CHILD_CHECK(at_test::log_text().find("on-disk session cache is off") != std::string::npos,
                    4);
        // An empty disk store dumps nothing.
        qlnsat_scache_params_t disk{nullptr, 1, -1, 11};
        CHILD_CHECK(qlnsAtSessionCacheInit(h, &disk, 0) == 0, 5);
        CHILD_CHECK(qlnsAtSessionCacheDump(h, 0, &texts, &dump) == 0 && dump == nullptr, 6);
        // The texts handle is released even though the dump was empty, and the call sets the
        // caller's pointer to null.
        CHILD_CHECK(qlnsAtSessionFreeCacheHandle(h, &texts) == 0 && texts == nullptr, 7);
        CHILD_CHECK(qlnsAtSessionFreeCacheHandle(h, nullptr) == 0x6002, 8);
        CHILD_CHECK(qlnsAtTerminate(h) == 0, 9);
        return 0;
    }));
}

// Runs the removal once with each value of the keep argument, on separate profiles. The files go
// in both cases; only the stored settings differ.
TEST(SessionCacheExports, RemovingTheCacheEmptiesTheDirectoryAndKeepsSettingsOnRequest)
{
    for (int keep : {1, 0}) {
        SCOPED_TRACE(keep ? "keep settings" : "remove settings");
        TempDir lhc, data;
        EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
            void *h = open_data_dir(data.path());
            CHILD_CHECK(h != nullptr, 1);
            qlnsat_scache_params_t p{nullptr, 1, -1, 11};
            CHILD_CHECK(qlnsAtSessionCacheInit(h, &p, 0) == 0, 2);
            std::string dir = session_dir(h);
            // The name has 40 hex digits, the form of a primary session file, but the content is
            // no session, so removal cannot depend on parsing it. The temporary stream closes the
            // file at the end of this statement, before the removal starts.
            std::ofstream(dir + "/0123456789abcdef0123456789abcdef01234567") << "x";
            CHILD_CHECK(qlnsAtSessionCacheRemove(h, "ignored", keep) == 0, 3);
            auto *ch = static_cast<at_client_handle_t *>(h);
            CHILD_CHECK(ch->scache == nullptr && ch->ssl_ctx == nullptr, 4);
            DIR *d = opendir(dir.c_str());
            int entries = 0;
            // A directory that cannot be opened counts as zero entries, so the check accepts an
            // emptied directory as well as a missing one. Names starting with a dot are skipped,
            // which leaves out "." and "..".
            while (struct dirent *e = d != nullptr ? readdir(d) : nullptr)
                entries += e->d_name[0] != '.';
            if (d != nullptr)
                closedir(d);
            CHILD_CHECK(entries == 0, 5);
            // Comparing two truth values covers both runs: with keep 1 the value must still be 11,
            // with keep 0 it must be anything else, such as the -1000 that stands for absent.
            CHILD_CHECK((value(h, "CacheStorage") == 11) == (keep == 1), 6);
            // Nothing configured any more: nothing to do.
            if (!keep)
                CHILD_CHECK(qlnsAtSessionCacheRemove(h, nullptr, 0) == 0, 7);
            CHILD_CHECK(qlnsAtTerminate(h) == 0, 8);
            return 0;
        }));
    }
}

} // namespace
