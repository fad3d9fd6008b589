/*
 * Stateless connection information: the record-layer state of an established TLS 1.0
 * connection (keys, CBC chaining values, MAC secrets, sequence numbers and the application data
 * not yet delivered), turned into a ConnectionInfo document that another process turns back
 * into a record, attaches the same socket to and reads and writes with, without the TLS engine.
 *
 * Mode 1 (STATELESS_SSL) puts ordinary TLS 1.0 application-data records on the socket, so the
 * peer may be any TLS implementation; mode 0 (STATELESS_SSL_WITH_XML_ENCRYPTION) puts ATPacket
 * packets (conninfo_xml.h) and needs the same mode at both ends.
 *
 * Ownership: a record is a root block of the library's chained allocation; every packet, buffer
 * and cipher context it allocates is chained to it, so one at_free releases all of it. A record
 * is used by one thread at a time; the module takes no locks.
 *
 * The TLS engine keeps its record-layer state to itself, so a connection meant for this mode is
 * made with QLNSAT_CONN_STATELESS: conninfo_recobs.h then watches every record that crosses its
 * socket, and the keys are derived again from the session's master secret.
 */
#ifndef CONNINFO_H
#define CONNINFO_H

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <stddef.h>

#include "client/sslcomm/sslconn.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { STATELESS_SSL_WITH_XML_ENCRYPTION = 0, STATELESS_SSL = 1 };

/* Packet states of the record (read side 0, 1, 2; write side 0, 1). */
enum {
    CONNINFO_PROCESS_PACKET_NEW = 0,
    CONNINFO_PROCESS_PACKET_HEADER = 1,
    CONNINFO_PROCESS_PACKET_BODY = 2
};

/* Codes of this module. */
#define CONNINFO_ERR_RETRY 0x7003      /* AT_COMM_RETRY: repeat with the same buffer and size */
#define CONNINFO_ERR_PEER_CLOSED 0x7006
#define CONNINFO_ERR_SOCKET 0x700E
#define CONNINFO_ERR_MAC_SETUP 0x7201
#define CONNINFO_ERR_MAC_SIZE 0x7202
#define CONNINFO_ERR_BAD_RECORD 0x7203 /* bad padding or MAC */
#define CONNINFO_ERR_WRITE_PKT 0x7205
#define CONNINFO_ERR_READ_CTX 0x7206
#define CONNINFO_ERR_PACKET 0x7207
#define CONNINFO_ERR_NOT_SOCKET 0x7208
#define CONNINFO_ERR_DOCUMENT 0x7209
#define CONNINFO_ERR_NO_CIPHER 0x720A
#define CONNINFO_ERR_CIPHER_MISMATCH 0x720B
#define CONNINFO_ERR_VERSION 0x720C
#define CONNINFO_ERR_INTERMEDIATE 0x720D

#define CONNINFO_MAX_APPDATA 16384  /* application bytes of one packet */
#define CONNINFO_MAX_BODY 16480     /* largest record body: data, MAC and padding */
#define CONNINFO_FAST_PKT 16485     /* record header and largest body */
#define CONNINFO_MAC_SECRET 64
#define CONNINFO_SEQ 8

/* The symmetric cipher state of one direction, with the fields of the document. What the
 * record needs to go on with a CBC stream is the cipher, its key and the chaining value: `iv`
 * is the last ciphertext block of the direction (the next record's IV), `oiv` the IV the key
 * block gave at the change of cipher spec, and `cipher_data` the raw key (key_len bytes; the
 * key schedule is rebuilt from it for every record). `buf`, `num`, `buf_len`, `final` and
 * `final_used` describe partial blocks, which whole records never leave: they stay zero. */
typedef struct conninfo_cipher_ctx_s {
    const EVP_CIPHER *cipher;
    int encrypt;
    int buf_len;
    unsigned char oiv[16];
    unsigned char iv[16];
    unsigned char buf[32];
    int num;
    int key_len;
    long flags;
    unsigned char *cipher_data; /* chained to the record; cipher_data_len bytes */
    int cipher_data_len;
    int final_used;
    int block_mask;
    unsigned char final[32];
} conninfo_cipher_ctx_t;

typedef int (*conninfo_read_fn)(qlnsat_conn_info_t *ci, void *buf, int len, int *err);
typedef int (*conninfo_write_fn)(qlnsat_conn_info_t *ci, const void *buf, int len, int *err);

