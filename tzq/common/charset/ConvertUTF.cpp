#include "common/charset/ConvertUTF.h"

#include <cstring>

namespace {

// Trailing bytes by lead byte: UTF-8 as first defined for ISO 10646, up to six bytes.
int trailing_bytes(UTF8 lead) {
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  return 5;
}

// Subtracted after the bytes of a sequence are combined in 6-bit steps: removes the lead
// marks and the continuation bits in one go.
const UTF32 kOffsetsFromUTF8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                   0x03C82080UL, 0xFA082080UL, 0x82082080UL};
const UTF8 kFirstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

constexpr UTF32 kReplacementChar = 0xFFFD;
constexpr UTF32 kSurHighStart = 0xD800, kSurHighEnd = 0xDBFF;
constexpr UTF32 kSurLowStart = 0xDC00, kSurLowEnd = 0xDFFF;
constexpr UTF32 kMaxBmp = 0xFFFF, kMaxUtf16 = 0x10FFFF;

int utf8_length(UTF32 ch) {
  if (ch < 0x80) return 1;
  if (ch < 0x800) return 2;
  if (ch < 0x10000) return 3;
  if (ch <= 0x1FFFFF) return 4;
  if (ch <= 0x3FFFFFF) return 5;
  return 6;
}

// Writes `ch` as `n` bytes at `t` (room already checked).
void put_utf8(UTF32 ch, int n, UTF8* t) {
  for (int i = n - 1; i > 0; --i) {
    t[i] = static_cast<UTF8>((ch | 0x80) & 0xBF);
    ch >>= 6;
  }
  t[0] = static_cast<UTF8>(ch | kFirstByteMark[n]);
}

// Encodes units of either width; a high surrogate joins a directly following low one.
template <typename Unit>
int units_to_utf8(const Unit** sourceStart, const Unit* sourceEnd, UTF8** targetStart,
                  UTF8* targetEnd, size_t* bytes, bool wide) {
  int result = CVT_SOK;
  const Unit* s = *sourceStart;
  UTF8* t = *targetStart;
  while (s < sourceEnd) {
    const Unit* start = s;
    UTF32 ch = *s++;
    if (ch >= kSurHighStart && ch <= kSurHighEnd && s < sourceEnd) {
      const UTF32 ch2 = *s;
      if (ch2 >= kSurLowStart && ch2 <= kSurLowEnd) {
        ch = ((ch - kSurHighStart) << 10) + (ch2 - kSurLowStart) + 0x10000;
        ++s;
      }
    }
    if (wide && ch > 0x7FFFFFFF) ch = kReplacementChar;
    const int n = utf8_length(ch);
    if (targetEnd - t < n) {
      s = start;
      result = CVT_ETGT_EXHAUSTED;
      break;
    }
    put_utf8(ch, n, t);
    t += n;
  }
  if (bytes) *bytes = static_cast<size_t>(t - *targetStart);
  *sourceStart = s;
  *targetStart = t;
  return result;
}

// Decodes one well-formed sequence at `s`; the caller checked that `n` bytes are there.
UTF32 decode(const UTF8* s, int extra) {
  UTF32 ch = 0;
  for (int i = 0; i <= extra; ++i) {
    ch = (ch << 6) + s[i];
  }
  return ch - kOffsetsFromUTF8[extra];
}

// Whether the `length` bytes at `s` form one sequence the decoders read: the forms of
// isLegalUTF8, and also every longer or larger form the encoder writes (four bytes up to
// 0x1FFFFF, five and six bytes up to 0x7FFFFFFF). Overlong forms, stray continuation bytes
// and the lead bytes FE and FF, which no encoder writes, are refused.
bool decodable(const UTF8* s, int length) {
  const UTF8 lead = s[0];
  if ((lead >= 0x80 && lead < 0xC2) || lead > 0xFD) return false;
  if (trailing_bytes(lead) + 1 != length) return false;
  for (int i = 1; i < length; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return false;
  }
  if (length >= 2) {
    const UTF8 second = s[1];
    if (lead == 0xE0 && second < 0xA0) return false;
    if (lead == 0xF0 && second < 0x90) return false;
    if (lead == 0xF8 && second < 0x88) return false;
    if (lead == 0xFC && second < 0x84) return false;
  }
  return true;
}

