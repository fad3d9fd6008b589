// Feeds arbitrary bytes as a message source to the catalog compiler: the header and message
// parsers over the input in memory, and the whole compilation from a file. The parsers must end
// with a documented result and hand on only ids and texts that the grammar allows; a compilation
// must end with a documented status and leave a catalog exactly when it succeeded, and that
// catalog must hold one record per message, readable by the catalog's own layout.
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/bmc_format.h"
#include "lib/primitives/BigEndian.h"
#include "support/FuzzSupport.h"
#include "tools/msgcatgen/SmcParser.h"
#include "tools/msgcatgen/msgcatgen.h"

using fuzz_support::check;

namespace {

bool separator(char16_t u) {
  return u == u' ' || u == u'\t' || u == u'\r' || u == u'\n' || u == u'"' || u == u'{' ||
         u == u'}' || u == u'\\' || u == u'#' || u == 0xFEFF || u == 0xFFFE;
}

struct Checker : SmcMessageSink {
  int last_line = 1;
  size_t ids = 0, texts = 0;
  bool on_id(const std::u16string& id, int line) override {
    check(!id.empty() && id.size() <= SMC_TOKEN_UNITS, "an id empty or beyond the token buffer");
    for (char16_t u : id) check(!separator(u), "an id holding a separator");
    check(line >= last_line, "lines counted backwards");
    last_line = line;
    ++ids;
    return true;
  }
  bool on_text(const std::u16string& raw, size_t units, int line) override {
    check(raw.size() <= SMC_TOKEN_UNITS && raw.size() == std::min(units, SMC_TOKEN_UNITS),
          "a text longer than told or beyond the token buffer");
    check(line >= last_line, "lines counted backwards");
    last_line = line;
    check(++texts == ids, "a text without its id");
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The compiler's messages are not what is checked here.
  check(std::freopen("/dev/null", "w", stdout) != nullptr, "cannot silence the output");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SmcReader reader(data, size);
  SmcHeader header;
  int line = 0;
  const int rc = smc_read_header(&reader, &header, &line);
  check(rc == 0 || rc == -1, "an undocumented header result");
  check(line >= 1, "a header line below 1");
  if (rc == 0) {
    check(header.module.size() <= SMC_HEADER_VALUE_MAX && header.language.size() <= SMC_HEADER_VALUE_MAX,
          "a header value beyond its limit");
  }
  SmcReader again(data, size);
  Checker checker;
  const SmcParseResult pr = smc_parse_messages(&again, &checker, &line);
  check(pr == SMC_PARSE_OK || pr == SMC_PARSE_SYNTAX, "an undocumented parse result");
  if (pr == SMC_PARSE_OK) check(checker.texts == checker.ids, "an id without its text");

  const std::string source = fuzz_support::scratch().sub("x.smc");
  const std::string catalog = fuzz_support::scratch().sub("x.bmc");
  fuzz_support::write_file(source, data, size);
  std::remove(catalog.c_str());
  const int status = smc_compile(source, catalog, "x.smc", false);
  check(status == 0 || status == MSGCATGEN_EBADHEADER || status == MSGCATGEN_EEMPTY ||
            status == MSGCATGEN_EFAIL,
        "an undocumented status");
  const std::string bmc = fuzz_support::read_file(catalog);
  check(bmc.empty() == (status != 0), "a catalog left by a failed run, or none by a good one");
  if (status == 0) {
    check(rc == 0 && pr == SMC_PARSE_OK, "a catalog from a source the parsers refuse");
    check(bmc.size() >= BMC_HEADER_SIZE, "a catalog shorter than its header");
    const auto word = [&](size_t off) { return BigEndian::get_u32(bmc.data() + off); };
    const u32 slots = word(BMC_OFF_MSG_COUNT);
    const u32 index = word(BMC_OFF_INDEX_TABLE);
    check(word(BMC_OFF_MSG_TABLE) == index + 4 * slots && word(BMC_OFF_MSG_TABLE) <= bmc.size(),
          "tables beyond the catalog");
    size_t records = 0;
    for (u32 s = 0; s < slots; ++s) {
      const u32 at = word(index + 4 * s);
      if (at == BMC_NO_MESSAGE) continue;
      check(at + 4 <= bmc.size() && at + 4 + word(at) <= bmc.size() && word(at) >= 1 &&
                bmc[at + 4 + word(at) - 1] == '\0',
            "a record beyond the catalog or without its NUL");
      ++records;
    }
    check(records == checker.ids, "not one record per message");
  }
  std::remove(catalog.c_str());
  return 0;
}
