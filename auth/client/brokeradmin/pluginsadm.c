/* Reads and writes the values of a broker profile's plug-in sections through contexts that pair an
   open configuration section with its own lock. A root context is set up first, and listing walks
   its subsections and builds one heap context for each plug-in. The getters and setters check the
   context, take its lock where they need it, and pass the section and a value name to the adminreg
   calls. Setters also report what they wrote through a change entry. A context stays usable until
   pluginsadm_freectx clears its marker. */
#define AT_ERR_SOURCE "pluginsadm"
/*
 * Plug-in administration contexts and their typed getters and setters. Setters compare with
 * the stored value and write only a change; the change entry they fill is what the audit
 * record of the change lists (an entry without a name: nothing changed).
 */
#include "client/brokeradmin/pluginsadm.h"

#include <string.h>

#include "client/brokeradmin/at_admin.h"
#include "client/common/at_alloc.h"
#include "qlnsat_errors.h"

enum { FN_PLUGINS = 80 };

/* Setters call this before checking their arguments, so a rejected call also leaves an entry
   without a name rather than one from an earlier call. */
static void clear_change(pluginsadm_change_t *change)
{
    if (change != NULL)
        memset(change, 0, sizeof *change);
}

/* Because pluginsadm_freectx zeroes the marker, a released context fails this test as long as its
   memory still exists. */
int pluginsadm_is_valid(const pluginsadm_ctx_t *ctx)
{
    return ctx != NULL && ctx->marker == PLUGINSADM_MARKER && ctx->section != NULL &&
           ctx->config != NULL && ctx->lock != NULL;
}

/* Fills a context in place for the section at path. */
static int init_ctx(atconfig_t *config, const char *path, pluginsadm_ctx_t *ctx)
{
    /* A failure returns at once and leaves in ctx whatever was already made. The listing below
       therefore passes a context that failed here to pluginsadm_fini. */
    int rc;

    /* Zeroing first makes the members not yet reached null, so a context abandoned halfway can
       still be torn down. The owner also stays null, since nothing in this function sets it. */
    memset(ctx, 0, sizeof *ctx);
    ctx->marker = PLUGINSADM_MARKER;
    ctx->config = config;
    if (at_strinit(&ctx->path, path) != 0)
        return ADMIN_ERR_NOMEM;
    rc = at_admin_new_tlock(&ctx->lock);
    if (rc != 0)
        return rc;
    return adminreg_open_plugin_section(config, path, &ctx->section);
}

