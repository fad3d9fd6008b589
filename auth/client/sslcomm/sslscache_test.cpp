// The TLS session cache between two profiles' handles made by qlnsAtInitEx: sessions are
// really resumed (SSL_session_reused) from memory, from session files in a new process and by
// tickets under the profile's persistent keys; eviction, expiry, foreign ticket keys, the
// credential-deletion callback and the administration exports. Each case runs in a process of
// its own.
#include "client/sslcomm/sslscache.h"

#include <dirent.h>
#include <stdlib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/api/at_api_pki_test_support.h"
#include "client/api/at_api_test_support.h"
#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_log_capture.h"
#include "client/common/at_string.h"
#include "client/credmgr/cert_store.h"
#include "client/credmgr/key_store.h"
#include "client/sslcomm/sslcomm_client_handle.h"
#include "client/sslcomm/sslctxmgr.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"

// Allocations by operator new fail on a thread while it has them armed: the throwing forms
// throw std::bad_alloc, the nothrow forms give null. Everything else is malloc and free.
namespace {
thread_local bool t_fail_new = false;
}

void *operator new(size_t n)
{
    void *p = t_fail_new ? nullptr : malloc(n != 0 ? n : 1);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
void *operator new[](size_t n) { return operator new(n); }
void *operator new(size_t n, const std::nothrow_t &) noexcept
{
    return t_fail_new ? nullptr : malloc(n != 0 ? n : 1);
}
void *operator new[](size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
// The replaced operators pair malloc with free; GCC cannot see that new and delete are both ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using at_test::TempDir;

at_client_handle_t *H(void *h) { return static_cast<at_client_handle_t *>(h); }

using api_test::open_data_dir;
using api_test::provision;

int start_cache(void *h, int storage)
{
    qlnsat_scache_params_t p{nullptr, 1, -1, storage};
    return qlnsAtSessionCacheInit(h, &p, 0);
}

atconfig_t *cfg(void *h) { return at_client_get_config(h); }

int set_cache_int(void *h, const char *name, int v)
{
    std::string path = std::string(AT_CLIENT_SECTION) + "\\" + AT_SCACHE_SECTION;
    at_string_t p{path.data(), int(path.size())};
    at_string_t n{const_cast<char *>(name), int(strlen(name))};
    return atconfig_set_integer_value_rec(cfg(h), nullptr, &p, &n, v);
}

bool get_cache_int(void *h, const char *name, int *v)
{
    std::string path = std::string(AT_CLIENT_SECTION) + "\\" + AT_SCACHE_SECTION;
    at_string_t p{path.data(), int(path.size())};
    at_string_t n{const_cast<char *>(name), int(strlen(name))};
    int32_t x = 0;
    bool ok = atconfig_get_integer_value_rec(cfg(h), nullptr, &p, &n, &x) == 0;
    at_err_clear();
    *v = x;
    return ok;
}

std::string get_cache_text(void *h, const char *name)
{
    std::string path = std::string(AT_CLIENT_SECTION) + "\\" + AT_SCACHE_SECTION;
    at_string_t p{path.data(), int(path.size())};
    at_string_t n{const_cast<char *>(name), int(strlen(name))};
    at_string_t v{nullptr, 0};
    std::string out;
    if (atconfig_get_string_value_rec(cfg(h), nullptr, &p, &n, &v) == 0 && v.str != nullptr)
        out = v.str;
    at_strfini(&v);
    at_err_clear();
    return out;
}

int rebuild(void *h)
{
    SSL_CTX *ctx = nullptr;
    int rc = at_client_get_ssl_ctx(H(h), nullptr, AT_SSLCTX_REBUILD_CACHE, &ctx);
    SSL_CTX_free(ctx);
    return rc;
}

atssl_scache_t *cache_of(void *h) { return at_client_get_ssl_scache(H(h)); }

std::string session_dir(void *h)
{
    at_string_t s{nullptr, 0};
    std::string out;
    if (sslsess_get_fqfn(H(h), nullptr, nullptr, nullptr, &s) == 0 && s.str != nullptr)
        out = s.str;
    at_strfini(&s);
    return out;
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            out.push_back(e->d_name);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_all(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct Result {
    int client_rc = -100, server_rc = -100;
    int client_reused = -1, server_reused = -1;
    int client_read = -100; // the client's read of the server's byte
    char client_got = 0;
    bool ok() const { return client_rc == 0 && server_rc == 0; }
};

// One connection from cli to srv: handshake, one byte from the server (which carries a TLS 1.3
// ticket in front of it), close. The server accepts as service type srv_type; server_reused is
// also set for an accepted connection whose peer was reported as not verified. With
// starve_client_read, operator new fails on the client's thread during its read.
Result connect_once(void *srv, const std::string &srv_cred, void *cli, const std::string &cli_cred,
                    const char *peer = "srv", unsigned int srv_type = 0,
                    bool starve_client_read = false, bool handleless_accept = false)
{
    Result r;
    int fd[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0)
        return r;
    sslconn_t *sconn = nullptr, *cconn = nullptr;
    qlnsat_credential_t speer = nullptr, cpeer = nullptr;
    std::string srv_text = srv_cred, cli_text = cli_cred;
    std::thread t([&] {
        r.server_rc =
            handleless_accept
                ? qlnsAtSecConnAccept(fd[0], srv_text.data(), srv_type, &sconn, &speer)
                : qlnsAtSecConnAcceptEx(srv, fd[0], srv_text.data(), srv_type, 0, &sconn, &speer);
        if (sconn != nullptr)
            r.server_reused = SSL_session_reused(sslconn_getsslobject(sconn));
        // A peer reported as not verified keeps its connection, as such a service goes on.
        if (sconn == nullptr) {
            shutdown(fd[0], SHUT_RDWR);
            return;
        }
        int n = 0;
        qlnsAtSecConnWriteEx(sconn, "x", 1, &n);
        char b;
        qlnsAtSecConnReadEx(sconn, &b, 1, 0, &n); // until the client is done
    });
    r.client_rc = qlnsAtSecConnConnectEx(cli, fd[1], cli_text.data(), 0, peer, 0, &cconn, &cpeer);
    if (r.client_rc == 0) {
        char b = 0;
        int n = 0;
        t_fail_new = starve_client_read;
        r.client_read = qlnsAtSecConnReadEx(cconn, &b, 1, 0, &n);
        t_fail_new = false;
        r.client_got = n == 1 ? b : 0;
        r.client_reused = SSL_session_reused(sslconn_getsslobject(cconn));
        qlnsAtSecConnWriteEx(cconn, "y", 1, &n);
    } else {
        shutdown(fd[1], SHUT_RDWR);
    }
    t.join();
    at_free(speer);
    at_free(cpeer);
    if (sconn != nullptr)
        qlnsAtSecConnCloseEx(&sconn, 1);
    if (cconn != nullptr)
        qlnsAtSecConnCloseEx(&cconn, 1);
    close(fd[0]);
    close(fd[1]);
    return r;
}

// Two provisioned profiles with caches of the given storage, opened in the calling process.
struct Pair {
    void *srv = nullptr, *cli = nullptr;
    std::string srv_cred, cli_cred, srv_leaf, cli_leaf;

    bool open(const TempDir &a, const TempDir &b, const qlns::testpki::Pki &pki, int cli_storage,
              int srv_storage = AT_SCACHE_MEMORY, bool provision_now = true)
    {
        srv = open_data_dir(a.path());
        cli = open_data_dir(b.path());
        if (srv == nullptr || cli == nullptr)
            return false;
        if (provision_now) {
            srv_cred = provision(srv, pki, "srv", &srv_leaf);
            cli_cred = provision(cli, pki, "alice", &cli_leaf);
            if (srv_cred.empty() || cli_cred.empty())
                return false;
        }
        if (start_cache(srv, srv_storage) != 0 || start_cache(cli, cli_storage) != 0)
            return false;
        // Opened again, as a new process opens them: the caches start with the handles.
        qlnsAtTerminate(srv);
        qlnsAtTerminate(cli);
        srv = open_data_dir(a.path());
        cli = open_data_dir(b.path());
        return srv != nullptr && cli != nullptr && cache_of(srv) != nullptr &&
               cache_of(cli) != nullptr;
    }
    Result connect(const char *peer = "srv") { return connect_once(srv, srv_cred, cli, cli_cred, peer); }
    bool close()
    {
        return qlnsAtTerminate(srv) == 0 && qlnsAtTerminate(cli) == 0;
    }
};

qlnsat_scache_stats_t stats_of(void *h)
{
    qlnsat_scache_stats_t st{};
    qlnsAtSessionCacheGetStats(h, &st);
    return st;
}

class SessionCache : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGPIPE, SIG_IGN); }
    TempDir lhc, a, b;
    qlns::testpki::Pki pki;
};

TEST_F(SessionCache, ASecondConnectionResumesTheSessionKeptInMemory)
{
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, AT_SCACHE_MEMORY), 1);
        Result r1 = p.connect();
        CHILD_CHECK(r1.ok() && r1.client_reused == 0 && r1.server_reused == 0, 2);
        CHILD_CHECK(atssl_scache_mem_count(cache_of(p.cli)) == 1, 3);
        Result r2 = p.connect();
        CHILD_CHECK(r2.ok() && r2.client_reused == 1 && r2.server_reused == 1, 4);
        // Still one entry: the renewed session replaced the offered one under its key.
        CHILD_CHECK(atssl_scache_mem_count(cache_of(p.cli)) == 1, 5);
        qlnsat_scache_stats_t st = stats_of(p.cli);
        CHILD_CHECK(st.num_sessions == 1 && st.cache_size >= 256 && st.connect_good == 2, 6);
        CHILD_CHECK(stats_of(p.srv).hits == 1, 7);
        // Each resumption hands out the next ticket, which resumes in its turn.
        for (int i = 0; i < 3; i++) {
            Result again = p.connect();
            CHILD_CHECK(again.ok() && again.client_reused == 1 && again.server_reused == 1,
                        50 + i);
        }
        CHILD_CHECK(atssl_scache_mem_count(cache_of(p.cli)) == 1 && stats_of(p.srv).hits == 4, 53);
        // Nothing on disk with memory storage alone.
        CHILD_CHECK(files_in(session_dir(p.cli)).empty(), 8);
        CHILD_CHECK(p.close(), 9);
        return 0;
    }));
}

