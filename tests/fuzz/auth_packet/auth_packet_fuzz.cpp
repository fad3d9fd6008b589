// Feeds arbitrary bytes to the broker packet reader through a scripted stream: the input's
// first byte gives the length of a script, the script's bytes say what each read returns
// (would-block, interrupted, or a short count), cycling over the whole stream, so that short
// reads and would-block results fall on every byte of the header and the payload. The rest is
// what the peer sends.
//
// The reader must return one of its documented codes after a bounded number of reads; a packet
// it accepts must hold the header's type and size and the payload that followed; the writer,
// driven by the same script, must put out the same header (unicode byte 0, a negative size as
// 0) and payload, and reading that back must give the same packet.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/msgtransport/at_msgpacket.h"
#include "client/msgtransport/msg_transport.h"
#include "qlnsat_errors.h"

namespace {

struct Scripted {
  const uint8_t* script;
  size_t script_len;
  size_t step = 0;
  const uint8_t* data;  // read side: what the peer sends
  size_t len;
  size_t pos = 0;
  std::vector<uint8_t>* out = nullptr;  // write side: what the writer put out
  size_t calls = 0;
  size_t waits = 0;
};

// What the script says for the next call: -1 with errno set, or the most bytes to move.
int next_step(Scripted* s) {
  s->calls++;
  if (s->script_len == 0) return 1 << 30;
  uint8_t b = s->script[s->step++ % s->script_len];
  // Every full turn of the script moves at least one byte, so a script of would-blocks alone
  // still ends.
  if (s->step % s->script_len == 0 && b % 8 < 3) b = 3;
  switch (b % 8) {
    case 0: errno = EAGAIN; return -1;
    case 1: errno = EINTR; return -1;
    case 2: errno = EWOULDBLOCK; return -1;
    default: return 1 + b / 8;
  }
}

int scripted_read(void* conn, void* buf, int n) {
  auto* s = static_cast<Scripted*>(conn);
  int most = next_step(s);
  if (most < 0) return -1;
  if (s->pos >= s->len) return 0;  // the peer closed
  size_t take = static_cast<size_t>(most < n ? most : n);
  if (take > s->len - s->pos) take = s->len - s->pos;
  memcpy(buf, s->data + s->pos, take);
  s->pos += take;
  return static_cast<int>(take);
}

int scripted_write(void* conn, const void* buf, int n) {
  auto* s = static_cast<Scripted*>(conn);
  int most = next_step(s);
  if (most < 0) return -1;
  int take = most < n ? most : n;
  const auto* p = static_cast<const uint8_t*>(buf);
  s->out->insert(s->out->end(), p, p + take);
  return take;
}

int scripted_wait(void* conn, int, int timeout_ms) {
  auto* s = static_cast<Scripted*>(conn);
  s->waits++;
  if (timeout_ms <= 0) abort();  // a wait is only asked for while time is left
  return 0;
}

const at_msg_stream_ops_t kOps = {scripted_read, scripted_write, scripted_wait};

void fail(const char* what) {
  fprintf(stderr, "auth_packet: %s\n", what);
  abort();
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void free_packet(at_msgpacket_t* p) {
  if (p == nullptr) return;
  p->methods->finalize(p);
  at_free(p);
}

int read_one(at_msg_transport_t* t, Scripted* s, at_msgpacket_t** pkt) {
  at_msg_stream_t stream{&kOps, s, 1};
  int rc = t->methods->read_msg_packet(t, &stream, pkt);
  if (rc != 0 && rc != -1 && rc != QLNSAT_ERR_RECEIVE && rc != QLNSAT_ERR_NOMEM)
    fail("undocumented result of read_msg_packet");
  if ((rc == 0) != (*pkt != nullptr)) fail("result and packet disagree");
  // Every call moves at least one byte per turn of the script: a bounded number of reads.
  if (s->calls > (s->script_len + 1) * (s->len + 2)) fail("too many reads");
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t script_len = data[0] % 32;
  if (script_len > size - 1) script_len = size - 1;
  const uint8_t* script = data + 1;
  const uint8_t* wire = data + 1 + script_len;
  const size_t wire_len = size - 1 - script_len;

  at_msg_transport_t* t = get_at_msg_transport();
  if (t == nullptr) fail("no transport");
  Scripted in{script, script_len, 0, wire, wire_len};
  at_msgpacket_t* pkt = nullptr;
  int rc = read_one(t, &in, &pkt);
  if (rc != 0) {
    at_err_clear();
    t->methods->finalize(t);
    return 0;
  }

  // What was accepted is what the header announced.
  if (wire_len < AT_MSG_HEADER_SIZE) fail("a packet from a short header");
  const uint32_t type = be32(wire + 8);
  int32_t announced = static_cast<int32_t>(be32(wire + 12));
  const int body = announced > 0 ? announced : 0;
  if (be32(wire) != AT_MSG_VERSION || be32(wire + 4) != AT_MSG_MAGIC) fail("foreign header taken");
  if (pkt->methods->get_type(pkt) != type || pkt->methods->get_size(pkt) != body)
    fail("packet type or size differs from its header");
  if (in.pos != AT_MSG_HEADER_SIZE + static_cast<size_t>(body)) fail("read past the packet");
  const char* payload = pkt->methods->get_data(pkt);
  if (body > 0 && (payload == nullptr || memcmp(payload, wire + AT_MSG_HEADER_SIZE, body) != 0 ||
                   payload[body] != 0 || payload[body + 1] != 0))
    fail("payload differs from what followed the header");

  // Written again, with the same script on the writing side.
  std::vector<uint8_t> written;
  Scripted out{script, script_len, 0, nullptr, 0};
  out.out = &written;
  at_msg_stream_t ws{&kOps, &out, 1};
  if (t->methods->send_msg_packet(t, &ws, pkt) != 0) fail("the writer refused a read packet");
  std::vector<uint8_t> expect(wire, wire + AT_MSG_HEADER_SIZE + body);
  if (announced < 0) memset(&expect[12], 0, 4);
  expect[16] = 0;
  if (written != expect) fail("written packet differs from the one read");

  // And read back equal.
  Scripted again{script, script_len, 0, written.data(), written.size()};
  at_msgpacket_t* back = nullptr;
  if (read_one(t, &again, &back) != 0) fail("the reader refused the writer's packet");
  if (back->methods->get_type(back) != type || back->methods->get_size(back) != body ||
      (body > 0 && memcmp(back->methods->get_data(back), payload, body) != 0))
    fail("packet read back differs");
  free_packet(back);
  free_packet(pkt);
  t->methods->finalize(t);
  at_err_clear();
  return 0;
}
