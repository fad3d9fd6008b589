// The file certificate store as the programs sharing a profile see it on disk: file names by
// subject hash and broker, whole files replaced by rename, retrieval of valid chains latest
// expiry first, broker selection, renewal in place, deletion with the clock-skew tolerance,
// trust points that are checked before they are written, and files of other subjects or other
// users that are never taken for the caller's.
#include "client/credmgr/cert_store.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/pem.h>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/common/at_test_support.h"
#include "client/credmgr/credmgr_test_support.h"
#include "pki/qlns_testpki.h"

namespace {

namespace fs = std::filesystem;
namespace pki = qlns::testpki;
using namespace credmgr_test;

// Drives a file certificate store through its operation table in temporary directories and checks
// results on disk: file names, bytes, modes and owners. The fixture supplies a directory path, a
// small set of certificate authorities and freshly issued credentials; a wrapper owns the store
// object, and another owns the chain handed to it. Tests either go through the operations or write
// files directly, to stand for other programs, other users or a writer that died. Several use
// child processes, because file ownership, user ids and locking between programs cannot be seen
// from one process. A store has to be finalized before its memory is freed.
void write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Lists one level, without order, and includes the lock file and the "trusted" directory. A
// missing directory throws, so a test cannot mistake it for an empty one.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

// Follows a link. When the file is missing the zeroed record gives mode 0, which matches none of
// the expected modes. The mask 07777 keeps the sticky and set-id bits, so a shared directory reads
// as 01777 and not 0777.
mode_t mode_of(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A chain of the certificates (new references), freed with the object.
struct Chain {
    STACK_OF(X509) *sk = sk_X509_new_null();
    explicit Chain(std::initializer_list<const pki::Cert *> certs)
    {
        // Freeing the stack drops one reference per certificate, so each push takes its own;
        // without it the test's certificates would be freed with the first chain.
        for (const pki::Cert *c : certs)
            sk_X509_push(sk, c->up_ref());
    }
    ~Chain() { sk_X509_pop_free(sk, X509_free); }
    // A copy would hold the same stack pointer and free it twice.
    Chain(const Chain &) = delete;
};

// Owns one store for a scope. A failed creation leaves the pointer null, which the destructor
// accepts, but the operations below dereference it unchecked, so a test that expects creation to
// fail calls certstore_new itself.
class Store {
public:
    Store(const std::string &dir, int kind, int tolerance = 0)
    {
        // The record borrows the characters of dir, and both may end after the call because the
        // store keeps its own copy of the details.
        qlnsat_store_details_t d{QLNSAT_STORE_FILE, const_cast<char *>(dir.c_str()), nullptr, 0};
        store_ = certstore_new(nullptr, &d, kind, tolerance);
    }
    ~Store()
    {
        if (store_ != nullptr) {
            // Finalizing goes through the table inside the object, so it has to come before the
            // object's memory is released.
            store_->method->finalize(store_);
            at_free(store_);
        }
    }
    Store(const Store &) = delete;
    qlnsat_certstore_t *get() const { return store_; }
    const qlnsat_certstore_method_t *m() const { return store_->method; }
    // The chain stays the caller's: tests pass temporaries such as Chain{&c}, whose stack is freed
    // at the end of the statement. A non-null old asks for a renewal in the place of that
    // certificate.
    int put(const Chain &c, const qlnsat_userinfo_t *u, const qlnsat_brokerinfo_t *b = nullptr,
            X509 *old = nullptr) const
    {
        return m()->store_certificate_chain(store_, c.sk, u, b, old);
    }
    // The store writes its list pointer straight into out, so each call gets a fresh ChainList;
    // reusing one would overwrite the pointer to the earlier list.
    int retrieve(const qlnsat_userinfo_t *u, const qlnsat_brokerinfo_t *b, ChainList *out) const
    {
        return m()->retrieve_cert_chains(store_, u, b, &out->list);
    }

private:
    qlnsat_certstore_t *store_ = nullptr;
};

class CertStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the object identifiers the rest of the test has no meaning, so a failure here
        // stops it. The error records and the log are emptied next, because later checks search
        // them and could match something left by an earlier test.
        ASSERT_EQ(register_OIDs(), 0);
        at_err_clear();
        at_test::clear_log();
        // Only the path is chosen here. The directory does not exist yet, so opening the first
        // store also exercises its creation.
        store_dir_ = dir_.path() + "/certstore";
    }
    void TearDown() override { at_err_clear(); }

    // A credential of the user with its own expiry, issued by the PKI's broker.
    pki::Cert cred(const std::string &user, const std::string &domain, const std::string &dtype,
                   long not_after = 30L * 86400, const pki::Cert *issuer = nullptr) const
    {
        // The times are offsets in seconds from now, so a negative not_after gives a certificate
        // that has already expired: -60 ended a minute ago. All credentials share one key, which
        // saves generating a key for each.
        pki::Spec spec;
        spec.subject = pki::Name::user(user, domain, dtype);
        spec.type = pki::Type::Credential;
        spec.not_before = -86400;
        spec.not_after = not_after;
        // A new serial number keeps two credentials of the same user, key and expiry different
        // certificates, which X509_cmp and the search by fingerprint rely on.
        spec.serial = serial_++;
        return pki::issue(spec, pki::shared_key(2), issuer != nullptr ? issuer : &pki_.broker());
    }
    // Works out the expected file-name prefix from the subject alone, independently of the store's
    // own naming code.
    std::string hash_of(const std::string &user, const std::string &domain,
                        const std::string &dtype) const
    {
        return pki::old_hash(pki::Name::user(user, domain, dtype));
    }

    // Stores are locals of the test bodies, so they are finalized before this directory object
    // ends.
    pki::TempDir dir_;
    pki::Pki pki_;
    std::string store_dir_;
    // Mutable because cred is const yet has to advance it. It has no lock, so credentials are
    // issued before any threads start.
    mutable long serial_ = 100;
};

// Checks how a name is built from subject and broker. The first and last rows share the suffix
// ".0" but have different subject hashes, so they land in different files.
TEST_F(CertStore, StoresUnderTheSubjectHashAndBrokerAndLeavesNoTemporaryFile)
{
    struct Row {
        const char *name;
        const char *host;
        int port;
        bool with_user;
        std::string suffix;
    } rows[] = {
        {"no broker", nullptr, 0, true, ".0"},
        {"broker on the default port", "broker.example", 2821, true, "-broker.example!2821.0"},
        {"broker through the exchange", "hostx!1556!svc1", 2821, true, "-hostx!1556!svc1!2821.0"},
        {"no user record: the leaf's subject", nullptr, 0, false, ".0"},
    };
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    ASSERT_NE(s.get(), nullptr) << error_trace();
    User alice("pam", "sales", "alice");
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Without a user record the name must come from the leaf, so this row uses a subject that
        // no other row has; a hash taken from elsewhere would miss the expected path.
        pki::Cert c = r.with_user ? cred("alice", "sales", "pam") : cred("zed", "ops", "ldap");
        Chain chain{&c, &pki_.broker()};
        // A row without a host passes a null broker, which is a different case from a broker
        // record with an empty host.
        std::unique_ptr<Broker> b(r.host ? new Broker(r.host, r.port) : nullptr);
        ASSERT_EQ(s.put(chain, r.with_user ? alice.get() : nullptr, b ? b->get() : nullptr), 0)
            << error_trace();
        std::string name = (r.with_user ? hash_of("alice", "sales", "pam") : hash_of("zed", "ops", "ldap")) + r.suffix;
        std::string path = store_dir_ + "/" + name;
        ASSERT_TRUE(fs::exists(path)) << name;
        // Compares whole bytes: the leaf must come first, followed by its issuer, with nothing
        // added around them.
        EXPECT_EQ(read_file(path), c.pem() + pki_.broker().pem());
        EXPECT_EQ(mode_of(path), 0600u);
    }
    // A second chain of the same name replaces the first.
    pki::Cert newer = cred("alice", "sales", "pam", 60L * 86400);
    // The replacement holds one certificate where the old file held two, so an overwrite that left
    // the old tail in place would show up in the comparison below.
    Chain chain{&newer};
    ASSERT_EQ(s.put(chain, alice.get()), 0);
    EXPECT_EQ(read_file(store_dir_ + "/" + hash_of("alice", "sales", "pam") + ".0"), newer.pem());
    // Searching backwards from position 0 can match only at the start, so the result is 0 exactly
    // when the name begins with "new_".
    for (const std::string &n : names_in(store_dir_))
        EXPECT_NE(n.rfind("new_", 0), 0u) << n;
    EXPECT_TRUE(fs::is_directory(store_dir_ + "/trusted"));
    EXPECT_TRUE(fs::exists(store_dir_ + "/CertStore.lock"));
    EXPECT_EQ(mode_of(store_dir_), 0700u);
}

