// The parts of Windows-only functions that read outside text (command lines, scrambled texts,
// registry values read back) as plain code that every system builds, so that it is tested and
// fuzzed on Linux as well; the Windows functions (HXCSystem.h) add only the system calls.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The rewriting of HXCShortenQuotedPaths: `cmdline` split at single quotes, the pieces
// alternating between outside and inside, starting outside; outside pieces kept as they are,
// an inside piece without its leading white space replaced by what `shorten` gives for it (an
// empty one dropped); the quotes dropped.
std::string HXCRewriteQuotedPaths(const char* cmdline, std::string (*shorten)(const std::string&));

// The scrambled-text layout of HXCEncrypt: the key's two characters, then every byte as two
// characters of the product's own 16-character alphabet, high half first.
std::string HXCEncodeScrambled(const char key[2], const unsigned char* bytes, size_t count);
// The reverse for a terminated text within the first `size` bytes of `text`: the key (with a
// terminator) and the bytes. False for a null text, one without a terminator within `size`,
// one shorter than the key, an odd number of encoding characters or one outside the alphabet.
bool HXCDecodeScrambled(const char* text, size_t size, char key[3],
                        std::vector<unsigned char>* bytes);

// A registry value as the query gave it back (its type, the buffer and the byte count) as a
// text of at most `max` characters: only the string types (REG_SZ 1, REG_EXPAND_SZ 2) count,
// and the text ends at the first NUL or the count. False, with `*out` empty, for other types,
// a null buffer or an empty text.
bool HXCRegistryValueText(unsigned long type, const void* data, unsigned long count, size_t max,
                          std::string* out);
