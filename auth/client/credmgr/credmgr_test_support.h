// Helpers shared by the tests of the certificate code and the stores: user and broker records,
// counted strings that free themselves, error-stack searches and certificate times.
#ifndef CREDMGR_TEST_SUPPORT_H
#define CREDMGR_TEST_SUPPORT_H

#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "client/common/at_error.h"
#include "client/common/at_string.h"
#include "client/credmgr/at_cert.h"
#include "qlnsat_records.h"

namespace credmgr_test {

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A counted string that frees its text.
struct Str {
    at_string_t s{nullptr, 0};
    Str() = default;
    explicit Str(const std::string &t) { at_strinit(&s, t.c_str()); }
    ~Str() { at_strfini(&s); }
    Str(const Str &) = delete;
    Str &operator=(const Str &) = delete;
    std::string str() const { return s.str != nullptr ? std::string(s.str, s.len) : std::string(); }
};

// A user record over texts it owns; a null text stays null.
struct User {
    std::string dtype, dname, name;
    bool has_dname = true;
    qlnsat_userinfo_t rec{};
    User(std::string t, std::string d, std::string n, bool with_dname = true)
        : dtype(std::move(t)), dname(std::move(d)), name(std::move(n)), has_dname(with_dname)
    {
        rec.domain.domaintype = dtype.data();
        rec.domain.domainname = has_dname ? dname.data() : nullptr;
        rec.name = name.data();
        rec.password = nullptr;
    }
    User(const User &) = delete;
    const qlnsat_userinfo_t *get() const { return &rec; }
};

struct Broker {
    std::string host;
    qlnsat_brokerinfo_t rec{};
    Broker(std::string h, int port) : host(std::move(h))
    {
        rec.host = host.data();
        rec.port = port;
    }
    Broker(const Broker &) = delete;
    const qlnsat_brokerinfo_t *get() const { return &rec; }
};

// Whether the calling thread's error stack holds a record of the code with the text.
inline bool has_error(int code, const std::string &text)
{
    for (int i = 0; i < at_err_count(); i++) {
        const at_err_record_t *r = at_err_get(i);
        if (r != nullptr && r->reason == code && text == r->text)
            return true;
    }
    return false;
}

inline std::string error_trace()
{
    std::string s;
    for (int i = 0; i < at_err_count(); i++) {
        const at_err_record_t *r = at_err_get(i);
        s += std::string(r->file ? r->file : "?") + ":" + std::to_string(r->line) + " 0x" +
             [&] { char b[16]; snprintf(b, sizeof b, "%x", r->reason); return std::string(b); }() +
             " " + r->text + "\n";
    }
    return s;
}

inline time_t to_time(const ASN1_TIME *t)
{
    struct tm tm {};
    if (t == nullptr || !ASN1_TIME_to_tm(t, &tm))
        return static_cast<time_t>(-1);
    return timegm(&tm);
}

// Frees a chain list at the end of a scope.
struct ChainList {
    STACK_OF(STACK_OF_X509) *list = nullptr;
    ~ChainList() { sk_STACK_OF_STACK_OF_X509_free(list); }
    int size() const { return list != nullptr ? sk_STACK_OF_X509_num(list) : -1; }
    X509 *leaf(int i) const { return sk_X509_value(sk_STACK_OF_X509_value(list, i), 0); }
    STACK_OF(X509) *chain(int i) const { return sk_STACK_OF_X509_value(list, i); }
};

}  // namespace credmgr_test

#endif  // CREDMGR_TEST_SUPPORT_H
