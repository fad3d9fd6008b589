/* Lists the plug-ins of a broker profile and reads or writes their settings for callers outside
   the library. The listing starts from the administration handle and yields one context for each
   plug-in; the caller passes such a context to the attribute functions and returns the array
   through qlnsAtFreePluginInfos. The getters build a record with its intervals, texts and arrays
   chained to it, so that one at_free releases the lot. The setters check arguments first and
   rights second, write, and turn what changed into audit fields. The five entry points at the end
   only answer that they are not supported. */
#define AT_ERR_SOURCE "at_pluginapi"
/*
 * The exported plug-in attribute API. Changes need administrator rights; a refusal and every
 * change (or failed change) are audited through the administration handle that owns the
 * plug-in context.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client/brokeradmin/at_admin.h"
#include "client/brokeradmin/at_admin_handle.h"
#include "client/brokeradmin/atadmin.h"
#include "client/brokeradmin/kqr_audit.h"
#include "client/brokeradmin/pluginsadm.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"
#include "qlnsat_pluginadm.h"

/* Identify the calling function in a recorded error. The values are written out and have gaps, so
   a name added in between does not renumber the others. */
enum {
    FN_GET_PLUGINS_ATTRIBS = 22,
    FN_GET_PLUGIN_INFOS = 24,
    FN_FREE_PLUGIN_INFOS = 25,
    FN_GET_PLUGIN_ATTRIBS = 29,
    FN_GET_PLUGIN_ATTRIBS_EX = 30,
    FN_SET_PLUGIN_ATTRIBS = 31,
    FN_SET_PLUGIN_ATTRIB = 33
};

#define FAIL(fn, code, text) at_admin_export_fail(AT_ERR_SOURCE, (fn), (code), __LINE__, (text))

/* The array and the contexts in it belong to the caller afterwards. A profile without plug-ins is
   reported as ADMIN_ERR_LIST_PLUGINS, not as success with a count of 0, and once the arguments are
   accepted a failure leaves *infos NULL and *count 0. */
int qlnsAtGetPluginInfos(void *handle, qlnsat_plugininfo_t ***infos, int *count)
{
    at_vector_t *v = NULL;
    pluginsadm_ctx_t *root, **array;
    atadmin_t *admin;
    int rc, n, i;

    at_err_clear();
    if (handle == NULL || infos == NULL || count == NULL)
        return FAIL(FN_GET_PLUGIN_INFOS, ADMIN_ERR_INVALID_ARGS,
                    "handle or plugininfo or count is NULL");
    *infos = NULL;
    *count = 0;
    admin = at_client_get_broker_admin_ctx_by_type(handle);
    if (admin == NULL)
        return FAIL(FN_GET_PLUGIN_INFOS, ADMIN_ERR_NO_BROKER_HANDLE, "Not a broker profile");
    root = atadmin_get_pluginctx(admin);
    if (!pluginsadm_is_valid(root))
        return FAIL(FN_GET_PLUGIN_INFOS, ADMIN_ERR_INVALID_ARGS, "Plugins Admin is NULL");
    if (at_vector_new(&v) != 0)
        return FAIL(FN_GET_PLUGIN_INFOS, ADMIN_ERR_NOMEM, "Failed to get list of plugin infos");
    rc = pluginsadm_get_plugininfos(root, v);
    n = at_vector_size(v);
    if (rc == 0 && n == 0)
        rc = ADMIN_ERR_LIST_PLUGINS;
    array = NULL;
    if (rc == 0) {
        array = (pluginsadm_ctx_t **)at_alloc(n * (int)sizeof *array);
        if (array == NULL)
            rc = ADMIN_ERR_NOMEM;
    }
    /* Until the array is handed over, the contexts are owned here: they are finished one by one,
       and the vector then goes without touching its elements. */
    if (rc != 0) {
        for (i = 0; i < n; i++)
            pluginsadm_fini((pluginsadm_ctx_t *)at_vector_get(v, i));
        at_vector_fini(v, 0);
        return FAIL(FN_GET_PLUGIN_INFOS, rc,
                    rc == ADMIN_ERR_NOMEM && n > 0 ? "Unable to allocate array PluginInfos"
                                                   : "Failed to get list of plugin infos");
    }
    for (i = 0; i < n; i++) {
        /* The order is reversed: of three contexts, the one at index 2 of the vector comes first
           in the array. */
        array[i] = (pluginsadm_ctx_t *)at_vector_get(v, n - 1 - i);
        array[i]->owner = admin;
    }
    at_vector_fini(v, 0);
    *infos = array;
    *count = n;
    return 0;
}

