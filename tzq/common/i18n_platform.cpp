#include "common/i18n_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "lib/platform/HXCProcess.h"

s32 i18n_checkdir(const char* path) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  return 0;
}

s32 i18n_getenv(const char* name, char* buffer, size_t size) {
  if (!buffer || size == 0) return -1;
  if (!name) {
    buffer[0] = '\0';
    return -1;
  }
  return HXCGetenv(name, buffer, size) == 0 ? 0 : -1;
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
  if (now == static_cast<time_t>(-1) || !localtime_r(&now, &tm)) return -1;
  if (strftime(buffer, size, "%Y/%m/%d %T ", &tm) == 0) return -1;
  return 0;
}
