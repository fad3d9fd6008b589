// For the tests of broker attributes and trust refresh: a test PKI and a test broker that
// answers the proxy exchanges and the attribute and trust commands, and each case's library
// handle in a child process over a fresh profile that trusts the test authorities.
#ifndef AT_PROTOCOL_ATTRS_TEST_SUPPORT_H
#define AT_PROTOCOL_ATTRS_TEST_SUPPORT_H

#include <signal.h>

#include <functional>
#include <string>

#include "broker/handlers_attrs.h"
#include "client/protocol/protocol_test_support.h"

namespace attrs_test {

using namespace proto_test;

struct AttrWorld {
    qlns::testpki::Pki pki;
    tb::Broker broker{tb::Broker::Options{pki.broker_file(), pki.dir() + "/broker-key.pem"}};
    tb::AttrHandlers attrs{broker};
    tb::ProxyHandlers proxy{broker, pki, {}, attrs.snapshot_handler()};
    AttrWorld()
    {
        signal(SIGPIPE, SIG_IGN);
        broker.start();
    }
    ~AttrWorld() { broker.stop(); }

    qlnsat_brokerinfo_t broker_record() const
    {
        return qlnsat_brokerinfo_t{const_cast<char *>("127.0.0.1"), broker.port()};
    }

    // Runs fn in a child with a handle over a profile that trusts the test authorities: a new
    // temporary one, or data_dir (which keeps what earlier children stored there; the broker
    // runs in this process, so its answers are changed here between children). The child's
    // exit status.
    int with_handle(const std::function<int(void *)> &fn, const std::string &data_dir = "")
    {
        at_test::TempDir lhc, fresh;
        std::string data = data_dir.empty() ? fresh.path() : data_dir;
        // No broker thread may be busy when the child is forked (it could hold a lock the
        // child then waits for forever): the child starts once the broker is idle.
        broker.wait_idle(10000);
        return api_test::in_fresh_process(lhc.path(), [&] {
            return with_trusting_handle(pki, data, {}, !data_dir.empty(), fn);
        });
    }
};

using api_test::config_int;
using api_test::config_text;
using api_test::set_config_int;

}  // namespace attrs_test

#endif  // AT_PROTOCOL_ATTRS_TEST_SUPPORT_H
