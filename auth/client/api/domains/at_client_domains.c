/* Checks the caller's arguments, finds the object behind the library handle that can do the work,
   and turns its result into a return code with an error record. The domain map and the broker
   lookup go through the credential manager's method table, questions put to a broker go through
   the protocol object's table, and the debug level goes to the profile's configuration. The
   listing calls set their outputs to null and 0 before they ask, so a later failure leaves the
   caller nothing to free. Deleting a map entry and changing the debug level also hand their
   outcome to the audit. */
#define AT_ERR_SOURCE "at_client_api"
/*
 * Exports for domains, brokers and the domain-to-broker map, broker administration over the
 * protocol, and the broker profile's debug level. Each clears the calling thread's error stack
 * on entry and, before returning a failure, pushes its own record, writes the stack to the log
 * and empties it.
 */
#include "client/api/domains/at_client_domains.h"

#include <string.h>

#include "client/api/at_client_handle.h"
#include "client/brokeradmin/at_admin.h"
#include "client/brokeradmin/kqr_audit.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/logging/at_log.h"
#include "qlnsat_api.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* The numbers go into the error records to tell the calls apart. Cluster, snapshot, quiesce and
   debug level have none of their own and share FN_UNNUMBERED. */
enum {
    FN_UNNUMBERED = 0,
    FN_GET_BROKER_INFOS = 205,
    FN_GET_DOMAIN_INFOS = 206,
    FN_ADD_ENTRY = 207,
    FN_DELETE_ENTRY = 208,
    FN_POPULATE = 209,
    FN_GET_ENTRIES = 210,
    FN_PULL_ATTRS = 234,
    FN_PUSH_ATTRS = 235
};

/* Hands rc back unchanged, so a caller can leave with a single return statement. */
static int report(int fn, int rc, const char *text)
{
    /* The order matters: the record must be on the stack before the stack is written out, and
       emptying comes last. Records pushed further down since the export's entry are still there
       and go out together with this one. */
    AT_ERR_PUT(AT_LIB_API, fn, rc, text);
    utils_report_sslerr1(1);
    at_err_clear();
    return rc;
}

/* A bare cast without a check: the exports test the handle for null before they use it. */
#define H(h) ((at_client_handle_t *)(h))

/* The handle's protocol object, or null (no protocol in this build). */
static const at_protocol_method_t *protocol_of(void *handle)
{
    at_protocol_t *p = H(handle)->protocol;
    return p != NULL ? p->method : NULL;
}

/* A broker with a host is asked by name through get_domain_infos_ex; with a null broker, a null
   host or an empty host the protocol's get_domain_infos is used instead. */
int qlnsAtGetDomainInfos(void *handle, const qlnsat_brokerinfo_t *broker,
                         qlnsat_domaininfo_t **domains, int *count)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    if (handle == NULL || domains == NULL || count == NULL)
        return report(FN_GET_DOMAIN_INFOS, QLNSAT_ERR_INVALIDARG, "handle or domaininfos is NULL");
    *domains = NULL;
    *count = 0;
    m = protocol_of(handle);
    /* Both methods must be there, although one call uses just one of them, so the answer does not
       depend on whether a broker was named. */
    if (m == NULL || m->get_domain_infos == NULL || m->get_domain_infos_ex == NULL)
        return report(FN_GET_DOMAIN_INFOS, QLNSAT_ERR_NOTSUPPORTED, "no broker protocol");
    if (broker != NULL && broker->host != NULL && broker->host[0] != '\0')
        rc = m->get_domain_infos_ex(H(handle), broker, domains, count);
    else
        rc = m->get_domain_infos(H(handle), domains, count);
    /* Success with nothing found is turned into a failure: a protocol result of 0 with a count of
       0 reaches the caller as QLNSAT_ERR_NOSUCHDOMAIN with a null array. */
    if (rc == 0 && *count == 0) {
        /* No domain is a failure of its own kind: reported, without a record of this call. */
        at_free(*domains);
        *domains = NULL;
        utils_report_sslerr1(1);
        at_err_clear();
        return QLNSAT_ERR_NOSUCHDOMAIN;
    }
    return rc != 0 ? report(FN_GET_DOMAIN_INFOS, rc, "qlnsAtGetDomainInfos") : 0;
}

/* Both the name and the type of the domain are required, since the pair is what the credential
   manager looks up. Unlike qlnsAtGetDomainInfos, a result of 0 is passed on whatever the count is. */
