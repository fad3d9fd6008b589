#define AT_ERR_SOURCE "at_log"
/*
 * The library log: context, message composition, line format, size check and rotation.
 */
#include "client/logging/at_log.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/logging/at_log_format.h"
#include "client/osd/at_os.h"
#include "client/osd/at_os_pthread.h"
#include "client/utils/at_utils.h"

at_log_context_t *at_global_lctx;
int log_message;

/* Set while this thread writes a line: a message logged from inside (a failure of the
 * rotation's file operations) is dropped instead of writing, or rotating, again. */
static _Thread_local int tls_writing;

#define LOG_HEADER                                                                         \
    "Local TimeStamp     :eID ,oID,sequenceNum,PID,TID,context,who,severity: message\n"     \
    "-------------------------------------------------------------------------------\n"

int LOGINIT(void)
{
    qlnsat_lock_args_t args;
    at_log_context_t *ctx;

    if (at_global_lctx != NULL)
        return 0;
    ctx = at_calloc(sizeof *ctx, NULL);
    if (ctx == NULL)
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable to alloc log context");
    memset(&args, 0, sizeof args);
    args.kind = QLNSAT_LOCK_KIND_TLOCK;
    ctx->lock = lock_new(&args);
    if (ctx->lock == NULL) {
        at_free(ctx);
        return AT_ERR_PUT(AT_LIB_UTILS, 0, QLNSAT_ERR_NOMEM, "Unable to create log lock");
    }
    ctx->pid = at_sys_get_current_pid();
    ctx->max_files = AT_LOG_DEFAULT_MAX_FILES;
    ctx->max_size = AT_LOG_DEFAULT_MAX_SIZE;
    ctx->level = 0;
    __atomic_store_n(&at_global_lctx, ctx, __ATOMIC_RELEASE);
    return 0;
}

int LOGFINI(void)
{
    at_log_context_t *ctx = at_global_lctx;

    __atomic_store_n(&at_global_lctx, NULL, __ATOMIC_RELEASE);
    if (ctx == NULL)
        return 0;
    at_strfini(&ctx->file_name);
    if (ctx->stream != NULL)
        BIO_free(ctx->stream);
    if (ctx->lock != NULL) {
        QLNSAT_LOCK_FINI(ctx->lock);
        at_free(ctx->lock);
    }
    at_free(ctx);
    return 0;
}

at_log_context_t *at_log_get_context(void)
{
    return __atomic_load_n(&at_global_lctx, __ATOMIC_ACQUIRE);
}

int at_log_init_completed(void *handle)
{
    at_log_context_t *ctx = at_log_get_context();

    (void)handle; /* the handle reaches the one process-wide context through this module */
    return ctx != NULL && __atomic_load_n(&ctx->enabled, __ATOMIC_RELAXED);
}

/* The text of the second a thread last formatted: lines of the same second reuse it. */
static _Thread_local time_t time_text_second = (time_t)-1;
static _Thread_local char time_text_cache[64];

