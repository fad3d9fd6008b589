/*
 * The recording core of the loader tests' stand-in library (see qlnsat_fake.h).
 */
#define _GNU_SOURCE 1

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qlnsat_api.h"
#include "qlnsat_api_table.h"
#include "qlnsat_fake.h"

/* The last call of one API number. nargs keeps the count as it was passed, while words holds no
   more than the first QLNSAT_FAKE_MAX_WORDS. Words from an earlier, longer call stay in place, so
   a reader must stop at nargs. */
typedef struct fake_record_s {
    int count;
    int nargs;
    uintptr_t words[QLNSAT_FAKE_MAX_WORDS];
} fake_record_t;

/* Guards records, seen, next_context, hook, live_blocks and the block chains. It is not recursive:
   whatever may enter qlnsat_fake_call again, such as a hook or the start-up calls in fake_init,
   has to run without it. */
static pthread_mutex_t fake_lock = PTHREAD_MUTEX_INITIALIZER;
static fake_record_t records[QLNSAT_API_COUNT];
static qlnsat_fake_init_seen_t seen;
/* Only the addresses matter. Successful initialisations take them in turn, so 64 in a row are
   distinct and the 65th repeats the first. */
static char contexts[64];
static unsigned next_context;
/* QLNSAT_FAKE_QUIET set when the library is loaded: the API functions other than
 * initialisation and termination answer at once without recording (for benchmarks). */
static int quiet;
/* In quiet mode QLNSAT_FAKE_ANSWER as it was when the library was loaded: a benchmark measures
 * the forwarders, not a getenv per call. */
static char *quiet_answers;
/* QLNSAT_FAKE_MEMORY set when the library is loaded: real blocks (below). */
static int memory;
static qlnsat_fake_hook_fn hook;

/* Opens, appends and closes for each event, so the line is in the file when this returns and
   successive loads share one log. Without the variable, or when the file cannot be opened, nothing
   is logged. */
static void log_event(const char *what)
{
    const char *file = getenv("QLNSAT_FAKE_LOAD_LOG");
    FILE *fp;

    if (file == NULL || (fp = fopen(file, "a")) == NULL)
        return;
    fprintf(fp, "%s\n", what);
    fclose(fp);
}

/* Runs while the library is being loaded, so these switches must be in the environment before
   that. QLNSAT_FAKE_QUIET counts as set even when empty; QLNSAT_FAKE_MEMORY must be exactly 1. */
__attribute__((constructor)) static void fake_loaded(void)
{
    const char *m = getenv("QLNSAT_FAKE_MEMORY");

    quiet = getenv("QLNSAT_FAKE_QUIET") != NULL;
    /* A copy, because the text getenv returns may change with a later setenv or unsetenv. */
    if (quiet && getenv("QLNSAT_FAKE_ANSWER") != NULL)
        quiet_answers = strdup(getenv("QLNSAT_FAKE_ANSWER"));
    memory = m != NULL && strcmp(m, "1") == 0;
    log_event("load");
}

__attribute__((destructor)) static void fake_unloaded(void)
{
    free(quiet_answers);
    quiet_answers = NULL;
    log_event("unload");
}

/* Base 0 lets strtol read 0x10 as 16 and 010 as 8. The cast through intptr_t keeps the sign: -1
   becomes a word of all ones, which narrows back to -1 as an int. */
static uintptr_t env_result(const char *name, uintptr_t dflt)
{
    const char *v = getenv(name);

    return v != NULL && *v != '\0' ? (uintptr_t)(intptr_t)strtol(v, NULL, 0) : dflt;
}

static const char *const api_names[QLNSAT_API_COUNT] = {
#define FAKE_API_NAME(number, name, kind, major, minor) [number] = #name,
    QLNSAT_API_FUNCTIONS(FAKE_API_NAME)
#undef FAKE_API_NAME
};

/* The answer the list v (QLNSAT_FAKE_ANSWER: "<function>=<number>", several separated by
 * commas) sets for this function, if it names it. */