TEST_F(SessionCache, AResumedSessionIsReadFromItsFileInANewProcess)
{
    const int storage = AT_SCACHE_MEMORY | AT_SCACHE_DISK | AT_SCACHE_FILES;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, storage), 1);
        Result r = p.connect();
        CHILD_CHECK(r.ok() && r.client_reused == 0, 2);
        std::vector<std::string> files = files_in(session_dir(p.cli));
        // A primary file named by the key's digest and a companion named by the own subject.
        CHILD_CHECK(files.size() == 2, 3);
        std::string companion = files[0].size() > 40 ? files[0] : files[1];
        std::string primary = files[0].size() > 40 ? files[1] : files[0];
        CHILD_CHECK(primary.size() == 40 && companion.size() == 49 && companion[8] == '-' &&
                        companion.substr(9) == primary,
                    4);
        for (const std::string &f : files) {
            struct stat st;
            CHILD_CHECK(stat((session_dir(p.cli) + "/" + f).c_str(), &st) == 0 &&
                            (st.st_mode & 0777) == 0600,
                        5);
        }
        // The next process uses the same credentials (a session resumes under the same one).
        std::ofstream(a.path() + "/srv.cred") << p.srv_cred;
        std::ofstream(b.path() + "/cli.cred") << p.cli_cred;
        std::string text = read_all(session_dir(p.cli) + "/" + primary);
        CHILD_CHECK(text.rfind("AT_SESSION_FILE_NAME=" + session_dir(p.cli) + "/" + companion +
                                   "\n-----BEGIN SSL SESSION PARAMETERS-----",
                               0) == 0,
                    6);
        CHILD_CHECK(p.close(), 7);
        return 0;
    }));
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        void *srv = open_data_dir(a.path()), *cli = open_data_dir(b.path());
        CHILD_CHECK(srv != nullptr && cli != nullptr, 1);
        Pair p;
        p.srv = srv;
        p.cli = cli;
        p.srv_cred = read_all(a.path() + "/srv.cred");
        p.cli_cred = read_all(b.path() + "/cli.cred");
        // The server is a new process too: the ticket opens under the profile's stored keys.
        Result r = p.connect();
        CHILD_CHECK(r.ok() && r.client_reused == 1 && r.server_reused == 1, 2);
        CHILD_CHECK(stats_of(cli).disk_reads == 1, 3);
        CHILD_CHECK(p.close(), 4);
        return 0;
    }));
}

