// The message transport: the broker message header on the wire and the loops that move whole
// buffers through a stream that may report would-block results.
#define AT_ERR_SOURCE "msg_transport"

#include "client/msgtransport/msg_transport.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/msgtransport/at_msgpacket.h"
#include "lib/primitives/BigEndian.h"
#include "qlnsat_log.h"

namespace {

constexpr const char* kSource = "msg_transport";

// Payloads up to this size go out in one write together with their header: two writes of a
// small message would meet the sender's small-segment delay and the receiver's delayed
// acknowledgement, which can hold each message back for tens of milliseconds.
constexpr int kCoalesceLimit = 16 * 1024;

long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

long long stream_timeout_ms(const at_msg_stream_t* s) {
  int t = s->timeout > 0 ? s->timeout : AT_MSG_DEFAULT_TIMEOUT;
  return static_cast<long long>(t) * 1000;
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The moment a whole read or write of one packet (or one read_msg / write_msg call) must be
// done by: the stream's time-out from its start. Counting from its first byte, not from the last
// byte that moved, so that a peer trickling bytes cannot hold a call beyond it.
long long deadline_of(const at_msg_stream_t* s) { return now_ms() + stream_timeout_ms(s); }

// Moves all n bytes in one direction by the deadline. 0, or -1 with errno (ETIMEDOUT once the
// deadline has passed); *done is the number of bytes moved before the failure.
int move_all(at_msg_stream_t* s, char* buf, int n, bool write, long long deadline, int* done) {
  *done = 0;
  while (*done < n) {
    int want = n - *done;
    int r = write ? s->ops->write(s->conn, buf + *done, want)
                  : s->ops->read(s->conn, buf + *done, want);
    if (r > 0) {
      *done += r < want ? r : want;
      if (*done < n && now_ms() >= deadline) {
        errno = ETIMEDOUT;
        return -1;
      }
      continue;
    }
    int err;
    if (r == 0)
      err = write ? EAGAIN : ECONNRESET;
    else
      err = errno;
    if (!would_block(err)) {
      errno = err;
      return -1;
    }
    long long left = deadline - now_ms();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (err == EINTR) continue;
    int wait_ms = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    if (s->ops->wait != nullptr) {
      if (s->ops->wait(s->conn, write ? 1 : 0, wait_ms) < 0) return -1;
    } else {
      long long pause = wait_ms < 10 ? wait_ms : 10;
      timespec ts{static_cast<time_t>(pause / 1000), static_cast<long>(pause % 1000) * 1000000L};
      nanosleep(&ts, nullptr);
    }
  }
  return 0;
}

bool usable(const at_msg_stream_t* s) {
  return s != nullptr && s->ops != nullptr && s->ops->read != nullptr && s->ops->write != nullptr;
}

int write_logged(at_msg_stream_t* stream, const void* buf, int n, long long deadline, int* done) {
  *done = 0;
  if (n <= 0) return 0;
  if (!usable(stream) || buf == nullptr)
    errno = EINVAL;
  else if (move_all(stream, static_cast<char*>(const_cast<void*>(buf)), n, true, deadline,
                    done) == 0)
    return n;
  const int err = errno;
  kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Unable to write data ERRNO=%d\n", kSource, __LINE__, err);
  errno = err;  // the caller may want the reason; the log may have touched it
  return -1;
}

// The header field a failed write stopped in, by the number of bytes that got out.
void log_send_failure(int done, int size) {
  if (done < 4)
    kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Unable to send message version \n", kSource, __LINE__);
  else if (done < 8)
    kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Unable to send magic number \n", kSource, __LINE__);
  else if (done < 12)
    kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Unable to send message type \n", kSource, __LINE__);
  else if (done < 16)
    kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Unable to send message size \n", kSource, __LINE__);
  else if (done < AT_MSG_HEADER_SIZE)
    kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Unable to send unicode setting \n", kSource, __LINE__);
  else
    kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Unable to send message content; size %d", kSource,
               __LINE__, size);
}

int transport_finalize(at_msg_transport_t* t) {
  at_free(t);
  return 0;
}

int transport_send(at_msg_transport_t* t, at_msg_stream_t* stream, at_msgpacket_t* pkt) {
  if (t == nullptr || !usable(stream) || pkt == nullptr || pkt->methods == nullptr)
    return AT_ERR_PUT(AT_LIB_MSG, 0, QLNSAT_ERR_INVALIDARG, "Invalid argument");
  const uint32_t type = pkt->methods->get_type(pkt);
  const int size = pkt->methods->get_size(pkt);
  const int unicode = pkt->methods->get_unicode_setting(pkt);
  kqrlog_msg(QLNSAT_LOG_INFO, "Sending to peer :- Version <%d> Type <%d> Size <%d>\n",
             AT_MSG_VERSION, static_cast<int>(type), size);

  const char* data = nullptr;
  if (size > 0) {
    data = pkt->methods->get_data(pkt);
    if (data == nullptr || pkt->buffer == nullptr || pkt->buffer->size < size)
      return AT_ERR_PUT(AT_LIB_MSG, 0, QLNSAT_ERR_INVALIDARG, "packet size beyond its buffer");
  }

  unsigned char one[kCoalesceLimit];
  BigEndianWriter w(one, sizeof one);
  w.put_u32(AT_MSG_VERSION);
  w.put_u32(AT_MSG_MAGIC);
  w.put_u32(type);
  w.put_u32(static_cast<uint32_t>(size));
  w.put_u8(static_cast<uint8_t>(unicode & 0xff));

  // One deadline for the whole packet, header and payload.
  const long long deadline = deadline_of(stream);
  int done = 0;
  int rc;
  if (size > 0 && size <= kCoalesceLimit - AT_MSG_HEADER_SIZE) {
    w.put_bytes(data, static_cast<size_t>(size));
    rc = write_logged(stream, one, AT_MSG_HEADER_SIZE + size, deadline, &done);
  } else {
    rc = write_logged(stream, one, AT_MSG_HEADER_SIZE, deadline, &done);
    if (rc >= 0 && size > 0) {
      rc = write_logged(stream, data, size, deadline, &done);
      done += AT_MSG_HEADER_SIZE;
    }
  }
  if (rc < 0) {
    log_send_failure(done, size);
    return -1;
  }
  return 0;
}

// Reads exactly n bytes by the deadline; n, or -1 (logged) as read_msg.
int read_by(at_msg_stream_t* stream, void* buf, int n, long long deadline) {
  if (n <= 0) return 0;
  int done = 0;
  if (!usable(stream) || buf == nullptr) {
    errno = EINVAL;
  } else if (move_all(stream, static_cast<char*>(buf), n, false, deadline, &done) == 0) {
    return n;
  }
  const int err = errno;
  kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Unable to read data ERRNO=%d\n", kSource, __LINE__, err);
  errno = err;
  return -1;
}

// Reads one header field of n bytes by the packet's deadline; false (after logging the read
// failure) when it did not come whole.
bool read_field(at_msg_stream_t* stream, unsigned char* field, int n, long long deadline) {
  return read_by(stream, field, n, deadline) == n;
}

int transport_read(at_msg_transport_t* t, at_msg_stream_t* stream, at_msgpacket_t** out) {
  if (out != nullptr) *out = nullptr;
  if (t == nullptr || !usable(stream) || out == nullptr)
    return AT_ERR_PUT(AT_LIB_MSG, 0, QLNSAT_ERR_INVALIDARG, "Invalid argument");

  // Field by field, so that a foreign peer is refused as soon as its first field shows it; one
  // deadline for the whole packet, header and payload.
  const long long deadline = deadline_of(stream);
  unsigned char f[4];
  if (!read_field(stream, f, 4, deadline)) {
    kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Cannot read version number\n", kSource, __LINE__);
    return -1;
  }
  const uint32_t version = BigEndian::get_u32(f);
  if (version != AT_MSG_VERSION) {
    kqrlog_msg(QLNSAT_LOG_ERROR,
               "%s(%d) Incorrect protocol, currently supported %d, incoming protocol %d", kSource,
               __LINE__, AT_MSG_VERSION, static_cast<int>(version));
    return -1;
  }
  if (!read_field(stream, f, 4, deadline)) {
    kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Cannot magic number\n", kSource, __LINE__);
    return -1;
  }
  const uint32_t magic = BigEndian::get_u32(f);
  if (magic != AT_MSG_MAGIC) {
    kqrlog_msg(QLNSAT_LOG_ERROR,
               "%s(%d) Incorrect magic number, currently supported %d, incoming %d", kSource,
               __LINE__, static_cast<int>(AT_MSG_MAGIC), static_cast<int>(magic));
    return -1;
  }
  if (!read_field(stream, f, 4, deadline)) {
    kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Incorrect message type", kSource, __LINE__);
    return -1;
  }
  const uint32_t type = BigEndian::get_u32(f);
  if (!read_field(stream, f, 4, deadline)) {
    kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Unable to recv_n MsgSize\n", kSource, __LINE__);
    return -1;
  }
  int size = static_cast<int32_t>(BigEndian::get_u32(f));
  if (!read_field(stream, f, 1, deadline)) {
    kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Unable to recv_n Unicode setting\n", kSource, __LINE__);
    return -1;
  }
  if (size > AT_MSG_MAX_PAYLOAD) {
    kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Message size %d above the limit of %d\n", kSource,
               __LINE__, size, AT_MSG_MAX_PAYLOAD);
    return AT_ERR_PUT(AT_LIB_MSG, 0, QLNSAT_ERR_RECEIVE, "Unable to recv msg data");
  }
  // No payload: the packet is empty, never of a negative size that a caller could take for a
  // length.
  if (size < 0) size = 0;

