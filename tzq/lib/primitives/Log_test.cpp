/*
 * Checks the logger on the caller's thread: how identifiers, tags and settings are parsed, how a
 * message record is built, and what reaches a log's stream, cache or queue. A typical test sets up
 * the logger through LoggerScope, opens a Log on a temporary file, logs statements and reads the
 * file back. Settings from the environment are put in place before the Log is constructed. Leaks
 * and reuse of records are judged by comparing tzq_mem counts before and after. The installed log
 * pointer, verify mode and the FFDC capture are shared by the whole process, so a test that
 * changes one puts it back before it ends.
 */
#include "lib/primitives/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/HXCLogHook.h"
#include "lib/primitives/LogTesting.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/VList.h"

namespace {

using log_testing::CapturedEntry;
using log_testing::LoggerScope;
using log_testing::RecordingCapture;
using log_testing::RecordingQueue;
using log_testing::ScopedEnv;

TEST(Log, MessageIdentifiers) {
  LoggerScope logger;
  struct Row {
    u32 category, number;
    size_t size;
    const char* want;
    int len;
  };
  // The length counts the trailing blank but not the terminator. Category 10000 is left out of the
  // identifier, so number 5 gives "Q-16-5 " and not "Q-16-10000-5 ". In the last row a size of 8
  // leaves 7 characters and the terminator.
  const Row rows[] = {
      {25, 32001, 64, "Q-16-25-32001 ", 14},
      {10000, 5, 64, "Q-16-5 ", 7},
      {1, 50879, 64, "Q-16-1-50879 ", 13},
      {25, 32001, 8, "Q-16-25", 7},  // bounded by the buffer
  };
  for (const Row& r : rows) {
    char buf[64];
    EXPECT_EQ(Log::create_umi(buf, r.size, r.category, r.number), r.len) << r.want;
    EXPECT_STREQ(buf, r.want);
  }
}

// Put together by hand, the identifier is exactly what the format "%s-%d-%d " ("%s-%d " for
// category 10000) gives, cut at every buffer size, for any value, negative ones included.
TEST(Log, MessageIdentifiersAreWhatTheFormatGivesAtEverySize) {
  LoggerScope logger;
  // The values sit where the digit count or the sign changes: 2147483648 is printed as -2147483648
  // and 4294967295 as -1.
  const u32 values[] = {0, 1, 9, 10, 25, 999, 50879, 65535, 2147483647u, 2147483648u, 4294967295u};
  for (u32 category : {0u, 1u, 25u, 10000u, 65535u, 4294967295u}) {
    for (u32 number : values) {
      char want[64];
      const int full = category == 10000u
                           ? snprintf(want, sizeof want, "%s-%d ", Log::origin(), static_cast<int>(number))
                           : snprintf(want, sizeof want, "%s-%d-%d ", Log::origin(),
                                      static_cast<int>(category), static_cast<int>(number));
      // Runs from a size of 1, which has room for the terminator alone, to one byte more than the
      // whole text and its terminator need.
      for (size_t size = 1; size <= static_cast<size_t>(full) + 2; ++size) {
        char buf[64];
        // The fill makes a stray write visible: the byte just behind the stated size must still be
        // 'z' afterwards.
        std::memset(buf, 'z', sizeof buf);
        const int len = Log::create_umi(buf, size, category, number);
        // For a full text of 14 characters and a size of 8, min(14, 7) keeps 7 characters; the
        // returned length is that of the cut text, not the full length snprintf would report.
        const std::string cut(want, std::min(static_cast<size_t>(full), size - 1));
        EXPECT_EQ(len, static_cast<int>(cut.size())) << category << " " << number << " " << size;
        EXPECT_EQ(std::string(buf), cut) << category << " " << number << " " << size;
        EXPECT_EQ(buf[size], 'z') << "written past the buffer";
      }
    }
  }
}

TEST(Log, OriginAndMnemonicComeFromInit) {
  // Init is called directly here, without a LoggerScope, so each init needs its own destroy. The
  // second one passes nulls and must give the defaults, with nothing left of "MNE" and "X-9".
  Log::init("MNE", "X-9", nullptr);
  char buf[64];
  Log::create_umi(buf, sizeof buf, 25, 1);
  EXPECT_STREQ(buf, "X-9-25-1 ");
  EXPECT_STREQ(Log::mnemonic(), "MNE");
  Log::destroy();
  Log::init(nullptr, nullptr, nullptr);
  Log::create_umi(buf, sizeof buf, 25, 1);
  EXPECT_STREQ(buf, "Q-16-25-1 ");
  EXPECT_STREQ(Log::mnemonic(), "HXC");
  Log::destroy();
}

TEST(Log, DebugTagNames) {
  struct Row {
    const char* name;
    int ndx;
  };
  // Case and the "DBG_" prefix do not matter, but the rest must match whole: "PINGX" and the
  // missing underscore in "DBG_NTEVENT" fail. A number counts from one, so "DBG_21" is index 20.
  const Row rows[] = {{"ping", 42},        {"DBG_PING", 42}, {"dbg_ping", 42},  {"PINGX", -1},
                      {nullptr, -1},       {"1", 0},         {"DBG_21", 20},    {"nt_event", 36},
                      {"DBG_NTEVENT", -1}, {"res2", 52},     {"", -1},          {"DBG_", -1}};
  for (const Row& r : rows) EXPECT_EQ(Log::get_dbgtag_ndx(r.name), r.ndx) << (r.name ? r.name : "null");
  EXPECT_STREQ(Log::dbg_lev_name(47), "DBG_LOCK");
  // An index or severity without a name gives an empty string, not null, so callers can print the
  // result unchecked.
  EXPECT_STREQ(Log::dbg_lev_name(53), "");
  EXPECT_STREQ(Log::app_sev_name(SEV_NOTE), "NOTICE");
  EXPECT_STREQ(Log::app_sev_name(SEV_APP_END), "");
  EXPECT_EQ(Log::log_tag_to_sev('C'), 2u);
  EXPECT_EQ(Log::log_tag_to_sev('a'), 4u);
  EXPECT_EQ(Log::logical_sev(SEV_WARN), 2u);
  // This 47 is a severity, not the tag index that names DBG_LOCK above: the index of ping is 42,
  // five lower.
  EXPECT_EQ(Log::logical_sev(DBG_PING), 47u);
}

TEST(Log, TagsFromTheEnvironmentAreEnabledAndFlushed) {
  // Comma, blank and semicolon all separate names, case is ignored, and the unknown name is passed
  // over without spoiling the others.
  ScopedEnv tags("TZQ_DEBUG_LOG_TAGS", "ping, LOCK;bogus");
  Log log;
  for (int t = 0; t < Log::kTagCount; ++t) {
    // Compared for equality over every tag, so a stray bit on a tag that was not listed fails as
    // well.
    const s32 want = (t == DBG_PING || t == DBG_LOCK) ? Log::kTagEnabled | Log::kTagFlush : 0;
    EXPECT_EQ(log.debug_flag(static_cast<u32>(t)), want) << Log::dbg_lev_name(static_cast<u32>(t));
  }
  char buf[128] = "";
  log.get_all_set_dbg_tags(buf, sizeof buf);
  EXPECT_STREQ(buf, "DBG_PING DBG_LOCK ");
  // Enabled at run time: not flushed.
  EXPECT_EQ(log.enable_debug("timer"), 0);
  EXPECT_EQ(log.debug_flag(DBG_TIMER), Log::kTagEnabled);
  EXPECT_EQ(log.enable_debug("nosuch"), -1);
  // Not opened yet: no tag counts as enabled.
  EXPECT_EQ(log.is_enabled(DBG_PING), 0);
  log.reset_debug_tags();
  EXPECT_EQ(log.debug_flag(DBG_PING), 0);
}

TEST(Log, SizeLimitFromTheEnvironment) {
  struct Row {
    const char* value;
    s32 want;
  };
  // Unset gives 0x2000000 (32 MiB). Anything below 65536 is raised to it, negative numbers and
  // text that is no number included, and a value too large for 32 bits stops at 0x7FFFFFFF.
  const Row rows[] = {{nullptr, 0x2000000}, {"1000", 65536},   {"65535", 65536}, {"65536", 65536},
                      {"100000", 100000},   {"-5", 65536},     {"junk", 65536},
                      {"99999999999", 0x7FFFFFFF}};
  for (const Row& r : rows) {
    ScopedEnv e("HXC_LOG_MAXLEN", r.value);
    Log log;
    EXPECT_EQ(log.get_maxlen(), r.want) << (r.value ? r.value : "unset");
  }
}

TEST(Log, BinaryLoggingSwitch) {
  struct Row {
    const char* value;
    bool on;
  };
  // The switch is on unless told otherwise: unset counts as on, as does a number other than zero,
  // while "no" turns it off just as "0" does.
  const Row rows[] = {{nullptr, true}, {"1", true}, {"7", true}, {"0", false}, {"no", false}};
  for (const Row& r : rows) {
    ScopedEnv e("TZQ_ENABLE_LDF", r.value);
    Log log;
    EXPECT_EQ(log.ldf_enabled(), r.on) << (r.value ? r.value : "unset");
  }
}

TEST(Log, SyslogFacilities) {
  struct Row {
    const char* name;
    s32 want;
  };
  // Each local facility is 0x8000 plus 0x800 times its digit, so local3 is 0x8000 + 0x1800 =
  // 0x9800. No name at all gives 0, an unknown one -1, and "LOG_LOCAL33" must not pass for local3.
  const Row rows[] = {{"log_local3", 0x9800}, {"LOG_LOCAL0", 0x8000}, {"Log_Local7", 0xB800},
                      {"LOG_USER", -1},       {"LOG_LOCAL8", -1},     {"", 0},
                      {nullptr, 0},           {"LOG_LOCAL33", -1}};
  for (const Row& r : rows) EXPECT_EQ(Log::verify_facility(r.name), r.want) << (r.name ? r.name : "null");
}

TEST(Log, ProcessArgsKeepsTextAndEachArgument) {
  // "%-*s" consumes two arguments, the width 4 and "ab", but is kept as one, already padded: "ab
  // ". The width does not appear in the list below.
  MsgStruct* m = Log::process_args("%s has %d of %-*s", "node1", 3, 4, "ab");
  EXPECT_STREQ(m->find(MSGID_TEXT)->getstr(), "node1 has 3 of ab  ");
  std::vector<std::string> args;
  for (const MsgElem* e = m->find(MSGID_ARGS); e != nullptr; e = e->next()) args.push_back(e->getstr());
  EXPECT_EQ(args, (std::vector<std::string>{"node1", "3", "ab  "}));
  delete m;

  MsgStruct* r = Log::mk_log_msg_msgstruct(25, 16001, "Scheduling class (%s) is not supported", "XX");
  EXPECT_STREQ(r->find(MSGID_TEXT)->getstr(), "Scheduling class (XX) is not supported");
  // The category goes in the upper 16 bits and the number in the lower: 25 * 65536 + 16001 =
  // 1654401.
  EXPECT_EQ(r->find(MSGID_CATALOG_ID)->gets32(), 25 << 16 | 16001);
  EXPECT_EQ(r->find(MSGID_ERROR_FLAG)->gets32(), -1);
  EXPECT_STREQ(r->find(MSGID_ARGS)->getstr(), "XX");
  delete r;

  // Debug text comes back as a character array and not as a record, so the caller releases it with
  // delete[].
  char* t = Log::process_dbg_args("tag %d", 9);
  EXPECT_STREQ(t, "tag 9");
  delete[] t;
}

// A log that, while it writes a line, has another statement logged on the same thread.
class ReentrantLog : public Log {
 public:
  Log* inner = nullptr;
  void write_app(u32 sev, const char* function, const char* file, u32 line, u32 flags,
                 u32 category, u32 number, MsgStruct* record) override {
    // Logged while `record` already holds the outer text. If both statements were built in the
    // same record, the outer line below would come out with the inner text.
    if (inner != nullptr) Log::log_app(inner, SEV_INFO, "f", __FILE__, 1, 25, 2, "inner %d", 7);
    Log::write_app(sev, function, file, line, flags, category, number, record);
  }
};

// Reads from the start whatever the stream's position, and leaves it at the end. Lines keep their
// newline; one longer than 1023 characters would come back in pieces.
std::vector<std::string> lines_of(FILE* fp) {
  rewind(fp);
  std::vector<std::string> out;
  char buf[1024];
  while (fgets(buf, sizeof buf, fp)) out.emplace_back(buf);
  return out;
}

TEST(Log, StatementsWrittenAtOnceKeepOnlyTheirOwnTextAndArguments) {
  LoggerScope logger;
  Log log;
  FILE* sink = tmpfile();
  ASSERT_EQ(log.open("lines", sink, 0x12, nullptr), 0);
  log.set_cache_enabled();
  const std::string long_arg(300, 'q');
  Log::log_app(&log, SEV_INFO, "f", __FILE__, 1, 25, 10, "group %s on node %d", "payroll", 3);
  Log::log_app(&log, SEV_WARN, "f", __FILE__, 1, 25, 11, "long %s", long_arg.c_str());
  // Follows the long statement without arguments of its own, so anything left in a reused record
  // would show up here.
  Log::log_app(&log, SEV_ERR, "f", __FILE__, 1, 25, 12, "plain");
  // Counted only after three statements, when the thread's kept record already exists, so that the
  // fourth can add nothing but its cached copy.
  const s32 live = tzq_mem.count(MEM_MSGSTRUCT);
  Log::log_app(&log, SEV_INFO, "f", __FILE__, 1, 25, 13, "%d-%d-%d", 1, 2, 3);
  // The statement's record is kept for the thread's next one, never piled up.
  EXPECT_EQ(tzq_mem.count(MEM_MSGSTRUCT), live + 1);  // the new cached copy
  EXPECT_EQ(lines_of(sink), (std::vector<std::string>{
                                "HXC INFO Q-16-25-10 group payroll on node 3\n",
                                "HXC WARNING Q-16-25-11 long " + long_arg + "\n",
                                "HXC ERROR Q-16-25-12 plain\n", "HXC INFO Q-16-25-13 1-2-3\n"}));
  const std::vector<std::vector<std::string>> want_args = {
      {"payroll", "3"}, {long_arg}, {}, {"1", "2", "3"}};
  std::vector<std::vector<std::string>> args;
  for (VElem* v = log.cache_vlistp()->head(); v != nullptr; v = v->next()) {
    // Added before the arguments are looked up, so that a statement without any, such as "plain",
    // still has its empty entry.
    args.emplace_back();
    for (const MsgElem* e = v->getmsg()->find(MSGID_FWD_ARGS); e != nullptr; e = e->next())
      args.back().emplace_back(e->getstr());
  }
  EXPECT_EQ(args, want_args);
  fclose(sink);
}

TEST(Log, StatementLoggedWhileALineIsWrittenGetsItsOwnRecord) {
  LoggerScope logger;
  Log inner;
  FILE* inner_sink = tmpfile();
  ASSERT_EQ(inner.open("inner", inner_sink, 0x12, nullptr), 0);
  ReentrantLog outer;
  FILE* outer_sink = tmpfile();
  ASSERT_EQ(outer.open("outer", outer_sink, 0x12, nullptr), 0);
  outer.inner = &inner;
  const s32 before = tzq_mem.count(MEM_MSGSTRUCT);
  Log::log_app(&outer, SEV_INFO, "f", __FILE__, 1, 25, 1, "outer %s", "text");
  Log::log_app(&outer, SEV_INFO, "f", __FILE__, 1, 25, 1, "outer %s", "again");
  // Two outer and two nested statements have run. At most the one record kept for the thread may
  // remain, and it may already have existed before the count.
  EXPECT_LE(tzq_mem.count(MEM_MSGSTRUCT), before + 1);
  EXPECT_EQ(lines_of(outer_sink), (std::vector<std::string>{"HXC INFO Q-16-25-1 outer text\n",
                                                            "HXC INFO Q-16-25-1 outer again\n"}));
  EXPECT_EQ(lines_of(inner_sink), (std::vector<std::string>{"HXC INFO Q-16-25-2 inner 7\n",
                                                            "HXC INFO Q-16-25-2 inner 7\n"}));
  fclose(outer_sink);
  fclose(inner_sink);
}

TEST(Log, InvalidMessageBecomesAnAdministrativeMessage) {
  LoggerScope logger;
  std::vector<CapturedEntry> captured;
  Log::set_ffdc_instance(new RecordingCapture(&captured));
  Log::enable_ffdc();
  {
    RecordingQueue queue;
    Log log;
    // The null message is what makes the call invalid. The severity, category, number and function
    // name given here are all replaced by those of the administrative message, which must reach
    // both the queue and the capture.
    log.write_buf("caller", __FILE__, 1, SEV_INFO, 0, 25, 7, nullptr, "ignored");
    ASSERT_EQ(RecordingQueue::records().size(), 1u);
    const log_testing::QueuedRecord& r = RecordingQueue::records()[0];
    EXPECT_TRUE(r.admin);
    EXPECT_EQ(r.sev, static_cast<u32>(SEV_ERR));
    EXPECT_EQ(r.cat, 1u);
    EXPECT_EQ(r.id, 50879u);
    EXPECT_EQ(r.function, "write_buf");
    EXPECT_EQ(r.text, "Invalid log message.");
    char umi[32];
    Log::create_umi(umi, sizeof umi, r.cat, r.id);
    EXPECT_STREQ(umi, "Q-16-1-50879 ");
  }
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].text, "Invalid log message.");
  EXPECT_EQ(captured[0].number, 50879u);
  EXPECT_EQ(captured[0].category, 1u);
  Log::disable_ffdc();
  // The capture was given a pointer to the local vector, so it is uninstalled before the vector
  // goes out of scope.
  Log::set_ffdc_instance(nullptr);
}

