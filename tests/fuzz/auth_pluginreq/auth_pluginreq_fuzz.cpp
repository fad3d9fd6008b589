// Feeds arbitrary bytes, as a packet's payload of exactly that many bytes (no terminating zero
// behind it, so any read past the size is caught), to the plug-ins' request reader: it must
// neither crash nor hang nor leak, the tokenizer must always move on, and whatever the reader
// accepts must read back the same once written in the library's request form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/common/at_error.h"
#include "at_plugin_test_support.h"
#include "client/plugins/at_plugin_util.h"

namespace {

// A packet over a copy of the bytes that owns exactly size bytes.
struct ExactPacket {
    at_msgpacket_t pkt{};
    at_msgpacket_methods_t methods{};
    char *data = nullptr;

    ExactPacket(const uint8_t *bytes, size_t size)
    {
        if (size > 0) {
            data = static_cast<char *>(std::malloc(size));
            std::memcpy(data, bytes, size);
        }
        methods.get_size = [](at_msgpacket_t *p) { return p->size; };
        methods.get_data = [](at_msgpacket_t *p) {
            return reinterpret_cast<ExactPacket *>(reinterpret_cast<char *>(p) -
                                                   offsetof(ExactPacket, pkt))
                ->data;
        };
        pkt.methods = &methods;
        pkt.type = 5;
        pkt.size = static_cast<int>(size);
    }
    ~ExactPacket() { std::free(data); }
};

std::string text(const at_string_t &s)
{
    return s.str != nullptr ? std::string(s.str, static_cast<size_t>(s.len)) : "";
}

struct Parsed {
    int rc;
    std::string v[4];
};

Parsed parse(const uint8_t *bytes, size_t size)
{
    ExactPacket p(bytes, size);
    at_string_t out[4] = {};
    Parsed r{};
    r.rc = parse_input_stream(&p.pkt, &out[0], &out[1], &out[2], &out[3]);
    for (int i = 0; i < 4; i++) {
        r.v[i] = text(out[i]);
        at_strfini(&out[i]);
    }
    at_err_clear();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    // The tokenizer advances on every token and ends at the end of the bytes.
    {
        ExactPacket p(data, size);
        at_string_t tok{};
        int pos = 0, steps = 0;
        for (;;) {
            int before = pos;
            int kind = get_token(&p.pkt, &pos, &tok);
            if (kind == AT_TOKEN_END)
                break;
            if (pos <= before || pos > static_cast<int>(size) || ++steps > static_cast<int>(size))
                std::abort();
            if (kind == AT_TOKEN_NAME || kind == AT_TOKEN_VALUE)
                at_strfini(&tok);
        }
        at_strfini(&tok);
    }
    Parsed first = parse(data, size);
    if (first.rc != 0)
        return 0;
    const std::string again = "<command=\"" + plugin_test::quoted(first.v[0]) + "\" username=\"" +
                              plugin_test::quoted(first.v[1]) + "\" password=\"" + plugin_test::quoted(first.v[2]) +
                              "\" domain=\"" + plugin_test::quoted(first.v[3]) + "\">";
    Parsed second = parse(reinterpret_cast<const uint8_t *>(again.data()), again.size());
    if (second.rc != 0)
        std::abort();
    for (int i = 0; i < 4; i++)
        if (second.v[i] != first.v[i])
            std::abort();
    return 0;
}
