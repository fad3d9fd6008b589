// The command line of tzqgetcf: options ("-" or "/" and a name from the option table, without
// regard to case) choose the selection mask; "o" takes the next argument as the base folder of
// the output. An option error prints strings 5, 1 (and 6 for "o") and ends the run with
// status 2, before anything is collected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tzqgetcf/DComp.h"

namespace tzqgetcf {

// Selection bits that something reads by name.
constexpr uint32_t kSelectHelp = 0x8;
constexpr uint32_t kSelectConf = 0x80;
constexpr uint32_t kSelectOutput = 0x100000;
constexpr uint32_t kSelectDefault = 0x1000000;
constexpr uint32_t kSelectLinkScan = 0x40000;
constexpr uint32_t kDefaultSelection = 0x2821F5;
constexpr uint32_t kDefaultLinkScan = 0x20000;

struct OptionRow {
  const wchar_t* name;
  uint32_t bits;
};
// The 28 rows in their fixed order.
extern const OptionRow kOptionTable[28];

struct ParsedOptions {
  enum Error { kNone, kUnknownOption, kFolderMissing };
  uint32_t mask = 0;
  int folder_index = -1;  // index of the argument that followed "o"; -1 when none
  Error error = kNone;
  std::wstring error_text;  // the argument string 5 names
};

// The option scan over args[1..] (args[0] is the program).
ParsedOptions ParseOptions(const std::vector<std::wstring>& args);

class DCMDLine : public DComp {
 public:
  void Setup(DApp* parent, const std::vector<std::wstring>* args);
  // Sets the parent's selection mask and the output folder argument; an option error prints
  // its strings and ends the run (status 2).
  void Parse();
  // The argument that followed "-o"; null when none.
  const std::wstring* OutputFolderArgument() const { return output_folder_; }

 private:
  const std::vector<std::wstring>* args_ = nullptr;
  const std::wstring* output_folder_ = nullptr;
};

}  // namespace tzqgetcf