// With the files alone, a session file is parsed once per version of it: the session this
// process wrote (or read) serves its later handshakes, and a resumption's renewed ticket does not
// rewrite the file. A file replaced is read again; a file removed is offered no more.
TEST_F(SessionCache, ASessionFileIsReadOncePerVersionAndNotRewrittenOnEveryResumption)
{
    const int disk_only = AT_SCACHE_DISK | AT_SCACHE_FILES;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, disk_only), 1);
        CHILD_CHECK(p.connect().client_reused == 0, 2);
        std::string dir = session_dir(p.cli);
        std::vector<std::string> files = files_in(dir);
        CHILD_CHECK(files.size() == 2, 3);
        const std::string primary = dir + "/" + (files[0].size() == 40 ? files[0] : files[1]);
        struct stat before {};
        CHILD_CHECK(stat(primary.c_str(), &before) == 0, 4);
        for (int i = 0; i < 3; i++) {
            Result r = p.connect();
            CHILD_CHECK(r.ok() && r.client_reused == 1 && r.server_reused == 1, 10 + i);
        }
        struct stat after {};
        CHILD_CHECK(stat(primary.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
                        after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                        after.st_mtim.tv_nsec == before.st_mtim.tv_nsec,
                    5);
        CHILD_CHECK(stats_of(p.cli).disk_reads == 0, 6);
        // Replaced (as another process does: a new file renamed over it): read again.
        const std::string text = read_all(primary);
        std::ofstream(primary + ".new") << text;
        CHILD_CHECK(rename((primary + ".new").c_str(), primary.c_str()) == 0, 7);
        Result r = p.connect();
        CHILD_CHECK(r.ok() && r.client_reused == 1 && stats_of(p.cli).disk_reads == 1, 8);
        // Removed: no session is offered from what was read before.
        for (const std::string &f : files_in(dir))
            CHILD_CHECK(unlink((dir + "/" + f).c_str()) == 0, 9);
        Result gone = p.connect();
        CHILD_CHECK(gone.ok() && gone.client_reused == 0, 20);
        CHILD_CHECK(p.close(), 21);
        return 0;
    }));
}

