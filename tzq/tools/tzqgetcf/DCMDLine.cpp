/*
 * Turns the program's arguments into a selection mask and an optional output folder.
 * `ParseOptions` does the scan without touching the application, so it can be tested alone;
 * `DCMDLine::Parse` then hands the result to the parent or prints the error and ends the run.
 * `Setup` must come first, since `Parse` reads the parent and the argument list it stores.
 */
#include "tools/tzqgetcf/DCMDLine.h"

#include <cwctype>

#include "tools/tzqgetcf/DApp.h"

namespace tzqgetcf {

// Group options are unions of single ones: "alldir" 0x880B0 is "triggers" 0x80000, "ldf" 0x8000,
// "conf" 0x80, "lock" 0x20 and "log" 0x10.
const OptionRow kOptionTable[28] = {
    {L"app", 0x1},          {L"hw", 0x200000},        {L"orac", 0x400000},
    {L"msmq", 0x800000},    {L"sec", 0x2},            {L"sys", 0x4},
    {L"allevt", 0x200007},  {L"log", 0x10},           {L"ldf", 0x8000},
    {L"triggers", 0x80000}, {L"lock", 0x20},          {L"conf", 0x80},
    {L"alldir", 0x880B0},   {L"ha", 0x40},            {L"state", 0x100},
    {L"sql", 0x200},        {L"exch", 0x400},         {L"iis", 0x800},
    {L"notes", 0x1000},     {L"allagents", 0xC01E00}, {L"islog", 0x2000},
    {L"haver", 0x4000},     {L"qxlog", 0x10000},      {L"nolinkscan", 0x40000},
    {L"?", 0x8},            {L"help", 0x8},           {L"default", 0x1000000},
    {L"o", 0x100000},
};

namespace {

// Case-blind as the C runtime's _wcsicmp in the "C" locale: the option names are ASCII.
bool same_name(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != L'\0'; ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  // Both texts must end together, so "con" does not match "conf".
  return i == a.size() && b[i] == L'\0';
}

// A lone "-" counts as an option; its empty name matches no row and is reported as unknown.
bool is_option(const std::wstring& arg) {
  return !arg.empty() && (arg[0] == L'-' || arg[0] == L'/');
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::wstring>& args) {
  ParsedOptions r;
  bool no_selection = true, default_seen = false, link_scan_alone = false;
  bool folder_expected = false;
  const size_t argc = args.size();
  for (size_t i = 1; i < argc; ++i) {
    const std::wstring& arg = args[i];
    if (folder_expected) {
      if (is_option(arg)) {
        r.error = ParsedOptions::kFolderMissing;
        r.error_text = L"-o";
        return r;
      }
      r.folder_index = static_cast<int>(i);
      folder_expected = false;
      continue;
    }
    if (!is_option(arg)) continue;
    const std::wstring name = arg.substr(1);
    bool matched = false;
    for (const OptionRow& row : kOptionTable) {
      if (!same_name(name, row.name)) continue;
      matched = true;
      // As the only argument, "nolinkscan" keeps the default selection without the link scan bit:
      // 0x2821F5. With "-conf" beside it the mask is just 0x40080.
      if (row.bits == kSelectLinkScan && argc == 2) {
        link_scan_alone = true;
        no_selection = true;
      } else {
        r.mask |= row.bits;
        no_selection = false;
      }
      if (row.bits == kSelectOutput) {
        folder_expected = true;
        // Three arguments are the program, "-o" and its folder, so nothing was selected and the
        // defaults apply.
        if (argc == 3) no_selection = true;
      }
      if (row.bits == kSelectDefault) default_seen = true;
    }
    if (!matched) {
      r.error = ParsedOptions::kUnknownOption;
      r.error_text = arg;
      return r;
    }
  }
  if (folder_expected) {
    r.error = ParsedOptions::kFolderMissing;
    r.error_text = args[argc - 1];
    return r;
  }
  if (no_selection) {
    // This replaces the mask, so for "-o" with a folder alone the output bit is dropped; the
    // folder is still known by its index.
    r.mask = kDefaultSelection | (link_scan_alone ? 0 : kDefaultLinkScan);
  } else if (default_seen) {
    r.mask |= kDefaultSelection | kDefaultLinkScan;
  }
  return r;
}

void DCMDLine::Setup(DApp* parent, const std::vector<std::wstring>* args) {
  DComp::InitComp(parent);
  SetIdentity(L"CMDLine   ", 4, {1, 0, 1});
  args_ = args;
  output_folder_ = nullptr;
}

void DCMDLine::Parse() {
  DApp* app = GetParent();
  ParsedOptions r = ParseOptions(*args_);
  if (r.error != ParsedOptions::kNone) {
    app->PrintString(5, r.error_text);
    app->PrintString(1);
    if (r.error == ParsedOptions::kFolderMissing) app->PrintString(6);
    throw RunEnd{2};
  }
  app->SetSelection(r.mask);
  // Points into the caller's vector, which must outlive this object and not be resized.
  if (r.folder_index >= 0) output_folder_ = &(*args_)[r.folder_index];
}

}  // namespace tzqgetcf
