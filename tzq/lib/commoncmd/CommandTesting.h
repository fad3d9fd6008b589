// Test support for the command client and the object model's registries: a child process
// with a network of its own (only a loopback, brought up for the test), so that port 2410 can
// be listened on and refused freely, a listener that accepts without answering, and a log on a
// temporary file.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <functional>

#include "lib/platform/unix/PlatformTesting.h"
#include "lib/primitives/Log.h"

namespace cmd_testing {

inline bool loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

// Runs `body` in a child with its own network; its result is the child's exit status, 77
// when the namespace cannot be made (not root).
inline int in_own_network(const std::function<int()>& body) {
  return run_in_child([&] {
    if (unshare(CLONE_NEWNET) != 0 || !loopback_up()) return 77;
    return body();
  });
}

// A TCP socket listening on `address`:`port` (IPv4), or -1.
inline int listen_on(const char* address, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &sa.sin_addr);
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 16) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Everything written to `fp` so far.
inline std::string read_stream(FILE* fp) {
  fflush(fp);
  rewind(fp);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, fp)) > 0) text.append(buf, n);
  return text;
}

// One of the process's logs (`*target`: the normal or the error log) on a temporary file for
// the scope, with the logger set up for "HXC" and origin "Q-16".
struct LogOnFile {
  FILE* fp = tmpfile();
  Log log;
  ILog** target;
  LogOnFile(ILog** which, const char* module) : target(which) {
    Log::init("HXC", "Q-16", module);
    log.open(module, fp, 131090, nullptr);
    *target = &log;
  }
  ~LogOnFile() {
    *target = nullptr;
    fclose(fp);
  }
  std::string text() { return read_stream(fp); }
};

}  // namespace cmd_testing

#define EXPECT_CHILD_OK(status)                                          \
  do {                                                                   \
    int st_ = (status);                                                  \
    if (WIFEXITED(st_) && WEXITSTATUS(st_) == 77) GTEST_SKIP() << "root"; \
    EXPECT_TRUE(exited_zero(st_)) << "child step " << WEXITSTATUS(st_);  \
  } while (0)
