// Helpers for the administration tests: a broker profile in a temporary directory (its
// configuration file, the store and the administration handle made on it), a stand-in library
// handle whose broker administration the tests choose, audit file reading, and a stand-in
// system logger: a datagram socket bound at /dev/log inside a private mount namespace.
#ifndef ADMIN_TEST_SUPPORT_H
#define ADMIN_TEST_SUPPORT_H

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/atconfig/atconfig_test_support.h"
#include "client/brokeradmin/atadmin.h"
#include "client/common/at_test_support.h"

namespace admin_test {

// What the stand-in library handle answers (the handle accessors are defined by the tests).
struct TestHandle {
    atadmin_t *own = nullptr;
    atadmin_t *shared = nullptr;
    int type = 2;
};

constexpr const char *kBroker = "Security\\Authentication\\Authentication Broker";
constexpr const char *kPlugins = "Security\\Authentication\\Authentication Broker\\AtPlugins";

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// The text after the record header ("...,<user>: "), or the whole line when it has none.
inline std::string after_header(const std::string &line)
{
    size_t p = line.find(": ");
    return p == std::string::npos ? line : line.substr(p + 2);
}

// A broker profile: a configuration file with a broker section (Version, Mode and whatever the
// test adds before open()), its store, and the administration handle on it. Audit records go
// to a file of the directory unless the test sets the audit values itself.
class BrokerProfile {
public:
    explicit BrokerProfile(int mode = 3, const std::string &version = "6.0")
    {
        conf_ = dir_.write("QLNSatlocal.conf", "");
        store_ = std::make_unique<atconfig_test::Store>(conf_);
        set_string(kBroker, "Version", version);
        set_int(kBroker, "Mode", mode);
        set_int(kBroker, "CurrentBrokerPort", 2821);
        set_int(kBroker, "UpdatedBrokerPort", 2822);
        set_string(kBroker, "BrokerExeName", "brokerhost");
        set_string(kBroker, "AuditStore", "filelog");
        set_string(kBroker, "AuditLogDest", audit_file());
        set_int(std::string(kPlugins) + "\\CA", "ExpiryInterval", 86400);
        set_int(std::string(kPlugins) + "\\CA", "UserExpiryInterval", 3600);
        set_int(std::string(kPlugins) + "\\CA", "ServiceExpiryInterval", 7200);
        set_int(std::string(kPlugins) + "\\CA", "WebExpiryInterval", 60);
    }
    ~BrokerProfile() { close(); }
    BrokerProfile(const BrokerProfile &) = delete;
    BrokerProfile &operator=(const BrokerProfile &) = delete;

    // Makes the administration handle; its result.
    int open()
    {
        close();
        int rc = atadmin_new(&admin_, store_->get());
        handle_.own = admin_;
        return rc;
    }
    void close()
    {
        if (admin_ != nullptr)
            atadmin_fini(&admin_);
        handle_.own = nullptr;
    }

    atadmin_t *admin() { return admin_; }
    void *handle() { return &handle_; }
    TestHandle &test_handle() { return handle_; }
    atconfig_t *store() { return store_->get(); }
    const at_test::TempDir &dir() const { return dir_; }
    std::string audit_file() const { return dir_.file("audit.log"); }
    std::string conf() const { return conf_; }
    std::string conf_text() const { return atconfig_test::slurp(conf_); }
    // The audit file's records (the store flushes each one).
    std::vector<std::string> audit() const { return lines_of(atconfig_test::slurp(audit_file())); }

    int set_string(const std::string &path, const std::string &name, const std::string &value)
    {
        return store_->set_string(path, name, value);
    }
    int set_int(const std::string &path, const std::string &name, int32_t value)
    {
        return store_->set_int(path, name, value);
    }
    std::string get_string(const std::string &path, const std::string &name, int *rc = nullptr)
    {
        std::string v;
        int r = store_->get_string(path, name, &v);
        if (rc != nullptr)
            *rc = r;
        return v;
    }
    int32_t get_int(const std::string &path, const std::string &name, int *rc = nullptr)
    {
        int32_t v = 0;
        int r = store_->get_int(path, name, &v);
        if (rc != nullptr)
            *rc = r;
        return v;
    }
    // Removes a value of the broker section (the tests start without some).
    void remove_broker_value(const std::string &name)
    {
        atconfig_test::Str p(kBroker), n(name);
        atconfig_section_t s = nullptr;
        if (atconfig_traverse_sections(store(), nullptr, p.get(), 0, &s) == 0) {
            atconfig_remove_value(store(), &s, n.get());
            atconfig_release_section(store(), &s);
        }
    }

private:
    at_test::TempDir dir_;
    std::string conf_;
    std::unique_ptr<atconfig_test::Store> store_;
    atadmin_t *admin_ = nullptr;
    TestHandle handle_;
};

// Runs body in a grandchild inside a private mount namespace whose /dev holds a datagram
// socket "log" standing in for the system logger, and collects what that socket received.
// Returns false when the machinery failed; *skipped is set when the namespace cannot be made.
inline bool capture_syslog(const std::function<void()> &body, std::vector<std::string> *messages,
                           bool *skipped)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        close(fds[0]);
        auto send = [&](char kind, const std::string &text) {
            uint32_t len = static_cast<uint32_t>(text.size());
            std::string rec(1, kind);
            rec.append(reinterpret_cast<const char *>(&len), sizeof len);
            rec += text;
            ssize_t n = write(fds[1], rec.data(), rec.size());
            (void)n;
        };
        if (!at_test::private_tmpfs_over("/dev")) {
            send('S', "");
            _exit(0);
        }
        int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, "/dev/log");
        if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            _exit(2);
        closelog();
        pid_t worker = fork();
        if (worker == 0) {
            close(sock);
            body();
            _exit(0);
        }
        int status = 0;
        waitpid(worker, &status, 0);
        timeval tv{0, 200000};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[8192];
        for (;;) {
            ssize_t n = recv(sock, buf, sizeof buf, 0);
            if (n < 0)
                break;
            send('M', std::string(buf, static_cast<size_t>(n)));
        }
        _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3);
    }
    close(fds[1]);
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        all.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    size_t at = 0;
    while (at + 5 <= all.size()) {
        char kind = all[at];
        uint32_t len;
        std::memcpy(&len, all.data() + at + 1, sizeof len);
        std::string text = all.substr(at + 5, len);
        at += 5 + len;
        if (kind == 'S')
            *skipped = true;
        if (kind == 'M')
            messages->push_back(text);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace admin_test

#endif  // ADMIN_TEST_SUPPORT_H
