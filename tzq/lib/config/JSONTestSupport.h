// Helpers shared by the JSON reader and writer tests.
#pragma once

#include <cstring>
#include <string>

#include "lib/config/JSONDataExtractor.h"
#include "lib/config/JSONParser.h"
#include "lib/primitives/VList.h"

namespace json_testing {

// A new[] copy of `text`, as the parser takes it.
inline char* new_text(const std::string& text) {
  char* copy = new char[text.size() + 1];
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// One text through parser and extractor; owns the result.
struct Parsed {
  bool ok = false;
  ParseError error;
  VList* data = nullptr;

  explicit Parsed(const std::string& text) {
    JSONParser parser(new_text(text));
    JSONDataExtractor extractor;
    parser.set_event_handler(&extractor);
    ok = parser.parse(error);
    // Positions in the record point into the parser's text; keep only the numbers.
    error.set_start(nullptr);
    error.set_previous_start(nullptr);
    if (ok) data = extractor.extract_data();
  }
  ~Parsed() { delete data; }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
};

}  // namespace json_testing
