/*
 * Exercises the HXC process functions against the running Linux system: environment, scheduling
 * class, starting commands with and without a shell, pipes, killing, daemonizing and descriptors.
 * Checks that would change the test process itself, such as its signal mask, name, policy or
 * mounts, run in a forked child, whose exit code tells which step failed or whose report comes
 * back through a pipe. Started programs leave their results in files of a temporary directory, and
 * the test polls for those files when the program runs detached. FIFOs and pipes hold a process at
 * a known point, so a test can look at it while it surely still runs. Waits with WNOWAIT prove
 * that a child has ended without reaping it, which leaves the reaping to the code under test or a
 * later wait.
 */
#include "lib/platform/HXCProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/unix/PlatformTesting.h"
#include "lib/primitives/MsgElem.h"
#include "lib/primitives/MsgStruct.h"

namespace {

// One case for HXCGetenv. `size` is the size told to the function, not that of the real buffer,
// which has 64 bytes in each case.
struct GetenvRow {
  const char* name;
  const char* value;  // null: unset
  size_t size;
  s32 result;
  const char* text;
};

TEST(HXCGetenv, CopiesValueBoundedByBuffer) {
  const GetenvRow rows[] = {
      {"set", "/opt/QLNStzq", 64, 0, "/opt/QLNStzq"},
      {"set but empty", "", 64, 0, ""},
      {"unset gives an empty text", nullptr, 64, -1, ""},
      {"value cut to the buffer", "abcdef", 4, 0, "abc"},
      {"one byte holds only the terminator", "abcdef", 1, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.value != nullptr) {
      setenv("HXC_GETENV_TEST", row.value, 1);
    } else {
      unsetenv("HXC_GETENV_TEST");
    }
    char buf[64];
    // The fill leaves no zero byte in the buffer, so the empty text expected for an unset variable
    // must have been written by the call. With size 4, "abcdef" becomes "abc" plus the terminator,
    // and the result is still 0.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(HXCGetenv("HXC_GETENV_TEST", buf, row.size), row.result);
    EXPECT_STREQ(buf, row.text);
  }
  unsetenv("HXC_GETENV_TEST");
}

TEST(HXCGetenv, NullNameIsNotSet) {
  char buf[8] = "junk";
  EXPECT_EQ(HXCGetenv(nullptr, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  // Without a buffer the call just reports whether the variable exists. The expected value follows
  // the real environment, so the test also holds where PATH is unset.
  EXPECT_EQ(HXCGetenv("PATH", nullptr, 0), getenv("PATH") ? 0 : -1);
}

TEST(HXCPutenv, AddsTextThatStaysPartOfTheEnvironment) {
  // The array must be static because the environment goes on pointing at it after the call; a
  // local array would leave a dangling entry if the test ended early.
  static char text[] = "HXC_PUTENV_TEST=first";
  // A static array keeps the "other" of an earlier run in the same process, so the value is put
  // back first. Both words have five letters, so the terminator stays where it is.
  memcpy(text + strlen("HXC_PUTENV_TEST="), "first", 5);
  ASSERT_EQ(HXCPutenv(text), 0);
  char buf[64];
  EXPECT_EQ(HXCGetenv("HXC_PUTENV_TEST", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "first");
  // The caller's text is the environment entry itself.
  memcpy(text + strlen("HXC_PUTENV_TEST="), "other", 5);
  EXPECT_EQ(HXCGetenv("HXC_PUTENV_TEST", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "other");
  // Takes the entry out again, so that the environment no longer refers to the array.
  unsetenv("HXC_PUTENV_TEST");
}

TEST(HXCPutenv, RefusesTextWithoutNameAndValue) {
  // glibc's putenv takes text without an equals sign as a request to remove that name. The
  // variable is therefore set first and read back after the refused calls, which would show such a
  // removal.
  setenv("HXC_PUTENV_KEEP", "kept", 1);
  static char no_equals[] = "HXC_PUTENV_KEEP";
  static char no_name[] = "=value";
  EXPECT_EQ(HXCPutenv(no_equals), -1);
  EXPECT_EQ(HXCPutenv(no_name), -1);
  EXPECT_EQ(HXCPutenv(nullptr), -1);
  char buf[16];
  EXPECT_EQ(HXCGetenv("HXC_PUTENV_KEEP", buf, sizeof buf), 0);  // not removed
  EXPECT_STREQ(buf, "kept");
  unsetenv("HXC_PUTENV_KEEP");
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `path` to exist.
bool wait_for_file(const std::string& path) {
  return wait_until([&] { return exists(path); });
}

// Waits until `path` exists and holds a line feed (the writer has finished its line).
std::string wait_for_line(const std::string& path) {
  std::string text;
  // The predicate stores what it read, so the text of the last poll is returned. The caller gets
  // no separate sign of whether the line feed came.
  wait_until([&] { return (text = read_text(path)).find('\n') != std::string::npos; });
  return text;
}

// Policy and real-time priority from a /proc/<pid>/stat text.
bool sched_of(const std::string& stat, int* policy, int* rt_priority) {
  // The command name stands in parentheses and may itself hold blanks or parentheses, so counting
  // starts after the last closing one.
  size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return false;
  // Skipping ") " makes the first word field 3 of the line, so fields[i] is field i + 3: index 37
  // is field 40, the real-time priority, and index 38 is field 41, the policy. That is why at
  // least 39 words are needed.
  std::istringstream in(stat.substr(close_paren + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 39) return false;  // fields 3 to 41
  *rt_priority = std::stoi(fields[37]);
  *policy = std::stoi(fields[38]);
  return true;
}

// Tries the switch to SCHED_RR in a child, so the test process keeps its own policy whatever the
// answer is.
bool realtime_allowed() {
  return exited_zero(run_in_child([] {
    struct sched_param sp {};
    sp.sched_priority = 1;
    return sched_setscheduler(0, SCHED_RR, &sp) == 0 ? 0 : 1;
  }));
}

TEST(HXCValidatePriorityStr, AcceptsOnlyAnOptionalSignAndDigits) {
  struct Row {
    const char* text;
    int ok;
  } rows[] = {{"-5", 1}, {"+7", 1}, {"42", 1}, {"007", 1}, {"", 0},    {"+", 0},
              {"-", 0},  {"4a", 0}, {"a4", 0}, {" 4", 0},  {"4 ", 0},  {"+-4", 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(HXCValidatePriorityStr(r.text), r.ok);
  }
  EXPECT_EQ(HXCValidatePriorityStr(nullptr), 0);
}

// The limits are read from the system instead of being written down. Where SCHED_RR runs from 1 to
// 99, the RT default is 97, 500 becomes 99 and -3 becomes 1.
TEST(HXCValidatePriorityValue, ClampsIntoTheClassLimits) {
  const int rr_min = sched_get_priority_min(SCHED_RR);
  const int rr_max = sched_get_priority_max(SCHED_RR);
  const int ts_max = sched_get_priority_max(SCHED_OTHER);
  // `given` false passes a null pointer in place of the value, which asks for the default of the
  // class; `in` is then unused.
  struct Row {
    const char* name;
    const char* cls;
    bool given;
    int in;
    int result;
  } rows[] = {
      {"RT default", "RT", false, 0, rr_max - 2},
      {"rt in lower case", "rt", false, 0, rr_max - 2},
      {"RT above the maximum", "RT", true, 500, rr_max},
      {"RT below the minimum", "RT", true, -3, rr_min},
      {"RT inside", "RT", true, 10, 10},
      {"TS default", "TS", false, 0, ts_max},
      {"TS clamped", "ts", true, 9, ts_max},
      {"unknown class", "FX", true, 9, 0},
      {"null class", nullptr, false, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int value = r.in;
    EXPECT_EQ(HXCValidatePriorityValue(r.cls, r.given ? &value : nullptr), r.result);
    // For a known class the clamped value must also be written back through the pointer. Nothing
    // is asserted about the value left behind for the unknown class, where 0 is returned.
    if (r.given && r.cls != nullptr && strcasecmp(r.cls, "FX") != 0) {
      EXPECT_EQ(value, r.result);
    }
  }
}

TEST(HXCFormCmd, WritesTheCommandABlankAndTheArguments) {
  char buf[32];
  // The result is the offset at which the arguments begin: "/bin/run" has 8 characters and the
  // blank makes 9. Class and priority leave no trace in the text.
  EXPECT_EQ(HXCFormCmd(buf, sizeof buf, "RT", 5, "/bin/run", "-a -b"), 9);
  EXPECT_STREQ(buf, "/bin/run -a -b");
  // Null arguments still leave the blank after the command, hence 3 for "ls ".
  EXPECT_EQ(HXCFormCmd(buf, sizeof buf, nullptr, 0, "ls", nullptr), 3);
  EXPECT_STREQ(buf, "ls ");
  // Eight bytes hold the command, the blank and the terminator, so the arguments are dropped
  // entirely while the text stays terminated.
  char small[8];
  HXCFormCmd(small, sizeof small, nullptr, 0, "abcdef", "ghijk");
  EXPECT_STREQ(small, "abcdef ");
}

TEST(HXCsystem, ReturnsTheWaitStatusOfTheShell) {
  int status = HXCsystem("exit 3", nullptr, 0, nullptr);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // `$$` is the id of the shell itself, so the shell dies by the signal. Had a child of the shell
  // been killed instead, the shell would have ended normally with 128 + 9 = 137.
  status = HXCsystem("kill -9 $$", nullptr, 0, nullptr);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  status = HXCsystem("/no/such/program", nullptr, 0, nullptr);
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(HXCsystem, WaitsOnlyForItsOwnChild) {
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) _exit(9);
  // The other child has ended and waits to be reaped: a wait for any child would take it.
  siginfo_t info{};
  // WNOWAIT returns once the child has ended but leaves it unreaped, so it is still there to be
  // taken during the HXCsystem call and to be collected by the waitpid below.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(WIFEXITED(HXCsystem("true", nullptr, 0, nullptr)));
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other) << "the other child was reaped by HXCsystem";
  EXPECT_EQ(WEXITSTATUS(status), 9);
}

// The shell clears its signal mask when it starts, so the mask is seen in a program run
// directly; both forms hand it to the child the same way.
TEST(HXCCreateProcessArgv, TheChildStartsWithTheGivenSignalMask) {
  TempDir dir;
  const std::string out = dir / "mask";
  // In a child, so that the saved default mask does not outlive the test.
  int status = run_in_child([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    HXCSaveDefMask();
    // The signal is unblocked again after the mask was saved. A blocked SIGUSR1 in the program can
    // then come only from the mask passed in, not from inheriting the caller's current one.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    if (!sigismember(HXCGetDefMask(), SIGUSR1)) return 2;
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The started program inherits descriptor 1, so its output lands in the file without any shell
    // redirection.
    dup2(fd, 1);
    char grep[] = "grep";
    char what[] = "SigBlk";
    char file[] = "/proc/self/status";
    char* argv[] = {grep, what, file, nullptr};
    int st = -1;
    return HXCCreateProcessArgv(argv, 1, nullptr, nullptr, HXCGetDefMask(), &st) == 1 ? 0 : 3;
  });
  ASSERT_TRUE(exited_zero(status));
  std::string line = read_text(out);
  ASSERT_EQ(line.rfind("SigBlk:", 0), 0u) << line;
  // The line holds a hexadecimal mask in which signal n is bit n - 1. Where SIGUSR1 is 10, that is
  // bit 9, or 0x200. Cutting 7 characters drops "SigBlk:", and stoull skips the tab that follows.
  unsigned long long bits = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_NE(bits & (1ULL << (SIGUSR1 - 1)), 0u) << line;
}

TEST(HXCCreateProcess, AppliesTheSchedulingClassToTheChild) {
  if (!realtime_allowed()) GTEST_SKIP() << "real-time scheduling not permitted here";
  TempDir dir;
  const int rr_max = sched_get_priority_max(SCHED_RR);
  // One start with its class and priority texts, and the policy and real-time priority the command
  // must then see. A priority text that fails validation, such as "2x", counts as not given and
  // yields the default, not 2.
  struct Row {
    const char* name;
    const char* cls;
    const char* prio;
    int policy;
    int rt_priority;
  } rows[] = {
      {"RT without a priority", "RT", nullptr, SCHED_RR, rr_max - 2},
      {"RT above the maximum", "rt", "150", SCHED_RR, rr_max},
      {"RT with a priority", "RT", "+20", SCHED_RR, 20},
      {"RT with a bad priority text", "RT", "2x", SCHED_RR, rr_max - 2},
      {"TS", "TS", "5", SCHED_OTHER, 0},
      {"unknown class", "XY", "5", SCHED_OTHER, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string out = dir / "stat";
    // Removes the file of the previous row, so that a command that fails to run cannot pass on old
    // contents.
    unlink(out.c_str());
    // cat reads its own entry through /proc/self, so the file shows the scheduling that reached
    // the command itself through the shell that started it.
    std::string args = "/proc/self/stat > " + out;
    EXPECT_EQ(HXCCreateProcess("cat", args.c_str(), 0, 1, r.cls, r.prio, nullptr), 1);
    int policy = -1, rt = -1;
    ASSERT_TRUE(sched_of(read_text(out), &policy, &rt));
    EXPECT_EQ(policy, r.policy);
    EXPECT_EQ(rt, r.rt_priority);
  }
}

// The text, catalog id, error flag and argument of a message record, as "text|id|flag|arg".
std::string record_fields(const MsgStruct* m) {
  if (m == nullptr) return "none";
  auto text = [&](short id) {
    const MsgElem* e = m->find(id);
    return e != nullptr && e->getstr() != nullptr ? std::string(e->getstr()) : "-";
  };
  auto num = [&](short id) {
    const MsgElem* e = m->find(id);
    return e != nullptr ? std::to_string(e->gets32()) : "-";
  };
  return text(MSGID_TEXT) + "|" + num(MSGID_CATALOG_ID) + "|" + num(MSGID_ERROR_FLAG) + "|" +
         text(MSGID_ARGS);
}

// Runs `body` in a child and returns what it wrote into the pipe it is given.
std::string child_report(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  // The report is read after run_in_child has returned the child's status, so it has to fit into
  // the pipe's capacity; a longer one would block the child in write and the test with it.
  int status = run_in_child([&] {
    close(fds[0]);
    std::string r = body();
    ssize_t n = write(fds[1], r.data(), r.size());
    (void)n;
    return 0;
  });
  // The parent's own copy of the write end has to go before reading, or the loop below would never
  // see the end of input.
  close(fds[1]);
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // A child that crashed or failed is reported under a fixed text, even when it had already
  // written something.
  return exited_zero(status) ? out : "child failed";
}

// Gives "policy/priority" as numbers. On Linux SCHED_OTHER is 0 and SCHED_RR is 2, so "0/0" is an
// ordinary process and "2/40" a round-robin one at priority 40.
std::string own_policy() {
  struct sched_param sp {};
  sched_getparam(0, &sp);
  return std::to_string(sched_getscheduler(0)) + "/" + std::to_string(sp.sched_priority);
}

TEST(HXCChangeClassAndPriority, MovesTheProcessOrReportsWhyNot) {
  const int rr_max = sched_get_priority_max(SCHED_RR);
  // The catalog id carries 25 in its upper half and the message number in the lower 16 bits: 25 <<
  // 16 is 1638400, and with 16001 the id is 1654401.
  const int cat = 25 << 16;
  EXPECT_EQ(child_report([] {
              // An unusable non-null pointer shows that the call itself clears the record pointer.
              // A null class changes nothing, so the process stays at 0/0.
              MsgStruct* m = reinterpret_cast<MsgStruct*>(1);
              HXCSetClassAndPriority(nullptr, "5", &m);
              return std::string(m == nullptr ? "cleared " : "kept ") + own_policy();
            }),
            "cleared 0/0");
  EXPECT_EQ(child_report([] {
              MsgStruct* m = nullptr;
              HXCChangeClassAndPriority("FX", 5, 0, &m);
              std::string r = record_fields(m) + " " + own_policy();
              // The record made by a failing call belongs to the caller, who deletes it.
              delete m;
              return r;
            }),
            "Scheduling class (FX) is not supported|" + std::to_string(cat | 16001) +
                "|-1|FX 0/0");
  if (realtime_allowed()) {
    EXPECT_EQ(child_report([] {
                MsgStruct* m = nullptr;
                HXCSetClassAndPriority("rt", "+40", &m);
                std::string r = record_fields(m) + " " + own_policy();
                // The text "x" is no valid priority, so the process moves from 40 to the RT
                // default instead of keeping the earlier value.
                HXCSetClassAndPriority("RT", "x", &m);
                return r + " " + own_policy();
              }),
              "none 2/40 2/" + std::to_string(rr_max - 2));
    // Goes up and back down within one child: 500 is clamped to the highest RT priority, then TS
    // returns the process to 0/0. No record is made on the way.
    EXPECT_EQ(child_report([] {
                MsgStruct* m = nullptr;
                HXCChangeClassAndPriority("RT", 500, 0, &m);
                std::string r = own_policy();
                HXCChangeClassAndPriority("TS", 9, 1, &m);
                return r + " " + own_policy() + " " + record_fields(m);
              }),
              "2/" + std::to_string(rr_max) + " 0/0 none");
  }
  // Refused without the privilege: the process stays as it was and the record says why.
  if (getuid() != 0) return;
  EXPECT_EQ(child_report([] {
              // Changing from root to another user clears the effective capabilities, so the RT
              // request fails with EPERM. Its number 1 shows up both in the text and as the
              // record's argument.
              if (setuid(65534) != 0) return std::string("setuid");
              MsgStruct* m = nullptr;
              HXCChangeClassAndPriority("RT", 10, 0, &m);
              std::string r = record_fields(m) + " " + own_policy();
              delete m;
              return r;
            }),
            "sched_setscheduler failed with error(1) for RT class|" +
                std::to_string(cat | 16002) + "|-1|1 0/0");
}

// Opens the FIFO `path` for writing once its reader has it open, and closes it again: the
// command reading it goes on. Gives up after 30 s without a reader.
bool open_gate(const std::string& path) {
  for (int waited = 0; waited < 30000; ++waited) {
    // A non-blocking open for writing fails with ENXIO as long as no reader has the FIFO open, so
    // success proves that the command has reached its cat. Any other error ends the polling at
    // once.
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      // Closing the one writer gives the reader end of input, which is what lets the command
      // continue.
      close(fd);
      return true;
    }
    if (errno != ENXIO) return false;
    usleep(1000);
  }
  return false;
}

TEST(HXCCreateProcess, WithoutWaitingReturnsOnceTheShellHasStartedTheCommand) {
  TempDir dir;
  const std::string marker = dir / "done";
  const std::string gate = dir / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  // The command ends only once the test opens the gate (or after 30 s, should the call wait).
  std::string args = "-c 'timeout 30 cat " + gate + " >/dev/null; touch " + marker + "'";
  EXPECT_EQ(HXCCreateProcess("sh", args.c_str(), 0, 0, nullptr, nullptr, nullptr), 1);
  // This check has to come before the gate is opened; afterwards the command may create the marker
  // at any moment.
  EXPECT_FALSE(exists(marker));
  EXPECT_TRUE(open_gate(gate));
  EXPECT_TRUE(wait_for_file(marker));
}

TEST(HXCCreateProcessExitStatus, GivesTheCommandsStatusOrMinusOneForASignal) {
  // Command and argument text are joined into "exit 3" for the shell, so the status seen is that
  // of the shell running it.
  EXPECT_EQ(HXCCreateProcessExitStatus("exit", "3", 0, 1, nullptr, nullptr, nullptr), 3);
  EXPECT_EQ(HXCCreateProcessExitStatus("true", nullptr, 0, 1, nullptr, nullptr, nullptr), 0);
  // The shell kills itself here, so there is no exit code to give and the result is -1.
  EXPECT_EQ(HXCCreateProcessExitStatus("kill", "-TERM $$", 0, 1, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(HXCCreateProcessExitStatus("/no/such/cmd", nullptr, 0, 1, nullptr, nullptr, nullptr),
            127);
  // A command that is not found is not a failure of the start itself.
  EXPECT_EQ(HXCCreateProcess("/no/such/cmd", nullptr, 0, 1, nullptr, nullptr, nullptr), 1);
}

TEST(HXCCreateProcessID, WaitsForTheChildAndReturnsItsId) {
  TempDir dir;
  const std::string out = dir / "pid";
  std::string args = "'echo $$ > " + out + "'";
  pid_t pid = HXCCreateProcessID("sh -c", args.c_str(), 0, 0, nullptr, nullptr);
  ASSERT_GT(pid, 0);
  // An ended but unreaped child would be returned by id and a running one as 0. Only a child that
  // has already been waited for gives -1 with ECHILD, and errno is read before another call can
  // change it.
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "already reaped";
  EXPECT_EQ(errno, ECHILD);
  // The shell that HXCCreateProcessID made ran "sh -c ...", whose own id is a child of it.
  EXPECT_FALSE(read_text(out).empty());
}

TEST(HXCCreateProcessArgv, PassesEachArgumentAsItStands) {
  TempDir dir;
  const std::string out = dir / "args";
  std::string script = "printf '[%s]\\n' \"$@\" > '" + out + "'";
  // The word "sh" after the script becomes $0, so the script's "$@" holds exactly the five words
  // that follow it. printf repeats its format for each, giving one bracketed line per argument,
  // the empty one included.
  std::vector<std::string> words = {"/bin/sh", "-c", script, "sh", "a; touch injected",
                                    "$(id)", "", "two words", "'q'"};
  std::vector<char*> argv;
  // The pointers refer to the strings inside `words`, which must therefore stay unchanged until
  // the call has returned. execv-style lists end with a null pointer.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int status = -1;
  ASSERT_EQ(HXCCreateProcessArgv(argv.data(), 1, nullptr, nullptr, nullptr, &status), 1);
  EXPECT_TRUE(exited_zero(status));
  EXPECT_EQ(read_text(out), "[a; touch injected]\n[$(id)]\n[]\n[two words]\n['q']\n");
}

TEST(HXCCreateProcessArgv, ReportsAProgramThatCannotRun) {
  TempDir dir;
  // The file exists but has no execute bit, so running it fails with EACCES even for root. That
  // separates this case from a missing program.
  ASSERT_TRUE(write_text(dir / "noexec", "#!/bin/sh\n", 0644));
  struct Row {
    const char* name;
    std::string program;
    int wait;
    int err;
  } rows[] = {
      {"missing, waiting", "/no/such/program", 1, ENOENT},
      {"missing, detached", "/no/such/program", 0, ENOENT},
      {"not in PATH", "hxc-no-such-program", 1, ENOENT},
      {"not executable", dir / "noexec", 1, EACCES},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    char* argv[] = {r.program.data(), nullptr};
    // Clearing errno first makes sure that the value compared below was set by the call and is not
    // left from the previous row.
    errno = 0;
    int status = 0;
    EXPECT_EQ(HXCCreateProcessArgv(argv, r.wait, nullptr, nullptr, nullptr, &status), 0);
    EXPECT_EQ(errno, r.err);
  }
  // Waiting for any child gives -1 only when there is none at all; a leftover zombie would give
  // its id and a running child 0.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child left behind";
}

TEST(HXCCreateProcessArgv, DetachedProgramsAreNotChildrenOfTheCaller) {
  TempDir dir;
  const std::string marker = dir / "ran";
  const std::string gate = dir / "gate";
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  std::string script = "timeout 30 cat '" + gate + "' >/dev/null; echo $PPID > '" + marker + "'";
  char sh[] = "/bin/sh";
  char c[] = "-c";
  char* argv[] = {sh, c, script.data(), nullptr};
  ASSERT_EQ(HXCCreateProcessArgv(argv, 0, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_FALSE(exists(marker));  // returned while the program still runs
  // The program is surely still waiting at the gate, so ECHILD here means that it is no child of
  // this process, not that it was already reaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(open_gate(gate));
  // The redirection creates the marker before echo fills it. Waiting for the line feed keeps stoi
  // from seeing an empty or partial number.
  std::string ppid = wait_for_line(marker);
  EXPECT_NE(std::stoi(ppid), getpid());
}

TEST(HXCStartService, RunsTheProgramWithArgumentsSplitAtBlanks) {
  TempDir dir;
  const std::string out = dir / "args";
  const std::string program = dir / "svc";
  // The script writes to a temporary name and renames it when complete, so the polling test sees
  // either no file or the whole line. The count of arguments comes first.
  ASSERT_TRUE(write_text(program,
                         "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + out + ".tmp'\n"
                         "echo >> '" + out + ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n",
                         0755));
  int err = -1;
  EXPECT_EQ(HXCStartService(program.c_str(), "  one two\tthree\n$(id);x ", &err, nullptr), 1);
  EXPECT_EQ(err, 0);
  // Runs of blanks, the tab and the line feed split the text into four words, and "$(id);x"
  // arrives unexpanded, so no shell has read it.
  EXPECT_EQ(wait_for_line(out), "4|one|two|three|$(id);x|\n");

  EXPECT_EQ(HXCStartService((dir / "missing").c_str(), nullptr, &err, nullptr), 0);
  EXPECT_EQ(err, ENOENT);
}

TEST(HXCCreatePipedProcess, CollectsStandardOutput) {
  char* out = nullptr;
  // The non-null start value shows that the call resets the error text to null. What the command
  // writes to standard error does not appear in `out`.
  char* errtext = reinterpret_cast<char*>(1);
  int code = -1;
  EXPECT_EQ(HXCCreatePipedProcess("printf 'a%%b\\n'; echo second; echo err >&2", &out, &errtext,
                                  &code),
            0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(errtext, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "a%b\nsecond\n");
  // The output is an array handed to the caller, who has to free it with delete[].
  delete[] out;

  // Both the result and `code` are the raw wait status, where the exit code sits in the upper
  // byte: exit code 3 is 3 << 8 = 768.
  EXPECT_EQ(HXCCreatePipedProcess("exit 3", &out, nullptr, &code), 3 << 8);
  EXPECT_EQ(code, 3 << 8);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "") << "a silent command hands back an empty text";
  delete[] out;
}

TEST(HXCCreatePipedProcess, CutsOutputAtTheBuilderLimitButLetsTheCommandFinish) {
  char* out = nullptr;
  int code = -1;
  // tr turns the zero bytes into x, since a zero would end the text early. The shell reports the
  // status of tr, the last command; it would have died of SIGPIPE had reading stopped at the
  // limit, so 0 shows that the rest was drained.
  EXPECT_EQ(HXCCreatePipedProcess("head -c 400000 /dev/zero | tr '\\0' x", &out, nullptr, &code),
            0);
  ASSERT_NE(out, nullptr);
  EXPECT_GT(strlen(out), 200000u);
  EXPECT_LT(strlen(out), 262144u);
  EXPECT_EQ(std::string(out).find_first_not_of('x'), std::string::npos);
  delete[] out;
}

TEST(HXCCreatePipedProcessArgv, RunsWithoutAShell) {
  char echo[] = "echo";
  char arg[] = "$(id); touch x";
  char* argv[] = {echo, arg, nullptr};
  char* out = nullptr;
  int code = -1;
  EXPECT_EQ(HXCCreatePipedProcessArgv(argv, &out, &code), 0);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "$(id); touch x\n");
  delete[] out;

  char missing[] = "/no/such/program";
  char* argv2[] = {missing, nullptr};
  // A program that cannot be started gives null output and code 1, unlike a silent command, which
  // gives an empty text. The odd start value shows that the pointer is really reset.
  out = reinterpret_cast<char*>(1);
  EXPECT_EQ(HXCCreatePipedProcessArgv(argv2, &out, &code), 1);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, nullptr);
}

TEST(HXCIsProcessRunning, ReportsRunningEndedAndForeignProcesses) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child has to close its copy of the write end, or its read would go on waiting after the
    // test has closed the other copy.
    close(go[1]);
    char c;
    ssize_t n = read(go[0], &c, 1);  // runs until the test closes the pipe
    (void)n;
    _exit(7);
  }
  close(go[0]);
  int state = -1, code = -1, err = -1;
  EXPECT_EQ(HXCIsProcessRunning(child, &state, &code, &err), 1);
  EXPECT_EQ(state, 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, 0);
  close(go[1]);
  siginfo_t info{};
  // Waits until the child has ended but leaves it unreaped, so that HXCIsProcessRunning can still
  // fetch the exit code 7.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  HXCIsProcessRunning(child, &state, &code, &err);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(code, 7);

  // Three states are told apart: 1 for running, 0 for ended, and 2 for a process that cannot be
  // waited for, with ECHILD as the error.
  EXPECT_EQ(HXCIsProcessRunning(1, &state, &code, &err), 0) << "not a child of ours";
  EXPECT_EQ(state, 2);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(err, ECHILD);
}

TEST(HXCTerminateProcess, KillsOrAbortsAnExistingProcess) {
  for (int abort_it = 0; abort_it < 2; ++abort_it) {
    SCOPED_TRACE(abort_it ? "abort" : "terminate");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Restores the default action in case the test process had set SIGABRT aside, so that the
      // abort ends the child by that very signal.
      signal(SIGABRT, SIG_DFL);
      pause();
      _exit(0);
    }
    if (abort_it) {
      HXCAbortProcess(child);
    } else {
      HXCTerminateProcess(child);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), abort_it ? SIGABRT : SIGKILL);
  }
  // A process that no longer exists is left alone.
  HXCTerminateProcess(999999999);
}

TEST(HXCTerminateProcess, RefusesIdsThatNameProcessGroups) {
  // In a process group of its own, so a fault could only end this child.
  int status = run_in_child([] {
    setpgid(0, 0);
    // kill() takes 0 as the caller's own group and a negative number as the group of that id. The
    // child leads its group, so either form getting through would end it and spoil the zero exit.
    HXCTerminateProcess(0);
    HXCAbortProcess(0);
    HXCTerminateProcess(-getpid());
    HXCAbortProcess(-getpid());
    return 0;
  });
  EXPECT_TRUE(exited_zero(status));
}

TEST(HXCGetProcName, ReadsTheCommandName) {
  int status = run_in_child([] {
    // The kernel keeps at most 15 characters of a name; this one has 13 and contains blanks, which
    // must survive the reading.
    prctl(PR_SET_NAME, "hxc name test");
    char* name = HXCGetProcName();
    bool ok = name != nullptr && strcmp(name, "hxc name test") == 0;
    delete[] name;
    return ok ? 0 : 1;
  });
  EXPECT_TRUE(exited_zero(status));
}

TEST(HXCGetProcessTimes, WritesUserAndSystemTime) {
  char buf[128];
  HXCGetProcessTimes(buf, sizeof buf);
  double user = -1, sys = -1;
  ASSERT_EQ(sscanf(buf, "user time\t%lf seconds\nsystem time\t%lf", &user, &sys), 2) << buf;
  char again[128];
  // Printing the parsed numbers again and comparing fixes the exact layout, including width,
  // decimals and tabs, which sscanf alone would accept in looser forms.
  snprintf(again, sizeof again, "user time\t%5.2f seconds\nsystem time\t%5.2f seconds\n", user,
           sys);
  EXPECT_STREQ(buf, again);
  HXCGetProcessTimes(nullptr, 10);
}

// Children whose command names are set, reaped by a thread as soon as they end so that a
// process that was killed stops existing.
class NamedChildren {
 public:
  // The kill has to come before the join, because a reaper returns only when its child ends and
  // these children pause forever. Joining here also keeps the threads, which use this object, from
  // outliving its members.
  ~NamedChildren() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (auto& t : reapers_) t.join();
  }
  // Returns as soon as the fork is done, possibly before the child has renamed itself, so callers
  // use wait_named before relying on the name.
  pid_t start(const std::string& name, bool ignore_term = false) {
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_NAME, name.c_str());
      if (ignore_term) signal(SIGTERM, SIG_IGN);
      // pause returns after a handled signal, so the loop keeps the child from ever running on
      // into the test code.
      for (;;) pause();
    }
    pids_.push_back(pid);
    reapers_.emplace_back([this, pid] {
      int status = 0;
      // The wait happens before the mutex is taken; holding it here would block status() for as
      // long as the child runs.
      waitpid(pid, &status, 0);
      std::lock_guard<std::mutex> g(mutex_);
      ended_.emplace_back(pid, status);
      ended_cv_.notify_all();
    });
    return pid;
  }
  // The wait status of `pid`, or -1 while it runs.
  int status(pid_t pid) {
    std::lock_guard<std::mutex> g(mutex_);
    return status_locked(pid);
  }
  // The wait status of `pid` once it has ended and been reaped.
  int wait_status(pid_t pid) {
    std::unique_lock<std::mutex> g(mutex_);
    // The predicate also covers a child that was reaped before this call, whose notification has
    // already passed.
    ended_cv_.wait(g, [&] { return status_locked(pid) != -1; });
    return status_locked(pid);
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<std::thread> reapers_;
  // Guards `ended_`, which the reaper threads fill. `pids_` and `reapers_` are touched only by
  // start() and the destructor, so they need no lock as long as one thread owns the object.
  std::mutex mutex_;
  std::vector<std::pair<pid_t, int>> ended_;
  std::condition_variable ended_cv_;

  // The caller must hold `mutex_`. The waiting predicate runs with the lock held, so using
  // status() there would lock the same mutex twice. -1 marks a child with no recorded end.
  int status_locked(pid_t pid) {
    for (auto& [p, s] : ended_) {
      if (p == pid) return s;
    }
    return -1;
  }
};

// Waits until /proc shows `pid` under `name` (the child has renamed itself).
bool wait_named(pid_t pid, const std::string& name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  // The comm file ends its name with a line feed, and comparing the whole text keeps a longer name
  // from matching.
  return wait_until([&] { return read_text(path) == name + "\n"; });
}

// Adds at most five digits of the process id, so that parallel runs are unlikely to meet.
// "hxckill", five digits and a one-letter suffix make 13 characters, within the 15 the kernel
// keeps.
std::string unique_name(const char* stem) {
  return std::string(stem) + std::to_string(getpid() % 100000);
}

TEST(HXCGetProcessCount, CountsExactCommandNames) {
  const std::string name = unique_name("hxccnt");
  NamedChildren kids;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait_named(kids.start(name), name));
  // One neighbour has the name as its beginning and one as its end. With five children running, a
  // count of 3 shows that neither partial match is taken.
  ASSERT_TRUE(wait_named(kids.start(name + "x"), name + "x"));
  ASSERT_TRUE(wait_named(kids.start("x" + name), "x" + name));
  EXPECT_EQ(HXCGetProcessCount(name.c_str(), "/unused"), 3);
  EXPECT_EQ(HXCGetProcessCount((name + "y").c_str(), nullptr), 0);
  EXPECT_EQ(HXCGetProcessCount(nullptr, nullptr), -1);
}

TEST(HXCKillProcessByName, EndsEveryProcessOfTheNameButTheCaller) {
  const std::string name = unique_name("hxckill");
  // The caller shares the name, so it is listed but must survive.
  int status = run_in_child([&] {
    prctl(PR_SET_NAME, name.c_str());
    NamedChildren kids;
    // One child dies of SIGTERM, one ignores it and has to be killed with SIGKILL, and one differs
    // by a letter and must be left running.
    pid_t polite = kids.start(name);
    pid_t stubborn = kids.start(name, true);
    pid_t other = kids.start(name + "z");
    if (!wait_named(polite, name) || !wait_named(stubborn, name) ||
        !wait_named(other, name + "z")) {
      return 2;
    }
    auto start = Clock::now();
    if (HXCKillProcessByName(name.c_str()) != 1) return 3;
    auto took = Clock::now() - start;
    int s1 = kids.wait_status(polite);
    int s2 = kids.wait_status(stubborn);
    if (!(WIFSIGNALED(s1) && WTERMSIG(s1) == SIGTERM)) return 4;
    if (!(WIFSIGNALED(s2) && WTERMSIG(s2) == SIGKILL)) return 5;
    if (kids.status(other) != -1) return 6;  // a different name is left alone
    // The stubborn child forces the full grace period between the two signals. It must last about
    // three seconds; the bound leaves 100 ms of slack.
    if (took < std::chrono::milliseconds(2900)) return 7;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // No process of the name gives -1, the same result as a null name.
  EXPECT_EQ(HXCKillProcessByName((name + "none").c_str()), -1);
  EXPECT_EQ(HXCKillProcessByName(nullptr), -1);
}

// volatile sig_atomic_t is the type that a signal handler may write while the interrupted code
// reads it.
volatile sig_atomic_t g_got_term = 0;
void note_term(int) { g_got_term = 1; }

TEST(HXCKillProcessByName, NeverSignalsProcessOne) {
  // A process-id namespace of our own, whose process 1 shares the name that is killed.
  int status = run_in_child([] {
    // A new process-id namespace applies to children forked afterwards, not to the caller, so the
    // next fork becomes its process 1. Exit code 77 is passed up to mean that the namespaces or
    // mounts are not permitted, and the test is then skipped.
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 77;
    pid_t init = fork();
    if (init < 0) return 2;
    if (init == 0) {
      // Mounts are made private first, so the new /proc does not spread to the rest of the system.
      // The fresh /proc is needed because the old one shows the ids of the outer namespace.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        _exit(77);
      }
      prctl(PR_SET_NAME, "hxcinit");
      // The kernel discards signals sent to process 1 from inside its namespace when they have the
      // default action. With a handler a stray SIGTERM is delivered and recorded.
      signal(SIGTERM, note_term);
      pid_t caller = fork();
      // The forked caller inherits the name "hxcinit", so the name matches both itself and process
      // 1, and neither may be signalled. The parent check confirms that process 1 really is the
      // one at risk.
      if (caller == 0) _exit(getppid() == 1 && HXCKillProcessByName("hxcinit") == 1 ? 0 : 1);
      int st = 0;
      // A SIGTERM the caller sent would be pending before it ended, and so handled before
      // this wait returns.
      waitpid(caller, &st, 0);
      _exit(!exited_zero(st) ? 3 : g_got_term ? 4 : 0);
    }
    int st = 0;
    waitpid(init, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 5;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HXCDaemonize, DetachesWithStandardDescriptorsOnTheNullDevice) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // The original process exits inside this call. The daemon is no child of the test, so its
    // findings go through the pipe instead of a wait status.
    int rc = HXCDaemonize();
    // Only the daemon gets here.
    struct stat null_dev;
    stat("/dev/null", &null_dev);
    bool ok = rc == getpid() && getsid(0) == getpid();
    for (int fd = 0; fd < 3; ++fd) {
      struct stat st;
      // Comparing device numbers shows that each of the three descriptors refers to the null
      // device itself, whatever path it was opened by, and the access mode must allow both reading
      // and writing.
      ok = ok && fstat(fd, &st) == 0 && st.st_rdev == null_dev.st_rdev &&
           (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
    }
    char c = ok ? 'Y' : 'N';
    ssize_t n = write(fds[1], &c, 1);
    (void)n;
    _exit(0);
  }
  // With this copy closed, the read below gets end of input if the daemon dies without reporting,
  // instead of waiting forever.
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(exited_zero(status)) << "the parent leaves with 0";
  char c = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'Y');
  close(fds[0]);
}

// The hook takes no arguments, so the descriptor it writes to has to be global, and it must be set
// before HXCExit runs.
int g_hook_fd = -1;
void exit_hook() {
  ssize_t n = write(g_hook_fd, "H", 1);
  (void)n;
}

TEST(HXCExit, RunsTheExitHookAndEndsWithTheCode) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The return type is spelled out because the body has no return statement: HXCExit does not come
  // back.
  int status = run_in_child([&]() -> int {
    close(fds[0]);
    g_hook_fd = fds[1];
    HXCSetExitHook(exit_hook);
    HXCExit(42, nullptr);
  });
  close(fds[1]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  char c = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'H');
  close(fds[0]);
  // The hook was set in the child's copy of memory, so in this process none is in place and null
  // comes back.
  EXPECT_EQ(HXCSetExitHook(nullptr), nullptr);
}

TEST(HXCRelinquish, SleepsTheGivenTime) {
  auto start = Clock::now();
  HXCRelinquish(50);
  // Allows 5 ms less than asked for, to absorb timer rounding.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));
}

TEST(HXCPipes, ReadsBoundedByTheBufferBlockingOrNot) {
  int rd = -1, wr = -1, err = -1;
  ASSERT_EQ(HXCCreatePipe(&rd, &wr, &err), 1);
  EXPECT_EQ(err, 0);
  char buf[101];
  ssize_t n = -1;

  // Nothing waiting: a non-blocking read returns with nothing. Should it wait instead, a
  // byte that a watchdog writes after a while ends the wait, and the read returns that byte.
  {
    std::mutex m;
    std::condition_variable cv;
    bool returned = false, wrote = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return returned; })) {
        wrote = write(wr, "w", 1) == 1;
      }
    });
    EXPECT_EQ(HXCReadPipe(rd, 0, buf, 100, &n, &err), 1);
    {
      // Setting the flag under the mutex closes the gap between the watchdog's check and its
      // sleep, where the notification could get lost. `wrote` is read after the join, so it needs
      // no lock.
      std::lock_guard<std::mutex> lock(m);
      returned = true;
    }
    cv.notify_one();
    watchdog.join();
    EXPECT_EQ(n, 0) << "the read waited for data";
    // The test itself was held up past the watchdog: its byte is not part of what follows.
    if (n == 0 && wrote) {
      ASSERT_EQ(read(rd, buf, 1), 1);
    }
  }

  const std::string ten = "0123456789";
  EXPECT_EQ(HXCWritePipe(wr, ten.data(), ten.size(), &n, &err), 1);
  EXPECT_EQ(n, 10);
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(HXCReadPipe(rd, 0, buf, 100, &n, &err), 1);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(std::string(buf, 10), ten);
  EXPECT_EQ(buf[10], '\0') << "the buffer is cleared";

  const std::string many(300, 'm');
  EXPECT_EQ(HXCWritePipe(wr, many.data(), many.size(), &n, &err), 1);
  // A guard byte just behind the 100 bytes offered to the read. Of the 300 bytes written, the loop
  // takes 100 without blocking and 100 with blocking, which leaves 100 for the read after the
  // writer is closed.
  buf[100] = 'G';
  for (int blocking = 0; blocking < 2; ++blocking) {
    SCOPED_TRACE(blocking);
    EXPECT_EQ(HXCReadPipe(rd, blocking, buf, 100, &n, &err), 1);
    EXPECT_EQ(n, 100);
    EXPECT_EQ(buf[100], 'G') << "never more than the buffer";
  }

  close(wr);
  EXPECT_EQ(HXCReadPipe(rd, 1, buf, 100, &n, &err), 1);
  EXPECT_EQ(n, 100);
  // End of input counts as success with a length of 0, the same answer as a non-blocking read that
  // finds nothing. A real failure, such as a closed descriptor, returns 0 with the error set.
  EXPECT_EQ(HXCReadPipe(rd, 1, buf, 100, &n, &err), 1) << "end of input";
  EXPECT_EQ(n, 0);
  close(rd);
  EXPECT_EQ(HXCReadPipe(rd, 0, buf, 100, &n, &err), 0);
  EXPECT_EQ(err, EBADF);
}

