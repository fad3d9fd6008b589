// The service functions on Windows, through a recording status sink (outside the service
// manager wine answers as Windows does), the exit's stopped report and the process classes.
#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/platform/HXCProcess.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/windows/HXCWinSeam.h"
#include "lib/platform/windows/WinTesting.h"
#include "lib/primitives/MsgStruct.h"

namespace {

// One row of seven fields for each report, in the order sent. The sink is a plain function without
// a context argument, so its records live in globals.
std::vector<std::vector<unsigned long>> g_statuses;
void* g_status_handle = nullptr;

int record(void* status, const unsigned long fields[7]) {
  g_status_handle = status;
  // Copies the fields, because the array belongs to the caller and ends with its call.
  g_statuses.emplace_back(fields, fields + 7);
  return 1;
}

// Clears the earlier reports and installs `record` for the length of one test. The destructor
// passes null, which brings back the real system call, also when an `ASSERT` leaves the test
// early.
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
  // Goes in as the exit code to report and comes back as the result of the send, hence 3 before
  // and 0 after.
  int err = 3;
  // The check point 9 is not passed on; the row below has 0 in its place. There, 0x30 is own
  // process 0x10 plus shared process 0x20, and the controls 7 are stop 1, pause and continue 2 and
  // shutdown 4.
  EXPECT_EQ(HXCSetServiceStatus(&handle_cell, 4, 9, &err), 1);
  EXPECT_EQ(err, 0);
  ASSERT_EQ(g_statuses.size(), 1u);
  EXPECT_EQ(g_status_handle, &handle_cell);
  // type, state, controls, Win32 code, service-specific code, check point, wait hint
  EXPECT_EQ(g_statuses[0], (std::vector<unsigned long>{0x30, 4, 7, ERROR_SERVICE_SPECIFIC_ERROR,
                                                       3, 0, 30000}));
  err = 0;
  EXPECT_EQ(HXCSetServiceStatus(&handle_cell, 1, 0, &err), 1);
  // With an exit code of 0 the Win32 field changes to `NO_ERROR` and the specific code is 0.
  EXPECT_EQ(g_statuses[1], (std::vector<unsigned long>{0x30, 1, 7, NO_ERROR, 0, 0, 30000}));
}

TEST(HXCSetServiceStatus, AFailedSendGivesTheSystemsCode) {
  int err = 0;
  // No sink: the real call, with a handle the service manager never gave.
  EXPECT_EQ(HXCSetServiceStatus(nullptr, 4, 0, &err), 0);
  EXPECT_NE(err, 0);
}

// Only supplies an address for the table; the dispatcher fails before it would call it.
void service_main(unsigned long, char**) {}

TEST(HXCStartServiceCtrlDispatcher, OutsideTheServiceManagerFailsAtOnce) {
  int err = 0;
  // Only a process started by the service manager can connect to it. In a test run the call
  // therefore returns with 1063 and does not block as it would in a service.
  EXPECT_EQ(HXCStartServiceCtrlDispatcher("vzt", service_main, &err), 0);
  EXPECT_EQ(err, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);  // 1063
}

// The report runs in the ending process: the sink shows it on standard error, which the test
// reads.
int print_status(void*, const unsigned long fields[7]) {
  // Field 1 is the state and field 4 the service-specific code, the two that the exit has to set.
  fprintf(stderr, "status state=%lu code=%lu\n", fields[1], fields[4]);
  fflush(stderr);
  return 1;
}

TEST(HXCExitDeathTest, ReportsTheServiceStoppedWithTheExitCode) {
  // In this style the child runs the test program afresh up to this test, so it does not depend on
  // threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int handle_cell = 0;
  // The sink is installed inside the statement, so only the child has it. State 1 is the stopped
  // state, and the exit code 5 must appear both in the report and as the end of the process.
  EXPECT_EXIT(
      {
        HXCSetServiceStatusSink(print_status);
        HXCExit(5, &handle_cell);
      },
      ::testing::ExitedWithCode(5), "status state=1 code=5");
  // Without a status handle nothing may be reported. The pattern is anchored at both ends, so a
  // status line next to the printed one would fail the test.
  EXPECT_EXIT(
      {
        HXCSetServiceStatusSink(print_status);
        fprintf(stderr, "no status\n");
        HXCExit(6, nullptr);
      },
      ::testing::ExitedWithCode(6), "^no status\n$");
}

