// Feeds arbitrary event scripts to mfoxreg: a script is read or refused, and a read one runs
// the whole loop to its end, every record reaching the log tool as its nine arguments with the
// object name whole as the one parameter.
#include <cstdint>
#include <string>
#include <vector>

#include "support/FuzzSupport.h"
#include "tools/mfoxreg/ClusterNotify.h"

namespace {

class Host : public mfoxreg::MfoxregHost {
 public:
  std::string Getenv(const std::string&) override { return "C:\\QLNS"; }
  std::string FindOnPath(const std::string&) override { return std::string(); }
  void Print(const std::string&) override {}
  void Flush() override {}
  void Run(const std::vector<std::string>& argv) override {
    fuzz_support::check(argv.size() == 9, "a record that is not nine arguments");
    fuzz_support::check(argv[0] == "C:\\QLNS\\bin\\tzqlog.exe", "another program");
    fuzz_support::check(argv[2].size() <= 1023, "a text over 1023 characters");
    ++runs;
  }
  int runs = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string script(reinterpret_cast<const char*>(data), size);
  mfoxreg::ScriptedClusterEventSource source;
  size_t bad = 0;
  if (!source.Parse(script, &bad)) {
    fuzz_support::check(bad >= 1, "a refusal without its line");
    return 0;
  }
  Host host;
  const int status = mfoxreg::MfoxregMain(source, host, "C:\\x\\mfoxreg.exe");
  fuzz_support::check(status == 0 || status == 1, "a status other than 0 or 1");
  fuzz_support::check(status == 1 || host.runs >= 2, "listening without start and stop");
  return 0;
}
