/* Wraps the repository layer's domain and principal operations as C entry points that hand records
   back through output pointers and return 0 or an error code. Apart from one stub, a call clears
   the error state, rejects null arguments, sets its output to null or zero, checks the repository
   handle and only then acts. Domain names are first turned into a qualified form held in a
   temporary string, which must stay alive until the last lookup, rollback or audit call that uses
   it. The records handed out carry the repository pointer and names, and later calls take them as
   input and check and qualify them again. Create calls undo their own addition when a later step
   fails. */
#define AT_ERR_SOURCE "at_pdrapi"
/*
 * The exported private-domain-repository API. Every change is audited with its result; a
 * refusal for missing administrator rights is audited as a security-permission event instead.
 */
#include <string.h>

#include "client/brokeradmin/at_admin.h"
#include "client/brokeradmin/at_admin_handle.h"
#include "client/brokeradmin/atadmin.h"
#include "client/brokeradmin/kqr_audit.h"
#include "client/brokeradmin/pdradmin.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_cert.h"
#include "qlnsat_errors.h"
#include "qlnsat_pdr.h"

/* Operation numbers given to FAIL. One exported function uses each number, and the shared entry
   helpers take it as a parameter, so a failure found inside a helper is still reported under the
   operation the caller asked for. */
enum {
    FN_GET_PDRS = 6,
    FN_GET_PD_ATTRIBS = 7,
    FN_GET_PD_DOMAINS = 9,
    FN_CREATE_DOMAIN = 10,
    FN_GET_DOMAIN_ATTRIBS = 11,
    FN_SET_DOMAIN_ATTRIBS = 12,
    FN_DELETE_DOMAIN = 13,
    FN_GET_PRINCIPALS = 14,
    FN_CREATE_PRINCIPAL = 15,
    FN_GET_PRPL_ATTRIBS = 16,
    FN_SET_PRPL_ATTRIBS = 17,
    FN_CHANGE_PASSWORD = 18,
    FN_DELETE_PRINCIPAL = 19,
    FN_FIND_DOMAIN = 20,
    FN_FIND_PRINCIPAL = 21,
    FN_GET_PDR_TAG = 132
};

/* Has to be a macro so that __LINE__ records the place of the failure. Its value is returned as
   the result of the failing function, so callers of the entry helpers depend on it being non-zero. */
#define FAIL(fn, code, text) at_admin_export_fail(AT_ERR_SOURCE, (fn), (code), __LINE__, (text))

static const char kInvalidPdr[] = "Invalid pdr handle";
static const char kInvalidDomain[] = "Invalid domain name";

/* The qualified domain name of a caller's text: 2 for a null or unqualifiable name. */
static int qualify(pdr_handle_t *pdr, const char *name, at_string_t *out)
{
    /* Out of memory keeps its own code, while any other failure is folded into
       ADMIN_ERR_INVALID_ARGS. On success the caller owns the string in out and must release it
       with at_strfini. */
    int rc = pdradmin_get_domainname(pdr, name, out);

    return rc == ADMIN_ERR_NOMEM ? rc : (rc != 0 ? ADMIN_ERR_INVALID_ARGS : 0);
}

/* Lists the repositories of a broker profile as a newly allocated array of handles. A null
   argument returns before the outputs are touched; later failures leave them at null and 0. */
int qlnsAtGetPDRs(void *handle, pdr_handle_t ***pdrs, int *count)
{
    pdr_handle_t **array;
    at_vector_t *v;
    atadmin_t *admin;
    int n, i;

    at_err_clear();
    if (handle == NULL || pdrs == NULL || count == NULL)
        return FAIL(FN_GET_PDRS, ADMIN_ERR_INVALID_ARGS,
                    "Invalid input: handle or pdr or count NULL");
    *pdrs = NULL;
    *count = 0;
    admin = at_client_get_broker_admin_ctx_by_type(handle);
    if (admin == NULL)
        return FAIL(FN_GET_PDRS, ADMIN_ERR_NO_BROKER_HANDLE, "Not a broker profile");
    /* Checked after the admin context is found because the audit call needs that context, and
       before any repository is fetched. */
    if (!at_admin_is_privileged()) {
        kqr_auditSecurityPermission(admin, "Admin_GetPDRs");
        return FAIL(FN_GET_PDRS, ADMIN_ERR_PERMISSION, "Only admin or root is allowed to execute");
    }
    v = atadmin_get_pdrs(admin);
    /* An empty list counts as a failure here, unlike the domain and principal listings, which
       succeed with a count of 0. */
    if (v == NULL || at_vector_size(v) <= 0)
        return FAIL(FN_GET_PDRS, ADMIN_ERR_PDR_NOT_AVAILABLE, "Failed to initiate broker's PDRs");
    n = at_vector_size(v);
    /* Only the array is new. Its elements are the pointers held in the admin context's vector, not
       copies of the repositories, so 3 repositories with 8-byte pointers need 24 bytes. */
    array = (pdr_handle_t **)at_alloc(n * (int)sizeof *array);
    if (array == NULL)
        return FAIL(FN_GET_PDRS, ADMIN_ERR_NOMEM, "Unable to allocate memory for PDRs");
    for (i = 0; i < n; i++)
        array[i] = (pdr_handle_t *)at_vector_get(v, i);
    *pdrs = array;
    *count = n;
    return 0;
}

