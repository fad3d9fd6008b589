/*
 * The two text forms of the stateless connection information: the ConnectionInfo document
 * (conninfo_serialize / conninfo_deserialize, declared in conninfo.h) and the ATPacket packet of
 * mode 0: a 7-bit XML header document followed directly by "--" and a 64-character boundary, the
 * protected body, and "--", the boundary and "--". Both are read with expat. The packets belong
 * to their record (chained to it); an expat parser never outlives the call that made it, so a
 * record freed in the middle of a packet leaves nothing behind.
 */
#ifndef CONNINFO_XML_H
#define CONNINFO_XML_H

#include "client/conninfo/conninfo.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONNINFO_XML_PKT 17504      /* largest packet: header, delimiters and body */
#define CONNINFO_XML_FIRST_READ 300 /* header bytes read before the header's length is known */
#define CONNINFO_XML_MAX_HDR 1024
#define CONNINFO_BOUNDARY_LEN 64
#define CONNINFO_START_DELIM 66     /* "--" and the boundary */
#define CONNINFO_END_DELIM 68       /* "--", the boundary and "--" */
#define CONNINFO_DELIMS (CONNINFO_START_DELIM + CONNINFO_END_DELIM)

typedef struct conninfo_xml_rpkt_s {
    unsigned char read_buffer[CONNINFO_XML_PKT];
    unsigned char *xml_buffer;
    int xml_len; /* 0 until the header's Length element has been read */
    int xml_bytes_read;
    int xml_bytes_to_read;
    unsigned char *mime_attachment;
    unsigned char *start_mime_boundary;
    unsigned char *end_mime_boundary;
    int mime_bytes_to_read;
    int mime_bytes_read;
    unsigned char *cipher_buffer;
    int cipher_len;
    char mime_boundary[CONNINFO_BOUNDARY_LEN + 1];
    unsigned char plain_data[CONNINFO_MAX_BODY];
    int plain_data_len;
    unsigned char *app_data;
    int app_data_len;
    int message_digest_len;
    void *parser; /* only during a call */
    int parsing_done;
    char current_value[100];
    int current_value_length;
    int current_tag;
    int cipher_ref_seen;
    int xml_parse_error;
} conninfo_xml_rpkt_t;

typedef struct conninfo_xml_wpkt_s {
    unsigned char write_buffer[CONNINFO_XML_PKT];
    unsigned char *xml_buffer;
    int xml_len;
    const char *type;
    const char *uri;
    const char *encoding;
    char mime_boundary[CONNINFO_BOUNDARY_LEN + 1];
    unsigned char *start_mime_boundary;
    unsigned char *end_mime_boundary;
    unsigned char *cipher_buffer;
    int cipher_len;
    unsigned char plain_data[CONNINFO_MAX_BODY];
    int plain_data_len;
    unsigned char *app_data;
    int app_data_len;
    int message_digest_len;
    int to_write;
    int written;
    int writeptr;
} conninfo_xml_wpkt_t;

int XML_ENC_write(qlnsat_conn_info_t *ci, const void *buf, int len, int *err);
int XML_ENC_read(qlnsat_conn_info_t *ci, void *ignored, int ignored_len, int *err);

/* A new boundary: "==", 60 characters drawn from the cryptographic random generator, "==";
 * out holds 65 bytes. 0, or -1 when the generator fails. */
int get_mime_boundary(char *out);
const char *get_mime_uri(void);
int get_max_packet_size(void);

void conninfo_xml_dump_read(const conninfo_xml_rpkt_t *p);
void conninfo_xml_dump_write(const conninfo_xml_wpkt_t *p);

#ifdef __cplusplus
}
#endif

#endif /* CONNINFO_XML_H */