static int listed_answer(const char *v, int number, uintptr_t *answer)
{
    const char *eq;
    size_t n;

    if (v == NULL || api_names[number] == NULL)
        return 0;
    /* Each round tries one entry, then steps past the next comma. In
       "qlnsAtInit=5,qlnsAtFree=0x10" a search for qlnsAtFree rejects the first entry, moves on and
       answers 16. The first match wins. */
    for (; v != NULL && (eq = strchr(v, '=')) != NULL; v = strchr(eq, ',') ? strchr(eq, ',') + 1 : NULL) {
        n = (size_t)(eq - v);
        /* The length test keeps a name from matching a longer one that starts with it: qlnsAtInit
           has 10 characters, qlnsAtInitEx 12. */
        if (strlen(api_names[number]) != n || strncmp(api_names[number], v, n) != 0)
            continue;
        *answer = (uintptr_t)(intptr_t)strtol(eq + 1, NULL, 0);
        return 1;
    }
    return 0;
}

static int named_answer(int number, uintptr_t *answer)
{
    return listed_answer(getenv("QLNSAT_FAKE_ANSWER"), number, answer);
}

/* Cuts the text to QLNSAT_FAKE_TEXT - 1 characters plus the terminator, and keeps a null pointer
   distinguishable from an empty text. */
static void copy_text(char *to, const char *from)
{
    snprintf(to, QLNSAT_FAKE_TEXT, "%s", from != NULL ? from : "(null)");
}

/* qlnsAtInit (0) and qlnsAtInitEx (170): keep what came, hand out a context. */
static uintptr_t fake_init(int number, const uintptr_t *words)
{
    qlnsat_version_t *version = (qlnsat_version_t *)words[0];
    void **handle = (void **)words[1];
    /* Words 2 and 3 are read for number 170 only; the shorter call has no profile or flags to
       offer. */
    const qlnsat_profile_t *profile = number == 170 ? (const qlnsat_profile_t *)words[2] : NULL;
    uintptr_t named;
    int rc = named_answer(number, &named) ? (int)(intptr_t)named
                                          : (int)env_result("QLNSAT_FAKE_INIT_RESULT", 0);
    const char *calls = getenv("QLNSAT_FAKE_INIT_CALLS");

    /* These calls come back through qlnsat_fake_call, which takes fake_lock, so they must finish
       before the lock is taken below. They are recorded like a test's own calls. */
    if (calls != NULL && strcmp(calls, "1") == 0) {
        /* A library that uses its own API while it starts up. */
        int mode = 0;
        void *block = qlnsAtAlloc(16);

        qlnsAtGetFipsMode(NULL, &mode);
        qlnsAtFree(block);
    }
    pthread_mutex_lock(&fake_lock);
    seen.calls++;
    seen.last_number = number;
    seen.has_version = version != NULL;
    seen.major = version != NULL ? version->major : 0;
    seen.minor = version != NULL ? version->minor : 0;
    seen.has_profile = profile != NULL;
    copy_text(seen.home, profile != NULL ? profile->kqr_home_dir : NULL);
    copy_text(seen.data, profile != NULL ? profile->kqr_data_dir : NULL);
    copy_text(seen.catalog, profile != NULL ? profile->kqr_catalog_dir : NULL);
    copy_text(seen.libpath, profile != NULL ? profile->kqr_use_libpath : NULL);
    seen.flags = number == 170 ? (unsigned)words[3] : 0;
    seen.context = NULL;
    /* A refusal leaves the caller's handle untouched, yet everything else in seen is still filled
       in. */
    if (rc == 0 && handle != NULL) {
        *handle = &contexts[next_context++ % sizeof contexts];
        seen.context = *handle;
    }
    pthread_mutex_unlock(&fake_lock);
    return (uintptr_t)(intptr_t)rc;
}

/* ---- real blocks (QLNSAT_FAKE_MEMORY) -------------------------------------------------------
 * Each block carries a header: a root owns the blocks chained to it and frees them with
 * itself; a block moved under another root (qlnsAtLinkMemory) brings its own chain along. */
