/*
 * A broker message in memory, as the library and its authentication plug-ins share it: a packet
 * record (type, size, maximum token size, unicode setting) that owns a resizable byte buffer.
 * Plug-ins read a request from one packet and write a token into another, always through the
 * records' operation tables, never by touching the fields.
 *
 * The buffer keeps two zero bytes behind its contents, so a text payload can be read as a
 * NUL-terminated text. Both records and their data come from the library's chained allocator.
 * Whoever creates a packet owns it: it calls the packet's finalize and then frees the record.
 * Neither record is locked; each is used by one thread at a time.
 *
 * Every operation takes its record first and returns 0 or an error code of the 0x6000 family
 * unless said otherwise.
 */
#ifndef QLNSAT_MSGPACKET_H
#define QLNSAT_MSGPACKET_H

#include <stdint.h>

#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

typedef struct at_resizablebuffer_s at_resizablebuffer_t;
typedef struct at_msgpacket_s at_msgpacket_t;

typedef struct at_resizablebuffer_methods_s {
    /* Frees the data (the record is freed by its owner). */
    int (*finalize)(at_resizablebuffer_t *buf);
    /* A new size with size + 2 zero bytes; the old contents are lost. */
    int (*set_size)(at_resizablebuffer_t *buf, int size);
    /* The buffer becomes the len bytes (nothing for len <= 0). */
    int (*set_data)(at_resizablebuffer_t *buf, const void *src, int len);
    /* A new size, keeping the first min(old, new) bytes when keep is non-zero. */
    int (*resize)(at_resizablebuffer_t *buf, int size, int keep);
    /* All size + 2 bytes become zero. */
    int (*clear)(at_resizablebuffer_t *buf);
    /* The data (null while the size is 0). */
    char *(*get_buffer)(at_resizablebuffer_t *buf);
    /* The buffer becomes a copy of the other. */
    int (*copy)(at_resizablebuffer_t *buf, const at_resizablebuffer_t *other);
} at_resizablebuffer_methods_t;

struct at_resizablebuffer_s {
    const at_resizablebuffer_methods_t *methods;
    int size;   /* usable bytes */
    char *data; /* size + 2 bytes; null while size <= 0 */
};

typedef struct at_msgpacket_methods_s {
    /* Finalizes and frees the buffer (the packet record is freed by its owner). */
    int (*finalize)(at_msgpacket_t *pkt);
    uint32_t (*get_type)(at_msgpacket_t *pkt);
    int (*set_type)(at_msgpacket_t *pkt, uint32_t type);
    int (*get_unicode_setting)(at_msgpacket_t *pkt);
    /* The payload size that is sent (returned, not an error code). */
    int (*get_size)(at_msgpacket_t *pkt);
    /* A larger size grows the buffer keeping its contents; a smaller one leaves it. */
    int (*set_size)(at_msgpacket_t *pkt, int size);
    /* The largest token a plug-in may write into the packet. */
    int (*set_max_size)(at_msgpacket_t *pkt, int size);
    /* Size and payload become the len bytes. */
    int (*set_data)(at_msgpacket_t *pkt, const void *src, int len);
    int (*clear)(at_msgpacket_t *pkt);
    /* The payload, followed by two zero bytes; null when there is none. */
    char *(*get_data)(at_msgpacket_t *pkt);
    /* Type, sizes, unicode setting and payload become the other's. */
    int (*copy)(at_msgpacket_t *pkt, const at_msgpacket_t *other);
} at_msgpacket_methods_t;

struct at_msgpacket_s {
    const at_msgpacket_methods_t *methods;
    uint32_t type;
    int size;
    int max_size;
    int unicode;
    at_resizablebuffer_t *buffer; /* owned by the packet */
};

QLNSAT_END_DECLS

#endif /* QLNSAT_MSGPACKET_H */
