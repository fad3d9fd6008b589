// For the tests of the session cache, trust refresh and FIPS commands: the report frame, the
// values of the tool's local configuration as the file holds them, and a library handle over
// the tool's own profile in a child that sees the same system paths as the tool (to trust the
// test authorities or to look at the trust the tool left).
#ifndef WQNAT_ATSSL_TEST_SUPPORT_H
#define WQNAT_ATSSL_TEST_SUPPORT_H

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qlnsat_api.h"
#include "wqnat_test_support.h"

namespace wqnat_test {

inline std::string frame_head(const std::string &title)
{
    return "\n" + title + "\n----------------------\n----------------------\n\n";
}
const std::string kFoot = "\n----------------------\n";

// One command line of a table test (the arguments after the command word) and what the tool
// must print on standard output and exit with.
struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
    int status;
};

// The command word followed by the arguments.
inline std::vector<std::string> with_command(const std::string &command,
                                             const std::vector<std::string> &args)
{
    std::vector<std::string> all = {command};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

// The tool's local configuration file as it stands ("" when there is none).
inline std::string conf_text(const Wqnat &tool)
{
    std::ifstream f(tool.profile_dir(false) + "/QLNSatlocal.conf");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Whether the configuration has the section (its full path below "Security\Authentication").
inline bool has_section(const Wqnat &tool, const std::string &section)
{
    return conf_text(tool).find("[Security\\Authentication\\" + section + "]\n") != std::string::npos;
}

// The text after "<key>"= of the section, "<absent>" when the key or section is missing:
// dword:xxxxxxxx for numbers, the quoted text for texts.
inline std::string conf_raw(const Wqnat &tool, const std::string &section, const std::string &key)
{
    std::string text = conf_text(tool);
    size_t at = text.find("[Security\\Authentication\\" + section + "]\n");
    if (at == std::string::npos)
        return "<absent>";
    size_t end = text.find("\n[", at + 1);
    std::string body = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t k = body.find("\n\"" + key + "\"=");
    if (k == std::string::npos)
        return "<absent>";
    size_t v = k + key.size() + 4;
    return body.substr(v, body.find('\n', v) - v);
}

// A number of the section, -1000 when absent or not a number.
inline long conf_int(const Wqnat &tool, const std::string &section, const std::string &key)
{
    std::string raw = conf_raw(tool, section, key);
    if (raw.compare(0, 6, "dword:") != 0)
        return -1000;
    return std::strtol(raw.c_str() + 6, nullptr, 16);
}

// Replaces (or adds) a number of an existing section, as an administrator editing the file.
inline bool conf_put_int(const Wqnat &tool, const std::string &section, const std::string &key,
                         unsigned value)
{
    std::string text = conf_text(tool);
    size_t at = text.find("[Security\\Authentication\\" + section + "]\n");
    if (at == std::string::npos)
        return false;
    char line[64];
    std::snprintf(line, sizeof line, "dword:%08x", value);
    size_t end = text.find("\n[", at + 1);
    size_t k = text.find("\n\"" + key + "\"=", at);
    if (k != std::string::npos && (end == std::string::npos || k < end)) {
        size_t v = k + key.size() + 4;
        text.replace(v, text.find('\n', v) - v, line);
    } else {
        size_t head = text.find('\n', at);
        text.insert(head + 1, "\"" + key + "\"=" + line + "\n");
    }
    std::ofstream(tool.profile_dir(false) + "/QLNSatlocal.conf", std::ios::trunc) << text;
    return true;
}

// The names in a directory, sorted (none when it is missing).
inline std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs fn in a child with a library handle over the tool's profile (the tool's home, data and
// local-host directories and its system paths), as root. fn's result, or 120 to 122 when the
// child could not be set up.
inline int with_tool_handle(Wqnat &tool, const std::function<int(void *)> &fn)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(kSeconds);
        if (!private_system_paths(tool.dir().file("ns"), tool.etc_wqn(), tool.opt_qlns()))
            _exit(120);
        for (const char *v : {"KQR_HOME_DIR", "KQR_DATA_DIR", "KQR_LHC_DIR"}) {
            auto it = tool.env().find(v);
            if (it != tool.env().end())
                setenv(v, it->second.c_str(), 1);
        }
        void *h = nullptr;
        if (qlnsAtInitEx(nullptr, &h, nullptr, 0, 0, 0) != 0 || h == nullptr)
            _exit(121);
        int rc = fn(h);
        qlnsAtTerminate(h);
        std::fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return 122;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace wqnat_test

#endif  // WQNAT_ATSSL_TEST_SUPPORT_H
