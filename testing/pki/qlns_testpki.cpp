// The test PKI, built on OpenSSL alone.
#include "pki/qlns_testpki.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <mutex>
#include <stdexcept>

#ifndef QLNS_OPENSSL_TOOL
// Makes throwaway keys, certificates and directories for tests and runs command-line tools on
// them. issue() is the centre: it turns a Spec and a subject key into a signed certificate,
// self-signed if no issuer is given, and Pki uses it to build a root, a broker below it and
// credentials below the broker. Private helpers add the extensions, and fail() turns OpenSSL
// errors into exceptions. Key generation is costly, so a small mutex-guarded pool of keys is
// shared across the process. run_tool() stands apart: it forks a program, feeds its input and
// collects both outputs and the exit status.
#define QLNS_OPENSSL_TOOL "openssl"
#endif

namespace qlns::testpki {

namespace {

// Reports the oldest queued OpenSSL error, then empties the queue so that leftovers do not turn up
// in a later failure. With nothing queued the message is just the given text.
[[noreturn]] void fail(const std::string &what)
{
    unsigned long e = ERR_get_error();
    char buf[256] = "";
    if (e != 0)
        ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    throw std::runtime_error("testpki: " + what + (e != 0 ? std::string(": ") + buf : ""));
}

// Copies the bytes out, because the memory stays owned by the BIO and goes away with it.
std::string bio_text(BIO *bio)
{
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr mem_bio()
{
    BioPtr b(BIO_new(BIO_s_mem()));
    if (!b)
        fail("BIO_new");
    return b;
}

// The bytes become the extension's value as they are, with no inner ASN.1 type around them:
// "broker" is stored as six bytes. extension_bytes() reads them back the same way. The identifier
// must be in dotted numeric form.
void add_raw_extension(X509 *cert, const char *oid_text, const std::string &bytes, bool critical)
{
    ASN1_OBJECT *obj = OBJ_txt2obj(oid_text, 1);
    ASN1_OCTET_STRING *value = ASN1_OCTET_STRING_new();
    if (obj == nullptr || value == nullptr ||
        !ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char *>(bytes.data()),
                               static_cast<int>(bytes.size())))
        fail("extension value");
    X509_EXTENSION *ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, critical ? 1 : 0, value);
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(value);
    if (ext == nullptr || !X509_add_ext(cert, ext, -1))
        fail(std::string("add extension ") + oid_text);
    // X509_add_ext stores a copy, so the local extension is released here.
    X509_EXTENSION_free(ext);
}

void add_basic_constraints(X509 *cert, bool ca)
{
    BASIC_CONSTRAINTS *bc = BASIC_CONSTRAINTS_new();
    if (bc == nullptr)
        fail("BASIC_CONSTRAINTS_new");
    // OpenSSL holds an ASN.1 TRUE as 0xFF. With 0 the extension is still written, marked critical,
    // and says the certificate is no CA.
    bc->ca = ca ? 0xFF : 0;
    int ok = X509_add1_ext_i2d(cert, NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT);
    BASIC_CONSTRAINTS_free(bc);
    if (ok != 1)
        fail("basicConstraints");
}

void add_conf_extension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    // The context is what "hash" and "keyid" work from: the first digests the subject's public
    // key, the second copies the issuer's key identifier. The public key must therefore be set
    // already.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) {
        ERR_clear_error();  // an issuer without a key identifier: left out
        return;
    }
    if (!X509_add_ext(cert, ext, -1))
        fail("key identifier");
    X509_EXTENSION_free(ext);
}

}  // namespace

// issue() writes this text byte for byte into the type extension, so changing a string changes the
// certificates.
const char *type_name(Type t)
{
    switch (t) {
    case Type::Root: return "root";
    case Type::LocalBroker: return "localbroker";
    case Type::Broker: return "broker";
    case Type::Credential: return "credential";
    case Type::WebCredential: return "webcredential";
    case Type::CanProxy: return "canproxy";
    case Type::CanAcceptProxy: return "canacceptproxy";
    case Type::CanAndAcceptProxy: return "canandacceptproxy";
    }
    return "";
}

