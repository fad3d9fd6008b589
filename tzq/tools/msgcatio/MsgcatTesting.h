// Test support for the catalog tools: a tool program run in a folder of its own with the
// environment a case gives it, message sources written as UTF-16, and catalog words read back.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/i18n_test_util.h"
#include "lib/cmdframe/ToolTesting.h"
#include "lib/primitives/BigEndian.h"

namespace msgcat_testing {

// The UTF-16 (little-endian) form of a UTF-8 text, with a leading mark when asked; ASCII and
// two-byte characters suffice for the sources of the tests.
inline std::string utf16(const std::string& text, bool mark = true) {
  std::u16string units;
  if (mark) units.push_back(0xFEFF);
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xC0 && c < 0xE0 && i + 1 < text.size()) {
      units.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (text[++i] & 0x3F)));
    } else {
      units.push_back(c);
    }
  }
  std::string bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

inline std::string header(const std::string& category = "1000", const std::string& module = "HXCIN",
                          const std::string& language = "en") {
  return "#!module = " + module + "\n#!language = " + language + "\n#!version = 1.2\n#!category = " +
         category + "\n";
}

inline u32 word_at(const std::string& bytes, size_t off) {
  EXPECT_LE(off + 4, bytes.size());
  return off + 4 <= bytes.size() ? BigEndian::get_u32(bytes.data() + off) : 0;
}

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The files of a folder, sorted, without "." and "..".
inline std::vector<std::string> files_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `program` with `args` in `dir`, with HXC_HOME at `home` (built-in texts when it holds no
// catalog) and the language "en"; the test's own folder is restored afterwards.
inline tool_testing::ProgramRun run_in(const std::string& dir, const char* program,
                                       const std::vector<std::string>& args,
                                       const std::string& home) {
  I18nEnvScope env;
  env.set("HXC_HOME", home);
  env.set("HXCI18N_LANG", "en");
  char old[4096];
  if (getcwd(old, sizeof old) == nullptr || chdir(dir.c_str()) != 0) {
    ADD_FAILURE() << "cannot enter " << dir;
    return {};
  }
  tool_testing::ProgramRun run = tool_testing::run_program(program, args);
  if (chdir(old) != 0) ADD_FAILURE() << "cannot return to " << old;
  return run;
}

}  // namespace msgcat_testing
