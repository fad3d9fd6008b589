#include "wqnat_restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "client/osd/at_os.h"
#include "qlnsat_api.h"
#include "qlnsat_reg.h"
#include "wqnatmain.h"
#include "wqnclicommon.h"

namespace {

const char *const kBrokerSection = "Security\\Authentication\\Authentication Broker";
const char *const kQxSection = "Security\\Authentication\\Authentication Broker\\AtPlugins\\qx";
const char *const kManagerSection = "Security\\Authentication\\Credential Manager";

// "Error: <message> " then the path and the system's error text, on standard error.
int fileError(const char *message, const std::string &path)
{
    const int saved = errno;
    std::fprintf(stderr, "Error: %s ", message);
    errno = saved;
    std::perror(path.empty() ? nullptr : path.c_str());
    return 1;
}

int refused(const char *what, const std::string &path)
{
    std::fprintf(stderr, "Error: %s: %s\n", what, path.c_str());
    return -1;
}

// A snapshot entry is taken only when it is no symbolic link, belongs to root and cannot be
// written by its group or others.
int checkEntry(const std::string &path, const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return refused("Symbolic link in the snapshot refused", path);
    if (st.st_uid != 0)
        return refused("Snapshot entry not owned by root refused", path);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return refused("Group- or world-writable snapshot entry refused", path);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return refused("Snapshot entry of another kind refused", path);
    return 0;
}

int checkPath(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return 0;  // a missing entry is told where it is needed
    return checkEntry(path, st);
}

// The whole tree below dir, checked entry by entry.
int checkTree(const std::string &dir)
{
    if (checkPath(dir) != 0)
        return -1;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        fileError("Unable to open directory", dir);
        return -1;
    }
    int rc = 0;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || checkEntry(path, st) != 0 ||
            (S_ISDIR(st.st_mode) && checkTree(path) != 0)) {
            rc = -1;
            break;
        }
    }
    closedir(d);
    return rc;
}

bool hasDotDot(const std::string &path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2)
            return true;
        start = end + 1;
    }
    return false;
}

