// The message transport over a socket pair and over scripted streams: the header on the wire,
// refusals of foreign or broken headers at the first field that shows them, payload limits,
// retries of would-block results and their bound, and the log texts of failed sends.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/common/at_error.h"
#include "client/common/at_log_capture.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/msgtransport/msg_stream_test_support.h"
#include "client/msgtransport/msg_transport.h"

namespace {

using msg_test::hex;
using msg_test::PacketPtr;
using msg_test::unhex;

class SocketPairTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        stream_ = at_msg_stream_t{&msg_test::kFdOps, &fds_[0], 1};
        transport_ = get_at_msg_transport();
        ASSERT_NE(transport_, nullptr);
        at_err_clear();
        at_test::clear_log();
    }
    void TearDown() override
    {
        transport_->methods->finalize(transport_);
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
        at_err_clear();
    }
    // What the peer end holds right now (without waiting).
    std::string peer_pending()
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
    void peer_send(const std::string &bytes)
    {
        ASSERT_EQ(send(fds_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void peer_close()
    {
        close(fds_[1]);
        fds_[1] = -1;
    }
    int read_packet(PacketPtr *out)
    {
        at_msgpacket_t *p = reinterpret_cast<at_msgpacket_t *>(0x1);  // must be reset
        int rc = transport_->methods->read_msg_packet(transport_, &stream_, &p);
        out->reset(p);
        return rc;
    }
    int send_packet(uint32_t type, const std::string &payload)
    {
        PacketPtr p(at_msgpacket_new(type, 0));
        p->methods->set_data(p.get(), payload.data(), static_cast<int>(payload.size()));
        return transport_->methods->send_msg_packet(transport_, &stream_, p.get());
    }

    int fds_[2] = {-1, -1};
    at_msg_stream_t stream_{};
    at_msg_transport_t *transport_ = nullptr;
};

TEST_F(SocketPairTransport, BrokerCertificateRequestIsExactlySeventeenBytes)
{
    ASSERT_EQ(send_packet(12, ""), 0);
    EXPECT_EQ(hex(peer_pending()), "00000001BAADF00D0000000C0000000000");
    EXPECT_NE(at_test::log_text().find("Sending to peer :- Version <1> Type <12> Size <0>"),
              std::string::npos);
}

TEST_F(SocketPairTransport, TextPayloadFollowsTheHeaderWithoutItsZero)
{
    ASSERT_EQ(send_packet(6, "pam"), 0);
    EXPECT_EQ(hex(peer_pending()), "00000001BAADF00D000000060000000300" + hex("pam"));
}

TEST_F(SocketPairTransport, UnicodeSettingGoesOutAsItsLowByte)
{
    PacketPtr p(at_msgpacket_new(5, 0));
    p->unicode = 0x1FF;
    ASSERT_EQ(transport_->methods->send_msg_packet(transport_, &stream_, p.get()), 0);
    EXPECT_EQ(hex(peer_pending()), "00000001BAADF00D0000000500000000FF");
}

// One row per header the peer sends: what the reader returns and what it must have left unread
// (a refusal stops at the field that shows the fault).
TEST_F(SocketPairTransport, ReaderRefusesAtTheFirstBadField)
{
    struct Row {
        const char *name;
        std::string sent;
        bool close_after;
        int expect_rc;
        std::string expect_left;
    };
    const Row rows[] = {
        {"version 2", unhex("00000002 BAADF00D 0000000C 00000000 00"), false, -1,
         unhex("BAADF00D 0000000C 00000000 00")},
        {"foreign magic", unhex("00000001 DEADBEEF 0000000C 00000000 00"), false, -1,
         unhex("0000000C 00000000 00")},
        {"cut in the version", unhex("000000"), true, -1, ""},
        {"cut in the magic", unhex("00000001 BAAD"), true, -1, ""},
        {"cut in the type", unhex("00000001 BAADF00D 00"), true, -1, ""},
        {"cut in the size", unhex("00000001 BAADF00D 0000000C 0000"), true, -1, ""},
        {"no unicode byte", unhex("00000001 BAADF00D 0000000C 00000000"), true, -1, ""},
        {"cut in the payload", unhex("00000001 BAADF00D 00000008 00000010 00") + "half",
         true, QLNSAT_ERR_RECEIVE, ""},
        {"size above the limit", unhex("00000001 BAADF00D 00000008 01000001 00") + "more",
         false, QLNSAT_ERR_RECEIVE, "more"},
        {"largest size", unhex("00000001 BAADF00D 00000008 7FFFFFFF 00"), false,
         QLNSAT_ERR_RECEIVE, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUp();
        // None of these waits for bytes that are not coming: a reader that did would sit out
        // this long time-out, far beyond the bound below.
        stream_.timeout = 30;
        peer_send(row.sent);
        if (row.close_after)
            shutdown(fds_[1], SHUT_WR);
        PacketPtr p;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(read_packet(&p), row.expect_rc);
        EXPECT_EQ(p, nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::string left;
        char buf[64];
        ssize_t n;
        while ((n = recv(fds_[0], buf, sizeof buf, MSG_DONTWAIT)) > 0)
            left.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(hex(left), hex(row.expect_left));
    }
}

TEST_F(SocketPairTransport, RefusalsNameTheirReason)
{
    peer_send(unhex("00000002"));
    PacketPtr p;
    ASSERT_EQ(read_packet(&p), -1);
    std::string log = at_test::log_text();
    EXPECT_NE(log.find("msg_transport("), std::string::npos);
    EXPECT_NE(log.find("Incorrect protocol, currently supported 1, incoming protocol 2"),
              std::string::npos);
}

TEST_F(SocketPairTransport, PayloadCutShortPushesReceiveFailure)
{
    peer_send(unhex("00000001 BAADF00D 00000008 00000010 00") + "half");
    peer_close();
    PacketPtr p;
    ASSERT_EQ(read_packet(&p), QLNSAT_ERR_RECEIVE);
    ASSERT_GE(at_err_count(), 1);
    const at_err_record_t *rec = at_err_get(at_err_count() - 1);
    EXPECT_EQ(rec->lib, AT_LIB_MSG);
    EXPECT_EQ(rec->reason, QLNSAT_ERR_RECEIVE);
    EXPECT_STREQ(rec->text, "Unable to recv msg data");
    EXPECT_STREQ(rec->file, "msg_transport");
    EXPECT_NE(at_test::log_text().find("Unable to recv_n MsgData"), std::string::npos);
}

TEST_F(SocketPairTransport, ReceivedTextIsZeroTerminatedAndUnicodeFlagIsDropped)
{
    peer_send(unhex("00000001 BAADF00D 00000012 00000003 01") + "abc");
    PacketPtr p;
    ASSERT_EQ(read_packet(&p), 0);
    EXPECT_EQ(p->methods->get_type(p.get()), 18u);
    EXPECT_EQ(p->methods->get_size(p.get()), 3);
    EXPECT_EQ(p->methods->get_unicode_setting(p.get()), 0);
    ASSERT_NE(p->methods->get_data(p.get()), nullptr);
    EXPECT_EQ(std::string(p->methods->get_data(p.get()), 5), std::string("abc\0\0", 5));
}

TEST_F(SocketPairTransport, SizeZeroOrNegativeGivesAnEmptyPacketAndKeepsTheStreamInStep)
{
    peer_send(unhex("00000001 BAADF00D 00000001 00000000 00"));
    peer_send(unhex("00000001 BAADF00D 00000020 FFFFFFF6 00"));  // -10
    peer_send(unhex("00000001 BAADF00D 00000019 00000002 00") + "42");
    PacketPtr p;
    ASSERT_EQ(read_packet(&p), 0);
    EXPECT_EQ(p->methods->get_type(p.get()), 1u);
    EXPECT_EQ(p->methods->get_size(p.get()), 0);
    EXPECT_EQ(p->methods->get_data(p.get()), nullptr);
    ASSERT_EQ(read_packet(&p), 0);
    EXPECT_EQ(p->methods->get_type(p.get()), 32u);
    EXPECT_EQ(p->methods->get_size(p.get()), 0);  // never a negative length
    EXPECT_EQ(p->methods->get_data(p.get()), nullptr);
    ASSERT_EQ(read_packet(&p), 0);
    EXPECT_EQ(p->methods->get_type(p.get()), 25u);
    EXPECT_STREQ(p->methods->get_data(p.get()), "42");
}

TEST_F(SocketPairTransport, PayloadsOfEverySizeRoundTrip)
{
    // Around the size up to which header and payload leave in one write, and well beyond.
    for (int size : {1, 16367, 16368, 16369, 1 << 20}) {
        SCOPED_TRACE(size);
        std::string payload(static_cast<size_t>(size), '\0');
        for (int i = 0; i < size; ++i)
            payload[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
        int rc = -2;
        std::thread writer([&] { rc = send_packet(21, payload); });
        // The peer echoes the bytes back, so the reader reads what the writer wrote.
        std::string got;
        size_t want = payload.size() + 17;
        char buf[65536];
        while (got.size() < want) {
            ssize_t n = recv(fds_[1], buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            got.append(buf, static_cast<size_t>(n));
        }
        writer.join();
        ASSERT_EQ(rc, 0);
        std::thread echo([&] { send(fds_[1], got.data(), got.size(), MSG_NOSIGNAL); });
        PacketPtr p;
        ASSERT_EQ(read_packet(&p), 0);
        echo.join();
        ASSERT_EQ(p->methods->get_size(p.get()), size);
        EXPECT_EQ(std::memcmp(p->methods->get_data(p.get()), payload.data(), payload.size()), 0);
        EXPECT_EQ(p->methods->get_data(p.get())[size], '\0');
    }
}

TEST_F(SocketPairTransport, SilentPeerEndsTheReadAfterTheProtocolTimeout)
{
    // A blocking socket with a receive time-out reports would-block, as the secure connection
    // over the broker socket does; the transport retries only within the protocol time-out.
    timeval tv{0, 200000};
    setsockopt(fds_[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    peer_send(unhex("00000001 BAADF00D"));
    auto start = std::chrono::steady_clock::now();
    PacketPtr p;
    EXPECT_EQ(read_packet(&p), -1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    // Far below the default time-out, which a transport ignoring the stream's own would take.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_NE(at_test::log_text().find("Unable to read data ERRNO=110"), std::string::npos);
}

TEST_F(SocketPairTransport, WriteToAClosedPeerFailsAtTheVersion)
{
    peer_close();
    EXPECT_EQ(send_packet(12, ""), -1);
    EXPECT_NE(at_test::log_text().find("Unable to write data ERRNO=32"), std::string::npos);
    EXPECT_NE(at_test::log_text().find("Unable to send message version "), std::string::npos);
}

class ScriptedTransport : public ::testing::Test {
protected:
    void SetUp() override
    {
        transport_ = get_at_msg_transport();
        at_err_clear();
        at_test::clear_log();
    }
    void TearDown() override
    {
        transport_->methods->finalize(transport_);
        at_err_clear();
    }
    at_msg_transport_t *transport_ = nullptr;
};

// A write that stops after some bytes is reported with the text of the field it stopped in.
TEST_F(ScriptedTransport, FailedSendNamesTheFieldItStoppedIn)
{
    struct Row {
        int accepted;  // bytes the stream takes before it fails
        int payload;
        const char *text;
    };
    const Row rows[] = {
        {0, 3, "Unable to send message version "},
        {3, 3, "Unable to send message version "},
        {4, 3, "Unable to send magic number "},
        {11, 3, "Unable to send message type "},
        {12, 3, "Unable to send message size "},
        {16, 3, "Unable to send unicode setting "},
        {17, 3, "Unable to send message content; size 3"},
        {19, 3, "Unable to send message content; size 3"},
        {17, 20000, "Unable to send message content; size 20000"},
        {10, 20000, "Unable to send message type "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.accepted) + " of " + std::to_string(row.payload));
        at_test::clear_log();
        msg_test::Script script;
        if (row.accepted > 0)
            script.steps.push_back(row.accepted);
        script.steps.push_back(-EPIPE);
        at_msg_stream_t stream{&msg_test::kScriptOps, &script, 1};
        PacketPtr p(at_msgpacket_new(7, 0));
        std::string payload(static_cast<size_t>(row.payload), 'k');
        p->methods->set_data(p.get(), payload.data(), row.payload);
        EXPECT_EQ(transport_->methods->send_msg_packet(transport_, &stream, p.get()), -1);
        std::string log = at_test::log_text();
        EXPECT_NE(log.find(row.text), std::string::npos) << log;
        EXPECT_NE(log.find("Unable to write data ERRNO=32"), std::string::npos);
    }
}

TEST_F(ScriptedTransport, WouldBlockAndInterruptedResultsAreRetried)
{
    for (const at_msg_stream_ops_t *ops : {&msg_test::kScriptOps, &msg_test::kScriptOpsNoWait}) {
        SCOPED_TRACE(ops->wait ? "with wait" : "without wait");
        msg_test::Script script;
        script.steps = {-EAGAIN, 2, -EINTR, -EWOULDBLOCK, 0, 100};
        at_msg_stream_t stream{ops, &script, 1};
        PacketPtr p(at_msgpacket_new(26, 0));
        p->methods->set_data(p.get(), "uuid", 4);
        ASSERT_EQ(transport_->methods->send_msg_packet(transport_, &stream, p.get()), 0);
        EXPECT_EQ(hex(script.written), "00000001BAADF00D0000001A0000000400" + hex("uuid"));
        // A wait after each would-block result (a zero-byte write counts as one), none after
        // an interruption.
        EXPECT_EQ(script.waits, ops->wait ? 3 : 0);
    }
}

TEST_F(ScriptedTransport, ReadRetriesWouldBlockAndTakesPartialReads)
{
    msg_test::Script script;
    script.input = unhex("00000001 BAADF00D 00000008 00000005 00") + "chain";
    script.steps = {2, -EAGAIN, 2, -EINTR, 4, 4, 4, 1, 1, -EAGAIN, 4};
    at_msg_stream_t stream{&msg_test::kScriptOps, &script, 1};
    at_msgpacket_t *raw = nullptr;
    ASSERT_EQ(transport_->methods->read_msg_packet(transport_, &stream, &raw), 0);
    PacketPtr p(raw);
    EXPECT_STREQ(p->methods->get_data(p.get()), "chain");
}

TEST_F(ScriptedTransport, ReadOfZeroBytesIsThePeersClose)
{
    msg_test::Script script;
    script.input = unhex("00000001");
    script.steps = {4, 0};
    at_msg_stream_t stream{&msg_test::kScriptOps, &script, 1};
    at_msgpacket_t *raw = nullptr;
    EXPECT_EQ(transport_->methods->read_msg_packet(transport_, &stream, &raw), -1);
    EXPECT_EQ(raw, nullptr);
    EXPECT_NE(at_test::log_text().find("Unable to read data ERRNO=104"), std::string::npos);
    EXPECT_NE(at_test::log_text().find("Cannot magic number"), std::string::npos);
}

TEST_F(ScriptedTransport, EndlessWouldBlockEndsWithinTheTimeout)
{
    // A stream that only ever says "would block" and whose wait returns at once: the
    // transport must still give up, after about the protocol time-out.
    struct Endless {
        static int read(void *, void *, int)
        {
            errno = EAGAIN;
            return -1;
        }
        static int write(void *, const void *, int)
        {
            errno = EAGAIN;
            return -1;
        }
        static int wait(void *, int, int) { return 0; }
    };
    const at_msg_stream_ops_t ops = {Endless::read, Endless::write, Endless::wait};
    at_msg_stream_t stream{&ops, nullptr, 1};
    auto start = std::chrono::steady_clock::now();
    unsigned char buf[4];
    EXPECT_EQ(read_msg(&stream, buf, 4), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(write_msg(&stream, buf, 4), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(10));  // not the default time-out, nor endless
}

TEST_F(ScriptedTransport, MissingArgumentsAreRefused)
{
    msg_test::Script script;
    at_msg_stream_t stream{&msg_test::kScriptOps, &script, 1};
    PacketPtr p(at_msgpacket_new(12, 0));
    at_msgpacket_t *raw = p.get();
    EXPECT_EQ(transport_->methods->send_msg_packet(transport_, nullptr, p.get()),
              QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(transport_->methods->send_msg_packet(transport_, &stream, nullptr),
              QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(transport_->methods->read_msg_packet(transport_, &stream, nullptr),
              QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(transport_->methods->read_msg_packet(transport_, nullptr, &raw),
              QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(script.written, "");
}

TEST_F(ScriptedTransport, PacketClaimingMoreThanItsBufferIsNotSent)
{
    msg_test::Script script;
    script.steps = {1000};
    at_msg_stream_t stream{&msg_test::kScriptOps, &script, 1};
    PacketPtr p(at_msgpacket_new(5, 0));
    p->methods->set_data(p.get(), "abc", 3);
    p->size = 64;  // a record someone filled by hand
    EXPECT_EQ(transport_->methods->send_msg_packet(transport_, &stream, p.get()),
              QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(script.written, "");
}

// A peer that moves one byte now and then, in either direction, never lets the time-out lapse
// between two bytes: the protocol time-out bounds the whole packet, from its first byte to its
// last, and ends it long before the trickle could. Both a peer that makes the stream wait for
// each byte and one whose calls themselves take their time.
TEST_F(ScriptedTransport, ATricklingPeerIsCutOffByTheTimeoutOfTheWholePacket)
{
    struct Trickle {
        std::string input;  // what the peer would send, in full
        size_t moved = 0;   // bytes read or written so far
        bool slow_calls;    // true: each call takes the pause; false: the wait does
        bool ready = false;
        static void pause()
        {
            timespec ts{0, 50 * 1000000L};  // the peer's pace: a byte every 50 ms
            nanosleep(&ts, nullptr);
        }
        int step(void *buf, int n, bool read)
        {
            if (n <= 0)
                return 0;
            if (slow_calls) {
                pause();
            } else if (!ready) {
                errno = EAGAIN;
                return -1;
            }
            ready = false;
            if (read)
                static_cast<char *>(buf)[0] = input[moved % input.size()];
            moved++;
            return 1;
        }
        static int read(void *c, void *buf, int n)
        {
            return static_cast<Trickle *>(c)->step(buf, n, true);
        }
        static int write(void *c, const void *, int n)
        {
            char b;
            return static_cast<Trickle *>(c)->step(&b, n, false);
        }
        static int wait(void *c, int, int timeout_ms)
        {
            if (timeout_ms >= 50)
                pause();
            static_cast<Trickle *>(c)->ready = timeout_ms >= 50;
            return 0;
        }
    };
    const at_msg_stream_ops_t ops = {Trickle::read, Trickle::write, Trickle::wait};
    // 17 header bytes and 100 payload bytes: about 6 seconds at the peer's pace.
    const std::string packet = unhex("00000001 BAADF00D 00000008 00000064 00") + std::string(100, 'x');
    for (bool slow_calls : {false, true}) {
        SCOPED_TRACE(slow_calls ? "slow calls" : "slow waits");
        Trickle in{packet, 0, slow_calls};
        at_msg_stream_t rs{&ops, &in, 1};
        at_test::clear_log();
        at_msgpacket_t *raw = nullptr;
        EXPECT_NE(transport_->methods->read_msg_packet(transport_, &rs, &raw), 0);
        EXPECT_EQ(raw, nullptr);
        EXPECT_LT(in.moved, packet.size() / 2);
        EXPECT_NE(at_test::log_text().find("Unable to read data ERRNO=110"), std::string::npos);

        Trickle out{packet, 0, slow_calls};
        at_msg_stream_t ws{&ops, &out, 1};
        PacketPtr p(at_msgpacket_new(8, 0));
        const std::string payload(100, 'x');
        p->methods->set_data(p.get(), payload.data(), static_cast<int>(payload.size()));
        at_test::clear_log();
        EXPECT_EQ(transport_->methods->send_msg_packet(transport_, &ws, p.get()), -1);
        EXPECT_LT(out.moved, packet.size() / 2);
        EXPECT_NE(at_test::log_text().find("Unable to write data ERRNO=110"), std::string::npos);
    }
}

}  // namespace
