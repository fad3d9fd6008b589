#define _GNU_SOURCE
#define AT_ERR_SOURCE "at_audit"
/*
 * The audit layer: contexts, record building and the message text that the file and
 * system-log stores write.
 */
#include "client/brokeradmin/at_audit.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "client/brokeradmin/at_admin.h"
#include "client/common/at_alloc.h"
#include "client/utils/at_utils.h"
#include "qlnsat_errors.h"

int adi_escape(const char *in, int max, char *out, int size)
{
    int n = 0, i;

    if (out == NULL || size <= 0)
        return 0;
    for (i = 0; in != NULL && in[i] != '\0' && (max < 0 || i < max); i++) {
        char c = in[i], esc = 0;

        switch (c) {
        case '\\':
            esc = '\\';
            break;
        case '\r':
            esc = 'r';
            break;
        case '\n':
            esc = 'n';
            break;
        case ',':
            esc = ',';
            break;
        default:
            break;
        }
        if (esc != 0) {
            if (n + 2 > size - 1)
                break;
            out[n++] = '\\';
            out[n++] = esc;
        } else {
            if (n + 1 > size - 1)
                break;
            out[n++] = c;
        }
    }
    out[n] = '\0';
    return n;
}

/* Room for a text of ADI_MAX_TEXT characters, each possibly escaped. */
#define ESCAPED_MAX (2 * ADI_MAX_TEXT + 1)

int makeMessage(const char *template_text, int argc, const char *prefix, va_list args, char *out,
                int size)
{
    int n = 0, taken = 0;
    const char *p;

    if (argc > ADI_MAX_ARGS || out == NULL || size <= 0)
        return -1;
    out[0] = '\0';
    n = snprintf(out, (size_t)size, "%s", prefix != NULL ? prefix : "");
    if (n >= size)
        return size - 1;
    for (p = template_text != NULL ? template_text : ""; *p != '\0' && n < size - 1; p++) {
        char piece[ESCAPED_MAX + 16];
        int len;

        if (p[0] == '%' && (p[1] == 's' || p[1] == 'd') && taken < argc) {
            if (p[1] == 's') {
                const char *text = va_arg(args, const char *);
                len = adi_escape(text, ADI_MAX_TEXT, piece, (int)sizeof piece);
            } else {
                len = snprintf(piece, sizeof piece, "%d", va_arg(args, int));
            }
            taken++;
            p++;
        } else {
            piece[0] = *p;
            piece[1] = '\0';
            len = 1;
        }
        if (n + len > size - 1)
            len = size - 1 - n;
        memcpy(out + n, piece, (size_t)len);
        n += len;
        out[n] = '\0';
    }
    return n;
}

int adi_is_live(const adi_context_t *ctx)
{
    return ctx != NULL && ctx->marker == ADI_MARKER;
}

