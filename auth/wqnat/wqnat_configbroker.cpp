// The broker configuration step of a deployment package, the program runner it waits on, and
// the search for the broker's installed configuration program.
#include "wqnat_configbroker.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "qlnsat_brokeradmin.h"
#include "qlnsat_errors.h"
#include "qlnsat_memory.h"
#include "wqnat_secret.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

// Turns the broker section of a package into one run of the broker's configuration program.
// brokerConfigStep reads and checks the options into ab_params, and configBroker then stops the
// service, finds the program, runs it and, if asked or after a failed run, starts the service
// again. Both the service script and the program go through runCommand, which forks, polls and
// gives back a raw wait status. The administrator's password is reset last, once the configuration
// has succeeded. Failure codes pass upward unchanged, so a caller may see -1, 7005 or a wait
// status.
constexpr unsigned kWaitSeconds = 5;
// With 5 seconds a round this gives a program 300 seconds before it is ended.
constexpr int kWaitRounds = 60;
constexpr size_t kMaxIdentity = 64;     // also the password and the root domain
constexpr size_t kMaxRootBroker = 306;
// The closing slash belongs to the prefix: what follows the 12 characters is then a relative path
// that can be joined to another directory.
constexpr char kInstallPrefix[] = "/opt/QLNSat/";
constexpr char kInstallLocation[] = "/etc/qx/wqn/QLNSat.loc";
// The broker service's scripts; the first that exists serves to stop and to start.
constexpr const char *kServiceScripts[] = {"/etc/init.d/qxatd", "/etc/rc.d/init.d/qxatd"};

// The default wait. It ignores the child, which is passed for replacements that want to watch it.
void sleepFor(unsigned seconds, pid_t)
{
    // nanosleep writes the time left back into t, so a wait cut short by a signal goes on for the
    // remainder and does not start over.
    timespec t{static_cast<time_t>(seconds), 0};
    while (nanosleep(&t, &t) != 0 && errno == EINTR)
        ;
}

// Never null, since setRunCommandWait puts the default back when it gets null; runCommand calls it
// without a test.
RunCommandWait g_wait = sleepFor;

