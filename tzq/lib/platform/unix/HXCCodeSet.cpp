// Code-set conversion over iconv.
#include "lib/platform/HXCCodeSet.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace {

// iconv_open reports failure with this value, not with a null pointer.
const iconv_t kNoConv = reinterpret_cast<iconv_t>(-1);

iconv_t cd_of(HXCCodeSetConv* conv) { return reinterpret_cast<iconv_t>(conv); }

}  // namespace

// The returned pointer is the iconv descriptor itself under another type, so it must not be
// dereferenced, only handed back to HXCCodeSetClose.
HXCCodeSetConv* HXCCodeSetOpenFromUTF8(const char* codeset) {
  const iconv_t c = iconv_open(codeset, "utf8");
  return c == kNoConv ? nullptr : reinterpret_cast<HXCCodeSetConv*>(c);
}

void HXCCodeSetClose(HXCCodeSetConv* conv) {
  if (conv != nullptr) iconv_close(cd_of(conv));
}

// On entry *size is the room in buffer, on return the bytes written, or 0 after a failure.
int HXCCodeSetFromUTF8(HXCCodeSetConv* conv, const char* text, size_t length, char* buffer,
                       size_t* size) {
  const iconv_t cd = cd_of(conv);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a failed earlier call may leave a state
  char* in = const_cast<char*>(text);
  size_t in_left = length;
  char* out = buffer;
  size_t out_left = *size;
  // The second call has no input: it writes whatever a stateful code set needs to return to its
  // initial state, which can also run out of room.
  if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &out, &out_left) == static_cast<size_t>(-1)) {
    *size = 0;
    return -1;
  }
  *size = static_cast<size_t>(out - buffer);
  return 0;
}

int HXCCodeSetConvert(const char* from, const char* to, const char* text, char* buffer,
                      size_t* size) {
  const iconv_t cd = iconv_open(to, from);
  if (cd == kNoConv) {
    *size = 0;
    return 5;
  }
  char* in = const_cast<char*>(text);
  // Counts the terminating zero, so the output is terminated too.
  size_t in_left = std::strlen(text) + 1;
  char* out = buffer;
  size_t out_left = *size;
  int rc = 0;
  if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1)) {
    // Output that does not fit gives 10, invalid or cut-off input gives 1; both keep the count of
    // bytes converted so far.
    switch (errno) {
      case E2BIG: rc = 10; break;
      case EILSEQ:
      case EINVAL: rc = 1; break;
      case EBADF: rc = 5; break;
      default: rc = -1; break;
    }
  }
  iconv_close(cd);
  *size = (rc == 0 || rc == 10 || rc == 1) ? static_cast<size_t>(out - buffer) : 0;
  return rc;
}
