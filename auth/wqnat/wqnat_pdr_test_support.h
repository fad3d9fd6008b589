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
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qlnsat_api.h"
#include "wqnat_test_support.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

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

// The LDAP plug-in as the broker's installation registers it: its library and its intervals.
inline std::string ldapPluginSection()
{
    return std::string(kPlugins) +
           "ldap]\n\"PluginSharedLibFileName\"=\"/opt/QLNSat/lib/libldap.so\"\n" +
           expirySection("ldap", 10, 20, 30, 40);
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
        commandMap.clear();  // what earlier tests of this process left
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

// Calls handler as the tool does, in the child of in_tool_child: args (the tool's name first)
// in writable strings, the option map filled from them. The handler's result; after, when
// given, receives the arguments as the handler left them, joined by blanks.
inline int call_handler(WqnCommandHandler handler, const std::vector<std::string> &args,
                        std::string *after = nullptr)
{
    std::vector<std::vector<char>> storage;
    std::vector<const char *> argv;
    for (const std::string &a : args)
        storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    for (auto &s : storage)
        argv.push_back(s.data());
    int argc = static_cast<int>(argv.size());
    populateCommandMap(argc, argv.data());
    int rc = handler(argc, argv.data());
    if (after != nullptr) {
        after->clear();
        for (int i = 0; i < argc; i++)
            *after += (i == 0 ? "" : " ") + std::string(argv[i]);
    }
    return rc;
}

// The section of a principal of the domain in a repository file's text, "" when there is none.
inline std::string principalSection(const std::string &text, const std::string &domain,
                                    const std::string &name)
{
    size_t at = text.find("[" + domain + "\\" + name + "]\n");
    if (at == std::string::npos)
        return "";
    size_t end = text.find("\n[", at + 1);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
}

// The tool's output forms: a report between header and footer with the final line end of main,
// an error line, a simple error message (the line and an empty line), a formatted one followed
// by a value, a plain line.
inline std::string report(const std::string &title, const std::string &body)
{
    return "\n" + title + "\n----------------------\n----------------------\n\n" + body +
           "\n----------------------\n\n";
}

inline std::string errorLine(const std::string &header, int number, const std::string &text)
{
    return "\nwqnat " + header + " ERROR Q-18-" + std::to_string(number) + " " + text + "\n";
}

inline std::string simple(const std::string &header, int number, const std::string &text)
{
    return errorLine(header, number, text) + "\n";
}

inline std::string formatted(const std::string &header, int number, const std::string &text,
                             const std::string &value)
{
    return errorLine(header, number, text) + "\t" + value + "\n";
}

inline std::string plainLine(const std::string &header, const std::string &text)
{
    return "\nwqnat " + header + " " + text + "\n";
}

inline std::string tokens(const std::string &header)
{
    return simple(header, 7002, "Unrecognized tokens found.");
}

// The messages of a type text that is no keyword.
inline std::string invalidType()
{
    return "\n" + simple("assignAndValidateType", 7048, "Invalid Value for PDR type") +
           simple("assignAndValidateType", 7049, "Valid Values are root|ab|cluster|local");
}

// The administrator gate's message; the command then ends with 7047 without a message of its
// own.
inline std::string notAdmin()
{
    return simple("initAtPDRHandle", 7140, "Only administrators could run this command");
}

const char kPasswordWarning[] =
    "Warning: a password given on the command line can be seen by other users; leave it out to "
    "be asked for it.\n";

// One run of a table: arguments, then what it prints and its exit status.
struct Row {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    int status;
    std::string err = "";
    bool nobody = false;
    std::optional<std::string> input = std::nullopt;  // standard input; closed when absent
};

// Runs the rows in order (a row may depend on what the rows before it changed). False when the
// namespace could not be made (the caller skips).
inline bool run_rows(wqnat_test::Wqnat &tool, const std::vector<Row> &rows)
{
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        tool.as_nobody(row.nobody);
        wqnat_test::Result r = with_stdin(row.input ? row.input->c_str() : nullptr,
                                          [&] { return tool.run(row.args); });
        tool.as_nobody(false);
        if (r.skipped)
            return false;
        EXPECT_EQ(row.out, r.out);
        EXPECT_EQ(row.err, r.err);
        EXPECT_EQ(row.status, r.status);
    }
    return true;
}

}  // namespace pdr_test

// pdr_test::run_rows in a test body, which is skipped when the namespace cannot be made.
#define PDR_RUN_ROWS(tool, ...)                                                     \
    do {                                                                            \
        if (!pdr_test::run_rows((tool), __VA_ARGS__))                               \
            GTEST_SKIP() << "cannot make a private mount namespace";               \
    } while (0)

#endif  // WQNAT_WQNAT_PDR_TEST_SUPPORT_H