// Stands for a writer that stopped between creating its temporary file and renaming it. The next
// write must still succeed, and the stale name must be gone afterwards.
TEST_F(CertStore, LeftoverTemporaryFileDoesNotStopTheNextWrite)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    User u("pam", "sales", "alice");
    std::string name = hash_of("alice", "sales", "pam") + ".0";
    write_file(store_dir_ + "/new_" + name, "half a certificate");
    pki::Cert c = cred("alice", "sales", "pam");
    ASSERT_EQ(s.put(Chain{&c}, u.get()), 0) << error_trace();
    EXPECT_EQ(read_file(store_dir_ + "/" + name), c.pem());
    EXPECT_FALSE(fs::exists(store_dir_ + "/new_" + name));
}

// Five files carry alice's hash: three valid credentials, one expired and one without a
// certificate. Retrieval must return the three, ordered 200, 20 and 2 days, whatever order they
// were written in.
TEST_F(CertStore, RetrievalReturnsValidChainsLatestExpiryFirst)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    User u("pam", "sales", "alice");
    pki::Cert soon = cred("alice", "sales", "pam", 2 * 86400);
    pki::Cert later = cred("alice", "sales", "pam", 20 * 86400);
    pki::Cert latest = cred("alice", "sales", "pam", 200 * 86400);
    pki::Cert expired = cred("alice", "sales", "pam", -60);
    // The store's tolerance is 0, so a minute past expiry is enough to leave this one out. Storing
    // it still succeeds: validity is judged on retrieval, not on writing.
    Broker b1("b1", 2821), b2("b2", 2821), b3("b3", 2821);
    ASSERT_EQ(s.put(Chain{&later, &pki_.broker()}, u.get(), b1.get()), 0);
    ASSERT_EQ(s.put(Chain{&soon}, u.get(), b2.get()), 0);
    ASSERT_EQ(s.put(Chain{&latest}, u.get()), 0);
    ASSERT_EQ(s.put(Chain{&expired}, u.get(), b3.get()), 0);
    // The name matches alice's prefix, so this file is looked at and has to be skipped without
    // failing the whole retrieval.
    write_file(store_dir_ + "/" + hash_of("alice", "sales", "pam") + "-junk!1.0", "not PEM at all");
    pki::Cert other = cred("bob", "sales", "pam");
    User bob("pam", "sales", "bob");
    ASSERT_EQ(s.put(Chain{&other}, bob.get()), 0);

    ChainList got;
    ASSERT_EQ(s.retrieve(u.get(), nullptr, &got), 0) << error_trace();
    ASSERT_EQ(got.size(), 3);
    EXPECT_EQ(X509_cmp(got.leaf(0), latest.get()), 0);
    EXPECT_EQ(X509_cmp(got.leaf(1), later.get()), 0);
    // The second result was stored with its issuer, so the whole chain must come back and not just
    // the leaf.
    EXPECT_EQ(sk_X509_num(got.chain(1)), 2);
    EXPECT_EQ(X509_cmp(got.leaf(2), soon.get()), 0);

    ChainList all;
    ASSERT_EQ(s.m()->get_all_cert_chains(s.get(), &all.list), 0);
    EXPECT_EQ(all.size(), 4);  // alice's three valid ones and bob's

    User nobody("pam", "sales", "nobody");
    ChainList none;
    ASSERT_EQ(s.retrieve(nobody.get(), nullptr, &none), 0);
    // No match is a success with an empty list, not an error.
    EXPECT_EQ(none.size(), 0);
}

// Shows which file names a broker record selects. The files are written directly so that the test
// fixes their exact names, including forms that this platform's build would not write itself.
TEST_F(CertStore, SelectsTheFilesOfABrokerByHostPortAndExchange)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    User u("pam", "sales", "alice");
    std::string h = hash_of("alice", "sales", "pam");
    // One credential per file name, told apart by their fingerprints.
    struct File {
        const char *key;
        std::string name;
        pki::Cert cert;
    };
    std::vector<File> files;
    for (const auto &[key, suffix] : std::vector<std::pair<const char *, std::string>>{
             {"plain", ".0"},
             {"h:2821", "-h!2821.0"},
             {"h:9999", "-h!9999.0"},
             {"h:exchange", "-h!1556!svc!2821.0"},
             {"h:sid-only", "-h!!svc.0"},
             {"other:2821", "-other!2821.0"},
             {"v6:2821", "-##1!2821.0"}}) {  // as a Windows build writes an IPv6 host
        // All share subject and expiry and differ by serial number, so a returned leaf identifies
        // the file it came from.
        files.push_back({key, h + suffix, cred("alice", "sales", "pam", 10L * 86400)});
        write_file(store_dir_ + "/" + files.back().name, files.back().cert.pem());
    }
    // The default port 2821, or 0, takes any file of the host, while 9999 takes that port and the
    // file that names no port. With an exchange, "h!1556!svc" takes its own file, the host's
    // default-port file and the one without an exchange port; "h!1557!svc" loses the first of
    // these because 1556 differs from 1557. The plain file names no broker and is not selected in
    // any row. "::1" finds "##1", where each colon is written as "#".
    struct Row {
        const char *host;
        int port;
        std::set<std::string> want;
    } rows[] = {
        {"h", 2821, {"h:2821", "h:9999", "h:exchange", "h:sid-only"}},
        {"h", 0, {"h:2821", "h:9999", "h:exchange", "h:sid-only"}},
        {"h", 9999, {"h:9999", "h:sid-only"}},
        {"h!1556!svc", 2821, {"h:2821", "h:exchange", "h:sid-only"}},
        {"h!1557!svc", 2821, {"h:2821", "h:sid-only"}},
        {"nowhere", 2821, {}},
        {"::1", 2821, {"v6:2821"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.host) + ":" + std::to_string(r.port));
        Broker b(r.host, r.port);
        ChainList got;
        ASSERT_EQ(s.retrieve(u.get(), b.get(), &got), 0) << error_trace();
        std::set<std::string> keys;
        for (int i = 0; i < got.size(); i++)
            for (const File &f : files)
                if (X509_cmp(got.leaf(i), f.cert.get()) == 0)
                    keys.insert(f.key);
        EXPECT_EQ(keys, r.want);
    }
    // An exchange port without a service name after it is neither a plain host nor a full exchange
    // form, so the call is refused instead of matching by host alone.
    Broker bad("h!1556", 2821);
    ChainList got;
    EXPECT_EQ(s.retrieve(u.get(), bad.get(), &got), QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(has_error(QLNSAT_ERR_INVALIDARG, "brokerinfo is in the invalid format"));
    // On failure the output stays null, so there is nothing for the caller to free.
    EXPECT_EQ(got.list, nullptr);
}

