/*
 * Runs the server side of TLS connections that carry framed requests, and answers them either as
 * the registered handlers say or deliberately damaged. The socket server calls run_connection() on
 * a thread for each connection; it does the handshake, then loops over reading a request,
 * recording it, calling the handler and passing the reply to answer(). answer() applies the
 * current fault rule and returns an Outcome that decides whether the loop goes on and how the
 * connection ends. Handlers, fault rule and records are shared by all connections under mu_, which
 * is not held while a handler runs or bytes are written.
 */
#include "broker/test_broker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <stdexcept>

namespace qlns::testbroker {

namespace {

// Requests larger than this end the connection: the broker is a test tool, not a sink.
constexpr int32_t kMaxRequest = 64 * 1024 * 1024;

// Empties the calling thread's OpenSSL error queue, oldest first, so a second call right after it
// returns an empty string.
std::string ssl_errors()
{
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty())
            out += "; ";
        out += buf;
    }
    return out;
}

// Loops because one TLS read may deliver fewer bytes than asked for. False covers a close as well
// as an error, even after part of the n bytes has arrived.
bool read_exact(SSL *ssl, void *buf, size_t n)
{
    auto *p = static_cast<unsigned char *>(buf);
    size_t done = 0;
    while (done < n) {
        size_t got = 0;
        if (SSL_read_ex(ssl, p + done, n - done, &got) <= 0)
            return false;
        done += got;
    }
    return true;
}

bool write_all(SSL *ssl, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        size_t put = 0;
        if (SSL_write_ex(ssl, bytes.data() + done, bytes.size() - done, &put) <= 0)
            return false;
        done += put;
    }
    return true;
}

// Waits ms milliseconds, or less when the client closes or sends: false then.
bool pause_unless_peer_moves(int fd, int ms)
{
    // POLLRDHUP reports a client that has shut down its sending side. Only a full timeout makes
    // poll() return 0, so an error or an interrupted wait counts as a move too.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, ms) == 0;
}

Broker::Outcome sent(bool ok)
{
    return ok ? Broker::Outcome::Continue : Broker::Outcome::Abort;
}

}  // namespace

const char *fault_name(Fault f)
{
    switch (f) {
    case Fault::None: return "None";
    case Fault::AnswerNoAuthority: return "AnswerNoAuthority";
    case Fault::WrongType: return "WrongType";
    case Fault::Silence: return "Silence";
    case Fault::CloseMidPayload: return "CloseMidPayload";
    case Fault::HugeSize: return "HugeSize";
    case Fault::BadVersion: return "BadVersion";
    case Fault::BadMagic: return "BadMagic";
    case Fault::CloseMidHeader: return "CloseMidHeader";
    case Fault::Trickle: return "Trickle";
    }
    return "?";
}

Broker::Broker(const Options &options) : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free)
{
    if (!ctx_)
        throw std::runtime_error("SSL_CTX_new: " + ssl_errors());
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    if (options.max_version != 0 && SSL_CTX_set_max_proto_version(ctx_.get(), options.max_version) != 1)
        throw std::runtime_error("broker TLS version: " + ssl_errors());
    // The key check compares the private key with the certificate, so both must be loaded before
    // it.
    if (SSL_CTX_use_certificate_chain_file(ctx_.get(), options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_.get(), options.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx_.get()) != 1)
        throw std::runtime_error("broker credential: " + ssl_errors());
    // The callback returns 1 for any chain, which overrides OpenSSL's verdict. SSL_VERIFY_PEER
    // alone still lets a client without a certificate complete the handshake.
    if (options.ask_client_cert)
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
}

Broker::~Broker()
{
    stop();
}

void Broker::start()
{
    // Returning false leaves closing the descriptor to the server, so run_connection() must not
    // close it itself.
    server_ = std::make_unique<qlns::testserver::LoopbackServer>(
        false, [this](int fd) {
            run_connection(fd);
            return false;
        });
}

void Broker::stop()
{
    // server_ is kept after the stop, so port() still answers and a later serve() reaches adopt(),
    // which closes the descriptor.
    if (server_)
        server_->stop();
}

void Broker::on(uint32_t type, Handler handler)
{
    // Connections already open use the new handler from their next request; a call in progress
    // keeps its own copy.
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[type] = std::move(handler);
}

Handler Broker::echo()
{
    return [](const Packet &request, Session &) {
        Reply r;
        r.packets.push_back(request);
        return r;
    };
}

void Broker::set_fault(Fault fault, uint32_t value, uint32_t only_type)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The three parts are replaced together under the lock, so answer() can't pair one fault with
    // another's value.
    fault_ = FaultRule{fault, value, only_type};
}

std::vector<Packet> Broker::received() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

std::vector<std::string> Broker::received_headers() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return received_headers_;
}

void Broker::serve(int fd)
{
    if (server_)
        server_->adopt(fd);
    else
        close(fd);
}