// LocalBroker is not a CA here, although Broker is.
bool type_is_ca(Type t)
{
    return t == Type::Root || t == Type::Broker;
}

// Keys

Key::Key(EVP_PKEY *owned) : key_(owned, EVP_PKEY_free) {}

// The returned pointer carries a reference of its own, which the caller must free; this Key keeps
// its own. Null for an empty Key.
EVP_PKEY *Key::release_ref() const
{
    if (key_ == nullptr || !EVP_PKEY_up_ref(key_.get()))
        return nullptr;
    return key_.get();
}

// No cipher or passphrase is passed, so the key is written unencrypted.
std::string Key::private_pem() const
{
    BioPtr b = mem_bio();
    if (!PEM_write_bio_PrivateKey(b.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr))
        fail("private key PEM");
    return bio_text(b.get());
}

std::string Key::public_pem() const
{
    BioPtr b = mem_bio();
    if (!PEM_write_bio_PUBKEY(b.get(), key_.get()))
        fail("public key PEM");
    return bio_text(b.get());
}

std::string Key::rsa_public_pem() const
{
    BioPtr b = mem_bio();
    // "type-specific" selects the bare RSA form (BEGIN RSA PUBLIC KEY), where public_pem() writes
    // the general one (BEGIN PUBLIC KEY).
    OSSL_ENCODER_CTX *ctx = OSSL_ENCODER_CTX_new_for_pkey(key_.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY,
                                                          "PEM", "type-specific", nullptr);
    bool ok = ctx != nullptr && OSSL_ENCODER_to_bio(ctx, b.get());
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok)
        fail("PKCS#1 public key PEM");
    return bio_text(b.get());
}

Key generate_key(int bits)
{
    EVP_PKEY *k = EVP_RSA_gen(static_cast<unsigned>(bits));
    if (k == nullptr)
        fail("RSA key generation");
    return Key(k);
}

const Key &shared_key(int index)
{
    static std::mutex lock;
    static Key pool[4];
    std::lock_guard<std::mutex> g(lock);
    // The cast keeps a negative index in range: -1 becomes 4294967295, which modulo 4 is slot 3.
    // Indexes 0 and 4 give the same key. A slot is filled on first use, under the lock.
    Key &k = pool[static_cast<unsigned>(index) % 4];
    if (!k)
        k = generate_key(2048);
    return k;
}

// Names

Name Name::user(const std::string &cn, const std::string &ou, const std::string &o)
{
    return Name{{{"CN", cn}, {"OU", ou}, {"O", o}}};
}

Name Name::common(const std::string &cn)
{
    return Name{{{"CN", cn}}};
}

// Certificates

Cert::Cert(X509 *owned, Key key) : cert_(owned, X509_free), key_(std::move(key)) {}

X509 *Cert::up_ref() const
{
    if (cert_ == nullptr || !X509_up_ref(cert_.get()))
        return nullptr;
    return cert_.get();
}

// With trusted set, the "TRUSTED CERTIFICATE" form is written, which can also carry OpenSSL's
// trust settings.
std::string cert_pem(X509 *cert, bool trusted)
{
    BioPtr b = mem_bio();
    if (!(trusted ? PEM_write_bio_X509_AUX(b.get(), cert) : PEM_write_bio_X509(b.get(), cert)))
        fail("certificate PEM");
    return bio_text(b.get());
}

std::string Cert::pem() const
{
    return cert_pem(cert_.get());
}

// The result is the 20 raw digest bytes, not hex text, and may contain zero bytes.
std::string Cert::sha1() const
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!X509_digest(cert_.get(), EVP_sha1(), md, &n))
        fail("digest");
    return std::string(reinterpret_cast<char *>(md), n);
}

