// The component base of tzqgetcf: every object of the program has a display name (the source
// text of its log lines), a type code, a three-part version and the application it belongs to.
// Derived classes call `DComp::InitComp` first and then set their own values.
#pragma once

#include <cstdint>
#include <string>

namespace tzqgetcf {

class DApp;

struct DVersion {
  uint16_t major = 0, minor = 0, build = 0;
  bool operator==(const DVersion&) const = default;
};

class DComp {
 public:
  virtual ~DComp() = default;
  virtual void InitComp(DApp* parent);

  std::wstring GetName() const { return name_; }
  uint32_t GetTypeCode() const { return type_code_; }
  DVersion GetVersion() const { return version_; }
  DApp* GetParent() const { return parent_; }

 protected:
  void SetIdentity(const wchar_t* name, uint32_t type_code, DVersion version);

 private:
  std::wstring name_;
  uint32_t type_code_ = 0;
  DVersion version_;
  DApp* parent_ = nullptr;
};

// printf-style formatting into a wide text (conversions as in vswprintf: "%ls" for texts).
std::wstring FormatText(const wchar_t* format, ...);

}  // namespace tzqgetcf
