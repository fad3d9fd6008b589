/*
 * The broker-attribute API: the settings of a broker profile (a profile whose configuration
 * describes an authentication broker installed on this host) in the section
 * "Security\Authentication\Authentication Broker": ports, debug level, cluster name, tags of
 * the repositories, root-broker name, authentication sequence, domain discovery interval, the
 * port-exchange flags, and the file names of the broker's own credentials.
 *
 * Every function takes a library handle and works on the broker administration of the handle's
 * broker type (qlnsAtQueryBrokerType); a handle without one gets 0x6049. Setters need
 * administrator rights (0x603C otherwise), write only what changes and audit every change and
 * every refusal. Texts returned through char ** are allocated by the library and freed with
 * qlnsAtFree. Results: 0 or a code of qlnsat_errors.h (-1 when a lock cannot be made).
 */
#ifndef QLNSAT_BROKERADMIN_H
#define QLNSAT_BROKERADMIN_H

#include <stdint.h>

#include "qlnsat_export.h"
#include "qlnsat_records.h"

QLNSAT_BEGIN_DECLS

/* One entry of the domain-to-broker map; records the library returns have everything chained
 * to one block. */
typedef struct qlnsat_domain_broker_entry_s {
    qlnsat_domaininfo_t *domain;
    qlnsat_brokerinfo_t *broker;
} qlnsat_domain_broker_entry_t;

/* Broker modes (bits of mode). */
#define QLNSAT_BROKER_MODE_AUTH 1
#define QLNSAT_BROKER_MODE_ROOT 2

/* Broker types of a library handle. */
#define QLNSAT_BROKER_TYPE_NONE 0
#define QLNSAT_BROKER_TYPE_SHARED 1
#define QLNSAT_BROKER_TYPE_OWN 2

/* Flags of qlnsAtGetCredFileName: 0 the given records; the broker's own credentials. */
#define QLNSAT_CREDFILE_AUTH_BROKER 1
#define QLNSAT_CREDFILE_ROOT_BROKER 2

typedef struct broker_attribs_s {
    char *version; /* null when absent */
    int mode;      /* 1 authentication broker, 2 root broker, 3 both */
    int current_port;
    int updated_port;
    int debug_level;
    char *cluster_name; /* null when absent */
    int use_cluster_name_as_broker_name; /* read only */
    int use_cluster_name_as_domain_name; /* read only */
} broker_attribs_t;

QLNSAT_API int qlnsAtSetDisableIPAcceptor(void *handle, int flag);
QLNSAT_API int qlnsAtGetDisableIPAcceptor(void *handle, int *flag);
QLNSAT_API int qlnsAtSetRootBrokerName(void *handle, const char *name);
/* "root" when none is set. */
QLNSAT_API int qlnsAtGetRootBrokerName(void *handle, char **name);
/* The blank-separated names are removed from / appended to `DefaultAuthSequence`. */
QLNSAT_API int qlnsAtDeleteAuthSequence(void *handle, const char *names);
QLNSAT_API int qlnsAtSetAuthSequence(void *handle, const char *names);
QLNSAT_API int qlnsAtGetAuthSequence(void *handle, char **names);
QLNSAT_API int qlnsAtQueryBrokerType(void *handle, int *type);
/* Switches between the own and the shared broker profile when the other one exists. */
QLNSAT_API int qlnsAtToggleBrokerType(void *handle, int *toggled);
/* A null or empty tag removes it. */
QLNSAT_API int qlnsAtSetAuthBrokerTag(void *handle, const char *tag);
QLNSAT_API int qlnsAtGetAuthBrokerTag(void *handle, int *present, char **tag);
QLNSAT_API int qlnsAtSetRootBrokerTag(void *handle, const char *tag);
QLNSAT_API int qlnsAtGetRootBrokerTag(void *handle, int *present, char **tag);
QLNSAT_API int qlnsAtGetDomainDiscoveryInterval(void *handle, int *interval);
QLNSAT_API int qlnsAtSetDomainDiscoveryInterval(void *handle, int interval);
QLNSAT_API int qlnsAtSetAttribIsZNXExchangeInstalled(void *handle, int flag);
QLNSAT_API int qlnsAtGetAttribIsZNXExchangeInstalled(void *handle, int *flag);
QLNSAT_API int qlnsAtGetFullyQualifiedHostName(void *handle, char **fqhn);
/* version null leaves `Version`, cluster_name null leaves `ClusterName`; the two cluster-name
 * flags are not written. A mode above 3 is refused. */
QLNSAT_API int qlnsAtSetAuthBrokerAttribs(void *handle, const broker_attribs_t *attribs);
/* One block with its texts chained. */
QLNSAT_API int qlnsAtGetAuthBrokerAttribs(void *handle, broker_attribs_t **attribs);
/* The certificate store's file-name prefix of a credential: of the given user and broker
 * records (flags 0), or of the broker's own authentication-broker or root-broker credential
 * (QLNSAT_CREDFILE_*). */
