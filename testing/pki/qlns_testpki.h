// A test PKI made at test time: RSA keys, certificate authorities, broker certificates and user
// credentials with the authentication library's private extensions, in PEM, in a temporary
// directory. It is written against OpenSSL directly and shares no code with the library it is
// used to test, so a fault in the library's certificate code is not repeated here.
//
// Everything is RSA-2048 signed with SHA-256 unless a spec asks otherwise (older material:
// RSA-1024, SHA-1). Key generation is the slow part; shared_key() hands out a few cached keys
// for tests that do not care which key a certificate has.
//
// Not thread-safe except shared_key(); objects are values that own their OpenSSL objects.
#ifndef QLNS_TESTPKI_H
#define QLNS_TESTPKI_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qlns::testpki {

// The library's certificate extensions, as they appear in certificates: object identifier and
// plain text bytes as the extension's value octets (no DER string inside).
namespace oid {
inline constexpr const char *kType = "1.2.3.5";
inline constexpr const char *kVersion = "1.2.3.6";
inline constexpr const char *kGroups = "1.2.3.4";
inline constexpr const char *kGssName = "1.2.3.7";
inline constexpr const char *kUuid = "1.2.3.8";
inline constexpr const char *kAuthPlugin = "1.2.3.9";
}  // namespace oid

// The credential version text the library's certificates carry.
inline constexpr const char *kVersionText = "00000017";

// The certificate types of the authentication service (value = the library's type number).
enum class Type {
    Root = 1,
    LocalBroker = 2,
    Broker = 3,
    Credential = 4,
    WebCredential = 5,
    CanProxy = 6,
    CanAcceptProxy = 7,
    CanAndAcceptProxy = 8,
};
const char *type_name(Type t);  // "root", "localbroker", ...
bool type_is_ca(Type t);        // root and broker

// An RSA key pair.
class Key {
public:
    Key() = default;
    explicit Key(EVP_PKEY *owned);  // takes over the reference
    EVP_PKEY *get() const { return key_.get(); }
    // A new reference for an API that takes a key over.
    EVP_PKEY *release_ref() const;
    std::string private_pem() const;       // PKCS#8, unencrypted
    std::string public_pem() const;        // SubjectPublicKeyInfo ("PUBLIC KEY")
    std::string rsa_public_pem() const;    // PKCS#1 ("RSA PUBLIC KEY")
    explicit operator bool() const { return key_ != nullptr; }

private:
    std::shared_ptr<EVP_PKEY> key_;
};

Key generate_key(int bits = 2048);
// One of a few keys made once per process (index modulo the pool size); thread-safe.
const Key &shared_key(int index = 0);

// A distinguished name as (field, value) entries in order, e.g. {"CN","alice"}.
struct Name {
    std::vector<std::pair<std::string, std::string>> entries;
    // /CN=cn/OU=ou/O=o, the form of a user's subject.
    static Name user(const std::string &cn, const std::string &ou, const std::string &o);
    static Name common(const std::string &cn);
};

// What to put into a certificate. Times are seconds relative to now.
struct Spec {
    Name subject;
    // With a type: basicConstraints "critical, CA:<type_is_ca>", the type extension with its
    // name and the version extension. Without: neither (use ca to add basicConstraints alone).
    std::optional<Type> type;
    std::optional<bool> ca;             // overrides the CA flag of the type
    std::optional<std::string> type_text;     // overrides the type extension's text
    std::optional<std::string> version_text;  // overrides "00000017"
    std::string groups, gss_name, uuid, auth_plugin;  // added when non-empty
    long not_before = -3600;
    long not_after = 30L * 86400;
    long serial = 1;
    bool key_ids = true;  // subject and authority key identifiers
    // subjectAltName in OpenSSL's configuration form ("DNS:host, IP:127.0.0.1"); none when empty
    std::string alt_names;
    const EVP_MD *digest = nullptr;  // null: SHA-256
};

class Cert {
public:
    Cert() = default;
    Cert(X509 *owned, Key key);  // takes over the certificate
    X509 *get() const { return cert_.get(); }
    X509 *up_ref() const;  // a new reference
    const Key &key() const { return key_; }
    std::string pem() const;
    std::string sha1() const;  // 20 raw bytes of the DER's SHA-1
    explicit operator bool() const { return cert_ != nullptr; }

private:
    std::shared_ptr<X509> cert_;
    Key key_;
};

// Issues a certificate of spec for subject_key, signed by issuer (its key) or, for a null
// issuer, self-signed. Throws std::runtime_error when OpenSSL refuses a step.
Cert issue(const Spec &spec, const Key &subject_key, const Cert *issuer);

// The certificate's PEM, in the trusted form (with its auxiliary trust data) when asked; for
// certificates that are not a Cert (a changed copy of one).
std::string cert_pem(X509 *cert, bool trusted = false);
// The PEM of the certificates one after the other.
std::string chain_pem(const std::vector<const Cert *> &chain);
// Every certificate of a PEM text (for checking what a library wrote).
std::vector<Cert> read_pem_certs(const std::string &pem);
// The name's old-style OpenSSL subject hash (MD5 based, as stores name their files) as 8
// lower-case hexadecimal digits; entries are UTF-8 strings.
std::string old_hash(const Name &name);
std::string old_hash(X509_NAME *name);

// The raw value octets of the first extension with the object identifier, or nullopt.
std::optional<std::string> extension_bytes(X509 *cert, const char *oid_text);

// A temporary directory removed with everything below it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes content to name (mode 0600) and returns the path.
    std::string write(const std::string &name, const std::string &content) const;

private:
    std::string path_;
};

// The hosts the broker certificate of a Pki is issued for: test brokers listen on the loopback
// address, and clients check that the broker they reach is issued for the host they dialled.
inline constexpr const char *kBrokerHostNames = "DNS:localhost, IP:127.0.0.1";

// A small PKI: a root certificate authority, a broker certificate authority it signs, and
// helpers for credentials below the broker, with files in a temporary directory. Every instance
// is an authority of its own (own keys, own names; the broker's common name is "broker.test"
// in each): a second Pki is the authority an untrusted peer comes from. The first instance of
// a process is named "/CN=QLNS Test Root/OU=root/O=testpki"; later ones carry their number.
class Pki {
public:
    Pki();
    const Cert &root() const { return root_; }
    const Cert &broker() const { return broker_; }
    const std::string &dir() const { return dir_.path(); }
    // The PEM files "root.pem" and "broker.pem" (certificates) and their "-key.pem".
    std::string root_file() const { return dir_.file("root.pem"); }
    std::string broker_file() const { return dir_.file("broker.pem"); }
    // A user credential (/CN/OU/O) of the type, issued by the broker unless another issuer is
    // given, with the key given or a shared one.
    Cert credential(const std::string &user, const std::string &domain, const std::string &dtype,
                    Type type = Type::Credential, const Cert *issuer = nullptr,
                    const Key *key = nullptr, long not_after = 30L * 86400) const;
    // Writes a certificate's PEM to name in dir() and returns the path.
    std::string write(const std::string &name, const std::string &pem) const;

private:
    TempDir dir_;
    Cert root_;
    Cert broker_;
};

// Runs a program with an argument vector (no shell), feeding input on its standard input. The
// calling process ignores SIGPIPE from then on (a tool that exits early must not kill it).
struct ToolResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};
ToolResult run_tool(const std::vector<std::string> &argv, const std::string &input = "");
// The openssl command-line tool with the arguments.
ToolResult openssl(const std::vector<std::string> &args, const std::string &input = "");

}  // namespace qlns::testpki

#endif  // QLNS_TESTPKI_H
