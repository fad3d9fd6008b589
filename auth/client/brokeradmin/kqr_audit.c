/* Turns the broker section's audit settings into an audit context on the handle, and the results
   of administrative operations into events written to that context. A start has to come first,
   since the writers drop their events while the handle has no live context. A writer that is given
   a result runs after the operation: it gives up on missing arguments, reports a refusal for
   missing rights as an authorization event, and otherwise chooses between a success and a failure
   event. Repository writers reach the context through the repository's owner. The writers return
   nothing, so a failed write shows only in the log. */
#define AT_ERR_SOURCE "kqr_audit"
/*
 * The audit events of the administrative operations and the start of a broker administration
 * handle's audit context from the broker section's settings.
 */
#include "client/brokeradmin/kqr_audit.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "client/brokeradmin/atadmin.h"
#include "client/brokeradmin/pdradmin.h"
#include "client/common/at_string.h"
#include "client/utils/at_utils.h"
#include "qlnsat_cert.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* The location of the most recent start, for trust set-ups that name no broker host. */
static char g_last_location[ADI_MAX_TEXT + 1];
/* Guards g_last_location, which all handles in the process share: the latest start overwrites what
   an earlier one left, whichever handle it was for. */
static pthread_mutex_t g_last_location_mutex = PTHREAD_MUTEX_INITIALIZER;

/* Hands out a copy private to the calling thread, so the text cannot change under the caller when
   another thread starts auditing. The pointer must not be freed, and the next call on the same
   thread overwrites what it points to. Before any start has stored a location the text is empty. */
const char *adi_last_location(void)
{
    static _Thread_local char copy[ADI_MAX_TEXT + 1];

    pthread_mutex_lock(&g_last_location_mutex);
    memcpy(copy, g_last_location, sizeof copy);
    pthread_mutex_unlock(&g_last_location_mutex);
    return copy;
}

/* Text longer than ADI_MAX_TEXT is cut, and the result is always terminated, which lets
   adi_last_location copy the whole buffer blindly. */
static void set_last_location(const char *location)
{
    pthread_mutex_lock(&g_last_location_mutex);
    snprintf(g_last_location, sizeof g_last_location, "%s", location);
    pthread_mutex_unlock(&g_last_location_mutex);
}

/* Starting and stopping */

static int read_text(atadmin_t *h, const char *name, at_string_t *out)
{
    /* A value counts as read only when the call succeeded and left a text, so callers may use
       out->str without a null check. The caller must have checked h->config. */
    return adminreg_get_string(h->config, &h->section, name, out) == 0 && out->str != NULL;
}

static int read_int(atadmin_t *h, const char *name, int32_t *out)
{
    return adminreg_get_int_val(h->config, &h->section, name, out) == 0;
}

/* Gathers location, level, store and destination from the broker section, falling back to a
   default for each value that is absent, and opens the context with them. A context that is
   already live is kept as it is, so changed settings take effect only after kqr_auditStop and a
   new start. */
