// The ConnectionInfo document: what a record written out gives back when read in, and the
// documents the reader refuses.
#include "client/conninfo/conninfo_test_support.h"
#include "client/utils/at_utils.h"

using namespace conninfo_test;

namespace {

// Takes a STATELESS_SSL record from each end of a connected library pair, writes it out as the
// ConnectionInfo text and reads it back. The good path compares the record read back field by
// field and then lets it carry on with the connection. The refusal path starts from a good
// document and damages one spot through element and replace, so that each row fails for its own
// reason. Both paths go through serialize and deserialize, and c_ and s_ stay valid for the whole
// test because SetUp fills them first.
class Document : public ConnInfoTest {
protected:
    void SetUp() override
    {
        ConnInfoTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(library_pair());
        ASSERT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL, &c_.ci), 0);
        ASSERT_EQ(qlnsAtSecConnGetConnInfo(sconn_, STATELESS_SSL, &s_.ci), 0);
    }
    // The reported length counts the terminating zero, so a text of n characters gives n + 1, and
    // a null document must come with length 0.
    std::string serialize(qlnsat_conn_info_t *ci)
    {
        char *doc = nullptr;
        int len = 0;
        EXPECT_EQ(qlnsAtSecConnSerializeConnInfo(ci, 0, &doc, &len), 0);
        EXPECT_EQ(len, doc != nullptr ? static_cast<int>(strlen(doc)) + 1 : 0);
        return take_text(doc, len);
    }
    // Passes size + 1 so that the terminating zero is counted, as serialize reports it. The code
    // is returned rather than asserted, because most callers expect a refusal.
    static int deserialize(const std::string &doc, Info *out)
    {
        return qlnsAtSecConnDeserializeConnInfo(doc.c_str(), static_cast<int>(doc.size()) + 1, 0,
                                                &out->ci);
    }
    // The result is built from the pointer and the encoder's own length n, and copied before the
    // buffer is freed.
    static std::string b64(const std::string &raw)
    {
        char *t = nullptr;
        int n = 0;
        b64_encode(reinterpret_cast<const unsigned char *>(raw.data()), static_cast<int>(raw.size()), &t, &n);
        std::string s(t, static_cast<size_t>(n));
        at_free(t);
        return s;
    }
    // Works on a copy, so the caller's document stays good for the next row. Only the first
    // occurrence changes. A missing text fails the test, as a row would otherwise check an
    // undamaged document.
    static std::string replace(std::string doc, const std::string &from, const std::string &to)
    {
        size_t at = doc.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            doc.replace(at, from.size(), to);
        return doc;
    }
    // Returns the first such element with both tags. The closing tag is the name plus three
    // characters, so rd_ctx ends 9 characters after b. The tag has to be present: without it a is
    // npos and substr throws.
    static std::string element(const std::string &doc, const std::string &tag)
    {
        size_t a = doc.find("<" + tag + ">"), b = doc.find("</" + tag + ">");
        return doc.substr(a, b + tag.size() + 3 - a);
    }
    Info c_, s_;
};

TEST_F(Document, HoldsTheElementsInTheirOrderWithTabsAndNoFinalLineFeed)
{
    std::string doc = serialize(c_.ci);
    size_t last = 0;
    // Each search starts at the previous match, so the pieces must appear in this order. What lies
    // between them, such as keys and counters, is left open.
    for (const char *tag : {"<ConnectionInfo>\n\t<Mode>1</Mode>\n\t<Encryption>1</Encryption>\n\t<HMAC>1</HMAC>\n",
                            "\t<EncryptContext>\n\t\t<rd_ctx>\n\t\t\t<cipher>", "\t\t</rd_ctx>\n\t\t<wr_ctx>\n",
                            "\t\t</wr_ctx>\n\t</EncryptContext>\n\t<HMACContext>\n\t\t<algorithm>SHA1</algorithm>\n\t\t<wk>",
                            "</rk>\n\t</HMACContext>\n\t<rsn>", "\t<offset>000000</offset>\n",
                            "\t<ApplicationData></ApplicationData>\n</ConnectionInfo>"}) {
        size_t at = doc.find(tag, last);
        ASSERT_NE(at, std::string::npos) << tag;
        last = at;
    }
    EXPECT_EQ(doc.back(), '>');
    // The line feed behind the closing tag lies outside the element and is not counted below.
    std::string ctx = element(doc, "rd_ctx");
    int lines = 0;
    for (char ch : ctx)
        lines += ch == '\n';
    EXPECT_EQ(lines, 14);  // a line feed and thirteen element lines
}