// Covers the three steps by which a renewal picks its file: the one that holds the old
// certificate, else the best match by subject and issuer, else a new name.
TEST_F(CertStore, RenewalReplacesTheFileThatHoldsTheOldCertificate)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    User u("pam", "sales", "alice");
    std::string h = hash_of("alice", "sales", "pam");

    // The old credential sits under a broker's name; its renewal goes exactly there.
    pki::Cert old = cred("alice", "sales", "pam", 5L * 86400);
    Broker b("b1", 2821);
    ASSERT_EQ(s.put(Chain{&old}, u.get(), b.get()), 0);
    pki::Cert renewed = cred("alice", "sales", "pam", 50L * 86400);
    // No broker is given, so by name alone this would go to ".0". The old certificate decides
    // instead, and the file keeps its broker suffix.
    ASSERT_EQ(s.put(Chain{&renewed}, u.get(), nullptr, old.get()), 0) << error_trace();
    EXPECT_EQ(read_file(store_dir_ + "/" + h + "-b1!2821.0"), renewed.pem());
    EXPECT_FALSE(fs::exists(store_dir_ + "/" + h + ".0"));

    // No file holds the old certificate: the valid file of its subject and issuer that expires
    // last (and no earlier than the old one) takes the renewal.
    pki::Cert gone = cred("alice", "sales", "pam", 3L * 86400);
    // Expires after 90 days, later than the 50 days of the file under b1. If the issuer were
    // ignored, this file would be chosen and overwritten.
    pki::Cert other_issuer = cred("alice", "sales", "pam", 90L * 86400, &pki_.root());
    Broker b2("b2", 2821);
    ASSERT_EQ(s.put(Chain{&other_issuer}, u.get(), b2.get()), 0);
    pki::Cert second = cred("alice", "sales", "pam", 80L * 86400);
    // The file under b1 has the right subject and issuer and lasts 50 days, longer than the 3 of
    // the old one, so it takes the new chain.
    ASSERT_EQ(s.put(Chain{&second, &pki_.broker()}, u.get(), nullptr, gone.get()), 0);
    EXPECT_EQ(read_file(store_dir_ + "/" + h + "-b1!2821.0"), second.pem() + pki_.broker().pem());
    EXPECT_EQ(read_file(store_dir_ + "/" + h + "-b2!2821.0"), other_issuer.pem());

    // Nothing of that subject and issuer: the first name.
    Store fresh(dir_.path() + "/fresh", CERTSTORE_KIND_PROFILE);
    ASSERT_EQ(fresh.put(Chain{&renewed}, u.get(), nullptr, gone.get()), 0);
    EXPECT_EQ(read_file(dir_.path() + "/fresh/" + h + ".0"), renewed.pem());
}

// With a tolerance of 300 seconds, a credential that expired 200 seconds ago stays and one that
// expired 400 seconds ago goes. A file without a readable certificate goes too.
TEST_F(CertStore, DeleteExpiredKeepsWhatIsWithinTheTolerance)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE, 300);
    User u("pam", "sales", "alice");
    std::string h = hash_of("alice", "sales", "pam");
    pki::Cert within = cred("alice", "sales", "pam", -200);
    pki::Cert past = cred("alice", "sales", "pam", -400);
    pki::Cert valid = cred("alice", "sales", "pam", 86400);
    write_file(store_dir_ + "/" + h + "-within!1.0", within.pem());
    write_file(store_dir_ + "/" + h + "-past!1.0", past.pem());
    write_file(store_dir_ + "/" + h + "-valid!1.0", valid.pem());
    write_file(store_dir_ + "/" + h + "-garbage!1.0", "unreadable");

    std::vector<std::string> dropped;
    // The callback type is a plain function pointer, so the lambda may not capture; the vector
    // reaches it through the data argument. Each record is "serial/flags", which shows both which
    // certificate was passed and with what flags.
    auto cb = [](void *data, X509 *cert, int flags) -> int {
        static_cast<std::vector<std::string> *>(data)->push_back(
            std::to_string(ASN1_INTEGER_get(X509_get0_serialNumber(cert))) + "/" +
            std::to_string(flags));
        return 0;
    };
    ASSERT_EQ(s.m()->set_session_cache_cb_data(s.get(), &dropped, cb), 0);
    // Starts at 5 to show that the operation adds to the counter instead of setting it: two files
    // removed give 7. A caller therefore has to initialize it.
    int count = 5;
    ASSERT_EQ(s.m()->delete_expired_credentials(s.get(), u.get(), nullptr, &count), 0)
        << error_trace();
    EXPECT_EQ(count, 7);
    EXPECT_TRUE(fs::exists(store_dir_ + "/" + h + "-within!1.0"));
    EXPECT_TRUE(fs::exists(store_dir_ + "/" + h + "-valid!1.0"));
    EXPECT_FALSE(fs::exists(store_dir_ + "/" + h + "-past!1.0"));
    EXPECT_FALSE(fs::exists(store_dir_ + "/" + h + "-garbage!1.0"));
    // Two files were removed but the callback ran once, as the unreadable file has no leaf
    // certificate to pass.
    ASSERT_EQ(dropped.size(), 1u);  // the readable one that went
    EXPECT_EQ(dropped[0], std::to_string(ASN1_INTEGER_get(X509_get0_serialNumber(past.get()))) + "/0");
}

// A null broker selects the user's files with and without a broker suffix, so both of alice's go
// and the count is 2, while bob's file under another hash stays.
TEST_F(CertStore, DeleteCredentialsRemovesOnlyTheUsersFiles)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    User alice("pam", "sales", "alice"), bob("pam", "sales", "bob");
    pki::Cert a1 = cred("alice", "sales", "pam"), a2 = cred("alice", "sales", "pam");
    pki::Cert b1 = cred("bob", "sales", "pam");
    Broker br("b", 2821);
    ASSERT_EQ(s.put(Chain{&a1}, alice.get()), 0);
    ASSERT_EQ(s.put(Chain{&a2}, alice.get(), br.get()), 0);
    ASSERT_EQ(s.put(Chain{&b1}, bob.get()), 0);
    int count = 0;
    ASSERT_EQ(s.m()->delete_credentials(s.get(), alice.get(), nullptr, &count), 0);
    EXPECT_EQ(count, 2);
    ChainList left;
    ASSERT_EQ(s.m()->get_all_cert_chains(s.get(), &left.list), 0);
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(X509_cmp(left.leaf(0), b1.get()), 0);
}

