/*
 * Keeps the daemon to one instance per lock directory and lets another process wait for its end.
 * take_instance_locks takes a start-up lock, uses a second lock to detect a running instance, and
 * then opens the files whose handles stay in lfd and argfd. put_args writes through argfd, so it
 * has no effect before that call has succeeded. wait_instance_released works with a handle of its
 * own and leaves the shared variables alone.
 */
#include "lib/daemon/DaemonLock.h"

#include <string.h>

#include <cstdio>

#include "lib/daemon/DaemonLog.h"
#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSystem.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/Log.h"

namespace tzqd {

char lfile[4096];
char argfile[4096];
HXCHandle lfd = HXC_NO_HANDLE;
HXCHandle argfd = HXC_NO_HANDLE;

namespace {

HXCHandle open_lock_file(const char* path, int* err) {
  HXCHandle fd = HXC_NO_HANDLE;
  HXCOpenLockFile(path, &fd, err);
  return fd;
}

// `out` must have room for 4096 bytes. Cutting the directory at 4000 characters leaves 96 for the
// slash, the name and the terminator; the longest name used here, ".tzqdtrylock1", needs 15 of
// them.
void path_of(char* out, const char* dir, const char* name) {
  snprintf(out, 4096, "%.4000s/%s", dir, name);
}

// The lock directory: TZQ_LOG (default "/var/QLNStzq") + "/lock".
void lock_dir(char* out) {
  char* log = HXCUtils::get_log();  // a copy of the caller's own
  snprintf(out, 4096, "%.4000s/lock", log);
  delete[] log;
}

constexpr const char* kOpenFailed =
    "The Tessarines Daemon is exiting. The Tessarines Daemon failed to open the file '%s' with "
    "error number '%d'.";
constexpr const char* kLockFailed = "Exiting because %s cannot be locked. Error=%d.";

}  // namespace

int take_instance_locks() {
  char dir[4096];
  lock_dir(dir);
  char try1[4096], try2[4096];
  path_of(try1, dir, ".tzqdtrylock1");
  path_of(try2, dir, ".tzqdtrylock2");
  path_of(lfile, dir, ".tzqdlock");
  path_of(argfile, dir, ".tzqdargs");

  int err = 0;
  HXCHandle fd1 = open_lock_file(try1, &err);
  if (fd1 == HXC_NO_HANDLE) {
    TZQ_LOG_APP(SEV_ERR, 30022, kOpenFailed, try1, err);
    return 30022;
  }
  HXCHandle fd2 = open_lock_file(try2, &err);
  if (fd2 == HXC_NO_HANDLE) {
    TZQ_LOG_APP(SEV_ERR, 30022, kOpenFailed, try2, err);
    HXCCloseFile(fd1);
    return 30022;
  }
  // Holding this lock until fd1 is closed keeps two starting daemons from interleaving between the
  // test of the second lock and the taking of it.
  if (HXCUtils::lock_file(fd1, &err) != 0) {
    admin_message(SEV_ERR, 30024, kLockFailed, try1, err);
    HXCCloseFile(fd1);
    HXCCloseFile(fd2);
    return 30024;
  }
  if (HXCUtils::try_lock(fd2) != 0) {
    admin_message(SEV_ERR, 30025,
                  "Exiting because another instance of the Tessarines Daemon may be running.");
    HXCCloseFile(fd1);
    HXCCloseFile(fd2);
    return 30025;
  }
  if (HXCUtils::lock_file(fd2, &err) != 0) {
    admin_message(SEV_ERR, 30024, kLockFailed, try2, err);
    HXCCloseFile(fd1);
    HXCCloseFile(fd2);
    return 30024;
  }
  HXCCloseFile(fd1);  // releases the start-up lock; fd2 stays held for the daemon's life
  lfd = open_lock_file(lfile, &err);
  if (lfd == HXC_NO_HANDLE) {
    admin_message(SEV_ERR, 30022, kOpenFailed, lfile, err);
    return 30022;
  }
  if (HXCUtils::lock_file(lfd, &err) != 0) {
    admin_message(SEV_ERR, 30024, kLockFailed, lfile, err);
    return 30024;
  }
  argfd = open_lock_file(argfile, &err);
  if (argfd == HXC_NO_HANDLE) {
    admin_message(SEV_ERR, 30022, kOpenFailed, argfile, err);
    return 30022;
  }
  return 0;
}

void setup_locking() {
  if (take_instance_locks() != 0) HXCExit(1, nullptr);
}

bool wait_instance_released(int limit_ms) {
  char dir[4096], path[4096];
  lock_dir(dir);
  path_of(path, dir, ".tzqdlock");
  // Read only and never created: the query below touches no lock of the file.
  const HXCHandle fd = HXCOpenLockQuery(path);
  if (fd == HXC_NO_HANDLE) return true;
  const u32 start = HXCGetElapsedTime(1000);
  bool released;
  // The lock is tried before the clock is compared, so a limit of 0 still makes one attempt. The
  // unsigned difference survives a wrap of the counter: from 4294967290 to 10 it is 16.
  while (!(released = HXCUtils::try_lock(fd) == 0) &&
         static_cast<u32>(HXCGetElapsedTime(1000) - start) < static_cast<u32>(limit_ms)) {
    HXCRelinquish(100);
  }
  HXCCloseFile(fd);
  return released;
}

namespace {

bool write_all(HXCHandle fd, const char* text) {
  HXCIoCount written = 0;
  int err = 0;
  return HXCWriteFile(fd, text, strlen(text), &written, nullptr, &err) != 0;
}

}  // namespace

void put_args(char** argv) {
  if (argfd == HXC_NO_HANDLE) return;
  const char* type = "TYPE arguments\n";
  if (!write_all(argfd, type)) {
    TZQ_LOG_APP(SEV_WARN, 30010, "Cannot write '%s' to %s", type, argfile);
    // Clearing the handle as well as closing it makes a later call return at the first check
    // instead of using a closed handle.
    HXCCloseFile(argfd);
    argfd = HXC_NO_HANDLE;
    return;
  }
  char line[4096];
  // 4093 characters of path, the space, the line end and the terminator fill the 4096 bytes
  // exactly, so a long path cannot push out the line end.
  snprintf(line, sizeof line, "%.4093s \n", argv != nullptr && argv[0] != nullptr ? argv[0] : "");
  if (!write_all(argfd, line)) {
    TZQ_LOG_APP(SEV_WARN, 30010, "Cannot write '%s' to %s", line, argfile);
    HXCCloseFile(argfd);
    argfd = HXC_NO_HANDLE;
  }
}

}  // namespace tzqd
