// Test support for the host UUID tool: runs its command line in a forked child, as the program
// would run, and hands back what it printed and its exit status.
#ifndef HOSTUUID_TEST_RUN_H
#define HOSTUUID_TEST_RUN_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "uuid/client/cli/hostuuid.h"

namespace hostuuid_test {

struct Result {
    int status = -1;  // exit status; -1 when the child did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

inline std::string drain(int fd)
{
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    close(fd);
    return all;
}

// hostuuid with the arguments after the program name.
inline Result run(const std::vector<std::string> &args)
{
    Result r;
    int out[2], err[2];
    if (pipe(out) != 0)
        return r;
    if (pipe(err) != 0) {
        close(out[0]);
        close(out[1]);
        return r;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        std::vector<std::string> words{"hostuuid"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int rc = hostuuid_main(static_cast<int>(words.size()), argv.data());
        fflush(nullptr);
        _exit(rc & 0xff);
    }
    close(out[1]);
    close(err[1]);
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    return r;
}

// The usage text, as the tool prints it.
inline const std::string &usage()
{
    static const std::string text =
        "\nusage: hostuuid create [--loc] | create --reset [--loc] | list [--loc] [--new] | help\n"
        "\tcreate - create the hostuuid if not already present, do not create if hostuuid "
        "exists already\n"
        "\tcreate --reset - reset the hostuuid, would only be performed by the admin\n"
        "\tlist - prints the hostuuid, --new generates and prints a new uuid\n\n"
        "\thelp - this message\n\n";
    return text;
}

}  // namespace hostuuid_test

#endif  // HOSTUUID_TEST_RUN_H
