// The English catalog the build made against the texts the code prints: every message number
// of the code's statements has one text, and the catalog gives exactly that text for it and
// holds no other number.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/i18n.h"
#include "tools/codetexts/CodeTexts.h"

namespace {

CodeTexts scan_the_code() {
  CodeTexts texts;
  std::ifstream list(TZQ_CODE_SOURCE_LIST);
  EXPECT_TRUE(list.good()) << TZQ_CODE_SOURCE_LIST;
  for (std::string path; std::getline(list, path);) {
    if (path.empty()) continue;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    std::stringstream s;
    s << in.rdbuf();
    code_texts_scan(s.str(), 25, &texts);
  }
  return texts;
}

TEST(CodeCatalog, EveryNumberHasOneTextAndTheBuiltCatalogGivesIt) {
  const CodeTexts code = scan_the_code();
  ASSERT_GT(code.texts.size(), 100u);
  for (const auto& [number, variants] : code.conflicts) {
    std::string all;
    for (const std::string& v : variants) all += "\n  \"" + v + "\"";
    ADD_FAILURE() << "message " << number << " has " << variants.size() << " texts:" << all;
  }
  i18nHandle h = nullptr;
  ASSERT_EQ(i18nOpen(&h, TZQ_CATALOG_ROOT, "VZT", "en"), 0);
  for (const auto& [number, text] : code.texts) {
    char* got = nullptr;
    size_t size = 0;
    ASSERT_EQ(i18nGetSimpleMsg(&h, 25, number, &got, &size), 0) << number;
    EXPECT_EQ(std::string(got), text) << number;
  }
  u32 first = 0, last = 0;
  ASSERT_EQ(i18nGetIDRange(&h, 25, &first, &last), 0);
  for (u32 number = first; number <= last; ++number) {
    if (code.texts.count(number) != 0) continue;
    char* got = nullptr;
    size_t size = 0;
    EXPECT_NE(i18nGetSimpleMsg(&h, 25, number, &got, &size), 0) << "the catalog holds " << number
                                                                 << ", which no statement prints";
  }
  i18nClose(&h);
}

}  // namespace
