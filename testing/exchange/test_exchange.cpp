#include "exchange/test_exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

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
{
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    listen_fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error("socket failed");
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
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        close(listen_fd_);
        close(wake_[0]);
        close(wake_[1]);
        throw std::runtime_error("exchange cannot listen on the loopback");
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                       : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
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
    if (stopping_.exchange(true))
        return;
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    if (acceptor_.joinable())
        acceptor_.join();
    std::list<Worker> mine;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (int fd : live_fds_)
            shutdown(fd, SHUT_RDWR);
        mine.swap(workers_);
    }
    for (auto &w : mine)
        w.thread.join();
    close(listen_fd_);
    close(wake_[0]);
    close(wake_[1]);
}

bool Exchange::pause(int ms)
{
    pollfd p{wake_[0], POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r == 0 && !stopping_;
}

void Exchange::accept_loop()
{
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
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mu_);
        live_fds_.insert(fd);
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{std::thread([this, fd, done] {
                                      run_connection(fd);
                                      *done = true;
                                  }),
                                  done});
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (*it->done) {
                it->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
}

void Exchange::forget_fd(int fd, bool close_it)
{
    std::lock_guard<std::mutex> lock(mu_);
    live_fds_.erase(fd);
    if (close_it)
        close(fd);
}

void Exchange::run_connection(int fd)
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
        if (request.size() >= 2 && request.compare(request.size() - 2, 2, "\n\n") == 0) {
            complete = true;
            break;
        }
    }
    ServiceHandler handler;
    Behaviour b;
    {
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
    std::string ack;
    if (!handler || !field(request, "ack", &ack)) {
        forget_fd(fd, true);
        return;
    }
    if (ack == "1") {
        switch (b.answer) {
        case Answer::Close:
            forget_fd(fd, true);
            return;
        case Answer::Silent:
            pause(-1);
            forget_fd(fd, true);
            return;
        case Answer::Late:
            if (!pause(b.delay_ms)) {
                forget_fd(fd, true);
                return;
            }
            [[fallthrough]];
        case Answer::Byte:
            if (send(fd, &b.byte, 1, MSG_NOSIGNAL) != 1) {
                forget_fd(fd, true);
                return;
            }
            break;
        }
    }
    forget_fd(fd, false);
    ++handed_over_;
    handler(fd);
}

}  // namespace qlns::testexchange
