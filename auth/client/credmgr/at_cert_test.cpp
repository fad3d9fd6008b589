// Certificates the library makes carry exactly the extensions, constraints, subject, serial and
// validity its peers check, and are accepted and shown by the real openssl tool; certificates
// made independently (the test PKI) are read back and checked correctly; subject texts split and
// PEM texts convert as the API's callers rely on.
#include "client/credmgr/at_cert.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/credmgr/credmgr_test_support.h"
#include "pki/qlns_testpki.h"

namespace {

using namespace credmgr_test;
namespace pki = qlns::testpki;

// Every test starts with the library's extension identifiers registered and with no errors or log
// text left over, so a later has_error or log_text check sees only what its own test caused. SetUp
// registers again for each test, which works because register_OIDs accepts being called
// repeatedly.
class AtCert : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(register_OIDs(), 0);
        at_err_clear();
        at_test::clear_log();
    }
    void TearDown() override { at_err_clear(); }
};

// Owns one reference to a certificate and frees it when it goes out of scope. The explicit
// constructor takes over the caller's reference and does not add one, so the raw pointer must not
// be freed as well. Copying is off, since two owners would free the same reference twice; a move
// leaves the source null, which X509_free accepts.
struct X509Ptr {
    X509 *p = nullptr;
    X509Ptr() = default;
    explicit X509Ptr(X509 *x) : p(x) {}
    ~X509Ptr() { X509_free(p); }
    X509Ptr(const X509Ptr &) = delete;
    X509Ptr(X509Ptr &&o) noexcept : p(o.p) { o.p = nullptr; }
    X509Ptr &operator=(X509Ptr &&o) noexcept
    {
        // The held certificate is freed before the new one is taken, so without this test an
        // object assigned to itself would lose its certificate.
        if (this != &o) {
            X509_free(p);
            p = o.p;
            o.p = nullptr;
        }
        return *this;
    }
    X509 *get() const { return p; }
};

// make_cert with the common arguments; the keys are handed over as new references.
int make(const qlnsat_userinfo_t *u, int type, int validity, const pki::Key &key, X509 *signer,
         const pki::Key &signing_key, X509 **out, const char *groups = nullptr,
         const char *gss = nullptr, const char *uuid = nullptr)
{
    // An option left null becomes an empty text, and make_cert adds no extension for an empty
    // text. The three locals must outlive the make_cert call, which gets pointers into them.
    Str g(groups ? groups : ""), s(gss ? gss : ""), id(uuid ? uuid : "");
    X509_NAME *issuer = nullptr;
    X509_NAME *own = nullptr;
    // Without a signer the issuer name is built from the same user data as the subject, so both
    // names come out equal. The result of create_X509_name is not looked at; what it may have
    // recorded is cleared so that the errors a test reads afterwards come from make_cert.
    if (signer == nullptr) {
        create_X509_name(u, &own);  // self-issued
        issuer = own;
        at_err_clear();
    }
    // The null after the public key is the place for that key as PEM text, and the null after the
    // issuer name is the place for the issuer as a common name;
    // MakeCertRefusesMissingPartsAndReadsAKeyText uses both. The issuer name stays this function's
    // own and is freed below whatever the result was.
    int rc = make_cert(u, type, validity, &g.s, &s.s, &id.s, key.release_ref(), nullptr, signer,
                       nullptr, issuer, nullptr, signing_key.release_ref(), out);
    X509_NAME_free(own);
    return rc;
}

// Key 0 is both the certified and the signing key. A failure is recorded as a test failure but
// does not stop the caller, which may then get an empty pointer; a test that goes on to use the
// certificate should assert on it first.
X509Ptr self_signed(const qlnsat_userinfo_t *u, int type, int validity = 86400)
{
    X509 *out = nullptr;
    EXPECT_EQ(make(u, type, validity, pki::shared_key(0), nullptr, pki::shared_key(0), &out), 0)
        << error_trace();
    return X509Ptr(out);
}

// Reads the constraints with OpenSSL alone, so that the library's own reader is not used to prove
// the library's writer. False means the extension is missing or cannot be decoded; ca is written
// only once the extension was found, so callers preset it.
bool basic_constraints(X509 *c, bool *ca, bool *critical)
{
    int pos = X509_get_ext_by_NID(c, NID_basic_constraints, -1);
    if (pos < 0)
        return false;
    *critical = X509_EXTENSION_get_critical(X509_get_ext(c, pos)) != 0;
    // X509V3_EXT_d2i returns a newly allocated structure, or null when the bytes do not decode, so
    // the flag is read out before the structure is freed.
    auto *bc = static_cast<BASIC_CONSTRAINTS *>(X509V3_EXT_d2i(X509_get_ext(c, pos)));
    *ca = bc != nullptr && bc->ca;
    BASIC_CONSTRAINTS_free(bc);
    return bc != nullptr;
}

struct TypeRow {
    int type;
    const char *name;
    bool ca;
};
const TypeRow kTypes[] = {
    {1, "root", true},
    {2, "localbroker", false},
    {3, "broker", true},
    {4, "credential", false},
    {5, "webcredential", false},
    {6, "canproxy", false},
    {7, "canacceptproxy", false},
    {8, "canandacceptproxy", false},
};

TEST_F(AtCert, RegistersTheSixExtensionsOnceAndFindsThemAgain)
{
    // Both tables are indexed by the at_extn value, so they must stay in the order of that
    // enumeration and hold an entry for each value below AT_EXTN_COUNT.
    const char *oids[] = {"1.2.3.5", "1.2.3.6", "1.2.3.4", "1.2.3.7", "1.2.3.8", "1.2.3.9"};
    const char *names[] = {"QLNSext", "QLNSCredentialVersion", "Groups",
                           "GSSName", "UUID",                  "AuthPlugin"};
    int first[AT_EXTN_COUNT];
    for (int i = 0; i < AT_EXTN_COUNT; i++) {
        // The identifier is remembered because OpenSSL assigns it at run time. It is compared with
        // what OpenSSL finds for the dotted text, and again after the second registration, when it
        // must not have changed.
        first[i] = at_extn_nid(static_cast<at_extn>(i));
        EXPECT_NE(first[i], NID_undef) << oids[i];
        EXPECT_EQ(OBJ_txt2nid(oids[i]), first[i]) << oids[i];
        EXPECT_STREQ(OBJ_nid2sn(first[i]), names[i]);
    }
    EXPECT_STREQ(OBJ_nid2ln(first[AT_EXTN_TYPE]), "taliven extension");
    // A second registration (a library loaded again into this process) takes over what OpenSSL
    // already holds instead of failing on a duplicate.
    ASSERT_EQ(register_OIDs(), 0) << error_trace();
    for (int i = 0; i < AT_EXTN_COUNT; i++)
        EXPECT_EQ(at_extn_nid(static_cast<at_extn>(i)), first[i]);
    // This comes last because the lookups above need the registration; the next test's SetUp
    // registers again.
    EXPECT_EQ(unregister_OIDs(), 0);
}