/* Builds one record describing the repository, with the details block and the directory name
   chained to it, so the failure path has just the record to free. */
int qlnsAtGetPDAttribs(pdr_handle_t *pdr, pd_attribs_t **attribs)
{
    qlnsat_store_details_t *details;
    pd_attribs_t *rec;
    void *root;

    at_err_clear();
    if (pdr == NULL || attribs == NULL)
        return FAIL(FN_GET_PD_ATTRIBS, ADMIN_ERR_INVALID_ARGS, "pdr_handle or pd_attribs NULL");
    *attribs = NULL;
    if (pdradmin_verify_pdr(pdr) == NULL)
        return FAIL(FN_GET_PD_ATTRIBS, ADMIN_ERR_INVALID_ARGS, "Invalid pdr_handle");
    rec = (pd_attribs_t *)at_calloc((int)sizeof *rec, NULL);
    if (rec == NULL)
        return FAIL(FN_GET_PD_ATTRIBS, ADMIN_ERR_NOMEM, "PDattributes");
    /* The chain allocator takes the address of this pointer, so a separate untyped variable is
       passed and rec itself stays unchanged. */
    root = rec;
    details = (qlnsat_store_details_t *)at_calloc((int)sizeof *details, root);
    /* The details block is tested first, so its field is assigned only when it exists. A
       repository with no file path gets an empty string, not a null pointer. */
    if (details == NULL || (details->utf8_dir_name = at_chain_alloc_string_val(
                                &root, pdr->file.str != NULL ? pdr->file.str : "")) == NULL) {
        at_free(rec);
        return FAIL(FN_GET_PD_ATTRIBS, ADMIN_ERR_NOMEM, "PDattributes->pd_store_details");
    }
    details->store_type = QLNSAT_STORE_FILE;
    rec->pd_store_details = details;
    /* True for the root broker kind alone; any other kind gives false here and is told apart by
       the type field. */
    rec->is_root = pdr->kind == QLNSAT_PDR_ROOT_BROKER;
    rec->type = pdr->kind;
    *attribs = rec;
    return 0;
}

/* Repository attributes cannot be changed: the arguments are ignored and the error state is not
   cleared or set. */
int qlnsAtSetPDAttribs(pdr_handle_t *pdr, pd_attribs_t *attribs)
{
    (void)pdr;
    (void)attribs;
    return QLNSAT_ERR_NOTSUPPORTED;
}

int qlnsAtGetPDRTag(pdr_handle_t *pdr, char **tag)
{
    at_err_clear();
    /* Null arguments give the same code as a missing tag here, ADMIN_ERR_DATA_NOT_FOUND, where the
       neighbouring functions return ADMIN_ERR_INVALID_ARGS. */
    if (pdr == NULL || tag == NULL)
        return FAIL(FN_GET_PDR_TAG, ADMIN_ERR_DATA_NOT_FOUND, "pdr_handle or tag NULL");
    *tag = NULL;
    /* The handle is verified before its tag is read. An empty tag is reported as not found, so a
       successful call yields at least one character. */
    if (pdradmin_verify_pdr(pdr) == NULL || pdr->tag.len == 0)
        return FAIL(FN_GET_PDR_TAG, ADMIN_ERR_DATA_NOT_FOUND, "pdr_handle NULL");
    *tag = (char *)at_alloc(pdr->tag.len + 1);
    if (*tag == NULL)
        return FAIL(FN_GET_PDR_TAG, ADMIN_ERR_NOMEM, "Unable to alloc char array");
    /* The extra byte carries the terminator: a tag of length 5 is given 6 bytes and 6 are copied.
       This relies on the stored tag being terminated right after its counted length. */
    memcpy(*tag, pdr->tag.str, (size_t)pdr->tag.len + 1);
    return 0;
}

