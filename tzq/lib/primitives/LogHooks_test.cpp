// The logger's plug points: what a binary-log writer and a message catalog are handed.
#include "lib/primitives/LogHooks.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/primitives/Log.h"
#include "lib/primitives/LogTesting.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/ObjTag.h"
#include "lib/primitives/VList.h"

namespace {

using log_testing::LoggerScope;
using log_testing::RecordingQueue;
using log_testing::ScopedEnv;
using log_testing::TempDir;

// Holds copies of the texts, so a recorded call can still be checked after the pointers passed to
// the writer are gone. The message time is left out.
struct LdfCall {
  u32 sev, obj_tag, catid, line, sequence;
  std::string function, file;
  std::vector<std::string> args;
};

// Shared by every writer in the process, in the order of the calls. The fixture clears both lists
// before each test, so counts start at zero.
std::vector<LdfCall>& ldf_calls() {
  static std::vector<LdfCall> c;
  return c;
}
std::vector<std::string>& ldf_opened() {
  static std::vector<std::string> o;
  return o;
}
// Read when a writer is opened, so a test must set it before it calls `open` on its log.
bool g_ldf_fails = false;

class RecordingWriter : public LogBinaryWriter {
 public:
  s32 write(u32 sev, time_t, u32 obj_tag, u32 catid, u32 line, u32 sequence, const char* function,
            const char* file, const char* const* args, int nargs) override {
    // A null function or file is kept as an empty string, because a std::string must not be built
    // from a null pointer. The entries of `args` get no such check.
    LdfCall c{sev, obj_tag, catid, line, sequence, function ? function : "", file ? file : "", {}};
    for (int i = 0; i < nargs; ++i) c.args.push_back(args[i]);
    ldf_calls().push_back(c);
    return 0;
  }
};

LogBinaryWriter* open_writer(const char* name, u32) {
  // The name is recorded before the outcome is chosen, so a failed opening is listed too.
  ldf_opened().push_back(name);
  return g_ldf_fails ? nullptr : new RecordingWriter;
}

const LogBinaryLogHook kLdfHook{nullptr, nullptr, &open_writer};

class BinaryLog : public ::testing::Test {
 protected:
  // `dir_` is declared before `env_`, so the directory exists by the time its path goes into the
  // environment.
  BinaryLog() : env_("TZQ_LOG", dir_.path().c_str()), ldf_("TZQ_ENABLE_LDF", nullptr) {
    ldf_calls().clear();
    ldf_opened().clear();
    g_ldf_fails = false;
    previous_ = Log::set_binary_log_hook(&kLdfHook);
  }
  // Runs before the members are destroyed, so the earlier hook is back before `logger_` ends.
  ~BinaryLog() override { Log::set_binary_log_hook(previous_); }