  at_msgpacket_t* pkt = at_msgpacket_new(type, size);
  if (pkt == nullptr)
    return AT_ERR_PUT(AT_LIB_MSG, 0, QLNSAT_ERR_NOMEM, "at_msgpacket_new returns NULL");
  if (size > 0 && read_by(stream, pkt->methods->get_data(pkt), size, deadline) != size) {
    kqrlog_msg(QLNSAT_LOG_ERROR, "%s(%d) Unable to recv_n MsgData\n", kSource, __LINE__);
    pkt->methods->finalize(pkt);
    at_free(pkt);
    return AT_ERR_PUT(AT_LIB_MSG, 0, QLNSAT_ERR_RECEIVE, "Unable to recv msg data");
  }
  *out = pkt;
  return 0;
}

const at_msg_transport_methods_t kMethods = {transport_finalize, transport_send, transport_read};

}  // namespace

extern "C" {

int write_msg(at_msg_stream_t* stream, const void* buf, int n) {
  int done = 0;
  return write_logged(stream, buf, n, stream != nullptr ? deadline_of(stream) : 0, &done);
}

int read_msg(at_msg_stream_t* stream, void* buf, int n) {
  return read_by(stream, buf, n, stream != nullptr ? deadline_of(stream) : 0);
}

const at_msg_transport_methods_t* get_at_msg_transport_methods(void) { return &kMethods; }

at_msg_transport_t* get_at_msg_transport(void) {
  auto* t =
      static_cast<at_msg_transport_t*>(at_alloc(static_cast<int>(sizeof(at_msg_transport_t))));
  if (t == nullptr) {
    AT_ERR_PUT(AT_LIB_MSG, 0, QLNSAT_ERR_NOMEM, "Unable to alloc auth");
    return nullptr;
  }
  t->methods = &kMethods;
  return t;
}

}  // extern "C"
