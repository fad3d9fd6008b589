// Test support: a log sink that records what the platform layer logs.
//
// Construct a `CapturingLogSink` to install it for the current scope (the sink before it is
// put back on destruction). Records are kept process-wide and guarded by a mutex, so
// messages from any thread are captured. Debug lines are taken for the tags given to the
// constructor, or for every tag when none are given.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/platform/HXCLogHook.h"

struct CapturedLogRecord {
  bool debug;      // a debug line (tag in `level`) or an application message (severity)
  u32 level;
  u32 category;    // 0 for debug lines
  u32 msgnum;      // 0 for debug lines
  std::string text;
  std::string function;
  u32 line;
};

class CapturingLogSink {
 public:
  explicit CapturingLogSink(std::set<u32> tags = {}) {
    std::lock_guard<std::mutex> guard(mutex());
    records().clear();
    wanted() = std::move(tags);
    previous_ = HXCSetLogHook(&sink());
  }
  ~CapturingLogSink() {
    HXCSetLogHook(previous_);
    std::lock_guard<std::mutex> guard(mutex());
    records().clear();
  }
  CapturingLogSink(const CapturingLogSink&) = delete;
  CapturingLogSink& operator=(const CapturingLogSink&) = delete;

  std::vector<CapturedLogRecord> take() {
    std::lock_guard<std::mutex> guard(mutex());
    std::vector<CapturedLogRecord> out;
    out.swap(records());
    return out;
  }

  // The application messages with number `msgnum`.
  std::vector<CapturedLogRecord> app(u32 msgnum) {
    std::lock_guard<std::mutex> guard(mutex());
    std::vector<CapturedLogRecord> out;
    for (const auto& r : records())
      if (!r.debug && r.msgnum == msgnum) out.push_back(r);
    return out;
  }

  // The texts of the debug lines, in order.
  std::vector<std::string> debug_texts() {
    std::lock_guard<std::mutex> guard(mutex());
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.debug) out.push_back(r.text);
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<CapturedLogRecord>& records() {
    static std::vector<CapturedLogRecord> r;
    return r;
  }
  static std::set<u32>& wanted() {
    static std::set<u32> w;
    return w;
  }
  static std::string format(const char* fmt, va_list args) {
    char text[4096];
    vsnprintf(text, sizeof text, fmt, args);
    return text;
  }
  static void write_app(u32 sev, const char* function, const char*, u32 line, u32 category,
                        u32 msgnum, const char* fmt, va_list args) {
    CapturedLogRecord r{false, sev, category, msgnum, format(fmt, args),
                        function != nullptr ? function : "", line};
    std::lock_guard<std::mutex> guard(mutex());
    records().push_back(std::move(r));
  }
  static int debug_enabled(u32 tag) {
    std::lock_guard<std::mutex> guard(mutex());
    return wanted().empty() || wanted().count(tag) != 0;
  }
  static void write_debug(u32 tag, const char* function, const char*, u32 line,
                          const char* fmt, va_list args) {
    CapturedLogRecord r{true, tag, 0, 0, format(fmt, args), function != nullptr ? function : "",
                        line};
    std::lock_guard<std::mutex> guard(mutex());
    records().push_back(std::move(r));
  }
  static const HXCLogSink& sink() {
    static const HXCLogSink s{&write_app, &debug_enabled, &write_debug, nullptr};
    return s;
  }

  const HXCLogSink* previous_ = nullptr;
};
