// Running the cluster product's commands ("xugrp", "xulog") and the product's scripts
// ("execTierCmd.pl", "CmdExec.pl" with the managed host's perl). On Windows the paths are
// joined with "\bin\", the perl is "perl.exe" in the package's "bin" folder, and a background
// command inherits no handle (HXCStartCommandArgv). An operator builds the
// argument vector of one group command and starts it, through the tier script, through
// "CmdExec.pl" or as a log line; `read_cmd_output` runs a command and returns its output.
//
// Commands are argument vectors, never shell lines: every value stays one argument whatever
// it holds. Background commands are detached and inherit no descriptor but 0 to 2, an empty
// signal mask and SIGPIPE at its default; the daemon does not wait for them. An object name
// that begins with "-" (it would read as an option) and a vector longer than 4095 characters
// in all are refused and logged, never cut. Used by one thread at a time; `read_cmd_output`
// and the path helpers are thread-safe.
#pragma once

#include <string>
#include <vector>

#include "lib/platform/HXCTypes.h"

class CmdOperator {
 public:
  // The managed-host package's directory and its perl.
  static constexpr const char* kMhHome = "/opt/QLNSfxqh";
  static constexpr const char* kMhPerl = "/opt/QLNSfxqh/bin/perl";
  // The longest command, all words with a blank between each two.
  static constexpr size_t kMaxCommandLength = 4095;
  // How long `read_cmd_output` lets a command run.
  static constexpr int kReadTimeoutMs = 60 * 1000;

  // Stores the three texts (copies unless `ref`, when they are only borrowed); nothing
  // generated yet.
  CmdOperator(const char* command, const char* operation, const char* obj_name, bool ref);
  ~CmdOperator();
  CmdOperator(const CmdOperator&) = delete;
  CmdOperator& operator=(const CmdOperator&) = delete;

  // A new operator, generated.
  static CmdOperator* create(const char* command, const char* operation, const char* obj_name,
                             bool ref);
  // Destroys the operator and sets the pointer to null.
  static void remove(CmdOperator*& op);

  // Makes the full path and, for "xugrp" and a known operation, the argument words, when they
  // are not made yet. An object name that begins with "-" is refused (logged): nothing is
  // generated and nothing will run.
  void generate();
  // Starts the cluster command in the background: 1 when it was started, else 0.
  int dispatch();
  // Starts the tier script with the option words in the background and frees them: 1 when
  // started; 0, with nothing run and nothing freed, for a missing or empty option list.
  // When the script could not be started (the script itself or its program missing or not
  // executable, the vector refused), 0 too, and `*error` names the script and the error; with
  // no `error`, that text is logged.
  static int exec_tier_cmd(std::vector<std::string>* opts, std::string* error = nullptr);
  // Starts "CmdExec.pl" with the task id, the subtask id, the cluster name and then the
  // cluster command's own words: 1 when started.
  int dispatch_via_cmdexec(const char* task_id, u32 subtask_id, const char* cluster_name);
  // Adds a line naming the command to the cluster product's log ("xulog -add ... -sev I"):
  // 1 when started. Does not generate.
  int log_to_xulog(s32 severity);

  // Runs the program with the arguments as given and waits for it, at most the time limit;
  // `*output` receives its standard output without leading and trailing white space. 0 for a
  // program that ended with status 0; otherwise non-zero: its exit status, -1 when a signal
  // ended it or it was still running at the time limit (killed and logged), 1 when it could
  // not be started or the vector is refused.
  static int read_cmd_output(const std::vector<std::string>& argv, std::string* output);
  // Appends the perl of the managed-host package and the path of `script` in the "bin"
  // directory of TZQ_HOME (default "/opt/QLNStzq").
  static void get_perl_tzq_cmd(std::vector<std::string>& argv, const char* script);
  // The cluster product's home: HXC_HOME, "/opt/QLNShxc" when not set (on Windows the product's
  // installation folder, `HXCDefaultHxcHome`).
  static std::string hxc_home();
  // The managed-host package's directory: `kMhHome`; on Windows the registry's "InstallDir" of
  // HKEY_LOCAL_MACHINE\SOFTWARE\Korvane\FXQH, "\Program Files\TALIVEN\QLNSfxqh" when it is
  // missing or empty.
  static std::string mh_package_dir();

  // Replaces the time limit of `read_cmd_output` (tests); returns the one before.
  static int set_read_timeout_ms(int ms);
  // Starts `argv` in the background as the operator does (refused when too long): 1, or 0
  // with errno (E2BIG for a refused vector).
  static int start_background(const std::vector<std::string>& argv);

  const std::string& get_fq_cmd() const { return fq_cmd; }
  // The argument words, null while none are generated.
  const std::vector<std::string>* get_args() const { return args_set ? &args : nullptr; }
  bool is_refused() const { return refused; }

 private:
  // `fq_cmd` followed by the argument words.
  std::vector<std::string> command_words() const;

  char* operation;
  char* command;
  char* obj_name;
  std::string fq_cmd;
  std::vector<std::string> args;
  bool args_set = false;
  bool refused = false;
  bool ref;
};
