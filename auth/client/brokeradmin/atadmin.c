/* Builds the handle through which the broker's settings are read and changed, and takes it apart
   again. atadmin_new ties a configuration, its opened broker section, the plug-in context and a
   lock together; the configuration stays the caller's and has to outlive the handle. Most getters
   are thin names over atadmin_read_string and atadmin_read_int, and most setters over
   set_string_value and set_int_value, which describe what they did in a change_t for audit_change.
   Version and mode are also cached in the handle, so their setters update both places. The host
   UUID and host name come from the system instead of the section. */
#define AT_ERR_SOURCE "atadmin"
/*
 * The broker administration handle and its operations on the broker section. Setters compare
 * with the stored value and write only a change; every change is audited after the handle's
 * lock is released (a configuration-change record with the old and the new value).
 */
#include "client/brokeradmin/atadmin.h"

#include <stdio.h>
#include <string.h>

#include "client/brokeradmin/kqr_audit.h"
#include "client/brokeradmin/pdradmin.h"
#include "client/common/at_alloc.h"
#include "client/common/at_error.h"
#include "client/utils/at_hostname.h"
#include "uuid/api/include/os_uuid.h"
#include "qlnsat_errors.h"
#include "qlnsat_log.h"

/* Passed to errhandler_end to tell which operation an error belongs to. The value setters share
   FN_SET and add the name of the value as text. */
enum { FN_NEW = 55, FN_FINI = 56, FN_GET = 57, FN_SET = 59, FN_UUID = 60, FN_AUTHSEQ = 61 };

/* The value helpers take this lock themselves, so a function must release it before it calls one
   of them. */
static int lock_w(atadmin_t *h)
{
    return QLNSAT_WLOCK(h->lock);
}

static int lock_r(atadmin_t *h)
{
    return QLNSAT_RLOCK(h->lock);
}

static void unlock(atadmin_t *h)
{
    QLNSAT_RELEASE(h->lock);
}

/* Creates the handle in stages and undoes a partial one through atadmin_fini. *out is null until
   everything has succeeded, so a caller never sees a half-built handle. */
int atadmin_new(atadmin_t **out, atconfig_t *config)
{
    atadmin_t *h;
    int32_t mode = 0;
    int rc;

    if (out == NULL)
        return errhandler_end(FN_NEW, "handle NULL", ADMIN_ERR_INVALID_ARGS);
    *out = NULL;
    /* The memory must start zeroed: atadmin_fini decides by null config and pdrs pointers what
       there is to release. */
    h = (atadmin_t *)at_calloc((int)sizeof *h, NULL);
    if (h == NULL) {
        errhandler_end(FN_NEW, "no mem broker admin handle", ADMIN_ERR_NOMEM);
        return QLNSAT_ERR_NOMEM; /* the data object's only real failure */
    }
    h->marker = ATADMIN_MARKER;
    rc = at_admin_new_tlock(&h->lock);
    if (rc == 0 && config == NULL)
        rc = ADMIN_ERR_OPEN_LOCAL_CONFIG;
    if (rc == 0) {
        /* Set before the section is opened, so that atadmin_fini takes its configuration branch if
           opening fails. */
        h->config = config;
        if (adminreg_open_plugin_section(config, ATADMIN_BROKER_SECTION, &h->section) != 0) {
            errhandler_end(FN_NEW, "Broker Section", ADMIN_ERR_SECTION_NOT_FOUND);
            rc = ADMIN_ERR_SECTION_NOT_FOUND;
        }
    }
    if (rc != 0) {
        atadmin_fini(&h);
        return errhandler_end(FN_NEW, "Authentication Broker is not configured", rc);
    }
    /* Version and Mode must both be readable, otherwise creation fails. The plug-in context comes
       last, and a missing plug-in section is the one result of it that is forgiven. */
    if (adminreg_get_string(config, &h->section, "Version", &h->version) != 0)
        rc = ADMIN_ERR_NO_VERSION;
    else if (adminreg_get_int_val(config, &h->section, "Mode", &mode) != 0)
        rc = ADMIN_ERR_NO_MODE;
    else if ((rc = pluginsadm_init(config, &h->plugins)) == ADMIN_ERR_OPEN_SECTION)
        rc = 0; /* no plug-in sections: the broker attributes are still administered */
    else if (rc != 0)
        rc = ADMIN_ERR_PLUGIN_ADMIN;
    if (rc != 0) {
        /* This also sets h to null, so the audit call that follows receives a null handle. */
        atadmin_fini(&h);
        kqr_auditStart(h); /* logs that auditing stays off */
        return errhandler_end(FN_NEW, "Authentication Broker is not configured", rc);
    }
    h->mode = mode;
    /* The context is embedded in the handle and points back to it, so neither may be used after
       atadmin_fini. */
    h->plugins.owner = h;
    kqr_auditStart(h);
    *out = h;
    return 0;
}