QLNSAT_API int qlnsAtGetCredFileName(void *handle, const qlnsat_userinfo_t *user,
                                     const qlnsat_brokerinfo_t *broker, char **name, int flags);

/*
 * Domains, brokers and the domain-to-broker map of the handle's own profile. scope: 0 the
 * profile's own map, 1 the host's global one. Arrays come back as one block each with
 * everything chained to it (one qlnsAtFree).
 */
/* The domains a broker serves (broker null or without host: the handle's default broker);
 * 0x6051 when it serves none. */
QLNSAT_API int qlnsAtGetDomainInfos(void *handle, const qlnsat_brokerinfo_t *broker,
                                    qlnsat_domaininfo_t **domains, int *count);
/* The brokers that serve a domain (its type and name required). */
QLNSAT_API int qlnsAtGetBrokerInfos(void *handle, const qlnsat_domaininfo_t *domain,
                                    qlnsat_brokerinfo_t **brokers, int *count);
QLNSAT_API int qlnsAtAddDomainInfoEntry(void *handle, const qlnsat_domain_broker_entry_t *entry,
                                        int scope);
/* Audited on a broker profile. */
QLNSAT_API int qlnsAtDeleteDomainInfoEntry(void *handle,
                                           const qlnsat_domain_broker_entry_t *entry, int scope);
/* Every entry of the map: an array of count pairs (0 and null for an empty map). */
QLNSAT_API int qlnsAtGetDomainBrokerEntries(void *handle, qlnsat_domain_broker_entry_t **entries,
                                            int *count, int scope);
/* No cluster information in this build: both outputs null, 0. */
QLNSAT_API int qlnsAtGetCluster(void *handle, void **first, void **second);

/* Broker administration over the broker protocol; the attribute records are the protocol's. */
/* Types of a broker attribute. */
#define QLNSAT_BATTR_TEXT 0
#define QLNSAT_BATTR_INT 2
#define QLNSAT_BATTR_FLAG 5

/* One broker attribute of a pull or push: four words. A pull's answer is an array of them that
 * the library allocates (its names and texts chained to it; one qlnsAtFree). */
typedef struct qlnsat_broker_attrib_s {
    char *name;
    int32_t type; /* QLNSAT_BATTR_... */
    union {
        char *text;     /* QLNSAT_BATTR_TEXT */
        int32_t number; /* QLNSAT_BATTR_INT, QLNSAT_BATTR_FLAG */
    } value;
    void *reserved; /* zero */
} qlnsat_broker_attrib_t;

QLNSAT_API int qlnsAtPushBrokerAttrs(void *handle, const qlnsat_brokerinfo_t *broker,
                                     qlnsat_broker_attrib_t *attribs, int count);
QLNSAT_API int qlnsAtPullBrokerAttrs(void *handle, const qlnsat_brokerinfo_t *broker,
                                     qlnsat_broker_attrib_t *attribs, int count,
                                     qlnsat_broker_attrib_t **attribs_out, int *count_out);
QLNSAT_API int qlnsAtSnapShot(void *handle, const qlnsat_brokerinfo_t *broker,
                              const char *directory, int reserved, char **snapshot);
QLNSAT_API int qlnsAtQuiesce(void *handle, const qlnsat_brokerinfo_t *broker, const char *name,
                             char **text);
/* `DebugLevel` of the handle's own broker profile (0x6049 when it is none); administrator
 * rights needed; the change is audited. */
QLNSAT_API int qlnsAtSetBrokerDebugLevel(void *handle, int level);

/* One attribute of a service registration: "ProductName", "ProductVersion", "BrokerName"
 * (default "localhost": the broker of this host) and "Credential" (the credential a remote
 * registration is made with). A null BrokerName or Credential value is set to "localhost". */
typedef struct qlnsat_service_attr_s {
    char *name;
    void *reserved1;
    char *value;
    void *reserved2;
} qlnsat_service_attr_t;

/* Results of the service registration functions (they leave the error stack alone). */
#define QLNSAT_SERVICE_OK 0
#define QLNSAT_SERVICE_NO_PRODUCT 2
#define QLNSAT_SERVICE_NO_VERSION 3
#define QLNSAT_SERVICE_NOT_ROOT 4
#define QLNSAT_SERVICE_NOT_REGISTERED 6
#define QLNSAT_SERVICE_REGISTERED 7
#define QLNSAT_SERVICE_NO_BROKER 8

/* Registers (or unregisters) "product:version@<side>" with the local broker (the entry list
 * `ServiceName` of its configuration, changed by the superuser only) or a remote broker (over
 * the broker protocol, port 2821). handle points to the library handle; attribs is an array of
 * count qlnsat_service_attr_t. The results above, or a library code. */
QLNSAT_API int qlnsAtRegisterService(void **handle, qlnsat_service_attr_t *attribs,
                                     int count);
QLNSAT_API int qlnsAtUnregisterService(void **handle, qlnsat_service_attr_t *attribs,
                                       int count);

QLNSAT_END_DECLS

#endif /* QLNSAT_BROKERADMIN_H */
