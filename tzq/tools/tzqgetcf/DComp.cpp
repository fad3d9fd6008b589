/*
 * Stores the identity of a component and formats wide text for the rest of the program. A derived
 * class sets its identity after the base `InitComp`, which would otherwise overwrite it.
 */
#include "tools/tzqgetcf/DComp.h"

#include <cstdarg>
#include <cwchar>
#include <vector>

namespace tzqgetcf {

void DComp::InitComp(DApp* parent) {
  SetIdentity(L"DComp Underived", 1, {1, 0, 2});
  parent_ = parent;
}

void DComp::SetIdentity(const wchar_t* name, uint32_t type_code, DVersion version) {
  name_ = name;
  type_code_ = type_code;
  version_ = version;
}

std::wstring FormatText(const wchar_t* format, ...) {
  std::vector<wchar_t> buf(256);
  for (;;) {
    // Each attempt uses up the argument list, so it is started anew for every buffer size.
    va_list ap;
    va_start(ap, format);
    int n = vswprintf(buf.data(), buf.size(), format, ap);
    va_end(ap);
    // The count leaves out the NUL. Sizes go 256, 1024 and so on up to 1048576; a text that fails
    // even there comes back empty.
    if (n >= 0 && static_cast<size_t>(n) < buf.size()) return std::wstring(buf.data(), n);
    // vswprintf reports neither the needed size nor the reason; grow until it fits.
    if (buf.size() >= (1u << 20)) return std::wstring();
    buf.resize(buf.size() * 4);
  }
}

}  // namespace tzqgetcf
