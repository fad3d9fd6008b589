// Seeded scrambling: round trips for every seed source, the text layout stored data depends on
// (checked against an independent computation with OpenSSL), the properties of the key text,
// the chained digests, the refusals, and the key table as a setting of the global configuration.
#include "client/crypto/at_crypt.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#ifndef _WIN32
#include <pwd.h>
#endif
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/atconfig/atconfig.h"
#include "client/atconfig/atconfig_bootstrap.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/common/at_test_support.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes pattern(int len, int salt = 0)
{
    Bytes b(static_cast<size_t>(len));
    for (int i = 0; i < len; i++)
        b[static_cast<size_t>(i)] = static_cast<unsigned char>((i * 37 + salt * 11 + 5) & 0xFF);
    return b;
}

// One block handed out by the library, freed at the end of the scope.
struct Out {
    unsigned char *p = nullptr;
    int len = 0;
    ~Out() { at_free(p); }
    std::string text() const { return p ? std::string(reinterpret_cast<char *>(p), len) : ""; }
    Bytes bytes() const { return p ? Bytes(p, p + len) : Bytes(); }
};

const Bytes kSeed60 = pattern(60, 3);

// The key material the API derives from a caller's seed, as gen_key_material gives it.
Bytes expand(const Bytes &seed, int n)
{
    Bytes out(static_cast<size_t>(n));
    int written = 0;
    EXPECT_EQ(0, gen_key_material(seed.data(), static_cast<int>(seed.size()), out.data(), n,
                                  &written));
    EXPECT_EQ(n, written);
    return out;
}

#ifndef _WIN32  // the seeds' configuration at its fixed path below /etc, in a mount namespace of a child
TEST(SeededScrambling, EverySeedSourceRoundTripsLengthsOneTo300)
{
    ASSERT_EQ(0u, geteuid()) << "the superuser seed needs root";
    for (int len = 1; len <= 300; len++) {
        SCOPED_TRACE("length " + std::to_string(len));
        Bytes data = pattern(len, len);
        {
            Out s, p;
            ASSERT_EQ(0, encryptWithSeed(nullptr, data.data(), len, &s.p, &s.len, kSeed60.data(),
                                         60, AT_CRYPT_KEY_ACCUMULATE));
            ASSERT_EQ(0, decryptWithSeed(nullptr, s.p, s.len, &p.p, &p.len, kSeed60.data(), 60,
                                         AT_CRYPT_KEY_ACCUMULATE));
            EXPECT_EQ(data, p.bytes());
            EXPECT_EQ(0, p.p[p.len]) << "plain data ends with a NUL the length leaves out";
        }
        {
            Out s, p;
            ASSERT_EQ(0, encsu(data.data(), len, &s.p, &s.len));
            ASSERT_EQ(0, decsu(s.p, s.len, &p.p, &p.len));
            EXPECT_EQ(data, p.bytes());
        }
        {
            Out s, p;
            ASSERT_EQ(0, encryptInContext(EVP_aes_256_cbc(), data.data(), len, &s.p, &s.len));
            ASSERT_EQ(0, decryptInContext(EVP_aes_256_cbc(), s.p, s.len, &p.p, &p.len));
            EXPECT_EQ(data, p.bytes());
        }
    }
}
#endif

#ifndef _WIN32  // for the tests of a configured key table, below /etc
// The key text and the framing computed here from their description alone, with OpenSSL.
std::string independent_scramble(const Bytes &table, const Bytes &seed, const Bytes &data)
{
    unsigned char k[1024] = {0};
    for (int j = 0; j < 67; j++)
        for (size_t i = 0; i + 1 < seed.size(); i++)
            k[j] ^= static_cast<unsigned char>(table[static_cast<size_t>(j)] ^ seed[i]);
    std::string key(4 * ((seed.size() + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(key.data()), k, static_cast<int>(seed.size()));
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes ct(data.size() + 8);
    int n = 0, fin = 0;
    EVP_EncryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr,
                       reinterpret_cast<const unsigned char *>(key.data()), table.data());
    EVP_EncryptUpdate(ctx, ct.data(), &n, data.data(), static_cast<int>(data.size()));
    EVP_EncryptFinal_ex(ctx, ct.data() + n, &fin);
    EVP_CIPHER_CTX_free(ctx);
    ct.resize(static_cast<size_t>(n + fin));
    std::string b64(4 * ((ct.size() + 2) / 3) + 1, '\0');
    int m = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), ct.data(),
                            static_cast<int>(ct.size()));
    b64.resize(static_cast<size_t>(m));
    std::string lines;
    for (size_t i = 0; i < b64.size(); i += 64)
        lines += b64.substr(i, 64) + "\n";
    return lines;
}

