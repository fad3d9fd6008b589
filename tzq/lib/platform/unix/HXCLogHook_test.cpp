/*
 * Checks that messages reach the installed sink with their severity, category, number, source
 * place and text, and that they vanish while none is installed. The hook is shared by the whole
 * process, so a test must leave it as it found it. Most use a capturing sink whose records are
 * fetched with take or app; one installs a hand-made sink and restores the earlier one itself.
 */
#include "lib/platform/HXCLogHook.h"

#include <gtest/gtest.h>

#include "lib/platform/unix/CapturingLogSink.h"

// The numbering is shared with the logger, log files and binary logs written by older
// releases; a shifted value would mislabel every stored record.
static_assert(SEV_CRIT == 0 && SEV_ERR == 1 && SEV_WARN == 2 && SEV_NOTE == 3 &&
              SEV_INFO == 4 && SEV_APP_END == 5);
// Numbered names count from one while values count from zero: DBG_21 is 20, and the named levels
// follow from 21.
static_assert(DBG_1 == 0 && DBG_2 == 1 && DBG_21 == 20 && DBG_AGTRACE == 21);
static_assert(DBG_JOIN == 34 && DBG_NTEVENT == 36, "35 stays unassigned");
static_assert(DBG_PING == 42 && DBG_LOCK == 47 && DBG_THREAD == 48 && DBG_RES2 == 52 &&
              DBG_LEV_END == 53);
static_assert(sizeof(ulog_app_sev) == 4 && sizeof(ulog_dbg_lev) == 4);

TEST(HXCLogHook, DropsMessagesWhileNoSinkIsInstalled) {
  {
    CapturingLogSink sink;
    HXCLogApp(SEV_WARN, 25, 100, "first %d", 1);
    ASSERT_EQ(sink.take().size(), 1u);
    // Kept so that the same sink goes back before the scope ends. After the scope the hook must be
    // null again.
    const HXCLogSink* installed = HXCGetLogHook();
    EXPECT_EQ(HXCSetLogHook(nullptr), installed);
    HXCLogApp(SEV_WARN, 25, 101, "dropped");
    HXCLogDebug(DBG_THREAD, "dropped");
    EXPECT_TRUE(sink.take().empty());
    HXCSetLogHook(installed);
  }
  EXPECT_EQ(HXCGetLogHook(), nullptr);
  HXCLogApp(SEV_ERR, 25, 102, "no sink, no effect");
}

TEST(HXCLogHook, PassesSeverityCategoryNumberAndFormattedText) {
  CapturingLogSink sink;
  HXCLogApp(SEV_ERR, 1, 50879, "value %s and %d%%", "x", 7);
  auto records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].debug);
  EXPECT_EQ(records[0].level, static_cast<u32>(SEV_ERR));
  EXPECT_EQ(records[0].category, 1u);
  EXPECT_EQ(records[0].msgnum, 50879u);
  EXPECT_EQ(records[0].text, "value x and 7%");
}

namespace {
// Holds the line of the function just below, so the two must stay adjacent with the macro on that
// one line.
const u32 kWarnLine = __LINE__ + 1;
void warn_from_here() { HXC_LOG_WARN(13162, "Could not create thread"); }
}  // namespace

TEST(HXCLogHook, WarningMacroNamesItsStatementAndCategory25) {
  CapturingLogSink sink;
  warn_from_here();
  auto records = sink.app(13162);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, static_cast<u32>(SEV_WARN));
  EXPECT_EQ(records[0].category, 25u);
  EXPECT_EQ(records[0].text, "Could not create thread");
  EXPECT_EQ(records[0].line, kWarnLine);
  EXPECT_EQ(records[0].function, "warn_from_here");
}

TEST(HXCLogHook, SendsDebugLinesOnlyForWantedTags) {
  // Only the thread tag is wanted, so the lock line is filtered out and one record remains.
  CapturingLogSink sink({DBG_THREAD});
  HXCLogDebug(DBG_LOCK, "lock line %d", 1);
  HXC_LOG_DEBUG(DBG_THREAD, "thread line %d", 2);
  auto records = sink.take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].debug);
  EXPECT_EQ(records[0].level, static_cast<u32>(DBG_THREAD));
  EXPECT_EQ(records[0].text, "thread line 2");
}

TEST(HXCLogHook, SinkWithoutTagQueryTakesEveryDebugLine) {
  // Static, because the writer is a plain function pointer and its lambda can capture nothing.
  // Clearing it keeps a repeated run from seeing old lines.
  static std::vector<std::string> lines;
  lines.clear();
  static const HXCLogSink sink{
      nullptr, nullptr, [](u32, const char*, const char*, u32, const char* fmt, va_list args) {
        char text[64];
        vsnprintf(text, sizeof text, fmt, args);
        lines.push_back(text);
      },
      nullptr};
  const HXCLogSink* before = HXCSetLogHook(&sink);
  HXCLogDebug(DBG_LOCK, "tag %d", 47);
  HXCLogApp(SEV_WARN, 25, 1, "no application writer: dropped");
  HXCSetLogHook(before);
  EXPECT_EQ(lines, std::vector<std::string>{"tag 47"});
}
