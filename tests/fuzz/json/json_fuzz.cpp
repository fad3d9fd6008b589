// Feeds arbitrary bytes to the JSON reader: it must neither crash nor hang, must release what
// it built, and whatever it accepts must come back byte for byte through the writer
// (write, read, write gives the same text twice).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <string>

#include "lib/config/JSONDataExtractor.h"
#include "lib/config/JSONGenerator.h"
#include "lib/config/JSONParser.h"
#include "lib/primitives/HXCStrBuffer.h"
#include "lib/primitives/VList.h"

namespace {

// Parses `text`; the extracted value or null, with `ok` telling whether the parse succeeded.
VList* read_json(const char* text, size_t size, bool& ok) {
  char* copy = new char[size + 1];
  memcpy(copy, text, size);
  copy[size] = '\0';
  JSONParser parser(copy);
  JSONDataExtractor extractor;
  parser.set_event_handler(&extractor);
  ParseError pe;
  ok = parser.parse(pe);
  if (!ok) {
    (void)pe.to_string();
    return nullptr;
  }
  return extractor.extract_data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool ok = false;
  VList* first = read_json(reinterpret_cast<const char*>(data), size, ok);
  if (first == nullptr) return 0;

  HXCStrBuffer text1(256);
  if (!JSONGenerator::convert(text1, first, 0)) {
    delete first;
    return 0;  // too large for one record: refused, not cut
  }
  delete first;

  VList* second = read_json(text1.str(), text1.size(), ok);
  if (!ok || second == nullptr) {
    fprintf(stderr, "the reader refused the writer's text:\n%s\n", text1.str());
    abort();
  }
  HXCStrBuffer text2(256);
  const bool written = JSONGenerator::convert(text2, second, 0);
  delete second;
  if (!written || strcmp(text1.str(), text2.str()) != 0) {
    fprintf(stderr, "round trip changed the text:\n%s\n----\n%s\n", text1.str(), text2.str());
    abort();
  }
  return 0;
}
