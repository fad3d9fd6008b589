// Test support for the operation tools run in process: the two process-wide logs opened once
// on temporary files, read and emptied case by case, and argument vectors made from texts.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/cmdframe/ToolFrame.h"
#include "lib/commoncmd/CommandTesting.h"
#include "lib/primitives/ArgNames.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/VList.h"

namespace tool_testing {

class CapturedLogs {
 public:
  // The logs of a tool named `name`, opened on the first call.
  static CapturedLogs& of(const char* name) {
    static CapturedLogs* logs = new CapturedLogs(name);
    return *logs;
  }
  std::string take_out() { return take(out_fp_); }
  std::string take_err() { return take(err_fp_); }

 private:
  explicit CapturedLogs(const char* name) : out_fp_(tmpfile()), err_fp_(tmpfile()) {
    Log::init("HXC", "Q-16", name);
    out_.open(name, out_fp_, 18, nullptr);
    err_.open((std::string(name) + "-err").c_str(), err_fp_, 131090, nullptr);
    _unified_log_function__ = &out_;
    _unified_logerr_function__ = &err_;
    name_ = name;
    cmdname = name_.data();
  }
  static std::string take(FILE* fp) {
    std::string text = cmd_testing::read_stream(fp);
    rewind(fp);
    if (ftruncate(fileno(fp), 0) != 0) text += "(not emptied)";
    return text;
  }
  FILE* out_fp_;
  FILE* err_fp_;
  Log out_;
  Log err_;
  std::string name_;
};

// A writable argument vector (program name first) that lives as long as the object.
struct Args {
  std::vector<std::string> words;
  std::vector<char*> argv;
  explicit Args(std::vector<std::string> w) : words(std::move(w)) {
    for (std::string& s : words) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** data() { return argv.data(); }
};

// What a recording operation shows of its arguments: the names joined by commas ("all" for
// none) and the option's name ("none" for -1).
inline std::string names_text(VList* names) {
  if (names == nullptr) return "all";
  std::string text;
  for (VElem* v = names->head(); v != nullptr; v = v->next()) {
    text += std::string(text.empty() ? "" : ",") + v->getstr();
  }
  return text;
}
inline std::string option_text(int option) { return option < 0 ? "none" : argname(option); }

// One command line in process: the call the recording operations saw (`*call`, "nothing"
// when none was reached), the result and what the two logs got.
struct LineResult {
  std::string call, out, err;
  int result;
};
inline LineResult run_line(const char* tool, std::vector<std::string> words,
                           ToolProcessArgs process_args, std::string* call) {
  CapturedLogs& logs = CapturedLogs::of(tool);
  words.insert(words.begin(), tool);
  Args args(words);
  *call = "nothing";
  int result = process_args(args.argc(), args.data(), nullptr, 0);
  std::string out = logs.take_out();
  return {*call, out, logs.take_err(), result};
}

}  // namespace tool_testing
