// The service functions on Windows, through a recording status sink (outside the service
// manager wine answers as Windows does), the exit's stopped report and the process classes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/windows/WinTesting.h"
#include "lib/primitives/MsgStruct.h"

namespace {

std::vector<std::vector<unsigned long>> g_statuses;
void* g_status_handle = nullptr;

int record(void* status, const unsigned long fields[7]) {
  g_status_handle = status;
  g_statuses.emplace_back(fields, fields + 7);
  return 1;
}

struct RecordingSink {
  RecordingSink() {
    g_statuses.clear();
    HXCSetServiceStatusSink(record);
  }
  ~RecordingSink() { HXCSetServiceStatusSink(nullptr); }
};

TEST(HXCSetServiceStatus, SendsTheStateWithTheServiceSpecificCode) {
  RecordingSink sink;
  int handle_cell = 0;
  int err = 3;
  EXPECT_EQ(HXCSetServiceStatus(&handle_cell, 4, 9, &err), 1);
  EXPECT_EQ(err, 0);
  ASSERT_EQ(g_statuses.size(), 1u);
  EXPECT_EQ(g_status_handle, &handle_cell);
  // type, state, controls, Win32 code, service-specific code, check point, wait hint
  EXPECT_EQ(g_statuses[0], (std::vector<unsigned long>{0x30, 4, 7, ERROR_SERVICE_SPECIFIC_ERROR,
                                                       3, 0, 30000}));
  err = 0;
  EXPECT_EQ(HXCSetServiceStatus(&handle_cell, 1, 0, &err), 1);
  EXPECT_EQ(g_statuses[1], (std::vector<unsigned long>{0x30, 1, 7, NO_ERROR, 0, 0, 30000}));
}

TEST(HXCSetServiceStatus, AFailedSendGivesTheSystemsCode) {
  int err = 0;
  // No sink: the real call, with a handle the service manager never gave.
  EXPECT_EQ(HXCSetServiceStatus(nullptr, 4, 0, &err), 0);
  EXPECT_NE(err, 0);
}

void service_main(unsigned long, char**) {}

TEST(HXCStartServiceCtrlDispatcher, OutsideTheServiceManagerFailsAtOnce) {
  int err = 0;
  EXPECT_EQ(HXCStartServiceCtrlDispatcher("vzt", service_main, &err), 0);
  EXPECT_EQ(err, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);  // 1063
}

// The report runs in the ending process: the sink shows it on standard error, which the test
// reads.
int print_status(void*, const unsigned long fields[7]) {
  fprintf(stderr, "status state=%lu code=%lu\n", fields[1], fields[4]);
  fflush(stderr);
  return 1;
}

TEST(HXCExitDeathTest, ReportsTheServiceStoppedWithTheExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int handle_cell = 0;
  EXPECT_EXIT(
      {
        HXCSetServiceStatusSink(print_status);
        HXCExit(5, &handle_cell);
      },
      ::testing::ExitedWithCode(5), "status state=1 code=5");
  EXPECT_EXIT(
      {
        HXCSetServiceStatusSink(print_status);
        fprintf(stderr, "no status\n");
        HXCExit(6, nullptr);
      },
      ::testing::ExitedWithCode(6), "^no status\n$");
}

TEST(HXCSetClassAndPriority, SetsTheTwoClassesAndRefusesOthers) {
  MsgStruct* msg = reinterpret_cast<MsgStruct*>(1);
  HXCSetClassAndPriority(nullptr, "10", &msg);
  EXPECT_EQ(msg, nullptr);
  HXCSetClassAndPriority("rt", "10", &msg);
  EXPECT_EQ(msg, nullptr);
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  HXCSetClassAndPriority("TS", nullptr, &msg);
  EXPECT_EQ(msg, nullptr);
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  HXCSetClassAndPriority("FX", "3", &msg);
  ASSERT_NE(msg, nullptr);
  ASSERT_NE(msg->find(MSGID_TEXT), nullptr);
  EXPECT_STREQ(msg->find(MSGID_TEXT)->getstr(), "Scheduling class (FX) is not supported");
  ASSERT_NE(msg->find(MSGID_CATALOG_ID), nullptr);
  EXPECT_EQ(msg->find(MSGID_CATALOG_ID)->gets32() & 0xFFFF, 16001);
  delete msg;
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
}

}  // namespace

namespace {

TEST(HXCMakeAgentName, NamesTheOneDriverAndTheAgentsDescription) {
  char out[128];
  EXPECT_EQ(HXCMakeAgentName("C:\\QLNS", "Oracle", out, sizeof out), 27);
  EXPECT_STREQ(out, "C:\\QLNS\\bin\\HXCAgDriver.exe");
  EXPECT_EQ(HXCMakeAgentNameFromDir("C:\\QLNS", "Oracle", out, sizeof out, 0), 27);
  EXPECT_STREQ(out, "C:\\QLNS\\bin\\HXCAgDriver.exe");
  EXPECT_EQ(HXCMakeAgentXML("C:\\QLNS", "Oracle", out, sizeof out, 1), 29);
  EXPECT_STREQ(out, "C:\\QLNS\\bin\\Oracle\\Oracle.xml");
  char small[8];
  EXPECT_EQ(HXCMakeAgentXML("C:\\QLNS", "Oracle", small, sizeof small, 1), 29);  // the length it needs
  EXPECT_STREQ(small, "C:\\QLNS");
}

}  // namespace
