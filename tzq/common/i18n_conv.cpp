/*
 * Decides whether a handle needs a converter at all and passes the actual conversions on to the
 * HXCCodeSet functions. Null arguments are answered here with -1 and, where possible, a size of 0.
 */
#include "common/i18n_conv.h"

#include <strings.h>

#include "common/i18n.h"
#include "common/i18n_lang.h"

s32 i18n_conv_open(const char* language, const char* codeset, i18n_cd_t* cd, i18n_t* handle) {
  *cd = I18N_NO_CD;
  if (!language || !language[0]) return -1;
  if (!codeset || !codeset[0]) codeset = i18n_lang_get_system_codeset();
  if (strcasecmp(codeset, "utf8") == 0 || strcasecmp(language, "en") == 0) {
    if (handle) handle->_need_conversion = I18N_FALSE;
    // Success without a converter: `*cd` stays I18N_NO_CD, so callers must test _need_conversion
    // first, as converting with it returns -1.
    return 0;
  }
  const i18n_cd_t c = HXCCodeSetOpenFromUTF8(codeset);
  if (c == I18N_NO_CD) return -1;
  *cd = c;
  if (handle) handle->_need_conversion = I18N_TRUE;
  return 0;
}

s32 i18n_conv_close(i18n_cd_t cd) {
  HXCCodeSetClose(cd);
  return 0;
}

s32 i18n_conv_UTF8_to_system(i18n_cd_t cd, const char* text, size_t length, char* buffer,
                             size_t* size) {
  if (cd == I18N_NO_CD || !text || !buffer || !size) {
    if (size) *size = 0;
    return -1;
  }
  return HXCCodeSetFromUTF8(cd, text, length, buffer, size);
}

s32 i18n_conv_convert(const char* from, const char* to, const char* text, char* buffer,
                      size_t* size) {
  if (!from || !to || !text || !buffer || !size) {
    if (size) *size = 0;
    return -1;
  }
  return HXCCodeSetConvert(from, to, text, buffer, size);
}