/* count must be the one returned with the array: a smaller value leaves contexts unreleased, a
   larger one reads past the end. Setting *infos to NULL makes a second call fail on its arguments
   and not release twice. */
int qlnsAtFreePluginInfos(qlnsat_plugininfo_t ***infos, int count)
{
    int i;

    at_err_clear();
    if (infos == NULL || *infos == NULL || count <= 0)
        return FAIL(FN_FREE_PLUGIN_INFOS, ADMIN_ERR_INVALID_ARGS, "plugininfos or count is NULL");
    for (i = 0; i < count; i++)
        pluginsadm_fini((*infos)[i]);
    at_free(*infos);
    *infos = NULL;
    return 0;
}

/* The four "CA" intervals as integers chained to root. */
static int chain_intervals(void *root, pluginsadm_ctx_t *ctx, int32_t **out)
{
    /* The order is general, user, service, web, and the callers assign the slots by it. On failure
       some slots may be unset; the integers already made go when the caller frees root. */
    int rc = 0, i;

    for (i = 0; i < 4 && rc == 0; i++)
        rc = chain_alloc_expiry_pol(root, &out[i]);
    if (rc == 0)
        rc = pluginsadm_get_pd_expiry(ctx, out[0], out[1], out[2], out[3]);
    return rc;
}

/* The served domains as an array of records chained to root. */
static int chain_domaininfos(void *root, pluginsadm_ctx_t *ctx, qlnsat_domaininfo_t **out,
                             int *count)
{
    at_vector_t *v = NULL;
    qlnsat_domaininfo_t *array;
    int n, i, rc;

    *out = NULL;
    *count = 0;
    if (at_vector_new(&v) != 0)
        return ADMIN_ERR_NOMEM;
    rc = pluginsadm_get_domaininfos(ctx, v);
    /* A plug-in whose domains cannot be listed is treated as serving none: the failure is logged
       and cleared, so the getters still return its other attributes. */
    if (rc != 0) {
        kqrlog_msg(3, "Plugin %s serves no domains (%d)", pluginsadm_get_plugin_name(ctx), rc);
        rc = 0;
    }
    n = at_vector_size(v);
    if (n > 0) {
        array = (qlnsat_domaininfo_t *)at_calloc(n * (int)sizeof *array, root);
        if (array == NULL)
            rc = ADMIN_ERR_NOMEM;
        for (i = 0; rc == 0 && i < n; i++) {
            qlnsat_domaininfo_t *d = (qlnsat_domaininfo_t *)at_vector_get(v, i);

            /* The texts are copied because the vector's own records are released together with it
               at the end. */
            array[i].domaintype = at_chain_alloc_string_val(&root, d->domaintype);
            array[i].domainname = at_chain_alloc_string_val(&root, d->domainname);
            if (array[i].domaintype == NULL || array[i].domainname == NULL)
                rc = ADMIN_ERR_NOMEM;
        }
        /* Only a complete array is published. A partly filled one stays chained to root and goes
           when the caller frees its record. */
        if (rc == 0) {
            *out = array;
            *count = n;
        }
    }
    at_vector_fini(v, 1);
    return rc;
}