/* A new domain record {pdr, name} as a root block. */
static pd_domain_t *new_domain(pdr_handle_t *pdr, const char *name, void *parent)
{
    pd_domain_t *d = (pd_domain_t *)at_calloc((int)sizeof *d, parent);
    /* The name must join the chain of whichever block is the root: the parent for a list element,
       or the record itself when it stands alone. */
    void *root = parent != NULL ? parent : d;

    if (d == NULL)
        return NULL;
    d->pdr = pdr;
    d->name = at_chain_alloc_string_val(&root, name);
    if (d->name == NULL) {
        at_free(d);
        return NULL;
    }
    return d;
}

/* Collects the domain names in a temporary vector, then builds one record per name. A repository
   without domains succeeds with a null array and a count of 0, so callers must look at the count
   before using the array. */
int qlnsAtGetPDDomains(pdr_handle_t *pdr, pd_domain_t ***domains, int *count)
{
    at_vector_t *v = NULL;
    pd_domain_t **array = NULL;
    int rc, n, i;

    at_err_clear();
    if (pdr == NULL || domains == NULL || count == NULL)
        return FAIL(FN_GET_PD_DOMAINS, ADMIN_ERR_INVALID_ARGS,
                    "pdr_handle or pd_domains or count NULL");
    *domains = NULL;
    *count = 0;
    if (pdradmin_verify_pdr(pdr) == NULL)
        return FAIL(FN_GET_PD_DOMAINS, ADMIN_ERR_INVALID_ARGS, kInvalidPdr);
    if (at_vector_new(&v) != 0)
        return FAIL(FN_GET_PD_DOMAINS, ADMIN_ERR_NOMEM, "array of pdDomains");
    rc = pdradmin_listdomains(pdr, v);
    if (rc != 0) {
        at_vector_fini(v, 1);
        return FAIL(FN_GET_PD_DOMAINS, rc, "Failed to retrieve list of domains");
    }
    n = at_vector_size(v);
    if (n > 0) {
        array = (pd_domain_t **)at_calloc(n * (int)sizeof *array, NULL);
        if (array == NULL) {
            at_vector_fini(v, 1);
            return FAIL(FN_GET_PD_DOMAINS, ADMIN_ERR_NOMEM, "array of pdDomains");
        }
        for (i = 0; i < n; i++) {
            /* Passing the array as parent chains the record and its name to it, so the whole list
               is one allocation tree under the array. The record holds its own name, which is why
               the vector can be dropped after the loop. */
            array[i] = new_domain(pdr, (const char *)at_vector_get(v, i), array);
            if (array[i] == NULL) {
                at_free(array);
                at_vector_fini(v, 1);
                return FAIL(FN_GET_PD_DOMAINS, ADMIN_ERR_NOMEM, "Unable to allocate domain");
            }
        }
    }
    at_vector_fini(v, 1);
    *domains = array;
    *count = n;
    return 0;
}

/* Adds the domain, applies the optional attributes and builds the record, in that order. Each step
   runs only while rc is still 0, and later failures fall through to the shared rollback, audit and
   cleanup at the end. */
