// The kill handler's exclusion list, read from the request text as the Windows form takes it.
#include <vector>

#include <gtest/gtest.h>

#include "lib/ehttpd/compat.h"
#include "lib/ehttpd/qx_vector.h"

namespace {

std::vector<u32> ids_of(qx_vector* v) {
  std::vector<u32> out;
  for (s32 i = 0; i < qx_vector_size(v); ++i) out.push_back(*static_cast<u32*>(qx_vector_at(v, i)));
  qx_vector_destroy(v);
  return out;
}

TEST(KillExclusions, TheDaemonsOwnIdThenEveryPartOfTheExcludeItem) {
  struct Row {
    const char* text;
    std::vector<u32> ids;
  } rows[] = {
      {"exclude=12|34", {7, 12, 34}},
      {"exclude=x", {7, 0}},
      {"a=1&EXCLUDE=5|6x|&b=2", {7, 5, 6, 0}},
      {"noexclude=5&exclude=9", {7, 9}},
      {"exclude=", {7, 0}},
      {"exclude=1&exclude=2", {7, 1}},
      {"exclude%3D3", {7}},
      {"", {7}},
  };
  for (const Row& r : rows) EXPECT_EQ(ids_of(kill_exclusions(r.text, 7)), r.ids) << r.text;
  EXPECT_EQ(ids_of(kill_exclusions(nullptr, 7)), std::vector<u32>{7});
}

}  // namespace
