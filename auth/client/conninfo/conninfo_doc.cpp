// The ConnectionInfo document: a record written out for another process and read back there.
// The document comes from outside the reading process, so every value is checked for size and
// consistency before the record is used.
#include <expat.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/conninfo/conninfo.h"
#include "client/utils/at_utils.h"
#include "qlnsat_log.h"

namespace {

// Limit on the text of one element, in characters as they stand in the document. For base64 that
// is 32768 / 4 * 3 = 24576 decoded bytes.
constexpr int kValueMax = 32768;

// The values index kNames, so both lists must keep the same order. end_element also relies on
// E_BLOCK_MASK to E_CIPHER_DATA being one unbroken run that holds just the cipher context
// elements.
enum Elem {
    E_NONE = 0, E_CONNINFO, E_MODE, E_ENCRYPTION, E_HMAC, E_ENCCTX, E_RDCTX, E_WRCTX,
    E_BLOCK_MASK, E_BUF_LEN, E_BUF, E_CIPHER, E_ENCRYPT, E_FINAL, E_FINAL_USED, E_FLAGS, E_IV,
    E_KEY_LEN, E_NUM, E_OIV, E_CIPHER_DATA, E_HMACCTX, E_ALGORITHM, E_WK, E_RK, E_RSN, E_WSN,
    E_OFFSET, E_APPDATA
};

// Entry 0 is null for E_NONE, which is why element_of starts its search at E_CONNINFO: strcmp must
// not see that entry. The comparison is case-sensitive, so "mode" is not "Mode".
constexpr const char *kNames[] = {
    nullptr, "ConnectionInfo", "Mode", "Encryption", "HMAC", "EncryptContext", "rd_ctx", "wr_ctx",
    "block_mask", "buf_len", "buf", "cipher", "encrypt", "final", "final_used", "flags", "iv",
    "key_len", "num", "oiv", "cipher_data", "HMACContext", "algorithm", "wk", "rk", "rsn", "wsn",
    "offset", "ApplicationData"};

// The element a tag names, E_NONE for a tag no document holds.
int element_of(const XML_Char *name)
{
    int e = E_NONE;
    for (int i = E_CONNINFO; i <= E_APPDATA; i++)
        if (strcmp(kNames[i], name) == 0)
            e = i;
    return e;
}

// State shared by the expat callbacks. value collects the text of the element in current and is
// kept NUL-terminated, hence the extra byte. cctx points at the record's read_ctx or write_ctx
// while that element is open and is null outside it.
struct ParseCtx {
    char value[kValueMax + 1];
    int value_len;
    int current;
    int error;
    qlnsat_conn_info_t *ci;
    conninfo_cipher_ctx_t *cctx;
    int mode_seen;
};

// The flag is never reset. The parser itself is not stopped: it runs on to the end of the text
// while the handlers return at once, and conninfo_deserialize looks at the flag afterwards.
void set_error(ParseCtx *p) { p->error = 1; }

// A base64 value decoded into out, which must receive exactly `want` bytes (at most `want`
// with `at_most`). An empty value is skipped. false on a failure (logged).
bool decode_into(ParseCtx *p, const char *what, unsigned char *out, int want, int *got,
                 bool at_most = false)
{
    *got = 0;
    // Success with *got at 0 and out untouched. A caller that cannot do without the value has to
    // notice its absence itself, as consistent does for a missing cipher_data.
    if (p->value_len == 0)
        return true;
    unsigned char *dec = nullptr;
    int n = 0;
    if (b64_decode(p->value, p->value_len, &dec, &n) != 0 || dec == nullptr) {
        at_err_clear();
        kqrlog_msg(1, "Error decoding base64 encoded value for %s of size %d", what, p->value_len);
        return false;
    }
    // An IV has want = 16, so 15 or 17 decoded bytes are refused. With at_most a shorter block
    // passes, but a nonempty text that decodes to nothing does not.
    bool ok = at_most ? (n >= 1 && n <= want) : n == want;
    if (!ok) {
        kqrlog_msg(1,
                   at_most ? "Decoded bytes for %s of size %d is not less than expected size"
                           : "Decoded bytes for %s of size %d doesnt match the expected size",
                   what, n);
    } else {
        memcpy(out, dec, static_cast<size_t>(n));
        *got = n;
    }
    // MAC secrets and cipher keys pass through this temporary copy, so it is wiped before it is
    // freed, also when the size was wrong.
    OPENSSL_cleanse(dec, static_cast<size_t>(n));
    at_free(dec);
    return ok;
}

// The whole text must be a decimal number: "12x" and "" fail. Base 10 matters for the zero-padded
// offset, since "000012" must give 12 and not be read as octal. An overflowing value is clamped by
// strtol to the limits of long, which the range checks of the callers then refuse. *out is written
// on failure too.
bool number(ParseCtx *p, long *out)
{
    char *end = nullptr;
    *out = strtol(p->value, &end, 10);
    return p->value_len > 0 && end != p->value && *end == '\0';
}

// Whether a provider implements the algorithm: a name the library knows (MD4, DES-CBC) may
// have no implementation loaded, and a record holding it could neither read nor write.
bool fetchable_cipher(const EVP_CIPHER *c)
{
    // The fetched object only answers the question and is released at once; the record keeps the
    // pointer from the name lookup. A failed fetch leaves entries in the OpenSSL error queue, and
    // they are cleared so that they are not taken for the cause of a later error.
    EVP_CIPHER *f = EVP_CIPHER_fetch(nullptr, EVP_CIPHER_get0_name(c), nullptr);
    EVP_CIPHER_free(f);
    ERR_clear_error();
    return f != nullptr;
}

// Same test as fetchable_cipher, for the digest named in the algorithm element.
bool fetchable_digest(const EVP_MD *md)
{
    EVP_MD *f = EVP_MD_fetch(nullptr, EVP_MD_get0_name(md), nullptr);
    EVP_MD_free(f);
    ERR_clear_error();
    return f != nullptr;
}

void XMLCALL ConnInfo_startElementHandler(void *ud, const XML_Char *name, const XML_Char **attrs)
{
    (void)attrs;
    auto *p = static_cast<ParseCtx *>(ud);
    if (p->error)
        return;
    int e = element_of(name);
    if (e == E_NONE) {
        kqrlog_msg(1, "Invalid tag  <%s> while deserializing", name);
        set_error(p);
        return;
    }
    // A new element drops the text gathered so far. This is how the line breaks and tabs between a
    // container's tag and its first child disappear.
    p->current = e;
    p->value_len = 0;
    p->value[0] = '\0';
    if (e == E_RDCTX || e == E_WRCTX) {
        // slot is a reference to the pointer inside the record, so the allocation below lands
        // directly in read_ctx or write_ctx. A second context of the same kind is refused, as it
        // would overwrite the pointer to the first.
        conninfo_cipher_ctx_t *&slot = e == E_RDCTX ? p->ci->read_ctx : p->ci->write_ctx;
        if (slot != nullptr) {
            kqrlog_msg(1, "Second <%s> while deserializing", name);
            set_error(p);
            return;
        }
        slot = static_cast<conninfo_cipher_ctx_t *>(at_calloc(sizeof(conninfo_cipher_ctx_t), p->ci));
        if (slot == nullptr) {
            set_error(p);
            return;
        }
        p->cctx = slot;
    }
}

// Expat may deliver the text of one element in several pieces, so each call appends. Text that
// follows an end tag is ignored, because current is then E_NONE.
void XMLCALL ConnInfo_valueElementHandler(void *ud, const XML_Char *s, int len)
{
    auto *p = static_cast<ParseCtx *>(ud);
    if (p->error || p->current == E_NONE)
        return;
    // Checked before the copy. With 32760 characters held, 8 more fit and the NUL goes to index
    // 32768, the last byte of value; 9 more are refused.
    if (p->value_len + len > kValueMax) {
        kqrlog_msg(1, "Error while parsing XML. context->current_value doesnt have enough memory to "
                      "parse.");
        set_error(p);
        return;
    }
    memcpy(p->value + p->value_len, s, static_cast<size_t>(len));
    p->value_len += len;
    p->value[p->value_len] = '\0';
}

// Called once per end tag with the collected text in p->value. Values go straight into the record
// as they arrive, so after an error it is left partly filled and conninfo_deserialize must report
// failure.
void end_element(ParseCtx *p, int e)
{
    qlnsat_conn_info_t *ci = p->ci;
    conninfo_cipher_ctx_t *x = p->cctx;
    long v = 0;
    int got = 0;
    bool cipher_elem = e >= E_BLOCK_MASK && e <= E_CIPHER_DATA;
    if (cipher_elem && x == nullptr) {
        kqrlog_msg(1, "Cipher context element <%s> outside rd_ctx and wr_ctx", kNames[e]);
        set_error(p);
        return;
    }
    switch (e) {
    case E_MODE:
        // The range is tested before the cast, so conninfo_set_mode sees only 0 or 1. mode_seen is
        // set even for a bad value, which does no harm because the error flag is examined first.
        if (!number(p, &v) || v < 0 || v > 1 || conninfo_set_mode(ci, static_cast<unsigned int>(v)) != 0) {
            kqrlog_msg(1, "Invalid Mode %ld", v);
            set_error(p);
        }
        p->mode_seen = 1;
        break;
    case E_ENCRYPTION:
    case E_HMAC:
        if (!number(p, &v) || (v != 0 && v != 1)) {
            kqrlog_msg(1, "Invalid %s value <%s>", kNames[e], p->value);
            set_error(p);
        } else {
            (e == E_ENCRYPTION ? ci->encrypt : ci->mac) = static_cast<int>(v);
        }
        break;
    case E_BLOCK_MASK:
    case E_BUF_LEN:
    case E_ENCRYPT:
    case E_FINAL_USED:
    case E_KEY_LEN:
    case E_NUM:
        // This is only a coarse range, -1 to 65535. When encryption is on, consistent later
        // compares key_len and block_mask with what the cipher itself says.
        if (!number(p, &v) || v < -1 || v > 0xffff) {
            kqrlog_msg(1, "Invalid %s value <%s>", kNames[e], p->value);
            set_error(p);
            break;
        }
        (e == E_BLOCK_MASK ? x->block_mask
         : e == E_BUF_LEN  ? x->buf_len
         : e == E_ENCRYPT  ? x->encrypt
         : e == E_FINAL_USED ? x->final_used
         : e == E_KEY_LEN  ? x->key_len
                           : x->num) = static_cast<int>(v);
        break;
    case E_FLAGS: {
        char *end = nullptr;
        // Base 0 also accepts hexadecimal, so "0x10" gives 16. The writer prints flags as a signed
        // long; for "-5" strtoul returns the wrapped unsigned value and the cast below turns it
        // back into -5.
        unsigned long f = strtoul(p->value, &end, 0);
        if (p->value_len == 0 || *end != '\0') {
            kqrlog_msg(1, "Invalid flags value <%s>", p->value);
            set_error(p);
        }
        x->flags = static_cast<long>(f);
        break;
    }
    case E_CIPHER:
        // The cipher must stand before cipher_data in its context, because the key size is taken
        // from it. cipher_text writes them in that order.
        x->cipher = EVP_get_cipherbyname(p->value);
        if (x->cipher == nullptr || !fetchable_cipher(x->cipher)) {
            kqrlog_msg(1, "Invalid cipher name from SSL context");
            set_error(p);
        }
        break;
    case E_BUF:
    case E_FINAL:
        if (!decode_into(p, kNames[e], e == E_BUF ? x->buf : x->final, 32, &got))
            set_error(p);
        break;
    case E_IV:
    case E_OIV:
        if (!decode_into(p, kNames[e], e == E_IV ? x->iv : x->oiv, 16, &got))
            set_error(p);
        break;
    case E_CIPHER_DATA: {
        if (p->value_len == 0)
            break;
        if (x->cipher == nullptr || x->cipher_data != nullptr) {
            kqrlog_msg(1, "cipher_data without its cipher");
            set_error(p);
            break;
        }
        // The stored block must be exactly one key long: for AES-256 that is 32 bytes, and any
        // other decoded size fails. cipher_data_len is set only once the bytes are in place.
        int size = EVP_CIPHER_get_key_length(x->cipher);
        x->cipher_data = size > 0 ? static_cast<unsigned char *>(at_calloc(size, ci)) : nullptr;
        if (x->cipher_data == nullptr || !decode_into(p, kNames[e], x->cipher_data, size, &got)) {
            set_error(p);
            break;
        }
        x->cipher_data_len = size;
        break;
    }
    case E_ALGORITHM: {
        const EVP_MD *md = EVP_get_digestbyname(p->value);
        // The digest must have a positive size that fits into the MAC secret arrays. One algorithm
        // element serves both directions, so read_md and write_md come out equal.
        if (md == nullptr || EVP_MD_get_size(md) <= 0 || EVP_MD_get_size(md) > CONNINFO_MAC_SECRET ||
            !fetchable_digest(md)) {
            kqrlog_msg(1, "Invalid digest <%s>", p->value);
            set_error(p);
        }
        ci->read_md = ci->write_md = md;
        break;
    }
    case E_WK:
    case E_RK:
        // The full CONNINFO_MAC_SECRET bytes are expected whatever the digest size, because the
        // writer encodes the whole array.
        if (!decode_into(p, kNames[e], e == E_WK ? ci->write_mac_secret : ci->read_mac_secret,
                         CONNINFO_MAC_SECRET, &got))
            set_error(p);
        break;
    case E_RSN:
    case E_WSN:
        if (!decode_into(p, kNames[e], e == E_RSN ? ci->read_seq : ci->write_seq, CONNINFO_SEQ, &got))
            set_error(p);
        break;
    case E_OFFSET:
        // The offset must be read before ApplicationData, since it decides where the decoded bytes
        // go and how much room is left. With offset 5 they start at read_buffer + 5 and may number
        // at most CONNINFO_MAX_APPDATA - 5.
        if (!number(p, &v) || v < 0 || v >= CONNINFO_MAX_APPDATA) {
            kqrlog_msg(1, "Invalid offset <%s>", p->value);
            set_error(p);
        } else {
            ci->read_offset = static_cast<int>(v);
        }
        break;
    case E_APPDATA:
        if (!decode_into(p, kNames[e], ci->read_buffer + ci->read_offset,
                         CONNINFO_MAX_APPDATA - ci->read_offset, &got, true))
            set_error(p);
        else
            ci->read_buffer_len = got;
        break;
    default:  // ConnectionInfo, EncryptContext, rd_ctx, wr_ctx, HMACContext
        break;
    }
}

void XMLCALL ConnInfo_endElementHandler(void *ud, const XML_Char *name)
{
    auto *p = static_cast<ParseCtx *>(ud);
    if (p->error)
        return;
    int e = element_of(name);
    // The value belongs to the element that ends only when no other element began inside it.
    if (e != p->current)
        p->value_len = 0, p->value[0] = '\0';
    end_element(p, e);
    // The text may have been an encoded key, so it is wiped and not merely marked empty. Setting
    // current to E_NONE below makes the character handler skip the white space up to the next tag.
    OPENSSL_cleanse(p->value, static_cast<size_t>(p->value_len));
    p->value_len = 0;
    p->value[0] = '\0';
    p->current = E_NONE;
    // Closing the context ends its claim on cipher elements: an iv that follows finds cctx null
    // and is refused by end_element.
    if (e == E_RDCTX || e == E_WRCTX)
        p->cctx = nullptr;
}

// What a record read from a document must hold before it is used.
bool consistent(qlnsat_conn_info_t *ci, bool mode_seen)
{
    if (!mode_seen) {
        kqrlog_msg(1, "The document names no mode");
        return false;
    }
    if (ci->encrypt) {
        // Both directions must be complete, with cipher and key, even if only one of them is going
        // to be used.
        for (conninfo_cipher_ctx_t *x : {ci->read_ctx, ci->write_ctx}) {
            if (x == nullptr || x->cipher == nullptr || x->cipher_data == nullptr) {
                kqrlog_msg(1, "Encryption context is null even though encryption is enabled");
                return false;
            }
            // The iv and oiv arrays hold 16 bytes, hence the limit on the IV length. block_mask
            // must be the block size less one: 15 for AES with its 16-byte blocks, 7 for a cipher
            // with 8-byte blocks.
            if (EVP_CIPHER_get_mode(x->cipher) != EVP_CIPH_CBC_MODE ||
                EVP_CIPHER_get_iv_length(x->cipher) > 16 ||
                x->key_len != EVP_CIPHER_get_key_length(x->cipher) ||
                x->block_mask != EVP_CIPHER_get_block_size(x->cipher) - 1) {
                kqrlog_msg(1, "The cipher context of %s does not describe a CBC stream of the cipher",
                           EVP_CIPHER_get0_name(x->cipher));
                return false;
            }
        }
    }
    if (ci->mac && (ci->read_md == nullptr || ci->write_md == nullptr)) {
        kqrlog_msg(1, "EVP_MD context is null, even though message digest is enabled");
        return false;
    }
    if (ci->read_buffer_len > 0 && ci->read_offset + ci->read_buffer_len > CONNINFO_MAX_APPDATA)
        return false;
    // Without pending data the offset has no meaning, so a document with offset 000012 and an
    // empty ApplicationData ends up with offset 0.
    if (ci->read_buffer_len == 0)
        ci->read_offset = 0;
    return true;
}

// Base64 of a block as a std::string; false when the codec refuses.
bool b64(const unsigned char *data, int len, std::string *out)
{
    char *text = nullptr;
    int n = 0;
    if (b64_encode(data, len, &text, &n) != 0 || text == nullptr)
        return false;
    out->assign(text, static_cast<size_t>(n));
    at_free(text);
    return true;
}

// All blocks are encoded before any text is put together, so on failure *out is untouched and
// *failed names the block for the caller's message. The caller must have checked that x and
// x->cipher are not null.
bool cipher_text(const conninfo_cipher_ctx_t *x, std::string *out, const char **failed)
{
    std::string buf, fin, iv, oiv, data;
    if (!b64(x->buf, 32, &buf)) {
        *failed = "buf";
        return false;
    }
    if (!b64(x->final, 32, &fin)) {
        *failed = "final";
        return false;
    }
    if (!b64(x->iv, 16, &iv)) {
        *failed = "iv";
        return false;
    }
    if (!b64(x->oiv, 16, &oiv)) {
        *failed = "oiv";
        return false;
    }
    if (!b64(x->cipher_data, x->cipher_data_len, &data)) {
        *failed = "cipher_data";
        return false;
    }
    auto line = [out](const char *tag, const std::string &v) {
        *out += "\t\t\t<";
        *out += tag;
        *out += '>';
        *out += v;
        *out += "</";
        *out += tag;
        *out += ">\n";
    };
    *out = "\n";
    // The short OpenSSL name is written, such as AES-128-CBC, which EVP_get_cipherbyname finds
    // again on reading.
    line("cipher", OBJ_nid2sn(EVP_CIPHER_get_nid(x->cipher)));
    line("block_mask", std::to_string(x->block_mask));
    line("buf_len", std::to_string(x->buf_len));
    line("buf", buf);
    line("encrypt", std::to_string(x->encrypt));
    line("final", fin);
    line("final_used", std::to_string(x->final_used));
    line("flags", std::to_string(x->flags));
    line("iv", iv);
    line("key_len", std::to_string(x->key_len));
    line("num", std::to_string(x->num));
    line("oiv", oiv);
    line("cipher_data", data);
    // This string held the encoded key. The copy in *out remains, and conninfo_serialize keeps
    // that one in a SecretText.
    OPENSSL_cleanse(&data[0], data.size());
    return true;
}

// Clears the secrets a temporary text held before it goes.
struct SecretText {
    std::string s;
    // As a destructor it also runs on the early error returns of conninfo_serialize, which need no
    // cleaning code of their own.
    ~SecretText()
    {
        if (!s.empty())
            OPENSSL_cleanse(&s[0], s.size());
    }
};

}  // namespace

