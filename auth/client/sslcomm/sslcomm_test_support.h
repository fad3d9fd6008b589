// Helpers for the secure-connection tests: a credential source over test-PKI material, a TLS
// handle over a configuration file in a temporary directory, a client and server pair of those
// over test credentials, socket pairs, loopback sockets and peer programs run from an argument
// vector (the openssl server among them).
#ifndef SSLCOMM_TEST_SUPPORT_H
#define SSLCOMM_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/atconfig/atconfig_test_support.h"
#include "client/common/at_string.h"
#include "client/credmgr/at_cert.h"
#include "client/sslcomm/sslcomm_handle.h"
#include "client/sslcomm/sslctxmgr.h"
#include "pki/qlns_testpki.h"

extern char **environ;

namespace sslcomm_test {

using qlns::testpki::Cert;
using qlns::testpki::Key;

// What a credential manager would hand the TLS layer, from fixed values.
struct Source {
    std::string trusted_dir;
    std::string sys_dir;
    int use_sys = 0;
    int tolerance = 0;
    std::map<int, Key> keys;  // by key kind
    // local-host credential files by owner
    std::map<std::string, std::string> lhc_files;
    int lhc_checks = 0;

    static int trusted(void *self, at_string_t *out)
    {
        return at_strinit(out, static_cast<Source *>(self)->trusted_dir.c_str());
    }
    static int use_sys_dir(void *self) { return static_cast<Source *>(self)->use_sys; }
    static int sys(void *self, at_string_t *out)
    {
        auto *s = static_cast<Source *>(self);
        if (s->sys_dir.empty())
            return QLNSAT_ERR_NOTFOUND;
        return at_strinit(out, s->sys_dir.c_str());
    }
    static int skew(void *self) { return static_cast<Source *>(self)->tolerance; }
    static int privkey(void *self, int kind, EVP_PKEY **out)
    {
        auto *s = static_cast<Source *>(self);
        auto it = s->keys.find(kind);
        if (it == s->keys.end())
            return QLNSAT_ERR_NOTFOUND;
        *out = it->second.release_ref();
        return 0;
    }
    static int lhc(void *self, const char *owner, const char *domain, at_string_t *path)
    {
        (void)domain;
        auto *s = static_cast<Source *>(self);
        s->lhc_checks++;
        auto it = s->lhc_files.find(owner);
        if (it == s->lhc_files.end())
            return 0x6062;
        return at_strinit(path, it->second.c_str());
    }
    static const at_tls_credsrc_ops_t *ops()
    {
        static const at_tls_credsrc_ops_t table = {trusted, use_sys_dir, sys, skew, privkey, lhc};
        return &table;
    }
};

// A TLS handle over its own configuration file and credential source.
class Handle {
public:
    explicit Handle(const qlns::testpki::TempDir &dir, const std::string &name = "conf")
        : store_(touch(dir.file(name)))
    {
        memset(&h_, 0, sizeof h_);
        h_.config = store_.get();
        h_.credmgr.ops = Source::ops();
        h_.credmgr.self = &src;
        at_tls_handle_init(&h_);
    }
    ~Handle() { at_tls_handle_fini(&h_); }
    at_tls_handle_t *get() { return &h_; }
    static std::string touch(const std::string &path)
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd >= 0)
            close(fd);
        return path;
    }
    atconfig_test::Store &config() { return store_; }
    Source src;

private:
    atconfig_test::Store store_;
    at_tls_handle_t h_;
};

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void nonblocking()
    {
        for (int f : fd)
            fcntl(f, F_SETFL, fcntl(f, F_GETFL) | O_NONBLOCK);
    }
    void close_end(int i)
    {
        close(fd[i]);
        fd[i] = -1;
    }
};


