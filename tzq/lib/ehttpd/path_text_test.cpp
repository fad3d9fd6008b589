// The Windows layer's path and script-line texts, as plain code on either system.
#include "lib/ehttpd/path_text.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the path and script-line functions by their visible results: tables of inputs with
// expected texts, the exact length limit and the null cases. Each path row goes through both modes
// with one shared buffer, so the second call also has to replace what the first one left.
TEST(PathText, SeparatorsAreBackslashesOneAtATimeAndAStatPathLosesItsTrailingOnes) {
  struct Row {
    const char* in;
    const char* plain;
    const char* stat;
  } rows[] = {
      {"C:/a//b\\\\c", "C:\\a\\b\\c", "C:\\a\\b\\c"},
      {"C:\\", "C:\\", "C:\\"},
      {"C:/", "C:\\", "C:\\"},
      {"C:\\dir\\", "C:\\dir\\", "C:\\dir"},
      {"C:\\dir/\\//", "C:\\dir\\", "C:\\dir"},
      {"\\", "\\", "\\"},
      {"//server/share/", "\\server\\share\\", "\\server\\share"},
      {"", "", ""},
      {"r\xc3\xa9sum\xc3\xa9/", "r\xc3\xa9sum\xc3\xa9\\", "r\xc3\xa9sum\xc3\xa9"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    char out[kWinPathMax];
    ASSERT_TRUE(windows_path_text(r.in, false, out));
    EXPECT_STREQ(r.plain, out);
    ASSERT_TRUE(windows_path_text(r.in, true, out));
    EXPECT_STREQ(r.stat, out);
  }
}

TEST(PathText, APathOf260BytesOrMoreIsRefusedAndNoneIsInvalid) {
  char out[kWinPathMax] = "untouched";
  // 259 bytes and the terminating zero fill the 260-byte buffer exactly; one byte more no longer
  // fits.
  const std::string fits(259, 'a'), too_long(260, 'a');
  EXPECT_TRUE(windows_path_text(fits.c_str(), false, out));
  EXPECT_EQ(fits, out);
  // Cleared before each refused call, so that the value checked afterwards comes from that call
  // and not from an earlier one.
  errno = 0;
  EXPECT_FALSE(windows_path_text(too_long.c_str(), false, out));
  EXPECT_EQ(ENAMETOOLONG, errno);
  errno = 0;
  EXPECT_FALSE(windows_path_text(nullptr, true, out));
  EXPECT_EQ(EINVAL, errno);
}

TEST(PathText, TheInterpreterFollowsHashBangWithoutTrailingWhiteSpace) {
  // White space goes from the end alone: " cmd /c" keeps its leading blank, and "# !perl" fails
  // because the two characters must be adjacent.
  struct Row {
    const char* line;
    const char* interp;
  } rows[] = {
      {"#!C:/Perl/bin/perl.exe -w\r\n", "C:/Perl/bin/perl.exe -w"},
      {"#! cmd /c \t\f\v\n", " cmd /c"},
      {"#!", ""},
      {"#!\n", ""},
      {"# !perl\n", ""},
      {"echo #!perl\n", ""},
      {"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(r.interp, script_interpreter_text(r.line));
  }
  EXPECT_EQ("", script_interpreter_text(nullptr));
}

}  // namespace