TEST_F(AtCert, EveryTypeCarriesItsConstraintsTypeNameVersionAndSerialZero)
{
    User u("pam", "sales", "alice");
    for (const TypeRow &row : kTypes) {
        SCOPED_TRACE(row.name);
        X509Ptr c = self_signed(u.get(), row.type);
        ASSERT_NE(c.get(), nullptr);
        bool ca = false, critical = false;
        ASSERT_TRUE(basic_constraints(c.get(), &ca, &critical));
        EXPECT_EQ(ca, row.ca);
        EXPECT_TRUE(critical);
        // Read back independently of the library's reader.
        EXPECT_EQ(pki::extension_bytes(c.get(), "1.2.3.5").value_or("?"), row.name);
        EXPECT_EQ(pki::extension_bytes(c.get(), "1.2.3.6").value_or("?"), "00000017");
        EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(c.get())), 0);
        EXPECT_EQ(X509_get_version(c.get()), X509_VERSION_3);
        EXPECT_EQ(X509_get_signature_nid(c.get()), NID_sha256WithRSAEncryption);
        // Only basic constraints may be critical. OpenSSL's verification rejects a certificate
        // with a critical extension it does not know, so marking one of the library's own
        // extensions critical would make peers without this library refuse the certificate.
        for (int i = 0; i < X509_get_ext_count(c.get()); i++) {
            ASN1_OBJECT *o = X509_EXTENSION_get_object(X509_get_ext(c.get(), i));
            if (OBJ_obj2nid(o) != NID_basic_constraints) {
                EXPECT_FALSE(X509_EXTENSION_get_critical(X509_get_ext(c.get(), i)));
            }
        }

        // Each certificate is checked against all eight types, and only its own may pass. The
        // expected text shows the order inside check_extensions: constraints come first, then the
        // type name. A root checked as credential differs in the CA flag and fails on constraints;
        // a root checked as broker agrees on CA and fails on the name.
        for (const TypeRow &other : kTypes) {
            at_err_clear();
            int rc = check_extensions(c.get(), other.type);
            if (other.type == row.type) {
                EXPECT_EQ(rc, 0) << other.name << error_trace();
            } else {
                EXPECT_EQ(rc, QLNSAT_ERR_CERT) << other.name;
                EXPECT_TRUE(has_error(QLNSAT_ERR_CERT,
                                      other.ca != row.ca
                                          ? "constraints extensions don't match the certificate type"
                                          : "qx extension doesn't match the certificate type"))
                    << other.name << error_trace();
            }
        }
        EXPECT_EQ(is_auth_broker(c.get()), row.type == 3);
        EXPECT_EQ(is_web_credential(c.get()), row.type == 5);
        // Type 8 counts as both a proxying and an accepting certificate, so it must satisfy this
        // test and the next one, while types 6 and 7 satisfy one each.
        EXPECT_EQ(is_can_proxy(c.get()), row.type == 6 || row.type == 8);
        EXPECT_EQ(is_can_accept_proxy(c.get()), row.type == 7 || row.type == 8);
    }
}

TEST_F(AtCert, UnknownTypeIsRefusedWhenMadeAndWhenChecked)
{
    User u("pam", "sales", "alice");
    // The pointer starts as a value that is not null, so finding null afterwards proves that
    // make_cert writes its output on failure too.
    X509 *out = reinterpret_cast<X509 *>(1);
    // Type 9 lies just past the known numbers and type 0, used below, just before them. Both give
    // a not-found error, distinct from the certificate error of a known type that does not match.
    EXPECT_EQ(make(u.get(), 9, 60, pki::shared_key(0), nullptr, pki::shared_key(0), &out),
              QLNSAT_ERR_NOTFOUND);
    EXPECT_EQ(out, nullptr);
    X509Ptr c = self_signed(u.get(), 4);
    EXPECT_EQ(check_extensions(c.get(), 0), QLNSAT_ERR_NOTFOUND);
    EXPECT_NE(at_test::log_text().find("Unrecognized cert type"), std::string::npos);
}

TEST_F(AtCert, TypeCheckOfIndependentlyMadeCertificatesIgnoresCaseOnly)
{
    struct Row {
        const char *name;
        // An empty optional makes the test PKI leave basic constraints out altogether, which is a
        // different case from a constraint that says it is not a CA.
        std::optional<bool> ca;
        const char *type_text;
        int check_type;
        int rc;
        const char *text;
    } rows[] = {
        {"upper-case name passes", true, "ROOT", 1, 0, nullptr},
        {"longer name fails", true, "roots", 1, QLNSAT_ERR_CERT,
         "qx extension doesn't match the certificate type"},
        {"CA flag against a leaf type", true, "credential", 4, QLNSAT_ERR_CERT,
         "constraints extensions don't match the certificate type"},
        {"no basic constraints", std::nullopt, "credential", 4, QLNSAT_ERR_CERT,
         "Unable to find the basic constraints extension"},
        {"no type extension", false, nullptr, 4, QLNSAT_ERR_CERT,
         "Unable to find the extension for the specified NID"},
    };
    // The rows also fix the order of the checks. The row without a type extension has constraints
    // that suit a credential, so the check gets past them and fails on the missing type; "roots"
    // shows that the whole name is compared and not just its beginning.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        at_err_clear();
        pki::Spec spec;
        spec.subject = pki::Name::user("a", "b", "pam");
        spec.ca = r.ca;
        if (r.type_text != nullptr)
            spec.type_text = r.type_text;
        pki::Cert c = pki::issue(spec, pki::shared_key(1), nullptr);
        EXPECT_EQ(check_extensions(c.get(), r.check_type), r.rc);
        if (r.text != nullptr) {
            EXPECT_TRUE(has_error(r.rc, r.text)) << error_trace();
        }
    }
}

