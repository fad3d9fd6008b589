// tzqgetcf, the diagnostics collector of the business-services product on Windows.
#include <clocale>
#include <string>
#include <vector>

#include "tools/tzqgetcf/TzqgetcfMain.h"
#include "tools/tzqgetcf/windows/Win32GetcfHost.h"

int wmain(int argc, wchar_t** argv) {
  setlocale(LC_ALL, "");
  std::vector<std::wstring> args(argv, argv + argc);
  tzqgetcf::Win32GetcfHost host;
  return tzqgetcf::TzqgetcfMain(host, args);
}
