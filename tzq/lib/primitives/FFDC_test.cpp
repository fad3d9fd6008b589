// First-failure capture: what is kept and for whom, the entry texts, the ring of the newest
// 1024 entries, the dump files, the sequence numbers, the crash-time dump and the daemon's
// start-up switch.
#include "lib/primitives/FFDC.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/HXCSignal.h"
#include "lib/platform/HXCSystem.h"
#include "lib/platform/HXCThread.h"
#include "lib/platform/unix/PlatformTesting.h"
#ifndef _WIN32
#include "lib/platform/unix/SyslogCapture.h"
#endif
#include "lib/primitives/Log.h"
#include "lib/primitives/LogTesting.h"

// FFDC names this struct as a friend, so a test can place the private counter just below its wrap
// instead of drawing four billion numbers. It takes no lock, so no other thread may draw numbers
// meanwhile.
struct FFDCTestAccess {
  static void set_seqno(FFDC* f, u32 n) { f->_seqno = n; }
};

namespace {

using log_testing::LoggerScope;
using log_testing::ScopedEnv;

// A directory that cannot be opened gives the same empty list as an empty one, and the names come
// in readdir's order, so compare whole lists only where at most one file is expected.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

// The role is passed by its name, not its value: FFDC_ROLE_PEL writes under "TZQ", so pid 42 and
// process "tzqd" give "FFDC_TZQ_42_tzqd.log".
std::string dump_name(const std::string& role, pid_t pid, const std::string& process) {
  return "FFDC_" + role + "_" + std::to_string(pid) + "_" + process + ".log";
}

// The entries of a dump: everything after the header's closing "#" line.
std::string entries_of(const std::string& dump) {
  // The header also opens with a "#" line, but no newline stands before that one, so the first
  // match is the closing line. Adding 3 steps over the matched characters.
  const size_t end = dump.find("\n#\n", 1);
  return end == std::string::npos ? "<no header>" : dump.substr(end + 3);
}

// Entry lines with their time stamp and thread id replaced by "T" and "ID", so that they can
// be compared as they stand.
std::string normalised(const std::string& entries) {
  // The pattern includes both spaces after the time, so an entry laid out differently is left as
  // it is and fails the caller's comparison.
  static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  \[FFDC\] \[\d+\] )");
  return std::regex_replace(entries, stamp, "T [FFDC] [ID] ");
}

// Capture set up as the daemon does it, dumping into a temporary directory under the name
// "tzqd"; the calling thread registered under FFDC_ROLE_PEL.
class Capture : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so the logger and the directory exist by the
  // time the thread registers.
  Capture() {
    EXPECT_EQ(Log::register_for_ffdc(FFDC_ROLE_PEL, "tzqd", dir_.path().c_str(), 0), 0);
    // Registering only makes the ring; messages are kept from here on.
    Log::enable_ffdc();
  }
  ~Capture() override { Log::disable_ffdc(); }

  // The default is the name of the role that the fixture registers.
  std::string dump_path(const char* role = "TZQ") const {
    return dir_ / dump_name(role, getpid(), "tzqd");
  }
  // The 0 says that the dump is not made from a signal handler. A failed dump is recorded, and the
  // read still goes on.
  std::string dump() {
    EXPECT_EQ(Log::dump_ffdc(FFDC_ROLE_PEL, 0), 0);
    return read_text(dump_path());
  }

  // Declared before logger_, so the directory is destroyed after the logger.
  TempDir dir_;
  LoggerScope logger_;
};

TEST_F(Capture, NothingIsKeptWhileCaptureIsOff) {
  Log::disable_ffdc();
  // With capture off a message is dropped without an error: the result is 0, unlike the failure an
  // unregistered thread gets while capture is on.
  EXPECT_EQ(Log::write_ffdc(SEV_ERR, "fn", "f.cpp", 1, 0, 25, 1, "dropped"), 0);
  TZQ_LOG_APP(SEV_ERR, 2, "dropped too");
  EXPECT_EQ(Log::dump_ffdc(FFDC_ROLE_PEL, 0), 0);
  EXPECT_FALSE(exists(dump_path())) << "a dump while capture is off";
  // Only with capture on does the dump write a file; its empty entry list then shows that the
  // earlier messages were never stored.
  Log::enable_ffdc();
  EXPECT_EQ(entries_of(dump()), "");
}

