/*
 * kqrlog_msg, the log call of every module and plug-in. It stands alone in its file so that a
 * test program linking the in-memory test log instead never pulls it in with the rest of the
 * log.
 */
#include "client/logging/at_log.h"

int kqrlog_msg(int level, const char *format, ...)
{
    at_log_context_t *ctx = NULL;
    va_list ap;
    int rc;

    if (__atomic_load_n(&log_message, __ATOMIC_ACQUIRE))
        return 0;
    if (load_log_attribs(NULL, NULL, &ctx) != 0 || ctx == NULL)
        return QLNSAT_ERR_NOTSUPPORTED;
    va_start(ap, format);
    rc = qlnsAtLogList(ctx, level, format, ap);
    va_end(ap);
    return rc;
}