/* A copy of a present text chained to root; 0 also when absent. */
static int chain_text_if(void *root, int present, at_string_t *s, char **out)
{
    /* An absent text leaves *out as it was, which is NULL in the zeroed records of the callers.
       Lack of memory is thus the only failure reported. */
    if (!present || s->str == NULL)
        return 0;
    *out = at_chain_alloc_string_val(&root, s->str);
    return *out == NULL ? ADMIN_ERR_NOMEM : 0;
}

/* A plug-in without a readable library path is no error: shared_lib, plugin_name and enabled then
   keep the zeros of the fresh record. Source locations are filled in only for a private-domain
   plug-in. */
int qlnsAtGetPluginAttribs(qlnsat_plugininfo_t *info, qlnsat_plugin_attribs_t **attribs)
{
    qlnsat_plugin_attribs_t *rec;
    at_string_t s = {NULL, 0};
    int32_t *iv[4];
    void *root;
    int rc;

    at_err_clear();
    if (info == NULL || attribs == NULL || !pluginsadm_is_valid(info))
        return FAIL(FN_GET_PLUGIN_ATTRIBS, ADMIN_ERR_INVALID_ARGS,
                    "plugininfo or plugin_attribs NULL");
    *attribs = NULL;
    rec = (qlnsat_plugin_attribs_t *)at_calloc((int)sizeof *rec, NULL);
    if (rec == NULL)
        return FAIL(FN_GET_PLUGIN_ATTRIBS, ADMIN_ERR_NOMEM, "Unable to allocate plugin_attribs");
    root = rec;
    rc = chain_intervals(root, info, iv);
    if (rc != 0) {
        at_free(rec);
        return FAIL(FN_GET_PLUGIN_ATTRIBS, rc, pluginsadm_get_plugin_name(info));
    }
    rec->cred_expiry = iv[0];
    rec->user_cred_expiry = iv[1];
    rec->service_cred_expiry = iv[2];
    rec->web_cred_expiry = iv[3];
    rc = chain_domaininfos(root, info, &rec->domain_infos, &rec->num_domain_infos);
    if (rc == 0 && pluginsadm_get_fqfn_sharedlib(info, &s) == 0 && s.str != NULL) {
        rc = chain_text_if(root, 1, &s, &rec->shared_lib);
        if (rc == 0) {
            rec->plugin_name = at_chain_alloc_string_val(&root, pluginsadm_get_plugin_name(info));
            if (rec->plugin_name == NULL)
                rc = ADMIN_ERR_NOMEM;
        }
        rec->enabled = pluginsadm_get_isenabled(info);
    }
    if (rc == 0 && pluginsadm_is_privatedomain(info)) {
        /* The getter fills s while the arguments are evaluated, and chain_text_if reads s->str
           only afterwards, so one buffer can serve all four sources in turn. */
        rc = chain_text_if(root, pluginsadm_get_rbauthsource(info, &s), &s, &rec->rb_auth_source);
        if (rc == 0)
            rc = chain_text_if(root, pluginsadm_get_abauthsource(info, &s), &s,
                               &rec->ab_auth_source);
        if (rc == 0)
            rc = chain_text_if(root, pluginsadm_get_clustersource(info, &s), &s,
                               &rec->cluster_auth_source);
        if (rc == 0)
            rc = chain_text_if(root, pluginsadm_get_localsource(info, &s), &s,
                               &rec->local_auth_source);
    }
    at_strfini(&s);
    if (rc != 0) {
        at_free(rec);
        return FAIL(FN_GET_PLUGIN_ATTRIBS, rc, "Unable to allocate plugin_attribs");
    }
    *attribs = rec;
    return 0;
}

