// Names that a shell would read as commands, handed to every function that runs a program:
// only the intended program may run, and it must see the name as it stands.
//
// The search path starts with a directory of decoys named like the commands the names try to
// run ("touch", "id"); a decoy that runs records itself, so an injected command is seen even
// when it leaves no other trace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSignal.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "lib/platform/unix/SyslogCapture.h"

namespace {

const char* const kNames[] = {
    "a; touch injected",
    "$(id)",
    "`id`",
    "$(touch injected)",
    "a && touch injected",
    "a | touch injected",
    "x\" ; touch injected ; \"",
    "' ; touch injected ; '",
    "a\ntouch injected",
    "-rf",
};

class CommandInjection : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(mkdir(decoys_.c_str(), 0755), 0);
    for (const char* cmd : {"touch", "id"}) {
      ASSERT_TRUE(write_text(decoys_ + "/" + cmd,
                             "#!/bin/sh\necho \"" + std::string(cmd) + " $*\" >> '" + log_ +
                                 "'\n",
                             0755));
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    const char* path = getenv("PATH");
    old_path_ = path != nullptr ? path : "/usr/bin:/bin";
    setenv("PATH", (decoys_ + ":" + old_path_).c_str(), 1);
    ASSERT_EQ(chdir(work_.c_str()), 0);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    // Nothing else ran.
    EXPECT_EQ(read_text(log_), "");
    EXPECT_FALSE(exists(work_ + "/injected"));
    EXPECT_FALSE(exists(dir_ / "injected"));
  }

  // A script that records its arguments, one per line in brackets, into `out`.
  std::string recorder(const std::string& name, const std::string& out) {
    const std::string path = dir_ / name;
    write_text(path, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + out +
                         ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n",
               0755);
    return path;
  }

  static std::string bracketed(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) out += "[" + a + "]\n";
    return out;
  }

  TempDir dir_;
  const std::string decoys_ = dir_ / "decoys";
  const std::string log_ = dir_ / "decoy.log";
  const std::string work_ = dir_.path();
  std::string old_cwd_;
  std::string old_path_;
};

bool any_ends_with(const std::vector<std::string>& lines, const std::string& tail) {
  for (const auto& l : lines) {
    if (ends_with(l, tail)) return true;
  }
  return false;
}

std::string wait_for(const std::string& path) {
  wait_until([&] { return exists(path); });
  return read_text(path);
}

// The harness itself: an unquoted name on a command line is caught by the decoys.
TEST_F(CommandInjection, TheDecoysCatchAnInjectedCommand) {
  std::string line = std::string("echo ") + kNames[0] + " " + kNames[1];
  HXCsystem(line.c_str(), nullptr, 0, nullptr);
  EXPECT_EQ(read_text(log_), "id \ntouch injected\n");
  unlink(log_.c_str());
}

TEST_F(CommandInjection, FileFunctionsTakeNamesAsTheyStand) {
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const std::string sub = dir_ / (std::string("d ") + name);
    EXPECT_EQ(HXCMakeDir((sub + "/" + name).c_str()), 0);
    EXPECT_TRUE(HXCCheckDir((sub + "/" + name).c_str()));

    const std::string src = sub + "/src " + name;
    const std::string dst = sub + "/dst " + name;
    ASSERT_TRUE(write_text(src, name));
    int err = -1;
    EXPECT_EQ(HXCCopyFile(src.c_str(), dst.c_str(), 1, &err), 0);
    EXPECT_EQ(read_text(dst), name);
  }
}

TEST_F(CommandInjection, ProcessListingComparesNamesOnly) {
  // Other tests (run at the same time) name their processes after the hostile names: each name
  // here ends with this run's own number, so that no process can bear it.
  for (const char* hostile : kNames) {
    SCOPED_TRACE(hostile);
    const std::string name = hostile + (" " + std::to_string(getpid()));
    EXPECT_EQ(HXCGetProcessCount(name.c_str(), name.c_str()), 0);
    EXPECT_EQ(HXCKillProcessByName(name.c_str()), -1);
  }
  // A process whose command name holds shell characters is found and ended by that name. The
  // name is this run's own: other tests (run at the same time) name their processes after the
  // hostile names too, and must neither be counted nor ended here.
  const std::string comm = ("p; touch " + std::to_string(getpid() % 1000000)).substr(0, 15);
  ASSERT_EQ(HXCGetProcessCount(comm.c_str(), nullptr), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_NAME, comm.c_str());
    ssize_t n = write(ready[1], "r", 1);
    (void)n;
    for (;;) pause();
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(HXCGetProcessCount(comm.c_str(), nullptr), 1);
  // Reaped as soon as it ends, so that it stops existing.
  int status = 0;
  std::thread wait_child([&] { waitpid(child, &status, 0); });
  EXPECT_EQ(HXCKillProcessByName(comm.c_str()), 1);
  wait_child.join();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(CommandInjection, ProgramsStartedFromArgumentVectorsSeeEachArgumentWhole) {
  std::vector<std::string> names(std::begin(kNames), std::end(kNames));
  const std::string out = dir_ / "args";

  // A service whose own name is hostile, started with the names as its argument text.
  const std::string service = recorder("svc; touch injected", out);
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    unlink(out.c_str());
    int err = -1;
    ASSERT_EQ(HXCStartService(service.c_str(), name, &err, nullptr), 1);
    // The argument text is split at blanks, tabs and line feeds, and at nothing else.
    std::vector<std::string> words;
    std::string copy = name;
    size_t at = 0;
    while (at < copy.size()) {
      size_t end = copy.find_first_of(" \t\n", at);
      if (end == std::string::npos) end = copy.size();
      if (end > at) words.push_back(copy.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(wait_for(out), bracketed(words));
  }

  std::vector<char*> argv;
  std::string program = recorder("rec $(id)", out);
  argv.push_back(program.data());
  for (auto& n : names) argv.push_back(n.data());
  argv.push_back(nullptr);
  unlink(out.c_str());
  int status = -1;
  ASSERT_EQ(HXCCreateProcessArgv(argv.data(), 1, nullptr, nullptr, nullptr, &status), 1);
  EXPECT_EQ(read_text(out), bracketed(names));
  unlink(out.c_str());
  ASSERT_EQ(HXCCreateProcessArgv(argv.data(), 0, "TS", "1", nullptr, nullptr), 1);
  EXPECT_EQ(wait_for(out), bracketed(names));

  std::vector<char*> pargv;
  std::string printf_prog = "printf";
  std::string fmt = "<%s>";
  pargv.push_back(printf_prog.data());
  pargv.push_back(fmt.data());
  for (auto& n : names) pargv.push_back(n.data());
  pargv.push_back(nullptr);
  char* text = nullptr;
  int code = -1;
  EXPECT_EQ(HXCCreatePipedProcessArgv(pargv.data(), &text, &code), 0);
  std::string expected;
  for (auto& n : names) expected += "<" + n + ">";
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), expected);
  delete[] text;
}

