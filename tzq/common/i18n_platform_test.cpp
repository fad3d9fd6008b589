/*
 * Runs the system wrappers against a real temporary directory, environment and clock, including
 * their results for null and for buffers too small.
 */
#include "common/i18n_platform.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/i18n_test_util.h"

TEST(I18nPlatform, ChecksDirectories) {
  I18nTempDir dir;
  const std::string file = dir.path() + "/f";
  i18n_write_file(file, "x");
  EXPECT_EQ(i18n_checkdir(dir.path().c_str()), 0);
  // The path exists but is a regular file, which must not pass.
  EXPECT_EQ(i18n_checkdir(file.c_str()), -1);
  EXPECT_EQ(i18n_checkdir((dir.path() + "/none").c_str()), -1);
  EXPECT_EQ(i18n_checkdir(nullptr), -1);
}

TEST(I18nPlatform, ReadsTheEnvironment) {
  I18nEnvScope env;
  env.set("I18N_TEST_VAR", "value");
  // Four bytes hold three characters and the NUL, so "value" comes back as "val" and still counts
  // as success.
  char buf[4] = "xyz";
  EXPECT_EQ(i18n_getenv("I18N_TEST_VAR", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "val");
  env.unset("I18N_TEST_VAR");
  EXPECT_EQ(i18n_getenv("I18N_TEST_VAR", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(i18n_getenv("I18N_TEST_VAR", nullptr, 10), -1);
}

TEST(I18nPlatform, DeletesFiles) {
  I18nTempDir dir;
  const std::string file = dir.path() + "/f";
  i18n_write_file(file, "x");
  // A value no call would set, so the 0 after success must have been written.
  int err = -5;
  EXPECT_EQ(i18n_delete_file(file.c_str(), &err), 0);
  EXPECT_EQ(err, 0);
  EXPECT_NE(access(file.c_str(), F_OK), 0);
  // The file is already gone, which brings out the system's error number.
  EXPECT_EQ(i18n_delete_file(file.c_str(), &err), -1);
  EXPECT_EQ(err, ENOENT);
  EXPECT_EQ(i18n_delete_file(nullptr, &err), 0);
}

TEST(I18nPlatform, FormatsTheLocalTime) {
  char buf[32];
  ASSERT_EQ(i18n_gettime(buf, sizeof buf), 0);
  // "YYYY/MM/DD hh:mm:ss " with a blank at the end.
  const std::string t = buf;
  // Each 'd' stands for a digit; other characters must match exactly.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  ASSERT_EQ(t.size(), shape.size()) << t;
  for (size_t i = 0; i < t.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(t[i] >= '0' && t[i] <= '9') << t;
    } else {
      EXPECT_EQ(t[i], shape[i]) << t;
    }
  }
  // Five bytes cannot hold the 20 characters.
  EXPECT_EQ(i18n_gettime(buf, 5), -1);
}