/* Position i of the extended record. */
static int put_attrib(void *root, qlnsat_plugin_attrib_t *a, const char *name, int type,
                      const char *value)
{
    /* Both texts are copied, so a caller may pass a stack buffer, as put_int_attrib does. If one
       copy fails, the other stays chained to root and is released with it. */
    a->name = at_chain_alloc_string_val(&root, name);
    a->value = at_chain_alloc_string_val(&root, value);
    a->type = type;
    return a->name == NULL || a->value == NULL ? ADMIN_ERR_NOMEM : 0;
}

static int put_int_attrib(void *root, qlnsat_plugin_attrib_t *a, const char *name, int32_t value)
{
    /* The longest 32-bit value, -2147483648, takes 11 characters and the terminator, so 16 bytes
       suffice. */
    char text[16];

    snprintf(text, sizeof text, "%d", (int)value);
    return put_attrib(root, a, name, QLNSAT_PLUGIN_ATTRIB_INT, text);
}

/* Returns the number as it stands in the plug-in's section, or dflt when it cannot be read. The
   lock is held only around the access, and both outcomes pass the release. */
static int raw_int(pluginsadm_ctx_t *ctx, const char *name, int32_t dflt)
{
    int32_t v = 0;

    QLNSAT_WLOCK(ctx->lock);
    if (adminreg_get_int_val(ctx->config, &ctx->section, name, &v) != 0)
        v = dflt;
    QLNSAT_RELEASE(ctx->lock);
    return v;
}

int qlnsAtGetPluginAttribsEx(qlnsat_plugininfo_t *info, qlnsat_plugin_attribs_ex_t **attribs)
{
    static const char *const kIntervalNames[4] = {"CRED_EXPIRY_POLICY", "USER_CRED_EXPIRY_POLICY",
                                                  "SERVICE_CRED_EXPIRY_POLOCY",
                                                  "WEB_CRED_EXPIRY_POLICY"};
    static const char *const kSourceNames[4] = {"RB_AUTH_SOURCE", "AB_AUTH_SOURCE",
                                                "CLUSTER_AUTH_SOURCE", "LOCAL_AUTH_SOURCE"};
    /* Runs parallel to kSourceNames: the same index picks the getter and the name, so the two must
       be changed together. */
    int (*const sources[4])(pluginsadm_ctx_t *, at_string_t *) = {
        pluginsadm_get_rbauthsource, pluginsadm_get_abauthsource, pluginsadm_get_clustersource,
        pluginsadm_get_localsource};
    qlnsat_plugin_attribs_ex_t *rec;
    qlnsat_plugin_attrib_t *a;
    at_string_t s = {NULL, 0};
    int32_t iv[4];
    void *root;
    int rc, n = 0, i;

    at_err_clear();
    if (info == NULL || attribs == NULL || !pluginsadm_is_valid(info))
        return FAIL(FN_GET_PLUGIN_ATTRIBS_EX, ADMIN_ERR_INVALID_ARGS,
                    "plugininfo or plugin_attribs NULL");
    *attribs = NULL;
    rec = (qlnsat_plugin_attribs_ex_t *)at_calloc((int)sizeof *rec, NULL);
    if (rec == NULL)
        return FAIL(FN_GET_PLUGIN_ATTRIBS_EX, ADMIN_ERR_NOMEM,
                    "Unable to alloc qlnsat_plugin_attribs_ex_t");
    root = rec;
    rc = pluginsadm_get_pd_expiry(info, &iv[0], &iv[1], &iv[2], &iv[3]);
    if (rc != 0) {
        at_free(rec);
        return FAIL(FN_GET_PLUGIN_ATTRIBS_EX, rc, pluginsadm_get_plugin_name(info));
    }
    /* At most 12 entries are written: four intervals, four single settings and four sources.
       QLNSAT_PLUGIN_ATTRIBS_MAX must stay at least that large, since n is not checked against it. */
    a = (qlnsat_plugin_attrib_t *)at_calloc(QLNSAT_PLUGIN_ATTRIBS_MAX * (int)sizeof *a, root);
    if (a == NULL) {
        at_free(rec);
        return FAIL(FN_GET_PLUGIN_ATTRIBS_EX, ADMIN_ERR_NOMEM, "Unable to allocate attributes");
    }
    rec->attribs = a;
    for (i = 0; i < 4 && rc == 0; i++)
        rc = put_int_attrib(root, &a[n++], kIntervalNames[i], iv[i]);
    /* The stored number is reported and not reduced to yes or no, unlike the case setting further
       down. A missing value appears as 0. */
    if (rc == 0)
        rc = put_int_attrib(root, &a[n++], "IS_ENABLED", raw_int(info, "IsEnabled", 0));
    if (rc == 0)
        rc = put_int_attrib(root, &a[n++], "DO_NOT_LOAD", raw_int(info, "DoNotLoad", 0));
    if (rc == 0)
        rc = put_int_attrib(root, &a[n++], "MAX_USERNAME_LENGTH",
                            pluginsadm_get_max_username_len(info));
    if (rc == 0)
        rc = put_attrib(root, &a[n++], "PLUGIN_CASE_SENSITIVE", QLNSAT_PLUGIN_ATTRIB_TEXT,
                        pluginsadm_get_plugin_case_sensitive(info) != 0 ? "yes" : "no");
    if (rc == 0)
        rc = chain_domaininfos(root, info, &rec->domain_infos, &rec->num_domain_infos);
    if (rc == 0 && pluginsadm_get_fqfn_sharedlib(info, &s) == 0 && s.str != NULL) {
        rec->shared_lib = at_chain_alloc_string_val(&root, s.str);
        rec->plugin_name = at_chain_alloc_string_val(&root, pluginsadm_get_plugin_name(info));
        if (rec->shared_lib == NULL || rec->plugin_name == NULL)
            rc = ADMIN_ERR_NOMEM;
    }
    if (rc == 0 && pluginsadm_is_privatedomain(info)) {
        for (i = 0; i < 4 && rc == 0; i++) {
            /* n advances only for a source that is present, so the entries have no gaps: with the
               second and fourth alone, they land at 8 and 9. */
            if (sources[i](info, &s))
                rc = put_attrib(root, &a[n++], kSourceNames[i], QLNSAT_PLUGIN_ATTRIB_TEXT, s.str);
        }
    }
    at_strfini(&s);
    if (rc != 0) {
        at_free(rec);
        return FAIL(FN_GET_PLUGIN_ATTRIBS_EX, rc, "Unable to allocate attributes");
    }
    rec->num_attribs = n;
    *attribs = rec;
    return 0;
}

