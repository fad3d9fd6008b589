// Code-set conversion over the system's code pages: through UTF-16, with the tree's UTF
// converter for UTF-8 and MultiByteToWideChar / WideCharToMultiByte for code pages.
#include "lib/platform/HXCCodeSet.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "common/charset/ConvertUTF.h"

struct HXCCodeSetConv {
  UINT code_page;
};

namespace {

// A decimal code-page number the system knows, else 0. UTF-8 is code page 65001 also under
// the name the catalogs use for it ("utf8", "UTF-8").
UINT code_page_of(const char* name) {
  if (name != nullptr && (_stricmp(name, "utf8") == 0 || _stricmp(name, "utf-8") == 0)) return CP_UTF8;
  if (name == nullptr || *name < '0' || *name > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(name, &end, 10);
  if (errno != 0 || *end != '\0' || n == 0 || n > 65535 || !IsValidCodePage(static_cast<UINT>(n))) {
    return 0;
  }
  return static_cast<UINT>(n);
}

// The UTF-16 units into the code page, the whole of them or nothing: 0, 10 when `*size` is
// too small, 1 when a character has no form in the code page, -1 otherwise; `*size` the bytes
// written (0 on failure). A character is never replaced by a look-alike or a default one.
int from_wide(UINT code_page, const wchar_t* units, int count, char* buffer, size_t* size) {
  const int room = *size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(*size);
  BOOL defaulted = FALSE;
  // UTF-8 takes every character and refuses the question.
  BOOL* asked = code_page == CP_UTF8 ? nullptr : &defaulted;
  const DWORD flags = code_page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int need = WideCharToMultiByte(code_page, flags, units, count, nullptr, 0, nullptr, asked);
  if (need <= 0 && count > 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    asked = nullptr;  // code pages that take no flags
    need = WideCharToMultiByte(code_page, 0, units, count, nullptr, 0, nullptr, nullptr);
  }
  if (need <= 0 && count > 0) {
    *size = 0;
    return -1;
  }
  if (defaulted) {
    *size = 0;
    return 1;
  }
  if (need > room) {
    *size = 0;
    return 10;
  }
  const int n = count > 0 ? WideCharToMultiByte(code_page, asked != nullptr ? flags : 0, units, count,
                                                buffer, room, nullptr, nullptr)
                          : 0;
  if (n <= 0 && count > 0) {
    *size = 0;
    return -1;
  }
  *size = static_cast<size_t>(n);
  return 0;
}

}  // namespace

HXCCodeSetConv* HXCCodeSetOpenFromUTF8(const char*) {
  return new (std::nothrow) HXCCodeSetConv{CP_ACP};
}

void HXCCodeSetClose(HXCCodeSetConv* conv) { delete conv; }

int HXCCodeSetFromUTF8(HXCCodeSetConv* conv, const char* text, size_t length, char* buffer,
                       size_t* size) {
  std::vector<UTF16> units;
  try {
    units.resize(length + 1);
  } catch (const std::bad_alloc&) {
    *size = 0;
    return 8;
  }
  const UTF8* in = reinterpret_cast<const UTF8*>(text);
  UTF16* out = units.data();
  if (ConvertUTF8toUTF16(&in, in + length, &out, out + units.size(), nullptr) != CVT_SOK) {
    *size = 0;
    return -1;
  }
  const int rc = from_wide(conv->code_page, reinterpret_cast<const wchar_t*>(units.data()),
                           static_cast<int>(out - units.data()), buffer, size);
  return rc == 0 ? 0 : -1;
}

int HXCCodeSetConvert(const char* from, const char* to, const char* text, char* buffer,
                      size_t* size) {
  const UINT in_page = code_page_of(from);
  const UINT out_page = code_page_of(to);
  if (in_page == 0 || out_page == 0) {
    *size = 0;
    return 5;
  }
  const int len = static_cast<int>(std::strlen(text) + 1);
  // Invalid input is refused, not replaced; code pages that take no flags are read as they are.
  DWORD flags = MB_ERR_INVALID_CHARS;
  int count = MultiByteToWideChar(in_page, flags, text, len, nullptr, 0);
  if (count <= 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    count = MultiByteToWideChar(in_page, flags, text, len, nullptr, 0);
  }
  if (count <= 0) {
    const bool invalid = GetLastError() == ERROR_NO_UNICODE_TRANSLATION;
    *size = 0;
    return invalid ? 1 : -1;
  }
  std::vector<wchar_t> units(static_cast<size_t>(count));
  if (MultiByteToWideChar(in_page, flags, text, len, units.data(), count) != count) {
    *size = 0;
    return -1;
  }
  return from_wide(out_page, units.data(), count, buffer, size);
}