// Decodes into units of either width; code points above U+FFFF become a surrogate pair, and
// those above U+10FFFF, which no pair can hold, one 32-bit unit (U+FFFD in UTF-16).
template <typename Unit>
int utf8_to_units(const UTF8** sourceStart, const UTF8* sourceEnd, Unit** targetStart,
                  Unit* targetEnd, size_t* bytes) {
  int result = CVT_SOK;
  const UTF8* s = *sourceStart;
  Unit* t = *targetStart;
  while (s < sourceEnd) {
    const int extra = trailing_bytes(*s);
    if (sourceEnd - s <= extra) {
      result = CVT_ESRC_EXHAUSTED;
      break;
    }
    // Overlong forms and stray continuation bytes are refused rather than decoded: an
    // overlong NUL or slash must never come out of a conversion.
    if (!decodable(s, extra + 1)) {
      result = CVT_ESRC_ILLEGAL;
      break;
    }
    UTF32 ch = decode(s, extra);
    if (ch <= kMaxBmp) {
      if (t >= targetEnd) {
        result = CVT_ETGT_EXHAUSTED;
        break;
      }
      *t++ = static_cast<Unit>(ch);
    } else if (ch <= kMaxUtf16) {
      if (targetEnd - t < 2) {
        result = CVT_ETGT_EXHAUSTED;
        break;
      }
      ch -= 0x10000;
      *t++ = static_cast<Unit>((ch >> 10) + kSurHighStart);
      *t++ = static_cast<Unit>((ch & 0x3FF) + kSurLowStart);
    } else {
      if (t >= targetEnd) {
        result = CVT_ETGT_EXHAUSTED;
        break;
      }
      *t++ = static_cast<Unit>(sizeof(Unit) >= sizeof(UTF32) ? ch : kReplacementChar);
    }
    s += extra + 1;
  }
  if (bytes) *bytes = static_cast<size_t>(t - *targetStart) * sizeof(Unit);
  *sourceStart = s;
  *targetStart = t;
  return result;
}

}  // namespace

extern "C" {

int ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd, UTF8** targetStart,
                       UTF8* targetEnd, size_t* bytes) {
  return units_to_utf8(sourceStart, sourceEnd, targetStart, targetEnd, bytes, false);
}

int ConvertUCS4toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd, UTF8** targetStart,
                      UTF8* targetEnd) {
  return units_to_utf8(sourceStart, sourceEnd, targetStart, targetEnd, nullptr, true);
}

int ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd, UTF16** targetStart,
                       UTF16* targetEnd, size_t* bytes) {
  return utf8_to_units(sourceStart, sourceEnd, targetStart, targetEnd, bytes);
}

int ConvertUTF8toUCS4(const UTF8** sourceStart, const UTF8* sourceEnd, UTF32** targetStart,
                      UTF32* targetEnd, size_t* bytes) {
  return utf8_to_units(sourceStart, sourceEnd, targetStart, targetEnd, bytes);
}

int isLegalUTF8(const UTF8* source, int length) {
  if (!source || length < 1 || length > 4) return 0;
  // The decoders' forms of up to four bytes, without those above U+10FFFF.
  if (source[0] > 0xF4 || !decodable(source, length)) return 0;
  if (source[0] == 0xF4 && source[1] > 0x8F) return 0;
  return 1;
}

int strictUTF8SequenceLength(const UTF8* source, const UTF8* end) {
  if (!source || source >= end) return 0;
  const int n = trailing_bytes(*source) + 1;
  if (end - source < n || !isLegalUTF8(source, n)) return 0;
  if (source[0] == 0xED && source[1] >= 0xA0) return 0;  // U+D800 to U+DFFF
  return n;
}

int isValidUTFString(const char* text) {
  if (!text) return 0;
  const UTF8* s = reinterpret_cast<const UTF8*>(text);
  const UTF8* end = s + std::strlen(text);
  while (s < end) {
    const int n = trailing_bytes(*s) + 1;
    if (end - s < n) return 0;
    if (!isLegalUTF8(s, n)) return 0;
    s += n;
  }
  return 1;
}

}  // extern "C"
