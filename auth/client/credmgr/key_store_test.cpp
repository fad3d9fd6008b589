// The key store: a key pair made once on first use and then always read back, also when
// several processes or threads ask at once; a missing private key never makes a new pair;
// session keys stored as a pair, scrambled, and handed back only whole. Files are what the real
// openssl tool reads: PKCS#1 public keys, traditional DES-EDE3 encrypted private keys.
#include "client/credmgr/key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/credmgr/cert_store.h"
#include "client/credmgr/credmgr_test_support.h"
#include "pki/qlns_testpki.h"

// Stand-ins for the library's seeded encryption, which supplies the pass phrase and the
// in-context scrambling in the library: a fixed pass phrase and AES-256-CBC under a fixed key,
// base64 out. They count their calls so the tests can see the key store use them.
namespace {
const char kPassPhrase[] = "key store test pass phrase";
// The pass phrase the stand-in hands out; a test switches it as another effective user would.
std::atomic<const char *> g_pass_phrase{kPassPhrase};
std::atomic<int> g_pass_phrase_calls{0};
std::atomic<int> g_encrypt_calls{0};

int crypt(int enc, const EVP_CIPHER *cipher, const unsigned char *in, int len, unsigned char **out,
          int *out_len)
{
    unsigned char key[32], iv[16] = {0};
    SHA256(reinterpret_cast<const unsigned char *>("test context key"), 16, key);
    std::vector<unsigned char> raw;
    if (!enc) {
        raw.resize(static_cast<size_t>(len));
        int n = EVP_DecodeBlock(raw.data(), in, len);
        if (n < 0)
            return 0x603F;
        while (len > 0 && in[len - 1] == '=') {
            n--;
            len--;
        }
        raw.resize(static_cast<size_t>(n));
        in = raw.data();
        len = n;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<unsigned char> buf(static_cast<size_t>(len) + 32);
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key, iv, enc) &&
              EVP_CipherUpdate(ctx, buf.data(), &n1, in, len) &&
              EVP_CipherFinal_ex(ctx, buf.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return 0x603F;
    buf.resize(static_cast<size_t>(n1 + n2));
    if (enc) {
        unsigned char *text = static_cast<unsigned char *>(at_alloc(static_cast<int>(buf.size() * 2 + 8)));
        *out_len = EVP_EncodeBlock(text, buf.data(), static_cast<int>(buf.size()));
        *out = text;
    } else {
        unsigned char *plain = static_cast<unsigned char *>(at_alloc(static_cast<int>(buf.size()) + 1));
        memcpy(plain, buf.data(), buf.size());
        plain[buf.size()] = 0;
        *out = plain;
        *out_len = static_cast<int>(buf.size());
    }
    return 0;
}
}  // namespace

extern "C" {
int key_cb(char *buf, int size, int, void *)
{
    const char *pass = g_pass_phrase.load();
    int n = static_cast<int>(strlen(pass));
    g_pass_phrase_calls++;
    if (size < n)
        return 0;
    memcpy(buf, pass, static_cast<size_t>(n));
    return n;
}
int encryptInContext(const EVP_CIPHER *cipher, const unsigned char *data, int len,
                     unsigned char **out, int *out_len)
{
    g_encrypt_calls++;
    return crypt(1, cipher, data, len, out, out_len);
}
int decryptInContext(const EVP_CIPHER *cipher, const unsigned char *data, int len,
                     unsigned char **out, int *out_len)
{
    return crypt(0, cipher, data, len, out, out_len);
}
}

namespace {

namespace fs = std::filesystem;
namespace pki = qlns::testpki;
using namespace credmgr_test;

class KeyStoreObj {
public:
    explicit KeyStoreObj(const std::string &dir, int obfuscated = 0, int type = QLNSAT_STORE_FILE)
    {
        qlnsat_store_details_t d{type, const_cast<char *>(dir.c_str()), nullptr, obfuscated};
        ks_ = keystore_new(nullptr, &d);
    }
    ~KeyStoreObj()
    {
        if (ks_ != nullptr) {
            ks_->method->finalize(ks_);
            at_free(ks_);
        }
    }
    KeyStoreObj(const KeyStoreObj &) = delete;
    qlnsat_keystore_t *get() const { return ks_; }
    const qlnsat_keystore_method_t *m() const { return ks_->method; }

private:
    qlnsat_keystore_t *ks_ = nullptr;
};

struct Key {
    EVP_PKEY *p = nullptr;
    ~Key() { EVP_PKEY_free(p); }
};

std::string modulus_hex(EVP_PKEY *k)
{
    BIGNUM *n = nullptr;
    if (!EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_RSA_N, &n))
        return "";
    char *hex = BN_bn2hex(n);
    std::string s = hex;
    OPENSSL_free(hex);
    BN_free(n);
    return s;
}

class KeyStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        at_err_clear();
        at_test::clear_log();
        ks_dir_ = dir_.path() + "/keystore";
    }
    void TearDown() override { at_err_clear(); }
    std::string file(const std::string &name) const { return ks_dir_ + "/" + name; }
    mode_t mode_of(const std::string &path) const
    {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }

    pki::TempDir dir_;
    std::string ks_dir_;
};