// The service manager of the seam: what was asked of it, and which step fails.
struct ManagerScript {
  // The steps in the order they were called, including one that fails.
  std::vector<std::string> calls;
  std::vector<std::string> args;
  std::string machine, database, service;
  DWORD manager_access = 0, service_access = 0;
  DWORD fail_manager = 0, fail_service = 0, fail_start = 0;  // 0: the step succeeds
  // Successful opens minus closes; 0 at the end means that each opened handle was closed.
  int open_handles = 0;
};
ManagerScript g_manager;
// Only the two distinct addresses matter. They serve as handles that can be told apart and are
// never read through.
int g_handle_cells[2];
SC_HANDLE manager_handle() { return reinterpret_cast<SC_HANDLE>(&g_handle_cells[0]); }
SC_HANDLE service_handle() { return reinterpret_cast<SC_HANDLE>(&g_handle_cells[1]); }

SC_HANDLE WINAPI scripted_open_manager(LPCSTR machine, LPCSTR database, DWORD access) {
  g_manager.calls.push_back("manager");
  g_manager.machine = machine != nullptr ? machine : "<local>";
  g_manager.database = database != nullptr ? database : "<null>";
  g_manager.manager_access = access;
  // The failure has to set the last error, since that is where `HXCStartService` gets its code.
  // The step is already in `calls` by then, and no handle is counted.
  if (g_manager.fail_manager != 0) {
    SetLastError(g_manager.fail_manager);
    return nullptr;
  }
  ++g_manager.open_handles;
  return manager_handle();
}

SC_HANDLE WINAPI scripted_open_service(SC_HANDLE manager, LPCSTR name, DWORD access) {
  // A wrong handle changes the recorded word, so comparing `calls` checks the handles along with
  // the order.
  g_manager.calls.push_back(manager == manager_handle() ? "service" : "service of another");
  g_manager.service = name != nullptr ? name : "<null>";
  g_manager.service_access = access;
  if (g_manager.fail_service != 0) {
    SetLastError(g_manager.fail_service);
    return nullptr;
  }
  ++g_manager.open_handles;
  return service_handle();
}