int pluginsadm_init(atconfig_t *config, pluginsadm_ctx_t *ctx)
{
    if (config == NULL || ctx == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    return init_ctx(config, PLUGINSADM_ROOT_PATH, ctx);
}

void pluginsadm_freectx(pluginsadm_ctx_t *ctx)
{
    if (ctx == NULL)
        return;
    at_strfini(&ctx->path);
    /* The section is released through ctx->config, so the configuration store must still exist
       when a context is freed. */
    adminreg_free_section(ctx->config, &ctx->section);
    at_admin_free_tlock(&ctx->lock);
    ctx->marker = 0;
}

void pluginsadm_fini(pluginsadm_ctx_t *ctx)
{
    if (ctx == NULL)
        return;
    /* The members go first because they are reached through the record that at_free then releases.
       Use this only for contexts from at_calloc, not for one initialised in place. */
    pluginsadm_freectx(ctx);
    at_free(ctx);
}

/* The root's lock is held for the whole walk. After an error, contexts pushed in earlier rounds
   remain in v, so the caller has to free them in that case too. */
int pluginsadm_get_plugininfos(pluginsadm_ctx_t *root, at_vector_t *v)
{
    at_string_t name = {NULL, 0}, path = {NULL, 0};
    int rc = 0, i;

    if (!pluginsadm_is_valid(root) || v == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    QLNSAT_RLOCK(root->lock);
    for (i = 0; rc == 0; i++) {
        pluginsadm_ctx_t *ctx;

        rc = adminreg_enumerate_sections(root->config, &root->section, i, &name);
        if (rc != 0)
            break;
        /* "CA" is a subsection holding expiry intervals, not a plug-in, so it gets no context. The
           index still advances past it. */
        if (strcmp(name.str, "CA") == 0)
            continue;
        ctx = (pluginsadm_ctx_t *)at_calloc((int)sizeof *ctx, NULL);
        if (ctx == NULL) {
            rc = ADMIN_ERR_NOMEM;
            break;
        }
        /* The path is rebuilt from the root's path in each round, so a subsection named X becomes
           the root path, a backslash and X. */
        rc = at_strcpy(&path, &root->path) != 0 || at_strcats(&path, "\\") != 0 ||
                     at_strcat(&path, &name) != 0
                 ? ADMIN_ERR_NOMEM
                 : 0;
        if (rc == 0)
            rc = init_ctx(root->config, path.str, ctx);
        if (rc == 0 && at_vector_push(v, ctx) != 0)
            rc = ADMIN_ERR_NOMEM;
        /* Only a context that did not reach the vector is freed here; a pushed one now belongs to
           the list. */
        if (rc != 0)
            pluginsadm_fini(ctx);
    }
    QLNSAT_RELEASE(root->lock);
    at_strfini(&name);
    at_strfini(&path);
    /* Running out of sections is the normal end of the loop, so that code is turned into 0 while
       other codes pass through. */
    return errhandler_end(FN_PLUGINS, "plugin list", rc == ADMIN_ERR_NO_MORE_DATA ? 0 : rc);
}

/* The result points into ctx->path and is valid only until the context is freed. Only the marker
   and path are needed, not an open section. For the root context the result is "AtPlugins". */
const char *pluginsadm_get_plugin_name(const pluginsadm_ctx_t *ctx)
{
    const char *slash;

    if (ctx == NULL || ctx->marker != PLUGINSADM_MARKER || ctx->path.str == NULL)
        return NULL;
    slash = strrchr(ctx->path.str, '\\');
    return slash != NULL ? slash + 1 : ctx->path.str;
}

/* Reading one value under the context's lock (or without it). */

static int read_int(pluginsadm_ctx_t *ctx, const char *name, int32_t *out, int locked)
{
    int rc;

    /* This test comes before the lock is touched because it also proves that ctx->lock is not
       null. */
    if (!pluginsadm_is_valid(ctx))
        return ADMIN_ERR_INVALID_ARGS;
    if (locked)
        QLNSAT_WLOCK(ctx->lock);
    rc = adminreg_get_int_val(ctx->config, &ctx->section, name, out);
    if (locked)
        QLNSAT_RELEASE(ctx->lock);
    return rc;
}

static int read_text(pluginsadm_ctx_t *ctx, const char *name, at_string_t *out)
{
    int rc;

    if (!pluginsadm_is_valid(ctx) || out == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    QLNSAT_WLOCK(ctx->lock);
    rc = adminreg_get_string(ctx->config, &ctx->section, name, out);
    QLNSAT_RELEASE(ctx->lock);
    return rc;
}

int pluginsadm_get_isenabled(pluginsadm_ctx_t *ctx)
{
    int32_t v = 0;

    /* A value that cannot be read counts as 0, so callers cannot tell a missing setting from a
       disabled one. */
    return read_int(ctx, "IsEnabled", &v, 1) == 0 && v != 0;
}

int pluginsadm_get_donotload(pluginsadm_ctx_t *ctx)
{
    int32_t v = 0;

    return read_int(ctx, "DoNotLoad", &v, 1) == 0 && v != 0;
}

int pluginsadm_get_max_username_len(pluginsadm_ctx_t *ctx)
{
    int32_t v = 0;

    /* The default of 64 applies only when the read fails; a stored value is returned as it is,
       without a range check. */
    return read_int(ctx, "MaxUserNameLength", &v, 0) == 0 ? v : 64;
}

int pluginsadm_get_plugin_case_sensitive(pluginsadm_ctx_t *ctx)
{
    int32_t v = 0;

    /* A plug-in without this value is treated as case sensitive. */
    return read_int(ctx, "CaseSensitive", &v, 0) == 0 ? v : 1;
}

/* Turns the administration code of read_text into a yes or no answer: 1 needs both a successful
   read and a text that is not null. */
static int get_source(pluginsadm_ctx_t *ctx, const char *name, at_string_t *out)
{
    return read_text(ctx, name, out) == 0 && out->str != NULL;
}

int pluginsadm_get_localsource(pluginsadm_ctx_t *ctx, at_string_t *out)
{
    return get_source(ctx, "LocalAuthSourceLocation", out);
}

int pluginsadm_get_clustersource(pluginsadm_ctx_t *ctx, at_string_t *out)
{
    return get_source(ctx, "ClusterAuthSourceLocation", out);
}

int pluginsadm_get_abauthsource(pluginsadm_ctx_t *ctx, at_string_t *out)
{
    return get_source(ctx, "ABAuthSourceLocation", out);
}

int pluginsadm_get_rbauthsource(pluginsadm_ctx_t *ctx, at_string_t *out)
{
    return get_source(ctx, "RBAuthSourceLocation", out);
}

int pluginsadm_is_privatedomain(pluginsadm_ctx_t *ctx)
{
    at_string_t s = {NULL, 0};
    /* The second source is read only when the first is absent, and one at_strfini covers either
       outcome. */
    int yes = pluginsadm_get_rbauthsource(ctx, &s) || pluginsadm_get_abauthsource(ctx, &s);

    at_strfini(&s);
    return yes;
}

/* Unlike the source getters above, this returns the code itself, so 0 means found. */
int pluginsadm_get_fqfn_sharedlib(pluginsadm_ctx_t *ctx, at_string_t *out)
{
    return read_text(ctx, "PluginSharedLibFileName", out);
}

int pluginsadm_get_domaininfos(pluginsadm_ctx_t *ctx, at_vector_t *v)
{
    int rc;

    if (!pluginsadm_is_valid(ctx))
        return ADMIN_ERR_INVALID_ARGS;
    QLNSAT_WLOCK(ctx->lock);
    rc = adminreg_get_domaininfos(ctx->config, &ctx->section, v);
    QLNSAT_RELEASE(ctx->lock);
    return rc;
}

int pluginsadm_get_pd_expiry(pluginsadm_ctx_t *ctx, int32_t *def, int32_t *user,
                             int32_t *service, int32_t *web)
{
    int rc;

    if (!pluginsadm_is_valid(ctx))
        return ADMIN_ERR_INVALID_ARGS;
    QLNSAT_WLOCK(ctx->lock);
    /* The intervals come from the "CA" subsection that the listing skips. */
    rc = adminreg_get_plugin_expiry(ctx->config, &ctx->section, "CA", def, user, service, web);
    QLNSAT_RELEASE(ctx->lock);
    return rc;
}

/* Writing */

static int set_text(pluginsadm_ctx_t *ctx, const char *name, const char *value,
                    pluginsadm_change_t *change)
{
    /* The old value is read and the new one written under a single hold of the lock, so no other
       thread using this context can change the value in between. */
    at_string_t old = {NULL, 0};
    int rc = 0;

    clear_change(change);
    if (!pluginsadm_is_valid(ctx) || value == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    QLNSAT_WLOCK(ctx->lock);
    /* A failed read forces the write, so an absent value is created even when the new text is
       empty. A successful read with a null text compares as "". Setting "a.ini" over "a.ini"
       writes nothing and leaves the change entry without a name. */
    if (adminreg_get_string(ctx->config, &ctx->section, name, &old) != 0 ||
        strcmp(old.str != NULL ? old.str : "", value) != 0) {
        rc = adminreg_set_string(ctx->config, &ctx->section, name, value);
        if (rc == 0 && change != NULL) {
            change->name = name;
            change->kind = 0;
            /* The entry borrows the caller's pointer, so value must outlive the use of the entry. */
            change->text = value;
        }
    }
    QLNSAT_RELEASE(ctx->lock);
    at_strfini(&old);
    return rc;
}

static int set_int(pluginsadm_ctx_t *ctx, const char *name, int32_t value, int kind,
                   pluginsadm_change_t *change)
{
    int32_t old = 0;
    int rc = 0;

    clear_change(change);
    if (!pluginsadm_is_valid(ctx))
        return ADMIN_ERR_INVALID_ARGS;
    QLNSAT_WLOCK(ctx->lock);
    /* The stored integer is compared only after a successful read, so a missing value is written
       even if the new one is 0. */
    if (adminreg_get_int_val(ctx->config, &ctx->section, name, &old) != 0 || old != value) {
        rc = adminreg_set_int_val(ctx->config, &ctx->section, name, value);
        if (rc == 0 && change != NULL) {
            change->name = name;
            change->kind = kind;
            change->value = value;
        }
    }
    QLNSAT_RELEASE(ctx->lock);
    return rc;
}

int pluginsadm_set_fqfn_sharedlib(pluginsadm_ctx_t *ctx, const char *value,
                                  pluginsadm_change_t *change)
{
    return set_text(ctx, "PluginSharedLibFileName", value, change);
}

int pluginsadm_set_isenabled(pluginsadm_ctx_t *ctx, int value, pluginsadm_change_t *change)
{
    /* The value is stored without being reduced to 0 or 1: setting 2 stores 2, and
       pluginsadm_get_isenabled then reports 1. */
    return set_int(ctx, "IsEnabled", value, 1, change);
}

int pluginsadm_set_rbauthsource(pluginsadm_ctx_t *ctx, const char *value,
                                pluginsadm_change_t *change)
{
    return set_text(ctx, "RBAuthSourceLocation", value, change);
}

int pluginsadm_set_abauthsource(pluginsadm_ctx_t *ctx, const char *value,
                                pluginsadm_change_t *change)
{
    return set_text(ctx, "ABAuthSourceLocation", value, change);
}

int pluginsadm_set_clustersource(pluginsadm_ctx_t *ctx, const char *value,
                                 pluginsadm_change_t *change)
{
    return set_text(ctx, "ClusterAuthSourceLocation", value, change);
}

int pluginsadm_set_localsource(pluginsadm_ctx_t *ctx, const char *value,
                               pluginsadm_change_t *change)
{
    return set_text(ctx, "LocalAuthSourceLocation", value, change);
}

int pluginsadm_set_plugin_expiry(pluginsadm_ctx_t *ctx, const qlnsat_plugin_attribs_t *rec,
                                 pluginsadm_change_t *change)
{
    int32_t old[4];
    int rc = 0;

    clear_change(change);
    /* All four intervals are required, because they are dereferenced below and written as a set. */
    if (!pluginsadm_is_valid(ctx) || rec == NULL || rec->cred_expiry == NULL ||
        rec->user_cred_expiry == NULL || rec->service_cred_expiry == NULL ||
        rec->web_cred_expiry == NULL)
        return ADMIN_ERR_INVALID_ARGS;
    QLNSAT_WLOCK(ctx->lock);
    /* The order in old is default, user, service, web. The comparisons run only if the read
       succeeded, so old is never used unfilled. One differing interval is enough to rewrite all
       four. */
    if (adminreg_get_plugin_expiry(ctx->config, &ctx->section, "CA", &old[0], &old[1], &old[2],
                                   &old[3]) != 0 ||
        old[0] != *rec->cred_expiry || old[1] != *rec->user_cred_expiry ||
        old[2] != *rec->service_cred_expiry || old[3] != *rec->web_cred_expiry) {
        rc = adminreg_set_plugin_expiry(ctx->config, &ctx->section, "CA", *rec->cred_expiry,
                                        *rec->user_cred_expiry, *rec->service_cred_expiry,
                                        *rec->web_cred_expiry);
        if (rc == 0 && change != NULL) {
            change->name = "Cred_ExpiryInterval";
            change->kind = 2;
            change->value = *rec->cred_expiry;
        }
    }
    QLNSAT_RELEASE(ctx->lock);
    return rc;
}