// A file that may be run as the superuser: a regular file owned by root that only root can
// write.
bool trustedProgram(const char *path)
{
    // stat follows symbolic links, so the owner and mode of the target count, not those of the
    // link. Mode 0755 passes, 0775 fails on the group's write bit.
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Returns the script's wait status, or -1 when no script exists or the one found may not be run.
int runScript(const char *word)
{
    // Only a missing script leads on to the next path. One that exists but fails the check ends
    // the search, so it is not quietly replaced by the other.
    for (const char *script : kServiceScripts) {
        if (access(script, F_OK) != 0)
            continue;
        if (!trustedProgram(script))
            return -1;
        const char *vector[] = {script, word, nullptr};
        return runCommand(script, 2, vector);
    }
    return -1;
}

// The install directory the install-location file names ("ProductInstallDir"), or the default.
bool installDirectory(std::string &dir)
{
    // A file that cannot be opened is the one failure. A file without the key still gives true,
    // with the default directory.
    std::ifstream in(kInstallLocation);
    if (!in)
        return false;
    dir = "/opt/QLNSat";
    // Blanks, tabs and equals signs all separate words, so "ProductInstallDir=/srv/qlns" and
    // "ProductInstallDir /srv/qlns" read alike. A directory name holding one of them would be cut
    // there.
    auto separator = [](char c) { return c == ' ' || c == '\t' || c == '='; };
    for (std::string line; std::getline(in, line);) {
        size_t p = 0;
        while (p < line.size() && separator(line[p]))
            p++;
        size_t key = p;
        while (p < line.size() && !separator(line[p]))
            p++;
        // The whole first word must match, so comment lines and longer keys are passed over.
        if (line.compare(key, p - key, "ProductInstallDir") != 0)
            continue;
        while (p < line.size() && separator(line[p]))
            p++;
        size_t end = p;
        while (end < line.size() && !separator(line[end]))
            end++;
        // A key without a value leaves the default in place.
        if (end > p)
            dir = line.substr(p, end - p);
        // The first line with the key decides; later ones are not read.
        break;
    }
    return true;
}

// The program's argument that an option gives; refused when it would stand as an option.
bool plainArgument(const std::string &value)
{
    return value.empty() || value[0] != '-';
}

// The text in front of the first c, or otherwise when c does not occur. "qx:d" split at the colon
// gives "qx".
std::string before(const std::string &text, char c, const std::string &otherwise)
{
    size_t at = text.find(c);
    return at == std::string::npos ? otherwise : text.substr(0, at);
}

// The text behind the first c; otherwise stands in only when c is absent. So "h:" gives an empty
// string, and "a:b:c" gives "b:c".
std::string after(const std::string &text, char c, const std::string &otherwise)
{
    size_t at = text.find(c);
    return at == std::string::npos ? otherwise : text.substr(at + 1);
}

// The configuration program's arguments after its path.
std::vector<std::string> programArguments(const ab_params &p)
{
    // Modes 2 and 3 take nothing from the options. Mode 1 dereferences four optionals, so
    // configBroker must have checked that they are set.
    if (p.mode == 2)
        return {"-o", "-r"};
    if (p.mode == 3)
        return {"-o", "-a", "-r"};
    // Empty both for "h" and for "h:", so one test below supplies the default port in either case.
    std::string port = after(*p.root_broker, ':', "");
    // A root domain without a colon is a name of type "qx": "rootdom" gives "-x qx -y rootdom",
    // and "unixpwd:corp" gives "-x unixpwd -y corp".
    return {"-o", "-a", "-n", *p.identity, "-p", *p.password,
            "-x", before(*p.root_domain, ':', "qx"), "-y", after(*p.root_domain, ':', *p.root_domain),
            "-q", before(*p.root_broker, ':', *p.root_broker), "-z", port.empty() ? "2821" : port};
}

// The value is printed through "%s" and kept out of the message text, so a percent sign in it is
// not read as a format.
void label(uint32_t key, const char *text, const std::string &value = "")
{
    PrintI18NFormattedStringMessage(key, text);
    std::printf("%s\n", value.c_str());
}

// The password of the broker's administrator principal "admin" of the broker's own domain,
// through the tool's "resetpasswd" handler. Failures are reported and passed over.
void resetAdminPassword(const std::string &password)
{
    LibraryMemory<char> host;
    WqnCommandHandler reset = wqnatFindHandler("resetpasswd");
    // Stays -1 when the handler, the host name or the option parsing fails, so those cases end in
    // the same message as a refused password.
    int rc = -1;
    if (reset != nullptr && qlnsAtGetFullyQualifiedHostName(at_handle, host.out()) == 0 &&
        host.get() != nullptr) {
        std::string domain = std::string("broker@") + host.get();
        // A copy of its own, because wipeSecret alters the string and the parameter is const.
        std::string secret = password;
        const char *vector[] = {"wqnat",         "resetpasswd", "--pdrtype",           "ab",
                                "--domain",      domain.c_str(), "--prplname",         "admin",
                                "--newpasswd",   secret.data(), "--repeatednewpasswd", secret.data()};
        // The handler's options travel through the global commandMap, so entries of the command
        // now running must not mix with them. It is cleared again afterwards, so the password does
        // not stay in it.
        commandMap.clear();
        if (populateCommandMap(12, vector) == 0)
            rc = reset(12, vector);
        commandMap.clear();
        wipeSecret(secret);
    }
    if (rc != 0)
        label(0xc000005e, "Failed To Change PassWord For:", "admin");
}

}  // namespace

void setRunCommandWait(RunCommandWait wait)
{
    g_wait = wait != nullptr ? wait : sleepFor;
}

