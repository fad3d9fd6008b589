// Helpers for the configuration store's tests: counted strings for a scope, a store opened on a
// file (closed at the end), reading a file whole and searching the error stack.
#ifndef ATCONFIG_TEST_SUPPORT_H
#define ATCONFIG_TEST_SUPPORT_H

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "client/atconfig/atconfig.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_test_support.h"

namespace atconfig_test {

struct Str {
    at_string_t s{nullptr, 0};
    Str() = default;
    // An empty text is a text (not a null one); embedded NULs are kept.
    explicit Str(const std::string &t)
    {
        s.str = static_cast<char *>(at_alloc(static_cast<int>(t.size()) + 1));
        memcpy(s.str, t.data(), t.size());
        s.str[t.size()] = '\0';
        s.len = static_cast<int>(t.size());
    }
    ~Str() { at_strfini(&s); }
    Str(const Str &) = delete;
    Str &operator=(const Str &) = delete;
    at_string_t *get() { return &s; }
    std::string text() const { return s.str ? std::string(s.str, static_cast<size_t>(s.len)) : ""; }
};

using at_test::slurp;

inline bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Whether a record on the calling thread's error stack carries the text (and the code, when
// one is given).
inline bool err_has(const std::string &text, int code = -1)
{
    for (int i = 0; i < at_err_count(); i++) {
        const at_err_record_t *r = at_err_get(i);
        if (text == r->text && (code < 0 || r->reason == code))
            return true;
    }
    return false;
}

inline std::string err_texts()
{
    std::string all;
    for (int i = 0; i < at_err_count(); i++)
        all += std::string(at_err_get(i)->text) + "|";
    return all;
}

// A store on path with the lock file path + ".lock" (or the lock name given), finalised at the
// end of the scope.
class Store {
public:
    explicit Store(const std::string &path) : Store(path, path + ".lock") {}
    Store(const std::string &path, const std::string &lock_name) : path_(path)
    {
        Str src(path), lock(lock_name);
        rc_ = atconfig_initialize(&c_, src.get(), lock.get(), ATCONFIG_TYPE_FILE);
    }
    ~Store()
    {
        if (c_.tlock != nullptr)
            atconfig_finalize(&c_);
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    atconfig_t *get() { return &c_; }
    int init_rc() const { return rc_; }

    int set_string(const std::string &path, const std::string &name, const std::string &value)
    {
        Str p(path), n(name), v(value);
        return atconfig_set_string_value_rec(&c_, nullptr, p.get(), n.get(), v.get());
    }
    int set_int(const std::string &path, const std::string &name, int32_t value)
    {
        Str p(path), n(name);
        return atconfig_set_integer_value_rec(&c_, nullptr, p.get(), n.get(), value);
    }
    int set_binary(const std::string &path, const std::string &name, const std::string &bytes)
    {
        Str p(path), n(name);
        return atconfig_set_binary_value_rec(
            &c_, nullptr, p.get(), n.get(), reinterpret_cast<const unsigned char *>(bytes.data()),
            static_cast<int>(bytes.size()));
    }
    int get_string(const std::string &path, const std::string &name, std::string *out)
    {
        Str p(path), n(name), v;
        int rc = atconfig_get_string_value_rec(&c_, nullptr, p.get(), n.get(), v.get());
        *out = v.text();
        return rc;
    }
    int get_int(const std::string &path, const std::string &name, int32_t *out)
    {
        Str p(path), n(name);
        return atconfig_get_integer_value_rec(&c_, nullptr, p.get(), n.get(), out);
    }
    int get_binary(const std::string &path, const std::string &name, std::string *out)
    {
        Str p(path), n(name);
        unsigned char *data = nullptr;
        int len = 0;
        int rc = atconfig_get_binary_value_rec(&c_, nullptr, p.get(), n.get(), &data, &len);
        *out = data ? std::string(reinterpret_cast<char *>(data), static_cast<size_t>(len)) : "";
        at_free(data);
        return rc;
    }

private:
    std::string path_;
    atconfig_t c_{};
    int rc_ = -1;
};

}  // namespace atconfig_test

#endif  // ATCONFIG_TEST_SUPPORT_H
