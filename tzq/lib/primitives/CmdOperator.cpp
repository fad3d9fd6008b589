// Group commands, script runs and command output.
#include "lib/primitives/CmdOperator.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>

#include "lib/platform/HXCProcess.h"
#include "lib/primitives/ArgNames.h"
#include "lib/primitives/HXCString.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/TextDup.h"
#ifdef _WIN32
#include "lib/platform/HXCRegText.h"
#include "lib/platform/HXCSystem.h"
#endif

namespace {

// Where the commands are: the same names below other folders on each system.
#ifdef _WIN32
constexpr const char* kDefaultTzqHome = "\\Program Files\\TALIVEN\\QLNStzq";
constexpr const char* kBin = "\\bin\\";
constexpr const char* kPerl = "perl.exe";
constexpr const char* kMhPackageKey = "SOFTWARE\\Korvane\\FXQH";
constexpr const char* kDefaultMhPackageDir = "\\Program Files\\TALIVEN\\QLNSfxqh";
#else
constexpr const char* kDefaultTzqHome = "/opt/QLNStzq";
constexpr const char* kDefaultHxcHome = "/opt/QLNShxc";
constexpr const char* kBin = "/bin/";
#endif

std::atomic<int> read_timeout_ms{CmdOperator::kReadTimeoutMs};

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  const char* blanks = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(blanks);
  // A text of blanks alone ends here; otherwise " \tword\n" has first 2 and last 5, giving 4
  // characters.
  if (first == std::string::npos) return "";
  size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

std::string home_of(const char* variable, const char* fallback) {
  char home[256];
  // A variable set to an empty text counts as not set, so no path starts at the bare "/bin/".
  if (HXCGetenv(variable, home, sizeof home) != 0 || home[0] == '\0') return fallback;
  return home;
}

// Null stays null. A borrowed text is kept by pointer and must outlive the operator; the cast only
// fits the member type, and the destructor leaves such a text alone.
char* owned_copy(const char* text, bool ref) {
  if (text == nullptr || ref) return const_cast<char*>(text);
  return text_dup(text);
}

// Whether the vector fits a command line; logs the refusal.
bool fits(const std::vector<std::string>& argv) {
  size_t total = 0;
  // A blank is counted before each word once the total is above zero: "/bin/echo" and a word of
  // 4090 characters make 9 + 1 + 4090 = 4100, over the limit of 4095.
  for (const std::string& a : argv) total += a.size() + (total == 0 ? 0 : 1);
  if (!argv.empty() && total <= CmdOperator::kMaxCommandLength) return true;
  TZQ_LOG_APP(SEV_ERR, 0, "Command %s refused: its %llu characters exceed the limit of %llu",
              argv.empty() ? "(none)" : argv[0].c_str(), static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(CmdOperator::kMaxCommandLength));
  return false;
}

// The pointers lead into the strings of `argv`, which must stay alive and unchanged while the
// result is used. The null at the end marks where the vector stops.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

// The copies are steered by the parameter, not the member `ref`, which is declared last and so has
// no value yet while the texts are set.
CmdOperator::CmdOperator(const char* cmd, const char* op, const char* name, bool borrowed)
    : operation(owned_copy(op, borrowed)),
      command(owned_copy(cmd, borrowed)),
      obj_name(owned_copy(name, borrowed)),
      ref(borrowed) {}

CmdOperator::~CmdOperator() {
  if (!ref) {
    delete[] operation;
    delete[] command;
    delete[] obj_name;
  }
}

CmdOperator* CmdOperator::create(const char* cmd, const char* op, const char* name, bool borrowed) {
  CmdOperator* o = new CmdOperator(cmd, op, name, borrowed);
  o->generate();
  return o;
}

void CmdOperator::remove(CmdOperator*& op) {
  delete op;
  op = nullptr;
}

std::string CmdOperator::hxc_home() {
#ifdef _WIN32
  char home[256];
  if (HXCGetenv("HXC_HOME", home, sizeof home) == 0 && home[0] != '\0') return home;
  // The cluster product's installation folder, which then stands in the environment too.
  if (HXCDefaultHxcHome(home, sizeof home) != 0) home[0] = '\0';
  return home;
#else
  return home_of("HXC_HOME", kDefaultHxcHome);
#endif
}

std::string CmdOperator::mh_package_dir() {
#ifdef _WIN32
  char dir[HXC_CMD_SIZE];
  unsigned long type = 0, size = sizeof dir;
  int err = 0;
  std::string text;
  if (HXCRegQueryHKLMValue(kMhPackageKey, "InstallDir", &type, dir, &size, &err) != 0 ||
      HXCRegValueText(type, dir, size, sizeof dir - 1, &text) != 0 || text.empty())
    return kDefaultMhPackageDir;
  return text;
#else
  return kMhHome;
#endif
}

int CmdOperator::set_read_timeout_ms(int ms) { return read_timeout_ms.exchange(ms); }

// Can be called again: a path or word list already made is kept, so a later change of HXC_HOME
// does not reach this operator. Operations outside the five below get a path but no words.
void CmdOperator::generate() {
  if (fq_cmd.empty() && command != nullptr) fq_cmd = hxc_home() + kBin + command;
  if (args_set || refused || command == nullptr || strcmp(command, "xugrp") != 0 ||
      operation == nullptr) {
    return;
  }
  const argvalue_t which = argvalue(operation);
  if (which != ARG_ONLINE && which != ARG_OFFLINE && which != ARG_SWITCH &&
      which != ARG_TAKEOVER && which != ARG_CLEAR) {
    return;
  }
  // A missing or empty name is refused like one with a leading "-". The path is already set by
  // then, which is why `dispatch` tests `refused` as well.
  if (obj_name == nullptr || obj_name[0] == '\0' || obj_name[0] == '-') {
    char shown[256];
    TZQ_LOG_APP(SEV_ERR, 0, "Group name '%s' refused for %s %s",
                hxcprintable(obj_name, shown, sizeof shown), command, operation);
    refused = true;
    return;
  }
  // "-takeover" for "g" becomes "-online -force g -any". The words are copies, so they do not lean
  // on borrowed texts. Only ARG_CLEAR reaches the default.
  switch (which) {
    case ARG_ONLINE:
    case ARG_OFFLINE:
      args = {operation, obj_name, "-any"};
      break;
    case ARG_SWITCH:
      args = {"-switch", obj_name, "-any", "-localclus"};
      break;
    case ARG_TAKEOVER:
      args = {"-online", "-force", obj_name, "-any"};
      break;
    default:
      args = {operation, obj_name};
      break;
  }
  args_set = true;
}

std::vector<std::string> CmdOperator::command_words() const {
  std::vector<std::string> words = {fq_cmd};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

int CmdOperator::start_background(const std::vector<std::string>& argv) {
  if (!fits(argv)) {
    // Gives `exec_tier_cmd` a reason to put in its message through `strerror`; `fits` has logged
    // the refusal itself.
    errno = E2BIG;
    return 0;
  }
  std::vector<char*> args = c_argv(argv);
  return HXCStartCommandArgv(args.data());
}

int CmdOperator::dispatch() {
  if (fq_cmd.empty() || !args_set) generate();
  if (refused || fq_cmd.empty()) return 0;
  return start_background(command_words());
}

int CmdOperator::exec_tier_cmd(std::vector<std::string>* opts, std::string* error) {
  std::vector<std::string> argv;
  // Built before the options are looked at, because the messages need the script path in argv[1];
  // argv[0] is the perl.
  get_perl_tzq_cmd(argv, "execTierCmd.pl");
  if (opts == nullptr || opts->empty()) {
    if (error != nullptr) *error = argv[1] + " was given no tier operation";
    return 0;
  }
  argv.insert(argv.end(), opts->begin(), opts->end());
  // The words are copied by now. From here the list is gone whatever the result, so after a 0 the
  // caller still owns it only if it was empty.
  delete opts;
  // The script reports its outcome to the daemon itself; one that is not there would leave
  // the perl ending at once with nothing reported, and the operation waiting for its time-out.
  struct stat sb;
  std::string why;
  if (stat(argv[1].c_str(), &sb) != 0) {
    why = argv[1] + " could not be run (" + argv[1] + ": " + strerror(errno) + ")";
  } else if (!S_ISREG(sb.st_mode)) {
    why = argv[1] + " could not be run (" + argv[1] + ": not a regular file)";
  } else if (start_background(argv) == 1) {
    return 1;
  } else {
    why = argv[1] + " could not be run (" + argv[0] + ": " + strerror(errno) + ")";
  }
  if (error != nullptr) {
    *error = why;
  } else {
    // A vector over the limit yields two log entries this way, one from `fits` and this one with
    // the reason.
    TZQ_LOG_APP(SEV_ERR, 0, "%s", why.c_str());
  }
  return 0;
}

int CmdOperator::dispatch_via_cmdexec(const char* task_id, u32 subtask_id,
                                      const char* cluster_name) {
  if (fq_cmd.empty() || !args_set) generate();
  if (refused || fq_cmd.empty()) return 0;
  std::vector<std::string> argv;
  get_perl_tzq_cmd(argv, "CmdExec.pl");
  // A null text becomes an empty word rather than none, so the cluster command still begins at the
  // sixth word.
  argv.emplace_back(task_id != nullptr ? task_id : "");
  argv.push_back(std::to_string(subtask_id));
  argv.emplace_back(cluster_name != nullptr ? cluster_name : "");
  for (std::string& w : command_words()) argv.push_back(std::move(w));
  return start_background(argv);
}

int CmdOperator::log_to_xulog(s32 /*severity*/) {
  // Path and words become one line handed over as a single argument, so its blanks do not split
  // it.
  std::string line = "Korvane Tessarines invoked the following command: " + fq_cmd;
  line += " ";
  for (size_t i = 0; i < args.size(); ++i) line += (i == 0 ? "" : " ") + args[i];
  // Every severity is logged as information.
  return start_background({hxc_home() + kBin + "xulog", "-add", line, "-sev", "I"});
}

void CmdOperator::get_perl_tzq_cmd(std::vector<std::string>& argv, const char* script) {
#ifdef _WIN32
  argv.push_back(mh_package_dir() + kBin + kPerl);
#else
  argv.emplace_back(kMhPerl);
#endif
  argv.push_back(home_of("TZQ_HOME", kDefaultTzqHome) + kBin + script);
}

int CmdOperator::read_cmd_output(const std::vector<std::string>& argv, std::string* output) {
  // Cleared first, so a refusal, a failed start or a time-out leaves no text of an earlier run.
  output->clear();
  if (argv.empty() || !fits(argv)) return 1;
  std::vector<char*> args = c_argv(argv);
  char* out = nullptr;
  int timed_out = 0;
  int cut = 0;
  // Read once, so the message names the limit that was applied even if it is replaced meanwhile.
  const int limit = read_timeout_ms.load();
  int status = HXCReadCommandArgv(args.data(), limit, &out, &timed_out, &cut);
  if (cut) {
    TZQ_LOG_APP(SEV_WARN, 0, "The output of command %s was longer than %llu bytes; only its first %llu bytes are kept",
                argv[0].c_str(), static_cast<unsigned long long>(HXC_READ_OUTPUT_LIMIT),
                static_cast<unsigned long long>(HXC_READ_OUTPUT_LIMIT));
  }
  // Comes before the other results: what was printed so far is dropped and `*output` stays empty.
  // A cut alone only warns and goes on.
  if (timed_out) {
    TZQ_LOG_APP(SEV_ERR, 0, "Command %s was still running after %d ms and was ended",
                argv[0].c_str(), limit);
    delete[] out;
    return -1;
  }
  if (out == nullptr) return 1;
  *output = trimmed(out);
  delete[] out;
  // The text is kept for a non-zero status too, so `*output` can hold what a failing command
  // printed.
  return HXCCommandExitStatus(status);
}
