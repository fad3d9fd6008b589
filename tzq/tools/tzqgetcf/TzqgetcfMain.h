// The entry point of tzqgetcf behind its host: the resource library of the user's language
// (English when that one is missing), then `App::Init`, `Run` and `Exit`. The result is the
// exit status. The shell sets the C runtime's locale before it calls this.
#pragma once

#include <string>
#include <vector>

#include "tools/tzqgetcf/GetcfHost.h"

namespace tzqgetcf {

// "tzqgetcf_Lang_<tag>.dll" for a language identifier by the language table: an exact row,
// else the row of the primary language with sublanguage 1, else "en".
std::wstring ResourceLibraryName(unsigned language);

constexpr wchar_t kEnglishLibrary[] = L"tzqgetcf_lang_en.dll";

// 0 (success or help), 1 (a collector failed, or no resource library: nothing collected),
// 2 (option error).
int TzqgetcfMain(GetcfHost& host, const std::vector<std::wstring>& args);

}  // namespace tzqgetcf
