/*
 * Broker attributes and domain information over the broker protocol: pull (packet 40) and push
 * (41) of a broker's attributes and domain-to-broker entries, the domains a broker serves (43),
 * the local host's domains (no broker), a broker's configuration snapshot (a non-empty 21), and
 * the plug-in name a credential carries. Protocol slots 19 to 24.
 *
 * What a pull brings is stored: on a root broker in its roots database (the section
 * "Security\Authentication\Authentication Brokers"), elsewhere in the local domain maps. Names
 * that become parts of configuration paths (domain types and names, the broker host) are
 * refused when they hold a backslash, a double quote or a control character; values sent in
 * command texts have their double quotes doubled.
 *
 * Every call makes its own proxy and buffers; results are library blocks the caller frees with
 * one at_free (a pull's array frees its names and texts with it). Failures push records under
 * library 14.
 */
#ifndef AT_PROTOCOL_ATTRS_H
#define AT_PROTOCOL_ATTRS_H

#include <stdint.h>

#include "client/api/at_protocol_iface.h"
#include "client/atconfig/atconfig.h"
#include "client/common/at_string.h"
#include "client/common/at_vector.h"
#include "qlnsat_brokeradmin.h"
#include "qlnsat_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Types of a broker attribute. */
enum { AT_BATTR_TEXT = QLNSAT_BATTR_TEXT, AT_BATTR_INT = QLNSAT_BATTR_INT,
       AT_BATTR_FLAG = QLNSAT_BATTR_FLAG };

#define AT_BROKERS_SECTION "Security\\Authentication\\Authentication Brokers"
#define AT_BROKER_SECTION "Security\\Authentication\\Authentication Broker"
#define AT_PULL_ATTR_COUNT 8

/* Slots */
int at_protocol_get_domain_infos(at_protocol_handle_t *h, qlnsat_domaininfo_t **domains,
                                 int *count);                                          /* 19 */
int at_protocol_get_domain_infos_ex(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                                    qlnsat_domaininfo_t **domains, int *count);        /* 20 */
int at_protocol_pull_broker_attrs(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                                  qlnsat_broker_attrib_t *attrs, int count,
                                  qlnsat_broker_attrib_t **out, int *out_count);         /* 21 */
int at_protocol_push_broker_attrs(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                                  qlnsat_broker_attrib_t *attrs, int count);             /* 22 */
int at_protocol_extract_auth_plugin_name(at_protocol_handle_t *h, const char *cred,
                                         at_string_t *name);                           /* 23 */
int at_protocol_snapshot(at_protocol_handle_t *h, const qlnsat_brokerinfo_t *broker,
                         const char *cred, int flag, char **out);                      /* 24 */

/* "IsPushPullEnabled" and "Mode" of the broker section; a missing value returns the store's
 * code and leaves *out as it was. */
int at_pushpull_enabled(atconfig_t *cfg, int *out);
int at_broker_mode(atconfig_t *cfg, int *out);

/* Whether a name may become part of a configuration path: not empty, no backslash, no double
 * quote, no control character. */
int at_attrs_name_is_safe(const char *name);

/* Names of the subsections of path in stored order: a vector of at_alloc texts (freed with
 * at_vector_fini(names, 1)), null on failure. A failure to allocate pushes its record under
 * the caller's function number fn. 0 or the code. */
int at_attrs_subsection_names(atconfig_t *cfg, const char *path, int fn, at_vector_t **names);

/* The configuration path a\b (at_alloc), or null when memory runs out. */
char *at_attrs_join_path(const char *a, const char *b);

/* The entries of a reply (an array with everything chained to it, freed with at_free; none:
 * null and 0). The command's value goes to *command when given. 0 or 0x6002 / 0x6003. */
int parse_input_stream_brokers_attrs_dbe(const char *reply, at_string_t *command,
                                         qlnsat_domain_broker_entry_t **entries, int *count);
/* The value of key in a reply (the first occurrence): 0 with *value (at_free) or null when the
 * reply lacks it; 0x6002 on a syntax error. */
int parse_input_stream_brokers_attr(const char *reply, const char *key, char **value);

/* The readers of the answers to slots 20 and 21, which those slots run on what their exchange
 * brought. */

/* The domains of a domain-information reply that the broker host serves (an entry whose broker
 * is the same host, or one that cannot be resolved), each type and name once, in reply order:
 * an array with its texts chained to it (at_free); none: null and 0. 0; 0x6066 a reply that
 * does not parse; 0x6003. */
int read_domain_infos_reply(const char *reply, const char *host, qlnsat_domaininfo_t **domains,
                            int *count);

/* The domain-to-broker entries and the values of the eight attributes of a pull reply, values
 * in the order of build_attrs' names (null where the reply lacks one; each at_free). 0; 0x6066
 * (pushed) with no entries and no values. */
int read_pull_reply(const char *reply, qlnsat_domain_broker_entry_t **entries, int *count,
                    char *values[AT_PULL_ATTR_COUNT]);

/* The attribute array of a pull from its values: "_broker_name", "_broker_version" (texts),
 * "_broker_port", "_broker_mode" (numbers), "_broker_is_znx" (flag), "_broker_cluster_name",
 * "_broker_fqhn", "_broker_products_registered" (texts); a null value is empty text or 0. 0
 * with *out (one at_free) or 0x6003. */
int build_attrs(const char *values[AT_PULL_ATTR_COUNT], qlnsat_broker_attrib_t **out);

/* The roots database: all entries, and the replacement of one broker's map. */
int at_domain_broker_entry_get_all(atconfig_t *cfg, const char *section,
                                   qlnsat_domain_broker_entry_t **entries, int *count);
int add_pulled_broker_attrs_dbe(atconfig_t *cfg, const qlnsat_brokerinfo_t *broker,
                                const qlnsat_domain_broker_entry_t *entries, int count);

/* The push command text for the entries (the handle's trusted roots first). 0 with *text
 * (at_free). */
int fill_push_broker_attrs(at_protocol_handle_t *h, const char *command,
                           const qlnsat_domain_broker_entry_t *entries, int count, char **text);

#ifdef __cplusplus
}
#endif

#endif /* AT_PROTOCOL_ATTRS_H */