// The operation is given just a certificate, with no user or broker, so it has to work out which
// names to search and then compare certificates, not names.
TEST_F(CertStore, DeleteCredentialFindsTheFileByFingerprint)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    // A "qx" user's credential names its domain with the broker; the store keeps it under the
    // short domain of the user record.
    User qx("qx", "dom", "u");
    pki::Cert c = cred("u", "dom@broker.example", "qx");
    ASSERT_EQ(s.put(Chain{&c}, qx.get()), 0);
    ASSERT_TRUE(fs::exists(store_dir_ + "/" + hash_of("u", "dom", "qx") + ".0"));
    pki::Cert sibling = cred("u", "dom@broker.example", "qx");  // same subject, other cert
    // The file's name would fit this certificate as well. Refusing it shows that a match needs the
    // very certificate; a match on the subject would delete the wrong credential.
    EXPECT_EQ(s.m()->delete_credential(s.get(), sibling.get()), QLNSAT_ERR_NOTFOUND);
    EXPECT_TRUE(has_error(QLNSAT_ERR_NOTFOUND, "Unable find the cred to delete"));
    ASSERT_EQ(s.m()->delete_credential(s.get(), c.get()), 0) << error_trace();
    EXPECT_FALSE(fs::exists(store_dir_ + "/" + hash_of("u", "dom", "qx") + ".0"));

    // A pam user's credential is found under its own subject.
    User pam("pam", "sales", "alice");
    pki::Cert p = cred("alice", "sales", "pam");
    Broker br("b", 2821);
    ASSERT_EQ(s.put(Chain{&p}, pam.get(), br.get()), 0);
    // The file has a broker suffix that the call knows nothing about, so the search must cover all
    // names that start with the hash.
    ASSERT_EQ(s.m()->delete_credential(s.get(), p.get()), 0);
    EXPECT_EQ(names_in(store_dir_).count(hash_of("alice", "sales", "pam") + "-b!2821.0"), 0u);
}

// A shared hash does not mean a shared subject, so the store must look inside a file before
// replacing it. Real collisions are hard to produce; the test writes another subject's credential
// under alice's name instead.
TEST_F(CertStore, AnotherSubjectsFileOfTheSameHashIsNeverOverwritten)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    User u("pam", "sales", "alice");
    std::string h = hash_of("alice", "sales", "pam");
    // As if another subject's credential had the same hash.
    pki::Cert stranger = cred("mallory", "x", "pam");
    write_file(store_dir_ + "/" + h + ".0", stranger.pem());
    pki::Cert mine = cred("alice", "sales", "pam");
    ASSERT_EQ(s.put(Chain{&mine}, u.get()), 0) << error_trace();
    EXPECT_EQ(read_file(store_dir_ + "/" + h + ".0"), stranger.pem());
    EXPECT_EQ(read_file(store_dir_ + "/" + h + ".1"), mine.pem());
    // The next write of the same subject replaces its own file.
    pki::Cert again = cred("alice", "sales", "pam");
    // Passes over ".0" for its foreign subject and stops at ".1", which holds alice's own
    // credential. Taking the next free number instead would add a file with every renewal.
    ASSERT_EQ(s.put(Chain{&again}, u.get()), 0);
    EXPECT_EQ(read_file(store_dir_ + "/" + h + ".1"), again.pem());
    EXPECT_EQ(read_file(store_dir_ + "/" + h + ".0"), stranger.pem());
}

// The subject of a file's first certificate, read without decoding the certificate's key: the
// same subject the chain reader gives as the leaf, and the same code where it gives none.
TEST_F(CertStore, LeafSubjectOfAFileIsTheChainReadersLeafSubject)
{
    pki::Cert leaf = cred("alice", "sales", "pam");
    pki::Cert other = cred("bob", "sales", "pam");
    // A version 1 certificate has no version field before its serial number.
    X509 *v1 = X509_dup(leaf.get());
    // The version is among the signed fields, so the certificate is signed again below. The leaf's
    // own key is used, not the issuer's, as only the subject is compared here.
    ASSERT_TRUE(X509_set_version(v1, X509_VERSION_1));
    ASSERT_GT(X509_sign(v1, leaf.key().get(), EVP_sha256()), 0);
    std::string v1_pem = pki::cert_pem(v1);
    X509_free(v1);
    // A trusted form carrying a trust setting of its own.
    X509 *aux = X509_dup(leaf.get());
    // In the trusted form OpenSSL writes the trust settings after the certificate inside the same
    // PEM item, so the reader has to accept data that follows the certificate.
    X509_add1_trust_object(aux, OBJ_nid2obj(NID_client_auth));
    std::string aux_pem = pki::cert_pem(aux, true);
    X509_free(aux);
    // The PEM markers are well formed but the content is no certificate. Both readers must go on
    // to the next item instead of giving up on the file.
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nMIIBAAAAAAAAAAAA\n-----END CERTIFICATE-----\n";
    const std::string link = dir_.file("link");
    // The target is written later, just before the loop; a symbolic link can be made before its
    // target exists.
    ASSERT_EQ(symlink(dir_.file("chain").c_str(), link.c_str()), 0);

    // Both readers run on the same path for each row. A row with a path ignores its content, and
    // subject_of points to a certificate that outlives the table.
    struct Row {
        const char *name;
        std::string content;  // written to "file" unless a path is given
        const char *path;
        int nofollow;
        const pki::Cert *subject_of;  // null: no subject, the chain reader's code
    };
    const std::vector<Row> rows = {
        {"a chain as the store writes it", leaf.pem() + pki_.broker().pem() + pki_.root().pem(),
         nullptr, 0, &leaf},
        {"a version 1 certificate", v1_pem + other.pem(), nullptr, 0, &leaf},
        {"another kind of item first", leaf.key().public_pem() + other.pem(), nullptr, 0, &other},
        {"a damaged certificate first", damaged + other.pem(), nullptr, 0, &other},
        {"the trusted form", aux_pem, nullptr, 0, &leaf},
        {"no certificate", leaf.key().public_pem(), nullptr, 0, nullptr},
        {"an empty file", "", nullptr, 0, nullptr},
        {"a missing file", "", "missing", 0, nullptr},
        {"a link where links are refused", "", "link", 1, nullptr},
        {"a link where links are followed", "", "link", 0, &leaf},
    };
    write_file(dir_.file("chain"), leaf.pem() + other.pem());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = row.path != nullptr ? dir_.file(row.path) : dir_.file("file");
        // Rows with a path of their own must not be written: the "missing" file would come into
        // being, and writing to the link would change its target.
        if (row.path == nullptr)
            write_file(path, row.content);
        X509_NAME *name = nullptr;
        STACK_OF(X509) *chain = nullptr;
        int rc = certstore_read_leaf_subject(path.c_str(), row.nofollow, &name);
        int chain_rc = certstore_read_chain(path.c_str(), row.nofollow, &chain);
        if (row.subject_of == nullptr) {
            EXPECT_NE(rc, 0);
            // The codes are compared with each other and not with a constant, because the cause
            // differs between rows: an open that fails gives another code than a file without
            // certificates.
            EXPECT_EQ(rc, chain_rc);
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_EQ(rc, 0);
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(X509_NAME_cmp(name, X509_get_subject_name(row.subject_of->get())), 0);
            ASSERT_EQ(chain_rc, 0);
            EXPECT_EQ(X509_NAME_cmp(name, X509_get_subject_name(sk_X509_value(chain, 0))), 0);
        }
        // Both calls accept null, so rows without a subject need no branch.
        X509_NAME_free(name);
        sk_X509_pop_free(chain, X509_free);
    }
}

// An empty stack and a null one are separate cases, and both must be refused before anything is
// written.
TEST_F(CertStore, ChainWithoutCertificatesIsRefused)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    User u("pam", "sales", "alice");
    Chain empty{};
    EXPECT_EQ(s.put(empty, u.get()), QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(has_error(QLNSAT_ERR_INVALIDARG, "cert_chain is invalid"));
    EXPECT_EQ(s.m()->store_certificate_chain(s.get(), nullptr, u.get(), nullptr, nullptr),
              QLNSAT_ERR_INVALIDARG);
    // These two entries come from creating the store; a leftover temporary file would make the
    // sets differ.
    std::set<std::string> expected{"CertStore.lock", "trusted"};
    EXPECT_EQ(names_in(store_dir_), expected);
}

