// Test doubles of the programs outside the system that the host configuration and the command
// operator run: the managed-host package's perl, host UUID tool and control script, the
// cluster product's "xugrp" and "xulog", and the product's scripts (run by the perl double).
// Each records its argument vector (one argument a line, then "---") and the number of its
// arguments (one line each run, in "record.count", which tells a line feed inside an
// argument from two arguments), answers with $ANSWER
// on standard output, $ERRTEXT on standard error and exit status $STATUS, and, when $DONE
// names a FIFO, writes one line to it last, so a test can wait for a background run. They
// are bound over /opt in a private mount namespace (root).
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/platform/unix/PlatformTesting.h"

namespace script_doubles {

struct Doubles {
  TempDir dir;
  std::string record = dir / "record";
  std::string home = dir / "home";
  std::string counts = dir / "record.count";

  Doubles() {
    std::string body = "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\" >> " + record +
                       "; done\necho --- >> " + record + "\necho $# >> " + counts +
                       "\nprintf '%s' \"$ANSWER\"\n[ -z \"$ERRTEXT\" ] || printf '%s\\n' \"$ERRTEXT\" >&2\n"
                       "[ -z \"$DONE\" ] || echo done > \"$DONE\"\nexit ${STATUS:-0}\n";
    for (const char* d : {"opt", "opt/QLNSfxqh", "opt/QLNSfxqh/bin", "opt/QLNShxc",
                          "opt/QLNShxc/bin", "opt/QLNStzq", "opt/QLNStzq/bin"}) {
      mkdir((dir / d).c_str(), 0755);
    }
    mkdir(home.c_str(), 0755);
    mkdir((home + "/bin").c_str(), 0755);
    for (const char* p : {"opt/QLNSfxqh/bin/perl", "opt/QLNSfxqh/bin/hostuuid",
                          "opt/QLNSfxqh/bin/fxqhcmd.pl", "opt/QLNShxc/bin/xugrp",
                          "opt/QLNShxc/bin/xulog"}) {
      write_text(dir / p, body, 0755);
    }
    for (const std::string& bin : {home + "/bin/", dir / "opt/QLNStzq/bin/"}) {
      for (const char* s : {"execTierCmd.pl", "find_remote_tzqd_hostname.pl", "CmdExec.pl"}) {
        write_text(bin + s, "# run by the perl double\n", 0644);
      }
    }
  }
  std::string recorded() const { return read_text(record); }
  // The argument counts of the runs, one line each (the program's own name not counted).
  std::string recorded_counts() const { return read_text(counts); }
};

// Runs `body` in a child whose /opt is the doubles' directory (a private mount namespace)
// and whose TZQ_HOME is the doubles' home; 77 when the namespace cannot be made.
inline int with_doubles(const Doubles& d, const std::function<int()>& body) {
  return run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount((d.dir / "opt").c_str(), "/opt", nullptr, MS_BIND, nullptr) != 0) return 77;
    setenv("TZQ_HOME", d.home.c_str(), 1);
    unsetenv("HXC_HOME");
    return body();
  });
}

// Runs `checks` as `with_doubles` does, for checks written with gtest's own macros: the child
// reports its failures itself and ends with 1 after any, so that EXPECT_RAN fails the test.
// Output is flushed on both sides of the fork, so that none is written twice or lost.
inline int with_doubles_checked(const Doubles& d, const std::function<void()>& checks) {
  fflush(nullptr);
  return with_doubles(d, [&] {
    checks();
    fflush(nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
}

// The record of one run with these arguments.
inline std::string lines(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += a + "\n";
  return out + "---\n";
}

}  // namespace script_doubles

#define CHECK_OR(code, cond) \
  if (!(cond)) return code

#define EXPECT_RAN(status)                                                              \
  do {                                                                                  \
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root";   \
    EXPECT_TRUE(exited_zero(status)) << "check " << WEXITSTATUS(status);                \
  } while (0)
