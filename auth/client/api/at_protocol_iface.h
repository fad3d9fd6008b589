/*
 * What the library handle needs of the broker protocol: one protocol object per handle, made by
 * get_at_protocol when the handle is made and ended with its slot 0 when the handle ends. The
 * protocol module implements the object and its 25 operations and is linked by the handle's
 * module itself (no stand-in exists). A handle whose object cannot be made has none.
 */
#ifndef AT_PROTOCOL_IFACE_H
#define AT_PROTOCOL_IFACE_H

#include <stddef.h>

#include "client/common/at_error.h"
#include "client/common/at_string.h"
#include "qlnsat_brokeradmin.h"
#include "qlnsat_details.h"
#include "qlnsat_records.h"
#include "qlnsat_trust.h"

#ifdef __cplusplus
extern "C" {
#endif

struct at_client_handle_s;
struct at_service_record_s;

typedef struct at_protocol_s at_protocol_t;
typedef struct at_client_handle_s at_protocol_handle_t;
typedef int (*at_protocol_request_fn)(at_protocol_handle_t *h, ...);

/* The operations in their fixed order. Texts handed out are library blocks the caller frees. */
typedef struct at_protocol_method_s {
    /* Frees the object; 0, also for null. */
    int (*protocol_finalize)(at_protocol_t *p);                                       /* 0 */
    int (*authenticate)(at_protocol_handle_t *h, qlnsat_authinfo1_t *auth, char **cred); /* 1 */
    int (*web_authenticate)(at_protocol_handle_t *h, qlnsat_authinfo1_t *auth,
                            char **cred);                                             /* 2 */
    int (*credential_renew)(at_protocol_handle_t *h, const char *cred,
                            const qlnsat_brokerinfo_t *broker, char **renewed);       /* 3 */
    int (*setup_trust)(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                       const int *security_level,
                       const qlnsat_trust_handling_t *handling, char **root);         /* 4 */
    int (*extract_info)(at_protocol_handle_t *h, const char *cred,
                        qlnsat_credential_detials_t **details, char **cert_type,
                        int flags);                                                   /* 5 */
    int (*web_credential_verify)(at_protocol_handle_t *h, const char *web_cred,
                                 const char *server_cred);                            /* 6 */
    int (*validate_prpl)(at_protocol_handle_t *h, const qlnsat_userinfo_t *user,
                         const qlnsat_brokerinfo_t *broker,
                         qlnsat_prpl_details_t **details);                            /* 7 */
    int (*validate_group)(at_protocol_handle_t *h, const qlnsat_groupinfo_t *group,
                          const qlnsat_brokerinfo_t *broker,
                          qlnsat_group_details_t **details);                          /* 8 */
    int (*quiesce)(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                   const char *cred, char **out);                                     /* 9 */
    int (*get_display_name)(at_protocol_handle_t *h, const qlnsat_userinfo_t *user,
                            const char *exported_name, char **display_name);          /* 10 */
    int (*get_exported_name)(at_protocol_handle_t *h, const char *cred, char **name); /* 11 */
    int (*send_register_unregister)(at_protocol_handle_t *h, const char *cred,
                                    const qlnsat_brokerinfo_t *broker,
                                    const struct at_service_record_s *service);       /* 12 */
    int (*checkclockskew)(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker); /* 13 */
    int (*get_uuid_info)(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                         at_string_t *uuid);                                          /* 14 */
    int (*extract_uuid_info)(at_protocol_handle_t *h, const char *cred,
                             at_string_t *uuid);                                      /* 15 */
    int (*set_trust_refresh)(at_protocol_handle_t *h,
                             const qlnsat_trust_refresh_params_t *params);            /* 16 */
    int (*get_trust_refresh)(at_protocol_handle_t *h,
                             qlnsat_trust_refresh_params_t **params);                 /* 17 */
    int (*refresh_trust)(at_protocol_handle_t *h,
                         qlnsat_trust_refresh_result_t **result);                     /* 18 */
    int (*get_domain_infos)(at_protocol_handle_t *h, qlnsat_domaininfo_t **domains,
                            int *count);                                              /* 19 */
    int (*get_domain_infos_ex)(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                               qlnsat_domaininfo_t **domains, int *count);            /* 20 */
    int (*pull_broker_attrs)(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                             qlnsat_broker_attrib_t *attrs, int count,
                             qlnsat_broker_attrib_t **out, int *out_count);           /* 21 */
    int (*push_broker_attrs)(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                             qlnsat_broker_attrib_t *attrs, int count);               /* 22 */
    int (*extract_auth_plugin_name)(at_protocol_handle_t *h, const char *cred,
                                    at_string_t *name);                               /* 23 */
    int (*snapshot)(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                    const char *cred, int flag, char **out);                          /* 24 */
} at_protocol_method_t;

struct at_protocol_s {
    const at_protocol_method_t *method;
};

/* A new protocol object (an at_alloc block), or null: out of memory (0x6003 pushed), or no
 * protocol module in this build. */
at_protocol_t *get_at_protocol(void);

/* The object's table when it fills the slot at offset; else null after pushing 0x6001 (not
 * supported in this build) with the slot's name. Use AT_PROTOCOL_METHODS. */
static inline const at_protocol_method_t *at_protocol_slot_methods(const at_protocol_t *p,
                                                                   size_t offset,
                                                                   const char *name)
{
    if (p != NULL && p->method != NULL &&
        *(void *const *)((const char *)p->method + offset) != NULL)
        return p->method;
    at_err_put(AT_LIB_PROTOCOL, 0, QLNSAT_ERR_NOTSUPPORTED, "at_client_protocol", __LINE__,
               name);
    return NULL;
}

/* The table of a protocol object (which may be null) for a call of one slot:
 *     const at_protocol_method_t *m = AT_PROTOCOL_METHODS(h->protocol, quiesce);
 *     if (m == NULL) return QLNSAT_ERR_NOTSUPPORTED;   (the record is on the stack)
 *     rc = m->quiesce(h, broker, cred, &out); */
#define AT_PROTOCOL_METHODS(p, slot) \
    at_protocol_slot_methods((p), offsetof(at_protocol_method_t, slot), #slot " not supported")

#ifdef __cplusplus
}
#endif

#endif /* AT_PROTOCOL_IFACE_H */
