// The directory server of the LDAP command tests: Debian's slapd with a small directory (alice
// in staff, bob in no group) and its administrator, started on loopback ports picked here.
#ifndef WQNAT_LDAP_TEST_SUPPORT_H
#define WQNAT_LDAP_TEST_SUPPORT_H

#include <memory>
#include <string>

#include "ldap/qlns_testldap.h"
#include "pki/qlns_testpki.h"
#include "wqnat_test_support.h"

namespace wqnat_ldap_test {

constexpr const char *kAdminPassword = "admin-secret";

constexpr const char kDirectory[] =
    "dn: ou=people,dc=example,dc=com\nobjectClass: organizationalUnit\nou: people\n\n"
    "dn: ou=groups,dc=example,dc=com\nobjectClass: organizationalUnit\nou: groups\n\n"
    "dn: uid=alice,ou=people,dc=example,dc=com\nobjectClass: account\nobjectClass: posixAccount\n"
    "uid: alice\ncn: alice\nuidNumber: 1001\ngidNumber: 2001\nhomeDirectory: /home/alice\n\n"
    "dn: uid=bob,ou=people,dc=example,dc=com\nobjectClass: account\nobjectClass: posixAccount\n"
    "uid: bob\ncn: bob\nuidNumber: 1002\ngidNumber: 2002\nhomeDirectory: /home/bob\n\n"
    "dn: cn=staff,ou=groups,dc=example,dc=com\nobjectClass: posixGroup\ncn: staff\n"
    "gidNumber: 2001\nmemberUid: alice\n\n";

// A running server with the authority's broker credential for TLS. The server binds the ports
// it is given itself: should another socket have taken one of them in the meantime, it is
// started again on others. Check running() (and why()) on the result.
inline std::unique_ptr<qlns::testldap::Slapd> start_directory(qlns::testpki::Pki &pki)
{
    std::unique_ptr<qlns::testldap::Slapd> started;
    for (int attempt = 0; attempt < 3 && !(started && started->running()); attempt++) {
        const int plainPort = wqnat_test::free_port();
        int tlsPort = wqnat_test::free_port();
        for (int tries = 0; tlsPort == plainPort && tries < 10; tries++)
            tlsPort = wqnat_test::free_port();
        started.reset();
        started = std::make_unique<qlns::testldap::Slapd>(
            pki.broker_file(), pki.dir() + "/broker-key.pem", kDirectory, kAdminPassword, plainPort,
            tlsPort);
    }
    return started;
}

}  // namespace wqnat_ldap_test

#endif  // WQNAT_LDAP_TEST_SUPPORT_H