/* Turns the change entries into audit fields. */
static int changes_to_fields(const pluginsadm_change_t *changes, int n, adi_field_t *fields)
{
    /* An entry without a name means no change and is skipped, and the rest move up: with entries 0
       and 2 set, they fill fields 0 and 1 and the result is 2. */
    int count = 0, i;

    for (i = 0; i < n; i++) {
        if (changes[i].name == NULL)
            continue;
        fields[count].name = changes[i].name;
        fields[count].type = changes[i].kind == 0 ? ADI_FIELD_TEXT
                             : changes[i].kind == 2 ? ADI_FIELD_UINT
                                                    : ADI_FIELD_INT;
        if (changes[i].kind == 0)
            fields[count].value.text = changes[i].text;
        else if (changes[i].kind == 2)
            fields[count].value.u = (uint32_t)changes[i].value;
        else
            fields[count].value.i = changes[i].value;
        count++;
    }
    return count;
}

/* A NULL member leaves its setting alone, but enabled has no such value and is applied whenever
   the steps before it succeed: a caller that wants only a new library path must fill in the
   current state too. */
int qlnsAtSetPluginAttribs(qlnsat_plugininfo_t *info, const qlnsat_plugin_attribs_t *attribs)
{
    pluginsadm_change_t changes[7];
    adi_field_t fields[7];
    int rc = 0, n;

    at_err_clear();
    /* Steps that are skipped leave their entry untouched, and the zeroed name is what tells
       changes_to_fields to pass over it. */
    memset(changes, 0, sizeof changes);
    if (info == NULL || attribs == NULL || !pluginsadm_is_valid(info))
        return FAIL(FN_SET_PLUGIN_ATTRIBS, ADMIN_ERR_INVALID_ARGS,
                    "plugininfo or plugin_attribs is NULL");
    if (!at_admin_is_privileged()) {
        kqr_auditSetPluginAttribs(info, NULL, 0, ADMIN_ERR_PERMISSION);
        return FAIL(FN_SET_PLUGIN_ATTRIBS, ADMIN_ERR_PERMISSION,
                    "Only admin or root is allowed to execute");
    }
    /* An interval block is written whole or not at all. */
    if (attribs->cred_expiry != NULL &&
        (attribs->user_cred_expiry == NULL || attribs->service_cred_expiry == NULL ||
         attribs->web_cred_expiry == NULL))
        return FAIL(FN_SET_PLUGIN_ATTRIBS, ADMIN_ERR_INVALID_ARGS,
                    "plugin_attribs expiry intervals incomplete");
    if (attribs->shared_lib != NULL)
        rc = pluginsadm_set_fqfn_sharedlib(info, attribs->shared_lib, &changes[0]);
    /* cred_expiry switches the whole block: user, service or web intervals given without it are
       ignored without an error. */
    if (rc == 0 && attribs->cred_expiry != NULL)
        rc = pluginsadm_set_plugin_expiry(info, attribs, &changes[1]);
    if (rc == 0)
        rc = pluginsadm_set_isenabled(info, attribs->enabled, &changes[2]);
    if (rc == 0 && attribs->rb_auth_source != NULL)
        rc = pluginsadm_set_rbauthsource(info, attribs->rb_auth_source, &changes[3]);
    if (rc == 0 && attribs->ab_auth_source != NULL)
        rc = pluginsadm_set_abauthsource(info, attribs->ab_auth_source, &changes[4]);
    if (rc == 0 && attribs->cluster_auth_source != NULL)
        rc = pluginsadm_set_clustersource(info, attribs->cluster_auth_source, &changes[5]);
    if (rc == 0 && attribs->local_auth_source != NULL)
        rc = pluginsadm_set_localsource(info, attribs->local_auth_source, &changes[6]);
    n = changes_to_fields(changes, 7, fields);
    if (rc != 0) {
        /* Steps before the failure stay written: the attempt is recorded. */
        kqr_auditSetPluginAttribs(info, NULL, 0, rc);
        return FAIL(FN_SET_PLUGIN_ATTRIBS, rc, pluginsadm_get_plugin_name(info));
    }
    if (n > 0)
        kqr_auditSetPluginAttribs(info, fields, n, 0);
    return 0;
}

