/*
 * Turns packets into framed bytes and header bytes back into fields. wire_packet goes through
 * wire_header_of and wire_header, which write numbers by shifts, so the host's byte order plays no
 * part. wire_parse_header undoes wire_header and judges nothing: a wrong magic or a negative size
 * comes back as it was sent.
 */
#include "broker/broker_wire.h"

namespace qlns::testbroker {

namespace {

void put32(std::string &out, uint32_t v)
{
    out.push_back(static_cast<char>((v >> 24) & 0xff));
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}

uint32_t get32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::string wire_header(const WireHeader &h)
{
    std::string out;
    out.reserve(kWireHeaderSize);
    put32(out, h.version);
    put32(out, h.magic);
    put32(out, h.type);
    put32(out, static_cast<uint32_t>(h.size));
    out.push_back(static_cast<char>(h.unicode));
    return out;
}

WireHeader wire_header_of(const Packet &p)
{
    WireHeader h;
    h.version = kWireVersion;
    h.magic = kWireMagic;
    h.type = p.type;
    h.size = static_cast<int32_t>(p.payload.size());
    h.unicode = p.unicode;
    return h;
}

std::string wire_packet(const Packet &p)
{
    return wire_header(wire_header_of(p)) + p.payload;
}

// The caller must supply at least 17 readable bytes, as no length is passed or checked.
WireHeader wire_parse_header(const unsigned char *bytes)
{
    WireHeader h;
    h.version = get32(bytes);
    h.magic = get32(bytes + 4);
    h.type = get32(bytes + 8);
    h.size = static_cast<int32_t>(get32(bytes + 12));
    h.unicode = bytes[16];
    return h;
}

}  // namespace qlns::testbroker
