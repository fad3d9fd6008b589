/*
 * Checks the registry dump at two levels: the text of single values, compared character by
 * character, and a whole tree dumped through a CollectorHost into a report file. The value tests
 * need no host, because RegValueText and HexBlockText work on plain bytes. The expected strings
 * fix the column widths, so a change to a format in the dump writer shows up here.
 */
#include "tools/tzqgetcf/RegDump.h"

#include <gtest/gtest.h>

#include "tools/tzqgetcf/CollectorTesting.h"
#include "tools/tzqgetcf/TzqgetcfMain.h"

namespace tzqgetcf {
namespace {

using testing::CollectorHost;

// Builds the data of a type 7 value: each string with its own NUL, then one more NUL that closes
// the list.
std::vector<uint8_t> Multi(const std::vector<std::wstring>& strings) {
  std::vector<uint8_t> out;
  for (const auto& s : strings) {
    auto b = CollectorHost::Utf16(s);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.insert(out.end(), {0, 0});
  return out;
}

TEST(RegValueText, WritesEachTypeAfterItsPrefix) {
  const std::wstring pad = L"   ";
  struct Row {
    std::wstring name;
    unsigned long type;
    std::vector<uint8_t> data;
    std::wstring text;
  };
  // The rows include the edges: no data, types without a format of their own, a string without a
  // terminator, a withheld name and the same name in other case, and a 25-character name that
  // widens the prefix from 22 to 30 columns.
  const Row rows[] = {
      {L"Port", 4, {0x3d, 0x37, 0, 0}, pad + L"Port:              0x373d\n"},
      {L"Bin", 3, {0x01, 0x0A, 0xFF}, pad + L"Bin:               <01 0a ff>\n"},
      {L"Empty", 3, {}, pad + L"Empty:             <>\n"},
      {L"Q", 11, {1, 0, 0, 0, 0, 0, 0, 0}, pad + L"Q:                 <type 0xb>\n"},
      {L"N", 0, {}, pad + L"N:                 <type 0x0>\n"},
      {L"Path", 2, CollectorHost::Utf16(L"%SystemRoot%\\x"), pad + L"Path:              %SystemRoot%\\x\n"},
      {L"Unterminated", 1, CollectorHost::Utf16(L"abc", false), pad + L"Unterminated:      abc\n"},
      {L"Log Window", 4, {1, 0, 0, 0}, pad + L"Log Window:        <Not dumped>\n"},
      {L"log window", 4, {1, 0, 0, 0}, pad + L"log window:        0x1\n"},
      {L"Multi", 7, Multi({L"one", L"two", L"three"}),
       pad + L"Multi:             one\n" + std::wstring(22, L' ') + L"two\n" +
           std::wstring(22, L' ') + L"three\n"},
      {L"A25CharacterValueName_xyz", 7, Multi({L"a", L"b"}),
       pad + L"A25CharacterValueName_xyz: a\n" + std::wstring(30, L' ') + L"b\n"},
  };
  for (const Row& r : rows) EXPECT_EQ(RegValueText(r.name, r.type, r.data, 3), r.text) << r.name;
}

// Twenty bytes make one full line and one of four bytes, which must be padded to the same length.
TEST(RegValueText, LongBinaryValuesFollowAsHexLinesOf79Characters) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 20; ++i) data.push_back(static_cast<uint8_t>(0x41 + i));
  // A zero byte must show as 00 in the hex part and as a dot in the text part.
  data[1] = 0x00;
  const std::wstring text = RegValueText(L"B", 3, data, 3);
  const std::wstring head = L"   B:                 <20 bytes of binary data follow>\n";
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
  // 80 is the 79 columns and the line feed.
  const std::wstring first = text.substr(head.size(), 80);
  const std::wstring second = text.substr(head.size() + 80);
  EXPECT_EQ(first, std::wstring(13, L' ') +
                       L"41 00 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   A.CDEFGHIJKLMNOP\n");
  // Four bytes take 11 characters, so 37 blanks fill the 48-column hex field, and 12 more fill the
  // text field after "QRST".
  EXPECT_EQ(second, std::wstring(13, L' ') + L"51 52 53 54" + std::wstring(37, L' ') + L"  QRST" +
                        std::wstring(12, L' ') + L"\n");
  EXPECT_EQ(second.size(), 80u);
  EXPECT_EQ(HexBlockText(data.data(), 0), L"");
}

TEST(DumpRegKey, KeysAreFollowedByTheirValuesThenTheirSubkeysAndABigValueEndsTheValues) {
  CollectorHost host;
  const std::wstring k = L"SOFTWARE\\TALIVEN\\QLNStzq";
  host.registry[k][L"A"] = {4, {1, 0, 0, 0}};
  // The expected text has neither this value nor "C" after it, yet the subkeys still follow: the
  // failed read ends the values, not the key.
  host.registry[k][L"B big"] = {3, std::vector<uint8_t>(5000, 1)};
  host.registry[k][L"C"] = {4, {2, 0, 0, 0}};
  host.registry[k + L"\\Base"][L"Home"] = {1, CollectorHost::Utf16(L"C:\\Q")};
  // Naming the key is enough to create it without values, so its bracketed line stands alone.
  host.registry[k + L"\\Base\\Deep"];
  host.registry[k + L"\\Other"];
  host.MakeDir(L"C:\\out");
  void* f = host.OpenTextFile(L"C:\\out\\r.txt", false);
  DumpRegKey(host, f, nullptr, false, k, 0, true);
  // A key that does not open must add nothing, not even its name.
  DumpRegKey(host, f, nullptr, false, L"SOFTWARE\\Missing", 0, true);
  EXPECT_EQ(host.Text(L"C:\\out\\r.txt"),
            L"[SOFTWARE\\TALIVEN\\QLNStzq]\n"
            L"   A:                 0x1\n"
            L"   [Base]\n"
            L"      Home:              C:\\Q\n"
            L"      [Deep]\n"
            L"   [Other]\n");
  // The flag passed as true must arrive unchanged in the opens of nested keys too.
  for (bool v : host.views) EXPECT_TRUE(v);
}

}  // namespace
}  // namespace tzqgetcf
