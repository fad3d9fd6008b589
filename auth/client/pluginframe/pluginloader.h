/*
 * Loading of the authentication plug-ins by domain type. A fixed table maps a domain type to
 * a plug-in's base name; the file ("lib<base>_t.so" for the threaded library, "lib<base>.so"
 * for the single-threaded one) is found by the install-path search, checked, opened on the
 * first request for one of its domain types, initialised once and kept loaded until the
 * library terminates. Domain types without a plug-in, and plug-in files that cannot be found,
 * trusted, opened or initialised, are served by the built-in generic object.
 *
 * Loading rules: the file and every directory above it must belong to root or to the owner
 * of the library and must not be writable by group or others; a file that depends on the
 * library's other build is refused; files are opened with local symbol scope, so nothing a
 * plug-in defines can take the place of a symbol of the library or of another plug-in, and a
 * plug-in of one build never brings that build into the scope where the other build's
 * plug-ins look up their names; the entry points are taken only from the plug-in file itself.
 * In a set-user-id process the environment does not steer the search (qlnsat_rmm_method_
 * make_path_ex), and the dynamic linker ignores its own library paths.
 *
 * Thread safety: the record of loaded plug-ins is guarded by the process-wide plug-in lock
 * (a recursive thread lock; a null lock in the single-threaded build), held from the name
 * look-up through opening, initialising and recording a file. setup_plugins_lock must run
 * before, and unload_plugins_dlls after, every other call of this unit.
 */
#ifndef PLUGINLOADER_H
#define PLUGINLOADER_H

#include "client/osd/at_os.h"
#include "qlnsat_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The name given to the install-path search is built in a buffer of this size, and the search
 * writes its result into one of AT_PLUGIN_PATH_MAX bytes. */
#define AT_PLUGIN_NAME_MAX 127
#define AT_PLUGIN_PATH_MAX 2048

/* A new, initialised authentication object for the domain type (compared exactly, case
 * included) with the handle as its context: the plug-in's object when the type has a plug-in
 * that loads, else the generic object. Null when memory is short, when the plug-in does not
 * export get_authentication, or when the plug-in gives no object. The caller owns the object
 * and releases it with auth_finalize. */
authenticate_t *get_authenticate_t(const char *domain_type, void *handle);

/* The plug-in base name of a domain type; null when the type has none (a null type too). */
const char *plugin_base_name(const char *domain_type);

/* Creates the plug-in lock and empties the record of loaded plug-ins; for the library's process
 * initialisation. A second call while the lock exists changes nothing. 0, or 0x6003. */
int setup_plugins_lock(void);

/* Calls each loaded plug-in's terminate_plugin_lib (when it has one) and closes it, in the
 * order of loading, then empties the record and destroys the lock; for the library's process
 * termination. 0. */
int unload_plugins_dlls(void);

/* The directory record of a library handle, which steers the install-path search; null for a
 * null handle. Defined by the library handle's module. */
const at_dirs_t *at_client_handle_get_dirs(void *handle);

#ifdef __cplusplus
}
#endif

#endif /* PLUGINLOADER_H */
