/*
 * Administration of the plug-in sections of a broker profile: a small context per section of
 * "Security\Authentication\Authentication Broker\AtPlugins" (and one root context for that
 * section itself) with typed getters and setters of the plug-in's values.
 *
 * The root context lives inside the broker administration handle; listed contexts belong to
 * the caller of qlnsAtGetPluginInfos until qlnsAtFreePluginInfos and must not outlive the
 * administration handle they name as owner. Each context has its own thread lock, held around
 * its configuration access only: a multi-step call is not atomic as a whole.
 */
#ifndef PLUGINSADM_H
#define PLUGINSADM_H

#include <stdint.h>

#include "client/atconfig/atconfig.h"
#include "client/common/at_string.h"
#include "client/common/at_vector.h"
#include "client/utils/qlnsat_lock.h"
#include "qlnsat_pluginadm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PLUGINSADM_ROOT_PATH "Security\\Authentication\\Authentication Broker\\AtPlugins"
#define PLUGINSADM_MARKER 0x504C4741u /* "PLGA" */

struct atadmin_s;

struct qlnsat_plugininfo_s {
    uint32_t marker;
    at_string_t path;           /* the section's path */
    atconfig_section_t section; /* the open section */
    atconfig_t *config;         /* not owned */
    qlnsat_lock_t *lock;        /* "ADMIN_TLOCK", owned */
    struct atadmin_s *owner;    /* the administration handle; audit finds it here */
};
typedef struct qlnsat_plugininfo_s pluginsadm_ctx_t;

/* One change of a plug-in value, kept for the audit record of the change. */
typedef struct pluginsadm_change_s {
    const char *name; /* value name */
    int kind;         /* 0 text, 1 integer, 2 unsigned */
    const char *text; /* kind 0; not owned, lives as long as the caller's record */
    int32_t value;    /* kinds 1 and 2 */
} pluginsadm_change_t;

/* The root context on the store, in place: 0, 6 (lock) or 13 (no "AtPlugins" section; the
 * context is then empty). */
int pluginsadm_init(atconfig_t *config, pluginsadm_ctx_t *ctx);
/* Frees the context's path, section and lock (not the record). */
void pluginsadm_freectx(pluginsadm_ctx_t *ctx);
/* pluginsadm_freectx, then frees the record. */
void pluginsadm_fini(pluginsadm_ctx_t *ctx);
/* 1 for a context with its marker and section. */
int pluginsadm_is_valid(const pluginsadm_ctx_t *ctx);

/* Appends a new context (an at_alloc record) for every plug-in section, in store order. */
int pluginsadm_get_plugininfos(pluginsadm_ctx_t *root, at_vector_t *v);
/* The plug-in's name (after the last backslash of the path), or null. */
const char *pluginsadm_get_plugin_name(const pluginsadm_ctx_t *ctx);

int pluginsadm_get_isenabled(pluginsadm_ctx_t *ctx);
int pluginsadm_get_donotload(pluginsadm_ctx_t *ctx);
int pluginsadm_get_max_username_len(pluginsadm_ctx_t *ctx);
int pluginsadm_get_plugin_case_sensitive(pluginsadm_ctx_t *ctx);
/* 1 when the value exists (copied into out, a fresh or empty string), else 0. */
int pluginsadm_get_localsource(pluginsadm_ctx_t *ctx, at_string_t *out);
int pluginsadm_get_clustersource(pluginsadm_ctx_t *ctx, at_string_t *out);
int pluginsadm_get_abauthsource(pluginsadm_ctx_t *ctx, at_string_t *out);
int pluginsadm_get_rbauthsource(pluginsadm_ctx_t *ctx, at_string_t *out);
int pluginsadm_is_privatedomain(pluginsadm_ctx_t *ctx);
/* 0 when found, else an administration code. */
int pluginsadm_get_fqfn_sharedlib(pluginsadm_ctx_t *ctx, at_string_t *out);
/* Appends one qlnsat_domaininfo_t per served domain. */
int pluginsadm_get_domaininfos(pluginsadm_ctx_t *ctx, at_vector_t *v);
/* The four intervals of the plug-in's "CA" subsection. */
int pluginsadm_get_pd_expiry(pluginsadm_ctx_t *ctx, int32_t *def, int32_t *user,
                             int32_t *service, int32_t *web);

/* Setters: write the value and, on success, fill the change entry. */
int pluginsadm_set_fqfn_sharedlib(pluginsadm_ctx_t *ctx, const char *value,
                                  pluginsadm_change_t *change);
int pluginsadm_set_isenabled(pluginsadm_ctx_t *ctx, int value, pluginsadm_change_t *change);
int pluginsadm_set_rbauthsource(pluginsadm_ctx_t *ctx, const char *value,
                                pluginsadm_change_t *change);
int pluginsadm_set_abauthsource(pluginsadm_ctx_t *ctx, const char *value,
                                pluginsadm_change_t *change);
int pluginsadm_set_clustersource(pluginsadm_ctx_t *ctx, const char *value,
                                 pluginsadm_change_t *change);
int pluginsadm_set_localsource(pluginsadm_ctx_t *ctx, const char *value,
                               pluginsadm_change_t *change);
int pluginsadm_set_plugin_expiry(pluginsadm_ctx_t *ctx, const qlnsat_plugin_attribs_t *rec,
                                 pluginsadm_change_t *change);

#ifdef __cplusplus
}
#endif

#endif /* PLUGINSADM_H */