int qlnsAtCreatePDDomain(pdr_handle_t *pdr, const char *name, pd_domain_attribs_t *attribs,
                         pd_domain_t **domain)
{
    at_string_t qualified = {NULL, 0};
    const char *text = NULL;
    int rc, created = 0;

    at_err_clear();
    if (pdr == NULL || name == NULL || domain == NULL)
        return FAIL(FN_CREATE_DOMAIN, ADMIN_ERR_INVALID_ARGS,
                    "pdr_handle or utf8_pd_domain_name or pd_domain NULL");
    *domain = NULL;
    if (pdradmin_verify_pdr(pdr) == NULL)
        return FAIL(FN_CREATE_DOMAIN, ADMIN_ERR_INVALID_ARGS, kInvalidPdr);
    /* Called directly rather than through qualify, so the specific code for a bad name reaches the
       caller. A failure here returns before the audit call. */
    rc = pdradmin_get_domainname(pdr, name, &qualified);
    if (rc != 0)
        return FAIL(FN_CREATE_DOMAIN, rc, "Domain name is not correctly qualified");
    /* An authentication broker's repository refuses a domain whose qualified name is exactly
       "root". Comparing after qualification tests the name that would really be stored. The code
       is put in rc instead of being returned, so the refusal is audited too. */
    if (pdr->kind == QLNSAT_PDR_AUTH_BROKER && strcmp(qualified.str, "root") == 0) {
        rc = ADMIN_ERR_INVALID_DOMAIN;
        text = "Invalid domain name passed in AB PDR";
    }
    if (rc == 0) {
        /* An existing domain is reported, never taken over: its settings stay as they are. */
        rc = pdradmin_add_domain(pdr, qualified.str);
        /* Remembers that this call added the domain. With ADMIN_ERR_DOMAIN_EXISTS it stays 0,
           which keeps the rollback below from deleting a domain that was there before. */
        if (rc == 0)
            created = 1;
        else
            text = rc == ADMIN_ERR_DOMAIN_EXISTS ? "Domain exists" : "Unable to create PD domain";
    }
    if (rc == 0 && attribs != NULL) {
        rc = pdradmin_set_domain_attribs(pdr, qualified.str, attribs);
        if (rc != 0)
            text = "Failed to set domain attributes";
    }
    if (rc == 0) {
        *domain = new_domain(pdr, qualified.str, NULL);
        if (*domain == NULL) {
            rc = ADMIN_ERR_NOMEM;
            text = "Unable to allcoate memory domain";
        }
    }
    /* Takes the new domain out again if setting attributes or allocating the record failed. The
       result of the deletion is not looked at, so rc still holds the first failure for the audit
       and the caller. */
    if (rc != 0 && created)
        pdradmin_delete_domain(pdr, qualified.str);
    /* Invalid arguments are not audited; success and other failures are. The qualified name is
       released only after this call because both the rollback and the audit read it. */
    if (rc != ADMIN_ERR_INVALID_ARGS)
        kqr_auditCreatePDDomain(pdr, qualified.str, rc);
    at_strfini(&qualified);
    return rc != 0 ? FAIL(FN_CREATE_DOMAIN, rc, text) : 0;
}

/* A domain record's repository and qualified name, or the failure to report. */
static int domain_entry(pd_domain_t *domain, int fn, at_string_t *qualified)
{
    int rc;

    if (pdradmin_verify_pdr(domain->pdr) == NULL)
        return FAIL(fn, ADMIN_ERR_INVALID_ARGS, kInvalidPdr);
    rc = qualify(domain->pdr, domain->name, qualified);
    return rc != 0 ? FAIL(fn, rc, kInvalidDomain) : 0;
}

/* Returns a record with the qualified name and the expiry period, both chained to it. The name in
   the result can therefore differ from the text stored in the domain record. */
int qlnsAtGetPDDomainAttribs(pd_domain_t *domain, pd_domain_attribs_t **attribs)
{
    at_string_t qualified = {NULL, 0};
    pd_domain_attribs_t *rec;
    int32_t expiry = 0;
    void *root;
    int rc;

    at_err_clear();
    if (domain == NULL || attribs == NULL)
        return FAIL(FN_GET_DOMAIN_ATTRIBS, ADMIN_ERR_INVALID_ARGS,
                    "pd_domain or pd_domain_attribs NULL");
    *attribs = NULL;
    rc = domain_entry(domain, FN_GET_DOMAIN_ATTRIBS, &qualified);
    if (rc != 0)
        return rc;
    rec = (pd_domain_attribs_t *)at_calloc((int)sizeof *rec, NULL);
    root = rec;
    if (rec == NULL || (rec->name = at_chain_alloc_string_val(&root, qualified.str)) == NULL) {
        at_free(rec);
        at_strfini(&qualified);
        return FAIL(FN_GET_DOMAIN_ATTRIBS, ADMIN_ERR_NOMEM,
                    "UNable to allocate memory for domain attribute");
    }
    /* Gives the record storage for its expiry value, which is written through the pointer below. */
    if (chain_alloc_expiry_pol(rec, &rec->expiry) != 0) {
        at_free(rec);
        at_strfini(&qualified);
        return FAIL(FN_GET_DOMAIN_ATTRIBS, ADMIN_ERR_NOMEM,
                    "Unable to alloc PD domain expiry memory");
    }
    /* A failed lookup does not fail the call: the period is set to 0, discarding whatever the
       lookup may have left in the variable. */
    if (pdradmin_get_domain_expiry_period(domain->pdr, qualified.str, &expiry) != 0)
        expiry = 0;
    *rec->expiry = expiry;
    at_strfini(&qualified);
    *attribs = rec;
    return 0;
}

