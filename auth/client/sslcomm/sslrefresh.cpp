// Scheduled trust refresh of library handles.
#include "client/sslcomm/sslrefresh.h"

#include <mutex>
#include <set>

#include "client/api/at_client_handle.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/sslcomm/sslcallback.h"
#include "client/sslcomm/sslcomm_client_handle.h"
#include "qlnsat_log.h"

namespace {

// Keeps a set of TLS records whose trust refresh is due, so that scheduling only marks a record
// and the work happens later. Running takes the mark out under the mutex, then calls the owner's
// refresh_trust with the mutex released. The per-thread flag turns a nested run into a no-op.
std::mutex g_mu;
std::set<at_tls_handle_t *> *g_due = nullptr; // guarded by g_mu
thread_local bool t_running = false;

} // namespace

extern "C" {

// Called from the verification callback (the just-in-time check): never throws.
int sslrefresh_schedule(at_tls_handle_t *h)
{
    if (h == nullptr)
        return 0;
    return sslcb_guard("sslrefresh_schedule", int(QLNSAT_ERR_NOMEM), [&] {
        std::lock_guard<std::mutex> lock(g_mu);
        if (g_due == nullptr)
            g_due = new std::set<at_tls_handle_t *>;
        // Scheduling twice before a run leaves one entry, hence one refresh.
        g_due->insert(h);
        kqrlog_msg(3, "trust refresh due; it runs before the next connection");
        return 0;
    });
}

int sslrefresh_is_due(at_tls_handle_t *h)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return g_due != nullptr && g_due->count(h) != 0;
}

int sslrefresh_run_due(at_tls_handle_t *h)
{
    // Tested before the erase, so a nested call leaves the mark in place for a later run.
    if (h == nullptr || t_running)
        return 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // Erasing first means a failed refresh, or a record without a usable protocol object, is
        // not retried until scheduled again.
        if (g_due == nullptr || g_due->erase(h) == 0)
            return 0;
    }
    auto *api = static_cast<at_client_handle_t *>(at_client_tls_owner(h));
    at_protocol_t *p = api != nullptr ? api->protocol : nullptr;
    if (p == nullptr || p->method == nullptr || p->method->refresh_trust == nullptr)
        return 0;
    struct qlnsat_trust_refresh_result_s *result = nullptr;
    t_running = true;
    int rc = p->method->refresh_trust(api, &result);
    t_running = false;
    at_free(result);
    if (rc != 0) {
        kqrlog_msg(1, "qlnsAtRefreshTrust Failed");
        utils_report_sslerr1(1);
    }
    // Runs after a failure too; the caller learns of it from rc.
    at_err_clear();
    return rc;
}

} // extern "C"
