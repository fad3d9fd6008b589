/*
 * Checks the system functions against the real system: pseudo-terminals, the syslog output, uname,
 * the password database and /proc. Work that changes the session, user id, host name or memory
 * locks runs in a child process, so the test process keeps its own state. Such a child answers
 * through its exit status, a pipe or both, and the parent makes the assertions. Where the system
 * refuses a step that needs special rights, the test is skipped rather than failed; in two tests
 * the child signals this with status 77.
 */
#include "lib/platform/HXCSystem.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCLogHook.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/unix/CapturingLogSink.h"
#include "lib/platform/unix/HXCSystemTesting.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "lib/platform/unix/SyslogCapture.h"
#include "lib/primitives/MsgStruct.h"

namespace {

TEST(HXCMemAlign, ReturnsMemoryAlignedAsAskedThatFreeReleases) {
  // Alignments 1 and 4 lie below the pointer size, which the function raises before it allocates;
  // the result must still meet the smaller request.
  for (size_t alignment : {size_t{1}, size_t{4}, size_t{8}, size_t{16}, size_t{64},
                           size_t{4096}}) {
    SCOPED_TRACE(alignment);
    void* p = HXCMemAlign(alignment, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
    // Writing all 100 bytes lets a memory checker notice a block that is too short.
    memset(p, 0xAB, 100);
    free(p);
  }
}

TEST(HXCMemAlign, RefusesAlignmentThatIsNotAPowerOfTwo) {
  EXPECT_EQ(HXCMemAlign(0, 16), nullptr);
  // 12 is a multiple of 4 but not a power of two: 12 & 11 leaves 8.
  EXPECT_EQ(HXCMemAlign(12, 16), nullptr);
}

}  // namespace

namespace {

TEST(HXCInitEventLog, LinesCarryTheIdentityTheProcessIdAndTheDaemonFacility) {
  std::vector<std::string> messages;
  bool skipped = false;
  ASSERT_TRUE(capture_syslog(
      [] {
        std::string ident = "hxcident";
        HXCInitEventLog(ident.c_str());
        ident = "changed";  // the identity was copied
        // The daemon facility contributes 3 * 8 = 24 and the notice priority 5, which makes the 29
        // expected below.
        HXCSyslog(3, "a notice");
      },
      &messages, &skipped));
  if (skipped) GTEST_SKIP() << "no private mount namespace (needs root)";
  ASSERT_EQ(messages.size(), 2u);
  // 29 = LOG_DAEMON | LOG_NOTICE.
  EXPECT_TRUE(shape_match(messages[1], "<29>aaa #9 99:99:99 hxcident[+]: a notice"))
      << messages[1];
}

MsgStruct* record_with_text(const char* text) {
  MsgStruct* m = new MsgStruct();
  // A null text leaves the element out altogether, which gives a record that has no text to
  // report. The caller deletes the record.
  if (text != nullptr) m->add_elem(MSGID_TEXT, text, 0);
  return m;
}

TEST(HXCReportEvent, ReportsSevereMessagesWithPercentSignsKept) {
  CapturingLogSink sink;
  // The text holds a lone percent sign as well as "%s", which would ask for an argument if it
  // reached the format undoubled.
  MsgStruct* rec = record_with_text("disk 100% full %s");
  struct Row {
    u32 sev;
    bool reported;
  } rows[] = {{0, true}, {1, true}, {41, true}, {2, false}, {3, false}, {4, false}, {40, false}};
  // Severity 40 stands next to the accepted 41 to show that 41 is matched exactly and does not
  // begin a range.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.sev);
    HXCReportEvent(r.sev, 13171, rec);
    // Taking the messages in each round keeps the rows apart; the count of 1 below relies on
    // nothing being left from the row before.
    auto got = sink.take();
    if (!r.reported) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].debug);
    EXPECT_EQ(got[0].level, r.sev);
    EXPECT_EQ(got[0].category, 25u);
    EXPECT_EQ(got[0].msgnum, 13171u);
    EXPECT_EQ(got[0].text, "disk 100% full %s") << "the doubled signs print as given";
  }
  delete rec;

  // Neither a record without a text nor a null record may produce an event, even at a severity
  // that is reported.
  MsgStruct* empty = record_with_text(nullptr);
  HXCReportEvent(1, 5, empty);
  delete empty;
  HXCReportEvent(1, 5, nullptr);
  EXPECT_TRUE(sink.take().empty());
}

