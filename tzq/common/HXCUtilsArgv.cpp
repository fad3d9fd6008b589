// HXCUtils::argv_to_utf8 lives with the catalog front end, whose code-set conversion it uses:
// the utilities' own library sits below the catalogs and cannot link them.
#include "common/i18n.h"
#include "common/i18n_utils.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/Log.h"

bool HXCUtils::argv_to_utf8(int argc, char** argv, char** new_argv) {
  TZQ_LOG_DBG(DBG_TRACE, "codeset = %s", i18nGetSystemCodeset());
  return i18n_argv_to_utf8(argc, argv, new_argv) != 0;
}
