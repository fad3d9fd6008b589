/*
 * The library's diagnostic log as the library's modules and the authentication plug-ins reach
 * it. Levels: 1 error, 2 warning, 3 information, 4 debug. The format understands %c, %d, %x,
 * %u and %s; any other conversion consumes no argument and prints nothing.
 */
#ifndef QLNSAT_LOG_H
#define QLNSAT_LOG_H

#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

#define QLNSAT_LOG_ERROR 1
#define QLNSAT_LOG_WARNING 2
#define QLNSAT_LOG_INFO 3
#define QLNSAT_LOG_DEBUG 4

/* Writes one message at the given level; 0 when written or filtered out, 0x6001 when the
 * process has no log context. */
QLNSAT_API int kqrlog_msg(int level, const char *format, ...);

QLNSAT_END_DECLS

#endif /* QLNSAT_LOG_H */
