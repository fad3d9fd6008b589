/*
 * The stand-in authentication library of the loader tests. It defines every function of the
 * API table (generated into qlnsat_fake_api.c): each records its number and its arguments, as
 * words, and answers a value of its own (QLNSAT_FAKE_VALUE(number)), so that a test can see
 * that a forwarder passed everything on unchanged. The initialisation and termination
 * functions act like the real ones enough for the loader: qlnsAtInit and qlnsAtInitEx hand out
 * a context and keep what they were given.
 *
 * Set-up comes from the environment of the process, read at every call:
 *   QLNSAT_FAKE_INIT_RESULT  the answer of qlnsAtInit / qlnsAtInitEx (default 0)
 *   QLNSAT_FAKE_TERM_RESULT  the answer of qlnsAtTerminate (default 0)
 *   QLNSAT_FAKE_ANSWER       "<function name>=<number>", several separated by commas: the
 *                            answers of those API functions
 *                            (decimal, or hexadecimal with 0x); it wins over the two above
 *   QLNSAT_FAKE_INIT_CALLS   "1": the initialisation calls two of the library's own API
 *                            functions, as a real library may
 *   QLNSAT_FAKE_LOAD_LOG     a file to which loading the library appends "load" and unloading
 *                            it "unload", one a line
 *   QLNSAT_FAKE_QUIET        (read when the library is loaded) the functions other than
 *                            initialisation and termination answer without recording, for
 *                            benchmarks, from QLNSAT_FAKE_ANSWER as it was at the load
 *   QLNSAT_FAKE_MEMORY       "1" (read when the library is loaded): the memory functions
 *                            (qlnsAtAlloc, qlnsAtChainAlloc, qlnsAtFree, qlnsAtLinkMemory,
 *                            qlnsAtUnlinkMemory) manage real blocks in chains of their own and
 *                            count the blocks alive (qlnsat_fake_live_blocks), so that a caller
 *                            that must free everything it was handed can be checked
 * The control functions below are for the tests, which reach them with dlsym.
 */
#ifndef QLNSAT_FAKE_H
#define QLNSAT_FAKE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QLNSAT_FAKE_VALUE(number) ((uintptr_t)0x5A000u + (uintptr_t)(number))
#define QLNSAT_FAKE_MAX_WORDS 12
#define QLNSAT_FAKE_TEXT 256

/* The body of every generated API function. */
uintptr_t qlnsat_fake_call(int number, int nargs, const uintptr_t *words);

/* What the last initialisation was given. */
typedef struct qlnsat_fake_init_seen_s {
    int calls;       /* qlnsAtInit and qlnsAtInitEx calls so far */
    int last_number; /* 0 or 170 */
    int has_version;
    uint32_t major, minor; /* the version record as the library received it */
    int has_profile;
    char home[QLNSAT_FAKE_TEXT], data[QLNSAT_FAKE_TEXT], catalog[QLNSAT_FAKE_TEXT],
        libpath[QLNSAT_FAKE_TEXT]; /* "(null)" for a null member */
    unsigned flags;
    void *context; /* the context handed out, null after a refusal */
} qlnsat_fake_init_seen_t;

/* Calls of one API number so far. */
int qlnsat_fake_count(int number);
/* The words of the last call of number (at most max); the number of arguments, -1 if never. */
int qlnsat_fake_last(int number, uintptr_t *words, int max);
void qlnsat_fake_init_seen(qlnsat_fake_init_seen_t *out);

/* A test's own answer: called for every recorded call after recording; 1 when it answered
 * (with *answer; it may have written through the call's out pointers), 0 to leave the call to
 * the usual answer. It runs outside the recording lock and may call the memory functions. */
typedef int (*qlnsat_fake_hook_fn)(int number, int nargs, const uintptr_t *words,
                                   uintptr_t *answer);
void qlnsat_fake_set_hook(qlnsat_fake_hook_fn hook);
/* Blocks of the memory functions alive now (QLNSAT_FAKE_MEMORY); -1 when those are off. */
int qlnsat_fake_live_blocks(void);

typedef int (*qlnsat_fake_count_fn)(int number);
typedef int (*qlnsat_fake_last_fn)(int number, uintptr_t *words, int max);
typedef void (*qlnsat_fake_init_seen_fn)(qlnsat_fake_init_seen_t *out);
typedef void (*qlnsat_fake_set_hook_fn)(qlnsat_fake_hook_fn hook);
typedef int (*qlnsat_fake_live_blocks_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* QLNSAT_FAKE_H */
