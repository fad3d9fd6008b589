/* The resolver header with the reentrant look-ups in their Solaris shapes (the record or
 * null), answered by glibc underneath. */
#ifndef SUNOS_EMUL_NETDB_H
#define SUNOS_EMUL_NETDB_H
#include_next <netdb.h>
#ifdef __cplusplus
extern "C" {
#endif
/* Redirects four look-ups to the emulation by macro; the defines must follow #include_next, or
   glibc's own declarations of these names would be renamed as well. */
#define gethostbyname_r sunos_emul_gethostbyname_r
#define gethostbyaddr_r sunos_emul_gethostbyaddr_r
#define getservbyname_r sunos_emul_getservbyname_r
#define getprotobyname_r sunos_emul_getprotobyname_r
/* A null h_errnop is accepted; otherwise it receives 0 when a record is found. The record's
   strings lie in buffer, so it must outlive the use of result. */
struct hostent *sunos_emul_gethostbyname_r(const char *name, struct hostent *result,
                                           char *buffer, int buflen, int *h_errnop);
struct hostent *sunos_emul_gethostbyaddr_r(const char *addr, int length, int type,
                                           struct hostent *result, char *buffer, int buflen,
                                           int *h_errnop);
/* A negative buflen is treated as 0. */
struct servent *sunos_emul_getservbyname_r(const char *name, const char *proto,
                                           struct servent *result, char *buffer, int buflen);
struct protoent *sunos_emul_getprotobyname_r(const char *name, struct protoent *result,
                                             char *buffer, int buflen);
#ifdef __cplusplus
}
#endif
#endif
