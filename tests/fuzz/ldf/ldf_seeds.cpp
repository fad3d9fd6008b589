// Writes the seed corpus of the binary log fuzz target with the writer itself:
//   ldf_seeds <corpus directory>
// Each seed is the target's input: a mode byte, three filter bytes, then a whole file (mode 0)
// or a lying record count, an end-offset delta and the records without their header (mode 1).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/primitives/LdfFormat.h"
#include "lib/primitives/LdfWriter.h"
#include "support/FuzzSupport.h"

namespace {

std::string be32(u32 v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

// A log named `name` with `n` records made by `fill`, as the bytes of its file.
template <class Fill>
std::string make_log(const std::string& name, Fill fill) {
  LdfWriter w;
  if (w.open(name.c_str(), 0) != LDF_OK) {
    fprintf(stderr, "cannot open the log %s\n", name.c_str());
    exit(1);
  }
  fill(w);
  const std::string path = w.pathAp();
  return fuzz_support::read_file(path);
}

void put(const std::string& dir, const std::string& name, const std::string& bytes) {
  fuzz_support::write_file(dir + "/" + name, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: ldf_seeds <corpus directory>\n");
    return 2;
  }
  const std::string out = argv[1];
  fuzz_support::make_dirs(fuzz_support::scratch().sub("ldf"));
  setenv("TZQ_LDF", fuzz_support::scratch().path().c_str(), 1);
  setenv("HXCONE_LOCAL_NAME", "node1", 1);
  LdfWriter::init(nullptr);

  const std::string empty = make_log("empty", [](LdfWriter&) {});
  const std::string three = make_log("three", [](LdfWriter& w) {
    w.write(1, 1700000000, 3, 25u << 16 | 101, "Group.cpp", 120, 1, "online", "g1");
    w.write(4, 1700000001, 4, 25u << 16 | 30522, "System.cpp", 88, 2, "join", "sys1", "g1:sys1");
    w.write(2, 1700000002, 6, 10000u << 16 | 7, "", 0, LDF_NO_SEQUENCE, "", "");
  });
  const std::string many = make_log("many", [](LdfWriter& w) {
    for (u32 i = 0; i < 12; ++i)
      w.write(i % 5, 1700000100 + i, i % 7, (25u + i) << 16 | i, "Log.cpp", i, i, "f", "a1",
              "a2", "a3", "a4", "a5", "a6");
  });
  const std::string wide = make_log("wide", [](LdfWriter& w) {
    const std::string big(2000, 'x');
    w.write(0, 1700000200, 0, 13u << 16 | 99, big.c_str(), 1, 1, big.c_str(), "tail");
  });

  // Records of the longest text the writer makes: an input this long lets the fuzzer try
  // lengths beyond that limit against bytes that are really there.
  const std::string full = make_log("full", [](LdfWriter& w) {
    const std::string file(4000, 'f');
    const std::string arg(91, 'a');
    w.write(1, 1700000300, 3, 25u << 16 | 1, file.c_str(), 1, 1, "f", arg.c_str());
    w.write(2, 1700000301, 4, 25u << 16 | 2, file.c_str(), 2, 2, "f", arg.c_str());
    w.write(3, 1700000302, 5, 25u << 16 | 3, "Log.cpp", 3, 3, "g", "last");
  });

  const std::string plain = std::string(1, '\0') + '\0' + '\0' + '\0';
  put(out, "empty.seed", plain + empty);
  put(out, "three.seed", plain + three);
  put(out, "three-sev1.seed", std::string("\0\x21\x01\x19", 4) + three);
  put(out, "three-names.seed", std::string("\0\x92\x00\x00", 4) + three);
  put(out, "many.seed", std::string("\0\x65\x03\x1a", 4) + many);
  put(out, "wide.seed", plain + wide);
  put(out, "full.seed", plain + full);
  // The same records under headers whose counts lie.
  const std::string recs = three.substr(LDF_HEADER_SIZE);
  put(out, "lie-more.seed", std::string("\x01\x03\x00\x00", 4) + be32(9) + be32(0) + recs);
  put(out, "lie-fewer.seed", std::string("\x01\x01\x00\x00", 4) + be32(1) + be32(0) + recs);
  put(out, "lie-end.seed", std::string("\x01\x02\x00\x00", 4) + be32(3) + be32(0xFFFFFFF0u) + recs);
  put(out, "lie-huge.seed", std::string("\x01\x00\x00\x00", 4) + be32(0xFFFFFFFFu) + be32(0) +
                                many.substr(LDF_HEADER_SIZE));
  LdfWriter::destroy();
  return 0;
}
