// The product command collector of tzqgetcf: runs the daemon's and the tools' listing commands
// and the task list, each report file the standard output of one program started by full path
// with its arguments (no command processor), and the four listings of every Tessarine that the
// state listing names.
#pragma once

#include <string>
#include <vector>

#include "tools/tzqgetcf/DSS.h"
#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf {

// The Tessarine names of a state listing: the heading dropped, then of every further line the
// first word after leading white space (an empty line gives an empty name).
std::vector<std::wstring> TessarineNames(const std::wstring& listing);
// A name as part of a report file name: every character outside [A-Za-z0-9_.-] becomes "_".
std::wstring ReportNamePart(const std::wstring& name);
// `program` + ".exe" in the first full-path folder of the search path `path` that holds it;
// empty when none does. Relative entries (the current folder among them) are not searched.
std::wstring FindOnPath(GetcfHost& host, const std::wstring& path, const std::wstring& program);

class DSSHa : public DSS {
 public:
  void InitComp(DApp* parent) override;
  void Collect() override;
  void Finish() override { WriteCompleted(); }

 private:
  void Run(const std::wstring& program, const std::vector<std::wstring>& args,
           const std::wstring& report);
  void RunTessarineCommands(const std::wstring& state_report);

  std::wstring path_;
};

}  // namespace tzqgetcf
