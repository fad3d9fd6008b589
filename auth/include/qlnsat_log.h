/*
 * The library's diagnostic log as the library's modules and the authentication plug-ins reach
 * it. Levels: 1 error, 2 warning, 3 information, 4 debug.
 *
 * Formats are printf formats: each conversion with its flags, width, precision and length
 * consumes the argument of its type and prints it; a null or empty %s prints "<null>". A
 * sequence that is no conversion ("%P", "%t|") consumes nothing and prints nothing, and
 * brackets around it ("(%P|%t)") go with it. %n stores nothing (its pointer is consumed);
 * positional arguments ("%1$s") and formats of 20 or more conversions are refused (0x6002,
 * nothing written). A format with conversions loses its newlines; one without keeps them.
 */
#ifndef QLNSAT_LOG_H
#define QLNSAT_LOG_H

#include <stdint.h>

#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

#define QLNSAT_LOG_ERROR 1
#define QLNSAT_LOG_WARNING 2
#define QLNSAT_LOG_INFO 3
#define QLNSAT_LOG_DEBUG 4

/* Writes one message at the given level; 0 when written or filtered out, 0x6001 when the
 * process has no log context. */
QLNSAT_API int kqrlog_msg(int level, const char *format, ...);

/* kqrlog_msg through a library handle (null: none), whose profile's configuration supplies the
 * rotation limits. */
QLNSAT_API int qlnsAtLogMessage(void *handle, int level, const char *format, ...);

/* One message as a log callback receives it; record and texts live for the call only. */
typedef struct qlnsat_log_event_s {
    char *message;    /* the composed message, without time or fields */
    int length;       /* length of the caller's format text */
    char time[128];   /* local time text */
    unsigned long thread; /* the calling thread (1 in the single-threaded build) */
    int level;
} qlnsat_log_event_t;

/* Receives every message in place of the log file while set ("SetCallBack"). */
typedef int (*qlnsat_log_callback_t)(qlnsat_log_event_t *event);

/* One log attribute for qlnsAtSetLogAttribs: "LogFileName" (type 0, text), "MaxLogFileSize",
 * "MaxLogFiles", "LogLevel" (type 1 or 2, number) or "SetCallBack"; other names are ignored. */
#define QLNSAT_LOG_ATTR_TEXT 0
#define QLNSAT_LOG_ATTR_INT 1
#define QLNSAT_LOG_ATTR_LONG 2
typedef struct qlnsat_log_attrib_s {
    char *name;
    int type;
    union {
        char *text;
        intptr_t number;
    } value;
} qlnsat_log_attrib_t;

QLNSAT_END_DECLS

#endif /* QLNSAT_LOG_H */
