/* The system header with the terminal-name call in its Solaris shape (the buffer or null). */
#ifndef SUNOS_EMUL_UNISTD_H
#define SUNOS_EMUL_UNISTD_H
#include_next <unistd.h>
#ifdef __cplusplus
extern "C" {
#endif
#define ttyname_r sunos_emul_ttyname_r
char *sunos_emul_ttyname_r(int fildes, char *name, int namelen);
#ifdef __cplusplus
}
#endif
#endif
