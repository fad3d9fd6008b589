/*
 * The local host's fully qualified name and the test whether two host names or addresses denote
 * the same host. The name is worked out from the resolver in a fixed order of sources (the
 * system host name, getaddrinfo's canonical name, reverse lookups, gethostbyname, the resolver
 * configuration's domain and search list, the system's domain name), so that every module names
 * the host the same way. Thread-safe (only reentrant resolver calls are used).
 */
#ifndef AT_HOSTNAME_H
#define AT_HOSTNAME_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include "client/common/at_string.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AT_HOSTNAME_MAX 1024

/* Where the resolver configuration is read. */
#define AT_RESOLV_CONF "/etc/resolv.conf"

/* The local host's fully qualified name, in lower case, into out (a fresh or empty string; the
 * caller finishes it with at_strfini). 0; -1 when the system host name cannot be read; 0x6003.
 * Resolver failures only lead to the next source and at last to the plain host name. */
int at_get_fqhostname(at_string_t *out);

/* 0 when a and b denote the same host: equal names apart from case; a short name and the same
 * name qualified with the local host's domain; a common address; "localhost" (or
 * "localhost.localdomain") and the local host's own name. Else 1 (exactly one is null), 0x606C
 * (one cannot be resolved) or 0x6016 (different hosts). A short name is never equal to an
 * arbitrary longer name that merely begins with it. */
int utils_compare_ips(const char *a, const char *b);

/* 1 when one of the candidate's addresses equals the reference's first address (same family),
 * else 0. */
int validateIPAddr(const struct hostent *candidate, const struct hostent *reference);

/* Looks for the domain suffix of host: each suffix of the resolver configuration's search list
 * (or its domain), then the system's domain name, is tried as "host.suffix" and kept when that
 * name resolves to the reference's first address. buf (size bytes) holds the host name on entry
 * and the result on return: the confirmed name, or else still the plain host name. 0; -1 when
 * no search could be made (bad arguments, or no suffix to try). */
int resolve_domainname(const char *host, const struct hostent *reference, char *buf, int size);
#ifdef _WIN32
/* On Windows the suffix is the domain that every network adapter naming one names (the
 * adapters' registry keys), with no resolution check: 0 for exactly one such domain; -1 with
 * the plain host name otherwise. Test seam: the two keys below HKEY_LOCAL_MACHINE that are
 * read. */
void at_hostname_set_adapter_keys(const char *adapters, const char *services);
#endif

/* A new at_alloc copy of text with tabs turned into blanks, other control characters removed
 * and leading and trailing blanks removed; null for null text or when memory is short. */
char *canon(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* AT_HOSTNAME_H */