TEST(Log, ProducersQueueWhileTheWriterThreadRuns) {
  LoggerScope logger;
  // Takes the place of the writer: statements are queued to it and recorded, and no thread is
  // started.
  RecordingQueue queue;
  Log log;
  FILE* sink = tmpfile();
  ASSERT_EQ(log.open("queued", sink, 0x12, nullptr), 0);
  log.enable_debug("ping");
  _unified_log_function__ = &log;
  const s32 before = tzq_mem.count(MEM_MSGSTRUCT);
  TZQ_LOG_APP(SEV_WARN, 123, "warned %s", "x");
  TZQ_LOG_DBG(DBG_PING, "pinged %d", 5);
  // Dropped before it reaches the queue, which is why four statements leave three records.
  TZQ_LOG_DBG(DBG_LOCK, "not enabled");
  log.write_buf("f", __FILE__, 2, SEV_INFO, 0, 25, 9, "buf", "a1");
  _unified_log_function__ = nullptr;
  // The caller's record is freed: the queue holds a copy (and the recorder freed that).
  EXPECT_EQ(tzq_mem.count(MEM_MSGSTRUCT), before);
  auto& recs = RecordingQueue::records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].text, "warned x");
  EXPECT_EQ(recs[0].id, 123u);
  EXPECT_EQ(recs[0].cat, 25u);
  // The flag makes whoever writes the record free it, so it has to travel with the queued copy.
  EXPECT_EQ(recs[0].flags & LOGF_TAKE, LOGF_TAKE);
  EXPECT_EQ(recs[1].text, "pinged 5");
  EXPECT_EQ(recs[1].flags & LOGF_DEBUG, LOGF_DEBUG);
  EXPECT_EQ(recs[2].text, "buf");
  // Nothing was written on the caller's thread.
  EXPECT_EQ(ftell(sink), 0);
  fclose(sink);
}