void kqr_auditStart(atadmin_t *h)
{
    char location[ADI_MAX_TEXT + 1];
    at_string_t name = {NULL, 0}, text = {NULL, 0}, dest = {NULL, 0};
    adi_settings_t settings;
    int32_t v = 0, port = 0;
    int have_name = 0, have_broker_port = 0, rc;

    if (h == NULL) {
        kqrlog_msg(1, "Audit: off cuz atadmin context is NULL");
        return;
    }
    if (adi_is_live(h->audit))
        return;
    /* These defaults stand when there is no configuration store at all; the context is then still
       opened, with an empty location. */
    settings.level = ADI_LEVEL_MEDIUM;
    settings.store = ADI_STORE_SYSLOG;
    settings.product_id = ADI_DEFAULT_PRODUCT;
    settings.dest = NULL;
    location[0] = '\0';

    if (h->config != NULL) {
        /* BrokerExeName wins and supplies the host only, so its port is looked up below.
           BrokerName counts only together with a readable BrokerPort; without the port, have_name
           stays 0 and the location falls back to localhost even though a name was read. */
        if (read_text(h, "BrokerExeName", &name)) {
            have_name = 1;
        } else if (read_text(h, "BrokerName", &name) && read_int(h, "BrokerPort", &port)) {
            have_name = 1;
            have_broker_port = 1;
        }
        /* A BrokerPort of 0 is treated like a missing one, but the name read with it is kept. */
        if (!have_broker_port || port == 0) {
            /* With the IP acceptor disabled the ZNX ports are tried instead of the broker ports.
               In both branches the current port goes before the updated one, and a fixed number is
               the last resort: with BrokerExeName "b1" and no port values, the location becomes
               "b1:2821", or "b1:1556" when DisableIPAcceptor is nonzero. */
            if (read_int(h, "DisableIPAcceptor", &v) && v != 0) {
                if (!read_int(h, "CurrentZNXPort", &port) && !read_int(h, "UpdatedZNXPort", &port))
                    port = 1556;
            } else if (!read_int(h, "CurrentBrokerPort", &port) &&
                       !read_int(h, "UpdatedBrokerPort", &port)) {
                port = 2821;
            }
        }
        snprintf(location, sizeof location, "%s:%d", have_name ? name.str : "localhost",
                 (int)port);
        /* Stored before the context is opened, so the location is available to kqr_auditSetupTrust
           even if the initialization fails. */
        set_last_location(location);
        if (read_int(h, "ULProductID", &v))
            settings.product_id = v;
        if (read_text(h, "AuditLevel", &text)) {
            /* Case does not matter, and a text other than these three leaves the level at medium. */
            if (strcasecmp(text.str, "low") == 0)
                settings.level = ADI_LEVEL_LOW;
            else if (strcasecmp(text.str, "off") == 0)
                settings.level = ADI_LEVEL_OFF;
            else if (strcasecmp(text.str, "high") == 0)
                settings.level = ADI_LEVEL_HIGH;
        }
        if (read_text(h, "AuditStore", &text)) {
            if (strcasecmp(text.str, "filelog") == 0)
                settings.store = ADI_STORE_FILE;
            else if (strcasecmp(text.str, "dblog") == 0)
                settings.store = ADI_STORE_DB;
        }
        /* A configured destination is passed on for every kind of store. Only when it is missing
           do the stores differ: a file gets the default path, whose directory is created first and
           open to its owner alone. */
        if (read_text(h, "AuditLogDest", &dest)) {
            settings.dest = dest.str;
        } else if (settings.store == ADI_STORE_FILE) {
            /* Never the working directory: the file lives beside the library's other logs. */
            at_string_t dir = at_admin_cstr(ADI_LOG_DIR);
            create_path_with_mode(dir, 0700);
            settings.dest = ADI_DEFAULT_FILE;
        } else if (settings.store == ADI_STORE_DB) {
            /* A database store cannot be used without a destination, so it falls back to syslog. */
            settings.store = ADI_STORE_SYSLOG;
        }
        kqrlog_msg(1, "Audit: %s, level: %d, type: %d", location, settings.level, settings.store);
    }
    /* settings.dest may point into dest, so the strings are released only after this call. */
    rc = adi_auditInit(&h->audit, ADI_COMPONENT, location, &settings);
    if (rc != 0) {
        /* With a null context live_ctx yields NULL, so later events are dropped and the
           administrative operations themselves go on unaffected. */
        h->audit = NULL;
        kqrlog_msg(1, "Audit: init failed");
    }
    at_strfini(&name);
    at_strfini(&text);
    at_strfini(&dest);
}

void kqr_auditStop(atadmin_t *h)
{
    if (h != NULL)
        adi_auditFini(&h->audit);
}

void kqr_setAuditInfo(atadmin_t *h, const char *service)
{
    if (h != NULL && adi_is_live(h->audit) && adi_setServiceContext(h->audit, service) != 0)
        kqrlog_msg(1, "Audit: setcontext failed");
}

/* Writing */

static adi_context_t *live_ctx(atadmin_t *h)
{
    /* The common gate of the writers: a null handle and a context that is not live look the same
       to them, so callers need not know whether auditing is on. */
    return h != NULL && adi_is_live(h->audit) ? h->audit : NULL;
}

/* The variable arguments must match the event's template in number, order and type. The compiler
   cannot check this, because the template is looked up by event number at run time. A negative
   result from the write is an error; any other is logged as the byte count. */
static void write_event(adi_context_t *ctx, const adi_fields_t *fields, int event,
                        const char *category, const char *log_name, ...)
{
    const adi_event_t *e = adi_event(event);
    va_list ap;
    int rc;

    va_start(ap, log_name);
    rc = adi_auditWriteV(ctx, fields, event, e->min_level, e->severity, category, e->argc,
                         e->template_text, ap);
    va_end(ap);
    if (rc < 0)
        kqrlog_msg(1, "%s failed. Event=%d,Err=%d", log_name, event, rc);
    else
        kqrlog_msg(3, "%s,event %d wrote %d bytes", log_name, event, rc);
}

