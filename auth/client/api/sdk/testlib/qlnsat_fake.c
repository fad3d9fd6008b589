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

typedef struct fake_record_s {
    int count;
    int nargs;
    uintptr_t words[QLNSAT_FAKE_MAX_WORDS];
} fake_record_t;

static pthread_mutex_t fake_lock = PTHREAD_MUTEX_INITIALIZER;
static fake_record_t records[QLNSAT_API_COUNT];
static qlnsat_fake_init_seen_t seen;
static char contexts[64];
static unsigned next_context;
/* QLNSAT_FAKE_QUIET set when the library is loaded: the API functions other than
 * initialisation and termination answer at once without recording (for benchmarks). */
static int quiet;

static void log_event(const char *what)
{
    const char *file = getenv("QLNSAT_FAKE_LOAD_LOG");
    FILE *fp;

    if (file == NULL || (fp = fopen(file, "a")) == NULL)
        return;
    fprintf(fp, "%s\n", what);
    fclose(fp);
}

__attribute__((constructor)) static void fake_loaded(void)
{
    quiet = getenv("QLNSAT_FAKE_QUIET") != NULL;
    log_event("load");
}

__attribute__((destructor)) static void fake_unloaded(void)
{
    log_event("unload");
}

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

/* The answer QLNSAT_FAKE_ANSWER ("<function>=<number>", several separated by commas) sets
 * for this function, if it names it. */
static int named_answer(int number, uintptr_t *answer)
{
    const char *v = getenv("QLNSAT_FAKE_ANSWER");
    const char *eq;
    size_t n;

    if (v == NULL || api_names[number] == NULL)
        return 0;
    for (; v != NULL && (eq = strchr(v, '=')) != NULL; v = strchr(eq, ',') ? strchr(eq, ',') + 1 : NULL) {
        n = (size_t)(eq - v);
        if (strlen(api_names[number]) != n || strncmp(api_names[number], v, n) != 0)
            continue;
        *answer = (uintptr_t)(intptr_t)strtol(eq + 1, NULL, 0);
        return 1;
    }
    return 0;
}

static void copy_text(char *to, const char *from)
{
    snprintf(to, QLNSAT_FAKE_TEXT, "%s", from != NULL ? from : "(null)");
}

/* qlnsAtInit (0) and qlnsAtInitEx (170): keep what came, hand out a context. */
static uintptr_t fake_init(int number, const uintptr_t *words)
{
    qlnsat_version_t *version = (qlnsat_version_t *)words[0];
    void **handle = (void **)words[1];
    const qlnsat_profile_t *profile = number == 170 ? (const qlnsat_profile_t *)words[2] : NULL;
    uintptr_t named;
    int rc = named_answer(number, &named) ? (int)(intptr_t)named
                                          : (int)env_result("QLNSAT_FAKE_INIT_RESULT", 0);
    const char *calls = getenv("QLNSAT_FAKE_INIT_CALLS");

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
    if (rc == 0 && handle != NULL) {
        *handle = &contexts[next_context++ % sizeof contexts];
        seen.context = *handle;
    }
    pthread_mutex_unlock(&fake_lock);
    return (uintptr_t)(intptr_t)rc;
}

uintptr_t qlnsat_fake_call(int number, int nargs, const uintptr_t *words)
{
    fake_record_t *r;
    uintptr_t answer;
    int i;

    if (number < 0 || number >= QLNSAT_API_COUNT)
        return 0;
    if (quiet && number != QLNSAT_API_NUM_qlnsAtInit && number != QLNSAT_API_NUM_qlnsAtInitEx &&
        number != QLNSAT_API_NUM_qlnsAtTerminate)
        return named_answer(number, &answer) ? answer : QLNSAT_FAKE_VALUE(number);
    pthread_mutex_lock(&fake_lock);
    r = &records[number];
    r->count++;
    r->nargs = nargs;
    for (i = 0; i < nargs && i < QLNSAT_FAKE_MAX_WORDS; i++)
        r->words[i] = words[i];
    pthread_mutex_unlock(&fake_lock);

    {
        /* A call that stays inside the library for a while. */
        const char *slow = getenv("QLNSAT_FAKE_SLOW_NUMBER");
        if (slow != NULL && strtol(slow, NULL, 10) == number)
            usleep(300 * 1000);
    }
    switch (number) {
    case QLNSAT_API_NUM_qlnsAtInit:
    case QLNSAT_API_NUM_qlnsAtInitEx:
        return fake_init(number, words);
    case QLNSAT_API_NUM_qlnsAtTerminate:
        return named_answer(number, &answer) ? answer : env_result("QLNSAT_FAKE_TERM_RESULT", 0);
    default:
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