struct qlnsat_conn_info_s {
    int socket; /* first: qlnsAtSecConnInfoSetSocket stores here */
    void *read_pkt;
    void *wr_pkt;
    int packets_written;
    int bytes_sent;
    unsigned char read_buffer[CONNINFO_MAX_APPDATA];
    int read_offset;
    int read_buffer_len;
    int read_chunked;
    int write_chunked;
    int bytes_read;
    int write_packet_state;
    int read_packet_state;
    conninfo_cipher_ctx_t *read_ctx;
    conninfo_cipher_ctx_t *write_ctx;
    int encrypt;
    const EVP_MD *read_md;
    const EVP_MD *write_md;
    int mac;
    unsigned char read_seq[CONNINFO_SEQ];
    unsigned char read_mac_secret[CONNINFO_MAC_SECRET];
    unsigned char write_seq[CONNINFO_SEQ];
    unsigned char write_mac_secret[CONNINFO_MAC_SECRET];
    void *app_read_buf;
    int app_read_size;
    const void *app_write_buf;
    int app_write_size;
    void *parse_ctx;
    unsigned int mode;
    conninfo_read_fn read_fn;
    conninfo_write_fn write_fn;
};

/* Mode-1 packets. */
typedef struct conninfo_fast_rpkt_s {
    unsigned char buf[CONNINFO_FAST_PKT]; /* header and body as received */
    unsigned char plain[CONNINFO_MAX_BODY];
    int hdr_to_read;
    int body_len;
    int body_read;
    int body_to_read;
    int plain_len;
    unsigned char *app_data;
    int app_data_len;
    unsigned char *digest;
    int digest_len;
} conninfo_fast_rpkt_t;

typedef struct conninfo_fast_wpkt_s {
    unsigned char buf[CONNINFO_FAST_PKT]; /* header and body to send */
    unsigned char plain[CONNINFO_MAX_BODY];
    int body_len;
    int to_write;
    int pos;
    int written;
    unsigned char *app_data;
    int app_data_len;
    unsigned char *digest;
    int digest_len;
    unsigned char *padding;
    int padding_len;
} conninfo_fast_wpkt_t;

/* Record life. */
int conninfo_new(qlnsat_conn_info_t **out);
int conninfo_new_using_sslconn(sslconn_t *conn, int mode, qlnsat_conn_info_t **out);
/* Sets the mode and its packet functions; 0 or 0x6002. */
int conninfo_set_mode(qlnsat_conn_info_t *ci, unsigned int mode);

/* The document (conninfo_xml.cpp). */
int conninfo_serialize(qlnsat_conn_info_t *ci, char **text, int *len);
int conninfo_deserialize(const char *text, int len, qlnsat_conn_info_t *ci);

/* Application data. */
int conninfo_send(qlnsat_conn_info_t *ci, const void *buf, int size, int ignored, int *err);
int conninfo_recv(qlnsat_conn_info_t *ci, void *buf, int size, int ignored, int *err);

/* Mode-1 packet functions. */
int fast_ssl_write(qlnsat_conn_info_t *ci, const void *buf, int len, int *err);
int fast_ssl_read(qlnsat_conn_info_t *ci, void *buf, int len, int *err);

/* Shared record protection. A "piece list" is the MAC input in order, without joining it. */
typedef struct conninfo_piece_s {
    const void *data;
    size_t len;
} conninfo_piece_t;
int conninfo_get_digest_len(qlnsat_conn_info_t *ci, int write, int *err);
int conninfo_get_cipher_data_len(qlnsat_conn_info_t *ci, int plain_len, int write, int *err);
/* HMAC of the direction (1 write, 0 read) over the sequence number and the pieces into out
 * (EVP_MAX_MD_SIZE bytes); 0 or a code. */
int conninfo_mac(qlnsat_conn_info_t *ci, const conninfo_piece_t *pieces, int count,
                 unsigned char *out, int *out_len, int write, int *err);
/* Encrypts (write) or decrypts (read) len bytes, a multiple of the block size, continuing the
 * direction's CBC stream; 0 or a code. */
int conninfo_encrypt(qlnsat_conn_info_t *ci, const unsigned char *in, unsigned char *out, int len,
                     int write, int *err);
/* The body length of a record of data_len application bytes in the write direction (MAC and
 * padding included), with the MAC length in *digest_len; -1 with *err when it cannot be
 * computed or is more than a record carries. */
int conninfo_write_body_len(qlnsat_conn_info_t *ci, int data_len, int *digest_len, int *err);
/* Protects a plaintext area holding data_len application bytes (room for MAC and padding
 * behind them) into body: MAC over the pieces right after the data, padding, encryption. Gives
 * the body length or -1. */
