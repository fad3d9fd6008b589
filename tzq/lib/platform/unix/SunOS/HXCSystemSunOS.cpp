// The high-resolution clock, terminal names, the process name from the process-information
// file, the salt characters and the panic reboot on Solaris.
#include <errno.h>
#include <fcntl.h>
#include <procfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/unix/SunOS/HXCSunOS.h"
#include "lib/platform/unix/SunOS/HXCSunOSIO.h"

namespace {

// The salt alphabet of the traditional password hash.
constexpr char kSaltAlphabet[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(sizeof kSaltAlphabet == 65);

// How much of the process-information file is read: its leading part up to and past the name.
constexpr size_t kPsinfoPrefix = 336;
static_assert(offsetof(psinfo_t, pr_fname) + PRFNSZ <= kPsinfoPrefix);
static_assert(sizeof(psinfo_t) >= kPsinfoPrefix);

int run_detached(const char* cmdline) {
  return HXCCreateProcess(cmdline, nullptr, 0, 0, nullptr, nullptr, nullptr) ? 0 : -1;
}

std::atomic<HXCCommandRunner> panic_runner{run_detached};

}  // namespace

u32 HXCGetElapsedTime(u32 resolution) {
  // Seconds and the rest apart: ns x resolution would pass 2^64 after some hours.
  const u64 ns = static_cast<u64>(gethrtime());
  const u64 res = resolution;
  const u64 value = ns / 1000000000ULL * res + ns % 1000000000ULL * res / 1000000000ULL;
  return static_cast<u32>(value);
}

int HXCTtyName(int fd, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return -1;
  const int len = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
  return ttyname_r(fd, buf, len) != nullptr ? 0 : -1;
}

char* HXCGetProcName() {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/psinfo", static_cast<int>(getpid()));
  int fd = hxc_sunos_open(path, O_RDONLY);
  if (fd < 0) return nullptr;
  psinfo_t info;
  memset(&info, 0, sizeof info);
  size_t got = 0;
  while (got < kPsinfoPrefix) {
    ssize_t n = read(fd, reinterpret_cast<char*>(&info) + got, kPsinfoPrefix - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // A file too short to hold the name has none.
  if (got < offsetof(psinfo_t, pr_fname) + PRFNSZ) return nullptr;
  const size_t len = strnlen(info.pr_fname, PRFNSZ);
  char* name = new char[len + 1];
  memcpy(name, info.pr_fname, len);
  name[len] = '\0';
  return name;
}

int HXCGenerateRandomCharsAt(char* buf, time_t t) {
  if (buf == nullptr || t == static_cast<time_t>(-1)) return -1;
  const unsigned long long u = static_cast<unsigned long long>(t);
  buf[0] = kSaltAlphabet[u % 64];
  buf[1] = kSaltAlphabet[u & 0x17];
  buf[2] = '\0';
  return 0;
}

int HXCGenerateRandomChars(char* buf) {
  if (buf == nullptr) return -1;
  return HXCGenerateRandomCharsAt(buf, time(nullptr));
}

HXCCommandRunner HXCSetPanicRunner(HXCCommandRunner runner) {
  return panic_runner.exchange(runner != nullptr ? runner : run_detached);
}

int HXCPanicSystem(const char* reboot_cmd) {
  return panic_runner.load()(reboot_cmd != nullptr ? reboot_cmd : " /usr/sbin/reboot -nq");
}
