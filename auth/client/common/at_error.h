/*
 * The library's per-thread error stack and its report.
 *
 * Convention: a function that fails pushes one record at the point of failure and returns the
 * code unchanged; a caller that passes a callee's failure on pushes one more record with its own
 * library number, function number, the same code and its own name as text, so the stack reads as
 * a call trace from the innermost failure outwards. Internal functions never report or clear the
 * stack, except to drop an outcome that the caller expects and handles (a "not found" while
 * reading configuration). An exported function clears the stack on entry (at_err_clear) and,
 * before returning a failure, writes it to the library log (utils_report_sslerr1 with 1), which
 * empties it.
 *
 * The stack belongs to the calling thread: records of concurrent calls never mix. OpenSSL's own
 * error queue is cleared together with it and its entries are appended to every report, since
 * failures inside OpenSSL calls leave their detail there.
 *
 * A file that pushes records defines AT_ERR_SOURCE (the source name recorded with them) before
 * any include; otherwise the file's own name is used.
 */
#ifndef AT_ERROR_H
#define AT_ERROR_H

#include "qlnsat_errors.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Library numbers of the reporting modules. */
enum {
    AT_LIB_CREDMGR = 0,   /* credentials, certificates, streams, records, client section */
    AT_LIB_INIT = 1,      /* library initialisation (functions 800 to 805), file certificate store */
    AT_LIB_KEYSTORE = 2,
    AT_LIB_CONFIG = 3,    /* configuration store, configuration file, bootstrap */
    AT_LIB_SSL = 4,       /* secure connections, TLS context, sessions */
    AT_LIB_MSG = 7,       /* broker protocol packets, buffers, transports */
    AT_LIB_ADMIN = 8,     /* broker, repository and plug-in administration */
    AT_LIB_API = 11,      /* the exports (203 to 242), data objects, FIPS, _WQNReg */
    AT_LIB_UTILS = 12,    /* locks and utilities */
    AT_LIB_PLUGIN = 13,   /* plug-in framework */
    AT_LIB_PROTOCOL = 14, /* broker protocol client, proxies, local-host validation */
    AT_LIB_CRYPT = 18     /* seeded encryption */
};

#define AT_ERR_TEXT_MAX 256 /* longer texts are cut */
#define AT_ERR_STACK_MAX 16 /* beyond this the oldest record is dropped */

typedef struct at_err_record_s {
    int lib;          /* library number (enum above) */
    int func;         /* function number inside the library, 0 when not numbered */
    int reason;       /* the result code as returned */
    const char *file; /* source name; a string literal, never freed */
    int line;
    char text[AT_ERR_TEXT_MAX]; /* empty when the record has no text */
} at_err_record_t;

/* Pushes one record onto the calling thread's stack; returns reason, so that a failure site can
 * read `return AT_ERR_PUT(...)`. A null file or text is recorded as absent. */
int at_err_put(int lib, int func, int reason, const char *file, int line, const char *text);

/* Empties the calling thread's stack and OpenSSL's error queue of this thread. */
void at_err_clear(void);

/* Records on the calling thread's stack, oldest (innermost) first. */
int at_err_count(void);
const at_err_record_t *at_err_get(int index);

/* The packed form of a record's code: library in bits 24-31, function in bits 12-23 and the low
 * 12 bits of the reason; the report prints this and the parts taken from it. */
unsigned int at_err_packed(const at_err_record_t *rec);

/* Writes the calling thread's records and then OpenSSL's queue entries to the library log at
 * level 1 between "\tERROR STACK REPORT BEGIN\n" and "\tERROR STACK REPORT END\n" and empties
 * both; with flag 1 each code is shown split into its parts. Nothing is written when both are
 * empty. Returns the number of frames written. */
int utils_report_sslerr1(int flag);
int utils_report_sslerr(void);

#ifndef AT_ERR_SOURCE
#define AT_ERR_SOURCE __FILE_NAME__
#endif

#define AT_ERR_PUT(lib, func, reason, text) \
    at_err_put((lib), (func), (reason), AT_ERR_SOURCE, __LINE__, (text))

#ifdef __cplusplus
}
#endif

#endif /* AT_ERROR_H */
