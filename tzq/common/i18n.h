// The message catalog front end: a handle per opened module and language through which the
// translated text of a message (category, number) is found, formatted with its arguments and
// converted to the code set of the user's locale.
//
// Catalogs live below a root R as R/messages/<language>/<module>.msgcatmap and the ".bmc"
// files it names. A handle reads only the index when opened; each catalog is opened at its
// first use and at most I18N_MRU_SIZE catalog files are open per handle (the least-used one
// is closed to make room). Results are the codes of i18n_codes.h. A message text handed out
// points into the handle's buffers and stays valid until the next call on the same handle.
// A handle is not locked: one thread at a time per handle.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "common/bmc.h"
#include "common/i18n_codes.h"
#include "common/i18n_conv.h"
#include "lib/platform/HXCTypes.h"

constexpr int I18N_MRU_SIZE = 5;
constexpr u32 I18N_CONV_BUFFSIZE = 4096;
constexpr u32 I18N_BMC_BUFFSIZE = 1024;

struct i18n_mru_t {
  s32 _bmc_ndx;  // catalog in this slot, -1 when free
  u32 _hits;     // uses since the catalog took the slot
  FILE* _fp;
};

struct i18n_t {
  i18n_bool_t _need_conversion;  // texts go from UTF-8 to the system code set
  s32 _bmc_count;
  i18n_cd_t _cd;
  i18n_mru_t _mru_list[I18N_MRU_SIZE];
  char* _bmc_root_pathp;
  char* _langp;
  char* _modulep;
  char* _conv_bufferp;
  u32 _conv_buffsize;
  char* _bmc_bufferp;
  u32 _bmc_buffsize;
  s32 _open_handles;
  bmc_t* _bmc_tablep;  // sorted by category
};

typedef i18n_t* i18nHandle;

// Opens `module` below `root` in `language` (none or empty: i18n_determine_lang). 0 and the
// new handle in `*handle`; 13 without root; 5, 8, or the catalog table's result otherwise, and
// `*handle` unchanged.
s32 i18nOpen(i18nHandle* handle, const char* root, const char* module, const char* language);
// 0 after closing everything and setting `*handle` to null; -1 without a handle.
s32 i18nClose(i18nHandle* handle);
// 0 when `language` is the current one or was opened; 4 without a handle; 8 out of memory;
// -1 when it could not be opened (the handle is reopened with the previous language; when
// even that fails `*handle` is null).
s32 i18nChangeLang(i18nHandle* handle, const char* language);
s32 i18nGetOpenHandleCount(i18nHandle* handle);  // open catalog files, or -1
// 0 with the number bounds the index declares for the category's catalog; -1 otherwise.
s32 i18nGetIDRange(i18nHandle* handle, u32 category, u32* min_id, u32* max_id);
s32 i18nPrintStats(i18nHandle* handle);

// The message functions: on success `*text` and `*size` (bytes including the NUL); on failure
// null and 0. The formatted forms take text arguments (see i18n_format.h).
//
// The variadic forms take the code's own (English) text of the message, `default_text`: its
// string conversions say which arguments the caller passes, and no more are ever taken. A
// catalog text is used only when every argument it refers to is one the default text refers
// to; otherwise the default text is formatted instead (result 0) and the mismatch is logged
// once per message and language. Without a default text only a catalog text that takes no
// argument is used; one that takes any gives 1.
s32 i18nGetMsg(i18nHandle* handle, u32 category, u32 msgid, char** text, size_t* size,
               const char* default_text, ...);
s32 i18nGetMsgV(i18nHandle* handle, u32 category, u32 msgid, char** text, size_t* size,
                const char* default_text, va_list ap);
s32 i18nGetUTF8Msg(i18nHandle* handle, u32 category, u32 msgid, char** text, size_t* size,
                   const char* default_text, ...);
s32 i18nGetSimpleMsg(i18nHandle* handle, u32 category, u32 msgid, char** text, size_t* size);
// Up to six text arguments, counted to the first null one. When the text's string specifiers
// do not match them (or the result would not fit), every specifier gets "???" instead.
s32 i18nGetSafeMsg(i18nHandle* handle, u32 category, u32 msgid, char** text, size_t* size,
                   const char* a1 = nullptr, const char* a2 = nullptr,
                   const char* a3 = nullptr, const char* a4 = nullptr,
                   const char* a5 = nullptr, const char* a6 = nullptr);
s32 i18nGetSafeUTF8Msg(i18nHandle* handle, u32 category, u32 msgid, char** text,
                       size_t* size, const char* a1 = nullptr, const char* a2 = nullptr,
                       const char* a3 = nullptr, const char* a4 = nullptr,
                       const char* a5 = nullptr, const char* a6 = nullptr);

// 25 when a code-set name is missing or empty; 26 when both name the same code set (without
// case; nothing converted); else i18n_conv_convert's result.
s32 i18nConvertMsg(const char* from, const char* to, const char* text, char* buffer,
                   size_t* size);
const char* i18nGetSystemCodeset();
int i18nIsValidUTFString(const char* text);