int adi_auditInit(adi_context_t **out, int component, const char *location,
                  const adi_settings_t *settings)
{
    adi_context_t *ctx;

    if (out == NULL || settings == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    *out = NULL;
    ctx = (adi_context_t *)at_calloc((int)sizeof *ctx, NULL);
    if (ctx == NULL)
        return ADMIN_ERR_NOMEM;
    ctx->marker = ADI_MARKER;
    ctx->level = settings->level;
    ctx->component = component;
    ctx->product_id = settings->product_id;
    snprintf(ctx->location, sizeof ctx->location, "%s", location != NULL ? location : "");
    ctx->sequence = 0;
    switch (settings->store) {
    case ADI_STORE_FILE:
        ctx->driver = &ad_file_driver;
        break;
    case ADI_STORE_DB:
        ctx->driver = &ad_db_driver;
        break;
    default:
        ctx->driver = &ad_oslog_driver;
        break;
    }
    if (at_admin_new_tlock(&ctx->lock) != 0) {
        at_free(ctx);
        return ADMIN_ERR_LOCK_INIT;
    }
    ctx->store_handle =
        ctx->driver->init(ctx->product_id, component, ctx->location, settings->dest);
    if (ctx->store_handle == NULL) {
        at_admin_free_tlock(&ctx->lock);
        at_free(ctx);
        return -7;
    }
    *out = ctx;
    return 0;
}

/* Appends text to the record, cut at the record's limit without leaving half an escape; 1 when
 * it was cut. */
static int append_cut(adi_record_t *rec, const char *text)
{
    int len = (int)strlen(text), room = ADI_MAX_RECORD - rec->len, trailing = 0;

    if (len <= room) {
        memcpy(rec->text + rec->len, text, (size_t)len + 1);
        rec->len += len;
        return 0;
    }
    if (room <= 0)
        return 1;
    while (trailing < room && text[room - 1 - trailing] == '\\')
        trailing++;
    if (trailing % 2 == 1)
        room--;
    memcpy(rec->text + rec->len, text, (size_t)room);
    rec->len += room;
    rec->text[rec->len] = '\0';
    return 1;
}

/* One field as "name=value,", name and text value cut and escaped. */
static void format_field(const adi_field_t *f, char *out, size_t size)
{
    char name[ESCAPED_MAX], text[ESCAPED_MAX];

    adi_escape(f->name, ADI_MAX_TEXT, name, (int)sizeof name);
    switch (f->type) {
    case ADI_FIELD_INT:
        snprintf(out, size, "%s=%d%c", name, (int)f->value.i, ',');
        break;
    case ADI_FIELD_UINT:
        snprintf(out, size, "%s=%u%c", name, (unsigned int)f->value.u, ',');
        break;
    case ADI_FIELD_BOOL:
        if (f->value.b == 1)
            snprintf(out, size, "%s=TRUE%c", name, ',');
        else
            snprintf(out, size, "%s=FALSE%c", name, ',');
        break;
    default:
        adi_escape(f->value.text, ADI_MAX_TEXT, text, (int)sizeof text);
        snprintf(out, size, "%s=%s%c", name, text, ',');
        break;
    }
}

int adi_auditWriteV(adi_context_t *ctx, const adi_fields_t *fields, int event, int min_level,
                    int severity, const char *category, int argc, const char *template_text,
                    va_list args)
{
    char user[128], user_esc[ESCAPED_MAX], location[ESCAPED_MAX];
    char field_text[ADI_COPY_FIELDS][2 * ESCAPED_MAX + 16];
    int nfields = 0, rc, i;
    adi_record_t *rec;
    va_list ap;

    if (!adi_is_live(ctx))
        return -2;
    if (ctx->level < min_level)
        return 0;
    rec = (adi_record_t *)at_calloc((int)sizeof *rec, NULL);
    if (rec == NULL)
        return -1;
    if (utils_get_effective_user_name(user, (int)sizeof user) != 0 || user[0] == '\0')
        snprintf(user, sizeof user, " ");
    adi_escape(user, ADI_MAX_TEXT, user_esc, (int)sizeof user_esc);
    adi_escape(ctx->location, ADI_MAX_TEXT, location, (int)sizeof location);
    if (fields != NULL) {
        for (i = 0; i < fields->count && i < ADI_MAX_FIELDS && nfields < ADI_COPY_FIELDS; i++)
            format_field(&fields->entry[i], field_text[nfields++], sizeof field_text[0]);
    }

    /* The header carries the sequence number, so it is made where the number is advanced:
     * concurrent records of one context never share a number. */
    QLNSAT_WLOCK(ctx->lock);
    rec->len = snprintf(rec->text, sizeof rec->text, "%u,%u,%u,%u,%s,%d,%s: ",
                        (unsigned int)ctx->product_id, (unsigned int)ctx->component,
                        (unsigned int)getpid(), (unsigned int)gettid(), location, ctx->sequence,
                        user_esc);
    if (rec->len > ADI_MAX_RECORD)
        rec->len = ADI_MAX_RECORD;
    if (category == NULL)
        category = "";
    if (rec->len + (int)strlen(category) + 10 < ADI_MAX_RECORD)
        rec->len += snprintf(rec->text + rec->len, sizeof rec->text - (size_t)rec->len,
                             "%d%c%d%c%s%c", event, ',', severity, ',', category, ',');
    for (i = 0; i < nfields; i++) {
        if (append_cut(rec, field_text[i]))
            break;
    }
    ctx->current = rec;
    va_copy(ap, args);
    rc = ctx->driver->write(ctx->store_handle, event, severity, template_text, argc, rec->text,
                            ap);
    va_end(ap);
    if (rc > 0)
        ctx->sequence++;
    ctx->current = NULL;
    QLNSAT_RELEASE(ctx->lock);
    at_free(rec);
    return rc;
}

int adi_auditWrite(adi_context_t *ctx, const adi_fields_t *fields, int event, int min_level,
                   int severity, const char *category, int argc, const char *template_text, ...)
{
    va_list ap;
    int rc;

    va_start(ap, template_text);
    rc = adi_auditWriteV(ctx, fields, event, min_level, severity, category, argc, template_text,
                         ap);
    va_end(ap);
    return rc;
}

void adi_auditFini(adi_context_t **pctx)
{
    adi_context_t *ctx;

    if (pctx == NULL)
        return;
    ctx = *pctx;
    *pctx = NULL;
    if (!adi_is_live(ctx))
        return;
    at_admin_free_tlock(&ctx->lock);
    if (ctx->driver != NULL && ctx->store_handle != NULL)
        ctx->driver->close(ctx->store_handle);
    at_free(ctx->current);
    ctx->marker = 0;
    at_free(ctx);
}

int adi_setServiceContext(adi_context_t *ctx, const char *service)
{
    (void)ctx;
    (void)service;
    return QLNSAT_ERR_NOTSUPPORTED;
}