TEST_F(SessionCache, ATicketUnderAnotherKeyNameGivesAFullHandshakeAndANewTicket)
{
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, AT_SCACHE_MEMORY), 1);
        CHILD_CHECK(p.connect().client_reused == 0, 2);
        std::string id = get_cache_text(p.srv, "TicketKeyId");
        CHILD_CHECK(id.size() == 32, 3);
        // Another key name (as after a renewal elsewhere): the old ticket is not opened.
        std::string other = std::string(32, id[0] == 'a' ? 'b' : 'a');
        std::string path = std::string(AT_CLIENT_SECTION) + "\\" + AT_SCACHE_SECTION;
        at_string_t sp{path.data(), int(path.size())}, n{const_cast<char *>("TicketKeyId"), 11},
            v{other.data(), int(other.size())};
        CHILD_CHECK(atconfig_set_string_value_rec(cfg(p.srv), nullptr, &sp, &n, &v) == 0, 4);
        Result r = p.connect();
        CHILD_CHECK(r.ok() && r.client_reused == 0 && r.server_reused == 0, 5);
        // The new ticket, sealed under the new name, resumes.
        Result r2 = p.connect();
        CHILD_CHECK(r2.ok() && r2.client_reused == 1, 6);
        CHILD_CHECK(p.close(), 7);
        return 0;
    }));
}

TEST_F(SessionCache, ExpiredTicketKeysAreRenewedAndOldTicketsStopWorking)
{
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, AT_SCACHE_MEMORY), 1);
        CHILD_CHECK(p.connect().client_reused == 0, 2);
        std::string id = get_cache_text(p.srv, "TicketKeyId");
        CHILD_CHECK(set_cache_int(p.srv, "TicketKeyStartTime", int(time(nullptr)) - 3000000) == 0,
                    3);
        Result r = p.connect();
        CHILD_CHECK(r.ok() && r.client_reused == 0, 4);
        int start = 0;
        CHILD_CHECK(get_cache_text(p.srv, "TicketKeyId") != id && get_cache_int(p.srv, "TicketKeyStartTime", &start) &&
                        start >= int(time(nullptr)) - 60,
                    5);
        CHILD_CHECK(p.connect().client_reused == 1, 6);
        CHILD_CHECK(p.close(), 7);
        return 0;
    }));
}

TEST_F(SessionCache, AFullMemoryCacheEvictsTheLeastRecentlyUsedSession)
{
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, AT_SCACHE_MEMORY), 1);
        CHILD_CHECK(set_cache_int(p.cli, "InMemoryCacheSize", 2) == 0 && rebuild(p.cli) == 0, 2);
        for (const char *peer : {"p1", "p2", "p3"})
            CHILD_CHECK(p.connect(peer).client_reused == 0, 3);
        atssl_scache_t *c = cache_of(p.cli);
        CHILD_CHECK(atssl_scache_mem_count(c) == 2, 4);
        qlnsat_scache_stats_t st = stats_of(p.cli);
        CHILD_CHECK(st.evictions == 1 && st.num_sessions == 2 && st.cache_size >= 2, 5);
        // The two kept resume; the evicted one makes a full handshake.
        CHILD_CHECK(p.connect("p3").client_reused == 1, 6);
        CHILD_CHECK(p.connect("p2").client_reused == 1, 7);
        CHILD_CHECK(p.connect("p1").client_reused == 0, 8);
        CHILD_CHECK(p.close(), 9);
        return 0;
    }));
}

// Rewrites the primary and companion files of the only client session with the session as
// change leaves it.
template <typename Change> bool rewrite_session_files(const std::string &dir, Change change)
{
    std::vector<std::string> files = files_in(dir);
    for (const std::string &f : files) {
        std::string text = read_all(dir + "/" + f);
        SSL_SESSION *s = nullptr;
        if (sslutl_get_session(text.data(), int(text.size()), &s) != 0)
            return false;
        change(s);
        BIO *bio = BIO_new(BIO_s_mem());
        PEM_write_bio_SSL_SESSION(bio, s);
        char *data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        std::string pem(data, size_t(n));
        BIO_free(bio);
        SSL_SESSION_free(s);
        size_t at = text.find("-----BEGIN");
        std::ofstream(dir + "/" + f, std::ios::trunc) << text.substr(0, at) << pem;
    }
    return files.size() == 2;
}

// ... with a creation time further back than the session's lifetime.
bool age_session_files(const std::string &dir)
{
    return rewrite_session_files(dir, [](SSL_SESSION *s) {
        SSL_SESSION_set_time(s, long(time(nullptr)) - 3 * long(SSL_SESSION_get_timeout(s)));
    });
}

// A session file that does not carry the verdict on its peer under the current trust is
// stale: read, not offered, and replaced by the session of the full handshake that follows.
TEST_F(SessionCache, ASessionFileWithoutAVerdictUnderTheCurrentTrustIsNotOffered)
{
    const int disk_only = AT_SCACHE_DISK | AT_SCACHE_FILES;
    const std::string mark = "qlnsat:peer-verified";
    struct Row {
        const char *name;
        std::string appdata;  // the verdict the file's session is left with ("" none)
    } rows[] = {
        // As a file written by a library that did not record the verdict.
        {"no verdict", ""},
        // As a file written before verdicts carried their trust: still read, never offered.
        {"the verdict without its trust", mark},
        {"the verdict under other trust", mark + std::string(16, '\x5a')},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir srv_dir, cli_dir;
        EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
            Pair p;
            CHILD_CHECK(p.open(srv_dir, cli_dir, pki, disk_only), 1);
            CHILD_CHECK(p.connect().client_reused == 0, 2);
            std::string dir = session_dir(p.cli);
            CHILD_CHECK(rewrite_session_files(dir,
                                              [&](SSL_SESSION *s) {
                                                  SSL_SESSION_set1_ticket_appdata(
                                                      s, r.appdata.data(), r.appdata.size());
                                              }),
                        3);
            Result r1 = p.connect();
            CHILD_CHECK(r1.ok() && r1.client_reused == 0 && r1.server_reused == 0, 4);
            CHILD_CHECK(stats_of(p.cli).disk_reads == 1, 5);
            // The full handshake verified the peer again; its session resumes.
            CHILD_CHECK(files_in(dir).size() == 2 && p.connect().client_reused == 1, 6);
            CHILD_CHECK(p.close(), 7);
            return 0;
        }));
    }
}

