// Chained allocation: blocks linked behind a root are freed with it, a block freed from the
// middle of a chain leaves its neighbours joined, and reallocation keeps a block's place.
#include "client/common/at_alloc.h"

#include <malloc.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator keeps this count (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

// Bytes the system allocator has handed out and not got back. The tests use blocks of kBig
// bytes and allow kSlack for whatever the test framework allocates meanwhile.
constexpr int kBig = 20000;
constexpr size_t kSlack = kBig / 2;

size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#elif defined(_WIN32)
    // The C runtime's heap, entry by entry.
    _HEAPINFO entry{};
    size_t used = 0;
    while (_heapwalk(&entry) == _HEAPOK)
        if (entry._useflag == _USEDENTRY)
            used += entry._size;
    return used;
#else
    return mallinfo2().uordblks;
#endif
}

// The blocks of the chain that starts at root, in list order.
std::vector<void *> chain(void *root)
{
    std::vector<void *> out;
    for (at_alloc_blk_t *b = at_alloc_blk_of(root); b != nullptr; b = b->pblkNext)
        out.push_back(at_alloc_mem_of(b));
    return out;
}

// Every block's neighbours point back at it.
bool links_consistent(void *root)
{
    for (at_alloc_blk_t *b = at_alloc_blk_of(root); b != nullptr; b = b->pblkNext) {
        if (b->pblkNext != nullptr && b->pblkNext->pblkPrev != b)
            return false;
        if (b->pblkPrev != nullptr && b->pblkPrev->pblkNext != b)
            return false;
    }
    return true;
}

bool is_root(void *pv)
{
    return at_alloc_blk_of(pv)->pblkPrev == nullptr;
}

TEST(AtAlloc, BlocksKeepTheAllocatorsAlignmentAndSize)
{
    void *p = at_alloc(13);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(max_align_t), 0u);
    EXPECT_EQ(at_alloc_blk_of(p)->size, 13);
    EXPECT_TRUE(is_root(p));
    EXPECT_EQ(at_alloc_blk_of(p)->pblkNext, nullptr);
    at_free(p);
    EXPECT_EQ(at_alloc(-1), nullptr);
}

TEST(AtAlloc, RootFreesEveryChainedBlock)
{
    const size_t before = heap_in_use();
    void *root = at_alloc(kBig);
    void *a = at_chain_alloc(root, kBig);
    void *b = at_calloc(kBig, root);
    char *s = at_chain_alloc_string_val(&root, "text");
    ASSERT_TRUE(root && a && b && s);
    EXPECT_EQ(std::string(s), "text");
    // Each new block goes directly behind the root.
    EXPECT_EQ(chain(root), (std::vector<void *>{root, s, b, a}));
    EXPECT_TRUE(links_consistent(root));
    for (int i = 0; i < kBig; ++i)
        ASSERT_EQ(static_cast<char *>(b)[i], 0);
    EXPECT_GT(heap_in_use(), before + 3 * kBig);
    at_free(root);
    EXPECT_LT(heap_in_use(), before + kSlack);
}

TEST(AtAlloc, MiddleBlockIsFreedAloneAndItsNeighboursJoined)
{
    const size_t before = heap_in_use();
    void *p = at_alloc(kBig);
    void *r = at_chain_alloc(p, kBig);
    void *q = at_chain_alloc(p, kBig);  // order p, q, r
    ASSERT_EQ(chain(p), (std::vector<void *>{p, q, r}));

    at_free(q);
    EXPECT_EQ(chain(p), (std::vector<void *>{p, r}));
    EXPECT_TRUE(links_consistent(p));
    EXPECT_LT(heap_in_use(), before + 2 * kBig + kSlack);  // q went back
    EXPECT_GT(heap_in_use(), before + 2 * kBig);           // p and r did not

    at_free(p);
    EXPECT_LT(heap_in_use(), before + kSlack);
}

TEST(AtAlloc, LinkingInsertsTheChildsWholeChainBehindTheParent)
{
    void *p = at_alloc(8), *s = at_alloc(8), *q = at_alloc(8), *r = at_alloc(8);
    ASSERT_EQ(at_link_memory(p, s), 0);
    ASSERT_EQ(at_link_memory(q, r), 0);
    ASSERT_EQ(at_link_memory(p, q), 0);
    EXPECT_EQ(chain(p), (std::vector<void *>{p, q, r, s}));
    EXPECT_TRUE(links_consistent(p));
    EXPECT_EQ(at_link_memory(nullptr, q), 0);
    EXPECT_EQ(at_link_memory(p, nullptr), 0);
    at_free(p);
}

