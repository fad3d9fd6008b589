/*
 * Private domain repositories of a broker profile: files that hold private domains and their
 * principals (password accounts the broker itself keeps), one each for the root broker, the
 * authentication broker and the cluster. The repositories come from qlnsAtGetPDRs and stay
 * owned by the library handle's broker administration; domain and principal records name a
 * repository and a domain by text and are meaningful only while that administration lives.
 *
 * Domain names are "domain@tag" or "domain" (the repository's tag is then implied); a tag that
 * is neither the repository's tag (any case) nor its default tag is refused (0x6011). In the
 * root broker's repository only the domain "root" exists and domains cannot be added or removed
 * (0x6014); the authentication broker's repository refuses the name "root" (0x6002).
 *
 * Listing repositories and every change need administrator rights (0x603C otherwise; the
 * refusal is audited); every change is audited. Records and arrays handed out are one block
 * each with their texts and elements chained to it (one qlnsAtFree); the repository handles in
 * the array of qlnsAtGetPDRs are not the caller's. Results: 0 or a code of qlnsat_errors.h.
 */
#ifndef QLNSAT_PDR_H
#define QLNSAT_PDR_H

#include "qlnsat_export.h"

QLNSAT_BEGIN_DECLS

/* A repository (opaque). */
typedef struct pdr_handle_s pdr_handle_t;

/* Repository kinds, also pd_attribs_t.type. */
#define QLNSAT_PDR_ROOT_BROKER 0
#define QLNSAT_PDR_AUTH_BROKER 1
#define QLNSAT_PDR_CLUSTER 2
#define QLNSAT_PDR_LOCAL 3

typedef struct pd_domain_s {
    pdr_handle_t *pdr;
    char *name;
} pd_domain_t;

typedef struct pd_prpl_s {
    pdr_handle_t *pdr;
    char *domain;
    char *name;
} pd_prpl_t;

/* A principal's attributes; expiry (seconds) may be null when none is given. */
typedef struct pd_prpl_attribs_s {
    char *name;
    int *expiry;
    int prpl_type;
    int can_proxy;
    int can_accept_proxy;
    int is_broker_admin;
    int is_domain_admin;
} pd_prpl_attribs_t;

typedef struct pd_domain_attribs_s {
    char *name;
    int *expiry;
} pd_domain_attribs_t;

struct qlnsat_store_details_s; /* qlnsat_cert.h */

typedef struct pd_attribs_s {
    struct qlnsat_store_details_s *pd_store_details; /* file store: the repository file */
    int is_root;                                     /* 1 for the root broker's repository */
    int type;                                        /* QLNSAT_PDR_* */
} pd_attribs_t;

QLNSAT_API int qlnsAtGetPDRs(void *handle, pdr_handle_t ***pdrs, int *count);
QLNSAT_API int qlnsAtGetPDAttribs(pdr_handle_t *pdr, pd_attribs_t **attribs);
/* Not supported: 0x6001. */
QLNSAT_API int qlnsAtSetPDAttribs(pdr_handle_t *pdr, pd_attribs_t *attribs);
QLNSAT_API int qlnsAtGetPDRTag(pdr_handle_t *pdr, char **tag);
QLNSAT_API int qlnsAtGetPDDomains(pdr_handle_t *pdr, pd_domain_t ***domains, int *count);
/* An existing domain is reported (0x6023) and left as it is. */
QLNSAT_API int qlnsAtCreatePDDomain(pdr_handle_t *pdr, const char *name,
                                    pd_domain_attribs_t *attribs, pd_domain_t **domain);
QLNSAT_API int qlnsAtGetPDDomainAttribs(pd_domain_t *domain, pd_domain_attribs_t **attribs);
QLNSAT_API int qlnsAtSetPDDomainAttribs(pd_domain_t *domain, pd_domain_attribs_t *attribs);
QLNSAT_API int qlnsAtDeletePDDomain(pd_domain_t *domain);
QLNSAT_API int qlnsAtGetPDPrincipals(pd_domain_t *domain, pd_prpl_t ***prpls, int *count);
/* Passwords have 5 to 64 bytes, names 1 to 64. An existing principal is reported (0x6024) and
 * keeps its password. */
QLNSAT_API int qlnsAtCreatePDPrincipal(pd_domain_t *domain, const char *name,
                                       const char *password, pd_prpl_attribs_t *attribs,
                                       pd_prpl_t **prpl);
QLNSAT_API int qlnsAtGetPDPrincipalAttribs(pd_prpl_t *prpl, pd_prpl_attribs_t **attribs);
QLNSAT_API int qlnsAtSetPDPrincipalAttribs(pd_prpl_t *prpl, pd_prpl_attribs_t *attribs);
/* With an old password, it must be the principal's (0x6015 otherwise). */
QLNSAT_API int qlnsAtChangePassword(pd_prpl_t *prpl, const char *old_password,
                                    const char *new_password, const char *repeated_password);
QLNSAT_API int qlnsAtDeletePDPrincipal(pd_prpl_t *prpl);
QLNSAT_API int qlnsAtFindPDDomain(pdr_handle_t *pdr, const char *name, pd_domain_t **domain);
QLNSAT_API int qlnsAtFindPDPrincipal(pdr_handle_t *pdr, const char *domain, const char *name,
                                     pd_prpl_t **prpl);

QLNSAT_END_DECLS

#endif /* QLNSAT_PDR_H */
