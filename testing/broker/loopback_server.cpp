#include "broker/loopback_server.h"

#include <chrono>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace qlns::testserver {

LoopbackServer::LoopbackServer(bool ipv6, Serve serve) : serve_(std::move(serve))
{
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    listen_fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto *sa = reinterpret_cast<sockaddr_in6 *>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = in6addr_loopback;
        len = sizeof *sa;
    } else {
        auto *sa = reinterpret_cast<sockaddr_in *>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *sa;
    }
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        if (listen_fd_ >= 0)
            close(listen_fd_);
        close(wake_[0]);
        close(wake_[1]);
        throw std::runtime_error("cannot listen on the loopback");
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
    // Tests fork children while the server runs; a thread still starting up may hold the
    // allocator's locks, which the child would inherit locked. Return once it is waiting.
    while (!accepting_.load())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

LoopbackServer::~LoopbackServer()
{
    stop();
}

void LoopbackServer::stop()
{
    if (stopping_.exchange(true))
        return;
    char c = 0;
    (void)!write(wake_[1], &c, 1);  // stays unread: every later pause() returns at once
    acceptor_.join();
    std::list<Worker> mine;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : live_fds_)
            shutdown(fd, SHUT_RDWR);  // wakes a connection blocked in a read
        mine.swap(workers_);
    }
    for (auto &w : mine)
        w.thread.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

bool LoopbackServer::pause(int ms)
{
    pollfd p{wake_[0], POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r == 0 && !stopping_;
}

bool LoopbackServer::wait_idle(int ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        {
            // Finished threads are joined, not only seen done: a thread still on its way out
            // may hold the allocator's locks, which a fork would leave locked in the child.
            std::lock_guard<std::mutex> lock(mu_);
            bool busy = false;
            for (auto it = workers_.begin(); it != workers_.end();) {
                if (*it->done) {
                    it->thread.join();
                    it = workers_.erase(it);
                } else {
                    busy = true;
                    ++it;
                }
            }
            if (!busy)
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void LoopbackServer::accept_loop()
{
    accepting_.store(true);
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents != 0 || stopping_)
            return;
        if ((p[0].revents & POLLIN) == 0)
            continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            adopt(fd);
    }
}

void LoopbackServer::adopt(int fd)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
        close(fd);
        return;
    }
    live_fds_.insert(fd);
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                  run(fd);
                                  *done = true;
                              }),
                              done});
    // Finished connections are joined as new ones come, so a long run does not pile threads up.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (*it->done) {
            it->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void LoopbackServer::hand_off(int fd)
{
    std::lock_guard<std::mutex> lock(mu_);
    live_fds_.erase(fd);
}

void LoopbackServer::run(int fd)
{
    if (serve_(fd))
        return;  // passed on: the number may already belong to another connection
    std::lock_guard<std::mutex> lock(mu_);
    live_fds_.erase(fd);
    close(fd);
}

}  // namespace qlns::testserver
