#define _GNU_SOURCE 1 /* secure_getenv */
#define AT_ERR_SOURCE "at_log"
/*
 * Where the log's attributes come from: the environment, the configuration's logging section
 * and qlnsAtSetLogAttribs.
 */
#include "client/logging/at_log.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/osd/at_os.h"
#include "client/utils/at_utils.h"

int get_set_log_attrib(atconfig_t *config, int op, int section, int kind, const char *name,
                       const void *in, void *out)
{
    at_string_t path = {NULL, 0}, key = {NULL, 0}, text = {NULL, 0};
    atconfig_section_t sec = NULL;
    const char *section_path;
    int create;
    int rc;

    if (config == NULL)
        return 1;
    if (section == AT_LOG_SECTION_LOGGING)
        section_path = AT_LOG_SECTION;
    else if (section == AT_LOG_SECTION_BROKER)
        section_path = AT_LOG_BROKER_SECTION;
    else
        return 1;
    if (name == NULL || (op == AT_LOG_ATTRIB_SET ? in == NULL : out == NULL))
        return QLNSAT_ERR_INVALIDARG;
    create = op == AT_LOG_ATTRIB_SET && section == AT_LOG_SECTION_LOGGING;
    if (at_strinit(&path, section_path) != 0 || at_strinit(&key, name) != 0) {
        at_strfini(&path);
        return QLNSAT_ERR_NOMEM;
    }
    /* An absent section is an answer, not a failure: asked first, it leaves no error record. */
    rc = create ? 0 : atconfig_is_section_key_exists(config, NULL, &path);
    if (rc == 1)
        rc = QLNSAT_ERR_NOTFOUND;
    else if (rc == 0)
        rc = atconfig_get_section(config, NULL, &path, create, &sec);
    if (rc == 0) {
        if (kind == AT_LOG_KIND_INTEGER) {
            if (op == AT_LOG_ATTRIB_SET)
                rc = atconfig_set_value(config, &sec, &key, ATCONFIG_VALUE_INTEGER,
                                        ATCONFIG_DWORD(*(const int32_t *)in), 0);
            else
                rc = atconfig_get_value(config, &sec, &key, ATCONFIG_VALUE_INTEGER, out, NULL);
        } else if (op == AT_LOG_ATTRIB_SET) {
            rc = at_strinit(&text, (const char *)in);
            if (rc == 0)
                rc = atconfig_set_value(config, &sec, &key, ATCONFIG_VALUE_STRING, &text, 0);
            at_strfini(&text);
        } else {
            rc = atconfig_get_value(config, &sec, &key, ATCONFIG_VALUE_STRING, out, NULL);
        }
        atconfig_release_section(config, &sec);
    }
    at_strfini(&path);
    at_strfini(&key);
    return rc;
}

/* A decimal text value of the logging section; 0 when absent or not a number. */
static long read_number(atconfig_t *config, const char *name)
{
    at_string_t text = {NULL, 0};
    long v = 0;

    if (get_set_log_attrib(config, AT_LOG_ATTRIB_GET, AT_LOG_SECTION_LOGGING, AT_LOG_KIND_TEXT,
                           name, NULL, &text) == 0 &&
        text.str != NULL) {
        char *end = NULL;
        errno = 0;
        v = strtol(text.str, &end, 10);
        if (errno != 0 || end == text.str)
            v = 0;
    }
    at_strfini(&text);
    return v;
}

int load_log_attribs(void *handle, atconfig_t *config, at_log_context_t **out)
{
    at_log_context_t *ctx = at_log_get_context();

    if (out != NULL)
        *out = ctx;
    if (ctx == NULL)
        return QLNSAT_ERR_NOMEM;
    if (config == NULL && handle != NULL)
        config = at_client_get_config(handle);
    if (config != NULL) {
        int seen;
        long files, size;

        /* The limits are read again only for another configuration; the comparison is made
         * under the lock, since another thread may be changing the record. */
        if (QLNSAT_RLOCK(ctx->lock) != 0)
            return QLNSAT_ERR_LOCKFAILED;
        seen = config == ctx->limits_config;
        QLNSAT_RELEASE(ctx->lock);
        if (seen)
            return 0;
        files = read_number(config, "MaxLogFiles");
        size = read_number(config, "MaxLogFileSize");
        if (QLNSAT_WLOCK(ctx->lock) != 0)
            return QLNSAT_ERR_LOCKFAILED;
        if (files > 0 && files <= 0x7FFFFFFF)
            ctx->max_files = (int)files;
        if (size > 0)
            ctx->max_size = (uint32_t)size;
        ctx->limits_config = config;
        QLNSAT_RELEASE(ctx->lock);
    }
    return 0;
}