TEST(Log, VerifyModeWritesNothingButFreesTheRecord) {
  LoggerScope logger;
  Log log;
  FILE* sink = tmpfile();
  ASSERT_EQ(log.open("verify", sink, 0x12, nullptr), 0);
  Log::set_verify_mode();
  const s32 before = tzq_mem.count(MEM_MSGSTRUCT);
  log.write_app(SEV_ERR, "f", __FILE__, 1, LOGF_TAKE, 25, 1, Log::process_args("hidden"));
  EXPECT_EQ(tzq_mem.count(MEM_MSGSTRUCT), before);
  // The position counts buffered bytes too, so zero means that nothing was even handed to the
  // stream.
  EXPECT_EQ(ftell(sink), 0);
  // LOGF_COMBINE lets a message through in verify mode.
  log.write_app(SEV_ERR, "f", __FILE__, 1, LOGF_TAKE | LOGF_COMBINE, 25, 1, Log::process_args("shown"));
  EXPECT_GT(ftell(sink), 0);
  Log::set_verify_mode(false);
  fclose(sink);
}

TEST(Log, PlatformMessagesReachTheNormalLog) {
  LoggerScope logger;
  Log log;
  FILE* sink = tmpfile();
  ASSERT_EQ(log.open("platform", sink, 0x12, nullptr), 0);
  log.enable_debug("thread");
  _unified_log_function__ = &log;
  // The platform's macros name no log: they reach whichever one is installed, and debug messages
  // pass only if that log has the tag enabled.
  HXC_LOG_WARN(13162, "Thread creation failed - error(%d)", 11);
  HXC_LOG_DEBUG(DBG_THREAD, "thread %s", "started");
  HXC_LOG_DEBUG(DBG_LOCK, "dropped");
  _unified_log_function__ = nullptr;
  rewind(sink);
  char buf[512];
  std::string all;
  while (fgets(buf, sizeof buf, sink)) all += buf;
  fclose(sink);
  EXPECT_NE(all.find("HXC WARNING Q-16-25-13162 Thread creation failed - error(11)\n"), std::string::npos) << all;
  EXPECT_NE(all.find("HXC DBG_THREAD Q-16-25-0 thread started\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("dropped"), std::string::npos);
}

TEST(Log, RegistryFindsOpenLogsByName) {
  EXPECT_EQ(Log_obj("x"), nullptr);  // before init
  LoggerScope logger;
  Log a, b;
  FILE* sink = tmpfile();
  ASSERT_EQ(a.open("one", sink, 0, nullptr), 0);
  // A name already in use gives 1 and a null name 2. Neither failure disturbs the entry of the log
  // that holds the name.
  EXPECT_EQ(b.open("one", sink, 0, nullptr), 1);
  EXPECT_EQ(b.open(nullptr, sink, 0, nullptr), 2);
  EXPECT_EQ(Log_obj("one"), &a);
  EXPECT_EQ(Log_obj(nullptr), nullptr);
  {
    Log c;
    ASSERT_EQ(c.open("two", sink, 0, nullptr), 0);
    EXPECT_EQ(Log_obj("two"), &c);
  }
  // Destroying a log takes its name out of the registry and leaves the others findable. The stream
  // is shared and stays open until the test closes it.
  EXPECT_EQ(Log_obj("two"), nullptr);
  EXPECT_EQ(Log_obj("one"), &a);
  fclose(sink);
}

TEST(Log, OpenBeforeInitFails) {
  // There is no LoggerScope here on purpose, and the test relies on earlier ones having undone
  // their init.
  Log log;
  EXPECT_EQ(log.open("early", stdout, 0, nullptr), 9);
}

}  // namespace
