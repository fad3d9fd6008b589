// The log writer thread: producers queue, the thread writes everything in order, a stop
// drains the queue, and without a thread (never started, stopped, or not startable) messages
// are written at once on the caller's thread.
//
// A stop is final for the process (a later start does not make producers queue again), so
// every scenario that starts the thread runs in a child process of its own and reports what
// went wrong on its standard error.
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/HXCFile.h"
#include "lib/platform/HXCProcess.h"
#include "lib/platform/unix/PlatformTesting.h"
#ifndef _WIN32
#include "lib/platform/unix/SyslogCapture.h"
#endif
#include "lib/primitives/FFDC.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogTesting.h"
#include "lib/primitives/MsgStruct.h"

namespace {

using log_testing::LoggerScope;

// Open flags of the test logs: no time stamp, level, identifier, mnemonic or event report, so
// a line is the message text alone.
constexpr u32 kBareLines = LOGF_NO_TIME | LOGF_NO_LEVEL | LOGF_NO_UMI | LOGF_NO_MNEMONIC | LOGF_NO_EVENT;

#define CHILD_CHECK(cond, ...)                                           \
  do {                                                                   \
    if (!(cond)) {                                                       \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond);         \
      fprintf(stderr, __VA_ARGS__);                                      \
      fprintf(stderr, "\n");                                             \
      return 1;                                                          \
    }                                                                    \
  } while (0)

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A log on a file of its own, installed as the normal log for its scope.
struct FileLog {
  explicit FileLog(const std::string& path) : path_(path), fp_(fopen(path.c_str(), "wb+")) {
    rc_ = log_.open("writer", fp_, kBareLines, nullptr);
    _unified_log_function__ = &log_;
  }
  ~FileLog() {
    _unified_log_function__ = nullptr;
    fclose(fp_);
  }
  bool ok() const { return fp_ != nullptr && rc_ == 0; }
  // Read through the open descriptor: the child may have given up the right to open it. On
  // Windows a read at an offset moves the descriptor's position and puts it back after, which
  // would send a line the writer thread writes meanwhile over an earlier one: there the file is
  // read through a handle of its own.
  std::string text() {
    fflush(fp_);
#ifdef _WIN32
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
#else
    std::string all;
    char buf[65536];
    long long at = 0;
    for (long long n; (n = HXCPread(fileno(fp_), buf, sizeof buf, at)) > 0; at += n) {
      all.append(buf, static_cast<size_t>(n));
    }
    return all;
#endif
  }
  Log log_;
  std::string path_;
  FILE* fp_;
  s32 rc_;
};

// Checks that every line is "t<thread> m<number> <padding>" and that each thread's numbers
// run 0, 1, ... `per_thread` - 1 in order.
std::string check_per_thread_order(const std::vector<std::string>& lines, int threads,
                                   int per_thread, const std::string& padding) {
  std::map<int, int> next;
  for (const std::string& l : lines) {
    int t = -1, m = -1, used = 0;
    if (sscanf(l.c_str(), "t%d m%d %n", &t, &m, &used) != 2 || l.substr(used) != padding)
      return "a line not written whole: '" + l + "'";
    if (m != next[t]) {
      return "thread " + std::to_string(t) + " expected " + std::to_string(next[t]) + " got " +
             std::to_string(m);
    }
    ++next[t];
  }
  for (int t = 0; t < threads; ++t) {
    if (next[t] != per_thread)
      return "thread " + std::to_string(t) + " wrote " + std::to_string(next[t]) + " lines";
  }
  return "";
}

