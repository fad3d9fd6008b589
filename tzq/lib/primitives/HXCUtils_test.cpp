// The utilities on both systems (HXCUtilsUnix_test.cpp holds what only Unix has): the
// configuration file, directories and their joins, names, versions, numbers, addresses, lists
// and message arguments.
#include "lib/primitives/HXCUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/HXCSystem.h"
#include "lib/primitives/HXCUtilsTesting.h"
#include "lib/primitives/MsgStruct.h"
#include "lib/primitives/NVList.h"
#include "lib/primitives/ValueArray.h"
#include "lib/primitives/VList.h"

namespace {

using namespace hxc_utils_testing;

// `dir` and `name` joined as the utilities join paths on this system.
#ifdef _WIN32
constexpr const char* kSep = "\\";
#else
constexpr const char* kSep = "/";
#endif
// An empty `name` gives the directory with a trailing separator, which is how the tests below
// write the path `create_diag_dirs` hands back.
std::string join(const std::string& dir, const std::string& name) { return dir + kSep + name; }

// The working directory, given back when the test leaves (create_diag_dirs changes it).
class KeepCwd {
 public:
  KeepCwd() {
    char buf[4096];
    // A failed getcwd leaves `dir_` empty, and the destructor then makes no attempt to go back.
    if (getcwd(buf, sizeof buf) != nullptr) dir_ = buf;
  }
  ~KeepCwd() {
    // A destructor has no result to return, so a failed return is only printed and does not change
    // the test's outcome.
    if (!dir_.empty() && chdir(dir_.c_str()) != 0) perror("chdir");
  }

