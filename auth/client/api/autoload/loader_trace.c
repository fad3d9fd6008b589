/*
 * The loaders' debug traces; see loader_trace.h.
 */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include "client/api/autoload/loader_trace.h"
#include "client/osd/at_os.h"

FILE *qlnsat_loader_trace_stream(int level, const char *file)
{
    FILE *fp = NULL;

    if (level != 0 && file != NULL && at_os_fopen_nr(file, "ab", &fp) == 0 && fp != NULL) {
        setvbuf(fp, NULL, _IOLBF, 0);
        return fp;
    }
    return stdout;
}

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

void qlnsat_loader_trace(FILE *fp, const char *unit, int line, const char *format, ...)
{
    va_list ap;

    flockfile(fp);
    fprintf(fp, "%s(%d) ", unit, line);
    va_start(ap, format);
    vfprintf(fp, format, ap);
    va_end(ap);
    fputc('\n', fp);
    funlockfile(fp);
}
