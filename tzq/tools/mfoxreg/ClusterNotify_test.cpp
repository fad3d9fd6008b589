/*
 * Runs the whole program against a scripted cluster and a fake host that collects printed text,
 * flushes and argument vectors instead of starting processes. Listen parses a script and calls
 * MfoxregMain, and the tests then inspect the Outcome. No script needs a stop directive: once its
 * events are used up the wait fails, which ends the loop and adds the stop record. When the port
 * opens and a tool is found, the first run is therefore the start record and the last one the stop
 * record.
 */
#include "tools/mfoxreg/ClusterNotify.h"

#include <gtest/gtest.h>

#include <map>

namespace mfoxreg {
namespace {

// With neither TZQ_HOME in env nor on_path set, no tool can be found, so a test that wants runs
// has to set one of them. The path in on_path stands for the single PATH folder that holds any
// file asked for.
class FakeHost : public MfoxregHost {
 public:
  std::map<std::string, std::string> env;
  std::string on_path;
  std::string out;
  int flushes = 0;
  std::vector<std::vector<std::string>> runs;

  std::string Getenv(const std::string& name) override {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  }
  std::string FindOnPath(const std::string& file) override {
    return on_path.empty() ? std::string() : on_path + "\\" + file;
  }
  void Print(const std::string& text) override { out += text; }
  void Flush() override { ++flushes; }
  void Run(const std::vector<std::string>& argv) override { runs.push_back(argv); }
};

struct Outcome {
  int status;
  FakeHost host;
  ScriptedClusterEventSource source;
};

// The fatal assertion needs a void function, hence the result through a pointer. It leaves only
// this helper when a script is bad, and status is then not set.
void Listen(Outcome* o, const std::string& script, const std::string& argv0 = "mfoxreg.exe") {
  size_t bad = 0;
  ASSERT_TRUE(o->source.Parse(script, &bad)) << "line " << bad;
  o->status = MfoxregMain(o->source, o->host, argv0);
}

// Spells out the expected vector independently of RecordArguments. Later tests index into it: 2 is
// the text, 8 the parameter.
std::vector<std::string> Record(const std::string& program, const char* id, const std::string& text,
                                const std::string& param) {
  return {program, "-add", text, "-sev", "I", "-msgid", id, "-parameters", param};
}

TEST(BaseName, TakesTheTailAfterTheLastBackslashWithACharacterAfterIt) {
  EXPECT_EQ(BaseName("C:\\x\\mfoxreg.exe"), "mfoxreg.exe");
  EXPECT_EQ(BaseName("mfoxreg.exe"), "mfoxreg.exe");
  EXPECT_EQ(BaseName("C:\\x\\"), "x\\");
  EXPECT_EQ(BaseName("\\"), "\\");
  EXPECT_EQ(BaseName(""), "");
}

// The match is exact, including the doubled opening quote, the two blanks before -msgid and the
// lone closing quote. Without a home the tool's name stands alone, with no folder before it.
TEST(RecordCommandLine, IsTheLineTheLogToolsCallersKnow) {
  EXPECT_EQ(RecordCommandLine("H", 31001, "P started listening", "P"),
            "\"\"H\\bin\\tzqlog.exe\" -add \"P started listening\" -sev I  -msgid 31001 "
            "-parameters \"P\" \"");
  EXPECT_EQ(RecordCommandLine("", 31003, "Object g1 changed state", "g1"),
            "\"\"tzqlog.exe\" -add \"Object g1 changed state\" -sev I  -msgid 31003 "
            "-parameters \"g1\" \"");
}

TEST(Mfoxreg, RecordsStartStateChangesAddedGroupsAndStop) {
  Outcome o;
  o.host.env["TZQ_HOME"] = "C:\\QLNS";
  // The timeout line must leave no trace: five runs are expected, for start, three events and
  // stop.
  Listen(&o, "timeout\nstate g1\nadded g2\ndeleted g3\n", "C:\\x\\mfoxreg.exe");
  EXPECT_EQ(o.status, 0);
  // The three filters combine as 0x1000 | 0x4000 | 0x2000 = 0x7000, and the key takes the same
  // value.
  EXPECT_EQ(o.source.port_filter(), 0x7000u);
  EXPECT_EQ(o.source.port_key(), 0x7000u);
  const std::string tool = "C:\\QLNS\\bin\\tzqlog.exe";
  EXPECT_EQ(o.host.runs,
            (std::vector<std::vector<std::string>>{
                Record(tool, "31001", "mfoxreg.exe started listening", "mfoxreg.exe"),
                Record(tool, "31003", "Object g1 changed state", "g1"),
                Record(tool, "31004", "Object g2 had an attribute modified", "g2"),
                Record(tool, "31004", "Object g3 had an attribute modified", "g3"),
                Record(tool, "31005", "C:\\x\\mfoxreg.exe stopped listening",
                       "C:\\x\\mfoxreg.exe"),
            }));
  const std::string h = "\"\"C:\\QLNS\\bin\\tzqlog.exe\" -add \"";
  EXPECT_EQ(o.host.out,
            h + "mfoxreg.exe started listening\" -sev I  -msgid 31001 -parameters \"mfoxreg.exe\" \"\n" +
                "Object g1 changed state.\n" +
                h + "Object g1 changed state\" -sev I  -msgid 31003 -parameters \"g1\" \"\n" +
                h + "Object g2 had an attribute modified\" -sev I  -msgid 31004 -parameters \"g2\" \"\n" +
                h + "Object g3 had an attribute modified\" -sev I  -msgid 31004 -parameters \"g3\" \"\n" +
                h + "C:\\x\\mfoxreg.exe stopped listening\" -sev I  -msgid 31005 -parameters "
                    "\"C:\\x\\mfoxreg.exe\" \"\n");
  // Only a state change flushes and prints the extra "changed state." line; the added and deleted
  // groups do neither.
  EXPECT_EQ(o.host.flushes, 1);
}

TEST(Mfoxreg, EndsAsEachFailureSays) {
  {
    Outcome o;  // no cluster: nothing at all
    // The queued state event shows that nothing is waited for once opening fails.
    Listen(&o, "cluster none\nstate g1\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.host.out, "");
    EXPECT_TRUE(o.host.runs.empty());
  }
  {
    Outcome o;  // no port
    o.host.on_path = "C:\\bin";
    Listen(&o, "port none\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.host.runs, (std::vector<std::vector<std::string>>{Record(
                               "C:\\bin\\tzqlog.exe", "31002",
                               "mfoxreg.exe failed to start listening to local cluster events. "
                               "Exiting",
                               "mfoxreg.exe")}));
  }
  {
    Outcome o;  // a failed wait ends the loop, events after it are not read
    o.host.on_path = "C:\\bin";
    Listen(&o, "fail 5\nstate g1\n", "D:\\tools\\mfoxreg.exe");
    EXPECT_EQ(o.status, 0);
    // Two runs are the start and the stop; reading g1 after the failure would have made a third.
    ASSERT_EQ(o.host.runs.size(), 2u);
    EXPECT_EQ(o.host.runs[1], Record("C:\\bin\\tzqlog.exe", "31005",
                                     "D:\\tools\\mfoxreg.exe stopped listening",
                                     "D:\\tools\\mfoxreg.exe"));
  }
  {
    Outcome o;  // no tool anywhere: the lines are printed, nothing is run
    Listen(&o, "state g1\n");
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.host.runs.empty());
    EXPECT_NE(o.host.out.find("Object g1 changed state.\n"), std::string::npos);
  }
}

