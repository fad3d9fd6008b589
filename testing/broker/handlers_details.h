// The test broker's answers to the questions about principals, groups, its clock and its UUID:
// ValidatePrpl (17, answered 18), ValidateGroup (19, answered 20), the clock (25: seconds since
// 1970 as decimal text) and the UUID (26). What the broker knows is a Directory the test fills;
// a principal or group it does not know is answered with type 9. Validation answers are the
// key-value form "qlnsat<key>="<value>"" with the keys in the Directory's order.
//
// The directory may be changed while the broker runs (each call locks it).
#ifndef QLNS_TESTBROKER_HANDLERS_DETAILS_H
#define QLNS_TESTBROKER_HANDLERS_DETAILS_H

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker/test_broker.h"

namespace qlns::testbroker {

class Directory {
public:
    // What an answer says of one principal or group. Values go into the answer as they stand.
    struct Entry {
        std::string fullname, comment, idtype, id, groups;
        std::string locked = "false";
    };

    // domain is the request's domain value (empty for none).
    void add_principal(const std::string &domain, const std::string &name, const Entry &e);
    void add_group(const std::string &domain, const std::string &name, const Entry &e);
    // Keys of the answers in order, by their names without the "qlnsat" prefix and "=":
    // command, fullname, comment, locked, idtype, id, groups (the default order).
    void set_key_order(const std::vector<std::string> &keys);
    // The clock answer: now plus offset seconds; or, with a text, that text as it stands.
    void set_clock_offset(long seconds);
    void set_clock_text(const std::optional<std::string> &text);
    void set_uuid(const std::string &uuid);

    // The answer payload for a request (nullopt: unknown entity).
    std::optional<std::string> answer_validate(uint32_t type, const std::string &request) const;
    std::string clock_answer() const;
    std::string uuid() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, Entry> principals_, groups_;  // key: domain + '\n' + name
    std::vector<std::string> keys_{"command", "fullname", "comment", "locked",
                                   "idtype",  "id",       "groups"};
    long clock_offset_ = 0;
    std::optional<std::string> clock_text_;
    std::string uuid_;
};

// Registers the handlers of types 17, 19, 25 and 26 on the broker, answering from directory.
void add_details_handlers(Broker &broker, std::shared_ptr<Directory> directory);

}  // namespace qlns::testbroker

#endif  // QLNS_TESTBROKER_HANDLERS_DETAILS_H
