// Feeds arbitrary bytes to the Unicode converters as UTF-8, as UTF-16 units and as 32-bit
// units, into targets of every size the input picks (each an exact heap block, so a write
// past its end is caught). Every call must return a documented result, stay inside its source
// and target, and report the bytes it wrote; well-formed UTF-8 must come back byte for byte
// through UTF-16 and through 32-bit units, UTF-16 through UTF-8, and the validity tests must
// agree with each other. The code-set conversion gets the same text.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/charset/ConvertUTF.h"
#include "common/i18n_conv.h"
#include "support/FuzzSupport.h"

using fuzz_support::check;

namespace {

bool documented(int rc) {
  return rc == CVT_SOK || rc == CVT_ESRC_EXHAUSTED || rc == CVT_ETGT_EXHAUSTED ||
         rc == CVT_ESRC_ILLEGAL;
}

// The lead byte's sequence length, 1 to 4, or 0 for one that starts no such sequence.
int lead_length(UTF8 b) {
  if (b < 0x80) return 1;
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  return 0;
}

std::vector<UTF16> utf8_to_utf16(const std::string& s, size_t room, int* rc) {
  std::unique_ptr<UTF16[]> buf(new UTF16[room ? room : 1]);
  const UTF8* src = reinterpret_cast<const UTF8*>(s.data());
  const UTF8* end = src + s.size();
  UTF16* tgt = buf.get();
  size_t bytes = 0;
  *rc = ConvertUTF8toUTF16(&src, end, &tgt, buf.get() + room, &bytes);
  check(documented(*rc), "UTF-8 to UTF-16 gave an undocumented result");
  check(src >= reinterpret_cast<const UTF8*>(s.data()) && src <= end, "source start left the source");
  check(tgt >= buf.get() && tgt <= buf.get() + room, "target start left the target");
  check(bytes == 2 * static_cast<size_t>(tgt - buf.get()), "UTF-16 byte count is wrong");
  return std::vector<UTF16>(buf.get(), tgt);
}

std::string utf16_to_utf8(const std::vector<UTF16>& u, size_t room, int* rc) {
  std::unique_ptr<UTF8[]> buf(new UTF8[room ? room : 1]);
  const UTF16* src = u.data();
  const UTF16* end = src + u.size();
  UTF8* tgt = buf.get();
  size_t bytes = 0;
  *rc = ConvertUTF16toUTF8(&src, end, &tgt, buf.get() + room, &bytes);
  check(documented(*rc), "UTF-16 to UTF-8 gave an undocumented result");
  check(src >= u.data() && src <= end, "source start left the source");
  check(tgt >= buf.get() && tgt <= buf.get() + room, "target start left the target");
  check(bytes == static_cast<size_t>(tgt - buf.get()), "UTF-8 byte count is wrong");
  return std::string(reinterpret_cast<char*>(buf.get()), tgt - buf.get());
}

std::vector<UTF32> utf8_to_ucs4(const std::string& s, size_t room, int* rc) {
  std::unique_ptr<UTF32[]> buf(new UTF32[room ? room : 1]);
  const UTF8* src = reinterpret_cast<const UTF8*>(s.data());
  const UTF8* end = src + s.size();
  UTF32* tgt = buf.get();
  size_t bytes = 0;
  *rc = ConvertUTF8toUCS4(&src, end, &tgt, buf.get() + room, &bytes);
  check(documented(*rc), "UTF-8 to UCS-4 gave an undocumented result");
  check(src <= end, "source start left the source");
  check(tgt >= buf.get() && tgt <= buf.get() + room, "target start left the target");
  check(bytes == 4 * static_cast<size_t>(tgt - buf.get()), "UCS-4 byte count is wrong");
  return std::vector<UTF32>(buf.get(), tgt);
}

std::string ucs4_to_utf8(const std::vector<UTF32>& u, size_t room, int* rc) {
  std::unique_ptr<UTF8[]> buf(new UTF8[room ? room : 1]);
  const UTF32* src = u.data();
  const UTF32* end = src + u.size();
  UTF8* tgt = buf.get();
  *rc = ConvertUCS4toUTF8(&src, end, &tgt, buf.get() + room);
  check(documented(*rc), "UCS-4 to UTF-8 gave an undocumented result");
  check(src >= u.data() && src <= end, "source start left the source");
  check(tgt >= buf.get() && tgt <= buf.get() + room, "target start left the target");
  return std::string(reinterpret_cast<char*>(buf.get()), tgt - buf.get());
}

// Well-formed by the sequence test, walked as the converters walk it.
bool well_formed(const std::string& s) {
  const UTF8* p = reinterpret_cast<const UTF8*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    const int n = lead_length(p[i]);
    if (n == 0 || i + n > s.size() || !isLegalUTF8(p + i, n)) return false;
    i += n;
  }
  return true;
}

// Encoded surrogates (ED A0 .. ED BF) pass the sequence test, but an encoded high one followed
// by an encoded low one comes back from UTF-16 as the one four-byte sequence of their code
// point: only text without them is Unicode's UTF-8, the form that round-trips.
bool has_encoded_surrogate(const std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (static_cast<uint8_t>(s[i]) == 0xED && static_cast<uint8_t>(s[i + 1]) >= 0xA0) return true;
  return false;
}