TEST(AtAlloc, LinkingThatWouldCorruptAChainIsRefused)
{
    void *p = at_alloc(8), *q = at_alloc(8), *r = at_alloc(8);
    ASSERT_EQ(at_link_memory(p, q), 0);
    // q has a predecessor; p into its own chain; the chain's root behind one of its blocks.
    EXPECT_EQ(at_link_memory(r, q), 0x6002);
    EXPECT_EQ(at_link_memory(p, p), 0x6002);
    EXPECT_EQ(at_link_memory(q, p), 0x6002);
    EXPECT_EQ(chain(p), (std::vector<void *>{p, q}));
    EXPECT_TRUE(is_root(r));
    at_free(p);
    at_free(r);
}

TEST(AtAlloc, UnlinkedBlockBecomesARootAndSurvivesItsOldChain)
{
    const size_t before = heap_in_use();
    void *p = at_alloc(kBig);
    void *r = at_chain_alloc(p, kBig);
    void *q = at_chain_alloc(p, kBig);  // p, q, r
    ASSERT_EQ(at_unlink_memory(q), 0);
    EXPECT_EQ(chain(p), (std::vector<void *>{p, r}));
    EXPECT_EQ(chain(q), (std::vector<void *>{q}));
    EXPECT_TRUE(is_root(q));
    at_free(p);  // frees r, not q
    EXPECT_GT(heap_in_use(), before + kBig);
    EXPECT_LT(heap_in_use(), before + kBig + kSlack);
    std::memset(q, 'x', kBig);
    at_free(q);
    EXPECT_LT(heap_in_use(), before + kSlack);
    EXPECT_EQ(at_unlink_memory(nullptr), 0);
}

TEST(AtAlloc, ReallocatedBlockTakesTheOldOnesPlaceInTheChain)
{
    void *p = at_alloc(8);
    void *r = at_chain_alloc(p, 8);
    char *q = static_cast<char *>(at_chain_alloc(p, 4));  // p, q, r
    std::memcpy(q, "abc", 4);
    char *q2 = static_cast<char *>(at_realloc(q, 100));
    ASSERT_NE(q2, nullptr);
    EXPECT_NE(static_cast<void *>(q2), static_cast<void *>(q));
    EXPECT_STREQ(q2, "abc");
    EXPECT_EQ(chain(p), (std::vector<void *>{p, q2, r}));
    EXPECT_TRUE(links_consistent(p));

    // Shrinking also moves the block and copies only what fits.
    char *q3 = static_cast<char *>(at_realloc(q2, 2));
    ASSERT_NE(q3, nullptr);
    EXPECT_EQ(std::memcmp(q3, "ab", 2), 0);
    EXPECT_EQ(at_alloc_blk_of(q3)->size, 2);
    EXPECT_EQ(chain(p), (std::vector<void *>{p, q3, r}));

    // A failed reallocation leaves the block as it was.
    EXPECT_EQ(at_realloc(q3, -5), nullptr);
    EXPECT_EQ(chain(p), (std::vector<void *>{p, q3, r}));

    void *fresh = at_realloc(nullptr, 16);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(is_root(fresh));
    at_free(fresh);
    at_free(p);
}

TEST(AtAlloc, StringCopyNeedsARootAndAText)
{
    void *root = nullptr;
    EXPECT_EQ(at_chain_alloc_string_val(nullptr, "x"), nullptr);
    EXPECT_EQ(at_chain_alloc_string_val(&root, "x"), nullptr);
    root = at_alloc(1);
    EXPECT_EQ(at_chain_alloc_string_val(&root, nullptr), nullptr);
    at_free(root);
    at_free(nullptr);
}

TEST(AtAllocDeathTest, UnlinkOfACorruptChainStopsTheProcess)
{
    EXPECT_DEATH(
        {
            void *p = at_alloc(8);
            void *q = at_chain_alloc(p, 8);
            at_alloc_blk_of(p)->pblkNext = nullptr;  // q's predecessor no longer points at it
            at_unlink_memory(q);
        },
        "pblk->pblkPrev->pblkNext == pblk");
}

}  // namespace
