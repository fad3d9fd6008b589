// Script command vectors and runs.
#include "lib/primitives/CmdOperator.h"

#include <stdio.h>
#include <sys/wait.h>

#include "lib/platform/HXCProcess.h"

namespace {

constexpr const char* kDefaultTzqHome = "/opt/QLNStzq";

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  const char* blanks = " \t\r\n\v\f";
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  size_t last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

}  // namespace

void CmdOperator::get_perl_tzq_cmd(std::vector<std::string>& argv, const char* script) {
  char home[4096];
  if (HXCGetenv("TZQ_HOME", home, sizeof home) != 0) snprintf(home, sizeof home, "%s", kDefaultTzqHome);
  argv.emplace_back(kMhPerl);
  argv.push_back(std::string(home) + "/bin/" + script);
}

int CmdOperator::read_cmd_output(const std::vector<std::string>& argv, std::string* output) {
  output->clear();
  if (argv.empty()) return 1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* out = nullptr;
  int status = 1;
  HXCCreatePipedProcessArgv(args.data(), &out, &status);
  if (out == nullptr) return 1;
  *output = trimmed(out);
  delete[] out;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}