static int is_integer_type(int type)
{
    return type == QLNSAT_LOG_ATTR_INT || type == QLNSAT_LOG_ATTR_LONG;
}

static int apply_one(at_log_context_t *ctx, qlnsat_log_attrib_t *a,
                     qlnsat_log_callback_t callback)
{
    int rc;

    if (a->name == NULL)
        return 0;
    if (strcmp(a->name, "LogFileName") == 0) {
        if (a->type != QLNSAT_LOG_ATTR_TEXT)
            return QLNSAT_ERR_INVALIDARG;
        if (a->value.text == NULL)
            return 0;
        if (at_strassign(&ctx->file_name, a->value.text) != 0)
            return QLNSAT_ERR_NOMEM;
        ctx->size_time = 0; /* another file: its size is examined at the next line */
        /* An open stream is kept: the new name takes effect for the size check and at the
         * next rotation. */
        if (ctx->stream == NULL) {
            rc = create_BIO(ctx->file_name, AT_BIO_APPEND_CREATE, &ctx->stream);
            if (rc != 0) {
                ctx->stream = NULL;
                return rc;
            }
        }
    } else if (strcmp(a->name, "MaxLogFileSize") == 0) {
        if (!is_integer_type(a->type))
            return QLNSAT_ERR_INVALIDARG;
        ctx->max_size = (uint32_t)a->value.number;
    } else if (strcmp(a->name, "MaxLogFiles") == 0) {
        /* The rotation numbers old files modulo this count: at least one is needed. */
        if (!is_integer_type(a->type) || a->value.number < 1 || a->value.number > 0x7FFFFFFF)
            return QLNSAT_ERR_INVALIDARG;
        ctx->max_files = (int)a->value.number;
    } else if (strcmp(a->name, "SetCallBack") == 0) {
        __atomic_store_n(&ctx->callback, callback, __ATOMIC_RELEASE);
    } else if (strcmp(a->name, "LogLevel") == 0) {
        int32_t level;
        if (!is_integer_type(a->type) || a->value.number < 0)
            return QLNSAT_ERR_INVALIDARG;
        if (a->value.number > AT_LOG_MAX_LEVEL)
            a->value.number = AT_LOG_MAX_LEVEL;
        level = (int32_t)a->value.number;
        __atomic_store_n(&ctx->level, (int)level, __ATOMIC_RELAXED);
        __atomic_store_n(&ctx->enabled, level > 0, __ATOMIC_RELAXED);
    }
    return 0;
}

/* Writes an applied setting to the logging section; the configuration's code. */
static int persist_one(at_log_context_t *ctx, atconfig_t *config, const qlnsat_log_attrib_t *a)
{
    char number[32];

    if (a->name == NULL)
        return 0;
    if (strcmp(a->name, "LogFileName") == 0) {
        if (a->value.text == NULL)
            return 0;
        return get_set_log_attrib(config, AT_LOG_ATTRIB_SET, AT_LOG_SECTION_LOGGING,
                                  AT_LOG_KIND_TEXT, "LogFileName", a->value.text, NULL);
    }
    if (strcmp(a->name, "MaxLogFileSize") == 0) {
        snprintf(number, sizeof number, "%ld", (long)a->value.number);
        return get_set_log_attrib(config, AT_LOG_ATTRIB_SET, AT_LOG_SECTION_LOGGING,
                                  AT_LOG_KIND_TEXT, "MaxLogFileSize", number, NULL);
    }
    if (strcmp(a->name, "MaxLogFiles") == 0) {
        snprintf(number, sizeof number, "%d", ctx->max_files);
        return get_set_log_attrib(config, AT_LOG_ATTRIB_SET, AT_LOG_SECTION_LOGGING,
                                  AT_LOG_KIND_TEXT, "MaxLogFiles", number, NULL);
    }
    if (strcmp(a->name, "LogLevel") == 0) {
        int32_t level = (int32_t)a->value.number;
        return get_set_log_attrib(config, AT_LOG_ATTRIB_SET, AT_LOG_SECTION_LOGGING,
                                  AT_LOG_KIND_INTEGER, "LogLevel", &level, NULL);
    }
    return 0;
}