int qlnsAtSetPDDomainAttribs(pd_domain_t *domain, pd_domain_attribs_t *attribs)
{
    at_string_t qualified = {NULL, 0};
    int rc;

    at_err_clear();
    if (domain == NULL || attribs == NULL)
        return FAIL(FN_SET_DOMAIN_ATTRIBS, ADMIN_ERR_INVALID_ARGS,
                    "pd_domain or domain_attribs NULL");
    rc = domain_entry(domain, FN_SET_DOMAIN_ATTRIBS, &qualified);
    if (rc != 0)
        return rc;
    rc = pdradmin_set_domain_attribs(domain->pdr, qualified.str, attribs);
    /* Audited for any result of the update, including ADMIN_ERR_INVALID_ARGS, which the create and
       delete calls leave out. Failures in domain_entry have already returned by this point. */
    kqr_auditSetPD(domain->pdr, qualified.str, attribs, rc);
    at_strfini(&qualified);
    return rc != 0 ? FAIL(FN_SET_DOMAIN_ATTRIBS, rc, "qlnsAtSetPDDomainAttribs") : 0;
}

/* Deletes the domain from the repository but leaves the caller's record allocated. The record's
   name is still needed afterwards, as the text of a failure report. */
int qlnsAtDeletePDDomain(pd_domain_t *domain)
{
    at_string_t qualified = {NULL, 0};
    int rc;

    at_err_clear();
    if (domain == NULL)
        return FAIL(FN_DELETE_DOMAIN, ADMIN_ERR_INVALID_ARGS, "pd_domain is NULL");
    rc = domain_entry(domain, FN_DELETE_DOMAIN, &qualified);
    if (rc != 0)
        return rc;
    rc = pdradmin_delete_domain(domain->pdr, qualified.str);
    if (rc != ADMIN_ERR_INVALID_ARGS)
        kqr_auditDelPDDomain(domain->pdr, qualified.str, rc);
    at_strfini(&qualified);
    return rc != 0 ? FAIL(FN_DELETE_DOMAIN, rc, domain->name) : 0;
}

/* A new principal record {pdr, domain, name}, chained to parent when given. */
static pd_prpl_t *new_prpl(pdr_handle_t *pdr, const char *domain, const char *name, void *parent)
{
    pd_prpl_t *p = (pd_prpl_t *)at_calloc((int)sizeof *p, parent);
    void *root = parent != NULL ? parent : p;

    if (p == NULL)
        return NULL;
    p->pdr = pdr;
    p->domain = at_chain_alloc_string_val(&root, domain);
    p->name = at_chain_alloc_string_val(&root, name);
    /* Both strings are attempted before one test covers them. A standalone record is freed here,
       while a partly built list element is left to its parent, which the listing code frees on
       failure. */
    if (p->domain == NULL || p->name == NULL) {
        if (parent == NULL)
            at_free(p);
        return NULL;
    }
    return p;
}

/* Works like the domain listing: names go into a temporary vector, records are chained to the
   returned array, and an empty domain succeeds with a null array and a count of 0. */
int qlnsAtGetPDPrincipals(pd_domain_t *domain, pd_prpl_t ***prpls, int *count)
{
    at_string_t qualified = {NULL, 0};
    at_vector_t *v = NULL;
    pd_prpl_t **array = NULL;
    int rc, n, i;

    at_err_clear();
    if (domain == NULL || prpls == NULL || count == NULL)
        return FAIL(FN_GET_PRINCIPALS, ADMIN_ERR_INVALID_ARGS,
                    "pd_domain or pd_prpls or count is NULL");
    *prpls = NULL;
    *count = 0;
    rc = domain_entry(domain, FN_GET_PRINCIPALS, &qualified);
    if (rc != 0)
        return rc;
    rc = at_vector_new(&v) != 0 ? ADMIN_ERR_NOMEM : 0;
    if (rc == 0)
        rc = pdradmin_listusers(domain->pdr, qualified.str, v);
    /* The listing is the last use of the qualified name, so releasing it before rc is tested
       covers both outcomes. */
    at_strfini(&qualified);
    if (rc != 0) {
        at_vector_fini(v, 1);
        return FAIL(FN_GET_PRINCIPALS, rc, "Unable to list principals in the given domain");
    }
    n = at_vector_size(v);
    if (n > 0) {
        array = (pd_prpl_t **)at_calloc(n * (int)sizeof *array, NULL);
        if (array == NULL) {
            at_vector_fini(v, 1);
            return FAIL(FN_GET_PRINCIPALS, ADMIN_ERR_NOMEM, "Unable to allocate array of pd_prpl_t");
        }
        for (i = 0; i < n; i++) {
            /* Records take the domain text as the caller's record has it, not the qualified form.
               That is enough because prpl_entry qualifies it again whenever the record is used. */
            array[i] = new_prpl(domain->pdr, domain->name, (const char *)at_vector_get(v, i), array);
            if (array[i] == NULL) {
                at_free(array);
                at_vector_fini(v, 1);
                return FAIL(FN_GET_PRINCIPALS, ADMIN_ERR_NOMEM, "Unable to allocate pd_prpl_t");
            }
        }
    }
    at_vector_fini(v, 1);
    *prpls = array;
    *count = n;
    return 0;
}

