// Test support for the logger tests: a temporary directory removed with its content, an
// environment variable set for a scope, and hooks that record what the logger hands to the
// writer thread and to first-failure capture.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/platform/HXCProcess.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/MsgStruct.h"

namespace log_testing {

class TempDir {
 public:
  TempDir() {
    namespace fs = std::filesystem;
    static std::atomic<unsigned> serial{0};
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    const unsigned long pid = HXCGetPid();
    for (int i = 0; i < 1000 && path_.empty() && !ec; ++i) {
      fs::path p = base / ("tzq_log_test_" + std::to_string(pid) + "_" + std::to_string(serial++));
      if (fs::create_directory(p, ec)) path_ = p.string();
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    set(name, value);
  }
  ~ScopedEnv() { set(name_.c_str(), had_ ? old_.c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void set(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value != nullptr ? value : "");  // an empty value removes the variable
#else
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
#endif
  }

  std::string name_;
  std::string old_;
  bool had_ = false;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Logger-wide set-up for one test: init before, destroy after.
struct LoggerScope {
  explicit LoggerScope(const char* module = "tzq_log_test") { Log::init("HXC", "Q-16", module); }
  ~LoggerScope() { Log::destroy(); }
};

// What was queued while the recording queue is installed.
struct QueuedRecord {
  u32 sev, flags, cat, id;
  std::string function;
  bool admin;
  std::string text;  // element 21 of the record, or the debug text
};

class RecordingQueue {
 public:
  RecordingQueue() {
    records().clear();
    previous_ = Log::set_queue_hook(&hook());
  }
  ~RecordingQueue() {
    Log::set_queue_hook(previous_);
    records().clear();
  }
  static std::vector<QueuedRecord>& records() {
    static std::vector<QueuedRecord> r;
    return r;
  }

 private:
  static int running() { return 1; }
  static void enq(vlog_msg_t* m) {
    QueuedRecord r{m->sev, m->flags, m->cat, m->id, m->whop ? m->whop : "", m->logp == nullptr, ""};
    if (m->en_msgp != nullptr) r.text = m->en_msgp;
    if (m->msg_structp != nullptr && m->msg_structp->find(MSGID_TEXT) != nullptr)
      r.text = m->msg_structp->find(MSGID_TEXT)->getstr();
    records().push_back(r);
    delete[] m->en_msgp;
    delete m->msg_structp;
    delete m;
  }
  static const LogQueueHook& hook() {
    static const LogQueueHook h{&running, &enq};
    return h;
  }
  const LogQueueHook* previous_;
};

struct CapturedEntry {
  u32 sev, flags, category, number;
  std::string function, text;
};

// A capture that keeps every offered message; installed and switched on for its scope.
class RecordingCapture : public LogCapture {
 public:
  explicit RecordingCapture(std::vector<CapturedEntry>* out) : out_(out) {}
  s32 write(u32 sev, const char* function, const char*, u32, u32 flags, u32 category,
            u32 number, const char* text) override {
    out_->push_back({sev, flags, category, number, function ? function : "", text ? text : ""});
    return 0;
  }

 private:
  std::vector<CapturedEntry>* out_;
};

}  // namespace log_testing