/* Accepts a null pointer or an already released handle, and clears the caller's pointer so that a
   second call does nothing. It also serves atadmin_new for handles that are only partly built. */
void atadmin_fini(atadmin_t **ph)
{
    atadmin_t *h;
    int i;

    if (ph == NULL || *ph == NULL)
        return;
    h = *ph;
    /* Auditing stops first, while the lock, the section and the configuration still exist. */
    kqr_auditStop(h);
    /* A null config means that creation failed before the section was tried, so there is nothing
       in this block to release. The configuration itself is not closed here. */
    if (h->config != NULL) {
        pluginsadm_freectx(&h->plugins);
        if (h->pdrs != NULL) {
            /* The elements are released one by one before the vector that holds them. */
            for (i = 0; i < at_vector_size(h->pdrs); i++)
                pdradmin_free((pdr_handle_t *)at_vector_get(h->pdrs, i));
            at_vector_fini(h->pdrs, 0);
        }
        at_strfini(&h->version);
        adminreg_free_section(h->config, &h->section);
    }
    at_admin_free_tlock(&h->lock);
    h->marker = 0;
    at_free(h);
    *ph = NULL;
}

/* Returns a pointer into the handle, not a copy: the caller must not free it, and it ends with the
   handle. */
pluginsadm_ctx_t *atadmin_get_pluginctx(atadmin_t *h)
{
    if (h == NULL) {
        errhandler_end(FN_GET, "atadmin NULL", ADMIN_ERR_PLUGIN_ADMIN);
        return NULL;
    }
    return &h->plugins;
}

/* Reading */

int atadmin_read_string(atadmin_t *h, const char *name, at_string_t *out)
{
    int rc;

    if (h == NULL)
        return ADMIN_ERR_NO_BROKER_HANDLE;
    lock_w(h);
    rc = adminreg_get_string(h->config, &h->section, name, out);
    unlock(h);
    return rc;
}

int atadmin_read_int(atadmin_t *h, const char *name, int32_t *out)
{
    int rc;

    if (h == NULL)
        return ADMIN_ERR_NO_BROKER_HANDLE;
    lock_w(h);
    rc = adminreg_get_int_val(h->config, &h->section, name, out);
    unlock(h);
    return rc;
}

/* A value that counts as absent when missing or, for texts, empty. */
static int read_present_string(atadmin_t *h, const char *name, int *present, at_string_t *out)
{
    int rc = atadmin_read_string(h, name, out);

    /* Decided before the result is mapped below. A stored "" gives present 0 and result 0, just
       like a missing value, while other errors are passed on. The test of rc also keeps out from
       being read after a failure. */
    if (present != NULL)
        *present = rc == 0 && out->len > 0;
    return rc == ADMIN_ERR_GET_VALUE ? 0 : rc;
}

/* Writing */

/* What a setter changed, for its audit record. */
typedef struct change_s {
    /* Decides whether a record is written at all. A failed write still counts, since rc goes into
       the record with it. */
    int changed;
    int rc;
    /* Texts in these fields are borrowed: the old one points into a string that is still held, the
       new one at the setter's argument. */
    adi_field_t old_field, new_field;
    at_string_t old_text; /* keeps the old text alive until the record is written */
} change_t;

