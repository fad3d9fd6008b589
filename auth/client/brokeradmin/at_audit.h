/*
 * Audit records of administrative operations on a broker profile. Each broker administration
 * handle owns one audit context, started with the handle and stopped when it closes. A record
 * is one line: a fixed header, the event's number, severity and category, optional name=value
 * fields and the event's message text; it goes to one store (an append-only file, the system
 * log, or a database store that never starts). The context's level decides which events are
 * written.
 *
 * Texts that come from outside (names, field values, the location and the user name) have
 * backslash, carriage return, line feed and comma written as "\\", "\r", "\n" and "\," so a
 * record stays one line whose comma-separated fields cannot be forged.
 *
 * Audit functions run on the threads of the audited calls. Building a record happens before
 * the context's lock is taken; the lock covers handing it to the store and advancing the
 * sequence number, so records of one context carry distinct sequence numbers. Auditing never
 * changes the result of the audited operation.
 */
#ifndef AT_AUDIT_H
#define AT_AUDIT_H

#include <stdarg.h>
#include <stdint.h>

#include "client/utils/qlnsat_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ADI_NUM_EVENTS 70
#define ADI_MAX_RECORD 1024
#define ADI_MAX_TEXT 127
#define ADI_MAX_FIELDS 20
#define ADI_COPY_FIELDS 19
#define ADI_MAX_ARGS 6
#define ADI_COMPONENT 195
#define ADI_DEFAULT_PRODUCT 52522
#define ADI_MARKER 0x41554454u /* "AUDT" */

/* The library's own log directory, which holds the default audit file. */
#define ADI_LOG_DIR "/var/QLNSat/log"
#define ADI_DEFAULT_FILE ADI_LOG_DIR "/atad.log"
#define ADI_SYSLOG_IDENT "Korvane Authentication"

/* Audit levels. */
enum { ADI_LEVEL_OFF = 0, ADI_LEVEL_LOW = 1, ADI_LEVEL_MEDIUM = 2, ADI_LEVEL_HIGH = 3 };
/* Store numbers. */
enum { ADI_STORE_FILE = 0, ADI_STORE_DB = 1, ADI_STORE_SYSLOG = 2 };

/* Event numbers the library writes (the table holds all 70). */
enum {
    AT_CONFIG_SRV = 15,
    AT_SETCREDSTORE = 17,
    AT_SETCREDSTORE_FAIL = 19,
    AT_SETPD = 24,
    AT_SETPD_FAIL = 25,
    AT_SETSECLEVEL = 28,
    AT_SETSECLEVEL_FAIL = 29,
    AT_ADM_SETUPTRUST = 30,
    AT_ADM_SETUPTRUST_FAIL = 31,
    AT_CHANGEPWD = 35,
    AT_CHANGEPWD_FAIL = 36,
    AT_CREATEACNT = 37,
    AT_CREATEACNT_FAIL = 38,
    AT_MODACNT = 39,
    AT_MODACNT_FAIL = 40,
    AT_RMVACNT = 41,
    AT_RMACNT_FAIL = 42,
    AT_DELBDM = 53,
    AT_DELBDM_FAIL = 54,
    AT_RMVTRUST = 55,
    AT_RMVTRUST_FAIL = 56,
    AT_SECURITY_PERM = 63,
    AT_DELETE_PD = 64,
    AT_DELETE_PD_FAILED = 65,
    AT_CREATE_PD = 66,
    AT_CREATE_PD_FAILED = 67,
    AT_MOD_CONF_FAILED = 68,
    AT_MOD_PLUGIN = 69,
    AT_MOD_PLUGIN_FAILED = 70
};

/* One row of the event table. */
typedef struct adi_event_s {
    const char *name;
    int severity;  /* 0 and 1 error, 2 warning, 3 information */
    int min_level; /* written when the context's level is at least this */
    const char *template_text;
    int argc;
} adi_event_t;

extern const adi_event_t AT_AUDITEVENTS[ADI_NUM_EVENTS];
extern const adi_event_t AD_BUG_EVENT;
/* The row of an event number; AD_BUG_EVENT outside 1 to 70. */
const adi_event_t *adi_event(int event);

/* Fields of a record. */
enum { ADI_FIELD_TEXT = 0, ADI_FIELD_INT = 1, ADI_FIELD_UINT = 2, ADI_FIELD_BOOL = 5 };

typedef struct adi_field_s {
    const char *name;
    int type;
    union {
        const char *text;
        int32_t i;
        uint32_t u;
        int b; /* 1 true */
    } value;
    int reserved;
} adi_field_t;

typedef struct adi_fields_s {
    adi_field_t entry[ADI_MAX_FIELDS];
    int count;
} adi_fields_t;

/* A store: init returns the store handle (null on failure); write returns the store's result
 * (positive: written); close ends it. */
typedef struct adi_driver_s {
    int store;
    void *(*init)(int product_id, int component, const char *location, const char *dest);
    int (*write)(void *store_handle, int event, int severity, const char *template_text,
                 int argc, const char *prefix, va_list args);
    void (*close)(void *store_handle);
} adi_driver_t;

extern const adi_driver_t ad_file_driver;
extern const adi_driver_t ad_db_driver;
extern const adi_driver_t ad_oslog_driver;

typedef struct adi_record_s {
    char text[ADI_MAX_RECORD + 1];
    int len;
} adi_record_t;

typedef struct adi_context_s {
    uint32_t marker;
    int level;
    int component;
    int product_id;
    char location[ADI_MAX_TEXT + 1];
    int sequence;
    adi_record_t *current;
    const adi_driver_t *driver;
    void *store_handle;
    qlnsat_lock_t *lock;
} adi_context_t;

typedef struct adi_settings_s {
    int level;
    int store;
    int product_id;
    const char *dest;
} adi_settings_t;

/* 0, -7 when the store cannot be initialised, 1 out of memory, 6 no lock. */
int adi_auditInit(adi_context_t **out, int component, const char *location,
                  const adi_settings_t *settings);
/* -2 missing or dead context, 0 filtered out by the level, -1 out of memory, else the store's
 * result. The template's arguments follow: a text for each "%s", an int for each "%d". */
int adi_auditWrite(adi_context_t *ctx, const adi_fields_t *fields, int event, int min_level,
                   int severity, const char *category, int argc, const char *template_text, ...);
int adi_auditWriteV(adi_context_t *ctx, const adi_fields_t *fields, int event, int min_level,
                    int severity, const char *category, int argc, const char *template_text,
                    va_list args);
void adi_auditFini(adi_context_t **ctx);
/* Not supported: 0x6001. */
int adi_setServiceContext(adi_context_t *ctx, const char *service);
/* 1 for a live context. */
int adi_is_live(const adi_context_t *ctx);

/* The message of the file and system-log stores: prefix, then the template with "%s" and "%d"
 * filled from args in order (at most argc of them, texts cut to 127 characters and escaped).
 * More than six arguments: -1 and no message. Otherwise the message length (cut to size-1). */
int makeMessage(const char *template_text, int argc, const char *prefix, va_list args,
                char *out, int size);
/* Escapes one outside text into out (size bytes, always NUL-terminated, never ending inside
 * an escape); at most max source characters are taken. The output's length. */
int adi_escape(const char *in, int max, char *out, int size);

/* The location of the most recent audit start in the process ("" before the first). */
const char *adi_last_location(void);

#ifdef __cplusplus
}
#endif

#endif /* AT_AUDIT_H */
