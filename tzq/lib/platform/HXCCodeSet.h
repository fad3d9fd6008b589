// Conversion of texts between code sets: iconv's named code sets on Unix; on Windows code-page
// numbers written in decimal ("utf8" and "UTF-8" naming 65001), with the system's ANSI code
// page as the locale's code set.
//
// A converter belongs to one thread at a time; the one-shot conversion is thread-safe.
#pragma once

#include <cstddef>

struct HXCCodeSetConv;

// A converter from UTF-8 to the locale's code set `codeset` (on Windows the ANSI code page,
// whatever `codeset` says). Null when it cannot be opened.
HXCCodeSetConv* HXCCodeSetOpenFromUTF8(const char* codeset);
void HXCCodeSetClose(HXCCodeSetConv* conv);  // null does nothing

// Converts `length` bytes of UTF-8 (the caller includes the NUL to get a terminated result);
// `*size` holds the buffer's size and receives the bytes written. 0, or -1 with size 0.
int HXCCodeSetFromUTF8(HXCCodeSetConv* conv, const char* text, size_t length, char* buffer,
                       size_t* size);

// Converts `text` and its NUL from code set `from` to `to`. 0 with `*size` the bytes written;
// 5 (size 0) when the pair cannot be opened; 10 when the buffer is too small and 1 for an
// invalid or incomplete sequence, both with the bytes written so far (on Windows, which
// converts whole texts, none: size 0); -1 (size 0) for any other failure.
int HXCCodeSetConvert(const char* from, const char* to, const char* text, char* buffer,
                      size_t* size);
