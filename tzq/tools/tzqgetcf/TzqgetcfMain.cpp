/*
 * Runs the program from the choice of a language library to the exit status. TzqgetcfMain derives
 * the library name from the user's language, falls back to English, and only then lets App run its
 * three steps in order. A run can also end early by a RunEnd, whose status is returned, while
 * other standard exceptions are logged and give 1.
 */
#include "tools/tzqgetcf/TzqgetcfMain.h"

#include <cwctype>
#include <exception>

#include "tools/tzqgetcf/App.h"

namespace tzqgetcf {

namespace {

struct LanguageRow {
  const wchar_t* tag;
  unsigned id;
};
// Order matters: the first matching row wins, so 0x0409 gives "en" and not "en-us".
constexpr LanguageRow kLanguages[] = {
    {L"en", 0x0409}, {L"en-us", 0x0409}, {L"en-gb", 0x0809}, {L"ja", 0x0411},
    {L"kr", 0x0412}, {L"fr", 0x040C},    {L"de", 0x0407},    {L"es", 0x040A},
    {L"it", 0x0410}, {L"zhs", 0x0804},   {L"zht", 0x0404},
};

bool same_text(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::wstring ResourceLibraryName(unsigned language) {
  language &= 0xFFFF;
  const wchar_t* tag = nullptr;
  for (const LanguageRow& row : kLanguages) {
    if (row.id == language) {
      tag = row.tag;
      break;
    }
  }
  if (tag == nullptr) {
    for (const LanguageRow& row : kLanguages) {
      // The low ten bits are the primary language and the rest the sublanguage. 0x0C09 has no row,
      // but shares primary language 9 with 0x0409, whose sublanguage is 1, and so gets "en".
      if ((row.id & 0x3FF) == (language & 0x3FF) && (row.id >> 10) == 1) {
        tag = row.tag;
        break;
      }
    }
  }
  if (tag == nullptr) tag = L"en";
  return std::wstring(L"tzqgetcf_Lang_") + tag + L".dll";
}

int TzqgetcfMain(GetcfHost& host, const std::vector<std::wstring>& args) {
  App app(host);
  std::wstring name = ResourceLibraryName(host.UserLanguage());
  unsigned long err = host.LoadResourceLibrary(name);
  // The table's name has "Lang" and the constant "lang", so the comparison ignores case; otherwise
  // a missing English library would be tried twice.
  if (err != 0 && !same_text(name, kEnglishLibrary)) {
    name = kEnglishLibrary;
    err = host.LoadResourceLibrary(name);
  }
  if (err != 0) {
    host.Print(FormatText(L"Could not load localized dll(%ls). Error : %d\n", name.c_str(),
                          static_cast<int>(err)));
    // Nothing was collected: a caller must not take this run for a successful one.
    return 1;
  }
  try {
    app.Init(args);
    app.Run();
    app.Exit();
  } catch (const RunEnd& end) {
    return end.status;
  } catch (const std::exception& e) {
    // What the run could not survive goes to its log, and the run counts as failed.
    const std::string what = e.what();
    // Widens the message character by character, without a code page conversion.
    app.GetLogFile().Write(L"Exception: " + std::wstring(what.begin(), what.end()), L"", true);
    app.GetLogFile().Close();
    return 1;
  }
}

}  // namespace tzqgetcf
