// Registry string values into texts, as the Windows layer reads them: terminators, sizes,
// types and the expansion of "%NAME%" references.
#include "lib/platform/HXCRegText.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>

namespace {

// A fixed environment; names are compared without case, as on Windows.
bool lookup(const std::string& name, std::string* value) {
  static const std::map<std::string, std::string> vars = {
      {"SYSTEMDRIVE", "C:"},     {"SYSTEMROOT", "C:\\windows"}, {"A", "va"},
      {"EMPTY", ""},             {"PCT", "%A%"},                {"A B", "sp"},
      {"=X", "eq"},
  };
  std::string upper;
  for (char c : name) upper += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  auto it = vars.find(upper);
  if (it == vars.end()) return false;
  *value = it->second;
  return true;
}

std::string bytes(const char* text) { return std::string(text, strlen(text) + 1); }

TEST(HXCRegValueText, ReadsTextsWithOrWithoutTheirTerminator) {
  struct Row {
    unsigned long type;
    std::string data;
    size_t max;
    int rc;
    const char* want;
  } rows[] = {
      {HXC_REG_SZ, bytes("C:\\tzq home"), 255, 0, "C:\\tzq home"},
      {HXC_REG_SZ, "no terminator", 255, 0, "no terminator"},
      {HXC_REG_SZ, std::string("first\0second\0", 13), 255, 0, "first"},
      {HXC_REG_SZ, "", 255, 0, ""},
      {HXC_REG_SZ, std::string("\0", 1), 255, 0, ""},
      {HXC_REG_SZ, bytes("%SystemRoot%"), 255, 0, "%SystemRoot%"},  // only expandable values
      {HXC_REG_SZ, bytes("12345"), 5, 0, "12345"},
      {HXC_REG_SZ, bytes("123456"), 5, -1, nullptr},
      {HXC_REG_SZ, "123456", 5, -1, nullptr},
      {0, bytes("none"), 255, -1, nullptr},           // REG_NONE
      {3, bytes("binary"), 255, -1, nullptr},         // REG_BINARY
      {4, std::string("\1\0\0\0", 4), 255, -1, nullptr},  // REG_DWORD
      {7, std::string("a\0b\0\0", 5), 255, -1, nullptr},  // REG_MULTI_SZ
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.data);
    std::string text = "old";
    EXPECT_EQ(HXCRegValueText(r.type, r.data.data(), r.data.size(), r.max, lookup, &text), r.rc);
    EXPECT_EQ(text, r.want != nullptr ? r.want : "old");
  }
  std::string text = "old";
  EXPECT_EQ(HXCRegValueText(HXC_REG_SZ, nullptr, 10, 255, lookup, &text), 0);
  EXPECT_EQ(text, "");
}

// The system's own expansion (ExpandEnvironmentStrings, read under wine) gives the same for
// each of these.
TEST(HXCRegValueText, ExpandsKnownReferencesOnceAndLeavesTheRestAsWritten) {
  struct Row {
    const char* data;
    const char* want;
  } rows[] = {
      {"%SystemDrive%\\Program Files\\TALIVEN", "C:\\Program Files\\TALIVEN"},
      {"%A%", "va"},
      {"x%A%y", "xvay"},
      {"%a%", "va"},
      {"%A%%A%", "vava"},
      {"%B%", "%B%"},
      {"%B%A%", "%B%A%"},
      {"%A%B%", "vaB%"},
      {"%B%%A%", "%B%va"},
      {"%%", "%%"},
      {"%", "%"},
      {"%%%", "%%%"},
      {"%A", "%A"},
      {"A%", "A%"},
      {"100%", "100%"},
      {"%%A%%", "%%A%%"},
      {"%%A%", "%%A%"},
      {"%A%%", "va%"},
      {"%EMPTY%|", "|"},
      {"%PCT%", "%A%"},
      {"%a b%", "sp"},
      {"%=X%", "eq"},
      {"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.data);
    std::string text;
    const std::string data = bytes(r.data);
    EXPECT_EQ(HXCRegValueText(HXC_REG_EXPAND_SZ, data.data(), data.size(), 255, lookup, &text), 0);
    EXPECT_EQ(text, r.want);
  }
}

TEST(HXCRegValueText, BoundsTheExpandedText) {
  std::string text = "old";
  const std::string data = bytes("%SystemRoot%\\x");  // 12 bytes once expanded
  EXPECT_EQ(HXCRegValueText(HXC_REG_EXPAND_SZ, data.data(), data.size(), 12, lookup, &text), 0);
  EXPECT_EQ(text, "C:\\windows\\x");
  text = "old";
  EXPECT_EQ(HXCRegValueText(HXC_REG_EXPAND_SZ, data.data(), data.size(), 11, lookup, &text), -1);
  EXPECT_EQ(text, "old");
  // Many references to a long value stop at the bound, not after all of them.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "%SystemRoot%";
  EXPECT_EQ(HXCRegValueText(HXC_REG_EXPAND_SZ, many.data(), many.size(), 4095, lookup, &text), -1);
  // Without a lookup nothing is known.
  const std::string ref = bytes("%A%");
  EXPECT_EQ(HXCRegValueText(HXC_REG_EXPAND_SZ, ref.data(), ref.size(), 255, nullptr, &text), 0);
  EXPECT_EQ(text, "%A%");
}

}  // namespace
