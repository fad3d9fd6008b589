// The harness of the wqnat tests: runs the built tool as a child process with its own home,
// data and local-host directories, inside a private mount namespace whose "/etc/qx/wqn" and
// "/opt/QLNS" are temporary directories (nothing reaches the machine's files), and returns what
// it printed on standard output and standard error with its exit status. A pseudo-terminal
// form answers the tool's prompts. A broker profile and a run as the unprivileged user give
// the broker-host and non-administrator views.
#ifndef WQNAT_TEST_SUPPORT_H
#define WQNAT_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/common/at_test_support.h"
#include "hostroot/private_host_root.h"
#include "pki/qlns_testpki.h"

namespace wqnat_test {

// Makes the calling process's mounts private and its "/" a root of its own (the machine's
// top-level directories bound into it, so that the host UUID copy the library keeps in "/"
// stays in the test), then /etc and /opt overlays whose changes land in that root's own file
// system, and binds etc_wqn over "/etc/qx/wqn" and opt_qlns over "/opt/QLNS". scratch is an
// empty directory. False when the process may not.
inline bool private_system_paths(const std::string &scratch, const std::string &etc_wqn,
                                 const std::string &opt_qlns)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // The working directory stays where it was: the machine's directories are seen in the root.
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return false;
    const std::string root = make_private_host_root(scratch);
    if (root.empty() || chroot(root.c_str()) != 0 || chdir(cwd) != 0)
        return false;
    // On the private root's own file system, out of the machine's directories.
    const std::string own = "/.qlns-test-scratch";
    if (mkdir(own.c_str(), 0700) != 0)
        return false;
    for (const char *top : {"etc", "opt"}) {
        std::string upper = own + "/" + top + "_upper", work = own + "/" + top + "_work";
        std::string lower = std::string("/") + top;
        std::string opts = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
        if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0 ||
            mount("overlay", lower.c_str(), "overlay", 0, opts.c_str()) != 0)
            return false;
    }
    std::error_code ec;
    std::filesystem::create_directories("/etc/qx/wqn", ec);
    std::filesystem::create_directories("/opt/QLNS", ec);
    return mount(etc_wqn.c_str(), "/etc/qx/wqn", nullptr, MS_BIND, nullptr) == 0 &&
           mount(opt_qlns.c_str(), "/opt/QLNS", nullptr, MS_BIND, nullptr) == 0;
}

// What fn wrote to standard output (of this process), captured through a temporary file.
inline std::string captured_stdout(const std::function<void()> &fn)
{
    std::fflush(stdout);
    FILE *tmp = std::tmpfile();
    if (tmp == nullptr)
        return "(no temporary file)";
    int saved = dup(1);
    dup2(fileno(tmp), 1);
    fn();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    std::rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0)
        text.append(buf, n);
    std::fclose(tmp);
    return text;
}

#ifdef WQNAT_BIN
// Whole run of one command line.
struct Result {
    std::string out;
    std::string err;
    int status = -1;       // exit status, or 128 + the signal that ended the tool
    bool skipped = false;  // the namespace or the user change could not be set up (the
                           // tool did not run)
    // Of run_pty: for each prompt answered, whether the terminal still echoed when the whole
    // prompt had arrived (an answer typed then would be shown).
    std::vector<bool> echoing;
};

// One prompt of the tool and the line typed in answer.
struct Answer {
    std::string prompt;
    std::string line;
};

// What a broker profile of make_broker_profile holds. A value left empty (nullopt) is absent
// from the broker section.
struct BrokerProfile {
    bool broker_section = true;  // false: a profile of a host without a broker
    int mode = 3;                // 1 authentication broker, 2 root broker, 3 both
    int debug_level = 0;
    int push_pull = 1;           // IsPushPullEnabled
    int disable_ip_acceptor = 0;
    int current_port = 2821;  // CurrentBrokerPort and UpdatedBrokerPort
    int updated_port = 2821;
    std::optional<std::string> auth_sequence = std::string("localhost");
    std::optional<std::string> auth_tag = std::string("abtag");
    std::optional<std::string> root_tag = std::string("rbtag");
    std::optional<std::string> root_name = std::string("root");
    // The root broker's own credential (a self-signed authority of a test PKI named after the
    // root broker's identity: qx, "root@" and the root tag, the root broker name) in root's
    // credential store.
    bool root_credential = true;
};

