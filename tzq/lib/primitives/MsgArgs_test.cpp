#include "lib/primitives/MsgArgs.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/primitives/MsgStruct.h"

namespace {

std::vector<std::string> args_of(MsgStruct* m) {
  std::vector<std::string> out;
  for (const MsgElem* e = m->find(22); e != nullptr; e = e->next()) out.push_back(e->getstr());
  delete m;
  return out;
}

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
  const long long big = 1LL << 40;
  int dummy = 0;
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
       {"q", "(nil)", "s"}},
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
  Texts got = args_of(m);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "earlier");
  EXPECT_EQ(got[1].size(), 4095u);
}

}  // namespace
