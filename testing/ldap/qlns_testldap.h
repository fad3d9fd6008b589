// A directory server for tests and a stand-in for the broker's LDAP plug-in.
//
// Slapd runs Debian's slapd as a child of the test: its configuration, an mdb database loaded
// with the given entries and its TLS files live in a temporary directory, it listens on
// "ldap://" and "ldaps://" ports of 127.0.0.1 only, and the destructor stops it, waits for it
// and removes the directory. Schemas core, cosine, nis and inetorgperson are loaded.
//
// PluginReader reads what the LDAP plug-in reads, written from the stored layout alone (it does
// not use the tool's classes or the library's configuration code): the domain's server and
// schema sections of a local configuration file's text, the CA copy named after the server, and
// then binds as the domain's administrator and looks a user and its groups up. Every LDAP
// operation is bounded by a time-out. Not thread-safe; one object per test.
#ifndef QLNS_TESTLDAP_H
#define QLNS_TESTLDAP_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pki/qlns_testpki.h"

namespace qlns::testldap {

inline constexpr const char *kSuffix = "dc=example,dc=com";
inline constexpr const char *kAdminDN = "cn=admin,dc=example,dc=com";

class Slapd {
public:
    // TLS from the certificate and key files (PEM); entries are LDIF below kSuffix (the suffix
    // entry itself is made here); the administrator kAdminDN has the password; the two ports of
    // 127.0.0.1 are free ones the caller picked.
    Slapd(const std::string &certFile, const std::string &keyFile, const std::string &ldif,
          const std::string &adminPassword, int ldapPort, int ldapsPort);
    ~Slapd();
    Slapd(const Slapd &) = delete;
    Slapd &operator=(const Slapd &) = delete;

    // False (with why()) when the server did not come up.
    bool running() const { return pid_ > 0 && started_; }
    const std::string &why() const { return why_; }
    int ldapPort() const { return ldapPort_; }
    int ldapsPort() const { return ldapsPort_; }

private:
    void stop();

    testpki::TempDir dir_;
    pid_t pid_ = -1;
    bool started_ = false;
    int ldapPort_ = 0;
    int ldapsPort_ = 0;
    std::string why_;
    std::thread drain_;  // keeps reading the server's log so that it never blocks on it
};

// One stored value: a string, a dword or binary bytes.
struct Value {
    enum Kind { String, Dword, Binary } kind = String;
    std::string text;
    unsigned long number = 0;
    std::vector<unsigned char> bytes;
};
using Section = std::map<std::string, Value>;
// The sections of a configuration text by full path.
std::map<std::string, Section> parseConfiguration(const std::string &text);

struct Lookup {
    std::string step;         // where it stopped: "config", "init", "bind", "user", "group", or "done"
    int code = -1;            // libldap's result of that step (0 when done)
    std::string userDN;       // the user found
    std::vector<std::string> groups;  // the group attribute of each group holding the user
    std::string detail;       // a readable cause
};

// Unscrambles the stored administrator password.
using Unscramble = std::function<std::string(const std::vector<unsigned char> &)>;

// The plug-in's view of domain in the configuration text: its server URL, the CA copy in
// caDirectory named after the domain's server, the administrator bind, then the user by
// "UserObjClass" and "UserAttr" below "UserBaseDN" and its groups by "GroupObjClass" and
// "GroupGIDAttr" below "GroupBaseDN".
Lookup findUser(const std::string &configuration, const std::string &domain,
                const std::string &caDirectory, const Unscramble &unscramble,
                const std::string &user, int timeoutSeconds = 10);

}  // namespace qlns::testldap

#endif  // QLNS_TESTLDAP_H
