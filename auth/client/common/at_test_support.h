// Helpers for the tests of the authentication library's modules: a temporary directory that
// removes itself, running a piece of a test in a child process, optionally as an unprivileged
// user or in a mount namespace of its own (the tests run as root), and waiting for a condition
// another thread or process brings about. On Windows there is no fork, no user to drop to and
// no mount namespace: only the temporary directory, the file helpers and the waits exist there.
#ifndef AT_TEST_SUPPORT_H
#define AT_TEST_SUPPORT_H

#include <sys/stat.h>
#ifndef _WIN32
#include <utime.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <io.h>
#include <process.h>
#include <sys/utime.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/common/at_test_wait.h"

namespace at_test {

#ifndef _WIN32
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
#endif

// Exit status a child uses to say that it could not set up what the test needs (no privilege
// to change user or to make a namespace); the test is then skipped.
constexpr int kChildCannotSetUp = 99;

class TempDir {
public:
    TempDir()
    {
#ifndef _WIN32
        const char *base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/qlnsat-test-XXXXXX";
        char *made = mkdtemp(templ.data());
        path_ = made ? made : "";
#else
        // The user's temporary folder, in forward slashes as the tests join paths; a name no
        // other test process of the moment has (its process id and a counter of its own).
        static std::atomic<unsigned> serial{0};
        std::error_code ec;
        const std::string base = std::filesystem::temp_directory_path(ec).generic_string();
        for (int attempt = 0; attempt < 100 && path_.empty() && !ec; attempt++) {
            std::string p = base + (base.empty() || base.back() == '/' ? "" : "/") +
                            "qlnsat-test-" + std::to_string(_getpid()) + "-" +
                            std::to_string(serial++);
            if (std::filesystem::create_directory(p, ec))
                path_ = p;
        }
#endif
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);  // does not follow links
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes a file below the directory and returns its path.
    std::string write(const std::string &name, const std::string &content, int mode = 0644) const
    {
        std::string p = file(name);
        {
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            out << content;
        }
        chmod(p.c_str(), mode);
        return p;
    }

private:
    std::string path_;
};

// The whole content of a file ("" when it cannot be read).
inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sets a file's access and modification times to the second given; whether it could.
inline bool set_mtime(const std::string &path, time_t when)
{
    struct utimbuf t;
    t.actime = when;
    t.modtime = when;
    return utime(path.c_str(), &t) == 0;
}

// Sets an environment variable of this process, or removes it (null value).
inline void set_env(const char *name, const char *value)
{
#ifndef _WIN32
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
#else
    _putenv_s(name, value != nullptr ? value : "");  // "" removes it
#endif
}

#ifndef _WIN32
// Runs fn in a forked child and returns its exit status (fn's result), or 128 + the signal that
// ended it. The child must not use the test framework's assertions; it reports through its
// result.
inline int run_in_child(const std::function<int()> &fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        _exit(rc);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        ;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// Drops the calling (child) process to the unprivileged user; false when it cannot.
inline bool become_nobody()
{
    return setgroups(0, nullptr) == 0 && setgid(kNogroup) == 0 && setuid(kNobody) == 0 &&
           geteuid() == kNobody;
}

// Runs fn in a child as the unprivileged user.
inline int run_as_nobody(const std::function<int()> &fn)
{
    return run_in_child([&] { return become_nobody() ? fn() : kChildCannotSetUp; });
}

// Mounts an empty file system over dir (in a private mount namespace) in which the directories
// a build tree may lie in ("/var/tmp" below "/var", ...) are the machine's as before, bound
// back: the tests' own programs and files stay in reach wherever the tree was cloned. False
// when it cannot.
inline bool tmpfs_over(const char *dir)
{
    static const char *const kKept[] = {"/tmp", "/var/tmp", "/home", "/root"};
    const std::string top = std::string(dir) == "/" ? "" : dir;
    std::vector<std::pair<std::string, int>> kept;
    for (const char *k : kKept) {
        const std::string path = k;
        if (path.size() <= top.size() || path.compare(0, top.size(), top) != 0 || path[top.size()] != '/')
            continue;
        int fd = open(k, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0)
            kept.emplace_back(path, fd);
    }
    bool ok = mount("tmpfs", dir, "tmpfs", 0, "mode=0755") == 0;
    for (const auto &[path, fd] : kept) {
        std::error_code ec;
        const std::string from = "/proc/self/fd/" + std::to_string(fd);
        ok = ok && (std::filesystem::create_directories(path, ec), !ec) &&
             mount(from.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
        close(fd);
    }
    return ok;
}

// Makes the calling (child) process's view of the file system private, then mounts an empty
// file system over dir (tmpfs_over), so that fixed system paths below it can be set up freely;
// false when the process may not.
inline bool private_tmpfs_over(const char *dir)
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           tmpfs_over(dir);
}

// The calling thread's kernel id (for blocked_in).
inline pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Whether the thread of this process with the kernel id is asleep in the kernel in a wait whose
// name (its wchan) contains what: "futex" for a thread lock or condition, "nanosleep" for a
// pause. What a thread is blocked in is the event a test waits for before it checks that the
// thread has not got further; false while it runs, and once it is gone.
inline bool blocked_in(pid_t tid, const char *what)
{
    const std::string base = "/proc/self/task/" + std::to_string(tid);
    std::ifstream stat_file(base + "/stat");
    std::string stat;
    std::getline(stat_file, stat);
    // The state follows the command name, which is in parentheses and may hold anything.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() ||
        (stat[close + 2] != 'S' && stat[close + 2] != 'D'))
        return false;
    std::ifstream wchan_file(base + "/wchan");
    std::string wchan;
    std::getline(wchan_file, wchan);
    return wchan.find(what) != std::string::npos;
}
#endif  // !_WIN32

}  // namespace at_test

#endif  // AT_TEST_SUPPORT_H
