// The resizable buffer and the message packet: the two zero bytes behind every payload, what
// each operation keeps and what it replaces.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/msgtransport/at_msgpacket.h"

namespace {

// The order matters: finalize is reached through the record's own table and frees the data, so the
// record must go last. unique_ptr doesn't call this for a null pointer.
struct BufDeleter {
    void operator()(at_resizablebuffer_t *b) const
    {
        b->methods->finalize(b);
        at_free(b);
    }
};
using Buf = std::unique_ptr<at_resizablebuffer_t, BufDeleter>;

// Finalizing the packet also releases its buffer record, so a test has nothing else to free.
struct PktDeleter {
    void operator()(at_msgpacket_t *p) const
    {
        p->methods->finalize(p);
        at_free(p);
    }
};
using Pkt = std::unique_ptr<at_msgpacket_t, PktDeleter>;

// The size + 2 bytes of a buffer.
std::string bytes(const at_resizablebuffer_t *b)
{
    // The explicit length keeps the zero bytes in the string. A buffer of size 0 has null data, so
    // it is never read.
    return b->size > 0 ? std::string(b->data, static_cast<size_t>(b->size) + 2) : std::string();
}

TEST(ResizableBuffer, NewHoldsSizePlusTwoZeroBytes)
{
    Buf b(at_resizablebuffer_new(5));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->methods, get_at_resizablebuffer_methods());
    EXPECT_EQ(b->size, 5);
    // 5 usable bytes and the 2 behind them make 7.
    EXPECT_EQ(bytes(b.get()), std::string(7, '\0'));

