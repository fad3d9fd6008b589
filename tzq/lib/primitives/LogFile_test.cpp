// The text logs: files below TZQ_LOG, their header, line layout and rotation, and streams.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/HXCFile.h"
#include "lib/primitives/Log.h"
#include "lib/primitives/LogTesting.h"
#include "lib/primitives/MsgHeaders.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/VList.h"

namespace {

using log_testing::exists;
using log_testing::LoggerScope;
using log_testing::read_file;
using log_testing::ScopedEnv;
using log_testing::TempDir;

// A file log below a fresh TZQ_LOG directory.
class FileLog : public ::testing::Test {
 protected:
  FileLog() : env_("TZQ_LOG", dir_.path().c_str()), maxlen_("HXC_LOG_MAXLEN", "1000") {}
  // The file below the logs' folder; a name ending ".log" takes the platform's ending.
  std::string path(const char* file) const {
    std::string name = file;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
      name.replace(name.size() - 4, 4, HXC_LOG_SUFFIX);
    return dir_.path() + HXC_LOG_SUBDIR + name;
  }

  void app(Log& log, const char* text, u32 flags = 0, u32 number = 100) {
    log.write_app(SEV_INFO, "fn", "/src/dir/Unit.cpp", 12, flags | LOGF_TAKE | LOGF_NO_EVENT, 25,
                  number, Log::process_args("%s", text));
  }

  TempDir dir_;
  ScopedEnv env_;
  ScopedEnv maxlen_;
  LoggerScope logger_;
};

const std::regex kHeader(
    "#\n# Log Name:     tzqd\n# System:       [^\n]+\n# SysInfo:      (Linux|WINNT):[^\n]+\n"
    "# Created:      \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d \n#\n\n");

TEST_F(FileLog, FirstLineCreatesTheCurrentFileWithItsHeader) {
#ifndef _WIN32
  mode_t old = umask(0);
#endif
  Log log;
  ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
  EXPECT_EQ(std::string(log.pathAp()), path("tzqd_A.log"));
  EXPECT_FALSE(exists(path("tzqd_A.log")));  // nothing until the first line
  app(log, "first line");
#ifndef _WIN32
  umask(old);
#endif
  const std::string content = read_file(path("tzqd_A.log"));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(content, m, kHeader)) << content;
  EXPECT_EQ(m.position(0), 0);
  const std::string line = content.substr(static_cast<size_t>(m.length(0)));
  EXPECT_TRUE(std::regex_match(line, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d HXC INFO "
                                                "Q-16-25-100 first line\n")))
      << line;
