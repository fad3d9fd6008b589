/*
 * Expands printf-style messages into plain text and appends them, with their level, to one
 * process-wide list that tests read back or empty. The text is built before the lock is taken, so
 * the mutex guards just the list. Readers get a copy of the list, which later messages or a clear
 * don't change.
 */
#include "client/common/at_log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "qlnsat_log.h"

namespace {

std::mutex g_mutex;
std::vector<at_test::LogLine> g_lines;

std::string expand(const char *format, va_list ap)
{
    std::string out;
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        char conv = *++p;
        char buf[32];
        switch (conv) {
        case 'c':
            out += static_cast<char>(va_arg(ap, int));
            break;
        case 'd':
            std::snprintf(buf, sizeof buf, "%d", va_arg(ap, int));
            out += buf;
            break;
        case 'x':
            std::snprintf(buf, sizeof buf, "%x", va_arg(ap, unsigned int));
            out += buf;
            break;
        case 'u':
            std::snprintf(buf, sizeof buf, "%u", va_arg(ap, unsigned int));
            out += buf;
            break;
        case 's': {
            const char *s = va_arg(ap, const char *);
            // A null and an empty argument both come out as "<null>".
            out += (s == nullptr || *s == '\0') ? "<null>" : s;
            break;
        }
        // A format ending in % stops here; another ++p would run past its terminator.
        case '\0':
            return out;
        default:
            break;
        }
    }
    return out;
}

}  // namespace

extern "C" int kqrlog_msg(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::string text = expand(format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back({level, std::move(text)});
    return 0;
}

namespace at_test {

std::vector<LogLine> log_lines()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

void clear_log()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.clear();
}

std::string log_text()
{
    std::string all;
    // log_lines takes g_mutex itself, so it must not be held here: std::mutex can't be locked
    // twice by one thread.
    for (const auto &l : log_lines())
        all += l.text;
    return all;
}

}  // namespace at_test