/* The plug-in section's own values and their types. */
static const struct {
    const char *name;
    int type;
} kPluginValues[] = {
    {"PluginSharedLibFileName", QLNSAT_PLUGIN_ATTRIB_TEXT},
    {"IsEnabled", QLNSAT_PLUGIN_ATTRIB_INT},
    {"DoNotLoad", QLNSAT_PLUGIN_ATTRIB_INT},
    {"MaxUserNameLength", QLNSAT_PLUGIN_ATTRIB_INT},
    {"CaseSensitive", QLNSAT_PLUGIN_ATTRIB_INT},
    {"LocalAuthSourceLocation", QLNSAT_PLUGIN_ATTRIB_TEXT},
    {"ClusterAuthSourceLocation", QLNSAT_PLUGIN_ATTRIB_TEXT},
    {"ABAuthSourceLocation", QLNSAT_PLUGIN_ATTRIB_TEXT},
    {"RBAuthSourceLocation", QLNSAT_PLUGIN_ATTRIB_TEXT},
};

static int known_value(const char *name, int type)
{
    size_t i;

    for (i = 0; i < sizeof kPluginValues / sizeof kPluginValues[0]; i++) {
        /* Names compare with regard to case, and a known name with the wrong type is refused too:
           IsEnabled sent as text gives 0. */
        if (strcmp(kPluginValues[i].name, name) == 0)
            return kPluginValues[i].type == type;
    }
    return 0;
}

