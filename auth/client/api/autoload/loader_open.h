/*
 * How the loaders open a library file: the loader interface opens the loader library with it,
 * the loader library the authentication and administration libraries.
 *
 * A privileged process (effective user root, or set-user-id / set-group-id) opens only a file
 * that root alone can have put in place: the file and every directory above it belong to root
 * and are not writable by group or others (a sticky directory may be). What is opened is the
 * path that was checked, with its links resolved, so a link changed after the check cannot
 * redirect the open. Other processes open the path as given: whoever chose it could load any
 * code anyway. Thread-safe; keeps no state.
 */
#ifndef QLNSAT_LOADER_OPEN_H
#define QLNSAT_LOADER_OPEN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* dlopen(path, mode) under the rule above: the handle, or null with a text saying why in why
 * (the platform's error text, or the refusal). */
void *qlnsat_loader_dlopen(const char *path, int mode, char *why, size_t why_size);

/* Whether the process counts as privileged for qlnsat_loader_dlopen. */
int qlnsat_loader_privileged(void);

#ifdef __cplusplus
}
#endif

#endif /* QLNSAT_LOADER_OPEN_H */