int set_log_attribs(void *handle, atconfig_t *config, qlnsat_log_attrib_t *attrs, int count,
                    qlnsat_log_callback_t callback, int persist)
{
    at_log_context_t *ctx = NULL;
    int rc;
    int i;

    if (config == NULL && handle != NULL)
        config = at_client_get_config(handle);
    rc = load_log_attribs(handle, config, &ctx);
    if (rc != 0)
        return rc;
    if (count > 0 && attrs == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (QLNSAT_WLOCK(ctx->lock) != 0)
        return QLNSAT_ERR_LOCKFAILED;
    __atomic_store_n(&log_message, 1, __ATOMIC_RELEASE);
    for (i = 0; i < count && rc == 0; i++)
        rc = apply_one(ctx, &attrs[i], callback);
    /* The configuration is written only once the whole list applied: a list that fails part
     * way (a file that cannot be opened after a level) would otherwise leave its first settings
     * stored for every later start on the profile. */
    for (i = 0; persist && config != NULL && i < count && rc == 0; i++)
        rc = persist_one(ctx, config, &attrs[i]);
    __atomic_store_n(&log_message, 0, __ATOMIC_RELEASE);
    QLNSAT_RELEASE(ctx->lock);
    return rc;
}

/* Applies a level and an optional file without writing them to the configuration. */
static int apply_level_and_file(void *handle, atconfig_t *config, int level, const char *file)
{
    qlnsat_log_attrib_t attrs[2];
    int n = 0;

    memset(attrs, 0, sizeof attrs);
    if (file != NULL && *file != '\0') {
        attrs[n].name = (char *)"LogFileName";
        attrs[n].type = QLNSAT_LOG_ATTR_TEXT;
        attrs[n].value.text = (char *)file;
        n++;
    }
    attrs[n].name = (char *)"LogLevel";
    attrs[n].type = QLNSAT_LOG_ATTR_INT;
    attrs[n].value.number = level;
    n++;
    return set_log_attribs(handle, config, attrs, n, NULL, 0);
}

/* The decimal number at the start of a text; 0 when it starts with none (and for numbers out
 * of range, which no level is). */
static int leading_number(const char *text)
{
    char *end = NULL;
    long v;

    errno = 0;
    v = strtol(text, &end, 10);
    if (end == text || errno != 0 || v > 0x7FFFFFFF || v < -0x7FFFFFFF)
        return 0;
    return (int)v;
}

int ConfigureClientLogging(void *handle, atconfig_t *config, int from_env)
{
    if (at_log_init_completed(handle))
        return 0;
    if (from_env) {
        /* A set-user-id program must not let its caller pick the file it appends to. */
        const char *value = secure_getenv("KQR_LOG");
        if (value == NULL)
            value = secure_getenv("AtClientDebugLog");
        if (value != NULL && *value != '\0') {
            char *copy = at_alloc((int)strlen(value) + 1);
            char *colon;
            int level;
            if (copy == NULL)
                return QLNSAT_ERR_NOMEM;
            strcpy(copy, value);
            level = leading_number(copy);
            colon = strchr(copy, ':');
            if (level != 0)
                apply_level_and_file(handle, config, level, colon != NULL ? colon + 1 : NULL);
            at_free(copy);
            return 0;
        }
    }
    if (config != NULL) {
        at_string_t file = {NULL, 0};
        int32_t level = 0;
        int rc = get_set_log_attrib(config, AT_LOG_ATTRIB_GET, AT_LOG_SECTION_LOGGING,
                                    AT_LOG_KIND_INTEGER, "LogLevel", NULL, &level);
        if (rc == 0 && level != 0) {
            get_set_log_attrib(config, AT_LOG_ATTRIB_GET, AT_LOG_SECTION_LOGGING,
                               AT_LOG_KIND_TEXT, "LogFileName", NULL, &file);
            apply_level_and_file(handle, config, level, file.str);
        }
        at_strfini(&file);
    }
    return 0;
}