// A null issuer makes the certificate self-signed. The steps build on each other: the subject is
// copied as issuer name, the public key feeds the key identifiers, and the signature comes last
// because it covers everything before it.
Cert issue(const Spec &spec, const Key &subject_key, const Cert *issuer)
{
    X509 *cert = X509_new();
    if (cert == nullptr)
        fail("X509_new");
    Cert owner(cert, subject_key);  // frees on every path
    // Version numbers are encoded from zero, so 2 means X.509 v3, the version that allows
    // extensions.
    if (!X509_set_version(cert, 2) || !ASN1_INTEGER_set(X509_get_serialNumber(cert), spec.serial))
        fail("version or serial");

    // Entries are appended in the order given, one per name component, and that order is part of
    // the encoded name and of its hash.
    X509_NAME *name = X509_get_subject_name(cert);
    for (const auto &[field, value] : spec.subject.entries)
        if (!X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char *>(value.c_str()), -1,
                                        -1, 0))
            fail("subject entry " + field);
    // When self-signing, the signer is the certificate itself, so its subject has to be complete
    // before being copied.
    X509 *signer = issuer != nullptr ? issuer->get() : cert;
    if (!X509_set_issuer_name(cert, X509_get_subject_name(signer)))
        fail("issuer");
    // Both limits are offsets in seconds from now; -86400 starts the validity one day ago.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert), spec.not_before) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert), spec.not_after))
        fail("validity");
    if (!X509_set_pubkey(cert, subject_key.get()))
        fail("public key");

    // An explicit ca setting wins over what the type implies, so a Credential with ca true gets
    // the CA flag. With neither set, no basicConstraints extension is written.
    if (spec.ca.has_value() || spec.type.has_value())
        add_basic_constraints(cert, spec.ca.value_or(spec.type && type_is_ca(*spec.type)));
    // The free text replaces the type's own name, which allows certificates whose type extension
    // matches no known type.
    if (spec.type_text.has_value())
        add_raw_extension(cert, oid::kType, *spec.type_text, false);
    else if (spec.type.has_value())
        add_raw_extension(cert, oid::kType, type_name(*spec.type), false);
    // A type brings the default version text with it; a certificate with neither type nor version
    // text gets no version extension.
    if (spec.type.has_value() || spec.version_text.has_value())
        add_raw_extension(cert, oid::kVersion, spec.version_text.value_or(kVersionText), false);
    if (!spec.groups.empty())
        add_raw_extension(cert, oid::kGroups, spec.groups, false);
    if (!spec.gss_name.empty())
        add_raw_extension(cert, oid::kGssName, spec.gss_name, false);
    if (!spec.uuid.empty())
        add_raw_extension(cert, oid::kUuid, spec.uuid, false);
    if (!spec.auth_plugin.empty())
        add_raw_extension(cert, oid::kAuthPlugin, spec.auth_plugin, false);
    if (!spec.alt_names.empty()) {
        X509_EXTENSION *alt =
            X509V3_EXT_nconf_nid(nullptr, nullptr, NID_subject_alt_name, spec.alt_names.c_str());
        if (alt == nullptr || !X509_add_ext(cert, alt, -1)) {
            X509_EXTENSION_free(alt);
            fail("subjectAltName " + spec.alt_names);
        }
        X509_EXTENSION_free(alt);
    }
    if (spec.key_ids) {
        // The authority identifier is left out when self-signing, as there is no separate issuer
        // to point to.
        add_conf_extension(cert, signer, NID_subject_key_identifier, "hash");
        if (issuer != nullptr)
            add_conf_extension(cert, signer, NID_authority_key_identifier, "keyid");
    }

    // The issuer must carry its private key; certificates from read_pem_certs() have an empty Key
    // and cannot sign.
    const Key &signing_key = issuer != nullptr ? issuer->key() : subject_key;
    if (!X509_sign(cert, signing_key.get(), spec.digest != nullptr ? spec.digest : EVP_sha256()))
        fail("signature");
    return owner;
}

