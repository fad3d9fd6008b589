/*
 * The debug traces of the loaders (the loader interface and the loader library): lines of
 * "<unit>(<line>) <text>" on a stream chosen once per process. Thread-safe: each line is
 * written whole.
 */
#ifndef QLNSAT_LOADER_TRACE_H
#define QLNSAT_LOADER_TRACE_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The trace stream for a level and a file name (either from the environment): the file opened
 * for appending, not inherited by child processes and written line by line (so that the
 * traces of both loaders and of several processes sharing the file stay whole lines), when the
 * level is not 0 and a file is named and can be opened; standard output otherwise. */
FILE *qlnsat_loader_trace_stream(int level, const char *file);

/* qlnsat_loader_trace_stream for a trace that should not be readable by others or be
 * redirected: a link at the named path is not followed (the traces then go to standard
 * output), and a file made here is made readable and writable by its owner alone. */
FILE *qlnsat_loader_trace_stream_private(int level, const char *file);

/* Writes "<unit>(<line>) ", the formatted text and a line feed. */
__attribute__((format(printf, 4, 5))) void qlnsat_loader_trace(FILE *fp, const char *unit,
                                                               int line, const char *format,
                                                               ...);

#ifdef __cplusplus
}
#endif

#endif /* QLNSAT_LOADER_TRACE_H */
