/*
 * The message transport: writes one broker message (the 17-byte header and the payload) to a
 * connection and reads one from it, header first.
 *
 * Wire header, all integers big-endian: version (4 bytes, always 1), magic (4 bytes,
 * 0xBAADF00D), type (4), payload size (4, signed; 0 or less means no payload), unicode flag (1
 * byte, the low byte of the packet's unicode setting). The payload follows; a text is sent
 * without its terminating zero.
 *
 * The transport reads and writes through a byte stream (at_msg_stream_t): a connection and the
 * table of three functions through which it is driven. The secure connection implements it for
 * the broker exchanges; anything that moves bytes (a plain socket in the tests) can. The
 * transport record holds only its table and owns nothing; a stream belongs to its caller.
 * Nothing here is locked: a transport and a stream are used by one thread at a time.
 */
#ifndef MSG_TRANSPORT_H
#define MSG_TRANSPORT_H

#include "qlnsat_msgpacket.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_MSG_VERSION 1
#define AT_MSG_MAGIC 0xBAADF00Du
#define AT_MSG_HEADER_SIZE 17

/* The largest payload accepted from a peer. A header announcing more is refused with 0x605E
 * before anything is allocated, so a broken or hostile peer cannot make the library reserve
 * gigabytes. Broker messages (certificate chains, attribute and domain lists, trusted roots)
 * stay far below it. */
#define AT_MSG_MAX_PAYLOAD (16 * 1024 * 1024)

/* The time a whole read or write of a packet may take when no time-out is given: the default
 * of the "ProtocolTimeout" setting. */
#define AT_MSG_DEFAULT_TIMEOUT 120

/* How a stream is driven. Each function takes the stream's connection first.
 *   read:  up to n bytes into buf; the count (at least 1), or -1 with errno: EAGAIN (or
 *          EWOULDBLOCK) when nothing can be read now, EINTR when interrupted, ECONNRESET when the
 *          peer closed the connection, another value for any other failure. 0 counts as the
 *          peer's close.
 *   write: up to n bytes from buf; the count, or -1 with errno as for read. 0 counts as "would
 *          block".
 *   wait:  after a would-block result: waits until the connection may make progress again
 *          (readable for a read, writable for a write, or what the connection itself needs),
 *          for at most timeout_ms milliseconds. 0 when it is time to retry (ready or timed
 *          out), -1 when waiting failed. May be null: the transport then pauses briefly between
 *          retries. */
typedef struct at_msg_stream_ops_s {
    int (*read)(void *conn, void *buf, int n);
    int (*write)(void *conn, const void *buf, int n);
    int (*wait)(void *conn, int for_write, int timeout_ms);
} at_msg_stream_ops_t;

/* A connection as the transport sees it. timeout is the "ProtocolTimeout" in seconds: the
 * whole read or write of a packet, from its first byte to its last, gives up with -1 (errno
 * ETIMEDOUT) once that long has passed, however the bytes trickle in or out (0 or less:
 * AT_MSG_DEFAULT_TIMEOUT). A stream whose reads block cannot be cut off: the transport's
 * streams are non-blocking and wait through their wait function. */
typedef struct at_msg_stream_s {
    const at_msg_stream_ops_t *ops;
    void *conn;
    int timeout;
} at_msg_stream_t;

typedef struct at_msg_transport_s at_msg_transport_t;

typedef struct at_msg_transport_methods_s {
    /* Frees the record itself; 0. */
    int (*finalize)(at_msg_transport_t *t);
    /* Writes the packet's header and payload. 0 when all was written; -1 when a write failed
     * (logged); 0x6002 for a missing argument or a packet whose size exceeds its buffer. */
    int (*send_msg_packet)(at_msg_transport_t *t, at_msg_stream_t *stream, at_msgpacket_t *pkt);
    /* Reads one packet. 0 with a new packet in *out (owned by the caller: finalize, then
     * at_free); -1 for a broken or foreign header; 0x605E when the payload is refused (larger
     * than AT_MSG_MAX_PAYLOAD) or cut short; 0x6003 when memory is short; 0x6002 for a missing
     * argument. *out is null on failure. */
    int (*read_msg_packet)(at_msg_transport_t *t, at_msg_stream_t *stream, at_msgpacket_t **out);
} at_msg_transport_methods_t;

struct at_msg_transport_s {
    const at_msg_transport_methods_t *methods;
};

/* A new transport, disposed of with its finalize; null, after pushing an error record, when
 * memory is short. */
at_msg_transport_t *get_at_msg_transport(void);
const at_msg_transport_methods_t *get_at_msg_transport_methods(void);

/* Writes all n bytes; n, or -1 (logged) when a write fails (errno as the stream left it) or
 * the write is not done within the stream's time-out (errno ETIMEDOUT). */
int write_msg(at_msg_stream_t *stream, const void *buf, int n);
/* Reads exactly n bytes; n, or -1 (logged) when a read fails, the peer closes (errno
 * ECONNRESET) or the read is not done within the stream's time-out (errno ETIMEDOUT). */
int read_msg(at_msg_stream_t *stream, void *buf, int n);

#ifdef __cplusplus
}
#endif

#endif /* MSG_TRANSPORT_H */
