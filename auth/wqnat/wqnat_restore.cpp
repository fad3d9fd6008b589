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
#include <vector>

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

// Copies one file to a temporary file beside its destination (0600, created new) and renames
// it into place. 0, or 1 after the report.
int copyFile(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return fileError("Cannot open ", from);
    std::string tmp = to + ".restoreXXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int out = mkostemp(name.data(), O_CLOEXEC);
    if (out < 0) {
        close(in);
        return fileError("Cannot creat", to);
    }
    tmp = name.data();
    char buf[65536];
    int rc = 0;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            rc = fileError("Read error from ", from);
            break;
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                rc = fileError("Write error to ", to);
                break;
            }
            done += w;
        }
        if (rc != 0)
            break;
    }
    close(in);
    if (close(out) != 0 && rc == 0)
        rc = fileError("Error closing files", "");
    if (rc == 0 && rename(tmp.c_str(), to.c_str()) != 0)
        rc = fileError("Cannot creat", to);
    if (rc != 0)
        unlink(tmp.c_str());
    return rc;
}

// Copies the tree below from into to (made 0700 where missing); files the source lacks stay.
int copyTree(const std::string &from, const std::string &to)
{
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return fileError("Cannot creat", to);
        }
    } else if (mkdir(to.c_str(), 0700) != 0) {
        return fileError("Cannot creat", to);
    }
    DIR *d = opendir(from.c_str());
    if (d == nullptr)
        return fileError("Unable to open directory", from);
    int rc = 0;
    while (struct dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        const std::string src = from + "/" + e->d_name, dst = to + "/" + e->d_name;
        if (lstat(src.c_str(), &st) != 0) {
            rc = fileError("Cannot open ", src);
        } else if (S_ISDIR(st.st_mode)) {
            rc = copyTree(src, dst);
        } else {
            struct stat dt;
            if (lstat(dst.c_str(), &dt) == 0 && S_ISLNK(dt.st_mode)) {
                errno = ELOOP;
                rc = fileError("Cannot creat", dst);
            } else {
                rc = copyFile(src, dst);
            }
        }
        if (rc != 0)
            break;
    }
    closedir(d);
    return rc;
}

// Replaces the configuration file under the configuration store's own lock (its ".lock"
// sibling), so that no writer of the store is half-way through when the file changes.
int replaceConfiguration(const std::string &from, const std::string &to)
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
    int rc = copyFile(from, to);
    close(lock);  // gives the lock back
    return rc;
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
    for (const std::string &p : {abSource, rbSource}) {
        int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fileError("Cannot open ", p);
        close(fd);
    }

    // The copies: sources, trees, and the configuration last.
    if (copyFile(abSource, dest[0].path) != 0 || copyFile(rbSource, dest[1].path) != 0)
        return 1;
    if (withTrust && copyTree(trustSource, dest[3].path) != 0)
        return 1;
    if (withCerts && copyTree(certSource, dest[2].path) != 0)
        return 1;
    return replaceConfiguration(backup, local) != 0 ? 1 : 0;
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
