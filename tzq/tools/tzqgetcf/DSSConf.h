// The configuration collector of tzqgetcf (selection bit 0x80): copies the product's "conf"
// folder (its files) and "web" folder (with every subfolder) into the bundle. The home folder
// is "TZQ_CONF", else the registry's "HomeDirectory" below the product's "Base" key.
#pragma once

#include <string>
#include <vector>

#include "tools/tzqgetcf/DSS.h"
#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf {

// A registry string value as the collectors accept it: REG_SZ or REG_EXPAND_SZ, whole UTF-16
// units ended by a NUL, at most `buffer_chars` characters with the NUL. 0 with the text
// (up to its first NUL), else 13 (invalid data) or 234 (longer than the buffer).
unsigned long DecodeRegistryString(unsigned long type, const std::vector<uint8_t>& data,
                                   size_t buffer_chars, std::wstring* out);

class DSSConf : public DSS {
 public:
  void InitComp(DApp* parent) override;
  void Collect() override;
  void Finish() override { WriteCompleted(); }

 private:
  // "" when the home folder could not be found (its line is written).
  std::wstring HomeFromRegistry();
  void CopyFolder(const std::wstring& home, const wchar_t* sub, const wchar_t* line,
                  bool with_subfolders);
};

}  // namespace tzqgetcf