std::string chain_pem(const std::vector<const Cert *> &chain)
{
    std::string out;
    for (const Cert *c : chain)
        out += c->pem();
    return out;
}

std::vector<Cert> read_pem_certs(const std::string &pem)
{
    std::vector<Cert> certs;
    BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!b)
        fail("BIO_new_mem_buf");
    // The loop stops at end of data or at a block that does not parse, and both leave an error
    // queued, which is cleared below. Callers that expect a certain number must count.
    while (X509 *c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr))
        certs.emplace_back(c, Key());
    ERR_clear_error();
    return certs;
}

std::string old_hash(X509_NAME *name)
{
    char buf[16];
    // Masked to 32 bits and padded to eight digits, so 0x1a2b gives 00001a2b. This is the older,
    // MD5-based name hash.
    snprintf(buf, sizeof buf, "%08lx", X509_NAME_hash_old(name) & 0xffffffffUL);
    return buf;
}

std::string old_hash(const Name &n)
{
    X509_NAME *name = X509_NAME_new();
    if (name == nullptr)
        fail("X509_NAME_new");
    // Entries are encoded exactly as issue() encodes a subject, so the hash equals that of a
    // certificate issued for the same Name.
    for (const auto &[field, value] : n.entries)
        if (!X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                        reinterpret_cast<const unsigned char *>(value.c_str()), -1,
                                        -1, 0))
            fail("name entry " + field);
    std::string h = old_hash(name);
    X509_NAME_free(name);
    return h;
}

// Nothing is returned for an absent extension, an empty string for one that is present but empty.
// The bytes are copied and outlive the certificate.
std::optional<std::string> extension_bytes(X509 *cert, const char *oid_text)
{
    ASN1_OBJECT *obj = OBJ_txt2obj(oid_text, 1);
    if (obj == nullptr)
        return std::nullopt;
    int pos = X509_get_ext_by_OBJ(cert, obj, -1);
    ASN1_OBJECT_free(obj);
    if (pos < 0)
        return std::nullopt;
    ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(X509_get_ext(cert, pos));
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(data)),
                       static_cast<size_t>(ASN1_STRING_length(data)));
}

// Files

