// The server frame of the test stand-ins (broker, exchange): a TCP listener on a loopback
// address that serves each accepted connection on a thread of its own and, on stop(), ends
// every connection it still holds and joins every thread.
//
// The serve function runs on the connection's thread. When it returns false the server closes
// the descriptor; a serve function that passes the descriptor on calls hand_off() before it
// does and returns true. The public calls are thread-safe. The process ignores SIGPIPE from construction on, so that writing to a client
// that went away does not end it.
#ifndef QLNS_TESTBROKER_LOOPBACK_SERVER_H
#define QLNS_TESTBROKER_LOOPBACK_SERVER_H

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace qlns::testserver {

class LoopbackServer {
public:
    using Serve = std::function<bool(int fd)>;

    // Listens on 127.0.0.1, or ::1 when ipv6 is set, on a free port; throws
    // std::runtime_error on failure.
    LoopbackServer(bool ipv6, Serve serve);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    int port() const { return port_; }

    // Serves a connected socket as if it had been accepted (takes it over; closes it once
    // stopped).
    void adopt(int fd);
    // Called by the serve function before it passes the descriptor on: the server no longer
    // shuts it down on stop(). (By number: once passed on, the descriptor may be closed and its
    // number reused by a new connection.)
    void hand_off(int fd);
    // Sleeps up to ms milliseconds (-1: until stop()); false when the server stopped.
    bool pause(int ms);
    bool stopping() const { return stopping_.load(); }
    // Waits up to ms milliseconds until no connection is being served; true when none is.
    // (A test that forks waits for this first, so that no serving thread of this process holds
    // memory the child would count as lost.)
    bool wait_idle(int ms);

    void stop();

private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void accept_loop();
    void run(int fd);

    Serve serve_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> accepting_{false};  // the acceptor has reached its loop

    std::mutex mu_;
    std::set<int> live_fds_;
    std::list<Worker> workers_;
};

}  // namespace qlns::testserver

#endif  // QLNS_TESTBROKER_LOOPBACK_SERVER_H
