// Vectors: OpenSSL's stack as the library's modules use it.
#include "client/common/at_vector.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"

namespace {

// Exercises the vector calls with addresses of local ints as elements, so that a test can compare
// both the values and the identity of what comes back. The values helper turns a vector into a
// std::vector for whole-sequence comparison, and cmp_int supplies the order for searches. The last
// two tests use heap elements instead, because there the release of the elements is what is
// tested.
int cmp_int(const void *a, const void *b)
{
    int x = **static_cast<int *const *>(a);
    int y = **static_cast<int *const *>(b);
    return (x > y) - (x < y);
}

std::vector<int> values(at_vector_t *v)
{
    std::vector<int> out;
    for (int i = 0; i < at_vector_size(v); ++i)
        out.push_back(*static_cast<int *>(at_vector_get(v, i)));
    return out;
}

TEST(AtVector, NullVectorHasNoSizeAndIsNotEmpty)
{
    EXPECT_EQ(at_vector_size(nullptr), -1);
    EXPECT_FALSE(at_vector_isempty(nullptr));
    EXPECT_EQ(at_vector_find(nullptr, nullptr, cmp_int), -1);
    EXPECT_EQ(at_vector_new(nullptr), 0x6002);
    at_vector_t *v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    EXPECT_TRUE(at_vector_isempty(v));
    EXPECT_EQ(at_vector_size(v), 0);
    int x = 1;
    // An empty vector is answered before the comparison is installed or called.
    EXPECT_EQ(at_vector_find(v, &x, cmp_int), -1);
    at_vector_fini(v, 0);
}

TEST(AtVector, FindSortsTheVectorByTheComparison)
{
    int a[] = {30, 10, 20};
    at_vector_t *v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    for (int &x : a)
        ASSERT_EQ(at_vector_push(v, &x), 0);
    int key = 30;
    int idx = at_vector_find(v, &key, cmp_int);
    EXPECT_EQ(values(v), (std::vector<int>{10, 20, 30}));
    // 30 was pushed first, at index 0; the index returned refers to the order after sorting, where
    // it is last.
    EXPECT_EQ(idx, 2);
    int absent = 15;
    EXPECT_EQ(at_vector_find(v, &absent, cmp_int), -1);
    at_vector_fini(v, 0);
}

TEST(AtVector, InsertRemovePopAndDuplicate)
{
    int a[] = {1, 2, 3, 4};
    at_vector_t *v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    ASSERT_EQ(at_vector_push(v, &a[0]), 0);
    ASSERT_EQ(at_vector_push(v, &a[2]), 0);
    // Inserting at index 1 moves the element holding 3 up to index 2.
    ASSERT_EQ(at_vector_add(v, &a[1], 1), 0);
    ASSERT_EQ(at_vector_add(v, &a[3], 99), 0);  // past the end appends
    EXPECT_EQ(values(v), (std::vector<int>{1, 2, 3, 4}));
    at_vector_t *d = at_vector_dup(v);
    EXPECT_EQ(at_vector_pop(v), &a[3]);
    EXPECT_EQ(at_vector_remove(v, 0), &a[0]);
    EXPECT_EQ(values(v), (std::vector<int>{2, 3}));
    // The duplicate was made before the pop and the removal and has its own pointer array, so it
    // keeps all four.
    EXPECT_EQ(values(d), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(at_vector_get(d, 0), &a[0]);  // the same element pointers
    at_vector_fini(v, 0);
    at_vector_fini(d, 0);
}

// The callback receives the element and no context, so the list it fills has to be reachable
// through a global.
std::vector<int> *g_seen;
void record(void *e)
{
    g_seen->push_back(*static_cast<int *>(e));
}

TEST(AtVector, PrintVisitsInOrderAndPopFreeCallsForEveryElement)
{
    int a[] = {5, 6, 7};
    at_vector_t *v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    for (int &x : a)
        at_vector_push(v, &x);
    std::vector<int> seen;
    g_seen = &seen;
    EXPECT_EQ(at_vector_print(v, record), 3);
    EXPECT_EQ(seen, (std::vector<int>{5, 6, 7}));
    seen.clear();
    // The callback only records the ints: they live on this function's stack and must not be
    // freed.
    at_vector_pop_free(v, record);
    EXPECT_EQ(seen.size(), 3u);
}

TEST(AtVector, FiniWithTheFlagFreesElementsFromTheChainedAllocator)
{
    at_vector_t *v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    // Elements come from at_alloc because at_vector_fini releases them with at_free.
    for (int i = 0; i < 3; ++i)
        at_vector_push(v, at_alloc(64));
    at_vector_fini(v, 1);  // the sanitizer build reports a leak if the elements stay
}

TEST(AtVector, StringRecordVectorFreesRecordsAndTexts)
{
    at_vector_t *v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    for (const char *t : {"a", "bb"}) {
        // The record comes from malloc because the function under test releases it with free().
        auto *s = static_cast<at_string_t *>(std::malloc(sizeof(at_string_t)));
        at_strinit(s, t);
        at_vector_push(v, s);
    }
    EXPECT_EQ(sk_qlnsat_string_t_free(v), 0);
    EXPECT_EQ(sk_qlnsat_string_t_free(nullptr), 0);
}

}  // namespace