/* The refusal for missing administrator rights, as the administration layer (3) or the API
 * (0x603C) reports it. */
static int is_permission_failure(int result, int admin_code_too)
{
    /* Code 3 means a refusal only where the result is an administration code. Callers that pass 0
       for admin_code_too get API results, so a 3 there is an ordinary failure: kqr_auditRmTrust
       with result 3 writes AT_RMVTRUST_FAIL. */
    return result == QLNSAT_ERR_NEEDSUPERUSER || (admin_code_too && result == 3);
}

void kqr_auditSecurityPermission(atadmin_t *h, const char *operation)
{
    adi_context_t *ctx = live_ctx(h);

    if (ctx == NULL || operation == NULL)
        return;
    write_event(ctx, NULL, AT_SECURITY_PERM, "Authorization", "auditSecurityPermission",
                operation);
}

/* Copies attributes into a fields record: types 1 and 2 kept, every other type as text. */
static void add_field(adi_fields_t *f, const adi_field_t *in)
{
    adi_field_t *out;

    /* Fields beyond the record's capacity are left out and the event is still written. */
    if (f->count >= ADI_MAX_FIELDS)
        return;
    out = &f->entry[f->count++];
    *out = *in;
    if (in->type != ADI_FIELD_INT && in->type != ADI_FIELD_UINT)
        out->type = ADI_FIELD_TEXT;
}

void kqr_auditConfigChanged(atadmin_t *h, const adi_field_t *old_field,
                            const adi_field_t *new_field, int result)
{
    adi_context_t *ctx = live_ctx(h);
    adi_fields_t fields;

    if (ctx == NULL)
        return;
    if (is_permission_failure(result, 1)) {
        kqr_auditSecurityPermission(h, "ModifyBrokerConfig");
        return;
    }
    fields.count = 0;
    /* Old and new value are recorded as a pair, old first. If either one or its name is missing,
       neither is added and the event goes out without fields. */
    if (old_field != NULL && new_field != NULL && old_field->name != NULL &&
        new_field->name != NULL) {
        add_field(&fields, old_field);
        add_field(&fields, new_field);
    }
    write_event(ctx, &fields, result == 0 ? AT_CONFIG_SRV : AT_MOD_CONF_FAILED, "ATconfig",
                "auditConfigChanged");
}

void kqr_auditSetPluginAttribs(qlnsat_plugininfo_t *plugin, const adi_field_t *in, int count,
                               int result)
{
    const char *name;
    adi_context_t *ctx;
    adi_fields_t fields;
    int i;

    if (plugin == NULL || (ctx = live_ctx(plugin->owner)) == NULL)
        return;
    name = pluginsadm_get_plugin_name(plugin);
    if (name == NULL)
        return;
    if (is_permission_failure(result, 1)) {
        kqr_auditSecurityPermission(plugin->owner, "SetPluginAttributes");
        return;
    }
    /* A failed change names the plug-in only; the attributes that were not applied are not
       recorded. */
    if (result != 0) {
        write_event(ctx, NULL, AT_MOD_PLUGIN_FAILED, "Plugin Management", "auditSetPluginAttribs",
                    name);
        return;
    }
    fields.count = 0;
    for (i = 0; in != NULL && i < count; i++)
        add_field(&fields, &in[i]);
    write_event(ctx, &fields, AT_MOD_PLUGIN, "Plugin Management", "auditSetPluginAttribs", name);
}

void kqr_auditRmTrust(atadmin_t *h, const char *credential_name, int result)
{
    adi_context_t *ctx = live_ctx(h);

    if (ctx == NULL || credential_name == NULL)
        return;
    if (is_permission_failure(result, 0)) {
        kqr_auditSecurityPermission(h, "RemoveTrust");
        return;
    }
    write_event(ctx, NULL, result == 0 ? AT_RMVTRUST : AT_RMVTRUST_FAIL, "systrust",
                "auditRmTrust", credential_name);
}

