/*
 * Drives the store end to end, mostly through a file f.conf in a temporary directory: a test puts
 * text there, opens it, reads or changes the store, then compares values, status codes or the
 * exact bytes on disk. Small helpers fold the library's ownership and status rules into plain
 * strings, so one comparison covers both. The scanner and the parser's size limits are exercised
 * on memory buffers, without a file. Stores that opened are closed again by the test; a rejected
 * file leaves none to close.
 */
#include "lib/ehttpd/sectionfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/platform/unix/PlatformTesting.h"

namespace {

// Takes the vector over: the names are copied out first, because destroying it frees its elements
// too. The caller must not touch `v` afterwards.
std::vector<std::string> strings(qx_vector* v) {
  std::vector<std::string> out;
  for (s32 i = 0; i < qx_vector_size(v); ++i) out.push_back(static_cast<char*>(qx_vector_at(v, i)));
  qx_vector_destroy(v);
  return out;
}

// Folds the status into the result, so a test compares one string: a found value comes back as it
// is, a missing key as "<2>", a file that became malformed as "<6>". The value is freed here after
// copying.
std::string get(parser* p, const char* s, const char* k) {
  char* v = nullptr;
  const int rc = parse_get(p, s, k, &v);
  if (rc != 0) return "<" + std::to_string(rc) + ">";
  std::string out(v);
  free(v);
  return out;
}

// Overwrites the same f.conf on each call, so a loop can feed many texts through one directory.
int open_text(const TempDir& dir, const std::string& text, parser** p) {
  write_text(dir / "f.conf", text);
  return parse_open((dir / "f.conf").c_str(), nullptr, p);
}

TEST(SectionFile, EmptyAndMissingFilesGiveEmptyStores) {
  TempDir dir;
  // The missing file has to be tried first; once the second pass has created f.conf it stays
  // there.
  for (bool create : {false, true}) {
    if (create) write_text(dir / "f.conf", "");
    parser* p = nullptr;
    ASSERT_EQ(0, parse_open((dir / "f.conf").c_str(), nullptr, &p));
    qx_vector* v = nullptr;
    ASSERT_EQ(0, parse_enum_sections(p, &v));
    EXPECT_TRUE(strings(v).empty());
    EXPECT_EQ("<2>", get(p, "s", "k"));
    EXPECT_EQ(2, parse_enum_keys(p, "s", &v));
    // Deleting a missing section reports 2, whereas deleting a missing key reports 0 (see
    // DeletesWriteOnlyWhatExisted).
    EXPECT_EQ(2, parse_delete_section(p, "s"));
    parse_close(p);
  }
}

TEST(SectionFile, RejectsFilesOutsideTheLanguage) {
  TempDir dir;
  const char* bad[] = {
      "[a]\nk = v;\n[a]\n",           // a repeated section
      "[a]\nk = v;\nk = w;\n",        // a repeated key
      "k = v;\n[a]\n",                // a statement before the first header
      "[a]\r\nk = v;\r\n",            // CR line ends: the CR is a string
      "[a]\nk = v\n",                 // no ';'
      "[a\nk = v;\n",                 // unclosed header
      "[a]\nk = v;\n[",               // header cut short
      "[a]\nk ; v;\n",                // no '='
  };
  for (const char* text : bad) {
    // Starts from a non-null value, so the null check below proves that a failed open clears the
    // caller's pointer rather than leaving it alone.
    parser* p = reinterpret_cast<parser*>(1);
    EXPECT_EQ(6, open_text(dir, text, &p)) << text;
    EXPECT_EQ(nullptr, p);
  }
  // The length is given because a plain C string would end at the NUL. The 9 bytes before it would
  // be rejected as well, but for the missing ';', and the NUL would go untested.
  std::string nul("[a]\nk = v\0w;\n", 13);
  parser* p = nullptr;
  EXPECT_EQ(6, open_text(dir, nul, &p));
}

TEST(SectionFile, ReadsTheLanguagesStringForms) {
  TempDir dir;
  // An apostrophe separates like a blank.
  conf_scan_begin("it's =x", 7);
  std::vector<std::string> toks;
  char* t = nullptr;
  // The text is freed after every token, punctuation included, so the scanner must not leave an
  // already freed copy in `t` when it returns '=' or ';'.
  for (int tok; (tok = conflex(&t)) != 0; free(t)) toks.push_back(tok == CONF_STRING ? t : std::string(1, static_cast<char>(tok)));
  // Only a run that is exactly "=" is the equals sign; "=x" is longer and therefore one string.
  // The same rule makes a=b a single key further down.
  EXPECT_EQ((std::vector<std::string>{"it", "s", "=x"}), toks);
  conf_scan_begin("\"a b\" = \"open;\n", 15);
  toks.clear();
  for (int tok; (tok = conflex(&t)) != 0; free(t)) toks.push_back(tok == CONF_STRING ? t : std::string(1, static_cast<char>(tok)));
  EXPECT_EQ((std::vector<std::string>{"a b", "=", "open", ";"}), toks);  // the unclosed quote is dropped
  parser* p = nullptr;
  ASSERT_EQ(0, open_text(dir,
                         "[s]\n#k = v;\nq = \"a b\";\na=b = c;\nu = tab\there;\n[\"two words\"]\n",
                         &p));
  EXPECT_EQ("v", get(p, "s", "#k"));
  EXPECT_EQ("a b", get(p, "s", "q"));
  EXPECT_EQ("c", get(p, "s", "a=b"));
  EXPECT_EQ("tab\there", get(p, "s", "u"));
  qx_vector* v = nullptr;
  ASSERT_EQ(0, parse_enum_sections(p, &v));
  EXPECT_EQ((std::vector<std::string>{"s", "two words"}), strings(v)) ;
  parse_close(p);
}

TEST(SectionFile, PutCreatesTheFileAndQuotesValuesWithWhiteSpace) {
  TempDir dir;
  parser* p = nullptr;
  ASSERT_EQ(0, parse_open((dir / "f.conf").c_str(), nullptr, &p));
  EXPECT_EQ(0, parse_put(p, "b", "k", "a b"));
  EXPECT_EQ(0, parse_put(p, "a", "z", "1"));
  EXPECT_EQ(0, parse_put(p, "a", "y", ""));
  EXPECT_EQ(0, parse_put(p, "a", "z", "2"));
  // Sections and keys come out in name order, not in the order of the puts, and the second put of
  // z replaces the first. The empty value needs its quotes, since a bare run has at least one
  // byte.
  EXPECT_EQ("[a]\ny = \"\";\nz = 2;\n\n[b]\nk = \"a b\";\n\n", read_text(dir / "f.conf"));
  EXPECT_FALSE(exists(dir / "f.conf.tmp"));
  struct stat st;
  ASSERT_EQ(0, stat((dir / "f.conf").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  parser* again = nullptr;
  ASSERT_EQ(0, parse_open((dir / "f.conf").c_str(), nullptr, &again));
  EXPECT_EQ("a b", get(again, "b", "k"));
  EXPECT_EQ("", get(again, "a", "y"));
  qx_vector* v = nullptr;
  ASSERT_EQ(0, parse_enum_keys(again, "a", &v));
  EXPECT_EQ((std::vector<std::string>{"y", "z"}), strings(v));
  parse_close(again);
  parse_close(p);
}

TEST(SectionFile, DeletesWriteOnlyWhatExisted) {
  TempDir dir;
  parser* p = nullptr;
  ASSERT_EQ(0, open_text(dir, "[a]\nk   =   v;\n[b]\nx = y;\n", &p));
  struct stat before, after;
  ASSERT_EQ(0, stat((dir / "f.conf").c_str(), &before));
  EXPECT_EQ(0, parse_delete_key(p, "a", "missing"));
  EXPECT_EQ(0, parse_delete_key(p, "missing", "k"));
  ASSERT_EQ(0, stat((dir / "f.conf").c_str(), &after));
  // Every write renames a new file into place, so an unchanged inode shows that neither delete
  // wrote. The odd blanks around '=' surviving below show the same, as a write would normalise
  // them.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ("[a]\nk   =   v;\n[b]\nx = y;\n", read_text(dir / "f.conf"));
  EXPECT_EQ(0, parse_delete_key(p, "a", "k"));
  EXPECT_EQ(0, parse_delete_section(p, "b"));
  // A section outlives its last key: [a] is still written, empty, while [b] is gone with its
  // header.
  EXPECT_EQ("[a]\n\n", read_text(dir / "f.conf"));
  parse_close(p);
}

TEST(SectionFile, RewriteWithinTheSameSecondIsRead) {
  TempDir dir;
  parser* p = nullptr;
  ASSERT_EQ(0, open_text(dir, "[a]\nk = 1;\n", &p));
  struct stat st;
  ASSERT_EQ(0, stat((dir / "f.conf").c_str(), &st));
  write_text(dir / "f.conf", "[a]\nk = 2;\n");  // same size, same inode
  struct timespec ts[2] = {st.st_atim, st.st_mtim};
  // Puts the old time back, moved by one nanosecond, after the write has set its own. Size and
  // inode are the same, so only a comparison down to the nanosecond notices the change. At
  // 999999999 the value wraps to 0, which still differs.
  ts[1].tv_nsec = (ts[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(0, utimensat(AT_FDCWD, (dir / "f.conf").c_str(), ts, 0));
  EXPECT_EQ("2", get(p, "a", "k"));
  // A broken rewrite keeps the old contents and reports the reading's status.
  write_text(dir / "f.conf", "[a]\nk = 3\n");
  EXPECT_EQ("<6>", get(p, "a", "k"));
  write_text(dir / "f.conf", "[a]\nk = 3;\n");
  EXPECT_EQ("3", get(p, "a", "k"));
  // A file that vanishes is read as an empty store, so the key is not found (2) rather than the
  // file unreadable (7).
  unlink((dir / "f.conf").c_str());
  EXPECT_EQ("<2>", get(p, "a", "k"));
  parse_close(p);
}

TEST(SectionFile, UnreadableFileGivesSeven) {
  TempDir dir;
  // A directory exists but cannot be read as a file, and that holds for root too, unlike a file
  // without read permission.
  ASSERT_EQ(0, mkdir((dir / "d").c_str(), 0700));
  parser* p = nullptr;
  EXPECT_EQ(7, parse_open((dir / "d").c_str(), nullptr, &p));
}

TEST(SectionFile, WriteFailsWithEightWhenTheTemporaryFileCannotBeMade) {
  TempDir dir;
  parser* p = nullptr;
  ASSERT_EQ(0, open_text(dir, "[a]\nk = 1;\n", &p));
  // A directory in the temporary file's place blocks its creation even for root. The put must then
  // fail before f.conf is touched, which the unchanged bytes show.
  ASSERT_EQ(0, mkdir((dir / "f.conf.tmp").c_str(), 0700));
  EXPECT_EQ(8, parse_put(p, "a", "k", "2"));
  EXPECT_EQ("[a]\nk = 1;\n", read_text(dir / "f.conf"));
  parse_close(p);
}

TEST(SectionFile, RewriteKeepsModeAndOwnerAndFollowsNoLinkAtTheTemporaryName) {
  TempDir dir;
  parser* p = nullptr;
  ASSERT_EQ(0, open_text(dir, "[a]\nk = 1;\n", &p));
  // Differs from the 0600 a newly created file gets, so a rewrite that forgot to copy the mode
  // would be caught.
  ASSERT_EQ(0, chmod((dir / "f.conf").c_str(), 0640));
  const bool root = geteuid() == 0;
  // Only root may give a file away, so the owner is changed and checked only then.
  if (root) {
    ASSERT_EQ(0, chown((dir / "f.conf").c_str(), 65534, 65534));
  }
  write_text(dir / "victim", "precious");
  ASSERT_EQ(0, symlink((dir / "victim").c_str(), (dir / "f.conf.tmp").c_str()));
  EXPECT_EQ(0, parse_put(p, "a", "k", "2"));
  EXPECT_EQ("[a]\nk = 2;\n\n", read_text(dir / "f.conf"));
  EXPECT_EQ("precious", read_text(dir / "victim"));
  EXPECT_FALSE(exists(dir / "f.conf.tmp"));
  struct stat st;
  // lstat, not stat: had the link itself been renamed onto f.conf, stat would follow it and report
  // the regular file behind it.
  ASSERT_EQ(0, lstat((dir / "f.conf").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  if (root) {
    EXPECT_EQ(65534u, st.st_uid);
  }
  parse_close(p);
}

TEST(SectionFile, CallerLockIsTakenAroundEveryOperation) {
  struct Count {
    int locks = 0, unlocks = 0;
  } c;
  parse_lock lock{[](void* a) { ++static_cast<Count*>(a)->locks; },
                  [](void* a) { ++static_cast<Count*>(a)->unlocks; }, &c};
  TempDir dir;
  parser* p = nullptr;
  write_text(dir / "f.conf", "[a]\nk = 1;\n");
  ASSERT_EQ(0, parse_open((dir / "f.conf").c_str(), &lock, &p));
  EXPECT_EQ("1", get(p, "a", "k"));
  parse_close(p);
  // One lock and unlock each for the open, the get and the close.
  EXPECT_EQ(3, c.locks);
  EXPECT_EQ(3, c.unlocks);
}

TEST(SectionFile, ParserStackLimitRejectsHugeSections) {
  std::string text = "[a]\n";
  // Statements of one section pile up on the parser's stack: 10,000 of them exhaust it, 9,000 fit.
  // The exhausted stack surfaces as the ordinary syntax status 6.
  for (int i = 0; i < 10000; ++i) text += "k" + std::to_string(i) + " = v;\n";
  parser* p = nullptr;
  EXPECT_EQ(6, conf_parse_buffer("x", text.data(), text.size(), &p));
  std::string fits = "[a]\n";
  for (int i = 0; i < 9000; ++i) fits += "k" + std::to_string(i) + " = v;\n";
  ASSERT_EQ(0, conf_parse_buffer("x", fits.data(), fits.size(), &p));
  parse_close(p);
}

TEST(SectionFileDeathTest, TokenOfYylmaxBytesEndsTheProcess) {
  // 8,191 bytes is the longest token accepted; one more ends the process, so that case runs in the
  // child EXPECT_EXIT makes.
  const std::string ok = "[a]\nk = " + std::string(8191, 'v') + ";\n";
  parser* p = nullptr;
  ASSERT_EQ(0, conf_parse_buffer("x", ok.data(), ok.size(), &p));
  parse_close(p);
  const std::string big = "[a]\nk = " + std::string(8192, 'v') + ";\n";
  EXPECT_EXIT(conf_parse_buffer("x", big.data(), big.size(), &p), testing::ExitedWithCode(2),
              "token too large, exceeds YYLMAX");
}

}  // namespace
