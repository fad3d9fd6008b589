// A test port-sharing exchange: listens on a loopback port, reads each client's request
// ("ack=<digit>\nextension=<service id>\n\n"), answers with one byte when the request asks for
// an answer, and hands the connection to the handler registered under the service id (the
// test broker's serve(), for instance), in this process. Written from what the exchange's
// clients expect of it; it shares no code with the library's exchange client.
//
// It can be told to answer with any byte, to close instead of answering, to answer late or not
// at all. A connection naming an unknown service, or whose request does not end with an empty
// line within 1024 bytes, is closed without an answer.
//
// Each connection is served on a thread of its own (LoopbackServer); the public calls are
// thread-safe. stop() (and the destructor) ends every connection it still holds and joins every
// thread. An exchange must stop before the services it hands connections to.
#ifndef QLNS_TESTEXCHANGE_TEST_EXCHANGE_H
#define QLNS_TESTEXCHANGE_TEST_EXCHANGE_H

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/loopback_server.h"

namespace qlns::testexchange {

enum class Answer {
    Byte,    // the behaviour's byte, at once
    Late,    // the behaviour's byte after delay_ms
    Close,   // the connection closes instead of an answer
    Silent,  // no answer; the connection stays open until stop()
};

struct Behaviour {
    Answer answer = Answer::Byte;
    unsigned char byte = 1;
    int delay_ms = 0;
};

// Takes a connected socket over.
using ServiceHandler = std::function<void(int fd)>;

class Exchange {
public:
    // Listens on 127.0.0.1, or ::1 when ipv6 is set, on a free port; throws on failure.
    explicit Exchange(bool ipv6 = false);
    ~Exchange();
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    int port() const { return server_->port(); }
    void register_service(const std::string &service_id, ServiceHandler handler);
    void set_behaviour(const Behaviour &b);

    // The requests received so far, byte for byte, in arrival order.
    std::vector<std::string> requests() const;
    // Connections handed over to a service.
    int handed_over() const { return handed_over_.load(); }

    // Waits up to ms milliseconds until no connection is being served; true when none is.
    bool wait_idle(int ms) { return server_->wait_idle(ms); }

    void stop();

private:
    // True when the connection was handed to a service.
    bool run_connection(int fd);

    std::atomic<int> handed_over_{0};
    mutable std::mutex mu_;
    std::map<std::string, ServiceHandler> services_;
    Behaviour behaviour_;
    std::vector<std::string> requests_;
    // Last, so that it stops before the members its connections use go away.
    std::unique_ptr<qlns::testserver::LoopbackServer> server_;
};

}  // namespace qlns::testexchange

#endif  // QLNS_TESTEXCHANGE_TEST_EXCHANGE_H
