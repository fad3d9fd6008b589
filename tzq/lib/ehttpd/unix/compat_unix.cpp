// Locks, descriptor settings, file operations and symbol look-up on Unix.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <string.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/ehttpd/compat.h"
#include "lib/platform/HXCLock.h"
#include "lib/platform/HXCSocket.h"

// The mutex is recursive: a thread that holds it may enter again, and another thread gets in only
// after as many leaves as enters. The attribute object matters only while the mutex is being
// initialised, so it is destroyed straight away.
void init_critical_section(os_critical_section_t* cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  HXCMutexInit(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

void enter_critical_section(os_critical_section_t* cs) { HXCMutexLock(&cs->mutex); }
void leave_critical_section(os_critical_section_t* cs) { HXCMutexUnlock(&cs->mutex); }
void destroy_critical_section(os_critical_section_t* cs) { HXCMutexDestroy(&cs->mutex); }

// F_SETFL replaces the status flags as a set, so the present ones are read first and O_NONBLOCK is
// added; a descriptor opened with O_APPEND keeps it. Returns -1 if either call fails.
int set_non_blocking_mode(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  return 0;
}

void set_close_on_exec(int fd) { HXCSocketSetCloExec(fd, nullptr); }

int sock_startup() { return 0; }
int sock_close(int sock) { return close(sock); }
int sock_shutdown(int sock) { return shutdown(sock, SHUT_RDWR); }
int sock_accept(int lsock, struct sockaddr* sa, socklen_t* len) {
  // Both flags are set by the accept itself, which leaves no moment in which a child started by
  // another thread could inherit the socket.
  return accept4(lsock, sa, len, SOCK_NONBLOCK | SOCK_CLOEXEC);
}
int sock_connect(int sock, const struct sockaddr* sa, socklen_t len) { return connect(sock, sa, len); }
int sock_recv(int sock, void* buf, size_t len) { return static_cast<int>(recv(sock, buf, len, 0)); }
int sock_send(int sock, const void* buf, size_t len) {
  // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE, which ends the
  // process by default; with it the call fails with EPIPE.
  return static_cast<int>(send(sock, buf, len, MSG_NOSIGNAL));
}
int sock_poll(struct pollfd* fds, unsigned long count, int milliseconds) {
  return poll(fds, static_cast<nfds_t>(count), milliseconds);
}
int sock_reuse_address(int sock) {
  const int on = 1;
  return setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}
int sock_errno() { return errno; }
int open_spare_descriptor() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

int my_stat(const char* path, struct stat* st) { return stat(path, st); }
int my_open(const char* path, int flags, int mode) { return open(path, flags, mode); }
int my_remove(const char* path) { return remove(path); }
int my_rename(const char* from, const char* to) { return rename(from, to); }
int my_mkdir(const char* path, int mode) { return mkdir(path, static_cast<mode_t>(mode)); }
char* my_getcwd(char* buf, int size) { return getcwd(buf, static_cast<size_t>(size)); }

void* my_dlsym(void* handle, const char* name) { return dlsym(handle, name); }

// A path whose status cannot be read yields the zeroed record with `exists` false. Without
// `follow`, a symbolic link is stamped itself instead of its target. The inode number tells a
// replaced file from the old one even when size and time agree.
file_stamp get_file_stamp(const char* path, bool follow) {
  file_stamp s{};
  struct stat st;
  if ((follow ? stat(path, &st) : lstat(path, &st)) == 0) {
    s.exists = true;
    s.sec = st.st_mtim.tv_sec;
    s.nsec = st.st_mtim.tv_nsec;
    s.size = st.st_size;
    s.id = st.st_ino;
  }
  return s;
}

FILE* open_append_no_follow(const char* path) {
  // O_NOFOLLOW refuses a link only as the last part of the path. The mode 0600 applies when the
  // file is created here; an existing file keeps its own.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  FILE* fp = fd >= 0 ? fdopen(fd, "a") : nullptr;
  // fdopen takes over the descriptor only when it succeeds, so a failure leaves it to be closed
  // here.
  if (fp == nullptr && fd >= 0) close(fd);
  return fp;
}

namespace {

// 022 is the write permission of group and others: 0644 passes, while 0664 fails because 0664 &
// 022 is 020.
bool safe_owner(const struct stat& st) { return st.st_uid == geteuid() && (st.st_mode & 022) == 0; }

}  // namespace

// A null result has two meanings: with `*refusal` set the file was rejected, with `*refusal` null
// it could not be examined or opened. `file` is opened as given and is not joined to `dir`.
FILE* open_trusted_file(const char* dir, const char* file, const char** refusal) {
  *refusal = nullptr;
  struct stat ds;
  if (lstat(dir, &ds) != 0) return nullptr;
  if (!S_ISDIR(ds.st_mode) || !safe_owner(ds)) {
    *refusal = "not used: the directory is not the daemon's own or is writable by others";
    return nullptr;
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file test
  // below then rejects it.
  const int fd = open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) *refusal = "not used: it is a symbolic link";
    return nullptr;
  }
  struct stat fs;
  // The open descriptor is examined, not the path, so the file checked is the file read even if
  // the path is changed meanwhile.
  if (fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode) || !safe_owner(fs)) {
    *refusal = "not used: it is not a regular file of the daemon's own, or others may write it";
    close(fd);
    return nullptr;
  }
  FILE* f = fdopen(fd, "r");
  if (f == nullptr) close(fd);
  return f;
}

void get_admin_names(std::string* user, std::string* group) {
  *user = "root";
  *group = "root";
  struct passwd pw, *pr = nullptr;
  char buf[4096];
  // The look-up returns 0 with a null result when no entry exists, hence both tests; the "root"
  // defaults then stay.
  if (getpwuid_r(0, &pw, buf, sizeof buf, &pr) == 0 && pr != nullptr) {
    *user = pr->pw_name;
    struct group gr, *gp = nullptr;
    char gbuf[4096];
    if (getgrgid_r(pr->pw_gid, &gr, gbuf, sizeof gbuf, &gp) == 0 && gp != nullptr) *group = gp->gr_name;
  }
}

// The id decides, not the name: a second account with user id 0 counts too. An unknown name or a
// failed look-up gives false.
bool is_superuser_account(const char* name) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  return getpwnam_r(name, &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_uid == 0;
}

// Appends to `groups` without clearing it. False means an unknown account or more than `max`
// groups.
bool get_account_groups(const char* name, int max, std::vector<std::string>* groups) {
  struct passwd pw, *res = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name, &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return false;
  // getgrouplist reads the group database; the process's own groups stay as they are.
  std::vector<gid_t> gids(static_cast<size_t>(max));
  int count = max;
  if (getgrouplist(name, res->pw_gid, gids.data(), &count) < 0) return false;
  std::vector<char> gbuf(16384);
  for (int i = 0; i < count && i < max; ++i) {
    struct group gr, *g = nullptr;
    // A group id without a readable entry is skipped, so fewer names than ids may be added.
    if (getgrgid_r(gids[static_cast<size_t>(i)], &gr, gbuf.data(), gbuf.size(), &g) != 0 || g == nullptr) continue;
    groups->push_back(g->gr_name);
  }
  return true;
}
