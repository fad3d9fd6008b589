/*
 * Checks that a failed assertion prints its text to standard error and ends the process by
 * SIGSEGV, and that the system-log writer turns a severity word into the right priority. The death
 * tests run the assertion in a child process and match both the signal that ended it and its
 * standard error. The last two tests run a body under capture_syslog instead, then read the
 * collected messages: entry 0 holds the body's exit status and the log lines follow in order.
 * Those two skip themselves when the capture could not be set up.
 */
#include "lib/platform/HXCAssert.h"
#include "lib/platform/unix/SyslogCapture.h"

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
  // The macro reports the line it stands on, so the assertion must stay directly below this line.
  const unsigned line = __LINE__ + 1;
  EXPECT_EXIT(HXC_ASSERT(1 + 1 == 3), testing::KilledBySignal(SIGSEGV),
              "ASSERTION FAILED: file .*HXCAssert_test\\.cpp, line " + std::to_string(line) +
                  ", expression \\(1 \\+ 1 == 3\\)");
}

namespace {
void returning_handler(int) {
  // write() may be called from a signal handler, while stdio may not. The length leaves out the
  // terminating zero.
  const char text[] = "handler ran\n";
  ssize_t n = write(2, text, sizeof text - 1);
  (void)n;
}
}  // namespace

// The first raise runs the handler and comes back; HXCAssert then restores the default action and
// raises again. The handler's text appearing once, at the end, shows that the second signal did
// not reach it.
TEST(HXCAssertDeath, DiesBySegvEvenWhenAHandlerReturns) {
  EXPECT_EXIT(
      {
        signal(SIGSEGV, returning_handler);
        HXCAssert("0", "b.cpp", 1);
      },
      testing::KilledBySignal(SIGSEGV), "expression \\(0\\)\nhandler ran\n$");
}

// While blocked, the first signal stays pending. HXCAssert sets the default action before
// unblocking, so the pending signal ends the process.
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
  // The text buffer has 4096 bytes, one of them for the terminator. The head takes 46, which
  // leaves 4049 for the expression and none for the closing parenthesis.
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
  // The low byte selects the level and the second byte is ORed in unchanged: 0x9803 gives
  // LOG_NOTICE from 3, and 0x98 is 152, the value of LOG_LOCAL3.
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
  // Skips the seven characters of "status " to get the raw wait status.
  int status = std::stoi(messages[0].substr(7));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << messages[0];
  // 11 is LOG_USER (8) | LOG_ERR (3), as severity 1 carries no facility byte.
  EXPECT_EQ(messages[1].rfind("<11>", 0), 0u) << messages[1];
  EXPECT_TRUE(ends_with(messages[1], ": pointer lost")) << messages[1];
  EXPECT_EQ(messages[2].rfind("<11>", 0), 0u) << messages[2];
  EXPECT_TRUE(ends_with(messages[2],
                        ": ASSERTION FAILED: file d.cpp, line 9, expression (p != 0)\n"))
      << messages[2];
}
