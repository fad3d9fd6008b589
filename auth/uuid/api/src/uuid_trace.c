/*
 * Trace output of the host UUID code; see uuid_trace.h.
 */
#define _GNU_SOURCE
#include "uuid/api/src/uuid_trace.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/osd/at_os.h"

static pthread_mutex_t trace_mutex = PTHREAD_MUTEX_INITIALIZER;
static int trace_level;
static FILE *trace_file; /* null: standard output */

static FILE *open_trace_file(const char *path)
{
    int fd = -1;
    FILE *f;

    /* A link planted at the named path must not make a privileged caller append to whatever
     * it points at. The trace tells what the host's identity is made of: a file made here is
     * its owner's alone, whatever the umask; one that exists already keeps its mode. */
    int rc = open_cloexec(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY,
                          0600, &fd);

    if (rc == 0) {
        if (fchmod(fd, 0600) != 0) {
            close(fd);
            return NULL;
        }
    } else if (rc != EEXIST ||
               open_cloexec(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY, 0, &fd) != 0) {
        return NULL;
    }
    f = fdopen(fd, "a");
    if (f == NULL)
        close(fd);
    return f;
}

void uuid_trace_setup(void)
{
    const char *level = getenv("UUID_API_DEBUG_LEVEL");
    /* In a set-user-id process the environment belongs to whoever started it. */
    const char *path = secure_getenv("UUID_API_DEBUG_FILE");
    FILE *f = NULL;
    int n = level != NULL ? atoi(level) : 0;

    if (n != 0 && path != NULL && *path != '\0')
        f = open_trace_file(path);
    pthread_mutex_lock(&trace_mutex);
    if (trace_file != NULL)
        fclose(trace_file);
    trace_file = f;
    trace_level = n;
    pthread_mutex_unlock(&trace_mutex);
}

void uuid_trace(int level, const char *format, ...)
{
    va_list ap;
    FILE *out;

    pthread_mutex_lock(&trace_mutex);
    if (trace_level >= level) {
        out = trace_file != NULL ? trace_file : stdout;
        va_start(ap, format);
        vfprintf(out, format, ap);
        va_end(ap);
        fflush(out);
    }
    pthread_mutex_unlock(&trace_mutex);
}
