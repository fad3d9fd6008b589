// Conversions between UTF-8, UTF-16 and 32-bit units, and the UTF-8 well-formedness tests.
//
// Catalog texts are stored in UTF-8; the catalog tools read UTF-16 sources; both sides of the
// product link this one implementation. Each conversion takes the source start by reference,
// the source end, the target start by reference and the target end, and advances both starts
// over what it converted; on a failure the source start is left at the character that could
// not be converted. Callers treat any result but CVT_SOK as a failure and do not resume.
// Pure functions on caller memory: thread-safe, no allocation, standard library only.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t UTF8;
typedef uint16_t UTF16;
typedef uint32_t UTF32;

enum {
  CVT_SOK = 0,             // everything converted
  CVT_ESRC_EXHAUSTED = 1,  // a UTF-8 sequence reaches beyond the source end
  CVT_ETGT_EXHAUSTED = 2,  // the target is full
  CVT_ESRC_ILLEGAL = 3     // the source holds an ill-formed UTF-8 sequence
};

extern "C" {

// UTF-16 to UTF-8. A high surrogate directly followed by a low one is joined into one code
// point; an unpaired surrogate is encoded on its own (three bytes). `bytes` (may be null)
// receives the number of bytes written.
int ConvertUTF16toUTF8(const UTF16** sourceStart, const UTF16* sourceEnd, UTF8** targetStart,
                       UTF8* targetEnd, size_t* bytes);

// UTF-8 to UTF-16; code points above U+FFFF become surrogate pairs, those above U+10FFFF
// U+FFFD. The decoders read every form ConvertUCS4toUTF8 writes, up to six bytes; overlong
// forms, stray continuation bytes and the bytes FE and FF are refused (CVT_ESRC_ILLEGAL).
// `bytes` receives 2 per unit written.
int ConvertUTF8toUTF16(const UTF8** sourceStart, const UTF8* sourceEnd, UTF16** targetStart,
                       UTF16* targetEnd, size_t* bytes);

// 32-bit units to UTF-8: a high-low surrogate pair of units is joined; values up to
// 0x7FFFFFFF take up to six bytes; larger ones become U+FFFD.
int ConvertUCS4toUTF8(const UTF32** sourceStart, const UTF32* sourceEnd, UTF8** targetStart,
                      UTF8* targetEnd);

// UTF-8 to 32-bit units; code points from U+10000 to U+10FFFF are stored as a surrogate pair
// of two units (the form ConvertUCS4toUTF8 joins again), larger values up to 0x7FFFFFFF as one
// unit, so that whatever ConvertUCS4toUTF8 writes comes back. `bytes` receives 4 per unit.
int ConvertUTF8toUCS4(const UTF8** sourceStart, const UTF8* sourceEnd, UTF32** targetStart,
                      UTF32* targetEnd, size_t* bytes);

// 1 when the `length` bytes (1 to 4) form one well-formed UTF-8 sequence whose lead byte
// announces that length; else 0. Encoded surrogates (ED A0 80 ...) count as well-formed.
int isLegalUTF8(const UTF8* source, int length);

// 1 when the whole zero-terminated text is well-formed UTF-8 (an empty text is); else 0.
int isValidUTFString(const char* text);

// The length (1 to 4) of the UTF-8 sequence that starts at `source` (before `end`) when it is
// one that strict readers accept (RFC 3629: not overlong, no encoded surrogate, at most
// U+10FFFF); 0 otherwise. For writers that must emit nothing but such UTF-8.
int strictUTF8SequenceLength(const UTF8* source, const UTF8* end);

}  // extern "C"