TEST_F(SessionCache, AnExpiredSessionFileIsNotOfferedAndIsRemoved)
{
    const int disk_only = AT_SCACHE_DISK | AT_SCACHE_FILES;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, disk_only), 1);
        CHILD_CHECK(p.connect().client_reused == 0, 2);
        std::string dir = session_dir(p.cli);
        CHILD_CHECK(age_session_files(dir), 3);
        Result r = p.connect();
        CHILD_CHECK(r.ok() && r.client_reused == 0 && r.server_reused == 0, 4);
        qlnsat_scache_stats_t st = stats_of(p.cli);
        CHILD_CHECK(st.expired == 1 && st.disk_reads == 1, 5);
        // The files now hold the new session.
        std::vector<std::string> files = files_in(dir);
        CHILD_CHECK(files.size() == 2, 6);
        std::string text = read_all(dir + "/" + files[0]);
        SSL_SESSION *s = nullptr;
        CHILD_CHECK(sslutl_get_session(text.data(), -1, &s) == 0, 7);
        bool fresh = SSL_SESSION_get_time(s) >= long(time(nullptr)) - 60;
        SSL_SESSION_free(s);
        CHILD_CHECK(fresh, 8);
        CHILD_CHECK(p.connect().client_reused == 1, 9);
        // The dump lists the live session with the server's certificate ...
        void *texts = nullptr;
        qlnsat_session_dump_t *dump = nullptr;
        CHILD_CHECK(qlnsAtSessionCacheDump(p.cli, 0, &texts, &dump) == 0 && dump != nullptr, 10);
        qlnsat_session_dump_t *rec = dump;
        CHILD_CHECK(rec->next == nullptr && rec->peer_cred != nullptr &&
                        std::string(rec->peer_cred) == p.srv_leaf && rec->sid_len > 0,
                    11);
        at_free(dump);
        CHILD_CHECK(qlnsAtSessionFreeCacheHandle(p.cli, &texts) == 0 && texts == nullptr, 12);
        // ... and removes an expired one without listing it.
        CHILD_CHECK(age_session_files(dir), 13);
        CHILD_CHECK(qlnsAtDeleteExpiredSessions(p.cli) == 0, 14);
        CHILD_CHECK(files_in(dir).empty(), 15);
        CHILD_CHECK(p.close(), 16);
        return 0;
    }));
}

TEST_F(SessionCache, DeletingACredentialRemovesItsSessions)
{
    const int storage = AT_SCACHE_MEMORY | AT_SCACHE_DISK | AT_SCACHE_FILES;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, storage), 1);
        CHILD_CHECK(p.connect().ok(), 2);
        std::string dir = session_dir(p.cli);
        CHILD_CHECK(files_in(dir).size() == 2 && atssl_scache_mem_count(cache_of(p.cli)) == 1, 3);
        // A stray file of another subject stays.
        std::ofstream(dir + "/0badc0de-" + std::string(40, 'a')) << "x";
        // What the certificate stores do when the credential goes: call back with its leaf.
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(p.cli));
        BIO *bio = BIO_new_mem_buf(p.cli_leaf.data(), -1);
        X509 *leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        int cb_rc = cm->certstore->cb != nullptr && leaf != nullptr
                        ? cm->certstore->cb(cm->certstore->cb_data, leaf, 0)
                        : -1;
        X509_free(leaf);
        CHILD_CHECK(cb_rc == 0, 4);
        CHILD_CHECK(files_in(dir).size() == 1 && atssl_scache_mem_count(cache_of(p.cli)) == 0, 5);
        CHILD_CHECK(p.connect().client_reused == 0, 6);
        CHILD_CHECK(p.close(), 7);
        return 0;
    }));
}

