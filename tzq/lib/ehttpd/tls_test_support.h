// For tests that run the embedded server over the authentication library's TLS: a test
// profile made by the test-profile tool, the host configuration over it with its credential,
// and a server child on a plain and a TLS port that serves until it is killed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hostroot/private_host_root.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/ehttpd/embedded.h"
#include "lib/ehttpd/listeners.h"
#include "lib/ehttpd/shttpd.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "profile/profile_tool.h"

namespace ehttpd_test {

constexpr const char* kClusterUuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

struct Profiles {
  TempDir dir;
  bool made = qlns::testprofile::run_profile_tool(
      QLNS_PROFILE_TOOL, dir / "p", {{"hostA", kClusterUuid}});
  std::string file(const std::string& name) const { return dir / "p" + "/" + name; }
};

inline const Profiles& profiles() {
  static Profiles* p = new Profiles();
  return *p;
}

#define CHECK_OR(code, cond)                                       \
  do {                                                             \
    if (!(cond)) {                                                 \
      fprintf(stderr, "check %d failed: %s\n", code, #cond);       \
      return code;                                                 \
    }                                                              \
  } while (0)

// The host configuration over the profile, with its credential: true when it is there. The
// library and its plug-ins come from `lib_dir`.
inline bool host_credential(const Profiles& p, const TempDir& home, const char* lib_dir = QLNSAT_LIB_DIR) {
  qlns::testprofile::use_profiles(p.dir / "p", lib_dir);
  setenv("TZQ_HOME", home.path().c_str(), 1);
  setenv("TZQ_CONF", home.path().c_str(), 1);
  write_text(home / "tzq.conf", "kqr_data_dir=" + p.file("hostA") + "\n");
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
  HostConfig::instance()->refresh_config();
  return HostConfig::instance()->init_cred();
}

inline void answer_ok(shttpd_arg* arg) {
  arg->in.num_bytes = arg->in.len;
  if (arg->flags & SHTTPD_MORE_POST_DATA) return;
  shttpd_printf(arg, "HTTP/1.1 200 OK\r\n\r\nserved");
  arg->flags |= SHTTPD_END_OF_OUTPUT;
}

inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

// A loopback TCP connection to the port, or -1.
inline int connect_loopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

inline const char kRequest[] = "POST /TZQ HTTP/1.1\r\nContent-Length: 2\r\n\r\nab";

// A server child on a plain port and a TLS port, serving until it is killed; the pipe says
// when the ports are open. It serves without authentication unless `configure` turns it on.
struct ServerChild {
  pid_t pid = -1;
  int plain = free_port();
  int tls = free_port();

  shttpd_callback_t handler = answer_ok;
  // Set in the child before the library starts: environment entries, the directory of the
  // library and its plug-ins, and a scratch directory for a private host root (none: the
  // machine's own root).
  std::vector<std::pair<std::string, std::string>> env;
  std::string lib_dir = QLNSAT_LIB_DIR;
  std::string scratch;
  // Called in the child on the new context before its ports open.
  std::function<void(shttpd_ctx*)> configure;

  // The ports are picked before the child binds them, so another test's connection may take
  // one in between; the child then ends with status 1 ("cannot open port") and the start is
  // tried again on two new ports.
  bool start(const Profiles& p, const TempDir& home) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (start_once(p, home)) return true;
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, 0) == pid) pid = -1;
      if (!(WIFEXITED(status) && WEXITSTATUS(status) == 1)) return false;
      plain = free_port();
      tls = free_port();
    }
    return false;
  }

  bool start_once(const Profiles& p, const TempDir& home) {
    int ready[2];
    if (pipe(ready) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      signal(SIGPIPE, SIG_IGN);
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      if (!scratch.empty() && !enter_private_host_root(scratch)) _exit(77);
      if (!host_credential(p, home, lib_dir.c_str())) _exit(3);
      shttpd_ctx* ctx = shttpd_new_context();
      ctx->noauth = 1;
      std::string ports = std::to_string(plain) + "u, " + std::to_string(tls);
      ctx->ports = strdup(ports.c_str());
      shttpd_register_uri(ctx, "/TZQ", handler, nullptr);
      if (configure) configure(ctx);
      open_listening_ports(ctx);
      if (write(ready[1], "r", 1) != 1) _exit(4);
      close(ready[1]);
      for (;;) shttpd_poll(ctx, 1000);
    }
    close(ready[1]);
    char c = 0;
    bool ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return ok;
  }
  ~ServerChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace ehttpd_test
