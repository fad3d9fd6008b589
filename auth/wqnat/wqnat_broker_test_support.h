// The test broker of the wqnat tests that authenticate: a test PKI, the broker presenting the
// PKI's broker certificate with its root, and the handlers of the credential exchange and of
// authentication, started for a whole suite and stopped with it.
#ifndef WQNAT_BROKER_TEST_SUPPORT_H
#define WQNAT_BROKER_TEST_SUPPORT_H

#include <signal.h>

#include <memory>
#include <string>

#include "broker/handlers_auth.h"
#include "broker/handlers_proxy.h"
#include "broker/test_broker.h"
#include "pki/qlns_testpki.h"

namespace wqnat_test {

struct TestBroker {
    TestBroker()
    {
        signal(SIGPIPE, SIG_IGN);
        namespace tp = qlns::testpki;
        namespace tb = qlns::testbroker;
        pki = std::make_unique<tp::Pki>();
        chain = pki->write("broker-chain.pem", tp::chain_pem({&pki->broker(), &pki->root()}));
        broker = std::make_unique<tb::Broker>(tb::Broker::Options{chain, pki->dir() + "/broker-key.pem"});
        proxy = std::make_unique<tb::ProxyHandlers>(*broker, *pki);
        auth = std::make_unique<tb::AuthHandlers>(*broker, *pki);
        broker->start();
    }
    ~TestBroker() { broker->stop(); }
    TestBroker(const TestBroker &) = delete;
    TestBroker &operator=(const TestBroker &) = delete;

    // The broker's address as the tool takes it.
    std::string address() const { return "127.0.0.1:" + std::to_string(broker->port()); }

    std::unique_ptr<qlns::testpki::Pki> pki;
    std::string chain;
    std::unique_ptr<qlns::testbroker::Broker> broker;
    std::unique_ptr<qlns::testbroker::ProxyHandlers> proxy;
    std::unique_ptr<qlns::testbroker::AuthHandlers> auth;
};

}  // namespace wqnat_test

#endif  // WQNAT_BROKER_TEST_SUPPORT_H
