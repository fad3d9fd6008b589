// The numbered message texts the code itself holds, found in its C++ sources, so that the
// English catalog of the product's category is built from the very texts the code logs and
// never from a second copy of them.
//
// A message statement is a call argument list in which a message number (10000 to 65534, a
// decimal literal) is directly followed by the message's format as one or more adjacent string
// literals, the format being the last argument or followed by more: `tool_warning(30523,
// "...")`, `HXC_LOG_APP(SEV_ERR, HXC_MSG_CATEGORY, 16013, "...", x)`; the format may also be
// the name of a constant that the same source defined before from string literals (`static
// const char kText[] = "...";`, the last such definition counting). A literal number just
// before the message number must be the category wanted. The catalog text is the format with
// every conversion turned into "%s", since a log record keeps the text each conversion made.
// Plain functions; thread-safe.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

struct CodeTexts {
  // Number -> catalog text, for numbers every statement of which gives the same text.
  std::map<unsigned, std::string> texts;
  // Numbers whose statements give different texts: no text can be right for all of them.
  std::map<unsigned, std::set<std::string>> conflicts;
};

// Adds the message statements of one source text to `out`.
void code_texts_scan(std::string_view source, unsigned category, CodeTexts* out);

// A code format as a catalog text: every conversion but "%%" becomes "%s".
std::string code_texts_catalog_format(std::string_view format);
