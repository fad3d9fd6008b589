/*
 * Checks argument extraction in two ways: `to_msgstruct` against expected texts written out by
 * hand, and `to_text_and_msgstruct` against `vsnprintf` plus `to_msgstruct` on the same arguments.
 * Small variadic helpers turn an ordinary call into a `va_list`, run the extraction and copy the
 * results out of the message before destroying it. The tables therefore hold plain values,
 * computed while the rows are built, and the loops only compare them.
 */
#include "lib/primitives/MsgArgs.h"

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/primitives/MsgStruct.h"

namespace {

// Takes over `m` and destroys it, so a caller reads anything else it needs from the message first.
// The texts are copied into strings because `getstr` points into the message's buffers. Without an
// element of ID 22 `find` gives null and the result is empty.
std::vector<std::string> args_of(MsgStruct* m) {
  std::vector<std::string> out;
  for (const MsgElem* e = m->find(22); e != nullptr; e = e->next()) out.push_back(e->getstr());
  delete m;
  return out;
}

// The usual promotions of variadic arguments apply: 'q' arrives as an int. The null message makes
// `to_msgstruct` create one, which `args_of` then destroys.
std::vector<std::string> extract(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  MsgStruct* m = MsgArgs::to_msgstruct(fmt, ap, nullptr);
  va_end(ap);
  return args_of(m);
}

using Texts = std::vector<std::string>;

TEST(MsgArgs, EachConversionTakesItsOwnArgument) {
  struct Row {
    const char* name;
    Texts got;
    Texts want;
  };
  // 1099511627776, whose low 32 bits are all zero, so a reading cut to 32 bits would show up as 0.
  const long long big = 1LL << 40;
  int dummy = 0;
  // The C library's own text of a null pointer ("(nil)" with glibc).
  char null_text[32];
  snprintf(null_text, sizeof null_text, "%p", static_cast<void*>(nullptr));
  // Some of the expected texts worked out: 3.14159 under "%+08.3f" rounds to 3.142 and is
  // zero-filled behind its sign to eight characters; 300 under "%hhd" keeps its low byte, 300 -
  // 256 = 44; "%y" takes no argument, so the 5 is still there for "%d"; "%2$s-%1$d" gives its
  // texts in format order, "two" before "7"; "%1$*2$d" prints argument 1 in the width given by
  // argument 2.
  const Row rows[] = {
      {"percent sign and padding", extract("%d%% of %-5s", 42, "ab"), {"42", "ab   "}},
      {"precision and flags", extract("%+08.3f|%#x|% d", 3.14159, 255u, 7), {"+003.142", "0xff", " 7"}},
      {"long long does not shift later arguments", extract("%lld then %s", big, "next"),
       {"1099511627776", "next"}},
      {"star width and precision", extract("[%*d] [%-*s] [%.*s]", 5, 42, 4, "ab", 2, "xyz"),
       {"   42", "ab  ", "xy"}},
      {"long double", extract("%.2Lf %s", 2.5L, "after"), {"2.50", "after"}},
      {"size and intmax", extract("%zu %jd %hhd", static_cast<size_t>(9), static_cast<intmax_t>(-3), 300),
       {"9", "-3", "44"}},
      {"char and pointer kinds", extract("%c%p%s", 'q', static_cast<void*>(nullptr), "s"),
       {"q", null_text, "s"}},
      {"%n takes its pointer and shows nothing", extract("%d%n%s", 1, &dummy, "z"), {"1", "z"}},
      {"broken conversion is skipped", extract("%y %d", 5), {"5"}},
      {"positions", extract("%2$s-%1$d", 7, "two"), {"two", "7"}},
      {"positional star", extract("%1$*2$d", 3, 4), {"   3"}},
      {"no conversions", extract("plain text"), {}},
      {"trailing percent", extract("%s %", "a"), {"a"}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.got, r.want) << r.name;
  }
  EXPECT_EQ(dummy, 0);  // never written through
}

// The earlier element of ID 22 must stay in front of the new one. Of the 5000 characters 4095
// remain, which is `kArgTextSize` less the terminator.
TEST(MsgArgs, AppendsToAGivenMessageAndCutsLongTexts) {
  MsgStruct* m = new MsgStruct;
  m->append_elem(22, "earlier", 0);
  std::string longtext(5000, 'k');
  auto call = [&](const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    EXPECT_EQ(MsgArgs::to_msgstruct(fmt, ap, m), m);
    va_end(ap);
  };
  call("%s", longtext.c_str());
  // Destroys `m`; the lambda that captured it must not be called after this.
  Texts got = args_of(m);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "earlier");
  EXPECT_EQ(got[1].size(), 4095u);
}