// A destination the snapshot names: absolute, without "..", the current configuration's own
// value or a place inside the profile directory, and no symbolic link.
int checkDestination(const std::string &path, const std::string &current,
                     const std::string &profileDir)
{
    if (path.empty() || path[0] != '/' || hasDotDot(path) ||
        (path != current && path.compare(0, profileDir.size() + 1, profileDir + "/") != 0))
        return refused("Restore destination refused", path);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return refused("Restore destination is a symbolic link", path);
    // The place it goes to is there, so that no copy fails half-way for want of it.
    const std::string parent = path.substr(0, path.rfind('/'));
    if (stat(parent.empty() ? "/" : parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return refused("Restore destination refused, its directory is missing", path);
    return 0;
}

// Everything a restore changes, gathered before the first change: the files with their new
// and their old content, and the directories it makes. Applying it replaces one file after the
// other through the atomic writer; when a step fails, the steps before it are undone in reverse
// order, so that the profile is left as it was.
class RestorePlan {
public:
    // Reads a snapshot file; it must be a regular file. 0, or 1 after the report.
    static int readSource(const std::string &path, std::string &out)
    {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fileError("Cannot open ", path);
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            errno = EISDIR;
            return fileError("Cannot open ", path);
        }
        int rc = readAll(fd, path, out);
        close(fd);
        return rc;
    }

    // A file to replace with data; its present content is kept for the undo. 0, -1 (refused,
    // reported) or 1 (read error, reported).
    int addFile(const std::string &to, std::string data)
    {
        File f;
        f.path = to;
        f.data = std::move(data);
        struct stat st;
        if (lstat(to.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode))
                return refused("Restore destination of another kind refused", to);
            f.existed = true;
            f.mode = st.st_mode & 07777;
            int fd = open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return fileError("Cannot open ", to);
            int rc = readAll(fd, to, f.old);
            close(fd);
            if (rc != 0)
                return rc;
        } else if (errno != ENOENT) {
            return fileError("Cannot open ", to);
        }
        files_.push_back(std::move(f));
        return 0;
    }

    // The tree below from, merged into to: every entry of the source must meet an entry of its
    // own kind (or none) at the destination. 0, -1 or 1 as addFile.
    int addTree(const std::string &from, const std::string &to)
    {
        struct stat st;
        if (lstat(to.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return refused("Restore destination of another kind refused", to);
        } else if (errno == ENOENT) {
            dirs_.push_back(to);
        } else {
            return fileError("Cannot open ", to);
        }
        DIR *d = opendir(from.c_str());
        if (d == nullptr)
            return fileError("Unable to open directory", from);
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
        for (const std::string &name : names) {
            const std::string src = from + "/" + name, dst = to + "/" + name;
            if (lstat(src.c_str(), &st) != 0)
                return fileError("Cannot open ", src);
            int rc = 0;
            if (S_ISDIR(st.st_mode)) {
                rc = addTree(src, dst);
            } else {
                std::string data;
                rc = readSource(src, data);
                if (rc == 0)
                    rc = addFile(dst, std::move(data));
            }
            if (rc != 0)
                return rc;
        }
        return 0;
    }

    // Makes the directories, then writes the files; lockFor, when not empty, is the file whose
    // store lock is held while it is written. 0, or 1 after the report, everything undone.
    int apply(const std::string &lockFor)
    {
        size_t madeDirs = 0, written = 0;
        int rc = 0;
        for (; madeDirs < dirs_.size(); madeDirs++) {
            if (mkdir(dirs_[madeDirs].c_str(), 0700) != 0) {
                rc = fileError("Cannot creat", dirs_[madeDirs]);
                break;
            }
        }
        for (; rc == 0 && written < files_.size(); written++) {
            const File &f = files_[written];
            rc = f.path == lockFor ? writeLocked(f.path, f.data) : write(f.path, f.data, 0600);
            if (rc != 0)
                break;
        }
        if (rc == 0)
            return 0;
        // The undo: old contents back, new files and directories away, latest first.
        while (written-- > 0) {
            const File &f = files_[written];
            if (f.existed)
                write(f.path, f.old, f.mode);
            else
                unlink(f.path.c_str());
        }
        while (madeDirs-- > 0)
            rmdir(dirs_[madeDirs].c_str());
        return rc;
    }

private:
    struct File {
        std::string path, data, old;
        bool existed = false;
        mode_t mode = 0600;
    };

    static int readAll(int fd, const std::string &path, std::string &out)
    {
        out.clear();
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fileError("Read error from ", path);
            if (n == 0)
                return 0;
            out.append(buf, static_cast<size_t>(n));
        }
    }

    // One file through the tree's atomic writer. 0, or 1 after the report.
    static int write(const std::string &to, const std::string &data, mode_t mode)
    {
        at_os_atomic_file_t af{-1, nullptr, nullptr, 0};
        int rc = at_os_atomic_begin_i(&af, to.c_str(), nullptr, mode);
        if (rc == 0)
            rc = at_os_atomic_write(&af, data.data(), data.size());
        if (rc == 0)
            rc = at_os_atomic_commit(&af);
        else
            at_os_atomic_abort(&af);
        if (rc == 0)
            return 0;
        errno = af.err;
        return fileError("Cannot creat", to);
    }

    // The configuration file is written under the configuration store's own lock (its ".lock"
    // sibling), so that no writer of the store is half-way through when the file changes.
    static int writeLocked(const std::string &to, const std::string &data)
    {
        const std::string lockName = to + ".lock";
        int lock = open(lockName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (lock < 0)
            return fileError("Cannot open ", lockName);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        while (fcntl(lock, F_OFD_SETLKW, &fl) != 0) {
            if (errno != EINTR) {
                close(lock);
                return fileError("Cannot open ", lockName);
            }
        }
        int rc = write(to, data, 0600);
        close(lock);  // gives the lock back
        return rc;
    }

    std::vector<File> files_;
    std::vector<std::string> dirs_;
};

// The directories above the snapshot: a directory another user may write to could have the
// snapshot swapped for one of theirs. Each must belong to root and be closed to group and
// others, except that a root directory with the sticky bit (as /tmp) keeps others from
// renaming or removing what root put there. 0, or -1 after the report.
int checkAncestors(const std::string &dir)
{
    char *real = realpath(dir.c_str(), nullptr);
    if (real == nullptr) {
        fileError("Cannot open ", dir);
        return -1;
    }
    std::string path = real;
    std::free(real);
    for (;;) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return 0;
        path = slash == 0 ? "/" : path.substr(0, slash);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0))
            return refused("Snapshot below a directory other users may write refused", path);
        if (path == "/")
            return 0;
    }
}