// The server's and the client's TLS handle over configuration files in dir, each with a
// credential source that trusts the test root and broker authorities (written to dir/trusted,
// whose path is given back) and holds key.
inline std::string make_trusting_handles(const qlns::testpki::TempDir &dir,
                                         const qlns::testpki::Pki &pki, const Key &key,
                                         std::unique_ptr<Handle> *sh, std::unique_ptr<Handle> *ch)
{
    std::string trusted = dir.path() + "/trusted";
    mkdir(trusted.c_str(), 0700);
    dir.write("trusted/root.0", pki.root().pem());
    dir.write("trusted/broker.0", pki.broker().pem());
    *sh = std::make_unique<Handle>(dir, "server.conf");
    *ch = std::make_unique<Handle>(dir, "client.conf");
    for (Handle *h : {sh->get(), ch->get()}) {
        h->src.trusted_dir = trusted;
        h->src.keys[AT_TLS_KEY_USER] = key;
    }
    return trusted;
}

// A test PKI with a server ("srv") and a client ("alice") credential over one key, and a TLS
// handle for each side whose credential source trusts the test root and broker authorities
// and holds that key; made once by a benchmark or suite that needs no other set-up.
struct HandlePair {
    qlns::testpki::Pki pki;
    Key key = qlns::testpki::shared_key(1);
    Cert server, client;
    std::string server_cred, client_cred;  // each leaf with the broker's certificate
    qlns::testpki::TempDir dir;
    std::unique_ptr<Handle> sh, ch;

    HandlePair()
    {
        signal(SIGPIPE, SIG_IGN);
        sslutl_get_at_data_index(0);  // what the library's start-up does
        register_OIDs();
        using qlns::testpki::Type;
        server = pki.credential("srv", "dom", "unixpwd", Type::Credential, nullptr, &key);
        client = pki.credential("alice", "dom", "unixpwd", Type::Credential, nullptr, &key);
        server_cred = qlns::testpki::chain_pem({&server, &pki.broker()});
        client_cred = qlns::testpki::chain_pem({&client, &pki.broker()});
        make_trusting_handles(dir, pki, key, &sh, &ch);
    }
};

// A loopback listener on a port of the kernel's choice.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 4);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
};

inline int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A child process from an argument vector (standard input and error on /dev/null, standard
// output too unless it is kept for the test to read), killed and reaped at the end of the scope.
struct Child {
    pid_t pid = -1;
    int out = -1;  // the read end of the child's standard output when kept
    explicit Child(const std::vector<std::string> &args, bool keep_output = false)
    {
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int fds[2] = {-1, -1};
        if (keep_output && pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (keep_output)
            posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        else
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (keep_output) {
            close(fds[1]);
            out = fds[0];
        }
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);  // only now: the child's writes to its output never fail
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // The rest of the first line of the kept output that starts with prefix, waiting at most
    // limit for it; empty when the output ended or the time passed first.
    std::string line_after(const std::string &prefix,
                           std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t start = 0, nl;
            while ((nl = read_.find('\n', start)) != std::string::npos) {
                if (read_.compare(start, prefix.size(), prefix) == 0)
                    return read_.substr(start + prefix.size(), nl - start - prefix.size());
                start = nl + 1;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (out < 0 || left.count() <= 0)
                return "";
            pollfd p{out, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return "";
            char buf[512];
            ssize_t n = read(out, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return "";
            read_.append(buf, static_cast<size_t>(n));
        }
    }

private:
    std::string read_;  // the kept output read so far
};

// The openssl command-line server (args: its options after "s_server", without -accept) on a
// loopback port of the kernel's choice, listening once it is made: it says where it listens
// before it waits for its first client.
struct OpensslServer {
    Child child;
    int port = -1;  // -1: it never came up
    explicit OpensslServer(const std::vector<std::string> &args) : child(command(args), true)
    {
        std::string where = child.line_after("ACCEPT ");
        size_t colon = where.rfind(':');
        if (colon != std::string::npos)
            port = std::atoi(where.c_str() + colon + 1);
        if (port <= 0)
            port = -1;
    }
    static std::vector<std::string> command(const std::vector<std::string> &args)
    {
        std::vector<std::string> cmd = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        return cmd;
    }
};

}  // namespace sslcomm_test

#endif  // SSLCOMM_TEST_SUPPORT_H
