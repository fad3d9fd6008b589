/*
 * The library's callbacks that OpenSSL calls (verification, the just-in-time and refresh checks,
 * the session cache's callbacks, server names) run inside C frames that no exception may cross:
 * each body runs through sslcb_guard, which gives the callback's failure answer when the body
 * throws (an allocation failure, in practice) and logs it.
 */
#ifndef SSLCALLBACK_H
#define SSLCALLBACK_H

#ifdef __cplusplus

#include "qlnsat_log.h"

template <typename R, typename F>
R sslcb_guard(const char *name, R failure, F &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        try {
            kqrlog_msg(1, "%s failed: out of memory", name);
        } catch (...) {
            // Not even the log could be written: the answer stands.
        }
        return failure;
    }
}

#endif /* __cplusplus */

#endif /* SSLCALLBACK_H */