  TempDir dir_;
  ScopedEnv env_;
  ScopedEnv ldf_;
  LoggerScope logger_;
  const LogBinaryLogHook* previous_;
};

TEST_F(BinaryLog, ApplicationMessagesReachTheWriter) {
  Log log;
  ASSERT_EQ(log.open("tzqd", nullptr, 0, nullptr), 0);
  log.enable_debug("ping");
  // Seven arguments go in, but the writer is expected to receive only the first six.
  MsgStruct* rec = Log::process_args("%s %s %s %s %s %s %s", "1", "2", "3", "4", "5", "6", "7");
  log.write_app(SEV_WARN, "fn", "/src/lib/Unit.cpp", 33, LOGF_TAKE | LOGF_NO_EVENT | LOGFLAG_OBJ_GRP, 25, 900, rec);
  // With message number 0 the writer gets the finished text "plain 1" as its single argument and
  // the file with its full path; the numbered message above gets its separate arguments and the
  // bare file name.
  log.write_app(SEV_INFO, "raw", "/src/lib/Raw.cpp", 4, LOGF_TAKE | LOGF_NO_EVENT, 25, 0,
                Log::process_args("plain %d", 1));
  log.write_dbg(DBG_PING, "dbg", "/src/x.cpp", 1, 0, 25, 0, const_cast<char*>("never binary"));
  ASSERT_EQ(ldf_opened(), (std::vector<std::string>{"tzqd"}));
  ASSERT_EQ(ldf_calls().size(), 2u);
  const LdfCall& a = ldf_calls()[0];
  EXPECT_EQ(a.sev, static_cast<u32>(SEV_WARN));
  EXPECT_EQ(a.obj_tag, static_cast<u32>(OBJTAG_GRP));
  EXPECT_EQ(a.catid, 25u << 16 | 900u);
  EXPECT_EQ(a.line, 33u);
  EXPECT_EQ(a.sequence, 0xFFFFFFFFu);
  EXPECT_EQ(a.function, "fn");
  EXPECT_EQ(a.file, "Unit.cpp");
  EXPECT_EQ(a.args, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  const LdfCall& b = ldf_calls()[1];
  EXPECT_EQ(b.file, "/src/lib/Raw.cpp");
  EXPECT_EQ(b.args, (std::vector<std::string>{"plain 1"}));
}

TEST_F(BinaryLog, AWriterThatCannotOpenIsReportedAndTurnedOff) {
  g_ldf_fails = true;
  // Must exist before `open`, since the failure is reported during that call.
  RecordingQueue queue;  // catches the administrative message
  FILE* stream = tmpfile();
  Log log;
  ASSERT_EQ(log.open("tzqd", stream, 0, nullptr), 0);
  EXPECT_FALSE(log.ldf_enabled());
  ASSERT_EQ(RecordingQueue::records().size(), 1u);
  const log_testing::QueuedRecord& r = RecordingQueue::records()[0];
  EXPECT_TRUE(r.admin);
  EXPECT_EQ(r.cat, 1u);
  EXPECT_EQ(r.id, 50878u);
  EXPECT_EQ(r.sev, static_cast<u32>(SEV_ERR));
  EXPECT_EQ(r.text, "There is an error opening the LDF file for 'tzqd'.");
  fclose(stream);
}

// A catalog of two texts: (25, 7) "Translated %s" and the severity names.
void* cat_open(const char* dir, const char* module, const char* language) {
  // The null test below has to come before the comparison with "en", which builds a std::string.
  // The handle 0x1 is only a non-null marker: the other catalog functions here ignore it.
  if (std::string(module) != "VZT" || std::string(dir) != "/msgs") return nullptr;
  // The system's language is not there; English is.
  if (language == nullptr) return nullptr;
  return std::string(language) == "en" ? reinterpret_cast<void*>(0x1) : nullptr;
}
void cat_close(void*) {}
s32 cat_change(void*, const char* language) { return std::string(language) == "fr" ? 0 : 1; }
char* cat_text(const std::string& s, size_t* size) {
  // Allocated with new[] as the hook demands, and the size counts the terminator: "FEHLER" gives
  // 7.
  char* t = new char[s.size() + 1];
  std::memcpy(t, s.c_str(), s.size() + 1);
  *size = s.size() + 1;
  return t;
}
char* cat_get(void*, u32 category, u32 number, const char* const* args, int nargs, size_t* size) {
  // Of the severity names only the one for SEV_ERR exists, so SEV_WARN shows the fallback to the
  // built-in "WARNING".
  if (category == 0xFFFE && number == SEV_ERR) return cat_text("FEHLER", size);
  if (category == 25 && number == 7) return cat_text(std::string("Translated ") + (nargs > 0 ? args[0] : "???"), size);
  return nullptr;
}
const LogCatalogHook kCatalog{&cat_open, &cat_close, &cat_change, &cat_get};

TEST(LogCatalog, TerminalStreamsUseCatalogTexts) {
  LoggerScope logger;
  ScopedEnv dir("TZQ_MESSAGES_DIR", "/msgs");
  // Installed before the log is opened and put back only after the block below has destroyed that
  // log.
  const LogCatalogHook* previous = Log::set_catalog_hook(&kCatalog);
  std::string out;
  {
    Log log;
    ASSERT_EQ(log.open("tzqsvc", stdout, 0x12, nullptr), 0);
    EXPECT_STREQ(log.get_sev(SEV_ERR), "FEHLER");
    EXPECT_STREQ(log.get_sev(SEV_WARN), "WARNING");
    testing::internal::CaptureStdout();
    log.write_app(SEV_ERR, "f", "f.cpp", 1, LOGF_TAKE, 25, 7, Log::process_args("built-in %s", "arg"));
    // The catalog has no number 8, so the built-in text is printed.
    log.write_app(SEV_ERR, "f", "f.cpp", 1, LOGF_TAKE, 25, 8, Log::process_args("no text %s", "arg"));
    // Number 7 is in the catalog, yet with seven arguments the built-in format is expected:
    // "abcdefg", not "Translated a".
    log.write_app(SEV_ERR, "f", "f.cpp", 1, LOGF_TAKE, 25, 7,
                  Log::process_args("%s%s%s%s%s%s%s", "a", "b", "c", "d", "e", "f", "g"));
    VList args;
    args.append(const_cast<char*>("v"), static_cast<s8>(1));
    // The identifier 25 << 16 | 7 is 1638407, which appears in the delimited output next to the 3
    // and 1000 passed here.
    log.display_ldf_entry(SEV_ERR, 3, 1000, 25 << 16 | 7, &args, 8);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.set_lang("fr"), 0);
    EXPECT_EQ(log.set_lang("xx"), 7);
  }
  Log::set_catalog_hook(previous);
  EXPECT_EQ(out,
            "HXC FEHLER Q-16-25-7 Translated arg\n"
            "HXC FEHLER Q-16-25-8 no text arg\n"
            "HXC FEHLER Q-16-25-7 abcdefg\n"
            "{@@@}1{@@}Translated v{@@}3{@@}1000{@@}1638407{@@}v{@@@}\n");
}

}  // namespace
