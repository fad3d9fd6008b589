// Answers of the test broker to the broker-attribute and trust operations.
#include "broker/handlers_attrs.h"

namespace qlns::testbroker {

namespace {

Reply one(uint32_t type, const std::string &payload)
{
    Reply r;
    r.packets.push_back(Packet{type, 0, payload});
    return r;
}

}  // namespace

// Values go in unescaped and roots keep their order. With the single text P the result is
// <command="TrustRefresh" _trusted_certs="P" >; with no roots it is the bare command, so the reply
// is never empty.
std::string trust_refresh_reply(const std::vector<std::string> &roots_pem)
{
    std::string out = "<command=\"TrustRefresh\"";
    for (const std::string &pem : roots_pem)
        out += " _trusted_certs=\"" + pem + "\"";
    return out + " >";
}

AttrHandlers::AttrHandlers(Broker &broker, AttrAnswers answers)
    : state_(std::make_shared<State>())
{
    state_->answers = std::move(answers);
    // The handlers capture this shared pointer and not the object itself, so the state lives as
    // long as the broker keeps a handler, even after AttrHandlers is gone.
    auto st = state_;
    auto serve = [st](uint32_t type) {
        return [st, type](const Packet &req, Session &) {
            // The lock spans both recording the request and choosing the reply, so a concurrent
            // set() falls wholly before or after this request.
            std::lock_guard<std::mutex> lock(st->mu);
            st->requests.emplace_back(type, req.payload);
            const AttrAnswers &a = st->answers;
            switch (type) {
            case 40:
                return one(a.reply_type, a.pull_reply);
            case 41:
                return one(a.reply_type, a.push_reply);
            case 43:
                return one(a.reply_type, a.domain_infos_reply);
            // Only 42 gets here, because the loop below registers just these four types.
            default:
                return one(a.reply_type, !a.refresh_reply.empty()
                                             ? a.refresh_reply
                                             : trust_refresh_reply(a.trusted_roots));
            }
        };
    };
    for (uint32_t type : {40u, 41u, 42u, 43u})
        broker.on(type, serve(type));
}

void AttrHandlers::set(const AttrAnswers &answers)
{
    std::lock_guard<std::mutex> lock(state_->mu);
    // Requests and snapshot clients recorded so far stay; reset() is what clears them.
    state_->answers = answers;
}

void AttrHandlers::reset()
{
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->answers = AttrAnswers{};
    state_->requests.clear();
    state_->snapshot_clients.clear();
}

std::vector<std::string> AttrHandlers::snapshot_clients() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->snapshot_clients;
}

AttrAnswers AttrHandlers::get() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->answers;
}

Handler AttrHandlers::snapshot_handler() const
{
    auto st = state_;
    return [st](const Packet &req, Session &session) {
        std::lock_guard<std::mutex> lock(st->mu);
        // Stored under 21 although the constructor does not register that type, so requests(21)
        // returns the snapshot texts. Both lists grow under one lock, which keeps entry n of
        // snapshot_clients() matched to entry n of requests(21).
        st->requests.emplace_back(21, req.payload);
        st->snapshot_clients.push_back(session.client_subject);
        return one(st->answers.snapshot_type, st->answers.snapshot_reply);
    };
}

std::vector<std::string> AttrHandlers::requests(uint32_t type) const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    std::vector<std::string> out;
    for (const auto &[t, text] : state_->requests)
        if (t == type)
            out.push_back(text);
    return out;
}

}  // namespace qlns::testbroker