/* Called after unlock, on the paths with and without a change, because it also releases the old
   text. */
static void audit_change(atadmin_t *h, change_t *c)
{
    if (c->changed)
        kqr_auditConfigChanged(h, &c->old_field, &c->new_field, c->rc);
    at_strfini(&c->old_text);
}

/* An integer that is written only when it is unreadable or differs; each write is audited. */
static int set_int_value(atadmin_t *h, const char *name, int32_t value)
{
    change_t c;
    int32_t old = 0;
    int had;

    if (h == NULL)
        return ADMIN_ERR_NO_BROKER_HANDLE;
    memset(&c, 0, sizeof c);
    lock_w(h);
    /* Any read error counts as "no old value", not just a missing one. */
    had = adminreg_get_int_val(h->config, &h->section, name, &old) == 0;
    if (!had)
        old = 0;
    /* With 5 stored, setting 5 writes nothing. With nothing stored, setting 0 does write, and the
       record shows 0 as old and new value. */
    if (!had || old != value)
        c.rc = adminreg_set_int_val(h->config, &h->section, name, value);
    unlock(h);
    /* A first write is a change too, whatever the value. */
    if (!had || old != value) {
        c.changed = 1;
        c.old_field.name = c.new_field.name = name;
        c.old_field.type = c.new_field.type = ADI_FIELD_UINT;
        /* The record carries unsigned numbers, so an old value of -1 appears there as 4294967295. */
        c.old_field.value.u = (uint32_t)old;
        c.new_field.value.u = (uint32_t)value;
    }
    audit_change(h, &c);
    return errhandler_end(FN_SET, name, c.rc);
}

/* A text that is written only when it is unreadable or differs (case-sensitively); with
 * remove_empty a null or empty text removes the value. Each write or removal is audited. */
static int set_string_value(atadmin_t *h, const char *name, const char *value, int remove_empty)
{
    change_t c;
    /* Worked out before a null value is replaced by "" below. Without remove_empty, null and ""
       both store an empty text. */
    int had, removing = remove_empty && (value == NULL || value[0] == '\0');

    if (h == NULL)
        return ADMIN_ERR_NO_BROKER_HANDLE;
    memset(&c, 0, sizeof c);
    if (value == NULL)
        value = "";
    lock_w(h);
    /* The old text is read into the change itself, so it survives the write and the unlock until
       audit_change releases it. */
    had = adminreg_get_string(h->config, &h->section, name, &c.old_text) == 0;
    if (removing) {
        /* Removing a value that is not there is a success without a write or a record. */
        if (had)
            c.rc = adminreg_remove_value(h->config, &h->section, name);
        c.changed = had;
    } else {
        int differs = strcmp(c.old_text.str != NULL ? c.old_text.str : "", value) != 0;

        /* A missing value is written even when the new text is empty, although the two texts
           compare equal then. */
        if (!had || differs)
            c.rc = adminreg_set_string(h->config, &h->section, name, value);
        c.changed = !had || differs;
    }
    unlock(h);
    /* Filled in even when nothing changed; audit_change ignores the fields in that case. */
    c.old_field.name = c.new_field.name = name;
    c.old_field.type = c.new_field.type = ADI_FIELD_TEXT;
    c.old_field.value.text = c.old_text.str != NULL ? c.old_text.str : "";
    c.new_field.value.text = removing ? "" : value;
    audit_change(h, &c);
    return errhandler_end(FN_SET, name, c.rc);
}

/* Answers from the text cached in the handle, which atadmin_new loaded and atadmin_set_version
   replaces, without reading the section again. */
