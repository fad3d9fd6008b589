/*
 * Checks the string helpers against their documented results, including cut, empty, null and
 * zero-size input. Table-driven tests give each row its own trace text and fill the destination
 * with '#', so bytes that were not written stay recognisable. The allocation failure needs a
 * process that may die: a death test limits the child's address space, or under the address
 * sanitizer relies on its allocation ceiling, and then matches the signal and the message.
 */
#include "lib/primitives/HXCString.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// Takes over a new[] text so that it is released with delete[] even when an assertion leaves the
// test early.
std::unique_ptr<char[]> Owned(char* p) { return std::unique_ptr<char[]>(p); }

TEST(HXCString, StrlcpyCopiesBoundedAndReportsTheSourceLength) {
  const struct {
    const char* src;
    unsigned int size;
    const char* expected;  // null: destination untouched
    size_t result;
  } rows[] = {
      {"hello", 3, "he", 5},   {"hello", 0, nullptr, 5}, {"hello", 6, "hello", 5},
      {"hello", 5, "hell", 5}, {"hello", 1, "", 5},      {"", 4, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.src) + " into " + std::to_string(row.size));
    char dst[16];
    memset(dst, '#', sizeof dst);
    dst[sizeof dst - 1] = '\0';
    EXPECT_EQ(hxcstrlcpy(dst, row.src, row.size), row.result);
    if (row.expected != nullptr) {
      EXPECT_STREQ(dst, row.expected);
    } else {
      // With size 0 not even a terminator may be written, so the filler must still be in the first
      // byte.
      EXPECT_EQ(dst[0], '#');
    }
    // Nothing past the given size is written.
    if (row.size < sizeof dst - 1) {
      EXPECT_EQ(dst[row.size], '#');
    }
  }
}

// The result counts what was wanted, not what was stored: "ab" plus "cdef" in 5 bytes stores four
// characters but reports 6. In the row without a terminator, the first three bytes of "abc" are
// all text, so nothing is appended and 3 + 1 = 4 is reported.
TEST(HXCString, StrlcatAppendsBoundedAndReportsTheWantedLength) {
  const struct {
    const char* name;
    const char* dst;
    const char* src;
    unsigned int size;
    const char* expected;
    size_t result;
  } rows[] = {
      {"fits", "ab", "cd", 10, "abcd", 4},
      {"cut", "ab", "cdef", 5, "abcd", 6},
      {"destination already full", "abcd", "x", 5, "abcd", 5},
      {"no terminator within size", "abc", "x", 3, "abc", 4},
      {"size zero", "abc", "xyz", 0, "abc", 3},
      {"empty source", "ab", "", 3, "ab", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    char dst[16];
    memset(dst, '#', sizeof dst);
    strcpy(dst, row.dst);
    EXPECT_EQ(hxcstrlcat(dst, row.src, row.size), row.result);
    EXPECT_STREQ(dst, row.expected);
  }
}

TEST(HXCString, StrtokReturnsEmptyTokensBetweenDelimiters) {
  // A writable array is needed because the tokeniser overwrites delimiters in place.
  char text[] = "a,,b";
  char* cursor = text;
  char* t = hxcstrtok(&cursor, ",");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "a");
  t = hxcstrtok(&cursor, ",");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "");
  t = hxcstrtok(&cursor, ",");
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t, "b");
  // A null cursor marks the end of the text, which sets it apart from an empty token.
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(hxcstrtok(&cursor, ","), nullptr);
}

TEST(HXCString, StrtokSplitsOnAnyOfSeveralDelimiters) {
  char text[] = "k=v;w,";
  char* cursor = text;
  EXPECT_STREQ(hxcstrtok(&cursor, "=;,"), "k");
  EXPECT_STREQ(hxcstrtok(&cursor, "=;,"), "v");
  EXPECT_STREQ(hxcstrtok(&cursor, "=;,"), "w");
  // The trailing delimiter leaves one empty token before the end.
  EXPECT_STREQ(hxcstrtok(&cursor, "=;,"), "");
  EXPECT_EQ(hxcstrtok(&cursor, "=;,"), nullptr);
  EXPECT_EQ(hxcstrtok(nullptr, ","), nullptr);
}

