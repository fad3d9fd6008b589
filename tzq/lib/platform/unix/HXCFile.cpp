// Files, directories, whole-file locks and paths on Unix.
#include "lib/platform/HXCFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/platform/HXCAtomicFile.h"
#include "lib/platform/HXCLogHook.h"
#include "lib/primitives/HXCString.h"

namespace {

constexpr size_t kPathMax = 4096;

void set_err(int* err, int value) {
  if (err != nullptr) *err = value;
}

int stat_retry(const char* path, struct stat* st) {
  int rc;
  do {
    rc = stat(path, st);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// A result of 0 or -1 with the error out-parameter set to errno or 0.
int result(int rc, int* err) {
  // errno is read here, so the system call has to be the argument itself, with nothing run in
  // between.
  set_err(err, rc == 0 ? 0 : errno);
  return rc == 0 ? 0 : -1;
}

}  // namespace

void HXCOpenFile(const char* path, int create, int rdonly, int wronly, int rdwr, int trunc,
                 int excl, mode_t mode, int* fd, int* err) {
  // When several access flags are given, rdonly wins over wronly, and wronly over rdwr.
  int flags = 0;
  if (create) flags |= O_CREAT;
  if (rdonly) {
    flags |= O_RDONLY;
  } else if (wronly) {
    flags |= O_WRONLY;
  } else if (rdwr) {
    flags |= O_RDWR;
  }
  if (trunc) flags |= O_TRUNC;
  if (excl) flags |= O_EXCL;
  // A null path sets errno and yields -1, so it is reported below in the same way as a failed
  // open.
  int d = path == nullptr ? (errno = EINVAL, -1)
                          : (create ? open(path, flags, mode) : open(path, flags));
  if (fd != nullptr) *fd = d;
  set_err(err, d < 0 ? errno : 0);
}

void HXCCloseFile(int fd) { close(fd); }

int HXCReadFile(int fd, void* buf, size_t count, ssize_t* nread, void* /*overlapped*/,
                int* err) {
  // End of file counts as success: the result is 1 with *nread at 0. Only a negative count gives
  // 0.
  ssize_t n = read(fd, buf, count);
  if (nread != nullptr) *nread = n;
  set_err(err, n < 0 ? errno : 0);
  return n < 0 ? 0 : 1;
}

// Repeats short writes until all of count is taken. If 60 of 100 bytes go out and the disk is then
// full, the result is 0, *nwritten is 60 and *err is ENOSPC. *nwritten is -1 only when a failure
// came before the first byte.
int HXCWriteFile(int fd, const void* buf, size_t count, ssize_t* nwritten, void* /*overlapped*/,
                 int* err) {
  set_err(err, 0);
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  int failure = 0;
  while (done < count) {
    ssize_t n = write(fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (n == 0) {  // nothing taken and no reason given: do not spin
      failure = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (nwritten != nullptr) {
    *nwritten = (failure != 0 && done == 0 && count > 0) ? -1 : static_cast<ssize_t>(done);
  }
  if (failure != 0) {
    set_err(err, failure);
    return 0;
  }
  return 1;
}

int HXCSetFilePosition(int fd, off_t offset, int origin, off_t* pos, int* err) {
  // Origins 0, 1 and 2 mean start, current position and end; others are refused before the file
  // offset is touched.
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) {
    set_err(err, EINVAL);
    return -1;
  }
  off_t at = lseek(fd, offset, whence);
  if (at == static_cast<off_t>(-1)) {
    set_err(err, errno);
    return -1;
  }
  if (pos != nullptr) *pos = at;
  set_err(err, 0);
  return 0;
}

int HXCTruncateFile(int fd, off_t length, int* err) { return result(ftruncate(fd, length), err); }

namespace {
// 1 when the path can be examined and its status passes `test`.
template <class Test>
int check_status(const char* path, Test test) {
  // stat follows symbolic links, so a link is judged by its target and a dangling one counts as
  // missing.
  struct stat st;
  return path != nullptr && stat_retry(path, &st) == 0 && test(st.st_mode) ? 1 : 0;
}
}  // namespace

int HXCCheckFile(const char* path) {
  return check_status(path, [](mode_t) { return true; });
}

int HXCCheckDir(const char* path) {
  return check_status(path, [](mode_t m) { return S_ISDIR(m); });
}

int HXCCheckDirWrite(const char* path) {
  // Looks at the owner's permission bit, not at what the calling user may do.
  return check_status(path, [](mode_t m) { return S_ISDIR(m) && (m & S_IWUSR) != 0; });
}

int HXCCheckFileExecute(const char* path) {
  return check_status(path, [](mode_t m) { return S_ISREG(m) && (m & S_IXUSR) != 0; });
}

off_t HXCGetFileSize(const char* path) {
  struct stat st;
  if (path == nullptr || stat_retry(path, &st) != 0) return -1;
  return st.st_size;
}

int HXCDeleteFile(const char* path, int* err) {
  if (path == nullptr) return -1;
  // remove() deletes files and empty directories alike, which is why HXCRemoveDir can share this
  // function. *err is written only when this call fails.
  int rc = remove(path);
  if (rc != 0) set_err(err, errno);
  return rc == 0 ? 0 : -1;
}

int HXCRemoveDir(const char* path, int* err) { return HXCDeleteFile(path, err); }

int HXCMoveFile(const char* oldpath, const char* newpath, int* err) {
  if (oldpath == nullptr || newpath == nullptr) {
    set_err(err, EINVAL);
    return -1;
  }
  // rename replaces an existing destination file in one step, but fails with EXDEV across file
  // systems.
  return result(rename(oldpath, newpath), err);
}

int HXCCopyFile(const char* src, const char* dst, int fail_if_exists, int* err) {
  if (src == nullptr || dst == nullptr) {
    set_err(err, EINVAL);
    return -1;
  }
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    set_err(err, errno);
    return -1;
  }
  struct stat st;
  int bad = 0;
  // Examines the open descriptor rather than the path, so the type, mode, owner and times belong
  // to the very file that is read.
  if (fstat(in, &st) != 0) {
    bad = errno;
  } else if (!S_ISREG(st.st_mode)) {
    bad = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  if (bad != 0) {
    close(in);
    set_err(err, bad);
    return -1;
  }
  // Refuses early, before any data is copied; the commit below makes the final decision.
  if (fail_if_exists && HXCCheckFile(dst)) {
    close(in);
    set_err(err, EEXIST);
    return -1;
  }
  // The copy is written beside the destination and renamed over it, so a failed copy leaves
  // the destination as it was.
  HXCAtomicFile out;
  if (out.begin(dst, nullptr, st.st_mode & 07777) != 0) {
    set_err(err, out.error());
    close(in);
    return -1;
  }
  int failure = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    if (n == 0) break;
    if (out.write(buf, static_cast<size_t>(n)) != 0) {
      failure = out.error();
      break;
    }
  }
  close(in);
  if (failure == 0) {
    // Owner first: changing it may clear set-id bits, which the mode then restores.
    if (geteuid() == 0 && fchown(out.fd(), st.st_uid, st.st_gid) != 0) failure = errno;
    // fchmod ignores the umask, so the copy gets the source's exact permission bits.
    if (failure == 0 && fchmod(out.fd(), st.st_mode & 07777) != 0) failure = errno;
    // The times are set after the last write, since writing would move the modification time
    // again.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (failure == 0 && futimens(out.fd(), times) != 0) failure = errno;
  }
  // fail_if_exists also refuses a destination that appeared meanwhile.
  if (failure == 0 && out.commit(fail_if_exists != 0) != 0) failure = out.error();
  if (failure != 0) {
    // The error was saved in failure beforehand, so dropping the temporary file cannot disturb it.
    out.abort();
    set_err(err, failure);
    return -1;
  }
  set_err(err, 0);
  return 0;
}

void HXCOpenLockFile(const char* path, int* fd, int* err) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the
  // truncation cannot hit a file the link points to.
  const int base = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  *fd = open(path, base | O_TRUNC, 0600);
  // The second try leaves out O_TRUNC, so a file that could not be truncated just now is opened
  // with its contents kept.
  if (*fd < 0 && errno == EAGAIN) *fd = open(path, base, 0600);
  *err = *fd < 0 ? errno : 0;
}

int HXCOpenLockQuery(const char* path) { return open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

int HXCMakeOwnerDir(const char* path) { return mkdir(path, 0700) == 0 ? 0 : -1; }

int HXCMakeDir(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  char buf[kPathMax];
  if (hxcstrlcpy(buf, path, sizeof buf) >= sizeof buf) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // Each prefix ending before a '/' is a parent to make; then the path itself.
  size_t len = strlen(buf);
  // Starts at 1 so that a leading slash is not taken for an empty parent. For "/a//b" it makes
  // "/a" at index 2, skips index 3 because a slash precedes it, and makes "/a//b" at the
  // terminator.
  for (size_t i = 1; i <= len; ++i) {
    if (buf[i] != '/' && buf[i] != '\0') continue;
    if (buf[i - 1] == '/') continue;  // repeated slashes
    char saved = buf[i];
    buf[i] = '\0';
    if (mkdir(buf, 0777) != 0) {
      // Saved because the stat below may change errno. An existing directory is no failure, even
      // if another process made it a moment ago.
      int e = errno;
      struct stat st;
      if (e != EEXIST || stat_retry(buf, &st) != 0) {
        errno = e;
        return -1;
      }
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
    }
    buf[i] = saved;
  }
  return 0;
}

// Moves a directory that has entries out of the way by adding a time stamp: "/var/d/" becomes
// "/var/d.1700000000" at that second. The old name is then free and is not made again here. An
// empty, missing or unreadable directory is left alone with result 0; -1 means the rename failed
// and the directory is still in place.
int HXCMoveDirTs(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  char dir[kPathMax];
  hxcstrlcpy(dir, path, sizeof dir);
  // Without this the stamp would follow the slash and name an entry inside the directory itself. A
  // lone "/" is kept.
  size_t len = strlen(dir);
  while (len > 1 && dir[len - 1] == '/') dir[--len] = '\0';

  DIR* d = opendir(dir);
  if (d == nullptr) return 0;
  bool used = false;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      used = true;
      break;
    }
  }
  int rc = 0;
  if (used) {
    time_t now = time(nullptr);
    long stamp = now == static_cast<time_t>(-1) ? static_cast<long>(getpid())
                                                : static_cast<long>(now);
    // The extra 32 bytes hold the dot, the digits of a long and the terminator, so the longest dir
    // still fits.
    char moved[kPathMax + 32];
    hxcsnprintf(moved, sizeof moved, "%s.%ld", dir, stamp);
    rc = rename(dir, moved) == 0 ? 0 : -1;
    if (rc != 0) {
      HXC_LOG_APP(SEV_NOTE, HXC_MSG_CATEGORY, 53020, "Cannot rename directory %s (reusing it)",
                  dir);
    } else {
      HXC_LOG_APP(SEV_NOTE, HXC_MSG_CATEGORY, 52564,
                  "Diagnostics directory moved to %s, please check its contents and contact "
                  "Korvane Support",
                  moved);
    }
  }
  closedir(d);
  return rc;
}

int HXCRealPath(const char* path, char* out, size_t /*size*/) {
  if (path == nullptr || out == nullptr) return -1;
  return realpath(path, out) != nullptr ? 0 : -1;
}

void HXCGetCurDir(char* buf, size_t len) {
  if (buf == nullptr || len == 0) return;
  if (getcwd(buf, len) == nullptr) buf[0] = '\0';
}

// Cuts trailing slashes from the caller's buffer, so path must be writable. "/usr/lib/" becomes
// "/usr/lib" and the result points at "lib" within it. An empty or null path gives ".", and a path
// of slashes gives "/", both static strings, so the result must not be freed.
char* HXCBasename(char* path) {
  static char dot[] = ".";
  static char slash[] = "/";
  if (path == nullptr || path[0] == '\0') return dot;
  size_t len = strlen(path);
  while (len > 1 && path[len - 1] == '/') path[--len] = '\0';
  if (len == 1 && path[0] == '/') return slash;
  char* last = strrchr(path, '/');
  return last != nullptr ? last + 1 : path;
}

char* HXCCLIBasename(char* path) { return HXCBasename(path); }

// These locks belong to the process, not to fd: closing any descriptor of the same file releases
// them. The _NB forms fail at once on a conflict, while the others wait. A shared lock needs fd
// open for reading, an exclusive one for writing.
int HXCLockFile(int fd, int op, int* err) {
  struct flock fl {};
  int cmd;
  switch (op) {
    case HXC_LOCK_SH: fl.l_type = F_RDLCK; cmd = F_SETLKW; break;
    case HXC_LOCK_SH_NB: fl.l_type = F_RDLCK; cmd = F_SETLK; break;
    case HXC_LOCK_EX: fl.l_type = F_WRLCK; cmd = F_SETLKW; break;
    case HXC_LOCK_EX_NB: fl.l_type = F_WRLCK; cmd = F_SETLK; break;
    default:
      HXC_LOG_DEBUG(DBG_TRACE, "HXCLockFile(%d) - bad op(%d)", fd, op);
      set_err(err, EINVAL);
      return -1;
  }
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Length 0 from offset 0 covers the whole file, including bytes added later.
  fl.l_len = 0;
  return result(fcntl(fd, cmd, &fl), err);
}

int HXCUnlockFile(int fd, int* err) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  return result(fcntl(fd, F_SETLK, &fl), err);
}

