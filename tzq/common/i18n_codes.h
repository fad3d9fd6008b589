// Result codes and the boolean type shared by the catalog front end, the catalog reader and
// the code-set conversion. 10 and 12 pass only between the reader's own functions.
#pragma once

#include "lib/platform/HXCTypes.h"

enum i18n_bool_t : u8 { I18N_FALSE = 0, I18N_TRUE = 1 };

enum : s32 {
  I18N_OK = 0,
  I18N_ESPECIFIERS = 1,   // string specifiers do not match the arguments, or result too long
  I18N_ECONVERT = 2,      // conversion to the system code set failed
  I18N_ENOMSG = 3,        // no catalog for the category, or no message with that number
  I18N_ENOHANDLE = 4,     // no (or a closed) handle, or a catalog file could not be read
  I18N_EICONV = 5,        // the converter could not be opened
  I18N_EFORM = 6,         // a catalog or index file cannot be opened or has a wrong form
  I18N_ENOROOTDIR = 7,    // the root or its "messages" directory does not exist
  I18N_ENOMEM = 8,        // out of memory
  I18N_ENOLANGDIR = 9,    // the language directory does not exist (or cannot be named)
  I18N_ETOOSMALL = 10,    // buffer too small (internal)
  I18N_EWRONGLANG = 11,   // the index file is for another language
  I18N_EEOF = 12,         // end of the index file (internal)
  I18N_ENOROOT = 13,      // no root directory given
  I18N_ENOCODESET = 25,   // i18nConvertMsg: a code-set name is missing or empty
  I18N_ESAMECODESET = 26  // i18nConvertMsg: both name the same code set
};
