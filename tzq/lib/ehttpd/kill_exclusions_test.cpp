// The kill handler's exclusion list, read from the request text as the Windows form takes it.
#include <cstdlib>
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

// The tree below a root: children first, then theirs; never the root, never what the
// exclusions name or lies below it, and never a process older than the one that now has its
// creator's id (ids are given again once a process ends) or one whose age is unknown.
TEST(ProcessDescendants, OnlyProcessesCreatedAfterTheirParentAreItsChildren) {
  const std::vector<process_row> rows = {
      {10, 1, 100, "root"},         // 0
      {11, 10, 110, "child"},       // 1
      {12, 11, 120, "grandchild"},  // 2
      {13, 10, 130, "second"},      // 3
      {14, 10, 90, "orphan"},       // 4: made before the root, by an ended process whose id it got
      {15, 14, 140, "below orphan"},
      {16, 10, 0, "unknown age"},   // 6
      {17, 12, 170, "great"},       // 7
      {18, 13, 180, "excluded"},    // 8
      {19, 18, 190, "below excluded"},
      {10, 10, 200, "root again"},  // the root's own id as its parent: never its own child
  };
  qx_vector* none = new_qx_vector(0, free);
  EXPECT_EQ(process_descendants(rows, 10, none), (std::vector<size_t>{1, 3, 2, 7, 8, 9}));
  qx_vector* exclude = kill_exclusions("exclude=18", 0);
  EXPECT_EQ(process_descendants(rows, 10, exclude), (std::vector<size_t>{1, 3, 2, 7}));
  // A root that is not in the snapshot has no descendants that can be proven.
  EXPECT_TRUE(process_descendants(rows, 99, none).empty());
  // Equal creation times (a coarse clock) still count.
  EXPECT_EQ(process_descendants({{1, 0, 5, "a"}, {2, 1, 5, "b"}}, 1, none), (std::vector<size_t>{1}));
  qx_vector_destroy(exclude);
  qx_vector_destroy(none);
}

}  // namespace
