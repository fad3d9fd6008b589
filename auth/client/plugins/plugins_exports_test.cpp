// The built plug-ins export exactly their three entry points (nm -D), load with every symbol
// resolved, and each depends on the library of its own build only.
#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The output of a program run with an argument vector (no shell); "" when it cannot run.
std::string output_of(const std::vector<std::string> &argv)
{
    int fds[2];
    // The output is collected through a pipe: the child writes into fds[1] and the parent reads
    // from fds[0].
    if (pipe(fds) != 0)
        return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process. The 127
        // becomes "" in the parent.
        _exit(127);
    }
    // The parent must drop its own write end, or read would never report the end of the output.
    close(fds[1]);
    std::string out;
    char buf[4096];
    // Reading to the end comes before waitpid, since a child with more output than the pipe holds
    // would block and never exit.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "";
}

std::set<std::string> defined_dynamic_symbols(const std::string &lib)
{
    std::set<std::string> names;
    std::istringstream in(output_of({"nm", "-D", "--defined-only", lib}));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string addr, type, name;
        // A line such as "0000000000001139 T name@@V1" yields "name"; without an '@', find gives
        // npos and the whole name is kept.
        if (f >> addr >> type >> name)
            names.insert(name.substr(0, name.find('@')));
    }
    return names;
}

struct Plugin {
    const char *path;
    const char *own_library, *other_library;
};

const Plugin kPlugins[] = {
    {PAMCHECK_T_SO, "libqlnsat_t.so", "libqlnsat.so"},
    {PAMCHECK_SO, "libqlnsat.so", "libqlnsat_t.so"},
    {HOSTCHECK_T_SO, "libqlnsat_t.so", "libqlnsat.so"},
    {HOSTCHECK_SO, "libqlnsat.so", "libqlnsat_t.so"},
};

TEST(UnixPluginFiles, ExportExactlyTheThreeEntryPoints)
{
    const std::set<std::string> expected = {"initialize_plugin_lib", "get_authentication",
                                            "terminate_plugin_lib"};
    for (const Plugin &p : kPlugins) {
        SCOPED_TRACE(p.path);
        EXPECT_EQ(defined_dynamic_symbols(p.path), expected);
    }
}

TEST(UnixPluginFiles, LoadWithTheLibraryOfTheirOwnBuild)
{
    for (const Plugin &p : kPlugins) {
        SCOPED_TRACE(p.path);
        // RTLD_NOW makes an unresolved function fail here instead of at its first call.
        void *h = dlopen(p.path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        EXPECT_NE(dlsym(h, "get_authentication"), nullptr);
        // dlsym on a handle also searches the libraries it depends on, so these names must be
        // hidden there too.
        EXPECT_EQ(dlsym(h, "at_unix_get_user_groups"), nullptr);
        EXPECT_EQ(dlsym(h, "parse_input_stream"), nullptr);
        std::string needed = output_of({"readelf", "-d", p.path});
        // The brackets that readelf prints around a library make the match cover the whole name.
        // Empty output fails this check, so the next one cannot pass unnoticed.
        EXPECT_NE(needed.find(std::string("[") + p.own_library + "]"), std::string::npos);
        EXPECT_EQ(needed.find(std::string("[") + p.other_library + "]"), std::string::npos);
        dlclose(h);
    }
}

}  // namespace
