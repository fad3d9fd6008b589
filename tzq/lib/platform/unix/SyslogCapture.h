// Test support: runs code in a child with a private mount namespace whose /dev holds a
// datagram socket "log" standing in for the system logger, and hands back what that socket
// received, so tests see the system-log lines without touching the machine's logger.
//
// `capture_syslog` forks; the child makes the namespace (or reports that it cannot: not
// privileged), binds the stand-in, runs `setup` (may be empty; it runs inside the namespace
// and may bind further stand-ins; false makes the capture fail), then runs `body` in a
// grandchild and collects the datagrams. `messages` receives "status <wait status>" of the
// grandchild followed by each datagram, in order. Returns false when the machinery failed.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/platform/HXCTypes.h"

inline bool capture_syslog(const std::function<void()>& body, std::vector<std::string>* messages,
                           bool* skipped, const std::function<bool()>& setup = {}) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(pipefd[0]);
    auto send = [&](char kind, const std::string& text) {
      u32 len = static_cast<u32>(text.size());
      std::string rec(1, kind);
      rec.append(reinterpret_cast<const char*>(&len), sizeof len);
      rec += text;
      ssize_t n = write(pipefd[1], rec.data(), rec.size());
      (void)n;
    };
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      send('S', "");
      _exit(0);
    }
    int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(2);
    if (setup && !setup()) _exit(3);
    closelog();  // forget any connection inherited from the parent
    pid_t worker = fork();
    if (worker == 0) {
      close(sock);
      body();
      _exit(0);
    }
    int status = 0;
    waitpid(worker, &status, 0);
    send('W', std::to_string(status));
    timeval tv{0, 200000};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8192];
    for (;;) {
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n < 0) break;
      send('M', std::string(buf, static_cast<size_t>(n)));
    }
    _exit(0);
  }
  close(pipefd[1]);
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  size_t at = 0;
  while (at + 5 <= all.size()) {
    char kind = all[at];
    u32 len;
    memcpy(&len, all.data() + at + 1, sizeof len);
    std::string text = all.substr(at + 5, len);
    at += 5 + len;
    if (kind == 'S') *skipped = true;
    if (kind == 'W') messages->push_back("status " + text);
    if (kind == 'M') messages->push_back(text);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