BOOL WINAPI scripted_start(SC_HANDLE service, DWORD argc, LPCSTR* argv) {
  g_manager.calls.push_back(service == service_handle() ? "start" : "start of another");
  // Copies the words, because the pointers lead into strings that `HXCStartService` destroys when
  // it returns.
  for (DWORD i = 0; i < argc; ++i) g_manager.args.emplace_back(argv[i]);
  if (g_manager.fail_start != 0) {
    SetLastError(g_manager.fail_start);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI scripted_close(SC_HANDLE handle) {
  g_manager.calls.push_back(handle == manager_handle()   ? "close manager"
                            : handle == service_handle() ? "close service"
                                                         : "close another");
  --g_manager.open_handles;
  return TRUE;
}

// Puts the script in place and routes the four service manager calls to the functions above while
// it exists. `scope` is built from `calls`, so it must stay declared after it. `g_manager` keeps
// its records until the next script replaces it.
struct ManagerScope {
  explicit ManagerScope(const ManagerScript& script) { g_manager = script; }
  HXCWinSeam calls = [] {
    HXCWinSeam c{};
    c.OpenSCManagerA = scripted_open_manager;
    c.OpenServiceA = scripted_open_service;
    c.StartServiceA = scripted_start;
    c.CloseServiceHandle = scripted_close;
    return c;
  }();
  HXCWinSeamScope scope{calls};
};

TEST(HXCStartService, OpensTheActiveDatabaseAndStartsWithTheArgumentWords) {
  ManagerScope manager{ManagerScript{}};
  int err = -1;
  // The text mixes leading, double and trailing blanks with a tab and a newline; exactly four
  // words must come out. The null name falls back to `vzt`, and the null machine is passed on as
  // null.
  EXPECT_EQ(HXCStartService(nullptr, "  -onenode\t-x  y\nlast ", &err, nullptr), 1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(g_manager.machine, "<local>");
  EXPECT_EQ(g_manager.database, "ServicesActive");
  EXPECT_EQ(g_manager.manager_access, static_cast<DWORD>(SC_MANAGER_ALL_ACCESS));
  EXPECT_EQ(g_manager.service, "vzt");
  EXPECT_EQ(g_manager.service_access, static_cast<DWORD>(SERVICE_ALL_ACCESS));
  EXPECT_EQ(g_manager.args, (std::vector<std::string>{"-onenode", "-x", "y", "last"}));
  EXPECT_EQ(g_manager.calls, (std::vector<std::string>{"manager", "service", "start",
                                                       "close service", "close manager"}));

  // Clears the records of the first run, while the scripted calls stay installed.
  g_manager = ManagerScript{};
  EXPECT_EQ(HXCStartService("tzqd", nullptr, &err, "node2"), 1);
  EXPECT_EQ(g_manager.machine, "node2");
  EXPECT_EQ(g_manager.service, "tzqd");
  EXPECT_TRUE(g_manager.args.empty());
  EXPECT_EQ(g_manager.open_handles, 0);
}

TEST(HXCStartService, AFailingStepGivesItsCodeAndClosesWhatWasOpened) {
  // One failing step per row, with the code it sets and the calls expected up to the end. A failed
  // manager open leaves nothing to close, a failed service open leaves the manager, and a failed
  // start leaves both, closed in reverse order.
  struct Row {
    const char* name;
    ManagerScript script;
    DWORD code;
    std::vector<std::string> calls;
  } rows[] = {
      {"manager", [] { ManagerScript m; m.fail_manager = ERROR_ACCESS_DENIED; return m; }(),
       ERROR_ACCESS_DENIED, {"manager"}},
      {"service", [] { ManagerScript m; m.fail_service = ERROR_SERVICE_DOES_NOT_EXIST; return m; }(),
       ERROR_SERVICE_DOES_NOT_EXIST, {"manager", "service", "close manager"}},
      {"start", [] { ManagerScript m; m.fail_start = ERROR_SERVICE_ALREADY_RUNNING; return m; }(),
       ERROR_SERVICE_ALREADY_RUNNING,
       {"manager", "service", "start", "close service", "close manager"}},
  };
  for (const Row& r : rows) {
    // Every round starts from a fresh copy of its script, with empty records and no open handles.
    ManagerScope manager{r.script};
    int err = 0;
    EXPECT_EQ(HXCStartService(nullptr, "a b", &err, nullptr), 0) << r.name;
    EXPECT_EQ(err, static_cast<int>(r.code)) << r.name;
    EXPECT_EQ(g_manager.calls, r.calls) << r.name;
    EXPECT_EQ(g_manager.open_handles, 0) << r.name;
  }
}

TEST(HXCStartService, WinesServiceManagerKnowsNoSuchService) {
  int err = 0;
  // There is no `ManagerScope` here, so the system's own manager answers. It must open first for
  // the error to come from looking up the service.
  EXPECT_EQ(HXCStartService("hxc_no_such_service", nullptr, &err, nullptr), 0);
  EXPECT_EQ(err, ERROR_SERVICE_DOES_NOT_EXIST);  // 1060, from the real manager
}

TEST(HXCSetClassAndPriority, SetsTheTwoClassesAndRefusesOthers) {
  // An invalid marker that is never followed: null after the first call proves that the function
  // clears the message itself.
  MsgStruct* msg = reinterpret_cast<MsgStruct*>(1);
  HXCSetClassAndPriority(nullptr, "10", &msg);
  EXPECT_EQ(msg, nullptr);
  // `rt` and `TS` show that both cases of letters are taken. The first raises the process to high
  // priority and the second brings it back to normal.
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
  // The message number is in the low 16 bits; the mask drops whatever the upper bits carry.
  EXPECT_EQ(msg->find(MSGID_CATALOG_ID)->gets32() & 0xFFFF, 16001);
  // The caller owns the message it is given.
  delete msg;
  // The refused class has changed nothing: the priority is still the one set by `TS`.
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
}

}  // namespace

namespace {

TEST(HXCMakeAgentName, NamesTheOneDriverAndTheAgentsDescription) {
  char out[128];
  // The result is the length without the terminator: 7 for the directory, 4 for `\bin` and 16 for
  // `\HXCAgDriver.exe` make 27. The agent's name does not appear in this path.
  EXPECT_EQ(HXCMakeAgentName("C:\\QLNS", "Oracle", out, sizeof out), 27);
  EXPECT_STREQ(out, "C:\\QLNS\\bin\\HXCAgDriver.exe");
  EXPECT_EQ(HXCMakeAgentNameFromDir("C:\\QLNS", "Oracle", out, sizeof out, 0), 27);
  EXPECT_STREQ(out, "C:\\QLNS\\bin\\HXCAgDriver.exe");
  // The agent's name is used twice here, as directory and as file: 7 + 4 + 7 + 11 = 29.
  EXPECT_EQ(HXCMakeAgentXML("C:\\QLNS", "Oracle", out, sizeof out, 1), 29);
  EXPECT_STREQ(out, "C:\\QLNS\\bin\\Oracle\\Oracle.xml");
  EXPECT_EQ(HXCMakeHBAgentName("C:\\QLNS", "Oracle", out, sizeof out), 31);
  EXPECT_STREQ(out, "C:\\QLNS\\bin\\hb\\HXCWacDriver.exe");
  char small[8];
  // The 8 bytes take the first 7 characters and the terminator, while the result is still the full
  // length. A result not less than the buffer size thus tells the caller that the path was cut.
  EXPECT_EQ(HXCMakeAgentXML("C:\\QLNS", "Oracle", small, sizeof small, 1), 29);  // the length it needs
  EXPECT_STREQ(small, "C:\\QLNS");
}

}  // namespace
