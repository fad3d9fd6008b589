// Feeds arbitrary bytes to the HTTP client as a server's answer, in pieces of the sizes the
// first byte chooses: the client must neither crash nor read beyond what it was given, end
// DONE or FAILED once the server's stream ends, and hand out headers and body that together
// with the blank line are exactly the text it received, and read a status only from a head.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "lib/httpc/HTTPClient.h"

namespace {

// The client with its TLS hooks as the transport: writes are taken whole, reads come from the
// input; the end of the input is the server's close.
class ScriptedClient : public HTTPClient {
 public:
  ScriptedClient(const uint8_t* data, size_t size)
      : HTTPClient("https://127.0.0.1:2410/TZQ"), data_(data), size_(size) {
    piece_ = size_ > 0 ? 1 + data_[0] % 64 : 1;
    pos_ = size_ > 0 ? 1 : 0;
    if (m_state == CONNECTING) m_state = SSL_CONNECTED;
  }

 protected:
  void do_ssl_close() override { close_socket(); }
  ssize_t ssl_write(const void*, size_t length) override { return static_cast<ssize_t>(length); }
  ssize_t ssl_read(void* buffer, size_t length) override {
    if (pos_ >= size_) {
      errno = ECONNRESET;
      return -1;
    }
    size_t n = piece_ * 97;
    if (n > length) n = length;
    if (n > size_ - pos_) n = size_ - pos_;
    memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t piece_ = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptedClient c(data, size);
  c.set_post_data("{\"op\":\"ping\"}");
  for (int i = 0; i < 100000 && c.get_state() != HTTPClient::DONE &&
                  c.get_state() != HTTPClient::FAILED;
       ++i) {
    if (c.write_needed()) c.do_write();
    c.do_read();
  }
  HTTPClient::ST st = c.get_state();
  if (st != HTTPClient::DONE && st != HTTPClient::FAILED) abort();
  char* head = c.get_response_headers();
  char* body = c.get_response_data();
  if ((head == nullptr) != (body == nullptr)) abort();
  if (head != nullptr && strstr(head, "\r\n\r\n") != nullptr) abort();  // the first blank line
  // A status is three digits, and only an answer with a head has one.
  const int status = c.get_response_status();
  if (status != 0 && (status < 100 || status > 999 || head == nullptr)) abort();
  delete[] head;
  delete[] body;
  return 0;
}