// Each '%' needs two bytes plus the terminator. "%%" into 4 stores one pair, then would need 2 + 3
// = 5 bytes and stops with 0. "a%b" into 4 has used 3 bytes when 'b' needs 5 in total, which gives
// -1.
TEST(HXCString, EscfmtDoublesPercentSignsWithoutSplittingThem) {
  const struct {
    const char* src;
    unsigned int size;
    const char* expected;
    int result;
  } rows[] = {
      {"50%", 5, "50%%", 0},   {"50%", 4, "50", 0},     {"abcd", 3, "ab", -1},
      {"abc", 4, "abc", 0},    {"%%", 5, "%%%%", 0},    {"%%", 4, "%%", 0},
      {"a%b", 4, "a%%", -1},   {"", 1, "", 0},          {"x", 1, "", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.src) + " into " + std::to_string(row.size));
    char dst[16];
    memset(dst, '#', sizeof dst);
    EXPECT_EQ(hxcescfmt(dst, row.src, row.size), row.result);
    EXPECT_STREQ(dst, row.expected);
  }
}

TEST(HXCString, EscfmtResultPrintsTheSourceLiterally) {
  const char* src = "100% of %s and %d%%";
  char fmt[64];
  ASSERT_EQ(hxcescfmt(fmt, src, sizeof fmt), 0);
  char out[64];
  // The escaped text is deliberately the format itself: each doubled '%' must collapse to one and
  // no conversion may look for an argument.
  snprintf(out, sizeof out, fmt);
  EXPECT_STREQ(out, src);
}

TEST(HXCString, EscfmtRejectsBadArguments) {
  char dst[8] = "keep";
  EXPECT_EQ(hxcescfmt(nullptr, "a", 8), 1);
  EXPECT_EQ(hxcescfmt(dst, nullptr, 8), 1);
  EXPECT_EQ(hxcescfmt(dst, "a", 0), 1);
  // Rejected calls leave the destination as it was.
  EXPECT_STREQ(dst, "keep");
}

TEST(HXCString, SnprintfMayFormatABufferIntoItself) {
  char buf[16] = "hi";
  EXPECT_EQ(hxcsnprintf(buf, 16, "%s!", buf), 3);
  EXPECT_STREQ(buf, "hi!");
  // The buffer is the destination and both arguments, so the second copy of "hi!" is right only if
  // nothing is written before formatting has finished.
  EXPECT_EQ(hxcsnprintf(buf, 16, "<%s|%s>", buf, buf), 9);
  EXPECT_STREQ(buf, "<hi!|hi!>");
}

TEST(HXCString, SnprintfCutsTerminatesAndReportsTheFullLength) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  // The full text "abcdef-7" has 8 characters, of which three and the terminator fit.
  EXPECT_EQ(hxcsnprintf(buf, 4, "%s-%d", "abcdef", 7), 8);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], '#');

  memset(buf, '#', sizeof buf);
  // Size 0 only measures the text; the buffer stays untouched.
  EXPECT_EQ(hxcsnprintf(buf, 0, "%s", "abc"), 3);
  EXPECT_EQ(buf[0], '#');
}

TEST(HXCString, Snprintf2CutsAndTerminatesAtTheLastByte) {
  char buf[8];
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(hxcsnprintf2(buf, 5, "%d", 1234567), 7);
  EXPECT_STREQ(buf, "1234");
  EXPECT_EQ(buf[5], '#');
  EXPECT_EQ(hxcsnprintf2(buf, 8, "%s", "ok"), 2);
  EXPECT_STREQ(buf, "ok");
  // "ok" ends at index 2, yet the last byte is terminated too; it held the filler before this
  // call.
  EXPECT_EQ(buf[7], '\0');
  EXPECT_EQ(hxcsnprintf2(nullptr, 0, "%s", "abc"), 3);
}

