// The broker message framing as the test broker writes and reads it, made from the format's
// description alone: a 17-byte header (version, magic, type, payload size as 4-byte big-endian
// numbers, then one unicode byte) followed by the payload. It shares no code with the library's
// packet code, so a fault in one is not mirrored in the other.
#ifndef QLNS_TESTBROKER_BROKER_WIRE_H
#define QLNS_TESTBROKER_BROKER_WIRE_H

#include <cstdint>
#include <string>

namespace qlns::testbroker {

inline constexpr uint32_t kWireVersion = 1;
inline constexpr uint32_t kWireMagic = 0xBAADF00D;
inline constexpr size_t kWireHeaderSize = 17;

// One broker message.
struct Packet {
    uint32_t type = 0;
    uint8_t unicode = 0;
    std::string payload;
};

struct WireHeader {
    uint32_t version = 0;
    uint32_t magic = 0;
    uint32_t type = 0;
    int32_t size = 0;
    uint8_t unicode = 0;
};

// The header of a whole message: version 1, the magic and the payload's size.
WireHeader wire_header_of(const Packet &p);
// The 17 header bytes of the fields as given (any version, magic or size, for faulty answers).
std::string wire_header(const WireHeader &h);
// A whole message: header with version 1, the magic and the payload's size, then the payload.
std::string wire_packet(const Packet &p);
// The fields of 17 header bytes.
WireHeader wire_parse_header(const unsigned char *bytes);

}  // namespace qlns::testbroker

#endif  // QLNS_TESTBROKER_BROKER_WIRE_H
