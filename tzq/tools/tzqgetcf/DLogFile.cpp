/*
 * Builds the log lines and passes them to the host's log. `InitComp` takes the host from the
 * parent, `Open` records whether the host opened the log, and `Write` and `Close` do nothing
 * unless it did. Calling them early or closing twice is therefore harmless.
 */
#include "tools/tzqgetcf/DLogFile.h"

#include "tools/tzqgetcf/DApp.h"

namespace tzqgetcf {

std::wstring LogLine(const LocalTime& at, const std::wstring& message, const std::wstring& source,
                     bool stamped) {
  if (!stamped) return source.empty() ? message : source + L": " + message;
  // The widths are minimums, so the year 2015 prints in full: "06/09/2015 21:31:59".
  std::wstring stamp = FormatText(L"%02d/%02d/%02d %02d:%02d:%02d", at.month, at.day, at.year,
                                  at.hour, at.minute, at.second);
  return source.empty() ? stamp + L" " + message : stamp + L" - " + source + L":  " + message;
}

void DLogFile::InitComp(DApp* parent) {
  DComp::InitComp(parent);
  SetIdentity(L"LogFile", 3, {1, 0, 2});
  // Without a parent there is no host; `Open` then returns at once and the log stays closed.
  host_ = parent != nullptr ? &parent->Host() : nullptr;
  open_ = false;
}

void DLogFile::Open(const std::wstring& path, bool overwrite) {
  if (host_ == nullptr) return;
  open_ = host_->OpenLog(path, overwrite);
}

void DLogFile::Write(const std::wstring& message, const std::wstring& source, bool stamped) {
  if (!open_) return;
  LocalTime now = stamped ? host_->Now() : LocalTime{};
  host_->WriteLog(LogLine(now, message, source, stamped) + L"\n");
}

void DLogFile::Close() {
  if (!open_) return;
  host_->CloseLog();
  open_ = false;
}

}  // namespace tzqgetcf
