/*
 * Turns a registry key and what lies below it into indented report text. DumpRegKey opens a key,
 * writes its name, has DumpRegValues write the values and then calls itself for the subkeys; each
 * value is formatted by RegValueText, which hands longer binary data to HexBlockText. The
 * formatting functions touch no host, so they can be tested alone. A key stays open while its
 * subkeys are walked, since they are opened relative to it, and is closed by the call that opened
 * it.
 */
#include "tools/tzqgetcf/RegDump.h"

#include "tools/tzqgetcf/DComp.h"

namespace tzqgetcf {

namespace {

const wchar_t* const kNotDumpedValueNames[] = {
    L"Frame Window",  L"Disk Window",    L"Tree Dir Window", L"Search Window", L"Server Window",
    L"Network Window", L"Log Window",    L"Debug Window",    L"Run Time Dialog", L"Job Window",
    L"History Window", L"Monitor Window", L"Tape Window"};

bool not_dumped(const std::wstring& name) {
  // The match is exact, case included: "Log Window" is held back, but "log window" is dumped.
  for (const wchar_t* n : kNotDumpedValueNames) {
    if (name == n) return true;
  }
  return false;
}

// The string at character `at` of UTF-16 data, up to a NUL or the end; `at` moves past it.
std::wstring string_at(const std::vector<uint8_t>& data, size_t* at) {
  std::wstring out;
  // `at` counts characters, not bytes, and a character is read only when both its bytes are there,
  // so an odd last byte is ignored.
  while (*at * 2 + 1 < data.size()) {
    wchar_t c = static_cast<wchar_t>(data[*at * 2] | (data[*at * 2 + 1] << 8));
    ++*at;
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::wstring HexBlockText(const uint8_t* data, size_t length) {
  std::wstring out, hex, chars;
  for (size_t i = 0; i < length; ++i) {
    hex += FormatText(L"%02x ", data[i]);
    chars.push_back(data[i] >= 0x20 && data[i] <= 0x7E ? static_cast<wchar_t>(data[i]) : L'.');
    // A line is flushed at its sixteenth byte or at the last byte of the block, so a length of 0
    // gives no line. The hex field holds 16 times 3 characters, and 13 + 48 + 2 + 16 makes the 79
    // columns.
    if (i % 16 == 15 || i + 1 == length) {
      out += FormatText(L"%13ls%-48.48ls  %-16ls\n", L"", hex.c_str(), chars.c_str());
      hex.clear();
      chars.clear();
    }
  }
  return out;
}

std::wstring RegValueText(const std::wstring& name, unsigned long type,
                          const std::vector<uint8_t>& data, unsigned width) {
  // Width 3, an 18-column name field and a blank give 22 columns. A longer name is not cut: 25
  // characters and the colon make the prefix 3 + 26 + 1 = 30.
  const std::wstring prefix =
      FormatText(L"%*lc%-18ls ", static_cast<int>(width), L' ', (name + L":").c_str());
  std::wstring out = prefix;
  // Tested before the type, so the data of these values is not written whatever its type is.
  if (not_dumped(name)) return out + L"<Not dumped>\n";
  size_t at = 0;
  switch (type) {
    case 1:
    case 2:
      return out + string_at(data, &at) + L"\n";
    case 7: {
      out += string_at(data, &at) + L"\n";
      for (;;) {
        if (at * 2 + 1 >= data.size()) break;
        std::wstring next = string_at(data, &at);
        // An empty string is the end mark of the list; data without one ends at the size test
        // above.
        if (next.empty()) break;
        // Indented by the real prefix length, so that the strings line up under the first one even
        // after a long name.
        out += std::wstring(prefix.size(), L' ') + next + L"\n";
      }
      return out;
    }
    case 4: {
      uint32_t v = 0;
      // Low byte first: 3d 37 00 00 gives 0x373d. Missing bytes count as zero.
      for (size_t i = 0; i < 4 && i < data.size(); ++i) v |= uint32_t{data[i]} << (8 * i);
      return out + FormatText(L"0x%x\n", v);
    }
    case 3:
      if (data.size() <= 4) {
        out += L"<";
        for (size_t i = 0; i < data.size(); ++i) out += FormatText(i ? L" %02x" : L"%02x", data[i]);
        return out + L">\n";
      }
      return out + FormatText(L"<%u bytes of binary data follow>\n", static_cast<unsigned>(data.size())) +
             HexBlockText(data.data(), data.size());
    default:
      return out + FormatText(L"<type 0x%lx>\n", type);
  }
}

void DumpRegValues(GetcfHost& host, void* report, void* key, unsigned width) {
  for (uint32_t i = 0;; ++i) {
    std::wstring name;
    unsigned long type = 0;
    std::vector<uint8_t> data;
    // The end of the values and a read failure look alike here: either one stops the loop, and
    // later values are not tried.
    if (host.EnumValue(key, i, &name, &type, &data) != 0) return;
    host.WriteText(report, RegValueText(name, type, data, width));
  }
}

void DumpRegKey(GetcfHost& host, void* report, void* parent, bool classes,
                const std::wstring& subkey, unsigned depth, bool view64) {
  void* key = nullptr;
  if (host.OpenRegKey(parent, classes, subkey, view64, &key) != 0) return;
  std::wstring line;
  for (unsigned d = 0; d < depth; ++d) line += L"   ";
  host.WriteText(report, line + L"[" + subkey + L"]\n");
  // The values of depth 0 start at column 3, where the bracketed names of its subkeys start too.
  DumpRegValues(host, report, key, 3 * (depth + 1));
  std::wstring name;
  for (uint32_t i = 0; host.EnumSubkey(key, i, &name) == 0; ++i)
    DumpRegKey(host, report, key, classes, name, depth + 1, view64);
  host.CloseKey(key);
}

}  // namespace tzqgetcf
