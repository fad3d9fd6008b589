/*
 * Starts and ends a run and prints its resource strings. `Init` must come before `Run`, because it
 * gives the log the host that `Run` opens it on. An option error in `Init` and a normal `Exit`
 * both leave by throwing `RunEnd`.
 */
#include "tools/tzqgetcf/DApp.h"

#include "tools/tzqgetcf/FileTree.h"

namespace tzqgetcf {

void DApp::Init(const std::vector<std::wstring>& args) {
  DComp::InitComp(nullptr);
  SetIdentity(L"DApp Underived", 5, {1, 0, 4});
  selection_ = 0;
  error_flag_ = 0;
  // The command line keeps pointers into this copy, so it must not change while they are in use.
  args_ = args;
  work_folder_ = host_.Getenv(L"temp") + L"\\dframe";
  cmd_line_.Setup(this, &args_);
  cmd_line_.Parse();
  const std::wstring* folder = cmd_line_.OutputFolderArgument();
  work_folder_ = folder != nullptr ? *folder : std::wstring();
  log_.InitComp(this);
}

void DApp::Run() {
  RemoveTree(host_, work_folder_);
  host_.MakeDirectoryTree(work_folder_);
  log_.Open(work_folder_ + L"\\log.txt", true);
}

void DApp::Exit() {
  log_.Close();
  throw RunEnd{error_flag_};
}

void DApp::PrintString(unsigned id) { host_.Print(host_.LoadText(id)); }

void DApp::PrintString(unsigned id, const std::wstring& arg) {
  // The loaded text is itself the format here; the overload without an argument prints it
  // unformatted.
  host_.Print(FormatText(host_.LoadText(id).c_str(), arg.c_str()));
}

void DApp::PrintString(unsigned id, int arg) {
  host_.Print(FormatText(host_.LoadText(id).c_str(), arg));
}

}  // namespace tzqgetcf