// A trust point is compared with its expected SHA-1 before it is written. The wrong digest is the
// real digest of another certificate, so it has the right length and fails on its value alone.
TEST_F(CertStore, TrustPointWithAWrongDigestIsRefusedAndNothingWritten)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    std::string tdir = store_dir_ + "/trusted";
    std::string other = pki_.broker().sha1();
    EXPECT_EQ(s.m()->add_trustpoint(s.get(), pki_.root().get(),
                                    reinterpret_cast<const unsigned char *>(other.data())),
              QLNSAT_ERR_ROOTHASH);
    EXPECT_TRUE(has_error(QLNSAT_ERR_ROOTHASH, "Hash provided doesn't match cert's hash"));
    EXPECT_TRUE(names_in(tdir).empty());

    std::string right = pki_.root().sha1();
    ASSERT_EQ(s.m()->add_trustpoint(s.get(), pki_.root().get(),
                                    reinterpret_cast<const unsigned char *>(right.data())),
              0)
        << error_trace();
    std::string name = pki::old_hash(X509_get_subject_name(pki_.root().get())) + ".0";
    EXPECT_EQ(names_in(tdir), std::set<std::string>{name});
    EXPECT_EQ(read_file(tdir + "/" + name), pki_.root().pem());
    EXPECT_EQ(mode_of(tdir + "/" + name), 0600u);

    // The trusted directory works as a CA path for the real tool.
    std::string leaf = pki_.write("leaf.pem", cred("a", "b", "pam").pem());
    // The stored root is the trust anchor, and the broker's certificate is passed as an untrusted
    // intermediate that links the leaf to it. Verification then fails if the stored file is not a
    // usable PEM certificate.
    pki::ToolResult r = pki::openssl({"verify", "-CAfile", tdir + "/" + name, "-untrusted",
                                      pki_.broker_file(), leaf});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Two roots share a subject, and so a file name, but have different keys; one became valid ten
// days ago, the other one day ago. Both orders of adding must end with the newer one in the file.
TEST_F(CertStore, ANewerRootOfTheSameSubjectReplacesAnOlderOneNeverTheReverse)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    std::string tdir = store_dir_ + "/trusted";
    pki::Spec spec;
    spec.subject = pki::Name::common("Rotating Root");
    spec.type = pki::Type::Root;
    spec.not_before = -10 * 86400;
    pki::Cert older = pki::issue(spec, pki::shared_key(0), nullptr);
    spec.not_before = -86400;
    spec.serial = 2;
    pki::Cert newer = pki::issue(spec, pki::shared_key(1), nullptr);
    std::string file = tdir + "/" + pki::old_hash(X509_get_subject_name(newer.get())) + ".0";

    ASSERT_EQ(s.m()->add_trustpoint(s.get(), newer.get(), nullptr), 0);
    // Adding the older root reports success although the file stays as it was, so a return of 0
    // does not prove that this certificate was written.
    ASSERT_EQ(s.m()->add_trustpoint(s.get(), older.get(), nullptr), 0);
    EXPECT_EQ(read_file(file), newer.pem());
    ASSERT_EQ(s.m()->add_trustpoint(s.get(), newer.get(), nullptr), 0);
    // Adding the same root again must not create a second numbered file.
    EXPECT_EQ(names_in(tdir).size(), 1u);

    Store s2(dir_.path() + "/other", CERTSTORE_KIND_PROFILE);
    std::string file2 = dir_.path() + "/other/trusted/" +
                        pki::old_hash(X509_get_subject_name(newer.get())) + ".0";
    ASSERT_EQ(s2.m()->add_trustpoint(s2.get(), older.get(), nullptr), 0);
    ASSERT_EQ(s2.m()->add_trustpoint(s2.get(), newer.get(), nullptr), 0);
    EXPECT_EQ(read_file(file2), newer.pem());
}

// Places a stranger's root under the name that the real root would get. Adding must move on to
// ".1", and removing must find the certificate there and leave ".0" alone.
TEST_F(CertStore, TrustPointsOfACollidingHashLiveSideBySide)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    std::string tdir = store_dir_ + "/trusted";
    std::string h = pki::old_hash(X509_get_subject_name(pki_.root().get()));
    pki::Spec spec;
    spec.subject = pki::Name::common("Stranger Root");
    spec.type = pki::Type::Root;
    pki::Cert stranger = pki::issue(spec, pki::shared_key(3), nullptr);
    write_file(tdir + "/" + h + ".0", stranger.pem());

    ASSERT_EQ(s.m()->add_trustpoint(s.get(), pki_.root().get(), nullptr), 0) << error_trace();
    EXPECT_EQ(read_file(tdir + "/" + h + ".0"), stranger.pem());
    EXPECT_EQ(read_file(tdir + "/" + h + ".1"), pki_.root().pem());
    STACK_OF(X509) *all = nullptr;
    ASSERT_EQ(s.m()->get_all_trustpoints(s.get(), &all), 0);
    // The stranger is listed as well, although its file name does not match its own subject hash:
    // listing goes by the files' contents.
    EXPECT_EQ(sk_X509_num(all), 2);
    sk_X509_pop_free(all, X509_free);

    ASSERT_EQ(s.m()->remove_trustpoint(s.get(), pki_.root().get()), 0) << error_trace();
    EXPECT_FALSE(fs::exists(tdir + "/" + h + ".1"));
    EXPECT_EQ(read_file(tdir + "/" + h + ".0"), stranger.pem());
    EXPECT_EQ(s.m()->remove_trustpoint(s.get(), pki_.root().get()), QLNSAT_ERR_NOTFOUND);
    EXPECT_TRUE(has_error(QLNSAT_ERR_NOTFOUND, "Unable to find the trustpoint to remove"));
}

// Only self-signed certificates of a chain can become trust points. Finding none is an error, not
// a success with a count of 0.
TEST_F(CertStore, TrustFromAChainAddsItsSelfSignedCertificates)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    std::string tdir = store_dir_ + "/trusted";
    pki::Cert leaf = cred("a", "b", "pam");
    // Starts at -1 so that the 0 checked below must have been written by the failing call itself.
    int added = -1;
    Chain no_root{&leaf, &pki_.broker()};
    EXPECT_EQ(s.m()->add_trustpoint_from_chain(s.get(), no_root.sk, nullptr, 0, 3, &added),
              QLNSAT_ERR_ROOTHASH);
    EXPECT_TRUE(has_error(QLNSAT_ERR_ROOTHASH, "No root trusted added"));
    EXPECT_EQ(added, 0);

    pki::Spec spec;
    spec.subject = pki::Name::common("Second Root");
    spec.type = pki::Type::Root;
    pki::Cert second = pki::issue(spec, pki::shared_key(3), nullptr);
    Chain with_roots{&leaf, &pki_.broker(), &pki_.root(), &second};
    ASSERT_EQ(s.m()->add_trustpoint_from_chain(s.get(), with_roots.sk, nullptr, 0, 3, &added), 0);
    // Four certificates go in, and the leaf and the broker are skipped because others issued them,
    // which leaves 2.
    EXPECT_EQ(added, 2);
    EXPECT_EQ(names_in(tdir).size(), 2u);

    // With digests only the roots whose fingerprint is listed are added.
    Store d(dir_.path() + "/digests", CERTSTORE_KIND_PROFILE);
    // The first digest belongs to the leaf, which is in the chain but is not self-signed, so being
    // listed is not enough. The first root is self-signed but not listed. Only the second root
    // meets both conditions. The strings must outlive the pointers taken into them.
    std::string wrong = leaf.sha1(), right = second.sha1();
    const unsigned char *digests[] = {reinterpret_cast<const unsigned char *>(wrong.data()),
                                      reinterpret_cast<const unsigned char *>(right.data())};
    ASSERT_EQ(d.m()->add_trustpoint_from_chain(d.get(), with_roots.sk, digests, 2, 0, &added), 0);
    EXPECT_EQ(added, 1);
    EXPECT_EQ(names_in(dir_.path() + "/digests/trusted"),
              std::set<std::string>{pki::old_hash(X509_get_subject_name(second.get())) + ".0"});
    // One null entry makes the whole call invalid, even though the other digest is usable.
    const unsigned char *holes[] = {digests[0], nullptr};
    EXPECT_EQ(d.m()->add_trustpoint_from_chain(d.get(), with_roots.sk, holes, 2, 0, &added),
              QLNSAT_ERR_INVALIDARG);
    EXPECT_TRUE(has_error(QLNSAT_ERR_INVALIDARG, "invalid hashes arg"));
}

