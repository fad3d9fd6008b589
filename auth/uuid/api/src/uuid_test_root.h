// Test support for the host UUID code: runs a test's checks in a child whose root directory
// is an empty file system of its own (with /etc, and /dev and /proc of the machine), inside the
// private mount and network namespaces of at_net_sandbox.h. The fixed paths "/etc/.hostuuid",
// "/.hostuuid" and the rest are then the child's own; nothing reaches the machine's files, and
// the network holds only a loopback (no hardware address) unless the test adds an interface.
#ifndef UUID_TEST_ROOT_H
#define UUID_TEST_ROOT_H

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/utils/at_net_sandbox.h"
#include "uuid/api/src/uuid_hypervisor.h"

namespace uuid_test {

// A backdoor that answers like a host that is no VMware guest, so that tests do not depend on
// the machine they run on.
inline int not_vmware(uint32_t regs[4])
{
    (void)regs;
    return -3;
}

// Runs an argument vector and waits for it; true for exit status 0.
inline bool run(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Gives the network an interface whose own address the ARP table answers with mac, so that the
// generator finds a hardware address. Call before enter_private_root.
inline bool add_hardware_address(const std::string &mac)
{
    return run({"ip", "link", "add", "uuidt0", "type", "veth", "peer", "name", "uuidt1"}) &&
           run({"ip", "addr", "add", "10.77.0.1/24", "dev", "uuidt0"}) &&
           run({"ip", "link", "set", "uuidt0", "up"}) && run({"ip", "link", "set", "uuidt1", "up"}) &&
           run({"ip", "neigh", "replace", "10.77.0.1", "lladdr", mac, "dev", "uuidt0", "nud",
                "permanent"});
}

// Makes an empty file system the calling child's root, below the sandbox's own /etc.
inline bool enter_private_root()
{
    const std::string mp = "/etc/uuid-test-root";
    return mkdir(mp.c_str(), 0755) == 0 && mount("tmpfs", mp.c_str(), "tmpfs", 0, "mode=0755") == 0 &&
           mkdir((mp + "/etc").c_str(), 0755) == 0 && mkdir((mp + "/dev").c_str(), 0755) == 0 &&
           mkdir((mp + "/proc").c_str(), 0555) == 0 &&
           mount("/dev", (mp + "/dev").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
           mount("/proc", (mp + "/proc").c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
           chroot(mp.c_str()) == 0 && chdir("/") == 0;
}

struct RootOptions {
    std::string mac;             // a hardware address for the network; empty: none
    bool real_backdoor = false;  // probe the machine's VMware backdoor instead of not_vmware
};

// Runs fn (returning "" or what went wrong) in a private root; std::nullopt where no sandbox
// can be made.
inline std::optional<std::string> run_in_private_root(const RootOptions &opt,
                                                      const std::function<std::string()> &fn)
{
    return at_test::run_in_net_sandbox(at_test::NetSandbox{}, [&]() -> std::string {
        if (!opt.mac.empty() && !add_hardware_address(opt.mac))
            return "cannot add a hardware address";
        if (!enter_private_root())
            return "cannot make the private root";
        if (!opt.real_backdoor)
            uuid_vmware_set_backdoor(not_vmware);
        return fn();
    });
}

// Starts n children at once (each waits until all are forked) and hands back what each one's
// fn returned; *all_ok tells whether every child ended with status 0.
inline std::vector<std::string> run_together(int n, const std::function<std::string()> &fn,
                                             bool *all_ok)
{
    int go[2];
    std::vector<int> outs;
    std::vector<pid_t> kids;
    *all_ok = pipe(go) == 0;
    for (int i = 0; i < n && *all_ok; i++) {
        int out[2];
        if (pipe(out) != 0) {
            *all_ok = false;
            break;
        }
        pid_t pid = fork();
        if (pid == 0) {
            char b;
            close(go[1]);
            close(out[0]);
            if (read(go[0], &b, 1) != 0)
                _exit(3);
            std::string r = fn();
            _exit(write(out[1], r.data(), r.size()) == ssize_t(r.size()) ? 0 : 4);
        }
        close(out[1]);
        outs.push_back(out[0]);
        kids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // everyone starts now
    std::vector<std::string> results;
    for (int fd : outs) {
        std::string r;
        char buf[4096];
        for (ssize_t got; (got = read(fd, buf, sizeof buf)) > 0;)
            r.append(buf, static_cast<size_t>(got));
        close(fd);
        results.push_back(r);
    }
    for (pid_t pid : kids) {
        int status = 0;
        *all_ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                  WEXITSTATUS(status) == 0 && *all_ok;
    }
    return results;
}

// Files of the private root.
inline bool put(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    return out.good() && chmod(path.c_str(), mode) == 0;
}

inline std::optional<std::string> get(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The failed checks of a child, as text for run_in_private_root.
class Checks {
public:
    void expect(bool ok, const std::string &what)
    {
        if (!ok)
            failures_ += what + "\n";
    }
    template <typename A, typename B>
    void eq(const A &actual, const B &expected, const std::string &what)
    {
        if (!(actual == expected)) {
            std::ostringstream s;
            s << what << ": got " << actual << ", expected " << expected;
            expect(false, s.str());
        }
    }
    const std::string &failures() const { return failures_; }

private:
    std::string failures_;
};

}  // namespace uuid_test

// Runs fn in a private root and expects it to return ""; skips where no sandbox can be made.
#define EXPECT_IN_PRIVATE_ROOT(opt, ...)                                                 \
    do {                                                                                 \
        std::optional<std::string> r_ = uuid_test::run_in_private_root(opt, __VA_ARGS__); \
        if (!r_)                                                                         \
            GTEST_SKIP() << "no namespaces here";                                        \
        EXPECT_EQ(*r_, "");                                                              \
    } while (0)

#endif  // UUID_TEST_ROOT_H
