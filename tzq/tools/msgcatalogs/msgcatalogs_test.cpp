// The catalogs built with the tree and the catalog tools together: a source compiled and
// indexed by the tools is read back by the catalog reader, and the tools print from the HXCIN
// catalog the build made of their own texts.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdarg>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "common/i18n.h"
#include "tools/codetexts/CodeTexts.h"
#include "lib/platform/unix/PlatformTesting.h"
#include "tools/msgcatio/MsgcatTesting.h"

using msgcat_testing::utf16;

namespace {

std::string formatted(i18nHandle* h, u32 category, u32 id, const char* default_text, ...) {
  va_list ap;
  va_start(ap, default_text);
  char* text = nullptr;
  size_t size = 0;
  const s32 rc = i18nGetMsgV(h, category, id, &text, &size, default_text, ap);
  va_end(ap);
  return rc == 0 && text != nullptr ? std::string(text, size - 1) : "(none: " + std::to_string(rc) + ")";
}

// Runs a tool in `dir` with the tree's catalogs, or another home.
tool_testing::ProgramRun run(const std::string& dir, const char* tool,
                             const std::vector<std::string>& args,
                             const std::string& home = QLNS_CATALOG_HOME) {
  return msgcat_testing::run_in(dir, tool, args, home);
}

}  // namespace

TEST(MessageCatalogs, CompiledAndIndexedSourceIsReadBackWithItsEscapesResolved) {
  I18nTempDir root;
  const std::string dir = root.mkdirs("messages/en");
  i18n_write_file(dir + "/vzq77.smc", utf16("#!module=VZQ\n#!language=en\n#!version=3.1\n#!category=77\n"
                                            "100 { \"Tab\\there \\\"%s\\\"\\n\" }\n"
                                            "102 { \"\xc3\xbc %s\" }\n"));
  i18n_write_file(dir + "/vzq78.smc", utf16("#!module=VZQ\n#!language=en\n#!version=3.1\n#!category=78\n"
                                            "5 { \"other category\" }\n"));
  for (const char* src : {"vzq77.smc", "vzq78.smc"}) ASSERT_EQ(run(dir, MSGCATGEN_BIN, {src}).status, 0);
  ASSERT_EQ(run(dir, MSGCATMAP_BIN, {"-create", "en", "VZQ"}).status, 0);
  i18nHandle h = nullptr;
  ASSERT_EQ(i18nOpen(&h, root.path().c_str(), "VZQ", "en"), 0);
  EXPECT_EQ(formatted(&h, 77, 100, "%s", "x"), "Tab\there \"x\"\n");
  EXPECT_EQ(formatted(&h, 77, 102, "%s", "y"), "\xc3\xbc y");
  EXPECT_EQ(formatted(&h, 78, 5, "t"), "other category");
  EXPECT_EQ(formatted(&h, 77, 101, "%s", "x"), "(none: 3)");  // a hole
  u32 lo = 0, hi = 0;
  ASSERT_EQ(i18nGetIDRange(&h, 77, &lo, &hi), 0);
  EXPECT_EQ(lo, 100u);
  EXPECT_EQ(hi, 102u);
  i18nClose(&h);

  // The index as a Windows build writes it, every line end CR LF, reads the same.
  std::string index = i18n_read_file(dir + "/VZQ.msgcatmap");
  ASSERT_EQ(index.find('\r'), std::string::npos);
  std::string crlf;
  for (char c : index) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  i18n_write_file(dir + "/VZQ.msgcatmap", crlf);
  ASSERT_EQ(i18nOpen(&h, root.path().c_str(), "VZQ", "en"), 0);
  EXPECT_EQ(formatted(&h, 77, 100, "%s", "z"), "Tab\there \"z\"\n");
  EXPECT_EQ(formatted(&h, 78, 5, "t"), "other category");
  i18nClose(&h);
}

