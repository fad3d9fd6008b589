// The UTF-16 forms of the utilities, message structures and value lists that the Windows build
// adds (wchar_t is UTF-16 there), over the tree's UTF converter.
#include <cstring>
#include <string>

#include "common/charset/ConvertUTF.h"
#include "lib/platform/HXCAssert.h"
#include "lib/primitives/HXCUtils.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/MsgArgs.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/VList.h"

// The pointer casts below read and write wchar_t buffers as UTF16 arrays, so a build with a
// four-byte wchar_t must fail here.
static_assert(sizeof(wchar_t) == sizeof(UTF16), "wchar_t holds UTF-16 units");

namespace {

// A positive count is taken as it stands, without looking for a terminator; zero or less means the
// text is null-terminated.
size_t wide_length(const wchar_t* text, int count) {
  return count > 0 ? static_cast<size_t>(count) : std::wcslen(text);
}

// UTF-16 units to UTF-8; `complete` false when the conversion stopped early.
std::string narrow(const wchar_t* text, size_t units, bool* complete) {
  // One unit needs at most three UTF-8 bytes, and a surrogate pair turns two units into four, so
  // two units get 2 * 3 + 1 = 7 bytes, the last kept out of the converter's reach.
  std::string out(units * 3 + 1, '\0');
  const UTF16* in = reinterpret_cast<const UTF16*>(text);
  UTF8* at = reinterpret_cast<UTF8*>(out.data());
  const int rc = ConvertUTF16toUTF8(&in, in + units, &at, at + out.size() - 1, nullptr);
  *complete = rc == CVT_SOK;
  // The converter moves `at` past what it wrote, so an early stop still leaves the converted
  // prefix.
  out.resize(static_cast<size_t>(at - reinterpret_cast<UTF8*>(out.data())));
  return out;
}

std::string narrow_or_stop(const wchar_t* text, int count) {
  HXC_ASSERT(text != nullptr);
  bool complete = false;
  std::string s = narrow(text, wide_length(text, count), &complete);
  HXC_ASSERT(complete);
  return s;
}

}  // namespace

// The caller owns the result and frees it with delete[]. Here a length of 0 means empty text; only
// a negative one measures it.
wchar_t* HXCUtils::utf8_to_wchar(const char* text, int len) {
  if (text == nullptr) return nullptr;
  const size_t n = len < 0 ? std::strlen(text) : static_cast<size_t>(len);
  // No UTF-8 byte yields more than one unit (four bytes make a pair), so n units plus the
  // terminator suffice.
  wchar_t* out = new wchar_t[n + 1];
  const UTF8* in = reinterpret_cast<const UTF8*>(text);
  UTF16* at = reinterpret_cast<UTF16*>(out);
  const int rc = ConvertUTF8toUTF16(&in, in + n, &at, at + n, nullptr);
  const size_t got = static_cast<size_t>(at - reinterpret_cast<UTF16*>(out));
  out[got] = L'\0';
  // Null means nothing could be converted; empty input still gives an allocated empty string.
  if (got == 0 && n > 0) {
    delete[] out;
    return nullptr;
  }
  if (rc != CVT_SOK) {
    TZQ_LOG_APP(SEV_WARN, 13357,
                "Error in converting the input string into UCS-2 encoding. Output may be truncated");
  }
  return out;
}

char* HXCUtils::wchar_to_utf8(const wchar_t* text, int len) {
  if (text == nullptr) return nullptr;
  bool complete = false;
  const std::string s = narrow(text, len < 0 ? std::wcslen(text) : static_cast<size_t>(len), &complete);
  if (s.empty() && !complete) return nullptr;
  if (!complete) {
    TZQ_LOG_APP(SEV_WARN, 13358,
                "Error in converting the input string into UTF-8 encoding. Output may be truncated");
  }
  char* out = new char[s.size() + 1];
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

MsgStruct* HXCUtils::wmsgargs_to_msgstruct(const wchar_t* frmtp, va_list inarg_ptr,
                                           MsgStruct* msgp) {
  return MsgArgs::to_msgstruct(frmtp, inarg_ptr, msgp);
}

s32 MsgStruct::appendwstr(short id, const wchar_t* text, int count) {
  const std::string s = narrow_or_stop(text, count);
  // The size passed on counts the terminator: "abc" goes in as 4 bytes.
  return append_elem(id, s.c_str(), static_cast<int>(s.size() + 1));
}

s32 MsgStruct::addwstr(short id, const wchar_t* text, int count) {
  const std::string s = narrow_or_stop(text, count);
  return add_elem(id, s.c_str(), static_cast<int>(s.size() + 1));
}

s32 MsgStruct::setwstr(short id, const wchar_t* text, int count) {
  const std::string s = narrow_or_stop(text, count);
  return set(id, s.c_str(), static_cast<int>(s.size() + 1));
}

// With `ref` 0 the list takes over `wp`, which must come from new[]. Text beyond 4096 units is
// dropped, and empty text fails the assertion.
VElem* VList::append(wchar_t* wp, s8 ref) {
  HXC_ASSERT(wp != nullptr);
  size_t units = 0;
  while (units < 4096 && wp[units] != L'\0') ++units;
  bool complete = false;
  const std::string s = narrow(wp, units, &complete);
  HXC_ASSERT(!s.empty());
  char* text = new char[s.size() + 1];
  std::memcpy(text, s.c_str(), s.size() + 1);
  if (ref == 0) delete[] wp;
  // The narrow copy was allocated here, so it is passed with 0 whatever the caller's `ref` was.
  return append(text, static_cast<s8>(0));
}