TEST(HXCString, StrtoupperChangesOnlyLowercaseAsciiLetters) {
  // The '{' directly follows 'z' in ASCII and so tests the upper edge of the range; the bytes 0xe9
  // and 0x7f must pass unchanged.
  auto up = Owned(hxcstrtoupper("abz AZ09-_\xe9\x7f{"));
  ASSERT_NE(up, nullptr);
  EXPECT_STREQ(up.get(), "ABZ AZ09-_\xe9\x7f{");
  auto empty = Owned(hxcstrtoupper(""));
  EXPECT_STREQ(empty.get(), "");
  EXPECT_EQ(hxcstrtoupper(nullptr), nullptr);
}

// A caret goes only if a '}' comes later. In "a^@{b}^@{c" just the first one qualifies, in "}^@{x"
// the brace comes too early, and in "^@{^@{}" both carets share the single closing brace.
TEST(HXCString, EatEscapeCharacterDropsCaretsBeforeClosedReferences) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"^@{x}", "@{x}"},
      {"^@{x", "^@{x"},
      {"a^@{b}^@{c", "a@{b}^@{c"},
      {"^^@{x}", "^@{x}"},
      {"^@x}", "^@x}"},
      {"}^@{x", "}^@{x"},
      {"^@{a} ^@{b}", "@{a} @{b}"},
      {"^@{^@{}", "@{@{}"},
      {"^", "^"},
      {"^@", "^@"},
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto out = Owned(eat_escape_character(row.in));
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out.get(), row.out);
  }
  EXPECT_EQ(eat_escape_character(nullptr), nullptr);
}

TEST(HXCString, MallocReturnsUsableMemory) {
  char* p = static_cast<char*>(hxcmalloc(64, __FILE__, __LINE__));
  ASSERT_NE(p, nullptr);
  memset(p, 'x', 64);
  free(p);
  // A request for zero bytes must also give a pointer that can be freed.
  p = static_cast<char*>(hxcmalloc(0, __FILE__, __LINE__));
  EXPECT_NE(p, nullptr);
  free(p);
}

#if defined(__SANITIZE_ADDRESS__)
}  // namespace
// The sanitizer reserves its address space up front, so an address-space cap would starve it;
// under it a request above this allocation ceiling fails as exhausted memory does.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  // Returning null lets hxcmalloc reach its own failure path. The death test asks for 0xF0000000
  // bytes, which is 3840 MB and above this ceiling. The function stands outside the unnamed
  // namespace because the sanitizer finds it by its external name.
  return "allocator_may_return_null=1:max_allocation_size_mb=2048";
}
namespace {
#endif

#ifndef _WIN32  // address-space limits and signals
// Caps the child's address space just above what it uses, so a large request must fail.
void LimitAddressSpace() {
#if defined(__SANITIZE_ADDRESS__)
  return;
#endif
  // The first number in statm is the total program size in pages; if it cannot be read, the cap is
  // the headroom alone.
  long pages = 0;
  if (FILE* f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld", &pages) != 1) pages = 0;
    fclose(f);
  }
  // A core limit of zero keeps the intended abort from leaving a core file behind.
  rlimit nocore{0, 0};
  setrlimit(RLIMIT_CORE, &nocore);
  // The cap is the present size, counted in pages of 4096 bytes, plus 64 MB of headroom: 10000
  // pages give 40960000 + 67108864 = 108068864 bytes.
  rlim_t cap = static_cast<rlim_t>(pages) * 4096 + (64u << 20);
  rlimit as{cap, cap};
  setrlimit(RLIMIT_AS, &as);
}

TEST(HXCStringDeathTest, MallocFailureEndsTheProcessWithACore) {
  // The statement runs in a child process, so neither the lowered limits nor the abort reach the
  // other tests. The pattern is matched against the child's standard error.
  EXPECT_EXIT(
      {
        LimitAddressSpace();
        hxcmalloc(0xF0000000u, "caller.cpp", 77);
      },
      testing::KilledBySignal(SIGABRT),
      "malloc\\(\\) FAILED at file caller\\.cpp, line 77, memory could not be allocated\\. HXC "
      "engine dumping core deliberately!");
}
#endif

}  // namespace
