/*
 * Registers the basic broker exchanges and issues certificate chains on request. Handlers read
 * their settings from a shared State under its mutex, so set() takes effect from the next request.
 * For a public key (7) the settings are copied, the chain is built without the lock, and the
 * result is recorded before it is sent. The announcement (6) also leaves the authentication type
 * in the session, where the web-credential handler of AuthHandlers picks it up.
 */
#include "broker/handlers_proxy.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

namespace qlns::testbroker {

const char *chain_fault_name(ChainFault f)
{
    switch (f) {
    case ChainFault::None: return "None";
    case ChainFault::ExpiredLeaf: return "ExpiredLeaf";
    case ChainFault::ForeignKey: return "ForeignKey";
    case ChainFault::NoRoot: return "NoRoot";
    }
    // Reached only by a value outside the enumerators. Without a default case, a compiler can warn
    // when a new fault has no name here.
    return "?";
}

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

Reply one(uint32_t type, const std::string &payload)
{
    Reply r;
    r.packets.push_back(Packet{type, 0, payload});
    return r;
}

}  // namespace

std::string issue_chain_pem(const qlns::testpki::Pki &pki, const std::string &public_key_pem,
                            const ProxyAnswers &a)
{
    namespace tp = qlns::testpki;
    // The BIO reads the string's memory in place, so it is freed as soon as the key is parsed.
    BIO *bio = BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size()));
    EVP_PKEY *pub = bio != nullptr ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (pub == nullptr) {
        // The failed parse leaves entries in the thread's OpenSSL error queue, where a later
        // call's error check could mistake them for its own.
        ERR_clear_error();
        return "";
    }
    tp::Key sent(pub);
    // ForeignKey changes only the key being certified; the leaf is still signed by the broker
    // authority, so its signature verifies.
    const tp::Key &key = a.chain_fault == ChainFault::ForeignKey ? tp::shared_key(3) : sent;
    long not_after = a.chain_fault == ChainFault::ExpiredLeaf ? -3600 : 30L * 86400;
    tp::Cert leaf;
    try {
        tp::Spec spec;
        spec.subject = tp::Name::user(a.leaf_user, a.leaf_domain, a.leaf_domain_type);
        spec.type = tp::Type::Credential;
        // Offsets are in seconds from now. An expired leaf runs from -7200 to -3600, any other
        // from -3600 to 2592000 (30 days). The start has to move with the end, or the expired leaf
        // would have a validity of zero length.
        spec.not_before = not_after < 0 ? -7200 : -3600;
        spec.not_after = not_after;
        spec.serial = 1000;
        spec.groups = a.leaf_groups;
        spec.uuid = a.leaf_uuid;
        spec.auth_plugin = a.leaf_auth_plugin;
        leaf = tp::issue(spec, key, &pki.broker());
    } catch (const std::exception &) {
        // A failure to issue looks the same to the caller as an unreadable key: an empty chain.
        return "";
    }
    if (a.chain_fault == ChainFault::NoRoot)
        return tp::chain_pem({&leaf, &pki.broker()});
    return tp::chain_pem({&leaf, &pki.broker(), &pki.root()});
}

ProxyHandlers::ProxyHandlers(Broker &broker, const qlns::testpki::Pki &pki, ProxyAnswers answers,
                             Handler snapshot)
    : state_(std::make_shared<State>())
{
    // Without a given certificate, the one in the PKI's broker file is used.
    if (answers.broker_cert_pem.empty())
        answers.broker_cert_pem = read_file(pki.broker_file());
    state_->answers = std::move(answers);
    std::shared_ptr<State> st = state_;
    const qlns::testpki::Pki *p = &pki;

    broker.on(6, [st](const Packet &req, Session &session) {
        ProxyAnswers a = [&] {
            std::lock_guard<std::mutex> lock(st->mu);
            return st->answers;
        }();
        if (a.accepted_types.empty() || a.accepted_types.count(req.payload) != 0) {
            // Stored only for an accepted type, so a refused announcement leaves an earlier one in
            // place.
            session.state["auth_type"] = req.payload;
            return one(1, "");
        }
        return one(a.refusal_type, "");
    });
    broker.on(12, [st](const Packet &, Session &) {
        std::lock_guard<std::mutex> lock(st->mu);
        return one(st->answers.broker_cert_type, st->answers.broker_cert_pem);
    });
    broker.on(7, [st, p](const Packet &req, Session &) {
        ProxyAnswers a = [&] {
            std::lock_guard<std::mutex> lock(st->mu);
            return st->answers;
        }();
        std::string chain = issue_chain_pem(*p, req.payload, a);
        // No chain means no packet at all: the reply just asks for the connection to be closed.
        if (chain.empty()) {
            Reply r;
            r.close = true;
            return r;
        }
        {
            // The lock is taken a second time just for the record, so chains requested at the same
            // time are listed in the order they were finished.
            std::lock_guard<std::mutex> lock(st->mu);
            st->issued.push_back(chain);
        }
        return one(8, chain);
    });
    broker.on(21, [st, snapshot](const Packet &req, Session &session) {
        if (!req.payload.empty()) {
            // Called before the mutex is taken, so the snapshot handler runs under its own locking
            // only.
            if (snapshot)
                return snapshot(req, session);
            Reply r;
            r.close = true;
            return r;
        }
        std::lock_guard<std::mutex> lock(st->mu);
        // A refusal (9) goes out with an empty payload, whatever quiesce_text holds.
        return one(st->answers.quiesce_type,
                   st->answers.quiesce_type == 9 ? std::string() : st->answers.quiesce_text);
    });
    broker.on(30, [st](const Packet &, Session &) {
        std::lock_guard<std::mutex> lock(st->mu);
        return one(st->answers.register_type, st->answers.register_result);
    });
    broker.on(31, [](const Packet &, Session &) { return one(32, ""); });
}

void ProxyHandlers::set(const ProxyAnswers &answers)
{
    std::lock_guard<std::mutex> lock(state_->mu);
    // Saved before the assignment overwrites it, so new answers without a certificate keep the
    // current one, including the one read from the PKI at construction.
    std::string pem = state_->answers.broker_cert_pem;
    state_->answers = answers;
    if (state_->answers.broker_cert_pem.empty())
        state_->answers.broker_cert_pem = pem;
}

ProxyAnswers ProxyHandlers::get() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->answers;
}

std::vector<std::string> ProxyHandlers::issued() const
{
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->issued;
}

}  // namespace qlns::testbroker
