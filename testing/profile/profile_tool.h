// For tests that reach the authentication library through its loader: makes test profiles with
// the tool qlns_make_test_profile (see test_profile_main.cpp) and points the library's
// variables at them. The tool's path and the library directory come from the build
// (QLNS_PROFILE_TOOL, QLNSAT_LIB_DIR).
#ifndef QLNS_PROFILE_TOOL_H
#define QLNS_PROFILE_TOOL_H

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char **environ;

namespace qlns::testprofile {

// Runs the tool for OUT with the (host, uuid) pairs; true when it ended with status 0.
inline bool run_profile_tool(const std::string &tool, const std::string &out,
                             const std::vector<std::pair<std::string, std::string>> &hosts)
{
    std::vector<std::string> args{tool, out};
    for (const auto &h : hosts) {
        args.push_back(h.first);
        args.push_back(h.second);
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The library's variables for a process using profiles made in OUT: the loader finds the
// library in lib_dir, the local-host store is OUT/lhc.
inline void use_profiles(const std::string &out, const std::string &lib_dir)
{
    setenv("KQR_USE_LIBPATH", lib_dir.c_str(), 1);
    setenv("KQR_LHC_DIR", (out + "/lhc").c_str(), 1);
    for (const char *v : {"KQR_DATA_DIR", "KQR_HOME_DIR", "KQR_PROFILE_BASE_DIR"})
        unsetenv(v);
}

}  // namespace qlns::testprofile

#endif  // QLNS_PROFILE_TOOL_H
