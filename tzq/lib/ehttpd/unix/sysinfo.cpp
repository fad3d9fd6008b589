// System information on Unix: the system's name record.
#include <string.h>
#include <sys/utsname.h>

#include "lib/ehttpd/compat.h"

namespace {

constexpr size_t kFieldMax = 254;

// Writes at most 254 characters and a terminator, so `to` needs 255 bytes; the record's fields
// have 256. Longer text is cut, and shorter text is copied whole.
void copy_field(char* to, const char* from) {
  size_t n = strnlen(from, kFieldMax);
  memcpy(to, from, n);
  to[n] = '\0';
}

}  // namespace

int get_qxsysinfo(qxsysinfo* info) {
  struct utsname u;
  if (uname(&u) != 0) return -1;
  copy_field(info->osname, u.sysname);
  copy_field(info->osrelease, u.release);
  copy_field(info->cputype, u.machine);
  return 0;
}
