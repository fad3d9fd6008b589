/* Turns a list of named attributes into a product, a version, a broker and an optional credential,
   then adds or removes one "product:version@side" entry. The two exported calls differ only in the
   op they pass down, 0 to register and 1 to unregister. The broker name picks the path: the local
   one edits a ";"-separated string in the broker configuration and audits the outcome, the remote
   one sends the entry through the protocol object. Each path builds the entry before it takes a
   lock or asks for a protocol object, and frees its own strings before it returns. */
#define AT_ERR_SOURCE "at_client_api"
/*
 * Registration of a product with the local broker (the entry list `ServiceName` of the broker
 * configuration) or with a remote broker (over the broker protocol). The list is read and
 * written in one step under the configuration's locks, so concurrent registrations lose no
 * entry; entries are compared whole, never as parts of the list's text. These two exports
 * answer with small results of their own and leave the error stack alone.
 */
#include <string.h>
#include <unistd.h>

#include "client/api/at_client_config.h"
#include "client/api/at_client_handle.h"
#include "client/api/domains/at_client_domains.h"
#include "client/brokeradmin/kqr_audit.h"
#include "client/common/at_alloc.h"
#include "client/common/at_string.h"
#include "client/utils/at_hostname.h"
#include "qlnsat_api.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* Used in three ways: as the side of a local entry, as the broker when none is named, and as the
   text that selects the local path. */
static const char kLocal[] = AT_REGISTRATION_LOCAL;

/* "product:version@side" */
static int make_entry(const char *product, const char *version, const char *side,
                      at_string_t *out)
{
    /* The chain stops at the first failed step, and the partial text is freed here, so a caller
       has nothing to release after an error. Product "A", version "1" and side "x" give "A:1@x". */
    if (at_strinit(out, product) != 0 || at_strcats(out, ":") != 0 ||
        at_strcats(out, version) != 0 || at_strcats(out, "@") != 0 ||
        at_strcats(out, side) != 0) {
        at_strfini(out);
        return QLNSAT_ERR_NOMEM;
    }
    return 0;
}

/* 1 when the ";"-separated list holds the entry as one of its parts. */
static int list_has(const char *list, const at_string_t *entry)
{
    const char *p = list;

    while (p != NULL && *p != '\0') {
        /* The length must match before the bytes are compared, so "A:1@x" does not match "A:1@xy".
           Looking for "B:2@x" in "A:1@x;B:2@x", the first part has n = 5 but other bytes; p then
           moves past it and the ";" and the second part matches. */
        size_t n = strcspn(p, ";");
        if (n == (size_t)entry->len && memcmp(p, entry->str, n) == 0)
            return 1;
        p += n;
        if (*p == ';')
            p++;
    }
    return 0;
}

/* The list without the entry (and without empty parts). */
static int list_without(const char *list, const at_string_t *entry, at_string_t *out)
{
    /* Expects a non-null list and an empty out. Every copy of the entry is dropped, not just the
       first: "A:1@x;;B:2@x;A:1@x" without "A:1@x" becomes "B:2@x". */
    const char *p = list;

    while (*p != '\0') {
        size_t n = strcspn(p, ";");
        if (n > 0 && !(n == (size_t)entry->len && memcmp(p, entry->str, n) == 0)) {
            at_string_t part = {NULL, 0};
            int rc = at_strninit(&part, p, (int)n);
            /* The separator is added only once out has text, so the result never starts or ends
               with ";". */
            if (rc == 0 && out->len > 0)
                rc = at_strcats(out, ";");
            if (rc == 0)
                rc = at_strcat(out, &part);
            at_strfini(&part);
            if (rc != 0)
                return QLNSAT_ERR_NOMEM;
        }
        p += n;
        if (*p == ';')
            p++;
    }
    return 0;
}

/* The administration handle of the broker configuration a handle registers with. */
static atadmin_t *broker_admin(at_client_handle_t *h)
{
    /* The handle's own administration context wins; the shared one is only the fallback. */
    atadmin_t *a = at_client_get_broker_admin_ctx(h);
    return a != NULL ? a : at_client_get_shared_broker_admin_ctx(h);
}

static void audit_list_change(atadmin_t *admin, const char *old_list, const char *new_list,
                              int rc)
{
    adi_field_t old_field, new_field;

    memset(&old_field, 0, sizeof old_field);
    old_field.name = AT_REGISTRATION_VALUE;
    old_field.type = ADI_FIELD_TEXT;
    /* Copied before either text is set, so both fields carry the same name and type and differ
       only in their value. */
    new_field = old_field;
    old_field.value.text = old_list;
    new_field.value.text = new_list;
    kqr_auditConfigChanged(admin, &old_field, &new_field, rc);
}