extern "C" {

// Builds the inner contexts first and then formats the whole document in one go. In the returns
// below, the comma operator makes conninfo_fail run before err is read, so the code it stored is
// the one returned. On failure *text stays null and *len 0.
int conninfo_serialize(qlnsat_conn_info_t *ci, char **text, int *len)
{
    int err = 0;
    *text = nullptr;
    *len = 0;
    SecretText hmac_ctx, enc_ctx;
    std::string rsn, wsn, appdata;
    // With the MAC off, HMACContext is written empty and no secret goes into the document. wk and
    // rk are wiped at the end of this block, after their text has been copied into hmac_ctx.
    if (ci->mac) {
        SecretText wk, rk;
        if (!b64(ci->write_mac_secret, CONNINFO_MAC_SECRET, &wk.s))
            return conninfo_fail(&err, QLNSAT_ERR_BASE64, "conninfo_serialize: error b64 encoding the write mac key"), err;
        if (!b64(ci->read_mac_secret, CONNINFO_MAC_SECRET, &rk.s))
            return conninfo_fail(&err, QLNSAT_ERR_BASE64, "conninfo_serialize: error b64 encoding the read mac key"), err;
        if (ci->write_md == nullptr)
            return conninfo_fail(&err, CONNINFO_ERR_MAC_SETUP,
                                 "EVP_MD context is null, even though message digest is enabled"),
                   err;
        hmac_ctx.s = "\n\t\t<algorithm>" + std::string(OBJ_nid2sn(EVP_MD_get_type(ci->write_md))) +
                     "</algorithm>\n\t\t<wk>" + wk.s + "</wk>\n\t\t<rk>" + rk.s + "</rk>\n";
    }
    if (!b64(ci->read_seq, CONNINFO_SEQ, &rsn))
        return conninfo_fail(&err, QLNSAT_ERR_BASE64, "conninfo_serialize: error b64 encoding read seq buffer"), err;
    if (!b64(ci->write_seq, CONNINFO_SEQ, &wsn))
        return conninfo_fail(&err, QLNSAT_ERR_BASE64, "conninfo_serialize: error b64 encoding write seq buffer"), err;
    if (ci->read_buffer_len > 0) {
        if (ci->read_offset < 0 || ci->read_offset + ci->read_buffer_len > CONNINFO_MAX_APPDATA)
            return conninfo_fail(&err, -1, "conn->read_offset should have been 0"), err;
        // Only the bytes still to be delivered are written. With read_offset 100 and
        // read_buffer_len 50 these are bytes 100 to 149, and the offset element lets the reader
        // put them back at the same place.
        if (!b64(ci->read_buffer + ci->read_offset, ci->read_buffer_len, &appdata))
            return conninfo_fail(&err, QLNSAT_ERR_BASE64, "conninfo_serialize: error b64 encoding read buffer"), err;
    }
    if (ci->encrypt) {
        SecretText rd, wr;
        const char *failed = "";
        // cipher_text dereferences both contexts and their ciphers, so this test must precede it.
        if (ci->read_ctx == nullptr || ci->write_ctx == nullptr || ci->read_ctx->cipher == nullptr ||
            ci->write_ctx->cipher == nullptr)
            return conninfo_fail(&err, CONNINFO_ERR_NO_CIPHER,
                                 "Encryption context is null even though encryption is enabled"),
                   err;
        if (!cipher_text(ci->read_ctx, &rd.s, &failed) || !cipher_text(ci->write_ctx, &wr.s, &failed))
            return conninfo_fail(&err, QLNSAT_ERR_BASE64, "Error b64 encoding the %s from encrypt context",
                                 failed),
                   err;
        enc_ctx.s = "\n\t\t<rd_ctx>" + rd.s + "\t\t</rd_ctx>\n\t\t<wr_ctx>" + wr.s + "\t\t</wr_ctx>\n";
    }
    // The order is part of the format, as offset has to come before ApplicationData for the
    // reader. %0*d takes its width from the argument 6, so an offset of 12 appears as 000012.
    static const char fmt[] = "<ConnectionInfo>\n"
                              "\t<Mode>%d</Mode>\n"
                              "\t<Encryption>%d</Encryption>\n"
                              "\t<HMAC>%d</HMAC>\n"
                              "\t<EncryptContext>%s\t</EncryptContext>\n"
                              "\t<HMACContext>%s\t</HMACContext>\n"
                              "\t<rsn>%s</rsn>\n"
                              "\t<wsn>%s</wsn>\n"
                              "\t<offset>%0*d</offset>\n"
                              "\t<ApplicationData>%s</ApplicationData>\n"
                              "</ConnectionInfo>";
    // Any nonzero flag is written as 1, because the reader accepts only 0 and 1 for these
    // elements.
    int mode = static_cast<int>(ci->mode), enc = ci->encrypt ? 1 : 0, mac = ci->mac ? 1 : 0;
    // The first snprintf only measures; its result leaves out the NUL, hence need + 1 below. Both
    // calls must get the same format and arguments, or the length comparison after the second one
    // fails.
    int need = snprintf(nullptr, 0, fmt, mode, enc, mac, enc_ctx.s.c_str(), hmac_ctx.s.c_str(),
                        rsn.c_str(), wsn.c_str(), 6, ci->read_offset, appdata.c_str());
    if (need < 0)
        return conninfo_fail(&err, -1, "The document could not be formatted"), err;
    char *out = static_cast<char *>(at_alloc(need + 1));
    if (out == nullptr)
        return conninfo_fail(&err, QLNSAT_ERR_NOMEM, "Error allocating memory for the document"), err;
    int wrote = snprintf(out, static_cast<size_t>(need) + 1, fmt, mode, enc, mac, enc_ctx.s.c_str(),
                         hmac_ctx.s.c_str(), rsn.c_str(), wsn.c_str(), 6, ci->read_offset,
                         appdata.c_str());
    if (wrote != need) {
        at_free(out);
        return conninfo_fail(&err, -1, "The document is longer than computed"), err;
    }
    *text = out;
    *len = need + 1;
    // The text came from at_alloc and now belongs to the caller. *len counts the terminating NUL.
    return 0;
}

int conninfo_deserialize(const char *text, int len, qlnsat_conn_info_t *ci)
{
    int err = 0;
    if (text == nullptr || ci == nullptr || len <= 0)
        return conninfo_fail(&err, QLNSAT_ERR_INVALIDARG, "QLNSAT_ERR_INVALIDARG"), err;
    // The length counts the NUL; a text without one is taken as it is.
    int n = len;
    // Expat would treat the NUL as an invalid character, so it is left out. A buffer holding
    // nothing but the NUL gives n = 0 and fails in XML_Parse, as a document without an element.
    if (text[n - 1] == '\0')
        n--;
    // ParseCtx holds more than 32 KB of text buffer, so it is allocated rather than placed on the
    // stack.
    auto *p = static_cast<ParseCtx *>(at_calloc(sizeof(ParseCtx), nullptr));
    if (p == nullptr)
        return conninfo_fail(&err, QLNSAT_ERR_NOMEM, "Error allocating the parse context"), err;
    p->ci = ci;
    ci->parse_ctx = p;
    XML_Parser parser = XML_ParserCreate(nullptr);
    int rc = 0;
    if (parser == nullptr) {
        conninfo_fail(&err, QLNSAT_ERR_NOMEM, "Error allocating memory for XML parser");
        rc = err;
    } else {
        XML_SetUserData(parser, p);
        XML_SetElementHandler(parser, ConnInfo_startElementHandler, ConnInfo_endElementHandler);
        XML_SetCharacterDataHandler(parser, ConnInfo_valueElementHandler);
        // The whole text is passed as one final piece, so an unclosed element is an error here.
        // Well-formed XML can still carry bad values; the handlers record those in p->error, and
        // consistent runs only when that flag is clear.
        if (XML_Parse(parser, text, n, XML_TRUE) != XML_STATUS_OK) {
            kqrlog_msg(1, "XML Packet parsing Error has occured");
            conninfo_fail(&err, CONNINFO_ERR_DOCUMENT, "%s at line %lu\n",
                          XML_ErrorString(XML_GetErrorCode(parser)),
                          static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)));
            rc = err;
        } else if (p->error || !consistent(ci, p->mode_seen != 0)) {
            conninfo_fail(&err, CONNINFO_ERR_DOCUMENT,
                          "The connection information document holds invalid content");
            rc = err;
        }
        XML_ParserFree(parser);
    }
    // After an error the end handler returns before its own wiping, so value may still hold part
    // of a key. parse_ctx is then nulled so that the record does not point at freed memory. The
    // record itself is left to the caller, on failure as well.
    OPENSSL_cleanse(p, sizeof *p);
    at_free(p);
    ci->parse_ctx = nullptr;
    return rc;
}

}  // extern "C"