TEST_F(AtCert, ReadsTheValuesOfIndependentlyMadeExtensions)
{
    pki::Spec spec;
    spec.subject = pki::Name::user("carol", "eng", "ldap");
    spec.type = pki::Type::Credential;
    spec.groups = "eng,ops";
    spec.gss_name = "carol@ENG";
    spec.uuid = "{12345678-9abc-def0-1234-56789abcdef0}";
    spec.auth_plugin = "ldap";
    pki::Cert c = pki::issue(spec, pki::shared_key(1), nullptr);

    // The getters fill these texts from a certificate the library had no part in making, so an
    // encoding mistake shared by the library's writer and reader would show up here.
    Str type, groups, gss, uuid, plugin;
    ASSERT_EQ(get_cert_type(c.get(), &type.s), 0);
    ASSERT_EQ(get_groups(c.get(), &groups.s), 0);
    ASSERT_EQ(get_gss_name(c.get(), &gss.s), 0);
    ASSERT_EQ(get_uuid_name(c.get(), &uuid.s), 0);
    ASSERT_EQ(get_auth_plugin_name(c.get(), &plugin.s), 0);
    EXPECT_EQ(type.str(), "credential");
    EXPECT_EQ(groups.str(), "eng,ops");
    EXPECT_EQ(gss.str(), "carol@ENG");
    EXPECT_EQ(uuid.str(), spec.uuid);
    EXPECT_EQ(plugin.str(), "ldap");

    // A certificate without the extension, an empty value, and an identifier not the library's.
    pki::Spec bare;
    bare.subject = pki::Name::common("bare");
    bare.groups = "";
    pki::Cert b = pki::issue(bare, pki::shared_key(1), nullptr);
    // The variable still refers to the groups read above, so the null on the next line shows that
    // a failed read resets its output and does not leave the earlier value for the caller to take
    // as this certificate's.
    EXPECT_EQ(get_groups(b.get(), &groups.s), QLNSAT_ERR_CERT);
    EXPECT_EQ(groups.s.str, nullptr);
    // The reader accepts only identifiers the library registered. Any other is an argument error,
    // which callers can tell from the certificate error for an extension that is absent.
    EXPECT_EQ(get_at_extn_with_nid(c.get(), NID_basic_constraints, &groups.s),
              QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(has_error(QLNSAT_ERR_INVALIDARG, "NID doesn't belong to AT"));
}

TEST_F(AtCert, OptionalExtensionsAndKeyIdentifiersOnlyWhenGiven)
{
    User u("pam", "sales", "alice");
    X509 *out = nullptr;
    // Empty texts for groups, GSS name and UUID stand for values not given. There is no signer
    // either, so the key identifiers must be missing as well.
    ASSERT_EQ(make(u.get(), 4, 3600, pki::shared_key(1), nullptr, pki::shared_key(1), &out, "", "",
                   ""),
              0);
    X509Ptr plain(out);
    for (const char *o : {"1.2.3.4", "1.2.3.7", "1.2.3.8", "1.2.3.9"})
        EXPECT_FALSE(pki::extension_bytes(plain.get(), o).has_value()) << o;
    EXPECT_LT(X509_get_ext_by_NID(plain.get(), NID_subject_key_identifier, -1), 0);
    EXPECT_LT(X509_get_ext_by_NID(plain.get(), NID_authority_key_identifier, -1), 0);

    pki::Pki p;
    // The same user now gets all three texts and a signer. The signer is what brings in the
    // subject and authority key identifiers checked below.
    ASSERT_EQ(make(u.get(), 4, 3600, pki::shared_key(2), p.broker().get(), p.broker().key(), &out,
                   "staff", "alice@SALES", "{0000}"),
              0)
        << error_trace();
    X509Ptr full(out);
    EXPECT_EQ(pki::extension_bytes(full.get(), "1.2.3.4").value_or("?"), "staff");
    EXPECT_EQ(pki::extension_bytes(full.get(), "1.2.3.7").value_or("?"), "alice@SALES");
    EXPECT_EQ(pki::extension_bytes(full.get(), "1.2.3.8").value_or("?"), "{0000}");
    EXPECT_FALSE(pki::extension_bytes(full.get(), "1.2.3.9").has_value());
    EXPECT_GE(X509_get_ext_by_NID(full.get(), NID_subject_key_identifier, -1), 0);
    EXPECT_GE(X509_get_ext_by_NID(full.get(), NID_authority_key_identifier, -1), 0);
    // With a signer, make passes no issuer name, so make_cert must take it from the signer's
    // subject. A different name would keep a verifier from finding the broker as the issuer.
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(full.get()),
                            X509_get_subject_name(p.broker().get())),
              0);
}

TEST_F(AtCert, SubjectNamesOfUsers)
{
    struct Row {
        const char *name;
        const char *dtype, *dname, *user;
        // Tells a domain name that is not given from one that is empty. Not given is accepted and
        // yields the __BrokerLocalHostAuth__ text as OU; given but empty is refused, as are an
        // empty user name and an empty domain type.
        bool with_dname;
        int rc;
        const char *subject;
    } rows[] = {
        {"nt upper-cases user and domain", "nt", "corp", "bob", true, 0, "/CN=BOB/OU=CORP/O=nt"},
        {"other types keep case", "pam", "Sales", "Alice", true, 0, "/CN=Alice/OU=Sales/O=pam"},
        {"no domain name", "localhost", "", "carol", false, 0,
         "/CN=carol/OU=__BrokerLocalHostAuth__/O=localhost"},
        {"nt without domain", "nt", "", "dave", false, 0,
         "/CN=DAVE/OU=__BROKERLOCALHOSTAUTH__/O=nt"},
        {"empty domain name", "pam", "", "erin", true, QLNSAT_ERR_INVALIDARG, nullptr},
        {"empty user name", "pam", "d", "", true, QLNSAT_ERR_INVALIDARG, nullptr},
        {"empty domain type", "", "d", "frank", true, QLNSAT_ERR_INVALIDARG, nullptr},
    };
    // Type nt upper-cases the CN and the OU, including the substituted OU text, while O keeps the
    // case it was given: nt, corp and bob give /CN=BOB/OU=CORP/O=nt.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        User u(r.dtype, r.dname, r.user, r.with_dname);
        // The value that is not null shows that a refused call resets the output; the refused rows
        // then leave the loop early, as there is no name to print or free.
        X509_NAME *name = reinterpret_cast<X509_NAME *>(1);
        ASSERT_EQ(create_X509_name(u.get(), &name), r.rc) << error_trace();
        if (r.rc != 0) {
            EXPECT_EQ(name, nullptr);
            continue;
        }
        Str text;
        ASSERT_EQ(get_str_X509_NAME(name, &text.s), 0);
        EXPECT_EQ(text.str(), r.subject);
        // Each entry is a UTF-8 string.
        for (int i = 0; i < X509_NAME_entry_count(name); i++)
            EXPECT_EQ(ASN1_STRING_type(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i))),
                      V_ASN1_UTF8STRING);
        X509_NAME_free(name);
    }
    X509_NAME *name = nullptr;
    EXPECT_EQ(create_X509_name(nullptr, &name), QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(has_error(QLNSAT_ERR_INVALIDARG, "invalid userinfo or name NULL"));
}

