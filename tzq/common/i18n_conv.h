// Conversion of catalog texts between named code sets, over the platform's converter (iconv on
// Unix, code pages on Windows): from the catalogs' UTF-8 to the code set of the user's locale,
// and between any two code sets by name.
//
// A converter belongs to one catalog handle and so to one thread at a time.
#pragma once

#include <cstddef>

#include "common/i18n_codes.h"
#include "lib/platform/HXCCodeSet.h"
#include "lib/platform/HXCTypes.h"

struct i18n_t;

typedef HXCCodeSetConv* i18n_cd_t;
#define I18N_NO_CD (static_cast<i18n_cd_t>(nullptr))

// With a non-empty language and a code set (given, else the system's): when the code set is
// not "utf8" and the language not "en" (both without case), opens a converter from "utf8" to
// the code set and marks `handle` as needing conversion (0; -1 and no converter when it cannot
// be opened); otherwise no converter and no conversion (0). Without a language: -1.
s32 i18n_conv_open(const char* language, const char* codeset, i18n_cd_t* cd, i18n_t* handle);
s32 i18n_conv_close(i18n_cd_t cd);

// Converts `length` bytes of UTF-8 (the caller includes the NUL to get a terminated result).
// `*size` holds the buffer's size and receives the bytes written. 0; -1 with size 0.
s32 i18n_conv_UTF8_to_system(i18n_cd_t cd, const char* text, size_t length, char* buffer,
                             size_t* size);

// Converts `text` and its NUL from one named code set to another. 0 with `*size` the bytes
// written; 5 (size 0) when the pair cannot be opened; 10 when the buffer is too small and
// 1 for an invalid or incomplete sequence, both with the bytes written so far; -1 (size 0)
// for any other failure.
s32 i18n_conv_convert(const char* from, const char* to, const char* text, char* buffer,
                      size_t* size);
