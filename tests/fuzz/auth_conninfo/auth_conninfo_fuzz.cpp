// Feeds a ConnectionInfo document and the bytes a peer sends (the two parts of the input, see
// auth_support/fuzz_support.h) to the document reader and the packet readers of both modes (ATPacket with its XML header and MIME
// framing, TLS 1.0 records).
//
// The document reader returns 0 or a documented code; a document it accepts is written again,
// read back and written to the same text. The record it describes then reads the peer's bytes
// from a socket until a failure: every call returns within a bounded number of calls, with no
// more bytes than asked for, or -1 with a code of the library's families. A record whose read
// direction continues its write direction must read back, after what the document left
// pending, exactly what it wrote.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>

#include "auth_support/fuzz_support.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/conninfo/conninfo.h"
#include "qlnsat_errors.h"

namespace {

void fail(const char* what, const std::string& a = "", const std::string& b = "") {
  fprintf(stderr, "auth_conninfo: %s\n%s\n----\n%s\n", what, a.c_str(), b.c_str());
  abort();
}

bool family_code(int e) { return (e >= 0x6000 && e <= 0x60ff) || (e >= 0x7000 && e <= 0x72ff); }

qlnsat_conn_info_t* read_document(const std::string& doc, int* rc) {
  qlnsat_conn_info_t* ci = nullptr;
  if (conninfo_new(&ci) != 0) fail("no record");
  ci->socket = -1;
  *rc = conninfo_deserialize(doc.data(), static_cast<int>(doc.size()), ci);
  if (*rc != 0 && *rc != QLNSAT_ERR_INVALIDARG && *rc != QLNSAT_ERR_NOMEM &&
      *rc != CONNINFO_ERR_DOCUMENT)
    fail("undocumented result of the document reader", std::to_string(*rc));
  if (*rc != 0) {
    at_free(ci);
    return nullptr;
  }
  return ci;
}

std::string write_document(qlnsat_conn_info_t* ci) {
  char* text = nullptr;
  int len = 0;
  int rc = conninfo_serialize(ci, &text, &len);
  if (rc != 0) fail("the writer refused a record it read", std::to_string(rc));
  if (len < 1 || text[len - 1] != '\0') fail("document without its terminator");
  std::string s(text, len - 1);
  at_free(text);
  return s;
}

bool same_direction(const conninfo_cipher_ctx_t* r, const conninfo_cipher_ctx_t* w) {
  if (r == nullptr || w == nullptr) return r == w;
  return r->cipher == w->cipher && r->key_len == w->key_len &&
         r->cipher_data_len == w->cipher_data_len &&
         memcmp(r->cipher_data, w->cipher_data, r->cipher_data_len) == 0 &&
         memcmp(r->iv, w->iv, sizeof r->iv) == 0;
}

// Whether the record reads what it writes.
bool looped(const qlnsat_conn_info_t* ci) {
  if (ci->encrypt && !same_direction(ci->read_ctx, ci->write_ctx)) return false;
  if (ci->mac && (ci->read_md != ci->write_md ||
                  memcmp(ci->read_mac_secret, ci->write_mac_secret, CONNINFO_MAC_SECRET) != 0))
    return false;
  return memcmp(ci->read_seq, ci->write_seq, CONNINFO_SEQ) == 0;
}

// Reads from the record until a failure, at most `calls` times; what was delivered.
std::string drain(qlnsat_conn_info_t* ci, size_t calls) {
  std::string got;
  char buf[5000];
  for (size_t i = 0;; i++) {
    if (i > calls) fail("the reader does not come to an end");
    int err = 0;
    const int want = 1 + static_cast<int>(i * 977 % sizeof buf);
    int n = conninfo_recv(ci, buf, want, 0, &err);
    if (n < 0) {
      if (!family_code(err)) fail("undocumented read failure", std::to_string(err));
      break;
    }
    if (n > want) fail("more bytes delivered than asked for");
    if (n == 0 && err == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A socket pair whose reading end becomes the record's; `wire` is sent and the sending end
// closed (the pair holds it whole: the input is far below a socket's buffer).
int feed(qlnsat_conn_info_t* ci, const std::string& wire) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("no socket pair");
  int sz = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  size_t off = 0;
  while (off < wire.size()) {
    ssize_t n = write(sv[1], wire.data() + off, wire.size() - off);
    if (n <= 0) fail("the socket pair does not take the input");
    off += static_cast<size_t>(n);
  }
  close(sv[1]);
  ci->socket = sv[0];
  return sv[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auth_fuzz::TwoParts in = auth_fuzz::split(data, size);
  const std::string &document = in.first, &wire = in.second;
  int rc = 0;
  qlnsat_conn_info_t* ci = read_document(document, &rc);
  if (ci == nullptr) {
    at_err_clear();
    return 0;
  }
  const std::string text1 = write_document(ci);
  qlnsat_conn_info_t* again = read_document(text1, &rc);
  if (again == nullptr) fail("the reader refused the writer's document", text1);
  const std::string text2 = write_document(again);
  at_free(again);
  if (text1 != text2) fail("round trip changed the document", text1, text2);

  const bool loops = looped(ci);
  const std::string pending(reinterpret_cast<const char*>(ci->read_buffer + ci->read_offset),
                            static_cast<size_t>(ci->read_buffer_len));
  int fd = feed(ci, wire.substr(0, 1 << 16));
  drain(ci, wire.size() + pending.size() + 8);
  close(fd);
  at_free(ci);

  if (loops) {
    // What the writer of a looped record puts out, a record from the same document reads back.
    static const std::string kMessage = "round trip through the record's own packets";
    qlnsat_conn_info_t* writer = read_document(text1, &rc);
    qlnsat_conn_info_t* reader = read_document(text1, &rc);
    if (writer == nullptr || reader == nullptr) fail("the writer's document does not read");
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("no socket pair");
    writer->socket = sv[1];
    int err = 0;
    if (conninfo_send(writer, kMessage.data(), static_cast<int>(kMessage.size()), 0, &err) !=
        static_cast<int>(kMessage.size()))
      fail("a looped record cannot write", std::to_string(err), text1);
    close(sv[1]);
    reader->socket = sv[0];
    std::string got = drain(reader, 64);
    close(sv[0]);
    at_free(writer);
    at_free(reader);
    if (got != pending + kMessage) fail("a looped record reads back other bytes", text1, got);
  }
  at_err_clear();
  ERR_clear_error();
  return 0;
}
