/* The install-directory table of the Windows layer (at_os_path.c). Internal to the library. */
#ifndef AT_OS_PATH_WIN_H
#define AT_OS_PATH_WIN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Fills the table once per process; a home directory handed in counts on the first fill only. */
void at_os_init_install_dirs(const char *home);
/* Test seam: empties the table so that the next search fills it again, reading the key named
 * (below HKEY_LOCAL_MACHINE, "/" for "\") when one is given. */
void at_os_reset_install_dirs(const char *key);

#ifdef __cplusplus
}
#endif

#endif
