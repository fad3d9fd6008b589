/*
 * The library's diagnostic log: one context per process, made by LOGINIT during library
 * initialisation and reached through at_global_lctx. Messages go to a text file rotated by size
 * into a ring of numbered old files ("file.1" ... "file.<max files>"), to standard output when no
 * file is named, or to an application's callback instead. Lines read
 *   "<local time>:50826,18,<sequence>,<pid>,<tid>,debug,KQR2,<level>: <message>"
 * after the two header lines that open the first output of a context.
 *
 * Threads share the context. Messages are composed outside its lock; the header, the sequence
 * number, the size check, the rotation and the write happen under it, so lines of concurrent
 * threads never mix, every line has its own sequence number and the header comes first. While
 * attributes are being changed (log_message set) messages are dropped rather than waiting, and
 * a message logged from inside the log's own writing (a failure while rotating) is dropped.
 * LOGINIT and LOGFINI take no lock: they run while no other thread uses the library.
 */
#ifndef AT_LOG_H
#define AT_LOG_H

#include <stdarg.h>
#include <stdint.h>

#include <openssl/bio.h>

#include "client/atconfig/atconfig.h"
#include "client/common/at_string.h"
#include "client/utils/qlnsat_lock.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_LOG_EID 50826
#define AT_LOG_OID 18
#define AT_LOG_CONTEXT "debug"
#define AT_LOG_WHO "KQR2"
#define AT_LOG_DEFAULT_MAX_FILES 5
#define AT_LOG_DEFAULT_MAX_SIZE 1048576u
#define AT_LOG_MAX_LEVEL 4

#define AT_LOG_SECTION "Security\\Authentication\\Logging"
#define AT_LOG_BROKER_SECTION "Security\\Authentication\\Authentication Broker"

typedef struct at_log_context_s {
    int enabled;        /* level > 0 */
    int level;          /* 0 to 4; a message is written when not 0 and not above it */
    int max_files;      /* numbered old files of the rotation; at least 1 */
    uint32_t max_size;  /* bytes */
    int pid;            /* at creation */
    uint32_t sequence;  /* lines composed for the file or standard output */
    at_string_t file_name; /* empty: standard output */
    qlnsat_lock_t *lock;   /* thread lock (null lock in the single-threaded build) */
    BIO *stream;           /* the open log file, or null */
    qlnsat_log_callback_t callback;
    /* The number of the old file the last rotation made, so that the next one takes the next
     * number even when file times are too coarse to order the files; 0 until the first
     * rotation, which continues after the most recently modified numbered file. */
    int last_rotation;
    /* The configuration the rotation limits were last read from. */
    const atconfig_t *limits_config;
    /* The log file's size as last examined (size_time, a second of the clock) plus what this
     * context wrote since; size_time 0: examine it at the next line. */
    unsigned long long size_known;
    long long size_time;
} at_log_context_t;

extern at_log_context_t *at_global_lctx;
/* 1 while set_log_attribs applies attributes. */
extern int log_message;

/* Creates the context (level 0, 5 old files, 1 MiB): 0, or 0x6003 (nothing left behind). A
 * context that exists is kept. */
int LOGINIT(void);
/* Destroys the context: 0. */
int LOGFINI(void);
at_log_context_t *at_log_get_context(void);
/* True when a context exists and is enabled. */
int at_log_init_completed(void *handle);

/* The context (0x6003 when there is none). With a configuration (or, for a handle, the
 * handle's), its "MaxLogFiles" and "MaxLogFileSize" are applied when greater than 0. */
int load_log_attribs(void *handle, atconfig_t *config, at_log_context_t **out);
/* Applies count attributes in order, stopping at the first error (0x6002 for a wrong type, a
 * negative level or fewer than 1 old file; the error of opening the file); with persist each
 * applied value is also written to the configuration's logging section. A level above 4 is
 * stored as 4 and written back into the caller's attribute. "SetCallBack" installs callback
 * (null removes it). */
int set_log_attribs(void *handle, atconfig_t *config, qlnsat_log_attrib_t *attrs, int count,
                    qlnsat_log_callback_t callback, int persist);

#define AT_LOG_ATTRIB_GET 0
#define AT_LOG_ATTRIB_SET 1
#define AT_LOG_SECTION_LOGGING 1
#define AT_LOG_SECTION_BROKER 2
#define AT_LOG_KIND_INTEGER 0
#define AT_LOG_KIND_TEXT 1
/* One value of the logging section (created for a set) or of the broker section (never
 * created). Integer: in points to an int32_t, out is an int32_t *; text: in is a const char *,
 * out an at_string_t *. 0, the store's error, or 1 for a null configuration or an unknown
 * section. */
int get_set_log_attrib(atconfig_t *config, int op, int section, int kind, const char *name,
                       const void *in, void *out);

/* Sets the log up from the environment (from_env: KQR_LOG, else AtClientDebugLog, as
 * "level[:file]"; ignored in set-user-id processes) or else from the configuration's logging
 * section ("LogFileName", "LogLevel"); does nothing when the log is enabled already or the level
 * found is 0. 0, or 0x6003. */
int ConfigureClientLogging(void *handle, atconfig_t *config, int from_env);

/* Composes and writes one message. 0 when written or filtered out; 0x6002 (refused format, or
 * a line that fits while no file is open); 0x6003; the callback's result; the error of
 * reopening the file after a rotation. */
int qlnsAtLogList(at_log_context_t *ctx, int level, const char *format, va_list ap);
/* Writes one complete line with size check and rotation. */
int QLNSAT_LOG(at_log_context_t *ctx, const char *line);
/* The local time as "%b %d %I:%M:%S %Y": 0, or 0x6002 when it does not fit. */
int get_current_time(char *buf, int size);
/* The size of the file, 0 when it cannot be examined. */
unsigned long get_filesize(const char *path);

/* The handle's configuration (weak stand-in in at_log_handle_fallback.c until the handle
 * module provides it). */
atconfig_t *at_client_get_config(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* AT_LOG_H */