/* Follows the same pattern as domain creation: add, set optional attributes, build the record,
   then undo, audit and clean up. The password is passed on only to the call that adds the user. */
int qlnsAtCreatePDPrincipal(pd_domain_t *domain, const char *name, const char *password,
                            pd_prpl_attribs_t *attribs, pd_prpl_t **prpl)
{
    at_string_t qualified = {NULL, 0};
    const char *text = NULL;
    int rc, created = 0;

    at_err_clear();
    if (domain == NULL || name == NULL || password == NULL || prpl == NULL)
        return FAIL(FN_CREATE_PRINCIPAL, ADMIN_ERR_INVALID_ARGS,
                    "pd_domain or utf8_pd_prpl_name or passwd or pd_prpl NULL");
    *prpl = NULL;
    rc = domain_entry(domain, FN_CREATE_PRINCIPAL, &qualified);
    if (rc != 0)
        return rc;
    /* An existing principal is reported and keeps its password: creating never resets one. */
    rc = pdradmin_add_user(domain->pdr, name, password, qualified.str);
    if (rc == 0)
        created = 1;
    else
        text = rc == ADMIN_ERR_PRPL_EXISTS ? "Principal exists"
                                           : "Unable to create principal in the give domain";
    /* Null attributes mean none are set, and the new principal is still created successfully. */
    if (rc == 0 && attribs != NULL) {
        rc = pdradmin_set_user_attribs(domain->pdr, name, qualified.str, attribs);
        if (rc != 0)
            text = "Unable to set principal attribs";
    }
    if (rc == 0) {
        *prpl = new_prpl(domain->pdr, domain->name, name, NULL);
        if (*prpl == NULL) {
            rc = ADMIN_ERR_NOMEM;
            text = "Unable to allocate pd_prpl_t";
        }
    }
    /* Removes the principal only if this call added it. When the add itself reports
       ADMIN_ERR_PRPL_EXISTS, created is 0 and the existing principal is left alone. */
    if (rc != 0 && created)
        pdradmin_delete_user(domain->pdr, name, qualified.str);
    if (rc != ADMIN_ERR_INVALID_ARGS)
        kqr_auditCreatePrpl(domain->pdr, qualified.str, name, rc);
    at_strfini(&qualified);
    return rc != 0 ? FAIL(FN_CREATE_PRINCIPAL, rc, text) : 0;
}

/* A principal record's repository, qualified domain and name, or the failure to report. */
static int prpl_entry(pd_prpl_t *prpl, int fn, const char *null_name_text, at_string_t *qualified)
{
    int rc;

    if (pdradmin_verify_pdr(prpl->pdr) == NULL)
        return FAIL(fn, ADMIN_ERR_INVALID_ARGS, kInvalidPdr);
    if (prpl->name == NULL)
        return FAIL(fn, ADMIN_ERR_INVALID_ARGS, null_name_text);
    rc = qualify(prpl->pdr, prpl->domain, qualified);
    return rc != 0 ? FAIL(fn, rc, kInvalidDomain) : 0;
}

