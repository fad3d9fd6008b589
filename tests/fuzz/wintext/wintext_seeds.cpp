// Writes the seed corpus of the wintext fuzz target with the system's own writers:
//   wintext_seeds <corpus directory>
// Command lines as the service-group action scripts pass them, scrambled texts made by the
// encoder, and registry values as the computer-name query reads them back.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/platform/HXCWinText.h"
#include "support/FuzzSupport.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: wintext_seeds <corpus directory>\n");
    return 2;
  }
  const std::string out = argv[1];
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"plain", "C:\\QLNS\\bin\\online.exe g1 sys1"},
      {"quoted", "run 'C:\\Program Files\\TALIVEN\\QLNStzq\\bin\\tzqaction.pl' -v online"},
      {"blank_lead", "'  C:\\Program Files\\a b\\x.cmd' 'D:\\y' tail"},
      {"empty_piece", "a '' b '   ' c"},
      {"unclosed", "open 'C:\\no end"},
  };
  for (const auto& [name, line] : lines)
    fuzz_support::write_file(out + "/line_" + name, std::string(1, '\0') + line);

  const std::vector<std::pair<std::string, std::vector<unsigned char>>> sealed = {
      {"empty", {}},
      {"short", {0x01, 0x00, 0x00, 0x00, 0xD0, 0x8C, 0x9D, 0xDF}},
      {"all_halves", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
  };
  for (const auto& [name, bytes] : sealed) {
    const std::string text = HXCEncodeScrambled("k7", bytes.data(), bytes.size());
    fuzz_support::write_file(out + "/scrambled_" + name,
                             std::string(1, '\1') + static_cast<char>(text.size() + 1) + text +
                                 std::string(1, '\0'));
  }

  const std::vector<std::pair<std::string, std::string>> values = {
      {"computer_name", std::string("\x01\xff", 2) + "NODE1" + std::string(1, '\0')},
      {"expand", std::string("\x02\x08", 2) + "%SystemDrive%\\x" + std::string(1, '\0')},
      {"dword", std::string("\x04\xff\x01\x00\x00\x00", 6)},
      {"no_nul", std::string("\x01\x03", 2) + "ABCDEF"},
  };
  for (const auto& [name, value] : values)
    fuzz_support::write_file(out + "/registry_" + name, std::string(1, '\2') + value);
  return 0;
}