TEST_F(AtCert, SubjectTextTurnsEveryCommaIntoASlash)
{
    pki::Spec spec;
    spec.subject = pki::Name{{{"CN", "a,b"}, {"O", "x"}}};
    pki::Cert c = pki::issue(spec, pki::shared_key(1), nullptr);
    Str subject, issuer;
    ASSERT_EQ(get_subject_name(c.get(), &subject.s), 0);
    ASSERT_EQ(get_issuer_name(c.get(), &issuer.s), 0);
    // The separators and the comma inside the CN value both come out as slashes, so a slash in
    // such a text does not always start a new field. The quotes put around the value because of
    // its comma stay in the text.
    EXPECT_EQ(subject.str(), "/CN=\"a/b\"/O=x");
    // The certificate was issued without a signer, so its issuer is its own subject and the two
    // texts must agree.
    EXPECT_EQ(issuer.str(), subject.str());
}

TEST_F(AtCert, SplitsSubjectTexts)
{
    // A slash starts a new field only when a tag and an equals sign follow, so /CN=a/b/OU=d/O=t
    // gives the user a/b. A repeated tag keeps its last value. In strict mode an unknown tag
    // fails, and so does a text lacking the user and the domain type, but a missing or empty OU
    // does not. AT_PRPL_LENIENT skips unknown tags and returns whatever was found.
    struct Row {
        const char *text;
        int flags;
        int rc;
        const char *dtype, *dname, *prpl;
        const char *error;
    } rows[] = {
        {"/CN=a/OU=/O=pam", 0, 0, "pam", "", "a", nullptr},
        {"/CN=alice/OU=sales/O=pam", 0, 0, "pam", "sales", "alice", nullptr},
        {"/CN=a/b/OU=d/O=t", 0, 0, "t", "d", "a/b", nullptr},
        {"/CN=a/L=x/O=pam", 0, QLNSAT_ERR_CERTFIELD, "", "", "", "unknown tag"},
        {"/CN=a/L=x/O=pam", AT_PRPL_LENIENT, 0, "pam", "", "a", nullptr},
        {"/OU=d", 0, QLNSAT_ERR_CERTFIELD, "", "", "", "missing user/domain info"},
        {"/OU=d", AT_PRPL_LENIENT, 0, "", "d", "", nullptr},
        {"no equals sign", 0, QLNSAT_ERR_CERTFIELD, "", "", "", "missing user/domain info"},
        {"/CN=first/CN=second/O=x", 0, 0, "x", "", "second", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        at_err_clear();
        Str in(r.text), dtype, dname, prpl;
        EXPECT_EQ(get_prpl_details(&in.s, &dtype.s, &dname.s, &prpl.s, r.flags), r.rc);
        // The outputs are compared on failing rows too. A strict failure must leave all three
        // empty, even for /CN=a/L=x/O=pam, where two of the fields could be read.
        EXPECT_EQ(dtype.str(), r.dtype);
        EXPECT_EQ(dname.str(), r.dname);
        EXPECT_EQ(prpl.str(), r.prpl);
        if (r.error != nullptr) {
            EXPECT_TRUE(has_error(r.rc, r.error)) << error_trace();
        }
    }
    // Outputs not asked for are not required.
    Str in("/OU=d/O=t"), dtype;
    // The text has no CN, yet the strict call succeeds because the caller passed null for the
    // user. The same lack is an error in the /OU=d row, where all the outputs are asked for.
    EXPECT_EQ(get_prpl_details(&in.s, &dtype.s, nullptr, nullptr, 0), 0);
    EXPECT_EQ(dtype.str(), "t");
}

// The clock read just before and just after a certificate was made: the times it carries were
// taken in between, however long the making took.
struct Made {
    time_t before = 0, after = 0;
};

// Runs make_it between two clock readings. The callers need the bracket because make_cert and the
// test PKI read the clock themselves, so the exact second they used is unknown.
template <class F> Made made_between(F make_it)
{
    Made m;
    m.before = time(nullptr);
    make_it();
    m.after = time(nullptr);
    return m;
}

// t is offset seconds from a moment within m.
void expect_offset_within(time_t t, const Made &m, long offset, const char *what)
{
    SCOPED_TRACE(what);
    // The allowed range is as wide as the making took. With before 1000, after 1002 and offset
    // -4500, t may be from -3500 to -3498; a fixed tolerance would fail on a slow machine or hide
    // a small error.
    EXPECT_GE(t, m.before + offset);
    EXPECT_LE(t, m.after + offset);
}

TEST_F(AtCert, ValidityStartsBackDatedAndStaysInsideTheSigners)
{
    User u("pam", "sales", "alice");

    X509Ptr alone;
    Made m = made_between([&] { alone = self_signed(u.get(), 4, 30 * 86400); });
    // The start lies 4500 seconds, or 75 minutes, before the making, which lets a peer whose clock
    // is somewhat behind accept the certificate at once. The end counts from the moment of making
    // and not from that earlier start, so the back-dating does not shorten the requested 30 days.
    expect_offset_within(to_time(X509_get0_notBefore(alone.get())), m, -4500, "notBefore alone");
    expect_offset_within(to_time(X509_get0_notAfter(alone.get())), m, 30 * 86400, "notAfter alone");

    // A signer valid from yesterday to next week bounds a 30-day request.
    pki::Spec week;
    // The request asks for 2592000 seconds but this signer ends after 604800, so the certificate
    // must end exactly with the signer. The signer's start, 86400 seconds ago, is earlier than the
    // usual 4500 seconds back, so the start is not moved.
    week.subject = pki::Name::common("week signer");
    week.type = pki::Type::Broker;
    week.not_before = -86400;
    week.not_after = 7 * 86400;
    pki::Cert signer = pki::issue(week, pki::shared_key(1), nullptr);
    X509 *out = nullptr;
    int rc = -1;
    // The lambda only stores the result. An ASSERT inside it would return from the lambda alone
    // and let the test go on with no certificate, so the check stands after the call.
    m = made_between(
        [&] { rc = make(u.get(), 4, 30 * 86400, pki::shared_key(2), signer.get(), signer.key(), &out); });
    ASSERT_EQ(rc, 0);
    X509Ptr bounded(out);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(bounded.get()), X509_get0_notAfter(signer.get())),
              0);
    expect_offset_within(to_time(X509_get0_notBefore(bounded.get())), m, -4500, "notBefore bounded");

    // A signer that became valid ten minutes ago gives its own notBefore.
    pki::Spec young = week;
    // Going back 4500 seconds would reach past this signer's start 600 seconds ago, so the later
    // of the two is used. The end still lies 3600 seconds after the making, well within the
    // signer's week, and does not move along with the start.
    young.not_before = -600;
    pki::Cert young_signer = pki::issue(young, pki::shared_key(1), nullptr);
    m = made_between([&] {
        rc = make(u.get(), 4, 3600, pki::shared_key(2), young_signer.get(), young_signer.key(), &out);
    });
    ASSERT_EQ(rc, 0);
    X509Ptr late(out);
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(late.get()),
                                X509_get0_notBefore(young_signer.get())),
              0);
    expect_offset_within(to_time(X509_get0_notAfter(late.get())), m, 3600, "notAfter late");
}

