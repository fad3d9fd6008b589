// The fixture of the repository, domain, principal and plug-in command tests: the harness's
// broker profile with a cluster name, the private-domain plug-in "qx" naming a root, an ab and a
// cluster repository file of the profile, and the plug-ins "pam" (with domains) and "localhost"
// (without), each with its credential expiry intervals. Also the runs whose standard input is
// a given text or closed, and an in-process child that calls the tool's own routines with the
// library opened on the fixture.
#ifndef WQNAT_WQNAT_PDR_TEST_SUPPORT_H
#define WQNAT_WQNAT_PDR_TEST_SUPPORT_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "qlnsat_api.h"
#include "wqnat_test_support.h"
#include "wqnatmain.h"

namespace pdr_test {

const char kPlugins[] = "[Security\\Authentication\\Authentication Broker\\AtPlugins\\";

// The section text of one plug-in's credential expiry intervals.
inline std::string expirySection(const std::string &plugin, int def, int user, int service, int web)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%s%s\\CA]\n\"ExpiryInterval\"=dword:%08x\n\"UserExpiryInterval\"=dword:%08x\n"
                  "\"ServiceExpiryInterval\"=dword:%08x\n\"WebExpiryInterval\"=dword:%08x\n",
                  kPlugins, plugin.c_str(), static_cast<unsigned>(def), static_cast<unsigned>(user),
                  static_cast<unsigned>(service), static_cast<unsigned>(web));
    return buf;
}

// A domain the plug-in serves.
inline std::string domainSection(const std::string &plugin, const std::string &type,
                                 const std::string &name)
{
    return std::string(kPlugins) + plugin + "\\DomainInfos\\" + type + "\\" + name +
           "]\n\"Present\"=dword:00000001\n";
}

// The path of one repository file of root's profile ("rb.conf", "ab.conf", "cluster.conf").
inline std::string repository(const wqnat_test::Wqnat &tool, const std::string &file)
{
    return tool.dir().file("data") + "/root/.QLNSat/profile/" + file;
}

// Extends the harness's broker profile (made first) for root and the unprivileged user.
inline void make_pdr_profile(wqnat_test::Wqnat &tool, const std::string &extra = "")
{
    tool.make_broker_profile();
    for (bool nobody : {false, true}) {
        const std::string dir = tool.profile_dir(nobody);
        const std::string conf = dir + "/QLNSatlocal.conf";
        std::string text = at_test::slurp(conf);
        const std::string broker = "[Security\\Authentication\\Authentication Broker]\n";
        size_t at = text.find(broker);
        if (at != std::string::npos)
            text.insert(at + broker.size(), "\"ClusterName\"=\"clu\"\n");
        at = text.find("\"ABAuthSourceLocation\"");
        at = text.find('\n', at) + 1;
        text.insert(at, "\"ClusterAuthSourceLocation\"=\"" + dir + "/cluster.conf\"\n");
        text += expirySection("qx", 10, 20, 30, 40);
        text += domainSection("qx", "qx", "root@rbtag");
        text += domainSection("qx", "qx", "broker@abtag");
        text += std::string(kPlugins) +
                "pam]\n\"PluginSharedLibFileName\"=\"/opt/QLNSat/lib/libpam.so\"\n"
                "\"IsEnabled\"=dword:00000001\n";
        text += expirySection("pam", 3600, 7200, 1800, 900);
        text += domainSection("pam", "pam", "unixhost");
        text += std::string(kPlugins) +
                "localhost]\n\"PluginSharedLibFileName\"=\"/opt/QLNSat/lib/liblocalhost.so\"\n";
        text += expirySection("localhost", 1, 2, 3, 4);
        text += extra;
        uid_t u = nobody ? at_test::kNobody : 0;
        gid_t g = nobody ? at_test::kNogroup : 0;
        std::ofstream(conf, std::ios::trunc) << text;
        const std::string cluster = dir + "/cluster.conf";
        std::ofstream(cluster, std::ios::trunc);
        chmod(cluster.c_str(), 0600);
        if (chown(cluster.c_str(), u, g) != 0)
            std::perror("chown");
    }
}

// Runs fn with the process's standard input reading text (closed after it), or /dev/null when
// input is null; the tool started inside inherits it.
template <typename Fn>
auto with_stdin(const char *input, Fn fn) -> decltype(fn())
{
    int saved = dup(0);
    int fd = -1;
    if (input == nullptr) {
        fd = open("/dev/null", O_RDONLY);
    } else {
        int p[2];
        if (pipe(p) == 0) {
            // Answers are short: they fit in the pipe before the tool reads them.
            if (write(p[1], input, std::strlen(input)) < 0)
                std::perror("write");
            close(p[1]);
            fd = p[0];
        }
    }
    dup2(fd, 0);
    close(fd);
    struct Restore {
        int saved;
        ~Restore()
        {
            dup2(saved, 0);
            close(saved);
        }
    } restore{saved};
    return fn();
}

// What fn printed (standard output and standard error) when called in a child process with the tool's view of the system (the
// fixture's namespace and environment) and the library opened as the tool opens it; the status
// is 0 when fn returned, else the child's failure. skipped when the namespace could not be made.
struct ChildRun {
    std::string out;
    int status = -1;
    bool skipped = false;
};

inline ChildRun in_tool_child(const wqnat_test::Wqnat &tool, const std::function<void()> &fn,
                              bool nobody = false)
{
    ChildRun r;
    int out[2];
    if (pipe(out) != 0)
        return r;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        alarm(wqnat_test::kSeconds);
        if (!wqnat_test::private_system_paths(tool.dir().file("ns"), tool.etc_wqn(),
                                              tool.opt_qlns()) ||
            (nobody && !at_test::become_nobody()))
            _exit(126);
        clearenv();
        setenv("PATH", "/usr/bin:/bin", 1);
        if (nobody)
            setenv("KQR_DONOT_IGNORE_DATA_DIR", "1", 1);
        for (const auto &e : const_cast<wqnat_test::Wqnat &>(tool).env())
            setenv(e.first.c_str(), e.second.c_str(), 1);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[1]);
        if (initAtHandle() != 0)
            _exit(3);
        fn();
        std::fflush(stdout);
        qlnsAtTerminate(at_handle);
        _exit(0);
    }
    close(out[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.skipped = r.status == 126;
    return r;
}

}  // namespace pdr_test

#endif  // WQNAT_WQNAT_PDR_TEST_SUPPORT_H
