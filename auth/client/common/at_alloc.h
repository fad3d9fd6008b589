/*
 * Chained allocation: every block the library allocates carries a header that can link it into
 * a flat, doubly linked chain behind a root block, so that a structure made of many blocks (a
 * record and its texts, an array of records) is freed with one at_free of its root. Everything
 * the library hands out is allocated this way and freed by its receiver with at_free (through
 * qlnsAtFree from outside the library).
 *
 * A chain is not locked: it belongs to whoever owns its root.
 */
#ifndef AT_ALLOC_H
#define AT_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Header placed before the memory handed out. The first block of a chain (pblkPrev null) is its
 * root; for every block its successor's pblkPrev and its predecessor's pblkNext point back to
 * it. */
typedef struct at_alloc_blk_s {
    struct at_alloc_blk_s *pblkPrev;
    struct at_alloc_blk_s *pblkNext;
    int size; /* the size that was asked for */
} at_alloc_blk_t;

/* Distance between a header and the memory it describes: the header rounded up so that the
 * memory keeps the system allocator's alignment. */
#define AT_ALLOC_HDR_SIZE \
    ((sizeof(at_alloc_blk_t) + __alignof__(max_align_t) - 1) / __alignof__(max_align_t) * \
     __alignof__(max_align_t))

static inline at_alloc_blk_t *at_alloc_blk_of(void *pv)
{
    return (at_alloc_blk_t *)((char *)pv - AT_ALLOC_HDR_SIZE);
}

static inline void *at_alloc_mem_of(at_alloc_blk_t *blk)
{
    return (char *)blk + AT_ALLOC_HDR_SIZE;
}

/* A new root block of the size, contents undefined; null for a negative size or when memory is
 * short. */
void *at_alloc(int size);

/* A new zero-filled block, linked directly behind the parent when one is given. */
void *at_calloc(int size, void *parent);

/* A new block, linked directly behind the parent when one is given. */
void *at_chain_alloc(void *parent, int size);

/* A copy of the text in a block linked behind *root; null when root, *root or the text is null
 * or memory is short. */
char *at_chain_alloc_string_val(void **root, const char *text);

/* Inserts the child's whole chain directly behind the parent; nothing when either is null.
 * The child must be a root and the parent must not be in the child's chain: such a request is
 * refused with 0x6002 and changes nothing. Otherwise 0. */
int at_link_memory(void *parent, void *child);

/* Takes the block out of its chain (blocks after it stay in the old chain); the block becomes a
 * root of its own. Stops the process when the chain around the block is corrupt. 0. */
int at_unlink_memory(void *pv);

/* A new block of the size that takes over the old block's place in its chain, holding the
 * smaller of the two sizes copied from it; the old block is released alone and its address must
 * no longer be used. A null block means at_alloc. Null when memory is short, and the old block
 * stays valid and unchanged. */
void *at_realloc(void *pv, int size);

/* Null is ignored. A block with a predecessor is unlinked and freed alone; a root is freed with
 * every block after it. */
void at_free(void *pv);

/* Validity test of a block header (there is nothing to check: always true). */
int FValidBlock(at_alloc_blk_t *pblk);

/* Returns a header and its memory to the system allocator, without looking at its links. */
void FreePv(at_alloc_blk_t *pblk);

#ifdef __cplusplus
}
#endif

#endif /* AT_ALLOC_H */
