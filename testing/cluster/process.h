// A program a test started in a namespace of its own and its output: the output is collected
// on a thread and waited on by its text, so tests wait on what a daemon logs, never on a sleep.
// Shared by the single test node of the daemon (tzq/cmd/tzqd/tzqd_node.h) and the clusters
// of a scenario (scenario.h).
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cluster_test {

class Output {
 public:
  explicit Output(int fd) : fd_(fd), reader_([this] { read_all(); }) {}
  ~Output() {
    reader_.join();
    close(fd_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Waits until the text has appeared (true) or the program's output has ended (false);
  // `limit_s` bounds the wait should the program hang (a daemon built with the sanitizers
  // takes a while to start on a loaded machine).
  bool wait_for(const std::string& text, int limit_s = 120) {
    return wait_from(text, 0, limit_s) != std::string::npos;
  }
  // Where the text first appears at or after `from`, once it has; npos when the output ended
  // or `limit_s` passed first.
  size_t wait_from(const std::string& text, size_t from, int limit_s = 120) {
    std::unique_lock<std::mutex> lock(mu_);
    size_t at = std::string::npos;
    cv_.wait_for(lock, std::chrono::seconds(limit_s), [&] {
      at = from <= text_.size() ? text_.find(text, from) : std::string::npos;
      return at != std::string::npos || ended_;
    });
    return at;
  }
  // Waits until the output has ended, that is until the program (and whatever it started
  // with its output) has gone (true), or `limit_s` has passed (false).
  bool wait_end(int limit_s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(limit_s), [&] { return ended_; });
  }
  // Everything once the output has ended.
  std::string all() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return text_;
  }
  std::string so_far() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_.size();
  }
  // When the byte at `pos` arrived (the reader's clock); the latest arrival for a position
  // not yet reached.
  std::chrono::steady_clock::time_point time_at(size_t pos) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& a : arrivals_)
      if (pos < a.first) return a.second;
    return arrivals_.empty() ? std::chrono::steady_clock::now() : arrivals_.back().second;
  }

 private:
  void read_all() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      text_.append(buf, static_cast<size_t>(n));
      arrivals_.emplace_back(text_.size(), std::chrono::steady_clock::now());
      cv_.notify_all();
    }
  }
  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> arrivals_;  // end, time
  bool ended_ = false;
  std::thread reader_;
};

// A started program: its process and its standard output and error. It is killed and reaped
// when it goes.
struct Process {
  pid_t pid = -1;
  std::unique_ptr<Output> out;
  int status = -1;
  int terminal = -1;  // the terminal's master side, for what a user types (-1: no terminal)
  // Types the text on the program's terminal; false without one.
  bool type(const std::string& text) {
    if (terminal < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(terminal, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Waits for the process to end; its exit status (-1 for a signal).
  int wait() {
    if (pid > 0) {
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool running() const { return pid > 0 && kill(pid, 0) == 0; }
  void kill_now() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait();
    }
  }
  ~Process() {
    kill_now();
    if (terminal >= 0) close(terminal);
  }
};

}  // namespace cluster_test
