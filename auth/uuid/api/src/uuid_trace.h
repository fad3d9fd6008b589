/*
 * The host UUID code's own trace output, apart from the authentication library's log so that
 * the host UUID library and tool can trace without it. Level and file come from
 * UUID_API_DEBUG_LEVEL (0 when unset) and UUID_API_DEBUG_FILE when uuid_trace_setup runs;
 * until then the level is 0 and lines go to standard output. A line is written when the
 * level is at least the line's own: error lines are level 0 (so they show by default), entry
 * and progress lines 1, details 3; a negative level silences everything. Thread-safe.
 */
#ifndef UUID_TRACE_H
#define UUID_TRACE_H

#ifdef __cplusplus
extern "C" {
#endif

#define UUID_TRACE_ERROR 0
#define UUID_TRACE_PROGRESS 1
#define UUID_TRACE_DETAIL 3

/* Reads the two variables. The file is opened for appending when the level is not 0; it is
 * never opened through a symbolic link, nor named by the environment of a set-user-id or
 * set-group-id process; when it cannot be opened lines go to standard output. Calling it again
 * replaces the earlier settings. */
void uuid_trace_setup(void);

/* Writes one printf-formatted line when the level allows it. */
void uuid_trace(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif /* UUID_TRACE_H */
