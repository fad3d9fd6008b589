// The daemon itself under wine: its program entry runs MAIN inside the crash guard, which
// answers the command line as the Unix build does (the version, a refused option) and ends
// the process with MAIN's exit status.
#include <gtest/gtest.h>

#include <string>

#include "lib/platform/HXCProcess.h"

namespace {

// The program as a Windows path (the build names it in Unix form, which is Z: here).
std::string tzqd() {
  std::string p = "Z:" + std::string(TZQD_BIN);
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

Outcome run(const std::string& args) {
  Outcome r;
  char* out = nullptr;
  char* err = nullptr;
  const std::string line = "\"" + tzqd() + "\" " + args;
  EXPECT_EQ(HXCCreatePipedProcess(line.c_str(), &out, &err, &r.exit_code), 0) << line;
  r.out = out != nullptr ? out : "";
  r.err = err != nullptr ? err : "";
  delete[] out;
  delete[] err;
  return r;
}

TEST(TzqdWindows, TheGuardedMainAnswersTheVersionAndEndsWithItsStatus) {
  const Outcome r = run("-version");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("HXC INFO Q-16-25-30004 Tessarines version information:"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Engine Version\t\t7.0.0.000"), std::string::npos) << r.out;
}

TEST(TzqdWindows, TheGuardedMainRefusesAnUnknownOptionWithStatusOne) {
  const Outcome r = run("-bogus");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("HXC ERROR Q-16-25-30528 Unknown option: -bogus"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
}

}  // namespace
