// The event log on Windows: what reaches the event source, through a recording sink (wine's
// ReportEvent keeps nothing), and the system information of log headers and dumps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/platform/HXCAssert.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/windows/WinTesting.h"
#include "lib/primitives/MsgStruct.h"

namespace {

// One call of the sink as the tests see it. The strings are owned copies, so they can still be
// compared after HXCReportEvent has returned and its local array of pointers is gone.
struct Event {
  u16 type;
  u32 id;
  u16 category;
  std::vector<std::string> strings;
};
std::vector<Event> g_events;

// Stands in for the default sink and has its signature. It returns 1 because HXCReportEvent passes
// the sink's result on, which lets a test tell a delivered event (1) from one dropped before the
// sink (0).
int record(void*, u16 type, u32 id, u16 category, const char* const* strings, int count) {
  Event e{type, id, category, {}};
  for (int i = 0; i < count; ++i) e.strings.emplace_back(strings[i]);
  g_events.push_back(e);
  return 1;
}

class EventLog : public ::testing::Test {
 protected:
  // A source must be registered even though the recording sink ignores the handle: HXCReportEvent
  // returns 0 before it reaches any sink while the source is null.
  void SetUp() override {
    g_events.clear();
    HXCSetEventSink(record);
    HXCInitEventLog("QLNS event log test");
  }
  // Null closes the source in the first call and brings back the default sink in the second, so no
  // later test reports into g_events.
  void TearDown() override {
    HXCInitEventLog(nullptr);
    HXCSetEventSink(nullptr);
  }
};

// The caller owns the record and deletes it. It holds a text and no arguments, which is the case
// where HXCReportEvent falls back to the text.
MsgStruct* text_record(const char* text) {
  MsgStruct* m = new MsgStruct;
  m->add_elem(MSGID_TEXT, text, 0);
  return m;
}

TEST_F(EventLog, MapsTheCategoryAndKeepsTheNumber) {
  // An event is category * 65536 + number, and only the upper half is mapped. Category 3 maps to
  // 0, so 3 * 65536 + 5 becomes plain 5, while 1 * 65536 + 5 becomes 1501 * 65536 + 5.
  struct Row {
    u32 event;
    u32 id;
  } rows[] = {
      {25u * 65536 + 13171, 25u * 65536 + 13171},  // no entry for 25: kept
      {1u * 65536 + 5, 1501u * 65536 + 5},
      {3u * 65536 + 5, 5},
      {20052u * 65536 + 1, 1542u * 65536 + 1},
      {60003u * 65536 + 7, 7},
  };
  MsgStruct* m = text_record("t");
  for (const Row& r : rows) {
    // Emptied for each row, so that the size check and index 0 refer to this row's event alone.
    g_events.clear();
    EXPECT_EQ(HXCReportEvent(1, r.event, m), 1);
    ASSERT_EQ(g_events.size(), 1u) << r.event;
    EXPECT_EQ(g_events[0].id, r.id) << r.event;
    EXPECT_EQ(g_events[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(g_events[0].category, 0);
  }
  delete m;
}

TEST_F(EventLog, ReportsOnlyTheSevereSeveritiesAndInformation) {
  MsgStruct* m = text_record("t");
  // 65536 is category 1 with number 0. Severities 2 and 4 are turned away before the sink, hence
  // the result 0 and the empty list.
  EXPECT_EQ(HXCReportEvent(2, 65536, m), 0);
  EXPECT_EQ(HXCReportEvent(4, 65536, m), 0);
  EXPECT_TRUE(g_events.empty());
  HXCReportEvent(0, 65536, m);
  HXCReportEvent(41, 65536, m);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(g_events[1].type, EVENTLOG_INFORMATION_TYPE);
  delete m;
}

TEST_F(EventLog, TakesTheArgumentsInOrderElseTheTextAndAtMostAHundred) {
  MsgStruct* m = text_record("the text");
  // Reported before any argument exists, so the text is the single string. Once arguments are
  // appended below, they replace the text rather than follow it.
  HXCReportEvent(1, 65536, m);
  m->append_elem(MSGID_ARGS, "first", 0);
  m->append_elem(MSGID_ARGS, "second", 0);
  HXCReportEvent(1, 65536, m);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].strings, std::vector<std::string>{"the text"});
  EXPECT_EQ(g_events[1].strings, (std::vector<std::string>{"first", "second"}));
  delete m;

  MsgStruct many;
  // The strings are their own indexes, so the last one kept, "99" at index 99, proves that the
  // first hundred of the 150 were taken and in order.
  for (int i = 0; i < 150; ++i) many.append_elem(MSGID_ARGS, std::to_string(i).c_str(), 0);
  g_events.clear();
  HXCReportEvent(41, 65536, &many);
  ASSERT_EQ(g_events.size(), 1u);
  ASSERT_EQ(g_events[0].strings.size(), 100u);
  EXPECT_EQ(g_events[0].strings[99], "99");
}

TEST_F(EventLog, ReportsNothingWithoutASource) {
  // Undoes the registration made by SetUp. TearDown passes null again, which then finds no old
  // source to close.
  HXCInitEventLog(nullptr);
  MsgStruct* m = text_record("t");
  EXPECT_EQ(HXCReportEvent(1, 65536, m), 0);
  HXCSyslog(41, "x");
  EXPECT_TRUE(g_events.empty());
  delete m;
}

TEST_F(EventLog, SyslogReportsTheTextAsTheOneStringOfEventOneZero) {
  HXCSyslog(41, "x");
  // The formatted text travels as an argument element, so it arrives as "50%", and the record's
  // own "%s" text is not reported beside it.
  HXCSyslog(1, "%d%%", 50);
  HXCSyslog(2, "dropped");
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].id, 1501u * 65536);
  EXPECT_EQ(g_events[0].type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(g_events[0].strings, std::vector<std::string>{"x"});
  EXPECT_EQ(g_events[1].strings, std::vector<std::string>{"50%"});
}

