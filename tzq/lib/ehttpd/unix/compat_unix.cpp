// Locks, descriptor settings, file operations and symbol look-up on Unix.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "lib/ehttpd/compat.h"
#include "lib/platform/HXCLock.h"
#include "lib/platform/HXCSocket.h"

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

int set_non_blocking_mode(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  return 0;
}

void set_close_on_exec(int fd) { HXCSocketSetCloExec(fd, nullptr); }

int my_stat(const char* path, struct stat* st) { return stat(path, st); }
int my_open(const char* path, int flags, int mode) { return open(path, flags, mode); }
int my_remove(const char* path) { return remove(path); }
int my_rename(const char* from, const char* to) { return rename(from, to); }
int my_mkdir(const char* path, int mode) { return mkdir(path, static_cast<mode_t>(mode)); }
char* my_getcwd(char* buf, int size) { return getcwd(buf, static_cast<size_t>(size)); }

void* my_dlsym(void* handle, const char* name) { return dlsym(handle, name); }
