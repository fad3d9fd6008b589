/*
 * The library log as the NT-domain plug-in sees it in the Windows tree until the library
 * itself builds there: a small DLL under the threaded library's name whose kqrlog_msg and
 * qlnsAtLogMessage keep every line (level and expanded text) in memory, for the tests to read.
 * Thread-safe.
 */
#ifndef AT_LOG_STANDIN_H
#define AT_LOG_STANDIN_H

#include "qlnsat_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Lines kept since the last clear. */
__declspec(dllimport) int at_standin_log_count(void);
/* The text of line i (oldest first) and its level, or null. */
__declspec(dllimport) const char *at_standin_log_line(int i, int *level);
__declspec(dllimport) void at_standin_log_clear(void);

#ifdef __cplusplus
}
#endif

#endif /* AT_LOG_STANDIN_H */
