/*
 * Where a profile's configuration lives and how it comes into being: the profile directory of
 * the calling user (or of a service's data directory), the configuration directory
 * "<profile>/.QLNSat/profile" below it, the per-profile local configuration "QLNSatlocal.conf"
 * (recovered from its last known good copy when it is missing or empty, and filled with the
 * built-in defaults), and the machine-wide global configuration, opened once per process and
 * kept in the named-object registry.
 *
 * A profile directory is used only when it is a directory of the effective user that neither
 * its group nor others may write (a symbolic link in its place is refused): whoever else could
 * write there could read or replace the user's credentials. Directories made here are made
 * owner-only (mode 0700) explicitly; the process umask is not touched, since other threads may
 * be creating files meanwhile.
 *
 * Ownership: the local configuration belongs to the caller (atconfig_localconfig_cleanup); the
 * global configuration belongs to the registry until the library is finalised. In set-user-id
 * and set-group-id processes the environment variables below are ignored.
 */
#ifndef ATCONFIG_BOOTSTRAP_H
#define ATCONFIG_BOOTSTRAP_H

#include "client/atconfig/atconfig.h"
#include "client/common/at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ATCONFIG_PROFILE_SUBDIR ".QLNSat/profile"
#define ATCONFIG_LOCAL_FILE "QLNSatlocal.conf"
#define ATCONFIG_LOCK_SUFFIX ".lock"
#define ATCONFIG_RECOVERY_SUFFIX ".lastknowngoodcopy"
#define ATCONFIG_GLOBAL_FILE "/etc/qx/wqn/QLNSat.conf"
#define ATCONFIG_ROOT_PROFILE_DIR "/var/QLNSat"
#define ATCONFIG_HOMELESS_SUBDIR "profiles"
#define ATCONFIG_USERS_SECTION "Security\\Authentication\\Credential Manager\\Profiles\\Users"
/* The longest configuration-directory path atconfig_create_dir works on. */
#define ATCONFIG_DIR_MAX 2047

/* One row of the local defaults: type 0 text, 1 integer. */
typedef struct at_local_default_s {
    const char *section;
    const char *name;
    int type;
    int int_default;
    const char *text_default; /* "%TrustDir%", "%StoreDir%" and "%SysTrustDir%" are expanded */
} at_local_default_t;

/* The 18 defaults of a local configuration, ended by a row without a section. */
extern const at_local_default_t at_local_defaults[];

/* The profile directory of the effective user for a data directory (null or empty: none) into
 * out, which must be a fresh or empty string. 0; 0x6002 null out; the account look-up's code;
 * a status failure of the home directory; 0x6001 for a home-less user that the global
 * configuration refuses; 0x6059 when the directory exists but is not the user's own
 * owner-writable directory. */
int atconfig_get_profile_dir(const char *data_dir, at_string_t *out);

/* Appends "/.QLNSat/profile" to dir (changed in place) and creates each missing component,
 * mode 0700. The profile directory and the two below it must then be directories of the
 * effective user not writable by group or others. 0; 0x6002 empty dir; 0x606E a path longer
 * than ATCONFIG_DIR_MAX; 0x6020 a directory cannot be made; 0x6059 refused; a status failure. */
int atconfig_create_dir(at_string_t *dir);

/* The local configuration of a profile directory, created, recovered and filled with defaults
 * as needed; null on failure (records pushed). */
atconfig_t *atconfig_create_local_config(const at_string_t *profile_dir);

/* Writes every default the configuration lacks (through the back end's slots: the store may be
 * in the initialising state); config_dir expands the placeholders. 0 or the first failure. */
int atconfig_boot_strap(atconfig_t *c, const at_string_t *config_dir);

/* Finalise and free; null is ignored. 0. */
int atconfig_localconfig_cleanup(atconfig_t *c);
int atconfig_globalconfig_cleanup(atconfig_t *c);

/* The process's global configuration: the registered one, else opened from ATCONFIG_GLOBAL_FILE
 * and registered under GLOBAL_CONFIG_OBJ_KEY; null when the file is absent, cannot be opened,
 * or the registry is not initialised. */
atconfig_t *atconfig_get_global_config(void);
/* The registered global configuration or null (a failed look-up pushes a record). */
atconfig_t *get_global_config_singleton(void);

/* A binary value of the global configuration: from the registered store, or, while there is
 * none, from a store opened on ATCONFIG_GLOBAL_FILE for this call alone, so that a process
 * reads the same settings whether or not the library is initialised. *data is an at_alloc block.
 * 0; 0x6016 no global configuration or no such value (no record); 0x6002; the store's code. */
int atconfig_get_global_binary(const char *section, const char *name, unsigned char **data,
                               int *len);

#ifdef __cplusplus
}
#endif

#endif /* ATCONFIG_BOOTSTRAP_H */
