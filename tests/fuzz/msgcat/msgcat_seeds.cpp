// Writes the seed corpus of the message catalog fuzz target with the catalog writers:
//   msgcat_seeds <corpus directory>
#include <cstdio>
#include <string>
#include <vector>

#include "msgcat_input.h"
#include "support/FuzzSupport.h"
#include "tools/msgcatwriter/BmcFileWriter.h"
#include "tools/msgcatwriter/MsgcatmapWriter.h"

namespace {

// Returns the bytes of a catalog by writing it to a scratch file and reading that back. Each call
// reuses the same path, so the content has to be read before the next call.
std::string catalog(u32 category, const std::vector<BmcMessage>& msgs) {
  const std::string path = fuzz_support::scratch().sub("c.bmc");
  BmcCatalogInfo info;
  info.language = msgcat_input::kLanguage;
  info.module = msgcat_input::kModule;
  info.category = category;
  // A constant instead of the clock, so this field does not change the seeds from run to run.
  info.created = 1700000000;
  std::string err;
  if (bmc_write_catalog(path, info, msgs, &err) != 0) {
    fprintf(stderr, "cannot write a catalog: %s\n", err.c_str());
    exit(1);
  }
  return fuzz_support::read_file(path);
}

// The language can differ from the one the fuzz target opens, which the wrong-language seed needs.
std::string index(const std::vector<MsgcatmapEntry>& entries, const std::string& language = "en") {
  std::string text, err;
  if (!msgcatmap_format_index(language, msgcat_input::kModule, entries, &text, &err)) {
    fprintf(stderr, "cannot write an index: %s\n", err.c_str());
    exit(1);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: msgcat_seeds <corpus directory>\n");
    return 2;
  }
  const std::string out = argv[1];
  auto put = [&](const std::string& name, const std::string& opts, const std::string& idx,
                 const std::string& c1, const std::string& c2) {
    fuzz_support::write_file(out + "/" + name, msgcat_input::pack(opts, idx, c1, c2));
  };
  // The ids leave gaps at 103 to 104 and 106 to 129, and the texts cover plain, numbered and
  // escaped specifiers.
  const std::string group = catalog(25, {{101, "Group %s is online on system %s."},
                                         {102, "Group %s is offline."},
                                         {105, "Resource %1$s of group %2$s faulted."},
                                         {130, "%%s is not a specifier; %s is."}});
  // Message 2 has eight specifiers, more than the six texts the safe getters can be given but
  // within the ten of the variadic ones.
  const std::string agent = catalog(26, {{1, "Agent started."},
                                         {2, "Agent %s stopped: %s %s %s %s %s %s %s"},
                                         {3, "\xE3\x82\xB0\xE3\x83\xAB\xE3\x83\xBC\xE3\x83\x97 %s"},
                                         {9, "%-10s|%.2s|%5s"}});
  const std::vector<MsgcatmapEntry> both = {{"cat1", "1.0", 25, 101, 130}, {"cat2", "1.0", 26, 1, 9}};
  // The explicit length keeps the zero byte, where a plain literal would end. These options mean
  // id 0x65 = 101, category 0x0019 = 25 and two texts.
  put("two_catalogs.seed", std::string("\x65\x00\x19\x02", 4), index(both), group, agent);
  put("one_catalog.seed", std::string("\x01\x00\x1a\x01", 4),
      index({{"cat2", "2.1", 26, 1, 9}}), "", agent);
  put("wrong_language.seed", std::string("\0\0\0\0", 4), index(both, "ja"), group, agent);
  // Written by hand to bring in comments, a blank line and a continued line.
  put("continued_index.seed", std::string("\0\0\0\3", 4),
      "# comment\n\n! another\nlanguage:en\nVZT=cat1 \\\n   cat2\n"
      "cat1.version=1.0\ncat1.category=25\ncat1.IDstart=101\ncat1.IDend=130\n"
      "cat2.version=1.0\ncat2.category=26\ncat2.IDstart=1\ncat2.IDend=9\n",
      group, agent);
  std::vector<BmcMessage> spread;
  // Steps of 7 give 58 messages, ids 0 to 399, no two of them adjacent.
  for (u32 id = 0; id < 400; id += 7) spread.push_back({id, "message " + std::to_string(id)});
  put("many_ranges.seed", std::string("\0\0\0\0", 4), index({{"cat1", "1.0", 25, 0, 399}}),
      catalog(25, spread), "");
  // A text longer than the front end's first catalog buffer, and one that fills the result.
  const std::string long_text(3000, 'x');
  // With a two-character text such as "a0", message 2 formats to 4090 + 2 = 4092 characters, 4093
  // with the NUL.
  put("long_text.seed", std::string("\x02\x00\x19\x01", 4), index({{"cat1", "1.0", 25, 1, 2}}),
      catalog(25, {{1, long_text + " %s"}, {2, std::string(4090, 'y') + "%s"}}), "");
  std::string bad = group;
  // Flips one bit in the fourth byte of a copy; the second catalog stays intact beside it.
  bad[3] ^= 1;
  put("bad_magic.seed", std::string("\0\0\0\0", 4), index(both), bad, agent);
  return 0;
}
