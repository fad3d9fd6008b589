// The test broker's answers to the exchanges every broker operation is built from: the
// announcement of an authentication type (6), the broker's certificate (12), the public key and
// the issued chain (7 -> 8), quiesce (an empty 21), service registration (30) and the generic
// request (31).
//
// The issued chain can be made faulty on purpose (expired leaf, leaf for a key other than the
// one sent, chain without its root), for the library's checks of what a broker hands back.
#ifndef QLNS_TESTBROKER_HANDLERS_PROXY_H
#define QLNS_TESTBROKER_HANDLERS_PROXY_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "broker/test_broker.h"
#include "pki/qlns_testpki.h"

namespace qlns::testbroker {

// How an issued chain goes wrong.
enum class ChainFault {
    None,        // leaf issued by the broker authority for the key sent, then broker CA, root
    ExpiredLeaf, // the leaf's validity ended an hour ago
    ForeignKey,  // the leaf certifies another key than the one sent
    NoRoot,      // leaf and broker CA, without the root
};
const char *chain_fault_name(ChainFault f);

struct ProxyAnswers {
    // Authentication types answered with 1 (empty: every type); any other is answered with
    // refusal_type.
    std::set<std::string> accepted_types;
    uint32_t refusal_type = 5;
    // The answer to 12: this type with the broker's certificate text.
    uint32_t broker_cert_type = 8;
    std::string broker_cert_pem;
    // The answer to an empty 21: quiesce_type with quiesce_text (9 means: refused).
    uint32_t quiesce_type = 21;
    std::string quiesce_text = "quiesced";
    // The answer to 30: register_type with the decimal result text.
    uint32_t register_type = 32;
    std::string register_result = "0";
    // The chain issued for a public key (7), answered with 8.
    ChainFault chain_fault = ChainFault::None;
    std::string leaf_user = "alice", leaf_domain = "dom", leaf_domain_type = "unixpwd";
    // The leaf's groups, issuer UUID and plug-in name extensions (none when empty).
    std::string leaf_groups, leaf_uuid, leaf_auth_plugin;
};

// Registers the handlers of 6, 7, 12, 21, 30 and 31 on the broker. The PKI issues the chains
// and must outlive the broker. A non-empty 21 (a snapshot command) ends the connection unless
// a snapshot handler is given. The answers can be changed while the broker runs (set()).
class ProxyHandlers {
public:
    ProxyHandlers(Broker &broker, const qlns::testpki::Pki &pki, ProxyAnswers answers = {},
                  Handler snapshot = nullptr);
    void set(const ProxyAnswers &answers);
    ProxyAnswers get() const;
    // Every chain handed out for a public key (7), in order.
    std::vector<std::string> issued() const;

private:
    struct State {
        mutable std::mutex mu;
        ProxyAnswers answers;
        std::vector<std::string> issued;
    };
    std::shared_ptr<State> state_;
};

// The issued chain's PEM for a public key PEM (or "" when the key cannot be read).
std::string issue_chain_pem(const qlns::testpki::Pki &pki, const std::string &public_key_pem,
                            const ProxyAnswers &answers);

}  // namespace qlns::testbroker

#endif  // QLNS_TESTBROKER_HANDLERS_PROXY_H
