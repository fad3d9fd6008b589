#include "lib/platform/HXCProcess.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>

namespace {

struct GetenvRow {
  const char* name;
  const char* value;  // null: unset
  size_t size;
  s32 result;
  const char* text;
};

TEST(HXCGetenv, CopiesValueBoundedByBuffer) {
  const GetenvRow rows[] = {
      {"set", "/opt/QLNStzq", 64, 0, "/opt/QLNStzq"},
      {"set but empty", "", 64, 0, ""},
      {"unset gives an empty text", nullptr, 64, -1, ""},
      {"value cut to the buffer", "abcdef", 4, 0, "abc"},
      {"one byte holds only the terminator", "abcdef", 1, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.value != nullptr) {
      setenv("HXC_GETENV_TEST", row.value, 1);
    } else {
      unsetenv("HXC_GETENV_TEST");
    }
    char buf[64];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(HXCGetenv("HXC_GETENV_TEST", buf, row.size), row.result);
    EXPECT_STREQ(buf, row.text);
  }
  unsetenv("HXC_GETENV_TEST");
}

TEST(HXCGetenv, NullNameIsNotSet) {
  char buf[8] = "junk";
  EXPECT_EQ(HXCGetenv(nullptr, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(HXCGetenv("PATH", nullptr, 0), getenv("PATH") ? 0 : -1);
}

TEST(HXCPutenv, AddsTextThatStaysPartOfTheEnvironment) {
  static char text[] = "HXC_PUTENV_TEST=first";
  memcpy(text + strlen("HXC_PUTENV_TEST="), "first", 5);
  ASSERT_EQ(HXCPutenv(text), 0);
  char buf[64];
  EXPECT_EQ(HXCGetenv("HXC_PUTENV_TEST", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "first");
  // The caller's text is the environment entry itself.
  memcpy(text + strlen("HXC_PUTENV_TEST="), "other", 5);
  EXPECT_EQ(HXCGetenv("HXC_PUTENV_TEST", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "other");
  unsetenv("HXC_PUTENV_TEST");
}

TEST(HXCPutenv, RefusesTextWithoutNameAndValue) {
  setenv("HXC_PUTENV_KEEP", "kept", 1);
  static char no_equals[] = "HXC_PUTENV_KEEP";
  static char no_name[] = "=value";
  EXPECT_EQ(HXCPutenv(no_equals), -1);
  EXPECT_EQ(HXCPutenv(no_name), -1);
  EXPECT_EQ(HXCPutenv(nullptr), -1);
  char buf[16];
  EXPECT_EQ(HXCGetenv("HXC_PUTENV_KEEP", buf, sizeof buf), 0);  // not removed
  EXPECT_STREQ(buf, "kept");
  unsetenv("HXC_PUTENV_KEEP");
}

}  // namespace