void Broker::run_connection(int fd)
{
    int one = 1;
    // Without this, small writes could be held back and merged, which would spoil the pacing of
    // Fault::Trickle.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Session session;
    // Counted before the handshake, so connections() includes clients whose handshake fails.
    session.id = ++sessions_;
    SSL *ssl = SSL_new(ctx_.get());
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    if (SSL_session_reused(ssl) == 1)
        ++resumed_;
    if (X509 *peer = SSL_get1_peer_certificate(ssl)) {
        char line[512];
        if (X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line) != nullptr)
            session.client_subject = line;
        // SSL_get1_peer_certificate() returned a reference of its own, which has to be released
        // here.
        X509_free(peer);
    }
    Outcome outcome = Outcome::CloseClean;
    for (;;) {
        unsigned char hdr[kWireHeaderSize];
        if (!read_exact(ssl, hdr, sizeof hdr)) {
            outcome = Outcome::Abort;
            break;
        }
        WireHeader h = wire_parse_header(hdr);
        if (h.version != kWireVersion || h.magic != kWireMagic || h.size > kMaxRequest)
            break;
        Packet req;
        req.type = h.type;
        req.unicode = h.unicode;
        if (h.size > 0) {
            req.payload.resize(static_cast<size_t>(h.size));
            if (!read_exact(ssl, req.payload.data(), req.payload.size())) {
                outcome = Outcome::Abort;
                break;
            }
        }
        Handler handler;
        {
            // A request is recorded before its handler is looked up, so one without a handler
            // shows in received() too. Packet and header are added under one lock and so share an
            // index. The handler is copied out so that it can call on() or set_fault() without
            // deadlocking on mu_.
            std::lock_guard<std::mutex> lock(mu_);
            received_.push_back(req);
            received_headers_.emplace_back(reinterpret_cast<const char *>(hdr), sizeof hdr);
            auto it = handlers_.find(req.type);
            if (it != handlers_.end())
                handler = it->second;
        }
        session.received.push_back(req);
        if (!handler)
            break;
        Reply reply = handler(req, session);
        outcome = answer(ssl, req, reply);
        // Only Continue is replaced, so an Abort from a fault or a failed write isn't turned into
        // an orderly close.
        if (outcome == Outcome::Continue && reply.close)
            outcome = Outcome::CloseClean;
        if (outcome != Outcome::Continue)
            break;
    }
    if (outcome == Outcome::CloseClean)
        SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

Broker::Outcome Broker::answer(SSL *ssl, const Packet &request, const Reply &reply)
{
    FaultRule rule;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Works on a copy, so a slow write doesn't block other connections, and a new rule applies
        // from the next answer.
        rule = fault_;
    }
    if (rule.only_type != 0 && rule.only_type != request.type)
        rule.fault = Fault::None;
    // An empty reply sends nothing whatever the fault, which also guarantees that front() below
    // has a packet.
    if (reply.packets.empty() || rule.fault == Fault::None) {
        for (const Packet &p : reply.packets)
            if (!write_all(ssl, wire_packet(p)))
                return Outcome::Abort;
        return Outcome::Continue;
    }

    // Apart from WrongType, the faults that send the answer use its first packet only.
    const Packet &first = reply.packets.front();
    WireHeader h = wire_header_of(first);
    switch (rule.fault) {
    case Fault::None:
    case Fault::Silence:
        return Outcome::Continue;
    case Fault::AnswerNoAuthority: {
        Packet refusal;
        refusal.type = 9;
        return sent(write_all(ssl, wire_packet(refusal)));
    }
    case Fault::WrongType:
        for (Packet p : reply.packets) {
            p.type = rule.value;
            if (!write_all(ssl, wire_packet(p)))
                return Outcome::Abort;
        }
        return Outcome::Continue;
    case Fault::CloseMidPayload: {
        std::string payload = first.payload;
        // With a 10-byte payload, the padding makes it 64: the header announces 64 and 32 bytes
        // follow.
        if (payload.size() < 64)
            payload.resize(64, 'x');
        h.size = static_cast<int32_t>(payload.size());
        // An orderly TLS close after half the payload.
        if (!write_all(ssl, wire_header(h) + payload.substr(0, payload.size() / 2)))
            return Outcome::Abort;
        return Outcome::CloseClean;
    }
    case Fault::HugeSize:
        // The size field is signed, so a value of 0xFFFFFFFF goes out as -1.
        h.size = static_cast<int32_t>(rule.value != 0 ? rule.value : 0x7FFFFFFFu);
        return sent(write_all(ssl, wire_header(h) + first.payload));
    case Fault::BadVersion:
        h.version = 2;
        return sent(write_all(ssl, wire_header(h) + first.payload));
    case Fault::BadMagic:
        h.magic = 0xDEADBEEF;
        return sent(write_all(ssl, wire_header(h) + first.payload));
    case Fault::CloseMidHeader:
        // The connection simply ends, without the TLS close.
        write_all(ssl, wire_header(h).substr(0, 10));
        // The header has 17 bytes, so the client is left waiting for 7. The write's result doesn't
        // matter, as the connection is aborted either way.
        return Outcome::Abort;
    case Fault::Trickle: {
        std::string payload = first.payload;
        if (payload.size() < 64)
            payload.resize(64, 'x');
        h.size = static_cast<int32_t>(payload.size());
        const std::string bytes = wire_header(h) + payload;
        // The shortest trickle is 17 header bytes plus 64 of payload, 81 records, or about 81
        // seconds at the default interval.
        const int ms = rule.value != 0 ? static_cast<int>(rule.value) : 1000;
        {
            // Counted before the first byte goes out, so a test can watch trickles() to learn that
            // one has begun.
            std::lock_guard<std::mutex> lock(mu_);
            trickles_++;
        }
        // One byte per record, one record per interval, until the client gives up.
        for (char c : bytes) {
            // The server's stop() shuts the socket down, which also ends this wait early.
            if (!write_all(ssl, std::string(1, c)) || !pause_unless_peer_moves(SSL_get_fd(ssl), ms))
                return Outcome::Abort;
        }
        return Outcome::Continue;
    }
    }
    return Outcome::Continue;
}

}  // namespace qlns::testbroker
