/*
 * The exports for domains, brokers, the domain-to-broker map, broker administration over the
 * broker protocol and service registration, over the library handle's credential manager,
 * protocol object and broker configuration. Declared publicly in qlnsat_brokeradmin.h; here
 * what the unit shares inside the library.
 */
#ifndef AT_CLIENT_DOMAINS_H
#define AT_CLIENT_DOMAINS_H

#include "client/common/at_string.h"
#include "client/common/at_vector.h"
#include "qlnsat_brokeradmin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_REGISTRATION_SECTION \
    "Security\\Authentication\\Authentication Broker\\Registration"
#define AT_REGISTRATION_LOCAL "localhost"
#define AT_REGISTRATION_VALUE "ServiceName"
#define AT_REMOTE_BROKER_PORT 2821

/* The service record the broker protocol's send_register_unregister takes. */
typedef struct at_service_record_s {
    void *unregister;   /* null: register; (void *)1: unregister */
    at_string_t *entry; /* "product:version@side" */
} at_service_record_t;

/* Turns the credential manager's stack of entries (each one block with its records chained)
 * into one block of count pairs with copies of every text chained to it. An empty stack gives
 * 0 and no array. The stack is not freed. */
int populate_domain_broker_entries(at_vector_t *stack, qlnsat_domain_broker_entry_t **entries,
                                   int *count);

/* Registration (op 0) or unregistration (op 1) of a service. */
int qlnsAtServiceModule(void **handle, qlnsat_service_attr_t *attribs, int count, int op);

#ifdef __cplusplus
}
#endif

#endif /* AT_CLIENT_DOMAINS_H */
