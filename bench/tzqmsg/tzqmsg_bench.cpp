// tzqmsg over a large binary log, beside grep over the same records as text, in one run:
//   - a filter scan ("-sev E", one record in a hundred matches, output to the null device)
//     against `grep -c " ERROR "` (LC_ALL=C) over the records written as text-log lines;
//     goals: at least 1.5 times grep's rate in records per second, and at least 1 GB/s of log;
//   - its resident memory against a scan of a log a hundred times smaller: flat;
//   - "-tail 20" of the large log from start to exit: at most 50 ms.
// The files are made at every run by the format's own encoder in a directory of their own
// below the temporary directory (TMPDIR, else /tmp), and removed at the end;
// TZQMSG_BENCH_RECORDS sets the number of records (10 000 000 by default, about 1 GB; the smoke
// run of the test command uses a small number). Each case runs three times (unless the command
// line says otherwise): the summary holds the medians and the range of the three.
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ftw.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/primitives/LdfFormat.h"
#include "lib/primitives/LdfReader.h"
#include "support/goal_summary.h"

extern char** environ;

namespace {

constexpr const char* kGrep = "/usr/bin/grep";

long records_wanted() {
  const char* v = getenv("TZQMSG_BENCH_RECORDS");
  long n = v != nullptr ? atol(v) : 0;
  return n > 0 ? n : 10000000L;
}

off_t file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Record {
  u8 sev;
  u8 obj;
  u32 t;
  u32 number;
  std::vector<std::string> args;
};

// Record i: ERROR for one in a hundred, else WARNING, NOTICE or INFO.
Record record_of(long i) {
  Record r;
  r.sev = i % 100 == 0 ? 1 : static_cast<u8>(2 + i % 3);
  r.obj = static_cast<u8>(i % 7);
  r.t = 1700000000u + static_cast<u32>(i / 10);
  r.number = 30000u + static_cast<u32>(i % 500);
  r.args = {"payroll-" + std::to_string(i % 1000), "node-" + std::to_string(i % 16),
            "state change recorded", "g1:sys" + std::to_string(i % 64)};
  return r;
}

const char* const kSev[] = {"CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO"};

// The binary log and the text log of `n` records, written to temporary names and renamed.
bool make_files(long n, const std::string& ldf, const std::string& text) {
  const std::string ldf_tmp = ldf + ".tmp", text_tmp = text + ".tmp";
  FILE* lf = fopen(ldf_tmp.c_str(), "wb");
  FILE* tf = fopen(text_tmp.c_str(), "w");
  if (lf == nullptr || tf == nullptr) return false;
  ldf_header_t h = {};
  h.signature = LDF_SIGNATURE;
  h.ver_major = LDF_VER_MAJOR;
  h.ver_minor = LDF_VER_MINOR;
  snprintf(h.system, sizeof h.system, "benchhost");
  h.platform = LDF_THIS_PLATFORM;
  h.datetime_create = 1700000000u;
  unsigned char raw[LDF_HEADER_SIZE];
  ldf_encode_header(h, raw);
  fwrite(raw, 1, sizeof raw, lf);
  u64 end = LDF_HEADER_SIZE;
  u32* by_sev[] = {&h.total_critical, &h.total_error, &h.total_warning, &h.total_notice,
                   &h.total_info};
  u32* by_obj[] = {&h.total_hxc_msg, &h.total_kmb_msg, &h.total_clu_msg, &h.total_grp_msg,
                   &h.total_sys_msg, &h.total_agt_msg, &h.total_res_msg};
  std::string body;
  for (long i = 0; i < n; ++i) {
    const Record r = record_of(i);
    body = "Group.cpp\xFF" "online\xFF";
    for (const std::string& a : r.args) body += a + "\xFF";
    body += '\0';
    ldf_msg_header_t m = {};
    m.data_size = static_cast<u32>(body.size());
    m.version = static_cast<s8>(LDF_MSG_VERSION);
    m.sev = static_cast<s8>(r.sev);
    m.timestamp = static_cast<s32>(r.t);
    m.msgcat_id = 25u << 16 | r.number;
    m.obj_type = static_cast<s8>(r.obj);
    m.line_no = static_cast<u32>(i % 1000);
    m.seq = static_cast<u32>(i);
    unsigned char head[LDF_MSG_HEADER_SIZE];
    ldf_encode_msg_header(m, head);
    fwrite(head, 1, sizeof head, lf);
    fwrite(body.data(), 1, body.size(), lf);
    end += sizeof head + body.size();
    ++*by_sev[r.sev];
    ++*by_obj[r.obj];

    const time_t t = r.t;
    struct tm tmv;
    gmtime_r(&t, &tmv);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    fprintf(tf, "%s HXC %s Q-16-25-%u %s %s %s %s\n", stamp, kSev[r.sev], r.number,
            r.args[0].c_str(), r.args[1].c_str(), r.args[2].c_str(), r.args[3].c_str());
  }
  h.total_msgs = static_cast<u32>(n);
  h.datetime_modify = h.datetime_create + static_cast<u32>(n / 10);
  h.offset_end = static_cast<u32>(end);
  ldf_encode_header(h, raw);
  bool ok = end <= 0xFFFFFFFFu && fseek(lf, 0, SEEK_SET) == 0 &&
            fwrite(raw, 1, sizeof raw, lf) == sizeof raw;
  ok = fclose(lf) == 0 && ok;
  ok = fclose(tf) == 0 && ok;
  return ok && rename(ldf_tmp.c_str(), ldf.c_str()) == 0 &&
         rename(text_tmp.c_str(), text.c_str()) == 0;
}

struct Files {
  long records = 0;
  std::string dir;
  std::string name, small_name, text;
  off_t ldf_bytes = 0;
  bool ok = false;

