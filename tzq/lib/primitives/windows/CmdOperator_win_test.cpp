// The command operator on Windows: copies of the test child program stand in for "xugrp", the
// managed host's "perl.exe" and the commands whose output is read; the package folder comes
// from a private copy of the machine key. Background runs are waited for through an event the
// stand-in sets, never by sleeping.
#include "lib/primitives/CmdOperator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/platform/HXCProcess.h"
#include "lib/platform/windows/WinTesting.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogTesting.h"
#include "lib/primitives/TierOperation.h"

namespace {

using Words = std::vector<std::string>;

// The child program as a Windows path (the build names it in Unix form, which is Z: here).
std::string child() {
  std::string p = "Z:" + std::string(HXC_WIN_CHILD);
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// The process logger, recording what is logged.
class RecordingLog {
 public:
  RecordingLog() {
    sink_ = tmpfile();
    log_.open("op", sink_, 0x12, nullptr);
    _unified_log_function__ = &log_;
  }
  ~RecordingLog() {
    _unified_log_function__ = nullptr;
    if (sink_ != nullptr) fclose(sink_);
  }
  size_t count(u32 sev) const {
    size_t n = 0;
    for (const auto& r : log_testing::RecordingQueue::records()) n += r.sev == sev ? 1 : 0;
    return n;
  }

 private:
  log_testing::LoggerScope scope_{"cmdop_win_test"};
  log_testing::RecordingQueue queue_;
  Log log_;
  FILE* sink_;
};

// The cluster product's and the package's folders (with blanks in their names), the daemon's
// home with the two scripts, and the stand-ins; each stand-in run appends its arguments to one
// record file and sets the event `done` waits on.
class Installation {
 public:
  Installation() {
    hxc_home_ = dir_.file("hxc home");
    package_ = dir_.file("fxqh package");
    tzq_home_ = dir_.file("tzq home");
    record_ = dir_.file("record");
    for (const std::string& d : {hxc_home_, package_, tzq_home_}) {
      CreateDirectoryA(d.c_str(), nullptr);
      CreateDirectoryA((d + "\\bin").c_str(), nullptr);
    }
    ok_ = !dir_.path().empty() && machine_.ok() &&
          CopyFileA(child().c_str(), (hxc_home_ + "\\bin\\xugrp.exe").c_str(), TRUE) &&
          CopyFileA(child().c_str(), (hxc_home_ + "\\bin\\xulog.exe").c_str(), TRUE) &&
          CopyFileA(child().c_str(), (package_ + "\\bin\\perl.exe").c_str(), TRUE) &&
          machine_.set("SOFTWARE\\Korvane\\FXQH", "InstallDir", package_.c_str());
    wintest::write_file(tzq_home_ + "\\bin\\execTierCmd.pl", "# tier script\n");
    wintest::write_file(tzq_home_ + "\\bin\\CmdExec.pl", "# command runner\n");
    const std::string event = "hxc-cmdop-test-" + std::to_string(GetCurrentProcessId());
    done_ = CreateEventA(nullptr, FALSE, FALSE, event.c_str());
    ok_ = ok_ && done_ != nullptr;
    env_.set("HXC_HOME", hxc_home_.c_str());
    env_.set("TZQ_HOME", tzq_home_.c_str());
    env_.set("HXC_WINTEST_RECORD", record_.c_str());
    env_.set("HXC_WINTEST_DONE", event.c_str());
  }
  ~Installation() {
    if (done_ != nullptr) CloseHandle(done_);
  }
  bool ok() const { return ok_; }
  // Started (1) and the stand-in has run.
  bool ran(int started) const { return started == 1 && WaitForSingleObject(done_, 60000) == WAIT_OBJECT_0; }
  std::string recorded() const { return wintest::read_file(record_); }
  std::string xugrp() const { return hxc_home_ + "\\bin\\xugrp"; }
  std::string xulog() const { return hxc_home_ + "\\bin\\xulog"; }
  std::string perl() const { return package_ + "\\bin\\perl.exe"; }
  std::string script(const char* name) const { return tzq_home_ + "\\bin\\" + name; }

 private:
  wintest::TempDir dir_;
  wintest::PrivateMachineKey machine_;
  wintest::EnvGuard env_;
  std::string hxc_home_, package_, tzq_home_, record_;
  HANDLE done_ = nullptr;
  bool ok_ = false;
};

// One run as the stand-in records it.
std::string run(const Words& argv) {
  std::string r;
  for (const std::string& a : argv) r += a + '\0';
  return r + "\n";
}

TEST(CmdOperatorWindows, EveryValueReachesTheCommandsAndTheScriptsAsOneArgument) {
  RecordingLog log;
  Installation inst;
  ASSERT_TRUE(inst.ok());
  const Words values = {"it's \"quoted\" & two words", "tail\\", "a\\\"b", "%PATH%",
                        "|x<y>^z", "line\nfeed"};
  std::string want;
  for (const std::string& v : values) {
    CmdOperator o("xugrp", "-online", v.c_str(), true);
    ASSERT_TRUE(inst.ran(o.dispatch())) << v;
    want += run({inst.xugrp(), "-online", v, "-any"});
    ASSERT_TRUE(inst.ran(o.dispatch_via_cmdexec(v.c_str(), 3, v.c_str()))) << v;
    want += run({inst.perl(), inst.script("CmdExec.pl"), v, "3", v, inst.xugrp(), "-online", v,
                 "-any"});
    TierOperation op;
    op.obj_name = v.c_str();
    op.action = "online";
    ASSERT_TRUE(inst.ran(CmdOperator::exec_tier_cmd(op.to_cmd_opts()))) << v;
    want += run({inst.perl(), inst.script("execTierCmd.pl"), "--object-name", v, "--action",
                 "online"});
  }
  CmdOperator o("xugrp", "-clear", "g", true);
  o.generate();
  ASSERT_TRUE(inst.ran(o.log_to_xulog(SEV_ERR)));
  want += run({inst.xulog(), "-add",
               "Korvane Tessarines invoked the following command: " + inst.xugrp() + " -clear g",
               "-sev", "I"});
  EXPECT_EQ(inst.recorded(), want);
  EXPECT_EQ(log.count(SEV_ERR), 0u);
}

TEST(CmdOperatorWindows, AProgramThatIsNotThereOrNotAFullPathIsNotStarted) {
  RecordingLog log;
  Installation inst;
  ASSERT_TRUE(inst.ok());
  ASSERT_TRUE(DeleteFileA((inst.xugrp() + ".exe").c_str()));
  CmdOperator o("xugrp", "-online", "g", true);
  EXPECT_EQ(o.dispatch(), 0);
  EXPECT_EQ(CmdOperator::start_background({"xugrp.exe", "-online", "g"}), 0);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(inst.recorded(), "");
}

TEST(CmdOperatorWindowsRead, GivesTheOutputAndTheExitCode) {
  wintest::EnvGuard env;
  env.set("HXC_CMDOP_OUT", " \tword\r\n");
  std::string out = "old";
  EXPECT_EQ(CmdOperator::read_cmd_output({child(), "env", "HXC_CMDOP_OUT"}, &out), 0);
  EXPECT_EQ(out, "word");
  EXPECT_EQ(CmdOperator::read_cmd_output({child(), "exit", "3"}, &out), 3);
  // Standard error is not read.
  EXPECT_EQ(CmdOperator::read_cmd_output({child(), "stderr", "1"}, &out), 5);
  EXPECT_EQ(out, "");
  EXPECT_EQ(CmdOperator::read_cmd_output({"C:\\no such folder\\program.exe"}, &out), 1);
  EXPECT_EQ(CmdOperator::read_cmd_output({"hxc_wintest_child.exe", "exit", "0"}, &out), 1)
      << "a program without its folder is not searched for";
  EXPECT_EQ(CmdOperator::read_cmd_output({}, &out), 1);
}

TEST(CmdOperatorWindowsRead, EndsACommandStillRunningAtTheTimeLimit) {
  RecordingLog log;
  wintest::TempDir dir;
  const std::string name = "cmdop-wait-" + std::to_string(GetCurrentProcessId()) + ".exe";
  const std::string program = dir.file(name);
  ASSERT_TRUE(CopyFileA(child().c_str(), program.c_str(), TRUE));
  const int limit = CmdOperator::set_read_timeout_ms(500);
  std::string out;
  const ULONGLONG start = GetTickCount64();
  // Runs for a minute unless ended.
  EXPECT_EQ(CmdOperator::read_cmd_output({program, "wait"}, &out), -1);
  EXPECT_GE(GetTickCount64() - start, 500u);
  EXPECT_EQ(log.count(SEV_ERR), 1u);
  EXPECT_EQ(HXCGetProcessCount(name.c_str(), nullptr), 0) << "the command was not ended";
  CmdOperator::set_read_timeout_ms(limit);
  // Reading goes on afterwards.
  EXPECT_EQ(CmdOperator::read_cmd_output({child(), "exit", "0"}, &out), 0);
}

TEST(CmdOperatorWindowsRead, KeepsTheFirstMebibyteOfALongOutputAndNotesTheCut) {
  RecordingLog log;
  std::string out;
  EXPECT_EQ(CmdOperator::read_cmd_output({child(), "stdout", "3145728"}, &out), 0);
  EXPECT_EQ(out, std::string(HXC_READ_OUTPUT_LIMIT, 'x'));
  EXPECT_EQ(log.count(SEV_WARN), 1u);
  EXPECT_EQ(CmdOperator::read_cmd_output({child(), "stdout", "1048576"}, &out), 0);
  EXPECT_EQ(out, std::string(HXC_READ_OUTPUT_LIMIT, 'x'));
  EXPECT_EQ(log.count(SEV_WARN), 1u) << "exactly a mebibyte is kept whole";
}

}  // namespace
