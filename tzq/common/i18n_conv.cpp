#include "common/i18n_conv.h"

#include <strings.h>

#include <cerrno>
#include <cstring>

#include "common/i18n.h"
#include "common/i18n_lang.h"

s32 i18n_conv_open(const char* language, const char* codeset, i18n_cd_t* cd, i18n_t* handle) {
  *cd = I18N_NO_CD;
  if (!language || !language[0]) return -1;
  if (!codeset || !codeset[0]) codeset = i18n_lang_get_system_codeset();
  if (strcasecmp(codeset, "utf8") == 0 || strcasecmp(language, "en") == 0) {
    if (handle) handle->_need_conversion = I18N_FALSE;
    return 0;
  }
  const i18n_cd_t c = iconv_open(codeset, "utf8");
  if (c == I18N_NO_CD) return -1;
  *cd = c;
  if (handle) handle->_need_conversion = I18N_TRUE;
  return 0;
}

s32 i18n_conv_close(i18n_cd_t cd) {
  if (cd != I18N_NO_CD) iconv_close(cd);
  return 0;
}

s32 i18n_conv_UTF8_to_system(i18n_cd_t cd, const char* text, size_t length, char* buffer,
                             size_t* size) {
  if (cd == I18N_NO_CD || !text || !buffer || !size) {
    if (size) *size = 0;
    return -1;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a failed earlier call may leave a state
  char* in = const_cast<char*>(text);
  size_t in_left = length;
  char* out = buffer;
  size_t out_left = *size;
  if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &out, &out_left) == static_cast<size_t>(-1)) {
    *size = 0;
    return -1;
  }
  *size = static_cast<size_t>(out - buffer);
  return 0;
}

s32 i18n_conv_convert(const char* from, const char* to, const char* text, char* buffer,
                      size_t* size) {
  if (!from || !to || !text || !buffer || !size) {
    if (size) *size = 0;
    return -1;
  }
  const i18n_cd_t cd = iconv_open(to, from);
  if (cd == I18N_NO_CD) {
    *size = 0;
    return I18N_EICONV;
  }
  char* in = const_cast<char*>(text);
  size_t in_left = std::strlen(text) + 1;
  char* out = buffer;
  size_t out_left = *size;
  s32 rc = I18N_OK;
  if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1)) {
    switch (errno) {
      case E2BIG: rc = I18N_ETOOSMALL; break;
      case EILSEQ:
      case EINVAL: rc = 1; break;
      case EBADF: rc = I18N_EICONV; break;
      default: rc = -1; break;
    }
  }
  iconv_close(cd);
  *size = (rc == I18N_OK || rc == I18N_ETOOSMALL || rc == 1) ? static_cast<size_t>(out - buffer)
                                                              : 0;
  return rc;
}
