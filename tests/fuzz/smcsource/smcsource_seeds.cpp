// Writes the seed corpus of the message source fuzz target with the compiler's own converter of
// UTF-8 sources to UTF-16 ones:
//   smcsource_seeds <corpus directory>
#include <cstdio>
#include <string>

#include "support/FuzzSupport.h"
#include "tools/msgcatgen/msgcatgen.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: smcsource_seeds <corpus directory>\n");
    return 2;
  }
  // Seeds that add this header differ only in their messages; "layout" and "bad_header" spell out
  // a header of their own instead.
  const std::string head = "#!module = HXCIN\n#!language = en\n#!version = 1.0\n#!category = 1000\n";
  const struct {
    const char* name;
    std::string text;
  } seeds[] = {
      {"plain", head + "1 { \"one\" }\n2 { \"two %s\" }\n8 { \"\" }\n"},
      {"escapes", head + "# comment\n10 { \"q\\\"a\\'p\\?b\\\\ \\a\\b\\f\\n\\r\\t\\v\" }\n"},
      {"ranges", head + "10 {\"a\"}\n11 {\"b\"}\n18 {\"c\"}\n30 {\"d\"}\n65534 {\"e\"}\n"},
      {"layout", "\n#!MODULE  =  M\n\n#!Language=japanese\n#!version=2.13\n#!category=7\n"
                 "\t5\r\n{\r\n\"two\r\nlines \xc3\xbc\"\r\n}\n"},
      {"bad_header", "#! module = M\n1 {\"a\"}\n"},
      {"bad_ids", head + "6 {\"a\"}\n5 {\"b\"}\n+7 {\"c\"}\n"},
      {"unterminated", head + "1 { \"open\n"},
      {"long_text", head + "1 { \"" + std::string(2100, 'w') + "\" }\n"},
  };
  // The corpus directory must already exist, since write_file only creates the file itself and
  // aborts when it cannot.
  const std::string out = argv[1];
  for (const auto& s : seeds) {
    const std::string src = fuzz_support::scratch().sub(std::string(s.name) + ".txt");
    fuzz_support::write_file(src, s.text);
    std::string copy;
    // The converter reports in copy the path of the file it made, and that path is what gets read
    // back and removed below.
    if (smc_ascii_to_utf16(src, fuzz_support::scratch().sub(s.name), "", &copy) != 0) {
      fprintf(stderr, "cannot convert the seed %s\n", s.name);
      // Stops at the first failure; seeds written before it stay in the corpus.
      return 1;
    }
    // The corpus gets the converted bytes, because the fuzz target hands its input straight to
    // SmcReader with no conversion step.
    fuzz_support::write_file(out + "/" + s.name + ".seed", fuzz_support::read_file(copy));
    std::remove(copy.c_str());
  }
  return 0;
}
