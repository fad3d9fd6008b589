/*
 * Composition of a log message from a printf format and its arguments, through the tree's one
 * format scanner, so that every conversion consumes exactly the argument its type names and an
 * outside or mistyped format can never make the log read an integer as a pointer. See
 * qlnsat_log.h for what the log makes of each kind of conversion.
 */
#ifndef AT_LOG_FORMAT_H
#define AT_LOG_FORMAT_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* At most this many conversions in one format; the next one refuses the message. */
#define AT_LOG_MAX_CONVERSIONS 19

/* A message is at most this many bytes: a longer one is cut and ends with AT_LOG_CUT_MARK
 * (within the bound), and no width or precision pads a field past it. */
#define AT_LOG_MAX_MESSAGE 65536
#define AT_LOG_CUT_MARK "...[message cut]"

/* The message in a new at_alloc block (NUL-terminated, *len without the NUL). 0; 0x6002 for a
 * null format, 20 or more conversions or a positional argument (nothing is composed); 0x6003. */
int at_log_make_message(const char *format, va_list ap, char **out, int *len);

#ifdef __cplusplus
}
#endif

#endif /* AT_LOG_FORMAT_H */