int qlnsAtSetPluginAttrib(void *handle, qlnsat_plugininfo_t *info,
                          const qlnsat_plugin_attrib_t *attrib)
{
    pluginsadm_change_t change;
    adi_field_t field;
    int rc;

    at_err_clear();
    /* The checks run left to right, so the pointers are tested before they are followed. An
       integer may come without a value, which then counts as 0; a text may not. */
    if (handle == NULL || info == NULL || attrib == NULL || attrib->name == NULL ||
        !pluginsadm_is_valid(info) ||
        (attrib->type != QLNSAT_PLUGIN_ATTRIB_TEXT && attrib->type != QLNSAT_PLUGIN_ATTRIB_INT) ||
        !known_value(attrib->name, attrib->type) ||
        (attrib->type == QLNSAT_PLUGIN_ATTRIB_TEXT && attrib->value == NULL))
        return FAIL(FN_SET_PLUGIN_ATTRIB, ADMIN_ERR_INVALID_ARGS,
                    "handle or plugininfo or invalid plugin_attrib");
    if (!at_admin_is_privileged()) {
        kqr_auditSetPluginAttribs(info, NULL, 0, ADMIN_ERR_PERMISSION);
        return FAIL(FN_SET_PLUGIN_ATTRIB, ADMIN_ERR_PERMISSION,
                    "Only admin or root is allowed to execute");
    }
    if (attrib->type == QLNSAT_PLUGIN_ATTRIB_TEXT) {
        rc = (strcmp(attrib->name, "PluginSharedLibFileName") == 0
                  ? pluginsadm_set_fqfn_sharedlib
              : strcmp(attrib->name, "LocalAuthSourceLocation") == 0 ? pluginsadm_set_localsource
              : strcmp(attrib->name, "ClusterAuthSourceLocation") == 0
                  ? pluginsadm_set_clustersource
              : strcmp(attrib->name, "ABAuthSourceLocation") == 0 ? pluginsadm_set_abauthsource
                                                                  : pluginsadm_set_rbauthsource)(
            info, attrib->value, &change);
    } else {
        /* Decimal as strtol reads it: a text that is no number writes 0. */
        long v = attrib->value != NULL ? strtol(attrib->value, NULL, 10) : 0;
        pluginsadm_change_t *c = &change;
        int32_t old = 0;

        memset(c, 0, sizeof *c);
        /* The lock spans reading, comparing and writing, so that the comparison still holds when
           the value is written. */
        QLNSAT_WLOCK(info->lock);
        rc = adminreg_get_int_val(info->config, &info->section, attrib->name, &old);
        /* Writes if the value is missing, unreadable or different. With 1 stored, the text 1
           writes nothing; with no value stored, the text 0 is written. */
        if (rc != 0 || old != (int32_t)v) {
            rc = adminreg_set_int_val(info->config, &info->section, attrib->name, (int32_t)v);
            if (rc == 0) {
                c->name = attrib->name;
                c->kind = 1;
                c->value = (int32_t)v;
            }
        } else {
            rc = 0;
        }
        QLNSAT_RELEASE(info->lock);
    }
    if (rc != 0) {
        kqr_auditSetPluginAttribs(info, NULL, 0, rc);
        /* The audit record keeps the internal code, while the error passed on has only two forms:
           an invalid argument stays one, and other failures become QLNSAT_ERR_CONFIGCREATE. */
        return FAIL(FN_SET_PLUGIN_ATTRIB, rc == ADMIN_ERR_INVALID_ARGS ? QLNSAT_ERR_INVALIDARG
                                                                      : QLNSAT_ERR_CONFIGCREATE,
                    attrib->name);
    }
    if (changes_to_fields(&change, 1, &field) > 0)
        kqr_auditSetPluginAttribs(info, &field, 1, 0);
    return 0;
}

