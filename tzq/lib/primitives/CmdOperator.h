// Running the product's scripts: the argument vector of a script run by the managed host's
// perl, and the run itself with its standard output as the answer.
//
// Commands are argument vectors, never shell lines: every value stays one argument whatever it
// holds. Stateless and thread-safe.
#pragma once

#include <string>
#include <vector>

class CmdOperator {
 public:
  CmdOperator() = delete;

  // The managed-host package's directory and its perl.
  static constexpr const char* kMhHome = "/opt/QLNSfxqh";
  static constexpr const char* kMhPerl = "/opt/QLNSfxqh/bin/perl";

  // Appends the perl of the managed-host package and the path of `script` in the "bin"
  // directory of TZQ_HOME (default "/opt/QLNStzq").
  static void get_perl_tzq_cmd(std::vector<std::string>& argv, const char* script);
  // Runs the program with the arguments as given and waits for it. Its exit status (0 to
  // 255; -1 when a signal ended it, 1 when it could not be started); `*output` receives its
  // standard output without leading and trailing white space.
  static int read_cmd_output(const std::vector<std::string>& argv, std::string* output);
};
