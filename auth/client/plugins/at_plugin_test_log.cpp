// The library log as the plug-ins' tests see it: qlnsAtLogMessage expands its message and hands
// it to the in-memory log of qlnsat_test_log, whose lines the tests read.
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "qlnsat_log.h"

extern "C" int qlnsAtLogMessage(void *handle, int level, const char *format, ...)
{
    (void)handle;
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0)
        std::vsnprintf(buf.data(), buf.size(), format, again);
    va_end(again);
    return kqrlog_msg(level, "%s", buf.data());
}
