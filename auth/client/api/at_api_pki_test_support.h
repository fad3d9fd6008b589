// For tests whose library handles work with test-PKI material: the handle's credential manager
// trusts the test root and broker authorities, and the broker issues a credential for the
// handle's own key-store key. Trust is read as a handle's TLS context is made, so a handle
// opened after these calls sees it.
#ifndef AT_API_PKI_TEST_SUPPORT_H
#define AT_API_PKI_TEST_SUPPORT_H

#include <openssl/evp.h>

#include <string>

#include "client/api/at_api_test_support.h"
#include "client/api/at_client_handle.h"
#include "client/credmgr/key_store.h"
#include "pki/qlns_testpki.h"

namespace api_test {

// Adds the test root and broker authorities to the handle's trust points; both are tried. 0, or
// the first failure's code (an authority the profile already holds is one).
inline int trust_test_authorities(void *h, const qlns::testpki::Pki &pki)
{
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(static_cast<at_client_handle_t *>(h));
    int rc = 0;
    for (const qlns::testpki::Cert *c : {&pki.root(), &pki.broker()}) {
        std::string pem = c->pem();
        char *text = pem.data();
        int added = cm->method->add_trustpoint(cm, &text, nullptr);
        if (added != 0 && rc == 0)
            rc = added;
    }
    return rc;
}

// A credential chain (PEM) issued by the authority's broker for the profile's own key-store
// key, "" on failure; the leaf's PEM goes to *leaf when given. The profile's trust is left as it
// is (a credential of an authority the peer does not trust, for instance). The principal's
// domain and domain type are "dom" and "unixpwd" unless given.
inline std::string own_key_credential(void *h, const qlns::testpki::Pki &pki,
                                      const std::string &user, std::string *leaf = nullptr,
                                      const std::string &domain = "dom",
                                      const std::string &dtype = "unixpwd")
{
    qlnsat_credmgr_t *cm = at_client_get_cred_mgr_ctx(static_cast<at_client_handle_t *>(h));
    qlnsat_keystore_t *ks = cm->method->get_keystore(cm);
    EVP_PKEY *pub = nullptr;
    if (ks == nullptr || ks->method->get_pubkey(ks, &pub) != 0 || pub == nullptr)
        return "";
    qlns::testpki::Key key(pub);
    qlns::testpki::Cert cert = pki.credential(user, domain, dtype,
                                              qlns::testpki::Type::Credential, nullptr, &key);
    if (leaf != nullptr)
        *leaf = cert.pem();
    return qlns::testpki::chain_pem({&cert, &pki.broker()});
}

// Trusts the test authorities and returns own_key_credential.
inline std::string provision(void *h, const qlns::testpki::Pki &pki, const std::string &user,
                             std::string *leaf = nullptr)
{
    if (trust_test_authorities(h, pki) != 0)
        return "";
    return own_key_credential(h, pki, user, leaf);
}

}  // namespace api_test

#endif  // AT_API_PKI_TEST_SUPPORT_H
