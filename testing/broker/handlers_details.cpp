/*
 * Answers lookups from an in-memory directory that can change between requests. The handlers
 * registered at the end share ownership of the Directory and leave the locking to its methods. A
 * validation request is split by parse_command, looked up by domain and name, and written out as
 * pairs in the configured key order.
 */
#include "broker/handlers_details.h"

#include "broker/handlers_auth.h"

#include <ctime>

namespace qlns::testbroker {

namespace {

// The newline keeps pairs apart that would otherwise run together: ("ab", "c") and ("a", "bc")
// would both become "abc".
std::string key_of(const std::string &domain, const std::string &name)
{
    return domain + '\n' + name;
}

}  // namespace

void Directory::add_principal(const std::string &domain, const std::string &name, const Entry &e)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Adding the same domain and name again replaces the earlier entry.
    principals_[key_of(domain, name)] = e;
}

void Directory::add_group(const std::string &domain, const std::string &name, const Entry &e)
{
    std::lock_guard<std::mutex> lock(mu_);
    groups_[key_of(domain, name)] = e;
}

void Directory::set_key_order(const std::vector<std::string> &keys)
{
    std::lock_guard<std::mutex> lock(mu_);
    // The list also selects: a key left out is missing from the answers, a repeated one appears
    // twice, and an unknown one is skipped.
    keys_ = keys;
}

void Directory::set_clock_offset(long seconds)
{
    std::lock_guard<std::mutex> lock(mu_);
    clock_offset_ = seconds;
}

void Directory::set_clock_text(const std::optional<std::string> &text)
{
    std::lock_guard<std::mutex> lock(mu_);
    clock_text_ = text;
}

void Directory::set_uuid(const std::string &uuid)
{
    std::lock_guard<std::mutex> lock(mu_);
    uuid_ = uuid;
}

std::optional<std::string> Directory::answer_validate(uint32_t type,
                                                      const std::string &request) const
{
    std::map<std::string, std::string> v = parse_command(request);
    std::lock_guard<std::mutex> lock(mu_);
    // This is a reference into the member map, as is the entry below, so the lock must stay held
    // until the answer is built.
    const std::map<std::string, Entry> &table = type == 17 ? principals_ : groups_;
    // A request without a domain reads as "" and so finds entries added with an empty domain.
    auto it = table.find(key_of(v["domain"], v["username"]));
    if (it == table.end())
        return std::nullopt;
    const Entry &e = it->second;
    const std::map<std::string, std::string> values = {
        {"command", v["command"]}, {"fullname", e.fullname}, {"comment", e.comment},
        {"locked", e.locked},      {"idtype", e.idtype},     {"id", e.id},
        {"groups", e.groups}};
    std::string answer;
    for (const std::string &k : keys_) {
        auto f = values.find(k);
        if (f == values.end())
            continue;
        if (!answer.empty())
            answer += ' ';
        // With keys id and locked, and an id of 7, the answer is qlnsatid="7"
        // qlnsatlocked="false".
        answer += "qlnsat" + k + "=\"" + f->second + "\"";
    }
    // An empty key list gives an empty text here, which still counts as found; only nullopt means
    // unknown.
    return answer;
}

std::string Directory::clock_answer() const
{
    std::lock_guard<std::mutex> lock(mu_);
    // A set text wins over the offset even when it is empty; set_clock_text(nullopt) brings the
    // computed time back.
    if (clock_text_)
        return *clock_text_;
    return std::to_string(static_cast<long long>(std::time(nullptr)) + clock_offset_);
}

std::string Directory::uuid() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return uuid_;
}

void add_details_handlers(Broker &broker, std::shared_ptr<Directory> directory)
{
    for (uint32_t type : {17u, 19u}) {
        broker.on(type, [directory, type](const Packet &request, Session &) {
            std::optional<std::string> answer = directory->answer_validate(type, request.payload);
            Packet reply;
            // The success type is the request's plus one: 17 gives 18 and 19 gives 20. An unknown
            // entity gets 9 with an empty payload.
            reply.type = answer ? type + 1 : 9;
            reply.payload = answer.value_or("");
            return Reply{{reply}, false};
        });
    }
    broker.on(25, [directory](const Packet &, Session &) {
        Packet reply;
        reply.type = 25;
        reply.payload = directory->clock_answer();
        return Reply{{reply}, false};
    });
    broker.on(26, [directory](const Packet &, Session &) {
        Packet reply;
        reply.type = 26;
        reply.payload = directory->uuid();
        return Reply{{reply}, false};
    });
}

}  // namespace qlns::testbroker
