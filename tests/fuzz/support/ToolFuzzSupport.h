// For the fuzz targets of the business-services operation tools: the tool's two logs opened
// on /dev/null, and an input split at NUL bytes into an argument vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/cmdframe/ToolFrame.h"
#include "lib/primitives/Log.h"

namespace fuzz_support {

// Once per process: the normal and the error log of the tool `name` write to /dev/null, and
// `cmdname` is `name`.
inline void tool_logs_to_null(const char* name) {
  static bool done = false;
  if (done) return;
  done = true;
  Log::init("HXC", "Q-16", name);
  Log* out = new Log();
  Log* err = new Log();
  out->open(name, fopen("/dev/null", "w"), 18, nullptr);
  err->open((std::string(name) + "-err").c_str(), fopen("/dev/null", "w"), 131090, nullptr);
  _unified_log_function__ = out;
  _unified_logerr_function__ = err;
  static std::string kept = name;
  cmdname = kept.data();
}

// The program name, then the input's NUL-separated words (at most 1100 in all).
inline std::vector<std::string> split_words(const char* program, const uint8_t* data,
                                            size_t size) {
  std::vector<std::string> words{program};
  std::string current;
  for (size_t i = 0; i < size && words.size() < 1100; ++i) {
    if (data[i] == '\0') {
      words.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) words.push_back(current);
  return words;
}

// A vector of pointers into `words`, null-terminated.
inline std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

// Whether `text` is one of `words` (after a leading '%' is dropped).
inline bool word_on_line(const std::vector<std::string>& words, const char* text) {
  for (const std::string& w : words) {
    if (w == text || (w[0] == '%' && w.compare(1, std::string::npos, text) == 0)) return true;
  }
  return false;
}

}  // namespace fuzz_support