int conninfo_protect(qlnsat_conn_info_t *ci, unsigned char *plain, int data_len,
                     const conninfo_piece_t *mac_pieces, int mac_count, unsigned char *body,
                     int *err);
/* What conninfo_open_body found of the padding, for conninfo_check_mac: bad is all ones when the
 * padding was wrong (a mask, never branched on before the MAC), extra the padding bytes left
 * out of the MAC's input. */
typedef struct conninfo_body_check_s {
    unsigned int bad;
    int extra;
} conninfo_body_check_t;
/* Decrypts a body into plain (or copies it), reads the padding in constant time and splits off
 * the MAC: 0 with the data length, the place of the received MAC (null without MAC) and the
 * padding's verdict in *check, or -1 (a record too short for its MAC, or without MAC a bad
 * padding: 0x7203). A record with bad padding is taken as having none: its MAC decides after
 * being computed. */
int conninfo_open_body(qlnsat_conn_info_t *ci, const unsigned char *body, int body_len,
                       unsigned char *plain, int *data_len, const unsigned char **digest,
                       conninfo_body_check_t *check, int *err);
/* Compares the received MAC with the read direction's MAC over the pieces, digesting as many
 * bytes whatever the padding was; 0, or -1 (0x7203, one text for a bad MAC and a bad padding
 * alike). Nothing to check without MAC. */
int conninfo_check_mac(qlnsat_conn_info_t *ci, const conninfo_piece_t *pieces, int count,
                       const unsigned char *digest, const conninfo_body_check_t *check,
                       int *err);
/* Checks a TLS 1.0 record of the read direction opened by conninfo_open_body (plain holds all
 * body_len bytes, data_len of them data): the MAC over the sequence number, the record's type
 * and version (hdr), the data's length and the data, against the MAC behind the data. With
 * encryption the work and the memory read depend on body_len alone, never on the padding: the
 * HMAC runs in the TLS library's constant-time record mode over as many blocks whatever the
 * padding left of the data, and the received MAC is compared in place over the whole span any
 * padding could have put it in. 0, or -1 (0x7203, one text for a bad MAC and a bad padding
 * alike). Nothing to check without MAC. */
int conninfo_check_record(qlnsat_conn_info_t *ci, const unsigned char hdr[3],
                          const unsigned char *plain, int body_len, int data_len,
                          const conninfo_body_check_t *check, int *err);
void conninfo_seq_increment(unsigned char seq[CONNINFO_SEQ]);

/* Socket input and output: the count moved; *err 0 or 0x7003, 0x7006, 0x7208, 0x700E. */
int readn(int fd, void *buf, int size, int *err, int once);
int writen(int fd, const void *buf, int size, int *err);

void dump_conninfo(qlnsat_conn_info_t *ci);

/* Logs the formatted text at level 1, pushes it with the code, stores the code in *err (when
 * err is not null) and gives -1. */
int conninfo_fail(int *err, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* Sends what is left of a built packet (to_write bytes of buf, at most cap, from *pos) and,
 * once all of it is out, makes the write side ready for the next packet: 0, or -1 with *err
 * (0x7003 keeps the position for the repeated call; `what`, when given, names the packet in the
 * log line of other errors). */
int conninfo_send_packet(qlnsat_conn_info_t *ci, const unsigned char *buf, int cap, int to_write,
                         int *pos, int *written, const char *what, int *err);

/* The write packet (size bytes, allocated on first use and kept on the connection) for a new
 * packet of len application bytes, cleared by the caller; null with *err when it cannot be
 * allocated or len is more than one packet carries. */
void *conninfo_new_write_packet(qlnsat_conn_info_t *ci, size_t size, int len, int *err);
/* The read packet (size bytes, allocated on first use and kept on the connection); null with
 * *err when it cannot be allocated. */
void *conninfo_new_read_packet(qlnsat_conn_info_t *ci, size_t size, int *err);

/* What a packet's data length means for the reader: 1 data to deliver, 0 an empty packet that
 * is skipped (its sequence number used), -1 more than a packet may carry (*err -1). */
int conninfo_check_app_data(qlnsat_conn_info_t *ci, int data_len, int *err);

/* The application data of the read packet just completed (either mode). */
void conninfo_app_data(qlnsat_conn_info_t *ci, const unsigned char **data, int *len);

/* The environment switches, read with secure_getenv: exactly "1" turns the part off. */
int conninfo_env_disabled(const char *name);

#ifdef __cplusplus
}
#endif

#endif /* CONNINFO_H */