namespace {

// A copy of the tree's catalogs below `home` whose HXCIN source says message 10021 otherwise,
// compiled and indexed by the tools.
void changed_copy(const std::string& home) {
  std::filesystem::create_directories(home);
  std::filesystem::copy(std::string(QLNS_CATALOG_HOME) + "/messages", home + "/messages",
                        std::filesystem::copy_options::recursive);
  const std::string dir = home + "/messages/en";
  std::string smc = i18n_read_file(dir + "/HXCIN.smc");
  const std::string from = "\"Message ID %s is out of order (file: %s, line: %s)\"";
  ASSERT_NE(smc.find(from), std::string::npos);
  smc.replace(smc.find(from), from.size(), "\"Kennung %s steht nicht in Folge (%s, Zeile %s)\"");
  i18n_write_file(dir + "/HXCIN.smc", smc);
  ASSERT_EQ(run(dir, MSGCATGEN_BIN, {"-ascii", "HXCIN.smc"}).status, 0);
  ASSERT_EQ(run(dir, MSGCATMAP_BIN, {"-create", "en", "HXCIN"}).status, 0);
}

const char kChanged[] =
    "msgcatgen ERROR Q-33-1000-10021 Kennung 5 steht nicht in Folge (x.smc, Zeile 6)\n"
    "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = -1]\n";

void out_of_order_source(const std::string& dir) {
  i18n_write_file(dir + "/x.smc", utf16(msgcat_testing::header() + "6 {\"a\"}\n5 {\"b\"}\n"));
}

}  // namespace

TEST(MessageCatalogs, TheToolsPrintFromTheTreesCatalogAndFromAChangedCopy) {
  I18nTempDir work;
  out_of_order_source(work.path());
  const std::string english =
      "msgcatgen ERROR Q-33-1000-10021 Message ID 5 is out of order (file: x.smc, line: 6)\n"
      "msgcatgen ERROR Q-33-1000-10013 Unable to create BMC file [ret = -1]\n";
  EXPECT_EQ(run(work.path(), MSGCATGEN_BIN, {"x.smc"}).out, english);
  I18nTempDir home;
  changed_copy(home.path());
  EXPECT_EQ(run(work.path(), MSGCATGEN_BIN, {"x.smc"}, home.path()).out, kChanged);
}

// Without HXC_HOME the catalogs are those of the product's home, "/opt/QLNShxc": here a
// directory of the test's own bound over /opt in a private mount namespace.
TEST(MessageCatalogs, WithoutHxcHomeTheProductsHomeIsRead) {
  I18nTempDir work, opt;
  out_of_order_source(work.path());
  changed_copy(opt.path() + "/QLNShxc");
  fflush(nullptr);
  const int status = run_in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(opt.path().c_str(), "/opt", nullptr, MS_BIND, nullptr) != 0) {
      return 77;
    }
    unsetenv("HXC_HOME");
    setenv("HXCI18N_LANG", "en", 1);
    if (chdir(work.path().c_str()) != 0) return 2;
    const tool_testing::ProgramRun r = tool_testing::run_program(MSGCATGEN_BIN, {"x.smc"});
    return r.out == kChanged && r.status == 255 ? 0 : 1;
  });
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs root";
  EXPECT_TRUE(exited_zero(status)) << "exit " << WEXITSTATUS(status);
}

// Every numbered text of the tools' code is in the HXCIN catalog as the code has it (each
// argument placed by "%s"); the two numbers that stand for two texts each have none.
TEST(MessageCatalogs, HxcinHoldsEveryTextOfTheToolsCode) {
  CodeTexts code;
  std::istringstream list(i18n_read_file(MSGCAT_TOOL_SOURCES));
  for (std::string path; std::getline(list, path);) {
    if (!path.empty()) code_texts_scan(i18n_read_file(path), 1000, &code);
  }
  ASSERT_GT(code.texts.size(), 20u);
  std::set<unsigned> conflicts;
  for (const auto& c : code.conflicts) conflicts.insert(c.first);
  EXPECT_EQ(conflicts, (std::set<unsigned>{10027, 10036}));
  i18nHandle h = nullptr;
  ASSERT_EQ(i18nOpen(&h, QLNS_CATALOG_HOME, "HXCIN", "en"), 0);
  for (const auto& [number, text] : code.texts) {
    char* got = nullptr;
    size_t size = 0;
    ASSERT_EQ(i18nGetSimpleMsg(&h, 1000, number, &got, &size), 0) << number;
    EXPECT_EQ(std::string(got, size - 1), text) << number;
  }
  for (unsigned number : conflicts) {
    char* got = nullptr;
    size_t size = 0;
    EXPECT_NE(i18nGetSimpleMsg(&h, 1000, number, &got, &size), 0) << number;
  }
  u32 lo = 0, hi = 0;
  ASSERT_EQ(i18nGetIDRange(&h, 1000, &lo, &hi), 0);
  EXPECT_EQ(lo, code.texts.begin()->first);
  EXPECT_EQ(hi, code.texts.rbegin()->first);
  i18nClose(&h);
}
