/* System information texts of the emulated Solaris layer: only the secure-RPC domain
 * (settable through sunos_emul.h). The call is renamed so that it never meets the Linux
 * call of the same name. */
#ifndef SUNOS_EMUL_SYS_SYSTEMINFO_H
#define SUNOS_EMUL_SYS_SYSTEMINFO_H
#ifdef __cplusplus
extern "C" {
#endif
#define SI_SRPC_DOMAIN 9
#define sysinfo sunos_emul_sysinfo
/* Copies the value with its terminator (cut to count) and returns its full size, -1 with
 * EINVAL for another command. */
long sunos_emul_sysinfo(int command, char *buf, long count);
#ifdef __cplusplus
}
#endif
#endif
