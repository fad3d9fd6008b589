/*
 * Turns bytes into padded base64 text and back, in groups of three bytes and four characters.
 * Encoding looks its characters up in kAlphabet and decoding inverts that table through the ranges
 * in value_of, so the two must change together. Both directions check the destination's size
 * before the first write and keep no state between calls.
 */
#include "lib/ehttpd/base64.h"

#include <ctype.h>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

int base64_encode(char* dst, size_t dst_size, const unsigned char* src, size_t count) {
  // One byte needs 5: a group of four and the NUL. The byte 77 gives the indexes 19 and 16, then
  // two pads: "TQ==".
  const size_t need = (count + 2) / 3 * 4 + 1;
  if (dst == nullptr || dst_size < need) return -1;
  size_t o = 0;
  for (size_t i = 0; i < count; i += 3) {
    const unsigned b0 = src[i];
    const unsigned b1 = i + 1 < count ? src[i + 1] : 0;
    const unsigned b2 = i + 2 < count ? src[i + 2] : 0;
    dst[o++] = kAlphabet[b0 >> 2];
    dst[o++] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    dst[o++] = i + 1 < count ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
    dst[o++] = i + 2 < count ? kAlphabet[b2 & 63] : '=';
  }
  dst[o] = '\0';
  return static_cast<int>(o);
}

int base64_decode(unsigned char* dst, size_t dst_size, const char* src, size_t length) {
  if (src == nullptr) return -1;
  size_t b = 0, e = length;
  while (b < e && isspace(static_cast<unsigned char>(src[b]))) ++b;
  while (e > b && isspace(static_cast<unsigned char>(src[e - 1]))) --e;
  const size_t n = e - b;
  if (dst_size < n / 4 * 3 || (n > 0 && dst == nullptr)) return -1;
  if (n % 4 != 0) return -1;
  size_t o = 0;
  for (size_t i = b; i < e; i += 4) {
    const unsigned char c2 = static_cast<unsigned char>(src[i + 2]);
    const unsigned char c3 = static_cast<unsigned char>(src[i + 3]);
    const int v0 = value_of(static_cast<unsigned char>(src[i]));
    const int v1 = value_of(static_cast<unsigned char>(src[i + 1]));
    if (v0 < 0 || v1 < 0) return -1;
    dst[o++] = static_cast<unsigned char>((v0 << 2) | (v1 >> 4));
    // Tested before value_of, which answers -1 for '='. "TWE=" yields 77 and 97 and ends at the c3
    // test below; a '=' in third place with another character after it fails.
    if (c2 == '=' && c3 == '=') break;
    const int v2 = value_of(c2);
    if (v2 < 0) return -1;
    dst[o++] = static_cast<unsigned char>(((v1 & 15) << 4) | (v2 >> 2));
    if (c3 == '=') break;
    const int v3 = value_of(c3);
    if (v3 < 0) return -1;
    dst[o++] = static_cast<unsigned char>(((v2 & 3) << 6) | v3);
  }
  return static_cast<int>(o);
}