/* Reads, changes and writes the list while holding the store's thread and file locks. */
static int change_local_list(atconfig_t *c, const at_string_t *entry, int op, at_string_t *old_list,
                             at_string_t *new_list, int *removed)
{
    /* Everything starts out null so that the shared cleanup at the end can run whichever branch
       was taken. */
    at_string_t path = {NULL, 0}, name = {NULL, 0}, local = {NULL, 0};
    atconfig_section_t sec = NULL, reg = NULL;
    int rc, present;

    *removed = 0;
    if (at_strinit(&path, AT_REGISTRATION_SECTION "\\" AT_REGISTRATION_LOCAL) != 0 ||
        at_strinit(&name, AT_REGISTRATION_VALUE) != 0) {
        at_strfini(&path);
        return QLNSAT_ERR_NOMEM;
    }
    rc = atconfig_traverse_sections(c, NULL, &path, 1, &sec);
    if (rc == 0 && atconfig_get_value(c, &sec, &name, ATCONFIG_VALUE_STRING, old_list, NULL) != 0)
        at_strfini(old_list); /* none yet: empty */
    if (rc == 0) {
        present = old_list->len > 0 && list_has(old_list->str, entry);
        /* Finding the entry already there is answered with a non-zero status, which also skips the
           write below. Otherwise the old list is copied and extended: an empty list becomes
           "B:2@x", and "A:1@x" becomes "A:1@x;B:2@x". */
        if (op == 0) {
            if (present)
                rc = QLNSAT_SERVICE_REGISTERED;
            else if (at_strcpy(new_list, old_list) != 0 ||
                     (new_list->len > 0 && at_strcats(new_list, ";") != 0) ||
                     at_strcat(new_list, entry) != 0)
                rc = QLNSAT_ERR_NOMEM;
        } else if (!present) {
            rc = QLNSAT_SERVICE_NOT_REGISTERED;
        } else {
            rc = list_without(old_list->str, entry, new_list);
        }
    }
    if (rc == 0 && op == 1 && new_list->len == 0) {
        /* The only entry: the broker's registration section of this host goes with it. */
        atconfig_release_section(c, &sec);
        /* path is reused for the parent section, because the removal works from the parent and
           takes the child's name from local. */
        at_strfini(&path);
        rc = at_strinit(&path, AT_REGISTRATION_SECTION) != 0 ||
                     at_strinit(&local, AT_REGISTRATION_LOCAL) != 0
                 ? QLNSAT_ERR_NOMEM
                 : atconfig_traverse_sections(c, NULL, &path, 0, &reg);
        if (rc == 0)
            rc = atconfig_remove_section(c, &reg, &local, 1);
        if (rc == 0)
            *removed = 1;
    } else if (rc == 0) {
        /* Reached when registering, and when unregistering leaves at least one other entry. */
        rc = atconfig_set_value(c, &sec, &name, ATCONFIG_VALUE_STRING, new_list, 0);
    }
    if (sec != NULL)
        atconfig_release_section(c, &sec);
    if (reg != NULL)
        atconfig_release_section(c, &reg);
    at_strfini(&path);
    at_strfini(&name);
    at_strfini(&local);
    return rc;
}

static int local_registration(void **handle, const char *product, const char *version, int op)
{
    at_client_handle_t *h = handle != NULL ? (at_client_handle_t *)*handle : NULL;
    at_string_t entry = {NULL, 0}, old_list = {NULL, 0}, new_list = {NULL, 0};
    atadmin_t *admin = h != NULL ? broker_admin(h) : NULL;
    atconfig_t *c;
    int rc, removed = 0;

    /* Checked before the configuration is looked up, so a caller who is not root gets this answer
       even when there is no broker. The refusal is audited, with a null admin if there is no
       handle. */
    if (geteuid() != 0) {
        kqr_auditSecurityPermission(admin, op == 0 ? "RegisterService" : "UnregisterService");
        return QLNSAT_SERVICE_NOT_ROOT;
    }
    c = h != NULL ? at_client_get_broker_config(h) : NULL;
    if (c == NULL) {
        kqrlog_msg(1, "Server Not Installed\n");
        return QLNSAT_SERVICE_NO_BROKER;
    }
    /* Built before the locks are taken, so this early return has nothing to unlock. */
    rc = make_entry(product, version, kLocal, &entry);
    if (rc != 0)
        return rc;
    /* The thread lock is taken first and the file lock inside it, and they are released in
       reverse. If the file lock fails, the list is left untouched and only the thread lock is
       given back. */
    QLNSAT_WLOCK(c->tlock);
    rc = atconfig_lock_config(c);
    if (rc == 0) {
        rc = change_local_list(c, &entry, op, &old_list, &new_list, &removed);
        atconfig_unlock_config(c);
    }
    QLNSAT_RELEASE(c->tlock);
    /* Success and codes numerically above QLNSAT_SERVICE_NO_BROKER are audited, so some failed
       changes are recorded too. This must come before the lists are freed, as the audit fields
       point into them. */
    if (rc == 0 || rc > QLNSAT_SERVICE_NO_BROKER)
        audit_list_change(admin, old_list.str != NULL ? old_list.str : "",
                          new_list.str != NULL ? new_list.str : "", rc);
    at_strfini(&entry);
    at_strfini(&old_list);
    at_strfini(&new_list);
    return rc;
}

