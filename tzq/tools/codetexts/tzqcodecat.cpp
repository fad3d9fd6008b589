// Builds the English catalog of the product's category from the texts the code holds:
//   tzqcodecat <root> <language> <module> <category> <catalog name> <source list file>
// writes <root>/messages/<language>/<catalog name>.bmc and <module>.msgcatmap there. The list
// file names one source per line. Numbers whose statements disagree get no text (each is
// named on standard error), so the logs fall back to the code's own text for them.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/codetexts/CodeTexts.h"
#include "tools/msgcatwriter/BmcFileWriter.h"
#include "tools/msgcatwriter/MsgcatmapWriter.h"

namespace {

bool make_dir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

int fail(const std::string& what) {
  std::fprintf(stderr, "tzqcodecat: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    return fail("usage: tzqcodecat <root> <language> <module> <category> <catalog name> <source list>");
  }
  const std::string root = argv[1], language = argv[2], module = argv[3], name = argv[5];
  char* end = nullptr;
  const unsigned long category = std::strtoul(argv[4], &end, 10);
  if (*argv[4] == '\0' || *end != '\0' || category >= 65535) return fail("bad category");

  std::ifstream list(argv[6]);
  if (!list) return fail(std::string("cannot read ") + argv[6]);
  CodeTexts texts;
  for (std::string path; std::getline(list, path);) {
    if (path.empty()) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path);
    std::stringstream s;
    s << in.rdbuf();
    code_texts_scan(s.str(), static_cast<unsigned>(category), &texts);
  }
  for (const auto& [number, variants] : texts.conflicts) {
    std::fprintf(stderr, "tzqcodecat: message %u has %zu different texts; it gets none\n", number,
                 variants.size());
  }
  if (texts.texts.empty()) return fail("no message texts found");

  std::vector<BmcMessage> messages;
  for (const auto& [number, text] : texts.texts) messages.push_back({number, text});
  const std::string dir = root + "/messages/" + language;
  if (!make_dir(root) || !make_dir(root + "/messages") || !make_dir(dir))
    return fail("cannot create " + dir);
  BmcCatalogInfo info;
  info.language = language;
  info.module = module;
  info.category = static_cast<u32>(category);
  std::string error;
  if (bmc_write_catalog(dir + "/" + name + ".bmc", info, messages, &error) != 0) return fail(error);
  MsgcatmapEntry entry;
  entry.name = name;
  entry.version = std::to_string(info.major) + "." + std::to_string(info.minor);
  entry.category = info.category;
  entry.first_id = messages.front().id;
  entry.last_id = messages.back().id;
  if (!msgcatmap_write_index(dir + "/" + module + ".msgcatmap", language, module, {entry}, &error))
    return fail(error);
  return 0;
}