TEST_F(AtCert, ExpiredSignerIsRefused)
{
    User u("pam", "sales", "alice");
    pki::Spec old;
    old.subject = pki::Name::common("old signer");
    old.type = pki::Type::Broker;
    old.not_before = -10 * 86400;
    // The signer ended one minute ago, after being valid for days. No part of a new certificate's
    // future could lie inside its signer's validity, so make_cert must refuse and not shorten the
    // validity to nothing.
    old.not_after = -60;
    pki::Cert signer = pki::issue(old, pki::shared_key(1), nullptr);
    X509 *out = reinterpret_cast<X509 *>(1);
    EXPECT_EQ(make(u.get(), 4, 3600, pki::shared_key(2), signer.get(), signer.key(), &out),
              QLNSAT_ERR_CREDENTIAL);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(has_error(QLNSAT_ERR_CREDENTIAL, "Invalid Signing Cert")) << error_trace();
}

TEST_F(AtCert, MakeCertRefusesMissingPartsAndReadsAKeyText)
{
    User u("pam", "sales", "alice");
    const pki::Key &key = pki::shared_key(1);
    X509 *out = nullptr;
    struct Row {
        const char *name;
        // Says which of the three parts the call is given. Each row leaves out exactly one, so the
        // expected text can only come from the check for that part.
        bool pub, sign, issuer;
        int rc;
        const char *text;
    } rows[] = {
        {"no public key", false, true, true, QLNSAT_ERR_INVALIDARG,
         "Invalid input, unable to determine the public RSA key"},
        {"no signing key", true, false, true, QLNSAT_ERR_INVALIDARG,
         "Signing key not passed in args or is invalid"},
        {"no issuer", true, true, false, QLNSAT_ERR_INVALIDARG,
         "Invalid input, unable to determin issuer subject name"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        at_err_clear();
        Str empty_cn(""), some_cn("x");
        // An empty common name counts as no issuer, just as if none were passed. A key reference
        // is created only for a key that is handed over, and the test does not release it after a
        // refusal, so make_cert must take over both keys when it fails as well.
        EXPECT_EQ(make_cert(u.get(), 4, 60, nullptr, nullptr, nullptr,
                            r.pub ? key.release_ref() : nullptr, nullptr, nullptr, nullptr, nullptr,
                            r.issuer ? &some_cn.s : &empty_cn.s, r.sign ? key.release_ref() : nullptr,
                            &out),
                  r.rc);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(has_error(r.rc, r.text)) << error_trace();
    }
    EXPECT_EQ(make_cert(u.get(), 4, 60, nullptr, nullptr, nullptr, key.release_ref(), nullptr,
                        nullptr, nullptr, nullptr, nullptr, key.release_ref(), nullptr),
              QLNSAT_ERR_INVALIDARG);

    // The public key as PEM text, the issuer as a common name.
    Str pem(key.public_pem()), cn("Issuing Broker");
    // Here the public key place is null and the PEM text stands in for it. The certificate must
    // carry that key, name "Issuing Broker" as issuer, and verify with the same key, whose private
    // half signed it.
    ASSERT_EQ(make_cert(u.get(), 2, 60, nullptr, nullptr, nullptr, nullptr, &pem.s, nullptr, nullptr,
                        nullptr, &cn.s, key.release_ref(), &out),
              0)
        << error_trace();
    X509Ptr c(out);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(c.get()), key.get()), 1);
    Str issuer;
    ASSERT_EQ(get_issuer_name(c.get(), &issuer.s), 0);
    EXPECT_EQ(issuer.str(), "/CN=Issuing Broker");
    EXPECT_EQ(X509_verify(c.get(), key.get()), 1);
}