// With a tolerance of 300 seconds, a root that expired an hour ago is left out and one that
// expired 100 seconds ago is listed. Adding succeeds for both, so the filter works on listing.
TEST_F(CertStore, TrustPointsListedAreTheValidOnes)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE, 300);
    pki::Spec spec;
    spec.subject = pki::Name::common("Expired Root");
    spec.type = pki::Type::Root;
    spec.not_before = -10 * 86400;
    spec.not_after = -3600;
    pki::Cert expired = pki::issue(spec, pki::shared_key(3), nullptr);
    spec.subject = pki::Name::common("Just Expired Root");
    spec.not_after = -100;
    pki::Cert within = pki::issue(spec, pki::shared_key(3), nullptr);
    for (const pki::Cert *c : std::initializer_list<const pki::Cert *>{&pki_.root(), &expired, &within})
        ASSERT_EQ(s.m()->add_trustpoint(s.get(), c->get(), nullptr), 0);
    // Holds no certificate, so listing has to skip it without failing.
    write_file(store_dir_ + "/trusted/junk.0", "junk");
    STACK_OF(X509) *all = nullptr;
    ASSERT_EQ(s.m()->get_all_trustpoints(s.get(), &all), 0);
    std::set<std::string> subjects;
    for (int i = 0; i < sk_X509_num(all); i++) {
        Str t;
        get_subject_name(sk_X509_value(all, i), &t.s);
        subjects.insert(t.str());
    }
    sk_X509_pop_free(all, X509_free);
    // The fixture's root is named after its place among the process's authorities.
    Str root;
    get_subject_name(pki_.root().get(), &root.s);
    EXPECT_EQ(subjects, (std::set<std::string>{root.str(), "/CN=Just Expired Root"}));
    Str tdir;
    ASSERT_EQ(s.m()->get_trusted_store_directory(s.get(), &tdir.s), 0);
    EXPECT_EQ(tdir.str(), store_dir_ + "/trusted");
}

// Compares the kinds by what they create. A system store has no "trusted" subdirectory and reports
// its own directory as the trusted one.
TEST_F(CertStore, StoreKindsTheirDirectoriesAndModes)
{
    std::string sys = dir_.path() + "/sys";
    Store system(sys, CERTSTORE_KIND_SYSTEM);
    ASSERT_NE(system.get(), nullptr);
    EXPECT_FALSE(fs::exists(sys + "/trusted"));
    EXPECT_TRUE(fs::exists(sys + "/CertStore.lock"));
    Str t;
    ASSERT_EQ(system.m()->get_trusted_store_directory(system.get(), &t.s), 0);
    EXPECT_EQ(t.str(), sys);

    // The local-host-credential directory is made world-writable with the sticky bit; one that
    // exists keeps its mode. Its files are readable by every local peer.
    std::string lhc = dir_.path() + "/parent/QLNSat_lhc";
    {
        // The parent directory does not exist either, so creation has to make both levels.
        Store fresh(lhc, CERTSTORE_KIND_LHC);
        ASSERT_NE(fresh.get(), nullptr) << error_trace();
        EXPECT_EQ(mode_of(lhc), 01777u);
        // This kind has just the thread lock, so no lock file may appear in the shared directory.
        EXPECT_FALSE(fs::exists(lhc + "/CertStore.lock"));
        User u("localhost", "host.example", "alice");
        pki::Cert c = cred("alice", "host.example", "localhost");
        ASSERT_EQ(fresh.put(Chain{&c}, u.get()), 0);
        EXPECT_EQ(mode_of(lhc + "/" + hash_of("alice", "host.example", "localhost") + ".0"), 0744u);
    }
    std::string existing = dir_.path() + "/existing";
    fs::create_directory(existing);
    // Sets the mode explicitly, because the one given at creation depends on the process's umask.
    chmod(existing.c_str(), 0750);
    Store kept(existing, CERTSTORE_KIND_LHC);
    ASSERT_NE(kept.get(), nullptr);
    EXPECT_EQ(mode_of(existing), 0750u);

    qlnsat_store_details_t bad{QLNSAT_STORE_FILE, const_cast<char *>(sys.c_str()), nullptr, 1};
    EXPECT_EQ(certstore_new(nullptr, &bad, CERTSTORE_KIND_PROFILE, 0), nullptr);
    EXPECT_TRUE(has_error(QLNSAT_ERR_INVALIDARG, "store_details NULL or it's fields incorrect"));
    // Resets the first bad field so that the next refusal can come only from the store type.
    bad.obfuscated = 0;
    bad.store_type = QLNSAT_STORE_MEMORY;
    EXPECT_EQ(certstore_new(nullptr, &bad, CERTSTORE_KIND_PROFILE, 0), nullptr);
}

// Needs root because giving a file away does. Name ".0" is a regular file of another owner and
// ".1" is a link, so each fails one of the two conditions for a file to count.
TEST_F(CertStore, OtherUsersFilesInTheSharedDirectoryAreNotTakenForOurs)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to give a file to another user";
    std::string lhc = dir_.path() + "/QLNSat_lhc";
    Store s(lhc, CERTSTORE_KIND_LHC);
    User u("localhost", "host.example", "alice");
    std::string h = hash_of("alice", "host.example", "localhost");
    // Another local user planted a credential of our subject under our name, and a link.
    pki::Cert planted = cred("alice", "host.example", "localhost");
    write_file(lhc + "/" + h + ".0", planted.pem());
    ASSERT_EQ(chown((lhc + "/" + h + ".0").c_str(), 65534, 65534), 0);
    std::string target = dir_.path() + "/victim";
    write_file(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), (lhc + "/" + h + ".1").c_str()), 0);

    ChainList got;
    ASSERT_EQ(s.retrieve(u.get(), nullptr, &got), 0);
    EXPECT_EQ(got.size(), 0);

    pki::Cert mine = cred("alice", "host.example", "localhost");
    ASSERT_EQ(s.put(Chain{&mine}, u.get()), 0) << error_trace();
    EXPECT_EQ(read_file(lhc + "/" + h + ".0"), planted.pem());
    EXPECT_EQ(read_file(target), "precious");
    // Files of others are ignored on reading, but their names remain taken. The write passes ".0"
    // and ".1" and uses ".2", without replacing the planted file or writing through the link.
    EXPECT_EQ(read_file(lhc + "/" + h + ".2"), mine.pem());
    ChainList again;
    ASSERT_EQ(s.retrieve(u.get(), nullptr, &again), 0);
    ASSERT_EQ(again.size(), 1);
    EXPECT_EQ(X509_cmp(again.leaf(0), mine.get()), 0);

    int count = 0;
    ASSERT_EQ(s.m()->delete_credentials(s.get(), u.get(), nullptr, &count), 0);
    // Three names carry the hash, but only ".2" is the caller's, so the count is 1 and the other
    // two stay.
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(fs::exists(lhc + "/" + h + ".0"));
    EXPECT_TRUE(fs::is_symlink(lhc + "/" + h + ".1"));
}

