// A message packet for the tests of this directory, made to the packet contract of
// qlnsat_msgpacket.h (the library's own packets are built elsewhere): the operations the
// authentication objects use, over a buffer that keeps two zero bytes behind its contents.
#ifndef PLUGINFRAME_TEST_PACKET_H
#define PLUGINFRAME_TEST_PACKET_H

#include <cstdlib>
#include <cstring>
#include <string>

#include "qlnsat_errors.h"
#include "qlnsat_msgpacket.h"

namespace pf_test {

// Gives tests an in-memory packet that is used through the library's own method table. The Packet
// constructor zeroes the struct, points it at kPacketMethods and attaches an empty buffer, which
// the pkt_ functions then read, fill or replace. When the size changes, buf_set_size drops the old
// contents and returns zeroed memory, so data has to be copied in after it, not before. The
// packet's size and its buffer's size are separate fields and can differ, as after pkt_set_data
// with length 0.
inline int buf_set_size(at_resizablebuffer_t *b, int size)
{
    if (size == b->size)
        return 0;
    std::free(b->data);
    b->data = nullptr;
    b->size = 0;
    if (size > 0) {
        // The two extra bytes are not counted in size: a size of 3 allocates 5 zeroed bytes, so
        // three characters copied in are still followed by zeros.
        b->data = static_cast<char *>(std::calloc(static_cast<size_t>(size) + 2, 1));
        if (b->data == nullptr)
            return QLNSAT_ERR_NOMEM;
        b->size = size;
    }
    return 0;
}

inline int pkt_finalize(at_msgpacket_t *p)
{
    // Clearing the pointer below makes a second finalize do nothing instead of freeing twice.
    if (p->buffer != nullptr) {
        std::free(p->buffer->data);
        delete p->buffer;
        p->buffer = nullptr;
    }
    return 0;
}
inline uint32_t pkt_get_type(at_msgpacket_t *p) { return p->type; }
inline int pkt_set_type(at_msgpacket_t *p, uint32_t t)
{
    p->type = t;
    return 0;
}
inline int pkt_get_unicode(at_msgpacket_t *p) { return p->unicode; }
inline int pkt_get_size(at_msgpacket_t *p) { return p->size; }
inline int pkt_set_size(at_msgpacket_t *p, int size)
{
    int old = p->size;
    p->size = size;
    // Shrinking only lowers the packet's size: going from 10 to 4 leaves the 10-byte buffer and
    // its bytes in place.
    if (size <= old)
        return 0;
    at_resizablebuffer_t *b = p->buffer;
    std::string keep(b->data != nullptr ? b->data : "", b->data != nullptr ? b->size : 0);
    b->size = -1;  // force a fresh allocation
    b->data = nullptr;
    int rc = buf_set_size(b, size);
    if (rc == 0)
        std::memcpy(b->data, keep.data(), keep.size() < size_t(size) ? keep.size() : size);
    return rc;
}
inline int pkt_set_max_size(at_msgpacket_t *p, int size)
{
    p->max_size = size;
    return 0;
}
inline int pkt_set_data(at_msgpacket_t *p, const void *src, int len)
{
    p->size = len;
    // An empty payload leaves the buffer untouched, so pkt_get_data can still return the earlier
    // bytes; readers must go by the size.
    if (len <= 0)
        return 0;
    int rc = buf_set_size(p->buffer, len);
    if (rc == 0)
        std::memcpy(p->buffer->data, src, static_cast<size_t>(len));
    return rc;
}
inline int pkt_clear(at_msgpacket_t *p)
{
    // An empty buffer has no memory to wipe. Sizes stay as they are, and the two bytes behind the
    // contents are zeroed as well.
    if (p->buffer->size > 0)
        std::memset(p->buffer->data, 0, static_cast<size_t>(p->buffer->size) + 2);
    return 0;
}
inline char *pkt_get_data(at_msgpacket_t *p) { return p->buffer->data; }
inline int pkt_copy(at_msgpacket_t *p, const at_msgpacket_t *o)
{
    p->type = o->type;
    p->size = o->size;
    p->max_size = o->max_size;
    p->unicode = o->unicode;
    const at_resizablebuffer_t *ob = o->buffer;
    at_resizablebuffer_t *b = p->buffer;
    // Identical contents skip the reallocation, so a data pointer taken from the destination
    // earlier stays valid.
    if (b->size == ob->size && (b->size <= 0 || std::memcmp(b->data, ob->data, b->size) == 0))
        return 0;
    int rc = buf_set_size(b, ob->size);
    if (rc == 0 && ob->size > 0)
        std::memcpy(b->data, ob->data, static_cast<size_t>(ob->size) + 2);
    return rc;
}

// The entries are matched by position, so their order must follow the member order of
// at_msgpacket_methods_t.
inline const at_msgpacket_methods_t kPacketMethods = {
    pkt_finalize, pkt_get_type, pkt_set_type, pkt_get_unicode, pkt_get_size, pkt_set_size,
    pkt_set_max_size, pkt_set_data, pkt_clear, pkt_get_data, pkt_copy,
};

// One packet, finalized when the test is done with it.
class Packet {
public:
    explicit Packet(uint32_t type = 5, const std::string &payload = "")
    {
        std::memset(&pkt_, 0, sizeof pkt_);
        pkt_.methods = &kPacketMethods;
        pkt_.type = type;
        // The parentheses zero the new buffer, and buf_set_size relies on that when it frees the
        // old data pointer.
        pkt_.buffer = new at_resizablebuffer_t();
        if (!payload.empty())
            pkt_set_data(&pkt_, payload.data(), static_cast<int>(payload.size()));
    }
    ~Packet() { pkt_finalize(&pkt_); }
    Packet(const Packet &) = delete;
    Packet &operator=(const Packet &) = delete;

    at_msgpacket_t *get() { return &pkt_; }
    int size() const { return pkt_.size; }
    std::string payload() const
    {
        return pkt_.size > 0 && pkt_.buffer->data != nullptr
                   ? std::string(pkt_.buffer->data, static_cast<size_t>(pkt_.size))
                   : std::string();
    }

private:
    at_msgpacket_t pkt_;
};

}  // namespace pf_test

#endif  // PLUGINFRAME_TEST_PACKET_H