int qlnsAtGetBrokerInfos(void *handle, const qlnsat_domaininfo_t *domain,
                         qlnsat_brokerinfo_t **brokers, int *count)
{
    qlnsat_credmgr_t *cm;
    int rc;

    at_err_clear();
    if (handle == NULL || domain == NULL || domain->domaintype == NULL ||
        domain->domainname == NULL || brokers == NULL || count == NULL)
        return report(FN_GET_BROKER_INFOS, QLNSAT_ERR_INVALIDARG,
                      "handle, or domaininfo, or domaininfo's domainname or domaintype, or "
                      "brokerinfos, or count NULL");
    *brokers = NULL;
    *count = 0;
    cm = at_client_get_cred_mgr_ctx(H(handle));
    if (cm == NULL)
        return report(FN_GET_BROKER_INFOS, QLNSAT_ERR_INVALIDARG, "Invalid handle NULL");
    rc = cm->method->get_brokerinfo(cm, domain, brokers, count);
    return rc != 0 ? report(FN_GET_BROKER_INFOS, rc, "qlnsAtGetBrokerInfos") : 0;
}

/* Tests the entry pointer alone; the domain and broker inside it go to the credential manager as
   they are, and its code comes back unchanged. */
int qlnsAtAddDomainInfoEntry(void *handle, const qlnsat_domain_broker_entry_t *entry, int scope)
{
    qlnsat_credmgr_t *cm;
    int rc;

    at_err_clear();
    if (handle == NULL || entry == NULL)
        return report(FN_ADD_ENTRY, QLNSAT_ERR_INVALIDARG, "domain_broker_entry NULL");
    cm = at_client_get_cred_mgr_ctx(H(handle));
    if (cm == NULL)
        return report(FN_ADD_ENTRY, QLNSAT_ERR_INVALIDARG, "Invalid handle NULL");
    rc = cm->method->add_domain_broker_entry(cm, entry, scope);
    return rc != 0 ? report(FN_ADD_ENTRY, rc, "qlnsAtAddDomainInfoEntry") : 0;
}

int qlnsAtDeleteDomainInfoEntry(void *handle, const qlnsat_domain_broker_entry_t *entry,
                                int scope)
{
    qlnsat_credmgr_t *cm;
    int rc;

    at_err_clear();
    if (handle == NULL || entry == NULL)
        return report(FN_DELETE_ENTRY, QLNSAT_ERR_INVALIDARG, "domain_broker_entry NULL");
    cm = at_client_get_cred_mgr_ctx(H(handle));
    if (cm == NULL)
        return report(FN_DELETE_ENTRY, QLNSAT_ERR_INVALIDARG, "Invalid handle NULL");
    rc = cm->method->delete_domain_broker_entry(cm, entry, scope);
    /* An entry refused as invalid returns before the audit call. Other results, success as well as
       failure, go on to it, and rc tells the audit which it was. */
    if (rc == QLNSAT_ERR_INVALIDARG)
        return report(FN_DELETE_ENTRY, rc, "qlnsAtDeleteDomainInfoEntry");
    kqr_auditDelDomain(at_client_get_broker_admin_ctx(H(handle)), entry, scope, rc);
    return rc != 0 ? report(FN_DELETE_ENTRY, rc, "qlnsAtDeleteDomainInfoEntry") : 0;
}

/* Failures push a record but are neither logged nor cleared here: the calling export adds its own
   record and then writes both. The outputs are filled after the last entry is copied, so a partial
   array is not seen by the caller. */
int populate_domain_broker_entries(at_vector_t *stack, qlnsat_domain_broker_entry_t **entries,
                                   int *count)
{
    qlnsat_domain_broker_entry_t *array;
    void *root;
    int n, i;

    if (stack == NULL || entries == NULL || count == NULL)
        return AT_ERR_PUT(AT_LIB_API, FN_POPULATE, QLNSAT_ERR_INVALIDARG,
                          "entries or dom_bro_entries or count NULL");
    *entries = NULL;
    *count = 0;
    n = at_vector_size(stack);
    if (n <= 0)
        return 0;
    array = (qlnsat_domain_broker_entry_t *)at_calloc(n * (int)sizeof *array, NULL);
    if (array == NULL)
        return AT_ERR_PUT(AT_LIB_API, FN_POPULATE, QLNSAT_ERR_NOMEM,
                          "Unable to alloc array of qlnsat_domain_broker_entry_t");
    /* A second variable, because at_chain_alloc_string_val takes the address of its root; array
       stays the pointer for indexing and freeing. */
    root = array;
    for (i = 0; i < n; i++) {
        const qlnsat_domain_broker_entry_t *e =
            (const qlnsat_domain_broker_entry_t *)at_vector_get(stack, i);
        const char *fail = NULL;
        /* The default fits the allocation branches below; the branch for a bad entry replaces it. */
        int code = QLNSAT_ERR_NOMEM;

        /* The chain stops at the first step that fails, and its order is needed: a record is
           allocated before the texts that are stored in it. A null text in the source is skipped
           and does not count as a failed copy. */
        if (e == NULL || e->domain == NULL || e->broker == NULL) {
            fail = "entry in the stack is NULL which it shouldn't be";
            code = QLNSAT_ERR_INVALIDARG;
        } else if ((array[i].domain = (qlnsat_domaininfo_t *)at_calloc(
                        (int)sizeof *array[i].domain, root)) == NULL) {
            fail = "Unable to alloc qlnsat_domaininfo_t";
        } else if ((e->domain->domainname != NULL &&
                    (array[i].domain->domainname =
                         at_chain_alloc_string_val(&root, e->domain->domainname)) == NULL) ||
                   (e->domain->domaintype != NULL &&
                    (array[i].domain->domaintype =
                         at_chain_alloc_string_val(&root, e->domain->domaintype)) == NULL)) {
            fail = "Unable to alloc qlnsat_domaininfo_t";
        } else if ((array[i].broker = (qlnsat_brokerinfo_t *)at_calloc(
                        (int)sizeof *array[i].broker, root)) == NULL ||
                   (e->broker->host != NULL &&
                    (array[i].broker->host = at_chain_alloc_string_val(&root, e->broker->host)) ==
                        NULL)) {
            fail = "Unable to alloc qlnsat_brokerinfo_t";
        }
        if (fail != NULL) {
            /* One call releases the pairs copied so far too, since their records and texts hang on
               this block. */
            at_free(array);
            return AT_ERR_PUT(AT_LIB_API, FN_POPULATE, code, fail);
        }
        /* Set after the chain, because the broker record exists only once its last branch has
           passed. */
        array[i].broker->port = e->broker->port;
    }
    *entries = array;
    *count = n;
    return 0;
}

