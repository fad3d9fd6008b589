/*
 * Private domain repositories: a repository is a configuration file (with its lock file, the
 * file name followed by ".lock") holding one top-level section per domain and below it one
 * subsection per principal with the principal's password digest, expiry, type and flags.
 *
 * The handles are made by the broker administration handle on first use (atadmin_get_pdrs),
 * belong to it and are freed with it. The operations take no lock of their own: the
 * repository's store guards its file with its thread lock and the file lock, so processes that
 * change one repository serialise on the file; checks that must hold until the change is
 * written (a principal that must not exist yet) hold the store's locks across both steps.
 *
 * Results are administration codes (at_admin.h).
 */
#ifndef PDRADMIN_H
#define PDRADMIN_H

#include <stdint.h>

#include "client/atconfig/atconfig.h"
#include "client/common/at_string.h"
#include "client/common/at_vector.h"
#include "qlnsat_pdr.h"

#ifdef __cplusplus
extern "C" {
#endif

struct atadmin_s;

#define PDR_DIGEST_LEN 20
#define PDR_NAME_MAX 64
#define PDR_PASSWORD_MIN 5
#define PDR_PASSWORD_MAX 64

struct pdr_handle_s {
    at_string_t file;           /* the repository file */
    at_string_t tag;            /* the domain suffix after the at sign */
    at_string_t default_tag;    /* a second accepted suffix */
    at_string_t private_domain; /* "root", "broker", or the tag */
    int kind;                   /* QLNSAT_PDR_* */
    atconfig_t store;           /* file back end */
    int valid;                  /* 1 once complete */
    int short_names;            /* new domain sections take the short name */
    struct atadmin_s *owner;    /* whose audit context records the changes */
};

/* Creates a repository handle on a file. tolerant: an unopenable file is accepted (cluster and
 * local repositories, and the broker ones in a clustered setting). */
int create_PDR(const char *file, const char *tag, const char *default_tag, int tolerant,
               int kind, int short_names, pdr_handle_t **out);
int pdradmin_create_RBPDR(const char *file, const char *tag, const char *default_tag,
                          int tolerant, int short_names, pdr_handle_t **out);
int pdradmin_create_ABPDR(const char *file, const char *tag, const char *default_tag,
                          int tolerant, int short_names, pdr_handle_t **out);
int pdradmin_create_clusterPDR(const char *file, const char *tag, pdr_handle_t **out);
int pdradmin_create_localPDR(const char *file, const char *tag, pdr_handle_t **out);
void pdradmin_free(pdr_handle_t *pdr);

pdr_handle_t *pdradmin_verify_pdr(pdr_handle_t *pdr);
const char *pdradmin_get_fqfn(pdr_handle_t *pdr);
/* The audit name of a kind: "rb", "ab", "cluster", "local", else "invalid". */
const char *pdradmin_kind_name(int kind);

/* The qualified form of a domain name (out: a fresh or empty string): 2 null name, 32 foreign
 * tag. */
int pdradmin_get_domainname(pdr_handle_t *pdr, const char *name, at_string_t *out);
/* 1 when the domain's section is found (out, when given, receives its name), else 0. */
int pdradmin_is_domain_exists1(pdr_handle_t *pdr, const char *domain, at_string_t *section);
int pdradmin_is_domain_exists(pdr_handle_t *pdr, const char *domain);
int pdradmin_add_domain(pdr_handle_t *pdr, const char *domain);
int pdradmin_delete_domain(pdr_handle_t *pdr, const char *domain);
int pdradmin_set_domain_attribs(pdr_handle_t *pdr, const char *domain,
                                const pd_domain_attribs_t *attribs);
int pdradmin_get_domain_expiry_period(pdr_handle_t *pdr, const char *domain, int32_t *interval);
int pdradmin_get_user_expiry_period(pdr_handle_t *pdr, const char *user, const char *domain,
                                    int32_t *interval);
int pdradmin_resolve_user_expiry_interval(pdr_handle_t *pdr, const char *user,
                                          const char *domain, int32_t *interval);
/* Pushes the domain names (at_alloc texts) in store order, qualified. */
int pdradmin_listdomains(pdr_handle_t *pdr, at_vector_t *v);
int pdradmin_listusers(pdr_handle_t *pdr, const char *domain, at_vector_t *v);
int pdradmin_is_user_exists(pdr_handle_t *pdr, const char *user, const char *domain);
int pdradmin_add_user(pdr_handle_t *pdr, const char *user, const char *password,
                      const char *domain);
int pdradmin_change_pwd(pdr_handle_t *pdr, const char *user, const char *password,
                        const char *domain);
int pdradmin_authenticate_user(pdr_handle_t *pdr, const char *user, const char *password,
                               const char *domain);
int pdradmin_delete_user(pdr_handle_t *pdr, const char *user, const char *domain);
int pdradmin_set_user_attribs(pdr_handle_t *pdr, const char *user, const char *domain,
                              const pd_prpl_attribs_t *attribs);
int pdradmin_get_user_attribs(pdr_handle_t *pdr, const char *user, const char *domain,
                              pd_prpl_attribs_t *attribs);

/* SHA-1 of the user name bytes followed by the password bytes, and a zero byte: 60 for a name
 * outside 1 to 64 bytes, 59 for a password outside 5 to 64 bytes, 61 when it cannot be made.
 * Kept as the stored files have it (an unsalted digest), so repositories stay readable by the
 * broker. */
int get_user_pwdhash(const char *user, const char *password, unsigned char out[PDR_DIGEST_LEN + 1]);

#ifdef __cplusplus
}
#endif

#endif /* PDRADMIN_H */