int qlnsAtGetPDPrincipalAttribs(pd_prpl_t *prpl, pd_prpl_attribs_t **attribs)
{
    at_string_t qualified = {NULL, 0};
    pd_prpl_attribs_t *rec;
    void *root;
    int rc;

    at_err_clear();
    if (prpl == NULL || attribs == NULL)
        return FAIL(FN_GET_PRPL_ATTRIBS, ADMIN_ERR_INVALID_ARGS, "pd_prpl or prpl_attribs NULL");
    *attribs = NULL;
    rc = prpl_entry(prpl, FN_GET_PRPL_ATTRIBS, "prpl_name is NULL", &qualified);
    if (rc != 0)
        return rc;
    /* The record and its name are allocated before the lookup, and the expiry storage after them,
       so get_user_attribs receives a record whose pointers are already set up. */
    rec = (pd_prpl_attribs_t *)at_calloc((int)sizeof *rec, NULL);
    root = rec;
    if (rec == NULL || (rec->name = at_chain_alloc_string_val(&root, prpl->name)) == NULL) {
        at_free(rec);
        at_strfini(&qualified);
        return FAIL(FN_GET_PRPL_ATTRIBS, ADMIN_ERR_NOMEM, "Unable to allocate prpl_attribs");
    }
    if (chain_alloc_expiry_pol(rec, &rec->expiry) != 0) {
        at_free(rec);
        at_strfini(&qualified);
        return FAIL(FN_GET_PRPL_ATTRIBS, ADMIN_ERR_NOMEM,
                    "Unable to allocate memory for PrplAttribs->expiry");
    }
    rc = pdradmin_get_user_attribs(prpl->pdr, prpl->name, qualified.str, rec);
    at_strfini(&qualified);
    /* Unlike the domain's expiry lookup, a failure here fails the call. The record is freed and
       the output remains null. */
    if (rc != 0) {
        at_free(rec);
        return FAIL(FN_GET_PRPL_ATTRIBS, rc, "Failed to get user's attributes");
    }
    *attribs = rec;
    return 0;
}

int qlnsAtSetPDPrincipalAttribs(pd_prpl_t *prpl, pd_prpl_attribs_t *attribs)
{
    at_string_t qualified = {NULL, 0};
    int rc;

    at_err_clear();
    if (prpl == NULL || attribs == NULL)
        return FAIL(FN_SET_PRPL_ATTRIBS, ADMIN_ERR_INVALID_ARGS, "pd_prpl or prpl_attribs NULL");
    rc = prpl_entry(prpl, FN_SET_PRPL_ATTRIBS, "Invalid prpl_name", &qualified);
    if (rc != 0)
        return rc;
    rc = pdradmin_set_user_attribs(prpl->pdr, prpl->name, qualified.str, attribs);
    /* Runs before the qualified name is released and before the result is returned, so failed
       updates are recorded as well, except those with invalid arguments. */
    if (rc != ADMIN_ERR_INVALID_ARGS)
        kqr_auditUpdatePrpl(prpl->pdr, prpl->name, qualified.str, attribs, rc);
    at_strfini(&qualified);
    return rc != 0 ? FAIL(FN_SET_PRPL_ATTRIBS, rc, "Failed to set user's attribs") : 0;
}

/* Authenticates with the old password when one is given, then stores the new one. Both steps share
   rc, so a failed authentication skips the change but still reaches the audit call. */
int qlnsAtChangePassword(pd_prpl_t *prpl, const char *old_password, const char *new_password,
                         const char *repeated_password)
{
    at_string_t qualified = {NULL, 0};
    const char *text = NULL;
    int rc;

    at_err_clear();
    if (prpl == NULL || new_password == NULL || repeated_password == NULL)
        return FAIL(FN_CHANGE_PASSWORD, ADMIN_ERR_INVALID_ARGS,
                    "pd_prpl or new_passwd or repeated_new_passwd NULL");
    /* Compared before the record is examined, so a mismatch returns its own code with no message
       text and no audit entry. */
    if (strcmp(new_password, repeated_password) != 0)
        return FAIL(FN_CHANGE_PASSWORD, ADMIN_ERR_NEW_PASSWORD_MISMATCH, NULL);
    rc = prpl_entry(prpl, FN_CHANGE_PASSWORD, "Unable to strinit username", &qualified);
    if (rc != 0)
        return rc;
    if (old_password != NULL) {
        rc = pdradmin_authenticate_user(prpl->pdr, prpl->name, old_password, qualified.str);
        if (rc != 0)
            text = "Unable to authenticate user";
    }
    if (rc == 0) {
        rc = pdradmin_change_pwd(prpl->pdr, prpl->name, new_password, qualified.str);
        if (rc != 0)
            text = "Unable to change the user password";
    }
    if (rc != ADMIN_ERR_INVALID_ARGS)
        kqr_auditChangePwd(prpl->pdr, qualified.str, prpl->name, rc);
    at_strfini(&qualified);
    return rc != 0 ? FAIL(FN_CHANGE_PASSWORD, rc, text) : 0;
}