// Drops the (child) process to the unprivileged uid and gid given.
bool become(uid_t uid)
{
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. Each step runs only if the one before succeeded, and the last test confirms the
    // effective user.
    return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 && geteuid() == uid;
}

TEST_F(CertStore, AnotherUsersTemporaryFileInTheSharedDirectoryDoesNotBlockOurStore)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs two unprivileged users";
    // The unprivileged children must be able to pass through the temporary directory to reach the
    // store below it.
    chmod(dir_.path().c_str(), 0755);
    std::string lhc = dir_.path() + "/QLNSat_lhc";
    { Store made(lhc, CERTSTORE_KIND_LHC); ASSERT_NE(made.get(), nullptr) << error_trace(); }
    // The sticky bit is what the test depends on: it keeps one user from removing or renaming
    // another user's file in this directory.
    ASSERT_EQ(mode_of(lhc), 01777u);
    constexpr uid_t kOther = at_test::kNobody, kUser = 4242;
    const std::string h = hash_of("alice", "host.example", "localhost");
    const std::string planted = lhc + "/new_" + h + ".0";

    // Another local user takes the temporary name the store once used for alice's file.
    ASSERT_EQ(at_test::run_in_child([&] {
        if (!become(kOther))
            return at_test::kChildCannotSetUp;
        // Exclusive creation makes sure the file belongs to this user. The next writer can neither
        // open it for writing nor remove it, so a fixed temporary name would block that writer.
        int fd = open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && write(fd, "mine", 4) == 4 && close(fd) == 0 ? 0 : 1;
    }), 0);

    pki::Cert mine = cred("alice", "host.example", "localhost");
    ASSERT_EQ(at_test::run_in_child([&] {
        if (!become(kUser))
            return at_test::kChildCannotSetUp;
        // The store is opened after the change of user, so ownership is judged against the new
        // effective user. Exit code 1 means opening or storing failed, 2 that the credential did
        // not come back.
        Store s(lhc, CERTSTORE_KIND_LHC);
        User u("localhost", "host.example", "alice");
        if (s.get() == nullptr || s.put(Chain{&mine}, u.get()) != 0)
            return 1;
        ChainList got;
        if (s.retrieve(u.get(), nullptr, &got) != 0 || got.size() != 1 ||
            X509_cmp(got.leaf(0), mine.get()) != 0)
            return 2;
        return 0;
    }), 0);

    struct stat st {};
    // Uses lstat so that a link under this name would be reported as itself and not as its target.
    ASSERT_EQ(lstat((lhc + "/" + h + ".0").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0744u);
    EXPECT_EQ(read_file(lhc + "/" + h + ".0"), mine.pem());
    EXPECT_EQ(read_file(planted), "mine");
    // Nothing of the write is left behind but the other user's file.
    for (const std::string &n : names_in(lhc))
        EXPECT_TRUE(n.rfind("new_", 0) != 0 || lhc + "/" + n == planted) << n;
}

TEST_F(CertStore, LocalHostCredentialDirectoryFromTheEnvironment)
{
    const char *saved = getenv("KQR_LHC_DIR");
    // Copies the value because the pointer from getenv may no longer hold it after setenv.
    std::string keep = saved != nullptr ? saved : "";
    setenv("KQR_LHC_DIR", dir_.path().c_str(), 1);
    Str out;
    ASSERT_EQ(get_common_folder_path(&out.s), 0);
    EXPECT_EQ(out.str(), dir_.path() + "/QLNSat_lhc");
    unsetenv("KQR_LHC_DIR");
    ASSERT_EQ(get_common_folder_path(&out.s), 0);
    EXPECT_EQ(out.str(), "/var/QLNSat_lhc");
    EXPECT_NE(at_test::log_text().find("Using default LHC (/var/QLNSat_lhc) dir"), std::string::npos);
    if (saved != nullptr)
        setenv("KQR_LHC_DIR", keep.c_str(), 1);
    EXPECT_STREQ(get_dir_separator(), "/");
}

// Runs the probe (copied to dir, set-user-id root when asked) as the unprivileged user with
// KQR_LHC_DIR set, and returns what it printed.
std::string run_lhc_probe(const std::string &dir, bool setuid_root)
{
    std::string probe = dir + "/probe";
    // The copy can be given root's ownership and the set-user-id bit without touching the built
    // program. Overwriting is allowed because the test calls this twice on one directory.
    fs::copy_file(LHC_DIR_PROBE, probe, fs::copy_options::overwrite_existing);
    // The owner is set before the mode, since changing the owner can clear the set-user-id bit.
    if (chown(probe.c_str(), 0, 0) != 0 || chmod(probe.c_str(), setuid_root ? 04755 : 0755) != 0)
        return "skip";
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe";
    int rc = at_test::run_in_child([&]() -> int {
        close(fds[0]);
        dup2(fds[1], 1);
        if (!at_test::become_nobody())
            return at_test::kChildCannotSetUp;
        // The variable is set after the change of user, and execl passes it on with the rest of
        // the environment.
        setenv("KQR_LHC_DIR", "/tmp/chosen-by-caller", 1);
        execl(probe.c_str(), probe.c_str(), static_cast<char *>(nullptr));
        // Reached only when execl fails, which the caller sees as "exit 3" instead of a path.
        return 3;
    });
    // The parent's write end has to be closed before the loop, or read would wait for more data
    // and not report the end.
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (rc == at_test::kChildCannotSetUp)
        return "skip";
    return rc == 0 ? out : "exit " + std::to_string(rc);
}

TEST_F(CertStore, SetUserIdProcessIgnoresTheLocalHostCredentialVariable)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a set-user-id program";
    chmod(dir_.path().c_str(), 0755);
    struct statvfs vfs;
    // On a nosuid mount the kernel ignores the set-user-id bit, so the second run would behave
    // like the first and prove nothing.
    if (statvfs(dir_.path().c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOSUID))
        GTEST_SKIP() << "temporary directory is mounted nosuid";
    // The control run: without the bit the variable must be honoured, which shows that the default
    // in the second run is caused by the privilege and not by a lost variable.
    std::string plain = run_lhc_probe(dir_.path(), false);
    if (plain == "skip")
        GTEST_SKIP() << "cannot change to an unprivileged user";
    EXPECT_EQ(plain, "/tmp/chosen-by-caller/QLNSat_lhc\n");
    EXPECT_EQ(run_lhc_probe(dir_.path(), true), "/var/QLNSat_lhc\n");
}

