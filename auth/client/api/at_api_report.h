/*
 * How the exports end a failed call: one record of their own (library 11, the export's
 * function number) on top of what the callees pushed, then the calling thread's stack written
 * to the library log and emptied, so that a failure is reported once and the next call starts
 * clean.
 */
#ifndef AT_API_REPORT_H
#define AT_API_REPORT_H

#include "client/common/at_error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the stack as it stands to the log and empties it; returns rc. */
static inline int at_api_report_stack(int rc)
{
    utils_report_sslerr1(1);
    at_err_clear();
    return rc;
}

/* Pushes the export's record, then reports; returns rc. */
#define at_api_report(fn, rc, text) \
    (AT_ERR_PUT(AT_LIB_API, (fn), (rc), (text)), at_api_report_stack(rc))

#ifdef __cplusplus
}
#endif

#endif /* AT_API_REPORT_H */