TEST_F(SessionCache, ACredentialStoredAndDeletedThroughItsManagerTakesItsSessionsAlong)
{
    const int storage = AT_SCACHE_MEMORY | AT_SCACHE_DISK | AT_SCACHE_FILES;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, storage), 1);
        // The client's credential goes into its store the way an authentication puts it there.
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(p.cli));
        STACK_OF(X509) *chain = sk_X509_new_null();
        for (const qlns::testpki::Cert &c : qlns::testpki::read_pem_certs(p.cli_cred))
            sk_X509_push(chain, c.up_ref());
        qlnsat_userinfo_t user{{const_cast<char *>("unixpwd"), const_cast<char *>("dom")},
                               const_cast<char *>("alice"), nullptr};
        int rc = cm->method->store_certificate_chain(cm, &user, nullptr, chain, nullptr);
        sk_X509_pop_free(chain, X509_free);
        CHILD_CHECK(rc == 0, 2);
        CHILD_CHECK(p.connect().ok(), 3);
        std::string dir = session_dir(p.cli);
        CHILD_CHECK(files_in(dir).size() == 2, 4);
        std::string leaf = p.cli_leaf;
        char *text = leaf.data();
        CHILD_CHECK(cm->method->delete_credential(cm, &text) == 0, 5);
        CHILD_CHECK(files_in(dir).empty() && atssl_scache_mem_count(cache_of(p.cli)) == 0, 6);
        CHILD_CHECK(p.close(), 7);
        return 0;
    }));
}

// Caps the TLS version of every later connection of the handle.
bool cap_version(void *h, int version)
{
    SSL_CTX *ctx = nullptr;
    if (at_client_get_ssl_ctx(H(h), nullptr, 0, &ctx) != 0 || ctx == nullptr)
        return false;
    bool ok = SSL_CTX_set_max_proto_version(ctx, version) == 1;
    SSL_CTX_free(ctx);
    return ok;
}

// An acceptor of service type 4 (client certificate optional, a failed verification reported
// as 0x7004) with every store of the cache on: a client whose certificate comes from an
// authority of its own is reported on every connection, never resumed into a verified peer,
// and nothing of its sessions is kept anywhere; a trusted client still resumes.
TEST_F(SessionCache, AnUnverifiedClientIsReportedOnEveryConnectionAndNeverResumed)
{
    const int storage = AT_SCACHE_MEMORY | AT_SCACHE_DISK | AT_SCACHE_FILES;
    const unsigned int optional_cert = 4;
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        TempDir srv_dir, cli_dir;
        EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
            Pair p;
            CHILD_CHECK(p.open(srv_dir, cli_dir, pki, storage, storage), 1);
            CHILD_CHECK(cap_version(p.cli, version), 2);
            qlns::testpki::Pki stranger;
            std::string rogue = api_test::own_key_credential(p.cli, stranger, "mallory");
            CHILD_CHECK(!rogue.empty(), 3);
            for (int i = 0; i < 4; i++) {
                Result r = connect_once(p.srv, p.srv_cred, p.cli, rogue, "srv", optional_cert);
                CHILD_CHECK(r.client_rc == 0 && r.server_rc == QLNSAT_ERR_SSL_PEER_NOT_VERIFIED &&
                                r.server_reused == 0,
                            10 + i);
            }
            // No ticket was handed out for the unverified session: the client kept nothing.
            CHILD_CHECK(atssl_scache_mem_count(cache_of(p.cli)) == 0 &&
                            files_in(session_dir(p.cli)).empty() && stats_of(p.srv).hits == 0,
                        4);
            Result first = connect_once(p.srv, p.srv_cred, p.cli, p.cli_cred, "srv", optional_cert);
            CHILD_CHECK(first.ok() && first.server_reused == 0, 5);
            for (int i = 0; i < 2; i++) {
                Result again =
                    connect_once(p.srv, p.srv_cred, p.cli, p.cli_cred, "srv", optional_cert);
                CHILD_CHECK(again.ok() && again.server_reused == 1 && again.client_reused == 1,
                            20 + i);
            }
            CHILD_CHECK(p.close(), 6);
            return 0;
        }));
    }
}

// The ticket of a TLS 1.3 connection arrives with the first read; recording it allocates. An
// allocation failure there loses that session only: the read delivers its byte, the session is
// not kept, and the next connection makes a full handshake whose session is kept again.
TEST_F(SessionCache, AnAllocationFailureWhileASessionIsRecordedLosesOnlyThatSession)
{
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, AT_SCACHE_MEMORY), 1);
        Result r = connect_once(p.srv, p.srv_cred, p.cli, p.cli_cred, "srv", 0, true);
        CHILD_CHECK(r.ok() && r.client_read == 0 && r.client_got == 'x', 2);
        CHILD_CHECK(atssl_scache_mem_count(cache_of(p.cli)) == 0, 3);
        CHILD_CHECK(p.connect().client_reused == 0, 4);
        CHILD_CHECK(atssl_scache_mem_count(cache_of(p.cli)) == 1 && p.connect().client_reused == 1,
                    5);
        CHILD_CHECK(p.close(), 6);
        return 0;
    }));
}

// A connection record with a peer key, as the library makes for a client connection.
sslconn_t *fake_client(const std::string &peer_key, SSL *tls)
{
    auto *conn = static_cast<sslconn_t *>(at_calloc(sizeof(sslconn_t), nullptr));
    conn->is_client = 1;
    conn->tls = tls;
    conn->csinfo = static_cast<sslconn_csinfo_t *>(at_calloc(sizeof(sslconn_csinfo_t), conn));
    conn->csinfo->peer_key = static_cast<char *>(at_calloc(int(peer_key.size()) + 1, conn));
    memcpy(conn->csinfo->peer_key, peer_key.c_str(), peer_key.size());
    conn->csinfo->peer_key_len = int(peer_key.size());
    return conn;
}