TEST_F(Document, ReadingBackGivesTheSameRecordWithItsUndeliveredData)
{
    const std::string msg = pattern(3000, 21);
    int written = 0;
    ASSERT_EQ(qlnsAtSecConnWriteWithConnInfo(c_.ci, msg.data(), 3000, 0, &written), 0);
    char head[1000];
    int got = 0;
    ASSERT_EQ(qlnsAtSecConnReadWithConnInfo(s_.ci, head, sizeof head, 0, &got), 0);
    // The first read leaves 3000 - 1000 = 2000 bytes, kept from offset 0. The second takes 500 of
    // them, which gives offset 500 and 1500 left. A nonzero offset is needed here to show that the
    // document carries it.
    ASSERT_EQ(s_->read_offset, 0);
    ASSERT_EQ(qlnsAtSecConnReadWithConnInfo(s_.ci, head, 500, 0, &got), 0);
    EXPECT_EQ(s_->read_offset, 500);
    EXPECT_EQ(s_->read_buffer_len, 1500);

    Info back;
    ASSERT_EQ(deserialize(serialize(s_.ci), &back), 0);
    EXPECT_EQ(back->mode, s_->mode);
    // The document carries no descriptor, so a socket must be set before the record can reach the
    // network again.
    EXPECT_EQ(back->socket, -1);
    EXPECT_EQ(back->read_offset, 500);
    EXPECT_EQ(back->read_buffer_len, 1500);
    // Only the bytes from the offset on are compared, since those before it were already
    // delivered.
    EXPECT_EQ(memcmp(back->read_buffer + 500, s_->read_buffer + 500, 1500), 0);
    // The TLS MAC covers the sequence number, so a record that lost its count could not verify the
    // next packet.
    EXPECT_EQ(memcmp(back->read_seq, s_->read_seq, 8), 0);
    EXPECT_EQ(memcmp(back->write_seq, s_->write_seq, 8), 0);
    EXPECT_EQ(memcmp(back->read_mac_secret, s_->read_mac_secret, 64), 0);
    EXPECT_EQ(memcmp(back->write_mac_secret, s_->write_mac_secret, 64), 0);
    for (auto pair : {std::make_pair(back->read_ctx, s_->read_ctx), std::make_pair(back->write_ctx, s_->write_ctx)}) {
        ASSERT_NE(pair.first, nullptr);
        // Ciphers, and the digest further down, are compared as pointers: the name in the document
        // has to lead back to the same object.
        EXPECT_EQ(pair.first->cipher, pair.second->cipher);
        EXPECT_EQ(memcmp(pair.first->iv, pair.second->iv, 16), 0);
        EXPECT_EQ(memcmp(pair.first->oiv, pair.second->oiv, 16), 0);
        EXPECT_EQ(pair.first->cipher_data_len, pair.second->cipher_data_len);
        EXPECT_EQ(memcmp(pair.first->cipher_data, pair.second->cipher_data, 16), 0);
        EXPECT_EQ(pair.first->encrypt, pair.second->encrypt);
    }
    EXPECT_EQ(back->read_md, s_->read_md);
    // The record read back goes on: first the undelivered data, then the socket.
    ASSERT_EQ(qlnsAtSecConnInfoSetSocket(back.ci, sp_.fd[0]), 0);
    std::string rest(1500, '\0');
    ASSERT_EQ(qlnsAtSecConnReadWithConnInfo(back.ci, &rest[0], 1500, 0, &got), 0);
    EXPECT_EQ(rest, msg.substr(1500));
    // This packet is made after the document was written, so it opens only if the keys, chaining
    // value and sequence number all survived.
    ASSERT_EQ(qlnsAtSecConnWriteWithConnInfo(c_.ci, "next", 4, 0, &written), 0);
    int rc = 0;
    EXPECT_EQ(ci_read_n(back.ci, 4, &rc), "next");
}

