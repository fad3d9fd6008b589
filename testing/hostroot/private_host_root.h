// For tests whose code reaches the machine's fixed paths below "/" and "/etc" (the host UUID
// files among them): a child makes its "/" a file system of its own into which the machine's
// top-level directories are bound, with "/etc" an overlay whose changes stay in a scratch
// directory, and enters it. Root and a private mount namespace are needed.
#ifndef QLNS_PRIVATE_HOST_ROOT_H
#define QLNS_PRIVATE_HOST_ROOT_H

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

// Makes the calling child's "/" a file system of its own into which the machine's top-level
// directories are bound (and "/etc" an overlay whose changes stay in scratch), then enters it.
inline bool enter_private_host_root(const std::string &scratch)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return false;
    const std::string root = scratch + "/root", upper = scratch + "/upper", work = scratch + "/work";
    for (const std::string &d : {root, upper, work})
        if (mkdir(d.c_str(), 0755) != 0)
            return false;
    DIR *dir = opendir("/");
    if (dir == nullptr)
        return false;
    bool ok = true;
    for (dirent *e; ok && (e = readdir(dir)) != nullptr;) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string from = "/" + name, to = root + "/" + name;
        struct stat st;
        if (lstat(from.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
            ok = n > 0 && (target[n] = '\0', symlink(target, to.c_str()) == 0);
        } else if (S_ISDIR(st.st_mode)) {
            ok = mkdir(to.c_str(), st.st_mode & 07777) == 0;
            if (ok && name == "etc") {
                std::string opts = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
                ok = mount("overlay", to.c_str(), "overlay", 0, opts.c_str()) == 0;
            } else if (ok) {
                // Not recursive for /tmp: the scratch file system below it stays out.
                unsigned long flags = MS_BIND | (name == "tmp" ? 0 : MS_REC);
                ok = mount(from.c_str(), to.c_str(), nullptr, flags, nullptr) == 0;
            }
        }
        // Files of the machine's root directory (a host UUID copy among them) stay out.
    }
    closedir(dir);
    return ok && chroot(root.c_str()) == 0 && chdir("/") == 0;
}

#endif  // QLNS_PRIVATE_HOST_ROOT_H
