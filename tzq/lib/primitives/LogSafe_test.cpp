/*
 * Checks the escaping of log_safe through a table of inputs, and its cut through lengths at and
 * just past the bound.
 */
#include "lib/primitives/LogSafe.h"

#include <string>

#include <gtest/gtest.h>

TEST(LogSafe, EscapesEveryByteThatCouldEndOrForgeALine) {
  struct Row {
    const char* name;
    // A std::string can hold the embedded NUL of the third row, whose length of 7 is given because
    // a plain literal would end at that byte.
    std::string in;
    std::string out;
  } rows[] = {
      {"plain", "alice", "alice"},
      {"crlf forgery", "x\r\n[Sun] [error] forged", "x\\x0d\\x0a[Sun] [error] forged"},
      {"nul and escape", std::string("a\0b\x1b[2J", 7), "a\\x00b\\x1b[2J"},
      {"delete", "a\x7f", "a\\x7f"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"utf-8 kept", "J\xc3\xbcrgen", "J\xc3\xbcrgen"},
      {"empty", "", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(log_safe(r.in), r.out) << r.name;
  // The cast picks the const char* overload, which turns null into an empty view.
  EXPECT_EQ(log_safe(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(log_safe("{\"a\":\"b\\\"c\"}\n", kLogSafeMax, false), "{\"a\":\"b\\\"c\"}\\x0a")
      << "quotes kept where the text stands in no quoted field";
}

TEST(LogSafe, CutsLongTextsAtTheBoundAndNeverInsideACharacter) {
  const std::string long_text(10000, 'a');
  EXPECT_EQ(log_safe(long_text), std::string(kLogSafeMax, 'a') + "...");
  // Six bytes fit a bound of 6 uncut; a seventh brings the dots.
  EXPECT_EQ(log_safe("abcdef", 6), "abcdef");
  EXPECT_EQ(log_safe("abcdefg", 6), "abcdef...");
  // The cut falls inside "ü" (two bytes): the whole character goes.
  EXPECT_EQ(log_safe("abcde\xc3\xbcz", 6), "abcde...");
  // Escapes count as the one byte they stand for and are never split.
  EXPECT_EQ(log_safe("\n\n\n\n", 2), "\\x0a\\x0a...");
}