TEST_F(AtCert, TheOpensslToolVerifiesAndShowsWhatMakeCertMade)
{
    pki::TempDir dir;
    User root_user("root", "qlns", "Root Broker");
    User broker_user("broker", "qlns", "Auth Broker");
    User alice("pam", "sales", "alice");
    const pki::Key &root_key = pki::shared_key(0), &broker_key = pki::shared_key(1);

    // The three validities shrink down the chain, 3650, 365 and 30 days, so no certificate is cut
    // short by the end of its signer.
    X509Ptr root = self_signed(root_user.get(), 1, 3650 * 86400);
    X509 *out = nullptr;
    ASSERT_EQ(make(broker_user.get(), 3, 365 * 86400, broker_key, root.get(), root_key, &out), 0);
    X509Ptr broker(out);
    ASSERT_EQ(make(alice.get(), 4, 30 * 86400, pki::shared_key(2), broker.get(), broker_key, &out,
                   "staff"),
              0);
    X509Ptr cred(out);
    // Only the first of the three counts as a root broker; the ordinary broker does not, although
    // it is a CA as well.
    EXPECT_TRUE(is_rb_auth_broker(root.get()));
    EXPECT_FALSE(is_rb_auth_broker(broker.get()));
    EXPECT_FALSE(is_rb_auth_broker(cred.get()));

    // The null last argument gives the text no parent allocation, so it must be freed here; its
    // content is copied into the string before that.
    auto pem_of = [](X509 *c) {
        qlnsat_credential_t text = nullptr;
        EXPECT_EQ(to_qlnsat_credential_t_from_X509(c, &text, nullptr), 0);
        std::string s = text != nullptr ? text : "";
        at_free(text);
        return s;
    };
    std::string root_file = dir.write("root.pem", pem_of(root.get()));
    std::string broker_file = dir.write("broker.pem", pem_of(broker.get()));
    std::string cred_file = dir.write("cred.pem", pem_of(cred.get()));

    // Only the root is trusted. The broker is passed as untrusted, so the tool has to build the
    // path itself and check the signatures, the CA flags and the validity at each step.
    pki::ToolResult r =
        pki::openssl({"verify", "-CAfile", root_file, "-untrusted", broker_file, cred_file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(": OK"), std::string::npos) << r.out;

    // The tool runs as a process of its own and does not know the names registered in this one, so
    // the library's extensions are looked for by their dotted numbers. The subject text follows
    // the tool's own spacing around the equals signs.
    r = pki::openssl({"x509", "-noout", "-text", "-in", cred_file});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *want : {"Serial Number: 0", "Version: 3", "sha256WithRSAEncryption",
                             "X509v3 Basic Constraints: critical", "CA:FALSE", "1.2.3.5",
                             "credential", "1.2.3.6", "00000017", "1.2.3.4", "staff",
                             "CN = alice, OU = sales, O = pam", "Public-Key: (2048 bit)"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;

    // A credential made here under the independent test PKI's broker verifies against its root.
    pki::Pki p;
    ASSERT_EQ(make(alice.get(), 4, 3600, pki::shared_key(2), p.broker().get(), p.broker().key(), &out),
              0);
    X509Ptr under_pki(out);
    std::string f = dir.write("under.pem", pem_of(under_pki.get()));
    r = pki::openssl({"verify", "-CAfile", p.root_file(), "-untrusted", p.broker_file(), f});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST_F(AtCert, SerialNumberAndExpiryTexts)
{
    // The text shows the bytes of the encoded integer, which is signed and as short as possible.
    // 128 is 0x80, whose top bit would make it negative, so a zero byte goes first and gives
    // 0x0080; -1 is the single byte 0xff, and 0 still takes one byte.
    struct Row {
        long serial;
        const char *text;
    } rows[] = {{0, "0x00"}, {1, "0x01"}, {0x0102, "0x0102"}, {128, "0x0080"}, {-1, "0xff"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        pki::Spec spec;
        spec.subject = pki::Name::common("s");
        spec.serial = r.serial;
        pki::Cert c = pki::issue(spec, pki::shared_key(1), nullptr);
        Str s;
        ASSERT_EQ(get_serial_number(c.get(), &s.s), 0);
        EXPECT_EQ(s.str(), r.text);
    }
    // A notAfter from 2050 on is a GeneralizedTime; it prints with its full year.
    pki::Spec late;
    late.subject = pki::Name::common("late");
    struct tm jan1 {};
    // The year field counts from 1900, so this stores 151. The month stays 0, which is January,
    // and timegm reads the fields as UTC, so the target does not depend on the machine's time
    // zone.
    jan1.tm_year = 2051 - 1900;
    jan1.tm_mday = 1;
    const time_t target = timegm(&jan1);
    pki::Cert c;
    Made m = made_between([&] {
        // The spec takes an offset from now and not a date, so the distance to the target is
        // worked out immediately before issuing to keep the drift small.
        late.not_after = static_cast<long>(target - time(nullptr));
        c = pki::issue(late, pki::shared_key(1), nullptr);
    });
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(c.get())), V_ASN1_GENERALIZEDTIME);
    Str t;
    ASSERT_EQ(get_expiry_time(c.get(), &t.s), 0);
    // The offset is taken from a moment later than it was computed: the expiry is the new year
    // moved on by at most the time the issuing took (and a second for rounding either way).
    std::vector<std::string> texts;
    // Collects each text the expiry may have. If the clock did not tick while issuing there are
    // three candidates, from one second before the new year to one second after it. The %e
    // conversion pads the day with a space, as OpenSSL's time printing does, so the first of
    // January reads "Jan  1".
    for (time_t e = target - 1; e <= target + (m.after - m.before) + 1; e++) {
        struct tm tm {};
        gmtime_r(&e, &tm);
        char buf[64];
        strftime(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT", &tm);
        texts.push_back(buf);
    }
    EXPECT_NE(std::find(texts.begin(), texts.end(), t.str()), texts.end())
        << t.str() << " is not one of " << texts.front() << " ... " << texts.back();
    EXPECT_FALSE(has_expired(c.get(), 0));
}

TEST_F(AtCert, ExpiryWithTolerance)
{
    struct Row {
        long not_after;
        int tolerance;
        bool expired;
    } rows[] = {
        {3600, 0, false}, {-10, 0, true},   {-200, 300, false},
        {-400, 300, true}, {-10, -50, true}, {3600, 1000000, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.not_after) + " tolerance " + std::to_string(r.tolerance));
        pki::Spec spec;
        spec.subject = pki::Name::common("t");
        spec.not_before = -86400;
        spec.not_after = r.not_after;
        pki::Cert c = pki::issue(spec, pki::shared_key(1), nullptr);
        EXPECT_EQ(has_expired(c.get(), r.tolerance) != 0, r.expired);
    }
    // No certificate counts as expired, so a caller that asks only this question does not go on
    // with a missing one.
    EXPECT_TRUE(has_expired(nullptr, 0));
}

TEST_F(AtCert, FingerprintsAndChainMembership)
{
    pki::Pki p;
    pki::Cert a = p.credential("a", "d", "pam");
    pki::Cert b = p.credential("b", "d", "pam");
    // get_hash writes a raw SHA-1 digest of 20 bytes with no terminator, so the caller must
    // provide that much room and the comparison gives the length explicitly.
    unsigned char h[20];
    ASSERT_EQ(get_hash(a.get(), h), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(h), 20), a.sha1());
    EXPECT_EQ(get_hash(a.get(), nullptr), QLNSAT_ERR_INVALIDARG);

    ChainList list;
    list.list = sk_STACK_OF_X509_new_null();
    STACK_OF(X509) *ca = sk_X509_new_null();
    // Pushing stores the pointer without taking a reference, so each stack gets one of its own
    // through up_ref. The chain itself belongs to the list once pushed and is not freed by name,
    // unlike the stacks used only as arguments below.
    sk_X509_push(ca, a.up_ref());
    sk_X509_push(ca, p.broker().up_ref());
    sk_STACK_OF_X509_push(list.list, ca);
    STACK_OF(X509) *only_a = sk_X509_new_null();
    STACK_OF(X509) *only_b = sk_X509_new_null();
    sk_X509_push(only_a, a.up_ref());
    sk_X509_push(only_b, b.up_ref());
    // The listed chain also holds the broker while only_a is a single certificate, so the match is
    // by certificate and not by whole chain. The certificate b has the same issuer, which is in
    // the list, and still must not match.
    EXPECT_TRUE(cert_is_in_chain(list.list, only_a));
    EXPECT_FALSE(cert_is_in_chain(list.list, only_b));
    // An empty chain is in no list. It has no elements to release, so freeing the stack alone is
    // enough.
    STACK_OF(X509) *empty = sk_X509_new_null();
    EXPECT_FALSE(cert_is_in_chain(list.list, empty));
    sk_X509_free(empty);
    sk_X509_pop_free(only_a, X509_free);
    sk_X509_pop_free(only_b, X509_free);
}

TEST_F(AtCert, ConvertsBetweenTextsChainsAndCredentials)
{
    pki::Pki p;
    pki::Cert leaf = p.credential("a", "d", "pam");
    // A text holding a private key and two certificates gives those two, in text order.
    std::string text = leaf.key().private_pem() + leaf.pem() + p.broker().pem();
    STACK_OF(X509) *chain = nullptr;
    ASSERT_EQ(to_STACK_OF_X509(text.c_str(), &chain), 0);
    ASSERT_EQ(sk_X509_num(chain), 2);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 0), leaf.get()), 0);
    EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), p.broker().get()), 0);

    // The credential text is the chain's PEM, nothing between the certificates.
    void *root = at_alloc(8);
    qlnsat_credential_t cred = nullptr;
    ASSERT_EQ(to_qlnsat_credential_t(chain, &cred, root), 0);
    // The private key in the source text must not appear here: only the certificates went into the
    // chain, so nothing else can come back out.
    EXPECT_EQ(std::string(cred), leaf.pem() + p.broker().pem());
    at_free(root);  // frees the chained text too (the sanitizer run checks)

    X509 *first = nullptr;
    ASSERT_EQ(to_X509(text.c_str(), &first), 0);
    EXPECT_EQ(X509_cmp(first, leaf.get()), 0);
    X509_free(first);

    ChainList list;
    list.list = sk_STACK_OF_X509_new_null();
    // From here the list owns the chain, so the test no longer frees it by name.
    sk_STACK_OF_X509_push(list.list, chain);
    STACK_OF(X509) *single = sk_X509_new_null();
    sk_X509_push(single, p.root().up_ref());
    sk_STACK_OF_X509_push(list.list, single);
    qlnsat_credential_t *array = nullptr;
    // Starts at a value no conversion returns, so that a count left unwritten would show.
    int count = -1;
    ASSERT_EQ(to_qlnsat_credential_ts(list.list, &array, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::string(array[0]), leaf.pem() + p.broker().pem());
    EXPECT_EQ(std::string(array[1]), p.root().pem());
    // One call releases the array; the texts in it are not freed separately, so they must have
    // been allocated as its children.
    at_free(array);

    // Edge cases: nothing to convert, garbage, bad arguments.
    ChainList none;
    none.list = sk_STACK_OF_X509_new_null();
    // An empty list is a success with a null array and a count of 0. The array variable still held
    // the pointer freed above, so the null also shows that the output is written.
    EXPECT_EQ(to_qlnsat_credential_ts(none.list, &array, &count), 0);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(to_qlnsat_credential_ts(nullptr, &array, &count), QLNSAT_ERR_INVALIDARG);
    STACK_OF(X509) *nothing = nullptr;
    // A text without any PEM item succeeds with an empty stack that the caller must free, so
    // callers have to look at the count and not only at the result. Converting that empty stack
    // back succeeds too, with a null credential.
    ASSERT_EQ(to_STACK_OF_X509("not a certificate", &nothing), 0);
    EXPECT_EQ(sk_X509_num(nothing), 0);
    EXPECT_EQ(to_qlnsat_credential_t(nothing, &cred, nullptr), 0);
    EXPECT_EQ(cred, nullptr);
    sk_X509_free(nothing);
    // Here the PEM frame is present but its content is no certificate, which is an error, unlike
    // the text without a frame above.
    EXPECT_EQ(to_X509("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", &first),
              QLNSAT_ERR_CERT);
    EXPECT_EQ(first, nullptr);
    EXPECT_TRUE(has_error(QLNSAT_ERR_CERT, "Unable to PEM decode the certificate"));

    Str pub(leaf.key().public_pem()), junk("junk");
    EVP_PKEY *key = nullptr;
    // The key returned is the caller's to free. The failing call below resets the variable, which
    // at that point still refers to the freed key.
    ASSERT_EQ(to_RSA(&pub.s, &key), 0);
    EXPECT_EQ(EVP_PKEY_eq(key, leaf.key().get()), 1);
    EVP_PKEY_free(key);
    EXPECT_EQ(to_RSA(&junk.s, &key), QLNSAT_ERR_PUBKEY);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(sk_STACK_OF_STACK_OF_X509_free(nullptr), 0);
}

