#define AT_ERR_SOURCE "at_audit_stores"
/*
 * The audit stores: an append-only file, the system log, and a database store that never
 * starts. The file store flushes every record, so a record that was reported written is in
 * the file even when the process dies afterwards.
 */
#include "client/brokeradmin/at_audit.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <openssl/bio.h>

#include "client/common/at_alloc.h"
#include "client/common/at_string.h"
#include "client/utils/at_utils.h"

/* A message: the record prefix (at most ADI_MAX_RECORD) and the template filled with at most
 * six escaped texts. */
#define MESSAGE_MAX (ADI_MAX_RECORD + 2048)

/* File */

static void *init_file_log(int product_id, int component, const char *location,
                           const char *dest)
{
    at_string_t path = {NULL, 0};
    BIO *bio = NULL;
    int rc;

    (void)product_id;
    (void)component;
    (void)location;
    if (dest == NULL || dest[0] == '\0' || at_strinit(&path, dest) != 0)
        return NULL;
    rc = create_BIO(path, AT_BIO_APPEND_CREATE, &bio);
    at_strfini(&path);
    return rc == 0 ? bio : NULL;
}

static int write_file_log(void *handle, int event, int severity, const char *template_text,
                          int argc, const char *prefix, va_list args)
{
    char *msg;
    int len, rc;

    (void)event;
    (void)severity;
    if (handle == NULL)
        return -2;
    msg = (char *)at_alloc(MESSAGE_MAX + 2);
    if (msg == NULL)
        return -1;
    len = makeMessage(template_text, argc, prefix, args, msg, MESSAGE_MAX);
    if (len < 0) {
        at_free(msg);
        return len;
    }
    msg[len++] = '\n';
    rc = BIO_write((BIO *)handle, msg, len);
    if (BIO_flush((BIO *)handle) <= 0 && rc > 0)
        rc = -1;
    at_free(msg);
    return rc;
}

static void close_file_log(void *handle)
{
    if (handle != NULL)
        BIO_free_all((BIO *)handle);
}

const adi_driver_t ad_file_driver = {ADI_STORE_FILE, init_file_log, write_file_log,
                                     close_file_log};

/* Database: never starts, so records of this store are never written. */

static void *init_db_log(int product_id, int component, const char *location, const char *dest)
{
    (void)product_id;
    (void)component;
    (void)location;
    (void)dest;
    return NULL;
}

static int write_db_log(void *handle, int event, int severity, const char *template_text,
                        int argc, const char *prefix, va_list args)
{
    (void)handle;
    (void)event;
    (void)severity;
    (void)template_text;
    (void)argc;
    (void)prefix;
    (void)args;
    return 0;
}

static void close_db_log(void *handle)
{
    (void)handle;
}

const adi_driver_t ad_db_driver = {ADI_STORE_DB, init_db_log, write_db_log, close_db_log};

/* System log */

static void *init_os_log(int product_id, int component, const char *location, const char *dest)
{
    (void)product_id;
    (void)component;
    (void)location;
    (void)dest;
    openlog(ADI_SYSLOG_IDENT, LOG_NDELAY, LOG_AUTH);
    return (void *)ADI_SYSLOG_IDENT;
}

static int write_os_log(void *handle, int event, int severity, const char *template_text,
                        int argc, const char *prefix, va_list args)
{
    char *msg;
    int len;

    (void)event;
    (void)severity;
    if (handle == NULL)
        return -2;
    msg = (char *)at_alloc(MESSAGE_MAX + 1);
    if (msg == NULL)
        return -1;
    len = makeMessage(template_text, argc, prefix, args, msg, MESSAGE_MAX);
    if (len >= 0)
        syslog(LOG_AUTH | LOG_CRIT, "%s\n", msg);
    at_free(msg);
    return len;
}

static void close_os_log(void *handle)
{
    (void)handle;
    closelog();
}

const adi_driver_t ad_oslog_driver = {ADI_STORE_SYSLOG, init_os_log, write_os_log, close_os_log};