// The text and argument texts from one reading of the arguments, against vsnprintf and
// to_msgstruct on the same arguments: equal whenever the one reading is taken.
struct Both {
  // While this is false, `text`, `args` and `size` keep their defaults and only the `want_` fields
  // are filled.
  bool taken = false;
  std::string text, want_text;
  Texts args, want_args;
  s32 size = 0, want_size = 0;
};

// Reads the same arguments three times. A `va_list` handed to a function that reads it can't be
// read again, so `ap2` is copied before the first reading and `ap3` before `vsnprintf`, and each
// one gets its own `va_end`.
Both both(const char* fmt, ...) {
  Both b;
  va_list ap, ap2;
  va_start(ap, fmt);
  va_copy(ap2, ap);
  MsgStruct* fast = new MsgStruct;
  // The size equals that of the `text` buffer below, so both ways cut at 4095 characters.
  b.taken = MsgArgs::to_text_and_msgstruct(fmt, ap, fast, 4096);
  if (b.taken) {
    b.text = fast->find(MSGID_TEXT)->getstr();
    // Has to come before `args_of`, which destroys the message.
    b.size = fast->getnwsize();
    b.args = args_of(fast);
  } else {
    // A refusal must leave the message without a text and without arguments, or a caller falling
    // back to its own formatting would add to a half-filled record.
    EXPECT_EQ(fast->find(MSGID_TEXT), nullptr) << fmt;
    EXPECT_EQ(fast->find(MSGID_ARGS), nullptr) << fmt;
    delete fast;
  }
  char text[4096];
  va_list ap3;
  va_copy(ap3, ap2);
  if (vsnprintf(text, sizeof text, fmt, ap3) < 0) text[0] = '\0';
  va_end(ap3);
  MsgStruct* slow = new MsgStruct;
  slow->add_elem(MSGID_TEXT, static_cast<const char*>(text), 0);
  MsgArgs::to_msgstruct(fmt, ap2, slow);
  b.want_text = text;
  b.want_size = slow->getnwsize();
  b.want_args = args_of(slow);
  va_end(ap2);
  va_end(ap);
  return b;
}

TEST(MsgArgs, OneReadingGivesTheFormattedTextAndTheSameArguments) {
  const std::string long_arg(3000, 'w');
  // 4090 letters, a space and "tail" make exactly 4095 characters, so the text ends there and "
  // 12345" is lost from it, while both arguments must still appear among the argument texts.
  const std::string long_literal = std::string(4090, 'L') + " %s %d";
  int written = 0;
  struct Row {
    const char* name;
    Both got;
    bool taken;
  };
  // In the accepted rows 70000 under "%hd" becomes 70000 - 65536 = 4464. Among the refused ones,
  // the 3000-character argument is turned down although it would fit the 4096-byte text, and a
  // zero character would end the text early.
  const Row rows[] = {
      {"plain string and int", both("Service group %s came online on node %d", "payroll", 7), true},
      {"extreme integers", both("%d %d %ld %lld %u %lu %llu", INT_MIN, INT_MAX, LONG_MIN, LLONG_MIN, UINT_MAX,
                                ULONG_MAX, ULLONG_MAX), true},
      {"zero and negative", both("%i|%d|%li", 0, -1, -10L), true},
      {"flags, widths and other conversions", both("%+08.3f|%#x|% d|%-5s|%*d|%.*s|%c|%hhd|%hd|%zu", 3.14159, 255u,
                                                   7, "ab", 4, 9, 2, "xyz", 'q', 300, 70000, size_t{5}), true},
      {"null string", both("[%s]", static_cast<const char*>(nullptr)), true},
      {"percent signs", both("100%% %s %%", "done"), true},
      {"no conversions", both("plain text"), true},
      {"text cut at the buffer's end", both(long_literal.c_str(), "tail", 12345), true},
      {"positions", both("%2$s-%1$d", 7, "two"), false},
      {"%m", both("failed: %m %d", 3), false},
      {"%n", both("%d%n", 1, &written), false},
      {"broken conversion", both("%y %d", 5), false},
      {"trailing percent", both("%s %", "a"), false},
      {"long argument", both("%s", long_arg.c_str()), false},
      {"zero character", both("a%cb", 0), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.got.taken, r.taken) << r.name;
    // A refused row has nothing on the `got` side to compare.
    if (!r.got.taken) continue;
    EXPECT_EQ(r.got.text, r.got.want_text) << r.name;
    EXPECT_EQ(r.got.args, r.got.want_args) << r.name;
    EXPECT_EQ(r.got.size, r.got.want_size) << r.name;
  }
}

}  // namespace