int qlnsAtGetDomainBrokerEntries(void *handle, qlnsat_domain_broker_entry_t **entries, int *count,
                                 int scope)
{
    /* Starts as null so that the cleanup below can tell whether the credential manager made a
       vector, even when it failed. */
    at_vector_t *stack = NULL;
    qlnsat_credmgr_t *cm;
    void *e;
    int rc;

    at_err_clear();
    if (handle == NULL || entries == NULL || count == NULL)
        return report(FN_GET_ENTRIES, QLNSAT_ERR_INVALIDARG, "handle or domain_broker_entry NULL");
    *entries = NULL;
    *count = 0;
    cm = at_client_get_cred_mgr_ctx(H(handle));
    if (cm == NULL)
        return report(FN_GET_ENTRIES, QLNSAT_ERR_INVALIDARG, "Invalid handle NULL");
    rc = cm->method->get_domain_broker_entries(cm, &stack, scope);
    if (rc == 0)
        rc = populate_domain_broker_entries(stack, entries, count);
    /* Runs on success and failure alike. The caller's array holds copies, so the source entries
       can go: with three entries, three pops free one block apiece, the fourth gives null and ends
       the loop, and the vector itself goes last. */
    if (stack != NULL) {
        while ((e = at_vector_pop(stack)) != NULL)
            at_free(e);
        at_vector_fini(stack, 0);
    }
    return rc != 0 ? report(FN_GET_ENTRIES, rc, "qlnsAtGetDomainBrokerEntries") : 0;
}

/* Reports no cluster: both outputs become null and the handle is tested for null but not otherwise
   used. */
int qlnsAtGetCluster(void *handle, void **first, void **second)
{
    at_err_clear();
    if (handle == NULL || first == NULL || second == NULL)
        return report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "handle NULL");
    *first = NULL;
    *second = NULL;
    return 0;
}

/* The attributes and their count are handed to the protocol method without a check here. */
int qlnsAtPushBrokerAttrs(void *handle, const qlnsat_brokerinfo_t *broker,
                          qlnsat_broker_attrib_t *attribs, int count)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    if (handle == NULL || broker == NULL)
        return report(FN_PUSH_ATTRS, QLNSAT_ERR_INVALIDARG, "handle or broker_info is NULL");
    m = protocol_of(handle);
    if (m == NULL || m->push_broker_attrs == NULL)
        return report(FN_PUSH_ATTRS, QLNSAT_ERR_NOTSUPPORTED, "no broker protocol");
    rc = m->push_broker_attrs(H(handle), broker, attribs, count);
    return rc != 0 ? report(FN_PUSH_ATTRS, rc, "qlnsAtPushBrokerAttrs") : 0;
}

/* The attributes passed in may be null as far as this function is concerned; the two outputs may
   not. */
