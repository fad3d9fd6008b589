// Name comparison without case, as the lists and tables compare names.
//
// The processes never set a locale, so strcasecmp works in the "C" locale: it folds A-Z to
// a-z and nothing else, and returns the difference of the first folded bytes that differ
// (as unsigned chars). This is the same comparison, inline: the lists and hash buckets call
// it for every element they pass.
#pragma once

inline int name_casecmp(const char* a, const char* b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (;; ++p, ++q) {
    unsigned c = *p, d = *q;
    if (c == d) {
      if (c == 0) return 0;
      continue;
    }
    c += (c - 'A' < 26u) ? 32u : 0u;
    d += (d - 'A' < 26u) ? 32u : 0u;
    if (c != d) return static_cast<int>(c) - static_cast<int>(d);
  }
}