// ---- System information -------------------------------------------------------------------

constexpr const char* kNameKey = "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";

// Reads the expected name straight from the registry, to compare with what the library functions
// answer. The size passed is one less than the zeroed buffer, so the result is terminated even if
// the stored value is not. Any failure gives an empty string.
std::string registry_name() {
  char name[256] = {};
  unsigned long type = 0;
  unsigned long size = sizeof name - 1;
  int err = 0;
  if (HXCRegQueryHKLMValue(kNameKey, "ComputerName", &type, name, &size, &err) != 0) return "";
  return name;
}

TEST(HXCProcessorArchitectureName, NamesTheElevenCodesAndNothingElse) {
  EXPECT_STREQ(HXCProcessorArchitectureName(0), "INTEL");
  EXPECT_STREQ(HXCProcessorArchitectureName(9), "AMD64");
  EXPECT_STREQ(HXCProcessorArchitectureName(10), "IA32_ON_WIN64");
  EXPECT_STREQ(HXCProcessorArchitectureName(11), "?");
  EXPECT_STREQ(HXCProcessorArchitectureName(0xFFFF), "?");
}

// One test for both, since the second takes the registry value away (and puts it back after,
// also when the test fails): no other test reads the name for an answer.
TEST(HXCGetSysInfo, NamesTheMachineTheVersionAndTheArchitectureElseLocalhost) {
  const std::string name = registry_name();
  ASSERT_FALSE(name.empty());
  char buf[512];
  HXCGetSysInfo(buf, sizeof buf);
  const std::string info = buf;
  // rfind with position 0 matches only at the start, so this is a prefix test. It expects a system
  // that reports version 6.1, build 7601.
  EXPECT_EQ(info.rfind("WINNT:" + name + ",6.1,7601,", 0), 0u) << info;
  EXPECT_NE(info.find(",AMD64,"), std::string::npos) << info;
  HXCGetSystemInfo(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), "WINNT:" + name + ",6.1");
  // With a null buffer the name comes back in memory from new[], which the caller has to free.
  char* own = HXCGetSystemName(nullptr, 0);
  EXPECT_EQ(std::string(own), name);
  delete[] own;

  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kNameKey, 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
  // A failed ASSERT returns from the test body at once, but destructors still run, so the value is
  // written back on that path too. The size includes the terminating zero, as REG_SZ data
  // requires.
  struct Restore {
    HKEY k;
    std::string name;
    ~Restore() {
      RegSetValueExA(k, "ComputerName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                     static_cast<DWORD>(name.size() + 1));
      RegCloseKey(k);
    }
  } restore{k, name};
  // Deleted only once the restoring object exists, so there is no point at which a failure could
  // leave the machine without its name.
  ASSERT_EQ(RegDeleteValueA(k, "ComputerName"), ERROR_SUCCESS);
  char small[64];
  EXPECT_STREQ(HXCGetSystemName(small, sizeof small), "localhost");
  HXCGetSysInfo(buf, sizeof buf);
  EXPECT_EQ(std::string(buf).rfind("WINNT:localhost,", 0), 0u) << buf;
}

}  // namespace
