// mfoxreg on wine: the program on scripted cluster events, recording through a stand-in of the
// log tool that writes down the arguments it received.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WinTesting.h"
#include "lib/platform/HXCProcess.h"

namespace {

// Keeps the trailing backslash so that a file name can be appended directly: "C:\t\a.exe" gives
// "C:\t\".
std::string Folder() {
  char full[MAX_PATH];
  GetModuleFileNameA(nullptr, full, sizeof full);
  std::string p = full;
  return p.substr(0, p.find_last_of('\\') + 1);
}

struct Result {
  // Starts at -1 so that a run which never stored an exit code cannot pass for the 0 or 1 the
  // tests expect.
  int code = -1;
  std::string out;
  std::vector<std::vector<std::string>> records;  // the log tool's argument vectors
};

// Each test gets a home folder H with the stub as bin\tzqlog.exe, and the program in a separate
// folder x, so the tool does not lie beside it. The settings gathered in env_ reach the program by
// inheritance: Listen puts them into this process's environment before it starts the child.
class MfoxregWine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = tmp_.file("H");
    CreateDirectoryA(home_.c_str(), nullptr);
    CreateDirectoryA((home_ + "\\bin").c_str(), nullptr);
    ASSERT_TRUE(CopyFileA((Folder() + "mfoxreg_tzqlog_stub.exe").c_str(),
                          (home_ + "\\bin\\tzqlog.exe").c_str(), FALSE));
    CreateDirectoryA(tmp_.file("x").c_str(), nullptr);
    exe_ = tmp_.file("x\\mfoxreg.exe");
    ASSERT_TRUE(CopyFileA((Folder() + "mfoxreg.exe").c_str(), exe_.c_str(), FALSE));
    // Has to stay the first entry, because the PATH test drops it with erase(begin()).
    env_.push_back({"TZQ_HOME", home_});
    env_.push_back({"QLNS_TEST_TZQLOG_RECORD", tmp_.file("records.txt")});
  }
  void TearDown() override {
    // Deletes the variables rather than restoring earlier values, so one that must survive the
    // test has to leave env_ before this runs.
    for (const auto& [name, value] : env_) SetEnvironmentVariableA(name.c_str(), nullptr);
  }

  Result Listen(const std::string& script) {
    const std::string file = tmp_.file("events.txt");
    FILE* f = fopen(file.c_str(), "wb");
    fwrite(script.data(), 1, script.size(), f);
    fclose(f);
    // The stub appends, so the records of an earlier Listen in the same test would be counted
    // again.
    DeleteFileA(tmp_.file("records.txt").c_str());
    std::vector<std::pair<std::string, std::string>> env = env_;
    env.push_back({"QLNS_TEST_CLUSTER_EVENTS", file});
    for (const auto& [name, value] : env) SetEnvironmentVariableA(name.c_str(), value.c_str());
    Result r;
    char *out = nullptr, *err = nullptr;
    EXPECT_EQ(HXCCreatePipedProcess(("\"" + exe_ + "\"").c_str(), &out, &err, &r.code), 0);
    r.out = out ? out : "";
    delete[] out;
    delete[] err;
    SetEnvironmentVariableA("QLNS_TEST_CLUSTER_EVENTS", nullptr);
    const std::string rec = wintest::read_file(tmp_.file("records.txt"));
    std::vector<std::string> args;
    // Each line is one argument and "--" closes a vector: "-add\nt\n--\n" becomes the single
    // record {"-add", "t"}.
    for (size_t at = 0; at < rec.size();) {
      size_t end = rec.find('\n', at);
      std::string line = rec.substr(at, end - at);
      at = end + 1;
      if (line == "--") {
        r.records.push_back(args);
        args.clear();
      } else {
        args.push_back(line);
      }
    }
    return r;
  }
  static std::vector<std::string> Add(const std::string& text, const char* id,
                                      const std::string& param) {
    return {"-add", text, "-sev", "I", "-msgid", id, "-parameters", param};
  }
  std::string Line(const std::string& text, const char* id, const std::string& param) {
    return "\"\"" + home_ + "\\bin\\tzqlog.exe\" -add \"" + text + "\" -sev I  -msgid " + id +
           " -parameters \"" + param + "\" \"\r\n";
  }

  wintest::TempDir tmp_;
  std::string home_, exe_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// The timeout leaves no trace in records or output. The state change prints a sentence before its
