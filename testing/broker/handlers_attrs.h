// The test broker's answers to the broker-attribute and trust operations: pull (40), push (41),
// domain information (43), snapshot (a non-empty 21) and trust refresh (42).
//
// The answers are texts set by the test: the pull and domain-information replies as they are,
// the snapshot answer with its packet type, and the trust-refresh reply either as it is or
// built from root certificates (one `_trusted_certs="<PEM>"` pair per root). Every request
// text is kept, so a test can see what the library sent. The answers can be changed while the
// broker runs.
#ifndef QLNS_TESTBROKER_HANDLERS_ATTRS_H
#define QLNS_TESTBROKER_HANDLERS_ATTRS_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "broker/test_broker.h"

namespace qlns::testbroker {

struct AttrAnswers {
    uint32_t reply_type = 32;      // the packet type of the answers to 40, 41, 42 and 43
    std::string pull_reply = "<command=\"PullBrokerAttrs\" >";
    std::string domain_infos_reply = "<command=\"PullBrokerAttrs\" >";
    std::string push_reply = "<command=\"PushBrokerAttrs\" >";
    uint32_t snapshot_type = 21;
    std::string snapshot_reply;
    // The trust-refresh reply: refresh_reply when set, else built from trusted_roots.
    std::string refresh_reply;
    std::vector<std::string> trusted_roots; // PEM texts
};

// The reply text of a trust refresh that sends these roots.
std::string trust_refresh_reply(const std::vector<std::string> &roots_pem);

class AttrHandlers {
public:
    // Registers the handlers of 40, 41, 42 and 43 on the broker. The snapshot answer is given
    // to ProxyHandlers (which owns packet type 21) through snapshot_handler().
    AttrHandlers(Broker &broker, AttrAnswers answers = {});
    void set(const AttrAnswers &answers);
    // Back to the default answers, with no request kept.
    void reset();
    AttrAnswers get() const;
    // The handler of a non-empty 21 (a snapshot command).
    Handler snapshot_handler() const;
    // The client certificate subject of each snapshot command, in arrival order ("" for a
    // connection without one; see Broker::Options::ask_client_cert).
    std::vector<std::string> snapshot_clients() const;
    // The texts received, by packet type, in arrival order.
    std::vector<std::string> requests(uint32_t type) const;

private:
    struct State {
        mutable std::mutex mu;
        AttrAnswers answers;
        std::vector<std::pair<uint32_t, std::string>> requests;
        std::vector<std::string> snapshot_clients;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qlns::testbroker

#endif  // QLNS_TESTBROKER_HANDLERS_ATTRS_H