TEST_F(Capture, AThreadThatIsNotRegisteredLosesItsEntries) {
  // The fixture registers only the thread that constructs it, so this one has no ring to write to.
  std::thread other([] {
    EXPECT_EQ(Log::write_ffdc(SEV_ERR, "fn", "f.cpp", 1, 0, 25, 1, "from elsewhere"),
              FFDC_FAILURE);
    TZQ_LOG_APP(SEV_ERR, 2, "from elsewhere too");
  });
  other.join();
  // This entry is the control: without it an empty dump would also satisfy the search for
  // "elsewhere".
  TZQ_LOG_APP(SEV_ERR, 3, "from the registered thread");
  const std::string e = entries_of(dump());
  EXPECT_EQ(e.find("elsewhere"), std::string::npos) << e;
  EXPECT_NE(e.find("from the registered thread"), std::string::npos) << e;
}

TEST_F(Capture, ADumpHoldsTheNewest1024EntriesOldestFirstInAPrivateFile) {
  // Null function and file leave out the location line, so each entry is exactly one line and
  // lines can be counted as entries.
  for (int i = 0; i < 1500; ++i) Log::write_ffdc(SEV_INFO, nullptr, nullptr, 0, 0, 25, 1, ("entry " + std::to_string(i)).c_str());
  const std::string text = dump();
  std::istringstream in(entries_of(text));
  // The ring keeps 1024 of the 1500 entries, so numbers 0 to 475 are overwritten and the dump runs
  // from 476 to 1499.
  int expect = 1500 - 1024, count = 0;
  for (std::string line; std::getline(in, line); ++count, ++expect) {
    // The printed number is category * 65536 + number, here 25 * 65536 + 1 = 1638401.
    const std::string tail = " INFO 1638401 entry " + std::to_string(expect);
    // Only the end of the line is compared, since the time and thread id in front of it vary. The
    // size test comes first because the subtraction would wrap on a shorter line.
    ASSERT_TRUE(line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        << "entry " << count << ": " << line;
  }
  // The loop checks only the lines it finds, so a short or empty dump would pass without this
  // count.
  EXPECT_EQ(count, 1024);
#ifndef _WIN32  // Windows files have no mode bits
  struct stat st {};
  ASSERT_EQ(stat(dump_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // The header: path, host, system, time of the last entry.
  char host[256];
  HXCGetSystemName(host, sizeof host);
  char sys[256];
  HXCGetSysInfo(sys, sizeof sys);
  const std::string head = "#\n# Log File Name:     " + dump_path() + "\n# System:       " + host +
                           "\n# SysInfo:      " + sys + "\n# Created:      ";
  // This has to be an assertion that stops the test, because the next line takes the text that
  // follows the header's known part.
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text.substr(0, 400);
  const std::string created = text.substr(head.size(), text.find('\n', head.size()) - head.size());
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << created;
  // The newest entry is the last line (the oldest kept one may lie in the second before).
  const std::string entries = entries_of(text);
  // The text ends in a newline, so the search starts one character before it and finds the newline
  // in front of the last entry. The 19 characters taken below are the length of "YYYY-MM-DD
  // HH:MM:SS".
  const size_t last = entries.rfind('\n', entries.size() - 2);
  EXPECT_EQ(entries.substr(last == std::string::npos ? 0 : last + 1, 19), created)
      << "the last entry's time";
}

TEST_F(Capture, AllRolesWithOnlyOneRegisteredWriteOneFile) {
  Log::write_ffdc(SEV_INFO, nullptr, nullptr, 0, 0, 25, 1, "one");
  // Roles without a ring are passed over here and the result is still 0, whereas asking for one
  // such role by itself fails.
  EXPECT_EQ(Log::dump_ffdc(FFDC_ROLE_MAX, 0), 0);
  // The whole listing is compared, so a file written for a role without a ring would show up.
  EXPECT_EQ(files_in(dir_.path()), std::vector<std::string>{dump_name("TZQ", getpid(), "tzqd")});
}

TEST_F(Capture, TwoThreadsOfOneRoleShareTheRingInTimeOrder) {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  auto run = [&](int me, const char* name) {
    // The capture object exists already, so the null module and directory change nothing; this
    // thread just joins the ring the fixture made.
    EXPECT_EQ(Log::register_for_ffdc(FFDC_ROLE_PEL, nullptr, nullptr, 0), 0);
    for (int i = 0; i < 3; ++i) {
      std::unique_lock<std::mutex> l(mu);
      // Even turns belong to A and odd ones to B, which makes the expected order fixed: A0, B0, A1
      // and so on.
      cv.wait(l, [&] { return turn % 2 == me; });
      // The write happens with the mutex held and before the turn moves on, so the order in the
      // ring is the order of the turns.
      Log::write_ffdc(SEV_INFO, nullptr, nullptr, 0, 0, 25, 1, (name + std::to_string(i)).c_str());
      ++turn;
      cv.notify_all();
    }
    EXPECT_EQ(Log::unregister_for_ffdc(), 0);
  };
  std::thread a(run, 0, "A"), b(run, 1, "B");
  a.join();
  b.join();
  // The entries outlive their threads' registrations.
  const std::string e = entries_of(dump());
  std::string order;
  // The marker " INFO 1638401 " is 14 characters long, so the two characters after it are the
  // thread's letter and its count.
  for (size_t at = 0; (at = e.find(" INFO 1638401 ", at)) != std::string::npos; at += 14) order += e.substr(at + 14, 2);
  EXPECT_EQ(order, "A0B0A1B1A2B2");
}

#ifndef _WIN32  // the system log through a private mount namespace
// Runs `body` (its exit status must be 0) with the system log captured; the lines it sent.
std::vector<std::string> syslog_of(const std::function<int()>& body, bool* skipped) {
  std::vector<std::string> messages;
  *skipped = false;
  // The body ends its process by _exit, so its return code becomes the exit status and no exit
  // handlers or static destructors run there.
  EXPECT_TRUE(capture_syslog([&] { _exit(body()); }, &messages, skipped));
  // The list is empty in this case, so callers have to look at `skipped` before they judge the
  // lines.
  if (*skipped) return {};
  EXPECT_FALSE(messages.empty());
  // The expectation above does not leave the function, so this return protects the access to
  // messages[0].
  if (messages.empty()) return {};
  EXPECT_EQ(messages[0], "status 0");
  // The first message is the status line, not something sent to the system log, so it is left out.
  return std::vector<std::string>(messages.begin() + 1, messages.end());
}

// The text of a system-log line (after "ident[pid]: ").
std::string text_of(const std::string& line) {
  const size_t at = line.find("]: ");
  return at == std::string::npos ? line : line.substr(at + 3);
}

TEST(CaptureErrors, RegistrationErrorsAreReportedAndChangeNothing) {
  TempDir dir;
  bool skipped;
  // Each step has its own exit code, because a gtest failure recorded in that process would be
  // lost when it ends.
  const std::vector<std::string> lines = syslog_of([&] {
    LoggerScope logger;
    if (Log::register_for_ffdc(FFDC_ROLE_PEL, "tzqd", dir.path().c_str(), 0) != 0) return 2;
    // The same thread registers twice, which sends the first of the three expected lines.
    if (Log::register_for_ffdc(FFDC_ROLE_PEL, "other", "/elsewhere", 1) != FFDC_FAILURE) return 3;
    // The first registration's settings stay.
    FFDC* f = FFDC::instance();
    if (f == nullptr || std::string(f->process_name()) != "tzqd" || f->dir() != dir.path() ||
        f->print_seqno() != 0)
      return 4;
    if (Log::unregister_for_ffdc() != 0) return 5;
    // The thread's record went with the call before, so this one fails and sends the second line.
    if (Log::unregister_for_ffdc() != FFDC_FAILURE) return 6;
    Log::enable_ffdc();
    if (Log::dump_ffdc(FFDC_ROLE_TIMER_THREAD, 0) != FFDC_FAILURE) return 7;  // no such ring
    return 0;
  }, &skipped);
  if (skipped) GTEST_SKIP() << "no private mount namespace here";
  // Exactly three lines also means that the successful calls reported nothing.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(text_of(lines[0]), std::regex("FFDC_Register: Could not insert record in hashtable for thread-id [1-9][0-9]*")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(text_of(lines[1]), std::regex("FFDC_Unregister: Could not unregister record from hashtable for thread-id [1-9][0-9]*")))
      << lines[1];
  EXPECT_EQ(text_of(lines[2]), "FFDC_DumpLogs: Invalid buffer for AGFWTimer role");
  // Priority 4 (informational) of the daemon facility.
  for (const std::string& l : lines) EXPECT_EQ(l.compare(0, 4, "<30>"), 0) << l;
}

#endif

TEST(CaptureSetUp, UnregisteringWithoutACaptureObjectIsNothing) {
  LoggerScope logger;
  // No thread has registered under this logger, so there is no capture object, and both calls
  // count as success.
  EXPECT_EQ(Log::unregister_for_ffdc(), 0);
  EXPECT_EQ(Log::dump_ffdc(FFDC_ROLE_MAX, 0), 0);
}

TEST(CaptureSetUp, RolesOutsideTheTableStopTheProcess) {
  // In this style gtest starts the test binary afresh for each death test and runs this test again
  // up to the dying statement, which suits a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  LoggerScope logger;
  FFDC f("m", nullptr, 0);  // nothing is dumped: the children die first
  const iht_key_t me = FFDC::thread_key(HXCThreadGetCurrent());
  EXPECT_DEATH(f.FFDC_Register(me, FFDC_ROLE_MIN, 4), "ASSERTION FAILED");
  EXPECT_DEATH(f.FFDC_Register(me, FFDC_ROLE_MAX, 4), "ASSERTION FAILED");
  // FFDC_ROLE_MAX is missing here because a dump accepts it as "every role"; only registration
  // refuses it.
  EXPECT_DEATH(f.FFDC_DumpLogs(FFDC_ROLE_MIN, 0), "ASSERTION FAILED");
}

TEST(CaptureEntries, TextsOfEachKindOfMessage) {
  LoggerScope logger;
  TempDir dir;
  FFDC f("fmt", dir.path().c_str(), 1);
  // The 16 slots exceed the number of rows, so no entry is overwritten before the dump.
  ASSERT_EQ(f.FFDC_Register(FFDC::thread_key(HXCThreadGetCurrent()), FFDC_ROLE_AGFW_MAIN, 16), 0);
  // With LOGF_DEBUG, `sev` is looked up as a debug tag and no message number is printed. The
  // location line needs both a function and a file, and only an entry that has one draws a
  // sequence number: the last row is the fifth message but carries 3.
  struct Row {
    const char* name;
    u32 sev, flags, category, number;
    const char* function;
    const char* file;
    const char* text;
    const char* expected;
  } rows[] = {
      {"application", SEV_WARN, 0, 25, 900, "fn", "/src/lib/A.cpp", "hello",
       "T [FFDC] [ID] HXC WARNING 1639300 hello\n\t/src/lib/A.cpp:fn[7]:1\n"},
      {"debug", DBG_PING, LOGF_DEBUG, 25, 0, "dbg", "b.cpp", "pinged",
       "T [FFDC] [ID] HXC DBG_PING pinged\n\tb.cpp:dbg[7]:2\n"},
      {"unknown tag", 53, LOGF_DEBUG, 25, 0, nullptr, "b.cpp", "t",
       "T [FFDC] [ID] HXC DBG_UNKNOWN t\n"},
      {"unknown severity", 5, 0, 1, 50879, "f", nullptr, "s",
       "T [FFDC] [ID] HXC SEV_UNKNOWN 116415 s\n"},
      {"no text", SEV_CRIT, 0, 0, 3, "f", "c.cpp", nullptr,
       "T [FFDC] [ID] HXC CRITICAL 3 \n\tc.cpp:f[7]:3\n"},
  };
  std::string want;
  for (const Row& r : rows) {
    EXPECT_EQ(f.write(r.sev, r.function, r.file, 7, r.flags, r.category, r.number, r.text), 0) << r.name;
    // The entries are compared as one text, which checks their order as well as their form.
    want += r.expected;
  }
  ASSERT_EQ(f.FFDC_DumpLogs(FFDC_ROLE_AGFW_MAIN, 0), 0);
  EXPECT_EQ(normalised(entries_of(read_text(dir / dump_name("AGFWMain", getpid(), "fmt")))), want);
}

TEST(CaptureEntries, ALongTextIsCutTo4095CharactersEndingItsLine) {
  LoggerScope logger;
  TempDir dir;
  FFDC f("cut", dir.path().c_str(), 0);
  ASSERT_EQ(f.FFDC_Register(FFDC::thread_key(HXCThreadGetCurrent()), FFDC_ROLE_SVC_THREAD, 4), 0);
  const std::string big(6000, 'z');
  f.write(SEV_INFO, "f", "g.cpp", 1, 0, 25, 1, big.c_str());
  // A second entry shows that the cut one still ended its line; otherwise "next" would run on from
  // the z's.
  f.write(SEV_INFO, nullptr, nullptr, 1, 0, 25, 1, "next");
  ASSERT_EQ(f.FFDC_DumpLogs(FFDC_ROLE_SVC_THREAD, 0), 0);
  const std::string e = entries_of(read_text(dir / dump_name("AGFWSvc", getpid(), "cut")));
  const size_t first = e.find('\n');
  // Of the 4095 characters kept the last is the newline, at index 4094; the location line is lost
  // with the rest of the text.
  EXPECT_EQ(first, 4094u);
  EXPECT_EQ(normalised(e.substr(first + 1)), "T [FFDC] [ID] HXC INFO 1638401 next\n");
}

TEST(CaptureEntries, SequenceNumbersWrapAfter0xFFFFFFFD) {
  LoggerScope logger;
  FFDC f("seq", ".", 1);
  EXPECT_EQ(f.seqno(), 1u);
  // One below the last number: the next call gives 0xFFFFFFFD, and the one after it starts again
  // at 0.
  FFDCTestAccess::set_seqno(&f, 0xFFFFFFFC);
  EXPECT_EQ(f.seqno(), 0xFFFFFFFDu);
  EXPECT_EQ(f.seqno(), 0u);
  EXPECT_EQ(f.seqno(), 1u);
}

#ifndef _WIN32  // the system log, links, modes and signal handlers of Unix
TEST(CaptureErrors, AFailedDumpIsReported) {
  TempDir dir;
  // The subdirectory is never made, so opening a dump file in it fails.
  const std::string missing = dir / "missing";
  bool skipped;
  const std::vector<std::string> lines = syslog_of([&] {
    LoggerScope logger;
    FFDC f("nodir", missing.c_str(), 0);
    if (f.FFDC_Register(FFDC::thread_key(HXCThreadGetCurrent()), FFDC_ROLE_PEL, 4) != 0) return 2;
    if (f.FFDC_DumpLogs(FFDC_ROLE_PEL, 0) != FFDC_FAILURE) return 3;
    // One ring that cannot be written makes the dump of all roles fail too.
    if (f.FFDC_DumpLogs(FFDC_ROLE_MAX, 0) != FFDC_FAILURE) return 4;
    return 0;
  }, &skipped);
  if (skipped) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_TRUE(files_in(dir.path()).empty());
  std::vector<std::string> texts;
  for (const std::string& l : lines) texts.push_back(text_of(l));
  // Only the start of the line is compared, since the pid that follows belongs to the child
  // process and is not known here.
  const std::string open_error = "FFDC_DumpLogToFile: Could not open file " + missing + "/FFDC_TZQ_";
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].compare(0, open_error.size(), open_error), 0) << texts[0];
  EXPECT_EQ(texts[1], "FFDC_DumpLogs: Error in dumping log to file for TZQ role");
  // Both dumps fail on the same file, so each sends the same open error and then a line naming the
  // role that was asked for.
  EXPECT_EQ(texts[2], texts[0]);
  EXPECT_EQ(texts[3], "FFDC_DumpLogs: Error in dumping log to file for MaxFFDC role");
}

TEST(CaptureDump, ALinkPlantedAtTheDumpPathIsReplacedNotFollowed) {
  LoggerScope logger;
  TempDir dir;
  const std::string target = dir / "target";
  ASSERT_TRUE(write_text(target, "keep", 0644));
  const std::string path = dir / dump_name("TZQ", getpid(), "link");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  FFDC f("link", dir.path().c_str(), 0);
  ASSERT_EQ(f.FFDC_Register(FFDC::thread_key(HXCThreadGetCurrent()), FFDC_ROLE_PEL, 4), 0);
  f.write(SEV_INFO, nullptr, nullptr, 0, 0, 25, 1, "dumped");
  ASSERT_EQ(f.FFDC_DumpLogs(FFDC_ROLE_PEL, 0), 0);
  EXPECT_EQ(read_text(target), "keep");
  struct stat st {};
  // lstat looks at the path itself; stat would follow a link and report on the target instead.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_text(path).find("dumped"), std::string::npos);
}

TEST(CaptureDump, ACrashDumpsEveryRingFromTheSignalHandler) {
  TempDir dir;
  std::vector<std::string> messages;
  bool skipped = false;
  ASSERT_TRUE(capture_syslog(
      [&] {
        if (chdir(dir.path().c_str()) != 0) _exit(3);  // the stack file lands here
        setenv("HXC_HOME", dir.path().c_str(), 1);       // no diagnostics script there
        LoggerScope logger;
        // With a null directory the dumps go to ".", the temporary directory entered above.
        if (Log::register_for_ffdc(FFDC_ROLE_PEL, "crashy", nullptr, 0) != 0) _exit(4);
        Log::enable_ffdc();
        std::thread other([] {
          Log::register_for_ffdc(FFDC_ROLE_TIMER_THREAD, nullptr, nullptr, 0);
          Log::write_ffdc(SEV_INFO, nullptr, nullptr, 0, 0, 25, 1, "timer entry");
        });
        // The timer thread has ended before the crash, so its ring must be dumped without its
        // owner.
        other.join();
        for (int i = 0; i < 5; ++i) TZQ_LOG_APP(SEV_INFO, 1, "before the crash %d", i);
        HXCSigset(SIGSEGV, HXCSegvHandler);
        raise(SIGSEGV);
        // Reached only if the process survives the signal; the exit code then fails the
        // WIFSIGNALED check.
        _exit(5);
      },
      &messages, &skipped));
  if (skipped) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_FALSE(messages.empty());
  // Skips the 7 characters of "status "; the rest is the raw wait status that the macros below
  // take apart.
  const std::string status = messages[0].substr(7);
  ASSERT_TRUE(WIFSIGNALED(std::stoi(status)) && WTERMSIG(std::stoi(status)) == SIGSEGV) << messages[0];
  std::string main_dump, timer_dump;
  for (const std::string& f : files_in(dir.path())) {
    if (std::regex_match(f, std::regex(R"(FFDC_TZQ_\d+_crashy\.log)"))) main_dump = read_text(dir / f);
    if (std::regex_match(f, std::regex(R"(FFDC_AGFWTimer_\d+_crashy\.log)"))) timer_dump = read_text(dir / f);
  }
  const std::string e = entries_of(main_dump);
  // The "\n\t" after the text is the start of the location line, so the entry must have been
  // written out past its text.
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(e.find("before the crash " + std::to_string(i) + "\n\t"), std::string::npos) << e;
  EXPECT_NE(timer_dump.find("timer entry"), std::string::npos) << timer_dump;
}

#endif

TEST(CaptureSetUp, TheDaemonsStartUpSwitchesCaptureOnUnlessDisabled) {
  struct Row {
    const char* name;
    const char* disable;  // HXCONE_DISABLE_FFDC_ON_BOOT, null for unset
    bool enabled;
  } rows[] = {{"unset", nullptr, true},
              {"set", "1", false},
#ifndef _WIN32  // the C runtime of Windows removes a variable set empty
              {"set empty", "", false}
#endif
  };
  for (const Row& r : rows) {
    TempDir dir;
    // The start-up changes the working directory and the environment, so each row runs in a
    // process of its own.
    const int status = run_in_child([&] {
      ScopedEnv log("TZQ_LOG", dir.path().c_str());
      // Unset, so that the start-up has to fall back on TZQ_LOG; the check of TZQ_DIAG below
      // depends on it.
      ScopedEnv diag("TZQ_DIAG", nullptr);
      ScopedEnv off("HXCONE_DISABLE_FFDC_ON_BOOT", r.disable);
#ifdef _WIN32
      // There an unset TZQ_DIAG is never missing: the platform layer gives the registry's log
      // directory, else TZQ_HOME (the daemon puts TZQ_LOG in first).
      ScopedEnv home("TZQ_HOME", dir.path().c_str());
      const std::string want = dir.path() + "\\diag\\tzqd";
#else
      const std::string want = dir / "diag/tzqd";
#endif
      LoggerScope logger;
      if (FFDC::setup_for_daemon("tzqd") != 0) return 2;
      const char* d = getenv("TZQ_DIAG");
      if (d == nullptr || dir.path() != d) return 3;
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) == nullptr || std::string(cwd) != want) return 4;
      if (Log::is_ffdc_enabled() != r.enabled) return 5;
      // Switched on for the disabled rows as well: the variable stops only the capture, and the
      // thread must be registered either way.
      Log::enable_ffdc();
      if (Log::write_ffdc(SEV_INFO, nullptr, nullptr, 0, 0, 25, 1, "main") != 0) return 6;  // registered
      if (Log::dump_ffdc(FFDC_ROLE_PEL, 0) != 0) return 7;
      char name[64];
      snprintf(name, sizeof name, "FFDC_TZQ_%d_", static_cast<int>(getpid()));
      // The start-up has entered the diagnostics directory, so "." is where the dump must be.
      for (const std::string& f : files_in(".")) {
        if (f.rfind(name, 0) == 0) return 0;  // dumped under the process's own name, here
      }
      return 8;
    });
    EXPECT_TRUE(exited_zero(status)) << r.name << ": status " << status;
  }
}

}  // namespace