TEST(HXCReportEvent, DropsATextWhoseEscapedFormDoesNotFit) {
  CapturingLogSink sink;
  const std::string fits = std::string(4093, 'a') + "%";   // 4095 escaped characters
  const std::string too_long = std::string(4094, 'a') + "%";  // 4096
  MsgStruct* a = record_with_text(fits.c_str());
  MsgStruct* b = record_with_text(too_long.c_str());
  // The two events carry different numbers, so the one that arrives can be told from the one that
  // is dropped.
  HXCReportEvent(1, 1, a);
  HXCReportEvent(1, 2, b);
  auto got = sink.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgnum, 1u);
  EXPECT_EQ(got[0].text, fits);
  delete a;
  delete b;
}

// Runs `body` in a child whose controlling terminal is a new pseudo-terminal, types `input`
// once the prompt has appeared on the child's standard error, and returns what the body
// reported, what the terminal echoed and what appeared on standard error.
struct TtyResult {
  std::string report;
  std::string echoed;
  std::string prompt;
  // This is the raw wait status. It stays -1 when the terminal or the pipes cannot be set up,
  // which does not count as a normal exit, so the caller's check fails.
  int status = -1;
};

TtyResult on_terminal(const std::function<std::string()>& body, const std::string& prompt,
                      const std::string& input) {
  TtyResult out;
  // O_NOCTTY keeps the test process from taking the new terminal as its own.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return out;
  // ptsname returns a static buffer, so the name is copied before anything else can overwrite it.
  const std::string slave = ptsname(master);
  int report[2], err[2];
  if (pipe(report) != 0 || pipe(err) != 0) return out;
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    close(report[0]);
    close(err[0]);
    // The order matters: a session leader without a controlling terminal acquires one by opening a
    // terminal without O_NOCTTY. Without setsid the child would keep the session of the test, and
    // /dev/tty would not lead to the new terminal.
    setsid();
    int tty = open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0) _exit(2);
    // The functions write their prompt to standard error, so it travels through this pipe and
    // stays apart from what the terminal echoes.
    dup2(err[1], 2);
    std::string r = body();
    ssize_t n = write(report[1], r.data(), r.size());
    (void)n;
    // _exit skips the exit handlers and stdio buffers that the child inherited from the test
    // program.
    _exit(0);
  }
  // The parent must give up its write ends, or the reads below would never see the end of input.
  close(report[1]);
  close(err[1]);
  // Wait for the prompt, so that the terminal settings are in place before typing.
  while (out.prompt.size() < prompt.size()) {
    char buf[256];
    ssize_t n = read(err[0], buf, sizeof buf);
    // The end of input here means that the child ended before its whole prompt was written;
    // without this the loop would not finish.
    if (n <= 0) break;
    out.prompt.append(buf, static_cast<size_t>(n));
  }
  for (size_t at = 0; at < input.size();) {
    // Long input goes out in pieces of at most 512 bytes, and the echo is read after each, since a
    // line of 5000 characters is echoed in full.
    ssize_t n = write(master, input.data() + at, std::min<size_t>(input.size() - at, 512));
    if (n <= 0) break;
    at += static_cast<size_t>(n);
    // Drain the echo so the terminal never stalls on a full output queue.
    struct pollfd p {master, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      char buf[1024];
      ssize_t m = read(master, buf, sizeof buf);
      if (m <= 0) break;
      out.echoed.append(buf, static_cast<size_t>(m));
    }
  }
  char buf[8192];
  for (;;) {
    // The report is read to its end before waitpid; a child blocked on a full pipe would otherwise
    // never exit.
    ssize_t n = read(report[0], buf, sizeof buf);
    if (n <= 0) break;
    out.report.append(buf, static_cast<size_t>(n));
  }
  waitpid(pid, &out.status, 0);
  struct pollfd p {master, POLLIN, 0};
  // Echo that arrived after the last piece was typed is collected here. The zero timeout takes
  // what is ready and does not wait for more.
  while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    ssize_t m = read(master, buf, sizeof buf);
    if (m <= 0) break;
    out.echoed.append(buf, static_cast<size_t>(m));
  }
  for (;;) {
    // The rest of standard error is added to the prompt, so a test that compares it exactly also
    // shows that nothing else was printed.
    ssize_t n = read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    out.prompt.append(buf, static_cast<size_t>(n));
  }
  close(master);
  close(report[0]);
  close(err[0]);
  return out;
}

