// One inotify instance for the process; see sslwatch.h.
#include "client/sslcomm/sslwatch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>
#include <set>
#include <vector>

namespace sslwatch {
namespace {

// On a path itself: any change of it or, for a directory, of its entries.
constexpr uint32_t kSelfMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                               IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
// On a directory along a path: its next name appearing or going. No event of the directory's
// entries themselves (IN_ATTRIB and the like): asking for one makes the kernel mark every
// entry it holds in memory, which in /tmp or / costs milliseconds when the watch is added and
// again when the process ends.
constexpr uint32_t kNameMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_DELETE_SELF | IN_MOVE_SELF;
constexpr int kMaxLinks = 8;

struct Role {
    bool self = false;            // every event counts
    std::set<std::string> names;  // otherwise only events of these entries (or of the directory)
};

std::mutex g_mu;
int g_fd = -1;
unsigned long long g_epoch = 1;
std::map<int, Role> *g_roles = nullptr;  // by watch descriptor; guarded by g_mu

// The child does not read the parent's queue: both would take events the other needs.
void before_fork() { g_mu.lock(); }
void after_fork_parent() { g_mu.unlock(); }
void after_fork_child()
{
    if (g_fd >= 0)
        close(g_fd);
    g_fd = -1;
    if (g_roles != nullptr)
        g_roles->clear();
    ++g_epoch;
    g_mu.unlock();
}

bool open_locked()
{
    static bool registered = false;
    if (!registered) {
        if (pthread_atfork(before_fork, after_fork_parent, after_fork_child) != 0)
            return false;
        registered = true;
    }
    if (g_roles == nullptr)
        g_roles = new (std::nothrow) std::map<int, Role>;
    if (g_roles == nullptr)
        return false;
    if (g_fd < 0)
        g_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    return g_fd >= 0;
}

void drain_locked()
{
    if (g_fd < 0)
        return;
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        ssize_t n = read(g_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN)
                ++g_epoch;  // the queue cannot be read: nothing is known to be unchanged
            return;
        }
        for (char *p = buf; p < buf + n;) {
            const struct inotify_event *ev = reinterpret_cast<const struct inotify_event *>(p);
            p += sizeof(struct inotify_event) + ev->len;
            auto it = g_roles->find(ev->wd);
            if ((ev->mask & IN_Q_OVERFLOW) || it == g_roles->end() || it->second.self ||
                ev->len == 0 || it->second.names.count(ev->name) != 0)
                ++g_epoch;
            if ((ev->mask & IN_IGNORED) && it != g_roles->end())
                g_roles->erase(it);
        }
    }
}

bool add_locked(const std::string &path, bool self, const std::string &name)
{
    int wd = inotify_add_watch(g_fd, path.c_str(), (self ? kSelfMask : kNameMask) | IN_MASK_ADD);
    if (wd < 0)
        return false;
    Role &r = (*g_roles)[wd];
    if (self)
        r.self = true;
    else
        r.names.insert(name);
    return true;
}

bool holds_link(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return true;
    bool link = false;
    struct dirent *e;
    while (!link && (e = readdir(d)) != nullptr) {
        struct stat sb;
        if (e->d_type == DT_LNK)
            link = true;
        else if (e->d_type == DT_UNKNOWN)
            link = fstatat(dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(sb.st_mode);
    }
    closedir(d);
    return link;
}

bool watch_locked(const std::string &path, bool entries, int links)
{
    if (path.empty() || path[0] != '/' || links > kMaxLinks)
        return false;
    std::vector<std::string> names;
    for (size_t at = 1; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string c = path.substr(at, end - at);
        if (c == "..")
            return false;
        if (!c.empty() && c != ".")
            names.push_back(std::move(c));
        at = end + 1;
    }
    std::string cur = "/";
    for (size_t i = 0; i < names.size(); i++) {
        if (!add_locked(cur, false, names[i]))
            return false;
        std::string next = cur == "/" ? "/" + names[i] : cur + "/" + names[i];
        struct stat sb;
        if (lstat(next.c_str(), &sb) != 0)
            return errno == ENOENT || errno == ENOTDIR;  // its creation shows in cur
        if (S_ISLNK(sb.st_mode)) {
            char target[PATH_MAX];
            ssize_t n = readlink(next.c_str(), target, sizeof target - 1);
            if (n <= 0)
                return false;
            target[n] = '\0';
            std::string rest = target[0] == '/' ? std::string(target) : cur + "/" + target;
            for (size_t j = i + 1; j < names.size(); j++)
                rest += "/" + names[j];
            return watch_locked(rest, entries, links + 1);
        }
        cur = std::move(next);
    }
    if (!add_locked(cur, true, ""))
        return false;
    struct stat sb;
    if (entries && stat(cur.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode) && holds_link(cur))
        return false;
    return true;
}

}  // namespace

unsigned long long epoch()
{
    std::lock_guard<std::mutex> g(g_mu);
    drain_locked();
    return g_epoch;
}

bool watch(const std::string &path, bool entries)
{
    std::lock_guard<std::mutex> g(g_mu);
    if (!open_locked())
        return false;
    return watch_locked(path, entries, 0);
}

}  // namespace sslwatch
