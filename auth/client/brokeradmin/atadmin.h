/*
 * The broker administration handle of a broker profile: a profile whose configuration carries
 * "Security\Authentication\Authentication Broker" with its `Version` and `Mode`. The profile's
 * data object makes one handle on its configuration store and closes it with itself; the handle
 * owns the plug-in administration root context, the private domain repositories (built on
 * first use) and the audit context.
 *
 * Every access to the broker section takes the handle's thread lock "ADMIN_TLOCK" (reads of
 * `DefaultAuthSequence` as reader, all others as writer; in the threaded build one recursive
 * mutex serves both). Getters and setters take the handle first and return administration
 * codes (at_admin.h); a null handle gives 19.
 */
#ifndef ATADMIN_H
#define ATADMIN_H

#include <stdint.h>

#include "client/atconfig/atconfig.h"
#include "client/brokeradmin/at_admin.h"
#include "client/brokeradmin/pluginsadm.h"
#include "client/common/at_string.h"
#include "client/common/at_vector.h"
#include "client/utils/qlnsat_lock.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATADMIN_BROKER_SECTION "Security\\Authentication\\Authentication Broker"
#define ATADMIN_MARKER 0x41444D4Eu /* "ADMN" */

struct pdr_handle_s;
struct adi_context_s;

typedef struct atadmin_s {
    uint32_t marker;
    at_string_t version;          /* cached `Version` */
    int mode;                     /* cached `Mode`: bit 0 authentication broker, bit 1 root */
    pluginsadm_ctx_t plugins;     /* root plug-in administration context */
    at_vector_t *pdrs;            /* repository handles, built on first use */
    struct pdr_handle_s *rb_pdr;  /* also in pdrs */
    struct pdr_handle_s *ab_pdr;
    struct pdr_handle_s *cluster_pdr;
    qlnsat_lock_t *lock;          /* "ADMIN_TLOCK" */
    atconfig_t *config;           /* not owned */
    atconfig_section_t section;   /* the broker section */
    struct adi_context_s *audit;  /* null while auditing is off */
} atadmin_t;

/* Opens the handle on the profile's configuration store. 0 with *out; 0x6003 when the handle
 * cannot be allocated; otherwise an administration code (no broker section 15, no `Version` 24,
 * no `Mode` 25, plug-in administration 27, lock 6, null store 21) and no handle: the profile is
 * then no broker profile. */
int atadmin_new(atadmin_t **out, atconfig_t *config);
/* Closes the handle (auditing, plug-in context, repositories, section, lock) and nulls *h. */
void atadmin_fini(atadmin_t **h);

pluginsadm_ctx_t *atadmin_get_pluginctx(atadmin_t *h);

/* The broker section's values. Texts go into fresh or empty strings. Presence flags are 1 when
 * the value exists. */
int atadmin_get_version(atadmin_t *h, at_string_t *out);
int atadmin_set_version(atadmin_t *h, const char *version);
int atadmin_get_mode(atadmin_t *h); /* refreshes the cache; 0 when unreadable */
int atadmin_read_mode(atadmin_t *h, int32_t *mode);
int atadmin_set_mode(atadmin_t *h, int32_t mode);
int atadmin_get_curr_port(atadmin_t *h, int32_t *port);
int atadmin_set_curr_port(atadmin_t *h, int32_t port);
int atadmin_get_updated_port(atadmin_t *h, int32_t *port);
int atadmin_set_updated_port(atadmin_t *h, int32_t port);
int atadmin_get_debuglevel(atadmin_t *h, int32_t *level);
int atadmin_set_debuglevel(atadmin_t *h, int32_t level);
int atadmin_get_clustername(atadmin_t *h, at_string_t *out);
int atadmin_set_clustername(atadmin_t *h, const char *name);
int atadmin_get_use_cluster_name_as_broker_name(atadmin_t *h, int32_t *flag);
int atadmin_get_use_cluster_name_as_domain_name(atadmin_t *h, int32_t *flag);
int atadmin_get_disable_ip_acceptor(atadmin_t *h, int *present, int32_t *value);
int atadmin_set_disable_ip_acceptor(atadmin_t *h, int flag);
int atadmin_get_current_ZNXport(atadmin_t *h, int32_t *port);
int atadmin_get_updated_ZNXport(atadmin_t *h, int32_t *port);
int atadmin_is_ZNXExchange_installed(atadmin_t *h);
int atadmin_set_is_ZNXExchange_installed(atadmin_t *h, int flag);
int atadmin_get_domain_discovery_interval(atadmin_t *h, int *present, int32_t *value);
int atadmin_set_domain_discovery_interval(atadmin_t *h, int32_t interval);
int atadmin_get_rb_name(atadmin_t *h, int *present, at_string_t *out);
int atadmin_set_rb_name(atadmin_t *h, const char *name);
int atadmin_get_auth_broker_tag(atadmin_t *h, int *present, at_string_t *out);
int atadmin_set_auth_broker_tag(atadmin_t *h, const char *tag);
int atadmin_get_root_broker_tag(atadmin_t *h, int *present, at_string_t *out);
int atadmin_set_root_broker_tag(atadmin_t *h, const char *tag);
int atadmin_get_auth_sequence(atadmin_t *h, at_string_t *out);
int atadmin_set_auth_sequence(atadmin_t *h, const char *names);
int atadmin_delete_auth_sequence(atadmin_t *h, const char *names);
int atadmin_get_brokeridentity(atadmin_t *h, at_string_t *user, at_string_t *domain,
                               at_string_t *type);
int atadmin_set_brokeridentity(atadmin_t *h, const char *user, const char *domain,
                               const char *type);
int atadmin_get_identity_issuing_brokerlocation(atadmin_t *h, at_string_t *host, int32_t *port);
int atadmin_set_uuidstr(atadmin_t *h, const char *uuid);
/* The host UUID text from the host UUID core; 20 when there is none. */
int atadmin_get_uuidstr(atadmin_t *h, at_string_t *out);
/* The host's fully qualified name as a new text (at_free); 5 when it cannot be had. */
int atadmin_get_fully_hostname(char **out);

/* Reads one value of the broker section under the handle's lock: the two value kinds. */
int atadmin_read_string(atadmin_t *h, const char *name, at_string_t *out);
int atadmin_read_int(atadmin_t *h, const char *name, int32_t *out);

/* The private domain repositories (built on the first call; may stay null or empty). */
at_vector_t *atadmin_get_pdrs(atadmin_t *h);

#ifdef __cplusplus
}
#endif

#endif /* ATADMIN_H */