TEST(LogThread, EightProducersAreWrittenWholeInEachThreadsOrder) {
  TempDir dir;
  const int status = run_in_child([&] {
    LoggerScope logger;
    FileLog out(dir / "eight.log");
    CHILD_CHECK(out.ok(), "cannot open the log");
    CHILD_CHECK(!Log::queueing(), "queueing before the start");
    CHILD_CHECK(Log::start_logger() == 0, "start failed");
    CHILD_CHECK(Log::queueing(), "producers do not queue");
    const std::string padding(200, 'x');
    constexpr int kThreads = 8, kEach = 625;  // 5000 messages
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([t, &padding] {
        for (int m = 0; m < kEach; ++m) TZQ_LOG_APP(SEV_INFO, 100, "t%d m%d %s", t, m, padding.c_str());
      });
    }
    for (auto& p : producers) p.join();
    CHILD_CHECK(Log::stop_logger() == 0, "stop failed");
    CHILD_CHECK(!Log::queueing(), "still queueing after the stop");
    const std::vector<std::string> lines = lines_of(out.text());
    CHILD_CHECK(lines.size() == 5000u, "%zu lines", lines.size());
    const std::string err = check_per_thread_order(lines, kThreads, kEach, padding);
    CHILD_CHECK(err.empty(), "%s", err.c_str());
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << status;
}

TEST(LogThread, AStopWritesWhatIsQueuedThenMessagesAreWrittenAtOnce) {
  TempDir dir;
  const int status = run_in_child([&] {
    LoggerScope logger;
    FileLog out(dir / "stop.log");
    CHILD_CHECK(out.ok(), "cannot open the log");
    TZQ_LOG_APP(SEV_INFO, 1, "before the start");
    CHILD_CHECK(out.text() == "before the start\n", "not written at once: '%s'", out.text().c_str());
    // Everything the queue held is freed by the time the stop returns. (The capture object
    // the writer registers with is made first, so that its tables do not count.)
    Log::register_for_ffdc(FFDC_ROLE_PEL, nullptr, nullptr, 0);
    const s32 records = tzq_mem.count(MEM_MSGSTRUCT), links = tzq_mem.count(MEM_DLINK),
              lists = tzq_mem.count(MEM_DLIST);
    CHILD_CHECK(Log::start_logger() == 0, "start failed");
    for (int i = 0; i < 10; ++i) TZQ_LOG_APP(SEV_INFO, 1, "queued %d", i);
    out.log_.enable_debug("ping");
    TZQ_LOG_DBG(DBG_PING, "queued debug");
    const auto t0 = std::chrono::steady_clock::now();
    CHILD_CHECK(Log::stop_logger() == 0, "stop failed");
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The thread ends only after a whole wait has brought nothing.
    CHILD_CHECK(waited >= std::chrono::milliseconds(900), "stopped after %lld ms",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
    CHILD_CHECK(tzq_mem.count(MEM_MSGSTRUCT) == records && tzq_mem.count(MEM_DLINK) == links &&
                    tzq_mem.count(MEM_DLIST) == lists,
                "records %d/%d links %d/%d lists %d/%d", tzq_mem.count(MEM_MSGSTRUCT), records,
                tzq_mem.count(MEM_DLINK), links, tzq_mem.count(MEM_DLIST), lists);
    std::string want = "before the start\n";
    for (int i = 0; i < 10; ++i) want += "queued " + std::to_string(i) + "\n";
    const std::string text = out.text();
    CHILD_CHECK(text.compare(0, want.size(), want) == 0 &&
                    text.find("queued debug\n\t") == want.size(),
                "after the stop: '%s'", text.c_str());
    const size_t before = text.size();
    TZQ_LOG_APP(SEV_INFO, 1, "after the stop");
    CHILD_CHECK(out.text().substr(before) == "after the stop\n", "not written at once");
    // A record that reaches the queue after the writer ended is written by its producer.
    vlog_msg_t* late = new vlog_msg_t;
    late->sev = SEV_INFO;
    late->flags = LOGF_TAKE;
    late->cat = 25;
    late->id = 2;
    late->msg_structp = Log::process_args("late record");
    late->logp = &out.log_;
    Log::enq(late);
    CHILD_CHECK(out.text().substr(before) == "after the stop\nlate record\n", "late record lost");
    CHILD_CHECK(Log::stop_logger() == 0, "a second stop");
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << status;
}

TEST(LogThread, AProducerLoggingThroughTheStopLosesNothingAndKeepsItsOrder) {
  TempDir dir;
  const int status = run_in_child([&] {
    LoggerScope logger;
    FileLog out(dir / "through.log");
    CHILD_CHECK(out.ok(), "cannot open the log");
    CHILD_CHECK(Log::start_logger() == 0, "start failed");
    // The producer outruns the writer, so the writer is still busy with a backlog when the
    // stop comes and the producer goes on logging.
    constexpr int kCount = 20000;
    std::atomic<int> written{0};
    std::thread producer([&] {
      for (int m = 0; m < kCount; ++m) {
        TZQ_LOG_APP(SEV_INFO, 1, "t0 m%d end", m);
        written = m + 1;
        if (m + 1 == kCount / 4) written.notify_all();
      }
    });
    for (int seen; (seen = written.load()) < kCount / 4;) written.wait(seen);
    CHILD_CHECK(Log::stop_logger() == 0, "stop failed");
    producer.join();
    const std::string err = check_per_thread_order(lines_of(out.text()), 1, kCount, "end");
    CHILD_CHECK(err.empty(), "%s", err.c_str());
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << status;
}

// Producers queue bursts with pauses of 0 to 160 us and now and then 2 ms, so that the
// writer keeps finding the queue empty, falling asleep and being woken while they queue (a
// producer signals only a sleeping writer). They go on until the writer has slept often
// enough, however the machine paces them; then it is stopped while they finish. Every record
// that came while the writer slept woke it (none waited for the wait's time-out), and every
// line is written once, in its thread's order, across the stop.
TEST(LogThread, ProducersRacingAWriterThatSleepsWakesAndStopsNeverGoUnwoken) {
  TempDir dir;
  const int status = run_in_child([&] {
    LoggerScope logger;
    FileLog out(dir / "wakeups.log");
    CHILD_CHECK(out.ok(), "cannot open the log");
    u32 sleeps_before = 0, unsignalled_before = 0;
    Log::writer_sleeps(&sleeps_before, &unsignalled_before);
    CHILD_CHECK(Log::start_logger() == 0, "start failed");
    constexpr int kThreads = 3;
    constexpr u32 kSleeps = 10;
    std::atomic<int> rounds_done{0};
    std::atomic<bool> finish{false};
    std::vector<int> lines(kThreads, 0);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        int m = 0;
        // Once told to finish, each goes on for some rounds more, across the stop.
        int left = 30;
        for (int r = 0; !finish.load() || left-- > 0; ++r) {
          for (int k = 0; k <= (r + t) % 4; ++k) TZQ_LOG_APP(SEV_INFO, 1, "t%d m%d end", t, m++);
          // Often shorter than the writer takes to fall asleep, now and then long enough.
          const int pause_us = r % 16 == 15 ? 2000 : ((r * 7 + t) % 5) * 40;
          if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
          rounds_done.fetch_add(1);
          rounds_done.notify_all();
        }
        lines[t] = m;
      });
    }
    // Until the writer has slept and been woken often enough (a minute at most).
    u32 sleeps = 0, unsignalled = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      Log::writer_sleeps(&sleeps, &unsignalled);
      if (sleeps - sleeps_before >= kSleeps || std::chrono::steady_clock::now() > deadline) break;
      const int seen = rounds_done.load();
      rounds_done.wait(seen);
    }
    // Stopped while the producers go on for their last rounds (the writer ends once they are
    // quiet).
    finish.store(true);
    CHILD_CHECK(Log::stop_logger() == 0, "stop failed");
    for (auto& p : producers) p.join();
    CHILD_CHECK(sleeps - sleeps_before >= kSleeps, "the writer slept only %u times in a minute of pausing producers",
                sleeps - sleeps_before);
    Log::writer_sleeps(&sleeps, &unsignalled);
    CHILD_CHECK(unsignalled == unsignalled_before, "%u waits ended with records that never woke the writer",
                unsignalled - unsignalled_before);
    // Each thread's lines on their own, named as thread 0's.
    std::vector<std::vector<std::string>> of_thread(kThreads);
    for (const std::string& l : lines_of(out.text())) {
      int t = -1;
      CHILD_CHECK(sscanf(l.c_str(), "t%d ", &t) == 1 && t >= 0 && t < kThreads, "a stray line '%s'", l.c_str());
      of_thread[t].push_back("t0" + l.substr(2));
    }
    for (int t = 0; t < kThreads; ++t) {
      const std::string err = check_per_thread_order(of_thread[t], 1, lines[t], "end");
      CHILD_CHECK(err.empty(), "thread %d: %s", t, err.c_str());
    }
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << status;
}

// Written records are left for the producers to release; those the producers do not take
// (they fell quiet) the writer releases after a wait without records, and a stop releases the
// rest: no record outlives a quiet writer, none outlives the stop.
TEST(LogThread, WrittenRecordsAreReleasedOnceTheWriterIsQuietAndAtTheStop) {
  TempDir dir;
  const int status = run_in_child([&] {
    LoggerScope logger;
    FileLog out(dir / "released.log");
    CHILD_CHECK(out.ok(), "cannot open the log");
    const s32 records_before = tzq_mem.count(MEM_MSGSTRUCT);
    CHILD_CHECK(Log::start_logger() == 0, "start failed");
    constexpr int kThreads = 4, kEach = 3000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([t] {
        for (int m = 0; m < kEach; ++m) TZQ_LOG_APP(SEV_INFO, 100, "t%d m%d end", t, m);
      });
    }
    for (auto& p : producers) p.join();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lines_of(out.text()).size() < static_cast<size_t>(kThreads * kEach) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CHILD_CHECK(lines_of(out.text()).size() == static_cast<size_t>(kThreads * kEach), "lines missing");
    // The writer is quiet from here; its next wait without records releases what is left.
    s32 live = tzq_mem.count(MEM_MSGSTRUCT);
    while (live != records_before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      live = tzq_mem.count(MEM_MSGSTRUCT);
    }
    CHILD_CHECK(live == records_before, "%d records still held by a quiet writer", live - records_before);
    // A short burst, stopped at once: the stop releases everything.
    for (int m = 0; m < 500; ++m) TZQ_LOG_APP(SEV_INFO, 100, "t0 m%d end", m);
    CHILD_CHECK(Log::stop_logger() == 0, "stop failed");
    live = tzq_mem.count(MEM_MSGSTRUCT);
    CHILD_CHECK(live == records_before, "%d records held after the stop", live - records_before);
    CHILD_CHECK(lines_of(out.text()).size() == static_cast<size_t>(kThreads * kEach + 500), "lines missing");
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << status;
}

// A producer keeps the records it takes back from the writer, emptied, and builds its next
// lines in them: texts of every length around the record's buffers are written as new
// records write them, in whatever order a spare that held a longer or shorter text comes
// back. The spares stay while the producer lives (they are no queued record: the writer has
// fallen quiet), and are freed when it ends and, for a thread still alive, at the stop.
TEST(LogThread, AProducersSpareRecordsWriteEveryLineAsNewOnesAndGoWithTheThreadOrTheStop) {
#ifdef _WIN32
  // The Windows build keeps no spares: the lines are still written whole and nothing stays.
  constexpr s32 kLeastKept = 0, kMostKept = 0;
#else
  constexpr s32 kLeastKept = 1, kMostKept = 32;
#endif
  TempDir dir;
  const int status = run_in_child([&] {
    LoggerScope logger;
    FileLog out(dir / "spares.log");
    CHILD_CHECK(out.ok(), "cannot open the log");
    const s32 before = tzq_mem.count(MEM_MSGSTRUCT);
    CHILD_CHECK(Log::start_logger() == 0, "start failed");
    // Around the first buffer's room (76 bytes after the header, less the text's head), a
    // kept chained buffer's 128 and the formatted text's limit.
    const size_t lengths[] = {0, 1, 50, 60, 61, 62, 69, 70, 100, 121, 122, 128, 129, 200, 1000, 4000};
    const size_t n_lengths = sizeof lengths / sizeof lengths[0];
    auto line_of = [&](int m) {
      const size_t len = lengths[(static_cast<size_t>(m) * 7) % n_lengths];
      return "t0 m" + std::to_string(m) + " " + std::string(len, static_cast<char>('a' + m % 26));
    };
    constexpr int kLines = 200;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto wait_lines = [&](size_t n) {
      while (lines_of(out.text()).size() < n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return lines_of(out.text()).size() >= n;
    };
    auto wait_live = [&](s32 most) {
      s32 live = tzq_mem.count(MEM_MSGSTRUCT) - before;
      while (live > most && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        live = tzq_mem.count(MEM_MSGSTRUCT) - before;
      }
      return live;
    };
    int n_lines = 0;
    auto log_line = [&] {
      const std::string text = line_of(n_lines);
      TZQ_LOG_APP(SEV_INFO, 100, "%s", text.c_str());
      ++n_lines;
      return wait_lines(static_cast<size_t>(n_lines));
    };
    std::string err;
    s32 kept = 0;
    std::thread producer([&] {
      // One line at a time, each written before the next, so that each comes back in time.
      while (n_lines < kLines) {
        if (!log_line()) {
          const std::vector<std::string> got = lines_of(out.text());
          err = "line " + std::to_string(n_lines - 1) + " not written; the log holds " +
                std::to_string(got.size()) + " lines, the last of " +
                std::to_string(got.empty() ? 0 : got.back().size()) + " bytes";
          return;
        }
      }
      // What the writer holds that this thread did not take is freed as a quiet writer frees
      // it (a wait that brings nothing); what is left is the thread's. A line taken back a
      // moment too late is kept by the next, so a few more lines are allowed.
      for (int more = 0; more < 5; ++more) {
        if (Log::deq(0) != nullptr) {
          err = "a record queued while the producer waits";
          return;
        }
        kept = tzq_mem.count(MEM_MSGSTRUCT) - before;
        if (kept >= kLeastKept || !log_line()) break;
      }
    });
    producer.join();
    CHILD_CHECK(err.empty(), "%s", err.c_str());
    CHILD_CHECK(kept >= kLeastKept && kept <= kMostKept,
                "%d records kept by a producer of a quiet writer", kept);
    const s32 after_end = wait_live(0);
    CHILD_CHECK(after_end == 0, "%d records left after the producer ended", after_end);
    // This thread's own spares go at the stop.
    for (int i = 0; i < 20; ++i) CHILD_CHECK(log_line(), "line %d not written", n_lines - 1);
    if (kLeastKept > 0)
      CHILD_CHECK(tzq_mem.count(MEM_MSGSTRUCT) > before, "no spare kept by this thread");
    CHILD_CHECK(Log::stop_logger() == 0, "stop failed");
    const s32 after_stop = tzq_mem.count(MEM_MSGSTRUCT) - before;
    CHILD_CHECK(after_stop == 0, "%d records left after the stop", after_stop);
    const std::vector<std::string> lines = lines_of(out.text());
    CHILD_CHECK(lines.size() == static_cast<size_t>(n_lines), "%zu lines", lines.size());
    for (int m = 0; m < n_lines; ++m) {
      CHILD_CHECK(lines[static_cast<size_t>(m)] == line_of(m), "line %d: '%.80s'", m,
                  lines[static_cast<size_t>(m)].c_str());
    }
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << status;
}

#ifndef _WIN32  // a pipe the writer blocks on
// A writer held up by its stream takes a backlog far larger than the written records the
// producers are given back: every line is still written whole and in order, and the stop
// leaves no record, link or list behind.
TEST(LogThread, ABacklogBeyondTheRecordsHandedBackIsWrittenInOrderAndFreed) {
  const int status = run_in_child([&] {
    LoggerScope logger;
    int fds[2];
    CHILD_CHECK(pipe(fds) == 0, "no pipe");
    FILE* fp = fdopen(fds[1], "w");
    CHILD_CHECK(fp != nullptr, "no stream");
    Log log;
    CHILD_CHECK(log.open("writer", fp, kBareLines, nullptr) == 0, "cannot open the log");
    _unified_log_function__ = &log;
    Log::register_for_ffdc(FFDC_ROLE_PEL, nullptr, nullptr, 0);
    const s32 records = tzq_mem.count(MEM_MSGSTRUCT), links = tzq_mem.count(MEM_DLINK),
              lists = tzq_mem.count(MEM_DLIST);
    CHILD_CHECK(Log::start_logger() == 0, "start failed");
    // The pipe holds far fewer lines than are queued while nobody reads it.
    constexpr int kThreads = 2, kEach = 6000;
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([t] {
        for (int m = 0; m < kEach; ++m) TZQ_LOG_APP(SEV_INFO, 100, "t%d m%d end", t, m);
      });
    }
    for (auto& p : producers) p.join();
    std::string text;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    });
    // Logged while the backlog is written: they reuse the records handed back.
    for (int m = kEach; m < 2 * kEach; ++m) TZQ_LOG_APP(SEV_INFO, 100, "t0 m%d end", m);
    CHILD_CHECK(Log::stop_logger() == 0, "stop failed");
    _unified_log_function__ = nullptr;
    fclose(fp);
    reader.join();
    close(fds[0]);
    // Thread 0 wrote twice as many lines as thread 1: each is checked on its own, thread 1's
    // lines named as thread 0's.
    std::vector<std::string> t0, t1;
    for (const std::string& l : lines_of(text)) {
      if (l.rfind("t1 ", 0) == 0) {
        t1.push_back("t0" + l.substr(2));
      } else {
        t0.push_back(l);
      }
    }
    std::string err = check_per_thread_order(t0, 1, 2 * kEach, "end");
    CHILD_CHECK(err.empty(), "thread 0: %s", err.c_str());
    err = check_per_thread_order(t1, 1, kEach, "end");
    CHILD_CHECK(err.empty(), "thread 1: %s", err.c_str());
    CHILD_CHECK(tzq_mem.count(MEM_MSGSTRUCT) == records && tzq_mem.count(MEM_DLINK) == links &&
                    tzq_mem.count(MEM_DLIST) == lists,
                "records %d/%d links %d/%d lists %d/%d", tzq_mem.count(MEM_MSGSTRUCT), records,
                tzq_mem.count(MEM_DLINK), links, tzq_mem.count(MEM_DLIST), lists);
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << status;
}
#endif

TEST(LogThread, AStopWithoutAStartReturnsZeroAndChangesNothing) {
  const int status = run_in_child([] {
    LoggerScope logger;
    CHILD_CHECK(Log::stop_logger() == 0, "stop without start");
    CHILD_CHECK(Log::run_thread() == 1, "the run flag was cleared");
    CHILD_CHECK(!Log::queueing(), "queueing");
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << status;
}

TEST(LogThread, AStartAfterAStopLeavesProducersWritingAtOnce) {
  TempDir dir;
  const int status = run_in_child([&] {
    LoggerScope logger;
    FileLog out(dir / "restart.log");
    CHILD_CHECK(Log::start_logger() == 0, "start failed");
    CHILD_CHECK(Log::stop_logger() == 0, "stop failed");
    CHILD_CHECK(Log::start_logger() == 0, "second start failed");
    CHILD_CHECK(!Log::queueing(), "queueing after a second start");
    TZQ_LOG_APP(SEV_INFO, 1, "at once");
    CHILD_CHECK(out.text() == "at once\n", "'%s'", out.text().c_str());
    CHILD_CHECK(Log::stop_logger() == 0, "second stop failed");
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << status;
}

TEST(LogThread, AStartWhileRunningStartsNoSecondWriter) {
  TempDir dir;
  const int status = run_in_child([&] {
    LoggerScope logger;
    FileLog out(dir / "twice.log");
    CHILD_CHECK(Log::start_logger() == 0, "start failed");
    for (int i = 0; i < 100; ++i) TZQ_LOG_APP(SEV_INFO, 1, "t0 m%d one", i);
    CHILD_CHECK(Log::start_logger() == 0, "second start failed");
    for (int i = 100; i < 200; ++i) TZQ_LOG_APP(SEV_INFO, 1, "t0 m%d one", i);
    CHILD_CHECK(Log::stop_logger() == 0, "stop failed");
    const std::string err = check_per_thread_order(lines_of(out.text()), 1, 200, "one");
    CHILD_CHECK(err.empty(), "%s", err.c_str());
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << status;
}

#ifndef _WIN32  // another user and a limit of processes
TEST(LogThread, AWriterThatCannotStartLeavesProducersWritingAtOnce) {
  TempDir dir;
  const int status = run_in_child([&] {
    LoggerScope logger;
    FileLog out(dir / "nothread.log");
    CHILD_CHECK(out.ok(), "cannot open the log");
    // No new thread for this user: the superuser's children drop to an ordinary user first.
    if (geteuid() == 0) CHILD_CHECK(setgid(65534) == 0 && setuid(65534) == 0, "cannot drop");
    struct rlimit none = {0, 0};
    CHILD_CHECK(setrlimit(RLIMIT_NPROC, &none) == 0, "cannot limit");
    CHILD_CHECK(Log::start_logger() != 0, "a thread was started");
    CHILD_CHECK(!Log::queueing(), "queueing without a writer");
    const size_t before = out.text().size();  // the platform's warning about the thread
    TZQ_LOG_APP(SEV_INFO, 1, "written at once");
    CHILD_CHECK(out.text().substr(before) == "written at once\n", "'%s'", out.text().c_str());
    CHILD_CHECK(Log::stop_logger() == 0, "stop without a thread");
    return 0;
  });
  EXPECT_TRUE(exited_zero(status)) << status;
}
#endif

TEST(LogThread, LeavingThroughHXCExitWritesWhatIsQueued) {
  TempDir dir;
  const std::string path = dir / "exit.log";
  const int status = run_in_child([&] {
    LoggerScope logger;
    FileLog* out = new FileLog(path);  // left open: the process ends inside HXCExit
    if (Log::start_logger() != 0) return 1;
    for (int i = 0; i < 50; ++i) TZQ_LOG_APP(SEV_INFO, 1, "t0 m%d bye", i);
    fflush(out->fp_);
    HXCExit(0, nullptr);
  });
  ASSERT_TRUE(exited_zero(status)) << status;
  const std::string err = check_per_thread_order(lines_of(read_text(path)), 1, 50, "bye");
  EXPECT_EQ(err, "");
}

#ifndef _WIN32  // the system log through a private mount namespace
TEST(LogThread, AnAdministrativeMessageQueuedWhileRunningReachesTheSystemLog) {
  std::vector<std::string> messages;
  bool skipped = false;
  ASSERT_TRUE(capture_syslog(
      [] {
        LoggerScope logger("tzq_writer_test");
        if (Log::start_logger() != 0) _exit(3);
        if (!Log::queueing()) _exit(4);
        Log::admin_msg(SEV_ERR, "fn", __FILE__, 1, 25, 77,
                       Log::mk_log_msg_msgstruct(25, 77, "administrative %s", "text"));
        if (Log::stop_logger() != 0) _exit(5);
        _exit(0);
      },
      &messages, &skipped));
  if (skipped) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], "status 0");
  int found = 0;
  for (size_t i = 1; i < messages.size(); ++i) {
    if (ends_with(messages[i], "administrative text")) ++found;
  }
  EXPECT_EQ(found, 1);
}

#endif

}  // namespace