int atadmin_get_version(atadmin_t *h, at_string_t *out)
{
    int rc;

    if (h == NULL)
        return ADMIN_ERR_NO_BROKER_HANDLE;
    if (out == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    lock_w(h);
    rc = at_strcpy(out, &h->version) != 0 ? ADMIN_ERR_NOMEM : 0;
    unlock(h);
    return rc;
}

int atadmin_set_version(atadmin_t *h, const char *version)
{
    int rc = 0;

    if (h == NULL)
        return ADMIN_ERR_NO_BROKER_HANDLE;
    if (version == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    lock_w(h);
    if (h->version.str == NULL || strcmp(h->version.str, version) != 0) {
        /* set_string_value takes the same lock, so it is released for the call and taken again for
           the cached text. */
        unlock(h);
        rc = set_string_value(h, "Version", version, 0);
        lock_w(h);
        /* The cached text follows only a successful write, so a failed one leaves the old version
           in place. */
        if (rc == 0 && at_strassign(&h->version, version) != 0)
            rc = ADMIN_ERR_NOMEM;
    }
    unlock(h);
    return rc;
}

int atadmin_read_mode(atadmin_t *h, int32_t *mode)
{
    int rc = atadmin_read_int(h, "Mode", mode);

    /* Success implies that h is not null, so the cached mode can be refreshed here. */
    if (rc == 0)
        h->mode = *mode;
    return rc;
}

/* Returns 0 on any failure, so a caller can't tell a stored 0 from an unreadable mode;
   atadmin_read_mode reports the difference. */
int atadmin_get_mode(atadmin_t *h)
{
    int32_t mode = 0;

    return atadmin_read_mode(h, &mode) == 0 ? mode : 0;
}

int atadmin_set_mode(atadmin_t *h, int32_t mode)
{
    int rc = 0;

    if (h == NULL)
        return ADMIN_ERR_NO_BROKER_HANDLE;
    /* Compares with the cached mode, and set_int_value then compares with the stored one. With 1
       cached and 2 already stored, setting 2 writes nothing and only brings the cache up to date. */
    if (h->mode != mode) {
        rc = set_int_value(h, "Mode", mode);
        if (rc == 0)
            h->mode = mode;
    }
    return rc;
}

int atadmin_get_curr_port(atadmin_t *h, int32_t *port)
{
    return atadmin_read_int(h, "CurrentBrokerPort", port);
}

int atadmin_set_curr_port(atadmin_t *h, int32_t port)
{
    return set_int_value(h, "CurrentBrokerPort", port);
}

int atadmin_get_updated_port(atadmin_t *h, int32_t *port)
{
    return atadmin_read_int(h, "UpdatedBrokerPort", port);
}

int atadmin_set_updated_port(atadmin_t *h, int32_t port)
{
    return set_int_value(h, "UpdatedBrokerPort", port);
}

int atadmin_get_debuglevel(atadmin_t *h, int32_t *level)
{
    return atadmin_read_int(h, "DebugLevel", level);
}

int atadmin_set_debuglevel(atadmin_t *h, int32_t level)
{
    return set_int_value(h, "DebugLevel", level);
}

int atadmin_get_clustername(atadmin_t *h, at_string_t *out)
{
    return atadmin_read_string(h, "ClusterName", out);
}

/* A null or empty name is stored as an empty text; it does not remove the value, as it would for
   the broker tags. */
int atadmin_set_clustername(atadmin_t *h, const char *name)
{
    return set_string_value(h, "ClusterName", name, 0);
}

int atadmin_get_use_cluster_name_as_broker_name(atadmin_t *h, int32_t *flag)
{
    return atadmin_read_int(h, "UseClusterNameAsBrokerName", flag);
}

int atadmin_get_use_cluster_name_as_domain_name(atadmin_t *h, int32_t *flag)
{
    return atadmin_read_int(h, "UseClusterNameAsDomainName", flag);
}

/* A missing value is a normal answer here: *present is 0, *value is 0 and the result is 0. Other
   errors are returned, with both outputs cleared as well. */
int atadmin_get_disable_ip_acceptor(atadmin_t *h, int *present, int32_t *value)
{
    int rc;

    if (present == NULL || value == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    *value = 0;
    rc = atadmin_read_int(h, "DisableIPAcceptor", value);
    *present = rc == 0;
    if (rc != 0)
        *value = 0;
    return rc == ADMIN_ERR_GET_VALUE ? 0 : rc;
}

int atadmin_set_disable_ip_acceptor(atadmin_t *h, int flag)
{
    /* Any non-zero flag is stored as 1, so passing 5 when 1 is stored counts as no change. */
    return set_int_value(h, "DisableIPAcceptor", flag != 0 ? 1 : 0);
}

int atadmin_get_current_ZNXport(atadmin_t *h, int32_t *port)
{
    return atadmin_read_int(h, "CurrentZNXPort", port);
}

int atadmin_get_updated_ZNXport(atadmin_t *h, int32_t *port)
{
    return atadmin_read_int(h, "UpdatedZNXPort", port);
}

/* Returns the stored integer as it is, or 0 when it can't be read. */
int atadmin_is_ZNXExchange_installed(atadmin_t *h)
{
    int32_t v = 0;

    return atadmin_read_int(h, "IsZNXExchangeInstalled", &v) == 0 ? v : 0;
}

int atadmin_set_is_ZNXExchange_installed(atadmin_t *h, int flag)
{
    return set_int_value(h, "IsZNXExchangeInstalled", flag != 0 ? 1 : 0);
}

/* Follows the same contract as atadmin_get_disable_ip_acceptor: a missing interval is success with
   *present and *value at 0. */
int atadmin_get_domain_discovery_interval(atadmin_t *h, int *present, int32_t *value)
{
    int rc;

    if (present == NULL || value == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    rc = atadmin_read_int(h, "DomainDiscoveryInterval", value);
    *present = rc == 0;
    if (rc != 0)
        *value = 0;
    return rc == ADMIN_ERR_GET_VALUE ? 0 : rc;
}

int atadmin_set_domain_discovery_interval(atadmin_t *h, int32_t interval)
{
    return set_int_value(h, "DomainDiscoveryInterval", interval);
}

int atadmin_get_rb_name(atadmin_t *h, int *present, at_string_t *out)
{
    return read_present_string(h, "RootBrokerName", present, out);
}

int atadmin_set_rb_name(atadmin_t *h, const char *name)
{
    if (h == NULL)
        return ADMIN_ERR_NO_BROKER_HANDLE;
    /* An empty name is refused because atadmin_get_rb_name would report it as absent. This setter
       therefore cannot clear the name. */
    if (name == NULL || name[0] == '\0')
        return ADMIN_ERR_INVALID_ARGS;
    return set_string_value(h, "RootBrokerName", name, 0);
}

int atadmin_get_auth_broker_tag(atadmin_t *h, int *present, at_string_t *out)
{
    return read_present_string(h, "AuthBrokerTag", present, out);
}

/* A null or empty tag removes the value, after which the getter reports it as absent. */
int atadmin_set_auth_broker_tag(atadmin_t *h, const char *tag)
{
    return set_string_value(h, "AuthBrokerTag", tag, 1);
}

int atadmin_get_root_broker_tag(atadmin_t *h, int *present, at_string_t *out)
{
    return read_present_string(h, "RootBrokerTag", present, out);
}

int atadmin_set_root_broker_tag(atadmin_t *h, const char *tag)
{
    return set_string_value(h, "RootBrokerTag", tag, 1);
}

/* Authentication sequence: blank-separated words, compared case-sensitively. */

int atadmin_get_auth_sequence(atadmin_t *h, at_string_t *out)
{
    int rc;

    if (h == NULL)
        return ADMIN_ERR_NO_BROKER_HANDLE;
    /* Takes the shared lock, unlike atadmin_read_string. A missing sequence is returned as an
       error, which the two functions that edit the sequence treat differently. */
    lock_r(h);
    rc = adminreg_get_string(h->config, &h->section, "DefaultAuthSequence", out);
    unlock(h);
    return rc;
}

/* 1 when word (len bytes) is a word of the list. */
static int has_word(const char *list, const char *word, size_t len)
{
    const char *p = list;

    while (p != NULL && *p != '\0') {
        size_t n;

        /* Only blanks separate words; a tab would be part of a word. */
        while (*p == ' ')
            p++;
        n = strcspn(p, " ");
        /* The lengths are compared first, so "pa" does not match "pam". The test of n keeps the
           empty rest after trailing blanks from matching anything. */
        if (n == len && n > 0 && memcmp(p, word, n) == 0)
            return 1;
        p += n;
    }
    return 0;
}

/* Appends to out each word of list that is not a word of other (and, with dedupe, that out
 * does not hold yet). */
static int collect_words(at_string_t *out, const char *list, const char *other, int dedupe)
{
    const char *p = list;

    while (p != NULL && *p != '\0') {
        at_string_t w = {NULL, 0};
        size_t n;
        int rc = 0;

        while (*p == ' ')
            p++;
        n = strcspn(p, " ");
        /* With list "pam qx pam" and other "qx" the result is "pam" with dedupe and "pam pam"
           without it. out is searched again for each word, so words added in this call count too. */
        if (n > 0 && !has_word(other, p, n) && !(dedupe && has_word(out->str, p, n))) {
            /* The word is a slice of list without a terminator, so it is copied by length before
               it is appended. */
            rc = at_strninit(&w, p, (int)n);
            /* The separator goes in only when out already holds text, which also covers a list
               that the caller has prefilled. */
            if (rc == 0 && out->len > 0)
                rc = at_strcats(out, " ");
            if (rc == 0)
                rc = at_strcat(out, &w);
            at_strfini(&w);
        }
        /* The temporary word is released by now; out may be partly filled and remains the caller's
           to release. */
        if (rc != 0)
            return ADMIN_ERR_NOMEM;
        p += n;
    }
    return 0;
}

/* The callers have already established that the sequence changes, so there is no comparison and
   the write is recorded even if it fails. stored stays theirs and must live until the record is
   written. */
static int write_auth_sequence(atadmin_t *h, at_string_t *stored, const char *value)
{
    change_t c;

    memset(&c, 0, sizeof c);
    c.changed = 1;
    lock_w(h);
    c.rc = adminreg_set_string(h->config, &h->section, "DefaultAuthSequence", value);
    unlock(h);
    c.old_field.name = c.new_field.name = "DefaultAuthSequence";
    c.old_field.type = c.new_field.type = ADI_FIELD_TEXT;
    c.old_field.value.text = stored->str != NULL ? stored->str : "";
    c.new_field.value.text = value;
    audit_change(h, &c);
    return c.rc;
}

/* Adds words to the stored sequence and does not replace it: "pam qx" with names "qx localhost"
   becomes "pam qx localhost". Existing words keep their places and new ones follow in the order
   given. */
int atadmin_set_auth_sequence(atadmin_t *h, const char *names)
{
    at_string_t stored = {NULL, 0}, result = {NULL, 0};
    int rc;

    if (h == NULL)
        return ADMIN_ERR_NO_BROKER_HANDLE;
    if (names == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    rc = atadmin_get_auth_sequence(h, &stored);
    if (rc == ADMIN_ERR_GET_VALUE)
        rc = 0; /* none yet: empty */
    if (rc == 0 && (stored.str == NULL || strcmp(stored.str, names) != 0)) {
        rc = at_strcpy(&result, &stored) != 0 ? ADMIN_ERR_NOMEM : 0;
        if (rc == 0)
            rc = collect_words(&result, names, stored.str, 1);
        /* Words are only ever appended, so an equal length proves that nothing was added and no
           write is needed. */
        if (rc == 0 && result.len != stored.len)
            rc = write_auth_sequence(h, &stored, result.str);
    }
    at_strfini(&stored);
    at_strfini(&result);
    return errhandler_end(FN_AUTHSEQ, "set auth sequence", rc);
}

/* Rebuilds the sequence without the given words: "pam qx localhost" (16 characters) without "qx"
   becomes "pam localhost" (13). Names that are not in the sequence are ignored. */
int atadmin_delete_auth_sequence(atadmin_t *h, const char *names)
{
    at_string_t stored = {NULL, 0}, result = {NULL, 0};
    int rc;

    if (h == NULL)
        return ADMIN_ERR_NO_BROKER_HANDLE;
    if (names == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    /* A missing sequence is returned as an error here, whereas atadmin_set_auth_sequence takes it
       as empty. */
    rc = atadmin_get_auth_sequence(h, &stored);
    if (rc == 0)
        rc = collect_words(&result, stored.str, names, 0);
    if (rc == 0 && result.len != stored.len)
        rc = write_auth_sequence(h, &stored, result.str != NULL ? result.str : "");
    at_strfini(&stored);
    at_strfini(&result);
    return errhandler_end(FN_AUTHSEQ, "delete auth sequence", rc);
}

/* The broker's identity */

int atadmin_get_brokeridentity(atadmin_t *h, at_string_t *user, at_string_t *domain,
                               at_string_t *type)
{
    int rc;

    if (h == NULL)
        return ADMIN_ERR_NO_BROKER_HANDLE;
    /* Reading stops at the first failure, so the outputs before it may already be filled when an
       error is returned. */
    rc = atadmin_read_string(h, "UserName", user);
    if (rc == 0)
        rc = atadmin_read_string(h, "DomainName", domain);
    if (rc == 0)
        rc = atadmin_read_string(h, "DomainType", type);
    return rc;
}

int atadmin_set_brokeridentity(atadmin_t *h, const char *user, const char *domain,
                               const char *type)
{
    /* Three separate writes, each with its own lock and audit record. A failure stops the rest but
       does not take back what was already written. A null handle is caught by the first call. */
    int rc = set_string_value(h, "UserName", user, 0);

    if (rc == 0)
        rc = set_string_value(h, "DomainName", domain, 0);
    if (rc == 0)
        rc = set_string_value(h, "DomainType", type, 0);
    return rc;
}

/* Reads the values BrokerName and BrokerPort; the port is not read when the name fails. */
int atadmin_get_identity_issuing_brokerlocation(atadmin_t *h, at_string_t *host, int32_t *port)
{
    int rc = atadmin_read_string(h, "BrokerName", host);

    if (rc == 0)
        rc = atadmin_read_int(h, "BrokerPort", port);
    return rc;
}

int atadmin_set_uuidstr(atadmin_t *h, const char *uuid)
{
    if (h == NULL)
        return ADMIN_ERR_NO_BROKER_HANDLE;
    if (uuid == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    kqrlog_msg(1, "Broker UUID set to %s", uuid);
    return set_string_value(h, "BrokerUuid", uuid, 0);
}

/* Asks the UUID library for the host's UUID and does not read the BrokerUuid value that
   atadmin_set_uuidstr stores, which is why the handle is not needed. */
int atadmin_get_uuidstr(atadmin_t *h, at_string_t *out)
{
    uuid_handle_t uh = NULL;
    char *text = NULL;
    os_uuid *u = NULL;
    int len = 0, rc;

    (void)h;
    if (out == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    uuid_initialize(NULL, 0, &uh);
    /* An existing host UUID is preferred; a new one is created and turned into text only when none
       can be obtained. */
    rc = get_os_uuid_str(uh, &text, &len);
    if (rc != 0) {
        rc = create_os_uuid(uh, &u, 0);
        if (u != NULL)
            rc = os_uuid_to_string(uh, u, &text, &len);
        uuid_free(uh, u);
    }
    /* An empty text counts as a failure even when the library reported success. Library error
       codes are replaced by ADMIN_ERR_UUID. */
    if (rc == 0 && text != NULL && text[0] != '\0')
        rc = at_strassign(out, text) != 0 ? ADMIN_ERR_NOMEM : 0;
    else
        rc = ADMIN_ERR_UUID;
    /* The text has been copied to out by now. It belongs to the library's allocator, so it is
       released before the library handle is closed. */
    uuid_free(uh, text);
    uuid_terminate(uh);
    return errhandler_end(FN_UUID, "host UUID", rc);
}

/* On success the caller takes over the string, which is why it is not released here. On failure
   *out stays null and a partial result is released. */
int atadmin_get_fully_hostname(char **out)
{
    at_string_t s = {NULL, 0};

    if (out == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    *out = NULL;
    if (at_get_fqhostname(&s) != 0 || s.str == NULL) {
        at_strfini(&s);
        return ADMIN_ERR_FQHN;
    }
    *out = s.str;
    return 0;
}
