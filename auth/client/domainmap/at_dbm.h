/*
 * The domain-to-broker map: for every domain type and domain name, the ordered brokers that
 * serve it, kept in a configuration store below AT_DBM_SECTION_NAME, one section per type and
 * below it one per domain name. A domain section names its primary broker and the number of
 * brokers and holds one subsection per further broker (named by its host) with its port and
 * its place ("AuthPriority" 2, 3, ...; the operations keep them without gaps).
 *
 * Every operation takes a scope: 0 for a profile's local configuration, 1 for the host's global
 * one. Only the global map keeps the deletion marks: a broker marked "IsBrokerBDE" is never
 * removed, only marked "IsDeleted", which readers skip and a new add clears.
 *
 * Section arguments are addresses of handle variables of the store (atconfig.h); the map adds
 * no locking of its own beyond the store's.
 */
#ifndef AT_DBM_H
#define AT_DBM_H

#include "client/atconfig/atconfig.h"
#include "client/common/at_string.h"
#include "qlnsat_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_DBM_SECTION_NAME "Security\\Authentication\\Credential Manager\\DomainMaps"
#define AT_DBM_PRIMARY_HOST "PrimaryBrokerHost"
#define AT_DBM_PRIMARY_PORT "PrimaryBrokerPort"
#define AT_DBM_NUM_BROKERS "NumberOfBrokers"
#define AT_DBM_IS_BDE "IsBrokerBDE"
#define AT_DBM_IS_DELETED "IsDeleted"
#define AT_DBM_BROKER_PORT "BrokerPort"
#define AT_DBM_AUTH_PRIO "AuthPriority"

#define AT_DBM_SCOPE_LOCAL 0
#define AT_DBM_SCOPE_GLOBAL 1
#define AT_DBM_DEFAULT_PORT 2821

/* One broker as the map stores it. */
typedef struct at_dbm_broker_s {
    char *host; /* from at_alloc when handed out */
    int port;
    int is_bde;
    int is_deleted;
} at_dbm_broker_t;

/* Opens the domain section of the record's type and name (a type "nt" matches the name without
 * regard to case). 0; -1 for a null argument; the store's code (0x6016 when absent). */
int at_dbm_get_domain_section(atconfig_t *c, const qlnsat_domaininfo_t *domain,
                              atconfig_section_t *out);
/* For type "nt" (any case): name becomes the spelling of the type section's subsection that
 * matches it without regard to case; 0, or 0x604F when none does. Other types: 0, unchanged. */
int at_dbm_get_domainname(atconfig_t *c, atconfig_section_t *type_section, const at_string_t *type,
                          at_string_t *name);

/* The brokers of a domain as one at_alloc block of records whose hosts are chained to it.
 * 0; -1 null configuration; 0x6016 for a null record and for every failure. count may be null:
 * then only the primary is read. */
int at_dbm_get_brokers_per_domain(int scope, atconfig_t *c, const qlnsat_domaininfo_t *domain,
                                  qlnsat_brokerinfo_t **out, int *count);
/* The same for an open domain section; the failure code otherwise (nothing handed out, count
 * 0). */
int at_dbm_get_entries(int scope, atconfig_t *c, atconfig_section_t *domain_section,
                       qlnsat_brokerinfo_t **out, int *count);

/* Position 0: the primary; position p > 0: the subsection whose AuthPriority is p + 1. 0 with
 * b->host from at_alloc; the store's failure; 0x604F when no subsection has that place. */
int at_dbm_get_broker(int scope, atconfig_t *c, atconfig_section_t *domain_section, int position,
                      at_dbm_broker_t *b);
/* Writes b at a position (a subsection is created when missing); scope 1 writes its marks. */
int at_dbm_set_broker(int scope, atconfig_t *c, atconfig_section_t *domain_section, int position,
                      const at_dbm_broker_t *b);
/* The two marks of a section into b (absent: 0). */
int at_dbm_get_global_brokerattrs(atconfig_t *c, atconfig_section_t *section, at_dbm_broker_t *b);
int at_dbm_set_global_brokerattrs(atconfig_t *c, atconfig_section_t *section,
                                  const at_dbm_broker_t *b);
/* 0 when no primary can be read; 1 when b's host (exact text) and port are the primary's; 2
 * otherwise. */
int at_dbm_is_broker_primary(int scope, atconfig_t *c, atconfig_section_t *domain_section,
                             const qlnsat_brokerinfo_t *b);
/* Scope 1 and the section's IsBrokerBDE set: IsDeleted = 1 and 1; else 0. */
int at_dbm_mark_delete(int scope, atconfig_t *c, atconfig_section_t *section);
/* Scope 1 and IsDeleted set: IsDeleted = 0 and 1; else 0. */
int at_dbm_unmark_isdelete(int scope, atconfig_t *c, atconfig_section_t *section);
/* After a removal (removed 1) or an insertion at place p > 0: NumberOfBrokers one less or more,
 * and every AuthPriority above p one less or more. */
int at_dbm_rearrange_broker_order(atconfig_t *c, atconfig_section_t *domain_section, int position,
                                  int removed);
/* Adds a broker as primary (domain without one), revives the primary, or adds or updates a
 * further broker at the end. 0 or the store's failure. */
int at_dbm_add_entry(int scope, atconfig_t *c, atconfig_section_t *domain_section,
                     const qlnsat_brokerinfo_t *b);
/* Removes (or, when marked IsBrokerBDE in the global map, marks deleted) a broker; the next
 * broker takes a removed primary's place. 0; 0x6016 no primary or no such broker; 0x6014 the
 * domain's only broker; the store's failure. */
int at_dbm_delete_entry(int scope, atconfig_t *c, atconfig_section_t *domain_section,
                        const qlnsat_brokerinfo_t *b);

/* The brokers to use for a domain: none for "localhost"; a copy of the given one; else the
 * local map's, else the global map's (an at_alloc array; the first entry is the broker to use).
 * 0; 0x6002 no local configuration or nothing to go by; 0x6003; 0x6016 no broker found. */
int fill_brokerinfo_for_domain(atconfig_t *local, atconfig_t *global, const char *type,
                               const char *name, const qlnsat_brokerinfo_t *given,
                               qlnsat_brokerinfo_t **out);
/* fill_brokerinfo_for_domain for a user record completed from the current login. */
int fill_brokerinfo(atconfig_t *local, atconfig_t *global, const qlnsat_userinfo_t *user,
                    const qlnsat_brokerinfo_t *given, qlnsat_brokerinfo_t **out);

#ifdef __cplusplus
}
#endif

#endif /* AT_DBM_H */
