/*
 * The recording stand-in of the library log (see at_log_standin.h).
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

/* Formats each message from the two variadic log entry points into the next slot of a fixed array,
   under one lock that the count, read and clear calls share. Every entry point creates the lock on
   demand, so no start-up call is needed. With 4096 lines held, further messages are dropped until
   a clear. */
#define STANDIN_MAX_LINES 4096
#define STANDIN_LINE_MAX 1024

static struct {
    int level;
    char text[STANDIN_LINE_MAX];
} lines[STANDIN_MAX_LINES];
static int count;
static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
static CRITICAL_SECTION lock;

/* Returning TRUE marks the one-time set-up as done, so the lock is initialized once even when
   threads race to log first. */
static BOOL CALLBACK make_lock(PINIT_ONCE o, PVOID p, PVOID *c)
{
    (void)o;
    (void)p;
    (void)c;
    InitializeCriticalSection(&lock);
    return TRUE;
}

static void record(int level, const char *format, va_list ap)
{
    InitOnceExecuteOnce(&once, make_lock, NULL, NULL);
    EnterCriticalSection(&lock);
    if (count < STANDIN_MAX_LINES) {
        lines[count].level = level;
        vsnprintf(lines[count].text, STANDIN_LINE_MAX, format, ap);
        count++;
    }
    LeaveCriticalSection(&lock);
}

__declspec(dllexport) int kqrlog_msg(int level, const char *format, ...)
{
    va_list ap;

    va_start(ap, format);
    record(level, format, ap);
    va_end(ap);
    return 0;
}

__declspec(dllexport) int qlnsAtLogMessage(void *handle, int level, const char *format, ...)
{
    va_list ap;

    (void)handle;
    va_start(ap, format);
    record(level, format, ap);
    va_end(ap);
    return 0;
}

__declspec(dllexport) int at_standin_log_count(void)
{
    int n;

    InitOnceExecuteOnce(&once, make_lock, NULL, NULL);
    EnterCriticalSection(&lock);
    n = count;
    LeaveCriticalSection(&lock);
    return n;
}

__declspec(dllexport) const char *at_standin_log_line(int i, int *level)
{
    const char *text = NULL;

    InitOnceExecuteOnce(&once, make_lock, NULL, NULL);
    EnterCriticalSection(&lock);
    if (i >= 0 && i < count) {
        /* Points into the static array, not at a copy: after a clear, new messages may overwrite
           the text. */
        text = lines[i].text;
        if (level != NULL)
            *level = lines[i].level;
    }
    LeaveCriticalSection(&lock);
    return text;
}

__declspec(dllexport) void at_standin_log_clear(void)
{
    InitOnceExecuteOnce(&once, make_lock, NULL, NULL);
    EnterCriticalSection(&lock);
    /* Resets the count alone; old text stays until its slot is reused. */
    count = 0;
    LeaveCriticalSection(&lock);
}
