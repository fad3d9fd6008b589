// Writes the seed corpus of auth_config_fuzz: configuration files written by the store itself
// (every value kind, nested sections, texts with quotes and brackets).
//   auth_config_seeds DIR
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "auth_support/store_support.h"
#include "client/atconfig/atconfig.h"
#include "client/common/at_alloc.h"

namespace {

// Allocates one byte beyond the text for the terminator, which the length leaves out: "abc" takes
// 4 bytes and has length 3. The caller releases the result with at_strfini.
at_string_t str(const std::string& t) {
  at_string_t s{static_cast<char*>(at_alloc(static_cast<int>(t.size()) + 1)),
                static_cast<int>(t.size())};
  memcpy(s.str, t.data(), t.size());
  s.str[t.size()] = '\0';
  return s;
}

// Each setter builds temporary strings, keeps the outcome of the store call in ok and only then
// releases them, so they are freed on failure too.
class File {
 public:
  explicit File(const std::string& path) : store_(path), c_(*store_.get()) {}
  bool text(const std::string& sec, const std::string& name, const std::string& value) {
    at_string_t p = str(sec), n = str(name), v = str(value);
    bool ok = atconfig_set_string_value_rec(&c_, nullptr, &p, &n, &v) == 0;
    at_strfini(&p), at_strfini(&n), at_strfini(&v);
    return ok;
  }
  bool number(const std::string& sec, const std::string& name, int32_t value) {
    at_string_t p = str(sec), n = str(name);
    bool ok = atconfig_set_integer_value_rec(&c_, nullptr, &p, &n, value) == 0;
    at_strfini(&p), at_strfini(&n);
    return ok;
  }
  bool bytes(const std::string& sec, const std::string& name, const std::string& value) {
    at_string_t p = str(sec), n = str(name);
    // The value goes in as pointer and length, so zero bytes inside it are kept.
    bool ok = atconfig_set_binary_value_rec(
                  &c_, nullptr, &p, &n, reinterpret_cast<const unsigned char*>(value.data()),
                  static_cast<int>(value.size())) == 0;
    at_strfini(&p), at_strfini(&n);
    return ok;
  }

 private:
  // Must stay declared before c_: members are initialized in declaration order, and c_ is bound to
  // what store_.get() points at.
  auth_fuzz::EmptyStore store_;
  atconfig_t& c_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: auth_config_seeds DIR\n");
    return 2;
  }
  const std::string d = argv[1];
  bool ok = true;
  {
    // The enclosing block destroys this store before the next one is opened.
    File f(d + "/profile.conf");
    const std::string a = "Security\\Authentication";
    ok &= f.text(a + "\\Logging", "LogFile", "/var/log/auth/client.log");
    ok &= f.number(a + "\\Logging", "LogLevel", 3);
    ok &= f.number(a + "\\Client", "ProtocolTimeout", 120);
    ok &= f.text(a + "\\Client", "DefaultDomainType", "LDAP");
    // The explicit length 5 is needed because the first byte is zero; built from the literal
    // alone, the string would be empty.
    ok &= f.bytes(a + "\\Client", "RootDigest", std::string("\x00\x01\xfe\xff\x7f", 5));
  }
  {
    File f(d + "/domain_maps.conf");
    const std::string m = "Security\\Authentication\\Credential Manager\\DomainMaps";
    ok &= f.text(m + "\\LDAP\\example.org", "PrimaryBrokerHost", "broker1.example.org");
    ok &= f.number(m + "\\LDAP\\example.org", "PrimaryBrokerPort", 2821);
    ok &= f.number(m + "\\LDAP\\example.org", "NumberOfBrokers", 2);
    // This path extends the section filled just above, so example.org ends up with both values of
    // its own and a subsection.
    ok &= f.number(m + "\\LDAP\\example.org\\broker2.example.org", "BrokerPort", 2822);
    ok &= f.number(m + "\\LDAP\\example.org\\broker2.example.org", "AuthPriority", 2);
    ok &= f.number(m + "\\NT\\CORP", "IsBrokerBDE", 1);
  }
  {
    File f(d + "/odd_texts.conf");
    // Brackets, a space and quotes are characters that could be mistaken for the file's own
    // syntax, in a section name as well as in a value.
    ok &= f.text("A\\B [x]", "quoted", "say \"hi\" ] [");
    // Section A already has a subsection from the line above and only now gets values, one of them
    // a text of length 0.
    ok &= f.text("A", "empty", "");
    ok &= f.number("A", "negative", -1);
  }
  return ok ? 0 : 1;
}
