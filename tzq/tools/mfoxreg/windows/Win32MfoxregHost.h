// mfoxreg's host on Windows: environment and PATH, standard output in the ANSI code page, and
// the log tool started with CreateProcessW by its full path, its arguments quoted one by one
// by the rules CommandLineToArgvW reads back.
#pragma once

#include "tools/mfoxreg/ClusterNotify.h"

namespace mfoxreg {

class Win32MfoxregHost : public MfoxregHost {
 public:
  std::string Getenv(const std::string& name) override;
  std::string FindOnPath(const std::string& file) override;
  void Print(const std::string& text) override;
  void Flush() override;
  void Run(const std::vector<std::string>& argv) override;
};

}  // namespace mfoxreg