namespace {

// The real user's password entry's home directory, copied into `out`.
bool real_user_home(std::vector<char>* out) {
  // sysconf gives -1 when there is no fixed limit; 4096 is then only a first guess.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> work(hint > 0 ? static_cast<size_t>(hint) : 4096);
  struct passwd pw;
  struct passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(getuid(), &pw, work.data(), work.size(), &found);
    // Doubles the buffer while the entry does not fit, up to 1 MiB: from 4096 that is eight
    // doublings before giving up.
    if (rc == ERANGE && work.size() < (1u << 20)) {
      work.resize(work.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return false;
    break;
  }
  // pw_dir points into work, which ends with this function, so the text is copied together with
  // its terminator.
  out->assign(pw.pw_dir, pw.pw_dir + strlen(pw.pw_dir) + 1);
  return true;
}

}  // namespace

// On success the caller owns *home and releases it with delete[]; on failure *home is not written.
// The same holds for get_passfile.
int get_user_homedir(char** home) {
  if (home == nullptr) return -1;
  std::vector<char> dir;
  if (!real_user_home(&dir)) return -1;
  *home = new char[dir.size()];
  memcpy(*home, dir.data(), dir.size());
  return 0;
}

int get_passfile(char** path) {
  if (path == nullptr) return -1;
  std::vector<char> dir;
  if (!real_user_home(&dir)) return -1;
  // Both sizes count a terminator, so one byte is spare: "/home/u" gives 8 + 16 = 24 for a text of
  // 22 characters.
  size_t size = dir.size() + sizeof "/.hxconeprofile";
  *path = new char[size];
  hxcsnprintf(*path, static_cast<unsigned>(size), "%s%s%s", dir.data(), "/", ".hxconeprofile");
  return 0;
}

long long HXCPread(int fd, void* buf, size_t count, long long offset) {
  // Reads at the given offset without moving the descriptor's own position.
  return pread(fd, buf, count, static_cast<off_t>(offset));
}

int HXCFchmod(int fd, unsigned mode) { return fchmod(fd, static_cast<mode_t>(mode)); }

int HXCFileLockedByOther(int fd) {
  // Record locks belong to the process: taking and releasing one here would also release a
  // lock the caller holds on the same file. Asking who would block an exclusive lock answers
  // the same question without touching the caller's locks.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  // F_GETLK overwrites fl with a conflicting lock, or sets the type to F_UNLCK when there is none.
  // A failed query gives -1 as well, so the caller cannot tell it from a locked file.
  if (fcntl(fd, F_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_UNLCK ? 0 : -1;
}
