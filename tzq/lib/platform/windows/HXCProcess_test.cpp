// Processes on Windows: starts, exit codes, argument quoting, pipes, counting and killing by
// name, all with the test child program.
#include "lib/platform/HXCProcess.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/platform/HXCFile.h"
#include "lib/platform/unix/CapturingLogSink.h"
#include "lib/platform/windows/WinTesting.h"

namespace {

using wintest::child_program;
using wintest::TempDir;

TEST(HXCCreateProcess, WaitsAndStoresTheExitCode) {
  int code = -1;
  // The exit code 7 differs from the initial -1, so the check on `code` also proves that the call
  // wrote it, after the child had ended.
  EXPECT_EQ(HXCCreateProcess(child_program().c_str(), "exit 7", 0, 1, nullptr, nullptr, nullptr,
                             &code),
            1);
  EXPECT_EQ(code, 7);
}

TEST(HXCCreateProcessID, GivesTheIdThatHXCWaitForProcessWaitsFor) {
  // The child ends only when this event is set, so its id is still its own below.
  std::string name = "hxc-wintest-" + std::to_string(GetCurrentProcessId());
  // Manual reset and not yet signalled: once set, the event stays set, so the child gets through
  // even if it starts to wait only after `SetEvent`.
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(go, nullptr);
  std::string args = "event " + name + " 7";
  unsigned long pid =
      HXCCreateProcessID(child_program().c_str(), args.c_str(), 0, 0, nullptr, nullptr);
  ASSERT_NE(pid, 0ul);
  // Held open, the ended process keeps its id for the wait.
  HANDLE held = OpenProcess(SYNCHRONIZE, FALSE, pid);
  ASSERT_NE(held, nullptr);
  // The event is set only after `held` is open. In the other order the child could end first, and
  // its id could be gone or belong to another process.
  SetEvent(go);
  int code = -1, err = -1;
  EXPECT_EQ(HXCWaitForProcess(pid, &code, &err), 1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(code, 7);
  CloseHandle(held);
  CloseHandle(go);
  // A program that cannot be started gives 0, which callers can tell from any id of a started
  // process.
  EXPECT_EQ(HXCCreateProcessID("C:\\no such dir\\x.exe", nullptr, 0, 0, nullptr, nullptr), 0ul);
}

TEST(HXCCreateProcess, MissingProgramWritesError10590WithTheSystemCode) {
  CapturingLogSink sink;
  TempDir dir;
  // The directory exists and only the file is missing, so the system code in the record is 2 (file
  // not found) and not 3 (path not found).
  std::string missing = dir.file("no such program.exe");
  int code = -1;
  EXPECT_EQ(HXCCreateProcess(missing.c_str(), "exit 7", 0, 1, nullptr, nullptr, nullptr, &code),
            0);
  // A failed start leaves the caller's exit code untouched.
  EXPECT_EQ(code, -1);
  auto records = sink.app(10590);
  // Stops the test when there is no record, since the lines below index `records[0]`.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, static_cast<u32>(SEV_ERR));
  EXPECT_EQ(records[0].text,
            "Cannot start \"" + missing + "\" exit 7. Error=2");
}

// A program path with a blank, and arguments with the characters a command interpreter or
// the argument splitter would read: each reaches the child as it stands.
TEST(HXCCreateProcessArgv, ArgumentsReachTheChildUnchanged) {
  TempDir dir;
  std::string program = dir.file("with blank.exe");
  ASSERT_TRUE(CopyFileA(child_program().c_str(), program.c_str(), TRUE));
  std::string out = dir.file("args out.txt");
  // Each word breaks a different simple way of quoting: the empty one vanishes without quotes, the
  // backslash in `tail\` would escape a closing quote put after it, and `x\"y` needs both its
  // backslash and its quote escaped.
  const std::vector<std::string> args = {"a & b", "\"c\"", "", "tail\\", "x\\\"y", "%PATH%",
                                         "two  blanks\t"};
  std::vector<char*> argv = {program.data(), const_cast<char*>("args"), out.data()};
  // The argument vector takes writable `char*`, so it points into copies. `copies` must not grow
  // or go away while `argv` is in use.
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  // The array carries no count; the null entry marks its end.
  argv.push_back(nullptr);
  int code = -1;
  ASSERT_EQ(HXCCreateProcessArgv(argv.data(), 1, nullptr, nullptr, nullptr, &code), 1);
  EXPECT_EQ(code, 0);
  std::string want;
  // The child writes one argument per line, so the empty argument shows as a blank line and one
  // that was lost or split changes the text.
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(wintest::read_file(out), want);
}

// An administrator's argument text is used as written, after the quoted program.
TEST(HXCCreateProcess, ProgramWithABlankAndArgumentTextAsWritten) {
  TempDir dir;
  std::string program = dir.file("with blank.exe");
  ASSERT_TRUE(CopyFileA(child_program().c_str(), program.c_str(), TRUE));
  std::string out = dir.file("out.txt");
  // Unescaped, the text ends in `"a & b" \"c\"`. The child's splitter drops the plain quotes and
  // keeps the escaped ones, which gives the two lines `a & b` and `"c"`.
  std::string args = "args \"" + out + "\" \"a & b\" \\\"c\\\"";
  int code = -1;
  ASSERT_EQ(HXCCreateProcess(program.c_str(), args.c_str(), 0, 1, nullptr, nullptr, nullptr,
                             &code),
            1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(wintest::read_file(out), "a & b\n\"c\"\n");
}

TEST(HXCQuoteWinArg, RefusesWhatDoesNotFit) {
  char buf[8] = "ab";
  // The argument is appended to what the buffer holds. Quoted it takes 9 characters, and with the
  // 2 already there and the terminator that makes 12, more than 8. A refusal leaves the old text
  // as it was.
  EXPECT_FALSE(HXCQuoteWinArg("a b c d", buf, sizeof buf));
  EXPECT_STREQ(buf, "ab");
  // Without blanks no quotes are added: 2 + 2 characters and the terminator take 5 of the 8 bytes.
  EXPECT_TRUE(HXCQuoteWinArg("cd", buf, sizeof buf));
  EXPECT_STREQ(buf, "abcd");
}

TEST(HXCCreatePipedProcess, DeliversAllOfALargeStandardErrorAndTheExitCode) {
  // A child blocks when its pipe is full, so a parent that waited for the exit before reading
  // could hang on output of this size.
  std::string line = "\"" + child_program() + "\" stderr 100000";
  // A non-null marker that is never dereferenced: finding null afterwards proves that the call
  // cleared it for the empty standard output.
  char* out = reinterpret_cast<char*>(1);
  char* err = nullptr;
  int code = -1;
  // Success is 0 here and a failed start is 1, the reverse of `HXCCreateProcess`.
  ASSERT_EQ(HXCCreatePipedProcess(line.c_str(), &out, &err, &code), 0);
  EXPECT_EQ(out, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(strlen(err), 100000u);
  EXPECT_EQ(std::string(err), std::string(100000, 'e'));
  EXPECT_EQ(code, 5);
  // The returned text belongs to the caller and is released with `delete[]`.
  delete[] err;
}

TEST(HXCCreatePipedProcess, ProgramThatCannotStartGivesOne) {
  TempDir dir;
  std::string line = "\"" + dir.file("missing.exe") + "\"";
  char* out = nullptr;
  char* err = nullptr;
  int code = -1;
  EXPECT_EQ(HXCCreatePipedProcess(line.c_str(), &out, &err, &code), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(err, nullptr);
}

// Starts `program` in "wait" mode with its standard input on a pipe the test holds.
struct Waiter {
  HXCHandle process = nullptr;
  // The test's end of the child's standard input. While it is open, a read by the child does not
  // meet the end of the input.
  HXCHandle in_write = nullptr;
  explicit Waiter(const std::string& program) {
    HXCHandle in_read = nullptr;
    int err = 0;
    EXPECT_EQ(HXCCreatePipe(&in_read, &in_write, &err), 1);
    // Keeps the write end out of child processes. A copy inherited by one of them would hold the
    // pipe open after this object has closed its own.
    SetHandleInformation(static_cast<HANDLE>(in_write), HANDLE_FLAG_INHERIT, 0);
    char mode[] = "wait";
    char* argv[] = {const_cast<char*>(program.c_str()), mode, nullptr};
    EXPECT_EQ(HXCCreateChildProcess(program.c_str(), argv, in_read, nullptr, nullptr, &process,
                                    &err),
              1)
        << err;
    // The child has its own copy of the read end by now, so the parent's is no longer needed.
    HXCCloseHandle(in_read);
  }
  ~Waiter() {
    // The constructor only records a failed start and carries on, so `process` can still be null
    // here.
    if (process != nullptr) {
      TerminateProcess(static_cast<HANDLE>(process), 0);
      HXCCloseHandle(process);
    }
    if (in_write != nullptr) HXCCloseHandle(in_write);
  }
  // A process handle becomes signalled when the process ends. With 0 the call does not wait but
  // only asks for the present state.
  bool ended_within(DWORD ms) {
    return WaitForSingleObject(static_cast<HANDLE>(process), ms) == WAIT_OBJECT_0;
  }
};

TEST(HXCGetProcessCount, MatchesTheNameWithoutCaseAndKillEndsExactlyThose) {
  TempDir dir;
  std::string named = dir.file("HxcCountChild.EXE");
  std::string other = dir.file("HxcOtherChild.exe");
  ASSERT_TRUE(CopyFileA(child_program().c_str(), named.c_str(), TRUE));
  ASSERT_TRUE(CopyFileA(child_program().c_str(), other.c_str(), TRUE));
  // Nothing with this name may run beforehand, or the exact counts below would be off.
  EXPECT_EQ(HXCGetProcessCount("hxccountchild.exe", nullptr), 0);
  {
    Waiter a(named), b(named), c(other);
    EXPECT_EQ(HXCGetProcessCount("hxccountchild.exe", nullptr), 2);
    EXPECT_EQ(HXCGetProcessCount("HXCOTHERCHILD.EXE", nullptr), 1);
    EXPECT_EQ(HXCKillProcessByName("hxccountchild.exe"), 0);
    // Termination may complete after the kill call has returned, hence the wait of up to 30
    // seconds.
    EXPECT_TRUE(a.ended_within(30000));
    EXPECT_TRUE(b.ended_within(30000));
    EXPECT_FALSE(c.ended_within(0));
    int state = -1, code = -1, err = -1;
    // The return value 1 says that the query worked, and `state` gives the answer: 1 for running,
    // 0 for ended. `a` can still be queried after its end because its handle is open.
    EXPECT_EQ(HXCIsProcessRunning(c.process, &state, &code, &err), 1);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(HXCIsProcessRunning(a.process, &state, &code, &err), 1);
    EXPECT_EQ(state, 0);
  }
  EXPECT_EQ(HXCKillProcessByName(nullptr), -1);
}

TEST(HXCGetProcessTimes, WritesUserAndSystemTimes) {
  char buf[512];
  HXCGetProcessTimes(buf, sizeof buf);
  int uh, um, us, ums, sh, sm, ss, sms;
  // `sscanf` returns how many numbers it stored. A wording that differs before the last number
  // stops the scan early and gives less than 8.
  EXPECT_EQ(sscanf(buf,
                   "user time\t%d, hours %d, minutes %d seconds %d milliseconds \n"
                   "system time\t%d hours %d minutes %d seconds %d milliseconds",
                   &uh, &um, &us, &ums, &sh, &sm, &ss, &sms),
            8)
      << buf;
}

TEST(HXCExit, RunsTheExitHookAndEndsWithTheCode) {
  // In a child of the test: the hook's line on standard output, then the code.
  EXPECT_EXIT(
      {
        HXCSetExitHook([] {
          // `EXPECT_EXIT` matches its pattern against the child's standard error, so the hook has
          // to write there.
          fputs("hook ran", stderr);
          fflush(stderr);
        });
        HXCExit(9, nullptr);
      },
      testing::ExitedWithCode(9), "hook ran");
}

}  // namespace
