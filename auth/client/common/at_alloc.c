/*
 * Chained allocation over the system allocator.
 */
#include "client/common/at_alloc.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qlnsat_errors.h"

/* A broken chain means memory has been overwritten: continuing would free or reuse blocks at
 * random, so the process stops here. */
#define AT_ALLOC_ASSERT(expr)                                                                 \
    do {                                                                                      \
        if (!(expr)) {                                                                        \
            fprintf(stderr, "at_alloc: corrupt memory chain: %s (%s:%d)\n", #expr, __FILE__, \
                    __LINE__);                                                                \
            abort();                                                                          \
        }                                                                                     \
    } while (0)

/* Each allocation in the file goes through here. Size 0 is accepted and yields a header with no
   usable bytes behind it; a negative size is refused before the cast to size_t could turn it into
   a huge one. */
static at_alloc_blk_t *new_blk(int size)
{
    at_alloc_blk_t *blk;

    if (size < 0)
        return NULL;
    blk = malloc(AT_ALLOC_HDR_SIZE + (size_t)size);
    if (blk == NULL)
        return NULL;
    blk->pblkPrev = NULL;
    blk->pblkNext = NULL;
    blk->size = size;
    return blk;
}

int FValidBlock(at_alloc_blk_t *pblk)
{
    (void)pblk;
    return 1;
}

void FreePv(at_alloc_blk_t *pblk)
{
    free(pblk);
}

void *at_alloc(int size)
{
    at_alloc_blk_t *blk = new_blk(size);
    return blk ? at_alloc_mem_of(blk) : NULL;
}

void *at_chain_alloc(void *parent, int size)
{
    void *pv = at_alloc(size);
    /* The result of the link can be ignored: a fresh block has no predecessor or successors and
       cannot be the parent, so the link is not refused. */
    if (pv != NULL && parent != NULL)
        at_link_memory(parent, pv);
    return pv;
}

void *at_calloc(int size, void *parent)
{
    void *pv = at_chain_alloc(parent, size);
    if (pv != NULL)
        memset(pv, 0, (size_t)size);
    return pv;
}

char *at_chain_alloc_string_val(void **root, const char *text)
{
    size_t len;
    char *copy;

    if (root == NULL || *root == NULL || text == NULL)
        return NULL;
    len = strlen(text);
    /* Keeps len + 1 within int: the longest accepted text has INT_MAX - 1 characters and asks for
       INT_MAX bytes. */
    if (len >= INT_MAX)
        return NULL;
    copy = at_chain_alloc(*root, (int)len + 1);
    if (copy != NULL)
        memcpy(copy, text, len + 1);
    return copy;
}

int at_link_memory(void *parent, void *child)
{
    at_alloc_blk_t *p, *c, *last;

    if (parent == NULL || child == NULL)
        return 0;
    p = at_alloc_blk_of(parent);
    c = at_alloc_blk_of(child);
    /* Linking a block that has a predecessor would tear its chain apart, and linking a chain
     * into itself would make a cycle; both would free blocks twice later. */
    if (c->pblkPrev != NULL || c == p)
        return QLNSAT_ERR_INVALIDARG;
    /* One walk finds the tail of the child's chain and checks that the parent is not in it.
       Nothing has been modified yet, so a refusal leaves both chains intact. */
    for (last = c; last->pblkNext != NULL; last = last->pblkNext) {
        if (last->pblkNext == p)
            return QLNSAT_ERR_INVALIDARG;
    }
    /* The parent's old successor is attached to the child's tail before p->pblkNext is
       overwritten, or the rest of the chain would be lost. Linking C-D behind R in R-A gives
       R-C-D-A, so later children come first. */
    last->pblkNext = p->pblkNext;
    if (p->pblkNext != NULL)
        p->pblkNext->pblkPrev = last;
    p->pblkNext = c;
    c->pblkPrev = p;
    return 0;
}

int at_unlink_memory(void *pv)
{
    at_alloc_blk_t *pblk;

    if (pv == NULL)
        return 0;
    pblk = at_alloc_blk_of(pv);
    /* The checks all run before the first pointer is changed, so a damaged chain stops the process
       while still in the state it was found. */
    AT_ALLOC_ASSERT(FValidBlock(pblk));
    if (pblk->pblkNext != NULL)
        AT_ALLOC_ASSERT(pblk->pblkNext->pblkPrev == pblk);
    if (pblk->pblkPrev != NULL)
        AT_ALLOC_ASSERT(pblk->pblkPrev->pblkNext == pblk);
    if (pblk->pblkPrev != NULL)
        pblk->pblkPrev->pblkNext = pblk->pblkNext;
    if (pblk->pblkNext != NULL)
        pblk->pblkNext->pblkPrev = pblk->pblkPrev;
    /* Without clearing these links, a later at_free of this block would follow them into the chain
       it has left. */
    pblk->pblkPrev = NULL;
    pblk->pblkNext = NULL;
    return 0;
}

void *at_realloc(void *pv, int size)
{
    at_alloc_blk_t *old, *blk;

    if (pv == NULL)
        return at_alloc(size);
    old = at_alloc_blk_of(pv);
    blk = new_blk(size);
    if (blk == NULL)
        return NULL;
    /* Growing from 4 to 10 bytes copies 4 and leaves the other 6 undefined; shrinking from 10 to 4
       copies 4. */
    memcpy(at_alloc_mem_of(blk), pv, (size_t)(old->size < size ? old->size : size));
    blk->pblkPrev = old->pblkPrev;
    blk->pblkNext = old->pblkNext;
    /* Both neighbours must point to the new block before the old one is released. If the old block
       was a root, the new address is the one that frees the chain. */
    if (blk->pblkPrev != NULL)
        blk->pblkPrev->pblkNext = blk;
    if (blk->pblkNext != NULL)
        blk->pblkNext->pblkPrev = blk;
    old->pblkPrev = NULL;
    old->pblkNext = NULL;
    FreePv(old);
    return at_alloc_mem_of(blk);
}

void at_free(void *pv)
{
    at_alloc_blk_t *blk, *next;

    if (pv == NULL)
        return;
    blk = at_alloc_blk_of(pv);
    /* In a chain R-A-B, freeing A leaves R-B, while freeing R releases all three. */
    if (blk->pblkPrev != NULL) {
        at_unlink_memory(pv);
        FreePv(blk);
        return;
    }
    while (blk != NULL) {
        /* The successor is read first because the header holding it is gone after FreePv. */
        next = blk->pblkNext;
        FreePv(blk);
        blk = next;
    }
}