typedef struct fake_blk_s {
    unsigned magic;
    struct fake_blk_s *parent;   /* null for a root */
    struct fake_blk_s *children; /* blocks chained to this one */
    struct fake_blk_s *sibling;
} fake_blk_t;

#define FAKE_BLK_MAGIC 0xB10CB10Cu
/* Header size rounded up to a multiple of 16, so that the caller's part is aligned as well as the
   block itself. A 32-byte header stays 32, since 47 / 16 is 2; one of 20 bytes would take 32. */
#define FAKE_BLK_HDR ((sizeof(fake_blk_t) + 15) / 16 * 16)

static int live_blocks;

/* Steps back from the caller's pointer to the header. The bytes in front of p are read, so p must
   be null or point at least a header's size into readable memory. */
static fake_blk_t *blk_of(void *p)
{
    fake_blk_t *b = p != NULL ? (fake_blk_t *)((char *)p - FAKE_BLK_HDR) : NULL;

    return b != NULL && b->magic == FAKE_BLK_MAGIC ? b : NULL;
}

/* The memory is zeroed, and one byte is added so that even a request for 0 bytes has a byte of its
   own. A child goes to the head of its parent's list. Callers hold fake_lock. */
static void *blk_new(fake_blk_t *parent, intptr_t size)
{
    fake_blk_t *b;

    if (size < 0 || (b = calloc(1, FAKE_BLK_HDR + (size_t)size + 1)) == NULL)
        return NULL;
    b->magic = FAKE_BLK_MAGIC;
    if (parent != NULL) {
        b->parent = parent;
        b->sibling = parent->children;
        parent->children = b;
    }
    live_blocks++;
    return (char *)b + FAKE_BLK_HDR;
}

/* p walks the links rather than the blocks, so the first child and a later one are removed alike.
   The block keeps its own children; a root is left as it is. */
static void blk_detach(fake_blk_t *b)
{
    fake_blk_t **p;

    if (b->parent == NULL)
        return;
    for (p = &b->parent->children; *p != NULL; p = &(*p)->sibling)
        if (*p == b) {
            *p = b->sibling;
            break;
        }
    b->parent = NULL;
    b->sibling = NULL;
}

/* Frees the children depth first, unhooking each before it goes. The block itself must already be
   detached, or its parent would keep a dangling link. A root with two childless children lowers
   live_blocks by 3. */
static void blk_release(fake_blk_t *b)
{
    while (b->children != NULL) {
        fake_blk_t *c = b->children;
        b->children = c->sibling;
        blk_release(c);
    }
    b->magic = 0;
    live_blocks--;
    free(b);
}

/* The memory functions' answers; 1 when number is one of them. Called under fake_lock. */
static int fake_memory(int number, const uintptr_t *words, uintptr_t *answer)
{
    fake_blk_t *a, *b;

    switch (number) {
    case QLNSAT_API_NUM_qlnsAtAlloc:
        *answer = (uintptr_t)blk_new(NULL, (intptr_t)words[0]);
        return 1;
    case QLNSAT_API_NUM_qlnsAtChainAlloc:
        a = blk_of((void *)words[0]);
        *answer = a != NULL ? (uintptr_t)blk_new(a, (intptr_t)words[1]) : 0;
        return 1;
    case QLNSAT_API_NUM_qlnsAtFree:
        if ((a = blk_of((void *)words[0])) != NULL) {
            blk_detach(a);
            blk_release(a);
        }
        *answer = 0;
        return 1;
    case QLNSAT_API_NUM_qlnsAtLinkMemory:
        a = blk_of((void *)words[0]);
        b = blk_of((void *)words[1]);
        /* A block that still has a parent is refused, because its sibling field already serves
           that parent's list; it has to be unlinked first. */
        if (a == NULL || b == NULL || b->parent != NULL || a == b) {
            *answer = 0x6002;
            return 1;
        }
        b->parent = a;
        b->sibling = a->children;
        a->children = b;
        *answer = 0;
        return 1;
    case QLNSAT_API_NUM_qlnsAtUnlinkMemory:
        if ((a = blk_of((void *)words[0])) == NULL) {
            *answer = 0x6002;
            return 1;
        }
        /* The block becomes a root again, so freeing the former parent no longer frees it.
           Unlinking a root changes nothing and also answers 0. */
        blk_detach(a);
        *answer = 0;
        return 1;
    default:
        return 0;
    }
}