// Chains read from texts: the same certificates as OpenSSL's own reader gives, whether a
// certificate was read before (its bytes seen again) or not, and a text with one damaged item
// gives none, as that reader does.
TEST_F(AtCert, ChainsFromTextsAreWhatOpenSSLReadsAlsoWhenReadAgain)
{
    pki::Pki p;
    pki::Cert leaf = p.credential("a", "d", "pam");
    pki::Cert other = p.credential("b", "d", "pam");
    // The leaf's bytes with one byte of its signature changed: another certificate.
    unsigned char *der = nullptr;
    int n = i2d_X509(leaf.get(), &der);
    ASSERT_GT(n, 10);
    // The signature is the last part of the encoding, so this byte lies inside it and no length
    // changes. The result still parses, and it has the same subject, serial and key as the leaf,
    // so only a comparison of the full bytes tells the two apart.
    der[n - 5] ^= 0x5a;
    // d2i_X509 moves the pointer it is given past what it read, so it works on a copy and der
    // keeps the start of the buffer for OPENSSL_free.
    const unsigned char *q = der;
    X509 *changed = d2i_X509(nullptr, &q, n);
    OPENSSL_free(der);
    ASSERT_NE(changed, nullptr);
    const std::string changed_pem = pki::cert_pem(changed);
    X509_free(changed);
    const std::string trusted_pem = pki::cert_pem(p.broker().get(), true);
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nMIIBAAAAAAAAAAAA\n-----END CERTIFICATE-----\n";
    const std::string chain_pem = leaf.pem() + p.broker().pem() + p.root().pem();

    // Gives the encodings OpenSSL reads from the text, as the reference for each row. On a damaged
    // item the reader returns null; sk_X509_INFO_num is then -1, the loop does not run and the
    // result is empty. Items that hold only a key have no certificate and are skipped. The OpenSSL
    // error queue is cleared so that the failure does not reach later calls.
    auto openssl_reads = [](const std::string &text) {
        std::vector<std::string> ders;
        BIO *in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        STACK_OF(X509_INFO) *items = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
        for (int i = 0; i < sk_X509_INFO_num(items); i++) {
            X509 *x = sk_X509_INFO_value(items, i)->x509;
            if (x == nullptr)
                continue;
            unsigned char *d = nullptr;
            int len = i2d_X509(x, &d);
            ders.emplace_back(reinterpret_cast<char *>(d), static_cast<size_t>(len));
            OPENSSL_free(d);
        }
        sk_X509_INFO_pop_free(items, X509_INFO_free);
        BIO_free(in);
        ERR_clear_error();
        return ders;
    };
    struct Row {
        const char *name;
        std::string text;
        int count;
    };
    // The order of the rows matters. The second row repeats bytes just read, the changed leaf
    // comes after the real one, and the real one comes again after the changed one, so a
    // certificate remembered under too little of its content would come back in the wrong place.
    const std::vector<Row> rows = {
        {"a chain read the first time", chain_pem, 3},
        {"the same chain read again", chain_pem, 3},
        {"a new leaf with the same authorities", other.pem() + p.broker().pem() + p.root().pem(), 3},
        {"a certificate differing in one byte", changed_pem + p.broker().pem(), 2},
        {"the leaf again after it", leaf.pem(), 1},
        {"a damaged item among read ones", leaf.pem() + damaged + p.broker().pem(), 0},
        {"the trusted form", trusted_pem + leaf.pem(), 2},
        {"a key before the certificates", leaf.key().private_pem() + chain_pem, 3},
        {"no item", "nothing here", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> expected = openssl_reads(row.text);
        // The reference is checked against a fixed count first; otherwise two readers that both
        // returned nothing would agree and the row would prove nothing.
        ASSERT_EQ(static_cast<int>(expected.size()), row.count);
        STACK_OF(X509) *chain = nullptr;
        // The damaged row must succeed with an empty stack, not with the certificate read before
        // the damage, so a caller does not go on with part of a chain.
        ASSERT_EQ(to_STACK_OF_X509(row.text.c_str(), &chain), 0);
        ASSERT_EQ(sk_X509_num(chain), row.count);
        for (int i = 0; i < row.count; i++) {
            unsigned char *d = nullptr;
            int len = i2d_X509(sk_X509_value(chain, i), &d);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(d), static_cast<size_t>(len)),
                      expected[static_cast<size_t>(i)])
                << "certificate " << i;
            OPENSSL_free(d);
        }
        // Each chain is released before the next row reads the same bytes, so a certificate used
        // again must hold a reference that does not depend on an earlier caller's chain.
        sk_X509_pop_free(chain, X509_free);
    }
}

