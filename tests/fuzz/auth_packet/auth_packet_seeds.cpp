// Writes the seed corpus of auth_packet_fuzz: packets of the broker protocol put out by the
// transport's own writer, each behind a script byte string (see auth_packet_fuzz.cpp).
//   auth_packet_seeds DIR
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/common/at_alloc.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/msgtransport/msg_transport.h"

namespace {

// The connection handle is the byte vector itself, so packet bytes land after whatever it already
// holds; returning n reports the whole buffer as written, so no write here is ever short.
int sink_write(void* conn, const void* buf, int n) {
  auto* v = static_cast<std::vector<uint8_t>*>(conn);
  const auto* p = static_cast<const uint8_t*>(buf);
  v->insert(v->end(), p, p + n);
  return n;
}
// Writing a seed needs no input, so any attempt to read from the sink fails.
int sink_read(void*, void*, int) { return -1; }
const at_msg_stream_ops_t kSink = {sink_read, sink_write, nullptr};

bool write_seed(const std::string& dir, const char* name, const std::vector<uint8_t>& script,
                uint32_t type, const std::string& payload) {
  std::vector<uint8_t> bytes;
  // One count byte comes first, so a script can hold at most 255 bytes. The five-byte blocking
  // script gives 5, 0, 3, 1, 11, 2 and then the packet.
  bytes.push_back(static_cast<uint8_t>(script.size()));
  bytes.insert(bytes.end(), script.begin(), script.end());
  at_msg_transport_t* t = get_at_msg_transport();
  at_msgpacket_t* p = at_msgpacket_new(type, 0);
  if (t == nullptr || p == nullptr) return false;
  // An empty payload skips set_data, so the packet is sent as at_msgpacket_new made it.
  if (!payload.empty()) p->methods->set_data(p, payload.data(), static_cast<int>(payload.size()));
  // The stream carries the address of bytes, which sink_write casts back to the vector; the two
  // types must stay in step.
  at_msg_stream_t s{&kSink, &bytes, 1};
  const bool ok = t->methods->send_msg_packet(t, &s, p) == 0;
  p->methods->finalize(p);
  at_free(p);
  t->methods->finalize(t);
  FILE* f = fopen((dir + "/" + name).c_str(), "wb");
  if (f == nullptr) return false;
  fwrite(bytes.data(), 1, bytes.size(), f);
  // fclose stands first so that the file is closed even when sending failed, and a failed final
  // flush counts as an error.
  return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: auth_packet_seeds DIR\n");
    return 2;
  }
  const std::string d = argv[1];
  const std::vector<uint8_t> whole;                       // every read takes what it asks for
  const std::vector<uint8_t> trickle = {3};               // one byte a read
  const std::vector<uint8_t> blocking = {0, 3, 1, 11, 2}; // would-block, 1, EINTR, 2, EWOULDBLOCK
  bool ok = true;
  // The &= does not short-circuit, so one failed seed leaves the later ones still written and only
  // turns the exit status to 1.
  ok &= write_seed(d, "auth_type.bin", whole, AT_PKT_SET_AUTH_TYPE, "KERBEROS");
  ok &= write_seed(d, "broker_cert_request.bin", trickle, AT_PKT_BROKER_CERT, "");
  ok &= write_seed(d, "validate_prpl.bin", blocking, AT_PKT_VALIDATE_PRPL,
                   "<VALIDATE_PRPL DOMAINTYPE=\"LDAP\" DOMAINNAME=\"example.org\" "
                   "USERNAME=\"alice\">");
  ok &= write_seed(d, "reply.bin", blocking, AT_PKT_REPLY,
                   "<REPLY FULLNAME=\"Alice A\" LOCKED=\"false\" GROUPS=\"staff;ops\">");
  ok &= write_seed(d, "clock.bin", trickle, AT_PKT_CLOCK, "1798239845");
  ok &= write_seed(d, "uuid.bin", whole, AT_PKT_UUID, "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  ok &= write_seed(d, "no_authority.bin", blocking, AT_PKT_NO_AUTHORITY, "");
  ok &= write_seed(d, "cert_chain.bin", {7, 3, 0},
                   AT_PKT_CERT_CHAIN,
                   "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUB\n"
                   "-----END CERTIFICATE-----\n");
  // The script is the single byte 255, so the file starts 1, 255, ahead of a packet with 17000
  // payload bytes.
  ok &= write_seed(d, "large_payload.bin", {255}, AT_PKT_SNAPSHOT, std::string(17000, 'x'));
  return ok ? 0 : 1;
}