void qlnsat_fake_set_hook(qlnsat_fake_hook_fn fn)
{
    pthread_mutex_lock(&fake_lock);
    hook = fn;
    pthread_mutex_unlock(&fake_lock);
}

int qlnsat_fake_live_blocks(void)
{
    int n;

    pthread_mutex_lock(&fake_lock);
    n = memory ? live_blocks : -1;
    pthread_mutex_unlock(&fake_lock);
    return n;
}

/* Answers are tried in a fixed order: quiet mode, the memory functions, the test's hook, then the
   environment or the default value. All but quiet mode and an out-of-range number record the call
   first. */
uintptr_t qlnsat_fake_call(int number, int nargs, const uintptr_t *words)
{
    qlnsat_fake_hook_fn h;
    fake_record_t *r;
    uintptr_t answer;
    int i;

    if (number < 0 || number >= QLNSAT_API_COUNT)
        return 0;
    /* This path takes no lock; it relies on quiet and quiet_answers not changing between load and
       unload. */
    if (quiet && number != QLNSAT_API_NUM_qlnsAtInit && number != QLNSAT_API_NUM_qlnsAtInitEx &&
        number != QLNSAT_API_NUM_qlnsAtTerminate)
        return listed_answer(quiet_answers, number, &answer) ? answer : QLNSAT_FAKE_VALUE(number);
    pthread_mutex_lock(&fake_lock);
    r = &records[number];
    r->count++;
    r->nargs = nargs;
    for (i = 0; i < nargs && i < QLNSAT_FAKE_MAX_WORDS; i++)
        r->words[i] = words[i];
    /* In memory mode the memory functions end here, so neither the hook nor QLNSAT_FAKE_ANSWER
       applies to them. */
    if (memory && fake_memory(number, words, &answer)) {
        pthread_mutex_unlock(&fake_lock);
        return answer;
    }
    /* Copied under the lock and called after its release, since a hook may call API functions that
       lock again. A hook just replaced can therefore still be running in another thread. */
    h = hook;
    pthread_mutex_unlock(&fake_lock);
    if (h != NULL && h(number, nargs, words, &answer))
        return answer;

    switch (number) {
    case QLNSAT_API_NUM_qlnsAtInit:
    case QLNSAT_API_NUM_qlnsAtInitEx:
        return fake_init(number, words);
    case QLNSAT_API_NUM_qlnsAtTerminate:
        return named_answer(number, &answer) ? answer : env_result("QLNSAT_FAKE_TERM_RESULT", 0);
    default:
        /* Without a named answer, number 16 gives 0x5A010. */
        return named_answer(number, &answer) ? answer : QLNSAT_FAKE_VALUE(number);
    }
}

int qlnsat_fake_count(int number)
{
    int n;

    if (number < 0 || number >= QLNSAT_API_COUNT)
        return -1;
    pthread_mutex_lock(&fake_lock);
    n = records[number].count;
    pthread_mutex_unlock(&fake_lock);
    return n;
}

/* The result can exceed max, which limits only the copying; a call without arguments gives 0,
   distinct from the -1 for a number never called or out of range. */
int qlnsat_fake_last(int number, uintptr_t *words, int max)
{
    int n, i;

    if (number < 0 || number >= QLNSAT_API_COUNT)
        return -1;
    pthread_mutex_lock(&fake_lock);
    n = records[number].count > 0 ? records[number].nargs : -1;
    for (i = 0; i < n && i < max; i++)
        words[i] = records[number].words[i];
    pthread_mutex_unlock(&fake_lock);
    return n;
}

void qlnsat_fake_init_seen(qlnsat_fake_init_seen_t *out)
{
    pthread_mutex_lock(&fake_lock);
    *out = seen;
    pthread_mutex_unlock(&fake_lock);
}