static int remote_registration(void **handle, const char *product, const char *version,
                               const char *broker, const char *credential, int op)
{
    at_string_t host = {NULL, 0}, entry = {NULL, 0};
    at_service_record_t record;
    qlnsat_brokerinfo_t b;
    at_protocol_t *p;
    int rc;

    if (at_get_fqhostname(&host) != 0 || host.str == NULL) {
        at_strfini(&host);
        return QLNSAT_ERR_HOSTNAME;
    }
    /* The side is this machine's full host name, not the broker's. Once the entry holds it, host
       is freed and reused for the broker name. */
    rc = make_entry(product, version, host.str, &entry);
    at_strfini(&host);
    if (rc != 0)
        return rc;
    if (at_strinit(&host, broker) != 0) {
        at_strfini(&entry);
        return QLNSAT_ERR_NOMEM;
    }
    /* A build without the broker protocol has no object to send with: not available. */
    p = get_at_protocol();
    if (p == NULL || p->method == NULL || p->method->send_register_unregister == NULL) {
        /* An object that was obtained but cannot send still has to be finalized. */
        if (p != NULL && p->method != NULL)
            p->method->protocol_finalize(p);
        at_strfini(&host);
        at_strfini(&entry);
        return QLNSAT_ERR_NOTSUPPORTED;
    }
    /* b and record only borrow host and entry, so both strings must stay alive until the send has
       returned. */
    b.host = host.str;
    b.port = AT_REMOTE_BROKER_PORT;
    /* The pointer serves as a flag: non-null asks for removal, null for registration. */
    record.unregister = op == 1 ? (void *)1 : NULL;
    record.entry = &entry;
    rc = p->method->send_register_unregister(handle != NULL ? *handle : NULL, credential, &b,
                                             &record);
    p->method->protocol_finalize(p);
    at_strfini(&host);
    at_strfini(&entry);
    return rc;
}

int qlnsAtServiceModule(void **handle, qlnsat_service_attr_t *attribs, int count, int op)
{
    const char *product = NULL, *version = NULL, *broker = kLocal, *credential = NULL;
    int i;

    /* Unknown names are skipped, and a repeated name overrides the earlier one. A null attribs
       skips the loop and ends in the missing product answer below. */
    for (i = 0; attribs != NULL && i < count; i++) {
        qlnsat_service_attr_t *a = &attribs[i];

        if (a->name == NULL)
            continue;
        if (strcmp(a->name, "ProductName") == 0) {
            if (a->value == NULL) {
                kqrlog_msg(1, "Arg Product Name not defined\n");
                return QLNSAT_SERVICE_NO_PRODUCT;
            }
            product = a->value;
        } else if (strcmp(a->name, "ProductVersion") == 0) {
            if (a->value == NULL) {
                kqrlog_msg(1, "Arg Product Version not defined\n");
                return QLNSAT_SERVICE_NO_VERSION;
            }
            version = a->value;
        } else if (strcmp(a->name, "BrokerName") == 0) {
            /* A null broker name means the local broker; the replacement is also stored in the
               caller's array. */
            if (a->value == NULL)
                a->value = (char *)kLocal;
            broker = a->value;
        } else if (strcmp(a->name, "Credential") == 0) {
            if (a->value == NULL)
                a->value = (char *)kLocal;
            credential = a->value;
        }
    }
    /* An attribute that is absent gets the same code as one with a null value. The product is
       tested first, so it is the one reported when both are missing. */
    if (product == NULL) {
        kqrlog_msg(1, "Arg ProdName value not specified\n");
        return QLNSAT_SERVICE_NO_PRODUCT;
    }
    if (version == NULL) {
        kqrlog_msg(1, "Arg ProdVersion value not specified\n");
        return QLNSAT_SERVICE_NO_VERSION;
    }
    /* Only an exact match stays local. The credential plays no part there and is passed on to a
       remote broker alone. */
    if (strcmp(broker, kLocal) == 0)
        return local_registration(handle, product, version, op);
    return remote_registration(handle, product, version, broker, credential, op);
}

int qlnsAtRegisterService(void **handle, qlnsat_service_attr_t *attribs, int count)
{
    return qlnsAtServiceModule(handle, attribs, count, 0);
}

int qlnsAtUnregisterService(void **handle, qlnsat_service_attr_t *attribs, int count)
{
    return qlnsAtServiceModule(handle, attribs, count, 1);
}