// One text value of a configuration file without a message: 0 with out set, 1 when the file or
// section cannot be opened, 2 when the value is missing.
int readValue(const std::string &keyPath, const std::string &name, const std::string &file,
              std::string &out)
{
    qlnsat_reg_t reg = nullptr;
    qlnsat_reg_key_t key = nullptr;
    if (_WQNRegOpen(file.c_str(), 2, &reg) != 0) {
        _WQNRegClose(reg);
        return 1;
    }
    if (_WQNRegOpenKey(reg, QLNSAT_REG_ROOT_KEY, keyPath.c_str(), 0, &key) != 0) {
        _WQNRegClose(reg);
        return 1;
    }
    char *value = nullptr;
    const int rc = _WQNRegGetStringValue(reg, key, name.c_str(), &value);
    if (rc == 0)
        out = value != nullptr ? value : "";
    if (value != nullptr)
        qlnsAtFree(value);
    _WQNRegCloseKey(reg, key);
    _WQNRegClose(reg);
    return rc == 0 ? 0 : 2;
}

}  // namespace

int ReadRegistry(const std::string &keyPath, const std::string &name, const std::string &file,
                 std::string &out)
{
    const int rc = readValue(keyPath, name, file, out);
    if (rc == 1)
        std::printf("Error[Q-18-9000]: Error in reading registry\n");
    else if (rc == 2)
        std::printf("Error[Q-18-9000]: Error in reading registry.\n");
    return rc == 0 ? 0 : -1;
}

char *get_absolute_path(const char *path)
{
    if (path == nullptr || *path == '\0')
        return nullptr;
    const size_t length = std::strlen(path);
    char *out = static_cast<char *>(std::calloc(4096 + length + 1, 1));
    if (out == nullptr)
        return nullptr;
    if (path[0] == '/') {
        std::memcpy(out, path, length);
        return out;
    }
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        std::free(out);
        return nullptr;
    }
    std::snprintf(out, 4096 + length + 1, "%s/%s", cwd, path);
    return out;
}

bool fileOrDirExist(const char *path, bool regular, int mode)
{
    if (path == nullptr)
        return false;
    if (mode == 1) {
        DIR *d = opendir(path);
        if (d == nullptr)
            return false;
        closedir(d);
        return true;
    }
    if (mode == 0) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }
    struct stat st;
    if (stat(path, &st) != 0)
        return false;
    return regular ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}

