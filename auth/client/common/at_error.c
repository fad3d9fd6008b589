/*
 * Per-thread error stack and its report into the library log.
 *
 * OpenSSL 3 keeps no function codes and its library numbers collide with ours, so the records
 * live in a stack of our own; the report still shows OpenSSL's queue, whose entries carry the
 * detail of failures inside OpenSSL calls.
 */
#include "client/common/at_error.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <openssl/err.h>

#include "qlnsat_log.h"

typedef struct at_err_stack_s {
    at_err_record_t rec[AT_ERR_STACK_MAX];
    int first; /* index of the oldest record */
    int count;
} at_err_stack_t;

/* Thread-local storage needs no destructor: it goes with its thread, and unloading the
 * library leaves no callback behind. */
static _Thread_local at_err_stack_t tls_stack;

int at_err_put(int lib, int func, int reason, const char *file, int line, const char *text)
{
    at_err_stack_t *st = &tls_stack;
    at_err_record_t *rec;

    if (st->count == AT_ERR_STACK_MAX) {
        st->first = (st->first + 1) % AT_ERR_STACK_MAX;
        st->count--;
    }
    rec = &st->rec[(st->first + st->count) % AT_ERR_STACK_MAX];
    st->count++;
    rec->lib = lib;
    rec->func = func;
    rec->reason = reason;
    rec->file = file;
    rec->line = line;
    rec->text[0] = '\0';
    if (text != NULL)
        snprintf(rec->text, sizeof rec->text, "%s", text);
    return reason;
}

void at_err_clear(void)
{
    tls_stack.first = 0;
    tls_stack.count = 0;
    ERR_clear_error();
}

int at_err_count(void)
{
    return tls_stack.count;
}

const at_err_record_t *at_err_get(int index)
{
    if (index < 0 || index >= tls_stack.count)
        return NULL;
    return &tls_stack.rec[(tls_stack.first + index) % AT_ERR_STACK_MAX];
}

unsigned int at_err_packed(const at_err_record_t *rec)
{
    return ((unsigned int)(rec->lib & 0xFF) << 24) | ((unsigned int)(rec->func & 0xFFF) << 12) |
           ((unsigned int)rec->reason & 0xFFFu);
}

static void report_own_frame(int frame, const at_err_record_t *rec, int flag, int saved_errno)
{
    unsigned int code = at_err_packed(rec);
    char text[128];

    kqrlog_msg(1, "\n\tFrame :%d\n", frame);
    if (flag) {
        kqrlog_msg(1, "\tError Code - ModuleID: %d\n ", (int)(code >> 24));
        kqrlog_msg(1, "\tError Code - FuncID: %d\n ", (int)((code >> 12) & 0xFFF));
        kqrlog_msg(1, "\tError Code - Reason: %d\n ", (int)((code & 0xFFF) | QLNSAT_ERR));
        kqrlog_msg(1, "\tError Code - FATAL: %d\n ", (int)(code & 0x40));
    } else {
        kqrlog_msg(1, "\tError Code : %d\n ", (int)code);
    }
    /* OpenSSL's text for our packed code would name one of its own libraries; this one names
     * the parts as we number them. */
    snprintf(text, sizeof text, "error:%08X:lib(%d):func(%d):reason(%d)", code, rec->lib,
             rec->func, (int)((code & 0xFFF) | QLNSAT_ERR));
    kqrlog_msg(1, "\tString: %s\n ", text);
    if (rec->file != NULL)
        kqrlog_msg(1, "\tFile: %s\n ", rec->file);
    kqrlog_msg(1, "\tLine: %d\n ", rec->line);
    if (rec->text[0] != '\0')
        kqrlog_msg(1, "\tError data: %s\n", rec->text);
    if (code == 5)
        kqrlog_msg(1, "\tErrno = %d\n ", saved_errno);
}

static void report_openssl_frame(int frame, unsigned long code, const char *file, int line,
                                 const char *func, const char *data, int flags, int flag)
{
    char text[256];

    kqrlog_msg(1, "\n\tFrame :%d\n", frame);
    if (flag) {
        kqrlog_msg(1, "\tError Code - OpenSSL Library: %d\n ", ERR_GET_LIB(code));
        kqrlog_msg(1, "\tError Code - OpenSSL Reason: %d\n ", ERR_GET_REASON(code));
    } else {
        kqrlog_msg(1, "\tError Code - OpenSSL: %u\n ", (unsigned int)code);
    }
    ERR_error_string_n(code, text, sizeof text);
    kqrlog_msg(1, "\tString: %s\n ", text);
    if (file != NULL && *file != '\0')
        kqrlog_msg(1, "\tFile: %s\n ", file);
    kqrlog_msg(1, "\tLine: %d\n ", line);
    if (func != NULL && *func != '\0')
        kqrlog_msg(1, "\tFunction: %s\n ", func);
    if (data != NULL && *data != '\0' && (flags & ERR_TXT_STRING))
        kqrlog_msg(1, "\tError data: %s\n", data);
}

int utils_report_sslerr1(int flag)
{
    int saved_errno = errno; /* logging below may change it */
    int frame = 0;
    int i;

    if (tls_stack.count == 0 && ERR_peek_error() == 0)
        return 0;

    kqrlog_msg(1, "\tERROR STACK REPORT BEGIN\n");
    for (i = 0; i < tls_stack.count; i++)
        report_own_frame(frame++, at_err_get(i), flag, saved_errno);
    for (;;) {
        const char *file = NULL, *func = NULL, *data = NULL;
        int line = 0, flags = 0;
        unsigned long code = ERR_get_error_all(&file, &line, &func, &data, &flags);
        if (code == 0)
            break;
        report_openssl_frame(frame++, code, file, line, func, data, flags, flag);
    }
    kqrlog_msg(1, "\tERROR STACK REPORT END\n");
    at_err_clear();
    return frame;
}

int utils_report_sslerr(void)
{
    return utils_report_sslerr1(0);
}
