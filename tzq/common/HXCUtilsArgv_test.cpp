/*
 * Checks that argument conversion hands out new UTF-8 texts, or none when one argument fails.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/i18n.h"
#include "lib/primitives/HXCUtils.h"

namespace {

TEST(HXCUtilsArgv, ArgumentsBecomeNewUtf8Texts) {
  // The test process keeps the "C" locale, whose catalog code set is UTF-8.
  ASSERT_STREQ(i18nGetSystemCodeset(), "UTF-8");
  char a0[] = "tzqgrp";
  char a1[] = "caf\xC3\xA9";
  char* argv[] = {a0, a1};
  char* out[2] = {nullptr, nullptr};
  // False means success; the caller then frees each text with delete[].
  EXPECT_FALSE(HXCUtils::argv_to_utf8(2, argv, out));
  for (int i = 0; i < 2; ++i) {
    ASSERT_NE(out[i], nullptr);
    EXPECT_NE(out[i], argv[i]);
    EXPECT_STREQ(out[i], argv[i]);
    delete[] out[i];
  }
}

TEST(HXCUtilsArgv, AnArgumentThatCannotBeConvertedFailsAndHandsNothingOut) {
  char a0[] = "ok";
  // The byte FF occurs in no UTF-8 text. The valid first argument must not be handed out either.
  char a1[] = "\xFF\xFE";
  char* argv[] = {a0, a1};
  char* out[2] = {nullptr, nullptr};
  EXPECT_TRUE(HXCUtils::argv_to_utf8(2, argv, out));
  EXPECT_EQ(out[0], nullptr);
  EXPECT_EQ(out[1], nullptr);
}

}  // namespace