int get_current_time(char *buf, int size)
{
    time_t now = time(NULL);
    struct tm tm;
    size_t n;

    if (buf == NULL || size <= 0)
        return QLNSAT_ERR_INVALIDARG;
    if (now != time_text_second || now == (time_t)-1) {
#ifdef _WIN32
        if (at_os_localtime_r(&now, &tm) == NULL ||
#else
        if (localtime_r(&now, &tm) == NULL ||
#endif
            strftime(time_text_cache, sizeof time_text_cache, "%b %d %I:%M:%S %Y", &tm) == 0) {
            time_text_second = (time_t)-1;
            buf[0] = '\0';
            return QLNSAT_ERR_INVALIDARG;
        }
        time_text_second = now;
    }
    n = strlen(time_text_cache);
    if (n >= (size_t)size) {
        buf[0] = '\0';
        return QLNSAT_ERR_INVALIDARG;
    }
    memcpy(buf, time_text_cache, n + 1);
    return 0;
}

unsigned long get_filesize(const char *path)
{
    struct stat st;

    if (path == NULL || stat(path, &st) != 0)
        return 0;
    return (unsigned long)st.st_size;
}

static unsigned long thread_id(void)
{
#ifdef AT_SINGLE_THREADED
    return 1;
#else
    return (unsigned long)pthread_self();
#endif
}

/* Modification time of a file in nanoseconds, 0 when it cannot be examined. */
static long long mtime_of(const char *path)
{
    struct stat st;

    if (stat(path, &st) != 0)
        return 0;
    return AT_OS_ST_MTIME_SEC(&st) * 1000000000LL + AT_OS_ST_MTIME_NSEC(&st);
}

/* The number of the old file the next rotation makes. */
static int next_rotation(at_log_context_t *ctx)
{
    char name[4096];
    long long latest_time = -1;
    int latest = 0;
    int i;

    if (ctx->last_rotation > 0)
        return ctx->last_rotation % ctx->max_files + 1;
    /* First rotation of this context: continue after the most recently modified numbered file
     * (the lowest number wins a tie; with none, the ring starts at 1). */
    for (i = 0; i <= ctx->max_files; i++) {
        long long t;
        snprintf(name, sizeof name, "%s.%d", ctx->file_name.str, i);
        t = mtime_of(name);
        if (t > latest_time) {
            latest_time = t;
            latest = i;
        }
    }
    return latest % ctx->max_files + 1;
}

static int rotate(at_log_context_t *ctx)
{
    char target[4096];
    struct stat st;
    int k;

    if (ctx->stream != NULL) {
        BIO_free(ctx->stream);
        ctx->stream = NULL;
    }
    if (ctx->max_files < 1)
        ctx->max_files = 1;
    k = next_rotation(ctx);
    snprintf(target, sizeof target, "%s.%d", ctx->file_name.str, k);
    if (stat(target, &st) == 0)
        remove(target);
    rename(ctx->file_name.str, target);
    ctx->last_rotation = k;
    return create_BIO(ctx->file_name, AT_BIO_APPEND_CREATE, &ctx->stream);
}

/* Writes a line; the caller holds the lock for writing. */
static int write_line_locked(at_log_context_t *ctx, const char *line, size_t len)
{
    unsigned long size;
    long long now;
    int rc;

    if (ctx->file_name.str == NULL || ctx->file_name.len == 0) {
        fwrite(line, 1, len, stdout);
        fflush(stdout);
        return 0;
    }
    /* The file is examined once a second, and whenever the lines written since would take it
     * over the limit: lines other processes append show within the second, and no rotation is
     * made or missed on a guess. */
    now = (long long)time(NULL);
    if (ctx->size_time == 0 || ctx->size_time != now ||
        ctx->size_known + len > (unsigned long long)ctx->max_size) {
        ctx->size_known = get_filesize(ctx->file_name.str);
        ctx->size_time = now;
    }
    size = (unsigned long)ctx->size_known;
    /* An empty file is not rotated: that would only push an empty old file into the ring. */
    if (size > 0 && (unsigned long long)size + len > ctx->max_size) {
        ctx->size_time = 0;
        rc = rotate(ctx);
        if (rc != 0)
            return rc;
        ctx->size_known = 0;
        ctx->size_time = now;
    }
    if (ctx->stream == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* One write of the whole line, flushed, so that the size check sees it and lines of other
     * processes appending to the file stay whole. */
    if (BIO_write(ctx->stream, line, (int)len) > 0)
        ctx->size_known += len;
    BIO_flush(ctx->stream);
    return 0;
}

int QLNSAT_LOG(at_log_context_t *ctx, const char *line)
{
    int rc;

    if (ctx == NULL || line == NULL)
        return QLNSAT_ERR_INVALIDARG;
    if (QLNSAT_WLOCK(ctx->lock) != 0)
        return QLNSAT_ERR_LOCKFAILED;
    tls_writing = 1;
    rc = write_line_locked(ctx, line, strlen(line));
    tls_writing = 0;
    QLNSAT_RELEASE(ctx->lock);
    return rc;
}

/* The decimal text of v (as %d gives it) ending just before end; its first character. */
static char *decimal_before(char *end, int v)
{
    unsigned int u = v < 0 ? 0u - (unsigned int)v : (unsigned int)v;

    do {
        *--end = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0)
        *--end = '-';
    return end;
}

#define AT_LOG_TEXT_OF_(x) #x
#define AT_LOG_TEXT_OF(x) AT_LOG_TEXT_OF_(x)

/* Appends n bytes of text at *at, which the caller has room for. */
static char *put(char *at, const char *text, size_t n)
{
    memcpy(at, text, n);
    return at + n;
}

/* Appends the decimal text of v (as %u gives it). */
static char *put_unsigned(char *at, unsigned long v)
{
    char digits[24];
    char *end = digits + sizeof digits, *p = end;

    do {
        *--p = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return put(at, p, (size_t)(end - p));
}

/* Header (first line of the context), sequence number and line, under the lock. The line is
 * put together before the lock is taken, all but its sequence number, which goes in the room
 * left before the rest: the lock is held for the number and the write. The line is
 * "<time>:<eid>,<oid>,<sequence>,<pid>,<thread>,<context>,<who>,<level>: <message>" and a
 * new line. */
static int write_message(at_log_context_t *ctx, int level, const char *time_text,
                         const char *message, size_t message_len)
{
    enum { SEQ_ROOM = 12 }; /* "-2147483648" and one to spare */
    static const char eid_oid[] = AT_LOG_TEXT_OF(AT_LOG_EID) "," AT_LOG_TEXT_OF(AT_LOG_OID) ",";
    static const char context_who[] = "," AT_LOG_CONTEXT "," AT_LOG_WHO ",";
    char local[1024];
    char head[192];
    size_t size, time_len;
    char *line;
    char *start, *tail, *at;
    uint32_t seq;
    size_t head_len;
    int rc = 0;

    time_len = strlen(time_text);
    if (time_len + 32 >= sizeof head)
        return 0;
    at = put(head, time_text, time_len);
    *at++ = ':';
    at = put(at, eid_oid, sizeof eid_oid - 1);
    head_len = (size_t)(at - head);
    size = head_len + SEQ_ROOM + message_len + 128;
    /* Lines of common length are put together on the stack. */
    line = size <= sizeof local ? local : at_alloc((int)size);
    if (line == NULL)
        return 0;
    tail = line + head_len + SEQ_ROOM;
    at = tail;
    *at++ = ',';
    at = put_unsigned(at, (unsigned)ctx->pid);
    *at++ = ',';
    at = put_unsigned(at, (unsigned)thread_id());
    at = put(at, context_who, sizeof context_who - 1);
    if (level < 0) {
        *at++ = '-';
        at = put_unsigned(at, 0ul - (unsigned long)(long)level);
    } else {
        at = put_unsigned(at, (unsigned long)level);
    }
    *at++ = ':';
    *at++ = ' ';
    at = put(at, message, strnlen(message, message_len)); /* as far as "%s" would go */
    *at++ = '\n';
    if (QLNSAT_WLOCK(ctx->lock) != 0) {
        if (line != local)
            at_free(line);
        return QLNSAT_ERR_LOCKFAILED;
    }
    tls_writing = 1;
    if (ctx->sequence == 0)
        write_line_locked(ctx, LOG_HEADER, sizeof LOG_HEADER - 1);
    seq = ctx->sequence++;
    start = decimal_before(tail, (int)seq) - head_len;
    memcpy(start, head, head_len);
    rc = write_line_locked(ctx, start, (size_t)(at - start));
    tls_writing = 0;
    QLNSAT_RELEASE(ctx->lock);
    if (line != local)
        at_free(line);
    return rc;
}

int qlnsAtLogList(at_log_context_t *ctx, int level, const char *format, va_list ap)
{
    qlnsat_log_callback_t callback;
    char time_text[128];
    char *message = NULL;
    int len = 0;
    int ctx_level;
    int rc;

    if (ctx == NULL || format == NULL)
        return QLNSAT_ERR_INVALIDARG;
    ctx_level = __atomic_load_n(&ctx->level, __ATOMIC_RELAXED);
    if (ctx_level == 0 || level > ctx_level || tls_writing)
        return 0;
    rc = at_log_make_message(format, ap, &message, &len);
    if (rc != 0)
        return rc;
    callback = __atomic_load_n(&ctx->callback, __ATOMIC_ACQUIRE);
    if (callback != NULL) {
        qlnsat_log_event_t event;
        memset(&event, 0, sizeof event);
        event.message = message;
        event.length = (int)strlen(format);
        get_current_time(event.time, sizeof event.time);
        event.thread = thread_id();
        event.level = level;
        rc = callback(&event);
        at_free(message);
        return rc;
    }
    if (get_current_time(time_text, sizeof time_text) != 0) {
        at_free(message);
        return 0;
    }
    rc = write_message(ctx, level, time_text, message, (size_t)len);
    at_free(message);
    return rc;
}

int qlnsAtLogMessage(void *handle, int level, const char *format, ...)
{
    at_log_context_t *ctx = NULL;
    va_list ap;
    int rc;

    if (__atomic_load_n(&log_message, __ATOMIC_ACQUIRE))
        return 0;
    if (load_log_attribs(handle, NULL, &ctx) != 0 || ctx == NULL)
        return QLNSAT_ERR_NOTSUPPORTED;
    va_start(ap, format);
    rc = qlnsAtLogList(ctx, level, format, ap);
    va_end(ap);
    return rc;
}