TempDir::TempDir()
{
    // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, so the string
    // must be writable, and creates the directory for the owner only.
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base ? base : "/tmp") + "/qlns-pki-XXXXXX";
    char *made = mkdtemp(templ.data());
    if (made == nullptr)
        throw std::runtime_error("testpki: mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir()
{
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
    std::string p = file(name);
    {
        // The inner block closes the stream, so the content is flushed before the mode is set and
        // the path returned.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out)
            throw std::runtime_error("testpki: cannot write " + p);
    }
    ::chmod(p.c_str(), 0600);
    return p;
}

namespace {

// The number of authorities made so far in this process.
std::atomic<int> g_authorities{0};

}  // namespace

Pki::Pki()
{
    // Each instance is an authority of its own: its own names and its own keys, so that a
    // certificate one issues never verifies against another's root. The first of a process
    // takes the shared keys (key generation is the slow part, and most tests make one).
    int n = g_authorities.fetch_add(1);
    // The first instance is "testpki" with "QLNS Test Root", the second "testpki-2" with "QLNS
    // Test Root 2".
    std::string org = n == 0 ? "testpki" : "testpki-" + std::to_string(n + 1);
    std::string root_cn = n == 0 ? "QLNS Test Root" : "QLNS Test Root " + std::to_string(n + 1);
    Key root_key = n == 0 ? shared_key(0) : generate_key(2048);
    Key broker_key = n == 0 ? shared_key(1) : generate_key(2048);

    Spec root_spec;
    root_spec.subject = Name{{{"CN", root_cn}, {"OU", "root"}, {"O", org}}};
    root_spec.type = Type::Root;
    root_spec.not_before = -86400;
    root_spec.not_after = 3650L * 86400;
    root_ = issue(root_spec, root_key, nullptr);

    Spec broker_spec;
    broker_spec.subject = Name{{{"CN", "broker.test"}, {"OU", "brokers"}, {"O", org}}};
    broker_spec.type = Type::Broker;
    broker_spec.not_before = -86400;
    broker_spec.not_after = 365L * 86400;
    broker_spec.serial = 2;
    broker_spec.alt_names = kBrokerHostNames;
    // Needs root_ to be issued already, since its name and key sign the broker.
    broker_ = issue(broker_spec, broker_key, &root_);

    dir_.write("root.pem", root_.pem());
    dir_.write("root-key.pem", root_.key().private_pem());
    dir_.write("broker.pem", broker_.pem());
    dir_.write("broker-key.pem", broker_.key().private_pem());
}

Cert Pki::credential(const std::string &user, const std::string &domain, const std::string &dtype,
                     Type type, const Cert *issuer, const Key *key, long not_after) const
{
    Spec spec;
    spec.subject = Name::user(user, domain, dtype);
    spec.type = type;
    spec.not_after = not_after;
    // Credentials made here share serial 3, so the serial number does not tell them apart.
    spec.serial = 3;
    // By default the broker signs and the shared key in slot 2 is used, so credentials made
    // without a key of their own have the same key pair.
    return issue(spec, key != nullptr ? *key : shared_key(2), issuer != nullptr ? issuer : &broker_);
}

std::string Pki::write(const std::string &name, const std::string &pem) const
{
    return dir_.write(name, pem);
}

// Running tools

ToolResult run_tool(const std::vector<std::string> &argv, const std::string &input)
{
    ToolResult result;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (argv.empty() || pipe2(in_pipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return result;
    // The argument array is built before the fork, so the child only duplicates descriptors and
    // executes. Its pointers refer to argv's strings, which outlive the call.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // The copies on 0, 1 and 2 stay open across exec, while the original pipe ends close by
        // themselves.
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must drop the child's ends, or it would never see end of file on the outputs.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    // Feed and drain together, so a chatty tool never blocks on a full pipe.
    size_t fed = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        // With no input the pipe is closed at once, so a tool that reads standard input sees end
        // of file.
        close(in_fd);
        in_fd = -1;
    }
    // A tool may exit without reading its input; the write then fails with an error instead of
    // killing the test. The setting stays in force for the whole process.
    signal(SIGPIPE, SIG_IGN);
    int open_outputs = 2;
    while (open_outputs > 0 || in_fd >= 0) {
        // poll skips negative descriptors, so streams already closed can stay in the array as -1.
        pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        // The 30 seconds limit each wait for activity, not the whole run.
        if (poll(fds, 3, 30000) <= 0)
            break;
        for (int i = 0; i < 2; i++) {
            // A hang-up is read as well, because output may still be in the pipe; the zero-length
            // read that follows then closes it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
                open_outputs--;
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in_fd, input.data() + fed, input.size() - fed);
            if (n > 0)
                fed += static_cast<size_t>(n);
            // A failed write gives up the remaining input by counting it as fed, which lets the
            // check below close the pipe.
            if (n < 0 && errno != EINTR)
                fed = input.size();
            if (fed >= input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    if (out_pipe[0] >= 0)
        close(out_pipe[0]);
    if (err_pipe[0] >= 0)
        close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        ;
    // Follows the shell's convention: a tool killed by signal 9 gives 137, and one that could not
    // be executed gives 127.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ToolResult openssl(const std::vector<std::string> &args, const std::string &input)
{
    // No shell is involved, so arguments reach the tool as they are, without quoting.
    std::vector<std::string> argv{QLNS_OPENSSL_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv, input);
}

}  // namespace qlns::testpki
