/*
 * Text conversion, environment, time, errors and sleeping on Windows: the library's texts are
 * UTF-8 and every path reaches the system as UTF-16.
 */
#include <windows.h>

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "client/common/at_alloc.h"
#include "client/osd/at_os.h"
#include "qlnsat_errors.h"

/* Converts text between UTF-8 and UTF-16 and wraps the system's environment, time, sleep,
   error-text and process-id calls. Both conversions measure first, then allocate, then convert,
   and leave the caller's pointer null on failure. Their results come from LocalAlloc and must go
   to LocalFree, while at_os_getenv gives at_alloc memory that belongs to at_free. */
int at_os_to_wide(const char *text, wchar_t **wide)
{
    int n;

    if (wide == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *wide = NULL;
    if (text == NULL)
        return QLNSAT_ERR_INVALIDARG;
    /* Strict: a malformed sequence (an overlong form such as C0 80) is refused, never turned
     * into a replacement character that would name another file. */
    n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, NULL, 0);
    /* The length -1 makes the count include the terminator, so even "" gives 1 and 0 can only mean
       a failure. */
    if (n <= 0)
        return QLNSAT_ERR_CHARCONV;
    *wide = LocalAlloc(LPTR, ((size_t)n + 1) * sizeof(wchar_t));
    if (*wide == NULL)
        return QLNSAT_ERR_NOMEM;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, *wide, n) <= 0) {
        LocalFree(*wide);
        *wide = NULL;
        return QLNSAT_ERR_CHARCONV;
    }
    return 0;
}

int at_os_to_narrow(const wchar_t *wide, char **text)
{
    int n;

    if (text == NULL)
        return QLNSAT_ERR_INVALIDARG;
    *text = NULL;
    if (wide == NULL)
        return QLNSAT_ERR_INVALIDARG;
    n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, NULL, 0, NULL, NULL);
    if (n <= 0)
        return QLNSAT_ERR_CHARCONV;
    *text = LocalAlloc(LPTR, (size_t)n + 1);
    if (*text == NULL)
        return QLNSAT_ERR_NOMEM;
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, *text, n, NULL, NULL) <= 0) {
        LocalFree(*text);
        *text = NULL;
        return QLNSAT_ERR_CHARCONV;
    }
    return 0;
}

char *at_os_getenv(const char *name)
{
    DWORD n, got;
    char *v;

    if (name == NULL)
        return NULL;
    n = GetEnvironmentVariableA(name, NULL, 0);
    if (n == 0)
        return NULL;
    v = at_alloc((int)n + 1);
    if (v == NULL)
        return NULL;
    got = GetEnvironmentVariableA(name, v, n);
    /* An empty variable needs n = 1 but then copies 0 characters, so it reads as unset. A count of
       n or more means the value grew between the two calls. */
    if (got == 0 || got >= n) {
        at_free(v);
        return NULL;
    }
    return v;
}

int at_os_strlen(const char *text)
{
    return text == NULL ? 0 : (int)(strlen(text) & INT_MAX);
}

struct tm *at_os_gmtime(const time_t *t)
{
    __time64_t v = (__time64_t)*t;
    return _gmtime64(&v);
}

struct tm *at_os_localtime(const time_t *t)
{
    __time64_t v = (__time64_t)*t;
    return _localtime64(&v);
}

time_t at_os_time(time_t *t)
{
    time_t now = (time_t)_time64(NULL);
    if (t != NULL)
        *t = now;
    return now;
}

struct tm *at_os_gmtime_r(const time_t *t, struct tm *out)
{
    __time64_t v = (__time64_t)*t;

    /* A time out of range is replaced by the current time, whereas at_os_localtime_r clears the
       result and returns null. */
    if (_gmtime64_s(out, &v) != 0) {
        v = _time64(NULL);
        if (_gmtime64_s(out, &v) != 0)
            return NULL;
    }
    return out;
}

struct tm *at_os_localtime_r(const time_t *t, struct tm *out)
{
    __time64_t v = (__time64_t)*t;

    if (_localtime64_s(out, &v) != 0) {
        memset(out, 0, sizeof *out);
        return NULL;
    }
    return out;
}

int at_os_sleep_i(long usec)
{
    /* Whole milliseconds only: 2500 becomes 2, and anything below 1000, negatives included,
       becomes Sleep(0), which merely yields the processor. */
    Sleep(usec < 1000 ? 0 : (DWORD)(usec / 1000));
    return 0;
}

int at_os_sleep(long usec)
{
    return at_os_sleep_i(usec);
}

const char *at_os_get_error_message(int err)
{
    /* One text per thread, replaced by the next call, as strerror's is. */
    static __thread char *last;
    char *msg = NULL;

    /* Inserts are ignored because no arguments are passed for a message's placeholders. */
    if (FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       NULL, (DWORD)err, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&msg,
                       0, NULL) == 0)
        return "Unknown error";
    /* The old text is released only once a new one exists, so a failed lookup leaves the pointer
       given earlier valid. */
    if (last != NULL)
        LocalFree(last);
    last = msg;
    return msg;
}

int at_sys_get_current_pid(void)
{
    return (int)GetCurrentProcessId();
}

int at_is_windows(void)
{
    return 1;
}