std::string user_input(const char* dflt) {
  char errbuf[128] = "";
  // With 5000 bytes the answer buffer is larger than the 4096 characters the function keeps, so a
  // cut seen in the report comes from the function and not from this buffer.
  char answer[5000];
  // The filling leaves no terminator behind, so the report is right only if the function writes
  // one.
  memset(answer, 'z', sizeof answer);
  int rc = HXCGetUserInput("Name? ", errbuf, sizeof errbuf, dflt, answer, sizeof answer);
  return std::to_string(rc) + "|" + answer + "|" + errbuf;
}

TEST(HXCGetUserInput, ReadsOneLineWithEchoOrGivesTheDefault) {
  struct Row {
    const char* name;
    const char* dflt;
    std::string typed;
    std::string report;
  } rows[] = {
      {"three letters", "dflt", "abc\n", "0|abc|"},
      {"empty line takes the default", "dflt", "\n", "0|dflt|"},
      {"empty line without a default", nullptr, "\n", "0||"},
      {"long line keeps 4096", nullptr, std::string(5000, 'k') + "\n",
       "0|" + std::string(4096, 'k') + "|"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const char* dflt = r.dflt;
    // Each row gets a child and a terminal of its own, so settings or unread input cannot pass
    // from one row to the next.
    TtyResult got = on_terminal([dflt] { return user_input(dflt); }, "Name? ", r.typed);
    EXPECT_TRUE(exited_zero(got.status));
    EXPECT_EQ(got.report, r.report);
    EXPECT_EQ(got.prompt, "Name? ");
    if (r.typed == "abc\n") {
      EXPECT_NE(got.echoed.find("abc"), std::string::npos) << got.echoed;
    }
  }
}

TEST(HXCGetPass, ReadsWithoutEchoAndCutsToTheBuffer) {
  auto body = [] {
    // Eight bytes hold seven characters and the terminator, so "s3cretpassword" must come back as
    // "s3cretp".
    char pass[8];
    char errbuf[64] = "";
    // The start value of -1 shows that success stores 0 rather than leaving the variable alone.
    int err = -1;
    int rc = HXCGetPass("Password: ", pass, sizeof pass, errbuf, sizeof errbuf, &err);
    return std::to_string(rc) + "|" + pass + "|" + std::to_string(err);
  };
  TtyResult got = on_terminal(body, "Password: ", "s3cretpassword\n");
  EXPECT_TRUE(exited_zero(got.status));
  EXPECT_EQ(got.report, "0|s3cretp|0");
  // The password is typed only after the prompt is seen, and the prompt appears only after echo is
  // off, so no part of it should turn up here.
  EXPECT_EQ(got.echoed.find("s3cret"), std::string::npos) << got.echoed;
}

TEST(HXCTerminalInput, FailsWithoutAControllingTerminal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int status = run_in_child([&] {
    close(fds[0]);
    // A new session starts without a controlling terminal, so opening /dev/tty fails in both
    // functions.
    setsid();  // no controlling terminal
    char errbuf[128] = "";
    char answer[16];
    int rc = HXCGetUserInput("? ", errbuf, sizeof errbuf, nullptr, answer, sizeof answer);
    char pass[16];
    char errbuf2[128] = "";
    int err = 0;
    int rc2 = HXCGetPass("? ", pass, sizeof pass, errbuf2, sizeof errbuf2, &err);
    std::string r = std::to_string(rc) + "|" + errbuf + "|" + std::to_string(rc2) + "|" +
                    std::to_string(err) + "|" + errbuf2;
    ssize_t n = write(fds[1], r.data(), r.size());
    (void)n;
    return 0;
  });
  // Closing the write end lets the read below end instead of blocking if the child wrote nothing.
  close(fds[1]);
  ASSERT_TRUE(exited_zero(status));
  char buf[512] = {};
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  close(fds[0]);
  // 6 is ENXIO on Linux. HXCGetUserInput returns it and leaves its error text empty, while
  // HXCGetPass returns -1, stores 6 and writes the message.
  EXPECT_STREQ(buf, "6||-1|6|Could not get port id, errno = 6\n");
}

TEST(HXCSystemInfo, NamesTheSystemFromUname) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  char buf[4096];
  EXPECT_EQ(HXCGetSystemName(buf, sizeof buf), buf);
  EXPECT_STREQ(buf, u.nodename);
  // A null buffer asks for an allocated one, and the size of 0 is ignored in that case.
  char* made = HXCGetSystemName(nullptr, 0);
  ASSERT_NE(made, nullptr);
  EXPECT_STREQ(made, u.nodename);
  delete[] made;
  char small[3];
  HXCGetSystemName(small, sizeof small);
  // Three bytes hold two characters and the terminator; the minimum covers a host whose name is
  // shorter still.
  EXPECT_EQ(strlen(small), std::min<size_t>(2, strlen(u.nodename)));

  HXCGetSysInfo(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), std::string("Linux:") + u.nodename + "," + u.version + "," +
                                  u.release + "," + u.machine);
  HXCGetSystemInfo(buf, sizeof buf);
  EXPECT_EQ(std::string(buf),
            std::string("m: ") + u.machine + ", sys: " + u.sysname + ", r: " + u.release);
  // A null buffer must simply be ignored, so there is nothing to compare.
  HXCGetSystemInfo(nullptr, 10);
}