void free_fake(sslconn_t *conn)
{
    sslconn_remove_csinfo(conn);
    at_free(conn);
}

TEST_F(SessionCache, ASessionRecordedAgainIsRefreshedInPlace)
{
    const int storage = AT_SCACHE_MEMORY | AT_SCACHE_DISK | AT_SCACHE_FILES;
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, storage), 1);
        CHILD_CHECK(p.connect().ok(), 2);
        atssl_scache_t *c = cache_of(p.cli);
        std::string dir = session_dir(p.cli);
        std::vector<std::string> files = files_in(dir);
        CHILD_CHECK(files.size() == 2, 3);
        std::string text = read_all(dir + "/" + (files[0].size() == 40 ? files[0] : files[1]));
        SSL_SESSION *s = nullptr;
        CHILD_CHECK(sslutl_get_session(text.data(), -1, &s) == 0 && SSL_SESSION_has_ticket(s), 4);
        sslconn_t *conn = fake_client("0.other", nullptr);
        // Recorded twice (a resumed session that got a renewed ticket): one entry, and the
        // entry's reference survives every other holder letting go.
        CHILD_CHECK(sslsess_cache_insert(c, conn, s) == 0, 5);
        CHILD_CHECK(sslsess_cache_insert(c, conn, s) == 0, 6);
        CHILD_CHECK(atssl_scache_mem_count(c) == 2 && atssl_scache_mem_has(c, "0.other"), 7);
        SSL_SESSION_free(s);
        free_fake(conn);
        // Offered on the context the client's connections use: the trust the session was
        // stamped under.
        SSL_CTX *ctx = sslctxhandler_get_cached_ctx(at_client_tls_handle(p.cli));
        CHILD_CHECK(ctx != nullptr, 12);
        SSL *tls = SSL_new(ctx);
        sslconn_t *probe = fake_client("", tls);
        CHILD_CHECK(sslsess_load_peer_session(c, probe, nullptr, "other") == 0, 8);
        CHILD_CHECK(probe->csinfo->session != nullptr && SSL_get_session(tls) == probe->csinfo->session, 9);
        free_fake(probe);
        SSL_free(tls);
        SSL_CTX_free(ctx);
        // A session without a ticket is never recorded.
        SSL_SESSION *bare = SSL_SESSION_new();
        conn = fake_client("0.bare", nullptr);
        CHILD_CHECK(sslsess_cache_insert(c, conn, bare) == QLNSAT_ERR_INVALIDARG &&
                        !atssl_scache_mem_has(c, "0.bare"),
                    10);
        SSL_SESSION_free(bare);
        free_fake(conn);
        CHILD_CHECK(p.close(), 11);
        return 0;
    }));
}

} // namespace

TEST_F(SessionCache, AHandlelessAcceptResumesAndARemovedAnchorEndsItsTickets)
{
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, AT_SCACHE_MEMORY), 1);
        // The server's connections are made without a handle: the default handle's kept
        // context, which carries that handle's session cache.
        at_tls_handle_t *tls = at_client_tls_handle(p.srv);
        at_tls_set_default_handle(tls);
        auto once = [&] {
            return connect_once(p.srv, p.srv_cred, p.cli, p.cli_cred, "srv", 4, false, true);
        };
        Result r1 = once();
        CHILD_CHECK(r1.ok() && r1.client_reused == 0 && r1.server_reused == 0, 2);
        for (int i = 0; i < 3; i++) {
            Result again = once();
            CHILD_CHECK(again.ok() && again.client_reused == 1 && again.server_reused == 1,
                        10 + i);
        }

        // The server's trust anchors go: the client's ticket, sealed under them, no longer
        // resumes, and the client is no longer a verified peer.
        at_string_t dir{nullptr, 0};
        CHILD_CHECK(my_credmgr_get_trusted_store_directory(tls, &dir) == 0 && dir.str != nullptr,
                    4);
        std::string trusted = dir.str;
        at_strfini(&dir);
        int removed = 0;
        for (const std::string &f : files_in(trusted))
            removed += unlink((trusted + "/" + f).c_str()) == 0;
        CHILD_CHECK(removed >= 2, 5);
        Result r2 = once();
        CHILD_CHECK(r2.client_rc == 0 && r2.server_rc == -2, 6);
        CHILD_CHECK(r2.client_reused == 0 && r2.server_reused == 0, 7);
        CHILD_CHECK(p.close(), 8);
        return 0;
    }));
}

