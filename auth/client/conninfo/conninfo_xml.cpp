// The ATPacket packets of mode 0: header document, MIME delimiters, protected body.
#include "client/conninfo/conninfo_xml.h"

#include <expat.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_log.h"

namespace {

// The header prints its own length inside itself, so that length must not depend on the numbers.
// Both Length fields are therefore zero-padded to a width passed as an argument, 6 here: 369
// prints as 000369. With the type, URI and encoding that XML_ENC_write sets, and a one-digit
// Chunked value, the header takes 369 bytes. The order of the CipherReference attributes is fixed
// too, because the start handler takes them by position.
constexpr const char kHeaderFmt[] =
    "<?xml version='1.0' encoding='us-ascii' standalone='yes'?>\n"
    "<ATPacket>\n"
    "<Version>1.0</Version>\n"
    "<Length>%0*d</Length>\n"
    "<Type>%s</Type>\n"
    "<Chunked>%d</Chunked>\n"
    "<EncryptedData>\n"
    "<CipherReference URI='cid:%s' Content-Transfer-Encoding='%s' boundary='%s' Length='%0*d'/>\n"
    "</EncryptedData>\n"
    "</ATPacket>";

// Holds no quote, ampersand or angle bracket, so a boundary can stand in the header's
// single-quoted attribute without escaping.
constexpr const char kBoundaryTable[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+ /";

// Handler errors of the header document.
constexpr int kErrBoundary = 1;
// The kErr codes go into xml_parse_error, where 0 means no error, so a new code must not be 0.
// parse_header puts the code into its message and reports CONNINFO_ERR_PACKET for each of them.
constexpr int kErrLength = 1000;
constexpr int kErrTag = 1001;
constexpr int kErrValue = 1002;

// T_NONE stands both for an unknown name and for "no element yet". The packet stores the current
// tag as a plain int, so the read dump shows these as numbers: 3 is Length, 8 is CipherReference.
enum Tag { T_NONE, T_ATPACKET, T_VERSION, T_LENGTH, T_TYPE, T_CHUNKED, T_ENCDATA, T_ENCMETHOD, T_CIPHERREF };

struct TagName {
    const char *name;
    Tag tag;
};
constexpr TagName kTags[] = {{"ATPacket", T_ATPACKET},           {"Version", T_VERSION},
                             {"Length", T_LENGTH},               {"Type", T_TYPE},
                             {"Chunked", T_CHUNKED},             {"EncryptedData", T_ENCDATA},
                             {"EncryptionMethod", T_ENCMETHOD},  {"CipherReference", T_CIPHERREF}};

// The match is exact and case-sensitive. A name without an entry in kTags gives T_NONE, which ends
// the parse in the start handler.
Tag tag_of(const char *name)
{
    for (const auto &t : kTags)
        if (strcmp(t.name, name) == 0)
            return t.tag;
    return T_NONE;
}

// Handed to expat by address as the user data of the handlers. It lives on the stack of
// parse_header, which frees the parser before it returns, so no handler can run after it is gone.
struct HeaderParse {
    qlnsat_conn_info_t *ci;
    conninfo_xml_rpkt_t *pkt;
    XML_Parser parser;
};

// Keeps the first error and stops expat for good (XML_FALSE: not resumable). Expat may still
// deliver the end of an empty element after a stop, which is why each handler first tests
// xml_parse_error.
void fail_parse(HeaderParse *h, int code)
{
    if (h->pkt->xml_parse_error == 0)
        h->pkt->xml_parse_error = code;
    XML_StopParser(h->parser, XML_FALSE);
}

void XMLCALL StatelessSSL_startElementHandler(void *ud, const XML_Char *name, const XML_Char **attrs)
{
    auto *h = static_cast<HeaderParse *>(ud);
    conninfo_xml_rpkt_t *pkt = h->pkt;
    if (pkt->xml_parse_error != 0)
        return;
    Tag t = tag_of(name);
    if (t == T_NONE) {
        kqrlog_msg(1, "Found Invalid XMLTag : <%s>", name);
        fail_parse(h, kErrTag);
        return;
    }
    // The line break after the previous end tag reaches the text handler as well. Starting from an
    // empty value keeps it out of this element's text.
    pkt->current_tag = t;
    pkt->current_value_length = 0;
    pkt->current_value[0] = '\0';
    if (t != T_CIPHERREF)
        return;
    // The attributes by position: the third is the boundary, the fourth the body length.
    int n = 0;
    // Expat passes names and values in turn, closed by a null pointer, so n counts pairs. Without
    // at least four pairs, attrs[5] and attrs[7] would lie beyond the list.
    while (attrs[2 * n] != nullptr)
        n++;
    if (n < 4) {
        kqrlog_msg(1, "Invalid Encrypted data length <%d>", 0);
        fail_parse(h, kErrLength);
        return;
    }
    const char *boundary = attrs[5];
    char *end = nullptr;
    long body = strtol(attrs[7], &end, 10);
    // The whole attribute must be a number: no digits leaves end at the start, trailing text
    // leaves it before the NUL. A number too large for long comes back as LONG_MAX and fails the
    // upper bound.
    if (end == attrs[7] || *end != '\0' || body < 1 || body > CONNINFO_MAX_BODY) {
        kqrlog_msg(1, "Invalid Encrypted data length <%ld>", body);
        fail_parse(h, kErrLength);
        return;
    }
    // The exact length is what lets the copy below take 65 bytes, NUL included, and lets
    // XML_ENC_read compare 64 bytes later.
    if (strlen(boundary) != CONNINFO_BOUNDARY_LEN) {
        kqrlog_msg(1, "Invalid MIME boundary of %d characters", static_cast<int>(strlen(boundary)));
        fail_parse(h, kErrBoundary);
        return;
    }
    memcpy(pkt->mime_boundary, boundary, CONNINFO_BOUNDARY_LEN + 1);
    pkt->cipher_len = static_cast<int>(body);
    // The attachment is the body plus both delimiters: a body of 1000 bytes gives 1000 + 66 + 68 =
    // 1134 bytes to read.
    pkt->mime_bytes_to_read = pkt->cipher_len + CONNINFO_DELIMS;
    pkt->cipher_ref_seen = 1;
}

// Expat may deliver one element's text in several pieces and without a NUL, so each piece is
// appended to current_value and the NUL is written again.
void XMLCALL StatelessSSL_valueElementHandler(void *ud, const XML_Char *s, int len)
{
    auto *h = static_cast<HeaderParse *>(ud);
    conninfo_xml_rpkt_t *pkt = h->pkt;
    if (pkt->xml_parse_error != 0 || pkt->current_tag == T_NONE)
        return;
    // One byte of the 100 is kept for the NUL, so 99 characters fit; a longer text ends the parse
    // rather than being cut.
    if (pkt->current_value_length + len > static_cast<int>(sizeof pkt->current_value) - 1) {
        kqrlog_msg(1, "pkt->current_value cannot accomodate the tag value thats recieved. %d",
                   pkt->current_value_length + len);
        fail_parse(h, kErrValue);
        return;
    }
    memcpy(pkt->current_value + pkt->current_value_length, s, static_cast<size_t>(len));
    pkt->current_value_length += len;
    pkt->current_value[pkt->current_value_length] = '\0';
}

// Base 10 is given explicitly so that the padded "000369" reads as 369 and not as octal. Empty
// text and trailing characters are refused. The output is set even on failure, which lets the
// callers log it.
bool to_int(const char *text, long *out)
{
    char *end = nullptr;
    *out = strtol(text, &end, 10);
    return end != text && *end == '\0';
}

void XMLCALL StatelessSSL_endElementHandler(void *ud, const XML_Char *name)
{
    auto *h = static_cast<HeaderParse *>(ud);
    conninfo_xml_rpkt_t *pkt = h->pkt;
    if (pkt->xml_parse_error != 0)
        return;
    long v = 0;
    switch (tag_of(name)) {
    case T_LENGTH:
        // Zero is refused because xml_len 0 means that the length is not known yet.
        if (!to_int(pkt->current_value, &v) || v < 1 || v > 999) {
            kqrlog_msg(1, "Invalid XML Length <%ld>", v);
            fail_parse(h, kErrLength);
            break;
        }
        pkt->xml_len = static_cast<int>(v);
        break;
    case T_CHUNKED:
        if (!to_int(pkt->current_value, &v) || (v != 0 && v != 1)) {
            kqrlog_msg(1, "Invalid Chunk value <%ld>", v);
            fail_parse(h, kErrValue);
            break;
        }
        // The flag is state of the connection, not of the packet. A second parse of the same
        // header simply stores the same value again.
        h->ci->read_chunked = static_cast<int>(v);
        break;
    case T_VERSION:  // kept as text, not checked
    case T_TYPE:
    case T_ENCDATA:
    case T_ENCMETHOD:
    case T_CIPHERREF:
    case T_ATPACKET:
        break;
    case T_NONE:
        kqrlog_msg(1, "Invalid tag  <%s>", name);
        fail_parse(h, kErrTag);
        break;
    }
    pkt->current_value_length = 0;
    pkt->current_value[0] = '\0';
}

// Parses the header bytes received so far; with `finish`, ends the document. Gives 0, or -1
// with *err 0x7207.
int parse_header(qlnsat_conn_info_t *ci, conninfo_xml_rpkt_t *pkt, bool *complete, int *err)
{
    *complete = false;
    // Each call starts a new parser and feeds it the buffer from byte 0, so no expat state has to
    // survive between reads. The handlers may therefore see the first elements more than once, and
    // the fields they fill are reset below; xml_len stays and is set again to the same value.
    XML_Parser p = XML_ParserCreate(nullptr);
    if (p == nullptr)
        return conninfo_fail(err, QLNSAT_ERR_NOMEM, "Error allocating memory for XML parser");
    HeaderParse h{ci, pkt, p};
    pkt->parser = p;
    pkt->xml_parse_error = 0;
    pkt->current_tag = T_NONE;
    pkt->current_value_length = 0;
    pkt->cipher_ref_seen = 0;
    XML_SetUserData(p, &h);
    XML_SetElementHandler(p, StatelessSSL_startElementHandler, StatelessSSL_endElementHandler);
    XML_SetCharacterDataHandler(p, StatelessSSL_valueElementHandler);
    int rc = 0;
    XML_Status st = XML_Parse(p, reinterpret_cast<const char *>(pkt->xml_buffer), pkt->xml_bytes_read,
                              XML_FALSE);
    // The document is ended only when the bytes received match its Length. After 300 bytes of a
    // 369-byte header the parse is merely incomplete, which is no error; after 69 more both
    // numbers are 369.
    if (st == XML_STATUS_OK && pkt->xml_parse_error == 0 && pkt->xml_len != 0 &&
        pkt->xml_len == pkt->xml_bytes_read) {
        // An empty final piece makes expat report what it tolerates until then, such as elements
        // still open.
        st = XML_Parse(p, "", 0, XML_TRUE);
        if (st == XML_STATUS_OK && pkt->xml_parse_error == 0)
            *complete = true;
    }
    // Tested before the expat status, because a handler that stops the parser makes XML_Parse fail
    // as well, and its own code says more than "parsing aborted".
    if (pkt->xml_parse_error != 0) {
        rc = conninfo_fail(err, CONNINFO_ERR_PACKET,
                           "Error %d While parsing the xml that was being read.",
                           pkt->xml_parse_error);
    } else if (st != XML_STATUS_OK) {
        kqrlog_msg(1, "XML Packet parsing Error has occured");
        rc = conninfo_fail(err, CONNINFO_ERR_PACKET, "%s at line %lu\n",
                           XML_ErrorString(XML_GetErrorCode(p)),
                           static_cast<unsigned long>(XML_GetCurrentLineNumber(p)));
    }
    XML_ParserFree(p);
    pkt->parser = nullptr;
    pkt->parsing_done = *complete ? 1 : 0;
    return rc;
}

}  // namespace

extern "C" {

int get_mime_boundary(char *out)
{
    unsigned char r[60];
    if (RAND_bytes(r, sizeof r) != 1)
        return -1;
    out[0] = out[1] = '=';
    // The mask keeps six bits, an index from 0 to 63. Each index comes from four of the 256 byte
    // values, so no character is favoured. Byte 0x5b gives 27, the letter b.
    for (size_t i = 0; i < sizeof r; i++)
        out[2 + i] = kBoundaryTable[r[i] & 0x3f];
    out[62] = out[63] = '=';
    out[64] = '\0';
    return 0;
}

const char *get_mime_uri(void) { return "atmimeuri"; }

int get_max_packet_size(void) { return CONNINFO_XML_PKT; }

// Measures without writing: snprintf with a null buffer returns the length without the NUL. The
// zeros stand in for the two lengths, so the widths and the other arguments must match the real
// print in XML_ENC_write.
static int get_xml_len(const conninfo_xml_wpkt_t *p, int chunked)
{
    return snprintf(nullptr, 0, kHeaderFmt, 6, 0, p->type, chunked, p->uri, p->encoding,
                    p->mime_boundary, 6, 0);
}

// State 0 builds a whole packet in write_buffer, state 1 sends it. A call that finds state 1 goes
// on with the packet already built and ignores buf and len, so a caller repeating an unfinished
// write must mean the same data.
int XML_ENC_write(qlnsat_conn_info_t *ci, const void *buf, int len, int *err)
{
    auto *pkt = static_cast<conninfo_xml_wpkt_t *>(ci->wr_pkt);
    if (ci->write_packet_state == 0) {
        pkt = static_cast<conninfo_xml_wpkt_t *>(
            conninfo_new_write_packet(ci, sizeof(conninfo_xml_wpkt_t), len, err));
        if (pkt == nullptr)
            return -1;
        memset(pkt->write_buffer, 0, sizeof pkt->write_buffer);
        pkt->type = "appdata";
        pkt->uri = get_mime_uri();
        pkt->encoding = "binary";
        // Read once, so that the measured and the printed header carry the same value.
        int chunked = ci->write_chunked;
        if (get_mime_boundary(pkt->mime_boundary) != 0)
            return conninfo_fail(err, QLNSAT_ERR_NOMEM, "Error allocating memory for MIME boundary");
        memcpy(pkt->plain_data, buf, static_cast<size_t>(len));
        pkt->app_data = pkt->plain_data;
        pkt->app_data_len = len;

        int xml_len = get_xml_len(pkt, chunked);
        if (xml_len <= 0 || xml_len > CONNINFO_XML_MAX_HDR)
            return conninfo_fail(err, QLNSAT_ERR_NOMEM, "Unsual XML length <%d> encountered", xml_len);
        int dlen = 0;
        // The header states the body's length and the end delimiter lies behind the body, so the
        // length is needed before the body is made.
        int body_len = conninfo_write_body_len(ci, len, &dlen, err);
        if (body_len < 0)
            return -1;
        pkt->message_digest_len = dlen;
        pkt->plain_data_len = len + dlen;
        // With the 369-byte header and a body of 1000 bytes, the start delimiter is at 369, the
        // body at 435, the end delimiter at 1435 and the total is 1503.
        int total = xml_len + CONNINFO_DELIMS + body_len;
        if (total > CONNINFO_XML_PKT) {
            conninfo_fail(err, -1, "Invalid length %d for write buffer", total);
            dump_conninfo(ci);
            return -1;
        }
        pkt->xml_buffer = pkt->write_buffer;
        pkt->xml_len = xml_len;
        pkt->start_mime_boundary = pkt->write_buffer + xml_len;
        pkt->cipher_buffer = pkt->start_mime_boundary + CONNINFO_START_DELIM;
        pkt->cipher_len = body_len;
        pkt->end_mime_boundary = pkt->cipher_buffer + body_len;

        // The header's own NUL lands where the start delimiter is written next.
        snprintf(reinterpret_cast<char *>(pkt->xml_buffer), static_cast<size_t>(xml_len) + 1,
                 kHeaderFmt, 6, xml_len, pkt->type, chunked, pkt->uri, pkt->encoding,
                 pkt->mime_boundary, 6, body_len);
        // Both delimiters must be in place before conninfo_protect runs, since the pieces below
        // point at them.
        memcpy(pkt->start_mime_boundary, "--", 2);
        memcpy(pkt->start_mime_boundary + 2, pkt->mime_boundary, CONNINFO_BOUNDARY_LEN);
        memcpy(pkt->end_mime_boundary, "--", 2);
        memcpy(pkt->end_mime_boundary + 2, pkt->mime_boundary, CONNINFO_BOUNDARY_LEN);
        memcpy(pkt->end_mime_boundary + 2 + CONNINFO_BOUNDARY_LEN, "--", 2);

        if (!ci->mac)
            kqrlog_msg(4, "MAC disabled. HMAC wont be computed");
        // The pieces take the plain data, not the encrypted body, and XML_ENC_read lists the same
        // four in the same order. A change on one side must be made on the other.
        conninfo_piece_t pieces[] = {{pkt->xml_buffer, static_cast<size_t>(xml_len)},
                                     {pkt->start_mime_boundary, CONNINFO_START_DELIM},
                                     {pkt->plain_data, static_cast<size_t>(len)},
                                     {pkt->end_mime_boundary, CONNINFO_END_DELIM}};
        // A result of any other length would contradict the header and the end delimiter already
        // written, so it counts as a failure.
        if (conninfo_protect(ci, pkt->plain_data, len, pieces, 4, pkt->cipher_buffer, err) != body_len)
            return -1;
        pkt->to_write = total;
        pkt->written = 0;
        pkt->writeptr = 0;
        // Set last, so a failure above does not mark a half-built packet as ready to send.
        ci->write_packet_state = 1;
    }
    if (ci->write_packet_state != 1)
        return conninfo_fail(err, -1, "XML_ENC_Write in Unknown state");
    if (pkt == nullptr)
        return conninfo_fail(err, CONNINFO_ERR_WRITE_PKT, "Invalid write packet");
    if (conninfo_send_packet(ci, pkt->write_buffer, CONNINFO_XML_PKT, pkt->to_write, &pkt->writeptr,
                             &pkt->written, "xml", err) != 0)
        return -1;
    // The count kept from the call that built the packet, which is not necessarily this call's
    // len.
    return pkt->app_data_len;
}

// Walks through the states NEW, HEADER and BODY, then back to NEW. The state is in the connection
// and the counters are in the packet, so a call that ends with CONNINFO_ERR_RETRY can be repeated
// and resumes at the next byte.
int XML_ENC_read(qlnsat_conn_info_t *ci, void *ignored, int ignored_len, int *err)
{
    (void)ignored;
    (void)ignored_len;
    for (;;) {
        auto *pkt = static_cast<conninfo_xml_rpkt_t *>(ci->read_pkt);
        if (ci->read_packet_state == CONNINFO_PROCESS_PACKET_NEW) {
            kqrlog_msg(4, "Read State is CONNINFO_PROCESS_PACKET_NEW. Initializing Packet");
            pkt = static_cast<conninfo_xml_rpkt_t *>(
                conninfo_new_read_packet(ci, sizeof(conninfo_xml_rpkt_t), err));
            if (pkt == nullptr)
                return -1;
            pkt->xml_buffer = pkt->read_buffer;
            pkt->xml_len = 0;
            pkt->xml_bytes_read = 0;
            pkt->xml_bytes_to_read = CONNINFO_XML_FIRST_READ;
            pkt->mime_attachment = pkt->start_mime_boundary = pkt->end_mime_boundary = nullptr;
            pkt->cipher_buffer = nullptr;
            pkt->mime_bytes_read = pkt->mime_bytes_to_read = pkt->cipher_len = 0;
            pkt->plain_data_len = pkt->app_data_len = pkt->message_digest_len = 0;
            pkt->app_data = nullptr;
            pkt->parsing_done = 0;
            pkt->cipher_ref_seen = 0;
            pkt->mime_boundary[0] = '\0';
            ci->read_packet_state = CONNINFO_PROCESS_PACKET_HEADER;
        }
        if (pkt == nullptr)
            return conninfo_fail(err, CONNINFO_ERR_READ_CTX, "Invalid read context.");
        int e = 0;
        while (ci->read_packet_state == CONNINFO_PROCESS_PACKET_HEADER) {
            // Nothing left to read while the header is still incomplete means that its Length did
            // not turn up in the first bytes; without this test the loop would make no progress.
            if (pkt->xml_bytes_to_read <= 0)
                return conninfo_fail(err, CONNINFO_ERR_PACKET, "Invalid XML Length <%d>", pkt->xml_len);
            int n = readn(ci->socket, pkt->xml_buffer + pkt->xml_bytes_read, pkt->xml_bytes_to_read,
                          &e, 1);
            // Counted before the error is looked at, so that bytes received ahead of a retry are
            // not lost.
            pkt->xml_bytes_read += n;
            pkt->xml_bytes_to_read -= n;
            if (e != 0) {
                if (e != CONNINFO_ERR_RETRY) {
                    kqrlog_msg(1, "readn returned error no %d while reading xml", e);
                    AT_ERR_PUT(AT_LIB_SSL, 0, e, "readn");
                }
                *err = e;
                return -1;
            }
            bool complete = false;
            if (parse_header(ci, pkt, &complete, err) != 0)
                return -1;
            if (pkt->xml_len != 0) {
                // Bytes beyond the stated length would already belong to the attachment, which is
                // read separately. Otherwise the rest is requested: 369 - 300 = 69.
                if (pkt->xml_len < pkt->xml_bytes_read)
                    return conninfo_fail(err, CONNINFO_ERR_PACKET, "Invalid XML Length <%d>",
                                         pkt->xml_len);
                pkt->xml_bytes_to_read = pkt->xml_len - pkt->xml_bytes_read;
            }
            if (!complete)
                continue;
            if (!pkt->cipher_ref_seen)
                return conninfo_fail(err, CONNINFO_ERR_PACKET, "Invalid Encrypted data length <%d>", 0);
            // Checked before the pointers are set, as header, delimiters and body must all fit in
            // read_buffer.
            if (pkt->xml_len + CONNINFO_DELIMS + pkt->cipher_len > CONNINFO_XML_PKT)
                return conninfo_fail(err, CONNINFO_ERR_PACKET, "Invalid length %d of the packet",
                                     pkt->xml_len + CONNINFO_DELIMS + pkt->cipher_len);
            pkt->mime_attachment = pkt->read_buffer + pkt->xml_len;
            pkt->start_mime_boundary = pkt->mime_attachment;
            pkt->cipher_buffer = pkt->mime_attachment + CONNINFO_START_DELIM;
            pkt->end_mime_boundary = pkt->cipher_buffer + pkt->cipher_len;
            pkt->mime_bytes_read = 0;
            ci->read_packet_state = CONNINFO_PROCESS_PACKET_BODY;
        }
        if (ci->read_packet_state != CONNINFO_PROCESS_PACKET_BODY)
            return conninfo_fail(err, -1, "XML_ENC_read in Unknown state");
        int n = readn(ci->socket, pkt->mime_attachment + pkt->mime_bytes_read, pkt->mime_bytes_to_read,
                      &e, 0);
        pkt->mime_bytes_read += n;
        pkt->mime_bytes_to_read -= n;
        if (e != 0) {
            if (e != CONNINFO_ERR_RETRY) {
                kqrlog_msg(1, "readn returned error %d while reading mime attachment", e);
                AT_ERR_PUT(AT_LIB_SSL, 0, e, "readn");
            }
            *err = e;
            return -1;
        }
        if (pkt->mime_bytes_to_read != 0)
            return conninfo_fail(err, CONNINFO_ERR_PACKET, "Error! pkt->mime_bytes_to_read != 0");
        // The packet is off the socket in full, so the state is reset before the checks; if one of
        // them fails, the next call starts on a new packet.
        ci->read_packet_state = CONNINFO_PROCESS_PACKET_NEW;
        // The + 2 steps over the two dashes to the 64 characters that the header announced.
        if (memcmp(pkt->start_mime_boundary + 2, pkt->mime_boundary, CONNINFO_BOUNDARY_LEN) != 0)
            return conninfo_fail(err, CONNINFO_ERR_PACKET,
                                 "Starting Mime Boundary did not match with recieved Mime attachment");
        if (memcmp(pkt->end_mime_boundary + 2, pkt->mime_boundary, CONNINFO_BOUNDARY_LEN) != 0)
            return conninfo_fail(err, CONNINFO_ERR_PACKET,
                                 "Ending Mime Boundary did not match with recieved Mime attachment");
        int data_len = 0;
        const unsigned char *digest = nullptr;
        conninfo_body_check_t check;
        if (conninfo_open_body(ci, pkt->cipher_buffer, pkt->cipher_len, pkt->plain_data, &data_len,
                               &digest, &check, err) != 0)
            return -1;
        // The header and delimiters are checked along with the data, and the data is given out
        // only after conninfo_check_mac accepts them.
        conninfo_piece_t pieces[] = {{pkt->xml_buffer, static_cast<size_t>(pkt->xml_len)},
                                     {pkt->start_mime_boundary, CONNINFO_START_DELIM},
                                     {pkt->plain_data, static_cast<size_t>(data_len)},
                                     {pkt->end_mime_boundary, CONNINFO_END_DELIM}};
        if (conninfo_check_mac(ci, pieces, 4, digest, &check, err) != 0)
            return -1;
        int use = conninfo_check_app_data(ci, data_len, err);
        if (use < 0)
            return -1;
        // This packet has nothing for the caller, so the loop goes on to the next one.
        if (use == 0)
            continue;
        pkt->message_digest_len = digest != nullptr ? conninfo_get_digest_len(ci, 0, err) : 0;
        pkt->plain_data_len = data_len + pkt->message_digest_len;
        pkt->app_data = pkt->plain_data;
        pkt->app_data_len = data_len;
        // The data stays in the packet, reached through app_data; the caller's buffer is not
        // filled.
        return data_len;
    }
}

// Logs counters and states only, no packet contents.
void conninfo_xml_dump_read(const conninfo_xml_rpkt_t *p)
{
    kqrlog_msg(1, "read_pkt: xml_len %d xml_bytes_read %d xml_bytes_to_read %d "
                  "mime_bytes_to_read %d mime_bytes_read %d cipher_len %d plain_data_len %d "
                  "app_data_len %d message_digest_len %d parsing_done %d current_tag %d "
                  "xml_parse_error %d",
               p->xml_len, p->xml_bytes_read, p->xml_bytes_to_read, p->mime_bytes_to_read,
               p->mime_bytes_read, p->cipher_len, p->plain_data_len, p->app_data_len,
               p->message_digest_len, p->parsing_done, p->current_tag, p->xml_parse_error);
}

void conninfo_xml_dump_write(const conninfo_xml_wpkt_t *p)
{
    kqrlog_msg(1, "wr_pkt: xml_len %d cipher_len %d plain_data_len %d app_data_len %d "
                  "message_digest_len %d to_write %d written %d writeptr %d",
               p->xml_len, p->cipher_len, p->plain_data_len, p->app_data_len,
               p->message_digest_len, p->to_write, p->written, p->writeptr);
}

}  // extern "C"