void kqr_auditSetStore(atadmin_t *h, const struct qlnsat_store_details_s *details, int result)
{
    adi_context_t *ctx = live_ctx(h);
    const char *type, *where;

    if (ctx == NULL || details == NULL)
        return;
    if (is_permission_failure(result, 0)) {
        kqr_auditSecurityPermission(h, "SetCredStore");
        return;
    }
    if (result != 0) {
        write_event(ctx, NULL, AT_SETCREDSTORE_FAIL, "ATConfig_CredStore", "auditSetStore",
                    result);
        return;
    }
    /* Only a file store has a place of its own to report, its directory; the other kinds repeat
       the type as the location. */
    if (details->store_type == QLNSAT_STORE_FILE) {
        type = "file";
        where = details->utf8_dir_name;
    } else if (details->store_type == QLNSAT_STORE_REGISTRY) {
        type = where = "NT_registry";
    } else {
        type = where = "memory";
    }
    write_event(ctx, NULL, AT_SETCREDSTORE, "ATConfig_CredStore", "auditSetStore", type, where,
                details->obfuscated ? "with" : "without");
}

/* Returns constant texts that the caller must not free. Levels outside 0 to 2 give "invalid", so
   an event can still be written for a rejected level. */
const char *kqr_level_text(int level)
{
    switch (level) {
    case 0:
        return "low";
    case 1:
        return "medium";
    case 2:
        return "high";
    default:
        return "invalid";
    }
}

void kqr_auditSecLevel(atadmin_t *h, int level, int result)
{
    adi_context_t *ctx = live_ctx(h);

    if (ctx == NULL)
        return;
    if (is_permission_failure(result, 0)) {
        kqr_auditSecurityPermission(h, "SetSecurityLevel");
        return;
    }
    write_event(ctx, NULL, result == 0 ? AT_SETSECLEVEL : AT_SETSECLEVEL_FAIL, "SetSecurityLevel",
                "auditSecLevel", kqr_level_text(level));
}

void kqr_auditSetupTrust(atadmin_t *h, const qlnsat_brokerinfo_t *broker, int level, int result)
{
    adi_context_t *ctx = live_ctx(h);
    char text[ADI_MAX_TEXT + 1];

    if (ctx == NULL || broker == NULL)
        return;
    if (is_permission_failure(result, 0)) {
        kqr_auditSecurityPermission(h, "SetupTrust");
        return;
    }
    /* Without a host the broker is taken to be the one of the most recent audit start, in the same
       "host:port" form. */
    if (broker->host != NULL)
        snprintf(text, sizeof text, "%s:%d", broker->host, broker->port);
    else
        snprintf(text, sizeof text, "%s", adi_last_location());
    write_event(ctx, NULL, result == 0 ? AT_ADM_SETUPTRUST : AT_ADM_SETUPTRUST_FAIL, "systrust",
                "auditSetupTrus", text, kqr_level_text(level));
}

void kqr_auditDelDomain(atadmin_t *h, const qlnsat_domain_broker_entry_t *entry, int global,
                        int result)
{
    adi_context_t *ctx = live_ctx(h);
    char broker[ADI_MAX_TEXT + 1], domain[ADI_MAX_TEXT + 1];
    const qlnsat_domaininfo_t *d;

    if (ctx == NULL || entry == NULL)
        return;
    if (is_permission_failure(result, 0)) {
        kqr_auditSecurityPermission(h, "DeleteDomainFromBrokerDomainMap");
        return;
    }
    /* Both texts start empty, so a missing broker or domain still yields an event. A domain "corp"
       of type "ldap" is written as "corp:ldap", without a type as "corp:", and a type without a
       name stands alone as "ldap". */
    broker[0] = domain[0] = '\0';
    if (entry->broker != NULL && entry->broker->host != NULL)
        snprintf(broker, sizeof broker, "%s:%d", entry->broker->host, entry->broker->port);
    d = entry->domain;
    if (d != NULL && d->domainname != NULL)
        snprintf(domain, sizeof domain, "%s:%s", d->domainname,
                 d->domaintype != NULL ? d->domaintype : "");
    else if (d != NULL && d->domaintype != NULL)
        snprintf(domain, sizeof domain, "%s", d->domaintype);
    /* The success event takes a third argument for the scope; the failure event takes two. */
    if (result == 0)
        write_event(ctx, NULL, AT_DELBDM, "DBMap", "auditDelDomain", broker, domain,
                    global ? "global" : "local");
    else
        write_event(ctx, NULL, AT_DELBDM_FAIL, "DBMap", "auditDelDomain", broker, domain);
}

