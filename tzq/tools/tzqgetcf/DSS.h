// The collector base of tzqgetcf. A collector is enabled by its selection bits in `Collect`,
// writes its steps to the log under its own name, makes its output folder below the work
// folder, sets the application's error flag on a failed step and goes on; only a report file
// it cannot create makes it give up, which ends the run through `App::Exit`. `Finish` writes
// "Completed" for a collector that was enabled.
#pragma once

#include <cstdint>
#include <string>

#include "tools/tzqgetcf/DComp.h"

namespace tzqgetcf {

class DSS : public DComp {
 public:
  void InitComp(DApp* parent) override;
  virtual void Collect() {}
  virtual void Finish() {}

  bool IsEnabled() const { return enabled_; }
  std::wstring GetOutputFolder() const { return output_folder_; }

 protected:
  // `DSS::InitComp`, then the collector's identity, its output folder and enabled 0.
  void InitCollector(DApp* parent, const wchar_t* name, uint32_t type_code, DVersion version,
                     const wchar_t* subfolder);
  DApp& App() const { return *GetParent(); }
  void Log(const std::wstring& message);
  // An "ERROR: " line and the error flag.
  void Fail(const std::wstring& message);
  void WriteCompleted();
  // String 7 with `file`, the collector's `message` and "Aborting." (no source), the error
  // flag, then the end of the run.
  [[noreturn]] void GiveUp(const std::wstring& file, const std::wstring& message);

  bool enabled_ = false;
  std::wstring output_folder_;
};

}  // namespace tzqgetcf