// count leaves out the closing null. The status returned is the raw one from waitpid: an exit with
// 3 comes back as 768, so decode it with WEXITSTATUS before reading it as an exit code.
int runCommand(const char *path, int count, const char **vector)
{
    // execv wants pointers to non-const char but does not write through them, which makes the cast
    // acceptable.
    std::vector<char *> argv;
    for (int i = 0; i < count; i++)
        argv.push_back(const_cast<char *>(vector[i]));
    argv.push_back(nullptr);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        label(0xc000010a, "Failed to create child process : ", std::to_string(errno));
        return -1;
    }
    if (pid == 0) {
        // Returns only when the program could not be started; the lines after it run in the child
        // alone.
        execv(path, argv.data());
        label(0xc000010b, "Failed to run command : ", "-1");
        // _exit does not flush stdio, so without this the message could be lost. _exit itself
        // keeps the child from running the parent's exit handlers. The parent sees status 32512,
        // which is 127 shifted by 8.
        std::fflush(stdout);
        _exit(127);
    }
    int status = 0;
    for (int round = 0; round < kWaitRounds; round++) {
        // The wait comes before the look, so by default even a program that ends at once costs 5
        // seconds.
        g_wait(kWaitSeconds, pid);
        pid_t r;
        while ((r = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR)
            ;
        // waitpid gives 0 while the child is still running, which falls through to the next round.
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
    }
    // Still running at the limit: ended, and not left behind as a zombie.
    kill(pid, SIGTERM);
    // About one second, 100 looks 10 ms apart, for the program to end by itself after SIGTERM. The
    // result is -1 even then, because the limit had passed.
    for (int i = 0; i < 100; i++) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return -1;
        timespec t{0, 10 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
    // SIGKILL cannot be caught or ignored, so the blocking wait that follows can reap the child.
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    return -1;
}

// Tries KQR_USE_LIBPATH, then KQR_HOME_DIR unless an executable is sought, then the
// install-location file. The first that is set decides; whether the resulting file exists is not
// tested here.
int qlnsat_rmm_method_make_path(RMMMethodPathType_t kind, const char *path, int size, char *buf,
                                int *error)
{
    *error = 0;
    const size_t prefix = sizeof kInstallPrefix - 1;
    if ((kind != RMM_PATH_LIBRARY && kind != RMM_PATH_EXECUTABLE && kind != RMM_PATH_LIBRARY_ALT) ||
        path == nullptr || buf == nullptr || size <= 0 || std::strncmp(path, kInstallPrefix, prefix) != 0) {
        *error = QLNSAT_ERR_INVALIDARG;
        return 0;
    }
    const std::string rest = path + prefix;
    std::string found;
    // secure_getenv gives null when the process runs with raised privileges, such as set-user-ID,
    // so the environment cannot redirect the search then.
    const char *libpath = secure_getenv("KQR_USE_LIBPATH");
    const char *home = kind != RMM_PATH_EXECUTABLE ? secure_getenv("KQR_HOME_DIR") : nullptr;
    if (libpath != nullptr && *libpath != '\0') {
        // Only the last component is kept, so "/opt/QLNSat/bin//qxatd" under "/lib/path" becomes
        // "/lib/path/qxatd".
        const char *slash = std::strrchr(path, '/');
        found = std::string(libpath) + "/" + (slash != nullptr ? slash + 1 : path);
    } else if (home != nullptr && *home != '\0') {
        std::string dir(home);
        if (dir.back() == '/')
            dir.pop_back();
        found = dir + "/" + rest;
        // Double slashes are squeezed in this branch alone; a path from the install directory
        // keeps them, as in "/srv/qlns/bin//qxatd".
        for (size_t at; (at = found.find("//")) != std::string::npos;)
            found.erase(at, 1);
    } else {
        std::string dir;
        if (!installDirectory(dir)) {
            *error = QLNSAT_ERR_NOTFOUND;
            return 0;
        }
        if (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        found = dir + "/" + rest;
    }
    // The terminating null must fit too, so a path of 10 characters needs a size of 11.
    if (found.size() + 1 > static_cast<size_t>(size)) {
        *error = QLNSAT_ERR_NOMEM;
        return 0;
    }
    std::memcpy(buf, found.c_str(), found.size() + 1);
    return 1;
}

// The result points into the caller's buffer, one byte past its start, so it is valid only as long
// as the buffer is.
const char *prepareExePath(const char *name, char *buffer, int size, RMMMethodPathType_t kind)
{
    if (name == nullptr || buffer == nullptr || size < 10)
        return nullptr;
    const std::string installed = std::string("/opt/QLNSat/bin//") + name;
    int error = 0;
    if (qlnsat_rmm_method_make_path(kind, installed.c_str(), size - 10, buffer + 1, &error) != 1)
        return nullptr;
    return trustedProgram(buffer + 1) ? buffer + 1 : nullptr;
}

int stopBroker()
{
    label(0x40000108, "Stopping the Broker ...");
    return runScript("stop");
}

int startBroker()
{
    label(0x40000107, "Starting the Broker ...");
    return runScript("start");
}

// For mode 1 the options are checked before the service is touched, so a refused package leaves
// the broker running.
int configBroker(const ab_params &p)
{
    if (p.mode == 1) {
        if (!p.identity || !p.password || !p.root_domain || !p.root_broker) {
            PrintI18NSimpleStringUMIMessage(0xc00000bd, 7005, "configab",
                                            "Missing arguments(s) for the command", 1);
            return 7005;
        }
        if (p.identity->size() > kMaxIdentity || p.password->size() > kMaxIdentity ||
            p.root_domain->size() > kMaxIdentity || p.root_broker->size() > kMaxRootBroker)
            return -1;
    }
    int rc = stopBroker();
    // A failed stop ends the step before anything was changed, and no start is tried.
    if (rc != 0)
        return rc;
    label(0x40000109, "Configuring the Broker ...");
    // path and the vector point into this buffer, so it has to live until the program has run.
    char buffer[1024];
    const char *path = prepareExePath("qxatd", buffer, sizeof buffer, RMM_PATH_EXECUTABLE);
    if (path == nullptr) {
        startBroker();
        return -1;
    }
    std::vector<std::string> arguments = programArguments(p);
    // Borrows the text of arguments, which must not be changed before runCommand returns; the wipe
    // therefore comes after it.
    std::vector<const char *> vector{path};
    for (const std::string &a : arguments)
        vector.push_back(a.c_str());
    vector.push_back(nullptr);
    rc = runCommand(path, static_cast<int>(vector.size() - 1), vector.data());
    for (std::string &a : arguments)
        wipeSecret(a);
    if (rc != 0) {
        // The broker was stopped for the configuration: it runs again as before.
        startBroker();
        return rc;
    }
    // The flag is recorded only after a successful run. A failure to record it is reported but
    // does not change the result.
    if (p.znx && qlnsAtSetAttribIsZNXExchangeInstalled(at_handle, 1) != 0)
        PrintI18NSimpleStringUMIMessage(0xc00000d0, 7145, "execpkg",
                                        "Failed to set the IsZNXExchangeInstalled flag.", 1);
    // A failed start makes the whole step fail, though the configuration itself went through.
    if (p.start)
        return startBroker();
    return 0;
}

int brokerConfigStep(const wqnatpkg::pkg_action *action)
{
    if (action == nullptr)
        return -1;
    const std::string section = action->name;
    const bool rootSection = section == "configrb";
    ab_params p;
    // Without a mode option the section decides: "configrb" gives 2, "configab" gives 1.
    p.mode = rootSection ? 2 : 1;
    std::optional<std::string> adminPassword;
    for (unsigned i = 0; i < action->count; i++) {
        const std::string name = action->options[i].name;
        const char *value = action->options[i].value;
        // An option without a value becomes an empty optional, which also removes a value given
        // earlier and later counts as missing.
        auto text = [value]() { return value != nullptr ? std::optional<std::string>(value) : std::nullopt; };
        // A switch is on when it stands alone or says exactly "true"; "yes" leaves it off.
        const bool on = value == nullptr || std::strcmp(value, "true") == 0;
        if (name == "--mode") {
            const std::string v = value != nullptr ? value : "";
            if (v == "ab" && !rootSection)
                p.mode = 1;
            else if (v == "rb" && rootSection)
                p.mode = 2;
            else if (v == "rab" && rootSection)
                p.mode = 3;
            else {
                label(0xc0000106, "Invalid Broker Mode: ", v);
                return -1;
            }
        } else if (name == "--identity") {
            p.identity = text();
        } else if (name == "--password") {
            p.password = text();
        } else if (name == "--root_domain") {
            p.root_domain = text();
        } else if (name == "--root_broker") {
            p.root_broker = text();
        } else if (name == "--enable_znx") {
            // Once on, a switch stays on: a later "no" in the section does not turn it off.
            p.znx = p.znx || on;
        } else if (name == "--start_broker") {
            p.start = p.start || on;
        } else if (name == "--broker_admin_password") {
            adminPassword = text();
        } else {
            label(0xc00000bc, "Invalid parameter for the command", section + " : " + name);
            return -1;
        }
    }
    if (p.mode == 1) {
        // The part behind the colon becomes an argument of its own, so it is checked apart from
        // the whole: "h:-z" passes as a whole but its port "-z" does not. Missing values pass as
        // empty strings here and are reported by configBroker as 7005.
        const std::pair<const char *, std::vector<std::string>> values[] = {
            {"--identity", {p.identity.value_or("")}},
            {"--password", {p.password.value_or("")}},
            {"--root_domain", {p.root_domain.value_or(""), after(p.root_domain.value_or(""), ':', "")}},
            {"--root_broker", {p.root_broker.value_or(""), after(p.root_broker.value_or(""), ':', "")}},
        };
        for (const auto &[option, parts] : values)
            for (const std::string &part : parts)
                if (!plainArgument(part)) {
                    label(0xc00000bc, "Invalid parameter for the command", section + " : " + option);
                    return -1;
                }
    }
    int rc = configBroker(p);
    if (rc != 0) {
        label(0xc00000cb, "Failed to configure the broker : ", std::to_string(rc));
        return rc;
    }
    label(0xc00000ca, "Successfully configured the broker");
    // Set only when the option came with a value. The outcome of the reset does not alter the
    // step's result.
    if (adminPassword)
        resetAdminPassword(*adminPassword);
    return 0;
}