/* Repository events: the repository's owner writes them. */

static adi_context_t *pdr_ctx(pdr_handle_t *pdr)
{
    return pdr != NULL ? live_ctx(pdr->owner) : NULL;
}

/* Returns 1 once it has written the refusal, which tells the caller to write nothing more. It
   reads pdr->owner unchecked, so callers must test the context from pdr_ctx first; a non-null
   context proves that pdr is not null. */
static int pdr_permission(pdr_handle_t *pdr, int result, const char *operation)
{
    if (!is_permission_failure(result, 1))
        return 0;
    kqr_auditSecurityPermission(pdr->owner, operation);
    return 1;
}

void kqr_auditDelPDDomain(pdr_handle_t *pdr, const char *domain, int result)
{
    adi_context_t *ctx = pdr_ctx(pdr);

    if (ctx == NULL || domain == NULL || pdr_permission(pdr, result, "DeletePDDomain"))
        return;
    write_event(ctx, NULL, result == 0 ? AT_DELETE_PD : AT_DELETE_PD_FAILED, "PDR",
                "auditDelPDDomain", domain);
}

void kqr_auditCreatePDDomain(pdr_handle_t *pdr, const char *domain, int result)
{
    adi_context_t *ctx = pdr_ctx(pdr);

    if (ctx == NULL || domain == NULL || pdr_permission(pdr, result, "CreatePDDomain"))
        return;
    write_event(ctx, NULL, result == 0 ? AT_CREATE_PD : AT_CREATE_PD_FAILED, "PDR",
                "auditCreatePDDomain", domain);
}

/* Takes the principal before the domain. Of the public functions below only kqr_auditUpdatePrpl
   has that order; the others take the domain first and swap the two here. */
static void prpl_event(pdr_handle_t *pdr, const char *principal, const char *domain, int result,
                       const char *operation, int ok_event, int fail_event, const char *log_name)
{
    adi_context_t *ctx = pdr_ctx(pdr);

    if (ctx == NULL || principal == NULL || domain == NULL ||
        pdr_permission(pdr, result, operation))
        return;
    write_event(ctx, NULL, result == 0 ? ok_event : fail_event, "PD_domain", log_name, principal,
                domain);
}

void kqr_auditCreatePrpl(pdr_handle_t *pdr, const char *domain, const char *principal,
                         int result)
{
    prpl_event(pdr, principal, domain, result, "CreatePrincipal", AT_CREATEACNT,
               AT_CREATEACNT_FAIL, "auditCreatePrpl");
}

void kqr_auditUpdatePrpl(pdr_handle_t *pdr, const char *principal, const char *domain,
                         const pd_prpl_attribs_t *attribs, int result)
{
    (void)attribs;
    prpl_event(pdr, principal, domain, result, "ModifyPrincipal", AT_MODACNT, AT_MODACNT_FAIL,
               "auditUpdatePrpl");
}

void kqr_auditDelPrpl(pdr_handle_t *pdr, const char *domain, const char *principal, int result)
{
    prpl_event(pdr, principal, domain, result, "RemovePrincipal", AT_RMVACNT, AT_RMACNT_FAIL,
               "auditDelPrpl");
}

void kqr_auditChangePwd(pdr_handle_t *pdr, const char *domain, const char *principal,
                        int result)
{
    prpl_event(pdr, principal, domain, result, "ChangePassword", AT_CHANGEPWD, AT_CHANGEPWD_FAIL,
               "auditChangePwd");
}

void kqr_auditSetPD(pdr_handle_t *pdr, const char *domain, const pd_domain_attribs_t *attribs,
                    int result)
{
    adi_context_t *ctx = pdr_ctx(pdr);
    const char *kind;

    /* The permission test stands last because it writes an event. Without an expiry not even a
       refusal is recorded. */
    if (ctx == NULL || domain == NULL || attribs == NULL || attribs->expiry == NULL ||
        pdr_permission(pdr, result, "SetPD"))
        return;
    kind = pdradmin_kind_name(pdr->kind);
    if (result == 0)
        write_event(ctx, NULL, AT_SETPD, "PD_domain", "auditSetPD", kind, domain,
                    *attribs->expiry);
    else
        write_event(ctx, NULL, AT_SETPD_FAIL, "PD_domain", "auditSetPD", kind, domain);
}