TEST_F(KeyStore, FirstUseMakesThePairAndLaterCallsReadIt)
{
    KeyStoreObj ks(dir_.path());
    ASSERT_NE(ks.get(), nullptr) << error_trace();
    EXPECT_TRUE(fs::exists(file("KeyStore.lock")));
    EXPECT_FALSE(fs::exists(file("PubKeyFile.pem")));

    Key pub;
    ASSERT_EQ(ks.m()->get_pubkey(ks.get(), &pub.p), 0) << error_trace();
    EXPECT_EQ(EVP_PKEY_get_bits(pub.p), 2048);
    BIGNUM *e = nullptr;
    ASSERT_TRUE(EVP_PKEY_get_bn_param(pub.p, OSSL_PKEY_PARAM_RSA_E, &e));
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    for (const char *f : {"PubKeyFile.pem", "PrivKeyFile.pem"}) {
        EXPECT_EQ(mode_of(file(f)), 0600u) << f;
    }
    std::string pub_text = read_file(file("PubKeyFile.pem"));
    std::string priv_text = read_file(file("PrivKeyFile.pem"));
    EXPECT_NE(pub_text.find("-----BEGIN RSA PUBLIC KEY-----"), std::string::npos);
    EXPECT_NE(priv_text.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(priv_text.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
    EXPECT_NE(priv_text.find("DEK-Info: DES-EDE3-CBC"), std::string::npos);
    struct stat before {};
    stat(file("PrivKeyFile.pem").c_str(), &before);

    Key priv;
    ASSERT_EQ(ks.m()->get_privkey(ks.get(), &priv.p), 0) << error_trace();
    EXPECT_EQ(EVP_PKEY_eq(priv.p, pub.p), 1);
    EXPECT_EQ(read_file(file("PubKeyFile.pem")), pub_text);
    EXPECT_EQ(read_file(file("PrivKeyFile.pem")), priv_text);
    struct stat after {};
    stat(file("PrivKeyFile.pem").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // The real tool reads both files.
    pki::ToolResult r = pki::openssl({"rsa", "-in", file("PrivKeyFile.pem"), "-passin",
                                      std::string("pass:") + kPassPhrase, "-noout", "-check"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("RSA key ok"), std::string::npos) << r.out;
    r = pki::openssl({"rsa", "-RSAPublicKey_in", "-in", file("PubKeyFile.pem"), "-noout", "-modulus"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Modulus=" + modulus_hex(pub.p) + "\n");

    // A second key store object on the same profile (another process's view) reads the pair.
    KeyStoreObj again(dir_.path());
    Key priv2;
    ASSERT_EQ(again.m()->get_privkey(again.get(), &priv2.p), 0);
    EXPECT_EQ(EVP_PKEY_eq(priv2.p, pub.p), 1);
}

TEST_F(KeyStore, EachKeyTypeHasItsOwnPair)
{
    KeyStoreObj ks(dir_.path());
    Key own, ab_pub, ab_priv, rb_priv;
    ASSERT_EQ(ks.m()->get_AB_privkey(ks.get(), &ab_priv.p), 0) << error_trace();
    ASSERT_EQ(ks.m()->get_AB_pubkey(ks.get(), &ab_pub.p), 0);
    ASSERT_EQ(ks.m()->get_RB_privkey(ks.get(), &rb_priv.p), 0);
    ASSERT_EQ(ks.m()->get_pubkey(ks.get(), &own.p), 0);
    EXPECT_EQ(EVP_PKEY_eq(ab_priv.p, ab_pub.p), 1);
    EXPECT_NE(modulus_hex(ab_pub.p), modulus_hex(own.p));
    EXPECT_NE(modulus_hex(rb_priv.p), modulus_hex(own.p));
    EXPECT_NE(modulus_hex(rb_priv.p), modulus_hex(ab_pub.p));
    for (const char *f : {"ABPubKeyFile.pem", "ABPrivKeyFile.pem", "RBPubKeyFile.pem",
                          "RBPrivKeyFile.pem", "PubKeyFile.pem", "PrivKeyFile.pem"})
        EXPECT_TRUE(fs::exists(file(f))) << f;
    // Slots the file key store leaves empty hold no operation.
    EXPECT_EQ(ks.m()->reserved3, nullptr);
    EXPECT_EQ(ks.m()->reserved8, nullptr);
    EXPECT_EQ(ks.m()->reserved12, nullptr);
}

TEST_F(KeyStore, ProcessesRacingForTheFirstUseEndWithOnePair)
{
    const int kProcs = 4;
    int go[2], results[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(go[1]);
            close(results[0]);
            char c;
            if (read(go[0], &c, 1) != 0)  // all start when the parent closes its end
                _exit(2);
            KeyStoreObj ks(dir_.path());
            Key k;
            int rc = ks.get() != nullptr ? ks.m()->get_privkey(ks.get(), &k.p) : -1;
            std::string line = (rc == 0 ? modulus_hex(k.p) : "error " + std::to_string(rc)) + "\n";
            if (write(results[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                _exit(3);
            _exit(0);
        }
        kids.push_back(pid);
    }
    close(go[0]);
    close(results[1]);
    close(go[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(results[0], buf, sizeof buf)) > 0)
        all.append(buf, static_cast<size_t>(n));
    close(results[0]);
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> lines;
    for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(all.substr(pos, nl - pos));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kProcs)) << all;
    for (const std::string &l : lines)
        EXPECT_EQ(l, lines[0]);
    EXPECT_EQ(lines[0].rfind("error", 0), std::string::npos) << lines[0];

    KeyStoreObj ks(dir_.path());
    Key pub;
    ASSERT_EQ(ks.m()->get_pubkey(ks.get(), &pub.p), 0);
    EXPECT_EQ(modulus_hex(pub.p), lines[0]);
}

#ifndef AT_SINGLE_THREADED
TEST_F(KeyStore, ThreadsRacingForTheFirstUseGetOnePair)
{
    KeyStoreObj ks(dir_.path());
    std::vector<std::string> got(6);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); i++)
        threads.emplace_back([&, i] {
            Key k;
            int rc = (i % 2 ? ks.m()->get_pubkey : ks.m()->get_privkey)(ks.get(), &k.p);
            got[i] = rc == 0 ? modulus_hex(k.p) : "error";
        });
    for (auto &t : threads)
        t.join();
    for (const std::string &g : got)
        EXPECT_EQ(g, got[0]);
    EXPECT_NE(got[0], "error");
}
#endif

TEST_F(KeyStore, AMissingPrivateKeyIsAnErrorAndNotRemade)
{
    KeyStoreObj ks(dir_.path());
    Key pub;
    ASSERT_EQ(ks.m()->get_pubkey(ks.get(), &pub.p), 0);
    std::string pub_text = read_file(file("PubKeyFile.pem"));
    ASSERT_EQ(unlink(file("PrivKeyFile.pem").c_str()), 0);
    at_err_clear();
    Key priv;
    EXPECT_EQ(ks.m()->get_privkey(ks.get(), &priv.p), QLNSAT_ERR_PRIVKEY);
    EXPECT_EQ(priv.p, nullptr);
    EXPECT_TRUE(has_error(QLNSAT_ERR_PRIVKEY, "Unable to read priv key")) << error_trace();
    EXPECT_TRUE(has_error(QLNSAT_ERR_PRIVKEY, "get_key failed"));
    EXPECT_FALSE(fs::exists(file("PrivKeyFile.pem")));
    EXPECT_EQ(read_file(file("PubKeyFile.pem")), pub_text);
    // The public half is still there to read.
    Key pub2;
    EXPECT_EQ(ks.m()->get_pubkey(ks.get(), &pub2.p), 0);

    // A private key file that does not open with the pass phrase is refused too.
    pki::ToolResult r = pki::openssl({"genrsa", "-traditional", "-des3", "-passout", "pass:other",
                                      "-out", file("PrivKeyFile.pem"), "2048"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ks.m()->get_privkey(ks.get(), &priv.p), QLNSAT_ERR_PRIVKEY);
}

// A key read once is kept, but never handed out past a change of its file or of the pass
// phrase: each row changes something after both halves were read, and the next read must see it.
TEST_F(KeyStore, KeysReadBeforeFollowTheirFilesAndThePassPhrase)
{
    // Another pair to put in place, made by a key store of its own.
    pki::TempDir other_dir;
    std::string other_pub, other_priv;
    {
        KeyStoreObj other(other_dir.path());
        Key k;
        ASSERT_EQ(other.m()->get_privkey(other.get(), &k.p), 0) << error_trace();
        other_pub = read_file(other_dir.path() + "/keystore/PubKeyFile.pem");
        other_priv = read_file(other_dir.path() + "/keystore/PrivKeyFile.pem");
    }
    auto replace = [](const std::string &path, const std::string &text) {
        std::string tmp = path + ".tmp";
        std::ofstream(tmp, std::ios::binary) << text;
        return rename(tmp.c_str(), path.c_str()) == 0;
    };
    // Same inode, same size, same times: only the bytes tell.
    auto overwrite_keeping_times = [](const std::string &path, const std::string &text) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || static_cast<size_t>(st.st_size) != text.size())
            return false;
        std::ofstream(path, std::ios::binary | std::ios::in) << text;
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        struct stat now {};
        return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 && stat(path.c_str(), &now) == 0 &&
               now.st_ino == st.st_ino && now.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
    };
    struct Row {
        const char *name;
        std::function<bool()> change;
        bool pub_is_other, priv_is_other;  // which halves must now be the other pair's
        int priv_rc;
    };
    const std::vector<Row> rows = {
        {"both files replaced",
         [&] {
             return replace(file("PrivKeyFile.pem"), other_priv) &&
                    replace(file("PubKeyFile.pem"), other_pub);
         },
         true, true, 0},
        {"public file rewritten in place with its size and times",
         [&] { return overwrite_keeping_times(file("PubKeyFile.pem"), other_pub); },
         true, false, 0},
        {"private file replaced alone",
         [&] { return replace(file("PrivKeyFile.pem"), other_priv); }, false, true,
         0},
        {"pass phrase changed",
         [&] {
             g_pass_phrase = "another user's pass phrase";
             return true;
         },
         false, false, QLNSAT_ERR_PRIVKEY},
        {"private file removed",
         [&] { return unlink(file("PrivKeyFile.pem").c_str()) == 0; }, false,
         false, QLNSAT_ERR_PRIVKEY},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(ks_dir_);
        g_pass_phrase = kPassPhrase;
        KeyStoreObj ks(dir_.path());
        Key pub, priv;
        ASSERT_EQ(ks.m()->get_privkey(ks.get(), &priv.p), 0) << error_trace();
        ASSERT_EQ(ks.m()->get_pubkey(ks.get(), &pub.p), 0) << error_trace();
        // Read again unchanged: the same keys, each a copy of its own.
        Key pub_again, priv_again;
        ASSERT_EQ(ks.m()->get_pubkey(ks.get(), &pub_again.p), 0);
        ASSERT_EQ(ks.m()->get_privkey(ks.get(), &priv_again.p), 0);
        EXPECT_NE(pub_again.p, pub.p);
        EXPECT_EQ(modulus_hex(pub_again.p), modulus_hex(pub.p));
        EXPECT_EQ(EVP_PKEY_eq(priv_again.p, pub.p), 1);
        std::string mine = modulus_hex(pub.p);

        ASSERT_TRUE(row.change());
        at_err_clear();
        Key pub_now, priv_now;
        ASSERT_EQ(ks.m()->get_pubkey(ks.get(), &pub_now.p), 0) << error_trace();
        std::string other = modulus_hex(pub_now.p);
        if (row.pub_is_other)
            EXPECT_NE(other, mine);
        else
            EXPECT_EQ(other, mine);
        int rc = ks.m()->get_privkey(ks.get(), &priv_now.p);
        EXPECT_EQ(rc, row.priv_rc) << error_trace();
        if (row.priv_rc != 0) {
            EXPECT_EQ(priv_now.p, nullptr);
            EXPECT_TRUE(has_error(QLNSAT_ERR_PRIVKEY, "Unable to read priv key"));
            continue;
        }
        ASSERT_NE(priv_now.p, nullptr);
        std::string priv_modulus = modulus_hex(priv_now.p);
        if (row.priv_is_other)
            EXPECT_NE(priv_modulus, mine);
        else
            EXPECT_EQ(priv_modulus, mine);
    }
    g_pass_phrase = kPassPhrase;
}

TEST_F(KeyStore, KeysOfTheOlderKindStayReadable)
{
    // A 1024-bit pair written by an earlier version, made here by the real tool.
    fs::create_directories(ks_dir_);
    std::string pass = std::string("pass:") + kPassPhrase;
    pki::ToolResult r = pki::openssl({"genrsa", "-traditional", "-des3", "-passout", pass, "-out",
                                      file("PrivKeyFile.pem"), "1024"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = pki::openssl({"rsa", "-in", file("PrivKeyFile.pem"), "-passin", pass, "-RSAPublicKey_out",
                      "-out", file("PubKeyFile.pem")});
    ASSERT_EQ(r.status, 0) << r.err;
    KeyStoreObj ks(dir_.path());
    Key pub, priv;
    ASSERT_EQ(ks.m()->get_pubkey(ks.get(), &pub.p), 0) << error_trace();
    ASSERT_EQ(ks.m()->get_privkey(ks.get(), &priv.p), 0) << error_trace();
    EXPECT_EQ(EVP_PKEY_get_bits(pub.p), 1024);
    EXPECT_EQ(EVP_PKEY_eq(pub.p, priv.p), 1);
}

TEST_F(KeyStore, SessionKeysAreStoredScrambledAndReadBackWhole)
{
    KeyStoreObj ks(dir_.path());
    unsigned char hmac[16], enc[16];
    memset(hmac, 0xAA, sizeof hmac);
    memset(enc, 0xBB, sizeof enc);
    at_err_clear();
    EXPECT_EQ(ks.m()->get_session_keys(ks.get(), hmac, 16, enc, 16), QLNSAT_ERR_NOTFOUND);
    EXPECT_EQ(at_err_count(), 0);  // the cache's sign to make new keys, not a failure
    for (unsigned char c : hmac)
        EXPECT_EQ(c, 0xAA);

    int calls = g_encrypt_calls.load();
    ASSERT_EQ(ks.m()->set_session_keys(ks.get(), hmac, 16, enc, 16), 0) << error_trace();
    EXPECT_EQ(g_encrypt_calls.load(), calls + 2);
    unsigned char fill_a[16], fill_b[16];
    memset(fill_a, 0xAA, 16);
    memset(fill_b, 0xBB, 16);
    EXPECT_NE(memcmp(hmac, fill_a, 16), 0);
    EXPECT_NE(memcmp(enc, fill_b, 16), 0);
    EXPECT_NE(memcmp(hmac, enc, 16), 0);

    std::string hmac_file = read_file(file("SessionHMACKey.pem"));
    std::string enc_file = read_file(file("SessionEncrKey.pem"));
    EXPECT_EQ(hmac_file.rfind("-----BEGIN HMAC KEY-----\n", 0), 0u) << hmac_file;
    EXPECT_EQ(enc_file.rfind("-----BEGIN ENCRYPTION KEY-----\n", 0), 0u) << enc_file;
    EXPECT_EQ(mode_of(file("SessionHMACKey.pem")), 0600u);
    EXPECT_EQ(hmac_file.find(std::string(reinterpret_cast<char *>(hmac), 16)), std::string::npos);

    unsigned char h2[16], e2[16];
    ASSERT_EQ(ks.m()->get_session_keys(ks.get(), h2, 16, e2, 16), 0) << error_trace();
    EXPECT_EQ(memcmp(h2, hmac, 16), 0);
    EXPECT_EQ(memcmp(e2, enc, 16), 0);

    unsigned char h3[32], e3[16];
    memset(h3, 0x11, sizeof h3);
    EXPECT_EQ(ks.m()->get_session_keys(ks.get(), h3, 32, e3, 16), QLNSAT_ERR_KEYPAIR);
    EXPECT_TRUE(has_error(QLNSAT_ERR_KEYPAIR, "bad hmac key"));
    EXPECT_EQ(h3[0], 0x11);
    EXPECT_EQ(ks.m()->get_session_keys(ks.get(), h2, 16, e3, 8), QLNSAT_ERR_KEYPAIR);
    EXPECT_TRUE(has_error(QLNSAT_ERR_KEYPAIR, "bad encryption key"));

    EXPECT_EQ(ks.m()->set_session_keys(ks.get(), hmac, 0, enc, 16), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(ks.m()->get_session_keys(ks.get(), nullptr, 16, enc, 16), QLNSAT_ERR_INVALIDARG);
}

TEST_F(KeyStore, SessionKeysAreNeverLeftAsAMixedPair)
{
    KeyStoreObj ks(dir_.path());
    unsigned char hmac[16], enc[16];
    ASSERT_EQ(ks.m()->set_session_keys(ks.get(), hmac, 16, enc, 16), 0);
    // The encryption key's file cannot be replaced (a directory stands in its way).
    ASSERT_EQ(unlink(file("SessionEncrKey.pem").c_str()), 0);
    fs::create_directory(file("SessionEncrKey.pem"));
    fs::create_directory(file("SessionEncrKey.pem") + "/blocker");
    unsigned char h2[16], e2[16];
    EXPECT_NE(ks.m()->set_session_keys(ks.get(), h2, 16, e2, 16), 0);
    // The new HMAC key did not stay beside the old state: the cache finds no pair and starts over.
    EXPECT_FALSE(fs::exists(file("SessionHMACKey.pem")));
    EXPECT_EQ(ks.m()->get_session_keys(ks.get(), h2, 16, e2, 16), QLNSAT_ERR_NOTFOUND);
    for (const auto &e : fs::directory_iterator(ks_dir_))
        EXPECT_NE(e.path().extension(), ".new") << e.path();
}

TEST_F(KeyStore, RefusesDetailsThatAreNotAPlainFileStore)
{
    KeyStoreObj obfuscated(dir_.path(), 1);
    EXPECT_EQ(obfuscated.get(), nullptr);
    EXPECT_TRUE(has_error(QLNSAT_ERR_INVALIDARG,
                          "keystore, or store_details NULL or it's fields incorrect"));
    at_err_clear();
    KeyStoreObj memory(dir_.path(), 0, QLNSAT_STORE_MEMORY);
    EXPECT_EQ(memory.get(), nullptr);
    EXPECT_TRUE(has_error(QLNSAT_ERR_INVALIDARG, "qlnsat_file_keystore_t initialize failed"));
    EXPECT_EQ(keystore_new(nullptr, nullptr), nullptr);
    EXPECT_FALSE(fs::exists(ks_dir_));
}

TEST_F(KeyStore, PublicKeyTextIsSubjectPublicKeyInfo)
{
    const pki::Key &key = pki::shared_key(0);
    Str text;
    ASSERT_EQ(RSA_to_at_string_t(key.get(), &text.s), 0);
    EXPECT_EQ(text.str(), key.public_pem());
    EXPECT_EQ(static_cast<int>(strlen(text.s.str)), text.s.len);
    EVP_PKEY *back = nullptr;
    ASSERT_EQ(to_RSA(&text.s, &back), 0);
    EXPECT_EQ(EVP_PKEY_eq(back, key.get()), 1);
    EVP_PKEY_free(back);
    EXPECT_EQ(RSA_to_at_string_t(nullptr, &text.s), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(text.s.str, nullptr);
}

// The text of the key asked for, also when another key's text was asked for just before or
// the same key's text comes from memory.
TEST_F(KeyStore, PublicKeyTextFollowsTheKeyAskedFor)
{
    const pki::Key &a = pki::shared_key(0);
    const pki::Key &b = pki::shared_key(1);
    // The public half alone of a, read from its text.
    Str a_text;
    ASSERT_EQ(RSA_to_at_string_t(a.get(), &a_text.s), 0);
    EVP_PKEY *a_public = nullptr;
    ASSERT_EQ(to_RSA(&a_text.s, &a_public), 0);
    const struct {
        const char *name;
        EVP_PKEY *key;
        const pki::Key *of;
    } rows[] = {
        {"a", a.get(), &a}, {"b after a", b.get(), &b}, {"b again", b.get(), &b},
        {"a after b", a.get(), &a}, {"a's public half", a_public, &a}, {"a again", a.get(), &a},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Str text;
        ASSERT_EQ(RSA_to_at_string_t(row.key, &text.s), 0);
        EXPECT_EQ(text.str(), row.of->public_pem());
        EXPECT_EQ(static_cast<int>(strlen(text.s.str)), text.s.len);
    }
    EVP_PKEY_free(a_public);
}

}  // namespace
