// How long a poll set holding 1000 idle sockets takes to report the one that became ready:
// in the waiting thread itself (write, then wait), and across threads (another thread writes
// while this one sleeps in the wait), against the same set without the idle sockets.

#include <sys/resource.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCPollSet.h"

namespace {

void on_ready(int fd, u32, void* cookie) {
  char c;
  if (read(fd, &c, 1) == 1) ++*static_cast<int*>(cookie);
}

// A poll set watching `idle` quiet socket pairs and one active pair.
class Set {
 public:
  explicit Set(int idle) {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < rl.rlim_max) {
      rl.rlim_cur = rl.rlim_max;
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    pollfd_ = HXCSetupPoll(idle + 1);
    events_ = HXCSetupPollStructure(idle + 1);
    for (int i = 0; i <= idle; ++i) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        ok_ = false;
        return;
      }
      pairs_.emplace_back(sv[0], sv[1]);
      HXCAddfdToPoll(pollfd_, sv[0], POLLIN);
    }
    max_ = idle + 1;
  }
  ~Set() {
    for (auto& [a, b] : pairs_) {
      close(a);
      close(b);
    }
    HXCDestroyPollStructure(events_);
    HXCCloseFile(pollfd_);
  }
  bool ok() const { return ok_ && pollfd_ >= 0; }
  int active_peer() const { return pairs_.back().second; }
  int wait(int timeout_ms) {
    int got = 0;
    HXCWaitForPollEvents(pollfd_, events_, on_ready, max_, timeout_ms, &got);
    return got;
  }

 private:
  int pollfd_ = -1;
  HXCPollStruct* events_ = nullptr;
  std::vector<std::pair<int, int>> pairs_;
  int max_ = 0;
  bool ok_ = true;
};

void BM_PollSetWakeSameThread(benchmark::State& state) {
  Set set(static_cast<int>(state.range(0)));
  if (!set.ok()) {
    state.SkipWithError("cannot open enough sockets");
    return;
  }
  for (auto _ : state) {
    if (write(set.active_peer(), "x", 1) != 1) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(set.wait(1000));
  }
}
BENCHMARK(BM_PollSetWakeSameThread)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Round trip: this thread wakes a writer through a pipe, the writer makes the active socket
// ready, and this thread waits in the poll set for it. The latency includes one thread
// switch each way.
void BM_PollSetWakeAcrossThreads(benchmark::State& state) {
  Set set(static_cast<int>(state.range(0)));
  int go[2];
  if (!set.ok() || pipe(go) != 0) {
    state.SkipWithError("cannot open enough descriptors");
    return;
  }
  std::thread writer([&] {
    char c;
    while (read(go[0], &c, 1) == 1 && c == 'g') {
      if (write(set.active_peer(), "x", 1) != 1) break;
    }
  });
  for (auto _ : state) {
    if (write(go[1], "g", 1) != 1) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(set.wait(1000));
  }
  if (write(go[1], "q", 1) != 1) state.SkipWithError("stop failed");
  writer.join();
  close(go[0]);
  close(go[1]);
}
BENCHMARK(BM_PollSetWakeAcrossThreads)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