// The root broker's identity of a profile, as its credential's subject carries it.
inline qlns::testpki::Name root_broker_subject(const BrokerProfile &p)
{
    return qlns::testpki::Name::user(p.root_name.value_or("root"),
                                     "root@" + p.root_tag.value_or(""), "qx");
}

// A self-signed root of a root broker named host, its common name cn, its key the shared key
// of the serial: the subject /CN=cn/OU=root@host/O=qx.
inline qlns::testpki::Cert root_of(const std::string &host, long serial, const std::string &cn = "root")
{
    qlns::testpki::Spec s;
    s.subject = qlns::testpki::Name::user(cn, "root@" + host, "qx");
    s.type = qlns::testpki::Type::Root;
    s.serial = serial;
    return qlns::testpki::issue(s, qlns::testpki::shared_key(static_cast<int>(serial)), nullptr);
}

// A loopback port of the kernel's choice bound by *fd (no listening, no address reuse); 0 and
// *fd -1 when none could be had.
inline int bound_loopback_port(int *fd)
{
    *fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (*fd >= 0 && bind(*fd, reinterpret_cast<sockaddr *>(&a), n) == 0 &&
        getsockname(*fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        return ntohs(a.sin_port);
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
    return 0;
}

// A loopback port nothing listens on, and nothing can for the rest of the test program: the
// socket bound to it stays open, so no server of another test takes the port meanwhile and a
// connection to it is refused.
inline int closed_port()
{
    int fd;
    return bound_loopback_port(&fd);  // fd is kept on purpose
}

// A loopback port free a moment ago, for a server that binds it itself: another socket may
// take it in between, so the caller must be ready to pick again when its server cannot bind.
inline int free_port()
{
    int fd;
    int port = bound_loopback_port(&fd);
    if (fd >= 0)
        close(fd);
    return port;
}

// The SHA-1 of a certificate as 40 lower-case hexadecimal digits.
inline std::string sha1_hex(const qlns::testpki::Cert &cert)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : cert.sha1()) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A child that exceeds this is killed by its alarm (which survives exec).
constexpr unsigned kSeconds = 60;

class Wqnat {
public:
    explicit Wqnat(const std::string &home = WQNAT_HOME)
    {
        for (const char *d : {"data", "lhc", "etc_wqn", "opt_qlns", "ns"})
            std::filesystem::create_directories(tmp_.file(d));
        chmod(tmp_.path().c_str(), 0755);
        for (const char *d : {"data", "lhc", "etc_wqn", "opt_qlns"})
            chmod(tmp_.file(d).c_str(), 0755);
        env_["KQR_HOME_DIR"] = home;
        env_["KQR_DATA_DIR"] = tmp_.file("data");
        env_["KQR_LHC_DIR"] = tmp_.file("lhc");
    }

    // Sets (or with unset() removes) one variable of the tool's environment, which starts with
    // KQR_HOME_DIR, KQR_DATA_DIR and KQR_LHC_DIR.
    void set(const std::string &name, const std::string &value) { env_[name] = value; }
    void unset(const std::string &name) { env_.erase(name); }
    std::map<std::string, std::string> &env() { return env_; }
    // The next runs as the unprivileged user.
    void as_nobody(bool on = true) { nobody_ = on; }

    const at_test::TempDir &dir() const { return tmp_; }
    // Paths that stand at "/etc/qx/wqn" and "/opt/QLNS" inside the tool's namespace.
    std::string etc_wqn() const { return tmp_.file("etc_wqn"); }
    std::string opt_qlns() const { return tmp_.file("opt_qlns"); }

    // The profile directory the library uses for the user (root, or nobody with the data
    // directory kept), made as the library wants it: the user's own, owner-only.
    std::string profile_dir(bool nobody) const
    {
        std::string d = tmp_.file("data") + (nobody ? "/nobody" : "/root") + "/.QLNSat/profile";
        std::filesystem::create_directories(d);
        uid_t u = nobody ? at_test::kNobody : 0;
        gid_t g = nobody ? at_test::kNogroup : 0;
        for (std::string p = d; p.size() > tmp_.file("data").size();
             p = std::filesystem::path(p).parent_path().string()) {
            chmod(p.c_str(), 0700);
            if (chown(p.c_str(), u, g) != 0)
                return "";
        }
        return d;
    }

    // The broker profile of spec for root and for the unprivileged user, so that the library
    // reports a broker on this host (unless spec has no broker section): the local configuration
    // with the broker section and the "qx" plug-in naming a root and a broker repository (files
    // of the profile), and for root the root broker's own credential in the credential store.
    // Replaces the profiles' configuration; returns the root credential's SHA-1 as 40 lower-case
    // hexadecimal digits ("" without one).
    std::string make_broker_profile(const BrokerProfile &spec = BrokerProfile{})
    {
        const char *section = "[Security\\Authentication\\Authentication Broker]\n";
        std::string hash;
        for (bool nobody : {false, true}) {
            const std::string dir = profile_dir(nobody);
            uid_t u = nobody ? at_test::kNobody : 0;
            gid_t g = nobody ? at_test::kNogroup : 0;
            std::string text;
            if (spec.broker_section) {
                auto dword = [](const char *name, int v) {
                    char buf[64];
                    std::snprintf(buf, sizeof buf, "\"%s\"=dword:%08x\n", name,
                                  static_cast<unsigned>(v));
                    return std::string(buf);
                };
                auto str = [](const char *name, const std::optional<std::string> &v) {
                    return v ? "\"" + std::string(name) + "\"=\"" + *v + "\"\n" : std::string();
                };
                text = std::string(section) + "\"Version\"=\"6.0\"\n" + dword("Mode", spec.mode) +
                       dword("CurrentBrokerPort", spec.current_port) +
                       dword("UpdatedBrokerPort", spec.updated_port) +
                       dword("DebugLevel", spec.debug_level) +
                       dword("IsPushPullEnabled", spec.push_pull) +
                       dword("DisableIPAcceptor", spec.disable_ip_acceptor) +
                       str("DefaultAuthSequence", spec.auth_sequence) +
                       str("AuthBrokerTag", spec.auth_tag) + str("RootBrokerTag", spec.root_tag) +
                       str("RootBrokerName", spec.root_name) +
                       "[Security\\Authentication\\Authentication Broker\\AtPlugins\\qx]\n"
                       "\"PluginSharedLibFileName\"=\"/opt/QLNSat/lib/libqx.so\"\n"
                       "\"RBAuthSourceLocation\"=\"" + dir + "/rb.conf\"\n"
                       "\"ABAuthSourceLocation\"=\"" + dir + "/ab.conf\"\n";
                for (const char *f : {"rb.conf", "ab.conf"}) {
                    std::string path = dir + "/" + f;
                    std::ofstream(path, std::ios::trunc);
                    chmod(path.c_str(), 0600);
                    if (chown(path.c_str(), u, g) != 0)
                        std::perror("chown");
                }
            } else {
                text = "[Security\\Authentication]\n";
            }
            std::string conf = dir + "/QLNSatlocal.conf";
            std::ofstream(conf, std::ios::trunc) << text;
            chmod(conf.c_str(), 0600);
            if (chown(conf.c_str(), u, g) != 0)
                std::perror("chown");
            if (nobody || !spec.root_credential)
                continue;
            namespace pki = qlns::testpki;
            pki::Spec cert;
            cert.subject = root_broker_subject(spec);
            cert.type = pki::Type::Root;
            pki::Cert root = pki::issue(cert, pki::shared_key(0), nullptr);
            std::string store = dir + "/certstore";
            std::filesystem::create_directories(store);
            chmod(store.c_str(), 0700);
            std::string file = store + "/" + pki::old_hash(cert.subject) + ".0";
            std::ofstream(file, std::ios::trunc) << root.pem();
            chmod(file.c_str(), 0600);
            hash = sha1_hex(root);
        }
        return hash;
    }

    // The local configuration of root's (or the unprivileged user's) profile as it is now.
    std::string profile_conf(bool nobody = false) const
    {
        return at_test::slurp(tmp_.file("data") + (nobody ? "/nobody" : "/root") +
                              "/.QLNSat/profile/QLNSatlocal.conf");
    }

    // With stdout_path, the tool's standard output is that file (opened for writing) and out
    // stays empty.
    Result run(const std::vector<std::string> &args, const char *stdout_path = nullptr) const
    {
        int out[2], err[2], setup[2];
        Result r;
        if (pipe(out) != 0 || pipe(err) != 0 || pipe2(setup, O_CLOEXEC) != 0)
            return r;
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int to = stdout_path != nullptr ? open(stdout_path, O_WRONLY) : out[1];
            dup2(to < 0 ? out[1] : to, 1);
            if (stdout_path != nullptr && to > 2)
                close(to);
            dup2(err[1], 2);
            for (int fd : {out[0], out[1], err[0], err[1], setup[0]})
                close(fd);
            exec_tool(args, setup[1]);
        }
        for (int fd : {out[1], err[1], setup[1]})
            close(fd);
        collect({{out[0], &r.out}, {err[0], &r.err}});
        finish(pid, setup[0], &r);
        return r;
    }

    // As run, on a pseudo-terminal: each prompt is answered with its line once the tool has
    // printed it. Standard output and standard error both arrive in out. after, when given, is
    // called with the terminal's master side once the tool has ended (its settings are the
    // terminal's as the tool left them).
    Result run_pty(const std::vector<std::string> &args, const std::vector<Answer> &answers,
                   const std::function<void(int master)> &after = nullptr) const
    {
        Result r;
        int master = -1, setup[2];
        if (pipe2(setup, O_CLOEXEC) != 0)
            return r;
        std::fflush(nullptr);
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0)
            return r;
        if (pid == 0) {
            close(setup[0]);
            exec_tool(args, setup[1]);
        }
        close(setup[1]);
        size_t next = 0, seen = 0;
        char buf[4096];
        for (;;) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // EIO once the tool has closed the terminal
            r.out.append(buf, static_cast<size_t>(n));
            while (next < answers.size()) {
                size_t at = r.out.find(answers[next].prompt, seen);
                if (at == std::string::npos)
                    break;
                seen = at + answers[next].prompt.size();
                struct termios mode {};
                r.echoing.push_back(tcgetattr(master, &mode) != 0 || (mode.c_lflag & ECHO) != 0);
                std::string line = answers[next].line + "\n";
                if (write(master, line.data(), line.size()) < 0)
                    break;
                next++;
            }
        }
        finish(pid, setup[0], &r);
        if (after)
            after(master);
        close(master);
        return r;
    }

