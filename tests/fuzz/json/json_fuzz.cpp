// Feeds arbitrary bytes to the JSON reader: it must neither crash nor hang, must release what
// it built, whatever it accepts must come back byte for byte through the writer (write, read,
// write gives the same text twice), and its one-pass reading must agree with the token rules
// (the same answer, events and failure record).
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

class JSONParserProbe {
 public:
  static bool parse_tokens(JSONParser& parser, ParseError& pe) { return parser.parse_tokens(pe); }
};

namespace {

// The events of a reading as one text.
class Recorder : public ParseEventHandler {
 public:
  std::string events;
  void add(char kind, const token_string_t* t) {
    events += kind;
    events += std::to_string(t->type) + ":" + std::to_string(t->start) + "-" + std::to_string(t->end) + " ";
  }
  void object_start(const char*, token_string_t* t) override { add('{', t); }
  void object_end(const char*, token_string_t* t, bool top_level) override { add(top_level ? 'T' : '}', t); }
  void attribute_separator(const char*, token_string_t* t) override { add('a', t); }
  void array_start(const char*, token_string_t* t) override { add('[', t); }
  void array_end(const char*, token_string_t* t) override { add(']', t); }
  void array_elem_separator(const char*, token_string_t* t) override { add('e', t); }
  void new_attribute(const char*, token_string_t* t) override { add('n', t); }
  void new_value(const char*, token_string_t* t) override { add('v', t); }
};

// Everything one reading of `text` shows: answer, events and the failure record's fields.
std::string reading_of(const char* text, size_t size, bool by_tokens) {
  char* copy = new char[size + 1];
  memcpy(copy, text, size);
  copy[size] = '\0';
  JSONParser parser(copy);
  Recorder rec;
  parser.set_event_handler(&rec);
  ParseError pe;
  const bool ok = by_tokens ? JSONParserProbe::parse_tokens(parser, pe) : parser.parse(pe);
  auto at = [&](const char* p) { return p == nullptr ? std::string("-") : std::to_string(p - copy); };
  return std::string(ok ? "ok|" : "no|") + rec.events + "|" + std::to_string(pe.parse_error()) + " " +
         std::to_string(pe.line()) + ":" + std::to_string(pe.column()) + " " + std::to_string(int(pe.current_char())) +
         " " + std::to_string(int(pe.previous_char())) + " " + at(pe.start()) + "+" + std::to_string(pe.length()) +
         " " + at(pe.previous_start()) + "+" + std::to_string(pe.previous_length()) + " " +
         std::to_string(pe.get_token_state_transition().precedent) + ">" +
         std::to_string(pe.get_token_state_transition().successor) + " " + std::to_string(pe.get_context()) +
         (pe.is_integer_out_of_range() ? " range" : "");
}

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
  {
    const char* text = reinterpret_cast<const char*>(data);
    const std::string once = reading_of(text, size, false);
    const std::string by_tokens = reading_of(text, size, true);
    if (once != by_tokens) {
      fprintf(stderr, "the one-pass reading differs from the token rules:\n%s\n----\n%s\n", once.c_str(),
              by_tokens.c_str());
      abort();
    }
  }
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
