// Process starts of the daemon's two busiest command paths, against the plain system call on
// the same program in the same run:
// - tier-script starts per second through `CmdOperator::exec_tier_cmd` (argument vector,
//   detached, clean descriptors and signals) beside the same detached start made of plain
//   calls: fork an intermediate child that posix_spawns the program with the same words and
//   ends, and wait for that child only (both sides leave the program to run on its own); the
//   program is a copy of /bin/true standing in for the perl;
// - task creations per second (`Task::create`, whose id comes from the host UUID tool) beside
//   posix_spawn of the UUID tool with its output read, the tool alone.
// Goal: at least 0.9 times the peer's rate for each. The stand-ins are bound over /opt in a
// private mount namespace, so the run needs root; without it the benchmarks are skipped.
// Rates are taken from real time: the work is in other processes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/common/Task.h"
#include "lib/commoncmd/HostConfig.h"
#include "lib/primitives/CmdOperator.h"
#include "lib/primitives/TierOperation.h"
#include "support/goal_summary.h"

extern char** environ;

namespace {

bool g_ready = false;
std::string g_root;

bool copy_file(const char* from, const std::string& to) {
  FILE* in = fopen(from, "rb");
  FILE* out = fopen(to.c_str(), "wb");
  bool ok = in != nullptr && out != nullptr;
  char buf[65536];
  size_t n;
  while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
  if (in != nullptr) fclose(in);
  if (out != nullptr) fclose(out);
  return ok && chmod(to.c_str(), 0755) == 0;
}

bool set_up() {
  char tmpl[] = "/tmp/tzq_tasks_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  g_root = tmpl;
  for (const char* d : {"/opt", "/opt/QLNSfxqh", "/opt/QLNSfxqh/bin", "/opt/QLNStzq",
                        "/opt/QLNStzq/bin", "/conf"}) {
    mkdir((g_root + d).c_str(), 0755);
  }
  if (!copy_file("/bin/true", g_root + "/opt/QLNSfxqh/bin/perl")) return false;
  FILE* f = fopen((g_root + "/opt/QLNSfxqh/bin/hostuuid").c_str(), "w");
  if (f == nullptr) return false;
  fputs("#!/bin/sh\nexec cat /proc/sys/kernel/random/uuid\n", f);
  fclose(f);
  chmod((g_root + "/opt/QLNSfxqh/bin/hostuuid").c_str(), 0755);
  f = fopen((g_root + "/opt/QLNStzq/bin/execTierCmd.pl").c_str(), "w");
  if (f != nullptr) fclose(f);
  f = fopen((g_root + "/conf/tzq.conf").c_str(), "w");
  if (f == nullptr) return false;
  fputs("TIER_TYPE=HXC\n", f);
  fclose(f);
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount((g_root + "/opt").c_str(), "/opt", nullptr, MS_BIND, nullptr) != 0) return false;
  unsetenv("TZQ_HOME");
  setenv("TZQ_CONF", (g_root + "/conf").c_str(), 1);
  HostConfig::init(HostConfig::get_local_config_path(0, nullptr), false);
  HostConfig::instance()->refresh_config();
  return true;
}

void tear_down() {
  if (g_root.empty()) return;
  const std::string cmd[] = {"/bin/rm", "-rf", g_root};
  char* argv[] = {const_cast<char*>(cmd[0].c_str()), const_cast<char*>(cmd[1].c_str()),
                  const_cast<char*>(cmd[2].c_str()), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0) waitpid(pid, nullptr, 0);
}

std::vector<std::string> tier_words() {
  TierOperation op;
  op.tier_type = "HXC";
  op.obj_name = "web";
  op.obj_type = "group";
  op.action = "online";
  op.source_cluster = "east";
  op.task_id = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  op.subtask_id = 3;
  std::vector<std::string> words;
  op.to_cmd_opts(words);
  return words;
}

// The operator waits only for its intermediate child; the program itself is reparented and
// ends at once.
void BM_TierStartOperator(benchmark::State& state) {
  if (!g_ready) return state.SkipWithError("needs root for the stand-ins");
  const std::vector<std::string> words = tier_words();
  for (auto _ : state) {
    if (CmdOperator::exec_tier_cmd(new std::vector<std::string>(words)) != 1) {
      return state.SkipWithError("not started");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TierStartPosixSpawn(benchmark::State& state) {
  if (!g_ready) return state.SkipWithError("needs root for the stand-ins");
  std::vector<std::string> words = {CmdOperator::kMhPerl, "/opt/QLNStzq/bin/execTierCmd.pl"};
  for (const std::string& w : tier_words()) words.push_back(w);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    const pid_t mid = fork();
    if (mid == 0) {
      pid_t pid;
      _exit(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? 0 : 1);
    }
    int status = 0;
    if (mid < 0 || waitpid(mid, &status, 0) != mid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return state.SkipWithError("not started");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TaskCreate(benchmark::State& state) {
  if (!g_ready) return state.SkipWithError("needs root for the stand-ins");
  for (auto _ : state) {
    Task* t = Task::create("Tessarine", "shop", "Start", nullptr, 0);
    benchmark::DoNotOptimize(t);
    delete t;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UuidToolAlone(benchmark::State& state) {
  if (!g_ready) return state.SkipWithError("needs root for the stand-ins");
  char tool[] = "/opt/QLNSfxqh/bin/hostuuid";
  char list[] = "list";
  char fresh[] = "--new";
  char* argv[] = {tool, list, fresh, nullptr};
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("no pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    int r = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    char buf[128];
    while (r == 0 && read(fds[0], buf, sizeof buf) > 0) {
    }
    close(fds[0]);
    if (r != 0) return state.SkipWithError("not started");
    waitpid(pid, nullptr, 0);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_TierStartOperator)->UseRealTime();
BENCHMARK(BM_TierStartPosixSpawn)->UseRealTime();
BENCHMARK(BM_TaskCreate)->UseRealTime();
BENCHMARK(BM_UuidToolAlone)->UseRealTime();

double per_second(const bench_support::GoalReporter& r, const char* name) {
  const bench_support::RunFigures* f = r.find(name);
  return f != nullptr && f->real_ns > 0 ? 1e9 / f->real_ns : 0;
}

}  // namespace

int main(int argc, char** argv) {
  g_ready = geteuid() == 0 && set_up();
  int rc = bench_support::run_with_goals(
      argc, argv, "Tier-script starts and task creations against plain starts of the same programs",
      [](const bench_support::GoalReporter& r) {
        const double op = per_second(r, "BM_TierStartOperator");
        const double spawn = per_second(r, "BM_TierStartPosixSpawn");
        const double task = per_second(r, "BM_TaskCreate");
        const double tool = per_second(r, "BM_UuidToolAlone");
        std::printf("\n%-26s %14s %14s %8s\n", "", "ours/s", "peer/s", "ratio");
        std::printf("%-26s %14.0f %14.0f %8.3f\n", "tier-script starts", op, spawn,
                    spawn > 0 ? op / spawn : 0);
        std::printf("%-26s %14.0f %14.0f %8.3f\n", "task creations", task, tool,
                    tool > 0 ? task / tool : 0);
        return std::vector<bench_support::Goal>{
            {"tier-script starts / fork + posix_spawn starts", op, spawn, 0.9, false},
            {"task creations / UUID tool runs", task, tool, 0.9, false},
        };
      });
  tear_down();
  return rc;
}
