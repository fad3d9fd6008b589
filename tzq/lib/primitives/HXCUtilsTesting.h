// Test support shared by the utilities' tests of both systems (HXCUtils_test.cpp) and of Unix
// alone (HXCUtilsUnix_test.cpp): the logger's test helpers they use, a file written whole and
// a text the utilities handed over, taken back.
#pragma once

#include <fstream>
#include <string>

#include "lib/primitives/LogTesting.h"

namespace hxc_utils_testing {

using log_testing::LoggerScope;
using log_testing::RecordingQueue;
using log_testing::ScopedEnv;
using log_testing::TempDir;

inline void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The text of a result the caller owns (released with delete[]), "<null>" for none.
inline std::string owned(char* text) {
  std::string s = text != nullptr ? text : "<null>";
  delete[] text;
  return s;
}

}  // namespace hxc_utils_testing
