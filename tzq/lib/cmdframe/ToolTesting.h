// Test support for the operation tools run in process: the two process-wide logs opened once
// on temporary files, read and emptied case by case, and argument vectors made from texts;
// and a tool program run to its end.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// What one in-process run of a tool's argument function printed on its two logs (opened as
// `log_name` and `log_name`-err), and its result; `program` is the first word of the vector.
struct Shown {
  std::string out, err;
  int result;
};

inline Shown run_args(ToolProcessArgs process_args, const char* log_name, const char* program,
                      std::vector<std::string> words) {
  CapturedLogs& logs = CapturedLogs::of(log_name);
  words.insert(words.begin(), program);
  Args args(words);
  const int result = process_args(args.argc(), args.data(), nullptr, 0);
  return {logs.take_out(), logs.take_err(), result};
}

// A table of command lines and what each must print and give, checked row by row.
struct Row {
  const char* name;
  std::vector<std::string> args;
  std::string out, err;
  int result;
};

inline void expect_rows(ToolProcessArgs process_args, const char* log_name, const char* program,
                        const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    Shown s = run_args(process_args, log_name, program, row.args);
    EXPECT_EQ(s.out, row.out) << row.name;
    EXPECT_EQ(s.err, row.err) << row.name;
    EXPECT_EQ(s.result, row.result) << row.name;
  }
}

// What a program run wrote and how it ended (status -1: killed or not started).
struct ProgramRun {
  std::string out, err;
  int status = -1;
};

// Runs `bin` with `args` in this process's environment, standard input from /dev/null and
// the two outputs gathered in temporary files, to its end.
inline ProgramRun run_program(const char* bin, const std::vector<std::string>& args) {
  ProgramRun run;
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  if (out == nullptr || err == nullptr) {
    if (out != nullptr) fclose(out);
    if (err != nullptr) fclose(err);
    return run;
  }
  std::vector<char*> argv{const_cast<char*>(bin)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fileno(out), 1);
  posix_spawn_file_actions_adddup2(&fa, fileno(err), 2);
  pid_t pid = -1;
  fflush(nullptr);
  if (posix_spawn(&pid, bin, &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) run.status = WEXITSTATUS(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  run.out = cmd_testing::read_stream(out);
  run.err = cmd_testing::read_stream(err);
  fclose(out);
  fclose(err);
  return run;
}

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
  *call = "nothing";
  Shown s = run_args(process_args, tool, tool, std::move(words));
  return {*call, s.out, s.err, s.result};
}

}  // namespace tool_testing
