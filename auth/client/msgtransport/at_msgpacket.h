/*
 * Constructors of the broker message records whose layout and operation tables
 * qlnsat_msgpacket.h gives: the resizable buffer and the message packet.
 *
 * Records and data come from the chained allocator (at_alloc). The creator of a buffer or a
 * packet owns it: it calls the record's finalize operation and then frees the record with
 * at_free. A packet owns its buffer. Nothing here is locked; each record is used by one thread
 * at a time. The operation tables are shared, read-only and live for the whole process.
 */
#ifndef AT_MSGPACKET_H
#define AT_MSGPACKET_H

#include <stdint.h>

#include "qlnsat_msgpacket.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Packet types of the broker protocol; "client" is this library, "broker" the authentication
 * broker. Any answer other than the one an exchange expects counts as a refusal. */
enum {
    AT_PKT_ACCEPT = 1,          /* broker: authentication type accepted, authentication or
                                 * renewal succeeded */
    AT_PKT_SEC_CONTEXT = 5,     /* both: security-context token of an authentication */
    AT_PKT_SET_AUTH_TYPE = 6,   /* client: the authentication type name */
    AT_PKT_PUBLIC_KEY = 7,      /* client: public key PEM, not answered */
    AT_PKT_CERT_CHAIN = 8,      /* broker: certificate chain PEM */
    AT_PKT_NO_AUTHORITY = 9,    /* broker: insufficient authority */
    AT_PKT_BROKER_CERT = 12,    /* client: empty request for the broker's certificate */
    AT_PKT_NT_TOKEN = 14,       /* both: token of the NT-domain plug-in */
    AT_PKT_RENEW_CONTEXT = 15,  /* both: security-context token of a credential renewal */
    AT_PKT_WEB_CREDENTIAL = 16, /* client: empty request for the web credential */
    AT_PKT_VALIDATE_PRPL = 17,  /* client: principal validation command */
    AT_PKT_PRPL_DETAILS = 18,   /* broker: principal details */
    AT_PKT_VALIDATE_GROUP = 19, /* client: group validation command */
    AT_PKT_GROUP_DETAILS = 20,  /* broker: group details */
    AT_PKT_SNAPSHOT = 21,       /* client: snapshot command or empty quiesce request; broker:
                                 * its answer text */
    AT_PKT_CLOCK = 25,          /* both: clock request and the broker's time */
    AT_PKT_UUID = 26,           /* both: UUID request and the broker's UUID */
    AT_PKT_SERVICE_REG = 30,    /* client: service registration or unregistration */
    AT_PKT_GENERIC = 31,        /* client: generic exchange, answered with 32 */
    AT_PKT_REPLY = 32,          /* broker: reply to 30, 31, 40, 41, 42 and 43 */
    AT_PKT_PULL_ATTRS = 40,     /* client: pull broker attributes */
    AT_PKT_PUSH_ATTRS = 41,     /* client: push broker attributes */
    AT_PKT_TRUST_REFRESH = 42,  /* client: trust refresh */
    AT_PKT_DOMAIN_INFOS = 43    /* client: pull domain information */
};

/* The shared operation tables. */
const at_resizablebuffer_methods_t *get_at_resizablebuffer_methods(void);
const at_msgpacket_methods_t *get_at_msgpacket_methods(void);

/* A buffer of size usable bytes, all zero, followed by two zero bytes (no data for a size of 0
 * or less). Null, after pushing an error record, when memory is short. */
at_resizablebuffer_t *at_resizablebuffer_new(int size);

/* Fills a record that the caller allocated: table, size and data. 0 or 0x6003. */
int at_resizablebuffer_t_initialize(at_resizablebuffer_t *buf, int size);

/* A packet of the type whose payload buffer has the initial size (zero bytes). Exchanges create
 * the packets they send with size 0 and fill them with set_data. Null, after pushing an error
 * record, when memory is short. */
at_msgpacket_t *at_msgpacket_new(uint32_t type, int size);

/* Fills a zeroed record that the caller allocated: table, type, size and a new buffer. 0 or the
 * failed step's code. */
int at_msgpacket_t_initialize(at_msgpacket_t *pkt, uint32_t type, int size);

#ifdef __cplusplus
}
#endif

#endif /* AT_MSGPACKET_H */
