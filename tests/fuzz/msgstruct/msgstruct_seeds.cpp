// Writes the seed corpus of the message structure fuzz target:
//   msgstruct_seeds <json corpus directory> <corpus directory>
// Each seed frames JSON message texts of the JSON target's corpus as the network carries them
// (4-byte big-endian length, the text), ends the frames with one the receive path refuses,
// and follows them with operations on a message structure and on one that receives bytes.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/platform/HXCTypes.h"
#include "lib/primitives/BigEndian.h"
#include "support/FuzzSupport.h"

namespace {

std::string frame(const std::string& text) {
  char len[4];
  BigEndian::put_u32(len, static_cast<u32>(text.size()));
  return std::string(len, 4) + text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: msgstruct_seeds <json corpus directory> <corpus directory>\n");
    return 2;
  }
  std::vector<std::string> texts;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
    std::string t = fuzz_support::read_file(entry.path().string());
    while (!t.empty() && (t.back() == '\n' || t.back() == '\0')) t.pop_back();
    if (t.find('\0') != std::string::npos) continue;
    texts.push_back(t);
    names.push_back(entry.path().stem().string());
  }
  // Operations: code, ID, then what the code takes (see the target).
  const std::string ops_log =  // a log record as the logger fills one, closed, then changed
      std::string("\x00\x29\x00\x00\x00\x01", 6) +   // add S32 severity (ID 40)
      std::string("\x01\x16", 2) +                   // add text ID 21
      std::string("\x04\x17\x04\x17\x04\x17", 6) +   // three argument texts, one run (ID 22)
      std::string("\x00\x2b\x00\x00\x00\x03", 6) +   // object tag (ID 42)
      std::string("\x09\x00", 2) +                   // close
      std::string("\x04\x17", 2) +                   // reopen with a fourth argument
      std::string("\x08\x16", 2) +                   // replace the text
      std::string("\x07\x2b", 2) +                   // delete the tag
      std::string("\x06\x1b\x06\x1b", 4) +           // two nested messages (ID 26)
      std::string("\x05\x0a\x05\x01\x02\x03\x04\x05", 8) +  // a block in a vector
      std::string("\x02\x0b\x03\xff\x00\xfe", 6) +   // a scalar block
      std::string("\x00\x00\x00\x00\x00\x00\x00\x50\x00\x00\x00\x00\x03\x29\x00\x00\x00\x07", 18) +  // bad IDs
      std::string("\x09\x00", 2);
  // Bytes received after the first text's 32 bytes (the first buffer then holds 84), and
  // elements registered where they lie: a text, an S32, a run of one block.
  const std::string ops_received =
      std::string("\xf0\x1c", 2) +
      std::string("F\x00\x15\x00\x00\x00\x04" "abc\x00" "C\x00\x28\x00\x00\x01\x02"
                  "P\x00\x16G\x00\x00\x00\x01\x09\x00", 28) +
      std::string("\xf8\x01\x16\x57\x04\x00", 6) +  // 'F' ID 21 at 87, 4 bytes, flag 0
      std::string("\xf8\x00\x29\x62\x04\x00", 6) +  // 'C' ID 40 at 98
      std::string("\xf9\x02\x17\x6a\x01\x01", 6) +  // 'G' in a run of ID 22 at 106
      std::string("\xf8\x01\x16\x57\x04\x00", 6) +  // ID 21 again: refused
      std::string("\xf8\x02\x02\x6a\xfe\x00", 6);   // beyond the bytes: refused
  const std::string refused = std::string("\xff\xff\xff\xff", 4);
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string seed = frame(texts[i]) + frame(texts[(i + 1) % texts.size()]) + refused + ops_log;
    if (i % 2 == 0) seed += ops_received;
    fuzz_support::write_file(std::string(argv[2]) + "/" + names[i] + ".seed", seed);
  }
  fuzz_support::write_file(std::string(argv[2]) + "/empty_frame.seed", frame("") + refused + ops_log);
  fuzz_support::write_file(std::string(argv[2]) + "/nul_in_frame.seed",
                           frame(std::string("ab\0cd", 5)) + ops_log);
  return 0;
}
