/*
 * Wraps a tool's run in the opening and closing of its message output. The program name and the
 * home are settled first because the open takes them, and the final message goes out before the
 * close.
 */
#include "tools/msgcatio/msgcat_tool.h"

#include <clocale>
#include <cstdlib>
#include <string>

#include "common/i18n_platform.h"
#include "common/i18n_utils.h"
#include "tools/msgcatio/i18nio.h"

const char* msgcat_default_home() {
#ifdef _WIN32
  // Static so that the returned pointer outlives the call; the next call assigns the string anew,
  // so use the result before then.
  static std::string home;
  const char* drive = std::getenv("SystemDrive");
  home = std::string(drive != nullptr ? drive : "C:") + "\\Program Files\\TALIVEN\\Marovel";
  return home.c_str();
#else
  return "/opt/QLNShxc";
#endif
}

int msgcat_tool_main(int argc, char** argv, int (*run)(int argc, char** argv),
                     void (*final_message)(int status), bool ctype_locale) {
  if (ctype_locale) std::setlocale(LC_CTYPE, "");
  const char* program = argc > 0 && argv[0] != nullptr ? i18n_get_exename(argv[0]) : "";
  char home[1024];
  if (i18n_getenv("HXC_HOME", home, sizeof home) != 0) {
    i18n_hxcstrlcpy(home, msgcat_default_home(), sizeof home);
  }
  // A catalog that cannot be opened leaves the built-in texts.
  i18nioOpen(nullptr, home, "Q-33", "HXCIN", program, I18NIO_NO_TIME | I18NIO_NO_MODULE);
  const int status = run(argc, argv);
  final_message(status);
  i18nioClose(I18NIO_DEFAULT);
  return status;
}
