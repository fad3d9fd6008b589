/*
 * The protocol proxy: a short-lived object through which one broker operation connects to its
 * broker and runs the exchanges (announce the authentication type, the token exchange, public
 * key and certificate, the broker's certificate, the generic request and answer).
 *
 * A proxy is made for one operation and finalized at its end; it owns its broker record, its
 * copy of the authentication information, its authentication object, its host and its client
 * transport. It is used by one thread at a time. Texts it hands out belong to the caller
 * (at_free / qlnsAtFree).
 */
#ifndef AT_CLIENT_PROXY_H
#define AT_CLIENT_PROXY_H

#include "client/api/at_credmgr_iface.h"
#include "client/common/at_string.h"
#include "client/protocol/at_client_transport.h"
#include "qlnsat_plugin.h"
#include "qlnsat_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct at_client_handle_s;

#define AT_PROXY_SERVICE_ID_SIZE 32

typedef struct at_client_proxy_s at_client_proxy_t;

/* The operations in table order; the proxy is always the first argument. Results are 0 or an
 * error code unless said otherwise. */
typedef struct at_client_proxy_methods_s {
    int (*finalize)(at_client_proxy_t *p);                                           /* 0 */
    int (*set_authinfo)(at_client_proxy_t *p, const qlnsat_authinfo1_t *auth);       /* 1 */
    int (*set_brokerinfo)(at_client_proxy_t *p, const qlnsat_brokerinfo_t *broker);  /* 2 */
    /* mode: AT_CONNECT_MODE_... of the client transport */
    int (*connect_to_server)(at_client_proxy_t *p, struct at_client_handle_s *h, int mode,
                             const char *credential);                                /* 3 */
    int (*get_brokers_cert)(at_client_proxy_t *p, struct at_client_handle_s *h,
                            char **out);                                             /* 4 */
    int (*set_authtype)(at_client_proxy_t *p, struct at_client_handle_s *h,
                        const char *auth_type);                                      /* 5 */
    int (*communicate_security_context)(at_client_proxy_t *p, struct at_client_handle_s *h,
                                        const char *command);                        /* 6 */
    int (*communicate_security_context_renew)(at_client_proxy_t *p,
                                              struct at_client_handle_s *h,
                                              const char *command);                  /* 7 */
    int (*send_public_key)(at_client_proxy_t *p, struct at_client_handle_s *h,
                           const char *public_key);                                  /* 8 */
    int (*retrieve_certificate)(at_client_proxy_t *p, struct at_client_handle_s *h,
                                char **out);                                         /* 9 */
    int (*send_and_recv_packet)(at_client_proxy_t *p, struct at_client_handle_s *h, int type,
                                char **out);                                         /* 10 */
    int (*set_znx_info)(at_client_proxy_t *p, int znx_port, const char *service_id); /* 11 */
    int (*set_host)(at_client_proxy_t *p, const at_string_t *host);                  /* 12 */
} at_client_proxy_methods_t;

struct at_client_proxy_s {
    authenticate_t *auth;           /* set when the broker accepts an authentication type */
    int connected;                  /* 1 once connected; a later connect does nothing */
    qlnsat_brokerinfo_t *broker;    /* owned copy */
    qlnsat_authinfo1_t *authinfo;   /* owned copy, with its user and broker records */
    at_client_transport_t *transport;
    at_string_t host;               /* without any port-exchange suffix */
    char service_id_buf[AT_PROXY_SERVICE_ID_SIZE];
    char *service_id;               /* service_id_buf when set, else null */
    int znx_port;                   /* 0 when none */
    const at_client_proxy_methods_t *method;
};

const at_client_proxy_methods_t *get_at_client_proxy_methods(void);

/* A proxy for the broker record (or null) with the port-exchange settings found through the
 * handle's credential manager; null after pushing the failure. */
at_client_proxy_t *get_proxy_obj(struct at_client_handle_s *h, const qlnsat_brokerinfo_t *broker);

/* A proxy for the host with the exchange settings (znx_port 0 and a null or empty service id:
 * none); the first argument is ignored. Null after pushing: 0x6002 "hostname NULL", 0x6003. */
at_client_proxy_t *get_at_client_proxy(void *ignored, const at_string_t *host, int znx_port,
                                       const char *service_id);

/* The host to connect to and the port-exchange settings of a broker record (or, for null, the
 * defaults): from the record's host text, else from the credential manager's configuration.
 * host, znx_port and service_id are initialised strings and an int owned by the caller. */
int get_znx_info(qlnsat_credmgr_t *cm, const qlnsat_brokerinfo_t *broker, at_string_t *host,
                 int *znx_port, at_string_t *service_id);

#ifdef __cplusplus
}
#endif

#endif /* AT_CLIENT_PROXY_H */
