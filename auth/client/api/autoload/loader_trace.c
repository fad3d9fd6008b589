/*
 * The loaders' debug traces; see loader_trace.h.
 */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "client/api/autoload/loader_trace.h"

#ifdef _WIN32
/* The C runtime's "N" keeps the stream from being inherited by child processes. */
static int trace_fopen_nr(const char *path, FILE **fp)
{
    *fp = fopen(path, "abN");
    return *fp != NULL ? 0 : -1;
}
#define flockfile _lock_file
#define funlockfile _unlock_file
/* The runtime has no line buffering (it takes _IOLBF for full buffering and refuses a size of
 * 0): a full buffer that each trace line ends with flushing writes whole lines just the same. */
#define trace_line_buffered(fp) setvbuf(fp, NULL, _IOFBF, 4096)
#define trace_line_done(fp) fflush(fp)
#else
#include "client/osd/at_os.h"
#define trace_fopen_nr(path, fp) at_os_fopen_nr(path, "ab", fp)
#define trace_line_buffered(fp) setvbuf(fp, NULL, _IOLBF, 0)
#define trace_line_done(fp) ((void)0)
#endif

FILE *qlnsat_loader_trace_stream(int level, const char *file)
{
    FILE *fp = NULL;

    if (level != 0 && file != NULL && trace_fopen_nr(file, &fp) == 0 && fp != NULL) {
        trace_line_buffered(fp);
        return fp;
    }
    return stdout;
}

/* Only the loader library writes private traces; its Windows layer is not built yet. */
#ifndef _WIN32
FILE *qlnsat_loader_trace_stream_private(int level, const char *file)
{
    FILE *fp;
    int fd = -1;

    if (level == 0 || file == NULL ||
        open_cloexec(file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY, 0600, &fd) != 0)
        return stdout;
    fp = fdopen(fd, "ab");
    if (fp == NULL) {
        close(fd);
        return stdout;
    }
    setvbuf(fp, NULL, _IOLBF, 0);
    return fp;
}
#endif

void qlnsat_loader_trace(FILE *fp, const char *unit, int line, const char *format, ...)
{
    va_list ap;

    flockfile(fp);
    fprintf(fp, "%s(%d) ", unit, line);
    va_start(ap, format);
    vfprintf(fp, format, ap);
    va_end(ap);
    fputc('\n', fp);
    trace_line_done(fp);
    funlockfile(fp);
}