TEST(HXCSystemInfo, SysInfoOfAHostNamedAlpha) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int status = run_in_child([&] {
    close(fds[0]);
    // The child gets a host-name namespace of its own before it sets the name, so the machine
    // keeps its name. A refusal of either step ends it with 77.
    if (unshare(CLONE_NEWUTS) != 0 || sethostname("alpha", 5) != 0) return 77;
    char buf[256];
    HXCGetSysInfo(buf, sizeof buf);
    ssize_t n = write(fds[1], buf, strlen(buf));
    (void)n;
    return 0;
  });
  close(fds[1]);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    close(fds[0]);
    GTEST_SKIP() << "no private host-name namespace (needs root)";
  }
  char buf[256] = {};
  ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
  close(fds[0]);
  // Searching backwards from position 0 can only match at the start. The rest of the text depends
  // on the running kernel and is not compared.
  EXPECT_EQ(std::string(buf).rfind("Linux:alpha,", 0), 0u) << buf;
}

// The Windows-only services answer as a success that did nothing, so callers run unchanged.
void never_called_main(unsigned long, char**) { ADD_FAILURE() << "service main called"; }
// Reaching either of these functions fails the test, so passing them also proves that the stubs do
// not call back.
void never_called_handler(unsigned long) { ADD_FAILURE() << "control handler called"; }

