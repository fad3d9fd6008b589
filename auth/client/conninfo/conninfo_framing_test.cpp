// The packets on the socket: the ATPacket layout and its limits, TLS 1.0 records and their
// checks, application reads and writes across packets, interrupted writes, and the
// ConnectionInfo document.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <functional>
#include <regex>

#include "client/common/at_log_capture.h"
#include "client/conninfo/conninfo_test_support.h"
#include "client/conninfo/conninfo_xml.h"

using namespace conninfo_test;

namespace {

// Every byte the socket holds now (the writer has finished).
std::string drain(int fd)
{
    std::string out;
    char buf[65536];
    // Ends after 200 ms of silence, at end of stream or on an error, so each call costs at least
    // that wait while the peer stays open.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Counts the unread bytes without taking them, which lets a test show that a read left the socket
// alone. If the ioctl fails the result stays 0.
int pending_bytes(int fd)
{
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// Writes with the client record c_ on sp_.fd[1] and reads with the server record s_ on sp_.fd[0].
// Many tests drain fd[0], change the bytes and send them into fd[1] again, so the reader meets the
// changed packet as if it had just been written.
class Framing : public ConnInfoTest {
protected:
    // Records of both ends of a library pair in the given mode.
    void records(unsigned mode)
    {
        ASSERT_NO_FATAL_FAILURE(library_pair());
        ASSERT_EQ(qlnsAtSecConnGetConnInfo(cconn_, static_cast<int>(mode), &c_.ci), 0);
        ASSERT_EQ(qlnsAtSecConnGetConnInfo(sconn_, static_cast<int>(mode), &s_.ci), 0);
    }
    // Returns only the code; tests that need the written count call the library directly.
    int write(const std::string &data)
    {
        int written = 0;
        return qlnsAtSecConnWriteWithConnInfo(c_.ci, data.data(), static_cast<int>(data.size()), 0,
                                              &written);
    }
    // Loops over rows call this because keys, chaining values and sequence numbers belong to one
    // connection and move with its packets. The records are freed before the pair is replaced, and
    // the pointers are cleared so that records() can fill them again.
    void restart() override
    {
        at_free(c_.ci);
        at_free(s_.ci);
        c_.ci = s_.ci = nullptr;
        ConnInfoTest::restart();
    }
    // One read of up to 100 bytes on the server record, for tests that care only about its code.
    int read_error()
    {
        char buf[100];
        int got = 0;
        return qlnsAtSecConnReadWithConnInfo(s_.ci, buf, sizeof buf, 0, &got);
    }
    Info c_, s_;
};

// The header runs through its closing ATPacket tag, body_len is the length it declares, and the
// boundary is kept without the dashes put around it on the wire.
struct Packet {
    std::string header;
    bool chunked = false;
    int body_len = 0;
    std::string boundary;
};

// Cuts the byte stream into ATPacket packets with a reader of its own.
std::vector<Packet> split_packets(const std::string &wire, std::string *why)
{
    std::vector<Packet> out;
    size_t pos = 0;
    std::regex ref("boundary='([^']*)' Length='([0-9]{6})'/>");
    // On a fault the packets cut so far are returned and why names the cause, so callers check the
    // count and print why beside it.
    while (pos < wire.size()) {
        size_t end = wire.find("</ATPacket>", pos);
        if (end == std::string::npos) {
            *why = "no header end";
            return out;
        }
        // The 11 is the length of the closing tag, which belongs to the header.
        Packet p;
        p.header = wire.substr(pos, end + 11 - pos);
        std::smatch m;
        if (!std::regex_search(p.header, m, ref)) {
            *why = "no CipherReference";
            return out;
        }
        p.boundary = m[1];
        p.body_len = std::stoi(m[2]);
        p.chunked = p.header.find("<Chunked>1</Chunked>") != std::string::npos;
        size_t mime = pos + p.header.size();
        // The opening delimiter is two dashes and 64 boundary characters, 66 in all; the closing
        // one has two more dashes, 68. Together they add the 134 used to step on: a 369-byte
        // header with a 16416-byte body puts the next packet at 16919.
        if (wire.compare(mime, 66, "--" + p.boundary) != 0 ||
            wire.compare(mime + 66 + p.body_len, 68, "--" + p.boundary + "--") != 0) {
            *why = "delimiters";
            return out;
        }
        pos = mime + 134 + p.body_len;
        out.push_back(p);
    }
    return out;
}

TEST_F(Framing, A32KWriteMakesTwoPacketsTheFirstChunkedWithA369ByteHeader)
{
    ASSERT_NO_FATAL_FAILURE(records(STATELESS_SSL_WITH_XML_ENCRYPTION));
    ASSERT_EQ(write(pattern(32768, 7)), 0);
    std::string why;
    std::vector<Packet> pk = split_packets(drain(sp_.fd[0]), &why);
    ASSERT_EQ(pk.size(), 2u) << why;
    // The flag means that more of the same write follows, so the last packet carries 0.
    EXPECT_TRUE(pk[0].chunked);
    EXPECT_FALSE(pk[1].chunked);
    // Both packets hold 16384 data bytes and are equally long: with the MAC 16404 bytes, rounded
    // down to 16400 and one block added, 16416. The header states its own size in six digits, so
    // the size does not vary with the value.
    for (const Packet &p : pk) {
        EXPECT_EQ(p.header.size(), 369u);
        EXPECT_NE(p.header.find("<Length>000369</Length>"), std::string::npos);
        EXPECT_EQ(p.boundary.size(), 64u);
        EXPECT_EQ(p.boundary.substr(0, 2), "==");
        EXPECT_EQ(p.boundary.substr(62), "==");
        EXPECT_EQ(p.boundary.find('/'), std::string::npos);
        // AES-CBC with HMAC-SHA1: data, 20 MAC bytes, padding to the next block.
        EXPECT_EQ(p.body_len, (16384 + 20) / 16 * 16 + 16);
    }
    EXPECT_NE(pk[0].boundary, pk[1].boundary);  // drawn afresh for each packet
}

TEST_F(Framing, RecordWritesAreSlicedInto16KPackets)
{
    struct Row {
        const char *name;
        size_t size;
        std::vector<int> records;
    } rows[] = {{"32768", 32768, {16384, 16384}}, {"16385", 16385, {16384, 1}}, {"1", 1, {1}}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // The restart comes before the variable is set, so the setting applies to the records and
        // not to making the pair.
        ASSERT_NO_FATAL_FAILURE(restart());
        setenv("ENCRYPTION_DISABLED", "1", 1);  // the data lengths can be read off the wire
        ASSERT_NO_FATAL_FAILURE(records(STATELESS_SSL));
        ASSERT_EQ(write(pattern(r.size, 8)), 0);
        std::string wire = drain(sp_.fd[0]);
        std::vector<int> seen;
        size_t pos = 0;
        while (pos + 5 <= wire.size()) {
            // Type 23 for application data, then version 3.1, which is TLS 1.0 on the wire.
            EXPECT_EQ(wire.substr(pos, 3), std::string("\x17\x03\x01", 3));
            // The length is big-endian and counts data plus MAC. A full record shows 0x4014, that
            // is 16404, and taking off the 20 MAC bytes gives 16384. Without encryption there is
            // no padding to subtract.
            int len = static_cast<unsigned char>(wire[pos + 3]) << 8 | static_cast<unsigned char>(wire[pos + 4]);
            seen.push_back(len - 20);
            pos += 5 + static_cast<size_t>(len);
        }
        // The walk has to end exactly at the last byte; a cut record or stray bytes would show
        // here.
        EXPECT_EQ(pos, wire.size());
        EXPECT_EQ(seen, r.records);
        // Cleared so that the next row's restart runs under the normal settings again.
        unsetenv("ENCRYPTION_DISABLED");
    }
}

TEST_F(Framing, BothModesCarryDataBothWaysAndKeepWhatASmallReadLeaves)
{
    for (unsigned mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_NO_FATAL_FAILURE(records(mode));
        // 40000 bytes make three packets, 16384 + 16384 + 7232, so two are still on the socket
        // when the first has been read.
        const std::string big = pattern(40000, 9);
        ASSERT_EQ(write(big), 0);
        // A read smaller than the packet: the rest comes from the record, not the socket.
        char small[10];
        int got = 0;
        ASSERT_EQ(qlnsAtSecConnReadWithConnInfo(s_.ci, small, sizeof small, 0, &got), 0);
        ASSERT_EQ(got, 10);
        EXPECT_EQ(std::string(small, 10), big.substr(0, 10));
        // The whole first packet was opened for a 10-byte read, and its other 16374 bytes wait in
        // the record.
        EXPECT_EQ(s_->read_buffer_len, 16374);
        int on_socket = pending_bytes(sp_.fd[0]);
        std::string rest(16374, '\0');
        ASSERT_EQ(qlnsAtSecConnReadWithConnInfo(s_.ci, &rest[0], 16374, 0, &got), 0);
        EXPECT_EQ(got, 16374);
        // An unchanged count shows that the second read was served from the record alone. It asked
        // for exactly what was left.
        EXPECT_EQ(pending_bytes(sp_.fd[0]), on_socket);
        int rc = 0;
        // The remaining 23616 bytes come off the socket, and the joined text proves that nothing
        // was skipped or repeated at the change-over.
        EXPECT_EQ(std::string(small, 10) + rest + ci_read_n(s_.ci, 40000 - 16384, &rc), big);
        // And back.
        int written = 0;
        // The answer uses the other direction's keys and counters, which the traffic so far has
        // not touched.
        ASSERT_EQ(qlnsAtSecConnWriteWithConnInfo(s_.ci, "answer", 6, 0, &written), 0);
        EXPECT_EQ(ci_read_n(c_.ci, 6, &rc), "answer");
    }
}

TEST_F(Framing, ChunkedPacketsAreJoinedIntoOneRead)
{
    ASSERT_NO_FATAL_FAILURE(records(STATELESS_SSL_WITH_XML_ENCRYPTION));
    // 16384 + 3616 bytes in two packets. The first is marked chunked, so a read with room to spare
    // goes on to the second instead of returning 16384.
    const std::string big = pattern(20000, 10);
    ASSERT_EQ(write(big), 0);
    std::string buf(30000, '\0');
    int got = 0;
    ASSERT_EQ(qlnsAtSecConnReadWithConnInfo(s_.ci, &buf[0], 30000, 0, &got), 0);
    EXPECT_EQ(got, 20000);
    EXPECT_EQ(buf.substr(0, 20000), big);
}

// A header document written by hand, with the given boundary, chunk value and body length.
std::string header(const std::string &boundary, const std::string &chunked = "0",
                   const std::string &length = "000032", const std::string &extra_tag = "")
{
    // The placeholder is as long as the six digits that replace it, so the size measured below is
    // already the final one. The stated length is thus right in every row, and only the intended
    // field is wrong.
    std::string h = "<?xml version='1.0' encoding='us-ascii' standalone='yes'?>\n<ATPacket>\n"
                    "<Version>1.0</Version>\n<Length>LLLLLL</Length>\n<Type>appdata</Type>\n"
                    "<Chunked>" + chunked + "</Chunked>\n" + extra_tag + "<EncryptedData>\n"
                    "<CipherReference URI='cid:atmimeuri' Content-Transfer-Encoding='binary' "
                    "boundary='" + boundary + "' Length='" + length + "'/>\n</EncryptedData>\n</ATPacket>";
    char len[8];
    snprintf(len, sizeof len, "%06zu", h.size());
    h.replace(h.find("LLLLLL"), 6, len);
    return h;
}

TEST_F(Framing, MalformedPacketHeadersAreRefusedBeforeTheMimePartIsRead)
{
    // A well-formed boundary: 64 characters with two equal signs at each end.
    std::string b64(64, 'A');
    b64[0] = b64[1] = b64[62] = b64[63] = '=';
    struct Row {
        const char *name;
        std::string header;
    } rows[] = {
        {"boundary of 63", header(b64.substr(0, 63))},
        {"boundary of 65", header(b64 + "A")},
        {"chunked 2", header(b64, "2")},
        {"body length 0", header(b64, "0", "000000")},
        {"body length 16481", header(b64, "0", "016481")},
        {"unknown element", header(b64, "0", "000032", "<Surprise/>\n")},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_NO_FATAL_FAILURE(records(STATELESS_SSL_WITH_XML_ENCRYPTION));
        // The body has the 32 bytes the default header declares and good delimiters, so only the
        // header can cause the refusal.
        const std::string mime = "--" + b64 + std::string(32, 'x') + "--" + b64 + "--";
        std::string wire = r.header + mime;
        ASSERT_EQ(send(sp_.fd[1], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
        EXPECT_EQ(read_error(), 0x7207);
        // What is left on the socket: the MIME part whole, behind what the header reader did
        // not yet need.
        std::string left = drain(sp_.fd[0]);
        // Checked first because the subtraction below is unsigned and would wrap on a shorter
        // remainder.
        ASSERT_GE(left.size(), mime.size());
        // Finding the part untouched shows that no body byte was taken on the word of a bad
        // header.
        EXPECT_EQ(left.substr(left.size() - mime.size()), mime);
    }
}

TEST_F(Framing, VersionIsNotCheckedAndDelimitersMayStartWithAnyTwoBytes)
{
    // Both are covered by the MAC when there is one; without it the reader only compares the
    // boundaries.
    setenv("MAC_DISABLED", "1", 1);
    ASSERT_NO_FATAL_FAILURE(records(STATELESS_SSL_WITH_XML_ENCRYPTION));
    ASSERT_EQ(write("hello"), 0);
    std::string wire = drain(sp_.fd[0]);
    size_t v = wire.find("<Version>1.0</Version>");
    ASSERT_NE(v, std::string::npos);
    // The opening Version tag is 9 characters long, so this turns 1.0 into 2.0 without moving
    // anything behind it.
    wire[v + 9] = '2';
    // The header is 369 bytes, so these are the two dashes of the opening delimiter. The boundary
    // behind them stays as it was.
    wire[369] = 'x';
    wire[370] = 'y';
    ASSERT_EQ(send(sp_.fd[1], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    char buf[16];
    int got = 0;
    ASSERT_EQ(qlnsAtSecConnReadWithConnInfo(s_.ci, buf, sizeof buf, 0, &got), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(got)), "hello");
}

TEST_F(Framing, TamperedPacketBodyFailsTheMac)
{
    ASSERT_NO_FATAL_FAILURE(records(STATELESS_SSL_WITH_XML_ENCRYPTION));
    ASSERT_EQ(write(pattern(100, 11)), 0);
    std::string wire = drain(sp_.fd[0]);
    // Past the 369 header bytes and the 66 of the delimiter, this is the fourth body byte. CBC
    // garbles that block and one bit of the next. The body has eight blocks (100 + 20 bytes padded
    // to 128), so the padding at its end stays right and the MAC has to catch the change.
    wire[369 + 66 + 3] ^= 1;  // first cipher block
    ASSERT_EQ(send(sp_.fd[1], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    EXPECT_EQ(read_error(), 0x7203);
}

// A TLS 1.0 record body encrypted with the writer's key and chaining value, as the writer
// would, but with the plaintext given.
std::string encrypt_as_writer(qlnsat_conn_info_t *w, const std::string &plain)
{
    // The output is as long as the input, since no padding is added here. The caller must
    // therefore pass whole 16-byte blocks with MAC and padding already in place.
    std::string out(plain.size(), '\0');
    int err = 0;
    EXPECT_EQ(conninfo_encrypt(w, reinterpret_cast<const unsigned char *>(plain.data()),
                               reinterpret_cast<unsigned char *>(&out[0]),
                               static_cast<int>(plain.size()), 1, &err),
              0);
    return out;
}

TEST_F(Framing, BadTlsRecordsGiveTheirCodes)
{
    // The wire is a function because each row gets a new writer record, and a body encrypted
    // before the restart would carry the wrong key.
    struct Row {
        const char *name;
        int code;
        bool body_read;  // whether the reader takes the body off the socket
        std::function<std::string(qlnsat_conn_info_t *w)> wire;
    } rows[] = {
        {"handshake record type", 0x7207, false,
         [](qlnsat_conn_info_t *) { return std::string("\x16\x03\x01\x00\x20", 5) + std::string(32, 'b'); }},
        {"version 3.0", 0x7207, false,
         [](qlnsat_conn_info_t *) { return std::string("\x17\x03\x00\x00\x20", 5) + std::string(32, 'b'); }},
        {"length 0", 0x7207, false,
         [](qlnsat_conn_info_t *) { return std::string("\x17\x03\x01\x00\x00", 5) + std::string(32, 'b'); }},
        {"length 16481", 0x7207, false,
         [](qlnsat_conn_info_t *) { return std::string("\x17\x03\x01\x40\x61", 5) + std::string(32, 'b'); }},
        {"padding longer than the plaintext", 0x7203, true,
         [](qlnsat_conn_info_t *w) {
             // The last byte claims 255 bytes of padding in a plaintext of 32.
             return std::string("\x17\x03\x01\x00\x20", 5) + encrypt_as_writer(w, std::string(31, 'p') + '\xff');
         }},
        {"padding bytes that differ", 0x7203, true,
         [](qlnsat_conn_info_t *w) {
             // The final 4 is the length byte, and the four bytes before it are 5, 4, 4, 4, so the
             // first padding byte is wrong.
             return std::string("\x17\x03\x01\x00\x20", 5) +
                    encrypt_as_writer(w, std::string(26, 'p') + "\x04\x05\x04\x04\x04\x04");
         }},
        {"no room for the MAC", 0x7203, true,
         [](qlnsat_conn_info_t *w) {
             // Length byte 0 leaves 15 bytes, fewer than the 20 a SHA-1 MAC needs.
             return std::string("\x17\x03\x01\x00\x10", 5) + encrypt_as_writer(w, std::string(15, 'p') + '\x00');
         }},
        {"MAC of other bytes", 0x7203, true,
         [](qlnsat_conn_info_t *w) {
             // The padding is valid and there is room for 11 data bytes and a MAC, so only the MAC
             // comparison can fail.
             return std::string("\x17\x03\x01\x00\x20", 5) + encrypt_as_writer(w, std::string(31, 'p') + '\x00');
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_NO_FATAL_FAILURE(records(STATELESS_SSL));
        // The extra bytes show where the reader stopped.
        std::string wire = r.wire(c_.ci) + "tail";
        ASSERT_EQ(send(sp_.fd[1], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
        EXPECT_EQ(read_error(), r.code);
        std::string left = drain(sp_.fd[0]);
        // A bad header costs only its five bytes and leaves body and tail. A bad body has been
        // read in full, so just the tail remains.
        EXPECT_EQ(left, r.body_read ? "tail" : wire.substr(5)) << left.size();
    }
}

// A TLS 1.0 application record as the writer would make it, from its parts: the data, the
// writer's MAC over it (changed by mac_change), and the padding bytes given.
std::string record_as_writer(qlnsat_conn_info_t *w, const std::string &data,
                             const std::function<void(std::string &)> &mac_change,
                             const std::string &padding)
{
    int err = 0;
    // The MAC covers the length of the data alone, while the record header further down gives the
    // length of the encrypted body.
    unsigned char lenbe[2] = {static_cast<unsigned char>(data.size() >> 8),
                              static_cast<unsigned char>(data.size() & 0xff)};
    // TLS 1.0 order behind the sequence number: type and version, data length, data. Any other
    // order gives a MAC the reader refuses.
    conninfo_piece_t pieces[] = {{"\x17\x03\x01", 3}, {lenbe, 2}, {data.data(), data.size()}};
    unsigned char md[EVP_MAX_MD_SIZE];
    int md_len = 0;
    EXPECT_EQ(conninfo_mac(w, pieces, 3, md, &md_len, 1, &err), 0);
    std::string mac(reinterpret_cast<char *>(md), static_cast<size_t>(md_len));
    mac_change(mac);
    // The MAC is made before encryption and the padding comes after it, outside its cover. With 7
    // data bytes, 20 of MAC and 5 of padding the body is 32 bytes.
    std::string plain = data + mac + padding;
    EXPECT_EQ(plain.size() % 16, 0u) << plain.size();
    std::string head = "\x17\x03\x01";
    head += static_cast<char>(plain.size() >> 8);
    head += static_cast<char>(plain.size() & 0xff);
    return head + encrypt_as_writer(w, plain);
}

// A padding of n bytes and its length byte, all of value n.
std::string pad(int n) { return std::string(static_cast<size_t>(n + 1), static_cast<char>(n)); }

TEST_F(Framing, EveryBadPaddingAndEveryBadMacGiveTheSameCodeAndText)
{
    // These helpers make one fault at a time: flip changes one bit of a MAC byte, and with returns
    // a copy of the padding with one byte set.
    auto same = [](std::string &) {};
    auto flip = [](size_t at) { return [at](std::string &m) { m[at % m.size()] ^= 1; }; };
    auto with = [](std::string p, size_t at, char v) {
        p[at] = v;
        return p;
    };
    // 20 MAC bytes (HMAC-SHA1) behind the data; data lengths chosen to fill whole blocks.
    struct Row {
        const char *name;
        bool good;
        std::function<std::string(qlnsat_conn_info_t *w)> wire;
    } rows[] = {
        {"correct record", true,
         [&](qlnsat_conn_info_t *w) { return record_as_writer(w, std::string(7, 'd'), same, pad(4)); }},
        {"correct record with the longest padding", true,
         [&](qlnsat_conn_info_t *w) { return record_as_writer(w, std::string(13, 'd'), same, pad(254)); }},
        {"first padding byte differs, MAC right", false,
         [&](qlnsat_conn_info_t *w) {
             return record_as_writer(w, std::string(7, 'd'), same, with(pad(4), 0, 3));
         }},
        {"padding byte before the length differs, MAC right", false,
         [&](qlnsat_conn_info_t *w) {
             return record_as_writer(w, std::string(7, 'd'), same, with(pad(4), 3, 5));
         }},
        {"one of a long padding differs, MAC right", false,
         [&](qlnsat_conn_info_t *w) {
             // 13 data bytes, 20 of MAC and 255 of padding make 288, or 18 blocks. The fault lies
             // deep in the padding, so a check of the last block alone would miss it.
             return record_as_writer(w, std::string(13, 'd'), same, with(pad(254), 100, 0));
         }},
        {"length byte one more than the padding, MAC right", false,
         [&](qlnsat_conn_info_t *w) {
             // A length of 5 also claims the last MAC byte as padding, and the four padding bytes
             // still hold 4.
             return record_as_writer(w, std::string(7, 'd'), same, with(pad(4), 4, 5));
         }},
        {"length byte one less than the padding, MAC right", false,
         [&](qlnsat_conn_info_t *w) {
             // A length of 3 meets padding bytes of value 4, although the MAC in front of them is
             // right.
             return record_as_writer(w, std::string(7, 'd'), same, with(pad(4), 4, 3));
         }},
        {"padding longer than the record", false,
         [&](qlnsat_conn_info_t *w) {
             return record_as_writer(w, std::string(7, 'd'), same, with(pad(4), 4, '\xff'));
         }},
        {"padding that leaves no room for the MAC", false,
         [&](qlnsat_conn_info_t *w) {
             // Taking off 30 bytes and the length byte leaves 1 of 32, too little for the MAC.
             return record_as_writer(w, std::string(7, 'd'), same, with(pad(4), 4, 30));
         }},
        {"first MAC byte flipped", false,
         [&](qlnsat_conn_info_t *w) { return record_as_writer(w, std::string(7, 'd'), flip(0), pad(4)); }},
        {"last MAC byte flipped", false,
         [&](qlnsat_conn_info_t *w) { return record_as_writer(w, std::string(7, 'd'), flip(19), pad(4)); }},
        {"MAC flipped and padding wrong", false,
         [&](qlnsat_conn_info_t *w) {
             // With both faults in one record the answer must be the same as for either alone.
             return record_as_writer(w, std::string(7, 'd'), flip(5), with(pad(4), 1, 9));
         }},
        {"MAC of other bytes", false,
         [&](qlnsat_conn_info_t *w) {
             return std::string("\x17\x03\x01\x00\x20", 5) +
                    encrypt_as_writer(w, std::string(31, 'p') + '\x00');
         }},
    };
    std::string first_log;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_NO_FATAL_FAILURE(restart());
        ASSERT_NO_FATAL_FAILURE(records(STATELESS_SSL));
        std::string wire = r.wire(c_.ci);
        ASSERT_EQ(send(sp_.fd[1], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
        // Cleared right before the read, so the text compared below comes from this read and not
        // from setting up the pair.
        at_test::clear_log();
        char buf[300];
        int got = 0;
        int rc = qlnsAtSecConnReadWithConnInfo(s_.ci, buf, sizeof buf, 0, &got);
        if (r.good) {
            EXPECT_EQ(rc, 0);
            // A count that is not positive is turned into 0 before the cast, so a failed read
            // cannot ask for a huge string. The first good row carries 7 data bytes, the other 13.
            EXPECT_EQ(std::string(buf, static_cast<size_t>(got > 0 ? got : 0)),
                      std::string(r.name == rows[0].name ? 7 : 13, 'd'));
            continue;
        }
        EXPECT_EQ(rc, 0x7203);
        // Nothing tells one fault from another, not even the log.
        std::string log = at_test::log_text();
        EXPECT_EQ(log.find("padding"), std::string::npos) << log;
        if (first_log.empty())
            first_log = log;
        // The first refused row sets the reference and the others must match it exactly. A log
        // line on this path must therefore not include lengths, offsets or values that differ
        // between records.
        EXPECT_EQ(log, first_log);
    }
}

TEST_F(Framing, InterruptedWriteNeedsTheSameBufferAndCannotBeHandedOver)
{
    ASSERT_NO_FATAL_FAILURE(records(STATELESS_SSL));
    // Only the writer's end stops blocking. The 4 MB below are meant to fill the socket while
    // nobody reads.
    fcntl(sp_.fd[1], F_SETFL, fcntl(sp_.fd[1], F_GETFL) | O_NONBLOCK);
    const std::string big = pattern(4 << 20, 12);
    int written = 0;
    int rc = qlnsAtSecConnWriteWithConnInfo(c_.ci, big.data(), static_cast<int>(big.size()), 0, &written);
    ASSERT_EQ(rc, 0x7003);
    // The count stays 0 until the whole write is done, even if packets have already left; progress
    // is kept in the record.
    EXPECT_EQ(written, 0);
    int state = c_->write_packet_state, sent = c_->bytes_sent, packets = c_->packets_written;
    // Same content at another address. Continuing a write takes the same pointer and the same
    // length, so both this call and the one with 100 bytes are refused.
    const std::string other = big;
    EXPECT_EQ(qlnsAtSecConnWriteWithConnInfo(c_.ci, other.data(), static_cast<int>(other.size()), 0,
                                             &written),
              QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(qlnsAtSecConnWriteWithConnInfo(c_.ci, big.data(), 100, 0, &written), QLNSAT_ERR_INVALIDARG);
    // The refused calls must leave the progress alone, or the right call could not pick up where
    // the write stopped.
    EXPECT_EQ(c_->write_packet_state, state);
    EXPECT_EQ(c_->bytes_sent, sent);
    EXPECT_EQ(c_->packets_written, packets);
    char *doc = nullptr;
    int len = 0;
    // A write under way cannot move to another holder through the document. It has to finish
    // first, and the same call succeeds at the end of this test.
    EXPECT_EQ(qlnsAtSecConnSerializeConnInfo(c_.ci, 0, &doc, &len), 0x720D);
    EXPECT_EQ(doc, nullptr);

    // The reader drains while the writer repeats the call; nothing is lost or doubled.
    std::string got;
    // The thread works only on s_ and the loop below only on c_, so the two share no record; got
    // is looked at after the join.
    std::thread reader([&] {
        int r = 0;
        got = ci_read_n(s_.ci, big.size(), &r);
    });
    while (rc == 0x7003) {
        // Waits up to a second for room and then repeats the identical call, whether or not the
        // poll reported any.
        pollfd p{sp_.fd[1], POLLOUT, 0};
        poll(&p, 1, 1000);
        rc = qlnsAtSecConnWriteWithConnInfo(c_.ci, big.data(), static_cast<int>(big.size()), 0, &written);
    }
    reader.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(written, static_cast<int>(big.size()));
    // Compared as a bool so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(got == big);
    EXPECT_EQ(qlnsAtSecConnSerializeConnInfo(c_.ci, 0, &doc, &len), 0);
    at_free(doc);
}

TEST_F(Framing, InterruptedReadKeepsTheDeliveredPartAndRefusesAnotherBuffer)
{
    ASSERT_NO_FATAL_FAILURE(records(STATELESS_SSL_WITH_XML_ENCRYPTION));
    fcntl(sp_.fd[0], F_SETFL, fcntl(sp_.fd[0], F_GETFL) | O_NONBLOCK);
    const std::string big = pattern(20000, 13);
    ASSERT_EQ(write(big), 0);
    std::string wire = drain(sp_.fd[0]);
    // The first packet whole and half of the second: the read waits inside the second packet.
    size_t cut = wire.size() - 2000;
    ASSERT_EQ(send(sp_.fd[1], wire.data(), cut, 0), static_cast<ssize_t>(cut));
    std::string buf(30000, '\0');
    int got = 0;
    EXPECT_EQ(qlnsAtSecConnReadWithConnInfo(s_.ci, &buf[0], 30000, 0, &got), 0x7003);
    // The first packet's data already lies in the caller's buffer and only the count is in the
    // record. That is why another buffer is refused and why the record cannot be written out at
    // this point.
    EXPECT_EQ(s_->bytes_read, 16384);
    std::string other(30000, '\0');
    EXPECT_EQ(qlnsAtSecConnReadWithConnInfo(s_.ci, &other[0], 30000, 0, &got), QLNSAT_ERR_INVALIDARG);
    char *doc = nullptr;
    int len = 0;
    EXPECT_EQ(qlnsAtSecConnSerializeConnInfo(s_.ci, 0, &doc, &len), 0x720D);
    ASSERT_EQ(send(sp_.fd[1], wire.data() + cut, wire.size() - cut, 0), static_cast<ssize_t>(wire.size() - cut));
    ASSERT_EQ(qlnsAtSecConnReadWithConnInfo(s_.ci, &buf[0], 30000, 0, &got), 0);
    // The repeated call reports the total for the whole read, not just the 3616 bytes added this
    // time.
    EXPECT_EQ(got, 20000);
    EXPECT_TRUE(buf.substr(0, 20000) == big);
}

}  // namespace

namespace {

TEST_F(Framing, CombinedCipherRecordsEqualTheGenericProtection)
{
    ASSERT_NO_FATAL_FAILURE(library_pair());
    for (const char *name : {"AES-128-CBC", "AES-256-CBC"}) {
        SCOPED_TRACE(name);
        // Two records of the same state: one writes, the other protects the same data by the
        // generic route.
        Info a, b;
        ASSERT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL, &a.ci), 0);
        ASSERT_EQ(qlnsAtSecConnGetConnInfo(cconn_, STATELESS_SSL, &b.ci), 0);
        // The comparison needs a MAC and needs it to be HMAC-SHA1, so another suite stops the test
        // here.
        ASSERT_EQ(a->mac, 1);
        ASSERT_EQ(EVP_MD_get_type(a->write_md), NID_sha1);
        // The suite's key length decides the cipher; the other size is made up for both.
        const EVP_CIPHER *c = EVP_get_cipherbyname(name);
        int klen = EVP_CIPHER_get_key_length(c);
        // Both records get the same cipher and the same key bytes, and keep the chaining value and
        // MAC secret of the one connection. Any difference in the output then comes from the route
        // taken.
        for (qlnsat_conn_info_t *ci : {a.ci, b.ci}) {
            ci->write_ctx->cipher = c;
            ci->write_ctx->key_len = klen;
            ci->write_ctx->cipher_data = static_cast<unsigned char *>(at_calloc(klen, ci));
            memset(ci->write_ctx->cipher_data, 0x5a, static_cast<size_t>(klen));
            ci->write_ctx->cipher_data_len = klen;
        }
        // A separate socket pair catches the output, so nothing reaches the real peer, whose keys
        // no longer match.
        SocketPair side;
        a->socket = side.fd[0];
        // Lengths on both sides of a block boundary, a middling one and a full record. The records
        // follow one another on the same state, so a chaining error in one also spoils the next.
        for (size_t len : {1u, 15u, 16u, 1000u, 16384u}) {
            SCOPED_TRACE(len);
            const std::string data = pattern(len, 16);
            int err = 0;
            ASSERT_EQ(fast_ssl_write(a.ci, data.data(), static_cast<int>(len), &err), static_cast<int>(len));
            // Neither route moves the sequence number by itself here. Both records must be stepped
            // once per record, or the next MACs would differ.
            conninfo_seq_increment(a->write_seq);
            std::string wire = drain(side.fd[1]);
            // The length here is that of the data, as the MAC needs it; it is not the body length
            // sent on the wire.
            unsigned char hdr[5] = {23, 3, 1, static_cast<unsigned char>(len >> 8),
                                    static_cast<unsigned char>(len & 0xff)};
            // Both buffers have the maximum body size because the body outgrows the data: 1 byte
            // becomes 21 with the MAC and 32 with padding.
            std::string plain(CONNINFO_MAX_BODY, '\0'), body(CONNINFO_MAX_BODY, '\0');
            memcpy(&plain[0], data.data(), len);
            conninfo_piece_t pieces[] = {{hdr, 3}, {hdr + 3, 2}, {plain.data(), len}};
            int blen = conninfo_protect(b.ci, reinterpret_cast<unsigned char *>(&plain[0]),
                                        static_cast<int>(len), pieces, 3,
                                        reinterpret_cast<unsigned char *>(&body[0]), &err);
            conninfo_seq_increment(b->write_seq);
            ASSERT_GT(blen, 0);
            ASSERT_EQ(wire.size(), 5u + static_cast<size_t>(blen));
            EXPECT_TRUE(wire.substr(5) == body.substr(0, static_cast<size_t>(blen)));
            // The chaining value left behind feeds the next record, so equal bytes on the wire are
            // not enough.
            EXPECT_EQ(memcmp(a->write_ctx->iv, b->write_ctx->iv, 16), 0);
        }
    }
}

}  // namespace

namespace {

// The record check straight on records made by hand, under each digest a TLS 1.0 suite may
// have and the longest one of the record mode, for paddings from none to the longest: every
// good record is accepted with its data, every record with one padding byte, the padding's
// length, a MAC byte or a data byte wrong is refused with the one code, and so is a record
// whose padding is wrong but whose MAC is right for the record read as having none.
TEST_F(Framing, TheRecordCheckAcceptsGoodRecordsAndRefusesEveryBadPaddingAndMac)
{
    ASSERT_NO_FATAL_FAILURE(records(STATELESS_SSL));
    qlnsat_conn_info_t *w = c_.ci, *r = s_.ci;
    // The bodies below are built with both a cipher and a MAC, so the test stops if the suite
    // lacks either.
    ASSERT_EQ(w->encrypt, 1);
    ASSERT_EQ(w->mac, 1);
    const unsigned char type_version[3] = {23, 3, 1};
    // The writer's MAC over data, as the record carries it.
    auto mac_of = [&](const std::string &data) {
        unsigned char lenbe[2] = {static_cast<unsigned char>(data.size() >> 8),
                                  static_cast<unsigned char>(data.size() & 0xff)};
        conninfo_piece_t pieces[] = {{type_version, 3}, {lenbe, 2}, {data.data(), data.size()}};
        unsigned char md[EVP_MAX_MD_SIZE];
        int n = 0, err = 0;
        EXPECT_EQ(conninfo_mac(w, pieces, 3, md, &n, 1, &err), 0);
        return std::string(reinterpret_cast<char *>(md), static_cast<size_t>(n));
    };
    // The check of the reader on a plaintext the writer encrypted: 0 with the data, or the
    // error code.
    auto check = [&](const std::string &plain, std::string *data) {
        // Every body encrypted here is also opened once, refused or not, so the reader's chaining
        // value can follow the writer's from record to record.
        std::string body = encrypt_as_writer(w, plain);
        std::vector<unsigned char> opened(body.size());
        int data_len = 0, err = 0;
        const unsigned char *digest = nullptr;
        // conninfo_open_body fills the data length and the verdict, and conninfo_check_record
        // needs both to decide. The order of the two calls is therefore fixed.
        conninfo_body_check_t verdict;
        if (conninfo_open_body(r, reinterpret_cast<const unsigned char *>(body.data()),
                               static_cast<int>(body.size()), opened.data(), &data_len, &digest,
                               &verdict, &err) != 0)
            return err;
        if (conninfo_check_record(r, type_version, opened.data(), static_cast<int>(body.size()),
                                  data_len, &verdict, &err) != 0)
            return err;
        // The data stands at the front of the opened body, and it is handed out only when both
        // steps succeed.
        data->assign(reinterpret_cast<char *>(opened.data()), static_cast<size_t>(data_len));
        return 0;
    };
    for (const EVP_MD *md : {EVP_md5(), EVP_sha1(), EVP_sha256(), EVP_sha384()}) {
        SCOPED_TRACE(EVP_MD_get0_name(md));
        // Writer and reader must change digest together. The four give MACs of 16, 20, 32 and 48
        // bytes, which moves the MAC's place against the block boundaries.
        w->write_md = r->read_md = md;
        const int dlen = EVP_MD_get_size(md);
        for (int pad_len : {0, 1, 7, 15, 16, 100, 254, 255}) {
            SCOPED_TRACE(pad_len);
            // Data that fills the blocks with the MAC and the padding.
            int n = 16 + (16 - (dlen + pad_len + 1) % 16) % 16;
            const std::string data = pattern(static_cast<size_t>(n), 5);
            // Made once and reused by the bad records below. Nothing here steps a sequence number,
            // so it stays the right MAC for this data.
            const std::string mac = mac_of(data);
            const std::string padding = pad(pad_len);
            std::string got;
            ASSERT_EQ(check(data + mac + padding, &got), 0);
            EXPECT_TRUE(got == data);

            struct Bad {
                std::string what;
                std::string plain;
            };
            std::vector<Bad> bad;
            // Covers each padding byte in front of the length byte; with no padding the loop adds
            // nothing.
            for (int i = 0; i < pad_len; i++) {
                std::string p = padding;
                p[static_cast<size_t>(i)] ^= 0x01;
                bad.push_back({"padding byte " + std::to_string(i), data + mac + p});
            }
            for (int delta : {-1, 1, 2}) {
                int len = pad_len + delta;
                // The length is a single byte, so -1 and values above 255 do not exist as cases.
                if (len < 0 || len > 255)
                    continue;
                std::string p = padding;
                p.back() = static_cast<char>(len);
                bad.push_back({"length byte " + std::to_string(len), data + mac + p});
            }
            for (size_t at : {size_t(0), mac.size() / 2, mac.size() - 1}) {
                std::string m = mac;
                m[at] ^= 0x80;
                bad.push_back({"MAC byte " + std::to_string(at), data + m + padding});
            }
            // The old MAC is kept, so the padding is right and only the data disagrees with it.
            std::string d = data;
            d[d.size() - 1] ^= 0x01;
            bad.push_back({"last data byte", d + mac + padding});
            // Read as a record without padding (its length byte alone), the MAC is right.
            if (pad_len > 0) {
                // The padding's room is given to the data, so the total stays n + pad_len + MAC +
                // 1 and still fills whole blocks.
                std::string shifted = pattern(static_cast<size_t>(n + pad_len), 5);
                std::string p = shifted + mac_of(shifted) + std::string(1, char(pad_len));
                // The byte before the length byte is the last MAC byte. If it happened to equal
                // the padding length, the padding might not be wrong, so the case is left out.
                if (p[p.size() - 2] != char(pad_len))
                    bad.push_back({"wrong padding under a MAC right without it", p});
            }
            for (const Bad &b : bad) {
                SCOPED_TRACE(b.what);
                // A body that is not whole blocks would fail for another reason and prove nothing
                // about the check.
                ASSERT_EQ(b.plain.size() % 16, 0u);
                EXPECT_EQ(check(b.plain, &got), 0x7203);
            }
        }
    }
}

}  // namespace
