// A test authentication broker: a TCP server on a loopback port that speaks TLS (OpenSSL
// directly) and the broker message framing, and answers each request through the handler
// registered for its packet type. Command answers are added one handler at a time (on()); a
// request of a type without a handler ends its connection.
//
// It can be told to misbehave at the packet level (set_fault): answer with type 9, with a wrong
// type, not at all, close in the middle of a payload or of a header, announce a huge payload,
// send a foreign version or magic.
//
// The credential comes from PEM files (the test PKI's broker certificate and key, for
// instance). Each connection runs on a thread of its own (LoopbackServer); handlers run on
// those threads, so a handler that keeps state across connections locks it. The public calls
// are thread-safe. stop() (and the destructor) closes every connection and joins every thread.
#ifndef QLNS_TESTBROKER_TEST_BROKER_H
#define QLNS_TESTBROKER_TEST_BROKER_H

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/broker_wire.h"
#include "broker/loopback_server.h"

namespace qlns::testbroker {

// One client connection as the handlers see it.
struct Session {
    int id = 0;                       // 1 for the first connection, counting up
    std::vector<Packet> received;     // this connection's requests so far, the current one last
    std::map<std::string, std::string> state;  // free for the handlers of later requests
    // The one-line subject of the certificate the client presented ("" for none); only a
    // broker that asks for client certificates gets one.
    std::string client_subject;
};

// What a handler answers: packets sent in order (none: no answer), then, when close is set, the
// connection ends.
struct Reply {
    std::vector<Packet> packets;
    bool close = false;
};

using Handler = std::function<Reply(const Packet &request, Session &session)>;

enum class Fault {
    None,
    AnswerNoAuthority,  // one empty packet of type 9 in place of the answer
    WrongType,          // the answer with its type replaced by the fault's value
    Silence,            // no answer; the connection stays open
    CloseMidPayload,    // a header announcing the payload (at least 64 bytes), half of it, then
                        // an orderly TLS close
    HugeSize,           // the answer's header with the size field set to the fault's value
                        // (0x7FFFFFFF when 0), then its payload; the connection stays open
    BadVersion,         // the answer with version 2
    BadMagic,           // the answer with the magic 0xDEADBEEF
    CloseMidHeader,     // 10 bytes of the answer's header, then the socket closes without the
                        // TLS close
    Trickle,            // the answer (its payload at least 64 bytes) one byte per TLS record,
                        // one record every value milliseconds (1000 when 0), until the client
                        // closes or sends
};

const char *fault_name(Fault f);

class Broker {
public:
    struct Options {
        std::string cert_file;  // PEM certificate (chain) the broker presents
        std::string key_file;   // PEM private key of that certificate
        // Asks each client for a certificate (any one is taken, none is needed) and names its
        // subject in Session::client_subject.
        bool ask_client_cert = false;
        // The highest TLS version it speaks (TLS1_2_VERSION, ...); 0: the highest OpenSSL has.
        int max_version = 0;
    };

    // Loads the credential; throws std::runtime_error when OpenSSL refuses it.
    explicit Broker(const Options &options);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Listens on 127.0.0.1 on a free port and accepts connections; throws on failure.
    void start();
    void stop();
    int port() const { return server_ ? server_->port() : 0; }

    // The handler of requests of the type (replacing an earlier one).
    void on(uint32_t type, Handler handler);
    // Answers with the request's own type and payload.
    static Handler echo();

    // Misbehaviour for answers to requests of the type (0: every type), from now on.
    void set_fault(Fault fault, uint32_t value = 0, uint32_t only_type = 0);

    // Serves an already connected socket (handed over by an exchange) as if it had been
    // accepted; takes the descriptor over (closes it when the broker is not running).
    void serve(int fd);

    // Every request received so far, in arrival order over all connections, and the 17 header
    // bytes of each as they came.
    std::vector<Packet> received() const;
    std::vector<std::string> received_headers() const;
    int connections() const { return sessions_.load(); }
    // How many connections resumed an earlier TLS session instead of a full handshake.
    int resumed() const { return resumed_.load(); }
    // How many answers were begun under Fault::Trickle.
    int trickles() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return trickles_;
    }
    // Waits up to ms milliseconds until no connection is being served; true when none is.
    bool wait_idle(int ms) { return !server_ || server_->wait_idle(ms); }

    // How a connection goes on after an answer.
    enum class Outcome { Continue, CloseClean, Abort };

private:
    struct FaultRule {
        Fault fault = Fault::None;
        uint32_t value = 0;
        uint32_t only_type = 0;
    };
    void run_connection(int fd);
    Outcome answer(SSL *ssl, const Packet &request, const Reply &reply);

    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> ctx_;
    std::unique_ptr<qlns::testserver::LoopbackServer> server_;
    std::atomic<int> sessions_{0};
    std::atomic<int> resumed_{0};

    mutable std::mutex mu_;
    std::map<uint32_t, Handler> handlers_;
    FaultRule fault_;
    std::vector<Packet> received_;
    std::vector<std::string> received_headers_;
    int trickles_ = 0;
};

}  // namespace qlns::testbroker

#endif  // QLNS_TESTBROKER_TEST_BROKER_H