 private:
  std::string dir_;
};

// ---- tzq.conf ---------------------------------------------------------------------------

TEST(HXCUtilsConf, ReadsKeyValueLinesByTheFileRules) {
  TempDir dir;
  const std::string path = join(dir.path(), "tzq.conf");
  // Each line tries one rule. The blanks before KEY are not part of its name, and the '#' after
  // blanks still makes a comment line. TRAIL has its '=' as the last character and is skipped,
  // while ONLYCOMMENT has text after it and so exists with an empty value. In K=V=W only the first
  // '=' divides. `first` is the same name as FIRST to the list, so the value 1 stays.
  write_file(path,
             "  KEY = a b  #c\n"
             "#HASH=1\n"
             "   # INDENTED=1\n"
             "NOEQUALS\n"
             "TRAIL=\n"
             "=v\n"
             "K=V=W\n"
             "FIRST=1\n"
             "first=2\n"
             "ONLYCOMMENT= # nothing\n"
             "QUOTED=\"x y\"\n"
             "TABS\t=\tv1\tv2\t\r\n"
             "x\n"
             "LAST=end");  // no final line feed
  NVList* conf = HXCUtils::load_conf_file(path.c_str());
  ASSERT_NE(conf, nullptr);
  struct Row {
    const char* key;
    const char* want;  // null: no such element
  } rows[] = {
      {"KEY", "a b"},       {"HASH", nullptr},         {"#HASH", nullptr},
      {"INDENTED", nullptr}, {"NOEQUALS", nullptr},     {"TRAIL", nullptr},
      {"", nullptr},        {"K", "V=W"},              {"FIRST", "1"},
      {"ONLYCOMMENT", ""},  {"QUOTED", "\"x y\""},     {"TABS", "v1\tv2"},
      {"x", nullptr},       {"LAST", "end"},
  };
  for (const Row& r : rows) {
    // Looks the name up without regard to case, so the FIRST row also shows which of the two
    // spellings' values was kept.
    const NVElem* e = conf->inquire(r.key);
    if (r.want == nullptr) {
      EXPECT_EQ(e, nullptr) << r.key;
    } else {
      ASSERT_NE(e, nullptr) << r.key;
      EXPECT_EQ(e->vtype(), VTYPE_STR) << r.key;
      EXPECT_STREQ(e->getstr(), r.want) << r.key;
    }
  }
  // The seven are KEY, K, FIRST, ONLYCOMMENT, QUOTED, TABS and LAST. The count catches entries
  // under names the table does not ask for, such as "# INDENTED".
  EXPECT_EQ(conf->count(), 7);
  delete conf;
}

TEST(HXCUtilsConf, TheRestOfAnOverlongLineIsNotASetting) {
  TempDir dir;
  const std::string path = join(dir.path(), "tzq.conf");
  // "LONG=" is 5 characters and the run of 'a' 4090, so the head of 4095 ends exactly before
  // INJECTED. A reader that took the rest as a new line would find a well-formed setting there.
  write_file(path, "LONG=" + std::string(4090, 'a') + "INJECTED=1\nNEXT=2\n");
  NVList* conf = HXCUtils::load_conf_file(path.c_str());
  ASSERT_NE(conf, nullptr);
  const NVElem* e = conf->inquire("LONG");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(strlen(e->getstr()), 4090u);  // the first 4095 characters of the line
  EXPECT_EQ(conf->inquire("INJECTED"), nullptr);
  // This name would turn up if the line were divided one character earlier, with the last 'a'
  // falling into the rest.
  EXPECT_EQ(conf->inquire("aINJECTED"), nullptr);
  // Reading has to resume at the next real line feed, so the setting after the long line must
  // still be found.
  ASSERT_NE(conf->inquire("NEXT"), nullptr);
  delete conf;
}

// A line longer than the limit counts by its first 4095 characters alone: a '=' among them
// gives a setting whose value is cut there (above), a '=' only beyond them (or as the last of
// them) leaves the whole line skipped; the rest is never read as a line of its own.
TEST(HXCUtilsConf, AnOverlongLineWithoutEqualsInItsHeadIsSkippedWhole) {
  // The first '=' is character 4101, beyond the head. In the second row 4094 letters put it at
  // character 4095, where nothing follows it within the head. In the third, '#' and 4094 blanks
  // fill the head, so the whole line is a comment although a setting follows.
  struct Row {
    const char* name;
    std::string line;
  } rows[] = {
      {"equals beyond the head", std::string(4100, 'k') + "=v"},
      {"equals as the head's last character", std::string(4094, 'k') + "=INJECTED=1"},
      {"comment head, setting beyond", "#" + std::string(4094, ' ') + "INJECTED=1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const std::string path = join(dir.path(), "tzq.conf");
    // The good lines on both sides show that the lines before and after the long one are still
    // read.
    write_file(path, "FIRST=1\n" + r.line + "\nNEXT=2\n");
    NVList* conf = HXCUtils::load_conf_file(path.c_str());
    ASSERT_NE(conf, nullptr);
    // Exactly FIRST and NEXT: a setting made from the long run of 'k' would raise the count even
    // though no lookup names it.
    EXPECT_EQ(conf->count(), 2);
    EXPECT_NE(conf->inquire("FIRST"), nullptr);
    EXPECT_NE(conf->inquire("NEXT"), nullptr);
    EXPECT_EQ(conf->inquire("INJECTED"), nullptr);
    delete conf;
  }
}

TEST(HXCUtilsConf, MissingFilesGiveNoListAndNoPath) {
  TempDir dir;
  EXPECT_EQ(HXCUtils::load_conf_file((join(dir.path(), "none.conf")).c_str()), nullptr);
  EXPECT_EQ(HXCUtils::load_conf_file(nullptr), nullptr);

  // The path functions and `load_pel_conf` find their directory through this variable, so the test
  // does not depend on a configuration installed on the machine.
  ScopedEnv conf("TZQ_CONF", dir.path().c_str());
  // The buffer starts with text so that the empty result proves the function wrote it.
  char path[4096] = "stale";
  EXPECT_EQ(HXCUtils::get_clnt_conf_filepath(path, sizeof path), 0);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(HXCUtils::load_pel_conf(), nullptr);
  HXCUtils::get_brokersetup_conf_filepath(path, sizeof path);
  EXPECT_STREQ(path, "");

  // The same calls are repeated once the files exist. They must look at the disk again, as an
  // answer kept from the first calls would still be empty.
  write_file(join(dir.path(), "tzq.conf"), "LOCAL_NAME=n1\n");
  write_file(join(dir.path(), "broker_setup.conf"), "B=1\n");
  HXCUtils::get_clnt_conf_filepath(path, sizeof path);
  EXPECT_EQ(std::string(path), join(dir.path(), "tzq.conf"));
  HXCUtils::get_brokersetup_conf_filepath(path, sizeof path);
  EXPECT_EQ(std::string(path), join(dir.path(), "broker_setup.conf"));
  NVList* pel = HXCUtils::load_pel_conf();
  ASSERT_NE(pel, nullptr);
  EXPECT_STREQ(pel->inquire("LOCAL_NAME")->getstr(), "n1");
  delete pel;
}

// ---- Directories and names --------------------------------------------------------------

TEST(HXCUtilsDirs, EnvironmentOverridesDefaults) {
  // Each row sets one variable and calls one getter through its pointer. An empty TZQ_LOG is a
  // value like any other, but an empty TZQ_SERVICE falls back to "tzqd".
  struct Row {
    const char* var;
    const char* value;  // null: unset
    char* (*get)();
    const char* want;
  } rows[] = {
#ifdef _WIN32
      // Unset, the platform layer's defaults (the registry under wine has none of them):
      // the product's folders on the system drive, the directories following TZQ_HOME.
      {"TZQ_HOME", nullptr, &HXCUtils::get_home, "D:\\Program Files\\TALIVEN\\Meridane One"},
      {"TZQ_CONF", nullptr, &HXCUtils::get_conf, "D:\\Program Files\\TALIVEN\\QLNStzq"},
      {"TZQ_LOG", nullptr, &HXCUtils::get_log, "D:\\Program Files\\TALIVEN\\QLNStzq"},
#else
      {"TZQ_HOME", nullptr, &HXCUtils::get_home, "/opt/QLNStzq"},
      {"TZQ_CONF", nullptr, &HXCUtils::get_conf, "/etc/QLNStzq"},
      {"TZQ_LOG", nullptr, &HXCUtils::get_log, "/var/QLNStzq"},
      {"TZQ_LOG", "", &HXCUtils::get_log, ""},  // the C runtime of Windows removes empty ones
#endif
      {"TZQ_HOME", "/h", &HXCUtils::get_home, "/h"},
      {"TZQ_CONF", "/c", &HXCUtils::get_conf, "/c"},
      {"TZQ_SERVICE", nullptr, &HXCUtils::get_service, "tzqd"},
      {"TZQ_SERVICE", "", &HXCUtils::get_service, "tzqd"},
      {"TZQ_SERVICE", "tzqd2", &HXCUtils::get_service, "tzqd2"},
  };
#ifdef _WIN32
  // Fixes the drive the defaults are built on, so the expected paths hold on any machine.
  ScopedEnv drive("SystemDrive", "D:");
  // Stays unset for the whole loop, since the other directories' defaults follow TZQ_HOME and a
  // value from the environment would change them.
  ScopedEnv home("TZQ_HOME", nullptr);
#endif
  for (const Row& r : rows) {
    ScopedEnv env(r.var, r.value);
    // `owned` releases the getter's text after copying it, and the comparison is by content
    // because one side is a std::string.
    EXPECT_EQ(owned(r.get()), r.want) << r.var << "=" << (r.value ? r.value : "(unset)");
  }
}

TEST(HXCUtilsDirs, SystemNameFromEnvironmentConfigurationOrHost) {
  TempDir dir;
  ScopedEnv conf("TZQ_CONF", dir.path().c_str());
  {
    // 70 characters go in and 63 come out. The inner block ends this setting before the
    // lower-ranking sources are tried.
    ScopedEnv local("HXCONE_LOCAL_NAME", std::string(70, 'n').c_str());
    EXPECT_EQ(owned(HXCUtils::get_system()), std::string(63, 'n'));
  }
  // The variable must be unset from here on, because it would win over both the file and the host
  // name.
  ScopedEnv local("HXCONE_LOCAL_NAME", nullptr);
  // The blank and the tab before the word are dropped and " other" is ignored, leaving "node1".
  write_file(join(dir.path(), "tzq.conf"), "LOCAL_NAME= \tnode1 other\n");
  EXPECT_EQ(owned(HXCUtils::get_system()), "node1");
  // The key is present but its value is empty once the comment is cut off. The result is null,
  // with no fallback to the host name.
  write_file(join(dir.path(), "tzq.conf"), "LOCAL_NAME= # none\n");
  EXPECT_EQ(HXCUtils::get_system(), nullptr);

  // Only without the file does the host name come into play.
  unlink(join(dir.path(), "tzq.conf").c_str());
  char host[4096] = {};
  HXCGetSystemName(host, sizeof host);
  std::string want = host;
  // Applies the same cut to the platform's host name: "node-7.example.com" would give "node-7".
  // When every character is allowed, find_first_not_of returns npos and substr keeps the whole
  // name.
  want = want.substr(0, want.find_first_not_of(
                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"));
  // A host name starting with a character outside the set would leave nothing to compare, so the
  // test stops here instead.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(owned(HXCUtils::get_system()), want);
}

TEST(HXCUtilsDirs, DiagnosticDirectoryIsCreatedEnteredAndMovedAsideWhenUsed) {
  KeepCwd cwd;
  TempDir dir;
  ScopedEnv diag("TZQ_DIAG", dir.path().c_str());
  // The outer join with an empty name adds the trailing separator that the returned path carries.
  const std::string want = join(join(join(dir.path(), "diag"), "tzqd"), "");
  char work[4096] = {};
  ASSERT_EQ(HXCUtils::create_diag_dirs("tzqd", work, sizeof work), 0);
  EXPECT_EQ(std::string(work), want);
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  // getcwd gives the path without a trailing separator, so one is added before comparing.
  EXPECT_EQ(join(here, ""), want);
#ifndef _WIN32  // Windows files have no mode bits
  struct stat st;
  ASSERT_EQ(stat(want.c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so the mode must be 0700 with none of
  // them set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
#endif

  // A used directory is moved aside and a fresh one made.
  write_file(want + "core.txt", "x");
  // The caller may pass no buffer; the directory is prepared all the same.
  ASSERT_EQ(HXCUtils::create_diag_dirs("tzqd", nullptr, 0), 0);
  EXPECT_NE(access((want + "core.txt").c_str(), F_OK), 0);
  // The moved copy carries the time of the move in seconds.
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(join(dir.path(), "diag")))
    aside.push_back(entry.path().filename().string());
  // The directory iterator gives no fixed order. After sorting, "tzqd" comes before "tzqd.<time>",
  // because a prefix sorts ahead of the longer text.
  std::sort(aside.begin(), aside.end());
  // Stops the test if the count is wrong, since the next lines index both elements.
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(aside[0], "tzqd");
  EXPECT_EQ(aside[1].rfind("tzqd.", 0), 0u);
  EXPECT_EQ(access(join(join(join(dir.path(), "diag"), aside[1]), "core.txt").c_str(), F_OK), 0);

  // Without a module name the module is "hxcone".
  ASSERT_EQ(HXCUtils::create_diag_dirs(nullptr, work, sizeof work), 0);
  EXPECT_EQ(std::string(work), join(join(join(dir.path(), "diag"), "hxcone"), ""));
}

TEST(HXCUtilsDirs, DiagnosticDirectoryFailureIsLoggedAndReported) {
  KeepCwd cwd;
  LoggerScope logger;
  RecordingQueue queue;
  TempDir dir;
  const std::string blocker = join(dir.path(), "file");
  // A plain file as the base makes creating "diag" below it fail for every user, root included,
  // which removing permissions would not.
  write_file(blocker, "not a directory");
  ScopedEnv diag("TZQ_DIAG", blocker.c_str());
  char work[64] = "unchanged";
  EXPECT_EQ(HXCUtils::create_diag_dirs("m", work, sizeof work), -1);
  // The buffer is filled only on success, so a failing call leaves the caller's text alone.
  EXPECT_STREQ(work, "unchanged");
  auto& recs = RecordingQueue::records();
  // The failure is logged once. The assertion also protects the indexing of the first record
  // below.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(recs[0].admin);
  EXPECT_EQ(recs[0].sev, static_cast<u32>(SEV_ERR));
  EXPECT_EQ(recs[0].cat, 25u);
  EXPECT_EQ(recs[0].id, 11086u);
  EXPECT_EQ(recs[0].text,
            "Exiting because the " + join(blocker, "diag") + " directory cannot be created.");
}

// ---- Versions and numbers ---------------------------------------------------------------

TEST(HXCUtilsVersion, WritesAndReadsPackedVersions) {
  char buf[32];
  // The four bytes are 06, 02, 01 and 05; only the last two are padded to three digits.
  EXPECT_STREQ(HXCUtils::get_product_version_string(buf, sizeof buf, 0x06020105), "6.2.001.005");
  EXPECT_STREQ(HXCUtils::get_product_version_string(buf, sizeof buf), "7.0.000.000");
  EXPECT_STREQ(HXCUtils::get_product_version_string(buf, sizeof buf, 0x0A0BFF7F), "10.11.255.127");
  EXPECT_STREQ(HXCUtils::get_product_version_string(buf, 6, 0x06020105), "6.2.0");
  EXPECT_EQ(HXCUtils::get_product_version_string(nullptr, 32, 1), nullptr);
  EXPECT_EQ(HXCUtils::get_product_version(), 0x07000000);

  struct Row {
    const char* text;
    int components;
    bool valid;
    int version;
  } rows[] = {
      {"7.0.0.0", 4, true, 0x07000000},   {"6.2.1.5", 4, true, 0x06020105},
      {"7.0", 4, false, 0},               {"7..0.0", 4, true, 0x07000000},
      {"7.x.0.0", 4, false, 0},           {"1.2.3", 3, true, 0x01020300},
      {"1.2.3.4", 3, false, 0},           {"7", 1, true, 0x07000000},
      {"-1.0", 2, true, static_cast<int>(0xFF000000)},
      {"1.300", 2, true, 0x012C0000},     {"", 1, true, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(HXCUtils::valid_version_string(r.text, r.components), r.valid) << r.text;
    // Starts at -1 so that the 0 expected for invalid texts shows the function stored it.
    int v = -1;
    EXPECT_EQ(HXCUtils::get_product_version_from_string(r.text, &v, r.components), r.valid)
        << r.text;
    EXPECT_EQ(v, r.version) << r.text;
  }
}

TEST(HXCUtilsVersionDeathTest, MoreThanFourComponentsIsAProgrammingError) {
  int v = 0;
  // Five parts cannot go into four bytes. EXPECT_DEATH runs the call in a child process and looks
  // for the text in its error output, so the test itself goes on.
  EXPECT_DEATH(HXCUtils::get_product_version_from_string("1.2.3.4.5", &v, 5), "ASSERTION FAILED");
  EXPECT_DEATH(HXCUtils::get_product_version_from_string("1", nullptr, 1), "ASSERTION FAILED");
}

TEST(HXCUtilsNumbers, NumberAndIntegerTests) {
  // Three outcomes are told apart. A text that is no number leaves the output at -7. A number
  // beyond the int range returns false but still stores the nearest limit, so "2147483648" gives
  // INT_MAX. A fitting number returns true with its value.
  struct Row {
    const char* text;
    bool number;
    bool integer;
    int value;
  } rows[] = {
      {"", true, true, 0},         {"-", true, true, 0},
      {"1-2", false, false, -7},   {"42", true, true, 42},
      {"-17", true, true, -17},    {"12a", false, false, -7},
      {" 1", false, false, -7},    {"2147483647", true, true, INT_MAX},
      {"2147483648", true, false, INT_MAX},
      {"-2147483649", true, false, INT_MIN},
      {"99999999999999999999", true, false, INT_MAX},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(HXCUtils::is_number(r.text), r.number) << r.text;
    int v = -7;
    EXPECT_EQ(HXCUtils::is_signed_integer(r.text, &v), r.integer) << r.text;
    EXPECT_EQ(v, r.value) << r.text;
  }
  EXPECT_FALSE(HXCUtils::is_number(nullptr));

  char buf[16];
  EXPECT_STREQ(HXCUtils::HXC_IToA(-12345, buf, sizeof buf), "-12345");
  // Four bytes leave room for three digits and the NUL.
  EXPECT_STREQ(HXCUtils::HXC_IToA(123456, buf, 4), "123");

  char ascii[] = "plain ~ text";
  // The last two bytes are above 127, or negative where char is signed; either way they are
  // outside the range.
  char high[] = "caf\xC3\xA9";
  char ctrl[] = "tab\there";
  EXPECT_TRUE(HXCUtils::is_ascii_str(ascii));
  EXPECT_TRUE(HXCUtils::is_ascii_str(nullptr));
  EXPECT_FALSE(HXCUtils::is_ascii_str(high));
  EXPECT_FALSE(HXCUtils::is_ascii_str(ctrl));
  // 127 is the last code accepted and 31 the one just below the first, so both edges are tested.
  EXPECT_TRUE(HXCUtils::is_ascii(127));
  EXPECT_FALSE(HXCUtils::is_ascii(31));
  char eq[] = "ab=c=d";
  char noeq[] = "abc";
  EXPECT_EQ(HXCUtils::eq_loc(eq), 2);
  EXPECT_EQ(HXCUtils::eq_loc(noeq), -1);
}

// ---- Address splitting ------------------------------------------------------------------

TEST(HXCUtilsAddress, SplitsAddressPortAndSource) {
  // An address in brackets may contain ':', so only a colon after the closing bracket divides. A
  // bracket left open makes that part empty while the parts before it are kept, as in
  // "host:80:[fe80::1". A port too large for an int becomes INT_MAX.
  struct Row {
    const char* in;
    const char* addr;
    int port;
    const char* src;
  } rows[] = {
      {"10.0.0.1", "10.0.0.1", 0, ""},
      {"10.0.0.1:2410", "10.0.0.1", 2410, ""},
      {"[::1]:80:[::2]", "::1", 80, "::2"},
      {"[::1", "", 0, ""},
      {"[::1]", "::1", 0, ""},
      {"[fe80::1]:2410", "fe80::1", 2410, ""},
      {"host:2410:[fe80::1]", "host", 2410, "fe80::1"},
      {"host:2410:10.1.1.1", "host", 2410, "10.1.1.1"},
      {"host::src", "host", 0, "src"},
      {"host:80:[fe80::1", "host", 80, ""},
      {"host:99999999999", "host", INT_MAX, ""},
  };
  for (const Row& r : rows) {
    char in[128];
    strncpy(in, r.in, sizeof in - 1);
    // strncpy writes no NUL when the source fills the space, so the end is set by hand.
    in[sizeof in - 1] = '\0';
    // The outputs start with values that no row expects, so empty parts and port 0 must have been
    // written.
    char addr[64] = "x", src[64] = "x";
    int port = -1;
    EXPECT_TRUE(HXCUtils::separate_address_port(in, addr, sizeof addr, src, sizeof src, &port));
    EXPECT_STREQ(addr, r.addr) << r.in;
    EXPECT_EQ(port, r.port) << r.in;
    EXPECT_STREQ(src, r.src) << r.in;
  }
}

TEST(HXCUtilsAddress, TextIsTakenUpTo63CharactersAndOutputsAreBounded) {
  // The 63 characters are counted over the whole input, not the host alone. They end within the
  // run of 'h', so ":80" is not seen and the port is 0.
  std::string longhost(70, 'h');
  std::string in = longhost + ":80";
  char addr[128], src[8];
  int port = -1;
  HXCUtils::separate_address_port(in.data(), addr, sizeof addr, src, sizeof src, &port);
  EXPECT_EQ(std::string(addr), std::string(63, 'h'));
  EXPECT_EQ(port, 0);

  // At 23 characters the input is well within the limit, so here the cuts come from the output
  // buffers: 4 bytes keep "abc" and 8 bytes keep "1234567".
  char text[] = "abcdefgh:1:[1234567890]";
  char small[4];
  HXCUtils::separate_address_port(text, small, sizeof small, src, sizeof src, &port);
  EXPECT_STREQ(small, "abc");
  EXPECT_STREQ(src, "1234567");
  EXPECT_EQ(port, 1);
}

// ---- Lists ------------------------------------------------------------------------------

TEST(HXCUtilsLists, ValuesGoToAValueListCopiedOrBorrowed) {
  NVList src;
  src.append("n", static_cast<s32>(7));
  // Appended with 0, the text belongs to the list, which is why it comes from new[] and the test
  // does not release it.
  char* text = new char[3]{'h', 'i', '\0'};
  src.append("t", text, 0);
  VList* inner = new VList();
  src.append("l", inner, 0);
  src.append("a", new ValueArray(2), 0);  // not carried over
  // Declared after `src` and so destroyed before it, which matters because its elements point at
  // values `src` owns.
  VList out;
  HXCUtils::nvlist_values_to_vlist(&src, &out);
  ASSERT_EQ(out.count(), 3);
  EXPECT_EQ(out.inquire(0)->gets32(), 7);
  // Compares the pointers, not the characters: the value list must hold the very same text, marked
  // as borrowed by a `ref` of 1.
  EXPECT_EQ(out.inquire(1)->getstr(), text);
  EXPECT_EQ(out.inquire(1)->ref(), 1);
  EXPECT_EQ(out.inquire(2)->getvlist(), inner);
  EXPECT_EQ(out.inquire(2)->ref(), 1);
  // A null list on either side changes nothing, so the count stays at 3.
  HXCUtils::nvlist_values_to_vlist(nullptr, &out);
  HXCUtils::nvlist_values_to_vlist(&src, nullptr);
  EXPECT_EQ(out.count(), 3);
}

TEST(HXCUtilsLists, DisplayAttributesLeaveOutHiddenNames) {
  NVList attrs;
  attrs.append("Name", new char[3]{'g', '1', '\0'}, 0);
  attrs.append("Secret", new char[2]{'s', '\0'}, 0);
  attrs.append("Count", static_cast<s32>(3));
  NVList hidden;
  // Only the name matters here, not the value 0. "secret" hides "Secret" because names match
  // without regard to case.
  hidden.append("secret", static_cast<s32>(0));

  NVList* shown = HXCUtils::get_display_attributes(&attrs, &hidden, false);
  ASSERT_NE(shown, nullptr);
  ASSERT_EQ(shown->count(), 2);
  EXPECT_STREQ(shown->inquire(0)->name(), "Name");
  EXPECT_STREQ(shown->inquire(0)->getstr(), "g1");
  EXPECT_NE(shown->inquire(0)->getstr(), attrs.inquire("Name")->getstr());  // a copy
  EXPECT_EQ(shown->inquire(1)->gets32(), 3);
  delete shown;

  // There are two ways to get everything: the flag, which overrides the hidden names, and having
  // no hidden list. Both results are new lists that the loop deletes.
  for (NVList* all : {HXCUtils::get_display_attributes(&attrs, &hidden, true),
                      HXCUtils::get_display_attributes(&attrs, nullptr, false)}) {
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->count(), 3);
    delete all;
  }
  EXPECT_EQ(HXCUtils::get_display_attributes(nullptr, &hidden, false), nullptr);
}

TEST(HXCUtilsLists, NamesToTextAndWordsToList) {
  NVList names;
  names.append("a", static_cast<s32>(1));
  names.append("bb", static_cast<s32>(2));
  names.append("c", static_cast<s32>(3));
  EXPECT_EQ(owned(HXCUtils::nvlist_to_str(&names)), "a,bb,c");
  NVList empty;
  EXPECT_EQ(HXCUtils::nvlist_to_str(&empty), nullptr);
  EXPECT_EQ(HXCUtils::nvlist_to_str(nullptr), nullptr);

  NVList many;
  // The names take 20 + 270 + 3600 = 3890 characters and the 999 commas bring that to 4889, so the
  // joined text must be cut at 4095.
  for (int i = 0; i < 1000; ++i) many.append(("n" + std::to_string(i)).c_str(), static_cast<s32>(i));
  const std::string joined = owned(HXCUtils::nvlist_to_str(&many));
  EXPECT_EQ(joined.size(), 4095u);
  EXPECT_EQ(joined.rfind("n0,n1,n2,", 0), 0u);

  // Runs of separators give no empty words, and ALPHA is dropped as a repeat of alpha, whose
  // spelling and place are kept.
  NVList* words = HXCUtils::str_to_nvlist("  alpha,,beta  ALPHA , gamma,");
  ASSERT_NE(words, nullptr);
  ASSERT_EQ(words->count(), 3);
  const char* want[] = {"alpha", "beta", "gamma"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(words->inquire(i)->name(), want[i]);
    EXPECT_EQ(words->inquire(i)->vtype(), VTYPE_STR);
    EXPECT_STREQ(words->inquire(i)->getstr(), want[i]);
  }
  delete words;
  // Text made of separators alone gives null rather than an empty list, so a caller has to test
  // the result before using it.
  EXPECT_EQ(HXCUtils::str_to_nvlist(" , ,"), nullptr);
  EXPECT_EQ(HXCUtils::str_to_nvlist(""), nullptr);
  EXPECT_EQ(HXCUtils::str_to_nvlist(nullptr), nullptr);
}

// ---- Logging and time -------------------------------------------------------------------

// ---- Message arguments ------------------------------------------------------------------

MsgStruct* args_of(MsgStruct* msgp, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // With a null `msgp` the result is a new message the caller must delete; otherwise it is `msgp`
  // itself, grown by the new texts.
  MsgStruct* m = HXCUtils::msgargs_to_msgstruct(fmt, ap, msgp);
  va_end(ap);
  return m;
}

std::vector<std::string> texts(MsgStruct* m) {
  std::vector<std::string> out;
  // `m` must not be null, since the list would then be null too and the loop would read through
  // it.
  VList* list = HXCUtils::args_msgstruct_to_vlist(m);
  for (const VElem* e = list->head(); e != nullptr; e = e->next()) out.push_back(e->getstr());
  // The list holds copies and belongs to this function, so it goes once the strings are taken, and
  // the message stays usable.
  delete list;
  return out;
}

TEST(HXCUtilsArgs, EachConversionGivesTheTextOfItsArgument) {
  // "%%" takes no argument and adds no text. "%-5s" keeps its padding, so "ab" is stored with
  // three blanks after it.
  MsgStruct* m = args_of(nullptr, "%d%% of %-5s", 42, "ab");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(texts(m), (std::vector<std::string>{"42", "ab   "}));
  // Appends to a given message.
  EXPECT_EQ(args_of(m, "%u/%x/%.2f/%c/%05d", 7u, 255u, 1.5, 'z', -3), m);
  EXPECT_EQ(texts(m), (std::vector<std::string>{"42", "ab   ", "7", "ff", "1.50", "z", "-0003"}));
  delete m;
  EXPECT_EQ(HXCUtils::args_msgstruct_to_vlist(nullptr), nullptr);
}

TEST(HXCUtilsArgs, MessageRecordFromTextAndArgumentList) {
  EXPECT_EQ(HXCUtils::msg_to_msgstruct(nullptr, 25, 1, nullptr, nullptr), nullptr);
  VList args;
  // The 1 marks the text as borrowed: it is a literal, which the list must not release.
  args.append(const_cast<char*>("g1"), 1);
  args.append(static_cast<s32>(9));  // not a text: skipped
  args.append(const_cast<char*>("n1"), 1);
  MsgStruct* m = HXCUtils::msg_to_msgstruct("Group %s on %s", 25, 40241, &args, nullptr);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->find(MSGID_TEXT), nullptr);
  EXPECT_STREQ(m->find(MSGID_TEXT)->getstr(), "Group %s on %s");
  ASSERT_NE(m->find(MSGID_CATALOG_ID), nullptr);
  // The category fills the upper 16 bits and the message number the lower: 25 * 65536 + 40241 =
  // 1678641.
  EXPECT_EQ(m->find(MSGID_CATALOG_ID)->gets32(), 25 << 16 | 40241);
  EXPECT_EQ(texts(m), (std::vector<std::string>{"g1", "n1"}));
  // A given record is filled; its text and identifier are replaced.
  EXPECT_EQ(HXCUtils::msg_to_msgstruct("second", 1, 2, nullptr, m), m);
  EXPECT_STREQ(m->find(MSGID_TEXT)->getstr(), "second");
  EXPECT_EQ(m->find(MSGID_CATALOG_ID)->gets32(), 1 << 16 | 2);
  // A null text returns the record as it was, even though an identifier is passed.
  EXPECT_EQ(HXCUtils::msg_to_msgstruct(nullptr, 1, 2, nullptr, m), m);
  // Each later call returned the same record, so one delete releases everything.
  delete m;
}

}  // namespace