TEST(HXCPipes, AWriteWithoutReaderFails) {
  int rd = -1, wr = -1;
  ASSERT_EQ(HXCCreatePipe(&rd, &wr, nullptr), 1);
  close(rd);
  // By default SIGPIPE would end the test process at the write. Ignoring it turns the missing
  // reader into EPIPE, and the old action is put back afterwards.
  auto old = signal(SIGPIPE, SIG_IGN);
  ssize_t n = -1;
  int err = 0;
  EXPECT_EQ(HXCWritePipe(wr, "abc", 3, &n, &err), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err, EPIPE);
  signal(SIGPIPE, old);
  close(wr);
}

TEST(HXCDescriptors, RedirectDuplicateAndCloseAll) {
  TempDir dir;
  int fd = open((dir / "f").c_str(), O_CREAT | O_RDWR, 0600);
  int copy = -1, err = -1;
  EXPECT_EQ(HXCDuplicateHandle(fd, &copy, 0, &err), 1);
  EXPECT_EQ(err, 0);
  EXPECT_NE(copy, fd);
  EXPECT_EQ(HXCRedirectHandle(fd, copy, &err), 1);
  EXPECT_EQ(HXCRedirectHandle(-5, copy, &err), 0);
  EXPECT_EQ(err, EBADF);
  EXPECT_EQ(HXCDuplicateHandle(-5, &copy, 0, &err), 0);
  EXPECT_EQ(err, EBADF);
  close(copy);
  close(fd);
  EXPECT_EQ(HXCGetMaxOpenFiles(), sysconf(_SC_OPEN_MAX));

  // Runs in a child because closing the standard descriptors would cut off the test's own output;
  // the exit code is what remains for reporting.
  int status = run_in_child([&] {
    int a = open("/dev/null", O_RDONLY);
    // Descriptor 200 lies far above the others, so the gap shows that closing does not stop at the
    // first unused number.
    int b = dup2(a, 200);
    if (a < 3 || b != 200) return 2;
    if (HXCCloseAllFilesExceptStd() != sysconf(_SC_OPEN_MAX)) return 3;
    if (fcntl(a, F_GETFD) != -1 || fcntl(200, F_GETFD) != -1) return 4;
    for (int i = 0; i < 3; ++i) {
      if (fcntl(i, F_GETFD) == -1) return 5;
    }
    HXCCloseAllFiles();
    return fcntl(0, F_GETFD) == -1 && fcntl(2, F_GETFD) == -1 ? 0 : 6;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(HXCQuoteShellArg, TheShellReadsTheQuotedTextBackAsOneWord) {
  const char* rows[] = {"plain", "/opt/x-1.2:a,b@c%d+e=f", "two words", "a; touch injected",
                        "$(id)", "`id`", "it's", "'", "\"q\"", "back\\slash", "", "new\nline",
                        "*", "~root", "a&b|c>d<e"};
  for (const char* r : rows) {
    SCOPED_TRACE(r);
    char quoted[256];
    size_t n = HXCQuoteShellArg(r, quoted, sizeof quoted);
    EXPECT_EQ(n, strlen(quoted));
    // The bar marks where a printed word ends, so an empty word or a trailing line feed is still
    // visible. If the quoting fell apart into several words, printf would repeat the format and
    // print extra bars.
    std::string cmd = "printf '%s|' ";
    cmd += quoted;
    char* out = nullptr;
    int code = -1;
    HXCCreatePipedProcess(cmd.c_str(), &out, nullptr, &code);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), std::string(r) + "|");
    delete[] out;
  }
  char buf[64];
  HXCQuoteShellArg("plain", buf, sizeof buf);
  EXPECT_STREQ(buf, "plain") << "plain words stay as they are";
  char small[4];
  // The full quoted form 'a b c' needs 7 characters, and that length is returned although three
  // fit. A result not below the buffer size therefore means a cut text, which lacks its closing
  // quote and must not go into a command.
  EXPECT_EQ(HXCQuoteShellArg("a b c", small, sizeof small), 7u);
  EXPECT_STREQ(small, "'a ");
}

TEST(HXCAgentNames, BuildsThePathsOfTheAgentPrograms) {
  char buf[64];
  // The result is the length of the full path: 6 for "/opt/h", 4 for "/bin", 5 for "/Disk" and 10
  // for "/DiskAgent".
  EXPECT_EQ(HXCMakeAgentName("/opt/h", "Disk", buf, sizeof buf), 25);
  EXPECT_STREQ(buf, "/opt/h/bin/Disk/DiskAgent");
  HXCMakeAgentNameFromDir("/opt/h", "Disk", buf, sizeof buf, 1);
  EXPECT_STREQ(buf, "/opt/h/bin/Disk/DiskAgent");
  // With 0 as the last argument the program is looked for directly in the given directory, without
  // the bin/Disk part.
  HXCMakeAgentNameFromDir("/opt/h", "Disk", buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "/opt/h/DiskAgent");
  HXCMakeAgentXML("/opt/h", "Disk", buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "/opt/h/bin/Disk/Disk.xml");
  HXCMakeHBAgentName("/opt/h", "Net", buf, sizeof buf);
  EXPECT_STREQ(buf, "/opt/h/bin/hb/Net/NetAgent");
  char small[10];
  // Ten bytes hold nine characters and the terminator, yet the returned length is still the full
  // 25, so the caller can tell that the path was cut.
  EXPECT_EQ(HXCMakeAgentName("/opt/h", "Disk", small, sizeof small), 25);
  EXPECT_STREQ(small, "/opt/h/bi");
}

// Runs `body` in a child whose /usr/sbin (and so /sbin) is a temporary directory holding
// stand-ins for reboot and shutdown that record their arguments in `log`. Returns the wait
// status, or -1 with `*skipped` when no private mount namespace can be made.
int with_fake_sbin(const TempDir& dir, const std::function<int()>& body, bool* skipped) {
  const std::string sbin = dir / "sbin";
  const std::string log = dir / "calls";
  mkdir(sbin.c_str(), 0755);
  // Logs the name the program was called by, a blank and its arguments. A call without arguments
  // therefore leaves a trailing blank, as in "reboot ".
  const std::string script = "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" + log + "'\n";
  write_text(sbin + "/reboot", script, 0755);
  write_text(sbin + "/shutdown", script, 0755);
  int status = run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return 77;
    }
    if (mount(sbin.c_str(), "/usr/sbin", nullptr, MS_BIND, nullptr) != 0) return 77;
    // Never reach the real programs: both names must be the stand-ins.
    if (read_text("/sbin/reboot") != script || read_text("/sbin/shutdown") != script) return 78;
    return body();
  });
  *skipped = WIFEXITED(status) && WEXITSTATUS(status) == 77;
  return status;
}

