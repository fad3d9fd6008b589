// The test PKI makes what the real tool accepts: chains that `openssl verify` takes, extensions
// whose value octets are the plain texts, and the key forms the library's files use.
#include "pki/qlns_testpki.h"

#include <openssl/x509v3.h>

#include <gtest/gtest.h>

namespace {

using namespace qlns::testpki;

TEST(TestPki, CredentialVerifiesAgainstRootThroughBroker)
{
    Pki pki;
    Cert cred = pki.credential("alice", "sales", "pam");
    std::string leaf = pki.write("alice.pem", cred.pem());

    // Only the root is a trust anchor; the broker given with -untrusted merely helps to build the
    // path. Success therefore needs both signatures, root over broker and broker over leaf.
    ToolResult r = openssl({"verify", "-CAfile", pki.root_file(), "-untrusted", pki.broker_file(), leaf});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("OK"), std::string::npos) << r.out;

    // Without the broker in between the chain is incomplete.
    r = openssl({"verify", "-CAfile", pki.root_file(), leaf});
    EXPECT_NE(r.status, 0) << r.out;
}

TEST(TestPki, EachInstanceIsAnAuthorityOfItsOwn)
{
    Pki mine, other;
    // The hash covers the subject name alone, so the keys are compared separately below. Brokers
    // share one common name, which is why only their keys are compared.
    EXPECT_NE(old_hash(X509_get_subject_name(mine.root().get())),
              old_hash(X509_get_subject_name(other.root().get())));
    EXPECT_NE(mine.root().key().public_pem(), other.root().key().public_pem());
    EXPECT_NE(mine.broker().key().public_pem(), other.broker().key().public_pem());
    // A credential of the other authority, even with its whole chain at hand, does not verify
    // against this one's root; against its own it does.
    Cert stray = other.credential("mallory", "sales", "pam");
    std::string leaf = mine.write("stray.pem", stray.pem());
    std::string chain = mine.write("other-broker.pem", other.broker().pem());
    // The issuing broker is supplied, so the failure comes from the foreign root and not from a
    // missing intermediate.
    ToolResult r = openssl({"verify", "-CAfile", mine.root_file(), "-untrusted", chain, leaf});
    EXPECT_NE(r.status, 0) << r.out;
    r = openssl({"verify", "-CAfile", other.root_file(), "-untrusted", chain, leaf});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(TestPki, ExtensionsHoldPlainTextOctets)
{
    Spec spec;
    spec.subject = Name::user("bob", "corp", "nt");
    spec.type = Type::CanAndAcceptProxy;
    spec.groups = "staff,wheel";
    spec.uuid = "{00000000-0000-0000-0000-000000000001}";
    // A null issuer makes the certificate self-signed, which is enough here because only its
    // extensions are read.
    Cert c = issue(spec, shared_key(0), nullptr);

    // An absent extension turns into "?", so it fails as a mismatch instead of reading an empty
    // optional.
    EXPECT_EQ(extension_bytes(c.get(), oid::kType).value_or("?"), "canandacceptproxy");
    EXPECT_EQ(extension_bytes(c.get(), oid::kVersion).value_or("?"), "00000017");
    EXPECT_EQ(extension_bytes(c.get(), oid::kGroups).value_or("?"), "staff,wheel");
    EXPECT_EQ(extension_bytes(c.get(), oid::kUuid).value_or("?"), spec.uuid);
    // gss_name was left empty, and empty texts add no extension.
    EXPECT_FALSE(extension_bytes(c.get(), oid::kGssName).has_value());

    // No -in argument is given, so the tool reads the PEM from standard input.
    ToolResult r = openssl({"x509", "-noout", "-text"}, c.pem());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1.2.3.5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("canandacceptproxy"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("critical"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CA:FALSE"), std::string::npos) << r.out;
}

TEST(TestPki, OverridesMakeMismatchedCertificates)
{
    Spec spec;
    spec.subject = Name::common("odd");
    spec.type = Type::Root;
    // Type::Root alone would give CA:TRUE; the explicit false must win over it.
    spec.ca = false;
    spec.type_text = "ROOT";
    Cert c = issue(spec, shared_key(0), nullptr);
    // The decoded structure belongs to the caller and is null when the extension is absent, hence
    // the assertion before bc->ca and the free after it.
    BASIC_CONSTRAINTS *bc =
        static_cast<BASIC_CONSTRAINTS *>(X509_get_ext_d2i(c.get(), NID_basic_constraints, nullptr, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_FALSE(bc->ca);
    BASIC_CONSTRAINTS_free(bc);
    EXPECT_EQ(extension_bytes(c.get(), oid::kType).value_or("?"), "ROOT");
}

TEST(TestPki, KeyFormsAndPemRoundTrip)
{
    const Key &k = shared_key(3);
    EXPECT_NE(k.rsa_public_pem().find("BEGIN RSA PUBLIC KEY"), std::string::npos);
    EXPECT_NE(k.public_pem().find("BEGIN PUBLIC KEY"), std::string::npos);
    EXPECT_NE(k.private_pem().find("BEGIN PRIVATE KEY"), std::string::npos);

    Pki pki;
    std::vector<Cert> back = read_pem_certs(chain_pem({&pki.broker(), &pki.root()}));
    // Stops the test before back[0] and back[1] are indexed if a certificate was lost.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].sha1(), pki.broker().sha1());
    EXPECT_EQ(back[1].sha1(), pki.root().sha1());
}

TEST(TestPki, RunToolReportsStatusAndOutput)
{
    // cat ends only at end of input, so run_tool must close the child's standard input after
    // "hello" or this would hang.
    ToolResult r = run_tool({"sh", "-c", "cat; echo err >&2; exit 3"}, "hello");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello");
    EXPECT_EQ(r.err, "err\n");
    // No shell takes part here, so 127 is how run_tool itself reports a program that cannot be
    // started.
    EXPECT_EQ(run_tool({"/nonexistent/program"}).status, 127);
}

}  // namespace