#ifndef AT_SINGLE_THREADED
// Threads reading chains at once, each with leaves of its own beside the shared authorities,
// more than the certificates kept: every chain holds its own text's certificates (the sanitizer
// pass checks the references).
TEST_F(AtCert, ThreadsReadingChainsAtOnceEachGetTheirOwnCertificates)
{
    pki::Pki p;
    std::vector<pki::Cert> leaves;
    for (int i = 0; i < 24; i++)
        leaves.push_back(p.credential("u" + std::to_string(i), "d", "pam"));
    // The threads only count failures, and the one assertion is made after they have been joined.
    // The counter is atomic because all four may add to it at once.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 30; round++) {
                // Thread t takes the leaves whose number leaves remainder t when divided by 4:
                // thread 1 uses 1, 5, 9, 13, 17, 21 and then 1 again. No two threads share a leaf,
                // and in 30 rounds each one reads its six leaves five times.
                const pki::Cert &leaf = leaves[static_cast<size_t>((round * 4 + t) % 24)];
                std::string text = leaf.pem() + p.broker().pem() + p.root().pem();
                STACK_OF(X509) *chain = nullptr;
                // The count is tested before the elements, because sk_X509_value returns null past
                // the end and X509_cmp must not be given that.
                if (to_STACK_OF_X509(text.c_str(), &chain) != 0 || sk_X509_num(chain) != 3 ||
                    X509_cmp(sk_X509_value(chain, 0), leaf.get()) != 0 ||
                    X509_cmp(sk_X509_value(chain, 1), p.broker().get()) != 0 ||
                    X509_cmp(sk_X509_value(chain, 2), p.root().get()) != 0)
                    wrong++;
                sk_X509_pop_free(chain, X509_free);
            }
        });
    // The threads use the leaves, the PKI and the counter by reference, so all of them must have
    // ended before the result is read and those objects are destroyed.
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}
#endif

}  // namespace