// A name of 255 units fits the initial room of 256 at once, while one of 300 is refused first and
// received after the room grows to 301. The short name after them shows that the loop carries on
// normally.
TEST(Mfoxreg, ALongGroupNameGrowsTheBufferAndListeningGoesOn) {
  Outcome o;
  o.host.on_path = "C:\\bin";
  const std::string longer(300, 'n');
  const std::string fits(255, 'f');
  Listen(&o, "state " + fits + "\nstate " + longer + "\nadded g2\n");
  EXPECT_EQ(o.status, 0);
  ASSERT_EQ(o.host.runs.size(), 5u);
  EXPECT_EQ(o.host.runs[1][8], fits);
  EXPECT_EQ(o.host.runs[2][8], longer);
  EXPECT_EQ(o.host.runs[3][8], "g2");
}

// The cut applies to the formatted text only. "Object ", 2000 letters and " had an attribute
// modified" make 2033 bytes, cut to 1023, while the parameter is passed whole.
TEST(Mfoxreg, NamesWithQuotesAndBlanksStayOneArgumentAndTextsAreCut) {
  Outcome o;
  o.host.on_path = "C:\\bin";
  const std::string odd = "g \"1\" & x";
  const std::string big(2000, 'b');
  Listen(&o, "state " + odd + "\nadded " + big + "\n");
  ASSERT_EQ(o.host.runs.size(), 4u);
  EXPECT_EQ(o.host.runs[1][2], "Object " + odd + " changed state");
  EXPECT_EQ(o.host.runs[1][8], odd);
  EXPECT_EQ(o.host.runs[2][2].size(), 1023u);
  EXPECT_EQ(o.host.runs[2][8], big);
}

TEST(ScriptedClusterEventSource, RefusesLinesItDoesNotKnow) {
  // "fail 0" and "fail 258" are refused because those codes mean a received event and a timeout,
  // and the last entry because it has more than nine digits. In the entry starting with "# ok" the
  // comment line is accepted and the extra word after timeout is not.
  const char* bad[] = {"state\n", "bogus g1\n", "fail 0\n", "fail 258\n", "fail x\n",
                       "# ok\ntimeout now\n", "cluster some\n", "fail 99999999999\n"};
  for (const char* script : bad) {
    ScriptedClusterEventSource s;
    size_t line = 0;
    EXPECT_FALSE(s.Parse(script, &line)) << script;
    // The line number starts at 0, so this proves that Parse reported one.
    EXPECT_GE(line, 1u) << script;
  }
  ScriptedClusterEventSource s;
  size_t line = 0;
  // Covers carriage returns, an empty line, a name with a blank in it and a last line without a
  // line feed.
  EXPECT_TRUE(s.Parse("# comment\r\n\nstate g 1\r\nfail 5", &line));
}

}  // namespace
}  // namespace mfoxreg
