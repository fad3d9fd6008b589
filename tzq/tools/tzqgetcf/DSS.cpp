/*
 * Supplies the steps the collectors share: set-up, logging, and two grades of failure. `Fail`
 * records an error and lets the collector go on, while `GiveUp` ends the run.
 */
#include "tools/tzqgetcf/DSS.h"

#include "tools/tzqgetcf/DApp.h"

namespace tzqgetcf {

void DSS::InitComp(DApp* parent) {
  DComp::InitComp(parent);
  SetIdentity(L"DSS Underived", 2, {4, 2, 0});
}

void DSS::InitCollector(DApp* parent, const wchar_t* name, uint32_t type_code, DVersion version,
                        const wchar_t* subfolder) {
  // The qualified call avoids virtual dispatch, which would lead back into the derived `InitComp`
  // that called this method and recurse without end.
  DSS::InitComp(parent);
  SetIdentity(name, type_code, version);
  // The path is copied now, so the parent's work folder must already be final.
  output_folder_ = parent->GetWorkFolder() + subfolder;
  enabled_ = false;
}

void DSS::Log(const std::wstring& message) { App().GetLogFile().Write(message, GetName(), true); }

void DSS::Fail(const std::wstring& message) {
  Log(L"ERROR: " + message);
  App().SetErrorFlag();
}

void DSS::WriteCompleted() {
  if (enabled_) Log(L"Completed");
}

void DSS::GiveUp(const std::wstring& file, const std::wstring& message) {
  App().PrintString(7, file);
  App().GetLogFile().Write(message, L"", true);
  App().GetLogFile().Write(L"Aborting.", L"", true);
  // The flag must be set before `Exit`, which throws the flag's value as the status.
  App().SetErrorFlag();
  App().Exit();
  throw RunEnd{1};  // not reached: Exit ends the run
}

}  // namespace tzqgetcf
