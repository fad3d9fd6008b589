// The application base of tzqgetcf: the command line, the selection mask, the error flag (the
// exit status), the log and the work folder. `Init` parses the command line, `Run` makes the
// work folder afresh and opens its log, `Exit` closes the log and ends the run. The end of a
// run is the exception `RunEnd`, caught by the entry point, so that a collector that gives
// up ends the run from inside its `Collect` as `Exit` does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tzqgetcf/DCMDLine.h"
#include "tools/tzqgetcf/DComp.h"
#include "tools/tzqgetcf/DLogFile.h"
#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf {

// The end of a run with its exit status: 0, 1 (a collector failed) or 2 (option error).
struct RunEnd {
  int status;
};

class DApp : public DComp {
 public:
  explicit DApp(GetcfHost& host) : host_(host) {}

  virtual void Init(const std::vector<std::wstring>& args);
  virtual void Run();
  [[noreturn]] virtual void Exit();

  GetcfHost& Host() { return host_; }
  DLogFile& GetLogFile() { return log_; }
  std::wstring GetWorkFolder() const { return work_folder_; }
  uint32_t GetSelection() const { return selection_; }
  void SetSelection(uint32_t mask) { selection_ = mask; }
  int GetErrorFlag() const { return error_flag_; }
  // Every failure sets the flag to 1, never another value.
  void SetErrorFlag() { error_flag_ = 1; }
  std::wstring GetComputerName() const { return computer_name_; }

  // Resource string `id` on the console, formatted once with its argument when it has one.
  void PrintString(unsigned id);
  void PrintString(unsigned id, const std::wstring& arg);
  void PrintString(unsigned id, int arg);

 protected:
  GetcfHost& host_;
  std::wstring computer_name_;
  uint32_t selection_ = 0;
  int error_flag_ = 0;
  DLogFile log_;
  DCMDLine cmd_line_;
  std::vector<std::wstring> args_;
  std::wstring work_folder_;
};

}  // namespace tzqgetcf
