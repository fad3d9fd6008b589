// For the tests of the broker protocol: a test PKI and a running test broker in the test
// process, and each case's library handle in a child process of its own, over a fresh profile
// directory that trusts the test root and broker authorities and carries the case's settings.
#ifndef PROTOCOL_TEST_SUPPORT_H
#define PROTOCOL_TEST_SUPPORT_H

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "broker/handlers_proxy.h"
#include "broker/test_broker.h"
#include "client/api/at_api_pki_test_support.h"
#include "client/api/at_api_test_support.h"
#include "client/api/at_client_config.h"
#include "client/api/at_client_handle.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "exchange/test_exchange.h"
#include "pki/qlns_testpki.h"
#include "qlnsat_api.h"

// A check inside a child that names the case it belongs to.
#define ROW_CHECK(cond, row, n)                                                             \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            std::fprintf(stderr, "[%s] child check %d failed: %s\n", (row), (n), #cond);   \
            return (n);                                                                     \
        }                                                                                   \
    } while (0)

namespace proto_test {

namespace tb = qlns::testbroker;

inline at_client_handle_t *H(void *h)
{
    return static_cast<at_client_handle_t *>(h);
}

using api_test::open_data_dir;

// Dword settings of the client section.
using Settings = std::map<std::string, int>;

// Whether the error stack holds a record with the code (and, when given, the text).
inline bool stack_has(int code, const char *text = nullptr)
{
    for (int i = 0; i < at_err_count(); i++) {
        const at_err_record_t *r = at_err_get(i);
        if (r->reason == code && (text == nullptr || std::string(r->text) == text))
            return true;
    }
    return false;
}

inline double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// For a child: fn with a handle over the profile in data that trusts the test authorities and
// has the settings (stored through a first handle, closed before fn's is opened); fn's result,
// or 90 to 94 when the handle cannot be made so. A profile kept from an earlier child may
// already trust them.
inline int with_trusting_handle(const qlns::testpki::Pki &pki, const std::string &data,
                                const Settings &settings, bool kept,
                                const std::function<int(void *)> &fn)
{
    signal(SIGPIPE, SIG_IGN);
    void *h = open_data_dir(data);
    if (h == nullptr)
        return 90;
    if (api_test::trust_test_authorities(h, pki) != 0 && !kept)
        return 91;
    for (const auto &[key, value] : settings) {
        int32_t v = value;
        if (at_client_config_setval(H(h), nullptr, key.c_str(), 1, &v) != 0)
            return 92;
    }
    // Trust is read as a handle's TLS context is made: a new handle sees it.
    if (qlnsAtTerminate(h) != 0)
        return 93;
    h = open_data_dir(data);
    if (h == nullptr)
        return 94;
    at_err_clear();
    at_test::clear_log();
    int rc = fn(h);
    at_err_clear();
    qlnsAtTerminate(h);
    return rc;
}

// The PKI and the broker of a test suite, with the proxy exchanges answered.
class BrokerWorld {
public:
    BrokerWorld()
        : broker_(tb::Broker::Options{pki_.broker_file(), pki_.dir() + "/broker-key.pem"}),
          handlers_(broker_, pki_)
    {
        signal(SIGPIPE, SIG_IGN);
        broker_.start();
    }
    ~BrokerWorld() { broker_.stop(); }

    const qlns::testpki::Pki &pki() const { return pki_; }
    tb::Broker &broker() { return broker_; }
    tb::ProxyHandlers &answers() { return handlers_; }
    int port() const { return broker_.port(); }
    // An exchange whose connections are also waited for before each child starts (null: none).
    void watch(qlns::testexchange::Exchange *exchange) { exchange_ = exchange; }

    // Runs fn in a child process with a library handle over a fresh profile that trusts the
    // test authorities and has the settings; the child's exit status (0 when fn gives 0).
    int with_handle(const Settings &settings, const std::function<int(void *)> &fn)
    {
        at_test::TempDir lhc, data;
        // A connection still being served holds memory on its thread, which a child's leak
        // check would count as lost: the child starts once the servers are idle.
        if (exchange_ != nullptr)
            exchange_->wait_idle(10000);
        broker_.wait_idle(10000);
        return api_test::in_fresh_process(
            lhc.path(), [&] { return with_trusting_handle(pki_, data.path(), settings, false, fn); });
    }

private:
    qlns::testpki::Pki pki_;
    tb::Broker broker_;
    tb::ProxyHandlers handlers_;
    qlns::testexchange::Exchange *exchange_ = nullptr;
};

}  // namespace proto_test

#endif  // PROTOCOL_TEST_SUPPORT_H
