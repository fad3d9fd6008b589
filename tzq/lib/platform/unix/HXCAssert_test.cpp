#include "lib/platform/HXCAssert.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

TEST(HXCAssertDeath, WritesReasonThenAssertionLineAndDiesBySegv) {
  EXPECT_EXIT(HXCAssert("x > 0", "src/thing.cpp", 42, "the reason"),
              testing::KilledBySignal(SIGSEGV),
              "^the reason\nASSERTION FAILED: file src/thing.cpp, line 42, "
              "expression \\(x > 0\\)\n$");
}

TEST(HXCAssertDeath, WithoutReasonWritesOnlyTheAssertionLine) {
  EXPECT_EXIT(HXCAssert("0", "a.cpp", 7), testing::KilledBySignal(SIGSEGV),
              "^ASSERTION FAILED: file a.cpp, line 7, expression \\(0\\)\n$");
}

TEST(HXCAssertDeath, MacroNamesExpressionFileAndLine) {
  const unsigned line = __LINE__ + 1;
  EXPECT_EXIT(HXC_ASSERT(1 + 1 == 3), testing::KilledBySignal(SIGSEGV),
              "ASSERTION FAILED: file .*HXCAssert_test\\.cpp, line " + std::to_string(line) +
                  ", expression \\(1 \\+ 1 == 3\\)");
}

namespace {
void returning_handler(int) {
  const char text[] = "handler ran\n";
  ssize_t n = write(2, text, sizeof text - 1);
  (void)n;
}
}  // namespace

TEST(HXCAssertDeath, DiesBySegvEvenWhenAHandlerReturns) {
  EXPECT_EXIT(
      {
        signal(SIGSEGV, returning_handler);
        HXCAssert("0", "b.cpp", 1);
      },
      testing::KilledBySignal(SIGSEGV), "expression \\(0\\)\nhandler ran\n$");
}

TEST(HXCAssertDeath, DiesBySegvEvenWhenSegvIsBlocked) {
  EXPECT_EXIT(
      {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGSEGV);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        HXCAssert("0", "c.cpp", 2);
      },
      testing::KilledBySignal(SIGSEGV), "c\\.cpp, line 2");
}

TEST(HXCAssertDeath, BoundsTheAssertionLineTo4095Characters) {
  // A 5000-character expression: the line is cut, and the newline with it.
  static const std::string expr(5000, 'e');
  const std::string head = "ASSERTION FAILED: file f, line 3, expression (";
  const std::string kept(4095 - head.size(), 'e');
  EXPECT_EXIT(HXCAssert(expr.c_str(), "f", 3), testing::KilledBySignal(SIGSEGV),
              "^ASSERTION FAILED: file f, line 3, expression \\(e{" +
                  std::to_string(kept.size()) + "}$");
}

struct PriorityRow {
  const char* name;
  u32 severity;
  int priority;
};

TEST(HXCSyslog, MapsSeverityWordToPriority) {
  const PriorityRow rows[] = {
      {"0 is critical", 0, LOG_CRIT},
      {"1 is error", 1, LOG_ERR},
      {"2 is warning", 2, LOG_WARNING},
      {"3 is notice", 3, LOG_NOTICE},
      {"4 is info", 4, LOG_INFO},
      {"5 is debug", 5, LOG_DEBUG},
      {"255 is debug", 0xFF, LOG_DEBUG},
      {"local0 facility byte", 0x8001, LOG_LOCAL0 | LOG_ERR},
      {"local3 facility byte", 0x9803, LOG_LOCAL3 | LOG_NOTICE},
      {"local7 facility byte", 0xB802, LOG_LOCAL7 | LOG_WARNING},
      {"bits above the second byte ignored", 0x10004, LOG_INFO},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(HXCSyslogPriority(row.severity), row.priority);
  }
}

namespace {

// Runs `body` in a child with a private mount namespace whose /dev holds a datagram socket
// "log" standing in for the system logger, and returns the datagrams it received, or
// nothing when the namespace cannot be made (not privileged).
bool capture_syslog(void (*body)(), std::vector<std::string>* messages, bool* skipped) {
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
    closelog();  // forget any connection inherited from the parent
    pid_t worker = fork();
    if (worker == 0) {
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

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(HXCSyslog, SendsFormattedTextWithPriorityAndFacility) {
  std::vector<std::string> messages;
  bool skipped = false;
  ASSERT_TRUE(capture_syslog(
      [] {
        HXCSyslog(0x8001, "value %s", "100%d");
        HXCSyslog(3, "plain");
      },
      &messages, &skipped));
  if (skipped) GTEST_SKIP() << "no private mount namespace (needs root)";
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "status 0");
  // 131 = LOG_LOCAL0 | LOG_ERR; 13 = LOG_USER (the default) | LOG_NOTICE.
  EXPECT_EQ(messages[1].rfind("<131>", 0), 0u) << messages[1];
  EXPECT_TRUE(ends_with(messages[1], ": value 100%d")) << messages[1];
  EXPECT_EQ(messages[2].rfind("<13>", 0), 0u) << messages[2];
  EXPECT_TRUE(ends_with(messages[2], ": plain")) << messages[2];
}

TEST(HXCSyslog, AssertionWritesReasonAndLineAtErrorPriority) {
  std::vector<std::string> messages;
  bool skipped = false;
  ASSERT_TRUE(capture_syslog(
      [] {
        fclose(stderr);
        HXCAssert("p != 0", "d.cpp", 9, "pointer lost");
      },
      &messages, &skipped));
  if (skipped) GTEST_SKIP() << "no private mount namespace (needs root)";
  ASSERT_EQ(messages.size(), 3u);
  int status = std::stoi(messages[0].substr(7));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << messages[0];
  EXPECT_EQ(messages[1].rfind("<11>", 0), 0u) << messages[1];
  EXPECT_TRUE(ends_with(messages[1], ": pointer lost")) << messages[1];
  EXPECT_EQ(messages[2].rfind("<11>", 0), 0u) << messages[2];
  EXPECT_TRUE(ends_with(messages[2],
                        ": ASSERTION FAILED: file d.cpp, line 9, expression (p != 0)\n"))
      << messages[2];
}