/* Removes the principal from the repository; the caller's record is not freed and remains the
   caller's to release. */
int qlnsAtDeletePDPrincipal(pd_prpl_t *prpl)
{
    at_string_t qualified = {NULL, 0};
    int rc;

    at_err_clear();
    if (prpl == NULL)
        return FAIL(FN_DELETE_PRINCIPAL, ADMIN_ERR_INVALID_ARGS, "pd_prpl is NULL");
    rc = prpl_entry(prpl, FN_DELETE_PRINCIPAL, "Invalid prpl_name", &qualified);
    if (rc != 0)
        return rc;
    rc = pdradmin_delete_user(prpl->pdr, prpl->name, qualified.str);
    if (rc != ADMIN_ERR_INVALID_ARGS)
        kqr_auditDelPrpl(prpl->pdr, qualified.str, prpl->name, rc);
    at_strfini(&qualified);
    return rc != 0 ? FAIL(FN_DELETE_PRINCIPAL, rc, "qlnsAtDeletePDPrincipal") : 0;
}

/* Looks a domain up without creating it. A name that cannot be qualified gives an invalid-argument
   error, while a well-formed but unknown one gives ADMIN_ERR_DATA_NOT_FOUND. */
int qlnsAtFindPDDomain(pdr_handle_t *pdr, const char *name, pd_domain_t **domain)
{
    at_string_t qualified = {NULL, 0};
    int rc;

    at_err_clear();
    if (pdr == NULL || name == NULL || domain == NULL)
        return FAIL(FN_FIND_DOMAIN, ADMIN_ERR_INVALID_ARGS,
                    "pdr_handle or utf8_pd_domain_name or pd_domain NULL");
    *domain = NULL;
    if (pdradmin_verify_pdr(pdr) == NULL)
        return FAIL(FN_FIND_DOMAIN, ADMIN_ERR_INVALID_ARGS, kInvalidPdr);
    rc = qualify(pdr, name, &qualified);
    if (rc != 0)
        return FAIL(FN_FIND_DOMAIN, rc, kInvalidDomain);
    if (!pdradmin_is_domain_exists(pdr, qualified.str)) {
        at_strfini(&qualified);
        return FAIL(FN_FIND_DOMAIN, ADMIN_ERR_DATA_NOT_FOUND, name);
    }
    *domain = new_domain(pdr, qualified.str, NULL);
    /* The record has its own name by now, so the temporary can go whether or not the allocation
       worked. A failed allocation has already left the output null. */
    at_strfini(&qualified);
    return *domain == NULL ? FAIL(FN_FIND_DOMAIN, ADMIN_ERR_NOMEM, "Unable to allocate pd_domain")
                           : 0;
}

/* Finds a principal by domain and name and returns a standalone record. It stores the qualified
   domain, unlike the listing and create calls, which keep the text from the caller's domain
   record. */
int qlnsAtFindPDPrincipal(pdr_handle_t *pdr, const char *domain, const char *name,
                          pd_prpl_t **prpl)
{
    at_string_t qualified = {NULL, 0};
    int rc;

    at_err_clear();
    if (pdr == NULL || domain == NULL || name == NULL || prpl == NULL)
        return FAIL(FN_FIND_PRINCIPAL, ADMIN_ERR_INVALID_ARGS,
                    "pdr_handle or utf8_pd_domain_name or utf8_pd_prpl_name or pd_prpl NULL");
    *prpl = NULL;
    if (pdradmin_verify_pdr(pdr) == NULL)
        return FAIL(FN_FIND_PRINCIPAL, ADMIN_ERR_INVALID_ARGS, kInvalidPdr);
    rc = qualify(pdr, domain, &qualified);
    if (rc != 0)
        return FAIL(FN_FIND_PRINCIPAL, rc, kInvalidDomain);
    /* The name is looked up as given; only the domain is qualified. */
    if (!pdradmin_is_user_exists(pdr, name, qualified.str)) {
        at_strfini(&qualified);
        return FAIL(FN_FIND_PRINCIPAL, ADMIN_ERR_DATA_NOT_FOUND, "Failed to find user");
    }
    *prpl = new_prpl(pdr, qualified.str, name, NULL);
    at_strfini(&qualified);
    return *prpl == NULL ? FAIL(FN_FIND_PRINCIPAL, ADMIN_ERR_NOMEM, "Unable to allocate pd_prpl")
                         : 0;
}
