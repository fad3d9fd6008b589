/*
 * Administration of the authentication plug-ins a broker profile knows: listing the plug-in
 * sections of "Security\Authentication\Authentication Broker\AtPlugins" and reading and
 * changing their attributes (shared-library file, enabled flag, credential expiry intervals,
 * user-name rules, served domains, private-domain repository locations).
 *
 * Everything handed out is one block of the library's chained allocator with its texts, arrays
 * and integers chained to it, freed with one qlnsAtFree; the array of plug-in contexts from
 * qlnsAtGetPluginInfos is released with qlnsAtFreePluginInfos instead, and its contexts must not
 * be used after the library handle they came from is terminated. Changes need administrator
 * rights (0x603C otherwise) and are audited. Results: 0 or a code of qlnsat_errors.h.
 */
#ifndef QLNSAT_PLUGINADM_H
#define QLNSAT_PLUGINADM_H

#include "qlnsat_export.h"
#include "qlnsat_records.h"

QLNSAT_BEGIN_DECLS

/* One plug-in section (opaque). */
typedef struct qlnsat_plugininfo_s qlnsat_plugininfo_t;

/* A plug-in's attributes. On set, a null text or interval pointer leaves that value alone;
 * enabled is always written. An interval block is given whole: when cred_expiry is set, all
 * four pointers must be. */
typedef struct qlnsat_plugin_attribs_s {
    char *shared_lib;  /* "PluginSharedLibFileName" */
    char *plugin_name; /* read only */
    int *cred_expiry;  /* "CA" intervals in seconds: default, user, service, web */
    int *user_cred_expiry;
    int *service_cred_expiry;
    int *web_cred_expiry;
    int enabled;                      /* "IsEnabled" */
    qlnsat_domaininfo_t *domain_infos; /* read only */
    int num_domain_infos;
    char *rb_auth_source;      /* "RBAuthSourceLocation" */
    char *ab_auth_source;      /* "ABAuthSourceLocation" */
    char *cluster_auth_source; /* "ClusterAuthSourceLocation" */
    char *local_auth_source;   /* "LocalAuthSourceLocation" */
} qlnsat_plugin_attribs_t;

#define QLNSAT_PLUGIN_ATTRIB_TEXT 0
#define QLNSAT_PLUGIN_ATTRIB_INT 1

/* A named attribute; integer values are decimal texts. */
typedef struct qlnsat_plugin_attrib_s {
    char *name;
    char *value;
    int type;
} qlnsat_plugin_attrib_t;

/* The extended record: "CRED_EXPIRY_POLICY", "USER_CRED_EXPIRY_POLICY",
 * "SERVICE_CRED_EXPIRY_POLOCY", "WEB_CRED_EXPIRY_POLICY", "IS_ENABLED", "DO_NOT_LOAD",
 * "MAX_USERNAME_LENGTH", "PLUGIN_CASE_SENSITIVE" ("yes"/"no"), then for a private-domain
 * plug-in whichever of "RB_AUTH_SOURCE", "AB_AUTH_SOURCE", "CLUSTER_AUTH_SOURCE",
 * "LOCAL_AUTH_SOURCE" exist, in this order (8 to 12 attributes). */
#define QLNSAT_PLUGIN_ATTRIBS_MAX 12
typedef struct qlnsat_plugin_attribs_ex_s {
    char *shared_lib;
    char *plugin_name;
    qlnsat_domaininfo_t *domain_infos;
    int num_domain_infos;
    qlnsat_plugin_attrib_t *attribs;
    int num_attribs;
} qlnsat_plugin_attribs_ex_t;

/* The defaults of all plug-ins: the root "CA" intervals; the other fields stay null. */
typedef struct qlnsat_plugins_attribs_s {
    void *reserved0;
    int *cred_expiry;
    int *user_cred_expiry;
    int *service_cred_expiry;
    int *web_cred_expiry;
    void *reserved5;
    void *reserved6;
    void *reserved7;
} qlnsat_plugins_attribs_t;

/* Every plug-in section of the handle's broker profile, the last listed first. 0x6049 not a
 * broker profile; 0x6016 no plug-in section. */
QLNSAT_API int qlnsAtGetPluginInfos(void *handle, qlnsat_plugininfo_t ***infos, int *count);
/* Finishes the first count contexts, frees the array and nulls *infos. */
QLNSAT_API int qlnsAtFreePluginInfos(qlnsat_plugininfo_t ***infos, int count);
QLNSAT_API int qlnsAtGetPluginAttribs(qlnsat_plugininfo_t *info,
                                      qlnsat_plugin_attribs_t **attribs);
QLNSAT_API int qlnsAtGetPluginAttribsEx(qlnsat_plugininfo_t *info,
                                        qlnsat_plugin_attribs_ex_t **attribs);
QLNSAT_API int qlnsAtSetPluginAttribs(qlnsat_plugininfo_t *info,
                                      const qlnsat_plugin_attribs_t *attribs);
/* Writes one value of the plug-in section; only the section's own value names are accepted,
 * each with its own type ("PluginSharedLibFileName" and the four "...AuthSourceLocation" texts;
 * "IsEnabled", "DoNotLoad", "MaxUserNameLength", "CaseSensitive" integers). */
QLNSAT_API int qlnsAtSetPluginAttrib(void *handle, qlnsat_plugininfo_t *info,
                                     const qlnsat_plugin_attrib_t *attrib);
QLNSAT_API int qlnsAtGetPluginsAttribs(void *handle, qlnsat_plugins_attribs_t **attribs);

/* Not available: 0x6001, nothing touched. */
QLNSAT_API int qlnsAtSetPluginsAttribs(void *handle, qlnsat_plugins_attribs_t *attribs);
QLNSAT_API int qlnsAtAddPluginInfo(void *handle, qlnsat_plugininfo_t *info);
QLNSAT_API int qlnsAtFindPluginInfo(void *handle, const char *name, qlnsat_plugininfo_t **info);
QLNSAT_API int qlnsAtFindPluginInfo1(void *handle, const char *name,
                                     qlnsat_plugininfo_t **info);
QLNSAT_API int qlnsAtRemovePluginInfo(void *handle, qlnsat_plugininfo_t *info);

QLNSAT_END_DECLS

#endif /* QLNSAT_PLUGINADM_H */