TEST_F(CommandInjection, CommandLinesCarryNamesQuotedAsOneWord) {
  const std::string out = dir_ / "args";
  const std::string program = recorder("rec", out);
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    char quoted[512];
    HXCQuoteShellArg(name, quoted, sizeof quoted);
    const std::string args = std::string(quoted) + " " + quoted;
    const std::string two = bracketed({name, name});

    unlink(out.c_str());
    EXPECT_EQ(HXCCreateProcess(program.c_str(), args.c_str(), 0, 1, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(read_text(out), two);
    unlink(out.c_str());
    EXPECT_EQ(HXCCreateProcessExitStatus(program.c_str(), args.c_str(), 0, 1, "RT", nullptr,
                                         nullptr),
              0);
    EXPECT_EQ(read_text(out), two);
    unlink(out.c_str());
    EXPECT_GT(HXCCreateProcessID(program.c_str(), args.c_str(), 0, 1, nullptr, nullptr), 0);
    EXPECT_EQ(read_text(out), two);
    unlink(out.c_str());
    EXPECT_EQ(HXCsystem((program + " " + args).c_str(), nullptr, 0, nullptr) & 0xffff, 0);
    EXPECT_EQ(read_text(out), two);
    unlink(out.c_str());
    char* text = nullptr;
    int code = -1;
    EXPECT_EQ(HXCCreatePipedProcess((program + " " + args).c_str(), &text, nullptr, &code), 0);
    delete[] text;
    EXPECT_EQ(read_text(out), two);
    unlink(out.c_str());
    EXPECT_EQ(HXCPanicSystem((program + " " + args).c_str()), 0);
    EXPECT_EQ(wait_for(out), two);
  }
}

TEST_F(CommandInjection, TheSnmpTrapCommandPassesEveryValueAsOneArgument) {
  const std::string out = dir_ / "args";
  const std::string program = recorder("snmp `id`", out);
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    char* cmd = nullptr;
    HXCCreateSnmpCommand(&cmd, program.c_str(), 162, name, 5, name, name);
    unlink(out.c_str());
    char* text = nullptr;
    int code = -1;
    EXPECT_EQ(HXCCreatePipedProcess(cmd, &text, nullptr, &code), 0);
    delete[] text;
    delete[] cmd;
    EXPECT_EQ(read_text(out),
              bracketed({"-p162", std::string("-c") + name, name, "", "", "6", "5", "",
                         "1.3.6.1.4.1", "octetstringascii", name}));
  }
}

TEST_F(CommandInjection, TheCrashPathRunsOnlyItsOwnPrograms) {
  // The process name goes into the stack file's name and HXC_HOME into the script's path.
  const std::string home = dir_ / "home $(touch injected); touch injected";
  ASSERT_EQ(HXCMakeDir((home + "/bin").c_str()), 0);
  const std::string diag_out = dir_ / "diag-args";
  ASSERT_TRUE(write_text(home + "/bin/tzq_diag",
                         "#!/bin/sh\nprintf '[%s]' \"$@\" > '" + diag_out + "'\n", 0755));
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    unlink(diag_out.c_str());
    std::vector<std::string> messages;
    bool skipped = false;
    const std::string cwd = work_;
    ASSERT_TRUE(capture_syslog(
        [&] {
          prctl(PR_SET_NAME, name);
          setenv("HXC_HOME", home.c_str(), 1);
          HXCDumpStack();
          HXCRunDiag();
        },
        &messages, &skipped));
    if (skipped) GTEST_SKIP() << "no private mount namespace (needs root)";
    EXPECT_TRUE(any_ends_with(messages, "Completed execution of the diagnostics script"));
    // The script got the process id and nothing else.
    const std::string got = read_text(diag_out);
    EXPECT_TRUE(got.size() > 2 && got.front() == '[' && got.back() == ']' &&
                got.find_first_not_of("0123456789", 1) == got.size() - 1)
        << got;
  }
  // One stack file per run, each named by the process id and the name as one component.
  int stacks = 0;
  for (auto& e : std::filesystem::directory_iterator(work_)) {
    if (e.path().filename().string().rfind("stack_", 0) == 0) ++stacks;
  }
  EXPECT_EQ(stacks, static_cast<int>(std::size(kNames)));
}

}  // namespace
