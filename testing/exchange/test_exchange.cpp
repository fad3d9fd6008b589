/*
 * Serves one client connection at a time per call of run_connection(), which LoopbackServer
 * invokes with the socket. The call reads the request, records it, looks up the handler by the
 * "extension" value, answers as the current behaviour says when "ack" is 1, then gives the socket
 * to the handler. The handler table, the behaviour and the recorded requests are shared with the
 * public calls under one mutex.
 */
#include "exchange/test_exchange.h"

#include <sys/socket.h>

#include <cerrno>

namespace qlns::testexchange {

namespace {

constexpr size_t kMaxRequest = 1024;

// The value of "name=" on one of the request's lines; false when no line has it.
bool field(const std::string &request, const std::string &name, std::string *value)
{
    size_t pos = 0;
    while (pos < request.size()) {
        size_t end = request.find('\n', pos);
        if (end == std::string::npos)
            end = request.size();
        std::string line = request.substr(pos, end - pos);
        // The "=" is part of the comparison, so "ack" does not match a line "ack2=1"; "ack="
        // matches with an empty value.
        if (line.compare(0, name.size() + 1, name + "=") == 0) {
            *value = line.substr(name.size() + 1);
            return true;
        }
        pos = end + 1;
    }
    return false;
}

}  // namespace

Exchange::Exchange(bool ipv6)
    : server_(std::make_unique<qlns::testserver::LoopbackServer>(
          ipv6, [this](int fd) { return run_connection(fd); }))
{
}

Exchange::~Exchange()
{
    stop();
}

void Exchange::register_service(const std::string &service_id, ServiceHandler handler)
{
    std::lock_guard<std::mutex> lock(mu_);
    services_[service_id] = std::move(handler);
}

void Exchange::set_behaviour(const Behaviour &b)
{
    std::lock_guard<std::mutex> lock(mu_);
    behaviour_ = b;
}

std::vector<std::string> Exchange::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

void Exchange::stop()
{
    server_->stop();
}

bool Exchange::run_connection(int fd)
{
    // Byte by byte, so that nothing the service is owed is read past the empty line.
    std::string request;
    bool complete = false;
    while (request.size() < kMaxRequest) {
        char c;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        request.push_back(c);
        // Tested after the append, so a request whose empty line ends exactly at byte 1024 still
        // counts as complete.
        if (request.size() >= 2 && request.compare(request.size() - 2, 2, "\n\n") == 0) {
            complete = true;
            break;
        }
    }
    ServiceHandler handler;
    Behaviour b;
    {
        // Handler and behaviour are copied so that the lock is free during the pause, the send and
        // the handler; a silent connection would otherwise block set_behaviour() and requests().
        // Incomplete requests are recorded too.
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
        b = behaviour_;
        std::string id;
        if (complete && field(request, "extension", &id)) {
            auto it = services_.find(id);
            if (it != services_.end())
                handler = it->second;
        }
    }
    // Returning false closes the connection; only a hand-over keeps it.
    std::string ack;
    if (!handler || !field(request, "ack", &ack))
        return false;
    // With any other "ack" value the behaviour is ignored and the handler gets the connection
    // without an answer byte.
    if (ack == "1") {
        switch (b.answer) {
        case Answer::Close:
            return false;
        case Answer::Silent:
            server_->pause(-1);
            return false;
        case Answer::Late:
            if (!server_->pause(b.delay_ms))
                return false;
            [[fallthrough]];
        case Answer::Byte:
            // MSG_NOSIGNAL turns a client that has gone into a failed send instead of a SIGPIPE
            // that would end the test process.
            if (send(fd, &b.byte, 1, MSG_NOSIGNAL) != 1)
                return false;
            break;
        }
    }
    server_->hand_off(fd);
    // Counted before the handler runs, so handed_over() includes connections whose handler is
    // still busy.
    ++handed_over_;
    handler(fd);
    return true;
}

}  // namespace qlns::testexchange