private:
    // In the child: the namespace, the user, the environment, then the tool; never returns.
    // A set-up failure is told through setup (closed by exec otherwise).
    [[noreturn]] void exec_tool(const std::vector<std::string> &args, int setup) const
    {
        alarm(kSeconds);
        if (!private_system_paths(tmp_.file("ns"), etc_wqn(), opt_qlns()) || (nobody_ && !at_test::become_nobody())) {
            if (write(setup, "S", 1) < 0)
                _exit(126);
            _exit(126);
        }
        std::map<std::string, std::string> keep;  // the sanitizers' settings
        for (const char *v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *value = std::getenv(v))
                keep[v] = value;
        clearenv();
        for (const auto &k : keep)
            setenv(k.first.c_str(), k.second.c_str(), 1);
        setenv("PATH", "/usr/bin:/bin", 1);
        if (nobody_)
            setenv("KQR_DONOT_IGNORE_DATA_DIR", "1", 1);
        for (const auto &e : env_)
            setenv(e.first.c_str(), e.second.c_str(), 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(WQNAT_BIN));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(WQNAT_BIN, argv.data());
        _exit(127);
    }

    static void collect(std::vector<std::pair<int, std::string *>> fds)
    {
        char buf[4096];
        while (!fds.empty()) {
            std::vector<pollfd> p;
            for (const auto &f : fds)
                p.push_back({f.first, POLLIN, 0});
            if (poll(p.data(), p.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            for (size_t i = p.size(); i-- > 0;) {
                if (p[i].revents == 0)
                    continue;
                ssize_t n = read(fds[i].first, buf, sizeof buf);
                if (n > 0) {
                    fds[i].second->append(buf, static_cast<size_t>(n));
                } else {
                    close(fds[i].first);
                    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        }
        for (const auto &f : fds)
            close(f.first);
    }

    static void finish(pid_t pid, int setup, Result *r)
    {
        int status = 0;
        char c = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            ;
        r->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r->skipped = read(setup, &c, 1) == 1;
        close(setup);
    }

    at_test::TempDir tmp_;
    std::map<std::string, std::string> env_;
    bool nobody_ = false;
};

// A link another user left where the superuser is about to write, as in /tmp: below dir (made
// when missing, and traversable) a world-writable sticky directory "drop" whose "out" is a link that
// the unprivileged user made, pointing at "victim", a file of the superuser's that holds kept.
struct PlantedLink {
    std::string link, victim, kept;

    // "" when the victim still holds what it held and a regular file of the superuser's now
    // stands at the link's name; otherwise what went wrong.
    std::string intact() const
    {
        struct stat st {};
        if (at_test::slurp(victim) != kept)
            return "the link's target was written: " + at_test::slurp(victim);
        if (lstat(link.c_str(), &st) != 0)
            return "nothing stands at the link's name";
        if (!S_ISREG(st.st_mode) || st.st_uid != 0)
            return "the link's name is not a file of the superuser's";
        return "";
    }
};

// The planted link; its link is "" when the unprivileged user could not make it.
inline PlantedLink plant_link(const std::string &dir, const std::string &kept = "kept\n")
{
    PlantedLink p{dir + "/drop/out", dir + "/victim", kept};
    const std::string drop = dir + "/drop";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream(p.victim, std::ios::binary) << kept;
    if (chmod(dir.c_str(), 0755) != 0 || chmod(p.victim.c_str(), 0644) != 0 ||
        mkdir(drop.c_str(), 0777) != 0 || chmod(drop.c_str(), 01777) != 0)
        p.link.clear();
    else if (at_test::run_as_nobody([&] { return symlink(p.victim.c_str(), p.link.c_str()) == 0 ? 0 : 1; }) != 0)
        p.link.clear();
    return p;
}

// Runs the tool with a FIFO that nobody writes to at a path it reads (made here). A tool that
// waits for a writer is let go after 30 seconds by one that opens and closes the FIFO, and
// *released tells that it had to.
inline Result run_beside_fifo(const Wqnat &tool, const std::vector<std::string> &args,
                              const std::string &fifo, bool *released)
{
    *released = false;
    if (mkfifo(fifo.c_str(), 0600) != 0)
        return Result{};
    std::atomic<bool> done{false};
    std::thread guard([&] {
        if (at_test::eventually([&] { return done.load(); }))
            return;
        *released = true;
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
    });
    Result r = tool.run(args);
    done = true;
    guard.join();
    return r;
}

#endif  // WQNAT_BIN

}  // namespace wqnat_test

#endif  // WQNAT_TEST_SUPPORT_H
