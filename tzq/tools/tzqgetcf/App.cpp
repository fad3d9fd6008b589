/*
 * Runs the diagnostics in three steps: Init settles the work folder and sets up the collectors,
 * Run collects, and Exit finishes them and reports the result. The base class parses the arguments
 * first, since the selection and the folder are read right after it. The collectors are reached
 * through collectors_, indexed by CollectorSlot, so the constructor's list must keep the order of
 * that enum.
 */
#include "tools/tzqgetcf/App.h"

namespace tzqgetcf {

namespace {
constexpr CollectorSlot kInitOrder[] = {kState, kConf, kLock, kHa, kEvt, kLog, kHaver};
// kHa is left out because Run collects it by itself before this loop.
constexpr CollectorSlot kCollectOrder[] = {kState, kConf, kLock, kEvt, kLog, kHaver};
constexpr CollectorSlot kFinishOrder[] = {kState, kConf, kLock, kHa, kEvt, kLog, kHaver};
constexpr wchar_t kCopyright = L'\u00A9';
}  // namespace

std::wstring ConsoleBanner(std::wstring banner) {
  size_t at = banner.find(kCopyright);
  // Only the first sign is looked for, so a banner that begins with one stays unchanged.
  if (at != std::wstring::npos && at > 0) banner.replace(at, 1, L"(C)");
  return banner;
}

App::App(GetcfHost& host)
    : DApp(host),
      collectors_{&evt_, &log_collector_, &lock_, &ha_, &conf_, &state_, &haver_} {}

void App::Init(const std::vector<std::wstring>& args) {
  DApp::Init(args);
  host_.Print(ConsoleBanner(host_.LoadText(11)));
  if (selection_ & kSelectHelp) {
    PrintString(1);
    throw RunEnd{0};
  }
  SetIdentity(L"TZQGETCF   ", 5, {1, 0, 1});
  const LocalTime t = host_.Now();
  const std::wstring stamp = FormatText(L"%02d%02d_%02d%02d", t.month, t.day, t.hour, t.minute);
  if (work_folder_.empty()) {
    work_folder_ = host_.Getenv(L"TZQ_HOME");
    if (work_folder_.empty()) work_folder_ = L"C:";
  }
  work_folder_ += L"\\tzqgetcf\\" + stamp;
  computer_name_ = host_.Getenv(L"computername");
  // The output folders of the collectors lie below the work folder, so its path must be complete
  // by now.
  for (CollectorSlot s : kInitOrder) collectors_[s]->InitComp(this);
}

void App::Run() {
  DApp::Run();
  log_.Write(host_.LoadText(11), L"", false);
  Note(FormatText(L"Version: %2d.%-2d", 6, 1));
  Note(L"Executing diagnostics");
  PrintString(2, work_folder_);
  Note(L"Executing ha -Start");
  collectors_[kHa]->Collect();
  Note(L"Executing ha -End");
  for (CollectorSlot s : kCollectOrder) collectors_[s]->Collect();
}

void App::Exit() {
  // Finishes every collector, also those whose Collect was not reached because an earlier one gave
  // up.
  for (CollectorSlot s : kFinishOrder) collectors_[s]->Finish();
  Note(L"Diagnostics completed");
  PrintString(3);
  if (error_flag_ != 0) {
    Note(L"Encountered errors during execution");
    PrintString(4, error_flag_);
  }
  Note(FormatText(L"Return Code: %i", error_flag_));
  DApp::Exit();
}

}  // namespace tzqgetcf