  Files() {
    setenv("TZ", "UTC", 1);
    setenv("LC_ALL", "C", 1);
    records = records_wanted();
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/tzqmsg_bench_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    const long small = records / 100 > 0 ? records / 100 : 1;
    name = "bench_" + std::to_string(records);
    small_name = "bench_" + std::to_string(small);
    text = dir + "/" + name + ".txt";
    ok = make_files(records, dir + "/" + name + ".ldf", text) &&
         make_files(small, dir + "/" + small_name + ".ldf", dir + "/" + small_name + ".txt");
    ldf_bytes = file_size(dir + "/" + name + ".ldf");
  }
  ~Files() {
    if (dir.empty()) return;
    nftw(dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
  }
};

Files& files() {
  static Files f;
  return f;
}

// One run of the program to its end, standard output to `out`; true when it succeeded.
bool run(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // grep -c exits with 1 when it counts nothing.
  return WIFEXITED(status) &&
         (WEXITSTATUS(status) == 0 || (args[0] == kGrep && WEXITSTATUS(status) == 1));
}

long vm_hwm_kb(pid_t pid) {
  FILE* fp = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (fp == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (fgets(line, sizeof line, fp) != nullptr) {
    if (sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  fclose(fp);
  return kb;
}

// The peak resident size of the program's own image (kB), read when it is about to exit; the
// rusage of a child would also count the pages of the process that started it. 0 on failure.
long peak_rss_kb(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 1);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execv(argv[0], argv.data());
    _exit(127);
  }
  long kb = 0;
  int status = 0;
  bool traced = waitpid(pid, &status, 0) == pid && WIFSTOPPED(status) &&
                ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                       reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC |
                                               PTRACE_O_EXITKILL)) == 0;
  int signal_to_pass = 0;
  while (traced && ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(signal_to_pass)) == 0) {
    signal_to_pass = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) break;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      kb = vm_hwm_kb(pid);
    } else if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXEC << 8)) && WSTOPSIG(status) != SIGSTOP) {
      signal_to_pass = WSTOPSIG(status);
    }
  }
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return kb;
}

std::vector<std::string> filter_args(const std::string& log) {
  return {TZQMSG_BIN, "-sev", "E", "-path", files().dir, log};
}

// tzqmsg writes to the null device; grep's count goes to a file, since grep stops at the first
// match when its output is the null device.
void timed(benchmark::State& state, const std::vector<std::string>& args, double bytes,
           const std::string& out = "/dev/null") {
  if (!files().ok) {
    state.SkipWithError("the log files could not be made");
    return;
  }
  for (auto _ : state) {
    if (!run(args, out)) {
      state.SkipWithError("the program failed");
      return;
    }
  }
  state.counters["GB_per_s"] =
      benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(files().records), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_kB"] = static_cast<double>(peak_rss_kb(args, out));
}

void BM_TzqmsgFilterScan(benchmark::State& state) {
  timed(state, filter_args(files().name), static_cast<double>(files().ldf_bytes));
}

void BM_GrepCount(benchmark::State& state) {
  timed(state, {kGrep, "-c", " ERROR ", files().text}, static_cast<double>(file_size(files().text)),
        files().dir + "/grep.count");
}

void BM_TzqmsgFilterScanSmall(benchmark::State& state) {
  timed(state, filter_args(files().small_name), 0);
}

void BM_TzqmsgTail20(benchmark::State& state) {
  timed(state, {TZQMSG_BIN, "-tail", "20", "-path", files().dir, files().name}, 0);
}

BENCHMARK(BM_TzqmsgFilterScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepCount)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TzqmsgFilterScanSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TzqmsgTail20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions unless the command line chooses (the smoke run takes one).
  std::vector<char*> args(argv, argv + argc);
  static char three[] = "--benchmark_repetitions=3";
  bool chosen = bench_support::smoke_run(argc, argv);
  for (int i = 1; i < argc; ++i) chosen = chosen || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  if (!chosen) args.push_back(three);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  const int rc = bench_support::run_with_goals(
      n, args.data(), "tzqmsg over a binary log", [](const bench_support::GoalReporter& r) {
        using bench_support::Goal;
        const std::string size = std::to_string(files().records) + " records";
        const bench_support::RunFigures* tail = r.find("BM_TzqmsgTail20");
        return std::vector<Goal>{
            r.goal("-sev E scan vs grep -c (LC_ALL=C), records/s", "BM_TzqmsgFilterScan",
                   "BM_GrepCount", "records_per_s", 1.5, false),
            {"-sev E scan, GB/s of log (" + size + ")", r.counter("BM_TzqmsgFilterScan", "GB_per_s"),
             1.0, 1.0, false, r.spread("BM_TzqmsgFilterScan", "GB_per_s")},
            r.goal("resident kB, log vs a log 1/100 its size", "BM_TzqmsgFilterScan",
                   "BM_TzqmsgFilterScanSmall", "peak_rss_kB", 1.25, true),
            {"-tail 20 of " + size + ", ms (limit 50 ms)", tail != nullptr ? tail->real_ns / 1e6 : 0,
             50.0, 1.0, true, r.spread("BM_TzqmsgTail20", bench_support::kRealTime)},
        };
      });
  return rc;
}
