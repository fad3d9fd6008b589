/*
 * Wraps the system calls for directories, environment, file removal and time so that failures come
 * back as -1.
 */
#include "common/i18n_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSystem.h"

s32 i18n_checkdir(const char* path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory passes.
  if (!path || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  return 0;
}

s32 i18n_getenv(const char* name, char* buffer, size_t size) {
  if (!buffer || size == 0) return -1;
  if (!name) {
    buffer[0] = '\0';
    return -1;
  }
  if (HXCGetenv(name, buffer, size) == 0) return 0;
  buffer[0] = '\0';
  // Still unset for the caller, also where the platform supplies a default.
  if (std::strcmp(name, "HXC_HOME") == 0) HXCDefaultHxcHome(buffer, size);
  return -1;
}

s32 i18n_delete_file(const char* path, int* err) {
  if (err) *err = 0;
  if (!path) return 0;
  if (unlink(path) != 0) {
    if (err) *err = errno;
    return -1;
  }
  return 0;
}

s32 i18n_gettime(char* buffer, size_t size) {
  if (!buffer || size == 0) return -1;
  const time_t now = time(nullptr);
  struct tm tm;
  if (now == static_cast<time_t>(-1) || !HXCLocalTime(&now, &tm)) return -1;
  // strftime gives 0 when the text does not fit; its 20 characters and the NUL need 21 bytes.
  if (strftime(buffer, size, "%Y/%m/%d %H:%M:%S ", &tm) == 0) return -1;
  return 0;
}