    Buf empty(at_resizablebuffer_new(0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size, 0);
    // Size 0 means no allocation at all, not an allocation of just the two zero bytes.
    EXPECT_EQ(empty->methods->get_buffer(empty.get()), nullptr);
}

TEST(ResizableBuffer, SetDataLeavesTwoZeroBytesBehindTheContents)
{
    Buf b(at_resizablebuffer_new(0));
    ASSERT_EQ(b->methods->set_data(b.get(), "abc", 3), 0);
    // The length 5 is passed because a string built from the bare literal would stop at the first
    // zero byte.
    EXPECT_EQ(bytes(b.get()), std::string("abc\0\0", 5));
    EXPECT_STREQ(b->methods->get_buffer(b.get()), "abc");

    // Same size again: the allocation stays, and a tail someone wrote over is zero again.
    char *before = b->data;
    // An equal length skips the zeroed reallocation, so only set_data's own writes behind the
    // contents can remove this X.
    b->data[3] = 'X';
    ASSERT_EQ(b->methods->set_data(b.get(), "xyz", 3), 0);
    EXPECT_EQ(b->data, before);
    EXPECT_EQ(bytes(b.get()), std::string("xyz\0\0", 5));

    // A length of 0 or less changes nothing.
    ASSERT_EQ(b->methods->set_data(b.get(), "q", 0), 0);
    EXPECT_EQ(bytes(b.get()), std::string("xyz\0\0", 5));
}

// Unlike resize with keep, set_size never carries contents over to a new allocation.
TEST(ResizableBuffer, SetSizeReplacesTheContentsUnlessTheSizeIsTheSame)
{
    Buf b(at_resizablebuffer_new(0));
    b->methods->set_data(b.get(), "abcd", 4);
    char *before = b->data;
    ASSERT_EQ(b->methods->set_size(b.get(), 4), 0);
    EXPECT_EQ(b->data, before);
    EXPECT_EQ(bytes(b.get()), std::string("abcd\0\0", 6));

    ASSERT_EQ(b->methods->set_size(b.get(), 6), 0);
    // Growing from 4 to 6 gives a fresh block: 6 + 2 zero bytes and nothing left of "abcd".
    EXPECT_EQ(bytes(b.get()), std::string(8, '\0'));
    ASSERT_EQ(b->methods->set_size(b.get(), 0), 0);
    EXPECT_EQ(b->data, nullptr);
}

TEST(ResizableBuffer, ResizeKeepsThePrefixOnlyWhenAsked)
{
    struct Row {
        const char *name;
        int size;
        int keep;
        std::string expect;
    };
    // Each row starts from the 6 bytes "abcdef". Growing to 8 with keep gives 6 copied bytes, 2
    // new zeros and the 2 behind them, 10 in all; shrinking to 3 copies only 3.
    const Row rows[] = {
        {"grow keeping", 8, 1, std::string("abcdef\0\0\0\0", 10)},
        {"shrink keeping", 3, 1, std::string("abc\0\0", 5)},
        {"grow without keeping", 8, 0, std::string(10, '\0')},
        {"to zero", 0, 1, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Buf b(at_resizablebuffer_new(0));
        b->methods->set_data(b.get(), "abcdef", 6);
        ASSERT_EQ(b->methods->resize(b.get(), row.size, row.keep), 0);
        EXPECT_EQ(b->size, row.size);
        EXPECT_EQ(bytes(b.get()), row.expect);
    }
}

TEST(ResizableBuffer, ResizeRefusesANegativeSizeAndANullBuffer)
{
    Buf b(at_resizablebuffer_new(0));
    b->methods->set_data(b.get(), "abc", 3);
    // Starts from an empty error list, so that the count of 2 below covers exactly the two refused
    // calls.
    at_err_clear();
    EXPECT_EQ(b->methods->resize(b.get(), -1, 1), QLNSAT_ERR_INVALIDARG);
    EXPECT_EQ(bytes(b.get()), std::string("abc\0\0", 5));
    EXPECT_EQ(b->methods->resize(nullptr, 4, 1), QLNSAT_ERR_INVALIDARG);
    ASSERT_EQ(at_err_count(), 2);
    EXPECT_STREQ(at_err_get(0)->text, "resizable buffer is null or sufficient");
    EXPECT_EQ(at_err_get(0)->lib, AT_LIB_MSG);
    // This is the AT_ERR_SOURCE text of the buffer's source file, not a path.
    EXPECT_STREQ(at_err_get(0)->file, "resizablebuffer");
    at_err_clear();
}

TEST(ResizableBuffer, ClearZeroesEveryByte)
{
    Buf b(at_resizablebuffer_new(0));
    b->methods->set_data(b.get(), "abc", 3);
    ASSERT_EQ(b->methods->clear(b.get()), 0);
    // 3 content bytes and the 2 behind them.
    EXPECT_EQ(bytes(b.get()), std::string(5, '\0'));
}

// Covers three paths of copy: equal contents, same size with other contents, and a different size.
TEST(ResizableBuffer, CopyChangesNothingWhenEqualAndCopiesOtherwise)
{
    Buf a(at_resizablebuffer_new(0));
    Buf b(at_resizablebuffer_new(0));
    a->methods->set_data(a.get(), "same", 4);
    b->methods->set_data(b.get(), "same", 4);
    char *before = a->data;
    a->data[4] = 'T';  // a tail that only a real copy would overwrite
    ASSERT_EQ(a->methods->copy(a.get(), b.get()), 0);
    EXPECT_EQ(a->data, before);
    // The comparison covers only the 4 content bytes, so the differing tail doesn't count and the
    // copy returns early.
    EXPECT_EQ(a->data[4], 'T');

    b->methods->set_data(b.get(), "diff", 4);
    ASSERT_EQ(a->methods->copy(a.get(), b.get()), 0);
    // The size is still 4, so the allocation stays, but now 4 + 2 bytes are copied and the T is
    // overwritten.
    EXPECT_EQ(bytes(a.get()), std::string("diff\0\0", 6));

    b->methods->set_data(b.get(), "longer", 6);
    ASSERT_EQ(a->methods->copy(a.get(), b.get()), 0);
    EXPECT_EQ(bytes(a.get()), std::string("longer\0\0", 8));
    // The copy is deep; a shared pointer would be freed twice by the two deleters.
    EXPECT_NE(a->data, b->data);
}

TEST(MsgPacket, NewPacketHasTypeSizeAndItsOwnBuffer)
{
    Pkt p(at_msgpacket_new(12, 0));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->methods, get_at_msgpacket_methods());
    EXPECT_EQ(p->methods->get_type(p.get()), 12u);
    EXPECT_EQ(p->methods->get_size(p.get()), 0);
    EXPECT_EQ(p->methods->get_unicode_setting(p.get()), 0);
    EXPECT_EQ(p->max_size, 0);
    // Even an empty packet has a buffer record, which set_data and set_size need; only the data
    // pointer is null.
    ASSERT_NE(p->buffer, nullptr);
    EXPECT_EQ(p->methods->get_data(p.get()), nullptr);

    Pkt q(at_msgpacket_new(8, 4));
    EXPECT_EQ(q->methods->get_size(q.get()), 4);
    // Reads the 4 payload bytes and the 2 behind them.
    EXPECT_EQ(std::string(q->methods->get_data(q.get()), 6), std::string(6, '\0'));
}

TEST(MsgPacket, SetDataGivesAZeroTerminatedPayload)
{
    Pkt p(at_msgpacket_new(5, 0));
    ASSERT_EQ(p->methods->set_data(p.get(), "<command=\"x\">", 13), 0);
    EXPECT_EQ(p->methods->get_size(p.get()), 13);
    // The comparison as text relies on the zero byte at index 13, just behind the payload.
    EXPECT_STREQ(p->methods->get_data(p.get()), "<command=\"x\">");
    ASSERT_EQ(p->methods->set_type(p.get(), 15), 0);
    EXPECT_EQ(p->methods->get_type(p.get()), 15u);
}

TEST(MsgPacket, SmallerSizeKeepsContentsAndAllocationLargerGrowsKeepingThem)
{
    Pkt p(at_msgpacket_new(5, 0));
    p->methods->set_data(p.get(), "abcdef", 6);
    char *before = p->methods->get_data(p.get());
    ASSERT_EQ(p->methods->set_size(p.get(), 2), 0);
    EXPECT_EQ(p->methods->get_size(p.get()), 2);
    EXPECT_EQ(p->methods->get_data(p.get()), before);
    // Bytes 2 to 5 lie beyond the packet's size but are still in the buffer.
    EXPECT_EQ(std::string(before, 6), "abcdef");

    // The buffer moves to a new allocation here, so the pointer in before must not be used
    // afterwards; the check below fetches it again.
    ASSERT_EQ(p->methods->set_size(p.get(), 10), 0);
    EXPECT_EQ(p->methods->get_size(p.get()), 10);
    // The buffer kept all it held, not only the two bytes of the packet's size.
    EXPECT_EQ(std::string(p->methods->get_data(p.get()), 12),
              std::string("abcdef\0\0\0\0\0\0", 12));
}

// What a plug-in does with a token packet: room for its largest token, the token written into
// the data, the size set to what it wrote.
TEST(MsgPacket, PluginTokenFitsTheRoomItWasGiven)
{
    Pkt p(at_msgpacket_new(5, 0));
    p->methods->set_data(p.get(), "old token", 9);
    // Must come before growing: set_size carries old buffer bytes into the new room, so without
    // this the 9 bytes of the old token would reappear there.
    p->methods->clear(p.get());
    p->methods->set_size(p.get(), 0);
    ASSERT_EQ(p->methods->set_max_size(p.get(), 4096), 0);
    ASSERT_EQ(p->methods->set_size(p.get(), 4096), 0);
    char *data = p->methods->get_data(p.get());
    std::memset(data, 'T', 4096);  // the whole room: the sanitizer pass catches an overrun
    // Shrinking doesn't reallocate, so data still points at the 4096-byte room and its last two
    // bytes can be checked.
    ASSERT_EQ(p->methods->set_size(p.get(), 100), 0);
    EXPECT_EQ(p->methods->get_size(p.get()), 100);
    EXPECT_EQ(data[4096], '\0');
    EXPECT_EQ(data[4097], '\0');
}

// The source's type, size, max_size and unicode all differ from the target's, so a field left out
// of the copy would show.
TEST(MsgPacket, CopyTakesEveryFieldAndThePayload)
{
    Pkt a(at_msgpacket_new(5, 0));
    Pkt b(at_msgpacket_new(30, 0));
    b->methods->set_data(b.get(), "payload", 7);
    b->methods->set_max_size(b.get(), 99);
    // Set directly, as the operation table has a getter for this field but no setter.
    b->unicode = 1;
    ASSERT_EQ(a->methods->copy(a.get(), b.get()), 0);
    EXPECT_EQ(a->type, 30u);
    EXPECT_EQ(a->size, 7);
    EXPECT_EQ(a->max_size, 99);
    EXPECT_EQ(a->unicode, 1);
    EXPECT_STREQ(a->methods->get_data(a.get()), "payload");
    EXPECT_NE(a->methods->get_data(a.get()), b->methods->get_data(b.get()));
}

TEST(MsgPacket, FinalizeReleasesTheBuffer)
{
    // A raw pointer instead of Pkt, because the test looks into the record after finalize and
    // frees it by hand.
    at_msgpacket_t *p = at_msgpacket_new(8, 0);
    p->methods->set_data(p, "chain", 5);
    EXPECT_EQ(p->methods->finalize(p), 0);
    EXPECT_EQ(p->buffer, nullptr);
    EXPECT_EQ(p->methods->get_data(p), nullptr);
    EXPECT_EQ(p->methods->finalize(p), 0);  // twice is harmless
    at_free(p);
}

}  // namespace
