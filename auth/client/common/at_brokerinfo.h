/*
 * Broker records and the syntax of the broker host text ("<host>" or the port-exchange form
 * "<host>!<ZNXPort>!<ServiceID>"). Records made here carry their host text chained to them, so
 * one at_free releases both.
 */
#ifndef AT_BROKERINFO_H
#define AT_BROKERINFO_H

#include "client/common/at_string.h"
#include "qlnsat_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores a separately allocated copy of host (null stays null) and the port in rec. 0;
 * 0x6002 null record; 0x6003. */
int at_brokerinfo_init(const char *host, int port, qlnsat_brokerinfo_t *rec);
/* A new record with the host copy chained to it; null when memory is short. */
qlnsat_brokerinfo_t *at_brokerinfo_new(const at_string_t *host, int port);
/* A deep copy (host chained), or null for null input or no memory. */
qlnsat_brokerinfo_t *at_brokerinfo_dup(const qlnsat_brokerinfo_t *rec);
/* at_free of the record (and so of a chained host). */
void at_brokerinfo_free(qlnsat_brokerinfo_t *rec);

/* Splits a broker host text. The outputs are initialised strings; host name and service id
 * become empty and the port 0 before parsing. Without '!' the whole text is the host name.
 * Otherwise: host name before the first '!', the port-exchange port between it and the second
 * (decimal, trailing characters ignored, must not be empty), the service id after the second up
 * to the end (must not be empty; later '!' belong to it). 0; 0x6002 with its record. */
int parse_brokerinfo_host(const at_string_t *host, at_string_t *hostname,
                          at_string_t *service_id, int *znx_port);

#ifdef __cplusplus
}
#endif

#endif /* AT_BROKERINFO_H */