TEST_F(SessionCache, AHandlesOwnAcceptResumesAndFollowsItsTrustAnchorsAsTheyGoAndReturn)
{
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, AT_SCACHE_MEMORY), 1);
        // Both sides connect with their handles; the server accepts as service type 4, so an
        // unverified client is served and reported.
        auto once = [&] { return connect_once(p.srv, p.srv_cred, p.cli, p.cli_cred, "srv", 4); };
        Result r1 = once();
        CHILD_CHECK(r1.ok() && r1.client_reused == 0 && r1.server_reused == 0, 2);
        for (int i = 0; i < 2; i++) {
            Result again = once();
            CHILD_CHECK(again.ok() && again.client_reused == 1 && again.server_reused == 1,
                        10 + i);
        }

        // The server's trust anchors go: the client's ticket, sealed under them, no longer
        // resumes, and the client is no longer a verified peer.
        at_tls_handle_t *tls = at_client_tls_handle(p.srv);
        at_string_t dir{nullptr, 0};
        CHILD_CHECK(my_credmgr_get_trusted_store_directory(tls, &dir) == 0 && dir.str != nullptr,
                    3);
        std::string trusted = dir.str;
        at_strfini(&dir);
        std::vector<std::pair<std::string, std::string>> kept;
        for (const std::string &f : files_in(trusted)) {
            kept.emplace_back(trusted + "/" + f, read_all(trusted + "/" + f));
            CHILD_CHECK(unlink(kept.back().first.c_str()) == 0, 4);
        }
        CHILD_CHECK(kept.size() >= 2, 5);
        Result r2 = once();
        CHILD_CHECK(r2.client_rc == 0 && r2.server_rc == QLNSAT_ERR_SSL_PEER_NOT_VERIFIED, 6);
        CHILD_CHECK(r2.client_reused == 0 && r2.server_reused == 0, 7);

        // They return: the client is verified again, and its next session resumes.
        for (const auto &f : kept) {
            std::ofstream out(f.first);
            out << f.second;
        }
        Result r3 = once();
        CHILD_CHECK(r3.ok() && r3.server_reused == 0, 8);
        Result r4 = once();
        CHILD_CHECK(r4.ok() && r4.client_reused == 1 && r4.server_reused == 1, 9);
        // The server's statistics span the three contexts its trust gave it.
        qlnsat_scache_stats_t st = stats_of(p.srv);
        CHILD_CHECK(st.accept == 6 && st.accept_good == 6 && st.hits == 3, 10);
        CHILD_CHECK(p.close(), 20);
        return 0;
    }));
}

// After many handshakes the key store is no longer looked at on each one (it is watched): a
// change of the keys is still seen by the next handshake.
TEST_F(SessionCache, NewTicketKeysAfterManyHandshakesAreUsedOnTheNextOne)
{
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, AT_SCACHE_MEMORY), 1);
        for (int i = 0; i < 5; i++) {
            Result r = p.connect();
            CHILD_CHECK(r.ok() && (i == 0 || r.client_reused == 1), 2);
        }
        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(p.srv));
        qlnsat_keystore_t *ks = cm->method->get_keystore(cm);
        unsigned char hmac[16], enc[16];
        CHILD_CHECK(ks->method->set_session_keys(ks, hmac, 16, enc, 16) == 0, 3);
        Result r1 = p.connect();
        CHILD_CHECK(r1.ok() && r1.client_reused == 0 && r1.server_reused == 0, 4);
        Result r2 = p.connect();
        CHILD_CHECK(r2.ok() && r2.client_reused == 1, 5);
        CHILD_CHECK(p.close(), 6);
        return 0;
    }));
}

TEST_F(SessionCache, ReplacedOrRewrittenTicketKeyFilesAreUsedOnTheNextHandshake)
{
    EXPECT_CHILD_OK(api_test::in_fresh_process(lhc.path(), [&] {
        Pair p;
        CHILD_CHECK(p.open(a, b, pki, AT_SCACHE_MEMORY), 1);
        CHILD_CHECK(p.connect().ok(), 2);
        Result kept = p.connect();
        CHILD_CHECK(kept.ok() && kept.client_reused == 1, 3);  // the material is in use

        qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(H(p.srv));
        qlnsat_keystore_t *ks = cm->method->get_keystore(cm);
        std::string dir = std::string(ks->details->utf8_dir_name) + "/keystore";
        std::vector<std::string> key_files;
        for (const std::string &f : files_in(dir))
            if (f.rfind("Session", 0) == 0)
                key_files.push_back(dir + "/" + f);
        CHILD_CHECK(key_files.size() == 2, 4);
        std::vector<std::string> first;
        for (const std::string &f : key_files)
            first.push_back(read_all(f));

        // New keys under the same key name: the client's ticket no longer opens.
        unsigned char hmac[16], enc[16];
        CHILD_CHECK(ks->method->set_session_keys(ks, hmac, 16, enc, 16) == 0, 5);
        Result r1 = p.connect();
        CHILD_CHECK(r1.ok() && r1.client_reused == 0 && r1.server_reused == 0, 6);
        Result r2 = p.connect();  // sealed under the new keys
        CHILD_CHECK(r2.ok() && r2.client_reused == 1, 7);

        // The first keys written back in place (same files, same sizes): seen as well.
        for (size_t i = 0; i < key_files.size(); i++) {
            std::ofstream out(key_files[i], std::ios::trunc);
            out << first[i];
        }
        Result r3 = p.connect();
        CHILD_CHECK(r3.ok() && r3.client_reused == 0 && r3.server_reused == 0, 8);
        Result r4 = p.connect();
        CHILD_CHECK(r4.ok() && r4.client_reused == 1, 9);
        CHILD_CHECK(p.close(), 10);
        return 0;
    }));
}