TEST(WindowsServiceStubs, AnswerSuccessWithoutDoingAnything) {
  EXPECT_EQ(HXCSetPrivilege(), 0);
  // The variable starts at a value other than 0, so the 0 checked afterwards must have been stored
  // by the call.
  int err = 77;
  EXPECT_EQ(HXCStartServiceCtrlDispatcher("vzt", never_called_main, &err), 1);
  EXPECT_EQ(err, 0);
  err = 77;
  int cell = 0;
  // The handle starts as a valid address to show that the stub replaces it with null.
  void* status = &cell;
  EXPECT_EQ(HXCRegisterServiceCtrlHandler("vzt", never_called_handler, &status, &err), 1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(status, nullptr);
  err = 3;  // a service-specific code to send: nothing is sent
  EXPECT_EQ(HXCSetServiceStatus(status, 4, 0, &err), 1);
  EXPECT_EQ(err, 0);
  // Null arguments must be accepted as well, because callers may not want the error.
  EXPECT_EQ(HXCStartServiceCtrlDispatcher(nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(HXCSetServiceStatus(nullptr, 1, 0, nullptr), 1);

  char buf[8] = "keep";
  // Size starts at 8 and type at 1, so the zeros expected below show that both were written while
  // the buffer was not.
  unsigned long type = 1, size = sizeof buf;
  err = 77;
  EXPECT_EQ(HXCRegQueryHKLMValue("SOFTWARE\\Any", "Value", &type, buf, &size, &err), 0);
  EXPECT_STREQ(buf, "keep");  // nothing read
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(type, 0u);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(HXCRegQueryHKLMValue(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(HXCGetMemoryLoad(), 0);
  char text[16] = "keep";
  EXPECT_EQ(HXCGetLastErrorText(5, text, sizeof text), 0);
}

TEST(HXCUserInfo, NamesTheRealUser) {
  const struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // The name is allocated for the caller, so each one is released with delete[].
  char* name = HXCGetUserLoginName();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, pw->pw_name);
  delete[] name;
  name = HXCGetPlatformUser();
  EXPECT_STREQ(name, pw->pw_name);
  delete[] name;
  EXPECT_EQ(HXCIsUserRoot(), static_cast<int>(getuid()));
  errno = EPERM;
  EXPECT_EQ(HXCGetLastError(), EPERM);
  EXPECT_EQ(HXCGetLastErrorText(5, nullptr, 0), 0);
  EXPECT_EQ(HXCGetMemoryLoad(), 0);

  // The checks above need no special rights and have already run; only the change of user below is
  // skipped.
  if (getuid() != 0) GTEST_SKIP() << "needs root to change users";
  const struct passwd* nobody = getpwuid(65534);
  ASSERT_NE(nobody, nullptr);
  // getpwuid returns static storage that a later lookup may overwrite, so the name is copied
  // first.
  const std::string expected = nobody->pw_name;
  int status = run_in_child([&] {
    // Only the real id changes here while the effective id stays 0, as in a set-user-id root
    // program started by that user. Status 2 means that a change of ids failed, 1 a wrong answer
    // in this state and 3 rights still reported after they were given up.
    if (setresuid(65534, 0, 0) != 0) return 2;
    char* n = HXCGetUserLoginName();
    bool ok = n != nullptr && expected == n && HXCIsUserRoot() == 65534;
    delete[] n;
    // A set-user-id program still acts with root's rights, so it still counts as privileged;
    // with root's rights given up it does not.
    if (!ok || !HXCRunsPrivileged()) return 1;
    // The saved id remains 0, but the effective id is now 65534, and that is what
    // HXCRunsPrivileged looks at.
    if (setresuid(65534, 65534, 0) != 0) return 2;
    return HXCRunsPrivileged() ? 3 : 0;
  });
  EXPECT_TRUE(exited_zero(status)) << WEXITSTATUS(status);
  EXPECT_EQ(HXCRunsPrivileged(), geteuid() == 0);
}

TEST(HXCTtyName, NamesTerminalsOnly) {
  char buf[64];
  // /dev/null is a character device but not a terminal, so being a device is not enough to get a
  // name.
  int fd = open("/dev/null", O_RDONLY);
  EXPECT_EQ(HXCTtyName(fd, buf, sizeof buf), -1);
  close(fd);
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string name = ptsname(master);
  // The slave side is opened without making it the controlling terminal of the test process.
  int slave = open(name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EXPECT_EQ(HXCTtyName(slave, buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), name);
  close(slave);
  close(master);
}

TEST(HXCTime, WritesTheLocalTimeWithATrailingBlank) {
  char buf[128];
  ASSERT_EQ(HXCTime(buf, sizeof buf), 0);
  EXPECT_TRUE(shape_match(buf, "9999/99/99 99:99:99 ")) << buf;
  char small[10];
  // The full text needs 21 bytes, so 10 must be refused rather than filled with part of a time.
  EXPECT_EQ(HXCTime(small, sizeof small), -1);
  struct timeval tv {};
  EXPECT_EQ(HXCGetTimeOfDay(&tv), 0);
  EXPECT_NEAR(static_cast<double>(tv.tv_sec), static_cast<double>(time(nullptr)), 2.0);
}

// The monotonic clock in `resolution` units per second, as a full 64-bit count.
u64 monotonic_in(u64 resolution) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds are scaled apart to stay within 64 bits: at a resolution of 1000000000
  // the second product remains below 10^18. The division drops fractions of a unit.
  return static_cast<u64>(ts.tv_sec) * resolution +
         static_cast<u64>(ts.tv_nsec) * resolution / 1000000000ULL;
}

// A reading taken between two readings of the clock lies between them (modulo 2^32); the
// bracket holds however long the process was kept off the processor.
::testing::AssertionResult within(u32 value, u64 before, u64 after) {
  // The subtraction in 32 bits gives the distance from `before` even across a wrap: if the low
  // word of `before` is 4294967290 and the value is 4, the offset is 10, which is then compared
  // with the full width of the bracket.
  const u64 offset = static_cast<u32>(value - static_cast<u32>(before));
  if (offset <= after - before) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << value << " is not between " << static_cast<u32>(before) << " and "
         << static_cast<u32>(after) << " (modulo 2^32)";
}

TEST(HXCGetElapsedTime, CountsTheMonotonicClockInTheGivenUnits) {
  const u64 ms_before = monotonic_in(1000);
  const u32 a = HXCGetElapsedTime(1000);
  usleep(300000);
  const u32 b = HXCGetElapsedTime(1000);
  const u64 ms_after = monotonic_in(1000);
  const u32 diff = b - a;  // modulo 2^32
  // The limit lies one unit below the 300 ms slept, which leaves room for rounding to whole
  // milliseconds. The upper limit follows from the outer readings, since both inner ones lie
  // between them.
  EXPECT_GE(diff, 299u);
  EXPECT_LE(diff, ms_after - ms_before);
  EXPECT_TRUE(within(a, ms_before, ms_after));
  EXPECT_TRUE(within(b, ms_before, ms_after));

  // At 1000000000 units per second 32 bits wrap about every 4.3 seconds, so this row normally
  // compares values that have already wrapped.
  for (u32 resolution : {1u, 1000000u, 1000000000u}) {
    SCOPED_TRACE(resolution);
    // Nanoseconds wrap in 32 bits: the value is the low word of the 64-bit count.
    const u64 before = monotonic_in(resolution);
    const u32 value = HXCGetElapsedTime(resolution);
    const u64 after = monotonic_in(resolution);
    EXPECT_TRUE(within(value, before, after));
  }
}

TEST(HXCPerfTimer, MeasuresIntervals) {
  hxc_perf_timer_t t;
  // The structure is filled with other bytes first, so the zeros below must come from the
  // initialisation.
  memset(&t, 0x5a, sizeof t);
  HXCPerfTimerInit(&t);
  EXPECT_TRUE(t.init);
  EXPECT_EQ(t.start.tv_sec, 0);
  EXPECT_EQ(t.end.tv_usec, 0);
  // From 1.999999 s to 2.000001 s the seconds give 1000000 and the microseconds 1 - 999999 =
  // -999998, which leaves 2 microseconds, or 0.000002 seconds.
  t.start = {1, 999999};
  t.end = {2, 1};
  EXPECT_EQ(HXCPerfTimerVal(&t, 0), 2.0);
  EXPECT_DOUBLE_EQ(HXCPerfTimerVal(&t, 1), 0.000002);

  const auto before = std::chrono::steady_clock::now();
  HXCPerfTimerStart(&t);
  usleep(20000);
  HXCPerfTimerEnd(&t);
  const std::chrono::duration<double> bracket = std::chrono::steady_clock::now() - before;
  // 20000 microseconds were slept; the limit is 1000 lower because the timer reads the wall clock,
  // which may be adjusted meanwhile.
  EXPECT_GE(HXCPerfTimerVal(&t, 0), 19000.0);
  // The interval lies inside the bracket (with slack for the wall clock's steps).
  EXPECT_LT(HXCPerfTimerVal(&t, 1), bracket.count() + 0.5);
}

long locked_kb() {
  std::string status = read_text("/proc/self/status");
  // The kernel gives the locked size of the process in kB behind this label, which is six
  // characters long; stol skips the blanks before the number and stops at the unit. A missing
  // label gives -1.
  size_t at = status.find("VmLck:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

TEST(HXCLockMemory, LocksAndUnlocksTheMappedPages) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's terabytes of shadow memory cannot be locked";
#endif
  // Memory locks are not inherited over fork, so the child starts with none and its own vanish
  // when it exits. Each failing step has its own status from 2 to 8, which the final comparison
  // then shows.
  int status = run_in_child([] {
    int err = -5;
    // An unknown option succeeds without locking anything and leaves the error variable at -5.
    if (HXCLockMemory("bogus", &err) != 0 || err != -5 || locked_kb() != 0) return 2;
    // The lower-case spelling is accepted too. ENOMEM and EPERM mean that the limits of this
    // process forbid locking, which skips the test instead of failing it.
    if (HXCLockMemory("current", &err) != 0) return err == ENOMEM || err == EPERM ? 77 : 3;
    if (err != 0 || locked_kb() <= 0) return 4;
    if (HXCUnLockMemory(&err) != 0 || err != 0 || locked_kb() != 0) return 5;
    if (HXCLockMemory("ALL", &err) != 0 || locked_kb() <= 0) return 6;
    // Later mappings are locked too.
    long before = locked_kb();
    void* p = mmap(nullptr, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The new mapping has 1024 kB and is never touched, so growth of at least 1000 kB shows that
    // it was locked as it was made.
    if (p == MAP_FAILED || locked_kb() < before + 1000) return 7;
    return HXCUnLockMemory(&err) == 0 ? 0 : 8;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "memory locking refused";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HXCCreateSnmpCommand, FormsTheTrapCommandLine) {
  char* cmd = nullptr;
  // No community is given here, so the default appears behind "-c"; the call further down passes
  // one of its own.
  HXCCreateSnmpCommand(&cmd, "/usr/bin/snmptrap", 162, "10.0.0.5", 17, "ServiceDown");
  ASSERT_NE(cmd, nullptr);
  EXPECT_STREQ(cmd,
               "/usr/bin/snmptrap -p162 -cvantor  10.0.0.5 \"\" \"\" 6 17 \"\" 1.3.6.1.4.1  "
               "octetstringascii ServiceDown");
  delete[] cmd;
  HXCCreateSnmpCommand(&cmd, "trap", 1, "h", 2, "t", "private");
  EXPECT_STREQ(cmd, "trap -p1 -cprivate  h \"\" \"\" 6 2 \"\" 1.3.6.1.4.1  octetstringascii t");
  delete[] cmd;
  // A null place for the result is ignored, and nothing is allocated.
  HXCCreateSnmpCommand(nullptr, "trap", 1, "h", 2, "t");
}

TEST(HXCCreateSnmpCommand, TheTrapTextReachesTheProgramAsOneArgument) {
  TempDir dir;
  // The blank in the program's name means that the program itself must be quoted to be found.
  const std::string prog = dir / "trap prog";
  // The script prints each argument in brackets, so one that was split or lost shows in the
  // output.
  ASSERT_TRUE(write_text(prog, "#!/bin/sh\nprintf '[%s]' \"$@\"\n", 0755));
  char* cmd = nullptr;
  // The text holds quotes, a semicolon and two forms of command substitution; unquoted, a shell
  // would split it or run parts of it. The community has a blank for the same reason.
  HXCCreateSnmpCommand(&cmd, prog.c_str(), 162, "::1", 9, "group 'db' faulted; $(id) `x`",
                       "pub lic");
  char* out = nullptr;
  int code = -1;
  HXCCreatePipedProcess(cmd, &out, nullptr, &code);
  delete[] cmd;
  ASSERT_NE(out, nullptr);
  // The empty brackets are the empty arguments of the command line, which must arrive as arguments
  // of their own.
  EXPECT_STREQ(out,
               "[-p162][-cpub lic][::1][][][6][9][][1.3.6.1.4.1][octetstringascii]"
               "[group 'db' faulted; $(id) `x`]");
  EXPECT_EQ(code, 0);
  delete[] out;
}

TEST(HXCRandomBytes, FillsTheWholeBufferWithFreshBytes) {
  // The shared check draws 200000 bytes at a time, far above the 256 that getrandom delivers
  // without interruption, so it depends on the loop that continues after a partial answer.
  hxc_system_testing::expect_fresh_random_bytes();
}

}  // namespace
