// For tests whose code reaches the machine's fixed paths below "/" and "/etc" (the host UUID
// files among them): a process makes its "/" a file system of its own into which the machine's
// top-level directories are bound, with "/etc" an overlay whose changes stay in a scratch
// directory, and enters it: by chroot for a child of a test, or by pivot_root for the first
// process of a mount namespace that others join later (they find the new root as the
// namespace's). Root and a private mount namespace are needed.
#ifndef QLNS_PRIVATE_HOST_ROOT_H
#define QLNS_PRIVATE_HOST_ROOT_H

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

// In the calling process's (already private) mount namespace, mounts a file system on scratch
// (an empty directory) and makes below it a root into which the machine's top-level directories
// are bound ("/etc" an overlay whose changes stay in scratch); the root's path, or "" on
// failure. The top-level directory that holds scratch is bound without the mounts below it, so
// that the new root does not hold itself.
inline std::string make_private_host_root(const std::string &scratch)
{
    if (mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return "";
    const std::string root = scratch + "/root", upper = scratch + "/upper", work = scratch + "/work";
    for (const std::string &d : {root, upper, work})
        if (mkdir(d.c_str(), 0755) != 0)
            return "";
    const std::string holder = "/" + scratch.substr(1, scratch.find('/', 1) - 1);
    DIR *dir = opendir("/");
    if (dir == nullptr)
        return "";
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
                unsigned long flags = MS_BIND | (from == holder ? 0 : MS_REC);
                ok = mount(from.c_str(), to.c_str(), nullptr, flags, nullptr) == 0;
            }
        }
        // Files of the machine's root directory (a host UUID copy among them) stay out.
    }
    closedir(dir);
    return ok ? root : "";
}

// Makes the calling child's "/" a private host root (see above) and enters it by chroot.
inline bool enter_private_host_root(const std::string &scratch)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const std::string root = make_private_host_root(scratch);
    return !root.empty() && chroot(root.c_str()) == 0 && chdir("/") == 0;
}

// Makes a private host root (see above) the root of the calling process's mount namespace,
// which must be private already, so that every process joining the namespace has it too.
inline bool pivot_into_private_host_root(const std::string &scratch)
{
    const std::string root = make_private_host_root(scratch);
    if (root.empty() || mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return false;
    const std::string old = root + "/.old-root";
    return mkdir(old.c_str(), 0700) == 0 &&
           syscall(SYS_pivot_root, root.c_str(), old.c_str()) == 0 && chdir("/") == 0 &&
           umount2("/.old-root", MNT_DETACH) == 0 && rmdir("/.old-root") == 0;
}

#endif  // QLNS_PRIVATE_HOST_ROOT_H