TEST_F(CertStore, ComparesAndDeduplicatesChains)
{
    pki::Cert a = cred("a", "d", "pam"), b = cred("b", "d", "pam");
    // ab and ab2 hold the same certificates in different stacks, so equality has to come from the
    // certificates and not the pointers; ba holds them in reverse order.
    Chain ab{&a, &pki_.broker()}, ab2{&a, &pki_.broker()}, ba{&pki_.broker(), &a}, e1{}, e2{};
    EXPECT_EQ(compare_credentials(ab.sk, ab.sk), 2);
    EXPECT_EQ(compare_credentials(ab.sk, ab2.sk), 2);
    EXPECT_EQ(compare_credentials(ab.sk, ba.sk), -1);
    // Two empty chains are equal with a count of 0, so callers must test for -1 and not for 0 to
    // detect a difference.
    EXPECT_EQ(compare_credentials(e1.sk, e2.sk), 0);

    ChainList list;
    list.list = sk_STACK_OF_X509_new_null();
    auto push = [&](std::initializer_list<const pki::Cert *> certs) {
        // Each chain is a stack of its own with its own references, because remove_duplicates
        // frees the ones it drops.
        STACK_OF(X509) *c = sk_X509_new_null();
        for (const pki::Cert *x : certs)
            sk_X509_push(c, x->up_ref());
        sk_STACK_OF_X509_push(list.list, c);
    };
    push({&a, &pki_.broker()});
    push({&b});
    push({&a, &pki_.broker()});
    push({&a, &pki_.broker()});
    push({&b});
    // The order is a, b, a, a, b. The two adjacent repeats show that removing one entry does not
    // skip the one that moves into its place. The first of each kind remains, giving a, b.
    ASSERT_EQ(remove_duplicates(list.list), 0);
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(X509_cmp(list.leaf(0), a.get()), 0);
    EXPECT_EQ(X509_cmp(list.leaf(1), b.get()), 0);

    // Expiry order, including the years from 2050 on.
    pki::Cert y2049 = cred("a", "d", "pam", 24L * 365 * 86400);
    pki::Cert y2060 = cred("a", "d", "pam", 35L * 365 * 86400);
    // The sign is the reverse of strcmp's: 1 means that the first expires earlier. X.509 encodes
    // times from 2050 on in a different type with a four-digit year, so the order must come from
    // the time and not from its text.
    EXPECT_EQ(cert_compare(y2049.get(), y2060.get()), 1);
    EXPECT_EQ(cert_compare(y2060.get(), y2049.get()), -1);
    EXPECT_EQ(cert_compare(y2060.get(), y2060.get()), 0);
    // A null certificate counts as the earliest expiry, so it sorts behind any real one when the
    // latest comes first.
    EXPECT_EQ(cert_compare(nullptr, y2049.get()), 1);
    EXPECT_EQ(cert_compare(y2049.get(), nullptr), -1);
    EXPECT_EQ(cert_compare(nullptr, nullptr), 0);
}

TEST_F(CertStore, OlderMaterialStaysReadable)
{
    // A credential of the older kind (RSA-1024, SHA-1) written by an earlier version.
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    User u("pam", "sales", "alice");
    pki::Spec spec;
    spec.subject = pki::Name::user("alice", "sales", "pam");
    spec.type = pki::Type::Credential;
    spec.digest = EVP_sha1();
    pki::Cert old = pki::issue(spec, pki::generate_key(1024), nullptr);
    // Written directly, so that reading alone is tested: retrieval must not reject a credential
    // for its key length or digest.
    write_file(store_dir_ + "/" + hash_of("alice", "sales", "pam") + ".0", old.pem());
    ChainList got;
    ASSERT_EQ(s.retrieve(u.get(), nullptr, &got), 0);
    ASSERT_EQ(got.size(), 1);
    EXPECT_EQ(X509_cmp(got.leaf(0), old.get()), 0);
}

// Three child processes rewrite one file while the parent reads it. Every chain has two
// certificates, so a partly written file would show up as a chain of another length.
TEST_F(CertStore, WritersInSeveralProcessesNeverLeaveAPartialFile)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    User u("pam", "sales", "alice");
    std::vector<std::string> pems;
    std::vector<pki::Cert> certs;
    for (int i = 0; i < 4; i++) {
        certs.push_back(cred("alice", "sales", "pam", (10L + i) * 86400));
        pems.push_back(certs.back().pem() + pki_.broker().pem());
    }
    std::vector<pid_t> kids;
    for (int k = 0; k < 3; k++) {
        pid_t pid = fork();
        if (pid == 0) {
            // The child opens its own store, as a separate program would, instead of using the one
            // inherited from the parent.
            Store child(store_dir_, CERTSTORE_KIND_PROFILE);
            int bad = 0;
            for (int i = 0; i < 40; i++) {
                // The offset k makes the children start on different chains: child 0 begins with
                // chain 0, child 2 with chain 2.
                const pki::Cert &c = certs[static_cast<size_t>((i + k) % 4)];
                Chain chain{&c, &pki_.broker()};
                bad += child.put(chain, u.get()) != 0;
            }
            // Leaves at once, so the child does not run the fixture's teardown or the rest of the
            // test program, which belong to the parent.
            _exit(bad == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    std::string path = store_dir_ + "/" + hash_of("alice", "sales", "pam") + ".0";
    // Read for as long as the writers run (a reader that only ever sees whole files or none
    // is what the store promises), then once more after they are all done.
    auto read_whole = [&](int *reads) {
        ChainList got;
        ASSERT_EQ(s.retrieve(u.get(), nullptr, &got), 0);
        // An empty result is allowed here, because a read may come before the first write. The
        // count goes out through a pointer, since the ASSERT macros need a function that returns
        // void.
        if (got.size() == 1) {
            ++*reads;
            EXPECT_EQ(sk_X509_num(got.chain(0)), 2);
        }
    };
    int reads = 0;
    std::vector<int> statuses;
    size_t running = kids.size();
    std::vector<bool> done(kids.size(), false);
    // The bound keeps a stuck child from making this loop endless; children still running after it
    // are waited for below.
    for (int round = 0; running > 0 && round < 100000; round++) {
        read_whole(&reads);
        for (size_t k = 0; k < kids.size(); k++) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs. The done flag keeps a child
            // that was already collected from being waited for again.
            if (!done[k] && waitpid(kids[k], &status, WNOHANG) == kids[k]) {
                done[k] = true;
                running--;
                statuses.push_back(status);
            }
        }
    }
    for (size_t k = 0; k < kids.size(); k++) {
        int status = 0;
        if (!done[k] && waitpid(kids[k], &status, 0) == kids[k])
            statuses.push_back(status);
    }
    ASSERT_EQ(statuses.size(), kids.size());
    for (int status : statuses)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int final_reads = 0;
    read_whole(&final_reads);
    // With the writers gone the file must exist, so exactly one read is required here.
    EXPECT_EQ(final_reads, 1);
    std::string final_text = read_file(path);
    // Which writer came last is not determined, so any of the four complete texts is accepted, but
    // no mixture of them.
    EXPECT_NE(std::find(pems.begin(), pems.end(), final_text), pems.end());
    for (const std::string &n : names_in(store_dir_))
        EXPECT_NE(n.rfind("new_", 0), 0u) << n;
}

#ifndef AT_SINGLE_THREADED
// Eight threads use one store object at once, each with its own subject, so a wrong number of
// chains in a thread points to interference and not to another thread's write.
TEST_F(CertStore, ThreadsShareOneStore)
{
    Store s(store_dir_, CERTSTORE_KIND_PROFILE);
    std::vector<pki::Cert> certs;
    for (int i = 0; i < 8; i++)
        certs.push_back(cred("user" + std::to_string(i), "d", "pam"));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        // The index is captured by value, as the loop changes t while the threads run.
        threads.emplace_back([&, t] {
            User u("pam", "d", "user" + std::to_string(t));
            for (int i = 0; i < 20; i++) {
                Chain chain{&certs[static_cast<size_t>(t)]};
                if (s.put(chain, u.get()) != 0)
                    failures++;
                ChainList got;
                if (s.retrieve(u.get(), nullptr, &got) != 0 || got.size() != 1)
                    failures++;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    ChainList all;
    ASSERT_EQ(s.m()->get_all_cert_chains(s.get(), &all.list), 0);
    EXPECT_EQ(all.size(), 8);
}
#endif

}  // namespace
