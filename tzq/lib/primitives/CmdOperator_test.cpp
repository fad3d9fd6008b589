// The command operator against doubles of "xugrp", "xulog", the perl of the managed host and
// the product's scripts, bound over /opt in a private mount namespace. Each case runs in a
// child; background runs are waited for through the doubles' FIFO, never by sleeping.
#include "lib/primitives/CmdOperator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/commoncmd/ScriptDoubles.h"
#include "lib/platform/HXCProcess.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogTesting.h"
#include "lib/primitives/TierOperation.h"

namespace {

using script_doubles::Doubles;
using script_doubles::lines;
using script_doubles::with_doubles;
using Words = std::vector<std::string>;

const std::string kXugrp = "/opt/QLNShxc/bin/xugrp";
const std::string kPerl = "/opt/QLNSfxqh/bin/perl";

// The logger of a child, recording numbered messages.
class ChildLog {
 public:
  explicit ChildLog(bool tier_debug = false) {
    sink_ = tmpfile();
    log_.open("op", sink_, 0x12, nullptr);
    if (tier_debug) log_.enable_debug("DBG_TPC");
    _unified_log_function__ = &log_;
  }
  ~ChildLog() {
    _unified_log_function__ = nullptr;
    fclose(sink_);
  }
  size_t errors() const { return count(SEV_ERR); }
  size_t count(u32 sev) const {
    size_t n = 0;
    for (const auto& r : log_testing::RecordingQueue::records()) n += r.sev == sev ? 1 : 0;
    return n;
  }