// command line, the added group does not, and the stop entry carries the full path where the start
// entry has the bare file name.
TEST_F(MfoxregWine, RecordsStartAStateChangeAnAddedGroupAndStop) {
  Result r = Listen("timeout\nstate g1\nadded g2\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.records, (std::vector<std::vector<std::string>>{
                           Add("mfoxreg.exe started listening", "31001", "mfoxreg.exe"),
                           Add("Object g1 changed state", "31003", "g1"),
                           Add("Object g2 had an attribute modified", "31004", "g2"),
                           Add(exe_ + " stopped listening", "31005", exe_),
                       }));
  EXPECT_EQ(r.out, Line("mfoxreg.exe started listening", "31001", "mfoxreg.exe") +
                       "Object g1 changed state.\r\n" +
                       Line("Object g1 changed state", "31003", "g1") +
                       Line("Object g2 had an attribute modified", "31004", "g2") +
                       Line(exe_ + " stopped listening", "31005", exe_));
}

// Without a cluster nothing is recorded; without a port the failure itself is recorded, and both
// exit with 1. A failing wait still exits with 0, and its two records are start and stop, so the
// state event after it left none.
TEST_F(MfoxregWine, EndsAsEachFailureSays) {
  Result none = Listen("cluster none\n");
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.records.empty());

  Result port = Listen("port none\n");
  EXPECT_EQ(port.code, 1);
  EXPECT_EQ(port.records, (std::vector<std::vector<std::string>>{Add(
                              "mfoxreg.exe failed to start listening to local cluster events. "
                              "Exiting",
                              "31002", "mfoxreg.exe")}));

  Result failed = Listen("fail 5\nstate never\n");
  EXPECT_EQ(failed.code, 0);
  ASSERT_EQ(failed.records.size(), 2u);
  EXPECT_EQ(failed.records[1], Add(exe_ + " stopped listening", "31005", exe_));
}

TEST_F(MfoxregWine, NamesWithQuotesBlanksAndLongNamesReachTheToolAsOneArgument) {
  const std::string quoted = "g \"1\" \\\" & x\\";
  const std::string longer(300, 'n');
  Result r = Listen("state " + quoted + "\nadded " + longer + "\n");
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.records.size(), 4u);
  EXPECT_EQ(r.records[1], Add("Object " + quoted + " changed state", "31003", quoted));
  EXPECT_EQ(r.records[2], Add("Object " + longer + " had an attribute modified", "31004", longer));
}

TEST_F(MfoxregWine, WithoutTzqHomeTheToolComesFromThePath) {
  // The erase only stops Listen from setting the variable; a value inherited by this process would
  // still reach the child.
  SetEnvironmentVariableA("TZQ_HOME", nullptr);
  env_.erase(env_.begin());
  char path[32768];
  GetEnvironmentVariableA("PATH", path, sizeof path);
  const std::string old = path;
  env_.push_back({"PATH", home_ + "\\bin;" + old});
  Result r = Listen("state g1\n");
  // PATH is restored by hand and taken out of env_, because TearDown would delete it for later
  // tests in this process.
  SetEnvironmentVariableA("PATH", old.c_str());
  env_.pop_back();
  EXPECT_EQ(r.code, 0);
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[1], Add("Object g1 changed state", "31003", "g1"));
  // The echo begins with the bare tool name, while the records above show that the stub was found
  // and run.
  EXPECT_EQ(r.out.rfind("\"\"tzqlog.exe\" -add \"mfoxreg.exe started listening\"", 0), 0u)
      << r.out;
}

}  // namespace