int qlnsAtRestoreBroker(const char *snapshot)
{
    std::string dir;
    if (snapshot != nullptr) {
        char *absolute = get_absolute_path(snapshot);
        if (absolute == nullptr || !fileOrDirExist(absolute, false, 1)) {
            std::free(absolute);
            std::printf(" Backup directory doesn't exists\n");
            return -1;
        }
        dir = absolute;
        std::free(absolute);
    }
    char *name = nullptr;
    if (qlnsAtGetLocalConfigFileName(at_handle, &name) != 0 || name == nullptr || *name == '\0') {
        if (name != nullptr)
            qlnsAtFree(name);
        std::printf("Unable to get local config file name.\n");
        return -1;
    }
    const std::string local = name;
    qlnsAtFree(name);
    if (dir.empty()) {
        std::string configured;
        if (ReadRegistry(kBrokerSection, "SnapShotDirectory", local, configured) == 0 &&
            !configured.empty())
            dir = configured;
        else
            dir = "/var/QLNSatSnapShot";
    }
    const std::string backup = dir + "/profile/QLNSatlocal.conf";
    if (!fileOrDirExist(backup.c_str(), true, 0)) {
        std::printf("QLNSatlocal File from backup not found\n");
        return -1;
    }

    // Everything the restore reads is checked first.
    const std::string abSource = dir + "/ABAuthSource", rbSource = dir + "/RBAuthSource";
    const std::string trustSource = dir + "/profile/systruststore";
    const std::string certSource = dir + "/profile/certstore";
    for (const std::string &p : {dir, dir + "/profile", backup, abSource, rbSource})
        if (checkPath(p) != 0)
            return -1;
    if (checkAncestors(dir) != 0)
        return -1;
    // The three files of the snapshot are files: a directory there would pass the entry checks
    // and fail only once the copies had begun.
    for (const std::string &p : {backup, abSource, rbSource}) {
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return refused("Snapshot entry of another kind refused", p);
    }
    const bool withTrust = fileOrDirExist(trustSource.c_str(), false, 1);
    const bool withCerts = fileOrDirExist(certSource.c_str(), false, 1);
    if ((withTrust && checkTree(trustSource) != 0) || (withCerts && checkTree(certSource) != 0))
        return -1;

    // The destinations the snapshot's configuration names, each checked against the current one.
    struct Destination {
        const char *section;
        const char *name;
        std::string path;
    };
    Destination dest[] = {{kQxSection, "ABAuthSourceLocation", {}},
                          {kQxSection, "RBAuthSourceLocation", {}},
                          {kManagerSection, "CredentialStoreDirectory", {}},
                          {kManagerSection, "SystemDefaultTrustDirectory", {}}};
    for (Destination &d : dest)
        if (ReadRegistry(d.section, d.name, backup, d.path) != 0)
            return -1;
    const std::string profileDir = local.substr(0, local.rfind('/'));
    for (const Destination &d : dest) {
        std::string current;
        if (readValue(d.section, d.name, local, current) != 0)
            current.clear();  // no value of its own: only the profile directory is open
        if (checkDestination(d.path, current, profileDir) != 0)
            return -1;
    }
    if (checkDestination(local, local, profileDir) != 0)
        return -1;
    // Everything is read and every destination looked at before the first change.
    RestorePlan plan;
    std::string abData, rbData, confData;
    int rc = RestorePlan::readSource(abSource, abData);
    if (rc == 0)
        rc = RestorePlan::readSource(rbSource, rbData);
    if (rc == 0)
        rc = RestorePlan::readSource(backup, confData);
    if (rc == 0)
        rc = plan.addFile(dest[0].path, std::move(abData));
    if (rc == 0)
        rc = plan.addFile(dest[1].path, std::move(rbData));
    if (rc == 0 && withTrust)
        rc = plan.addTree(trustSource, dest[3].path);
    if (rc == 0 && withCerts)
        rc = plan.addTree(certSource, dest[2].path);
    // The configuration last, so that it never names what is not in place yet.
    if (rc == 0)
        rc = plan.addFile(local, std::move(confData));
    if (rc != 0)
        return rc;
    return plan.apply(local) != 0 ? 1 : 0;
}

int fnrestorebroker(int, const char **)
{
    const std::string header = "restorebroker";
    const std::string synopsis =
        "restorebroker [ -a <complete path to the snapshot location> ] [ -s <yes> ]";
    const std::string usage = create_usage_string(synopsis + "\n");
    if (checkForHelp()) {
        PrintUMIString(7001, header,
                       create_usage_string(synopsis +
                                           "\nParameters\n-a,--archivedloc <complete path to the "
                                           "snapshot location>\n-s,--silent yes - no messages "
                                           "displayed"),
                       3);
        return 0;
    }
    std::string archive, silent;
    try {
        if (consumeOptionalCommandOption("-a", archive) != 0)
            consumeOptionalCommandOption("--archivedloc", archive);
        if (consumeOptionalCommandOption("-s", silent) != 0)
            consumeOptionalCommandOption("--silent", silent);
    } catch (const WqnCliException &e) {
        PrintUMIString(7005, header, e.getMessage(), 1);
        PrintUMIString(7001, header, usage, 3);
        return 7001;
    }
    if (allCommandsConsumed() != 0) {
        PrintI18NSimpleStringUMIMessage(0xc0000001, 7002, header, "Unrecognized tokens found.", 1);
        return -1;
    }
    // The broker's own files: the superuser's business only.
    if (issu() == 0) {
        PrintI18NSimpleStringUMIMessage(0xc00000cd, 7140, header,
                                        "Only administrators could run this command", 1);
        return 7140;
    }
    const bool quiet = silent == "yes";
    if (!quiet)
        printHeader(" Restoring Broker");
    std::fflush(stdout);
    const int rc = qlnsAtRestoreBroker(archive.empty() ? nullptr : archive.c_str());
    std::fflush(stdout);
    if (rc == 1)
        return 1;
    if (rc != 0) {
        if (!quiet)
            PrintI18NFormattedStringMessage(0xc0000122, "Restore broker failed");
        return -1;
    }
    if (!quiet) {
        std::printf("Done with Restore\n");
        printFooter();
    }
    return 0;
}