/* Reads the four intervals of the root plug-in context, where qlnsAtGetPluginAttribs reads those
   of one plug-in. The record and its integers are one chain, released by the caller with a single
   at_free. */
int qlnsAtGetPluginsAttribs(void *handle, qlnsat_plugins_attribs_t **attribs)
{
    qlnsat_plugins_attribs_t *rec;
    pluginsadm_ctx_t *root;
    atadmin_t *admin;
    int32_t *iv[4];
    int rc = 0, i;

    at_err_clear();
    if (handle == NULL || attribs == NULL)
        return FAIL(FN_GET_PLUGINS_ATTRIBS, ADMIN_ERR_INVALID_ARGS,
                    "at handle or plugin_attribs is NULL");
    *attribs = NULL;
    admin = at_client_get_broker_admin_ctx_by_type(handle);
    if (admin == NULL)
        return FAIL(FN_GET_PLUGINS_ATTRIBS, ADMIN_ERR_NO_BROKER_HANDLE, "Not a broker profile");
    root = atadmin_get_pluginctx(admin);
    if (!pluginsadm_is_valid(root))
        return FAIL(FN_GET_PLUGINS_ATTRIBS, ADMIN_ERR_INVALID_ARGS, "Failed to get plugins admin");
    rec = (qlnsat_plugins_attribs_t *)at_calloc((int)sizeof *rec, NULL);
    if (rec == NULL)
        return FAIL(FN_GET_PLUGINS_ATTRIBS, ADMIN_ERR_NOMEM, "Unable to allocate plugin_attribs");
    for (i = 0; i < 4 && rc == 0; i++)
        rc = chain_alloc_expiry_pol(rec, &iv[i]);
    if (rc == 0)
        rc = pluginsadm_get_pd_expiry(root, iv[0], iv[1], iv[2], iv[3]);
    if (rc != 0) {
        at_free(rec);
        return FAIL(FN_GET_PLUGINS_ATTRIBS, rc, pluginsadm_get_plugin_name(root));
    }
    rec->cred_expiry = iv[0];
    rec->user_cred_expiry = iv[1];
    rec->service_cred_expiry = iv[2];
    rec->web_cred_expiry = iv[3];
    *attribs = rec;
    return 0;
}

/* Returns the code directly, without at_err_clear or FAIL, so an error recorded by an earlier call
   stays in place. The same holds for the four functions below. */
int qlnsAtSetPluginsAttribs(void *handle, qlnsat_plugins_attribs_t *attribs)
{
    (void)handle;
    (void)attribs;
    return QLNSAT_ERR_NOTSUPPORTED;
}

int qlnsAtAddPluginInfo(void *handle, qlnsat_plugininfo_t *info)
{
    (void)handle;
    (void)info;
    return QLNSAT_ERR_NOTSUPPORTED;
}

/* *info is not written, so a caller must not rely on it being NULL after this call. */
int qlnsAtFindPluginInfo(void *handle, const char *name, qlnsat_plugininfo_t **info)
{
    (void)handle;
    (void)name;
    (void)info;
    return QLNSAT_ERR_NOTSUPPORTED;
}

int qlnsAtFindPluginInfo1(void *handle, const char *name, qlnsat_plugininfo_t **info)
{
    (void)handle;
    (void)name;
    (void)info;
    return QLNSAT_ERR_NOTSUPPORTED;
}

/* The context is neither removed nor released; it still belongs to the caller's array. */
int qlnsAtRemovePluginInfo(void *handle, qlnsat_plugininfo_t *info)
{
    (void)handle;
    (void)info;
    return QLNSAT_ERR_NOTSUPPORTED;
}