 private:
  log_testing::LoggerScope scope_{"cmdop_test"};
  log_testing::RecordingQueue queue_;
  Log log_;
  FILE* sink_;
};

// A FIFO the doubles write to when $DONE names it.
struct Done {
  explicit Done(const Doubles& d) : path(d.dir / "done") {
    mkfifo(path.c_str(), 0600);
    setenv("DONE", path.c_str(), 1);
  }
  // Started: wait for the double to finish.
  bool waited(int started) const { return started == 1 && read_text(path) == "done\n"; }
  std::string path;
};

TEST(CmdOperator, GeneratesTheGroupCommandsWordsAndRunsThem) {
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_doubles(d, [&] {
    ChildLog log;
    Done done(d);
    for (const char* op : {"-online", "-switch", "-takeover", "-clear", "-offline"}) {
      CmdOperator o("xugrp", op, "g", true);
      CHECK_OR(2, done.waited(o.dispatch()));
    }
    CmdOperator* flush = CmdOperator::create("xugrp", "-flush", "g", false);
    CHECK_OR(3, flush->get_args() == nullptr && flush->get_fq_cmd() == kXugrp);
    CmdOperator::remove(flush);
    CHECK_OR(4, flush == nullptr);
    return 0;
  });
  EXPECT_RAN(status);
  EXPECT_EQ(d.recorded(), lines({kXugrp, "-online", "g", "-any"}) +
                              lines({kXugrp, "-switch", "g", "-any", "-localclus"}) +
                              lines({kXugrp, "-online", "-force", "g", "-any"}) +
                              lines({kXugrp, "-clear", "g"}) + lines({kXugrp, "-offline", "g", "-any"}));
}

TEST(CmdOperator, RunsTheTierScriptCmdExecAndTheLogLine) {
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_doubles(d, [&] {
    ChildLog log(true);
    Done done(d);
    TierOperation op;
    op.tier_type = "HXC";
    op.obj_name = "web";
    op.obj_type = "group";
    op.action = "online";
    op.task_id = "T1";
    op.subtask_id = 3;
    CHECK_OR(2, done.waited(CmdOperator::exec_tier_cmd(op.to_cmd_opts())));
    CmdOperator o("xugrp", "-online", "g", true);
    CHECK_OR(3, done.waited(o.dispatch_via_cmdexec("T1", 3, "east")));
    CHECK_OR(4, done.waited(o.log_to_xulog(SEV_ERR)));
    // Nothing to run: 0 and no process.
    Words empty;
    CHECK_OR(5, CmdOperator::exec_tier_cmd(&empty) == 0);  // the caller keeps an empty list
    CHECK_OR(6, CmdOperator::exec_tier_cmd(nullptr) == 0);
    unsetenv("TZQ_HOME");
    CHECK_OR(7, done.waited(CmdOperator::exec_tier_cmd(new Words{"--action", "query"})));
    return 0;
  });
  EXPECT_RAN(status);
  EXPECT_EQ(d.recorded(),
            lines({kPerl, d.home + "/bin/execTierCmd.pl", "--tier-type", "HXC", "--object-name", "web",
                   "--object-type", "group", "--action", "online", "--task-id", "T1", "--subtask-id",
                   "3", "--dbg"}) +
                lines({kPerl, d.home + "/bin/CmdExec.pl", "T1", "3", "east", kXugrp, "-online", "g",
                       "-any"}) +
                lines({"/opt/QLNShxc/bin/xulog", "-add",
                       "Korvane Tessarines invoked the following command: " + kXugrp + " -online g -any",
                       "-sev", "I"}) +
                lines({kPerl, "/opt/QLNStzq/bin/execTierCmd.pl", "--action", "query"}));
}

// A tier script that is not there is not handed to the perl (which would end at once with
// nothing reported back): 0, the text naming the script, nothing run.
TEST(CmdOperator, ATierScriptThatIsNotThereIsNotRun) {
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  const std::string script = d.home + "/bin/execTierCmd.pl";
  ASSERT_EQ(unlink(script.c_str()), 0);
  int status = with_doubles(d, [&] {
    ChildLog log;
    std::string error;
    CHECK_OR(2, CmdOperator::exec_tier_cmd(new Words{"--action", "online"}, &error) == 0);
    CHECK_OR(3, error == script + " could not be run (" + script + ": No such file or directory)");
    CHECK_OR(4, log.errors() == 0);
    // Without a place for the text, it is logged.
    CHECK_OR(5, CmdOperator::exec_tier_cmd(new Words{"--action", "online"}) == 0);
    CHECK_OR(6, log.errors() == 1);
    // A directory in its place is not run either.
    CHECK_OR(7, mkdir(script.c_str(), 0755) == 0);
    CHECK_OR(8, CmdOperator::exec_tier_cmd(new Words{"--action", "online"}, &error) == 0);
    CHECK_OR(9, error == script + " could not be run (" + script + ": not a regular file)");
    return 0;
  });
  EXPECT_RAN(status);
  EXPECT_EQ(d.recorded(), "");
}

TEST(CmdOperator, EveryValueReachesTheCommandAsOneArgument) {
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  const std::string marker = d.dir / "decoy-ran";
  const std::string decoy = d.dir / "decoy";
  write_text(decoy, "#!/bin/sh\ntouch " + marker + "\n", 0755);
  const std::vector<std::string> values = {
      "it's \"quoted\"", "two words", "a;" + decoy, "$(" + decoy + ")", "`" + decoy + "`",
      "line\nfeed", "|" + decoy + "&", "*"};
  int status = with_doubles(d, [&] {
    ChildLog log;
    Done done(d);
    for (const std::string& v : values) {
      TierOperation op;
      op.obj_name = v.c_str();
      op.source_cluster = v.c_str();
      CHECK_OR(2, done.waited(CmdOperator::exec_tier_cmd(op.to_cmd_opts())));
      CmdOperator o("xugrp", "-clear", v.c_str(), false);
      CHECK_OR(3, done.waited(o.dispatch_via_cmdexec(v.c_str(), 1, v.c_str())));
    }
    return 0;
  });
  EXPECT_RAN(status);
  std::string want, counts;
  for (const std::string& v : values) {
    want += lines({kPerl, d.home + "/bin/execTierCmd.pl", "--object-name", v, "--source-cluster", v});
    want += lines({kPerl, d.home + "/bin/CmdExec.pl", v, "1", v, kXugrp, "-clear", v});
    counts += "5\n7\n";
  }
  EXPECT_EQ(d.recorded(), want);
  EXPECT_EQ(d.recorded_counts(), counts);
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the decoy ran";
}

TEST(CmdOperator, RefusesOptionLikeGroupNamesAndOverlongCommands) {
  Doubles d;
  ASSERT_TRUE(d.dir.ok());
  int status = with_doubles(d, [&] {
    ChildLog log;
    Done done(d);
    for (const char* name : {"-force", "-any", ""}) {
      CmdOperator o("xugrp", "-online", name, true);
      CHECK_OR(2, o.dispatch() == 0 && o.is_refused());
      CHECK_OR(3, o.dispatch_via_cmdexec("T", 1, "c") == 0);
    }
    CHECK_OR(4, log.errors() == 3);
    // The perl, the script and one blank each before the word: a word that brings the whole to
    // 4095 characters runs, one more character is refused, not cut.
    const size_t fixed = kPerl.size() + 1 + (d.home + "/bin/execTierCmd.pl").size() + 1;
    CHECK_OR(5, done.waited(CmdOperator::exec_tier_cmd(new Words{std::string(4095 - fixed, 'w')})));
    CHECK_OR(6, CmdOperator::exec_tier_cmd(new Words{std::string(4096 - fixed, 'w')}) == 0);
    CHECK_OR(7, log.errors() == 5);  // the three names, the overlong start and its reason
    std::string out;
    CHECK_OR(8, CmdOperator::read_cmd_output({"/bin/echo", std::string(4090, 'x')}, &out) != 0);
    return 0;
  });
  EXPECT_RAN(status);
  EXPECT_EQ(d.recorded_counts(), "2\n");
}

TEST(CmdOperatorRead, GivesTheOutputAndTheStatus) {
  std::string out = "old";
  EXPECT_EQ(CmdOperator::read_cmd_output({"/bin/sh", "-c", "printf 'word\\n'"}, &out), 0);
  EXPECT_EQ(out, "word");
  EXPECT_NE(CmdOperator::read_cmd_output({"/bin/sh", "-c", "echo partial; exit 1"}, &out), 0);
  EXPECT_EQ(CmdOperator::read_cmd_output({"/bin/sh", "-c", "echo err >&2; exit 0"}, &out), 0);
  EXPECT_EQ(out, "");  // standard error is not read
  EXPECT_NE(CmdOperator::read_cmd_output({"/nonexistent/program"}, &out), 0);
  EXPECT_NE(CmdOperator::read_cmd_output({}, &out), 0);
}

TEST(CmdOperatorRead, EndsACommandStillRunningAtTheTimeLimit) {
  int status = run_in_child([] {
    ChildLog log;
    const int limit = CmdOperator::set_read_timeout_ms(200);
    std::string out;
    // Prints, then never ends by itself.
    int r = CmdOperator::read_cmd_output({"/bin/sh", "-c", "echo begun; exec sleep 1000"}, &out);
    CHECK_OR(2, r != 0);
    CHECK_OR(3, log.errors() == 1);
    // A command that closes its output and keeps running is caught by the same limit.
    r = CmdOperator::read_cmd_output({"/bin/sh", "-c", "exec >&-; exec sleep 1000"}, &out);
    CHECK_OR(4, r != 0 && log.errors() == 2);
    // Reading goes on afterwards, within the usual limit (a loaded machine may take longer
    // than the short one to start even a quick command).
    CmdOperator::set_read_timeout_ms(limit);
    CHECK_OR(5, CmdOperator::read_cmd_output({"/bin/sh", "-c", "echo quick"}, &out) == 0);
    CHECK_OR(6, out == "quick");
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << "check " << WEXITSTATUS(status);
}

// A command that prints without end: its first mebibyte is kept, the rest read and dropped
// (so it is not held up and ends by itself), and the cut is logged. Exactly a mebibyte is
// kept whole and nothing is said.
TEST(CmdOperatorRead, KeepsTheFirstMebibyteOfALongOutputAndNotesTheCut) {
  int status = run_in_child([] {
    ChildLog log;
    std::string out;
    int r = CmdOperator::read_cmd_output({"/bin/sh", "-c", "head -c 3145728 /dev/zero | tr '\\0' x"}, &out);
    CHECK_OR(2, r == 0);
    CHECK_OR(3, out == std::string(HXC_READ_OUTPUT_LIMIT, 'x'));
    CHECK_OR(4, log.count(SEV_WARN) == 1);
    r = CmdOperator::read_cmd_output({"/bin/sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' y"}, &out);
    CHECK_OR(5, r == 0 && out == std::string(HXC_READ_OUTPUT_LIMIT, 'y'));
    CHECK_OR(6, log.count(SEV_WARN) == 1);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << "check " << WEXITSTATUS(status);
}

TEST(CmdOperatorRead, ChildrenStartCleanWhateverTheDaemonHolds) {
  int status = run_in_child([] {
    // The caller ignores SIGPIPE, blocks SIGUSR1 and holds an inheritable descriptor.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    int fd = open("/dev/null", O_RDONLY);
    CHECK_OR(2, fd >= 0 && dup2(fd, 47) == 47);
    std::string out;
    CHECK_OR(3, CmdOperator::read_cmd_output(
                    {"/bin/sh", "-c",
                     // Read by the shell itself: a shell blocks signals for a moment
                     // while it starts a child, which a child reading its status could see.
                     "test -e /proc/$$/fd/47 && echo open || echo closed; "
                     "while read -r l; do case $l in Sig*) echo \"$l\";; esac; done "
                     "< /proc/$$/status"},
                    &out) == 0);
    // SIGPIPE is bit 13 of the ignored set; a shell ignores nothing else by itself here.
    CHECK_OR(4, out.find("closed") == 0);
    CHECK_OR(5, out.find("SigBlk:\t0000000000000000") != std::string::npos);
    size_t ign = out.find("SigIgn:\t");
    CHECK_OR(6, ign != std::string::npos);
    unsigned long long bits = std::stoull(out.substr(ign + 8, 16), nullptr, 16);
    CHECK_OR(7, (bits & (1ULL << (SIGPIPE - 1))) == 0);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << "check " << WEXITSTATUS(status);
}

}  // namespace