void check_utf8(const std::string& text, size_t room) {
  const bool legal = well_formed(text);
  if (text.find('\0') == std::string::npos) {
    check(isValidUTFString(text.c_str()) == (legal ? 1 : 0),
          "isValidUTFString and isLegalUTF8 disagree");
  }
  const bool valid = legal && !has_encoded_surrogate(text);
  int rc = 0;
  // Enough room for any text: one unit per byte at most.
  const std::vector<UTF16> u16 = utf8_to_utf16(text, text.size(), &rc);
  if (valid) {
    check(rc == CVT_SOK, "well-formed UTF-8 did not convert to UTF-16");
    const std::string back = utf16_to_utf8(u16, text.size(), &rc);
    check(rc == CVT_SOK && back == text, "UTF-8 changed through UTF-16");
  }
  const std::vector<UTF32> u32 = utf8_to_ucs4(text, text.size(), &rc);
  if (valid) {
    check(rc == CVT_SOK, "well-formed UTF-8 did not convert to UCS-4");
    const std::string back = ucs4_to_utf8(u32, text.size(), &rc);
    check(rc == CVT_SOK && back == text, "UTF-8 changed through UCS-4");
  }
  // A short target: a prefix of the full conversion, and a full target reported.
  const std::vector<UTF16> part = utf8_to_utf16(text, room, &rc);
  if (valid) {
    check(part.size() <= u16.size() && std::equal(part.begin(), part.end(), u16.begin()),
          "a short target got other units than the full one");
    check(rc == CVT_SOK ? part.size() == u16.size() : rc == CVT_ETGT_EXHAUSTED,
          "a short target was not reported");
  }
  const std::vector<UTF32> part32 = utf8_to_ucs4(text, room, &rc);
  if (valid) {
    check(part32.size() <= u32.size() && std::equal(part32.begin(), part32.end(), u32.begin()),
          "a short target got other units than the full one");
    check(rc == CVT_SOK ? part32.size() == u32.size() : rc == CVT_ETGT_EXHAUSTED,
          "a short target was not reported");
  }
}

void check_utf16(const std::string& bytes, size_t room) {
  std::vector<UTF16> units(bytes.size() / 2);
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<UTF16>(static_cast<uint8_t>(bytes[2 * i]) << 8 |
                                  static_cast<uint8_t>(bytes[2 * i + 1]));
  int rc = 0;
  // At most three bytes per unit.
  const std::string utf8 = utf16_to_utf8(units, 3 * units.size(), &rc);
  check(rc == CVT_SOK, "UTF-16 did not convert with room for every unit");
  const std::vector<UTF16> back = utf8_to_utf16(utf8, units.size(), &rc);
  check(rc == CVT_SOK && back == units, "UTF-16 changed through UTF-8");
  const std::string part = utf16_to_utf8(units, room, &rc);
  check(utf8.compare(0, part.size(), part) == 0, "a short target got other bytes");
  check(rc == CVT_SOK ? part.size() == utf8.size() : rc == CVT_ETGT_EXHAUSTED,
        "a short target was not reported");
}

void check_ucs4(const std::string& bytes, size_t room) {
  std::vector<UTF32> units(bytes.size() / 4);
  for (size_t i = 0; i < units.size(); ++i) {
    UTF32 v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | static_cast<uint8_t>(bytes[4 * i + k]);
    units[i] = v;
  }
  int rc = 0;
  // At most six bytes per unit.
  const std::string utf8 = ucs4_to_utf8(units, 6 * units.size(), &rc);
  check(rc == CVT_SOK, "UCS-4 did not convert with room for every unit");
  const std::string part = ucs4_to_utf8(units, room, &rc);
  check(utf8.compare(0, part.size(), part) == 0, "a short target got other bytes");
  check(rc == CVT_SOK ? part.size() == utf8.size() : rc == CVT_ETGT_EXHAUSTED,
        "a short target was not reported");
  // Within the Unicode range, what UCS-4 gives is UTF-8 that comes back the same.
  bool unicode = true;
  for (UTF32 v : units) unicode = unicode && v <= 0x10FFFF;
  if (unicode) {
    const std::vector<UTF32> again = utf8_to_ucs4(utf8, utf8.size(), &rc);
    check(rc == CVT_SOK, "UTF-8 made from UCS-4 did not convert back");
    const std::string twice = ucs4_to_utf8(again, utf8.size(), &rc);
    check(rc == CVT_SOK && twice == utf8, "UTF-8 made from UCS-4 changed through UCS-4");
  }
}

void check_codeset(const std::string& text, size_t room) {
  if (text.find('\0') != std::string::npos) return;
  static const char* const sets[] = {"UTF-8", "ISO-8859-1", "UTF-16", "ASCII"};
  const char* to = sets[room % 4];
  std::unique_ptr<char[]> buf(new char[room ? room : 1]);
  size_t size = room;
  const s32 rc = i18n_conv_convert("UTF-8", to, text.c_str(), buf.get(), &size);
  check(rc == 0 || rc == 1 || rc == 5 || rc == 10 || rc == -1,
        "i18n_conv_convert gave an undocumented result");
  check(size <= room, "i18n_conv_convert wrote more than its buffer");
  if (rc == 5 || rc == -1) check(size == 0, "a failed conversion reported bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::Input in(data, size);
  const uint8_t mode = in.byte();
  const size_t room = in.byte();
  const std::string rest = in.rest();
  switch (mode % 3) {
    case 0:
      check_utf8(rest, room);
      check_codeset(rest, room);
      break;
    case 1:
      check_utf16(rest, room);
      break;
    default:
      check_ucs4(rest, room);
      break;
  }
  return 0;
}