TEST_F(Document, RefusesDocumentsWithInvalidContent)
{
    const std::string doc = serialize(c_.ci);
    // Both contexts hold elements such as iv and cipher_data, so these are cut from the read
    // context, which comes first and is also the one that replace hits.
    const std::string rd = element(doc, "rd_ctx");
    const std::string cipher = element(rd, "cipher");
    // Some rows sit just past a limit: 4294967297 cut to 32 bits would be a valid 1, and 63 bytes
    // is one short of the 64 of a MAC secret. The ECB row nests two replacements: once the inner
    // one has changed the first context, the outer one finds the cipher element of the second.
    struct Row {
        const char *name;
        std::string doc;
    } rows[] = {
        {"not XML", "<ConnectionInfo><Mode>1</Mode>"},
        {"unknown element", replace(doc, "<rsn>", "<extra/><rsn>")},
        {"mode 2", replace(doc, "<Mode>1</Mode>", "<Mode>2</Mode>")},
        {"mode 2^32 + 1", replace(doc, "<Mode>1</Mode>", "<Mode>4294967297</Mode>")},
        {"no mode", replace(doc, "<Mode>1</Mode>", "")},
        {"encryption flag 3", replace(doc, "<Encryption>1<", "<Encryption>3<")},
        {"wk of 63 bytes", replace(doc, element(doc, "wk"), "<wk>" + b64(std::string(63, 'k')) + "</wk>")},
        {"rsn of 9 bytes", replace(doc, element(doc, "rsn"), "<rsn>" + b64(std::string(9, 's')) + "</rsn>")},
        {"iv not base64", replace(doc, element(rd, "iv"), "<iv>***</iv>")},
        {"key of another size", replace(doc, element(rd, "cipher_data"),
                                        "<cipher_data>" + b64(std::string(24, 'q')) + "</cipher_data>")},
        {"cipher unknown", replace(doc, cipher, "<cipher>NOPE</cipher>")},
        {"cipher not CBC", replace(replace(doc, cipher, "<cipher>AES-128-ECB</cipher>"), cipher,
                                   "<cipher>AES-128-ECB</cipher>")},
        {"cipher element outside a context", replace(doc, "<rsn>", "<num>1</num><rsn>")},
        {"encryption without contexts", replace(doc, doc.substr(doc.find("<EncryptContext>"),
                                                                doc.find("</EncryptContext>") - doc.find("<EncryptContext>")),
                                                "<EncryptContext>\t")},
        {"digest unknown", replace(doc, "<algorithm>SHA1<", "<algorithm>NOPE<")},
        // A name OpenSSL knows whose implementation no loaded provider has.
        {"digest without an implementation", replace(doc, "<algorithm>SHA1<", "<algorithm>MD4<")},
        {"offset beyond the buffer", replace(doc, "<offset>000000<", "<offset>016384<")},
        {"application data past the buffer",
         replace(replace(doc, "<offset>000000<", "<offset>016000<"), "<ApplicationData><",
                 "<ApplicationData>" + b64(std::string(385, 'd')) + "<")},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Info back;
        EXPECT_EQ(deserialize(r.doc, &back), 0x7209);
        // A refusal must not hand out a half-built record.
        EXPECT_EQ(back.ci, nullptr);
    }
    // The accepted side of the limit: 16000 + 384 = 16384 fills the buffer exactly, while 385
    // bytes in the last row came to 16385.
    Info ok;
    EXPECT_EQ(deserialize(replace(replace(doc, "<offset>000000<", "<offset>016000<"), "<ApplicationData><",
                                  "<ApplicationData>" + b64(std::string(384, 'd')) + "<"),
                          &ok),
              0);
    EXPECT_EQ(ok->read_buffer_len, 384);
}

TEST_F(Document, WithoutEncryptionTheRecordHasNoCipherContexts)
{
    // Set before the record below is taken. The records from SetUp already exist with encryption
    // on.
    setenv("ENCRYPTION_DISABLED", "1", 1);
    Info plain;
    ASSERT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL_WITH_XML_ENCRYPTION, &plain.ci), 0);
    std::string doc = serialize(plain.ci);
    // The EncryptContext element stays in the document without contexts, and the HMAC flag is
    // independent of the encryption flag.
    EXPECT_NE(doc.find("<Encryption>0</Encryption>\n\t<HMAC>1</HMAC>\n\t<EncryptContext>\t</EncryptContext>"), std::string::npos);
    Info back;
    ASSERT_EQ(deserialize(doc, &back), 0);
    EXPECT_EQ(back->encrypt, 0);
    EXPECT_EQ(back->read_ctx, nullptr);
    EXPECT_EQ(back->write_ctx, nullptr);
    // This mode is stored as 0, whereas STATELESS_SSL is written as 1.
    EXPECT_EQ(back->mode, 0u);
}

TEST_F(Document, ArgumentsAreChecked)
{
    char *doc = nullptr;
    int len = 0;
    Info info;
    EXPECT_EQ(qlnsAtSecConnSerializeConnInfo(nullptr, 0, &doc, &len), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtSecConnDeserializeConnInfo("x", 0, 0, &info.ci), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtSecConnDeserializeConnInfo(nullptr, 3, 0, &info.ci), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtSecConnInfoSetSocket(nullptr, 3), QLNSAT_ERR_INVALIDARG);
    // A bad descriptor has its own code, apart from the one for a missing record, and the socket
    // already set stays in place.
    EXPECT_EQ(qlnsAtSecConnInfoSetSocket(c_.ci, -1), 0x7208);
    EXPECT_EQ(c_->socket, sp_.fd[1]);
    int n = 0;
    char buf[4];
    // Zero lengths are refused for reads and writes alike, so a caller with nothing to send has to
    // skip the call.
    EXPECT_EQ(qlnsAtSecConnReadWithConnInfo(c_.ci, buf, 0, 0, &n), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtSecConnWriteWithConnInfo(c_.ci, buf, 0, 0, &n), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtSecConnWriteWithConnInfo(nullptr, buf, 4, 0, &n), QLNSAT_ERR_INVALIDARG);
}

}  // namespace
