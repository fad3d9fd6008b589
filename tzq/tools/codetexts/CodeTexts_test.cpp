// The scanner of the code's message statements over small sources: what it takes, what it
// leaves alone, and numbers whose texts disagree.
#include "tools/codetexts/CodeTexts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Each call starts from a fresh result and asks for category 25, so numbers from one row cannot
// leak into another. Only the agreed texts are returned; a number whose statements conflict would
// simply be absent.
std::map<unsigned, std::string> texts_of(const std::string& source) {
  CodeTexts t;
  code_texts_scan(source, 25, &t);
  return t.texts;
}

TEST(CodeTexts, TakesTheFormatAfterEachMessageNumber) {
  struct Row {
    const char* name;
    const char* source;
    std::map<unsigned, std::string> texts;
  };
  // An empty map means that the scanner must take nothing from the source. In the constants row
  // the same name is defined twice, and each use takes the definition last seen before it: 40289
  // gets "First %s" and 40297 gets "Second %s".
  const Row rows[] = {
      {"a tool message", "tool_warning(30523, \"Unable to open '%.255s'.\");",
       {{30523, "Unable to open '%s'."}}},
      {"category and severity before it",
       "HXC_LOG_APP(SEV_ERR, HXC_MSG_CATEGORY, 16013, \"Error %d: %s\", e, t);",
       {{16013, "Error %s: %s"}}},
      {"the category as a literal", "write_app(SEV_ERR, 25, 30010u, \"Cannot write\");",
       {{30010, "Cannot write"}}},
      {"another category's literal", "write_app(SEV_ERR, 1, 50878, \"Not ours\");", {}},
      {"adjacent literals and escapes", "f(30300, \"Value '%s'\" \" is\\tbad\\n\");",
       {{30300, "Value '%s' is\tbad\n"}}},
      {"an escape no catalog text takes", "f(30303, \"A\\x41\");", {}},
      {"a percent sign stays", "f(30301, \"100%% done in %lu ms\");", {{30301, "100%% done in %s ms"}}},
      {"a format joined with a macro is not whole", "f(30302, \"n=%\" PRIu64, n);", {}},
      {"numbers outside the message range", "f(404, \"Not Found\"); f(65535, \"x\");", {}},
      {"not an argument", "{30400, \"table\"}; x = 30401, \"comma\";", {}},
      {"comments and character literals", "// f(30500, \"old\");\n/* f(30501, \"old\"); */ c = '\"'; f(30502, \"new\");",
       {{30502, "new"}}},
      {"a prefixed or raw literal", "f(30600, L\"wide\"); f(30601, R\"(raw)\");", {}},
      {"several statements", "a(30001, \"Usage:\"); b(30002, \"Two %s\", x);",
       {{30001, "Usage:"}, {30002, "Two %s"}}},
      {"formats kept in constants, the last definition before counting",
       "static const char kText[] = \"First %d\"; f(40289, kText, n);\n"
       "constexpr const char* kWord = \"A\" \" b\"; g(SEV_ERR, 40290, kWord);\n"
       "static const char kText[] = \"Second %s\"; f(40297, kText, s);",
       {{40289, "First %s"}, {40290, "A b"}, {40297, "Second %s"}}},
      {"a name that is no text constant", "int kNum = 3; f(40298, kNum); f(40299, kUnknown);", {}},
  };
  for (const Row& row : rows) EXPECT_EQ(texts_of(row.source), row.texts) << row.name;
}

TEST(CodeTexts, GivesNoTextToANumberWhoseStatementsDisagree) {
  CodeTexts t;
  // Both scans add to the same result, so disagreement is found across sources as well as within
  // one. 40231 agrees because "%s" and "%.20s" both become "%s", while 40230 collects three texts.
  code_texts_scan("e(40230, \"Error connecting\"); e(40231, \"Same %s\");", 25, &t);
  code_texts_scan("e(40230, \"Invalid response\"); e(40231, \"Same %.20s\"); e(40230, \"Third\");",
                  25, &t);
  EXPECT_EQ(t.texts, (std::map<unsigned, std::string>{{40231, "Same %s"}}));
  // The count is asserted first because operator[] below would insert an empty set for a missing
  // number.
  ASSERT_EQ(t.conflicts.count(40230), 1u);
  EXPECT_EQ(t.conflicts[40230],
            (std::set<std::string>{"Error connecting", "Invalid response", "Third"}));
}

TEST(CodeTexts, TurnsEveryConversionIntoAString) {
  // "%*d" becomes a single "%s" although it takes two arguments, "%%" stays as it is, and a lone
  // "%" at the end is kept unchanged.
  EXPECT_EQ(code_texts_catalog_format("%d %5.2f %-10s %*d %% %lu%"), "%s %s %s %s %% %s%");
}

}  // namespace
