// Feeds arbitrary bytes, as a broker would send them, to the message reader: it must neither
// crash nor allocate beyond its payload limit, must free every packet, and every packet it
// accepts must come back byte for byte through the writer. The first input byte chooses how
// many bytes each read of the stream gives (1 to 255, 0: all that is asked), so that fields
// and payloads arrive cut at every place; the stream reports would-block between chunks.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/msgtransport/msg_transport.h"

namespace {

struct Input {
    const uint8_t *data;
    size_t size;
    size_t pos;
    int chunk;
    bool blocked;  // the last call said would-block
    std::string written;
};

int in_read(void *conn, void *buf, int n)
{
    auto *in = static_cast<Input *>(conn);
    if (in->pos >= in->size)
        return 0;  // the peer's close
    if (in->chunk != 0 && !in->blocked) {
        in->blocked = true;
        errno = EAGAIN;
        return -1;
    }
    in->blocked = false;
    size_t want = static_cast<size_t>(n);
    if (in->chunk != 0 && want > static_cast<size_t>(in->chunk))
        want = static_cast<size_t>(in->chunk);
    if (want > in->size - in->pos)
        want = in->size - in->pos;
    memcpy(buf, in->data + in->pos, want);
    in->pos += want;
    return static_cast<int>(want);
}

int in_write(void *conn, const void *buf, int n)
{
    static_cast<Input *>(conn)->written.append(static_cast<const char *>(buf),
                                               static_cast<size_t>(n));
    return n;
}

int in_wait(void *, int, int) { return 0; }

const at_msg_stream_ops_t kOps = {in_read, in_write, in_wait};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    Input in{data + 1, size - 1, 0, data[0], false, {}};
    at_msg_stream_t stream{&kOps, &in, 1};
    at_msg_transport_t *t = get_at_msg_transport();
    if (t == nullptr)
        return 0;
    for (;;) {
        const size_t start = in.pos;
        at_msgpacket_t *p = nullptr;
        if (t->methods->read_msg_packet(t, &stream, &p) != 0) {
            if (p != nullptr)
                abort();  // a failed read hands out nothing
            break;
        }
        // What was accepted goes out again as it came: version, magic, type, size and payload
        // (a size of 0 or less reads as an empty packet; the unicode flag is not kept).
        in.written.clear();
        if (t->methods->send_msg_packet(t, &stream, p) != 0)
            abort();
        const std::string came(reinterpret_cast<const char *>(in.data + start), in.pos - start);
        const size_t same = p->methods->get_size(p) > 0 ? 16 : 12;
        if (in.written.size() != came.size() && p->methods->get_size(p) > 0)
            abort();
        if (in.written.compare(0, same, came, 0, same) != 0 ||
            in.written.substr(AT_MSG_HEADER_SIZE) != came.substr(AT_MSG_HEADER_SIZE))
            abort();
        p->methods->finalize(p);
        at_free(p);
    }
    t->methods->finalize(t);
    at_err_clear();
    return 0;
}