int qlnsAtPullBrokerAttrs(void *handle, const qlnsat_brokerinfo_t *broker,
                          qlnsat_broker_attrib_t *attribs, int count,
                          qlnsat_broker_attrib_t **attribs_out, int *count_out)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    if (handle == NULL || broker == NULL || attribs_out == NULL || count_out == NULL)
        return report(FN_PULL_ATTRS, QLNSAT_ERR_INVALIDARG, "handle or broker_info is NULL");
    *attribs_out = NULL;
    *count_out = 0;
    m = protocol_of(handle);
    if (m == NULL || m->pull_broker_attrs == NULL)
        return report(FN_PULL_ATTRS, QLNSAT_ERR_NOTSUPPORTED, "no broker protocol");
    rc = m->pull_broker_attrs(H(handle), broker, attribs, count, attribs_out, count_out);
    return rc != 0 ? report(FN_PULL_ATTRS, rc, "qlnsAtPullBrokerAttrs") : 0;
}

/* The broker and directory are passed on unchecked, and the snapshot output is left to the
   protocol method to fill. */
int qlnsAtSnapShot(void *handle, const qlnsat_brokerinfo_t *broker, const char *directory,
                   int reserved, char **snapshot)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    if (handle == NULL || snapshot == NULL)
        return report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "handle or snapshot NULL");
    m = protocol_of(handle);
    if (m == NULL || m->snapshot == NULL)
        return report(FN_UNNUMBERED, QLNSAT_ERR_NOTSUPPORTED, "no broker protocol");
    rc = m->snapshot(H(handle), broker, directory, reserved, snapshot);
    return rc != 0 ? report(FN_UNNUMBERED, rc, "qlnsAtSnapshot") : 0;
}

int qlnsAtQuiesce(void *handle, const qlnsat_brokerinfo_t *broker, const char *name, char **text)
{
    const at_protocol_method_t *m;
    int rc;

    at_err_clear();
    if (handle == NULL || text == NULL)
        return report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "handle or dirname NULL");
    m = protocol_of(handle);
    if (m == NULL || m->quiesce == NULL)
        return report(FN_UNNUMBERED, QLNSAT_ERR_NOTSUPPORTED, "no broker protocol");
    rc = m->quiesce(H(handle), broker, name, text);
    return rc != 0 ? report(FN_UNNUMBERED, rc, "qlnsAtQuiesce") : 0;
}

int qlnsAtSetBrokerDebugLevel(void *handle, int level)
{
    atconfig_t *config;
    atadmin_t *admin;
    adi_field_t old_field, new_field;
    int32_t old = 0, value = level;
    int rc;

    /* A null handle returns before the error stack is touched, so it leaves no record. */
    if (handle == NULL)
        return QLNSAT_ERR_INVALIDARG;
    at_err_clear();
    config = at_client_get_lcl_cfg_ctx(H(handle));
    if (config == NULL)
        return report(FN_UNNUMBERED, QLNSAT_ERR_INVALIDARG, "Invalid handle NULL");
    admin = at_client_get_broker_admin_ctx(H(handle));
    /* Rights are tested before the profile is read, so an unprivileged caller is refused even when
       the level would not change. The admin context is fetched earlier because the refusal is
       audited through it. */
    if (!at_admin_is_privileged()) {
        kqr_auditSecurityPermission(admin, "ModifyBrokerConfig");
        return report(FN_UNNUMBERED, QLNSAT_ERR_NEEDSUPERUSER,
                      "Only admin or root is allowed to execute");
    }
    /* This read serves two ends: it gets the old level for the audit, and its failure marks the
       profile as not being a broker's. The caller gets one code for that; the read's own rc goes
       to the log. */
    rc = get_set_log_attrib(config, AT_LOG_ATTRIB_GET, AT_LOG_SECTION_BROKER, AT_LOG_KIND_INTEGER,
                            "DebugLevel", NULL, &old);
    if (rc != 0) {
        kqrlog_msg(1, "rc=[%d]. Not a broker profile", rc);
        return report(FN_UNNUMBERED, QLNSAT_ERR_NOTBROKERPROFILE, "qlnsAtSetBrokerDebugLevel");
    }
    /* Setting the level it already has writes nothing and leaves no audit record. */
    if (old == value)
        return 0;
    rc = get_set_log_attrib(config, AT_LOG_ATTRIB_SET, AT_LOG_SECTION_BROKER, AT_LOG_KIND_INTEGER,
                            "DebugLevel", &value, NULL);
    memset(&old_field, 0, sizeof old_field);
    old_field.name = "DebugLevel";
    old_field.type = ADI_FIELD_UINT;
    /* Copied after name and type are set and before the values, so the two fields differ in value
       alone. A change from 1 to 4 is audited as DebugLevel=1, DebugLevel=4; a level of -1 would
       appear as 4294967295. */
    new_field = old_field;
    old_field.value.u = (uint32_t)old;
    new_field.value.u = (uint32_t)value;
    /* Comes after the write so that rc can be recorded, which means a failed change is audited as
       well. */
    kqr_auditConfigChanged(admin, &old_field, &new_field, rc);
    return rc != 0 ? report(FN_UNNUMBERED, 1, "qlnsAtSetBrokerDebugLevel") : 0;
}
