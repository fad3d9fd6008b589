/*
 * The audit events of administrative operations, written through the audit context of a broker
 * administration handle (at_audit.h). Each function takes the administration handle (the
 * repository ones a repository handle, whose owner it uses) and the result of the audited
 * operation, and returns at once when the handle, its live context or a required argument is
 * missing: a profile without broker administration passes a null handle. A result that is the
 * permission failure writes one AT_SECURITY_PERM record naming the operation instead; 0
 * selects the success event and anything else the failure event. Nothing here changes what the
 * audited operation returns.
 */
#ifndef KQR_AUDIT_H
#define KQR_AUDIT_H

#include "client/brokeradmin/at_audit.h"
#include "qlnsat_brokeradmin.h"
#include "qlnsat_pdr.h"
#include "qlnsat_pluginadm.h"
#include "qlnsat_records.h"

#ifdef __cplusplus
extern "C" {
#endif

struct atadmin_s;
struct qlnsat_store_details_s;

/* Starts the handle's audit context from the broker section's settings (once). */
void kqr_auditStart(struct atadmin_s *h);
void kqr_auditStop(struct atadmin_s *h);
/* Not supported by the audit layer: logs "Audit: setcontext failed" for a live context. */
void kqr_setAuditInfo(struct atadmin_s *h, const char *service);

void kqr_auditSecurityPermission(struct atadmin_s *h, const char *operation);
/* old_field and new_field describe the changed value (named after its key); either without a
 * name leaves both out. */
void kqr_auditConfigChanged(struct atadmin_s *h, const adi_field_t *old_field,
                            const adi_field_t *new_field, int result);
/* A plug-in's attributes were set (result 0) or not; fields are the changed values. */
void kqr_auditSetPluginAttribs(qlnsat_plugininfo_t *plugin, const adi_field_t *fields,
                               int count, int result);
void kqr_auditRmTrust(struct atadmin_s *h, const char *credential_name, int result);
void kqr_auditSetStore(struct atadmin_s *h, const struct qlnsat_store_details_s *details,
                       int result);
void kqr_auditSecLevel(struct atadmin_s *h, int level, int result);
void kqr_auditSetupTrust(struct atadmin_s *h, const qlnsat_brokerinfo_t *broker, int level,
                         int result);
void kqr_auditDelDomain(struct atadmin_s *h, const qlnsat_domain_broker_entry_t *entry,
                        int global, int result);
void kqr_auditDelPDDomain(pdr_handle_t *pdr, const char *domain, int result);
void kqr_auditCreatePDDomain(pdr_handle_t *pdr, const char *domain, int result);
void kqr_auditCreatePrpl(pdr_handle_t *pdr, const char *domain, const char *principal,
                         int result);
void kqr_auditUpdatePrpl(pdr_handle_t *pdr, const char *principal, const char *domain,
                         const pd_prpl_attribs_t *attribs, int result);
void kqr_auditDelPrpl(pdr_handle_t *pdr, const char *domain, const char *principal, int result);
void kqr_auditChangePwd(pdr_handle_t *pdr, const char *domain, const char *principal,
                        int result);
void kqr_auditSetPD(pdr_handle_t *pdr, const char *domain, const pd_domain_attribs_t *attribs,
                    int result);

/* The security-level text of the audit records: 0 "low", 1 "medium", 2 "high", else
 * "invalid". */
const char *kqr_level_text(int level);

#ifdef __cplusplus
}
#endif

#endif /* KQR_AUDIT_H */