TEST(HXCSystemControl, StartsRebootAndShutdownWithoutAShell) {
  TempDir dir;
  bool skipped = false;
  const std::string log = dir / "calls";
  int status = with_fake_sbin(
      dir,
      [&] {
        if (HXCPanicSystem(nullptr) != 0) return 2;
        // The program is started without waiting for it, so the log may not exist yet when the
        // call returns.
        if (!wait_for_file(log)) return 3;
        int err = -1;
        if (HXCShutdownSystem(&err, 1) != 1 || err != 0) return 4;
        if (HXCRestartSystem(&err, 0) != 1 || err != 0) return 5;
        // A custom command relies on shell redirection to reach the log, unlike the built-in
        // reboot and shutdown calls.
        std::string cmd = "echo custom >> '" + log + "'";
        if (HXCPanicSystem(cmd.c_str()) != 0) return 6;
        // Each of the four calls leaves one line. The programs run on their own time, so the order
        // of the lines is not fixed and the test later searches for them one by one.
        const bool all_ran = wait_until([&] {
          const std::string text = read_text(log);
          return std::count(text.begin(), text.end(), '\n') == 4;
        });
        return all_ran ? 0 : 7;
      },
      &skipped);
  if (skipped) GTEST_SKIP() << "no private mount namespace (needs root)";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string text = read_text(log);
  EXPECT_NE(text.find("reboot -nf\n"), std::string::npos) << text;
  EXPECT_NE(text.find("shutdown \n"), std::string::npos) << text;
  EXPECT_NE(text.find("reboot \n"), std::string::npos) << text;
  EXPECT_NE(text.find("custom\n"), std::string::npos) << text;
}

}  // namespace