#ifndef _WIN32
  // Created with its final mode, whatever the process's mask.
  struct stat st;
  ASSERT_EQ(stat(path("tzqd_A.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif
}

TEST_F(FileLog, ReopeningAppendsToTheCurrentFile) {
  {
    Log log;
    ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
    app(log, "one");
  }
  Log log;
  ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
  app(log, "two");
  const std::string content = read_file(path("tzqd_A.log"));
  EXPECT_NE(content.find("one\n"), std::string::npos);
  EXPECT_NE(content.find("two\n"), std::string::npos);
  EXPECT_EQ(content.find("# Log Name", 3), std::string::npos);  // one header only
  EXPECT_FALSE(exists(path("tzqd_B.log")));
}

TEST_F(FileLog, FullFilesRotateAToBToCAndOn) {
  Log log;
  ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
  ASSERT_EQ(log.get_maxlen(), 65536);
  const std::string filler(200, 'f');
  auto size_of_a = [&] {
    struct stat st;
    return stat(path("tzqd_A.log").c_str(), &st) == 0 ? st.st_size : 0;
  };
  // Each generation's first line opens a new file: the file before it was full.
  auto fill = [&](const char* first) {
    app(log, first);
    while (size_of_a() < 65536) app(log, filler.c_str());
  };
  fill("generation 1");
  EXPECT_FALSE(exists(path("tzqd_B.log")));
  fill("generation 2");
  EXPECT_NE(read_file(path("tzqd_B.log")).find("generation 1"), std::string::npos);
  EXPECT_NE(read_file(path("tzqd_A.log")).find("generation 2"), std::string::npos);
  EXPECT_FALSE(exists(path("tzqd_C.log")));
  fill("generation 3");
  fill("generation 4");
  // The oldest is gone; C, B and A hold generations 2, 3 and 4, each with its header.
  EXPECT_NE(read_file(path("tzqd_C.log")).find("generation 2"), std::string::npos);
  EXPECT_NE(read_file(path("tzqd_B.log")).find("generation 3"), std::string::npos);
  const std::string a = read_file(path("tzqd_A.log"));
  EXPECT_NE(a.find("generation 4"), std::string::npos);
  EXPECT_EQ(a.rfind("#\n# Log Name:     tzqd\n", 0), 0u);
  for (const char* f : {"tzqd_A.log", "tzqd_B.log", "tzqd_C.log"}) {
    EXPECT_LE(read_file(path(f)).size(), 65536u + 300u) << f;
  }
}

TEST_F(FileLog, FirstLineShiftsOlderFiles) {
  ASSERT_TRUE(std::filesystem::create_directory(path("")));
  for (const char* f : {"tzqd_B.log", "tzqd_C.log"}) {
    FILE* fp = fopen(path(f).c_str(), "w");
    fputs(f, fp);
    fclose(fp);
  }
  Log log;
  ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
  app(log, "new");
  EXPECT_EQ(read_file(path("tzqd_C.log")), "tzqd_B.log");
  EXPECT_FALSE(exists(path("tzqd_B.log")));
  EXPECT_NE(read_file(path("tzqd_A.log")).find("new\n"), std::string::npos);
}

TEST_F(FileLog, LineLayoutFollowsTheFormatBits) {
  Log log;
  ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
  log.enable_debug("ping");
  log.set_flush_debug("ping");
  app(log, "start");
  const size_t start = read_file(path("tzqd_A.log")).size();
  app(log, "no stamp", LOGF_NO_TIME);
  app(log, "bare", 0x9F);
  app(log, " tail", 0x9F);
  app(log, "located", LOGF_NO_TIME | LOGF_SRCLOC);
  log.write_dbg(DBG_PING, "pingfn", "/a/b/Ping.cpp", 77, LOGF_NO_TIME, 25, 0,
                const_cast<char*>("debug text"));
  log.write_dbg(DBG_PING, "pingfn", "/a/b/Ping.cpp", 78, LOGF_NO_TIME | LOGF_NO_SRCLOC, 25, 0,
                const_cast<char*>("no location"));
  log.write_dbg(DBG_LOCK, "lockfn", "/a/b/Lock.cpp", 1, LOGF_NO_TIME, 25, 0, const_cast<char*>("off"));
  const std::string lines = read_file(path("tzqd_A.log")).substr(start);
  const std::string flushed =
      "HXC INFO Q-16-25-100 no stamp\n"
      "bare tail"
      "HXC INFO Q-16-25-100 located\n\tUnit.cpp:fn[12]\n"
      "HXC DBG_PING Q-16-25-0 debug text\n\tPing.cpp:pingfn[77]\n"
      "HXC DBG_PING Q-16-25-0 no location\n";
#ifdef _WIN32
  // The Windows C runtime may write the last line out before a flush asks for it.
  EXPECT_EQ(lines.substr(0, flushed.size()), flushed);
#else
  EXPECT_EQ(lines, flushed);  // the line of a tag without the flush bit waits in the buffer
#endif
}

// The log statements of the test below, each written to `log` at once.
void statements(Log* log) {
  const std::string long_text(5000, 'x');
  Log::log_app(log, SEV_INFO, "fn", "/src/dir/Unit.cpp", 12, 25, 100,
               "Service group %s came online on node %d", "payroll", 7);
  Log::log_app(log, SEV_WARN, "fn", "/src/dir/Unit.cpp", 13, 25, 101, "%5.2f%% of %-8s|%08x|%+lld",
               12.345, "disk", 0xbeefu, -42LL);
  Log::log_app(log, SEV_NOTE, "fn", nullptr, 14, 25, 0, "no file, no number %c%c", 'o', 'k');
  Log::log_app(log, SEV_INFO, "fn", "/src/dir/Unit.cpp", 15, 25, 102, "cut at %c here", '\0');
  Log::log_app(log, SEV_INFO, "fn", "/src/dir/Unit.cpp", 16, 25, 103, "long %s end", long_text.c_str());
  Log::log_app(log, SEV_INFO, "fn", "/src/dir/Unit.cpp", 17, 25, 104, "%2$s before %1$s", "one", "two");
  Log::log_app(log, SEV_ERR, "fn", "/src/dir/Unit.cpp", 18, 25, 105, "an error: %s", "reported");
  Log::log_app(log, SEV_CRIT, "fn", "/src/dir/Unit.cpp", 19, 10000, 106, "critical %d", 1);
  Log::log_app(log, SEV_INFO, "fn", "/src/dir/Unit.cpp", 20, 25, 107, "%s", "");
#ifndef _WIN32  // a conversion of the GNU C library
  errno = ENOENT;
  Log::log_app(log, SEV_INFO, "fn", "/src/dir/Unit.cpp", 21, 25, 108, "gone: %m");
#endif
}

// A log statement written at once by a log that uses nothing of its record but the text (no
// binary log, no record cache, a file) formats the text alone: its lines are byte for byte
// those of a log that builds the record (here one with the record cache on), for every layout
// of the open flags, with and without event reports, the source location, a text cut at a zero
// byte or at 4095 bytes, positional arguments and the caller's errno.
TEST_F(FileLog, AStatementWrittenAsItsTextAloneGivesTheLinesOfItsRecord) {
  ScopedEnv maxlen("HXC_LOG_MAXLEN", "10000000");
  ScopedEnv no_ldf("TZQ_ENABLE_LDF", "0");
  const u32 layouts[] = {0, LOGF_NO_TIME, LOGF_NO_TIME | LOGF_NO_EVENT,
                         LOGF_NO_TIME | LOGF_SRCLOC | LOGF_NO_EVENT, LOGF_NO_TIME | LOGF_NO_UMI | LOGF_NO_MNEMONIC,
                         LOGF_NO_TIME | LOGF_NO_LEVEL | LOGF_SRCLOC | LOGF_NO_SRCLOC, 0x9F};
  int n = 0;
  for (u32 flags : layouts) {
    const std::string text_name = "text" + std::to_string(n), record_name = "record" + std::to_string(n);
    ++n;
    Log text_only, with_record;
    ASSERT_EQ(text_only.open(text_name.c_str(), nullptr, flags, nullptr), 0);
    ASSERT_EQ(with_record.open(record_name.c_str(), nullptr, flags, nullptr), 0);
    ASSERT_FALSE(text_only.ldf_enabled());
    with_record.set_cache_enabled();
    Log::log_app(&text_only, SEV_INFO, "fn", "/src/dir/Unit.cpp", 1, 25, 1, "start");
    Log::log_app(&with_record, SEV_INFO, "fn", "/src/dir/Unit.cpp", 1, 25, 1, "start");
    const std::string text_path = path((text_name + "_A.log").c_str());
    const std::string record_path = path((record_name + "_A.log").c_str());
    // Both within one second, or the time stamps could differ: a few tries.
    std::string got, want;
    s32 got_counted = 0, want_counted = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const size_t text_start = read_file(text_path).size(), record_start = read_file(record_path).size();
      const s32 text_count = text_only.get_count(), record_count = with_record.get_count();
      const time_t before = time(nullptr);
      statements(&text_only);
      statements(&with_record);
      got = read_file(text_path).substr(text_start);
      want = read_file(record_path).substr(record_start);
      got_counted = text_only.get_count() - text_count;
      want_counted = with_record.get_count() - record_count;
      if (got == want || time(nullptr) == before) break;
    }
    EXPECT_GT(got.size(), 4095u) << flags;
    EXPECT_TRUE(got == want) << "flags " << flags << "\n" << got.substr(0, 1500) << "\n--- against ---\n"
                             << want.substr(0, 1500);
    EXPECT_EQ(got_counted, want_counted) << flags;
  }
}

// A line is gathered in one buffer of 8192 bytes with its head and, for a flushed debug line,
// its source-location line: texts around that size are written whole, each with its line end
// and location, whether the line fits, its line end or location does not, or the text alone
// is too long.
TEST_F(FileLog, LinesAroundTheLineBufferSizeAreWrittenWhole) {
  ScopedEnv maxlen("HXC_LOG_MAXLEN", "10000000");
  Log log;
  ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
  log.enable_debug("ping");
  log.set_flush_debug("ping");
  app(log, "start");
  const size_t start = read_file(path("tzqd_A.log")).size();
  constexpr size_t kBuffer = 8192;
  const std::string app_head = "HXC INFO Q-16-25-100 ";
  const std::string dbg_head = "HXC DBG_PING Q-16-25-0 ";
  const std::string location = "\tPing.cpp:pingfn[77]\n";
  std::string want;
  // Application lines through write_buf, whose text has no length limit.
  const size_t app_fits = kBuffer - app_head.size() - 1;
  for (size_t n : {size_t{10}, app_fits - 1, app_fits, app_fits + 1, app_fits + 2, 3 * kBuffer}) {
    const std::string text(n, 'a');
    log.write_buf("fn", "/src/Unit.cpp", 1, SEV_INFO, LOGF_NO_TIME | LOGF_NO_EVENT, 25, 100,
                  text.c_str());
    want += app_head + text + "\n";
  }
  // Flushed debug lines: the location fits (with the terminating zero its formatting needs),
  // just does not, the line end alone fills the buffer, the line end does not fit.
  const size_t dbg_fits = kBuffer - dbg_head.size() - 1;
  for (size_t n : {dbg_fits - location.size() - 1, dbg_fits - location.size(), dbg_fits,
                   dbg_fits + 1, 2 * kBuffer}) {
    std::string text(n, 'd');
    log.write_dbg(DBG_PING, "pingfn", "/a/b/Ping.cpp", 77, LOGF_NO_TIME, 25, 0, text.data());
    want += dbg_head + text + "\n" + location;
  }
  const std::string lines = read_file(path("tzqd_A.log")).substr(start);
  ASSERT_EQ(lines.size(), want.size());
  EXPECT_TRUE(lines == want);  // not printed: 70 kB
  // The lines are counted towards the size limit, the location lines are not.
  EXPECT_EQ(log.get_count(), static_cast<s32>(start + want.size() - 5 * location.size()));
}

TEST_F(FileLog, HiddenFilesAndOpenFailures) {
  Log hidden;
  ASSERT_EQ(hidden.open("tool", nullptr, LOGF_HIDDEN, nullptr), 0);
  EXPECT_EQ(std::string(hidden.pathAp()), path(".tool_A.log"));
  {
    ScopedEnv missing("TZQ_LOG", (dir_.path() + "/absent").c_str());
    Log log;
    EXPECT_EQ(log.open("nodir", nullptr, 0, nullptr), 5);
    EXPECT_EQ(Log_obj("nodir"), nullptr);  // undone
    EXPECT_EQ(log.open("nodir", stdout, 0x12, nullptr), 0);  // the name is free again
  }
  Log second;
  EXPECT_EQ(second.open("tool", nullptr, 0, nullptr), 1);
  EXPECT_EQ(Log_obj("tool"), &hidden);
}

#ifndef _WIN32  // modes and other users
TEST_F(FileLog, UnwritableDirectoryKeepsOlderFilesOnRetries) {
  // Root writes anywhere, so the scenario runs as an unprivileged user in a child process.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  auto scenario = [&]() -> bool {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return false;
    if (mkdir(path("").c_str(), 0755) != 0) return false;
    FILE* fp = fopen(path("tzqd_B.log").c_str(), "w");
    if (fp == nullptr) return false;
    fputs("older", fp);
    fclose(fp);
    Log log;
    if (log.open("tzqd", nullptr, 0, nullptr) != 0) return false;
    chmod(path("").c_str(), 0555);
    app(log, "lost 1");
    app(log, "lost 2");
    app(log, "lost 3");
    chmod(path("").c_str(), 0755);
    if (read_file(path("tzqd_B.log")) != "older") return false;
    app(log, "kept");
    return read_file(path("tzqd_A.log")).find("kept\n") != std::string::npos &&
           read_file(path("tzqd_B.log")) == "older";
  };
  EXPECT_EXIT(_exit(scenario() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(FileLog, RecordCacheKeepsForwardedCopies) {
  Log log;
  ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
  log.set_cache_enabled();
  log.enable_debug("ping");
  log.set_flush_debug("ping");
  for (int i = 0; i < Log::kCacheMax + 3; ++i) {
    log.write_app(SEV_WARN, "fn", "f.cpp", 1, LOGF_TAKE | LOGF_NO_EVENT | LOGF_SRCLOC, 25, 200,
                  Log::process_args("n=%d", i));
  }
  log.write_dbg(DBG_PING, "fn", "f.cpp", 1, 0, 25, 0, const_cast<char*>("debug is not cached"));
  VList* cache = log.cache_vlistp();
  ASSERT_EQ(cache->count(), Log::kCacheMax);
  MsgStruct* oldest = cache->head()->getmsg();
  MsgStruct* newest = cache->tail()->getmsg();
  EXPECT_STREQ(oldest->find(MSGID_TEXT)->getstr(), "n=3");
  EXPECT_STREQ(newest->find(MSGID_TEXT)->getstr(), "n=1026");
  EXPECT_EQ(newest->gethdr()->getMessage(), 2056u);
  EXPECT_EQ(newest->gethdr()->getChannel(), 3u);
  EXPECT_EQ(newest->gethdr()->getFlagsBits(4096), 4096u);
  EXPECT_EQ(newest->find(MSGID_SEVERITY)->gets32(), static_cast<s32>(SEV_WARN));
  EXPECT_EQ(newest->find(MSGID_CATALOG_ID)->gets32(), 25 << 16 | 200);
  EXPECT_STREQ(newest->find(MSGID_FWD_ARGS)->getstr(), "1026");

  // A forwarded record writes as its own fields say, without a location line.
  const size_t before = read_file(path("tzqd_A.log")).size();
  log.write_app(SEV_INFO, "fn", "f.cpp", 1, LOGF_NO_TIME | LOGF_NO_EVENT, 0, 0, newest);
  EXPECT_EQ(read_file(path("tzqd_A.log")).substr(before), "HXC WARNING Q-16-25-200 n=1026\n");
  log.set_cache_disabled();
  EXPECT_EQ(log.cache_vlistp()->count(), 0);
}

// Once the cache is full, each new line's record is the oldest one emptied and filled again:
// its serial form is the same as that of a record made new for the same line, whatever
// longer or shorter line the record held before.
TEST_F(FileLog, AFullRecordCacheFillsItsOldestRecordAsANewOne) {
  Log log;
  ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
  log.set_cache_enabled();
  const size_t lengths[] = {0, 1, 40, 60, 70, 100, 127, 128, 129, 300, 2000};
  const size_t n_lengths = sizeof lengths / sizeof lengths[0];
  // Line i of the second round says what line i + 1 of the first said, written into the
  // record that held line i.
  auto write = [&](int i) {
    MsgStruct* rec = Log::process_args("n=%d %s", i % 1000,
                                       std::string(lengths[static_cast<size_t>(i) % n_lengths], 'x').c_str());
    log.write_log(1700000000 + i % 3, SEV_WARN, "fn", "f.cpp", 1,
                  LOGF_TAKE | LOGF_NO_EVENT, 25, 200 + static_cast<u32>(i % 1000), nullptr, rec);
  };
  auto serials = [&] {
    std::vector<std::string> out;
    for (VElem* v = log.cache_vlistp()->head(); v != nullptr; v = v->next()) {
      s32 len = 0;
      char* cmd = v->getmsg()->toCmd(&len);
      out.emplace_back(cmd != nullptr ? std::string(cmd, static_cast<size_t>(len)) : "");
      delete[] cmd;
    }
    return out;
  };
  for (int i = 0; i < Log::kCacheMax; ++i) write(i);
  const std::vector<std::string> fresh = serials();
  ASSERT_EQ(fresh.size(), static_cast<size_t>(Log::kCacheMax));
  // 66000 leaves the text, its length and the time as they were for line i + 1.
  for (int i = 0; i < Log::kCacheMax; ++i) write(66000 + i + 1);
  const std::vector<std::string> reused = serials();
  ASSERT_EQ(reused.size(), fresh.size());
  for (size_t i = 0; i + 1 < fresh.size(); ++i) {
    ASSERT_FALSE(fresh[i + 1].empty());
    EXPECT_EQ(reused[i], fresh[i + 1]) << "entry " << i;
  }
}

TEST_F(FileLog, ForwardedDebugRecordNeedsItsTag) {
  Log log;
  ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
  log.set_flush_debug("ping");  // flushed, though not enabled
  app(log, "start");
  const size_t before = read_file(path("tzqd_A.log")).size();
  MsgStruct* rec = mk_ucast_msg(2056, 0);
  mk_msg_log_add(rec, 0, DBG_PING + 5, 0, 0, 25, 0, "%s", "fwd debug");
  log.write_app(SEV_INFO, "fn", "f.cpp", 1, LOGF_NO_TIME, 0, 0, rec);
  EXPECT_EQ(read_file(path("tzqd_A.log")).size(), before);
  log.write_app(SEV_INFO, "fn", "f.cpp", 1, LOGF_NO_TIME | LOGF_FORCE_FWD | LOGF_TAKE, 0, 0, rec);
  EXPECT_EQ(read_file(path("tzqd_A.log")).substr(before), "HXC DBG_PING Q-16-25-0 %s\n");
}

#ifndef _WIN32  // Windows reports to the event log at once (platform event-log tests)
TEST_F(FileLog, ErrorsOfAFileLogAreReportedAsEvents) {
  log_testing::RecordingQueue queue;  // the writer thread's side: catches what is reported
  Log log;
  ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
  // As the writer thread writes: the line itself is written now, the report is queued.
  log.write_log(time(nullptr), SEV_ERR, "fn", "f.cpp", 1, LOGF_TAKE, 25, 4711,
                nullptr, Log::process_args("disk %s is 100%% full", "sda"));
  log.write_log(time(nullptr), SEV_WARN, "fn", "f.cpp", 1, LOGF_TAKE, 25, 4712, nullptr,
                Log::process_args("only a warning"));
  log.write_log(time(nullptr), SEV_ERR, "fn", "f.cpp", 1, LOGF_TAKE | LOGF_NO_EVENT, 25, 4713,
                nullptr, Log::process_args("not reported"));
  const auto& recs = log_testing::RecordingQueue::records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].admin);
  EXPECT_EQ(recs[0].sev, static_cast<u32>(SEV_ERR));
  EXPECT_EQ(recs[0].cat, 25u);
  EXPECT_EQ(recs[0].id, 4711u);
  EXPECT_EQ(recs[0].text, "disk sda is 100% full");
  const std::string content = read_file(path("tzqd_A.log"));
  EXPECT_NE(content.find("HXC ERROR Q-16-25-4711 disk sda is 100% full\n"), std::string::npos);
  EXPECT_NE(content.find("not reported\n"), std::string::npos);
}
#endif

TEST(LogStream, ToolLogPrintsWithoutTimeStamp) {
  LoggerScope logger;
  TempDir dir;
  const std::string file = dir.path() + "/out.txt";
  FILE* out = fopen(file.c_str(), "wb+");
  {
    Log log;
    ASSERT_EQ(log.open("tzqsvc", out, 0x12, nullptr), 0);
    EXPECT_EQ(log.pathAp(), nullptr);
    _unified_logerr_function__ = &log;
    TZQ_LOG_USER(SEV_ERR, 30521, "No log files available");
    _unified_logerr_function__ = nullptr;
    // An invalid severity writes nothing but still frees what it was given.
    log.write_app(58, "fn", "f", 1, LOGF_TAKE, 25, 1, Log::process_args("never"));
  }
  fclose(out);
  EXPECT_EQ(read_file(file), "HXC ERROR Q-16-25-30521 No log files available\n");
}

// A flushed line follows whatever the program's stream still held in its buffer (here a
// debug line of a tag that is not flushed), on a file and on a stream without a descriptor.
TEST(LogStream, AFlushedLineFollowsWhatTheStreamHeld) {
  LoggerScope logger;
  ScopedEnv no_ldf("TZQ_ENABLE_LDF", "0");
  TempDir dir;
  const std::string want = "HXC DBG_PING Q-16-25-0 held\nHXC INFO Q-16-25-100 after\n";
  auto write_both = [](FILE* out) {
    Log log;
    if (log.open("tzqsvc", out, 0x12, nullptr) != 0) return false;
    log.enable_debug("ping");  // not flushed
    log.write_dbg(DBG_PING, "fn", "f.cpp", 1, LOGF_NO_TIME | LOGF_NO_SRCLOC, 25, 0,
                  const_cast<char*>("held"));
    log.write_app(SEV_INFO, "fn", "f.cpp", 2, LOGF_TAKE | 0x12, 25, 100, Log::process_args("after"));
    return true;
  };
  const std::string file = dir.path() + "/out.txt";
  FILE* out = fopen(file.c_str(), "wb+");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(write_both(out));
  EXPECT_EQ(read_file(file), want);  // flushed before the stream is closed
  fclose(out);
#ifndef _WIN32
  char* buf = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&buf, &size);
  ASSERT_NE(mem, nullptr);
  ASSERT_TRUE(write_both(mem));
  EXPECT_EQ(std::string(buf, size), want);
  fclose(mem);
  free(buf);
#endif
  // The logger's own file: the flushed line may go straight to the descriptor, but only after
  // what the stream still holds.
  ScopedEnv log_dir("TZQ_LOG", dir.path().c_str());
  ASSERT_TRUE(write_both(nullptr));
  const std::string own = read_file(dir.path() + HXC_LOG_SUBDIR + "tzqsvc_A" + HXC_LOG_SUFFIX);
  ASSERT_GE(own.size(), want.size()) << own;
  EXPECT_EQ(own.substr(own.size() - want.size()), want) << own;
}

TEST(LogStream, BinaryRecordWithoutCatalogText) {
  LoggerScope logger;
  TempDir dir;
  const std::string file = dir.path() + "/view.txt";
  FILE* out = fopen(file.c_str(), "wb+");
  {
    Log log;
    ASSERT_EQ(log.open("tzqmsg", out, 0x12, nullptr), 0);
    VList args;
    args.append(const_cast<char*>("first"), static_cast<s8>(1));
    args.append(const_cast<char*>("second"), static_cast<s8>(1));
    log.display_ldf_entry(SEV_ERR, 0, 0, 25 << 16 | 123, &args, 8);
    log.display_ldf_entry(SEV_WARN, 0, 0, 25 << 16 | 0, &args, 0);
  }
  fclose(out);
  const std::string text = read_file(file);
  const size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(text.substr(0, nl + 1),
            "Could not find message Q-16-25-123 : arg1 = first, arg2 = second\n");
  // The readable form of a message without number: time, mnemonic, severity, identifier and
  // the arguments.
  EXPECT_NE(text.find(" HXC WARNING Q-16-25-0  first second\n", nl), std::string::npos) << text;
}

}  // namespace
