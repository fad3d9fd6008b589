// Writes the seed corpus of the UTF fuzz target with the converters themselves:
//   utf_seeds <corpus directory>
// Each seed is a mode byte (0 UTF-8, 1 UTF-16 big-endian units, 2 32-bit big-endian units),
// a target size, then the text; the UTF-16 and 32-bit seeds are made from the UTF-8 ones.
#include <cstdio>
#include <string>
#include <vector>

#include "common/charset/ConvertUTF.h"
#include "support/FuzzSupport.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: utf_seeds <corpus directory>\n");
    return 2;
  }
  const std::string out = argv[1];
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"ascii", "Group g1 is online on system sys1."},
      {"latin", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln"},
      {"japanese", "\xE3\x82\xB0\xE3\x83\xAB\xE3\x83\xBC\xE3\x83\x97 %s \xE3\x81\xAF"},
      {"emoji", "\xF0\x9F\x98\x80 smile \xF0\x9F\x98\x80"},
      {"surrogate", "\xED\xA0\xBD"},
      {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x90\x8D\x88z"},
      {"cut", "abc\xE2\x82"},
  };
  for (const auto& [name, text] : texts) {
    fuzz_support::write_file(out + "/" + name + ".utf8", std::string("\0\x08", 2) + text);
    std::vector<UTF16> u16(text.size() + 1);
    const UTF8* s = reinterpret_cast<const UTF8*>(text.data());
    UTF16* t = u16.data();
    size_t bytes = 0;
    ConvertUTF8toUTF16(&s, s + text.size(), &t, u16.data() + u16.size(), &bytes);
    std::string be16("\x01\x06", 2);
    for (UTF16* p = u16.data(); p < t; ++p) {
      be16 += static_cast<char>(*p >> 8);
      be16 += static_cast<char>(*p);
    }
    fuzz_support::write_file(out + "/" + name + ".utf16", be16);
    std::vector<UTF32> u32(text.size() + 1);
    s = reinterpret_cast<const UTF8*>(text.data());
    UTF32* q = u32.data();
    ConvertUTF8toUCS4(&s, s + text.size(), &q, u32.data() + u32.size(), &bytes);
    std::string be32("\x02\x0a", 2);
    for (UTF32* p = u32.data(); p < q; ++p)
      for (int k = 3; k >= 0; --k) be32 += static_cast<char>(*p >> (8 * k));
    fuzz_support::write_file(out + "/" + name + ".ucs4", be32);
  }
  return 0;
}
