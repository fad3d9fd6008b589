// Test support: runs a piece of a test in a child process with a host identity and a resolver of
// the test's own. The child gets private mount, UTS and network namespaces: an empty file system
// over /etc holding only the files the test writes (hosts, nsswitch.conf with "hosts: files",
// host.conf and, when given, resolv.conf), the host and domain names the test sets, and a
// network of its own whose only interface is a loopback brought up for the test. Nothing reaches
// the machine's real resolver configuration or network, and ports can be chosen freely. A test
// may give the network one more interface with addresses of its own, and keep the machine's
// user database in the empty /etc. Also: whether a listener's queue is full.
#ifndef AT_NET_SANDBOX_H
#define AT_NET_SANDBOX_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "client/common/at_test_support.h"

namespace at_test {

// A host entry holding one IPv4 address, as the reference of a domain-suffix search.
struct HostRef {
    char addr[4];
    char *list[2] = {addr, nullptr};
    struct hostent ent {};
    explicit HostRef(const char *ip)
    {
        inet_pton(AF_INET, ip, addr);
        ent.h_addrtype = AF_INET;
        ent.h_length = 4;
        ent.h_addr_list = list;
    }
};

// Whether a TCP listener's accept queue is full, so that the kernel drops new connection
// requests instead of answering them: for a listening socket the kernel reports the queue's
// length as the unacknowledged count and its limit as the selectively acknowledged one.
inline bool accept_queue_full(int listener)
{
    struct tcp_info ti {};
    socklen_t len = sizeof ti;
    return getsockopt(listener, IPPROTO_TCP, TCP_INFO, &ti, &len) == 0 &&
           ti.tcpi_unacked > ti.tcpi_sacked;
}

struct NetSandbox {
    std::string hostname = "sandbox";
    std::string domainname;                  // the system's domain name (empty: none)
    std::string hosts;                       // content of /etc/hosts
    std::optional<std::string> resolv_conf;  // content of /etc/resolv.conf; absent: no file
};

// What a sandbox may have besides: one more interface, and the machine's user database.
struct NetExtras {
    // IPv4 addresses ("192.0.2.10/24") of one more interface (a dummy one, or where the
    // system has no dummy interfaces one end of a pair), up; none: no such interface.
    std::vector<std::string> addresses;
    bool user_db = false;  // /etc/passwd and /etc/group copied from the machine's
};

namespace detail {

inline bool write_file(const char *path, const std::string &content)
{
    FILE *f = std::fopen(path, "w");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

inline bool loopback_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

// Runs "ip" with the arguments; true when it succeeded.
inline bool ip(const std::vector<std::string> &args)
{
    std::vector<char *> argv{const_cast<char *>("ip")};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execv("/sbin/ip", argv.data());
        _exit(127);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0)
        ;
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool add_interface(const std::vector<std::string> &addresses)
{
    if (addresses.empty())
        return true;
    if (!ip({"link", "add", "sandbox0", "type", "dummy"}) &&
        !ip({"link", "add", "sandbox0", "type", "veth", "peer", "name", "sandbox1"}))
        return false;
    for (const std::string &a : addresses)
        if (!ip({"addr", "add", a, "dev", "sandbox0"}))
            return false;
    return ip({"link", "set", "sandbox0", "up"});
}

inline bool read_file(const char *path, std::string &content)
{
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        content.append(buf, n);
    return std::fclose(f) == 0;
}

inline bool enter(const NetSandbox &box, const NetExtras &extras)
{
    std::string passwd, group;
    if (extras.user_db && (!read_file("/etc/passwd", passwd) || !read_file("/etc/group", group)))
        return false;
    if (unshare(CLONE_NEWUTS | CLONE_NEWNET) != 0 || !add_interface(extras.addresses) ||
        !private_tmpfs_over("/etc"))
        return false;
    if (extras.user_db && (!write_file("/etc/passwd", passwd) || !write_file("/etc/group", group)))
        return false;
    if (!write_file("/etc/hosts", box.hosts) ||
        !write_file("/etc/nsswitch.conf",
                    extras.user_db ? "hosts: files\npasswd: files\ngroup: files\n" : "hosts: files\n") ||
        !write_file("/etc/host.conf", "multi on\n"))
        return false;
    if (box.resolv_conf && !write_file("/etc/resolv.conf", *box.resolv_conf))
        return false;
    if (sethostname(box.hostname.data(), box.hostname.size()) != 0 ||
        setdomainname(box.domainname.data(), box.domainname.size()) != 0)
        return false;
    return loopback_up();
}

}  // namespace detail

// Runs fn in the sandbox. fn returns "" when its checks held, else what went wrong. The result
// is fn's text, or std::nullopt when the sandbox could not be made (the test is then skipped).
inline std::optional<std::string> run_in_net_sandbox(const NetSandbox &box, const NetExtras &extras,
                                                     const std::function<std::string()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return std::string("pipe failed");
    int status = run_in_child([&] {
        close(fds[0]);
        if (!detail::enter(box, extras))
            return kChildCannotSetUp;
        std::string text = fn();
#if defined(__SANITIZE_ADDRESS__)
        // The child ends with _exit, which skips the leak check of the sanitizer build.
        if (__lsan_do_recoverable_leak_check() != 0)
            text += "memory leaked in the sandbox";
#endif
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = write(fds[1], text.data() + off, text.size() - off);
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        close(fds[1]);
        return text.empty() ? 0 : 1;
    });
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (status == kChildCannotSetUp)
        return std::nullopt;
    if (status != 0 && text.empty())
        return "child ended with status " + std::to_string(status);
    return text;
}

inline std::optional<std::string> run_in_net_sandbox(const NetSandbox &box,
                                                     const std::function<std::string()> &fn)
{
    return run_in_net_sandbox(box, NetExtras{}, fn);
}

}  // namespace at_test

// Runs fn (returning "" or what went wrong) in the sandbox box and expects "" back; skips the
// test where no sandbox can be made.
#define EXPECT_SANDBOX(box, fn)                                                \
    do {                                                                       \
        std::optional<std::string> r_ = at_test::run_in_net_sandbox(box, fn); \
        if (!r_)                                                               \
            GTEST_SKIP() << "no namespaces here";                              \
        EXPECT_EQ(*r_, "");                                                    \
    } while (0)

#endif  // AT_NET_SANDBOX_H