// The key table as a setting of the global configuration of a private /etc.
bool write_global_table(const Bytes &table)
{
    if (!at_test::private_tmpfs_over("/etc"))
        return false;
    std::filesystem::create_directories("/etc/qx/wqn");
    atconfig_t c{};
    at_string_t path{nullptr, 0}, sect{nullptr, 0}, name{nullptr, 0};
    at_strinit(&path, ATCONFIG_GLOBAL_FILE);
    at_strinit(&sect, AT_CRYPT_SECTION);
    at_strinit(&name, AT_CRYPT_TABLE_NAME);
    atconfig_initialize(&c, &path, &path, ATCONFIG_TYPE_FILE);
    c.state = ATCONFIG_STATE_READY;  // a new file: the store is usable once it has content
    bool ok = c.methods.set_binary_value_rec(&c, nullptr, &sect, &name, table.data(),
                                             static_cast<int>(table.size())) == 0;
    atconfig_finalize(&c);
    at_strfini(&path);
    at_strfini(&sect);
    at_strfini(&name);
    at_err_clear();
    return ok;
}
#endif

#ifndef _WIN32  // the seeds' configuration at its fixed path below /etc, in a mount namespace of a child
TEST(SeededScrambling, TextIsTheDocumentedFramingOfTheConfiguredKeyTable)
{
    Bytes table = pattern(AT_CRYPT_TABLE_LEN, 9);
    int rc = at_test::run_in_child([&] {
        if (!write_global_table(table))
            return at_test::kChildCannotSetUp;
        Bytes seed = pattern(62, 4);
        Bytes data = pattern(100, 1);  // more than 48 bytes: several lines
        Out s, p;
        if (encryptWithSeed(nullptr, data.data(), 100, &s.p, &s.len, seed.data(), 62,
                            AT_CRYPT_KEY_ACCUMULATE) != 0)
            return 1;
        if (s.text() != independent_scramble(table, seed, data))
            return 2;
        if (decryptWithSeed(nullptr, s.p, s.len, &p.p, &p.len, seed.data(), 62,
                            AT_CRYPT_KEY_ACCUMULATE) != 0 ||
            p.bytes() != data)
            return 3;
        return 0;
    });
    if (rc == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}
#endif

#ifndef _WIN32  // the seeds' configuration at its fixed path below /etc, in a mount namespace of a child
TEST(SeededScrambling, AKeyTableSettingOfTheWrongLengthIsRefused)
{
    int rc = at_test::run_in_child([&] {
        if (!write_global_table(pattern(AT_CRYPT_TABLE_LEN - 1)))
            return at_test::kChildCannotSetUp;
        Bytes data = pattern(10);
        Out s;
        int r = encryptWithSeed(nullptr, data.data(), 10, &s.p, &s.len, kSeed60.data(), 60, 1);
        return r == QLNSAT_ERR_CIPHER && s.p == nullptr ? 0 : 1;
    });
    if (rc == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}
#endif

#ifndef _WIN32  // the seeds' configuration at its fixed path below /etc, in a mount namespace of a child
// The settings are kept between calls only while the global configuration stays the same: each
// change of it (another table, a table of the wrong length, no file at all) shows at the next
// call.
TEST(SeededScrambling, EachChangeOfTheGlobalConfigurationShowsAtTheNextCall)
{
    Bytes data = pattern(40);
    Out builtin;
    ASSERT_EQ(0, encryptWithSeed(nullptr, data.data(), 40, &builtin.p, &builtin.len,
                                 kSeed60.data(), 60, AT_CRYPT_KEY_ACCUMULATE));
    const std::string builtin_text = builtin.text();
    int rc = at_test::run_in_child([&] {
        auto scramble = [&](std::string *text) {
            Out s;
            int r = encryptWithSeed(nullptr, data.data(), 40, &s.p, &s.len, kSeed60.data(), 60,
                                    AT_CRYPT_KEY_ACCUMULATE);
            *text = s.text();
            return r;
        };
        const Bytes a = pattern(AT_CRYPT_TABLE_LEN, 9), b = pattern(AT_CRYPT_TABLE_LEN, 5);
        std::string t;
        if (!write_global_table(a))
            return at_test::kChildCannotSetUp;
        for (int i = 0; i < 2; i++)  // read, then kept
            if (scramble(&t) != 0 || t != independent_scramble(a, kSeed60, data))
                return 1 + i;
        if (!write_global_table(b))
            return at_test::kChildCannotSetUp;
        if (scramble(&t) != 0 || t != independent_scramble(b, kSeed60, data))
            return 3;
        if (!write_global_table(pattern(AT_CRYPT_TABLE_LEN - 1)))
            return at_test::kChildCannotSetUp;
        if (scramble(&t) != QLNSAT_ERR_CIPHER || scramble(&t) != QLNSAT_ERR_CIPHER)
            return 4;
        at_err_clear();
        if (!write_global_table(a))
            return at_test::kChildCannotSetUp;
        if (scramble(&t) != 0 || t != independent_scramble(a, kSeed60, data))
            return 5;
        std::filesystem::remove(ATCONFIG_GLOBAL_FILE);
        if (scramble(&t) != 0 || t != builtin_text)
            return 6;
        return 0;
    });
    if (rc == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}
#endif

#ifndef _WIN32  // the seeds' configuration at its fixed path below /etc, in a mount namespace of a child
TEST(SeededScrambling, TheBuiltInTableDiffersFromAConfiguredOne)
{
    Bytes data = pattern(40);
    Out builtin;
    ASSERT_EQ(0, encryptWithSeed(nullptr, data.data(), 40, &builtin.p, &builtin.len,
                                 kSeed60.data(), 60, 1));
    std::string text = builtin.text();
    int rc = at_test::run_in_child([&] {
        if (!write_global_table(pattern(AT_CRYPT_TABLE_LEN, 9)))
            return at_test::kChildCannotSetUp;
        Out s, p;
        if (encryptWithSeed(nullptr, data.data(), 40, &s.p, &s.len, kSeed60.data(), 60, 1) != 0)
            return 1;
        // What the built-in table made does not unscramble with another table.
        int r = decryptWithSeed(nullptr, builtin.p, builtin.len, &p.p, &p.len, kSeed60.data(), 60,
                                1);
        return s.text() != text && (r != 0 || p.bytes() != data) ? 0 : 2;
    });
    if (rc == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}
#endif

TEST(SeededScrambling, TextComesIn64CharacterLinesAndDecodesWithoutThem)
{
    Bytes data = pattern(200);
    Out s;
    ASSERT_EQ(0, encryptWithSeed(nullptr, data.data(), 200, &s.p, &s.len, kSeed60.data(), 60, 1));
    std::string text = s.text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ('\n', text.back());
    size_t start = 0, lines = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        ASSERT_NE(std::string::npos, nl);
        if (nl + 1 < text.size()) {
            EXPECT_EQ(64u, nl - start) << "line " << lines;
        }
        start = nl + 1;
        lines++;
    }
    EXPECT_EQ((208u / 3 * 4 + 4 + 63) / 64, lines);  // 208 cipher bytes
    std::string flat;
    for (char c : text) {
        if (c != '\n')
            flat += c;
    }
    Out p;
    ASSERT_EQ(0, decryptWithSeed(nullptr, reinterpret_cast<const unsigned char *>(flat.data()),
                                 static_cast<int>(flat.size()), &p.p, &p.len, kSeed60.data(), 60,
                                 1));
    EXPECT_EQ(data, p.bytes());
}

// The caller's key material only reaches the key through the XOR of all but its last byte, so
// a wrong seed is one whose bytes give another XOR.
int xor_of_leading(const Bytes &material)
{
    int x = 0;
    for (size_t i = 0; i + 1 < material.size(); i++)
        x ^= material[i];
    return x;
}

TEST(SeededScrambling, AWrongSeedDoesNotGiveTheOriginalBytes)
{
    Bytes data = pattern(77);
    Bytes right = expand(pattern(16, 1), AT_CRYPT_CALLER_KEY_LEN);
    Out s;
    ASSERT_EQ(0, encryptWithSeed(nullptr, data.data(), 77, &s.p, &s.len, right.data(), 60, 1));
    int tried = 0;
    for (int salt = 2; tried < 20; salt++) {
        Bytes wrong = expand(pattern(16, salt), AT_CRYPT_CALLER_KEY_LEN);
        if (xor_of_leading(wrong) == xor_of_leading(right))
            continue;
        tried++;
        Out p;
        int rc = decryptWithSeed(nullptr, s.p, s.len, &p.p, &p.len, wrong.data(), 60, 1);
        EXPECT_TRUE(rc == QLNSAT_ERR_CIPHER || (rc == 0 && p.bytes() != data)) << "salt " << salt;
        at_err_clear();
    }
}

TEST(SeededScrambling, KeyTextIgnoresTheLastSeedByte)
{
    struct Row {
        const char *name;
        Bytes a, b;
        int selector;
        bool same;
    };
    Bytes base = pattern(30, 2);
    Bytes last = base;
    last[29] ^= 0x5A;
    Bytes other_early = base;  // same next-to-last byte, another early byte
    other_early[3] ^= 0x11;
    Bytes other_penult = base;
    other_penult[28] ^= 0x11;
    const Row rows[] = {
        {"last byte, selector 0", base, last, 0, true},
        {"last byte, selector 1", base, last, 1, true},
        {"early byte, selector 0", base, other_early, 0, true},
        {"early byte, selector 1", base, other_early, 1, false},
        {"next-to-last byte, selector 0", base, other_penult, 0, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        char *ka = nullptr, *kb = nullptr;
        int la = 0, lb = 0;
        auto fn = r.selector == 0 ? transformKey : transformKey2;
        ASSERT_EQ(0, fn(r.a.data(), static_cast<int>(r.a.size()), &ka, &la));
        ASSERT_EQ(0, fn(r.b.data(), static_cast<int>(r.b.size()), &kb, &lb));
        EXPECT_EQ(41, la) << "40 base64 characters and the NUL";
        EXPECT_EQ(r.same, std::string(ka) == std::string(kb));
        at_free(ka);
        at_free(kb);
    }
    char *k = nullptr;
    int l = 0;
    const unsigned char one = 0x42;
    ASSERT_EQ(0, transformKey(&one, 1, &k, &l));
    EXPECT_STREQ("AA==", k) << "one seed byte leaves the buffer zero";
    at_free(k);
}

TEST(SeededScrambling, ChainedDigestsFillTheRequestedLength)
{
    const std::string in = "seed text";
    unsigned char d1[20], d2[20], d3[20];
    SHA1(reinterpret_cast<const unsigned char *>(in.data()), in.size(), d1);
    SHA1(d1, 20, d2);
    SHA1(d2, 20, d3);
    Bytes expect(d1, d1 + 20);
    expect.insert(expect.end(), d2, d2 + 20);
    expect.insert(expect.end(), d3, d3 + 10);
    Bytes src(in.begin(), in.end());
    EXPECT_EQ(Bytes(d1, d1 + 20), expand(src, 20));
    EXPECT_EQ(expect, expand(src, 50));
    unsigned char out[4];
    int written = 7;
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, gen_key_material(src.data(), 0, out, 4, &written));
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, gen_key_material(src.data(), 3, out, 0, &written));
    at_err_clear();
}

#ifndef _WIN32  // Unix users: the password database, a child dropped to nobody
TEST(SeededScrambling, KeyCallbackHoldsTheDigestOfTheUserName)
{
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(nullptr, pw);
    std::string name = geteuid() == 0 ? "root" : pw->pw_name;
    unsigned char digest[20];
    SHA1(reinterpret_cast<const unsigned char *>(name.data()), name.size(), digest);
    char buf[100];
    memset(buf, 0x77, sizeof buf);
    EXPECT_EQ(100, key_cb(buf, 100, 0, nullptr));
    EXPECT_EQ(0, memcmp(buf, digest, 20));
    for (int i = 20; i < 100; i++)
        ASSERT_EQ(0, buf[i]) << i;
    EXPECT_EQ(0, key_cb(nullptr, 100, 0, nullptr));
}
#endif

TEST(SeededScrambling, BadArgumentsAreRefused)
{
    Bytes data = pattern(8);
    struct Row {
        const char *name;
        const unsigned char *data;
        int len;
        const unsigned char *seed;
        int seed_len;
    };
    const Row rows[] = {
        {"no bytes", data.data(), 0, kSeed60.data(), 60},
        {"null data", nullptr, 8, kSeed60.data(), 60},
        {"negative length", data.data(), -1, kSeed60.data(), 60},
        {"null seed", data.data(), 8, nullptr, 60},
        {"empty seed", data.data(), 8, kSeed60.data(), 0},
        {"seed beyond 1024 bytes", data.data(), 8, kSeed60.data(), 1025},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Out s, p;
        EXPECT_EQ(QLNSAT_ERR_INVALIDARG,
                  encryptWithSeed(nullptr, r.data, r.len, &s.p, &s.len, r.seed, r.seed_len, 1));
        EXPECT_EQ(nullptr, s.p);
        EXPECT_EQ(QLNSAT_ERR_INVALIDARG,
                  decryptWithSeed(nullptr, r.data, r.len, &p.p, &p.len, r.seed, r.seed_len, 1));
    }
    Out s;
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, encsu(data.data(), 0, &s.p, &s.len));
    EXPECT_EQ(QLNSAT_ERR_INVALIDARG, encryptInContext(nullptr, data.data(), 0, &s.p, &s.len));
    // A seed whose key text is too short for triple DES's 24 key bytes.
    EXPECT_EQ(QLNSAT_ERR_CIPHER, encryptWithSeed(nullptr, data.data(), 8, &s.p, &s.len,
                                                 kSeed60.data(), 12, 1));
    at_err_clear();
}

TEST(SeededScrambling, ATextNotScrambledWithTheKeyFailsCleanly)
{
    const std::string junk = "bm90IGEgc2NyYW1ibGVkIHRleHQ=\n";
    const std::string not_b64 = "***!!!***\n";
    for (const std::string &t : {junk, not_b64}) {
        SCOPED_TRACE(t);
        Out p;
        EXPECT_EQ(QLNSAT_ERR_CIPHER,
                  decryptWithSeed(nullptr, reinterpret_cast<const unsigned char *>(t.data()),
                                  static_cast<int>(t.size()), &p.p, &p.len, kSeed60.data(), 60, 1));
        EXPECT_EQ(nullptr, p.p);
        at_err_clear();
    }
}

#ifndef _WIN32  // Unix users: the password database, a child dropped to nobody
TEST(SeededScrambling, SuperuserSeedRefusesOtherUsers)
{
    int rc = at_test::run_as_nobody([] {
        Bytes data = pattern(16);
        Out s, p;
        if (encsu(data.data(), 16, &s.p, &s.len) != QLNSAT_ERR_NOTSUPERUSER || s.p != nullptr)
            return 1;
        if (decsu(data.data(), 16, &p.p, &p.len) != QLNSAT_ERR_NOTSUPERUSER)
            return 2;
        return 0;
    });
    if (rc == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "cannot change user";
    EXPECT_EQ(0, rc);
}
#endif

#ifndef _WIN32  // Unix users: the password database, a child dropped to nobody
// The in-context key depends on the user's name through the XOR of its digest's bytes, which
// differs for "root" (82) and "nobody" (170).
TEST(SeededScrambling, InContextTextOfOneUserDoesNotOpenForAnother)
{
    Bytes data = pattern(33);
    Out s;
    ASSERT_EQ(0, encryptInContext(nullptr, data.data(), 33, &s.p, &s.len));
    Bytes text = s.bytes();
    int rc = at_test::run_as_nobody([&] {
        Out p;
        int r = decryptInContext(nullptr, text.data(), static_cast<int>(text.size()), &p.p,
                                 &p.len);
        return r != 0 || p.bytes() != data ? 0 : 1;
    });
    if (rc == at_test::kChildCannotSetUp)
        GTEST_SKIP() << "cannot change user";
    EXPECT_EQ(0, rc);
}
#endif

}  // namespace
